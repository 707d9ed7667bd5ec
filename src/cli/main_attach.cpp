// The attach driver of the local road (declared in cli/main_attach.h): the
// environment intake, target resolution through the owning daemon, spawn
// authority, then either the create-attach run or a direct connect, and the
// ending of every way an attach stops.
#include "cli/main_attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "agent/agent_binding.h"
#include "agent/agent_socket.h"
#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/main_create.h"
#include "cli/main_daemon.h"
#include "cli/main_native.h"
#include "cli/main_spawn.h"
#include "daemon/release_token.h"
#include "doctor/host_services.h"
#include "program/program_resume_switch.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/release_authority.h"
#include "session_host/signal.h"
#include "session_host/socket.h"
#include "session_host/util.h"
#include "state/epoch.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::main {

namespace {

using std::string_view;
using session_state::ShellDisposition;

constexpr auto kLog = log::scoped("libkel");

// What a spawned backing continues and why it starts again, from its slot
// in the home's state: the backing it is resurrected from with the creation
// epoch recorded for that one (empty when none was recorded, which no
// retained key matches), and the restart cause. No predecessor and an
// unknown cause for a fresh backing, and when the state or the epoch stamp
// cannot be read.
struct Resurrection {
  std::optional<agent_retained::Predecessor> predecessor;
  host_loop::RestartCause cause = host_loop::RestartCause::unknown;
};

Resurrection readResurrection(string_view home, string_view backing) {
  Resurrection r;
  auto state = session_state::readDaemonState(home);
  if (!state) {
    kLog.warn("restart cause unavailable session={} err={}", backing, errorName(state.error()));
    return r;
  }
  const auto slot = std::ranges::find_if(state->shell_slots, [&](const session_state::ShellSlot& s) {
    return s.backing_id == backing && s.resurrected_from.has_value();
  });
  if (slot == state->shell_slots.end()) return r;
  r.predecessor = agent_retained::Predecessor{*slot->resurrected_from, {}};
  if (slot->predecessor_epoch.tag == session_state::PredecessorEpoch::Tag::known) {
    r.predecessor->boot_epoch = slot->predecessor_epoch.known;
  }
  auto stamp = epoch::readStamp(home);
  if (!stamp) {
    kLog.warn("restart cause unavailable session={} err={}", backing, errorName(stamp.error()));
    return r;
  }
  r.cause = restartCauseOf(*slot, *stamp);
  return r;
}

std::int64_t nowNs() { return io_ctx::monotonicNowNs(); }

// ---- environment intake ----

struct Intake {
  std::optional<std::string> term_preference;
  std::optional<std::string> mint_forwards;
  std::optional<AttachCaps> caps;
  program_resume_switch::Switch program_resume = program_resume_switch::Switch::on;
};

Result<void> drop(std::initializer_list<env_vars::Var> vars) {
  std::vector<string_view> names;
  for (auto v : vars) names.push_back(env_vars::name(v));
  return io_ctx::dropEnvironNames(names);
}

// An unsigned 32-bit decimal with '_' allowed between digits; 0 otherwise.
std::uint32_t budgetBytes(std::optional<string_view> text) {
  if (!text || text->empty() || text->front() == '_' || text->back() == '_') return 0;
  std::uint64_t v = 0;
  for (char c : *text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 4294967295ULL) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<AttachCaps> capsFrom(std::optional<string_view> list, std::optional<string_view> budget) {
  AttachCaps caps;
  for (string_view rest = list.value_or(""); ;) {
    std::size_t comma = rest.find(',');
    string_view token = rest.substr(0, comma);
    if (token == "history-apc-v1") caps.history_apc = true;
    if (token == "operator-presence-v1") caps.operator_presence = true;
    if (comma == string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!caps.history_apc && !caps.operator_presence) return std::nullopt;
  caps.history_budget_bytes = budgetBytes(budget);
  return caps;
}

Intake takeEnvironment(string_view home) {
  Intake in;
  using V = env_vars::Var;
  auto copy = [](V v) -> std::optional<std::string> {
    auto e = io_bridge::env(v);
    return e ? std::optional<std::string>(std::string(*e)) : std::nullopt;
  };
  in.term_preference = copy(V::KEL_TERM_PREFERENCE);
  if (auto r = drop({V::KEL_TERM_PREFERENCE, V::KEL_BUNDLE_TERMINFO}); !r) {
    command::fatal("capturing terminal preference: " + std::string(errorName(r.error())));
  }
  in.mint_forwards = copy(V::kel_mint_forwards);
  if (auto r = drop({V::kel_mint_forwards}); !r) {
    command::fatal("capturing mint forward names: " + std::string(errorName(r.error())));
  }
  signal::ignoreSigpipe();
  if (auto r = drop({V::DIRENV_DIR, V::DIRENV_DIFF, V::DIRENV_WATCHES, V::DIRENV_FILE, V::BASH_ENV}); !r) {
    command::fatalFailed("dropping the direnv session", r.error());
  }
  in.caps = capsFrom(io_bridge::env(V::KEL_ATTACH_CAPS), io_bridge::env(V::KEL_ATTACH_HISTORY_BUDGET));
  if (auto r = drop({V::KEL_ATTACH_CAPS, V::KEL_ATTACH_HISTORY_BUDGET}); !r) {
    command::fatalFailed("reading the attach caps", r.error());
  }
  // The caller's word wins; without one the device's switch file decides.
  in.program_resume = program_resume_switch::resolveForDaemonAttach(home);
  return in;
}

// Whether a session name the prefix made is spelled as a shell id: "s0",
// "s<n>" without a leading zero, or a backing id (the whole text, slashes
// and all).
bool isShellIdSpelling(string_view s) {
  if (shell_identity::parseSplitBackingId(s)) return true;
  if (s == "s0") return true;
  return s.size() >= 2 && s[0] == 's' && s[1] != '0' && shell_identity::parseDurableShellOrdinal(s).has_value();
}

void refuseSessionPrefixOverShellIds(string_view handle, const command::AttachRequest& r) {
  string_view prefix = socket::getSeshPrefix();
  if (prefix.empty()) return;
  std::string prefixed = std::string(prefix) + std::string(handle);
  if (prefixed.size() >= 4096) prefixed = std::string(handle);
  if (r.expect_backing.backingId() || r.reference->identified() || isShellIdSpelling(prefixed)) {
    command::fatal("DOD_SESSION_PREFIX '" + std::string(prefix) + "' would make this attach's session '" + prefixed +
                   "', not the shell '" + std::string(handle) +
                   "' it names; a Kel shell id is never rewritten by a session prefix. Unset DOD_SESSION_PREFIX "
                   "and attach again; nothing was started");
  }
}

// ---- release tokens ----

// The token an attach carries, from an inherited pipe or claimed from the
// home's transfer store; null without one. The bytes never reach a log.
release_authority::ReleaseAuthority* readReleaseToken(string_view home, const command::AttachRequest& r) {
  using K = command::ReleaseTokenSource::Kind;
  if (r.release_token.kind == K::none) return nullptr;
  release_token::Request q;
  if (r.release_token.kind == K::fd) {
    q.source.kind = release_token::Source::Kind::fd;
    q.source.fd = r.release_token.fd;
  } else {
    q.source.kind = release_token::Source::Kind::file;
    q.source.file.bytes = r.release_token.file.bytes;
  }
  q.handle = r.handle;
  q.expect_backing = r.expect_backing.backingId();
  std::vector<string_view> replay;
  if (r.replay_args) {
    replay.assign(r.replay_args->begin(), r.replay_args->end());
    q.replay_args = replay;
  }
  q.handle_index = r.handle_index;
  q.no_create = r.no_create;
  auto resolved = release_token::resolve(q, home);
  if (!resolved) command::fatal("attach release token refused: " + std::string(errorName(resolved.error())));
  release_authority::ReleaseAuthority* held = resolved->authority;
  resolved->authority = nullptr;
  return held;
}

// ---- the connect road ----

[[noreturn]] void refuseGone(string_view name, const attach_refusal::Report& report) {
  report.noLongerAccepts(name, attach_refusal::GoneProof::probe_refused);
}

void requireNoCreateBacking(string_view home, const cfg::Cfg& cfg, string_view name, bool expectation_held,
                            const attach_refusal::Report& report) {
  auto d = noCreateBackingDecision(home, name, expectation_held);
  if (!d) {
    if (d.error() == Error::ShellSlotNotFound) {
      exitIfJournaledDeathBeforeConnect(cfg.socket_dir, name, report);
      report.unresolvableIdentity(name);
    }
    fatalNoCreateBackingProbe(d.error(), name, report);
  }
  switch (*d) {
    case NoCreateAttachDecision::proceed: return;
    case NoCreateAttachDecision::gone: refuseGone(name, report);
    case NoCreateAttachDecision::absent:
      exitIfJournaledDeathBeforeConnect(cfg.socket_dir, name, report);
      report.noSocketPath(name);
  }
}

void connectDirectly(string_view home, const command::AttachRequest& r, host_record::Record& d, string_view name,
                     string_view attach_name, const Intake& in, std::int64_t started_ns, const attach_refusal::Report& report) {
  if (r.native_channel) {
    nativeAttach(d, in.caps, r.native_size,
                 r.presentation_view ? std::optional<string_view>(r.presentation_view->text()) : std::nullopt,
                 r.native_active, report);
    return;
  }
  auto result = attachInteractive(d, in.caps,
                                  r.presentation_view ? std::optional<string_view>(r.presentation_view->text())
                                                      : std::nullopt,
                                  std::nullopt, started_ns);
  if (auto* connected = std::get_if<host_record::ClientResult>(&result.value)) {
    exitForAttachEnd(*connected, posix_compat::monotonicMs(), attach_name, d.socket_path, report);
    return;
  }
  if (auto* miss = std::get_if<FirstConnectFailure>(&result.value)) {
    if (*miss == FirstConnectFailure::refused) {
      if (auto rec = session_liveness::recordAttachRefused(home, name); !rec) {
        command::fatalFailed("backing proof", rec.error());
      }
      report.noLongerAccepts(attach_name, attach_refusal::GoneProof::connect_refused);
    }
    if (report.journalsAtConnect()) exitIfJournaledDeathAtConnect(d.cfg->socket_dir, name, report);
    auto p = observeNoCreateBacking(home, name, r.expect_backing.backingId().has_value());
    if (!p) fatalNoCreateBackingProbe(p.error(), name, report);
    if (*p == NoCreateSocketProbe::connection_refused) refuseGone(attach_name, report);
    report.noDeathProof(attach_name);
  }
  command::fatalFailed("attach", std::get<Error>(result.value));
}

}  // namespace

host_loop::RestartCause restartCauseOf(const session_state::ShellSlot& slot, std::string_view stamp) {
  using host_loop::RestartCause;
  if (!slot.resurrected_from || !slot.creation_epoch || !epoch::sameEpoch(*slot.creation_epoch, stamp)) {
    return RestartCause::unknown;
  }
  if (slot.predecessor_epoch.tag != session_state::PredecessorEpoch::Tag::known) return RestartCause::unknown;
  const std::string_view predecessor = slot.predecessor_epoch.known;
  if (predecessor.empty() || epoch::isLegacyBootTimeStamp(epoch::bootPart(predecessor))) return RestartCause::unknown;
  return epoch::sameEpoch(predecessor, stamp) ? RestartCause::session_daemon_ended : RestartCause::host_restart;
}

namespace {

// ---- the attach's steps: refuse early, resolve, grant, prepare, connect ----

// What resolution found: the backing the attach goes to and what the daemon
// said of it.
struct AttachTarget {
  ResolvedAttachTarget resolved;
  AttachDisposition answer;
  bool creates = false;         // a create command runs if the shell is not there
  bool plain = false;           // no create command, expectation or release token
  bool cold_successor = false;  // a cold shell revived under a successor
};

// Refusals owed before the first daemon exchange: a session prefix that
// would rewrite a shell id, a raw backing id without the generation it
// expects, and a home that does not exist (which holds no shell: it is
// answered without starting a daemon there, so nothing is left behind).
void refuseBeforeResolving(string_view home, const command::AttachRequest& r, bool plain) {
  const string_view target = *r.handle;
  refuseSessionPrefixOverShellIds(target, r);
  if (plain && shell_identity::parseBackingGeneration(r.reference->name)) {
    fatalRawBackingIdRequiresExpectation(target);
  }
  if (struct stat st{}; ::stat(std::string(home).c_str(), &st) != 0 && errno == ENOENT) {
    shell_rpc::RefusalToken none;
    fatalAttachResolution(home, target, r, Error::ShellHandleNotFound, none);
  }
}

// A create: the daemon must be this build; its disposition says which
// backing the create goes to.
void resolveForCreate(string_view home, const command::AttachRequest& r,
                      const release_authority::ReleaseAuthority* token, AttachTarget& out) {
  const string_view target = *r.handle;
  const std::optional<string_view> expected = r.expect_backing.backingId();
  shell_rpc::RefusalToken reason;
  if (auto pre = refuseCreateAgainstForeignBuild(home, reason); !pre) {
    if (pre.error() == Error::DaemonBusy) fatalCreateDaemonBusy(home, target);
    fatalCreateBuildSkew(home, target, terminalSafe(reason.slice()));
  }
  auto t = resolveShellReferenceAnswering(home, target, expected, token, reason, &out.answer);
  const bool identified = r.reference->identified() || expected.has_value();
  const AttachDisposition& answer = out.answer;
  switch (answer.peer) {
    case AttachResolvePeer::foreign:
      fatalCreateBuildSkew(home, target, terminalSafe(answer.peer_commit.slice()));
    case AttachResolvePeer::unanswered:
      if (!t) fatalAttachResolution(home, target, r, t.error(), reason);
      if (!(identified && t->roster_blind)) {
        reason.set("NoDaemonAnswer");
        fatalAttachResolution(home, target, r, Error::DaemonUnreachable, reason);
      }
      out.resolved = std::move(*t);
      return;
    case AttachResolvePeer::this_build:
      if (!answer.disposition) {
        if (!t) fatalAttachResolution(home, target, r, t.error(), reason);
        command::fatal("this home's daemon is this build but answered '" + std::string(target) +
                       "' without a disposition; nothing was started");
      }
      if (!t && !answer.backing_id && identified) fatalAttachResolution(home, target, r, t.error(), reason);
      if (t && identified) {
        out.resolved = std::move(*t);
      } else {
        out.resolved.backing_id = answer.backing_id ? *answer.backing_id : std::string(target);
      }
      return;
  }
}

// An exact --no-create attach without a token: with no daemon socket, or a
// home this build cannot read, the target comes from the home's sockets.
Result<ResolvedAttachTarget> resolveExactNoCreate(string_view home, string_view target, string_view expected,
                                                  shell_rpc::RefusalToken& reason, AttachDisposition& answer) {
  std::string sock = std::string(home) + "/kel.sock";
  struct stat st{};
  if (::lstat(sock.c_str(), &st) != 0) return rosterBlindExactNoCreateTarget(home, target, expected);
  auto t = resolveShellReferenceThroughDaemon(home, target, expected, nullptr, reason, &answer, true);
  if (t) return t;
  switch (t.error()) {
    case Error::DaemonBuildSkew: case Error::DaemonStartRefused: case Error::InvalidRosterJson:
    case Error::InvalidRoster: case Error::SyntaxError: case Error::UnexpectedEndOfInput:
    case Error::FutureSchema: case Error::ForeignHomeSchemaUpgrade: case Error::StateRootNotObject:
    case Error::InvalidJson: case Error::InvalidShellSlot: case Error::InvalidDestructiveOperation:
    case Error::AmbiguousDaemonSections:
      return rosterBlindExactNoCreateTarget(home, target, expected);
    default: return t;
  }
}

// No create command: the shell must exist, be revivable when cold, or be a
// reservation the spawn authority will speak for.
void resolveExisting(string_view home, const command::AttachRequest& r,
                     const release_authority::ReleaseAuthority* token, const attach_refusal::Report& report,
                     AttachTarget& out) {
  const string_view target = *r.handle;
  const std::optional<string_view> expected = r.expect_backing.backingId();
  shell_rpc::RefusalToken reason;
  AttachDisposition& answer = out.answer;
  Result<ResolvedAttachTarget> t = r.no_create && expected && !token
                                       ? resolveExactNoCreate(home, target, *expected, reason, answer)
                                       : resolveShellReferenceAnswering(home, target, expected, token, reason, &answer);
  if (t) {
    out.resolved = std::move(*t);
  } else if (out.plain && answer.disposition == ShellDisposition::cold) {
    // A cold shell is revived after resolution.
  } else if (t.error() == Error::ShellHandleNotFound && report.channel == attach_refusal::Channel::native_active) {
    if (answer.disposition == ShellDisposition::reserved) report.exactBackingNotLive(target);
    report.unresolvableIdentity(target);
  } else if (t.error() == Error::ShellHandleNotFound && answer.disposition == ShellDisposition::reserved &&
             answer.backing_id) {
    // The classic answer knows no shell behind a reservation that was
    // never started; the disposition does, and the spawn authority below
    // tells the caller what such a slot needs.
    out.resolved.backing_id = *answer.backing_id;
    out.resolved.awaits_spawn = true;
  } else {
    fatalAttachResolution(home, target, r, t.error(), reason);
  }
}

// A cold shell's revival mints its successor's release token, which replaces
// `token`.
AttachTarget resolveAttachTarget(string_view home, const command::AttachRequest& r, bool plain,
                                 release_authority::ReleaseAuthority*& token, const attach_refusal::Report& report) {
  AttachTarget out;
  out.plain = plain;
  out.creates = !r.create_cmd.empty() && !r.no_create;
  if (out.creates) resolveForCreate(home, r, token, out);
  else resolveExisting(home, r, token, report, out);

  // A cold shell named plainly by its handle is revived under a successor.
  const AttachDisposition& answer = out.answer;
  if (plain && answer.disposition == ShellDisposition::cold && answer.backing_id &&
      handleOrBackingName(*answer.backing_id) == r.reference->handle) {
    out.resolved = reviveColdShell(home, *answer.backing_id, r, report, token);
    out.cold_successor = true;
  }
  const std::optional<string_view> expected = r.expect_backing.backingId();
  if (r.exact_backing && expected) {
    if (out.resolved.backing_id != *expected) report.exactBackingChanged(*expected, out.resolved.backing_id);
    if (out.resolved.awaits_spawn) report.exactBackingNotLive(*expected);
  }
  return out;
}

// The spawn authority's grant for the resolved backing; a refusal, or a
// socket-only reconnect to a socket that is gone, ends the attach here.
spawn_authority::Grant grantAttachSpawn(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                                        release_authority::ReleaseAuthority* token,
                                        const attach_refusal::Report& report) {
  spawn_authority::Grant grant;
  const std::optional<string_view> expected = r.expect_backing.backingId();
  if (r.no_create || t.resolved.roster_blind) {
    grant.value = spawn_authority::Reconnect::roster;
  } else {
    SpawnRequest q;
    q.home = home;
    q.backing_id = t.resolved.backing_id;
    if (expected) q.expected_backing = std::string(*expected);
    else if (r.reference->kind == command::ShellReference::Kind::backing) q.expected_backing = std::string(*r.handle);
    q.session_prefix = std::string(socket::getSeshPrefix());
    q.release_token = token;
    q.create_argv = !r.create_cmd.empty();
    q.cold_successor = t.cold_successor;
    if (!t.creates) q.resolution = &t.answer;
    grant = grantSpawnAuthority(q);
  }
  const string_view name = t.resolved.backing_id;
  if (auto* refusal = std::get_if<spawn_authority::Refusal>(&grant.value)) fatalSpawnRefusal(home, name, *refusal, report);
  if (auto* rc = std::get_if<spawn_authority::Reconnect>(&grant.value); rc && *rc == spawn_authority::Reconnect::socket_only) {
    auto p = session_liveness::probeBackingBy(home, name, session_liveness::kProbeConfig);
    if (!p) command::fatalFailed("backing probe", p.error());
    if (*p == session_state::BackingSocketPresence::absent) report.noSocketPath(name);
    if (*p == session_state::BackingSocketPresence::connection_refused) report.noLongerAcceptsNoRow(name);
  }
  return grant;
}

// A spawn into a slot a newer generation already holds is refused.
void refuseStaleSpawn(string_view home, string_view name) {
  auto occupant = staleSpawnTarget(home, name);
  if (!occupant) return;
  auto split = shell_identity::parseSplitBackingId(occupant->backing_id);
  auto mine = shell_identity::parseSplitBackingId(name);
  if (split && mine && split->generation > mine->generation) fatalStaleGeneration(name, *occupant);
}

// The directory a spawned shell starts in: the one its slot records, when
// it is still there on this machine; the caller's otherwise.
std::string startDirectory(const AttachTarget& t, bool spawn, string_view name, const std::string& cwd) {
  if (!spawn || !t.resolved.spawn_cwd) return cwd;
  // The daemon records the start directory as an OSC 7 location.
  auto parsed = util::parseOsc7Cwd(*t.resolved.spawn_cwd, util::hostName());
  if (!parsed) {
    command::fatal("shell '" + std::string(name) + "' records an unusable start directory: " +
                   std::string(errorName(Error::InvalidArgument)));
  }
  auto home_env = io_bridge::env(env_vars::Var::HOME).value_or("");
  if (!parsed->is_local || !spawn_cwd::available(parsed->path, home_env)) {
    command::fatal("ShellCwdUnavailable: shell '" + std::string(name) + "' cannot start in its recorded directory " +
                   terminalSafe(parsed->path));
  }
  return parsed->path;
}

// Fills the session host's record and the birth the pre-spawn hook is told
// of; `birth` must outlive the connect.
void prepareHostRecord(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                       spawn_authority::Grant& grant, const Intake& in, const std::string& cwd,
                       host_record::Record& d, agent_binding::BirthRequest& birth) {
  const string_view name = t.resolved.backing_id;
  auto* payload = std::get_if<spawn_authority::Payload*>(&grant.value);
  const bool spawn = payload != nullptr;
  if (spawn) d.command = attachSpawnPlan(home, name, r.create_cmd, (*payload)->route, cwd);
  if (r.agent_grant == kel::agent_grant::Mode::auto_ && (!spawn || (*payload)->route != spawn_authority::Route::ordinary_create)) {
    command::fatal("agent grant refused: unsupported; only a fresh create can receive a creation grant");
  }
  const std::string start_dir = startDirectory(t, spawn, name, cwd);
  if (!start_dir.empty()) d.setCwd(start_dir);
  // Only a spawn starts a shell again; every other grant keeps the cause
  // unknown.
  const Resurrection resurrection = spawn ? readResurrection(home, name) : Resurrection{};
  installSessionHostServices(d, resurrection.cause);
  if (spawn) birth.lineage = resurrection.predecessor;
  birth.command = d.command;
  birth.mode = r.agent_grant;
  birth.standing = agent_socket::standing() == agent_socket::Standing::denied ? agent_binding::Standing::denied
                                                                               : agent_binding::Standing::allowed;
  birth.program_resume = in.program_resume;
  if (spawn) d.embedder_hooks.pre_spawn_data = &birth;
  d.embedder_hooks.require_fresh = r.agent_grant == kel::agent_grant::Mode::auto_;
  d.embedder_hooks.retain_orphan_children = true;
  d.embedder_hooks.unlink_socket_on_teardown = true;
}

// A grant to reconnect: the shell must still be there, then the client
// connects (or, detached, leaves it as it is).
void reconnect(string_view home, const command::AttachRequest& r, const AttachTarget& t,
               const spawn_authority::Grant& grant, const cfg::Cfg& cfg, host_record::Record& d, const Intake& in,
               std::int64_t started_ns, const attach_refusal::Report& report) {
  const string_view name = t.resolved.backing_id;
  if (std::get<spawn_authority::Reconnect>(grant.value) == spawn_authority::Reconnect::roster) {
    requireNoCreateBacking(home, cfg, name, r.expect_backing.backingId().has_value(), report);
  }
  if (r.detached) return;
  connectDirectly(home, r, d, name, *r.handle, in, started_ns, report);
}

// A grant to spawn: the create-attach stages start the shell and connect.
void spawnAndConnect(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                     spawn_authority::Grant& grant, cfg::Cfg& cfg, host_record::Record& d, const Intake& in,
                     agent_binding::BirthRequest& birth, std::int64_t started_ns,
                     const attach_refusal::Report& report) {
  CreateContext ctx;
  ctx.started_ns = started_ns;
  ctx.home = home;
  ctx.backing = t.resolved.backing_id;
  ctx.attach_name = std::string(*r.handle);
  ctx.daemon = &d;
  ctx.cfg = &cfg;
  ctx.grant = &grant;
  ctx.term_preference = in.term_preference;
  ctx.caps = in.caps;
  if (r.presentation_view) ctx.view = r.presentation_view->text();
  ctx.report = report;
  ctx.birth_request = &birth;
  ctx.detached = r.detached;
  ctx.expectation_held = r.expect_backing.backingId().has_value();
  ctx.cold_successor = t.cold_successor;
  runCreateAttach(ctx);
}

}  // namespace

void daemonAttach(string_view home, const command::AttachRequest& r) {
  const std::int64_t started_ns = nowNs();
  if (!r.handle) command::fatal("missing shell handle. Usage: kel attach <handle>");
  // The dispatcher routed the spelling: the handle names a shell here, and
  // its reference (read once by the parser) says what kind of name it is.
  KEL_ASSERT(r.reference && r.reference->name == *r.handle);
  const attach_refusal::Report report = attachReporter(r);
  const bool plain = r.create_cmd.empty() && !r.no_create && !r.expect_backing.backingId() &&
                     r.release_token.kind == command::ReleaseTokenSource::Kind::none;

  Intake in = takeEnvironment(home);
  refuseBeforeResolving(home, r, plain);
  release_authority::ReleaseAuthority* token = readReleaseToken(home, r);
  AttachTarget t = resolveAttachTarget(home, r, plain, token, report);
  spawn_authority::Grant grant = grantAttachSpawn(home, r, t, token, report);
  const string_view name = t.resolved.backing_id;

  auto session_name = socket::getSeshName(name);
  if (!session_name) command::fatal("session name: " + std::string(errorName(session_name.error())));
  char cwd_buf[4096];
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? std::string(cwd_buf) : std::string();
  const bool spawn = std::holds_alternative<spawn_authority::Payload*>(grant.value);
  if (spawn) refuseStaleSpawn(home, name);

  // The attach goes on: only now does it write to the home (a refusal above
  // leaves the home as it was).
  writeZdotWrapper(home);
  auto cfg = cfg::initCfg(home);
  if (!cfg) command::fatalFailed("dod config init", cfg.error());
  if (cfg->socket_dir.size() + 1 + session_name->size() > socket::kMaxSocketPath) {
    command::fatal(sessionNameTooLongMessage(session_name->size(), cfg->socket_dir));
  }
  host_record::Record d(*cfg, *session_name);
  // What the pre-spawn hook is told of this shell's birth; it must outlive
  // the connect below.
  agent_binding::BirthRequest birth;
  prepareHostRecord(home, r, t, grant, in, cwd, d, birth);
  if (spawn) spawnAndConnect(home, r, t, grant, *cfg, d, in, birth, started_ns, report);
  else reconnect(home, r, t, grant, *cfg, d, in, started_ns, report);
  grant.deinit();
  if (token) token->drop();
}

}  // namespace kel::main
