// The exec holder, which takes a ticket over when the process holding it
// replaces itself with the launch command, and the launch executor's
// evidence step of the admission exchange.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "agent_gate/agent_gate.h"
#include "base/errno_error.h"

namespace kel::agent_gate {

namespace {

// Appends `text` to a fixed buffer; false when it does not fit.
bool put(std::array<char, 256>& buf, std::size_t& len, std::string_view text) {
  // All or nothing: text that does not fit leaves both the buffer and `len` as they were, so a
  // message is never cut short. No terminating zero is stored; `len` is the only end mark.
  if (len + text.size() > buf.size()) return false;
  std::memcpy(buf.data() + len, text.data(), text.size());
  len += text.size();
  return true;
}

// Best effort: a partial write continues with the rest and an interrupted one is retried, but any
// other error drops the remainder silently. A length of 0 writes nothing, which is how a cleared
// diagnostic stays quiet.
void writeStderr(const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(2, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Set once and never cleared. This is the type the language lets a signal handler write, and both
// holder loops poll it.
volatile std::sig_atomic_t stop_requested = 0;

// Only raises the flag; files, locks and output are left to the loops, because little else may be
// called from a signal handler.
extern "C" void requestStop(int) { stop_requested = 1; }

// The holder outlives the terminal of the launch it took over: a hang-up,
// an interrupt or a termination ends it through its own settle, which
// records the outcome, releases the agent lock and removes the exchange
// endpoint it serves, where the signal's default action would leave the
// lock file, the socket and their directory behind. Its waits are at most
// 50 ms long and interrupted by the signal, so the flag is seen at once.
void settleOnStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = requestStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigset_t unblock;
  sigemptyset(&unblock);
  // The handler is installed before the signals are unblocked. The mask is inherited across the
  // fork, so a signal already pending must find the handler and not the default action when it is
  // let through.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&unblock, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

}  // namespace

Result<bool> holderTokenExists(const std::string& path) {
  KEL_ASSERT(!path.empty() && path.front() == '/');
  if (::access(path.c_str(), F_OK) == 0) return true;
  // Only ENOENT means "not there yet". Other failures, such as a path component that cannot be
  // searched, are errors, which the waiting loops settle as a failed authentication.
  if (errno == ENOENT) return false;
  return fail(errno_error::fromErrno(errno_error::Family::open, errno));
}

std::optional<ExecHolder> AgentGate::prepareExecHolder(Ticket ticket) {
  std::lock_guard l(mutex_);
  auto it = entries_.find(ticket);
  // A ticket that holds no lock descriptor has nothing to hand over, so it gets no holder.
  if (it == entries_.end() || !it->second->lock_fd) return std::nullopt;
  const TicketEntry& e = *it->second;
  ExecHolder h;
  const std::int64_t elapsed = std::max<std::int64_t>(0, io_ctx::systemClock().wallMs() - e.started_ms);
  // With a backstop of 120,000 ms and a ticket 45,000 ms old, the holder gets 75,000 ms. A wall
  // clock that stepped back counts as age 0, and a ticket past its backstop gets 0 instead of an
  // unsigned wrap-around.
  h.backstop_remaining_ms = elapsed >= backstop_ms_ ? 0 : static_cast<std::uint32_t>(backstop_ms_ - elapsed);
  h.token_path = e.reservation->evidence_path;
  h.files = outcomeFiles(e.target);
  h.lock_fd = *e.lock_fd;
  // A snapshot of the failures this process remembers; the forked holder passes it on when it
  // records a failure itself.
  h.minimum_previous_fail_count = failure_mirror_ ? failure_mirror_->fail_count : 0;
  // The host is a word the caller gave: its control bytes never reach the
  // terminal the holder's standard error may be.
  std::string host;
  // "a", ESC, "b" becomes "a?b". The cast keeps bytes from 0x80 up, which would be negative in a
  // signed char and so be replaced too.
  for (char c : e.reservation->host) host += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
  const std::string line = "error(agent_gate): auth evidence backstop ticket=" + std::to_string(ticket) +
                           " host=" + host + " age_ms=" + std::to_string(backstop_ms_) + "\n";
  // Without the host, ticket 7 and a backstop of 120000 take 71 bytes, which leaves 185 for the
  // host. A longer one falls back to the fixed line.
  if (!put(h.backstop_diagnostic, h.backstop_diagnostic_len, line)) {
    h.backstop_diagnostic_len = 0;
    put(h.backstop_diagnostic, h.backstop_diagnostic_len, "error(agent_gate): auth evidence backstop\n");
  }
  put(h.persistence_failure_diagnostic, h.persistence_failure_diagnostic_len,
      "error(agent_gate): exec holder outcome persistence failed\n");
  return h;
}

std::optional<ExecHolder> AgentGate::prepareExecOffer(Ticket ticket, admission_exchange::Server* server) {
  // Must run before the lock below, since it takes the same non-recursive mutex itself. The start
  // may vanish between the two locked sections, so it is looked up afresh and its absence ends the
  // offer.
  auto h = prepareExecHolder(ticket);
  if (!h) return std::nullopt;
  std::lock_guard l(mutex_);
  auto it = starts_.find(ticket);
  if (it == starts_.end() || it->second->kind != admission_exchange::Kind::authenticating) return std::nullopt;
  h->offer = ExecHolder::Offer{server, ticket, it->second->deadline_ms, it->second->meta};
  return h;
}

// Stores the outcome, removes the evidence file and then unlocks, so whoever takes the agent lock
// next finds the outcome on disk. Runs once per holder, because it closes `lock_fd`. An abandoned
// ticket stores nothing.
std::uint8_t ExecHolder::settle(Outcome outcome, std::uint8_t initial) {
  const std::int64_t now = io_ctx::systemClock().wallMs();
  std::optional<std::uint8_t> persist_status;
  if (outcome == Outcome::auth_ok) {
    if (!persistAuthOk(files, now)) persist_status = static_cast<std::uint8_t>(ExecHolderExit::auth_ok_persist_failed);
  } else if (outcome == Outcome::auth_failed) {
    if (!persistAuthFailed(files, now, minimum_previous_fail_count)) {
      persist_status = static_cast<std::uint8_t>(ExecHolderExit::auth_failed_persist_failed);
    }
  }
  // Recording a success stamps the warm mark before its later steps, so a failure midway could
  // leave the agent looking warm. Removing the mark sends later starts back to the exclusive lock.
  if (persist_status) ::unlink(files.warm_path.c_str());
  bool cleanup_failed = ::unlink(token_path.c_str()) != 0 && errno != ENOENT;
  // The explicit unlock frees the lock even while another process still has a descriptor inherited
  // from the same open file; closing this copy alone would not.
  bool unlock_failed = ::flock(lock_fd, LOCK_UN) != 0;
  ::close(lock_fd);
  // Messages go out after the unlock, so a blocked standard error cannot hold up other starts.
  if (persist_status) {
    writeStderr(persistence_failure_diagnostic.data(), persistence_failure_diagnostic_len);
  } else if (outcome == Outcome::abandoned) {
    writeStderr(backstop_diagnostic.data(), backstop_diagnostic_len);
  }
  // The first match wins: a persistence failure, then a failed unlock, then a failed cleanup, and
  // only then the caller's status.
  if (persist_status) return *persist_status;
  if (unlock_failed) return static_cast<std::uint8_t>(ExecHolderExit::flock_release_failed);
  if (cleanup_failed) return static_cast<std::uint8_t>(ExecHolderExit::token_cleanup_failed);
  return initial;
}

void ExecHolder::finishAndExit(int death_read_fd, Outcome outcome, std::uint8_t initial) {
  const std::uint8_t status = settle(outcome, initial);
  ::close(death_read_fd);
  ::_exit(status);
}

// The holder closes its own copy of the pipe's write end first. While it stayed open, the pipe
// would never report a hang-up and the end of the launch would go unseen.
void ExecHolder::runAndExit(int death_read_fd, int death_write_fd) {
  ::close(death_write_fd);
  settleOnStopSignals();
  if (offer) runPreparedAndExit(death_read_fd);
  auto code = [](ExecHolderExit e) { return static_cast<std::uint8_t>(e); };
  std::uint32_t remaining = backstop_remaining_ms;
  for (;;) {
    // Evidence is tested before the backstop and the stop flag, so a holder that starts with 0 ms
    // left still records a success that is already there.
    auto present = holderTokenExists(token_path);
    if (!present) finishAndExit(death_read_fd, Outcome::auth_failed, code(ExecHolderExit::token_stat_failed));
    if (*present) finishAndExit(death_read_fd, Outcome::auth_ok, code(ExecHolderExit::auth_ok));
    if (remaining == 0) finishAndExit(death_read_fd, Outcome::abandoned, code(ExecHolderExit::abandoned));
    if (stop_requested) {
      // Stopped, not timed out: nothing is stored and no backstop is told.
      backstop_diagnostic_len = 0;
      finishAndExit(death_read_fd, Outcome::abandoned, code(ExecHolderExit::abandoned));
    }
    // A signal landing between the flag test and the poll does not interrupt the wait, so the
    // slice bounds that delay to 50 ms.
    const std::uint32_t slice = std::min<std::uint32_t>(remaining, 50);
    pollfd p{death_read_fd, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(slice));
    } while (r < 0 && errno == EINTR && !stop_requested);
    // Reached only with a stop requested; the top of the loop looks for evidence once more before
    // it gives up.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) finishAndExit(death_read_fd, Outcome::auth_failed, code(ExecHolderExit::poll_failed));
    // The evidence first: created in the slice the pipe closed, it wins.
    present = holderTokenExists(token_path);
    if (!present) finishAndExit(death_read_fd, Outcome::auth_failed, code(ExecHolderExit::token_stat_failed));
    if (*present) finishAndExit(death_read_fd, Outcome::auth_ok, code(ExecHolderExit::auth_ok));
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      finishAndExit(death_read_fd, Outcome::auth_failed, code(ExecHolderExit::auth_failed));
    }
    // Bytes in the pipe carry no meaning. One is read so that the same byte does not wake the next
    // poll, while a read of 0 means every write end is closed.
    if (r > 0 && (p.revents & POLLIN)) {
      char b;
      ssize_t n;
      do {
        n = ::read(death_read_fd, &b, 1);
      } while (n < 0 && errno == EINTR);
      if (n < 0) finishAndExit(death_read_fd, Outcome::auth_failed, code(ExecHolderExit::death_pipe_read_failed));
      if (n == 0) finishAndExit(death_read_fd, Outcome::auth_failed, code(ExecHolderExit::auth_failed));
    }
    // 120 ms left is spent as slices of 50, 50 and 20; at 0 the next pass checks the evidence a
    // last time and then abandons.
    remaining = remaining > slice ? remaining - slice : 0;
  }
}

// Also serves the exchange while it waits. Evidence is settled as soon as it appears, which frees
// the agent lock, but serving goes on until the deadline, a stop or an event on the pipe.
void ExecHolder::runPreparedAndExit(int death_read_fd) {
  auto code = [](ExecHolderExit e) { return static_cast<std::uint8_t>(e); };
  bool settled = false;
  std::uint8_t status = code(ExecHolderExit::abandoned);
  // `_exit` runs no destructors, so the server's is called by hand.
  auto leave = [&](std::uint8_t s) {
    offer->server->~Server();  // the holder's own copy; it exits right after
    ::close(death_read_fd);
    ::_exit(s);
  };
  auto settleAndLeave = [&](Outcome o, std::uint8_t initial) { leave(settle(o, initial)); };
  for (;;) {
    const std::int64_t now = io_ctx::systemClock().wallMs();
    if (!settled) {
      auto present = holderTokenExists(token_path);
      if (!present) settleAndLeave(Outcome::auth_failed, code(ExecHolderExit::token_stat_failed));
      if (*present) {
        status = settle(Outcome::auth_ok, code(ExecHolderExit::auth_ok));
        settled = true;
      }
    }
    if (now >= offer->deadline_ms) {
      // Once settled, the stored status is reused: a second settle would act on a descriptor that
      // is already closed.
      if (settled) leave(status);
      settleAndLeave(Outcome::abandoned, code(ExecHolderExit::abandoned));
    }
    if (stop_requested) {
      if (settled) leave(status);
      backstop_diagnostic_len = 0;
      settleAndLeave(Outcome::abandoned, code(ExecHolderExit::abandoned));
    }
    offer->server->tick(now, [this](const admission_exchange::Request& r, std::int64_t t) {
      return providePrepared(r, t);
    });
    // The deadline test above keeps this positive; a negative timeout would make poll wait
    // forever. With 7 ms left the wait is 7, otherwise at most 20, so requests are served often.
    const int timeout = static_cast<int>(std::min<std::int64_t>(offer->deadline_ms - now, 20));
    pollfd p{death_read_fd, POLLIN | POLLERR | POLLHUP, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR && !stop_requested);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (settled) leave(status);
      settleAndLeave(Outcome::auth_failed, code(ExecHolderExit::poll_failed));
    }
    // Unlike the plain loop, any event on the pipe ends the wait here, readable data included. The
    // evidence is checked again because it may have appeared during the poll.
    if (r > 0) {
      if (settled) leave(status);
      auto present = holderTokenExists(token_path);
      if (present && *present) settleAndLeave(Outcome::auth_ok, code(ExecHolderExit::auth_ok));
      settleAndLeave(Outcome::auth_failed, code(ExecHolderExit::auth_failed));
    }
  }
}

std::optional<admission_exchange::Answer> ExecHolder::providePrepared(const admission_exchange::Request& request,
                                                                      std::int64_t) const {
  // Only the one ticket this holder took over is answered, and only for identical launch metadata.
  if (!offer || request.ticket != offer->ticket || request.metadata != offer->meta) return std::nullopt;
  if (request.operation == admission_exchange::Operation::metadata) {
    const auto bytes =
        admission_exchange::encodeMetadataReply({offer->deadline_ms, admission_exchange::Kind::authenticating});
    return admission_exchange::Answer{std::string(bytes.data(), bytes.size()), offer->deadline_ms};
  }
  auto reply = admission_exchange::encodeEvidenceReply(request.ticket, token_path);
  if (!reply) return std::nullopt;
  return admission_exchange::Answer{std::move(*reply), offer->deadline_ms};
}

// ---- the launch executor's evidence step ----

Result<ExecEvidence> ExecEvidence::receive(std::string_view socket_path, const admission_exchange::Metadata& meta,
                                           Ticket ticket, std::int64_t deadline_ms, std::int64_t original_deadline_ms) {
  std::array<char, admission_exchange::kEvidenceBodyMax> buf{};
  admission_exchange::Request req{ticket, meta, admission_exchange::Operation::evidence};
  const std::int64_t until = std::min(deadline_ms, original_deadline_ms);
  auto n = admission_exchange::receiveEvidence(socket_path, req, until, buf);
  if (!n) {
    if (n.error() == Error::OutOfMemory) return fail(n.error());
    return fail(Error::PreparedLaunchAdmissionRefused);
  }
  // 8 ticket bytes plus a path of 1 to 4,095 bytes.
  if (*n < 9 || *n > 4103) return fail(Error::PreparedLaunchAdmissionRefused);
  std::uint64_t got = 0;
  // The ticket arrives most significant byte first: seven bytes ending in 1, then a 2, give 258.
  for (int i = 0; i < 8; ++i) got = got << 8 | static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]);
  // The clock is read again because the exchange itself may have used up the time.
  if (got != ticket || io_ctx::systemClock().wallMs() >= until) return fail(Error::PreparedLaunchAdmissionRefused);
  const std::string_view path(buf.data() + 8, *n - 8);
  if (!isSafeTokenPath(path)) return fail(Error::PreparedLaunchAdmissionRefused);
  return ExecEvidence{std::string(path), until};
}

Result<void> ExecEvidence::appendFinalOptions(std::vector<std::string>& argv) const {
  if (io_ctx::systemClock().wallMs() >= deadline_ms) return fail(Error::PreparedLaunchAdmissionRefused);
  // The path is appended unquoted to a command that a shell will run, so this relies on the
  // alphabet check made in `receive`.
  argv.insert(argv.end(), {"-o", "PermitLocalCommand=yes", "-o", "LocalCommand=/usr/bin/touch " + path});
  return {};
}

}  // namespace kel::agent_gate
