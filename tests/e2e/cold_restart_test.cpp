// The restart of a cold shell through the real kel in a private home: a
// restart refused before anything of the new generation runs leaves no
// birth behind it, so the same refusal is said again while its cause
// stands, and once it is mended the next attach restarts the shell.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/regex.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace kel {
namespace cold_restart_test {

namespace fs = std::filesystem;
using std::string;
using namespace std::chrono_literals;

class ColdRestart : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& dir : frozen_) (void)test::run({"/usr/bin/chattr", "-i", dir});
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home_.path()});
  }
  // The pid of the session host serving `backing`, 0 when none shows.
  pid_t hostOf(const string& backing) {
    const string mark = "kel shell " + backing + " [" + home_.path() + "]";
    pid_t host = 0;
    test::waitUntil([&] {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != string::npos) continue;
        string words = test::readFile("/proc/" + name + "/cmdline");
        for (char& c : words) c = c == '\0' ? ' ' : c;
        if (words.find(mark) != string::npos) host = std::stoi(name);
      }
      return host > 0;
    });
    return host;
  }
  // The backing `ls` shows live for handle s0, empty when none.
  string liveBacking() {
    const string listed = kel({"ls"}).out;
    test::Regex row("s0  (s0\\.g[0-9]+)  live  ");
    test::Match m;
    return test::regexSearch(listed, m, row) ? m.str(1) : string();
  }
  // Makes `dir` immutable: not even root writes in it.
  bool freeze(const string& dir) {
    if (test::run({"/usr/bin/chattr", "+i", dir}).status != 0) return false;
    frozen_.push_back(dir);
    return true;
  }
  void thaw(const string& dir) { ASSERT_EQ(test::run({"/usr/bin/chattr", "-i", dir}).status, 0); }

  test::TempHome home_;
  std::vector<string> frozen_;
};

// Each row a directory whose refusal stops the new generation's host after
// its birth was claimed and before its shell serves: the logs' (the host
// ends, its shell torn down) and the host sockets' (no host is forked).
TEST_F(ColdRestart, ARefusedRestartIsSaidAgainAndRestartsOnceMended) {
  struct Row {
    const char* what;
    const char* dir;
  };
  const Row rows[] = {
      {"the shell logs directory cannot be written", "dod/logs"},
      {"the host sockets' directory cannot be written", "dod"},
  };
  auto made = kel({"new", "--no-attach"});
  ASSERT_EQ(made.status, 0) << made.err;
  string backing = made.out.substr(0, made.out.find('\n'));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const pid_t host = hostOf(backing);
    ASSERT_GT(host, 0) << backing;
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(test::waitUntil([&] { return test::exitedWhole(host); }, 30s));
    // A refused birth earlier in this lineage left no death behind to end
    // this generation's row.
    const string listed = kel({"ls"}).out;
    ASSERT_NE(listed.find("s0  " + backing + "  cold  "), string::npos) << listed;
    const string dir = home_.file(row.dir);
    if (!freeze(dir)) GTEST_SKIP() << "chattr +i is not permitted here";
    auto first = kel({"attach", "--detached", "s0"});
    auto second = kel({"attach", "--detached", "s0"});
    for (const auto* said : {&first, &second}) {
      EXPECT_EQ(said->status, 1) << said->err;
      EXPECT_EQ(said->err.find("outcome unknown"), string::npos) << said->err;
      EXPECT_EQ(said->err.find("lineage retired"), string::npos) << said->err;
    }
    // The same refusal, but for the stamp of a name to move aside to.
    test::Regex stamp("aside-[0-9]+");
    EXPECT_EQ(test::regexReplace(second.err, stamp, "aside-"), test::regexReplace(first.err, stamp, "aside-"));
    thaw(dir);
    auto mended = kel({"attach", "--detached", "s0"});
    EXPECT_EQ(mended.status, 0) << mended.err;
    backing = liveBacking();
    ASSERT_FALSE(backing.empty()) << kel({"ls"}).out;
  }
}

}  // namespace cold_restart_test
}  // namespace kel
