/*
 * Moves one control request and its reply between two processes, with code for both ends. On the
 * target, serve runs exchange: the descriptors go non-blocking, the request is read to end of
 * input, parsed, passed to the home's owner service, and the reply written back. On the source,
 * callSsh checks the request against the receipt's record, starts that same target process
 * remotely and checks what comes back. Both ends write through writeWithin, and absolute monotonic
 * deadlines are handed down, so time spent in one step is taken from the next.
 */
#include "agent/home_agent_management.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent/home_agent_control.h"
#include "agent_gate/home_agent_wire.h"
#include "base/errno_error.h"
#include "base/keld_launcher.h"
#include "base/posix_compat.h"
#include "rpc/shell_escape.h"

namespace kel::home_agent_management {

namespace {

// A deadline already passed gives 0, so poll returns at once instead of taking a negative timeout,
// which would wait forever. One too far off for an int is cut to INT_MAX.
int waitMs(std::int64_t deadline_ms) {
  const std::int64_t left = deadline_ms - posix_compat::monotonicMs();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

// Best effort: a failed write is dropped, because the exit status already tells the caller of the
// failure.
void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Accepts only a path that already is its own realpath. A home reached through a symbolic link
// resolves to other text and is NonCanonical, as is one that fails the form check. "/" is let
// through by name, ahead of validPath.
Result<std::string> canonicalHome(std::string_view home) {
  if (!(home == "/" || home_agent_wire::validPath(home))) return fail(Error::NonCanonical);
  std::string text(home);
  char* resolved = ::realpath(text.c_str(), nullptr);
  if (!resolved) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  // realpath allocated the result, so it is copied and freed before the comparison; both returns
  // below then leave no allocation behind.
  std::string out(resolved);
  std::free(resolved);
  if (out != text) return fail(Error::NonCanonical);
  return out;
}

// Restores the saved status flags of a descriptor; a failure here would
// leave the caller's terminal or pipe in a mode it did not choose.
struct SavedFlags {
  int fd;
  int flags;
  ~SavedFlags() {
    if (::fcntl(fd, F_SETFL, flags) != 0) std::abort();
  }
};

}  // namespace

Result<ThreadPipeSignals> ThreadPipeSignals::begin() {
  ThreadPipeSignals s;
  if (::sigemptyset(&s.set_) != 0 || ::sigaddset(&s.set_, SIGPIPE) != 0) return fail(Error::SignalMaskFailed);
  // Blocking comes before the look at pending signals, so a SIGPIPE that this thread raises later
  // stays pending instead of ending the process.
  if (::pthread_sigmask(SIG_BLOCK, &s.set_, &s.previous_) != 0) return fail(Error::SignalMaskFailed);
  sigset_t pending;
  if (::sigpending(&pending) != 0) {
    ::pthread_sigmask(SIG_SETMASK, &s.previous_, nullptr);
    return fail(Error::SignalMaskFailed);
  }
  // Only a SIGPIPE that was not pending beforehand may be consumed later. One that was already
  // waiting belongs to someone else and must survive.
  s.drain_ = ::sigismember(&pending, SIGPIPE) == 0;
  s.armed_ = true;
  return s;
}

// The moved-from object is disarmed, so exactly one destructor drains the signal and restores the
// mask.
ThreadPipeSignals::ThreadPipeSignals(ThreadPipeSignals&& o) noexcept
    : set_(o.set_), previous_(o.previous_), drain_(o.drain_), armed_(o.armed_) {
  o.armed_ = false;
}

ThreadPipeSignals::~ThreadPipeSignals() {
  if (!armed_) return;
  if (drain_) {
    sigset_t pending;
    // sigwait would block with no SIGPIPE pending, hence the check. The signal has to be taken
    // before the old mask returns, or it would be delivered at that moment.
    if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      int sig = 0;
      ::sigwait(&set_, &sig);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

Result<void> writeWithin(int fd, std::string_view bytes, std::int64_t deadline_ms) {
  // Empty input succeeds without touching the signal mask, even when the deadline has passed.
  if (bytes.empty()) return {};
  auto signals = KEL_TRY(ThreadPipeSignals::begin());
  while (!bytes.empty()) {
    for (;;) {
      // This check is the way out on time: a poll that runs out or is interrupted comes back here,
      // and the remaining wait is worked out afresh.
      if (posix_compat::monotonicMs() >= deadline_ms) return fail(Error::Timeout);
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, waitMs(deadline_ms));
      // A positive result can also mean an error or hang-up on the descriptor. The write below
      // then fails and its errno names the cause.
      if (r > 0) break;
      if (r == 0) continue;
      if (errno == EINTR) continue;
      return fail(Error::Unexpected);
    }
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Readiness is only a hint, so EAGAIN goes back to polling under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_error::fromErrno(errno,
                                         {{EPIPE, Error::BrokenPipe},
                                          {ECONNRESET, Error::ConnectionResetByPeer},
                                          {EIO, Error::InputOutput},
                                          {ENOSPC, Error::NoSpaceLeft},
                                          {EFBIG, Error::FileTooBig},
                                          {EBADF, Error::NotOpenForWriting}},
                                         Error::Unexpected));
    }
    if (n == 0) return fail(Error::BrokenPipe);
    // A short write keeps the tail: if 4 of 10 bytes were taken, the next round polls and offers
    // the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readRequest(int fd, std::int64_t deadline_ms) {
  std::string buffer(kRequestBuffer, '\0');
  std::size_t held = 0;
  for (;;) {
    // The buffer is one byte larger than the longest accepted request. 16,384 bytes still leave
    // room for the read that sees end of input; a 16,385th byte fills the buffer and is refused.
    if (held == kRequestBuffer) return fail(Error::MessageTooLarge);
    const ssize_t n = ::read(fd, buffer.data() + held, kRequestBuffer - held);
    if (n > 0) {
      held += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Reading is tried first and polling happens only when no data is ready. This relies on a
    // non-blocking descriptor, since a blocking one would wait inside read, where the deadline has
    // no effect.
    if (errno == EAGAIN) {
      if (posix_compat::monotonicMs() >= deadline_ms) return fail(Error::Timeout);
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, waitMs(deadline_ms));
      if (r < 0 && errno != EINTR) return fail(Error::Unexpected);
      continue;
    }
    return fail(errno_error::fromErrno(errno, {{EIO, Error::InputOutput}, {EBADF, Error::NotOpenForReading}},
                                       Error::Unexpected));
  }
  buffer.resize(held);
  return buffer;
}

namespace {

Result<void> exchange(std::string_view home_word) {
  if (::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO)) return fail(Error::TerminalUnsupported);
  const std::string home = KEL_TRY(canonicalHome(home_word));
  // Both sets of flags are read before either is changed, so a closed descriptor is reported with
  // nothing to undo.
  const int in_flags = ::fcntl(STDIN_FILENO, F_GETFL);
  const int out_flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (in_flags < 0) return fail(Error::NotOpenForReading);
  if (out_flags < 0) return fail(Error::NotOpenForWriting);
  if (::fcntl(STDIN_FILENO, F_SETFL, in_flags | O_NONBLOCK) != 0) return fail(Error::Unexpected);
  // The guard is created only once the change has succeeded; from here every return puts the old
  // flags back.
  SavedFlags restore_in{STDIN_FILENO, in_flags};
  if (::fcntl(STDOUT_FILENO, F_SETFL, out_flags | O_NONBLOCK) != 0) return fail(Error::Unexpected);
  // Destroyed first: standard output, then standard input.
  SavedFlags restore_out{STDOUT_FILENO, out_flags};
  // One deadline covers reading, the call and writing. If the request takes 1,200 ms to arrive,
  // the call gets at most 3,800 ms.
  const std::int64_t deadline = posix_compat::monotonicMs() + kExchangeMs;
  const std::string bytes = KEL_TRY(readRequest(STDIN_FILENO, deadline));
  const auto request = KEL_TRY(home_agent_control::parseRequest(bytes));
  const std::int64_t left = deadline - posix_compat::monotonicMs();
  if (left <= 0) return fail(Error::Timeout);
  const auto reply = KEL_TRY(
      home_agent_control::call(home, request, static_cast<std::uint32_t>(std::min<std::int64_t>(left, INT_MAX))));
  const std::string text = home_agent_control::serializeReply(reply);
  // The size is checked before the first byte goes out, so an oversized reply leaves standard
  // output empty.
  if (text.size() > home_agent_control::kMessageMax) return fail(Error::WriteFailed);
  return writeWithin(STDOUT_FILENO, text, deadline);
}

}  // namespace

int serve(std::string_view home) {
  // Every failure of the exchange ends here as one line of text and status 65, which callSsh sees
  // as a process that did not exit 0.
  if (auto r = exchange(home); !r) {
    writeStderr("home agent target: " + std::string(errorName(r.error())) + "\n");
    return 65;
  }
  return 0;
}

// ---- the source's end over SSH ----------------------------------------------------------

Result<std::string> targetCommand(std::string_view home) {
  std::string program = keld_launcher::of(home);
  std::string path_buf(20481, '\0');
  std::string home_buf(20482, '\0');
  // Only the two paths vary and are escaped; the subcommand between them is a fixed word with no
  // character special to a shell.
  const auto path_word = KEL_TRY(shell_escape::shellEscape(program, path_buf));
  const auto home_word = KEL_TRY(shell_escape::shellEscape(home, home_buf));
  std::string out(path_word);
  out += " _home-agent-target-v1 ";
  out += home_word;
  return out;
}

// All checks on the request come before command.start, so a refused one never reaches the target.
// The reply is then tied to this request by its id and, where it carries a pin, to this target.
Result<home_agent_control::Reply> callSsh(const ssh::HomeReceipt& receipt, const home_agent_control::Request& request,
                                          std::int64_t deadline_ms) {
  namespace ctl = home_agent_control;
  if (posix_compat::monotonicMs() >= deadline_ms) return fail(Error::Timeout);
  const ssh::HomeTransportRecord record = KEL_TRY(receipt.verify());
  // An enroll names both target and source, so both are compared. A transfer carries no target of
  // its own, and any other command passes without an identity check.
  if (const auto* e = std::get_if<ctl::Enroll>(&request.command)) {
    if (e->target.kind != record.target.kind || e->target.account != record.target.account ||
        e->target.home != record.target.home) {
      return fail(Error::TargetIdentityConflict);
    }
    if (e->source != record.source) return fail(Error::SourceIdentityConflict);
  } else if (const auto* t = std::get_if<ctl::Transfer>(&request.command)) {
    if (t->source != record.source) return fail(Error::SourceIdentityConflict);
  }
  // Only a request that the target's strict parser would take leaves.
  const std::string text = ctl::serializeRequest(request);
  // The parsed value is dropped; only the parser's verdict matters.
  KEL_TRY(ctl::parseRequest(text));
  const std::string remote = KEL_TRY(targetCommand(record.target.home));
  auto command = KEL_TRY(receipt.command(remote));
  const std::int64_t left = deadline_ms - posix_compat::monotonicMs();
  if (left <= 0) return fail(Error::Timeout);
  const auto budget = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 1, INT32_MAX));
  // The target process reads its request to the end of its input.
  auto run = KEL_TRY(command.start(ssh_command::FedStart{
      kRequestBuffer - 1, budget, [&](int fd, std::int64_t deadline) { return writeWithin(fd, text, deadline); }}));
  // The exit value counts only for a process that exited, so the kind is tested first.
  if (run.term.kind != ssh::Term::Kind::exited || run.term.value != 0) {
    return fail(Error::HomeAgentTargetUnavailable);
  }
  auto reply = KEL_TRY(ctl::parseReply(run.stdout_bytes));
  if (reply.request_id != request.request_id) return fail(Error::OwnerReplyMismatch);
  // A reply without a pin passes, since an unenrolled target has none to compare.
  if (const auto* a = std::get_if<ctl::Available>(&reply.inspection); a && a->pin) {
    if (a->pin->target != record.target) return fail(Error::TargetIdentityConflict);
  }
  return reply;
}

}  // namespace kel::home_agent_management
