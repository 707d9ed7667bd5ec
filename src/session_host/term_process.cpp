/*
 * Runs one shell command at a time and drives it from a single polling loop that drains its
 * output, collects its exit status and acts on the clock. The signal handler and the loop share
 * two atomics: the handler records the first signal and kills the group, and the loop later turns
 * that record into the error it returns. Once the shell has been spawned, every result of the loop
 * passes through the same cleanup, which kills what remains of the group, reaps the shell and
 * gives back the caller's signal handlers before the mutex is released.
 */
#include "session_host/term_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "session_host/process_compat.h"

namespace kel::term_process {
namespace {

io_ctx::Mutex operation_mutex;
// Zero means not cancelled; otherwise the number of the first signal caught in this run.
std::atomic<std::uint32_t> cancellation_signal{0};
std::atomic<pid_t> owned_group{0};

// Runs in signal context, so it is limited to lock-free atomics and kill, and it puts errno back
// for the code it interrupted. The exchange succeeds just from zero, so a SIGTERM that follows a
// SIGINT does not change the reported reason.
void cancel(int sig) {
  int saved = errno;
  std::uint32_t expected = 0;
  cancellation_signal.compare_exchange_strong(expected, static_cast<std::uint32_t>(sig));
  pid_t g = owned_group.load();
  // A signal that lands between the spawn and the store of owned_group finds 0 here and kills
  // nothing; the loop then sees cancellation_signal and kills the group itself.
  if (g > 0) ::kill(-g, SIGKILL);
  errno = saved;
}

enum class Phase { work, grace, cleanup };

struct OwnedGroup {
  // Starts as the run's deadline and is brought forward by a cancellation, while runWith's own
  // deadline_ms stays put for the phase boundaries.
  std::int64_t deadline_ms;
  pid_t pid;
  std::optional<std::uint32_t> status;
  bool gone = false;

  Result<void> reap() {
    // A collected status is final: a second waitpid on the same pid would fail, since the shell is
    // no longer a child.
    if (status) return {};
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = static_cast<std::uint32_t>(st);
      return {};
    }
    if (r == 0 || (r < 0 && errno == EINTR)) return {};
    return fail(Error::WaitFailed);
  }

  // ESRCH counts as success, as no group is left to signal. EPERM is retried at 1 ms intervals,
  // reaping in between, until the group's deadline turns it into PermissionDenied.
  Result<void> signal(int sig) {
    for (;;) {
      if (gone) return {};
      if (::kill(-pid, sig) == 0) return {};
      if (errno == ESRCH) {
        gone = true;
        return {};
      }
      if (errno != EPERM) return fail(Error::Unexpected);
      KEL_TRY_VOID(reap());
      if (posix_compat::monotonicMs() >= deadline_ms) return fail(Error::PermissionDenied);
      KEL_TRY_VOID(park(deadline_ms, 1, std::nullopt));
    }
  }
};

Error cancelError(std::uint32_t sig) {
  return sig == SIGHUP ? Error::CancelledHup : sig == SIGINT ? Error::CancelledInt : Error::CancelledTerm;
}

}  // namespace

// A return without error does not say whether the time ran out, the descriptor became ready or the
// deadline had already passed, so callers must look at the clock and the descriptor again.
Result<void> park(std::int64_t deadline_ms, std::int64_t cadence_ms, std::optional<int> fd) {
  std::int64_t left = deadline_ms - posix_compat::monotonicMs();
  if (left <= 0) return {};
  std::int64_t slice = left < cadence_ms ? left : cadence_ms;
  if (!fd) {
    io_ctx::sleepMs(static_cast<std::uint64_t>(slice));
    return {};
  }
  pollfd p{*fd, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, static_cast<int>(slice)) >= 0) return {};
    if (errno == EINTR) continue;
    return fail(errno_error::fromErrno(errno, {{ENOMEM, Error::SystemResources}}, Error::Unexpected));
  }
}

Result<RunResult> runWith(std::string_view command, const io_ctx::EnvMap& env, std::int64_t deadline_ms,
                          std::span<const std::string> args) {
  std::lock_guard lock(operation_mutex);
  // Checked once the mutex is held, so time spent queueing behind another run counts. The last 200
  // ms belong to grace and cleanup; with 200 or less left the command would be told to stop before
  // it could work.
  if (deadline_ms - posix_compat::monotonicMs() <= 200) return fail(Error::NoBudget);

  cancellation_signal.store(0);
  struct sigaction sa{}, old_hup{}, old_term{}, old_int{};
  sa.sa_handler = cancel;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGHUP, &sa, &old_hup);
  ::sigaction(SIGTERM, &sa, &old_term);
  ::sigaction(SIGINT, &sa, &old_int);
  auto restore = [&] {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
  };

  std::vector<std::string> argv{"/bin/sh", "-c", std::string(command)};
  if (!args.empty()) {
    // The word after the command text becomes $0, so this filler keeps the first argument at $1:
    // for args {"xterm"} the vector is /bin/sh, -c, COMMAND, sh, xterm.
    argv.push_back("sh");
    for (const auto& a : args) argv.push_back(a);
  }
  process_compat::Child child(std::move(argv));
  child.env_declared = &env;
  child.stdin_behavior = process_compat::StdIo::Ignore;
  child.stdout_behavior = process_compat::StdIo::Pipe;
  child.stderr_behavior = process_compat::StdIo::Ignore;
  // Zero makes the shell the leader of a new group whose id is its own pid, which is what lets
  // kill(-pid) reach the shell and its descendants in that group.
  child.pgid = 0;
  // The runner supervises the shell's own group itself; an installed child
  // scope must not move the shell into a supervisor's group, where the
  // runner's signals to the shell's group would reach nobody.
  child.ignore_scope = true;
  auto spawned = child.spawn();
  if (!spawned) {
    restore();
    return fail(spawned.error());
  }

  OwnedGroup group{deadline_ms, child.id, std::nullopt, false};
  owned_group.store(child.id);
  // The shell's standard output often closes a moment before the shell can
  // be reaped; waiting on its exit then wakes at once instead of a slice
  // later. Without a pidfd the slice is slept.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, child.id, 0));
  int out_fd = *child.stdout_fd;
  bool out_open = true;
  RunResult result;

  auto body = [&]() -> Result<void> {
    int fl = ::fcntl(out_fd, F_GETFL);
    // A blocking read on a silent command would keep the loop from its deadline and cancellation
    // checks.
    if (fl < 0 || ::fcntl(out_fd, F_SETFL, fl | O_NONBLOCK) < 0) return fail(Error::Unexpected);
    Phase phase = Phase::work;
    bool killed_for_cancel = false;
    for (;;) {
      std::int64_t now = posix_compat::monotonicMs();
      std::uint32_t cancelled = cancellation_signal.load();
      if (cancelled && !killed_for_cancel) {
        killed_for_cancel = true;
        // With a deadline of 5000, a cancellation seen at 1000 leaves the group until 1200; one
        // seen at 4900 keeps 5000. The phase becomes cleanup, so neither timed branch below fires
        // afterwards.
        if (now + 200 < group.deadline_ms) group.deadline_ms = now + 200;
        KEL_TRY_VOID(group.signal(SIGKILL));
        phase = Phase::cleanup;
      } else if (phase == Phase::work && now >= deadline_ms - 200) {
        KEL_TRY_VOID(group.signal(SIGTERM));
        phase = Phase::grace;
      } else if (phase == Phase::grace && now >= deadline_ms - 100) {
        KEL_TRY_VOID(group.signal(SIGKILL));
        phase = Phase::cleanup;
      }
      // Reaping comes before the read on purpose: once the status is known, a read that yields
      // nothing proves that what the shell wrote before exiting has been drained.
      KEL_TRY_VOID(group.reap());
      std::size_t got = 0;
      if (out_open) {
        char buf[512];
        ssize_t n = ::read(out_fd, buf, sizeof buf);
        if (n > 0) {
          got = static_cast<std::size_t>(n);
          // Eight full reads of 512 bytes fill the 4,096 exactly and pass; one byte more fails the
          // run instead of cutting the output short.
          if (result.len + got > kOutputMax) return fail(Error::OutputTooLarge);
          std::copy(buf, buf + got, result.stdout_bytes.data() + result.len);
          result.len += got;
        } else if (n == 0) {
          out_open = false;
        } else if (errno != EAGAIN && errno != EINTR) {
          return fail(Error::InputOutput);
        }
      }
      // End of file is not required, because a background process may still hold the pipe open
      // after the shell has exited.
      if (group.status && got == 0) {
        if (std::uint32_t c = cancellation_signal.load()) return fail(cancelError(c));
        // A shell that exits after the SIGTERM was sent is reported as Deadline even if its exit
        // code is 0, since its work may be incomplete.
        if (phase != Phase::work) return fail(Error::Deadline);
        result.status = *group.status;
        return {};
      }
      // More output may be waiting, so the loop skips the pause, yet it still passes the phase
      // checks above and a flooding command cannot outrun its deadline.
      if (got > 0) continue;
      if (posix_compat::monotonicMs() >= group.deadline_ms) {
        if (std::uint32_t c = cancellation_signal.load()) return fail(cancelError(c));
        return fail(Error::Deadline);
      }
      std::int64_t boundary = phase == Phase::work    ? deadline_ms - 200
                              : phase == Phase::grace ? deadline_ms - 100
                                                      : group.deadline_ms;
      if (group.deadline_ms < boundary) boundary = group.deadline_ms;
      std::optional<int> watched;
      if (out_open) {
        watched = out_fd;
      } else if (exit_fd >= 0) {
        watched = exit_fd;
      }
      // Waking at the next phase boundary keeps the signals on time, and the 10 ms cadence lets an
      // exit be noticed while the pipe stays open and silent.
      KEL_TRY_VOID(park(boundary, 10, watched));
    }
  };
  auto outcome = body();

  // Cleanup, on every path after the spawn.
  group.gone = false;
  // Needed after a success too: reaping removes just the shell, and processes it left in the
  // background are still in the group.
  if (auto k = group.signal(SIGKILL); !k) {
    log::default_log.warn("terminfo group cleanup pid={} error={}", group.pid, errorName(k.error()));
  }
  if (!group.status) {
    int st = 0;
    if (::waitpid(group.pid, &st, WNOHANG) == group.pid) {
      group.status = static_cast<std::uint32_t>(st);
    } else {
      log::default_log.warn("terminfo cleanup exceeded its deadline pid={}", group.pid);
      // The blocking wait keeps the shell from staying behind as a zombie.
      while (::waitpid(group.pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (exit_fd >= 0) ::close(exit_fd);
  child.forgetReaped();
  // From here a late signal finds no group to kill, so the pid, free for reuse once reaped, is not
  // signalled by the handler.
  owned_group.store(0);
  restore();
  if (!outcome) return fail(outcome.error());
  return result;
}

}  // namespace kel::term_process
