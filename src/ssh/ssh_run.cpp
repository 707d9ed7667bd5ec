// The two bounded run engines of ssh.h.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/poll.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"

namespace kel::ssh {
namespace {

constexpr auto log = kel::log::scoped("ssh_pool");
constexpr std::size_t kChunk = 4096;

// A pidfd turns readable when its process exits, so a poll on it wakes at once. None is not a
// failure of the run: the loops below then reap on a timer instead.
std::optional<int> openPidfd(pid_t pid) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd < 0) return std::nullopt;
  return static_cast<int>(fd);
}

void closeFd(std::optional<int>& fd) {
  if (fd) ::close(*fd);
  fd.reset();
}

// A non-blocking reap: the status once the child has changed state, none
// while it runs. ECHILD (collected behind our back) counts as reaped with a
// status that decodes as `unknown` 0.
constexpr int kUnknownStatus = kCollectedElsewhere;

std::optional<int> tryReap(pid_t pid) {
  auto r = posix_compat::waitpid(pid, WNOHANG);
  if (!r) return kUnknownStatus;
  if (r->pid == pid) return static_cast<int>(r->status);
  return std::nullopt;
}


// ---- reader thread -------------------------------------------------------------

struct ExecReaderCtx {
  std::size_t max_bytes = 0;
  std::string data;
  int file = -1;
  // Killed by the reader itself when the output passes the limit, so the run loop sees the failure
  // as the child's exit.
  pid_t child_pid = 0;
  // Written by the reader thread without a lock; the runner looks at it, and at `data`, only after
  // joining that thread.
  std::optional<Error> err;
  bool is_stderr = false;
  bool aborted = false;
  std::atomic<bool> stop{false};
};

void appendReaderBytes(ExecReaderCtx& ctx, std::string_view bytes) {
  if (ctx.aborted) return;
  // The limit is inclusive and checked before the append: with a limit of 10 and 8 bytes held, 2
  // more fit, while 3 more end the run and none of the 3 is kept.
  if (ctx.data.size() + bytes.size() > ctx.max_bytes) {
    ctx.err = ctx.is_stderr ? Error::StderrStreamTooLong : Error::StdoutStreamTooLong;
    // From here the reader goes on emptying the pipe but discards what it gets, and
    // recordReaderError leaves the limit error in place.
    ctx.aborted = true;
    ::kill(ctx.child_pid, SIGKILL);
    return;
  }
  ctx.data.append(bytes);
}

void recordReaderError(ExecReaderCtx& ctx, Error e) {
  if (!ctx.aborted && !ctx.err) ctx.err = e;
}

// Reads what is left without waiting for processes that inherited the pipe.
void finalDrain(ExecReaderCtx& ctx) {
  (void)posix_compat::setNonblocking(ctx.file);
  char buf[kChunk];
  for (;;) {
    auto n = posix_compat::read(ctx.file, buf);
    if (!n) {
      if (n.error() == Error::WouldBlock || n.error() == Error::InputOutput ||
          n.error() == Error::NotOpenForReading) {
        return;
      }
      recordReaderError(ctx, n.error());
      return;
    }
    if (*n == 0) return;
    appendReaderBytes(ctx, std::string_view(buf, *n));
  }
}

// Runs on its own thread, one per output stream, until end of file, an error or `stop`. The 20 ms
// poll bounds how long a quiet pipe can delay noticing `stop`.
void readerMain(ExecReaderCtx& ctx) {
  char buf[kChunk];
  while (!ctx.stop.load(std::memory_order_acquire)) {
    pollfd p{ctx.file, POLLIN, 0};
    auto ready = kel::poll::once(std::span(&p, 1), 20);
    if (!ready) {
      if (ready.error() == Error::Interrupted) continue;
      recordReaderError(ctx, ready.error());
      return;
    }
    if (*ready == 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    auto n = posix_compat::read(ctx.file, buf);
    if (!n) {
      if (n.error() == Error::WouldBlock) continue;
      if (n.error() == Error::NotOpenForReading || n.error() == Error::InputOutput) return;
      recordReaderError(ctx, n.error());
      return;
    }
    if (*n == 0) return;
    appendReaderBytes(ctx, std::string_view(buf, *n));
  }
  // Reached through `stop`, which the runner sets once the child is gone: output written just
  // before the exit may still sit in the pipe.
  finalDrain(ctx);
}

// ---- writer thread -------------------------------------------------------------

struct ExecInputWriter {
  // A view, not a copy: the bytes must outlive the thread, which the runner joins before it
  // returns.
  std::string_view command;
  int fd = -1;
  std::optional<Error> err;
  std::atomic<bool> stop{false};
};

void writerMain(ExecInputWriter& w) {
  // A write to a pipe nobody reads raises SIGPIPE in the writing thread, and its default action
  // ends the process. Blocked here, the write fails with EPIPE instead and becomes BrokenPipe.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::size_t done = 0;
  while (done < w.command.size()) {
    if (w.stop.load(std::memory_order_acquire)) {
      w.err = Error::CommandInputIncomplete;
      return;
    }
    pollfd p{w.fd, POLLOUT, 0};
    auto ready = kel::poll::once(std::span(&p, 1), 20);
    if (!ready) {
      if (ready.error() == Error::Interrupted) continue;
      w.err = ready.error();
      return;
    }
    if (*ready == 0) continue;
    if (p.revents & (POLLERR | POLLHUP)) {
      w.err = Error::BrokenPipe;
      return;
    }
    if (p.revents & POLLNVAL) {
      w.err = Error::NotOpenForWriting;
      return;
    }
    // A write may take less than asked, so `done` moves by the returned count. With full writes,
    // 10000 bytes go out as 4096, 4096 and 1808.
    std::size_t len = std::min(kChunk, w.command.size() - done);
    ssize_t n = ::write(w.fd, w.command.data() + done, len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      w.err = errno_error::fromErrno(errno, {{EPIPE, Error::BrokenPipe}}, Error::Unexpected);
      return;
    }
    if (n == 0) {
      w.err = Error::WriteZero;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor stays open until the child has exited: a remote command
  // that watches its stdin can tell that its caller is still there.
}

// Everything a spawned child needs to be spawned from `argv` by the runners.
struct Prepared {
  process_compat::Child child;
  ssh_command::CallerEnv::ChildEnv env;
  explicit Prepared(std::span<const std::string> argv)
      : child(std::vector<std::string>(argv.begin(), argv.end())) {}
};

// The child gets no stdin pipe, so callers have to run it without input: runSpawnedChildWithInput
// asserts a stdin descriptor when input is given.
Result<void> spawnPrepared(Prepared& p, const ssh_command::CallerEnv& caller_env, ChildScope scope) {
  p.env = caller_env.prepareChild();
  p.env.apply(p.child);
  p.child.stdin_behavior = process_compat::StdIo::Ignore;
  p.child.stdout_behavior = process_compat::StdIo::Pipe;
  p.child.stderr_behavior = process_compat::StdIo::Pipe;
  if (scope == ChildScope::group) {
    // Group 0 makes the child the leader of a new process group whose id is its pid;
    // killSpawnedChild relies on that when it signals the negative pid.
    p.child.pgid = 0;
    p.child.supervise_group = true;
  }
  return p.child.spawn();
}

// The child was reaped here: record it and release everything the record
// still holds without signalling the pid again.
void settleReaped(process_compat::Child& child, int status) {
  // Call this after the threads using the pipes have been joined, because the record closes its
  // pipe ends here.
  child.term = decodeStatus(status);
  child.forgetReaped();
}

}  // namespace

Term decodeStatus(int status) {
  if (status == kCollectedElsewhere) return Term{Term::Kind::unknown, 0};
  return process_compat::termFromStatus(status);
}

// Tries the group through its supervisor, then the child's own group, then the single process. A
// child with id 4200 and pgid 0 gets kill(-4200), which also hits descendants still in that group.
// Call it before the child is reaped, while the pid cannot yet belong to another process.
void killSpawnedChild(process_compat::Child& child) {
  if (child.group_supervisor && process_compat::custodySupervisor(*child.group_supervisor)) {
    child.signalGroup();
  } else if (child.pgid && *child.pgid == 0) {
    ::kill(-child.id, SIGKILL);
  } else {
    ::kill(child.id, SIGKILL);
  }
}

// Has no time limit, so the callers here kill the child first. A failed wait gives the unknown
// status rather than an error.
int waitBlocking(pid_t pid) {
  auto r = posix_compat::waitpid(pid, 0);
  if (!r || r->pid != pid) return kUnknownStatus;
  return static_cast<int>(r->status);
}

// Drives a child that is already spawned. A reader thread per output pipe keeps the child from
// blocking on a full one, an optional writer feeds stdin, and the calling thread waits for exit or
// deadline. However it ends, the child is reaped, the threads are joined and then the record is
// settled, in that order.
Result<RunResult> runSpawnedChildWithInput(process_compat::Child& child, ChildBound bound,
                                           std::size_t max_output_bytes,
                                           std::optional<std::string_view> input) {
  KEL_ASSERT(child.stdout_fd && child.stderr_fd);
  KEL_ASSERT(!input || child.stdin_fd);
  ExecReaderCtx out_ctx, err_ctx;
  out_ctx.max_bytes = err_ctx.max_bytes = max_output_bytes;
  out_ctx.child_pid = err_ctx.child_pid = child.id;
  out_ctx.file = *child.stdout_fd;
  err_ctx.file = *child.stderr_fd;
  err_ctx.is_stderr = true;

  thread_start::Thread out_reader, err_reader, writer;
  std::optional<int> pidfd;
  ExecInputWriter input_writer;

  // Undoes a partial start. The child is killed and reaped first, then whichever threads exist are
  // told to stop and joined; only then may settleReaped close the descriptors they use.
  auto abortSetup = [&](Error e) -> Result<RunResult> {
    killSpawnedChild(child);
    int st = waitBlocking(child.id);
    input_writer.stop = true;
    if (writer.joinable()) writer.join();
    out_ctx.stop = err_ctx.stop = true;
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    closeFd(pidfd);
    settleReaped(child, st);
    return fail(e);
  };

  // The threads hold references to locals of this function, so each return after this point has to
  // go through the joins.
  auto started = thread_start::Thread::start([&out_ctx] { readerMain(out_ctx); });
  if (!started) return abortSetup(started.error());
  out_reader = std::move(*started);
  started = thread_start::Thread::start([&err_ctx] { readerMain(err_ctx); });
  if (!started) return abortSetup(started.error());
  err_reader = std::move(*started);
  pidfd = openPidfd(child.id);
  // An absolute bound is used as it stands; a relative one starts counting here, after the readers
  // are up. A bound of 5000 taken at clock 100000 ends at 105000.
  const std::int64_t deadline = bound.kind == ChildBound::Kind::until_monotonic_ms
                                    ? bound.value
                                    : io_ctx::MonotonicMs::now().plus(bound.value).value();
  if (input) {
    input_writer.command = *input;
    input_writer.fd = *child.stdin_fd;
    // Non-blocking so the writer cannot get stuck inside write on a full pipe, where it would not
    // look at `stop` and the join could hang.
    auto flags = posix_compat::getStatusFlags(input_writer.fd);
    if (!flags) return abortSetup(flags.error());
    if (auto s = posix_compat::setStatusFlags(input_writer.fd, *flags | O_NONBLOCK); !s) {
      return abortSetup(s.error());
    }
    started = thread_start::Thread::start([&input_writer] { writerMain(input_writer); });
    if (!started) return abortSetup(started.error());
    writer = std::move(*started);
  }

  int status = 0;
  bool timed_out = false;
  for (;;) {
    // Reaping comes before the clock: a child that has exited by the time the deadline is seen
    // counts as finished, not timed out.
    if (auto st = tryReap(child.id)) {
      status = *st;
      break;
    }
    const std::int64_t now = io_ctx::systemClock().monotonicMs();
    if (now >= deadline) {
      killSpawnedChild(child);
      status = waitBlocking(child.id);
      timed_out = true;
      break;
    }
    const std::int64_t left = deadline - now;
    if (pidfd) {
      pollfd p{*pidfd, POLLIN, 0};
      auto r = kel::poll::once(std::span(&p, 1), static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
      if (!r && r.error() != Error::Interrupted) closeFd(pidfd);
    } else {
      io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(left, 50)));
    }
  }

  if (writer.joinable()) {
    input_writer.stop = true;
    writer.join();
  }
  // Comes after the join, so the writer cannot write to a closed or reused descriptor.
  child.closeStdin();
  out_ctx.stop = err_ctx.stop = true;
  out_reader.join();
  err_reader.join();
  closeFd(pidfd);
  // The readers closed nothing; the record's forget closes both ends.
  settleReaped(child, status);

  // The timeout outranks reader errors, and stdout outranks stderr. After a limit kill the child
  // was reaped normally, so it is the reader's error that turns the run into a failure.
  if (timed_out) return fail(Error::ExecTimeout);
  if (out_ctx.err) return fail(*out_ctx.err);
  if (err_ctx.err) return fail(*err_ctx.err);
  if (input_writer.err) log.warn("remote exec input failed err={}", errorName(*input_writer.err));
  return RunResult{std::move(out_ctx.data), std::move(err_ctx.data), *child.term};
}

Result<RunResult> runBoundedInScope(std::span<const std::string> argv,
                                    const ssh_command::CallerEnv& caller_env, std::uint32_t timeout_ms,
                                    std::size_t max_output_bytes, ChildScope scope) {
  Prepared p(argv);
  KEL_TRY_VOID(spawnPrepared(p, caller_env, scope));
  return runSpawnedChildWithInput(p.child, ChildBound::afterSetupMs(timeout_ms), max_output_bytes,
                                  std::nullopt);
}

// ---- polling engine --------------------------------------------------------------

Result<PipeDrainOutcome> pollDrainPipeBounded(int fd, std::string& out, std::size_t max_output_bytes,
                                              bool is_stderr) {
  char buf[kChunk];
  // One read per call, which the polling engine needs: it does not make its pipes non-blocking
  // before the last drain, so a second read without a new poll could block.
  auto n = posix_compat::read(fd, buf);
  if (!n) {
    if (n.error() == Error::WouldBlock) return PipeDrainOutcome::would_block;
    return fail(n.error());
  }
  if (*n == 0) return PipeDrainOutcome::eof;
  if (out.size() + *n > max_output_bytes) {
    return fail(is_stderr ? Error::StderrStreamTooLong : Error::StdoutStreamTooLong);
  }
  out.append(buf, *n);
  return PipeDrainOutcome::data;
}

// Collects what an ended child left in its pipe, for about 100 ms at most. If another process
// holds the write end open and stays silent, the whole time is spent; running out of time is
// success with whatever was read.
Result<void> drainPipeBounded(int fd, std::string& out, std::size_t max_output_bytes, bool is_stderr) {
  if (auto s = posix_compat::setNonblocking(fd); !s) {
    log.warn("pipe drain could not set nonblocking fd={} err={}", fd, errorName(s.error()));
  }
  const std::int64_t end = io_ctx::systemClock().monotonicMs() + 100;
  for (;;) {
    const std::int64_t left = end - io_ctx::systemClock().monotonicMs();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    auto r = kel::poll::once(std::span(&p, 1), static_cast<int>(std::min<std::int64_t>(left, 20)));
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      return fail(r.error());
    }
    if (*r == 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    auto o = KEL_TRY(pollDrainPipeBounded(fd, out, max_output_bytes, is_stderr));
    if (o != PipeDrainOutcome::data) return {};
  }
}

// waitpid is tried before the clock is read, so even a budget of 0 gets one attempt.
PollWaitOutcome pollWaitpidBounded(pid_t pid, std::uint32_t budget_ms, std::uint32_t poll_ms) {
  const auto deadline = io_ctx::MonotonicMs::now().plus(budget_ms);
  for (;;) {
    auto r = posix_compat::waitpid(pid, WNOHANG);
    if (!r) {
      if (r.error() == Error::ChildMissing) return {PollWaitOutcome::Kind::child_missing, pid, 0};
      return {PollWaitOutcome::Kind::timed_out, pid, 0};
    }
    if (r->pid == pid) return {PollWaitOutcome::Kind::reaped, pid, static_cast<int>(r->status)};
    auto now = io_ctx::MonotonicMs::now();
    if (now.reached(deadline)) return {PollWaitOutcome::Kind::timed_out, pid, 0};
    // The last sleep is cut to the time left: with `poll_ms` 10 and 4 ms to go it sleeps 4.
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(poll_ms, now.msUntil(deadline))));
  }
}

// The single-threaded engine: one loop drains both pipes and watches for the exit, so neither pipe
// can fill up unread while the other is served. Past the deadline it signals the child, allows
// `kill_grace_ms` for it to go and returns ProbeDeadline without the output.
Result<RunResult> runBoundedChildDetailed(std::span<const std::string> argv,
                                          const ssh_command::CallerEnv& caller_env,
                                          std::uint32_t budget_ms, std::uint32_t kill_grace_ms,
                                          BoundedTimeoutInfo* timeout_info, ChildScope scope,
                                          std::size_t max_output_bytes) {
  Prepared p(argv);
  KEL_TRY_VOID(spawnPrepared(p, caller_env, scope));
  auto& child = p.child;
  const int out_fd = *child.stdout_fd;
  const int err_fd = *child.stderr_fd;
  const std::int64_t start = io_ctx::systemClock().monotonicMs();
  const std::int64_t deadline = io_ctx::MonotonicMs(start).plus(budget_ms).value();
  // Starts as the signal that will be sent first and is raised to `kill` if the grace period runs
  // out.
  BoundedKillSignal reported = scope == ChildScope::group ? BoundedKillSignal::kill : BoundedKillSignal::term;
  std::string out, err;
  bool out_open = true, err_open = true;

  auto failRun = [&](Error e) -> Result<RunResult> {
    killSpawnedChild(child);
    settleReaped(child, waitBlocking(child.id));
    return fail(e);
  };

  // The child's pidfd wakes the loop at its exit, so a command whose pipes
  // reached end of file is collected at once rather than on the next tick.
  std::optional<int> pidfd = openPidfd(child.id);
  std::optional<int> status;
  while (!status) {
    if (auto st = tryReap(child.id)) {
      status = *st;
      break;
    }
    const std::int64_t now = io_ctx::systemClock().monotonicMs();
    if (now >= deadline) break;
    // Waits in steps of at most 100 ms, so the child is checked regularly even without a pidfd:
    // 250 ms left gives 100, 30 gives 30.
    const int wait = static_cast<int>(std::clamp<std::int64_t>(deadline - now, 1, 100));
    // poll skips negative descriptors. A pipe at end of file has to be taken out this way, or its
    // hang-up would wake each poll at once and spin the loop.
    pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0},
                     {err_open ? err_fd : -1, POLLIN, 0},
                     {pidfd ? *pidfd : -1, POLLIN, 0}};
    if (!out_open && !err_open && !pidfd) {
      io_ctx::sleepMs(static_cast<std::uint64_t>(std::min(wait, 20)));
      continue;
    }
    auto r = kel::poll::once(std::span(fds), wait);
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      closeFd(pidfd);
      return failRun(r.error());
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      auto o = pollDrainPipeBounded(fds[i].fd, i == 0 ? out : err, max_output_bytes, i == 1);
      if (!o) {
        closeFd(pidfd);
        return failRun(o.error());
      }
      if (*o == PipeDrainOutcome::eof) (i == 0 ? out_open : err_open) = false;
    }
  }
  closeFd(pidfd);

  if (!status) {
    if (scope == ChildScope::group) {
      killSpawnedChild(child);
    } else {
      ::kill(child.id, SIGTERM);
    }
    auto w = pollWaitpidBounded(child.id, kill_grace_ms, 10);
    int st = w.status;
    if (w.kind == PollWaitOutcome::Kind::timed_out) {
      ::kill(child.id, SIGKILL);
      st = waitBlocking(child.id);
      reported = BoundedKillSignal::kill;
    } else if (w.kind == PollWaitOutcome::Kind::child_missing) {
      st = kUnknownStatus;
    }
    std::string scratch_out, scratch_err;
    (void)drainPipeBounded(out_fd, scratch_out, max_output_bytes, false);
    (void)drainPipeBounded(err_fd, scratch_err, max_output_bytes, true);
    if (timeout_info) {
      // Counted from the start to this point, so it includes the grace period and the drains and
      // can exceed the budget.
      timeout_info->elapsed_ms =
          static_cast<std::uint32_t>(std::clamp<std::int64_t>(io_ctx::systemClock().monotonicMs() - start, 0, UINT32_MAX));
      timeout_info->killed_signal = reported;
    }
    settleReaped(child, st);
    return fail(Error::ProbeDeadline);
  }

  // The exit can be seen before the last bytes were read, so the pipes are drained once more. The
  // record is settled before either error is returned.
  auto d1 = drainPipeBounded(out_fd, out, max_output_bytes, false);
  auto d2 = d1 ? drainPipeBounded(err_fd, err, max_output_bytes, true) : Result<void>{};
  settleReaped(child, *status);
  if (!d1) return fail(d1.error());
  if (!d2) return fail(d2.error());
  return RunResult{std::move(out), std::move(err), *child.term};
}

}  // namespace kel::ssh
