// A kill that meets a shell ending by itself: the real kel in one home, a
// task that ends a few tens of milliseconds after its start and
// `kel kill --all localhost --yes` started right after it, so that the task
// ends somewhere in the kill (before the snapshot, between the snapshot and
// the batch, during the batch's own kill). A shell that ended during the
// kill is an ended shell: every try ends 0, naming the shell killed or
// gone, never a failed kill nor a snapshot refused as indeterminate. A
// shell whose host cannot answer (stopped) is still refused, in a sentence
// that names it and says what to do.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "support/account_home.h"
#include "support/wait_until.h"

namespace kel {
namespace kill_ended_shell_test {

class KillEndedShell : public test::AccountHomeTest {};

TEST_F(KillEndedShell, AKillAllBesideATaskThatEndsByItselfCountsItGone) {
  // Task lengths from 0 to 0.3 s in steps of 3 ms: where a kill's steps fall
  // after the start depends on the machine and its load, and some tries end
  // the task in each of them.
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::string length = std::to_string(i * 3 / 1000) + "." + std::to_string(1000 + i * 3 % 1000).substr(1);
    auto made = within({"new", "--no-attach", "--exec", "--", "sh", "-c", "sleep " + length});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string backing = made.out.substr(0, made.out.find('\n'));
    auto killed = within({"kill", "--all", "localhost", "--yes"});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_EQ(killed.err, "") << killed.out;
    const bool told = killed.out.find("Killed: " + backing + "\n") != std::string::npos ||
                      killed.out.find("Already gone: " + backing + "\n") != std::string::npos ||
                      killed.out.find("No shells to kill.\n") != std::string::npos;
    EXPECT_TRUE(told) << killed.out;
    if (HasFailure()) break;
  }
}

TEST_F(KillEndedShell, AShellWhoseHostCannotAnswerIsRefusedByName) {
  const std::string ppid = account_.file("ppid");
  auto made = within({"new", "--no-attach", "--exec", "--", "sh", "-c", "echo $PPID > " + ppid + "; exec sleep 600"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  std::string pid;
  ASSERT_TRUE(test::waitUntil([&] { return !(pid = test::readFile(ppid)).empty() && pid.back() == '\n'; }));
  const pid_t host = std::stoi(pid);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  auto killed = within({"kill", "--all", "localhost", "--yes"});
  ::kill(host, SIGCONT);
  EXPECT_EQ(killed.status, 1) << killed.out;
  EXPECT_NE(killed.err.find("kel: kill-all refused incomplete or degraded snapshot for localhost: "
                            "IndeterminateShellProbe: shell '" + backing + "' did not answer its probe ("),
            std::string::npos)
      << killed.err;
  // The host is stopped: which one, and the resume it needs before a kill
  // of it alone can end it.
  EXPECT_NE(killed.err.find("), so kel cannot tell whether it still runs: its session host (pid " + std::to_string(host) +
                            ") is stopped"),
            std::string::npos)
      << killed.err;
  EXPECT_NE(killed.err.find("; resume it with `kill -CONT " + std::to_string(host) +
                            "`. Nothing was destroyed; once it runs, `kel kill " + backing + "` ends it alone.\n"),
            std::string::npos)
      << killed.err;
}

}  // namespace kill_ended_shell_test
}  // namespace kel
