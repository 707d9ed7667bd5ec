// The create-attach run of a granted spawn:
// the TERM decision with its terminfo probe, the shell's birth claim, the
// fork of the session host, the materialization with the daemon, the
// shell_created announcement, and then attaching or returning detached.
#include "cli/attach_verb.h"

#include <cstdlib>
#include <string>

#include "agent/responsible.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "relay/client_metadata_storage.h"
#include "rpc/rpc_wire.h"
#include "session_host/snapshot_storage.h"
#include "session_host/term_process.h"
#include "session_host/term_runtime.h"
#include "state/epoch.h"
#include "state/lifecycle_transition.h"
#include "state/session_liveness.h"
#include "state/watch.h"

namespace kel::attach_verb {

using owning_daemon::connectOwningDaemon;

namespace {

using std::string_view;
using spawn_authority::Route;

constexpr auto kLog = log::scoped("libkel");
constexpr std::int64_t kTermProbeMs = 2000;
constexpr std::uint32_t kClaimMs = 5000;
constexpr std::string_view kDefaultTerm = "xterm-devivad";
constexpr std::string_view kFallbackTerm = "xterm-256color";

enum class Lookup : std::uint8_t { ready, missing, unknown };

Lookup lookupOf(string_view w) {
  if (w == "ready") return Lookup::ready;
  if (w == "missing") return Lookup::missing;
  return Lookup::unknown;
}

// The lookup script: the requested name arrives as "$1", never inside the
// script text, and reaches infocmp after "--".
constexpr std::string_view kProbeScript =
    "kel_pid=; kel_reply=unknown\n"
    "kel_stop() { [ -n \"$kel_pid\" ] && kill -9 \"$kel_pid\" 2>/dev/null; wait \"$kel_pid\" 2>/dev/null; exit 1; }\n"
    "trap kel_stop HUP INT TERM\n"
    "kel_lookup() {\n"
    "  kel_reply=unknown\n"
    "  if command -v tput >/dev/null 2>&1; then\n"
    "    TERM=\"$1\" tput longname >/dev/null 2>&1 & kel_pid=$!; wait \"$kel_pid\"; kel_rc=$?; kel_pid=\n"
    "    case $kel_rc in 0) kel_reply=ready; return;; 3) kel_reply=missing; return;; 4) ;; *) return;; esac\n"
    "  fi\n"
    "  if command -v infocmp >/dev/null 2>&1; then\n"
    "    infocmp -- \"$1\" >/dev/null 2>&1 & kel_pid=$!; wait \"$kel_pid\"; kel_rc=$?; kel_pid=\n"
    "    case $kel_rc in 0) kel_reply=ready;; 1) kel_reply=missing;; *) kel_reply=unknown;; esac\n"
    "  fi\n"
    "}\n"
    "kel_lookup \"$1\"; kel_selected=$kel_reply\n"
    "kel_lookup xterm-256color; kel_fallback=$kel_reply\n"
    "printf '\\nKEL_TERM_LOOKUP=%s,%s\\n' \"$kel_selected\" \"$kel_fallback\"\n";

struct TermPair {
  Lookup selected = Lookup::unknown;
  Lookup fallback = Lookup::unknown;
  bool timed_out = false;
};

Result<TermPair> probeTerm(string_view name, std::int64_t deadline_ms) {
  auto env = KEL_TRY(io_ctx::getEnvMap());
  if (!env.contains("TERMINFO")) {
    if (auto home = env.find("HOME"); home != env.end()) env["TERMINFO"] = home->second + "/.terminfo";
  }
  std::string arg(name);
  auto run = term_process::runWith(kProbeScript, env, deadline_ms, std::span<const std::string>(&arg, 1));
  TermPair pair;
  if (!run) {
    if (run.error() == Error::NoBudget || run.error() == Error::Deadline) {
      pair.timed_out = true;
      return pair;
    }
    return fail(run.error());
  }
  if (run->status != 0) return pair;
  string_view out = run->output();
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    string_view line = out.substr(0, nl);
    out = nl == string_view::npos ? string_view{} : out.substr(nl + 1);
    constexpr string_view kMarker = "KEL_TERM_LOOKUP=";
    if (!line.starts_with(kMarker)) continue;
    line.remove_prefix(kMarker.size());
    std::size_t comma = line.find(',');
    if (comma == string_view::npos || line.find(',', comma + 1) != string_view::npos) continue;
    pair.selected = lookupOf(line.substr(0, comma));
    pair.fallback = lookupOf(line.substr(comma + 1));
  }
  return pair;
}

struct TermOutcome {
  enum class Kind : std::uint8_t { ready, fallback, unverified_choice, readiness_failure };
  Kind kind = Kind::ready;
  std::string effective;
  std::string reason;  // the notice's reason, for every kind but ready
};

TermOutcome decideTerm(string_view requested, const TermPair& p) {
  using K = TermOutcome::Kind;
  auto fallback = [](string_view reason) { return TermOutcome{K::fallback, std::string(kFallbackTerm), std::string(reason)}; };
  const TermOutcome all_missing{K::readiness_failure, {}, "selected and xterm-256color entries unavailable; repair and retry this creation"};
  switch (p.selected) {
    case Lookup::ready: return {K::ready, std::string(requested), {}};
    case Lookup::missing:
      if (p.fallback == Lookup::missing) return all_missing;
      return fallback(p.fallback == Lookup::ready ? "entry unavailable" : "lookup unverified");
    case Lookup::unknown:
      if (requested == kDefaultTerm) {
        if (p.fallback == Lookup::missing) return all_missing;
        return fallback(p.timed_out ? "lookup timed out" : "lookup unverified");
      }
      return {K::unverified_choice, std::string(requested), "explicit choice could not be checked"};
  }
  return {K::unverified_choice, std::string(requested), "explicit choice could not be checked"};
}

// The clients-v1 root the host keeps attached clients' metadata under,
// created or verified before the host starts; the host reopens it itself,
// so the handle is closed at once.
Result<void> provisionClientMetadata(string_view home, string_view socket_dir, string_view ns) {
  auto root = client_metadata_storage::provision(home, socket_dir, ns);
  if (!root) return fail(root.error());
  return {};
}

Result<bool> createSpawnsBacking(string_view home, string_view backing) {
  auto p = session_liveness::probeBackingBy(home, backing, session_liveness::kProbeConfig);
  if (!p) {
    kLog.warn("create-path spawn probe failed backing={} err={}", backing, errorName(p.error()));
    return fail(p.error());
  }
  return *p != session_state::BackingSocketPresence::reachable;
}

// Chooses and binds the new shell's TERM; only a spawn that creates the
// backing does this work.
Result<void> resolveAndBindTerm(CreateContext& ctx) {
  if (!KEL_TRY(createSpawnsBacking(ctx.home, ctx.backing))) return {};
  const std::int64_t deadline = posix_compat::monotonicMs() + kTermProbeMs;
  auto captured = term_runtime::frozenTerm(ctx.daemon->command);
  std::string requested;
  if (captured) {
    requested = *captured;
  } else if (ctx.term_preference) {
    requested = *ctx.term_preference;
  } else if (auto t = io_bridge::env(env_vars::Var::TERM); t && isSafeTerm(*t)) {
    requested = std::string(*t);
  }
  if (requested.empty()) requested = std::string(kDefaultTerm);
  if (!isSafeTerm(requested)) return fail(Error::UnsafeTerm);
  TermPair pair = KEL_TRY(probeTerm(requested, deadline));
  TermOutcome outcome = decideTerm(requested, pair);
  if (captured) {
    using K = TermOutcome::Kind;
    if (ctx.term_preference) {
      if (pair.selected == Lookup::ready) outcome = {K::ready, requested, {}};
      else if (pair.selected == Lookup::missing)
        outcome = {K::readiness_failure, {}, "captured TERM is unavailable; restore its entry and retry this same creation"};
      else outcome = {K::unverified_choice, requested, "explicit choice could not be checked"};
    } else {
      outcome = pair.selected == Lookup::ready ? TermOutcome{K::ready, requested, {}}
                                               : TermOutcome{K::unverified_choice, requested, "explicit choice could not be checked"};
    }
  }
  if (!KEL_TRY(createSpawnsBacking(ctx.home, ctx.backing))) return {};
  if (outcome.kind != TermOutcome::Kind::ready) {
    std::string effective = outcome.kind == TermOutcome::Kind::readiness_failure ? "unavailable" : outcome.effective;
    std::string notice = "TERM requested=" + requested + " effective=" + effective + ": " + outcome.reason +
                         ". Install the entry or choose another TERM in Settings/config. Settings is unchanged.";
    if (notice.size() > 1024) notice.resize(1024);
    io_bridge::writeAll(2, "kel: " + notice + "\n");
  }
  if (outcome.kind == TermOutcome::Kind::readiness_failure) return fail(Error::CreationUnavailable);
  if (::setenv(std::string(env_vars::name(env_vars::Var::TERM)).c_str(), outcome.effective.c_str(), 1) != 0) return fail(Error::EnvironmentUnavailable);
  if (!io_bridge::env(env_vars::Var::TERMINFO)) {
    if (auto home = io_bridge::env(env_vars::Var::HOME)) {
      std::string ti = std::string(*home) + "/.terminfo";
      if (::setenv(std::string(env_vars::name(env_vars::Var::TERMINFO)).c_str(), ti.c_str(), 1) != 0) return fail(Error::EnvironmentUnavailable);
    }
  }
  return {};
}

std::string_view routeName(Route r) {
  switch (r) {
    case Route::ordinary_create: return "ordinary_create";
    case Route::successor_completion: return "successor_completion";
    case Route::cold_successor: return "cold_successor";
    case Route::legacy_unmanaged: return "legacy_unmanaged";
  }
  return "ordinary_create";
}

std::string_view verdictName(std::uint8_t v) {
  switch (static_cast<session_state::ReleaseTokenVerdict>(v)) {
    case session_state::ReleaseTokenVerdict::match: return "match";
    case session_state::ReleaseTokenVerdict::mismatch: return "mismatch";
    case session_state::ReleaseTokenVerdict::absent: return "absent";
  }
  return "absent";
}

// The daemon relays a claim to the home agent; without one running, the
// relay fails on the route's dial and nothing was claimed or started.
// The error a reply names, if it is one.
std::optional<std::string> replyError(string_view reply) {
  auto tree = shell_rpc::readReply(reply);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return std::nullopt;
  const auto* e = tree->root().find("error");
  if (!e || e->kind != strict_json::Value::Kind::String) return std::nullopt;
  return std::string(e->text);
}

bool homeAgentAbsent(string_view reply) {
  const auto e = replyError(reply);
  return e && (*e == errorName(Error::FileNotFound) || *e == errorName(Error::ConnectionRefused));
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The claimed host started nothing (it failed before its fork, or it ended
// with its shell torn down): the claim is handed back as no effect on a new
// connection, with the refused agent grant when there is one, so the birth
// is not left starting and the next attach of this identity claims it
// again. Only the daemon's start_failed answer proves that nothing runs; a
// refusal it acknowledged is not printed again. `refused` is what stopped
// the start, the run's failure once the daemon took the claim back.
Result<void> reportNoEffect(CreateContext& ctx, spawn_authority::Payload& p, string_view epoch, CreateStage& stage,
                            Error refused) {
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnixAnswered(std::string(ctx.home) + "/kel.sock", kClaimMs,
                                                                  kClaimMs, rpc_client::ReadBudget::millis(kClaimMs)));
  client.shell_rpc_ms = kClaimMs;
  shell_birth::ClaimCommand command;
  command.kind = shell_birth::ClaimCommand::Kind::no_effect;
  command.identity = {p.backing_id, std::string(epoch)};
  command.claim = *p.claim;
  command.refusal = ctx.birth_request->refusal;
  auto reply = client.shellBirthClaim(command);
  const bool refusals_supported = client.birth_refusal_supported;
  client.close();
  if (!reply) return fail(reply.error());
  const auto* observed = std::get_if<shell_birth::ClaimReply::Observed>(&reply->outcome);
  if (!observed || observed->envelope.reason != shell_birth_protocol::Reason::start_failed) {
    return fail(Error::ShellBirthNoEffectUnacknowledged);
  }
  p.possible_effect = false;
  ctx.birth_request->refusal_delivered = ctx.birth_request->refusal.has_value() && refusals_supported;
  stage = CreateStage::ensure_session;
  return fail(refused);
}

// A refused agent grant the daemon was not told about is the user's to see.
void printUndeliveredRefusal(const agent_binding::BirthRequest& birth) {
  if (!birth.refusal || birth.refusal_delivered) return;
  io_bridge::writeAll(2, agent_grant::refusalLine(*birth.refusal) + "\n");
}

// Claims the birth and forks the host; the error is the stage's.
Result<void> spawnUnderGrant(CreateContext& ctx, spawn_authority::Payload& p, CreateStage& stage) {
  stage = CreateStage::ensure_session;
  kLog.info("spawn authorized backing={} route={} token={}", p.backing_id, routeName(p.route), verdictName(p.token));
  if (p.consumed.exchange(true)) {
    stage = CreateStage::spawn_outcome_unknown;
    return fail(Error::ShellBirthMaterializing);
  }
  if (p.route == Route::legacy_unmanaged) return ctx.daemon->ensureSession();
  std::string epoch = KEL_TRY_DROP_PATH(epoch::readStamp(ctx.home));
  auto client = KEL_TRY(rpc_client::RpcClient::connectUnixAnswered(std::string(ctx.home) + "/kel.sock", kClaimMs, kClaimMs,
                                                                  rpc_client::ReadBudget::millis(kClaimMs)));
  p.possible_effect = true;
  stage = CreateStage::spawn_outcome_unknown;
  KEL_TRY_VOID(client.setReadTimeout(kClaimMs));
  if (!client.shell_birth_supported) {
    p.possible_effect = false;
    stage = CreateStage::ensure_session;
    return fail(Error::UnsupportedShellBirth);
  }
  shell_birth::ClaimCommand claim;
  claim.kind = shell_birth::ClaimCommand::Kind::claim;
  claim.identity = {p.backing_id, epoch};
  claim.agent_opt_out = ctx.birth_request->standing == agent_binding::Standing::denied;
  std::string body = rpc_client::writeClaimRequest(claim, p.release_token);
  auto raw = client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_birth), body);
  wipe(body);
  if (!raw) return fail(raw.error());
  client.close();
  if (replyError(*raw) == errorName(Error::LocalAdmissionCapacity)) {
    // The home broker refused the claim's connection before reading it:
    // nothing was claimed, so nothing is started.
    p.possible_effect = false;
    stage = CreateStage::ensure_session;
    return fail(Error::LocalAdmissionCapacity);
  }
  if (homeAgentAbsent(*raw)) {
    // No home agent took part: the host is started unclaimed, and the
    // daemon accepts its materialization once the host answers.
    stage = CreateStage::spawn_outcome_unknown;
    auto started = ctx.daemon->ensureSession();
    // Nothing claimed and nothing running: the outcome is known.
    if (!started && ctx.daemon->started_nothing) stage = CreateStage::ensure_session;
    return started;
  }
  auto reply = KEL_TRY(rpc_client::readClaimReply(*raw));
  if (auto* claimed = std::get_if<shell_birth::ClaimReply::Claimed>(&reply.outcome)) {
    p.claim = claimed->claim;
    auto started = ctx.daemon->ensureSession();
    if (started || !ctx.daemon->started_nothing) return started;
    return reportNoEffect(ctx, p, epoch, stage, started.error());
  }
  if (auto* observed = std::get_if<shell_birth::ClaimReply::Observed>(&reply.outcome)) {
    using S = shell_birth_protocol::State;
    switch (observed->envelope.state) {
      case S::materializing: return fail(Error::ShellBirthMaterializing);
      case S::adopted: p.possible_effect = false; return {};
      default:
        p.possible_effect = false;
        stage = CreateStage::ensure_session;
        return fail(Error::HomeAgentUnavailable);
    }
  }
  if (auto* failed = std::get_if<shell_birth::ClaimReply::Failed>(&reply.outcome)) {
    kLog.warn("birth claim refused backing={} cause={}", p.backing_id, failed->text);
    if (failed->text == errorName(Error::StateDurabilityUnknown)) return fail(Error::ShellBirthMaterializing);
    p.possible_effect = false;
    stage = CreateStage::ensure_session;
    return fail(Error::ShellBirthRefused);
  }
  return fail(Error::ShellBirthRefused);
}

std::string claimJson(const std::array<std::uint8_t, 16>& claim) {
  std::string out = "[";
  for (std::size_t i = 0; i < claim.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(claim[i]);
  }
  return out + "]";
}

Result<void> submitShellMaterialization(CreateContext& ctx, const spawn_authority::Payload& p) {
  std::string epoch = KEL_TRY_DROP_PATH(epoch::readStamp(ctx.home));
  shell_rpc::RefusalToken reason;
  auto client = KEL_TRY(connectOwningDaemon(ctx.home, reason));
  std::string body = "{\"backing_id\":\"";
  rpc_client::appendJsonEscaped(body, p.backing_id);
  body += "\"";
  if (p.release_token) {
    body += ",\"release_token\":\"";
    p.release_token->appendJsonString(body);
    body += "\"";
  }
  body += ",\"creation_epoch\":\"";
  rpc_client::appendJsonEscaped(body, epoch);
  body += "\"";
  if (p.claim) body += ",\"birth_claim\":" + claimJson(*p.claim);
  body += "}";
  auto reply = client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_materialize), body);
  wipe(body);
  if (!reply) return fail(reply.error());
  client.close();
  auto tree = KEL_TRY(shell_rpc::readReply(*reply));
  if (tree.root().kind != strict_json::Value::Kind::Object) return fail(Error::RpcError);
  if (const auto* e = tree.root().find("error")) {
    Error err = Error::RpcError;
    if (e->kind == strict_json::Value::Kind::String) {
      for (Error known : {Error::ShellSlotNotFound, Error::ShellSlotReleaseTokenMismatch,
                          Error::ShellMaterializeEpochChanged, Error::ShellMaterializeUnproven, Error::InvalidShellSlot}) {
        if (e->text == errorName(known)) err = known;
      }
    }
    kLog.warn("materialize refused backing={} err={} token={}", p.backing_id, errorName(err), verdictName(p.token));
    return fail(err);
  }
  if (!tree.root().find("ok")) return fail(Error::RpcError);
  // Announce the new shell; the watch hub is best effort.
  auto report = session_liveness::reportSocket(ctx.home, p.backing_id, ctx.daemon->socket_path,
                                               session_liveness::kProbeConfig);
  if (!report) {
    kLog.warn("watch creation probe failed backing={} err={}", p.backing_id, errorName(report.error()));
    return {};
  }
  auto meta = session_liveness::shellMetaFromSessionEntry(*report);
  if (!meta || !*meta) {
    // A task that ended at once answers no probe: nothing for the watch hub.
    kLog.info("watch creation skipped: backing did not answer probe backing={}", p.backing_id);
    return {};
  }
  watch::publishBestEffort(ctx.daemon->cfg->socket_dir, watch::ShellCreated{**meta, std::nullopt});
  return {};
}

CreateAttachPolicy policyOf(const CreateContext& ctx, Route route) {
  CreateAttachPolicy policy;
  policy.home = ctx.home;
  policy.socket_dir = ctx.daemon->cfg->socket_dir;
  policy.attach_name = ctx.backing;
  policy.session_name = ctx.daemon->session_name;
  policy.mode = ctx.detached                        ? CreateAttachMode::detached
                : route == Route::legacy_unmanaged ? CreateAttachMode::legacy_interactive
                                                   : CreateAttachMode::managed_interactive;
  policy.expectation_held = ctx.expectation_held;
  return policy;
}

// A create another party performs: the authority is spent on it as on a
// fork of our own, and what the party left behind decides whether this
// client joins. False for a detached receipt (the attach is done); every
// other ending exits.
bool joinDelegatedCreate(CreateContext& ctx, spawn_authority::Payload& p) {
  if (p.consumed.exchange(true)) renderCreateFailure(ctx, CreateStage::spawn_outcome_unknown, Error::ShellBirthMaterializing);
  auto report = ctx.delegate->mint(app_delegate::MintRequest{ctx.home, p.backing_id, ctx.daemon->session_name});
  if (!report) renderCreateFailure(ctx, CreateStage::ensure_session, report.error());
  const CreateAttachPolicy policy = policyOf(ctx, p.route);
  auto settled = settleDelegatedProbe(policy, observeDelegatedCreate(policy, *report));
  if (auto* end = std::get_if<CreateTerminal>(&settled.value)) {
    renderCreateTerminal(ctx, *end);
    return false;
  }
  return true;
}

}  // namespace

bool isSafeTerm(string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name) {
    if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

void runCreateAttach(CreateContext& ctx) {
  auto* payload = std::get<spawn_authority::Payload*>(ctx.grant->value);
  CreateStage stage = CreateStage::ensure;
  auto failWith = [&](CreateStage s, Error e) { renderCreateFailure(ctx, s, e); };

  if (auto pre = refuseCreateAgainstForeignBuild(ctx.home, ctx.materialize_reason); !pre) {
    failWith(CreateStage::preflight, pre.error());
  }
  if (auto term = resolveAndBindTerm(ctx); !term) failWith(CreateStage::ensure, term.error());

  Result<void> spawned;
  {
    // From here until the host is up a SIGTERM only sets the flag: the
    // claim and the fork are not abandoned half way.
    SigtermTakeover takeover;
    // The snapshot storage the host persists into; without it the host runs on.
    std::string ns = snapshot_storage::declaredNamespace();
    if (!ns.empty()) {
      if (auto clients = provisionClientMetadata(ctx.home, ctx.daemon->cfg->socket_dir, ns); !clients) {
        kLog.warn("client_metadata error={}", errorName(clients.error()));
      }
      if (auto dir = snapshot_storage::provision(ctx.home, ctx.daemon->cfg->socket_dir, ns)) {
        ctx.cfg->snapshot_dir = *dir;
      } else {
        kLog.warn("snapshot storage unavailable session={} err={}", ctx.backing, errorName(dir.error()));
      }
    }
    // The host is born of no known responsible process on this platform;
    // the fork carries the record into it.
    responsible::recordBirth(responsible::Responsible{});
    if (ctx.delegate) {
      if (!joinDelegatedCreate(ctx, *payload)) {
        if (ctx.cold_successor) {
          lifecycle_transition::recordBackingBelief(ctx.home, lifecycle_transition::Local{}, ctx.backing,
                                                    lifecycle_transition::Belief::live);
        }
        return;
      }
    } else {
      spawned = spawnUnderGrant(ctx, *payload, stage);
    }
  }
  if (!spawned) {
    printUndeliveredRefusal(*ctx.birth_request);
    failWith(stage, spawned.error());
  }

  if (payload->route != Route::legacy_unmanaged) {
    if (auto m = submitShellMaterialization(ctx, *payload); !m) {
      Error e = m.error();
      bool reclaim = e == Error::ShellSlotNotFound || e == Error::ShellSlotReleaseTokenMismatch ||
                     e == Error::ShellMaterializeEpochChanged || e == Error::ShellMaterializeUnproven ||
                     e == Error::InvalidShellSlot;
      // A host another party started is theirs to end.
      if (reclaim && !ctx.delegate) {
        auto killed = session_liveness::killSessionWithConfig(ctx.daemon->cfg->socket_dir, ctx.backing, 1000);
        if (killed) kLog.warn("refused backing reclaimed backing={} cause={}", ctx.backing, errorName(e));
        else
          kLog.warn("refused backing not reclaimed backing={} cause={} err={}", ctx.backing, errorName(e),
                    errorName(killed.error()));
      }
      failWith(CreateStage::materialize, e);
    }
  }
  if (ctx.detached) return;

  auto result = attachInteractive(*ctx.daemon, ctx.caps, ctx.view, ctx.notice, ctx.started_ns);
  if (auto* connected = std::get_if<host_record::ClientResult>(&result.value)) {
    const std::int64_t ended_ms = posix_compat::monotonicMs();
    if (ctx.cold_successor) {
      lifecycle_transition::recordBackingBelief(ctx.home, lifecycle_transition::Local{}, ctx.backing,
                                                lifecycle_transition::Belief::live);
    }
    exitForAttachEnd(*connected, ended_ms, ctx.attach_name, *ctx.daemon, ctx.report);
    return;
  }
  if (auto* miss = std::get_if<FirstConnectFailure>(&result.value)) {
    // The host this run started may be gone already: a task that exits at
    // once leaves its death (clean or not) in the journal before the client
    // connects, and that death is how the create ended. Whether the ensure
    // joined a session it did not start is not known here, so an unmanaged
    // miss waits for a death too.
    renderCreateTerminal(ctx, settleFirstConnect(policyOf(ctx, payload->route), *miss, false));
    return;
  }
  command::fatalFailed("attach", std::get<Error>(result.value));
}

}  // namespace kel::attach_verb
