// The inventory walk behind `ls` and `completions`: the host table of a walk
// (registry entries, the user configuration file and the client registry
// merged), the routes a walk visits, the walk itself (at most four workers
// taking hosts from one queue, each host through its own orchestrator, the
// visits folded in host order) and the snapshot of one host's daemon, which
// may start a daemon that is absent. Also this machine's listing when no
// host is walked.
//
// A local route touches no SSH: its orchestrator is a local entry, which
// pins no ssh executable and runs no `ssh -G`.
//
// Client process: the calling thread builds the table and folds; the
// workers only visit (16 MiB stacks, started together). Every child process
// a walk starts is held by the walk's child scope, published process-wide for
// its duration. `watch` across hosts keeps each host's connected
// orchestrator from one walk to the next, with the owner leases their pools
// share (WatchHosts). A walk that connects a host afresh hands every
// orchestrator one app-backend selection for the home (resolved on demand by
// the orchestrators; in this build it stays "none").
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <atomic>
#include <pthread.h>

#include "app/app_home.h"
#include "agent/agent_route.h"
#include "base/config.h"
#include "base/env_vars.h"
#include "base/home_admission.h"
#include "agent_gate/agent_gate.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/socket_name.h"
#include "base/net_compat.h"
#include "base/thread_start.h"
#include "cli/shell_inventory.h"

#include "cli/cli_verbs.h"
#include "cli/owning_daemon.h"
#include "state/socket_witness.h"
#include "cli/remote_runner.h"
#include "remote/orchestrator.h"
#include "rpc/rpc_wire.h"
#include "rpc/shell_escape.h"
#include "session_host/process_compat.h"
#include "ssh/ssh.h"
#include "ssh/ssh_owner_client.h"
#include "state/kept_by_host.h"
#include "state/session_state.h"
#include "state/session_state_json.h"

namespace kel::shell_inventory {

using cli_verbs::HostRoute;
using cli_verbs::HostTable;
using cli_verbs::printErrLine;
using command::terminalSafe;

namespace {

using std::string;
using std::string_view;
using Orchestrator = orchestrator::SessionOrchestrator;

constexpr log::Scope kLog{"libkel"};

constexpr std::uint32_t kHostCapMs = 10000;
constexpr std::int64_t kHostMarginMs = 500;
constexpr std::uint32_t kProbeMs = 250;
constexpr std::int64_t kStartFloorMs = 1600;
constexpr std::int64_t kStartReserveMs = 1500;
constexpr std::size_t kWorkersMax = 4;
constexpr string_view kRouteLost = "the SSH RPC forward to the remote kel daemon was withdrawn. Retry the start.";
constexpr string_view kMasterLost =
    "the SSH ControlMaster became unavailable while verifying the remote kel daemon. Retry the start.";

string normalised(string_view host) { return string(host_config::daemonKeyFor(host)); }

std::uint32_t leftOf(std::int64_t deadline) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(deadline - io_ctx::systemClock().monotonicMs(), 0, INT32_MAX));
}

// Lowers the orchestrator's budgets to what is left of the deadline.
void clampBudgets(Orchestrator& o, std::uint32_t left) {
  auto& b = o.ssh_pool->budgets;
  b.channel_lock_ms = std::min(b.channel_lock_ms, left);
  b.exec_default_ms = std::min(b.exec_default_ms, left);
  b.master_probe_ms = std::min(b.master_probe_ms, left);
  b.tunnel_verify_ms = std::min(b.tunnel_verify_ms, left);
  o.verify_ms = std::min(o.verify_ms, left);
  o.rpc_read_ms = std::min(o.rpc_read_ms, left);
}

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The start command's outcome: "started" counts, "existing" does not.
Result<void> startOutcome(Orchestrator& o, const ssh::RunResult& run, std::size_t* started) {
  if (run.term != process_compat::Term{process_compat::Term::Kind::exited, 0}) {
    // The reason is shown on one line: the line end the command wrote goes,
    // and so do the log lines beside its own sentence.
    const string text(trimmed(orchestrator::startRefusalSentence(string_view(run.stderr_bytes).substr(0, 4180),
                                                                 "daemon start-if-absent: ")));
    o.setFailureMessageOwned(text.empty() ? string("installed daemon startup refused") : command::terminalSafe(text),
                             session_start_error::Code::daemon_startup_failed);
    return fail(Error::DaemonStartupRefused);
  }
  const string_view word = trimmed(run.stdout_bytes);
  if (word == "started") {
    ++*started;
    return {};
  }
  if (word == "existing") return {};
  return fail(Error::DaemonStartupReplyInvalid);
}

}  // namespace

Result<void> startLocalDaemon(Orchestrator& o, std::uint32_t budget_ms, std::size_t* started) {
  if (!o.host_run_target) {
    o.setFailureMessageOwned(string(keld_launcher::kNoInstalledDaemon),
                             session_start_error::Code::daemon_startup_failed);
    return fail(Error::NoInstalledDaemon);
  }
  auto env = KEL_TRY(io_ctx::getEnvMap());
  env[string(env_vars::name(env_vars::Var::KEL_HOME))] = o.kel_home;
  process_compat::Child child({*o.host_run_target, string(keld_launcher::kDaemonVerb),
                               string(keld_launcher::kStartIfAbsent), string(keld_launcher::kForeignHome),
                               string(keld_launcher::kHomeOption), o.kel_home, keld_launcher::budgetWord(budget_ms)});
  child.env_declared = &env;
  child.stdin_behavior = process_compat::StdIo::Ignore;
  child.stdout_behavior = process_compat::StdIo::Pipe;
  child.stderr_behavior = process_compat::StdIo::Pipe;
  KEL_TRY_VOID(o.spawnLocalBackend(child));
  auto run = KEL_TRY(ssh::runSpawnedChildWithInput(child, ssh::ChildBound::afterSetupMs(budget_ms + 500), 65536,
                                                   std::nullopt));
  auto outcome = startOutcome(o, run, started);
  // A start refused on this home's state document: the host's reason is
  // what that document's refusal says (the file, the damage, moving it
  // aside), not the start command's log lines.
  if (!outcome && outcome.error() == Error::DaemonStartupRefused) {
    if (auto line = session_state::daemonDocRefusalLine(o.kel_home)) {
      o.setFailureMessageOwned(command::terminalSafe(*line), session_start_error::Code::daemon_startup_failed);
    }
  }
  return outcome;
}

// Whether something listens on the home's daemon socket: a connection is
// accepted into its backlog, or refused only for a full one.
bool localDaemonListens(const std::string& sock) {
  auto stream = net_compat::dialUnixSocketTo(sock, io_ctx::systemClock().monotonicMs());
  if (stream) return true;
  return stream.error() != Error::FileNotFound && stream.error() != Error::ConnectionRefused;
}

namespace {

// A listing refused for what lies at a name of the host's home: the
// daemon's sentence naming it and its remedy is the row's whole reason.
std::optional<std::string> namedShellListRefusal(std::string_view reply) {
  auto named = rpc_client::namedRefusal(reply);
  if (!named) return std::nullopt;
  return command::terminalSafe(*named);
}

// Runs the host's installed daemon in its start-if-absent form over a session
// channel of the admitted target's master.
Result<void> startRemoteDaemon(Orchestrator& o, const Orchestrator::AdmittedTarget& target, std::int64_t deadline,
                               std::size_t* started) {
  o.recovery_mutex.lock();
  auto sock = o.remoteSockPath();
  o.recovery_mutex.unlock();
  if (!sock) return fail(sock.error());
  const std::size_t slash = sock->rfind('/');
  if (slash == string::npos || slash == 0) return fail(Error::InvalidRemoteHome);
  const string home = sock->substr(0, slash);
  const string keld = keld_launcher::of(home);
  auto channel = target.pool->openSessionChannel(target.host);
  if (!channel) return fail(o.refusedAtChannelGate(channel.error(), session_start_error::Code::daemon_startup_failed));
  const std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
  if (left < kStartFloorMs) return fail(Error::DaemonReadyTimeout);
  const auto budget = static_cast<std::uint32_t>(std::min<std::int64_t>(left - kStartReserveMs, o.daemon_ensure_ms));
  std::array<char, 2048> kb{}, hb{};
  const string_view k = KEL_TRY(shell_escape::shellEscape(keld, kb));
  const string_view h = KEL_TRY(shell_escape::shellEscape(home, hb));
  const string command = keld_launcher::whenInstalled(
      k, fmt::format("KEL_HOME={1} {0} {3} {4} {5} {6} {1} {2}", k, h, keld_launcher::budgetWord(budget),
                     keld_launcher::kDaemonVerb, keld_launcher::kStartIfAbsent, keld_launcher::kForeignHome,
                     keld_launcher::kHomeOption),
      KEL_TRY(orchestrator::noInstalledDaemonWord(o.host)));
  ssh::ExecOptions options;
  options.max_output_bytes = 1 << 20;
  options.timeout_ms = budget + 500;
  auto run = KEL_TRY(channel->exec(command, options));
  return startOutcome(o, run, started);
}


}  // namespace

Result<rpc_client::RpcClient> daemonClientStartingAbsent(Orchestrator& o, std::int64_t deadline,
                                                         std::size_t* started) {
  if (io_ctx::systemClock().monotonicMs() >= deadline) return fail(Error::Timeout);
  clampBudgets(o, leftOf(deadline));
  using Diag = Orchestrator::RpcDiagnostics;
  if (!o.is_local || localDaemonListens(o.local_sock_path)) {
    auto probe = o.appRpcClientWithin(std::min(leftOf(deadline), kProbeMs), Diag::quiet);
    if (probe) return probe;
    if (probe.error() != Error::RpcTunnelFailed && probe.error() != Error::RpcDaemonUnreachable) {
      return fail(probe.error());
    }
    if (o.is_local && localDaemonListens(o.local_sock_path)) {
      // A daemon that takes connections but did not answer within the
      // probe is busy, not absent: it is waited for within the deadline,
      // and a start, which would only wait for it to become ready, is not
      // tried.
      return o.appRpcClientWithin(leftOf(deadline), Diag::report);
    }
  }
  // Here nothing listens at this machine's socket's name, so no probe could
  // answer and the start begins at once instead of after the probe's connect
  // retries (a daemon that binds meanwhile is the start's "existing"), or
  // the probe found no daemon.
  if (io_ctx::systemClock().monotonicMs() >= deadline) return fail(Error::Timeout);
  clampBudgets(o, leftOf(deadline));
  std::optional<Orchestrator::AdmittedTarget> target;
  if (!o.is_local) target = KEL_TRY(o.admitTarget());
  const std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
  if (left < kStartFloorMs) return fail(Error::DaemonReadyTimeout);
  const auto budget = static_cast<std::uint32_t>(std::min<std::int64_t>(left - kStartReserveMs, o.daemon_ensure_ms));
  if (o.is_local) {
    KEL_TRY_VOID(startLocalDaemon(o, budget, started));
  } else {
    KEL_TRY_VOID(startRemoteDaemon(o, *target, deadline, started));
  }
  if (io_ctx::systemClock().monotonicMs() >= deadline) return fail(Error::Timeout);
  clampBudgets(o, leftOf(deadline));
  return o.appRpcClientWithin(leftOf(deadline), Diag::report);
}

namespace {

// One host daemon's shell_list reply through its orchestrator, starting an
// absent daemon when the capability allows.
Result<string> inventorySnapshot(Orchestrator& o, InventoryCapability capability, std::int64_t deadline,
                                 std::size_t* started) {
  if (io_ctx::systemClock().monotonicMs() >= deadline) return fail(Error::Timeout);
  clampBudgets(o, leftOf(deadline));
  auto client = KEL_TRY(capability == InventoryCapability::observe
                            ? o.appRpcClientWithin(leftOf(deadline), Orchestrator::RpcDiagnostics::report)
                            : daemonClientStartingAbsent(o, deadline, started));
  if (io_ctx::systemClock().monotonicMs() >= deadline) {
    client.close();
    return fail(Error::Timeout);
  }
  client.exchange_deadline_ms = deadline;
  auto reply = client.sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), "{}");
  client.close();
  return reply;
}


orchestrator::InitOptions walkOptions(string_view home, const HostRoute& route, std::optional<std::int64_t> expires,
                                      std::optional<string>* refusal, const app_home::Selection* selection) {
  orchestrator::InitOptions opts = orchestrator::InitOptions::forHost(route.target);
  opts.kel_home = home;
  opts.agent_selection.resolver = &agent_route::inheritedFor;
  opts.app_selection = selection;
  opts.session.value = orchestrator::SessionContext::HostOnly{};
  opts.home_refusal_out = refusal;
  if (expires) opts.ssh_deadline_ms = io_ctx::systemClock().wallMs() + (*expires - io_ctx::systemClock().monotonicMs());
  opts.budget_profile = orchestrator::BudgetProfile::inventory_walk;
  return opts;
}

// One host's orchestrator in a walk (kept between walks by WatchHosts).
struct WalkOrchestrator {
  std::unique_ptr<Orchestrator> o;
};

// Failures after which a kept orchestrator's RPC route is rebuilt once.
bool staleRoute(Error e) {
  return e == Error::RpcTunnelFailed || e == Error::RpcDaemonUnreachable || e == Error::RpcRouteLost ||
         e == Error::RpcMasterLost;
}

}  // namespace

string connectReason(string_view host, Error error, const std::optional<ssh::EstablishFailed>& failure) {
  if (error == Error::OwnerDisconnected) {
    return "disconnected by kel down; reconnect with 'kel up " + string(host) + " --no-attach', then restart watch";
  }
  // These reasons are kel's own sentences, remedy included; only what ssh
  // itself printed is cut to fit a row.
  if (failure && failure->reason &&
      (failure->kind == ssh::FailureKind::socket_path_too_long || failure->kind == ssh::FailureKind::local_file ||
       error == Error::OwnerUnsupported ||
       error == Error::SshExecutableChanged || error == Error::LocalDaemonNotStarted)) {
    return *failure->reason;
  }
  switch (error) {
    case Error::RpcRouteLost: return string(kRouteLost);
    case Error::RpcMasterLost: return string(kMasterLost);
    case Error::CooloffActive: return "ssh transport deferred: admission cooloff active";
    case Error::HostCapacity: return "ssh transport not attempted: host capacity reached";
    case Error::AdmissionDeadline: return "ssh transport not established within the deadline (admission busy)";
    default: break;
  }
  if (failure && failure->kind != ssh::FailureKind::silent_timeout && failure->reason) {
    return "ssh transport failed: " + command::terminalSafe(failure->reason->substr(0, 106));
  }
  return "ssh transport not established within the deadline";
}

// " for <N> s more": how long the agent gate holds `dial` back; empty
// when it tells none.
string coolOffLeft(string_view dial) {
  auto gate = agent_gate::shared();
  if (!gate) return {};
  const std::int64_t left = (*gate)->hostCooloffRemainingMs(dial, io_ctx::systemClock().wallMs()).value_or(0);
  return left > 0 ? " for " + std::to_string((left + 999) / 1000) + " s more" : string();
}

struct WatchHosts::State {
  // Declared first so the kept orchestrators, whose pools use it, go first.
  ssh_owner_client::LeaseSet leases;
  kept_by_host::KeptByHost<WalkOrchestrator> kept;
};

WatchHosts::WatchHosts() : state_(std::make_unique<State>()) {}
WatchHosts::~WatchHosts() = default;

namespace {

// Whether some selected route will be connected by an orchestrator made for
// this walk: any usable one, or with kept orchestrators a usable one whose
// destination is not revoked and that none of them serves.
bool needsAppSelection(std::span<const HostRoute> routes, std::span<const std::size_t> targets,
                       WatchHosts::State* hosts) {
  for (std::size_t i : targets) {
    const HostRoute& route = routes[i];
    if (route.target.unusable) continue;
    if (!hosts) return true;
    if (hosts->leases.isRevoked(route.target.dial())) continue;
    const kept_by_host::Identity id{
        route.target.dial(), route.target.remote_home ? std::optional<string_view>(*route.target.remote_home) : std::nullopt,
        route.target.forward_agent};
    if (!hosts->kept.contains(id)) return true;
  }
  return false;
}

// One host's visit through its own orchestrator, or through the one `hosts`
// kept for it.
HostVisit visitHost(string_view home, const HostRoute& route, std::uint32_t deadline_ms,
                    InventoryCapability capability, WatchHosts::State* hosts, const app_home::Selection* selection) {
  HostVisit visit;
  if (route.target.unusable) {
    visit.text = string(route.target.unusable->sentence());
    return visit;
  }
  // Only a socket of this account at this home's kel.sock is a daemon's:
  // anything else there is named before the listing dials it.
  if (transport_config::isLocalTarget(route.target.dial())) {
    if (auto said = owning_daemon::daemonSocketSentence(home)) {
      visit.text = std::move(*said);
      return visit;
    }
  }
  if (hosts && hosts->leases.isRevoked(route.target.dial())) {
    visit.text = connectReason(route.target.name, Error::OwnerDisconnected, std::nullopt);
    visit.ssh_error = string(errorName(Error::OwnerDisconnected));
    return visit;
  }
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + std::min(deadline_ms, kHostCapMs) - kHostMarginMs;
  if (io_ctx::systemClock().monotonicMs() >= deadline) {
    visit.kind = HostVisit::Kind::stopped;
    return visit;
  }
  std::optional<string> refusal;
  auto construct = [&](const kept_by_host::Identity&) -> Result<std::unique_ptr<WalkOrchestrator>> {
    orchestrator::InitOptions opts = walkOptions(home, route, deadline, &refusal, selection);
    if (hosts) opts.ssh_leases = &hosts->leases;
    auto w = std::make_unique<WalkOrchestrator>();
    w->o = KEL_TRY(Orchestrator::init(route.target.dial(), opts));
    return w;
  };
  auto unreached = [&](Error e, const std::optional<ssh::EstablishFailed>& failure) {
    if (e == Error::OutOfMemory) command::fatal("out of memory");
    if (refusal) visit.text = *refusal;
    else if (e == Error::AppBackendRefused) visit.text = "No shells were stopped. Kel.app cannot use this Kel home's backend.";
    else visit.text = connectReason(route.target.name, e, failure);
    // How long the gate holds the host back is told with it.
    if (e == Error::CooloffActive && !refusal) visit.text += coolOffLeft(route.target.dial());
    if (failure && failure->ssh_error) visit.ssh_error = string(failure->ssh_error->code());
    visit.not_asked = e == Error::LocalDaemonNotStarted;
    return visit;
  };

  std::unique_ptr<WalkOrchestrator> owned;
  kept_by_host::KeptByHost<WalkOrchestrator>::Held held;
  WalkOrchestrator* w = nullptr;
  if (hosts) {
    const kept_by_host::Identity id{route.target.dial(),
                                    route.target.remote_home ? std::optional<string_view>(*route.target.remote_home) : std::nullopt,
                                    route.target.forward_agent};
    auto taken = hosts->kept.checkout(id, construct);
    if (!taken) return unreached(taken.error(), std::nullopt);  // building connects nothing
    held = *taken;
    w = held.item;
    // A kept orchestrator starts the walk's tick: its own budgets again,
    // the walk's deadline for its operations and its forward's cancel.
    if (held.reused) w->o->beginInventoryTick(deadline);
  } else {
    auto made = construct({route.target.dial(), std::nullopt, route.target.forward_agent});
    if (!made) return unreached(made.error(), std::nullopt);
    owned = std::move(*made);
    w = owned.get();
  }
  Orchestrator& o = *w->o;
  // Back to the kept set, or gone: nothing of a failed visit is reused.
  auto finish = [&](bool keep) {
    if (!hosts) {
      o.detach();
      return;
    }
    if (keep) {
      // Idle in the set with its own budgets and no deadline, so its
      // teardown, whenever it comes, has the time its steps need.
      std::lock_guard lock(o.recovery_mutex);
      o.ssh_pool->operation_deadline.reset();
      o.ssh_pool->budgets = o.tick_budgets.ssh;
      o.verify_ms = o.tick_budgets.verify_ms;
      o.rpc_read_ms = o.tick_budgets.rpc_read_ms;
      if (o.rpc_tunnel && o.rpc_tunnel->mux_forward) o.rpc_tunnel->mux_forward->cancel_deadline.reset();
    }
    hosts->kept.checkin(held, keep ? kept_by_host::Disposition::keep : kept_by_host::Disposition::discard);
  };

  std::optional<ssh_failure::Failure> failure;
  if (auto connected = o.connectCapturingWithSelection(&failure, selection); !connected) {
    auto copied = o.ssh_pool->copyEstablishFailure(ssh::kFailureTextMax);
    finish(false);
    return unreached(connected.error(), copied);
  }
  o.ssh_pool->operation_deadline = io_ctx::MonotonicMs(deadline);
  const std::int64_t asked_ms = io_ctx::systemClock().monotonicMs();
  auto reply = inventorySnapshot(o, capability, deadline, &visit.daemons_started);
  if (!reply && held.reused && staleRoute(reply.error())) {
    // The kept route went stale between walks: build it again once.
    const Error first = reply.error();
    o.detach();
    bool again = true;
    if (first == Error::RpcMasterLost) {
      if (auto re = o.ssh_pool->ensureMasterWithSelection(o.host, nullptr); !re) {
        again = false;
        if (re.error() != Error::SshMasterUnhealthy) reply = fail(re.error());
      }
    }
    if (again) reply = inventorySnapshot(o, capability, deadline, &visit.daemons_started);
  }
  if (reply) {
    // An answered walk proves the target reachable again. A local route
    // touches no SSH, so it has no cool-off to clear.
    if (!o.is_local) {
      remote_runner::clearTargetCooloffAfterCliRpcSuccess(home, route.target.dial(), io_ctx::systemClock().wallMs());
    }
    visit.kind = HostVisit::Kind::snapshot;
    visit.text = std::move(*reply);
    finish(true);
    return visit;
  }
  if (auto message = o.dupeFailureMessage()) {
    visit.text = *message;
  } else if (reply.error() == Error::RpcRouteLost) {
    visit.text = string(kRouteLost);
  } else if (reply.error() == Error::RpcMasterLost) {
    visit.text = string(kMasterLost);
  } else if (const auto silence = o.is_local ? std::optional(owning_daemon::observeDaemon(
                                                   home, io_ctx::systemClock().monotonicMs() - asked_ms))
                                             : std::nullopt;
             silence && silence->stopped) {
    // A daemon seen stopped is told as seen, with the one remedy.
    visit.text = socket_witness::account(*silence);
  } else {
    visit.text = fmt::format("host reachable, daemon inventory refused ({})", errorName(reply.error()));
    if (visit.text.size() > 128) visit.text = "host reachable, session daemon RPC unreachable";
  }
  finish(false);
  return visit;
}

}  // namespace

std::vector<std::size_t> selectWalkTargets(std::span<const HostRoute> routes, std::optional<string_view> filter) {
  enum class Mode { all, this_machine, named, none } mode = Mode::all;
  std::size_t chosen = 0;
  if (filter) {
    mode = Mode::none;
    if (host_config::isLocalName(*filter)) {
      mode = Mode::this_machine;
    } else {
      for (std::size_t i = 0; i < routes.size() && mode == Mode::none; ++i) {
        if (routes[i].target.name == *filter) mode = Mode::named, chosen = i;
      }
      for (std::size_t i = 0; i < routes.size() && mode == Mode::none; ++i) {
        if (routes[i].target.dial() == *filter) mode = Mode::named, chosen = i;
      }
    }
  }
  std::vector<std::size_t> out;
  std::vector<string> taken;
  auto seen = [&](const string& dial) { return std::find(taken.begin(), taken.end(), dial) != taken.end(); };
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const HostRoute& r = routes[i];
    const string dial = normalised(r.target.dial());
    switch (mode) {
      case Mode::all:
        if (!r.connected) break;
        if (r.target.unusable) {
          out.push_back(i);
        } else if (!seen(dial)) {
          out.push_back(i);
          taken.push_back(dial);
        }
        break;
      case Mode::this_machine:
        if (r.target.unusable || dial != "local" || seen(dial)) break;
        out.push_back(i);
        taken.push_back(dial);
        break;
      case Mode::named:
        if (i == chosen) out.push_back(i);
        break;
      case Mode::none: break;
    }
  }
  return out;
}

void printInventoryStartup(string_view host) {
  const string name = host_config::isLocalName(host) ? string("localhost") : command::terminalSafe(host);
  printErrLine("kel ls: started absent daemon on " + name);
}

namespace {

// The walk's work queue: workers wait for the start event, then take task
// indexes until they pass the end. The abort flag stops workers that were
// created before a later one could not be.
struct WalkQueue {
  std::span<const HostRoute> routes;
  std::span<const std::size_t> targets;
  const HostVisitor* visit = nullptr;
  std::vector<std::optional<HostVisit>>* visits = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abort{false};
  io_ctx::ResetEvent start;
};

// The caller sets the start event right after creating the workers; the
// bound only keeps a worker from waiting forever on a caller that died.
constexpr std::uint64_t kStartWaitNs = 60ull * 1000 * 1000 * 1000;
constexpr std::size_t kWorkerStack = 16u << 20;
constexpr std::size_t kWorkerGuard = 4096;

void* walkWorker(void* arg) {
  auto& q = *static_cast<WalkQueue*>(arg);
  if (!q.start.timedWait(kStartWaitNs) || q.abort.load()) return nullptr;
  for (;;) {
    const std::size_t i = q.next.fetch_add(1);
    if (i >= q.targets.size()) return nullptr;
    (*q.visits)[i] = (*q.visit)(q.routes[q.targets[i]]);
  }
}

}  // namespace

DaemonRoster walkRoster(std::span<const HostRoute> routes, std::span<const std::size_t> targets,
                        const HostVisitor& visit) {
  std::vector<std::optional<HostVisit>> visits(targets.size());
  WalkQueue queue;
  queue.routes = routes;
  queue.targets = targets;
  queue.visit = &visit;
  queue.visits = &visits;
  std::vector<pthread_t> workers;
  const std::size_t n = std::min(targets.size(), kWorkersMax);
  workers.reserve(n);
  std::optional<Error> refused;
  for (std::size_t w = 0; !refused && w < n; ++w) {
    auto t = thread_start::start(kWorkerStack, kWorkerGuard, &walkWorker, &queue,
                                 {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::OutOfMemory}}, Error::Unexpected);
    if (t) workers.push_back(*t);
    else refused = t.error();
  }
  if (refused) queue.abort.store(true);
  queue.start.set();
  for (pthread_t t : workers) ::pthread_join(t, nullptr);
  if (refused) {
    command::fatal(fmt::format("inventory workers could not start ({}); no inventory was emitted",
                               errorName(*refused)));
  }

  DaemonRoster roster;
  roster.hosts_selected = targets.size();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const HostRoute& route = routes[targets[i]];
    if (!visits[i]) command::fatal("inventory worker returned no answer; no inventory was emitted");
    HostVisit& v = *visits[i];
    roster.daemons_started += v.daemons_started;
    if (v.daemons_started != 0) printInventoryStartup(route.target.dial());
    switch (v.kind) {
      case HostVisit::Kind::snapshot:
        if (auto named = namedShellListRefusal(v.text)) {
          roster.unreached.push_back({route.target.name, std::move(*named), {}, false, false, true});
        } else if (auto refusal = shell_rpc::readShellListRefusal(v.text)) {
          roster.unreached.push_back({route.target.name,
                                      unreachedReasonSentence(UnreachedKind::daemon, refusal->slice(), 128), {},
                                      false, false, true});
        } else if (!appendDaemonRosterRows(roster.entries, route, v.text)) {
          roster.unreached.push_back(
              {route.target.name, unreachedReasonSentence(UnreachedKind::daemon, std::nullopt, 128), {}, false});
        } else {
          roster.answered.push_back(route.target.name);
        }
        break;
      case HostVisit::Kind::unreached:
        roster.unreached.push_back({route.target.name, std::move(v.text), std::move(v.ssh_error),
                                    route.target.unusable.has_value(), v.not_asked});
        break;
      case HostVisit::Kind::stopped: break;
    }
  }
  return roster;
}

DaemonRoster collectDaemonRoster(string_view home, const HostTable& table, std::optional<string_view> filter,
                                 std::uint32_t deadline_ms, InventoryCapability capability, WatchHosts* hosts) {
  const auto targets = selectWalkTargets(table.registryRoutes(), filter);
  const string owned_home(home);
  // One app-backend selection for the walk, when some host will get an
  // orchestrator of its own (a kept one already has its backend).
  std::optional<app_home::Selection> selection;
  if (needsAppSelection(table.routes, targets, hosts ? &hosts->state() : nullptr)) {
    auto admitted = home_admission::resolve(owned_home);
    if (admitted) {
      selection.emplace();
      selection->home = admitted->path();
    } else if (admitted.error() == Error::OutOfMemory) {
      command::fatal("out of memory");
    }
  }
  // Every child the walk starts (ssh, a daemon start) belongs to the walk's
  // scope: what is still running when it ends is killed with its group.
  // Only one operation of a process may own the scope.
  auto children = std::make_unique<process_compat::ChildScope>();
  const bool installed = children->install();
  KEL_ASSERT(installed);
  DaemonRoster roster = walkRoster(table.routes, targets, [&](const HostRoute& route) {
    return visitHost(owned_home, route, deadline_ms, capability, hosts ? &hosts->state() : nullptr,
                     selection ? &*selection : nullptr);
  });
  children->remove();
  return roster;
}

Result<std::vector<SurfaceRosterEntry>> localInventoryRoster(string_view home, std::uint32_t deadline_ms,
                                                             InventoryCapability capability,
                                                             LocalInventoryFailure* failure,
                                                             std::size_t* daemons_started) {
  // Only a socket of this account at kel.sock is a daemon's: anything else
  // there is named before the listing dials it or starts a daemon.
  if (auto free = socket_name::refuseForeign(std::string(home) + "/kel.sock"); !free) {
    if (auto said = owning_daemon::daemonSocketSentence(home)) {
      if (failure) failure->detail = std::move(*said);
      return fail(free.error().error);
    }
  }
  if (capability == InventoryCapability::observe) {
    auto reply = KEL_TRY(localShellListSnapshot(home, deadline_ms, failure));
    return localRosterFromSnapshot(reply);
  }
  std::optional<string> refusal;
  HostRoute local;
  local.target = host_target::ofFile("local", nullptr, {});
  auto built = Orchestrator::init("local", walkOptions(home, local, std::nullopt, &refusal, nullptr));
  if (!built) {
    if (failure && refusal) failure->detail = *refusal;
    return fail(built.error());
  }
  Orchestrator& o = **built;
  if (auto connected = o.connectCapturingWithSelection(nullptr, nullptr); !connected) return fail(connected.error());
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + std::min(deadline_ms, kHostCapMs) - kHostMarginMs;
  if (failure) failure->phase = LocalInventoryFailure::Phase::rpc;
  std::size_t started = 0;
  auto reply = inventorySnapshot(o, InventoryCapability::start_absent, deadline, &started);
  if (daemons_started) *daemons_started += started;
  if (started != 0) printInventoryStartup("localhost");
  o.detach();
  if (!reply) {
    if (auto message = o.dupeFailureMessage()) {
      // The listing's row for this machine tells it; told here too, the
      // user would read the one sentence twice.
      if (failure) {
        failure->detail = *message;
      } else {
        printErrLine("kel ls: " + command::terminalSafe(*message));
      }
    }
    return fail(reply.error());
  }
  // One parse serves the refusal check and the rows.
  auto doc = session_state::json::parse(*reply);
  if (!doc) return fail(doc.error());
  if (auto r = shell_rpc::readShellListRefusal(*doc)) {
    if (failure) failure->refusal = string(r->slice());
    return fail(Error::RpcError);
  }
  return localRosterFromSnapshot(*reply, *doc);
}

}  // namespace kel::shell_inventory
