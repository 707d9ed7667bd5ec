/*
 * Makes, proves, dials and cancels the SSH forwards that carry RPC from a local unix socket,
 * through a shared ControlMaster, to a remote daemon's socket. A new forward is requested under
 * the control socket's lock and then bound to a VerifiedRoute, which holds the master's birth
 * identity, its listener and the control file's inode and ctime. Dials check that route before and
 * after they connect, and share its dial state between the owning handle and borrowed references.
 * A published record lets another session adopt the forward, and ownership decides whether a
 * handle cancels it. Cancellation takes the control lock itself, so a caller has to let go of it
 * first.
 */
#include "remote/tunnel.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "ssh/ssh_pool.h"
#include "state/process_birth.h"

namespace kel::tunnel {

namespace {

constexpr auto kLog = log::scoped("tunnel");
constexpr auto kPoolLog = log::scoped("ssh_pool");
constexpr std::size_t kForwardOutputMax = 65536;
constexpr std::size_t kCheckOutputMax = 16384;
// Extra time past the operation deadline, so that an operation which ran out of time can still
// take its forward down.
constexpr std::int64_t kCancelDeadlineSlackMs = 500;

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

// A passed deadline gives 0, which callers read as no time left; long waits are capped at
// INT32_MAX.
std::uint32_t leftMs(std::int64_t deadline) {
  const std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
  if (left <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(left, INT32_MAX));
}

// The kind is carried over by its number, so both enumerations have to keep the same values.
rpc_failure::Term failureTerm(const process_compat::Term& t) {
  return {static_cast<rpc_failure::Term::Kind>(static_cast<std::uint8_t>(t.kind)), t.value};
}

bool exitedZero(const process_compat::Term& t) {
  return t.kind == process_compat::Term::Kind::exited && t.value == 0;
}

// The text is copied out because the reason may point into the local buffer.
std::string reasonText(const rpc_failure::Failure& f, Error category) {
  std::array<char, rpc_failure::kReasonMax> buf{};
  return std::string(f.reason(category, buf));
}

// The inode and the change time are used as a pair: a file system may give a freed inode number to
// a new file, and the change time then tells the two apart.
struct Stat {
  std::uint64_t inode = 0;
  __int128 ctime_ns = 0;
};
// FileNotFound for a missing path; the stat errors otherwise.
Result<Stat> statPath(std::string_view path) {
  struct stat st {};
  // lstat looks at the entry itself and does not follow a symbolic link. The string copy supplies
  // the terminating NUL that a view may lack.
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  return Stat{static_cast<std::uint64_t>(st.st_ino),
              static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

}  // namespace

// ---- local sockets and mux commands ------------------------------------------------

Result<std::string> findAvailableSocket(std::string_view home, std::string_view preferred) {
  // Prefers the caller's path if it lies in this home's socket directory and is unused, then tries
  // random names. Nothing is created or reserved here: the result just says that the name was
  // absent when looked at.
  const std::string dir = KEL_TRY(tunnel_record::socketDirectory(home));
  auto usable = [](const std::string& path) -> Result<bool> {
    // The name needs room for its NUL: with Linux's 108-byte sun_path the longest path is 107
    // bytes. This error ends the search, as the other random names would be just as long.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return fail(Error::NameTooLong);
    struct stat st {};
    // Just a missing entry counts as unused. A leftover socket file, or a path that can't be
    // examined, is treated as taken.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  if (!preferred.empty() && tunnel_record::isTunnelSocketPath(home, preferred)) {
    if (KEL_TRY(usable(std::string(preferred)))) return std::string(preferred);
  }
  // Eight random bytes give sixteen hex digits, then ".sock". A collision merely moves on to the
  // next attempt.
  for (int i = 0; i < kMaxSocketAttempts; ++i) {
    std::array<std::uint8_t, 8> nonce{};
    io_ctx::randomBytes(nonce.data(), nonce.size());
    std::string path = dir + "/";
    hex::appendLower(path, nonce.data(), nonce.size());
    path += ".sock";
    if (KEL_TRY(usable(path))) return path;
  }
  return fail(Error::PathAlreadyExists);
}

// Collects what later commands to this host's master need. The control socket is duplicated so
// that the target has its own, and each command starts from a copy of the base.
Result<MuxTarget> muxTargetFor(ssh::Pool& pool, std::string_view host) {
  auto* socket = KEL_TRY(pool.controlSocketFor(host));
  auto binding = KEL_TRY(pool.creatorFor(host));
  const auto agent_env = KEL_TRY(pool.selectedAgentEnv());
  const auto posture = KEL_TRY(pool.selectedAgentPosture());
  auto base = KEL_TRY(pool.sshCommand(binding.image, host, agent_env, posture));
  return MuxTarget{std::string(host), pool.ssh_config, socket->dupe(), std::move(base)};
}

// Free means that nobody answers, so a dead socket file left on the path still counts as free.
// This is looser than the test in findAvailableSocket, which wants no file at all.
bool rpcSocketFree(std::string_view path) { return !mux_forward_cleanup::socketAnswers(path); }

Result<std::string> buildRpcForwardArg(std::string_view local_socket, std::string_view remote_socket) {
  // The spec is split at its first colon, so a colon in the local path would move the boundary:
  // "/a:b:/r" would read as local "/a" and destination "b:/r". A colon in the remote path does no
  // harm.
  if (local_socket.find(':') != std::string_view::npos) return fail(Error::InvalidForwardTicket);
  if (local_socket.size() + 1 + remote_socket.size() > kSpecMax) return fail(Error::NameTooLong);
  std::string spec(local_socket);
  spec += ':';
  spec += remote_socket;
  return spec;
}

// The spec must contain a colon, as buildRpcForwardArg makes it; the assertion fails otherwise.
// The view points into the argument.
std::string_view specLocal(std::string_view spec) {
  const auto colon = spec.find(':');
  KEL_ASSERT(colon != std::string_view::npos);
  return spec.substr(0, colon);
}

std::string_view specDestination(std::string_view spec) {
  const auto colon = spec.find(':');
  KEL_ASSERT(colon != std::string_view::npos);
  return spec.substr(colon + 1);
}

// Forward and cancel differ just in the operation word, and the cancel has to name the same spec
// the forward was made with. A command that could not run returns its own error; one that ran and
// exited nonzero returns MuxForwardFailed with its stderr in the log.
Result<void> runMuxForwardCommand(const MuxTarget& target, MuxOperation op, std::string_view spec,
                                  std::uint32_t timeout_ms, bool batch_mode) {
  ssh_command::SshCommandBuilder b = target.base;
  b.control = {};
  b.mux_command = op == MuxOperation::forward ? ssh_command::ForwardOperation::forward
                                              : ssh_command::ForwardOperation::cancel;
  b.local_forward = std::string(spec);
  b.batch_mode = batch_mode;
  auto run = [&]() -> Result<ssh::RunResult> {
    auto riding = KEL_TRY(b.buildRiding({&target.control_socket, ssh_command::Role::control_request}));
    return riding.start(ssh_command::BoundedStart{kForwardOutputMax, timeout_ms, ssh::ChildScope::child});
  }();
  if (!run) {
    kLog.warn("mux forward command failed to run host={} err={}", safe(target.host), errorName(run.error()));
    return fail(run.error());
  }
  if (!exitedZero(run->term)) {
    auto f = rpc_failure::Failure::command(rpc_failure::Step::rpc_forward, failureTerm(run->term), run->stderr_bytes);
    kLog.warn("mux forward command nonzero host={} {}", safe(target.host), reasonText(f, Error::MuxForwardFailed));
    return fail(Error::MuxForwardFailed);
  }
  return {};
}

// Asks the master for its pid through a control check. timeout_ms limits the command, while
// budget_ms is merely the figure put in the failure report. The report is filled when the command
// could not run or exited nonzero, not when its output held no usable pid.
Result<std::int32_t> masterProcessPid(const MuxTarget& target, std::uint32_t timeout_ms, std::uint32_t budget_ms,
                                      std::optional<rpc_failure::Failure>* failure) {
  ssh_command::SshCommandBuilder b = target.base;
  b.control = {};
  b.control_op = ssh_command::ControlOperation::check;
  auto run = [&]() -> Result<ssh::RunResult> {
    auto riding = KEL_TRY(b.buildRiding({&target.control_socket, ssh_command::Role::control_request}));
    return riding.start(ssh_command::BoundedStart{kCheckOutputMax, timeout_ms, ssh::ChildScope::child});
  }();
  if (!run) {
    if (failure != nullptr) {
      *failure = rpc_failure::Failure{rpc_failure::Step::master_check, rpc_failure::Execution{run.error(), budget_ms}};
    }
    return fail(run.error());
  }
  if (!exitedZero(run->term)) {
    auto f = rpc_failure::Failure::command(rpc_failure::Step::master_check, failureTerm(run->term), run->stderr_bytes);
    if (failure != nullptr) *failure = f;
    kLog.warn("RPC master confirmation failed host={} {}", safe(target.host),
              reasonText(f, Error::RpcListenerUnverified));
    return fail(Error::RpcListenerUnverified);
  }
  // OpenSSH prints the answer to a control check on stderr, so that is read first and stdout is
  // the fallback.
  auto pid = ssh::parseControlCheckPid(run->stderr_bytes);
  if (!pid) pid = ssh::parseControlCheckPid(run->stdout_bytes);
  if (!pid) {
    kLog.warn("RPC master confirmation failed host={} stage=pid", safe(target.host));
    return fail(Error::RpcListenerUnverified);
  }
  if (*pid <= 0) return fail(Error::RpcListenerUnverified);
  return *pid;
}

// Call with the lock held. It may be let go and taken again inside, so facts learned about the
// master before the call need checking afterwards. Success returns with the lock held; some
// failures return without it.
Result<void> drainForwardsWithRetry(ssh::ControlSocket::Held& held, std::int64_t deadline_ms) {
  bool retried = false;
  for (;;) {
    auto drained = mux_forward_cleanup::drain(held, deadline_ms);
    if (drained) return {};
    if (drained.error() == Error::ForwardCleanupDeadline) {
      // After a retry the deadline is reported as WouldBlock, which says that another creator held
      // things up. On a first pass it stays ForwardCleanupDeadline.
      return fail(retried ? Error::WouldBlock : Error::ForwardCleanupDeadline);
    }
    if (drained.error() != Error::WouldBlock) return fail(drained.error());
    // A slot's creator is still at work: give it the lock for a moment.
    retried = true;
    // The creator needs this lock to finish, so waiting with it held would block the very work
    // being waited for.
    held.guard.release();
    if (io_ctx::systemClock().monotonicMs() >= deadline_ms) return fail(Error::WouldBlock);
    std::uint8_t jitter = 0;
    io_ctx::randomBytes(&jitter, 1);
    // Gives 21 to 40 ms: a random byte of 0 makes 21, 19 makes 40 and 255 makes 36. The random
    // part keeps several waiters from coming back in step.
    const std::int64_t pause = 20 + 1 + jitter % 20;
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<std::int64_t>(pause, deadline_ms - io_ctx::systemClock().monotonicMs())));
    auto again = held.view.lockUntil(deadline_ms);
    if (!again) return fail(again.error() == Error::ChannelLockTimeout ? Error::WouldBlock : again.error());
    // The new guard moves into the caller's own object, so the caller goes on with one lock as if
    // it had never been released.
    held.guard = std::move(again->guard);
  }
}

// Polls until something answers on the socket. That shows a listener, not whose it is, so the
// ownership check is a separate step. A budget of 0 fails without a single try.
Result<void> verifyRpcForward(std::string_view socket, std::uint32_t budget_ms) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + budget_ms;
  while (io_ctx::systemClock().monotonicMs() < deadline) {
    if (mux_forward_cleanup::socketAnswers(socket)) return {};
    io_ctx::sleepMs(std::min<std::uint64_t>(kVerifyPauseMs, leftMs(deadline)));
  }
  return fail(Error::TunnelVerifyFailed);
}

// ---- the route ------------------------------------------------------------------------

DialState dialStateFromError(Error e) {
  if (e == Error::RpcRouteLost) return DialState::withdrawn;
  if (e == Error::RpcMasterLost) return DialState::master_lost;
  return DialState::unconfirmed;
}

// False means the recorded master is proven gone or replaced; an error means it could not be told.
// Callers rely on the difference: false lets a cancellation end as done, while an error makes it
// withhold the command.
Result<bool> VerifiedRoute::sameMaster(const ssh::ControlSocket& control) const {
  auto now = process_birth::Identity::capture(listener.birth.pid);
  if (!now) {
    if (now.error() == Error::ProcessNotFound) return false;
  } else if (!(*now == listener.birth)) {
    return false;
  }
  // The file is examined even when the process could not be inspected, since a missing or changed
  // control file already proves a different master. The inspection error is returned at the end,
  // when the file gave no such proof.
  auto st = statPath(control.path);
  if (!st) {
    if (st.error() == Error::FileNotFound) return false;
    return fail(st.error());
  }
  if (st->inode != control_inode || st->ctime_ns != control_ctime_ns) return false;
  if (!now) return fail(now.error());
  return true;
}

// The master is checked before its descriptor, so that a reused pid is not mistaken for the
// recorded listener.
Result<bool> VerifiedRoute::ownsListener(const ssh::ControlSocket& control, std::string_view path) const {
  if (path != socket) return false;
  if (!KEL_TRY(sameMaster(control))) return false;
  return listener.descriptorMatches();
}

// ---- the handle ------------------------------------------------------------------------

MuxLocalForward MuxLocalForward::init(MuxTarget target, std::string spec, std::uint32_t cancel_timeout_ms,
                                      std::optional<std::int32_t> master_listener_pid) {
  MuxLocalForward f;
  f.target = std::move(target);
  f.spec = std::move(spec);
  f.cancel_timeout_ms = cancel_timeout_ms;
  f.master_listener_pid = master_listener_pid;
  return f;
}

// A ticket still held here means the forward was neither cancelled nor handed on. Abandoning it
// leaves the work to the queued cleanup.
MuxLocalForward::~MuxLocalForward() {
  if (cleanup_ticket) cleanup_ticket->abandon();
}

// Makes a borrowed handle without the cleanup ticket or the runtime hint, so destroying it leaves
// the forward in place. The route object is shared, and a dial state stored through this copy is
// seen by the owner.
MuxLocalForward MuxLocalForward::reference() const {
  MuxLocalForward f;
  f.verified_route = verified_route;
  f.target = MuxTarget{target.host, target.ssh_config, target.control_socket.dupe(), target.base};
  f.spec = spec;
  f.cancel_deadline = cancel_deadline;
  f.cancel_timeout_ms = cancel_timeout_ms;
  f.master_listener_pid = master_listener_pid;
  f.master_process_pid = master_process_pid;
  f.ownership = Ownership::borrowed;
  return f;
}

// Lets go of the forward without cancelling it. The ticket has to be forgotten before it is
// dropped, so that no cleanup is queued for it.
void MuxLocalForward::release() {
  if (cleanup_ticket) {
    cleanup_ticket->forget();
    cleanup_ticket.reset();
  }
  verified_route.reset();
  runtime_hint.reset();
}

// A record can be made just from a proven forward with a known listener pid and a spec that fits
// the record's fixed size.
Result<tunnel_record::Record> MuxLocalForward::publicationRecord() const {
  if (!verified_route || !master_listener_pid || spec.empty() || spec.size() > tunnel_record::kSpecBytes) {
    return fail(Error::RpcListenerUnverified);
  }
  tunnel_record::Record r;
  r.rpc_tunnel_socket = std::string(localSocket());
  r.owner = tunnel_record::ForwardOwner::of(spec, *master_listener_pid, verified_route->listener);
  return r;
}

// Remembers which record names this forward, so that cancelNow can withdraw it. retainPublished
// later compares against the same values.
void MuxLocalForward::setRuntimeHint(std::string_view home, const tunnel_record::MasterIdentity& identity,
                                     const tunnel_record::Record& record) {
  runtime_hint = RuntimeHint{std::string(home), record.owner, record.rpc_tunnel_socket, identity};
}

// Once its own record is published, the forward belongs to the sessions that read that record: the
// handle turns borrowed and its ticket is forgotten, so closing it no longer cancels.
void MuxLocalForward::retainPublished(std::string_view socket, const tunnel_record::MasterIdentity& publication,
                                      const tunnel_record::Record& record, tunnel_record::Replacement replacement) {
  // The record in place names an older forward. This handle keeps its ownership, and so still
  // cancels the forward that was not published; the hint goes so that the older record is left
  // alone.
  if (replacement == tunnel_record::Replacement::kept_previous) {
    runtime_hint.reset();
    return;
  }
  if (!runtime_hint || runtime_hint->socket != socket || record.rpc_tunnel_socket != socket ||
      !(runtime_hint->identity == publication)) {
    return;
  }
  const auto& a = runtime_hint->owner;
  const auto& b = record.owner;
  // Both sides must lack an owner, or both must have the same one. Any other mix leaves the handle
  // owning its forward.
  if (!((!a && !b) || (a && b && a->sameAs(*b)))) return;
  if (cleanup_ticket) {
    cleanup_ticket->forget();
    cleanup_ticket.reset();
  }
  runtime_hint.reset();
  ownership = Ownership::borrowed;
}

// The smaller of the step timeout and the time to the deadline: 300 ms left with a 5000 ms timeout
// gives 300. Empty means the deadline has passed, which differs from a timeout of 0.
std::optional<std::uint32_t> MuxLocalForward::cancelBudgetMs() const {
  if (!cancel_deadline) return cancel_timeout_ms;
  const std::int64_t left = *cancel_deadline - io_ctx::systemClock().monotonicMs();
  if (left <= 0) {
    kLog.warn("mux forward cancellation deadline expired host={}", safe(target.host));
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::min<std::int64_t>(left, cancel_timeout_ms));
}

// True means that nothing is left for this handle to do, including cases where no cancel was sent.
// False means the forward may still be installed, and cancel() then queues the cleanup.
bool MuxLocalForward::cancelNow() {
  if (ownership == Ownership::borrowed) return true;
  // The record is withdrawn before the forward, so that no other session adopts a forward that is
  // about to go. The owner is passed along so that a record since written for another forward can
  // be told apart.
  if (runtime_hint) {
    tunnel_record::removeIfOwner(runtime_hint->home, runtime_hint->identity, runtime_hint->socket,
                                 runtime_hint->owner);
  }
  const std::string sock = safe(target.control_socket.path);
  const std::string host = safe(target.host);
  if (cancel_deadline && io_ctx::systemClock().monotonicMs() >= *cancel_deadline) {
    kLog.warn("mux forward cancellation deadline expired host={}", host);
    return false;
  }
  std::int64_t lock_deadline = io_ctx::systemClock().monotonicMs() + cancel_timeout_ms;
  if (cancel_deadline) lock_deadline = std::min(lock_deadline, *cancel_deadline);
  auto held = target.control_socket.lockUntil(lock_deadline);
  if (!held) {
    kLog.warn("mux forward cancel lock refused host={} sock={} err={}", host, sock, errorName(held.error()));
    return false;
  }
  if (verified_route) {
    auto same = verified_route->sameMaster(target.control_socket);
    if (!same) {
      kLog.warn("mux forward cancel withheld host={} sock={} err={}", host, sock, errorName(same.error()));
      return false;
    }
    // The master that held the forward is gone, and its forwards went with it.
    if (!*same) return true;
    auto matches = verified_route->listener.descriptorMatches();
    if (!matches) {
      kLog.warn("mux forward cancel withheld host={} sock={} err={}", host, sock, errorName(matches.error()));
      return false;
    }
    // The forward went away with its listener.
    if (!*matches) return true;
  }
  // Without the pid the forward was installed on, a cancel could reach a different master, so none
  // is sent.
  if (!master_listener_pid) {
    kLog.warn("mux forward released without cancel host={} sock={} forward={} reason=master_identity_unknown", host,
              sock, safe(spec));
    return true;
  }
  auto budget = cancelBudgetMs();
  if (!budget) return false;
  auto listener = held->listenerPid(*budget);
  using LK = ssh::ControlSocket::ListenerPid::Kind;
  switch (listener.kind) {
    case LK::verified: {
      // A new master listens on the same control path. Sending the cancel there could take down a
      // forward of the same spec that someone else made.
      if (listener.pid != *master_listener_pid) {
        kLog.info(
            "mux forward released without cancel host={} sock={} forward={} reason=master_replaced installed_on={} "
            "current={}",
            host, sock, safe(spec), *master_listener_pid, listener.pid);
        return true;
      }
      // The time left is worked out again, as asking for the listener may have used up part of it.
      auto b = cancelBudgetMs();
      if (!b) return false;
      if (!runMuxForwardCommand(target, MuxOperation::cancel, spec, *b, true)) return false;
      // The master leaves the socket file of a cancelled forward behind.
      const std::string local(localSocket());
      // The file is removed just when nobody answers on it, so a socket that is being served again
      // is kept.
      if (!mux_forward_cleanup::socketAnswers(local)) ::unlink(local.c_str());
      return true;
    }
    // No master listens, so there is no forward left to cancel.
    case LK::absent: return true;
    case LK::no_answer:
      kLog.warn("mux forward cancel withheld host={} sock={} reason=master_identity_unknown", host, sock);
      return false;
    case LK::unverified:
      kLog.warn("mux forward cancel withheld host={} sock={} forward={} reason=master_unverified", host, sock,
                safe(spec));
      return false;
  }
  return false;
}

// A cancel that could not be completed hands its ticket to the queued cleanup. The ticket is reset
// first, because release() would otherwise forget it and the forward would stay.
void MuxLocalForward::cancel() {
  if (!cancelNow() && cleanup_ticket) {
    cleanup_ticket->abandon();
    cleanup_ticket.reset();
    kLog.info("mux forward cancellation queued host={}", safe(target.host));
  }
  release();
}

// ---- dialing ---------------------------------------------------------------------------

Result<void> Confirmation::recheckAfterInspectionFailure(Error inspection) const {
  // Never returns success. It replaces the inspection error with RpcMasterLost if the master turns
  // out to have died or changed during the inspection, and otherwise passes the first error on.
  if (!KEL_TRY(route.sameMaster(held.view))) return fail(Error::RpcMasterLost);
  auto handle = process_birth::Handle::open(route.listener.birth);
  if (!handle && (handle.error() == Error::ProcessNotFound || handle.error() == Error::ProcessIdentityMismatch)) {
    return fail(Error::RpcMasterLost);
  }
  return fail(inspection);
}

// Success means the master still holds the recorded listener. A listener that is gone becomes
// RpcRouteLost just after confirmWithdrawal has shown the same master alive; otherwise its own
// error is returned.
Result<void> Confirmation::check() const {
  if (!KEL_TRY(route.sameMaster(held.view))) return fail(Error::RpcMasterLost);
  auto matches = route.listener.descriptorMatches();
  if (!matches) return recheckAfterInspectionFailure(matches.error());
  if (*matches) return {};
  KEL_TRY_VOID(confirmWithdrawal());
  return fail(Error::RpcRouteLost);
}

Result<void> Confirmation::confirmWithdrawal() const {
  if (!KEL_TRY(route.sameMaster(held.view))) return fail(Error::RpcMasterLost);
  if (!forward.master_process_pid) return fail(Error::RpcListenerUnverified);
  const std::uint32_t left = leftMs(deadline_ms);
  if (left == 0) return fail(Error::RpcListenerConfirmationTimeout);
  // The command gets the smaller of the time left and the forward's cancel timeout.
  auto pid = masterProcessPid(forward.target, std::min(left, forward.cancel_timeout_ms), forward.cancel_timeout_ms,
                              nullptr);
  if (!pid) return recheckAfterInspectionFailure(pid.error());
  // The master is compared again after it answered, since it may have been replaced while the
  // command ran. Its pid must also equal the one recorded when the forward was made.
  if (!KEL_TRY(route.sameMaster(held.view))) return fail(Error::RpcMasterLost);
  if (*pid != *forward.master_process_pid) return fail(Error::RpcListenerUnverified);
  return {};
}

Result<rpc_client::RpcClient> MuxLocalForward::connectWithProof(std::string_view socket, std::uint32_t timeout_ms,
                                                                rpc_client::ReadBudget read_budget, bool invalidate) {
  if (!verified_route || verified_route->socket != socket) return fail(Error::RpcListenerUnverified);
  VerifiedRoute& route = *verified_route;
  // With invalidate set, a failed attempt marks the shared route. The exchange moves just usable
  // to unconfirmed, so a loss that another thread has already stored is not overwritten.
  auto unconfirm = [&] {
    if (!invalidate) return;
    DialState expected = DialState::usable;
    route.dial_state.compare_exchange_strong(expected, DialState::unconfirmed);
  };
  // Keeps the low 31 bits: 0x80000064 becomes 100, and 0x80000000 becomes 0 and fails as a
  // timeout.
  timeout_ms &= 0x7fffffffu;
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + timeout_ms;
  if (timeout_ms == 0) {
    unconfirm();
    return fail(Error::RpcListenerConfirmationTimeout);
  }
  auto held = target.control_socket.lockUntil(deadline);
  if (!held) {
    unconfirm();
    return fail(held.error());
  }
  const Confirmation c{*this, route, *held, deadline};
  // Read under the control lock. A recorded withdrawal is confirmed once more, because the master
  // may have gone since; the other two bad states are answered without asking.
  switch (route.dial_state.load()) {
    case DialState::unconfirmed: return fail(Error::RpcListenerUnverified);
    case DialState::withdrawn: KEL_TRY_VOID(c.confirmWithdrawal()); return fail(Error::RpcRouteLost);
    case DialState::master_lost: return fail(Error::RpcMasterLost);
    case DialState::usable: break;
  }
  auto dialed = [&]() -> Result<rpc_client::RpcClient> {
    KEL_TRY_VOID(c.check());
    const std::uint32_t left = leftMs(deadline);
    if (left == 0) return fail(Error::RpcListenerConfirmationTimeout);
    auto client = rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(socket), left,
                                                               std::move(read_budget));
    // The socket is reached by its path, which could change hands between the first check and the
    // connect. The second check covers that gap, and it also runs after a failed connect, so that
    // a lost route is reported in place of the plain connect error.
    if (auto again = c.check(); !again) {
      if (client) client->close();
      return fail(again.error());
    }
    return client;
  }();
  // A single failed dial is enough to leave usable, and later dials through this route are then
  // refused at the switch above. The forward has to be made or adopted again to get a fresh route.
  if (!dialed && invalidate) route.dial_state.store(dialStateFromError(dialed.error()));
  return dialed;
}

// Proves the route from the control receipt's instance and the listener, without the inode and
// change time that VerifiedRoute uses. A receipt, process or listener that does not match is an
// error here, not a false result.
Result<void> RetainedRpcRoute::check() const {
  const auto seen = ssh::control_receipt::observe(control.path, control.digest);
  if (seen.kind != ssh::control_receipt::Outcome::Kind::verified) return fail(Error::ControlSocketUnverified);
  if (seen.instance != instance) return fail(Error::RpcListenerUnverified);
  auto now = process_birth::Identity::capture(listener.birth.pid);
  if (!now) {
    if (now.error() == Error::ProcessNotFound) return fail(Error::RpcListenerUnverified);
    return fail(now.error());
  }
  if (!(*now == listener.birth)) return fail(Error::RpcListenerUnverified);
  if (!KEL_TRY(listener.descriptorMatches())) return fail(Error::RpcListenerUnverified);
  return {};
}

Result<rpc_client::RpcClient> RetainedRpcRoute::connectWithProof(std::uint32_t timeout_ms,
                                                                 rpc_client::ReadBudget read_budget) const {
  timeout_ms &= 0x7fffffffu;
  if (timeout_ms == 0) return fail(Error::RpcListenerConfirmationTimeout);
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + timeout_ms;
  // The lock is held from the first check past the second, so both speak of the same master as the
  // connection between them. There is no dial state here: a failure has no effect on the next
  // call.
  auto held = KEL_TRY(control.lockUntil(deadline));
  KEL_TRY_VOID(check());
  const std::uint32_t left = leftMs(deadline);
  if (left == 0) return fail(Error::RpcListenerConfirmationTimeout);
  auto client =
      rpc_client::RpcClient::connectEndpointWithin(rpc_client::Endpoint::unixPath(socket), left, std::move(read_budget));
  if (auto again = check(); !again) {
    if (client) client->close();
    return fail(again.error());
  }
  return client;
}

// ---- the tunnel -------------------------------------------------------------------------

void Tunnel::deinit() {
  // Set before anything is taken down, so that code watching the tunnel sees an intended end and
  // rpcRouteStillInstalledLocked stops accepting it.
  expected_shutdown.store(true);
  stop_event.set();
  // kill with 0 or a negative pid would signal a whole process group, and a reaped pid may already
  // belong to another process.
  if (pid >= 1 && !reaped.load()) ::kill(pid, SIGTERM);
  pid = 0;
  if (mux_forward) {
    // The forward is moved out before it is cancelled, so a second deinit finds none and does not
    // cancel twice.
    std::optional<MuxLocalForward> f = std::move(mux_forward);
    mux_forward.reset();
    f->cancel();
  }
}

namespace {

// Between steps: the owner operation cancelled or its deadline passed.
Result<void> stillInTime(const ssh::Pool& pool) {
  // A cancelled operation and a passed deadline both come back as ExecTimeout, so callers can't
  // tell them apart by the error.
  if (pool.cancelRequested()) return fail(Error::ExecTimeout);
  if (pool.operation_deadline && io_ctx::MonotonicMs::now().reached(*pool.operation_deadline)) {
    return fail(Error::ExecTimeout);
  }
  return {};
}

// Each step gets what is left of the operation, from 0 up to tunnel_verify_ms. It is computed anew
// per step, so a slow step shortens the ones after it.
std::uint32_t stepBudget(const ssh::Pool& pool) {
  const auto deadline = pool.operationDeadline(pool.budgets.tunnel_verify_ms);
  const auto left = io_ctx::MonotonicMs::now().msUntil(deadline);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, pool.budgets.tunnel_verify_ms));
}

}  // namespace

Result<std::unique_ptr<Tunnel>> forwardRpcWithVerifier(const CallerContext& caller, ssh::Pool& pool,
                                                       const ForwardOptions& options) {
  // An old failure is cleared first, so that whatever the caller finds there afterwards comes from
  // this attempt.
  if (options.failure != nullptr) options.failure->reset();
  const std::string local = KEL_TRY(findAvailableSocket(pool.kelHome(), options.preferred_socket));
  return forwardRpcOnSocket(caller, pool, local, options.failure);
}

// Works in a fixed order under the control lock: clear leftover forwards, identify the master,
// reserve a ticket, request the forward, capture its listener and prove the route. Up to the
// ticket an error can return directly; after it, errors go through abandon so that an installed
// forward is taken down again.
Result<std::unique_ptr<Tunnel>> forwardRpcOnSocket(const CallerContext& caller, ssh::Pool& pool,
                                                   std::string_view local_socket,
                                                   std::optional<rpc_failure::Failure>* failure) {
  const std::string& host = caller.host;
  if (!tunnel_record::isTunnelSocketPath(pool.kelHome(), local_socket)) return fail(Error::InvalidForwardTicket);
  KEL_TRY(tunnel_record::socketDirectory(pool.kelHome()));
  MuxTarget target = KEL_TRY(muxTargetFor(pool, host));
  const std::string spec = KEL_TRY(buildRpcForwardArg(local_socket, caller.remote_socket));
  if (local_socket.size() >= sizeof(sockaddr_un{}.sun_path)) return fail(Error::NameTooLong);

  KEL_TRY_VOID(stillInTime(pool));
  auto held = KEL_TRY(target.control_socket.lockUntil(pool.operationDeadline(pool.budgets.channel_lock_ms).value()));
  KEL_TRY_VOID(stillInTime(pool));
  KEL_TRY_VOID(drainForwardsWithRetry(held, io_ctx::systemClock().monotonicMs() + stepBudget(pool)));

  KEL_TRY_VOID(stillInTime(pool));
  // Asked after the drain, which may have let go of the lock, so the answer describes the master
  // that will receive the request.
  const auto listener_pid = held.listenerPid(stepBudget(pool));
  using LK = ssh::ControlSocket::ListenerPid::Kind;
  switch (listener_pid.kind) {
    case LK::no_answer: return fail(Error::MasterIdentityUnknown);
    case LK::absent: return fail(Error::ControlMasterAbsent);
    case LK::unverified: {
      const std::string safe_path = safe(target.control_socket.path);
      kPoolLog.warn(
          "master destination unverified host={} sock={}; leaving existing master untouched hint=\"if no other "
          "program uses it, run `ssh -S {} -O exit {}` and remove the socket\"",
          safe(host), safe_path, safe_path, safe(host));
      return fail(Error::ControlSocketUnverified);
    }
    case LK::verified: break;
  }
  KEL_TRY_VOID(stillInTime(pool));
  const std::uint32_t check_budget = stepBudget(pool);
  // This pid comes from the master's own answer and serves to find its listening descriptor. The
  // one from the control socket is kept separately, and later checks compare each with its own
  // kind.
  const std::int32_t master_pid = KEL_TRY(masterProcessPid(target, check_budget, pool.budgets.tunnel_verify_ms, failure));

  // A socket the master already serves belongs to another user of it.
  KEL_TRY_VOID(stillInTime(pool));
  const bool free = rpcSocketFree(local_socket);
  std::optional<rpc_listener::Listener> existing;
  // If someone already answers on the path, the listener must be found in this master; otherwise
  // the capture's error ends the call before any request is sent.
  if (!free) existing = KEL_TRY(rpc_listener::captureUnix(master_pid, local_socket, stepBudget(pool)));

  auto forward = MuxLocalForward::init(std::move(target), spec, stepBudget(pool), listener_pid.pid);
  forward.master_process_pid = master_pid;
  if (pool.operation_deadline) forward.cancel_deadline = pool.operation_deadline->value() + kCancelDeadlineSlackMs;
  if (free) {
    // The ticket is reserved before the request goes out, so a forward that was installed but
    // never confirmed can still be cleaned up.
    auto ticket = mux_forward_cleanup::Ticket::reserve(held, listener_pid.pid, host, pool.ssh_config, spec);
    if (!ticket) {
      forward.release();
      return fail(ticket.error());
    }
    forward.cleanup_ticket.emplace(std::move(*ticket));
  } else {
    // This call did not create the forward, so a later failure or shutdown must not cancel it.
    forward.ownership = MuxLocalForward::Ownership::borrowed;
  }

  // Every failure from here cancels the forward (the lock goes first: the
  // cancellation takes it itself).
  auto abandon = [&](Error e) -> Result<std::unique_ptr<Tunnel>> {
    held.guard.release();
    forward.cancel();
    return fail(e);
  };
  if (auto in_time = stillInTime(pool); !in_time) return abandon(in_time.error());
  if (auto ran = runMuxForwardCommand(forward.target, MuxOperation::forward, spec, stepBudget(pool), false); !ran) {
    return abandon(ran.error());
  }
  // A new forward's listener can be captured just after the command has run; one that was already
  // served keeps the capture from before it.
  if (!existing) {
    auto captured = rpc_listener::captureUnix(master_pid, local_socket, stepBudget(pool));
    if (!captured) return abandon(captured.error());
    existing = *captured;
  }
  auto st = statPath(forward.target.control_socket.path);
  if (!st) return abandon(st.error() == Error::FileNotFound ? Error::RpcListenerUnverified : st.error());
  auto route = std::make_shared<VerifiedRoute>();
  route->control_ctime_ns = st->ctime_ns;
  route->control_inode = st->inode;
  route->listener = *existing;
  route->socket = std::string(local_socket);
  forward.verified_route = route;

  // An error means that ownership could not be examined; false means the listener is not the
  // recorded one, and the log names the stage.
  auto proven = [&](std::string_view stage) -> Result<bool> {
    auto owns = route->ownsListener(forward.target.control_socket, local_socket);
    if (!owns) return fail(owns.error());
    if (!*owns) {
      kLog.warn("RPC listener confirmation failed host={} socket={} stage={}", safe(host), safe(local_socket), stage);
    }
    return *owns;
  };
  auto installed = proven("installed_route");
  if (!installed) return abandon(installed.error());
  if (!*installed) return abandon(Error::RpcListenerUnverified);
  if (auto in_time = stillInTime(pool); !in_time) return abandon(in_time.error());
  // Reaching the socket proves that something answers, not that it is the master. The ownership
  // proof therefore runs on both sides of this step.
  if (auto reached = verifyRpcForward(local_socket, stepBudget(pool)); !reached) return abandon(reached.error());
  auto verified = proven("verified_route");
  if (!verified) return abandon(verified.error());
  if (!*verified) return abandon(Error::RpcListenerUnverified);
  held.guard.release();

  auto tunnel = std::make_unique<Tunnel>();
  tunnel->socket_path = std::string(local_socket);
  tunnel->mux_forward.emplace(std::move(forward));
  return tunnel;
}

// Builds a tunnel from a forward that another session made and recorded. No command that changes
// forwards is sent, and the handle is borrowed, so closing this tunnel leaves the forward to its
// other users.
Result<std::unique_ptr<Tunnel>> adoptPublishedTunnel(ssh::Pool& pool, std::string_view host,
                                                     const tunnel_record::Record& record,
                                                     std::string_view remote_socket) {
  if (!record.owner) return fail(Error::RuntimeForwardOwnerUnknown);
  const tunnel_record::ForwardOwner& owner = *record.owner;
  const std::string_view spec = owner.spec();
  const std::string& socket = record.rpc_tunnel_socket;
  // The record's reader checked that the spec begins with its socket; the
  // forward must also lead to this session's daemon, not to another home's
  // on the same host.
  if (!tunnel_record::isTunnelSocketPath(pool.kelHome(), socket) || specLocal(spec) != socket ||
      specDestination(spec) != remote_socket) {
    return fail(Error::InvalidTunnelRecord);
  }
  MuxTarget target = KEL_TRY(muxTargetFor(pool, host));
  auto forward = MuxLocalForward::init(std::move(target), std::string(spec), 0, owner.master_listener_pid);
  forward.ownership = MuxLocalForward::Ownership::borrowed;
  const ssh::ControlSocket& control = forward.target.control_socket;

  KEL_TRY_VOID(stillInTime(pool));
  auto held = KEL_TRY(control.lockUntil(pool.operationDeadline(pool.budgets.channel_lock_ms).value()));
  const auto listener_pid = held.listenerPid(stepBudget(pool));
  using LK = ssh::ControlSocket::ListenerPid::Kind;
  switch (listener_pid.kind) {
    case LK::no_answer: return fail(Error::MasterIdentityUnknown);
    case LK::absent: return fail(Error::ControlMasterAbsent);
    case LK::unverified: return fail(Error::ControlSocketUnverified);
    case LK::verified: break;
  }
  // The master listening now must be the one in the record, and the record must agree with itself
  // about the listener's process. A record that outlived its master fails here.
  if (listener_pid.pid != owner.master_listener_pid || owner.listener.birth.pid != owner.master_listener_pid) {
    return fail(Error::RpcListenerUnverified);
  }
  const auto seen = ssh::control_receipt::observe(control.path, control.digest);
  if (seen.kind != ssh::control_receipt::Outcome::Kind::verified) return fail(Error::ControlSocketUnverified);
  // The record holds no inode or change time, so it is first proven through the receipt and the
  // process identity. The file's values are then taken fresh for the VerifiedRoute below.
  const RetainedRpcRoute retained{control.dupe(), owner.listener, socket, seen.instance};
  KEL_TRY_VOID(retained.check());

  // From here the route is proven as a forward made on this master is.
  auto st = statPath(control.path);
  if (!st) return fail(st.error() == Error::FileNotFound ? Error::RpcListenerUnverified : st.error());
  auto route = std::make_shared<VerifiedRoute>();
  route->control_ctime_ns = st->ctime_ns;
  route->control_inode = st->inode;
  route->listener = owner.listener;
  route->socket = socket;
  // Checked again with the freshly read values, which catches a control file that changed between
  // the two proofs.
  if (!KEL_TRY(route->ownsListener(control, socket))) return fail(Error::RpcListenerUnverified);
  forward.verified_route = std::move(route);
  held.guard.release();

  auto tunnel = std::make_unique<Tunnel>();
  tunnel->socket_path = socket;
  tunnel->mux_forward.emplace(std::move(forward));
  return tunnel;
}

Result<tunnel_record::Replacement> publishRecord(std::string_view home, const tunnel_record::MasterIdentity& identity,
                                               const tunnel_record::Record& record, const MuxLocalForward& forward, std::uint32_t lock_budget_ms) {
  // The records lock is taken first and the control lock second, and both stay held until return.
  // Code that takes both has to keep this order, or two sessions could block each other.
  auto records_lock = KEL_TRY(tunnel_record::lockRecords(home));
  auto existing = tunnel_record::read(home, identity);
  const ssh::ControlSocket& control = forward.target.control_socket;
  auto held = KEL_TRY(control.lockUntil(io_ctx::systemClock().monotonicMs() + lock_budget_ms));

  // The new forward is still the one proven on this master.
  if (!forward.verified_route) return fail(Error::RpcListenerUnverified);
  const VerifiedRoute& route = *forward.verified_route;
  if (!KEL_TRY(route.sameMaster(control)) || !KEL_TRY(route.listener.descriptorMatches())) {
    return fail(Error::RpcListenerUnverified);
  }
  const auto listening = held.listenerPid(lock_budget_ms);
  using LK = ssh::ControlSocket::ListenerPid::Kind;
  if (listening.kind == LK::unverified) return fail(Error::ControlSocketUnverified);
  if (listening.kind != LK::verified) return fail(Error::MasterIdentityChanged);
  if (record.owner && listening.pid != record.owner->master_listener_pid) return fail(Error::MasterIdentityChanged);

  auto write = [&]() -> Result<tunnel_record::Replacement> {
    KEL_TRY_VOID(tunnel_record::writeUnlocked(home, identity, record));
    return tunnel_record::Replacement::replaced;
  };
  // A record that is missing or can't be read stands in nobody's way, and one for the same socket
  // is simply renewed.
  if (!existing || existing->rpc_tunnel_socket == record.rpc_tunnel_socket) return write();
  if (!existing->owner) {
    // A record without an owner gives no way to prove whose forward it names. It is replaced just
    // when nobody answers on its socket.
    if (!mux_forward_cleanup::socketAnswers(existing->rpc_tunnel_socket)) return write();
    return fail(Error::RuntimeForwardOwnerUnknown);
  }
  const tunnel_record::ForwardOwner& old = *existing->owner;
  // Three results matter: false or a vanished process means the old forward is dead and may be
  // replaced, true means it is live, and any other error stops the publication because nothing is
  // known.
  auto live = old.listener.stillOwned();
  if (live && !*live) return write();
  if (!live && live.error() != Error::ProcessNotFound) return fail(live.error());
  if (!live) return write();
  if (record.owner && old.master_listener_pid != record.owner->master_listener_pid) {
    return fail(Error::MasterIdentityChanged);
  }
  // The earlier forward is live and leads to the same remote socket, so its record stays and
  // nothing is written. The caller passes this result to retainPublished, which keeps the new
  // forward owned and so open to cancellation.
  if (record.owner && specDestination(old.spec()) == specDestination(record.owner->spec())) {
    return tunnel_record::Replacement::kept_previous;
  }
  // A live forward of this master to another remote socket: it goes first.
  (void)runMuxForwardCommand(forward.target, MuxOperation::cancel, old.spec(), lock_budget_ms, true);
  // The command's own result is ignored, as the listener decides: a cancel that reported an error
  // but closed the listener counts as done, and one that reported success but left it open is a
  // failure.
  auto still = old.listener.stillOwned();
  if (still && *still) return fail(Error::RpcForwardCancelFailed);
  if (!still && still.error() != Error::ProcessNotFound) return fail(still.error());
  return write();
}

}  // namespace kel::tunnel
