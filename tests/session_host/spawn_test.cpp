/*
 * Runs real child processes and then looks in /proc and at waitpid for anything they left. The
 * usual path is to set up a Child, spawn it, read its stdout to the end and wait for it; scripts
 * that start background sleepers print their pids so the test can follow them. The tests share the
 * process's signal handlers, mask, environment and children, so a test must restore what it
 * changes and reap what it starts, or the checks for leftover children fail in a later one. The
 * PATH table test starts no process, and the last group covers shell commands run with a deadline.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/io_ctx.h"
#include "session_host/process_compat.h"
#include "session_host/term_process.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::process_compat {
namespace spawn_test {

// Skips `.` and `..`. The number means something only as a before-and-after pair, since the test
// process has descriptors of its own.
int openFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

// ECHILD means no child at all, running or ended. A result of 0 means one still runs; a pid means
// an ended one had been left, and this call has just reaped it.
bool noChildrenLeft() {
  pid_t r = ::waitpid(-1, nullptr, WNOHANG);
  return r < 0 && errno == ECHILD;
}

// Gone or a zombie nobody reaps (a container's init may not).
bool processGone(pid_t pid) {
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // one. For `12 (a) b) Z 1` the last `)` is the one after `b`, and two characters on is `Z`.
  std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Returns once the last writer has closed the pipe, so a background process that kept the child's
// stdout would hold it up.
std::string readAll(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ChildSpawn, FailuresLeaveNothingBehind) {
  test::TempDir dir;
  test::writeFile(dir.file("noexec"), "#!/bin/sh\n");
  ::chmod(dir.file("noexec").c_str(), 0644);
  test::writeFile(dir.file("script"), "echo no interpreter line\n");
  ::chmod(dir.file("script").c_str(), 0755);
  // The search meets the file without execute permission first and a missing directory after it;
  // the result must stay AccessDenied and not turn into FileNotFound.
  io_ctx::EnvMap path_env{{"PATH", dir.path() + ":/nonexistent"}};
  struct Case {
    std::vector<std::string> argv;
    const io_ctx::EnvMap* env;
    std::optional<std::string> cwd;
    Error want;
  };
  // In the last row the program exists, so FileNotFound comes from the missing working directory.
  // The script row is executable but has no `#!` line, which exec itself refuses.
  const Case cases[] = {
      {{}, nullptr, std::nullopt, Error::MissingExecutable},
      {{"kel-no-such-program-xyz"}, nullptr, std::nullopt, Error::FileNotFound},
      {{""}, nullptr, std::nullopt, Error::FileNotFound},
      {{"noexec"}, &path_env, std::nullopt, Error::AccessDenied},
      {{dir.path()}, nullptr, std::nullopt, Error::AccessDenied},
      {{dir.file("script")}, nullptr, std::nullopt, Error::InvalidExe},
      {{"/bin/true"}, nullptr, dir.file("missing"), Error::FileNotFound},
  };
  // Taken before the first spawn, so a pipe end left open by a failed one shows up as a
  // difference.
  int before = openFdCount();
  for (const auto& c : cases) {
    Child child(c.argv);
    child.env_declared = c.env;
    child.cwd = c.cwd.value_or("");
    child.stdout_behavior = StdIo::Pipe;
    child.stdin_behavior = StdIo::Ignore;
    // With supervision asked for, a failed spawn must also leave no group supervisor behind.
    child.supervise_group = true;
    auto r = child.spawn();
    ASSERT_FALSE(r) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(r.error(), c.want) << (c.argv.empty() ? "" : c.argv[0]) << " got " << errorName(r.error());
    EXPECT_FALSE(child.group_supervisor);
  }
  EXPECT_EQ(openFdCount(), before);
  EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildSpawn, InheritedDescriptorRules) {
  int fds[9];
  // A descriptor to be passed on must be close-on-exec in the parent; the one opened without the
  // flag below is there to be refused.
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int no_cloexec = ::open("/dev/null", O_RDONLY);
  struct Case {
    std::vector<int> inherited;
    Error want;
  };
  const Case cases[] = {
      {std::vector<int>(fds, fds + 9), Error::TooManyInheritedDescriptors},
      {{2}, Error::InvalidInheritedDescriptor},
      {{no_cloexec}, Error::InvalidInheritedDescriptor},
      {{fds[0], fds[0]}, Error::RepeatedInheritedDescriptor},
  };
  for (const auto& c : cases) {
    Child child({"/bin/true"});
    child.inherited_fds = c.inherited;
    child.supervise_group = true;
    auto r = child.spawn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_FALSE(child.group_supervisor);
  }
  // A listed descriptor reaches the program; others do not.
  Child child({"/bin/sh", "-c", "test -e /proc/self/fd/$1 && ! test -e /proc/self/fd/$2 && echo ok", "sh",
               std::to_string(fds[1]), std::to_string(fds[2])});
  // The extra `sh` argument fills $0, so $1 is the listed fds[1] and $2 is fds[2], which is just
  // as open in the parent but must be closed by the exec.
  child.inherited_fds = {fds[1]};
  child.stdout_behavior = StdIo::Pipe;
  ASSERT_TRUE(child.spawn());
  EXPECT_EQ(readAll(*child.stdout_fd), "ok\n");
  EXPECT_EQ(*child.wait(), (Term{Term::Kind::exited, 0}));
  for (int fd : fds) ::close(fd);
  ::close(no_cloexec);
  // Waiting on a record that never started a process reports an error and does not block.
  Child never({"/bin/true"});
  EXPECT_EQ(never.wait().error(), Error::ProcessNotStarted);
}

TEST(ChildSpawn, StreamsAndEnvironment) {
  io_ctx::EnvMap set{{"KEL_T_SET", "v1"}};
  test::EnvGuard env;
  env.set("KEL_T_DROP", "x");
  // `${KEL_T_DROP-unset}` prints `unset` when the variable is absent, but an empty string when it
  // is set and empty, so blanking it would not pass for removing it.
  Child child({"sh", "-c", "printf '%s|%s|' \"$KEL_T_SET\" \"${KEL_T_DROP-unset}\"; cat; echo err >&2"});
  child.env_map = &set;
  child.env_remove = {"KEL_T_DROP"};
  child.stdin_behavior = StdIo::Pipe;
  child.stdout_behavior = StdIo::Pipe;
  child.stderr_behavior = StdIo::Pipe;
  ASSERT_TRUE(child.spawn());
  ASSERT_EQ(::write(*child.stdin_fd, "in", 2), 2);
  // `cat` ends at end of file, so without this close the read of stdout below would never return.
  child.closeStdin();
  EXPECT_EQ(readAll(*child.stdout_fd), "v1|unset|in");
  // Stdout is drained to its end before stderr is touched. That cannot stall the child here,
  // because these four bytes fit in the pipe.
  EXPECT_EQ(readAll(*child.stderr_fd), "err\n");
  EXPECT_EQ(*child.wait(), (Term{Term::Kind::exited, 0}));
  env.unset("KEL_T_DROP");

  // KEL_AGENT=none keeps SSH_AUTH_SOCK from ssh only.
  env.set("KEL_AGENT", "none");
  env.set("SSH_AUTH_SOCK", "/tmp/agent");
  test::TempDir dir;
  std::string fake_ssh = dir.file("ssh");
  test::writeFile(fake_ssh, "#!/bin/sh\necho \"${SSH_AUTH_SOCK-none}\"\n");
  ::chmod(fake_ssh.c_str(), 0755);
  // Both programs run under the same environment and print the same variable; what differs is that
  // one is a file named ssh, here a script in a temporary directory.
  for (auto [prog, want] : {std::pair{fake_ssh, "none\n"}, std::pair{std::string("/bin/sh"), "/tmp/agent\n"}}) {
    Child c(prog == fake_ssh ? std::vector<std::string>{prog}
                             : std::vector<std::string>{prog, "-c", "echo \"${SSH_AUTH_SOCK-none}\""});
    c.stdout_behavior = StdIo::Pipe;
    ASSERT_TRUE(c.spawn());
    EXPECT_EQ(readAll(*c.stdout_fd), want) << prog;
    c.wait();
  }
}

// The program starts with the signal state an exec gives: an empty mask,
// the parent's ignored signals still ignored and nothing caught; the parent
// keeps its own mask and handlers.
TEST(ChildSpawn, SignalStateAcrossTheSpawn) {
  struct sigaction caught {}, ignored {}, old_usr1 {}, old_usr2 {};
  // An exec resets a caught signal to its default but keeps an ignored one ignored, so one signal
  // of each sort is set up.
  caught.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &caught, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignored, &old_usr2), 0);
  sigset_t winch, old_mask;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  // Blocking a signal in the parent makes an inherited mask visible as a nonzero SigBlk in the
  // child.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &winch, &old_mask), 0);

  Child child({"/bin/cat", "/proc/self/status"});
  child.stdout_behavior = StdIo::Pipe;
  ASSERT_TRUE(child.spawn());
  std::string status = readAll(*child.stdout_fd);
  EXPECT_EQ(*child.wait(), (Term{Term::Kind::exited, 0}));
  // Reads the 16 hex digits after the name, colon and tab. A missing field gives all ones, so the
  // two checks for zero fail on it.
  auto field = [&](std::string_view name) -> std::uint64_t {
    auto at = status.find(std::string(name) + ":\t");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(status.substr(at + name.size() + 2, 16), nullptr, 16);
  };
  // Signal n is bit n - 1 of these masks: where SIGUSR2 is 12, its bit is 0x800.
  auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
  EXPECT_EQ(field("SigBlk"), 0u);
  EXPECT_EQ(field("SigCgt"), 0u);
  EXPECT_NE(field("SigIgn") & bit(SIGUSR2), 0u);

  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
  EXPECT_EQ(sigismember(&now, SIGWINCH), 1);
  // Spawning must not leave further signals blocked in the parent, so one that the test did not
  // touch is compared with the mask from before.
  EXPECT_EQ(sigismember(&now, SIGUSR1), sigismember(&old_mask, SIGUSR1));
  struct sigaction after {};
  ::sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, caught.sa_handler);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
}

// A released child keeps running after its record is gone: no signal, and
// the pid is the caller's to collect.
TEST(ChildSpawn, ReleaseForgetsARunningChildWithoutASignal) {
  // Kept outside the block, so that the checks below run after the Child has been destroyed.
  pid_t pid = 0;
  {
    Child child({"sleep", "30"});
    child.stdout_behavior = StdIo::Pipe;
    ASSERT_TRUE(child.spawn());
    pid = child.release();
    EXPECT_EQ(pid, child.id);
    EXPECT_FALSE(child.stdout_fd);
    // The first release already gave the pid away, so a second has nothing to hand over and
    // returns 0.
    EXPECT_EQ(child.release(), 0);
  }
  int st = 0;
  // With WNOHANG, 0 means the child exists and has not ended; destroying the record neither killed
  // nor reaped it.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0);  // still running
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
}

TEST(ChildSupervision, FinishingTheGroupKillsWhatTheChildLeft) {
  // The sleeper's output goes to /dev/null. If it kept the pipe, the read below would last its 30
  // seconds instead of ending with the shell.
  Child child({"/bin/sh", "-c", "sleep 30 >/dev/null & echo $!"});
  child.stdout_behavior = StdIo::Pipe;
  child.supervise_group = true;
  ASSERT_TRUE(child.spawn());
  std::string out = readAll(*child.stdout_fd);
  pid_t bg = std::stoi(out);
  EXPECT_FALSE(processGone(bg));
  EXPECT_EQ(*child.wait(), (Term{Term::Kind::exited, 0}));
  // The sleeper is the shell's child and not the test's, so its end is looked up in /proc rather
  // than waited for.
  EXPECT_TRUE(test::waitUntil([&] { return processGone(bg); }));
  EXPECT_TRUE(noChildrenLeft());
}

TEST(ChildSupervision, KillIgnoringSigtermAndScopeRemoval) {
  auto start = std::chrono::steady_clock::now();
  {
    Child stubborn({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"});
    stubborn.stdout_behavior = StdIo::Pipe;
    ASSERT_TRUE(stubborn.spawn());
    // Reading the three bytes of `up` and its newline proves the trap is set. A kill sent sooner
    // could end the shell by SIGTERM and would not test the escalation.
    char b[3];
    ASSERT_EQ(::read(*stubborn.stdout_fd, b, 3), 3);
    EXPECT_EQ(stubborn.kill().kind, Term::Kind::unknown);
  }
  // A kill that never escalated would wait on the loop for good.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  ChildScope scope;
  ASSERT_TRUE(scope.install());
  ChildScope other;
  // One scope can be installed at a time; a second is refused while the first stands.
  EXPECT_FALSE(other.install());
  std::vector<pid_t> pids;
  std::vector<std::unique_ptr<Child>> kids;
  for (int i = 0; i < 3; ++i) {
    // Each round leaves two processes, a background sleeper and the shell turned into a sleeper by
    // exec, so six pids are followed in all.
    auto c = std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", "sleep 30 >/dev/null & echo $!; exec sleep 30 >/dev/null"});
    c->stdout_behavior = StdIo::Pipe;
    ASSERT_TRUE(c->spawn());
    // These children did not ask for supervision themselves; they borrow it from the installed
    // scope.
    ASSERT_TRUE(std::holds_alternative<Borrowed>(*c->group_supervisor));
    char buf[32] = {};
    ASSERT_GT(::read(*c->stdout_fd, buf, sizeof buf - 1), 0);
    pids.push_back(std::atoi(buf));
    pids.push_back(c->id);
    kids.push_back(std::move(c));
  }
  scope.remove();
  // The leaders are still unreaped children here, so they may show as zombies, which processGone
  // counts as gone.
  for (pid_t p : pids) EXPECT_TRUE(test::waitUntil([&] { return processGone(p); })) << p;
  kids.clear();  // reaps the shells; their groups are already finished
  EXPECT_TRUE(noChildrenLeft());
}

// A wait with a deadline: a child that ends in time gives its end; one that
// is still there at the deadline (running, stopped, or leaving a sleeper in
// the group it leads) is killed with that group and reaped, and the wait
// says Timeout soon after the deadline.
TEST(ChildWaitUntil, EndsInTimeOrIsKilledWithItsGroup) {
  struct Case {
    const char* name;
    const char* script;
    bool stop;  // SIGSTOP the child once it runs
    bool ends;
  } cases[] = {
      {"ends in time", "echo $$; exit 3", false, true},
      {"runs past the deadline", "sleep 30 >/dev/null & echo $!; exec sleep 30 >/dev/null", false, false},
      {"stopped", "echo $$; exec sleep 30 >/dev/null", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"/bin/sh", "-c", c.script});
    child.stdout_behavior = StdIo::Pipe;
    // Zero makes the child the leader of a new group, so killing the group reaches its sleeper
    // without touching the test process.
    child.pgid = 0;
    ASSERT_TRUE(child.spawn());
    char buf[32] = {};
    ASSERT_GT(::read(*child.stdout_fd, buf, sizeof buf - 1), 0);
    // In the scripts that print `$$` this is the child's own pid; in the one that prints `$!` it
    // is the background sleeper in the child's group.
    const pid_t other = std::atoi(buf);
    const pid_t pid = child.id;
    if (c.stop) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    // A child that ends is given a deadline no loaded machine reaches, and
    // must not be waited on to its end (a third of it is the bound); the
    // others the short one.
    const auto start = std::chrono::steady_clock::now();
    auto term = child.waitUntil(io_ctx::MonotonicMs::now().plus(c.ends ? 60000 : 300));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.ends) {
      ASSERT_TRUE(term);
      EXPECT_EQ(*term, (Term{Term::Kind::exited, 3}));
      EXPECT_LT(took, std::chrono::seconds(20));
    } else {
      ASSERT_FALSE(term);
      EXPECT_EQ(term.error(), Error::Timeout);
      // The deadline is in whole milliseconds.
      EXPECT_GE(took, std::chrono::milliseconds(299));
      EXPECT_TRUE(test::waitUntil([&] { return processGone(other); })) << other;
    }
    // The pipe is closed and the child reaped on both paths, so these checks need no polling.
    EXPECT_FALSE(child.stdout_fd);
    EXPECT_TRUE(processGone(pid));
    EXPECT_TRUE(noChildrenLeft());
  }
}

TEST(ChildScopeSlots, GenerationsKeepStaleCustodyHarmless) {
  ChildScope scope;
  auto [i, g] = *scope.startSlot();
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(g, 1u);
  auto held = scope.group(i, g, true);
  ASSERT_TRUE(held);
  // Slot 0 is given out again with generation 2 while `held` still has the first group, so the
  // pair (0, 1) is now stale.
  auto [i2, g2] = *scope.startSlot();
  EXPECT_EQ(i2, 0u);
  EXPECT_EQ(g2, 2u);
  EXPECT_FALSE(scope.group(i, g, false));  // the old custody reaches nothing
  // The first group can still be finished through the object taken earlier, although its slot has
  // moved on. Both groups must be finished before the check for leftover children.
  held->finish();
  scope.group(i2, g2, true)->finish();
  EXPECT_TRUE(noChildrenLeft());
}

TEST(CanonicalPath, Cases) {
  struct Case {
    std::string raw;
    std::optional<std::string> cwd;
    std::size_t limit;
    std::string value;
    std::size_t unrep, overflow;
  };
  // One slash and 16383 letters make exactly the limit of 16384, so the entry itself fits and both
  // entries after it overflow.
  const std::string big = "/" + std::string(16383, 'a');
  // An empty entry and `.` both stand for the working directory, and relative entries are joined
  // to it. Without one, the second row drops the empty entry, `bin`, `./tools` and `.`, which
  // makes 4. When nothing is left, the default list is used. A directory such as `/a:b` cannot be
  // written in a colon-separated list, so entries below it are dropped as well.
  const Case cases[] = {
      {"/usr/bin::bin:./tools:.", "/home/u/", 16384, "/usr/bin:/home/u/:/home/u/bin:/home/u/tools:/home/u/", 0, 0},
      {"/usr/bin::bin:./tools:.", std::nullopt, 16384, "/usr/bin", 4, 0},
      {"bin:tools", std::nullopt, 16384, "/usr/bin:/bin:/usr/sbin:/sbin", 2, 0},
      {"bin", "/a:b", 16384, "/usr/bin:/bin:/usr/sbin:/sbin", 1, 0},
      {big + ":/bin:/usr/bin", std::nullopt, 16384, big, 0, 2},
  };
  for (const auto& c : cases) {
    auto r = canonicalizePathEntriesAlloc(c.raw, c.cwd, c.limit);
    EXPECT_EQ(r.value, c.value) << c.raw.substr(0, 40);
    EXPECT_EQ(r.dropped_unrepresentable, c.unrep);
    EXPECT_EQ(r.dropped_overflow, c.overflow);
    EXPECT_EQ(r.differs_from_raw, r.value != c.raw);
  }
}

}  // namespace
}  // namespace kel::process_compat

namespace kel::term_process {
namespace spawn_test {

// Deadlines are absolute times on the monotonic clock, so this must be called right where the run
// starts.
std::int64_t inMs(std::int64_t ms) { return io_ctx::MonotonicMs::now().value() + ms; }

TEST(RunWith, OutcomesTable) {
  io_ctx::EnvMap env{{"PATH", "/usr/bin:/bin"}};
  auto r = runWith("printf hello; exit 3", env, inMs(5000));
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->output(), "hello");
  // The status is the raw wait status, so it has to be decoded before it is compared.
  EXPECT_EQ(WEXITSTATUS(r->status), 3);

  auto exact = runWith("head -c 4096 /dev/zero", env, inMs(5000));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->len, 4096u);
  // 4096 bytes of output are accepted whole, and one more byte makes the run an error instead of a
  // shortened result.
  EXPECT_EQ(runWith("head -c 4097 /dev/zero", env, inMs(5000)).error(), Error::OutputTooLarge);
  // `true` needs next to no time, so the refusal comes from the small budget itself and differs
  // from a missed Deadline.
  EXPECT_EQ(runWith("true", env, inMs(150)).error(), Error::NoBudget);

  // Outside values are positional parameters, never shell text.
  std::vector<std::string> args{"x; echo injected"};
  auto pos = runWith("printf %s \"$1\"", env, inMs(5000), args);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->output(), "x; echo injected");
}

TEST(RunWith, DeadlineKillsTheWholeGroup) {
  io_ctx::EnvMap env{{"PATH", "/usr/bin:/bin"}};
  test::TempDir dir;
  std::string pidfile = dir.file("bg");
  std::vector<std::string> args{pidfile};
  // A deadline not kept would wait out the minute of the sleeps.
  for (const char* cmd : {"sleep 60 & echo $! > \"$1\"; sleep 60", "trap '' TERM; sleep 60 & echo $! > \"$1\"; sleep 60"}) {
    auto start = std::chrono::steady_clock::now();
    // In the second script the sleeps inherit the ignored SIGTERM, so it takes SIGKILL to end
    // them.
    auto r = runWith(cmd, env, inMs(1000), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Deadline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Each script truncates the file before writing, so the second pass reads the pid of its own
    // sleeper.
    pid_t bg = std::stoi(test::readFile(pidfile));
    EXPECT_TRUE(test::waitUntil([&] {
      std::string stat = test::readFile("/proc/" + std::to_string(bg) + "/stat");
      auto close = stat.rfind(')');
      return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
    }));
  }
}

// A named function gives the test an address to compare later, and keeps SIGINT from ending the
// test process.
void noteSignal(int) {}

TEST(RunWith, InterruptCancelsAndRestoresTheHandler) {
  struct sigaction mine{}, old{};
  mine.sa_handler = noteSignal;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &mine, &old), 0);
  io_ctx::EnvMap env{{"PATH", "/usr/bin:/bin"}};
  test::TempDir dir;
  std::string marker = dir.file("started");
  std::vector<std::string> args{marker};
  // The signal is sent once the command has written the marker, so it lands in a run that is under
  // way.
  std::thread interrupter([&] {
    if (test::waitUntil([&] { return !test::readFile(marker).empty(); })) ::kill(::getpid(), SIGINT);
  });
  auto start = std::chrono::steady_clock::now();
  // A run the interrupt did not end would last the minute of its sleep.
  auto r = runWith("echo up > \"$1\"; sleep 60", env, inMs(60000), args);
  // Joined before the first ASSERT, since returning from the test with a joinable thread would
  // terminate the process.
  interrupter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::CancelledInt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  struct sigaction now{};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &noteSignal);
  ::sigaction(SIGINT, &old, nullptr);
}

}  // namespace
}  // namespace kel::term_process
