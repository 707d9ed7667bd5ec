// An attach's resolution of its target through the owning daemon, the
// roster-blind fallback, the no-create liveness decisions and the refusals
// of attach resolution.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli/attach_verb.h"
#include "base/assert.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/owning_daemon.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::attach_verb {

using owning_daemon::daemonBusyMessage;
using owning_daemon::daemonSocketPath;
using owning_daemon::ensureDaemonForAttach;
using owning_daemon::fatalForeignHomeSchemaUpgrade;
using owning_daemon::isThisBuild;
using owning_daemon::ownCommit;
using owning_daemon::peerBuildClause;
using owning_daemon::refuseRetiredSlotReoccupied;
using owning_daemon::terminalSafe;

namespace {

using std::string_view;
using session_state::BackingGoneClass;
using session_state::BackingSocketPresence;

// This bounds one resolve in milliseconds. The pipelined road and the two exact attempts each turn
// it into a single absolute deadline, while the road with a release token spends it once on the
// connect and again as the read timeout.
constexpr std::uint32_t kResolveWindowMs = 5000;
// The lowest on-disk schema version treated as too new: a home at 5 is still resolved through its
// daemon, one at 6 or above takes the roster-blind road.
constexpr std::uint32_t kFutureSchema = 6;

constexpr auto kLog = log::scoped("libkel");

// After these failures an attach that holds an expected backing may go on without the roster.
// Without an expectation nothing pins the handle to one backing, so resolveShellReferenceAnswering
// returns the failure instead.
bool inFallbackErrors(Error e) {
  return session_state::documentRefusesResolution(e) || e == Error::ForeignHomeSchemaUpgrade ||
         e == Error::DaemonBuildSkew || e == Error::DaemonStartRefused;
}

// Tests only that the name exists: lstat does not follow a symlink, so a dangling link or a plain
// file at the name also counts as present. The error is written only when false is returned, and
// the caller needs it to tell a missing name from one it could not look at.
bool socketFilePresent(const std::string& path, Error& error) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  error = errno_error::fromErrno(errno_error::Family::open, errno);
  return false;
}

// What lies at the name of the state document it reads is refused naming it.
name_refusal::Refused<bool> schemaNewerThanBuild(string_view home) {
  // A home with no version to read counts as not newer, so it takes the ordinary road. A read that
  // is refused is returned as the refusal, never as false.
  auto v = KEL_TRY(session_state::onDiskSchemaVersion(home));
  return v && *v >= kFutureSchema;
}

NoCreateSocketProbe probeOf(BackingSocketPresence p) {
  switch (p) {
    case BackingSocketPresence::reachable: return NoCreateSocketProbe::reachable;
    case BackingSocketPresence::absent: return NoCreateSocketProbe::absent;
    case BackingSocketPresence::connection_refused: return NoCreateSocketProbe::connection_refused;
  }
  // Reached only by a value outside the three enumerators; it is read as absent, which never lets
  // an attach proceed.
  return NoCreateSocketProbe::absent;
}

// A probe that fails is returned as an error and not folded into absent, so callers can tell
// "nothing there" from "could not find out".
Result<NoCreateSocketProbe> probeSocket(string_view home, string_view backing) {
  auto p = KEL_TRY(session_liveness::probeBackingBy(home, backing, session_liveness::kProbeConfig));
  return probeOf(p);
}

// A refused connection means a socket name with no listener behind it, so the backing is gone;
// with no socket there is no such trace, and the decision is only absent.
NoCreateAttachDecision decisionOfProbe(NoCreateSocketProbe p) {
  switch (p) {
    case NoCreateSocketProbe::reachable: return NoCreateAttachDecision::proceed;
    case NoCreateSocketProbe::absent: return NoCreateAttachDecision::absent;
    case NoCreateSocketProbe::connection_refused: return NoCreateAttachDecision::gone;
  }
  return NoCreateAttachDecision::absent;
}

// The one exact attempt of an attach that neither creates nor resurrects: a
// daemon of another build is not asked (VersionMismatch); asked again with
// discovery, such a daemon is refused read-only.
Result<shell_rpc::ShellDispositionReply> exactAttempt(const std::string& sock, string_view reference,
                                                      string_view expected, std::int64_t deadline_ms, bool discover,
                                                      shell_rpc::RefusalToken& reason_out, AttachDisposition& peer) {
  // The time left is taken from the deadline both attempts share: if the first used 1200 of the
  // 5000 ms, the second gets 3800. The test for zero or less must precede the cast, because a
  // negative value would become a huge unsigned timeout.
  std::int64_t left = deadline_ms - posix_compat::monotonicMs();
  if (left <= 0) return fail(Error::Timeout);
  auto ms = static_cast<std::uint32_t>(left);
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnixAnswered(sock, ms, ms, rpc_client::ReadBudget::millis(ms)));
  // The peer is recorded before either refusal is returned, so the caller learns which build
  // answered even when the attempt fails.
  if (client.handshake_answered) {
    bool same = isThisBuild(client.peerGitSha());
    peer.peer = same ? AttachResolvePeer::this_build : AttachResolvePeer::foreign;
    if (!same) peer.peer_commit.set(client.peerGitSha());
    // The first pass gives VersionMismatch, which makes the caller try once more; the pass with
    // discover set gives the final error. On both, the function returns before the reference is
    // sent to the foreign daemon.
    if (!same) return fail(discover ? Error::ReadOnlyCompatibilityRefused : Error::VersionMismatch);
  }
  KEL_TRY_VOID(client.setReadTimeout(ms));
  return shell_rpc::shellResolveDisposition(client, reference, expected, nullptr, &reason_out);
}

// The answered connect, then the resolve: the request (with its release
// token) goes out only after the daemon answered the version. A failed
// read-timeout setting is returned as the connect's failure.
Result<rpc_client::RpcClient> connectAnsweredThenResolve(const std::string& sock, string_view reference,
                                                         std::optional<string_view> expected,
                                                         const release_authority::ReleaseAuthority* release_token,
                                                         shell_rpc::RefusalToken& reason_out,
                                                         Result<shell_rpc::ShellDispositionReply>& reply) {
  // If the connect fails, reply is left as the caller set it, so the returned client must be
  // checked before reply is read.
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnixAnswered(sock, kResolveWindowMs, kResolveWindowMs,
                                                                   rpc_client::ReadBudget::millis(kResolveWindowMs)));
  KEL_TRY_VOID(client.setReadTimeout(kResolveWindowMs));
  // The resolve's outcome goes out through reply and not through the return value: a refused
  // resolve still returns a client, from which the caller reads the peer's commit.
  reply = shell_rpc::shellResolveDisposition(client, reference, expected, release_token, &reason_out);
  return client;
}

// The same exchange with the resolve pipelined behind the version frame, so
// the daemon answers both in one wake-up instead of two: the answered
// connect's window, read budget, failures and busy retries (a version
// answered "server-busy" leaves the resolve unanswered and asks again on a
// new connection, 10 ms doubling to 250 ms, until the window closes).
Result<rpc_client::RpcClient> connectPipeliningResolve(const std::string& sock, string_view reference,
                                                       std::optional<string_view> expected,
                                                       shell_rpc::RefusalToken& reason_out,
                                                       Result<shell_rpc::ShellDispositionReply>& reply) {
  const io_ctx::Clock& clock = io_ctx::systemClock();
  // One absolute deadline covers every dial, exchange and sleep of the loop, so retries against a
  // busy daemon do not extend the wait.
  const std::int64_t deadline = clock.monotonicMs() + kResolveWindowMs;
  std::uint64_t backoff = 10;
  for (;;) {
    if (deadline - clock.monotonicMs() <= 0) return fail(Error::ServerBusy);
    auto stream = KEL_TRY(net_compat::dialUnixSocketTo(sock, deadline));
    // The dialled stream gives up its descriptor to the client here, which is why the failure road
    // below closes the client and not the stream.
    auto client = KEL_TRY(rpc_client::RpcClient::fromTcpStream(stream.release(),
                                                                rpc_client::ReadBudget::millis(kResolveWindowMs)));
    // The client is handed the loop's absolute deadline, not a fresh duration, so a connection
    // opened late in the window is held to the same end.
    client.exchange_deadline_ms = deadline;
    // No release token can be passed on this road, since the request leaves before the daemon's
    // version is known. The caller takes the other road whenever it holds one.
    reply = shell_rpc::shellResolveDisposition(client, reference, expected, nullptr, &reason_out);
    // Once the version was answered, even a failed reply is the daemon's word on the resolve, and
    // the caller interprets it. Retrying here would ask a settled question again.
    if (reply || client.handshake_answered) return client;
    // The version exchange itself failed: that is the connect's failure.
    client.close();
    if (reply.error() != Error::ServerBusy) return fail(reply.error());
    // A sleep that would reach the deadline is not begun: with 100 ms left and a backoff of 160,
    // the loop gives up at once. The waits run 10, 20, 40, 80, 160 and then 250 ms.
    if (clock.monotonicMs() + static_cast<std::int64_t>(backoff) >= deadline) return fail(Error::ServerBusy);
    clock.sleepMs(backoff);
    backoff = std::min<std::uint64_t>(backoff * 2, 250);
  }
}

}  // namespace

// Reduces a split backing id to its handle and returns any other name unchanged. The result is a
// view and not a copy, so the name passed in must outlive it.
std::string_view handleOrBackingName(string_view name) {
  if (auto split = shell_identity::parseSplitBackingId(name)) return split->handle;
  return name;
}

// Works in three steps: make sure a socket name exists, ask the daemon, then turn its reply or
// failure into a target or a refusal. On many refusals reason_out carries the word the later
// message prints; answer_out, if given, learns who answered and what disposition came back, even
// when the call fails.
name_refusal::Refused<ResolvedAttachTarget> resolveShellReferenceThroughDaemon(
    string_view home, string_view reference, std::optional<string_view> expected,
    const release_authority::ReleaseAuthority* release_token, shell_rpc::RefusalToken& reason_out,
    AttachDisposition* answer_out, bool exact_no_create) {
  std::string sock = KEL_TRY(daemonSocketPath(home));
  Error check = Error::Unexpected;
  if (!socketFilePresent(sock, check)) {
    // Only a missing name leads to starting a daemon. Any other failure to look, such as a denied
    // directory, is returned as it is, since it does not show that no daemon is there.
    if (check != Error::FileNotFound) return fail(check);
    if (auto ensured = ensureDaemonForAttach(home); !ensured) {
      reason_out.set(errorName(ensured.error()));
      // This error keeps its own identity because fatalAttachResolution has a separate message for
      // it; the other start failures are gathered under DaemonStartRefused.
      if (ensured.error() == Error::ForeignHomeSchemaUpgrade) return fail(Error::ForeignHomeSchemaUpgrade);
      // What lay at a name of the home and stopped the start goes up with
      // the refusal, to be told once.
      return fail(name_refusal::Refusal(Error::DaemonStartRefused, ensured.error().path, ensured.error().cause));
    }
  }

  AttachDisposition peer;
  bool answered = false;
  // The reply starts as a failure, so a road that returns without assigning it cannot be taken for
  // an answer.
  Result<shell_rpc::ShellDispositionReply> reply = fail(Error::Unexpected);
  if (exact_no_create) {
    // The exact mode needs a non-empty expected backing and no release token. Otherwise no
    // question is sent, and since the switch below does not list this error, the caller receives
    // DaemonUnreachable with the error's name in reason_out.
    if (!expected || expected->empty() || release_token) {
      reply = fail(Error::ReadOnlyCompatibilityRefused);
    } else {
      std::int64_t deadline = posix_compat::monotonicMs() + kResolveWindowMs;
      reply = exactAttempt(sock, reference, *expected, deadline, false, reason_out, peer);
      // The second attempt reuses the deadline set above, so the pair together stays within 5000
      // ms.
      if (!reply && reply.error() == Error::VersionMismatch) {
        reply = exactAttempt(sock, reference, *expected, deadline, true, reason_out, peer);
      }
      answered = peer.peer != AttachResolvePeer::unanswered;
    }
  } else {
    auto client = release_token ? connectAnsweredThenResolve(sock, reference, expected, release_token, reason_out, reply)
                                : connectPipeliningResolve(sock, reference, expected, reason_out, reply);
    // With no client there was no exchange to interpret. Busy is kept apart because that daemon is
    // running and needs no start; for the rest, the name in reason_out matters later, as
    // daemonUnansweredSentence compares it with Timeout.
    if (!client) {
      reason_out.set(errorName(client.error()));
      return fail(client.error() == Error::ServerBusy ? Error::DaemonBusy : Error::DaemonUnreachable);
    }
    answered = client->handshake_answered;
    if (answered) {
      bool same = isThisBuild(client->peerGitSha());
      peer.peer = same ? AttachResolvePeer::this_build : AttachResolvePeer::foreign;
      if (!same) peer.peer_commit.set(client->peerGitSha());
    }
    client->close();
  }

  // This is done before the reply is examined, so a refusal also reports the peer. If nobody
  // answered the version, the caller's object is left untouched here.
  if (answer_out && answered) {
    answer_out->peer = peer.peer;
    if (peer.peer == AttachResolvePeer::foreign) answer_out->peer_commit.set(peer.peer_commit.slice());
  }

  if (!reply) {
    Error e = reply.error();
    // These are verdicts about the shell or its home and go up unchanged, each to be told in its
    // own words. Whatever is not listed is treated below as a daemon that gave no usable answer.
    switch (e) {
      case Error::RawBackingIdRequiresExpectation:
      case Error::LineageRetiredSlotReoccupied:
      case Error::ShellHandleNotFound:
      case Error::StaleShellHandle:
      case Error::ShellExpectationMismatch:
      case Error::LineageRetired:
      case Error::FutureSchema:
      case Error::ShellResolveRefused:
      case Error::OutOfMemory:
        return fail(e);
      default:
        break;
    }
    // A method unknown to a daemon of another build is explained by the difference in builds, so
    // reason_out carries that daemon's commit here and not an error name. The same error from this
    // build ends as DaemonUnreachable.
    if ((e == Error::UnknownMethod || e == Error::MethodMismatch) && answered &&
        peer.peer == AttachResolvePeer::foreign) {
      reason_out.set(peer.peer_commit.slice());
      return fail(Error::DaemonBuildSkew);
    }
    reason_out.set(errorName(e));
    return fail(Error::DaemonUnreachable);
  }

  // Filled before the refusal is looked at, so a caller that gets an error from a well-formed
  // reply still has the disposition and the token verdict.
  if (answer_out) {
    answer_out->disposition = reply->disposition;
    answer_out->token = reply->token;
    answer_out->backing_id = reply->backing_id;
  }
  // A refusal in the reply wins over a target. Its raw name stays in reason_out, while the
  // returned Error is the mapped one.
  if (reply->legacy_refusal) {
    reason_out.set(*reply->legacy_refusal);
    return fail(shell_rpc::shellResolveErrorFromName(*reply->legacy_refusal));
  }
  if (reply->legacy) {
    ResolvedAttachTarget t;
    t.backing_id = reply->legacy->backing_id;
    t.spawn_cwd = reply->legacy->spawn_cwd;
    t.awaits_spawn = reply->legacy->state == shell_rpc::ShellResolution::State::reserved;
    return t;
  }
  // The daemon replied with neither a refusal nor a target, so there is nothing to attach to, and
  // no backing is guessed from the disposition.
  return fail(Error::InvalidShellResolveResponse);
}

// The road of an attach that may create: the daemon decides, and the roster-blind resolution takes
// over when the home's document is too new or the daemon's road fails in a way that says nothing
// about the shell.
name_refusal::Refused<ResolvedAttachTarget> resolveShellReferenceAnswering(
    string_view home, string_view reference, std::optional<string_view> expected,
    const release_authority::ReleaseAuthority* release_token, shell_rpc::RefusalToken& reason_out,
    AttachDisposition* answer_out) {
  // This comes before any contact with the daemon, so a home whose schema is too new neither
  // starts one nor asks one. If no backing is expected, the result is FutureSchema.
  if (KEL_TRY(schemaNewerThanBuild(home))) return rosterBlindAttachTarget(home, reference, expected);
  // A file of the home that kel may not use, met while the daemon is
  // reached or started, travels in the refusal to fatalAttachResolution,
  // which tells it once.
  auto target = resolveShellReferenceThroughDaemon(home, reference, expected, release_token, reason_out, answer_out,
                                                   false);
  if (target) return target;
  name_refusal::Refusal e = std::move(target.error());
  if (inFallbackErrors(e.error)) {
    if (expected) return rosterBlindAttachTarget(home, reference, expected);
    // Only the error code is replaced; the path and cause stay in the refusal, so that
    // fatalAttachResolution can still name the file that stopped the start.
    if (e == Error::DaemonStartRefused) {
      e.error = Error::DaemonUnreachable;
      return fail(std::move(e));
    }
  }
  return fail(std::move(e));
}

// Resolves against an empty roster, so only the backing ids found for the home and the caller's
// expectation can decide. The target is marked roster_blind, which tells later steps that no slot
// was consulted.
Result<ResolvedAttachTarget> rosterBlindAttachTarget(string_view home, string_view reference,
                                                     std::optional<string_view> expected) {
  // Without an expectation a handle cannot be tied to one generation of its shell, so resolution
  // stops here before anything is listed.
  if (!expected) return fail(Error::FutureSchema);
  std::vector<std::string> live;
  if (auto ids = session_liveness::listBackingIdsForKelHome(home)) {
    live = std::move(*ids);
  } else if (ids.error() != Error::FileNotFound) {
    return fail(ids.error());
  }
  session_state::SessionState empty;
  auto b = KEL_TRY(session_state::resolveShellBackingForHandle(empty, live, reference, expected));
  ResolvedAttachTarget t;
  t.backing_id = std::move(b);
  t.roster_blind = true;
  return t;
}

Result<ResolvedAttachTarget> rosterBlindExactNoCreateTarget(string_view home, string_view reference,
                                                            string_view expected) {
  auto t = rosterBlindAttachTarget(home, reference, expected);
  // Only "not found among the live ones" goes on to the expectation itself; a mismatch or a
  // listing failure stands.
  if (t || t.error() != Error::ShellHandleNotFound) return t;
  string_view h = handleOrBackingName(shell_identity::unscopedHandle(reference));
  // The target below is the caller's own expected id and not something observed, so the handle in
  // the reference must first agree with it. The result does not say that the backing is live; that
  // is left to a probe.
  if (!shell_identity::validateSemanticIdentity(h, expected)) return fail(Error::InvalidShellIdentity);
  ResolvedAttachTarget out;
  out.backing_id = std::string(expected);
  out.roster_blind = true;
  return out;
}

// Reports what the backing's socket shows, in probe terms. Classification against the home's
// records comes first; the bare socket probe replaces it only when the caller holds an expectation
// and the document cannot be used.
name_refusal::Refused<NoCreateSocketProbe> observeNoCreateBacking(string_view home, string_view backing,
                                                                  bool expectation_held) {
  // The schema is read only if an expectation is held. Without one, a document that cannot be read
  // must surface as an error from the classification.
  if (expectation_held && KEL_TRY(schemaNewerThanBuild(home))) return probeSocket(home, backing);
  auto cls = session_liveness::classifyExactBacking(home, backing, session_liveness::kProbeConfig);
  if (!cls) {
    if (expectation_held && session_state::documentRefusesResolution(cls.error().error)) return probeSocket(home, backing);
    return fail(cls.error());
  }
  switch (*cls) {
    case BackingGoneClass::live: return NoCreateSocketProbe::reachable;
    case BackingGoneClass::probe_refused:
    // A recorded proof that the backing ended is reported like a refused connection, so that
    // callers see one value for an ended backing.
    case BackingGoneClass::persisted_proof: return NoCreateSocketProbe::connection_refused;
    // An epoch boundary is absent in these terms, whereas materializedBackingDecision turns the
    // same class into gone. Keep the two switches apart when changing either.
    case BackingGoneClass::epoch_boundary:
    case BackingGoneClass::no_proof: return NoCreateSocketProbe::absent;
  }
  return NoCreateSocketProbe::absent;
}

// Decides whether an attach that may not create can go on: live proceeds, evidence of an end is
// gone, and no evidence either way is absent. It falls back to the bare probe under the same two
// conditions as observeNoCreateBacking.
name_refusal::Refused<NoCreateAttachDecision> materializedBackingDecision(string_view home, string_view backing,
                                                                          bool expectation_held) {
  if (expectation_held && KEL_TRY(schemaNewerThanBuild(home))) {
    return decisionOfProbe(KEL_TRY(probeSocket(home, backing)));
  }
  auto cls = session_liveness::classifyExactBacking(home, backing, session_liveness::kProbeConfig);
  if (!cls) {
    if (expectation_held && session_state::documentRefusesResolution(cls.error().error))
      return decisionOfProbe(KEL_TRY(probeSocket(home, backing)));
    return fail(cls.error());
  }
  switch (*cls) {
    case BackingGoneClass::live: return NoCreateAttachDecision::proceed;
    case BackingGoneClass::probe_refused:
    case BackingGoneClass::epoch_boundary:
    case BackingGoneClass::persisted_proof: return NoCreateAttachDecision::gone;
    case BackingGoneClass::no_proof: return NoCreateAttachDecision::absent;
  }
  return NoCreateAttachDecision::absent;
}

name_refusal::Refused<NoCreateAttachDecision> noCreateBackingDecision(string_view home, string_view backing,
                                                                      bool expectation_held) {
  auto d = materializedBackingDecision(home, backing, expectation_held);
  // Only a missing slot earns a second look at the socket. A decision already reached, or any
  // other failure, is final.
  if (d || d.error() != Error::ShellSlotNotFound) return d;
  // A live shell the roster does not own may still be attached.
  auto p = probeSocket(home, backing);
  // The failed probe is logged and the missing slot is returned, so the caller reports the
  // original finding and not the side check's error. An absent or refused socket ends the same way
  // below.
  if (!p) {
    kLog.info("unowned socket probe inconclusive backing={} err={}", backing, errorName(p.error()));
    return fail(Error::ShellSlotNotFound);
  }
  if (*p == NoCreateSocketProbe::reachable) return NoCreateAttachDecision::proceed;
  return fail(Error::ShellSlotNotFound);
}

void printAttachLine(string_view line) { cli_verbs::printErrLine("kel: " + std::string(line)); }

attach_refusal::Report attachReporter(const command::AttachRequest& request) {
  attach_refusal::Report r;
  r.print_line = &printAttachLine;
  // Without a native channel the report goes to the pty whatever native_active says; that flag
  // only picks between the two native forms.
  if (!request.native_channel) r.channel = attach_refusal::Channel::pty;
  else r.channel = request.native_active ? attach_refusal::Channel::native_active : attach_refusal::Channel::native_v1;
  return r;
}

std::string closedProbeSentence(string_view what, string_view name) {
  return std::string(what) + " failed: the session host of '" + terminalSafe(name) +
         "' closed the connection before it answered; try again";
}

// The message shows the name as given, but the command it suggests uses the handle, so a full
// backing id is shortened there.
std::string unstartedSuccessorSentence(string_view name) {
  return "nothing to attach yet: shell '" + terminalSafe(name) +
         "' is a reserved successor whose shell has not been started. Its scrollback is on disk and attach will "
         "start it: kel attach " +
         terminalSafe(handleOrBackingName(name));
}

std::string probeTimeoutSentence(string_view what, string_view name, const socket_witness::Silence& silence) {
  return std::string(what) + " of '" + terminalSafe(name) + "' failed: " +
         std::string(errorName(Error::SocketProbeTimeout)) + ": " + socket_witness::account(silence);
}

// Tells a failed probe in the most specific words available. The chain relies on command::fatal
// not returning; otherwise a second message would follow the first.
void fatalProbeFailed(string_view home, string_view what, string_view name, Error error) {
  if (error == Error::SocketProbeClosed) command::fatal(closedProbeSentence(what, name));
  if (error == Error::SocketProbeTimeout) {
    // After a timeout the session host is observed anew, within the roster probe's own time limit,
    // so that the message can say what was seen of it and not only that it was silent.
    command::fatal(probeTimeoutSentence(
        what, name,
        socket_witness::observeSessionHostAt(home, name, session_liveness::kProbeConfig.roster_socket_probe_ms)));
  }
  command::fatalFailed(what, error);
}

// The errors with a remedy or report of their own are taken first; what remains is told as a
// failure of the probe itself.
void fatalNoCreateBackingProbe(string_view home, Error error, string_view name, const attach_refusal::Report& report) {
  if (error == Error::ShellSlotNotFound) report.unresolvableIdentity(name);
  if (error == Error::ResurrectUnmaterializedReservation) command::fatal(unstartedSuccessorSentence(name));
  if (error == Error::HostCrowded) report.hostCrowded(name);
  fatalProbeFailed(home, "backing probe", name, error);
}

// Turns each resolution error into its closing message. The cases have no break: each must end the
// process, or control would run into the next case's message.
void fatalAttachResolution(string_view home, string_view ref, const command::AttachRequest& request,
                           const name_refusal::Refusal& error, const shell_rpc::RefusalToken& reason,
                           const cli_verbs::RefusalTelling& telling) {
  auto report = attachReporter(request);
  using Tag = attach_refusal::Refusal::Tag;
  switch (error.error) {
    case Error::ForeignHomeSchemaUpgrade: fatalForeignHomeSchemaUpgrade(home);
    case Error::DaemonUnreachable:
      // This may be a refused start that was renamed on the way and still carries its path and
      // cause. It gets the first turn, since the sentence below knows only the reason token.
      cli_verbs::fatalIfNamed("", error, telling);
      command::fatal(resolverUnansweredSentence(home, reason.slice()));
    case Error::DaemonBusy: command::fatal(toldBusyMessage(home, ref, false));
    case Error::RawBackingIdRequiresExpectation:
      command::fatal(cli_verbs::toldThere(owning_daemon::rawBackingIdSentence(ref), telling));
    case Error::LineageRetiredSlotReoccupied:
      // The expected backing is preferred over the typed reference because it names one
      // generation, while a handle could mean the slot's present occupant.
      refuseRetiredSlotReoccupied(home, request.expect_backing.backingId().value_or(ref), report);
    case Error::ShellHandleNotFound:
      if (!request.create_cmd.empty()) {
        command::fatal(noShellForCreateArgvSentence(ref, telling.host));
      }
      // A client on another host passes these words on as they are: they
      // name the shell as a verb there takes it.
      command::fatal(cli_verbs::toldThere(cli_verbs::noShellOnThisHostSentence(ref), telling));
    // On another host's behalf the shell is named as a verb there takes it.
    case Error::StaleShellHandle:
      command::fatal(cli_verbs::toldThere(owning_daemon::staleShellHandleSentence(ref), telling));
    case Error::ShellExpectationMismatch:
      command::fatal(cli_verbs::toldThere(owning_daemon::shellExpectationMismatchSentence(ref), telling));
    case Error::LineageRetired:
      report.refuse(cli_verbs::toldThere(owning_daemon::lineageRetiredSentence(ref), telling),
                    attach_refusal::Refusal::of(Tag::lineage_retired));
    case Error::DaemonBuildSkew:
      // For this error the reason token holds the daemon's commit and not an error name.
      command::fatal(resolverOtherBuildSentence(home, reason.slice()));
    case Error::ShellResolveRefused:
      command::fatal("shell handle resolution refused by this home's daemon: " + terminalSafe(reason.slice()));
    default:
      // What lay at a name of the home that stopped the resolution is told
      // naming it.
      cli_verbs::fatalIfNamed("", error, telling);
      command::fatalFailed("shell handle resolution", name_refusal::dropPath(error));
  }
}

// Picks one of three messages: something else lies at the socket's name, a daemon took the
// connection and stayed silent, or the connection failed in another way. The reason must be the
// bare error name, because the timeout is recognised by comparing text.
std::string daemonUnansweredSentence(std::string_view home, std::string_view reason, std::string_view why) {
  const std::string at = std::string(home) + "/kel.sock";
  // Something else at the socket's name: no start answers there, so the
  // remedy is to move it aside.
  if (auto named = owning_daemon::daemonSocketSentence(home)) {
    return "this home's daemon could not be reached: " + *named + "; " + std::string(why);
  }
  if (reason == errorName(Error::Timeout)) {
    // A daemon that took the connection and never answered: what is seen
    // of it, and a stopped one is resumed, not started.
    const auto silence = owning_daemon::observeDaemon(home, kDaemonAnswerMs);
    std::string m = socket_witness::seen(silence, false, "at " + at) + "; " + std::string(why) + ". ";
    if (auto resume = socket_witness::remedy(silence)) {
      std::string r = *resume;
      // The remedy becomes a sentence of its own by overwriting its first letter, so its text must
      // be non-empty and begin with "r".
      r[0] = 'R';
      return m + r;
    }
    return m + "Start it with 'kel daemon --ensure'";
  }
  return "this home's daemon did not answer at " + at + " (" + std::string(reason) + "); " + std::string(why) +
         ". Start it with 'kel daemon --ensure'";
}

std::string resolverUnansweredSentence(std::string_view home, std::string_view reason) {
  return daemonUnansweredSentence(home, terminalSafe(reason), "shell handles are resolved by the daemon that owns them");
}

// With a host the shell is named as host and reference, so "box" and "s1" give 'box/s1', and the
// suggested command carries the host. Without one, the message explains how to address a shell
// elsewhere.
std::string noShellForCreateArgvSentence(std::string_view ref, std::string_view host) {
  const std::string r = terminalSafe(ref);
  constexpr std::string_view kArgv =
      "A create argv after `--` runs in a backing whose slot the caller already reserved; attach never mints a slot "
      "handle. Create one with 'kel new ";
  if (!host.empty()) {
    const std::string h = terminalSafe(host);
    return "no shell '" + h + "/" + r + "'. `kel ls` lists each host's shells. " + std::string(kArgv) + h +
           " --exec -- <argv>'";
  }
  return "no shell '" + r + "' on this host. A shell on another host is addressed as <host>/" + r +
         "; `kel ls` prints each one that way. " + std::string(kArgv) + "--exec -- <argv>'";
}

std::string resolverOtherBuildSentence(std::string_view home, std::string_view commit) {
  return "this home's daemon is another build: it answered at " + std::string(home) + "/kel.sock " +
         peerBuildClause(terminalSafe(commit)) + ", and this binary is " + std::string(ownCommit()) +
         ", which knows methods it does not. Replace it with 'kel daemon --ensure' from this binary; the "
         "shells it serves are separate processes and survive the restart";
}

}  // namespace kel::attach_verb
