/*
 * Checks that a process is recognised by its pid, start time and boot id together, and that a
 * handle refuses to report on or signal a process that does not match. The tests fork real
 * children, capture an Identity, open a Handle from it and compare the answers with /proc and the
 * wait status. Many of them depend on the gap between exit and reaping: until its parent waits for
 * it, an exited child keeps its pid. Descriptor counts taken around an open show whether it kept a
 * pidfd.
 */
#include "state/process_birth.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace process_birth_test {

using kel::Error;
using kel::process_birth::Handle;
using kel::process_birth::Identity;

// A child running `argv` that has said "ready" on its standard output.
struct Child {
  pid_t pid = -1;
  // A test that calls waitpid itself must set this. Otherwise the destructor would send SIGKILL to
  // a pid the kernel may already have given to another process.
  bool reaped = false;
  int status = 0;
  explicit Child(std::vector<std::string> argv) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      std::vector<char*> args;
      // The pointers refer to the strings in argv, which stay in place until execv replaces the
      // process image.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(p[1]);
    char c[8];
    // Blocks until the program has printed its first word, so a trap set before the echo is in
    // force. If the exec fails, the child exits with 127, the pipe closes and the read returns 0.
    // That needs the parent's own write end closed first.
    EXPECT_GT(::read(p[0], c, sizeof c), 0);
    ::close(p[0]);
  }
  void reap() {
    if (!reaped) ::waitpid(pid, &status, 0);
    reaped = true;
  }
  ~Child() {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      reap();
    }
  }
};

// The exec makes the shell become the sleep, so the recorded pid is the sleeping process itself
// and a signal to it ends the sleep.
Child sleeper() { return Child({"/bin/sh", "-c", "echo ready; exec sleep 30"}); }

// The iterator's own descriptor is counted too. It adds the same to each call, so only differences
// between two counts mean something.
int openFdCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

Identity otherBoot(Identity id) {
  // Swapping one digit always gives a different boot id of the same length.
  id.boot_id[0] = id.boot_id[0] == '0' ? '1' : '0';
  return id;
}

TEST(ProcessBirth, CaptureRefusesBadAndUnusedPids) {
  EXPECT_EQ(Identity::capture(0).error(), Error::ProcessIdentityUnknown);
  EXPECT_EQ(Identity::capture(-5).error(), Error::ProcessIdentityUnknown);
  // INT32_MAX lies above any pid Linux hands out, so it is well formed but unused; zero and
  // negative pids are refused as unknown instead.
  EXPECT_EQ(Identity::capture(INT32_MAX).error(), Error::ProcessNotFound);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(Identity::capture(gone).error(), Error::ProcessNotFound);
}

TEST(ProcessBirth, CaptureReadsStartAfterTheLastParenthesis) {
  kel::test::TempDir dir;
  // A command name may itself contain ") ", giving a stat line like "123 (a) b) S 1 ...". A parser
  // that stopped at the first parenthesis would read shifted fields.
  std::string exe = dir.file("a) b");
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0700);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ::close(p[1]);
    ::execl(exe.c_str(), exe.c_str(), "30", nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  // Wait until the exec took place: the command name is then "a) b".
  ASSERT_TRUE(kel::test::waitUntil([&] {
    return kel::test::readFile("/proc/" + std::to_string(pid) + "/comm") == "a) b\n";
  }));
  std::string stat = kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string f;
  // What follows the last parenthesis begins with field 3, so twenty reads leave field 22, the
  // start time, in f.
  for (int i = 3; i <= 22; ++i) fields >> f;
  auto id = Identity::capture(pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->start, std::stoull(f));
  EXPECT_EQ(id->pid, pid);
  EXPECT_EQ(id->micros, 0u);
  // The file ends with a newline; the id itself is 36 characters.
  EXPECT_EQ(id->bootId(), kel::test::readFile("/proc/sys/kernel/random/boot_id").substr(0, 36));
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessBirth, AnotherBootOrAReusedPidIsRefused) {
  Child c = sleeper();
  auto id = Identity::capture(c.pid);
  ASSERT_TRUE(id.has_value());
  Identity before_reboot = otherBoot(*id);
  EXPECT_EQ(Handle::open(before_reboot).error(), Error::ProcessIdentityMismatch);
  // Built straight from an identity, the handle has had no check yet, so the mismatch has to come
  // out of alive() and signal() themselves.
  Handle stored(before_reboot);
  EXPECT_EQ(stored.alive().error(), Error::ProcessIdentityMismatch);
  EXPECT_EQ(stored.signal(SIGTERM).error(), Error::ProcessIdentityMismatch);

  Identity reused = *id;
  // The same pid with another start time is what a reused pid looks like.
  reused.start += 1;
  int fds = openFdCount();
  EXPECT_EQ(Handle::open(reused).error(), Error::ProcessIdentityMismatch);
  // A refused open must give back any descriptor it took on the way.
  EXPECT_EQ(openFdCount(), fds);
  EXPECT_EQ(Handle(reused).signal(SIGTERM).error(), Error::ProcessIdentityMismatch);

  auto h = Handle::open(*id);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->fd().has_value());
  EXPECT_TRUE(*h->alive());
  // The successful open holds exactly one descriptor, the pidfd.
  EXPECT_EQ(openFdCount(), fds + 1);
}

TEST(ProcessBirth, LivenessWithAndWithoutPidfd) {
  Child c = sleeper();
  auto id = *Identity::capture(c.pid);
  auto h = *Handle::open(id);
  Handle bare(id);
  // Without a pidfd a running process gets "unsupported" for an answer; once the child is reaped
  // below, the same handle can say false.
  EXPECT_EQ(bare.alive().error(), Error::ProcessIdentityUnsupported);
  EXPECT_FALSE(*h.waitGone(0));

  ASSERT_EQ(::kill(c.pid, SIGKILL), 0);
  // Exited but not reaped: the pidfd already reports it gone.
  EXPECT_TRUE(*h.waitGone(5000));
  EXPECT_FALSE(*h.alive());
  // Signalling a process that has exited but is not yet reaped counts as success through the
  // pidfd.
  EXPECT_TRUE(h.signal(SIGTERM).has_value());
  c.reap();
  EXPECT_FALSE(*bare.alive());
  EXPECT_EQ(bare.signal(SIGTERM).error(), Error::ProcessNotFound);
  EXPECT_EQ(Handle::open(id).error(), Error::ProcessNotFound);
}

// A child that exited before its parent looked (a master whose connection
// was refused at once, on a busy machine): the strict open calls it a
// mismatch, the parent's own open records it and reports it gone.
TEST(ProcessBirth, AnUnreapedChildIsItsOwnEvenOnceItExited) {
  EXPECT_EQ(Handle::openUnreapedChild(0).error(), Error::ProcessIdentityUnknown);
  {
    Child c = sleeper();
    auto h = Handle::openUnreapedChild(c.pid);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->identity(), *Identity::capture(c.pid));
    EXPECT_TRUE(*h->alive());
    EXPECT_TRUE(h->stop(5000).has_value());
    EXPECT_FALSE(*h->alive());
  }
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(3);
  // WNOWAIT sees the exit without collecting it. The child stays a zombie for the checks below,
  // and the final waitpid can still read status 3.
  ASSERT_TRUE(kel::test::waitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }));
  auto id = Identity::capture(pid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Handle::open(*id).error(), Error::ProcessIdentityMismatch);
  const int fds = openFdCount();
  auto h = Handle::openUnreapedChild(pid);
  ASSERT_TRUE(h.has_value()) << kel::errorName(h.error());
  EXPECT_EQ(h->identity(), *id);
  EXPECT_FALSE(*h->alive());
  EXPECT_TRUE(*h->waitGone(0));
  EXPECT_TRUE(h->stop(200).has_value());
  EXPECT_TRUE(h->signal(SIGTERM).has_value());
  // Even for an exited child the handle holds one pidfd, which keeps its answer right after the
  // pid is freed.
  EXPECT_EQ(openFdCount(), fds + 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  // Reaped (its pid free for reuse), the handle still tells the truth.
  EXPECT_FALSE(*h->alive());
}

TEST(ProcessBirth, StopEscalatesToKillAfterTheBudget) {
  // An ignored signal stays ignored across exec, so the sleep disregards TERM as the shell did.
  Child c({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"});
  auto h = *Handle::open(*Identity::capture(c.pid));
  auto t0 = std::chrono::steady_clock::now();
  auto r = h.stop(200);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(r.has_value());
  // The budget is counted in whole milliseconds of the monotonic clock, so
  // this clock may see a millisecond less of it.
  EXPECT_GE(ms, 199);
  c.reap();
  // TERM was ignored: only the escalation ended it.
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGKILL) << c.status;
  // Already gone: success, nothing sent.
  EXPECT_TRUE(h.stop(200).has_value());
}

TEST(ProcessBirth, StopOfAPoliteProcessEndsAtTerm) {
  Child c = sleeper();
  auto h = *Handle::open(*Identity::capture(c.pid));
  // The budget is far longer than needed. The SIGTERM status below shows that stop() did not go on
  // to SIGKILL.
  EXPECT_TRUE(h.stop(5000).has_value());
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  c.reaped = true;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
