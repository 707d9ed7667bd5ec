// A kill that meets a shell ending by itself: the real kel in one home, a
// task that ends a few tens of milliseconds after its start and
// `kel kill --all localhost --yes` started right after it, so that the task
// ends somewhere in the kill (before the snapshot, between the snapshot and
// the batch, during the batch's own kill). A shell that ended during the
// kill is an ended shell: every try ends 0, naming the shell killed or
// gone, never a failed kill nor a snapshot refused as indeterminate.
#include <gtest/gtest.h>

#include <string>

#include "support/account_home.h"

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

}  // namespace kill_ended_shell_test
}  // namespace kel
