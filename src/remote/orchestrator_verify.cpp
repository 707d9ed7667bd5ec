// Daemon verification: dialling an endpoint, asking the daemon's version
// and checking that it is the daemon this build expects; and the remote
// daemon's socket path.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/ascii.h"
#include "base/build_order.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/keld_launcher.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "remote/local_preparation.h"
#include "remote/orchestrator.h"
#include "ssh/exec_command.h"
#include "state/pid_registration.h"

namespace kel::orchestrator {
namespace {

using Verdict = SessionOrchestrator::DaemonVerify;

// A selector shorter than 128 bytes ends at its first NUL; one that fills the array has no
// terminator, so the search is bounded by the array size and the whole array is the text. The view
// points into the argument and must not outlive it.
std::string_view selectorText(const std::array<char, 128>& selector) {
  const char* end = static_cast<const char*>(std::memchr(selector.data(), '\0', selector.size()));
  return {selector.data(), end ? static_cast<std::size_t>(end - selector.data()) : selector.size()};
}

// The executable KEL_BINARY_PATH names when it is not a build of this
// kel's version: every start runs it (or deploys it) again in this kel's
// place, so the remedy must undo the variable before the daemon is stopped.
struct OtherSelection {
  std::string path;
  // Empty when the file could not be inspected or carried no build marker; the sentence then says
  // "no kel of this version".
  std::optional<std::string> version;
  // True just when the file's build orders after this one. With an unknown version it stays false,
  // which leads to the advice to unset the variable.
  bool newer;
};
// Returns nothing when no path is set or when the named file carries this same version text. A
// file that can't be inspected still counts as another selection, with its version left empty.
std::optional<OtherSelection> selectionOfAnotherVersion(std::string_view own_version) {
  auto path = explicitBinaryPath();
  if (!path) return std::nullopt;
  OtherSelection other{*path, std::nullopt, false};
  if (auto inspected = build_order::inspectFile(path->c_str())) {
    if (const auto* build = std::get_if<build_order_marker::Build>(&*inspected)) {
      if (build->versionText() == own_version) return std::nullopt;
      other.version = std::string(build->versionText());
      other.newer = build_order_marker::Build::order(*build, build_order_marker::ownBuild()) ==
                    std::strong_ordering::greater;
    }
  }
  return other;
}

std::string placeOf(const rpc_client::Endpoint& endpoint) {
  if (const auto* path = std::get_if<std::string>(&endpoint.value)) return *path;
  return fmt::format("127.0.0.1:{}", std::get<std::uint16_t>(endpoint.value));
}

using PeerProof = posix_compat::LinuxPeerProof<posix_compat::LinuxPeerProbe>;

// Every mark of a home prepared by the leader whose receipt was joined.
bool joinedHomeHolds(const std::string& kel_home, const local_preparation::Joined& joined, std::string_view reply,
                     int sock, const PeerProof& proof) {
  // The checks go from the daemon's reply to the process behind the socket and then to the links
  // in the home; the first mark that does not hold ends with false. The caller turns false into
  // stale_binary, so an unreadable mark counts the same as a wrong one.
  auto marker = build_order::fromVersion(reply);
  if (!marker) return false;
  const auto* build = std::get_if<build_order_marker::Build>(&*marker);
  // Equal order alone is not taken as the same build: the sha text has to agree as well.
  if (build == nullptr || build_order_marker::Build::order(*build, joined.build) != std::strong_ordering::equal ||
      build->shaText() != joined.build.shaText()) {
    return false;
  }
  auto hash = rpc_client::parseBuildHashFromVersion(reply);
  // The digest is viewed with its explicit size, since nothing here relies on a terminator behind
  // it.
  if (!hash || *hash != std::string_view(joined.digest.data(), joined.digest.size())) return false;
  auto registration = pid_registration::read(kel_home, "kel.pid");
  auto peer = posix_compat::peerPid(sock);
  // The pid file must name the very process at the other end of this socket. A failed read, an
  // absent registration, a stale one or another pid each end the check, so a daemon that merely
  // answers on the path is not enough.
  if (!registration || !*registration || (*registration)->stale || !peer || (*registration)->pid != *peer) {
    return false;
  }
  // The proof was opened before the version request was sent. Verifying it after the reply ties
  // the pid compared above to the peer that was there when the exchange began.
  if (!proof.verify()) return false;
  auto link = fs_compat::readLinkAbsolute(keld_launcher::of(kel_home));
  if (!link || *link != selectorText(joined.selector)) return false;
  // The link's text can be right while its target is missing, so the launcher is also opened and
  // its file identity read.
  auto launcher = build_hash::openExecutable(keld_launcher::of(kel_home));
  if (!launcher || !build_hash::fileIdentity(launcher->handle())) return false;
  auto cli = fs_compat::readLinkAbsolute(home_dirs::kCli.at(kel_home) + "/kel");
  return cli && *cli == keld_launcher::kFromSibling;
}

}  // namespace

// Confirms the route of a failed exchange outside recovery_mutex, under the
// master's control lock: RpcRouteLost and RpcMasterLost mean what they say
// (and are remembered in the route's dial state); anything else is no proof.
Error SessionOrchestrator::confirmRouteAfterFailedExchange(tunnel::MuxLocalForward& proof, std::string_view socket,
                                                           std::int64_t deadline) {
  // Called with recovery_mutex held. Both early returns come before the unlock, and the later ones
  // leave the lambda and pass the lock call below, so the caller holds the mutex again on each
  // return.
  if (io_ctx::systemClock().monotonicMs() >= deadline) return Error::RpcListenerConfirmationTimeout;
  if (!proof.verified_route || proof.verified_route->socket != socket) return Error::RpcListenerUnverified;
  recovery_mutex.unlock();
  const Error result = [&]() -> Error {
    auto held = proof.target.control_socket.lockUntil(deadline);
    if (!held) return held.error();
    tunnel::VerifiedRoute& route = *proof.verified_route;
    const tunnel::Confirmation c{proof, route, *held, deadline};
    switch (route.dial_state.load()) {
      // A route that passes the check gives Unexpected: the exchange failed for some reason other
      // than the route, and the caller goes on to its normal retry. Just the two proven losses are
      // stored; a timeout or a failed inspection leaves the state usable.
      case tunnel::DialState::usable: {
        auto checked = c.check();
        if (checked) return Error::Unexpected;
        if (checked.error() == Error::RpcRouteLost) route.dial_state.store(tunnel::DialState::withdrawn);
        if (checked.error() == Error::RpcMasterLost) route.dial_state.store(tunnel::DialState::master_lost);
        return checked.error();
      }
      case tunnel::DialState::unconfirmed: return Error::RpcListenerUnverified;
      // An earlier dial already found the forward gone, but the master may have died since. Asking
      // again lets the result become RpcMasterLost instead of RpcRouteLost.
      case tunnel::DialState::withdrawn: {
        auto confirmed = c.confirmWithdrawal();
        return confirmed ? Error::RpcRouteLost : confirmed.error();
      }
      case tunnel::DialState::master_lost: return Error::RpcMasterLost;
    }
    return Error::RpcListenerUnverified;
  }();
  recovery_mutex.lock();
  return result;
}

// Maps a verdict to the error a start reports; an empty result means the daemon was verified. The
// return after the switch serves a value outside the enumerators.
std::optional<Error> SessionOrchestrator::failure(DaemonVerify verdict) {
  switch (verdict) {
    case DaemonVerify::reachable: return std::nullopt;
    case DaemonVerify::unanswered: return Error::RpcDaemonUnreachable;
    case DaemonVerify::route_lost: return Error::RpcRouteLost;
    case DaemonVerify::master_lost: return Error::RpcMasterLost;
    case DaemonVerify::version_mismatch: return Error::DaemonVersionMismatch;
    case DaemonVerify::stale_binary: return Error::DaemonBinaryStale;
    case DaemonVerify::busy: return Error::DaemonBusy;
  }
  return Error::RpcDaemonUnreachable;
}

// Sets a message for the two route losses and leaves any earlier failure message untouched for
// other errors.
void SessionOrchestrator::recordVerifyTransportFailure(Error err) {
  if (err == Error::RpcRouteLost) {
    setFailureMessageOwned("the SSH RPC forward to the remote kel daemon was withdrawn. Retry the start.",
                           session_start_error::codeFromError(err));
  } else if (err == Error::RpcMasterLost) {
    setFailureMessageOwned(
        "the SSH ControlMaster became unavailable while verifying the remote kel daemon. Retry the start.",
        session_start_error::codeFromError(err));
  }
}

// Needs recovery_mutex held. It tells whether the tunnel still carries the forward that was
// captured before the mutex was let go. The route is compared as a shared object, so a forward
// made anew on the same socket path, with the same spec, still counts as a different one.
bool SessionOrchestrator::rpcRouteStillInstalledLocked(std::string_view socket,
                                                       const tunnel::MuxLocalForward& captured) const {
  if (!rpc_tunnel || !rpc_tunnel->mux_forward || rpc_tunnel->expected_shutdown.load()) return false;
  if (rpc_tunnel->socket_path != socket) return false;
  const tunnel::MuxLocalForward& f = *rpc_tunnel->mux_forward;
  return f.verified_route && f.verified_route == captured.verified_route &&
         f.master_listener_pid == captured.master_listener_pid && f.master_process_pid == captured.master_process_pid &&
         f.target.control_socket.eql(captured.target.control_socket) && f.spec == captured.spec;
}

// Called with recovery_mutex held. A dial through the tunnel drops the mutex while it waits, so
// the tunnel may be replaced meanwhile; a direct dial to another socket path keeps it. Port
// endpoints are refused with RpcListenerUnverified.
Result<rpc_client::RpcClient> SessionOrchestrator::dialRpcEndpointWithProofLocked(
    const rpc_client::Endpoint& endpoint, std::uint32_t timeout_ms, rpc_client::ReadBudget read_budget,
    std::optional<tunnel::MuxLocalForward>* proof_out) {
  const auto* path = std::get_if<std::string>(&endpoint.value);
  const bool tunneled = path != nullptr && rpc_tunnel && rpc_tunnel->mux_forward && rpc_tunnel->socket_path == *path;
  if (!tunneled) {
    if (path == nullptr) return fail(Error::RpcListenerUnverified);
    return rpc_client::RpcClient::connectEndpointWithin(endpoint, timeout_ms, std::move(read_budget));
  }
  // The borrowed copy stays valid if another thread replaces rpc_tunnel during the dial. It shares
  // the route's dial state with the installed forward, so a loss found here is seen there too.
  tunnel::MuxLocalForward reference = rpc_tunnel->mux_forward->reference();
  recovery_mutex.unlock();
  auto client = reference.connectWithProof(*path, timeout_ms, std::move(read_budget), true);
  recovery_mutex.lock();
  // This comes before the dial's own result is looked at: a connection over a forward that has
  // since been replaced is closed, and an error from it says nothing about the new one.
  if (!rpcRouteStillInstalledLocked(*path, reference)) {
    if (client) client->close();
    return fail(Error::RpcListenerUnverified);
  }
  if (!client) return fail(client.error());
  // Filled just for a successful dial through the tunnel. Verification uses an empty proof as the
  // sign that there is no route to ask about after a failed exchange.
  if (proof_out != nullptr) proof_out->emplace(std::move(reference));
  return client;
}

// Takes recovery_mutex itself, unlike the Locked methods, which expect the caller to hold it.
std::optional<RpcVerificationTiming> SessionOrchestrator::rpcVerificationTiming() {
  recovery_mutex.lock();
  auto copy = last_rpc_verification;
  recovery_mutex.unlock();
  return copy;
}

// Called with recovery_mutex held and returns with it held, though dials, pauses and route checks
// let go of it in between. Each round dials, asks for the version and checks the identity asked
// for; a success installs the client in rpc_client. Lost routes, other versions and wrong binaries
// end the loop at once, while silence and a busy daemon are tried again until the deadline.
SessionOrchestrator::DaemonVerify SessionOrchestrator::verifyDaemonReachableEndpointUntil(
    const rpc_client::Endpoint& endpoint, DaemonIdentity identity, std::uint32_t* attempts_out,
    std::optional<std::int64_t> until) {
  const std::int64_t started = io_ctx::systemClock().monotonicMs();
  std::int64_t deadline = io_ctx::MonotonicMs(started).plus(verify_ms).value();
  // The earliest limit wins: with verify_ms at 5000, a caller limit 3000 ms away and an operation
  // deadline 4000 ms away, rounds stop starting after 3000 ms.
  if (until) deadline = std::min(deadline, *until);
  if (ssh_pool->operation_deadline) deadline = std::min(deadline, ssh_pool->operation_deadline->value());
  const std::uint32_t shell_rpc_ms = ssh_pool->budgets.shell_rpc_ms;
  std::uint32_t rounds = 0;
  Verdict verdict = Verdict::unanswered;

  // Exits go through here so that the timing is recorded whatever the verdict. The elapsed time is
  // held between 0 and UINT32_MAX before it is narrowed.
  auto finish = [&](Verdict v) {
    const std::int64_t elapsed = std::max<std::int64_t>(0, io_ctx::systemClock().monotonicMs() - started);
    last_rpc_verification = RpcVerificationTiming{
        static_cast<std::uint32_t>(std::min<std::int64_t>(elapsed, UINT32_MAX)), rounds};
    return v;
  };
  // Waits before the next round, each pause twice the one before up to
  // 250 ms, as the RPC client waits out a busy daemon: many verifiers of one
  // busy daemon then ask it a few times a second, not ten times each; false
  // when no round may start any more.
  std::uint64_t pause_ms = 10;
  // Whether the last round's answer was "server-busy": a deadline reached
  // then is a busy daemon's, not an absent one's.
  bool last_busy = false;
  auto ranOut = [&]() { return finish(last_busy ? Verdict::busy : Verdict::unanswered); };
  // Pauses run 10, 20, 40, 80, 160, then 250 ms. The mutex is free during the sleep so other
  // threads can work, and the deadline is tested after the pause, not used to shorten it.
  auto retry = [&]() {
    recovery_mutex.unlock();
    io_ctx::sleepMs(pause_ms);
    pause_ms = std::min<std::uint64_t>(pause_ms * 2, 250);
    recovery_mutex.lock();
    return io_ctx::systemClock().monotonicMs() < deadline;
  };

  if (io_ctx::systemClock().monotonicMs() >= deadline) return finish(Verdict::unanswered);
  const std::string own_version(build_order_marker::ownBuild().versionText());
  // An empty version means the daemon's answer could not be read. The message is set before the
  // verdict is returned, and also names KEL_BINARY_PATH when that variable selects another build.
  auto mismatch = [&](const std::optional<std::string>& version) {
    const auto other = selectionOfAnotherVersion(own_version);
    std::optional<SelectedBuild> selected;
    if (other) selected = SelectedBuild{other->path, other->version, other->newer};
    setFailureMessageOwned(
        versionMismatchSentence(placeOf(endpoint), version ? std::optional<std::string_view>(*version) : std::nullopt,
                                own_version, is_local ? std::nullopt : std::optional<RemoteDaemon>({host, remote_home}),
                                selected),
        session_start_error::Code::daemon_version_mismatch);
    return finish(Verdict::version_mismatch);
  };
  for (;;) {
    // Without a caller limit, one connect may use all of verify_ms and the deadline merely stops
    // further rounds. With a limit, the connect is cut to the time left.
    std::uint32_t connect_ms = std::min<std::uint32_t>(verify_ms, INT32_MAX);
    if (until) {
      const std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
      if (verify_ms == 0 || left <= 0) return ranOut();
      connect_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(connect_ms, left));
    }
    last_busy = false;
    ++rounds;
    // Added to the caller's counter, not assigned, so one counter can run across several calls;
    // rounds counts this call alone.
    if (attempts_out != nullptr) ++*attempts_out;
    const std::uint32_t budget = std::max(rpc_read_ms, shell_rpc_ms);
    std::optional<tunnel::MuxLocalForward> route_proof;
    auto client =
        dialRpcEndpointWithProofLocked(endpoint, connect_ms, rpc_client::ReadBudget::millis(budget), &route_proof);
    if (!client) {
      // Another round would dial the same lost forward, so both losses are final here.
      if (client.error() == Error::RpcRouteLost) return finish(Verdict::route_lost);
      if (client.error() == Error::RpcMasterLost) return finish(Verdict::master_lost);
      if (!retry()) return ranOut();
      continue;
    }
    std::optional<PeerProof> proof;
    // Opened before the version request, so that joinedHomeHolds can later test the same peer that
    // gives the reply.
    if (identity.kind == DaemonIdentity::Kind::joined_local) {
      auto opened = PeerProof::open(client->stream);
      if (!opened) return finish(Verdict::stale_binary);
      proof.emplace(std::move(*opened));
    }
    if (!client->setReadTimeout(rpc_read_ms != 0 ? rpc_read_ms : budget)) {
      if (!retry()) return finish(Verdict::unanswered);
      continue;
    }
    if (until) {
      client->exchange_deadline_ms = deadline;
    } else if (ssh_pool->operation_deadline) {
      client->exchange_deadline_ms = ssh_pool->operation_deadline->value();
    }
    const int sock = client->stream;
    auto reply = client->version();
    // A daemon of another version refuses this kel's version: asked again
    // it refuses again, so the answer is final. Its refusal names no
    // version; asked once more without an expectation, it says which one.
    if (!reply && reply.error() == Error::VersionMismatch) {
      std::optional<std::string> theirs;
      // A fresh connection asks the second question. It takes over the first one's exchange
      // deadline so that the extra round trip gains no extra time, and a failure merely leaves the
      // version unnamed.
      auto plain = dialRpcEndpointWithProofLocked(endpoint, connect_ms, rpc_client::ReadBudget::millis(budget), nullptr);
      if (plain && plain->setReadTimeout(rpc_read_ms != 0 ? rpc_read_ms : budget)) {
        plain->exchange_deadline_ms = client->exchange_deadline_ms;
        plain->expected_version.reset();
        plain->expected_build_hash.reset();
        if (auto answered = plain->version()) theirs = rpc_client::parseDaemonVersion(*answered);
      }
      return mismatch(theirs);
    }
    if (!reply) {
      // The answer did not come: was the route lost under it?
      if (route_proof) {
        client->close();
        const auto* path = std::get_if<std::string>(&endpoint.value);
        const Error lost = confirmRouteAfterFailedExchange(*route_proof, *path, deadline);
        // The confirmation let go of the mutex, so the loss counts just while the same forward is
        // still installed. If it was replaced meanwhile, the next round dials the new one.
        if ((lost == Error::RpcRouteLost || lost == Error::RpcMasterLost) &&
            rpcRouteStillInstalledLocked(*path, *route_proof)) {
          return finish(lost == Error::RpcRouteLost ? Verdict::route_lost : Verdict::master_lost);
        }
      }
      last_busy = reply.error() == Error::ServerBusy || reply.error() == Error::DaemonBusy;
      if (!retry()) return ranOut();
      continue;
    }
    if (identity.kind == DaemonIdentity::Kind::joined_local &&
        (identity.joined == nullptr || !joinedHomeHolds(kel_home, *identity.joined, *reply, sock, *proof))) {
      return finish(Verdict::stale_binary);
    }
    auto version = rpc_client::parseDaemonVersion(*reply);
    if (!version || *version != own_version) return mismatch(version);
    // The reported hash may match any of the four os and arch slots, since the daemon's platform
    // is not looked up here. Empty slots and files that can't be hashed are passed over; a reply
    // without a hash matches nothing and ends as stale_binary.
    if (identity.kind == DaemonIdentity::Kind::deployed_binary) {
      auto hash = rpc_client::parseBuildHashFromVersion(*reply);
      bool matched = false;
      for (int os = 0; os < 2 && hash && !matched; ++os) {
        for (int arch = 0; arch < 2 && !matched; ++arch) {
          if (!local_binaries[os][arch]) continue;
          auto digest = build_hash::hashFile(*local_binaries[os][arch]);
          if (digest && ascii::equalsIgnoringCase(*hash, build_hash::text(*digest))) matched = true;
        }
      }
      if (!matched) return finish(Verdict::stale_binary);
    }
    // The verified client is kept for later calls, so the verification limits are replaced with
    // the shell ones. Without the reset below, later exchanges would still run against the
    // deadline of this check.
    client->read_budget = rpc_client::ReadBudget::millis(shell_rpc_ms);
    if (!client->setReadTimeout(shell_rpc_ms)) {
      if (!retry()) return finish(Verdict::unanswered);
      continue;
    }
    client->exchange_deadline_ms.reset();
    if (until && ssh_pool->operation_deadline) client->exchange_deadline_ms = ssh_pool->operation_deadline->value();
    // The previous client is closed before it is overwritten. The new one starts as unused.
    if (rpc_client) rpc_client->close();
    rpc_client = std::move(*client);
    rpc_client_used = false;
    if (!is_local) ssh_pool->recordUse(host);
    verdict = Verdict::reachable;
    return finish(verdict);
  }
}

// The path is worked out once and then cached. An absolute home needs no SSH; otherwise the remote
// shell is asked for $HOME. Failures return before the cache is set, so the next call asks again.
Result<std::string> SessionOrchestrator::remoteSockPath() {
  if (remote_sock_path) return *remote_sock_path;
  if (!remote_home.empty() && remote_home.front() == '/') {
    remote_sock_path = remote_home + "/kel.sock";
    return *remote_sock_path;
  }
  if (!isAcceptableRemoteHome(remote_home)) return fail(Error::UnsafeRemoteHome);
  auto channel = ssh_pool->openSessionChannel(host);
  if (!channel) {
    // A file of this home in the way of the channel is named with its remedy.
    std::string message = fmt::format("{}: step=remote-home err={}", errorName(Error::RemoteHomeExecutionFailed),
                                      errorName(channel.error()));
    if (auto told = channel.error().sentence(); !told.empty()) message += ": " + told;
    setFailureMessageOwned(std::move(message), session_start_error::Code::generic);
    return fail(Error::RemoteHomeExecutionFailed);
  }
  ssh::ExecOptions options;
  options.max_output_bytes = 1 << 20;
  // The quotes keep a home with spaces in one piece, and printf adds no newline of its own.
  auto run = channel->exec("printf '%s' \"$HOME\"", options);
  if (!run) {
    setFailureMessageOwned(fmt::format("{}: step=remote-home err={}", errorName(Error::RemoteHomeExecutionFailed),
                                       errorName(run.error())),
                           session_start_error::Code::generic);
    return fail(Error::RemoteHomeExecutionFailed);
  }
  // A signal or a nonzero exit is a failure even if some output arrived, because that output could
  // be a partial path.
  if (run->term != process_compat::Term{process_compat::Term::Kind::exited, 0}) {
    setFailureMessageOwned(fmt::format("{}: step=remote-home exit={}", errorName(Error::RemoteHomeCommandFailed),
                                       run->term.value),
                           session_start_error::Code::generic);
    return fail(Error::RemoteHomeCommandFailed);
  }
  std::string_view out = run->stdout_bytes;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!out.empty() && space(out.front())) out.remove_prefix(1);
  while (!out.empty() && space(out.back())) out.remove_suffix(1);
  if (out.empty()) return fail(Error::RemoteHomeEmpty);
  // The first character of remote_home gives way to the answer: "~/.kel" with a $HOME of "/home/u"
  // becomes "/home/u/.kel/kel.sock".
  std::string path = std::string(out) + remote_home.substr(1) + "/kel.sock";
  if (path.size() > 496) return fail(Error::RemoteSocketPathTooLong);
  remote_sock_path = path;
  return path;
}

// The remedy is built in layers: the local stop command first, then the remote form in its place,
// and last the KEL_BINARY_PATH advice, which either wraps that remedy or replaces it. Text from
// outside is escaped before it reaches the terminal or log.
std::string versionMismatchSentence(std::string_view place, std::optional<std::string_view> version,
                                    std::string_view own_version, std::optional<RemoteDaemon> remote,
                                    std::optional<SelectedBuild> selected) {
  // Another host's daemon is stopped there: `kel daemon --stop` typed here
  // would stop this machine's daemon and leave that one running.
  std::string remedy = "Stop it and start again: kel daemon --stop.";
  if (remote) {
    const std::string shown = text_sanitize::escapeControlsForLog(remote->host);
    // Without a command that can be typed for that home, the sentence describes the stop in words.
    const auto stop = keld_launcher::hostStopCommand(remote->home);
    remedy = "Stop it on " + shown + " (there: " +
             (stop ? *stop : std::string("its bin/keld daemon --stop with KEL_HOME set to that home")) +
             ") and start it again from here: `kel up " + shown + " --no-attach`.";
  }
  if (selected) {
    const std::string what = fmt::format(
        "KEL_BINARY_PATH names {}, {}, which every start {} in this kel's place",
        text_sanitize::escapeControlsForLog(selected->path),
        selected->version ? "a kel of version " + text_sanitize::escapeControlsForLog(*selected->version)
                          : std::string("no kel of this version"),
        remote ? "deploys" : "runs");
    // The earlier remedy is kept and joined on with its first letter lowered: "Stop it and start
    // again" becomes "..., then stop it and start again". A build of unknown version takes this
    // branch as well.
    if (!selected->newer) {
      // Stopped and started again as it is, the start would bring back the
      // build the variable names: it is undone first.
      remedy = fmt::format("{}: unset KEL_BINARY_PATH (or point it at this kel), then {}{}", what,
                           ascii::lower(remedy.front()), std::string_view(remedy).substr(1));
    } else {
      // A home a newer build served refuses an older one, so this kel
      // cannot take it back: the newer kel is the one to start with.
      // A path the printed line would show escaped is not spelled as a
      // command to type.
      const bool printable = text_sanitize::escapeControlsForLog(selected->path) == selected->path;
      std::string start = "start with that kel in place of this one";
      if (remote) {
        const std::string shown = text_sanitize::escapeControlsForLog(remote->host);
        // The path is quoted as one shell word, so a path with spaces can still be pasted as a
        // command.
        start = printable ? fmt::format("start it again with that kel: `{} up {} --no-attach`",
                                        exec_command::quoteWord(selected->path), shown)
                          : fmt::format("start it again with that kel (its `up {} --no-attach`)", shown);
      }
      remedy = fmt::format("{}, and a home a newer kel served takes no older one: {}.", what, start);
    }
  }
  return fmt::format("The kel daemon on {} reports version {}, but this kel is {}. {}",
                     text_sanitize::escapeControlsForLog(place),
                     version ? text_sanitize::escapeControlsForLog(*version) : std::string("an unreadable version"),
                     own_version, remedy);
}

}  // namespace kel::orchestrator
