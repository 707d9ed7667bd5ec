// A program that links kel's libraries but is not the kel command (this very
// test binary) starting a home's daemon: with KEL_BINARY_PATH naming a file
// that is gone, every road that starts a daemon fails once and clearly, and
// no road runs this program again as the daemon; handed the home by the real
// kel, it starts no further ensure. Each case runs this binary afresh with
// one road to take; the runs it counts prove there was no second.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "base/error.h"
#include "base/io_ctx.h"
#include "daemon/daemon.h"
#include "daemon/daemon_local_road.h"
#include "remote/orchestrator.h"
#include "ssh/run_target.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace daemon_start_chain_test {

using namespace kel;
namespace fs = std::filesystem;

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The road a case names, taken in this process; the error it ended with.
Error takeRoad(const std::string& road, const std::string& home) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + 8000;
  Result<void> r = fail(Error::Unexpected);
  if (road == "owner") r = run_target::ensureLocalDaemon(home, deadline);
  if (road == "ensure")
    r = name_refusal::dropPath(daemon::ensureWithContext(home, 8000, daemon::SchemaAuthority::owner, nullptr));
  if (road == "start") {
    const auto services = daemon::localRoadServices();
    orchestrator::InitOptions opts;
    opts.local_services = &services;
    auto orch = orchestrator::SessionOrchestrator::init("localhost", opts);
    if (!orch) return orch.error();
    if (auto connected = (*orch)->connectCapturingWithSelection(nullptr, nullptr); !connected) {
      return connected.error();
    }
    r = (*orch)->ensureDeployedWithPhaseLog(nullptr, orchestrator::Preparation::skip);
  }
  return r ? Error::Unexpected : r.error();
}

// The body the cases below run in a fresh process: skipped anywhere else.
TEST(StartChainInner, TakesTheRoadOnce) {
  auto home_var = env_vars::get(env_vars::Var::KEL_HOME);
  if (!home_var || test::readFile(std::string(*home_var) + "/road").empty()) {
    GTEST_SKIP() << "the body of the StartChain cases";
  }
  const std::string home(*home_var);
  // Every start of this program is counted; a second one is the chain the
  // cases look for, and does nothing more.
  const bool first = test::readFile(home + "/runs").empty();
  {
    std::ofstream(home + "/runs", std::ios::app) << ::getpid() << "\n";
  }
  if (!first) return;
  const auto road = lines(test::readFile(home + "/road"));
  ASSERT_FALSE(road.empty());
  test::writeFile(home + "/outcome", std::string(errorName(takeRoad(road.front(), home))));
}

struct Case {
  std::string road;
  std::string error;
};

class StartChain : public ::testing::Test {
 protected:
  test::TempDir home;
  const std::string self = selfPath();

  std::vector<std::string> env(const std::string& road) {
    test::writeFile(home.file("road"), road + "\n");
    ::unlink(home.file("runs").c_str());
    ::unlink(home.file("outcome").c_str());
    return {"KEL_HOME=" + home.path(), "KEL_BINARY_PATH=" + home.path() + "/gone/kel",
            "GTEST_FILTER=StartChainInner.TakesTheRoadOnce", "KEL_ENSURE_DEPTH"};
  }

  void expectOneRun(const Case& c) {
    EXPECT_EQ(lines(test::readFile(home.file("runs"))).size(), 1u) << c.road << ": this program ran again";
    EXPECT_EQ(test::readFile(home.file("outcome")), c.error) << c.road;
    EXPECT_FALSE(fs::exists(home.file("kel.sock"))) << c.road;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.file("tmp"), ec)) {
      ADD_FAILURE() << c.road << ": left " << e.path();
    }
  }
};

TEST_F(StartChain, AProgramThatIsNotKelIsNeverRunAsTheDaemon) {
  ASSERT_FALSE(self.empty());
  const Case cases[] = {
      {"owner", std::string(errorName(Error::SshExecutableNotFound))},
      {"ensure", std::string(errorName(Error::LocalBinaryMissing))},
      {"start", std::string(errorName(Error::NoBinaryForArch))},
  };
  for (const auto& c : cases) {
    auto ran = test::run({self}, env(c.road));
    EXPECT_EQ(ran.status, 0) << c.road << "\n" << ran.out << ran.err;
    expectOneRun(c);
  }
}

// The real kel hands the home to the selected file, this program: run as
// that ensure, it neither serves the home itself nor starts another ensure.
TEST_F(StartChain, AnEnsureHandedTheHomeStartsNoOther) {
  ASSERT_FALSE(self.empty());
  const Case cases[] = {
      {"ensure", std::string(errorName(Error::NotTheKelCommand))},
      {"owner", std::string(errorName(Error::EnsureDepthExceeded))},
      {"start", std::string(errorName(Error::DaemonEnsureFailedOnDeploy))},
  };
  for (const auto& c : cases) {
    auto e = env(c.road);
    e[1] = "KEL_BINARY_PATH=" + self;
    // The hand-off takes its child's status as the ensure's: this program's
    // is its test's, which only records the road's outcome.
    auto ran = test::run({test::build_paths::kelBinary(), "daemon", "--ensure", "--budget-ms=20000"}, e);
    SCOPED_TRACE(ran.out + ran.err);
    expectOneRun(c);
  }
}

}  // namespace daemon_start_chain_test
