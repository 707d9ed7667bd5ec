// The client's launch diagnostics transport against the real observer of
// the built kel, its "remote" commands run by sh on this machine: arming
// yields the assignment, a launched attach's outcome comes back from
// finish, a peer without the protocol gets none, a ninth armed observer is
// refused until one ends, and finish on a silent observer returns promptly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/launch_diagnostics_transport.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel {
namespace launch_diagnostics_transport_test {

namespace fs = std::filesystem;
namespace transport = launch_diagnostics_transport;
namespace wire = launch_diagnostics_wire;

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() + "/bin");
    fs::create_symlink(KEL_BINARY, home_.path() + "/bin/keld");
    config_.remote_home = home_.path();
    // A sanitized build on a loaded machine starts slower than the budget a
    // release build keeps.
    config_.setup_ms = 20000;
    // Eight observers armed one after another on a loaded machine take longer
    // than the usual watch: none may end before the ninth is refused.
    config_.watch_ms = 600000;
    config_.argv_for = [](std::string_view command) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"/bin/sh", "-c", std::string(command)};
    };
  }
  test::TempHome home_;
  transport::Configuration config_;
};

TEST_F(Transport, ArmedObserverReportsTheLaunchedOutcome) {
  // finish gives the observer 200 ms after the launch has ended to relay its
  // outcome, which a machine loaded to its limits can miss; the test build
  // gives it ten seconds here, so the launch runs once and its outcome must
  // come.
  test::EnvGuard window{"KEL_TEST_LAUNCH_FINISH_MS"};
  window.set("KEL_TEST_LAUNCH_FINISH_MS", "10000");
  const auto ref = wire::Reference::fresh();
  auto prepared = transport::prepare(config_, wire::Verb::attach, ref);
  ASSERT_TRUE(prepared) << errorName(prepared.error());
  ASSERT_TRUE(*prepared);
  EXPECT_EQ((*prepared)->assignment.render(), "KEL_LAUNCH_DIAGNOSTIC_V1=0:" + std::string(ref.view()) + " ");
  auto r = test::run({KEL_BINARY, "attach", "--bogus"}, {"KEL_LAUNCH_DIAGNOSTIC_V1=0:" + std::string(ref.view())});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ((*prepared)->owner->finish(), wire::Outcome::parser_error);
}

TEST_F(Transport, PeerWithoutTheProtocolGetsNoAssignment) {
  fs::remove(home_.path() + "/bin/keld");
  test::writeFile(home_.path() + "/bin/keld", "#!/bin/sh\necho 'kel 0.0.1'\n");
  ::chmod((home_.path() + "/bin/keld").c_str(), 0755);
  auto prepared = transport::prepare(config_, wire::Verb::attach, wire::Reference::fresh());
  ASSERT_TRUE(prepared) << errorName(prepared.error());
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(transport::armed(), 0u);
}

TEST_F(Transport, AtMostEightArmedAndFinishIsPrompt) {
  // An attempt counts from the moment it is asked, so eight asked at once
  // hold every unit while their observers are still being set up, and the
  // ninth, asked then, is refused. Armed one after another instead, on a
  // loaded machine the first observer's launch window (which it ends by
  // itself) could pass before the ninth is asked.
  config_.setup_ms = 120000;
  std::vector<std::optional<Result<std::optional<transport::Prepared>>>> armed(8);
  std::vector<std::thread> arming;
  for (auto& slot : armed) {
    arming.emplace_back([&] { slot = transport::prepare(config_, wire::Verb::attach, wire::Reference::fresh()); });
  }
  const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (transport::armed() < 8 && std::chrono::steady_clock::now() < asked) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool all_asked = transport::armed() == 8;
  std::optional<Result<std::optional<transport::Prepared>>> ninth;
  if (all_asked) ninth = transport::prepare(config_, wire::Verb::attach, wire::Reference::fresh());
  for (auto& t : arming) t.join();
  ASSERT_TRUE(all_asked);
  ASSERT_FALSE(*ninth);
  EXPECT_EQ(ninth->error(), Error::AttemptsExhausted);
  std::vector<transport::Prepared> held;
  for (std::size_t i = 0; i < armed.size(); ++i) {
    auto& p = *armed[i];
    ASSERT_TRUE(p && *p) << i << " " << (p ? "none" : errorName(p.error()));
    held.push_back(std::move(**p));
  }

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(held.back().owner->finish(), std::nullopt);
  // Not held for the two minutes of its setup.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  held.pop_back();
  auto again = transport::prepare(config_, wire::Verb::attach, wire::Reference::fresh());
  ASSERT_TRUE(again && *again) << (again ? "none" : errorName(again.error()));
}

}  // namespace
}  // namespace kel
