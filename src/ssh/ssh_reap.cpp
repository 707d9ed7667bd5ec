// Bounded reaping and the detached reaper of ssh.h.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "ssh/ssh.h"
#include "state/process_identity.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");
// Upper limit for reading a command line: 1 << 20 is 1048576 bytes.
constexpr std::size_t kCmdlineMax = 1 << 20;

// Goes up and down with the running reaper threads and is what the cap is checked against. The two
// counters after it only grow.
std::atomic<std::uint32_t> detached_reapers_live{0};
std::atomic<std::uint64_t> detached_reaper_refused{0};
std::atomic<std::uint64_t> abandoned_reaps{0};

// Signal 0 delivers nothing and only reports whether the process can be signalled. Failure is -1
// with the reason in errno, which reapPidBounded reads.
int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// A pidfd holds the process it was opened on: a probe or signal through it
// never reaches a process that took the pid over later.
struct PidHandle {
  int fd = -1;
  ~PidHandle() {
    if (fd >= 0) ::close(fd);
  }
  bool alive() const { return pidfdSignal(fd, 0) == 0; }
};

// Returns true as soon as the process is gone and false when the budget ends first. An exited
// process that its parent has not collected still accepts signal 0, so it counts as alive here.
bool waitForExitPidfd(const PidHandle& h, std::uint32_t budget_ms, std::uint32_t poll_ms) {
  const auto deadline = io_ctx::MonotonicMs::now().plus(budget_ms);
  if (!h.alive()) return true;
  for (;;) {
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return !h.alive();
    // Sleeps no longer than the time left: a budget of 50 ms with a poll of 20 ms sleeps about 20,
    // 20 and 10 ms.
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(poll_ms, now.msUntil(deadline))));
    if (!h.alive()) return true;
  }
}

// The kernel separates the arguments with NUL bytes, not spaces, so a text searched for in the
// result has to lie within one argument to be found.
Result<std::string> readCmdline(pid_t pid) {
  auto file = KEL_TRY(fs_compat::openFileAbsolute(fmt::format("/proc/{}/cmdline", pid)));
  return file.readToEndAlloc(kCmdlineMax);
}

// Runs on the detached thread and blocks until the child exits. ChildMissing means the pid is not
// a child left to collect, which is counted and logged. The last step frees the slot that
// spawnDetachedReaper took.
void reaperMain(pid_t pid) {
  auto r = posix_compat::waitpid(pid, 0);
  if (!r && r.error() == Error::ChildMissing) {
    auto total = abandoned_reaps.fetch_add(1) + 1;
    log.warn("ssh_pool reap_abandoned pid={} reason=echild abandoned_total={}", pid, total);
  }
  detached_reapers_live.fetch_sub(1);
}

}  // namespace

#if defined(KEL_TEST_SEAMS)
ReaperCounters reaperCounters() {
  return {detached_reapers_live.load(), detached_reaper_refused.load(), abandoned_reaps.load()};
}
#endif

void spawnDetachedReaper(pid_t pid) {
  std::uint32_t live = detached_reapers_live.load();
  for (;;) {
    if (live >= kDetachedReaperCap) {
      auto total = detached_reaper_refused.fetch_add(1) + 1;
      log.warn("ssh_pool detached_reaper_refused pid={} live={} cap={} refused_total={}", pid, live,
               kDetachedReaperCap, total);
      return;
    }
    // The slot is claimed before the thread starts, so concurrent callers cannot exceed the cap
    // together. A failed exchange reloads live, and the loop tests the cap again with the fresh
    // value.
    if (detached_reapers_live.compare_exchange_weak(live, live + 1)) break;
  }
  auto thread = thread_start::Thread::start([pid] { reaperMain(pid); });
  if (!thread) {
    // reaperMain will not run for this pid, so the slot it would have freed is given back here.
    detached_reapers_live.fetch_sub(1);
    log.warn("ssh_pool detached_reaper_spawn_failed pid={} err={}", pid, errorName(thread.error()));
    return;
  }
  thread->detach();
}

ReapOutcome reapChildBounded(process_compat::Child& child, std::uint32_t budget_ms) {
  // With the read end closed, a child blocked on a full stderr pipe gets an error from its write
  // instead of waiting on, and can act on the signal.
  if (child.stderr_fd) {
    ::close(*child.stderr_fd);
    child.stderr_fd.reset();
  }
  const pid_t pid = child.id;
  ::kill(pid, SIGTERM);
  // SIGTERM gets half the budget and SIGKILL the rest, so no millisecond is lost on odd values:
  // 5001 splits into 2500 and 2501.
  const std::uint32_t first = budget_ms / 2;
  const std::uint32_t second = budget_ms - first;
  // Stays abandoned unless one of the waits collects the child, so it also covers a child that was
  // collected elsewhere.
  ReapOutcome out{ReapOutcome::Kind::abandoned, pid, 0};
  auto w = pollWaitpidBounded(pid, first, 20);
  if (w.kind == PollWaitOutcome::Kind::reaped) {
    out = {ReapOutcome::Kind::exited, pid, w.status};
    child.term = decodeStatus(w.status);
  } else if (w.kind == PollWaitOutcome::Kind::timed_out) {
    ::kill(pid, SIGKILL);
    auto k = pollWaitpidBounded(pid, second, 20);
    if (k.kind == PollWaitOutcome::Kind::reaped) {
      // The kind tells which step ended the wait, not how the process died; the real ending is in
      // the status.
      out = {ReapOutcome::Kind::signaled, pid, k.status};
      child.term = decodeStatus(k.status);
    } else if (k.kind == PollWaitOutcome::Kind::timed_out) {
      log.warn("ssh_pool reap_timeout pid={} budget_ms={}", pid, budget_ms);
      spawnDetachedReaper(pid);
    }
  }
  // Reaped, collected elsewhere or handed to a reaper: the record must not
  // signal the pid again.
  child.forgetReaped();
  return out;
}

ReapOutcome reapPidBounded(pid_t pid, std::uint32_t budget_ms, std::string_view expected) {
  const ReapOutcome abandoned{ReapOutcome::Kind::abandoned, pid, 0};
  PidHandle h;
  // Opened before the checks on /proc and used for both signals. If the pid changes hands in
  // between, the checks may read the newcomer, but the signals still go to the process opened
  // here.
  h.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  if (h.fd < 0) {
    if (errno == ESRCH) return {ReapOutcome::Kind::exited, pid, 0};
    log.warn("ssh_pool reap_pid_exe_mismatch pid={}", pid);
    return abandoned;
  }
  if (pidfdSignal(h.fd, 0) != 0) {
    if (errno == ESRCH) return {ReapOutcome::Kind::exited, pid, 0};
    log.warn("ssh_pool reap_pid_exe_mismatch pid={}", pid);
    return abandoned;
  }
  char exe_buf[process_identity::kPathBufferBytes];
  auto exe = process_identity::executablePathOf(pid, std::span<char, process_identity::kPathBufferBytes>(exe_buf));
  // The slash makes this a test of the whole file name: "/usr/bin/ssh" passes, "/usr/bin/sshd" and
  // "/opt/myssh" do not.
  if (!exe || exe->size() < 4 || !exe->ends_with("/ssh")) {
    log.warn("ssh_pool reap_pid_exe_mismatch pid={}", pid);
    return abandoned;
  }
  // An empty expected skips the command line check and leaves the executable name as the only
  // test.
  if (!expected.empty()) {
    auto cmdline = readCmdline(pid);
    if (!cmdline || cmdline->find(expected) == std::string::npos) {
      log.warn("ssh_pool reap_pid_argv_mismatch pid={} expected={}", pid,
               text_sanitize::escapeControlsForLog(expected));
      return abandoned;
    }
  }
  // The result is not looked at, because the wait that follows decides whether the process is
  // gone.
  pidfdSignal(h.fd, SIGTERM);
  if (waitForExitPidfd(h, budget_ms / 2, 20)) return {ReapOutcome::Kind::exited, pid, 0};
  pidfdSignal(h.fd, SIGKILL);
  if (waitForExitPidfd(h, budget_ms - budget_ms / 2, 20)) return {ReapOutcome::Kind::signaled, pid, 0};
  log.warn("ssh_pool reap_pid_timeout pid={} budget_ms={}", pid, budget_ms);
  spawnDetachedReaper(pid);
  return abandoned;
}

}  // namespace kel::ssh
