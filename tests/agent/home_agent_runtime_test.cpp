// The source runtime ticked by the test with a clock of its own: a target
// whose home has no daemon fails its inspection and backs off 1, 2, 4, 8, 16
// and then 30 s, logging the cause once; a cause that needs an operator
// holds its target with no retry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/home_agent_config.h"
#include "agent/home_agent_installation.h"
#include "agent/home_agent_runtime.h"
#include "base/account_home.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace home_agent_runtime_test {

namespace cfg = home_agent_config;
namespace rt = home_agent_runtime;

std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(SourceRuntime, RetryableFailuresBackOffAndHeldCausesWait) {
  TempDir source, target;
  const std::string home = std::filesystem::canonical(source.path()).string();
  const std::string far = std::filesystem::canonical(target.path()).string();
  auto opened = cfg::Registry::open(home, ::getpid());
  ASSERT_TRUE(opened) << errorName(opened.error());
  auto& registry = **opened;
  {
    auto created = home_agent_installation::Installation::create(home);
    ASSERT_TRUE(created);
    const auto id = (*created)->identity();
    ASSERT_TRUE(registry.enable(0, cfg::Identity{id.source, id.public_key}));
  }
  const std::string user(account_home::username().value_or("root"));
  cfg::Closure none{[](cfg::Slot) -> Result<void> { return {}; }, [](cfg::Slot) -> Result<void> { return {}; }};
  // Slot 0: a home no daemon serves. Slot 1: confirmed, but for an account
  // that is not this one.
  auto s0 = registry.prepareEnrollment(registry.revision(), cfg::Transport{home_agent_wire::Target{user, far, 1}}, far,
                                       cfg::Intent{0, cfg::IntentMode::enroll}, none);
  ASSERT_TRUE(s0) << errorName(s0.error());
  ASSERT_EQ(*s0, 0);
  auto s1 = registry.prepareEnrollment(registry.revision(), cfg::Transport{home_agent_wire::Target{user + "x", far, 1}},
                                       far, cfg::Intent{0, cfg::IntentMode::enroll}, none);
  ASSERT_TRUE(s1) << errorName(s1.error());
  ASSERT_TRUE(registry.dispatchEnrollment(*s1));
  ASSERT_TRUE(registry.confirmEnrollment(*s1, 1));

  LogLevelGuard level(log_sink::Level::info);
  FdCapture err(2);
  auto made = rt::Runtime::init(registry, -1);
  ASSERT_TRUE(made) << errorName(made.error());
  ASSERT_TRUE(*made);
  auto& runtime = **made;

  std::int64_t now = 1'000'000;
  // Ticks until slot 0 leaves its exchange (the work runs on its thread).
  auto settle = [&] {
    ASSERT_TRUE(waitUntil([&] {
      runtime.tick(now);
      return runtime.phase(0) != rt::Phase::managing && runtime.phase(0) != rt::Phase::idle;
    }));
  };
  const std::int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::int64_t wait : waits) {
    settle();
    ASSERT_EQ(runtime.phase(0), rt::Phase::retry);
    ASSERT_EQ(runtime.deadline(), now + wait);
    runtime.tick(now + wait - 1);
    EXPECT_EQ(runtime.phase(0), rt::Phase::retry) << "not before its time";
    now += wait;
    runtime.tick(now);
  }
  settle();
  EXPECT_EQ(runtime.inspect(0).error_name, "FileNotFound");
  EXPECT_EQ(runtime.inspect(1).phase, rt::Phase::held);
  EXPECT_EQ(runtime.inspect(1).error_name, "TargetIdentityConflict");
  const std::string log = err.finish();
  EXPECT_EQ(count(log, "home source slot=0 state=unavailable cause=FileNotFound"), 1u) << log;
  EXPECT_EQ(count(log, "home source slot=1 state=unavailable cause=TargetIdentityConflict"), 1u) << log;
}

}  // namespace home_agent_runtime_test
}  // namespace kel::test
