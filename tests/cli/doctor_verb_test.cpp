// The doctor supervisor's signal machinery: a SIGINT or SIGTERM while it is
// installed marks the run cancelled and leaves exactly one wake byte, and
// deinit gives the previous actions back and detaches the wake descriptor.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "cli/doctor_verb.h"

namespace kel::doctor_verb {
namespace doctor_verb_test {

void previousInt(int) {}
void previousTerm(int) {}

TEST(DoctorSupervisorSignals, ASignalCancelsAndWakesOnceAndDeinitRestoresTheActions) {
  struct sigaction mine_int {}, mine_term {}, saved_int {}, saved_term {};
  mine_int.sa_handler = previousInt;
  mine_term.sa_handler = previousTerm;
  ASSERT_EQ(::sigaction(SIGINT, &mine_int, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &mine_term, &saved_term), 0);

  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    DoctorSupervisor supervisor;
    ASSERT_TRUE(supervisor.init());
    EXPECT_FALSE(doctor_cancelled.load());
    EXPECT_GE(doctor_wake_fd.load(), 0);
    // A signal a process sends itself is handled before kill returns.
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(doctor_cancelled.load());
    char bytes[2] = {0, 0};
    EXPECT_EQ(::read(supervisor.wakeReadFd(), bytes, sizeof bytes), 1);
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(::read(supervisor.wakeReadFd(), bytes, sizeof bytes), -1);
    EXPECT_EQ(errno, EAGAIN);

    supervisor.deinit();
    EXPECT_EQ(doctor_wake_fd.load(), -1);
    struct sigaction now_int {}, now_term {};
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &now_int), 0);
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now_term), 0);
    EXPECT_EQ(now_int.sa_handler, &previousInt);
    EXPECT_EQ(now_term.sa_handler, &previousTerm);
  }
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace kel::doctor_verb
