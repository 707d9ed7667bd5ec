// The session orchestrator's local road through its test driver and the
// built kel in a temporary KEL_HOME: construction starts no process and
// connects nowhere, a local entry connects without any ssh, and the local
// deploy road brings this home's daemon up answering as this build with its
// launcher published, once for two clients starting together.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/build_paths.h"
#include "support/open_trace.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace orchestrator_local_test {

namespace fs = std::filesystem;
using kel::test::haveStrace;
using kel::test::readFile;
using kel::test::run;
using kel::test::RunResult;

class OrchestratorHome : public ::testing::Test {
 protected:
  ~OrchestratorHome() override { run({KEL_BINARY, "daemon", "--stop"}); }

  RunResult driver(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{ORCH_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back(std::string("KEL_BINARY_PATH=") + KEL_BINARY);
    return run(argv, env);
  }
  // The driver under strace -f, its execve and connect calls in `trace`.
  RunResult traced(const std::vector<std::string>& args, const std::string& trace) {
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve,connect", "-o", trace,
                                  ORCH_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    // The leak checker cannot run under ptrace.
    return run(argv, {std::string("KEL_BINARY_PATH=") + KEL_BINARY, "ASAN_OPTIONS=detect_leaks=0"});
  }
  std::string launcherTarget() const {
    std::error_code ec;
    auto target = fs::read_symlink(home_.path() + "/bin/keld", ec);
    return ec ? std::string() : target.string();
  }

  kel::test::TempHome home_;
};

int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(OrchestratorHome, ConstructionStartsNothingAndConnectsNowhere) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string trace = home_.path() + "/construct.trace";
  auto r = traced({"construct", "box"}, trace);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("remote_home=~/.kel\n"), std::string::npos) << r.out;
  const std::string calls = readFile(trace);
  // The one execve is strace starting the driver itself.
  EXPECT_EQ(countLines(calls, "execve("), 1) << calls;
  EXPECT_EQ(countLines(calls, "connect("), 0) << calls;
}

TEST_F(OrchestratorHome, LocalEntryConnectsWithoutSsh) {
  auto r = driver({"connect", "localhost"}, {"PATH=/nonexistent"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("connected=1"), std::string::npos) << r.out;
}

TEST_F(OrchestratorHome, LocalRoadBringsTheDaemonUpAndPublishesTheLauncher) {
  auto r = driver({"up"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[kel-deploy] local target host=localhost\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[kel-deploy] local daemon ensure ok\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[kel-deploy] SUCCESS (local)\n"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() + "/kel.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  const std::string target = launcherTarget();
  EXPECT_TRUE(regexMatch(target, kel::test::Regex(R"(\.keld-set\.[0-9]+\.[0-9]+\.[0-9a-f]{32}/keld)"))) << target;
  ASSERT_EQ(::stat((home_.path() + "/bin/" + target.substr(0, target.find('/'))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The preparation left nothing behind but its gate.
  EXPECT_FALSE(fs::exists(home_.path() + "/.p.sock"));
  EXPECT_TRUE(fs::exists(home_.path() + "/.prepare.lock"));

  // A second pass ensures again and keeps the generation.
  auto again = driver({"up"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(launcherTarget(), target);
}

TEST_F(OrchestratorHome, TwoClientsStartingTogetherRunOneEnsure) {
  RunResult ra, rb;
  std::thread first([&] { ra = driver({"up"}); });
  std::thread second([&] { rb = driver({"up"}); });
  first.join();
  second.join();
  ASSERT_EQ(ra.status, 0) << ra.out << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.out << rb.err;
  EXPECT_NE(ra.err.find("[kel-deploy] SUCCESS (local)"), std::string::npos);
  EXPECT_NE(rb.err.find("[kel-deploy] SUCCESS (local)"), std::string::npos);
  // Only a leader runs the ensure child; the other verified what it joined.
  const std::string roles = ra.out + rb.out;
  EXPECT_EQ(countLines(roles, "role=leader\n"), 1) << roles;
  EXPECT_EQ(countLines(roles, "role=joined\n"), 1) << roles;
}

TEST_F(OrchestratorHome, OccupiedPreparationSocketFailsTheRoadAndStays) {
  kel::test::writeFile(home_.path() + "/.p.sock", "mine");
  auto r = driver({"up"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("error=DaemonEnsureFailedOnDeploy"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[kel-deploy] local daemon ensure FAILED: PreparationSocketOccupied"), std::string::npos)
      << r.err;
  const std::string sock = home_.path() + "/.p.sock";
  EXPECT_NE(r.out.find("message=" + sock + " is not a socket of this account that kel may replace "
                       "(PrivateFileNotRegular): move it aside (`mv " + sock + " " + sock + ".aside-"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(readFile(sock), "mine");
}

}  // namespace
