/*
 * Runs the descriptor, child-process and wake-pipe wrappers against real pipes, forks and signals,
 * then the PATH search of execvpeZ against a temporary directory tree. Each test that forks a
 * child also reaps it, because a status query leaves the child in place. The wake-pipe test
 * changes process-wide state, a signal's disposition and the pipe descriptor, and resets both
 * before it returns. The exec cases can observe failures only, since an exec that worked would
 * replace the test process.
 */
#include "session_host/posix.h"
#include "session_host/signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session_host/daemonize.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::posix {
namespace posix_test {

TEST(PosixWrappers, EmptyTransfersAndBadTimeouts) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(*write(p[1], ""), 0u);
  pollfd pf{p[0], POLLIN, 0};
  // A negative timeout passed through to poll(2) on Linux would wait for ever here, as the pipe is
  // empty and its write end is open.
  EXPECT_EQ(posix::poll(&pf, 1, -2).error(), Error::InvalidArgument);
  EXPECT_EQ(*posix::poll(&pf, 1, 0), 0);
  EXPECT_EQ(pollInterruptible(&pf, -5).error(), Error::InvalidArgument);
  char c;
  EXPECT_EQ(*readInterruptible(p[0], std::span<char>(&c, 0)), 0u);
  ::close(p[0]);
  ::close(p[1]);
}

// A child that never exits by itself; killed and reaped by the tests.
pid_t pausedChild() {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return child;
}

TEST(PosixWrappers, RunningChildHasNoStatusYet) {
  pid_t child = pausedChild();
  // Two layers: the outer result says whether the query worked, the inner optional is empty while
  // the child runs.
  auto running = childExitStatus(child);
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(PosixWrappers, KilledChildStatusThenStillReapable) {
  pid_t child = pausedChild();
  ASSERT_TRUE(kill(child, SIGKILL));
  std::optional<std::uint32_t> status;
  ASSERT_TRUE(test::waitUntil([&] {
    status = *childExitStatus(child);
    return status.has_value();
  }));
  // A raw wait status holds the signal number in its low bits, and SIGKILL is 9.
  EXPECT_EQ(*status, 9u);
  auto reaped = waitpid(child);  // the query did not reap it
  ASSERT_TRUE(reaped);
  EXPECT_EQ(reaped->pid, child);
  EXPECT_TRUE(WIFSIGNALED(static_cast<int>(reaped->status)));
}

TEST(PosixWrappers, ReapedChildIsNoLongerOurs) {
  pid_t child = pausedChild();
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(kill(child, 0).error(), Error::ProcessNotFound);
  EXPECT_EQ(waitpid(child).error(), Error::ChildNotOwned);
  EXPECT_EQ(childExitStatus(child).error(), Error::ChildNotOwned);
}

TEST(PosixWrappers, ExitCodeIsTheRawStatus) {
  pid_t exits = ::fork();
  if (exits == 0) ::_exit(3);
  ASSERT_TRUE(test::waitUntil([&] { return childExitStatus(exits)->has_value(); }));
  // The exit code sits one byte up, so 3 reads as 768. The queries do not reap, which is why
  // waitpid still gets the same status below.
  EXPECT_EQ(**childExitStatus(exits), 3u << 8);
  EXPECT_EQ(waitpid(exits)->status, 3u << 8);
}

TEST(WakePipe, SignalBecomesAByte) {
  int p[2];
  // Non-blocking, so a handler that wrote nothing makes the read below fail instead of hang.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  signal::sig_pipe = p[1];
  signal::installWakeHandler(SIGUSR1);
  ::raise(SIGUSR1);
  // raise returns after the handler has run in this thread, so the byte needs no waiting for.
  char b = 0;
  EXPECT_EQ(::read(p[0], &b, 1), 1);
  EXPECT_EQ(b, 'x');
  ::signal(SIGUSR1, SIG_DFL);
  signal::sig_pipe = -1;
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace kel::posix

namespace kel::daemonize {
namespace posix_test {

TEST(ExecSearch, FailuresReturnWithoutExecuting) {
  test::TempDir dir;
  ::mkdir(dir.file("a").c_str(), 0700);
  ::mkdir(dir.file("b").c_str(), 0700);
  test::writeFile(dir.file("a/prog"), "#!/bin/sh\n");
  ::chmod(dir.file("a/prog").c_str(), 0644);
  test::EnvGuard env;
  char* argv[] = {const_cast<char*>("prog"), nullptr};
  char* envp[] = {nullptr};
  // The prog in a has no execute bit and b has none at all. The denial met first outlives the
  // later miss.
  env.set("PATH", dir.file("a") + ":" + dir.file("b"));
  EXPECT_EQ(execvpeZ("prog", argv, envp), Error::AccessDenied);
  env.set("PATH", ":" + dir.file("b") + "::");
  EXPECT_EQ(execvpeZ("prog", argv, envp), Error::FileNotFound);
  EXPECT_EQ(execvpeZ(std::string(5000, 'p'), argv, envp), Error::NameTooLong);
  EXPECT_EQ(execvpeZ(dir.file("a/missing"), argv, envp), Error::FileNotFound);
}

}  // namespace
}  // namespace kel::daemonize
