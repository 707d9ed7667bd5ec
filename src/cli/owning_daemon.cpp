// The owning-daemon connection, the read-only roster read, the classic shell
// reference resolution and the wording of daemon failures.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/errno_error.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "base/net_compat.h"
#include "base/socket_name.h"
#include "base/text_sanitize.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "cli/silent_refusal.h"
#include "state/socket_witness.h"
#include "state/pid_registration.h"
#include "daemon/daemon.h"
#include "ssh/machine_name.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::owning_daemon {

namespace {

using std::string_view;

constexpr std::uint32_t kAnswerWindowMs = 5000;
constexpr std::uint32_t kReadOnlyMs = 5000;
constexpr std::size_t kSocketPathMax = 4096;
constexpr std::size_t kBusyMax = 768;
constexpr std::size_t kSkewMax = 1024;

// A client of this build keeps, replaces or starts the home's daemon as a
// deployed copy: the schema of a home another machine owns is not its to upgrade.
name_refusal::Refused<void> ensureDeployed(string_view home) {
  auto ensured = daemon::ensureWithContext(home, std::nullopt, daemon::SchemaAuthority::deployed, nullptr);
  // A daemon that died on this home's state document: what the verb says is
  // the document's own refusal (the file, the damage, moving it aside), not
  // advice to run the ensure that just failed.
  if (!ensured && ensured.error() == Error::DaemonStartupFailed) {
    if (auto line = session_state::daemonDocRefusalLine(home)) command::fatal(terminalSafe(*line));
  }
  return ensured;
}

std::string sockOf(string_view home) { return std::string(home) + "/kel.sock"; }

// FileNotFound for a missing socket file, the check's error otherwise.
Result<void> socketFileExists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return {};
  return fail(errno_error::fromErrno(errno_error::Family::open, errno));
}

// Connect-or-ensure: the answered handshake with the exchange window of the
// shell RPC budget.
Result<rpc_client::RpcClient> dialAnswered(const std::string& path, std::uint32_t total_ms, std::uint32_t read_ms,
                                           shell_rpc::RefusalToken& reason_out) {
  auto client = rpc_client::RpcClient::connectUnixAnswered(path, kAnswerWindowMs, total_ms,
                                                           rpc_client::ReadBudget::millis(read_ms));
  if (!client) {
    reason_out.set(errorName(client.error()));
    return fail(client.error() == Error::ServerBusy ? Error::DaemonBusy : Error::DaemonUnreachable);
  }
  return client;
}

}  // namespace

std::uint32_t shellRpcBudgetMs() { return rpc_client::shellRpcMsFrom(io_bridge::env(env_vars::Var::KEL_SHELL_RPC_MS)); }

name_refusal::Refused<void> ensureDaemonForAttach(string_view home) {
  auto admitted = KEL_TRY(home_admission::resolve(home));
  return ensureDeployed(admitted.path());
}

Result<std::string> daemonSocketPath(string_view home) {
  std::string path = sockOf(home);
  if (path.size() >= kSocketPathMax) return fail(Error::NoSpaceLeft);
  return path;
}

namespace {

// A failed ensure's reason: what lay at a name of the home that stopped the
// daemon is kept whole, to be told naming that file; any other failure is
// its error's name.
void ensureRefused(const name_refusal::Refusal& refusal, shell_rpc::RefusalToken& reason_out) {
  if (refusal.path.empty()) {
    reason_out.set(errorName(refusal.error));
  } else {
    reason_out.setNamed(refusal);
  }
}

// The road both connections take: the daemon is started first only when its
// socket file is missing, and once more when the file is there but nobody
// listens on it. `dial` makes one attempt on the socket path.
template <typename Dial>
Result<rpc_client::RpcClient> reachOwningDaemon(string_view home, shell_rpc::RefusalToken& reason_out, Dial dial) {
  std::string path = KEL_TRY(daemonSocketPath(home));
  // Only a socket of this account at kel.sock is a daemon's: anything else
  // there is neither dialed nor answered by a start, which could not bind.
  if (auto free = socket_name::refuseForeign(path); !free) {
    reason_out.set(errorName(free.error().cause));
    return fail(Error::DaemonUnreachable);
  }
  if (auto exists = socketFileExists(path); !exists) {
    if (exists.error() != Error::FileNotFound) return fail(exists.error());
    if (auto ensured = ensureDaemonForAttach(home); !ensured) {
      ensureRefused(ensured.error(), reason_out);
      return fail(Error::DaemonUnreachable);
    }
  }
  const std::uint32_t budget = shellRpcBudgetMs();
  auto client = dial(path, budget + kAnswerWindowMs, budget);
  if (client || reason_out.slice() != errorName(Error::ConnectionRefused)) return client;
  // A socket file nobody listens on is what a daemon killed outright leaves
  // behind. The ensure tells a vacant home (no live registered owner) from
  // one whose daemon is still starting, and starts one only in the first.
  if (auto ensured = ensureDaemonForAttach(home); !ensured) {
    ensureRefused(ensured.error(), reason_out);
    return fail(Error::DaemonUnreachable);
  }
  return dial(path, budget + kAnswerWindowMs, budget);
}

}  // namespace

Result<rpc_client::RpcClient> connectOwningDaemon(string_view home, shell_rpc::RefusalToken& reason_out) {
  return reachOwningDaemon(home, reason_out, [&](const std::string& path, std::uint32_t total, std::uint32_t read) {
    return dialAnswered(path, total, read, reason_out);
  });
}

namespace {

// One pipelined attempt: connect, then `call` as the first request behind
// the version frame, asked again while the version is answered busy. The
// failures of the version exchange are worded as dialAnswered words them.
Result<rpc_client::RpcClient> dialCalling(const std::string& path, std::uint32_t total_ms, std::uint32_t read_ms,
                                          shell_rpc::RefusalToken& reason_out, const OwningDaemonCall& call) {
  const io_ctx::Clock& clock = io_ctx::systemClock();
  const std::int64_t start = clock.monotonicMs();
  const std::int64_t answer_deadline = start + kAnswerWindowMs;
  std::uint64_t backoff = 10;
  auto refuse = [&](Error e) {
    reason_out.set(errorName(e));
    return fail(e == Error::ServerBusy ? Error::DaemonBusy : Error::DaemonUnreachable);
  };
  for (;;) {
    if (answer_deadline - clock.monotonicMs() <= 0) return refuse(Error::ServerBusy);
    auto stream = net_compat::dialUnixSocketTo(path, answer_deadline);
    if (!stream) return refuse(stream.error());
    auto client = rpc_client::RpcClient::fromTcpStream(stream->release(), rpc_client::ReadBudget::millis(read_ms));
    if (!client) return refuse(client.error());
    client->exchange_deadline_ms = start + total_ms;
    const std::optional<Error> failed = call(*client);
    if (!failed || client->handshake_answered) return client;
    client->close();
    if (*failed != Error::ServerBusy) return refuse(*failed);
    if (clock.monotonicMs() + static_cast<std::int64_t>(backoff) >= answer_deadline) return refuse(Error::ServerBusy);
    clock.sleepMs(backoff);
    backoff = std::min<std::uint64_t>(backoff * 2, 250);
  }
}

}  // namespace

Result<rpc_client::RpcClient> callOwningDaemon(string_view home, shell_rpc::RefusalToken& reason_out,
                                               const OwningDaemonCall& call) {
  return reachOwningDaemon(home, reason_out, [&](const std::string& path, std::uint32_t total, std::uint32_t read) {
    return dialCalling(path, total, read, reason_out, call);
  });
}

Result<std::string> shellListFromOwningDaemon(string_view home, shell_rpc::RefusalToken& refusal) {
  std::string path = sockOf(home);
  auto client = KEL_TRY(rpc_client::RpcClient::connectEndpointWithin(
      rpc_client::Endpoint::unixPath(path), kReadOnlyMs, rpc_client::ReadBudget::millis(kReadOnlyMs)));
  KEL_TRY_VOID(client.setReadTimeout(kReadOnlyMs));
  auto reply = client.sendRequest(1, "{}");
  if (!reply) {
    Error e = readOnlyDaemonFailure(client, reply.error(), refusal);
    client.close();
    return fail(e);
  }
  client.close();
  // One parse serves both looks at the reply: a listing of many shells is
  // large.
  auto doc = session_state::json::parse(*reply);
  if (!doc) return fail(doc.error());
  if (auto text = shell_rpc::readShellListRefusal(*doc)) {
    if (text->named) {
      refusal.setNamed(*text->named);
    } else {
      refusal.set(text->slice());
    }
    return fail(Error::ShellListRefused);
  }
  KEL_TRY(shell_rpc::parseShellProbeOutcome(*doc, ""));
  return std::move(*reply);
}

std::string_view ownCommit() { return io_bridge::commitHash(); }

bool isThisBuild(string_view commit) { return !commit.empty() && commit == ownCommit(); }

Error readOnlyDaemonFailure(const rpc_client::RpcClient& client, Error error, shell_rpc::RefusalToken& refusal) {
  if (error == Error::Timeout) return Error::DaemonRpcTimeout;
  if ((error == Error::UnknownMethod || error == Error::MethodMismatch) && client.handshake_answered &&
      !isThisBuild(client.peerGitSha())) {
    refusal.set(client.peerGitSha());
    return Error::DaemonBuildSkew;
  }
  return error;
}

socket_witness::Silence observeDaemon(string_view home, std::int64_t waited_ms) {
  return socket_witness::observeHomeDaemon(home, waited_ms);
}

void refuseStoppedDaemon(string_view home, string_view op, bool relayed) {
  if (!relayed) return;
  socket_witness::Silence seen = observeDaemon(home, 0);
  if (!seen.stopped) return;
  silent_refusal::Refusal r;
  r.form = silent_refusal::Form::daemon_silent;
  r.subject = std::string(op);
  r.home = std::string(home);
  r.silence = std::move(seen);
  silent_refusal::fatal(r, true);
}

void tellIfUnanswered(string_view home, string_view op, Error e, std::int64_t asked_ms, bool relayed) {
  if (e != Error::Timeout && e != Error::DaemonRpcTimeout) return;
  tellUnanswered(observeDaemon(home, io_ctx::systemClock().monotonicMs() - asked_ms), op, relayed);
}

void tellUnanswered(const socket_witness::Silence& silence, string_view op, bool relayed) {
  silent_refusal::Refusal told;
  told.form = silent_refusal::Form::daemon_unanswered;
  told.subject = std::string(op);
  told.silence = silence;
  // Relayed, the pid and the resume are of this host: the line crosses as
  // its facts, after the "kel: " where the relaying kel looks for them.
  const std::string said = relayed ? "kel: " + silent_refusal::line(told, true) : silent_refusal::sentence(told);
  io_bridge::writeAll(STDERR_FILENO, said + "\n");
}

std::optional<std::string> daemonSocketSentence(string_view home) {
  auto free = socket_name::refuseForeign(sockOf(home));
  if (free) return std::nullopt;
  std::string said = free.error().sentence();
  if (said.empty()) return std::nullopt;
  said = terminalSafe(said);
  // A daemon still running lost its socket's name with what was put there:
  // no verb reaches it again, and no start replaces it while it runs.
  if (auto r = pid_registration::read(home, "kel.pid"); r && *r && !(*r)->stale && ::kill((*r)->pid, 0) == 0) {
    const std::string pid = std::to_string((*r)->pid);
    said += "; this home's daemon (pid " + pid + ") can no longer be reached at that name: stop it too (`kill " + pid +
            "`) before the retry, which starts a new one; the shells keep running";
  }
  return said;
}

std::string readOnlyDaemonFailureMessage(string_view home, string_view op, Error error, string_view refusal,
                                        const std::optional<name_refusal::Refusal>& named) {
  std::string o(op);
  // What lay at a name of the home, told by the daemon or met by the
  // ensure that would have started it, names that file and its remedy.
  if (named) return o + " failed: " + terminalSafe(named->sentence());
  if (error == Error::DaemonUnreachable) {
    if (auto at_socket = daemonSocketSentence(home)) {
      return "DaemonUnreachable: could not connect to this home's daemon for " + o + ": " + *at_socket;
    }
  }
  if (auto told = readOnlyDaemonRefusal(home, op, error, refusal)) return silent_refusal::sentence(*told);
  return (o + " failed: " + std::string(errorName(error)) + " " + terminalSafe(refusal));
}

std::optional<silent_refusal::Refusal> readOnlyDaemonRefusal(string_view home, string_view op, Error error,
                                                             string_view refusal) {
  using silent_refusal::Form;
  silent_refusal::Refusal r;
  r.subject = std::string(op);
  r.home = std::string(home);
  switch (error) {
    case Error::DaemonUnreachable:
      // A daemon that took the connection and never answered is told as
      // seen: a stopped one is resumed, not ensured.
      if (refusal == errorName(Error::Timeout)) {
        r.form = Form::daemon_silent;
        r.silence = observeDaemon(home, kAnswerWindowMs);
        return r;
      }
      r.form = Form::daemon_unreachable;
      r.detail = std::string(refusal);
      return r;
    case Error::DaemonRpcTimeout:
      r.form = Form::daemon_timeout;
      r.silence = observeDaemon(home, kReadOnlyMs);
      return r;
    case Error::DaemonBuildSkew:
      r.form = Form::daemon_build_skew;
      r.detail = std::string(refusal);
      return r;
    default: return std::nullopt;
  }
}

void fatalReadOnlyDaemonFailure(string_view home, string_view op, Error error,
                                const shell_rpc::RefusalToken& refusal, bool relayed) {
  if (refusal.named) cli_verbs::fatalIfNamed(std::string(op) + " failed: ", *refusal.named, relayed);
  // A socket's name told above is the home's file; every other failure of
  // the daemon road is told as its facts, which a relaying kel words for
  // the host it happened on.
  if (relayed && !refusal.named && !(error == Error::DaemonUnreachable && daemonSocketSentence(home))) {
    if (auto told = readOnlyDaemonRefusal(home, op, error, refusal.slice())) silent_refusal::fatal(*told, true);
  }
  command::fatal(readOnlyDaemonFailureMessage(home, op, error, refusal.slice(), refusal.named));
}

std::string daemonBusyMessage(string_view home, string_view name, bool shell_started) {
  std::string s = "DaemonBusy: this home's daemon at " + std::string(home) + "/kel.sock kept refusing '" +
                  terminalSafe(name) +
                  "' for 5000 ms because every RPC worker was busy (the pool holds KEL_DAEMON_RPC_POOL_MAX workers, "
                  "default 16); ";
  s += shell_started ? "the shell is running and its reservation is durable; retry once the daemon's workers free"
                     : "nothing was started; retry the create";
  if (s.size() > kBusyMax) return "DaemonBusy: this home's daemon kept every RPC worker busy (KEL_DAEMON_RPC_POOL_MAX); retry";
  return s;
}

std::string daemonBusyBeforeCreateMessage(string_view home) {
  std::string s = "DaemonBusy: this home's daemon at " + std::string(home) +
                  "/kel.sock kept every RPC worker busy past this command's deadline (the pool holds "
                  "KEL_DAEMON_RPC_POOL_MAX workers, default 16); nothing was started; retry";
  if (s.size() > kBusyMax) return "DaemonBusy: this home's daemon kept every RPC worker busy (KEL_DAEMON_RPC_POOL_MAX); nothing was started; retry";
  return s;
}

bool daemonStayedBusy(Error error) { return error == Error::ServerBusy || error == Error::DaemonBusy; }

std::string createBuildSkewMessage(string_view home, string_view name, string_view commit, const DaemonThere& there) {
  // A host's daemon is replaced there: `kel daemon --ensure` typed here
  // would replace this machine's and leave that host's as it is.
  const bool here = there.host.empty();
  const std::string h = terminalSafe(there.host);
  const std::string shown = (here ? std::string() : h + "/") + terminalSafe(name);
  const std::string whose = here ? "this home's daemon" : "the kel daemon on " + h;
  const std::string replace = here ? "Replace the daemon with 'kel daemon --ensure' from this binary"
                                   : "Replace the daemon: " + replaceDaemonThere(home, there.host, there.through);
  std::string s = "DaemonBuildSkew: " + whose + " is another build: nothing was started for '" + shown +
                  "'. The daemon answered at " + std::string(home) + "/kel.sock " + peerBuildClause(commit) +
                  ", and " + (here ? "this binary" : "the kel on " + h) + " is " + std::string(ownCommit()) +
                  ", which records a new shell through a method that daemon does not have. Starting one anyway would "
                  "leave a shell this home can never list, attach or kill. " + replace +
                  " -- the shells it serves are separate processes and survive the restart -- then create again. "
                  "Retrying this create against the same daemon cannot help";
  if (s.size() > kSkewMax) {
    if (!here) {
      return "DaemonBuildSkew: the kel daemon on " + h + " is another build and cannot record a new shell; nothing "
             "was started. Start it again from here: `kel up " + h + " --no-attach`, then create again";
    }
    return "DaemonBuildSkew: this home's daemon is another build and cannot record a new shell; nothing was started. "
           "Run 'kel daemon --ensure' from this binary, then create again";
  }
  return s;
}

std::string runningShellBuildSkewMessage(string_view home, string_view name, string_view commit,
                                         const DaemonThere& there) {
  const bool here = there.host.empty();
  const std::string h = terminalSafe(there.host);
  const std::string shown = (here ? std::string() : h + "/") + terminalSafe(name);
  const std::string whose = here ? "this home's daemon" : "the kel daemon on " + h;
  const std::string replace = here ? "replace the daemon with 'kel daemon --ensure' from this binary"
                                   : "replace the daemon (" + replaceDaemonThere(home, there.host, there.through) + ")";
  std::string s = "DaemonBuildSkew: " + whose + " is another build: shell '" + shown +
                  "' is running, but the daemon answered at " + std::string(home) + "/kel.sock " +
                  peerBuildClause(commit) + " and has no way to record it, and " +
                  (here ? "this binary" : "the kel on " + h) + " is " + std::string(ownCommit()) +
                  ". The shell is alive and its reservation is durable; " + replace +
                  " and its start sweep completes the row. Retrying this attach against the same daemon cannot help";
  if (s.size() > kSkewMax) {
    if (!here) {
      return "DaemonBuildSkew: the kel daemon on " + h + " is another build and cannot record the shell this attach "
             "started; start it again from here: `kel up " + h + " --no-attach`";
    }
    return "DaemonBuildSkew: this home's daemon is another build and cannot record the shell this attach started; "
           "run 'kel daemon --ensure' from this binary";
  }
  return s;
}

namespace {

std::string retiredLine(string_view home, string_view retired, bool read_roster) {
  string_view handle = retired;
  if (auto split = shell_identity::parseSplitBackingId(retired)) handle = split->handle;
  std::optional<std::string> successor;
  if (read_roster) {
    shell_rpc::RefusalToken own;
    if (auto roster = shellListFromOwningDaemon(home, own)) {
      if (auto names = shell_rpc::parseShellListNames(*roster, "")) {
        std::vector<std::string> kept;
        bool ok = true;
        for (auto& n : *names) {
          auto outcome = shell_rpc::parseShellProbeOutcome(*roster, n);
          if (!outcome) {
            ok = false;
            break;
          }
          using K = shell_rpc::ShellProbeOutcome::Kind;
          if (outcome->kind == K::present || outcome->kind == K::indeterminate) kept.push_back(n);
        }
        if (ok) successor = session_state::liveSuccessorForRetiredBacking(kept, retired);
      }
    }
  }
  // The names are the user's words and the daemon's: quoted escaped.
  const std::string shown_retired = terminalSafe(retired), shown_handle = terminalSafe(handle);
  const std::optional<std::string> shown_successor =
      successor ? std::optional<std::string>(terminalSafe(*successor)) : std::nullopt;
  std::string line = session_state::retiredSlotReoccupiedMessage(
      shown_retired, shown_handle,
      shown_successor ? std::optional<string_view>(*shown_successor) : std::nullopt);
  return line;
}

}  // namespace

std::string retiredSlotReoccupiedLine(string_view home, string_view retired) {
  return retiredLine(home, retired, true);
}

void fatalRetiredSlotReoccupied(string_view home, string_view retired) {
  command::fatal(retiredSlotReoccupiedLine(home, retired));
}

void refuseRetiredSlotReoccupied(string_view home, string_view retired, const attach_refusal::Report& report) {
  bool roster = report.channel != attach_refusal::Channel::native_active;
  report.generationEnded(retiredLine(home, retired, roster));
}

void fatalForeignHomeSchemaUpgrade(string_view home) {
  std::string machine = machine_name::homeMachineName(home);
  if (machine.empty()) machine = "the machine this home is on";
  auto verdict = daemon::schemaVerdict(home, daemon::SchemaAuthority::deployed);
  if (verdict && verdict->kind == daemon::SchemaVerdict::Kind::refuse) {
    command::fatal(session_state::foreignSchemaUpgradeMessage(machine, verdict->found, verdict->writes));
  }
  command::fatal("this home's daemon refused to start: the Kel that runs on " + machine + " owns " +
                 std::string(home) + " and its session state has not been upgraded. Start Kel on " + machine +
                 ", then reconnect");
}

std::string lineageRetiredSentence(string_view ref) { return "lineage retired: " + terminalSafe(ref); }
std::string staleShellHandleSentence(string_view ref) { return "stale shell handle: " + terminalSafe(ref); }
std::string shellExpectationMismatchSentence(string_view ref) {
  return "shell expectation mismatch: " + terminalSafe(ref) +
         " is live, but --expect-backing names another shell's backing";
}
void fatalLineageRetired(string_view ref) { command::fatal(lineageRetiredSentence(ref)); }
void fatalStaleShellHandle(string_view ref) { command::fatal(staleShellHandleSentence(ref)); }
std::string rawBackingIdSentence(string_view ref) {
  return "raw backing id requires --expect-backing: " + terminalSafe(ref);
}
void fatalRawBackingIdRequiresExpectation(string_view ref) { command::fatal(rawBackingIdSentence(ref)); }
void fatalShellExpectationMismatch(string_view ref) { command::fatal(shellExpectationMismatchSentence(ref)); }

// ---- shell reference resolution ----

Result<std::string> resolveShellReferenceFromDaemon(string_view home, const command::ShellReference& ref,
                                                    std::optional<string_view> expected,
                                                    shell_rpc::RefusalToken& refusal, bool answers) {
  KEL_ASSERT(ref.qualifier.empty());
  const string_view reference = ref.name;
  if (!answers) {
    Result<shell_rpc::ShellResolution> r = fail(Error::Unexpected);
    auto client = KEL_TRY(callOwningDaemon(home, refusal, [&](rpc_client::RpcClient& c) -> std::optional<Error> {
      if (auto t = c.setReadTimeout(kAnswerWindowMs); !t) return t.error();
      r = shell_rpc::shellResolve(c, reference, expected, &refusal);
      return r ? std::nullopt : std::optional<Error>(r.error());
    }));
    if (!r) return fail(readOnlyDaemonFailure(client, r.error(), refusal));
    // The daemon follows a backing's lineage to the generation that now
    // holds its handle; a verb that named one backing must not reach
    // another shell, so a successor in place of the expected backing is
    // the retired generation's refusal.
    if (expected && *expected != r->backing_id) return fail(Error::LineageRetiredSlotReoccupied);
    return std::move(r->backing_id);
  }
  Result<shell_rpc::ShellDispositionReply> r = fail(Error::Unexpected);
  auto client = KEL_TRY(callOwningDaemon(home, refusal, [&](rpc_client::RpcClient& c) -> std::optional<Error> {
    if (auto t = c.setReadTimeout(kAnswerWindowMs); !t) return t.error();
    r = shell_rpc::shellResolveDisposition(c, reference, expected, nullptr, &refusal);
    return r ? std::nullopt : std::optional<Error>(r.error());
  }));
  if (!r) return fail(readOnlyDaemonFailure(client, r.error(), refusal));
  std::optional<std::string> candidate;
  if (r->legacy) {
    candidate = r->legacy->backing_id;
  } else if (r->disposition == session_state::ShellDisposition::cold) {
    if (!expected && ref.kind == command::ShellReference::Kind::backing) {
      return fail(Error::RawBackingIdRequiresExpectation);
    }
    if (!r->backing_id) return fail(Error::InvalidShellResolveResponse);
    candidate = *r->backing_id;
  } else if (r->disposition == session_state::ShellDisposition::reserved) {
    return fail(Error::KillUnmaterializedReservation);
  } else if (r->legacy_refusal) {
    refusal.set(*r->legacy_refusal);
    return fail(shell_rpc::shellResolveErrorFromName(*r->legacy_refusal));
  } else {
    return fail(Error::InvalidShellResolveResponse);
  }
  if (expected && *expected != *candidate) return fail(Error::LineageRetiredSlotReoccupied);
  return std::move(*candidate);
}

Result<std::string> resolveShellReferenceFromDaemon(string_view home, string_view name,
                                                    std::optional<string_view> expected,
                                                    shell_rpc::RefusalToken& refusal, bool answers) {
  return resolveShellReferenceFromDaemon(home, command::shellReference(name), expected, refusal, answers);
}

}  // namespace kel::owning_daemon
