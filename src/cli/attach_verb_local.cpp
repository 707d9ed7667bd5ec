// The attach driver of the local road: the
// environment intake, target resolution through the owning daemon, spawn
// authority, then either the create-attach run or a direct connect, and the
// ending of every way an attach stops.
#include "cli/attach_verb.h"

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
#include "base/decimal.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/owning_daemon.h"
#include "cli/refusal_record.h"
#include "host_services/host_services.h"
#include "program/program_resume_switch.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/ipc.h"
#include "session_host/release_authority.h"
#include "session_host/signal.h"
#include "session_host/socket.h"
#include "session_host/util.h"
#include "state/epoch.h"
#include "state/process_ancestry.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::attach_verb {

using owning_daemon::terminalSafe;

bool plainAttach(const command::AttachRequest& r) {
  return r.create_cmd.empty() && !r.no_create && !r.expect_backing.backingId() &&
         r.release_token.kind == command::ReleaseTokenSource::Kind::none;
}

bool refusesRawBackingId(const command::AttachRequest& r) {
  return plainAttach(r) && r.reference && shell_identity::parseBackingGeneration(r.reference->name);
}

namespace {

using std::string_view;
using session_state::ShellDisposition;

constexpr auto kLog = log::scoped("libkel");

// ---- where a step stopped ----
//
// Every step of the attach returns its value or the error that stopped it,
// and says in the attach's `Stop` where it stopped and whom the refusal
// names; `refuseAttach` below words every refusal. Only the judges of how a
// shell ended (a connected attach's end, a journaled death, the create
// stages) and the spawn plan, a revival and the native channel exit on
// their own.

struct Stop {
  enum class At : std::uint8_t {
    failed,                // "<detail> failed: <Error>"
    capture,               // "<detail>: <Error>", an environment intake
    session_prefix,        // the session prefix would make `detail` of a shell id
    raw_backing,           // a raw backing id without the generation it expects
    resolution,            // the owning daemon's resolution refused `name`
    create_busy,           // a create met a busy daemon
    create_skew,           // a create met a daemon of another build (commit in `detail`)
    no_disposition,        // this build's daemon answered `name` without a disposition
    unresolvable,          // `name` resolves to no shell
    no_socket,             // `name` has no socket
    no_create_probe,       // the liveness probe of `name` failed
    gone,                  // `name` no longer accepts, by `proof`
    no_death_proof,        // `name` did not connect and nothing proves it gone
    gone_no_row,           // `name` no longer accepts and has no row
    exact_not_live,        // the exact backing `name` is not live
    exact_changed,         // the exact backing `name` has the successor `detail`
    spawn_refused,         // the spawn authority refused `name` (`spawn`)
    stale_generation,      // a newer generation (`occupant`) holds the slot of `name`
    unusable_start_dir,    // the recorded start directory of `name` cannot be read
    start_dir_unavailable, // the recorded start directory `detail` of `name` is not here
    agent_grant,           // a creation grant for anything but a fresh create
    session_name,          // the backing's session name
    name_too_long,         // the session name (`length`) does not fit `socket_dir`
    inside_itself,         // the attach runs inside the shell `detail` it names as `name`
    home_dir,              // `detail` names what lies at a directory of the home
  };
  At at = At::failed;
  std::string name;
  std::string detail;
  // How a refusal of a file of this home is told, once the intake settled it.
  cli_verbs::RefusalTelling telling;
  // This host as a client on another host that runs the attach names it,
  // and the ssh words that reach it from there; empty when none does.
  std::string host_qualifier;
  std::string reach;
  owning_daemon::DaemonThere there() const { return {host_qualifier, reach}; }
  std::string socket_dir;
  attach_refusal::GoneProof proof = attach_refusal::GoneProof::probe_refused;
  spawn_authority::Refusal spawn;
  StaleSpawnTarget occupant;
  std::size_t length = 0;
  shell_rpc::RefusalToken reason;  // the owning daemon's words
  // resolution: the refusal, naming what lay at a name of the home when
  // that stopped the daemon's start.
  name_refusal::Refusal refused{Error::Unexpected};
};

std::unexpected<Error> stopAt(Stop& stop, Stop::At at, Error e) {
  stop.at = at;
  return fail(e);
}

// A resolution refused: the refusal is kept whole for the sentence.
std::unexpected<Error> stopAt(Stop& stop, Stop::At at, string_view name, const name_refusal::Refusal& refused) {
  stop.refused = refused;
  stop.name = std::string(name);
  stop.at = at;
  return fail(refused.error);
}

std::unexpected<Error> stopAt(Stop& stop, Stop::At at, string_view name, Error e) {
  stop.name = std::string(name);
  return stopAt(stop, at, e);
}

// A session prefix that would rewrite a shell id.
[[noreturn]] void refuseSessionPrefix(string_view handle, string_view prefixed) {
  command::fatal("DOD_SESSION_PREFIX '" + std::string(socket::getSeshPrefix()) + "' would make this attach's session '" +
                 std::string(prefixed) + "', not the shell '" + std::string(handle) +
                 "' it names; a Kel shell id is never rewritten by a session prefix. Unset DOD_SESSION_PREFIX "
                 "and attach again; nothing was started");
}

// The one place a stopped attach becomes its refusal.
[[noreturn]] void refuseAttach(string_view home, const command::AttachRequest& r, const attach_refusal::Report& report,
                               const Stop& stop, Error e) {
  using At = Stop::At;
  const string_view name = stop.name;
  switch (stop.at) {
    case At::failed: break;
    case At::home_dir:
      if (!stop.refused.worded) {
        refusal_record::tell({refusal_record::Kind::name, stop.refused.error, stop.refused.path});
      }
      command::fatal(cli_verbs::toldLine(terminalSafe(stop.detail), stop.refused, stop.telling));
    case At::capture: command::fatalWithError(stop.detail, e);
    case At::session_prefix: refuseSessionPrefix(*r.handle, stop.detail);
    case At::raw_backing: command::fatal(cli_verbs::toldThere(owning_daemon::rawBackingIdSentence(name), stop.telling));
    case At::resolution:
      fatalAttachResolution(home, name, r, stop.refused.error == e ? stop.refused : name_refusal::Refusal(e),
                            stop.reason, stop.telling);
    case At::create_busy: fatalCreateDaemonBusy(home, name);
    case At::create_skew: fatalCreateBuildSkew(home, name, stop.detail, stop.there());
    case At::no_disposition:
      command::fatal("this home's daemon is this build but answered '" + std::string(name) +
                     "' without a disposition; nothing was started");
    case At::unresolvable: report.unresolvableIdentity(name);
    case At::no_socket: report.noSocketPath(name);
    case At::no_create_probe:
      // A file of the home the probe could not read is named.
      if (stop.refused.error == e) cli_verbs::fatalIfNamed("", stop.refused, stop.telling);
      fatalNoCreateBackingProbe(home, e, name, report);
    case At::gone: report.noLongerAccepts(name, stop.proof);
    case At::no_death_proof: report.noDeathProof(name);
    case At::gone_no_row: report.noLongerAcceptsNoRow(name);
    case At::exact_not_live: report.exactBackingNotLive(name);
    case At::exact_changed: report.exactBackingChanged(name, stop.detail);
    case At::spawn_refused: fatalSpawnRefusal(home, name, stop.spawn, report, stop.there());
    case At::stale_generation: fatalStaleGeneration(name, stop.occupant);
    // On another host's behalf the shell and its directory are named as
    // that host's.
    case At::unusable_start_dir:
      command::fatal(cli_verbs::toldThere("shell '" + std::string(name) + "' records an unusable start directory: " +
                                              std::string(errorName(e)),
                                          stop.telling));
    case At::start_dir_unavailable:
      command::fatal(cli_verbs::toldThere("ShellCwdUnavailable: shell '" + std::string(name) +
                                              "' cannot start in its recorded directory " + terminalSafe(stop.detail),
                                          stop.telling));
    case At::agent_grant:
      command::fatal("agent grant refused: unsupported; only a fresh create can receive a creation grant");
    case At::session_name: command::fatalWithError("session name", e);
    case At::name_too_long: command::fatal(sessionNameTooLongMessage(stop.length, stop.socket_dir));
    case At::inside_itself: command::fatal(insideItselfSentence(name, stop.detail));
  }
  if (e == Error::HostCrowded) report.hostCrowded(name);
  fatalProbeFailed(home, stop.detail, name, e);
}

// ---- environment intake ----

struct Intake {
  std::optional<std::string> term_preference;
  std::optional<std::string> mint_forwards;
  std::optional<AttachCaps> caps;
  program_resume_switch::Switch program_resume = program_resume_switch::Switch::on;
  // How a client on another host that runs this attach addresses this host.
  std::string host_qualifier;
  // A client on another host that words a refusal's fields runs this
  // attach: it hands over the ssh words that reach this host (empty when
  // they print escaped). A local start's own child is given none.
  std::optional<std::string> reach;
};

Result<void> drop(std::initializer_list<env_vars::Var> vars) {
  std::vector<string_view> names;
  for (auto v : vars) names.push_back(env_vars::name(v));
  return io_ctx::dropEnvironNames(names);
}

// An unsigned 32-bit decimal with '_' allowed between digits and no sign;
// 0 otherwise.
std::uint32_t budgetBytes(std::optional<string_view> text) {
  if (!text || text->starts_with('+') || text->starts_with('-')) return 0;
  return static_cast<std::uint32_t>(decimal::readUnsigned(*text, 32).value_or(0));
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

// The longest ssh words a client hands over to reach this host.
constexpr std::size_t kReachMax = 4096;

Result<Intake> takeEnvironment(string_view home, Stop& stop) {
  using At = Stop::At;
  Intake in;
  using V = env_vars::Var;
  auto copy = [](V v) -> std::optional<std::string> {
    auto e = io_bridge::env(v);
    return e ? std::optional<std::string>(std::string(*e)) : std::nullopt;
  };
  auto stopped = [&](At at, const char* what, Error e) {
    stop.detail = what;
    return stopAt(stop, at, e);
  };
  in.term_preference = copy(V::KEL_TERM_PREFERENCE);
  if (auto r = drop({V::KEL_TERM_PREFERENCE, V::KEL_BUNDLE_TERMINFO}); !r) {
    return stopped(At::capture, "capturing terminal preference", r.error());
  }
  // The shell started here is no client's: the qualifier stays with the attach.
  in.host_qualifier = cli_verbs::hostQualifierHere();
  if (auto reach = io_bridge::env(V::KEL_HOST_REACH)) {
    in.reach = reach->size() <= kReachMax ? std::string(*reach) : std::string();
  }
  if (auto r = drop({V::KEL_HOST_QUALIFIER, V::KEL_HOST_REACH}); !r) {
    return stopped(At::capture, "capturing the host qualifier", r.error());
  }
  in.mint_forwards = copy(V::kel_mint_forwards);
  if (auto r = drop({V::kel_mint_forwards}); !r) return stopped(At::capture, "capturing mint forward names", r.error());
  signal::ignoreSigpipe();
  if (auto r = drop({V::DIRENV_DIR, V::DIRENV_DIFF, V::DIRENV_WATCHES, V::DIRENV_FILE, V::BASH_ENV}); !r) {
    return stopped(At::failed, "dropping the direnv session", r.error());
  }
  in.caps = capsFrom(io_bridge::env(V::KEL_ATTACH_CAPS), io_bridge::env(V::KEL_ATTACH_HISTORY_BUDGET));
  if (auto r = drop({V::KEL_ATTACH_CAPS, V::KEL_ATTACH_HISTORY_BUDGET}); !r) {
    return stopped(At::failed, "reading the attach caps", r.error());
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

Result<void> refuseSessionPrefixOverShellIds(string_view handle, const command::AttachRequest& r, Stop& stop) {
  string_view prefix = socket::getSeshPrefix();
  if (prefix.empty()) return {};
  std::string prefixed = std::string(prefix) + std::string(handle);
  if (prefixed.size() >= 4096) prefixed = std::string(handle);
  if (r.expect_backing.backingId() || r.reference->identified() || isShellIdSpelling(prefixed)) {
    stop.detail = std::move(prefixed);
    return stopAt(stop, Stop::At::session_prefix, handle, Error::InvalidShellIdentity);
  }
  return {};
}

// ---- the connect road ----

// A shell that is not there: a death in the journal is its refusal first.
Result<void> requireNoCreateBacking(string_view home, const cfg::Cfg& cfg, string_view name, bool expectation_held,
                                    const attach_refusal::Report& report, Stop& stop) {
  using At = Stop::At;
  auto d = noCreateBackingDecision(home, name, expectation_held);
  if (!d) {
    if (d.error() == Error::ShellSlotNotFound) {
      exitIfJournaledDeathBeforeConnect(cfg.socket_dir, name, report);
      return stopAt(stop, At::unresolvable, name, d.error());
    }
    return stopAt(stop, At::no_create_probe, name, d.error());
  }
  switch (*d) {
    case NoCreateAttachDecision::proceed: return {};
    case NoCreateAttachDecision::gone: return stopAt(stop, At::gone, name, Error::ConnectionRefused);
    case NoCreateAttachDecision::absent: break;
  }
  exitIfJournaledDeathBeforeConnect(cfg.socket_dir, name, report);
  return stopAt(stop, At::no_socket, name, Error::SessionAbsent);
}

Result<void> connectDirectly(string_view home, const command::AttachRequest& r, host_record::Record& d,
                             string_view name, string_view attach_name, const Intake& in, std::int64_t started_ns,
                             const attach_refusal::Report& report, Stop& stop) {
  using At = Stop::At;
  if (r.native_channel) {
    nativeAttach(d, in.caps, r.native_size,
                 r.presentation_view ? std::optional<string_view>(r.presentation_view->text()) : std::nullopt,
                 r.native_active, report);
    return {};
  }
  auto result = attachInteractive(d, in.caps,
                                  r.presentation_view ? std::optional<string_view>(r.presentation_view->text())
                                                      : std::nullopt,
                                  std::nullopt, started_ns);
  if (auto* connected = std::get_if<host_record::ClientResult>(&result.value)) {
    exitForAttachEnd(*connected, posix_compat::monotonicMs(), attach_name, d, report);
    return {};
  }
  if (auto* miss = std::get_if<FirstConnectFailure>(&result.value)) {
    if (*miss == FirstConnectFailure::refused) {
      if (auto rec = session_liveness::recordAttachRefused(home, name); !rec) {
        stop.detail = "backing proof";
        return stopAt(stop, At::failed, rec.error());
      }
      stop.proof = attach_refusal::GoneProof::connect_refused;
      return stopAt(stop, At::gone, attach_name, Error::ConnectionRefused);
    }
    // No host answered: the journal, then the socket, say whether the
    // shell is proven gone.
    if (report.journalsAtConnect()) exitIfJournaledDeathAtConnect(d.cfg->socket_dir, name, report);
    auto p = observeNoCreateBacking(home, name, r.expect_backing.backingId().has_value());
    if (!p) return stopAt(stop, At::no_create_probe, name, p.error());
    if (*p == NoCreateSocketProbe::connection_refused) return stopAt(stop, At::gone, attach_name, Error::ConnectionRefused);
    return stopAt(stop, At::no_death_proof, attach_name, Error::SessionAbsent);
  }
  stop.detail = "attach";
  return stopAt(stop, At::failed, std::get<Error>(result.value));
}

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
Result<void> refuseBeforeResolving(string_view home, const command::AttachRequest& r, Stop& stop) {
  using At = Stop::At;
  const string_view target = *r.handle;
  KEL_TRY_VOID(refuseSessionPrefixOverShellIds(target, r, stop));
  if (refusesRawBackingId(r)) {
    return stopAt(stop, At::raw_backing, target, Error::RawBackingIdRequiresExpectation);
  }
  if (struct stat st{}; ::stat(std::string(home).c_str(), &st) != 0 && errno == ENOENT) {
    return stopAt(stop, At::resolution, target, Error::ShellHandleNotFound);
  }
  // What lies in place of the home's shell directories is named before
  // the daemon is asked, which would meet it with a bare error.
  if (auto cfg = cfg::initCfg(home); !cfg) {
    if (std::string named = cfg.error().sentence(); !named.empty()) {
      stop.detail = std::move(named);
      stop.refused = cfg.error();
      return stopAt(stop, At::home_dir, cfg.error().error);
    }
  }
  return {};
}

// A create: the daemon must be this build; its disposition says which
// backing the create goes to.
Result<void> resolveForCreate(string_view home, const command::AttachRequest& r,
                              const release_authority::ReleaseAuthority* token, AttachTarget& out, Stop& stop) {
  using At = Stop::At;
  const string_view target = *r.handle;
  const std::optional<string_view> expected = r.expect_backing.backingId();
  shell_rpc::RefusalToken& reason = stop.reason;
  if (auto pre = refuseCreateAgainstForeignBuild(home, reason); !pre) {
    if (pre.error() == Error::DaemonBusy) return stopAt(stop, At::create_busy, target, pre.error());
    stop.detail = terminalSafe(reason.slice());
    return stopAt(stop, At::create_skew, target, pre.error());
  }
  auto t = resolveShellReferenceAnswering(home, target, expected, token, reason, &out.answer);
  const bool identified = r.reference->identified() || expected.has_value();
  const AttachDisposition& answer = out.answer;
  switch (answer.peer) {
    case AttachResolvePeer::foreign:
      stop.detail = terminalSafe(answer.peer_commit.slice());
      return stopAt(stop, At::create_skew, target, Error::DaemonBuildSkew);
    case AttachResolvePeer::unanswered:
      if (!t) return stopAt(stop, At::resolution, target, t.error());
      if (!(identified && t->roster_blind)) {
        reason.set("NoDaemonAnswer");
        return stopAt(stop, At::resolution, target, Error::DaemonUnreachable);
      }
      out.resolved = std::move(*t);
      return {};
    case AttachResolvePeer::this_build:
      if (!answer.disposition) {
        if (!t) return stopAt(stop, At::resolution, target, t.error());
        return stopAt(stop, At::no_disposition, target, Error::InvalidShellResolveResponse);
      }
      if (!t && !answer.backing_id && identified) return stopAt(stop, At::resolution, target, t.error());
      if (t && identified) {
        out.resolved = std::move(*t);
      } else {
        out.resolved.backing_id = answer.backing_id ? *answer.backing_id : std::string(target);
      }
      return {};
  }
  return {};
}

// An exact --no-create attach without a token: with no daemon socket, or a
// home this build cannot read, the target comes from the home's sockets.
name_refusal::Refused<ResolvedAttachTarget> resolveExactNoCreate(string_view home, string_view target,
                                                                 string_view expected, shell_rpc::RefusalToken& reason,
                                                                 AttachDisposition& answer) {
  std::string sock = std::string(home) + "/kel.sock";
  struct stat st{};
  if (::lstat(sock.c_str(), &st) != 0) return rosterBlindExactNoCreateTarget(home, target, expected);
  auto t = resolveShellReferenceThroughDaemon(home, target, expected, nullptr, reason, &answer, true);
  if (t) return t;
  const Error e = t.error().error;
  if (session_state::documentRefusesResolution(e) || e == Error::DaemonBuildSkew || e == Error::DaemonStartRefused ||
      e == Error::ForeignHomeSchemaUpgrade)
    return rosterBlindExactNoCreateTarget(home, target, expected);
  return t;
}

// No create command: the shell must exist, be revivable when cold, or be a
// reservation the spawn authority will speak for.
Result<void> resolveExisting(string_view home, const command::AttachRequest& r,
                             const release_authority::ReleaseAuthority* token, const attach_refusal::Report& report,
                             AttachTarget& out, Stop& stop) {
  using At = Stop::At;
  const string_view target = *r.handle;
  const std::optional<string_view> expected = r.expect_backing.backingId();
  shell_rpc::RefusalToken& reason = stop.reason;
  AttachDisposition& answer = out.answer;
  name_refusal::Refused<ResolvedAttachTarget> t =
      r.no_create && expected && !token
          ? resolveExactNoCreate(home, target, *expected, reason, answer)
          : resolveShellReferenceAnswering(home, target, expected, token, reason, &answer);
  if (t) {
    out.resolved = std::move(*t);
  } else if (out.plain && answer.disposition == ShellDisposition::cold) {
    // A cold shell is revived after resolution.
  } else if (t.error() == Error::ShellHandleNotFound && report.typesUnresolvedBacking()) {
    if (answer.disposition == ShellDisposition::reserved) return stopAt(stop, At::exact_not_live, target, t.error());
    return stopAt(stop, At::unresolvable, target, t.error());
  } else if (t.error() == Error::ShellHandleNotFound && answer.disposition == ShellDisposition::reserved &&
             answer.backing_id) {
    // The classic answer knows no shell behind a reservation that was
    // never started; the disposition does, and the spawn authority below
    // tells the caller what such a slot needs.
    out.resolved.backing_id = *answer.backing_id;
    out.resolved.awaits_spawn = true;
  } else {
    return stopAt(stop, At::resolution, target, t.error());
  }
  return {};
}

// A cold shell's revival mints its successor's release token, which replaces
// `token`.
Result<AttachTarget> resolveAttachTarget(string_view home, const command::AttachRequest& r, bool plain,
                                         release_authority::ReleaseAuthority*& token,
                                         const attach_refusal::Report& report, std::string_view host_qualifier,
                                         Stop& stop) {
  using At = Stop::At;
  AttachTarget out;
  out.plain = plain;
  out.creates = !r.create_cmd.empty() && !r.no_create;
  if (out.creates) KEL_TRY_VOID(resolveForCreate(home, r, token, out, stop));
  else KEL_TRY_VOID(resolveExisting(home, r, token, report, out, stop));

  // A cold shell named plainly by its handle is revived under a successor.
  const AttachDisposition& answer = out.answer;
  if (plain && answer.disposition == ShellDisposition::cold && answer.backing_id &&
      handleOrBackingName(*answer.backing_id) == r.reference->handle) {
    out.resolved = reviveColdShell(home, *answer.backing_id, r, report, token, host_qualifier);
    out.cold_successor = true;
  }
  const std::optional<string_view> expected = r.expect_backing.backingId();
  if (r.exact_backing && expected) {
    if (out.resolved.backing_id != *expected) {
      stop.detail = out.resolved.backing_id;
      return stopAt(stop, At::exact_changed, *expected, Error::ShellExpectationMismatch);
    }
    if (out.resolved.awaits_spawn) return stopAt(stop, At::exact_not_live, *expected, Error::ShellHandleNotFound);
  }
  return out;
}

// An attach typed inside the very shell it names would put that shell's
// screen into the shell itself: every redraw is more output for it to
// redraw, without end, and the attach outlives the detach key of the
// terminal around it. The shell's host names it in its environment
// (DOD_SESSION, its session name); only when that names the backing this
// attach settled on is the shell asked for its Info, and the attach is
// refused when that shell's process is this one or one of its parents. A
// DOD_SESSION copied elsewhere, or a shell that does not answer, lets the
// attach go on as before. Nothing has been written to the home or sent to
// the shell yet.
Result<void> refuseInsideItself(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                                Stop& stop) {
  if (r.detached || t.resolved.awaits_spawn) return {};
  const auto own = io_bridge::env(env_vars::Var::DOD_SESSION);
  if (!own || own->empty()) return {};
  auto session_name = socket::getSeshName(t.resolved.backing_id);
  if (!session_name || *session_name != *own) return {};
  auto path = session_liveness::backingSocketPath(home, *session_name);
  if (!path) return {};
  auto info = ipc::probeInfoBy(
      *path, ipc::Deadline::after(std::uint64_t{session_liveness::kProbeConfig.roster_socket_probe_ms} * 1'000'000));
  if (!info || info->pid <= 0) return {};
  const std::int32_t shell[] = {info->pid};
  if (!process_ancestry::enclosing(static_cast<std::int32_t>(::getpid()), shell)) return {};
  stop.detail = t.resolved.backing_id;
  return stopAt(stop, Stop::At::inside_itself, *r.handle, Error::SessionRefused);
}

// The spawn authority's grant for the resolved backing; a refusal, or a
// socket-only reconnect to a socket that is gone, stops the attach here.
Result<spawn_authority::Grant> grantAttachSpawn(string_view home, const command::AttachRequest& r,
                                                const AttachTarget& t, release_authority::ReleaseAuthority* token,
                                                Stop& stop) {
  using At = Stop::At;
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
  if (auto* refusal = std::get_if<spawn_authority::Refusal>(&grant.value)) {
    stop.spawn = *refusal;
    return stopAt(stop, At::spawn_refused, name, Error::SessionRefused);
  }
  if (auto* rc = std::get_if<spawn_authority::Reconnect>(&grant.value); rc && *rc == spawn_authority::Reconnect::socket_only) {
    auto p = session_liveness::probeBackingBy(home, name, session_liveness::kProbeConfig);
    if (!p) {
      stop.detail = "backing probe";
      return stopAt(stop, At::failed, p.error());
    }
    if (*p == session_state::BackingSocketPresence::absent) return stopAt(stop, At::no_socket, name, Error::SessionAbsent);
    if (*p == session_state::BackingSocketPresence::connection_refused) {
      return stopAt(stop, At::gone_no_row, name, Error::ConnectionRefused);
    }
  }
  return grant;
}

// A spawn into a slot a newer generation already holds is refused.
Result<void> refuseStaleSpawn(const Result<session_state::SessionState>& state, string_view name, Stop& stop) {
  auto occupant = staleSpawnTarget(state, name);
  if (!occupant) return {};
  auto split = shell_identity::parseSplitBackingId(occupant->backing_id);
  auto mine = shell_identity::parseSplitBackingId(name);
  if (split && mine && split->generation > mine->generation) {
    stop.occupant = std::move(*occupant);
    return stopAt(stop, Stop::At::stale_generation, name, Error::StaleShellHandle);
  }
  return {};
}

// The directory a spawned shell starts in: the one its slot records, when
// it is still there on this machine; the caller's otherwise.
Result<std::string> startDirectory(const AttachTarget& t, bool spawn, string_view name, const std::string& cwd,
                                   Stop& stop) {
  if (!spawn || !t.resolved.spawn_cwd) return cwd;
  // The daemon records the start directory as an OSC 7 location.
  auto parsed = util::parseOsc7Cwd(*t.resolved.spawn_cwd, util::hostName());
  if (!parsed) return stopAt(stop, Stop::At::unusable_start_dir, name, Error::InvalidArgument);
  auto home_env = io_bridge::env(env_vars::Var::HOME).value_or("");
  if (!parsed->is_local || !spawn_cwd::available(parsed->path, home_env)) {
    stop.detail = parsed->path;
    return stopAt(stop, Stop::At::start_dir_unavailable, name, Error::ShellCwdUnavailable);
  }
  return parsed->path;
}

// Fills the session host's record and the birth the pre-spawn hook is told
// of; `birth` must outlive the connect. `state` is the home's state
// document as read for a spawn.
Result<void> prepareHostRecord(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                               spawn_authority::Grant& grant, const Intake& in, const std::string& cwd,
                               const Result<session_state::SessionState>& state, host_record::Record& d,
                               agent_binding::BirthRequest& birth, Stop& stop) {
  const string_view name = t.resolved.backing_id;
  auto* payload = std::get_if<spawn_authority::Payload*>(&grant.value);
  const bool spawn = payload != nullptr;
  if (spawn) d.command = attachSpawnPlan(home, name, r.create_cmd, (*payload)->route, cwd);
  if (r.agent_grant == kel::agent_grant::Mode::auto_ && (!spawn || (*payload)->route != spawn_authority::Route::ordinary_create)) {
    return stopAt(stop, Stop::At::agent_grant, Error::InvalidAgentGrantMode);
  }
  const std::string start_dir = KEL_TRY(startDirectory(t, spawn, name, cwd, stop));
  if (!start_dir.empty()) d.setCwd(start_dir);
  // Only a spawn starts a shell again; every other grant keeps the cause
  // unknown.
  const Resurrection resurrection = spawn ? readResurrection(home, state, name) : Resurrection{};
  host_services::installSessionHost(d, resurrection.cause);
  if (spawn) birth.lineage = resurrection.predecessor;
  birth.command = d.command;
  birth.mode = r.agent_grant;
  birth.standing = agent_socket::standing() == agent_socket::Standing::denied ? agent_binding::Standing::denied
                                                                               : agent_binding::Standing::allowed;
  birth.program_resume = in.program_resume;
  birth.agent_refused = r.agent_refused;
  birth.agent_forwarded = r.agent_forwarded;
  if (spawn) d.embedder_hooks.pre_spawn_data = &birth;
  d.embedder_hooks.require_fresh = r.agent_grant == kel::agent_grant::Mode::auto_;
  d.embedder_hooks.retain_orphan_children = true;
  d.embedder_hooks.unlink_socket_on_teardown = true;
  return {};
}

// A grant to reconnect: the shell must still be there, then the client
// connects (or, detached, leaves it as it is).
Result<void> reconnect(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                       const spawn_authority::Grant& grant, const cfg::Cfg& cfg, host_record::Record& d,
                       const Intake& in, std::int64_t started_ns, const attach_refusal::Report& report, Stop& stop) {
  const string_view name = t.resolved.backing_id;
  if (std::get<spawn_authority::Reconnect>(grant.value) == spawn_authority::Reconnect::roster) {
    KEL_TRY_VOID(requireNoCreateBacking(home, cfg, name, r.expect_backing.backingId().has_value(), report, stop));
  }
  if (r.detached) return {};
  return connectDirectly(home, r, d, name, *r.handle, in, started_ns, report, stop);
}

// A grant to spawn: the create-attach stages start the shell and connect.
void spawnAndConnect(string_view home, const command::AttachRequest& r, const AttachTarget& t,
                     spawn_authority::Grant& grant, cfg::Cfg& cfg, host_record::Record& d, const Intake& in,
                     agent_binding::BirthRequest& birth, std::int64_t started_ns,
                     const attach_refusal::Report& report, const Stop& stop) {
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
  ctx.telling = stop.telling;
  ctx.host_qualifier = stop.host_qualifier;
  ctx.reach = stop.reach;
  ctx.expectation_held = r.expect_backing.backingId().has_value();
  ctx.cold_successor = t.cold_successor;
  runCreateAttach(ctx);
}

// How the attach tells a refusal of a file of this home.
cli_verbs::RefusalTelling tellingOf(const Intake& in, const command::AttachRequest& r) {
  cli_verbs::RefusalTelling telling;
  if (!in.reach) {
    // A local start's detached child has its words passed on as they are
    // (its start learns its refusal from its record).
    telling.relayed = cli_verbs::relayedHere(r.local_only) && !r.detached;
    return telling;
  }
  // A client on another host runs this attach, detached (a start there) or
  // not: it words the fields a piped standard error carries, naming this
  // host. In a terminal no relay of it reads these words: they name this
  // host as that client does and type their remedies through its words.
  telling.relayed = ::isatty(STDERR_FILENO) != 1;
  if (!in.reach->empty() && in.host_qualifier != "<host>") {
    telling.host = in.host_qualifier;
    telling.through = *in.reach;
  }
  return telling;
}

// The steps in order, from the environment intake to the connect.
Result<void> attachSteps(string_view home, const command::AttachRequest& r,
                         release_authority::ReleaseAuthority* token, const attach_refusal::Report& report,
                         std::int64_t started_ns, Stop& stop) {
  using At = Stop::At;
  const bool plain = plainAttach(r);

  Intake in = KEL_TRY(takeEnvironment(home, stop));
  stop.telling = tellingOf(in, r);
  if (in.reach && !in.reach->empty() && in.host_qualifier != "<host>") {
    stop.host_qualifier = in.host_qualifier;
    stop.reach = *in.reach;
  }
  KEL_TRY_VOID(refuseBeforeResolving(home, r, stop));
  AttachTarget t = KEL_TRY(resolveAttachTarget(home, r, plain, token, report, in.host_qualifier, stop));
  KEL_TRY_VOID(refuseInsideItself(home, r, t, stop));
  spawn_authority::Grant grant = KEL_TRY(grantAttachSpawn(home, r, t, token, stop));
  const string_view name = t.resolved.backing_id;

  auto session_name = socket::getSeshName(name);
  if (!session_name) return stopAt(stop, At::session_name, session_name.error());
  char cwd_buf[4096];
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? std::string(cwd_buf) : std::string();
  const bool spawn = std::holds_alternative<spawn_authority::Payload*>(grant.value);
  // A spawn reads the home's state document once, for both the stale
  // generation check and the restart cause: nothing from here to the host
  // record writes it, and both looked up what the reservation that gave
  // this grant had already recorded.
  Result<session_state::SessionState> state = fail(Error::Unexpected);
  if (spawn) {
    state = name_refusal::dropPath(session_state::readDaemonState(home));
    KEL_TRY_VOID(refuseStaleSpawn(state, name, stop));
  }

  // The attach goes on: only now does it write to the home (a refusal above
  // leaves the home as it was).
  writeZdotWrapper(home);
  auto cfg = cfg::initCfg(home);
  if (!cfg) {
    if (std::string named = cfg.error().sentence(); !named.empty()) {
      stop.detail = std::move(named);
      stop.refused = cfg.error();
      return stopAt(stop, At::home_dir, cfg.error().error);
    }
    stop.detail = "dod config init";
    return stopAt(stop, At::failed, cfg.error().error);
  }
  if (cfg->socket_dir.size() + 1 + session_name->size() > socket::kMaxSocketPath) {
    stop.length = session_name->size();
    stop.socket_dir = cfg->socket_dir;
    return stopAt(stop, At::name_too_long, Error::NameTooLong);
  }
  host_record::Record d(*cfg, *session_name);
  // What the pre-spawn hook is told of this shell's birth; it must outlive
  // the connect below.
  agent_binding::BirthRequest birth;
  KEL_TRY_VOID(prepareHostRecord(home, r, t, grant, in, cwd, state, d, birth, stop));
  if (spawn) spawnAndConnect(home, r, t, grant, *cfg, d, in, birth, started_ns, report, stop);
  else KEL_TRY_VOID(reconnect(home, r, t, grant, *cfg, d, in, started_ns, report, stop));
  grant.deinit();
  if (token) token->drop();
  return {};
}

}  // namespace

void daemonAttach(string_view home, const command::AttachRequest& r, release_authority::ReleaseAuthority* token) {
  const std::int64_t started_ns = io_ctx::systemClock().monotonicNs();
  if (!r.handle) command::fatal("missing shell handle. Usage: kel attach <handle>");
  // The dispatcher routed the spelling: the handle names a shell here, and
  // its reference (read once by the parser) says what kind of name it is.
  KEL_ASSERT(r.reference && r.reference->name == *r.handle);
  const attach_refusal::Report report = attachReporter(r);
  Stop stop;
  if (auto attached = attachSteps(home, r, token, report, started_ns, stop); !attached) {
    refuseAttach(home, r, report, stop, attached.error());
  }
}

}  // namespace kel::attach_verb
