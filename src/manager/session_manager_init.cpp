// Session manager construction for one host and project, and the start
// refusals a failed connection turns into.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "agent_gate/agent_gate.h"
#include "base/env_vars.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/slug.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"
#include "ssh/ssh_command.h"
#include "ssh/ssh_owner_wire.h"

namespace kel::session_manager {
namespace {

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

using Phase = phase_timer::Phase;

// The round-trip probe of a start: `true` on the host's SSH destination
// through the client pool, whatever name the session was started under.
struct DestinationProbe {
  ssh::Pool* pool = nullptr;
  std::string_view destination;
};
Result<std::uint32_t> destinationProbe(void* ctx, std::string_view, std::optional<std::string>* detail_out) {
  auto* probe = static_cast<DestinationProbe*>(ctx);
  return sshPoolProbeTrampoline(probe->pool, probe->destination, detail_out);
}

}  // namespace

InitResult::~InitResult() {
  if (orch) orch->clearChannelReachabilityObserver();
  sm.reset();
  if (observability && phase_log) observability->detachFrom(*phase_log);
  observability.reset();
  if (orch) {
    orch->phase_log = nullptr;
    if (orch->ssh_pool) orch->ssh_pool->phase_log = orch->ssh_pool->agent_phase_log = nullptr;
  }
  orch.reset();
  phase_log.reset();
}

std::string causeDetail(std::string_view cause, std::optional<std::string_view> reason) {
  if (!reason) return std::string(cause);
  if (reason->starts_with(cause)) return std::string(*reason);
  return std::string(cause) + ": " + std::string(*reason);
}

std::optional<std::string> establishRefusal(const Endpoint& endpoint, const ssh::EstablishFailed& failed,
                                            std::optional<std::string_view> ssh_config) {
  std::optional<std::string_view> cause;
  if (failed.ssh_error) cause = failed.ssh_error->code();
  const std::string reason = failed.reason ? safe(*failed.reason) : std::string("ssh gave no reason");
  const std::string alias = safe(endpoint.alias);
  const std::string dial = safe(endpoint.dial);
  std::optional<std::string> clause;
  if (endpoint.source == Endpoint::Source::config_toml) {
    clause = "the endpoint [hosts." + alias + "] sets with ssh = \"" + dial + "\" in " + safe(endpoint.path);
  } else if (endpoint.source == Endpoint::Source::host_config) {
    clause = "the endpoint the " + safe(endpoint.path) + "/config.json entry for " + alias + " sets with ssh = \"" +
             dial + "\"";
  }
  const std::string hint = failed.kind == ssh::FailureKind::timed_out || failed.kind == ssh::FailureKind::silent_timeout
                               ? ". If the network was still coming up, retrying 'kel up' once it is up will connect"
                               : "";
  const std::string unhealthy(errorName(Error::MasterUnhealthy));
  if (failed.kind == ssh::FailureKind::socket_path_too_long) return "could not connect to " + alias + ": " + reason;
  if (!cause || *cause == unhealthy || *cause == errorName(Error::ResolveFailed)) {
    if (!clause) {
      return "could not reach " + alias + " over SSH: " + reason + " (try " +
             ssh_command::tryCommandText(ssh_config, endpoint.alias) + ")" + hint;
    }
    std::string remedy;
    if (endpoint.source == Endpoint::Source::config_toml) remedy = ", or correct or remove that ssh value";
    if (endpoint.source == Endpoint::Source::host_config) remedy = ", or remove that entry with 'kel host rm " + alias + "'";
    return "could not reach " + dial + ", " + *clause + ": " + reason + ". 'ssh " + alias +
           "' does not dial it; check it with " + ssh_command::tryCommandText(ssh_config, endpoint.dial) + remedy + hint;
  }
  std::optional<std::string> shown_reason;
  if (failed.reason) shown_reason = reason;
  // A gate directory refused as the owner made its gate comes back as the
  // bare name: the sentence names the directory, what is wrong with it and
  // the remedy.
  if (*cause == errorName(Error::GateDirUntrusted) && (!shown_reason || *shown_reason == *cause)) {
    if (auto untrusted = agent_gate::untrustedGateDir(std::nullopt)) shown_reason = agent_gate::untrustedSentence(*untrusted);
  }
  const std::string detail = causeDetail(*cause, shown_reason);
  if (*cause == errorName(Error::ControlSocketUnverified)) {
    return "could not bring up the SSH ControlMaster for " + alias + " (" + unhealthy + ": " + detail +
           "); kel found a control socket it could not verify as its own and left it untouched. Find it in the "
           "ssh/o2/ directory of the kel home; if no other program uses it, run 'ssh -S <socket> -O exit " +
           alias + "' and remove the socket, then run the command again";
  }
  if (*cause == errorName(Error::ControlMarkerUnverified)) {
    return "could not bring up the SSH ControlMaster for " + alias + " (" + unhealthy + ": " + detail +
           "); kel found a socket at its compatibility-marker path that it could not verify as its own and left "
           "it untouched. Find it in the ssh/p2/ directory of the kel home; if no other program uses it, remove "
           "the socket and its .owner-marker file (run 'ssh -S <socket> -O exit " +
           alias + "' first if a master listens on it), then run the command again";
  }
  if (!clause) return "could not bring up the SSH ControlMaster for " + alias + " (" + unhealthy + ": " + detail + ")";
  return "could not bring up the SSH ControlMaster for " + dial + ", " + *clause + " (" + unhealthy + ": " + detail +
         "). 'ssh " + alias + "' does not dial it";
}

namespace {

// The transport settings: the file, the environment, the flags, the terminal.
Result<transport_config::TransportConfig> loadTransport(const home_admission::AdmittedHome& home, const InitOpts& opts) {
  auto transport = KEL_TRY(
      transport_config::TransportConfig::loadFromDefaultPathWithDiagnostic(home.path(), opts.transport_diagnostic_out));
  KEL_TRY_VOID(transport.applyEnvOverlayWithDiagnostic(transport_config::processEnvironment(),
                                                       opts.transport_diagnostic_out));
  transport.applyCliOverrides(opts.transport_cli_flags);
  transport.applyTtyDefaults(opts.stderr_is_tty);
  return transport;
}

// What a start dials: the host target the verb resolved, or the word as
// typed, with the command line's agent forwarding settled over it; the
// endpoint the home agent's target named, when `up` asked it, is the one it
// dials. UnusableHost, with its sentence, for a destination of a shape no
// start can use.
Result<host_target::HostTarget> dialTarget(std::string_view host, const InitOpts& opts) {
  host_target::HostTarget t = host_target::withForwarding(
      opts.host_target ? *opts.host_target : host_target::ofFile(host, nullptr, {}), opts.forwarding_flag);
  if (t.unusable) {
    if (opts.session_diagnostic_out) *opts.session_diagnostic_out = host_target::unusableRefusal(t);
    return fail(Error::UnusableHost);
  }
  if (opts.target) t.endpoint = opts.target->endpoint;
  return t;
}

// The orchestrator for the target, unconnected, and this start's phase log
// on it and its pool; a self-targeting remote gets its notice.
Result<void> buildOrchestrator(InitResult& result, std::string_view host, std::optional<std::string_view> root,
                               const host_target::HostTarget& target, bool local, const InitOpts& opts) {
  orchestrator::InitOptions o = orchestrator::InitOptions::forHost(target);
  o.agent_selection.resolver = opts.route_resolver;
  o.session.value = orchestrator::SessionContext::Starting{target.dial(), root};
  if (opts.self_identity) o.self_identity = *opts.self_identity;
  if (opts.target && opts.target->remote_home) {
    o.remote_home.kind = orchestrator::RemoteHomeSelection::Kind::resolved;
    o.remote_home.resolved = &*opts.target->remote_home;
    o.remote_home.resolved_source = opts.target->source;
  }
  o.home_refusal_out = opts.session_diagnostic_out;
  // Only a start hands its terminal type to what it launches.
  o.term = target.term;
  o.attach_history_apc = opts.attach_history_apc;
  o.attach_operator_presence = opts.attach_operator_presence;
  o.local_services = opts.local_services;
  auto built = orchestrator::SessionOrchestrator::init(target.dial(), o);
  if (!built) return fail(built.error());
  result.orch = std::move(*built);
  if (opts.self_target_notice_out && !local && result.orch->self_targeting) {
    *opts.self_target_notice_out = "Note: " + safe(host) + " is this machine. Using its own remote home " +
                                   safe(result.orch->remote_home) + ", so a local session's daemon stays untouched.";
  }
  orchestrator::SessionOrchestrator& orch = *result.orch;
  result.phase_log = phase_timer::PhaseLog::init();
  phase_timer::PhaseLog& phases = *result.phase_log;
  orch.phase_log = &phases;
  if (orch.ssh_pool) {
    orch.ssh_pool->phase_log = &phases;
    orch.ssh_pool->agent_phase_log = &phases;
  }
  phases.setCabiHost(host);
  return {};
}

// The event stream on the phase log, then the resolved configuration once.
Result<void> startObservability(InitResult& result, const transport_config::TransportConfig& transport,
                                std::string_view host, std::string_view ssh_host, const InitOpts& opts) {
  // The backends shown are the ones the start checked: a default follows
  // where the connection goes.
  const log::ResolvedConfig resolved = transport.resolveAll(host, ssh_host);
  auto stream_options = log::ObservabilityStream::sessionOptions(
      opts.log_file, resolved, opts.stderr_is_tty.value_or(false) ? progress::Mode::tty : progress::Mode::plain,
      result.orch->recovery_text.get());
  result.observability = KEL_TRY(log::ObservabilityStream::init(stream_options));
  log::ObservabilityStream& stream = *result.observability;
  stream.installOn(*result.phase_log);
  const std::int64_t resolved_at = io_ctx::systemClock().wallMs();
  if (opts.verbose && stream.sink() == log::LogSink::stderr_) {
    stream.emitResolvedConfigVerbose(resolved_at, resolved, host);
  } else if (opts.verbose) {
    std::string block;
    transport.formatResolved(block, host, ssh_host);
    std::fputs(block.c_str(), stderr);
    std::fflush(stderr);
  } else {
    std::string config;
    transport.writeResolvedJson(config, host, std::nullopt);
    stream.emitResolvedConfig(resolved_at, config);
  }
  return {};
}

// What was wrong with the file that stopped a connection, by the name the
// failure carries; a file of another kind when it names none kel knows.
Error fileCause(const ssh::EstablishFailed& failed) {
  if (failed.ssh_error) {
    for (const auto& row : kErrorTable) {
      if (row.name == failed.ssh_error->code()) return row.error;
    }
  }
  return Error::PrivateFileNotRegular;
}

// The connection, in the ssh_master_establish phase: an unhealthy master
// or an old owner service leaves its sentence in the diagnostic slot.
Result<void> connectPhase(orchestrator::SessionOrchestrator& orch, phase_timer::PhaseLog& phases,
                          const host_target::HostTarget& target, const home_admission::AdmittedHome& home, const InitOpts& opts) {
  KEL_TRY_VOID(phases.start(Phase::ssh_master_establish));
  Result<void> connected{};
  {
    const std::shared_ptr<void> noticed = opts.while_connecting ? opts.while_connecting(orch) : nullptr;
    connected = orch.connectCapturingWithSelection(nullptr, nullptr);
  }
  if (!connected) {
    (void)phases.endFail(Phase::ssh_master_establish, connected.error());
    if (opts.session_diagnostic_out) {
      if (connected.error() == Error::SshMasterUnhealthy) {
        if (auto failed = orch.ssh_pool->copyEstablishFailure(2048)) {
          // A socket kel could not verify keeps the start's own words for it.
          const bool unverified = failed->ssh_error && (failed->ssh_error->code() == errorName(Error::ControlSocketUnverified) ||
                                                        failed->ssh_error->code() == errorName(Error::ControlMarkerUnverified));
          if (failed->kind == ssh::FailureKind::local_file && failed->reason && !unverified) {
            // No ssh ran: a file of this home stopped the start, which
            // fails as a start here refuses that file.
            *opts.session_diagnostic_out = safe(*failed->reason);
            return fail(fileCause(*failed));
          }
          *opts.session_diagnostic_out = establishRefusal(target.endpoint.view(), *failed, orch.ssh_pool->ssh_config);
        }
      } else if (connected.error() == Error::OwnerUnsupported) {
        *opts.session_diagnostic_out =
            ssh_owner_wire::FailureText::connectionError(home.path(), Error::OwnerUnsupported).text;
      }
    }
    return fail(connected.error());
  }
  KEL_TRY_VOID(phases.endOk(Phase::ssh_master_establish));
  return {};
}

Result<RttProbeOutcome> budgetPhase(orchestrator::SessionOrchestrator& orch, phase_timer::PhaseLog& phases,
                                    const transport_config::TransportConfig& transport, std::string_view host,
                                    const std::string& ssh_host, bool local, log::LogSink sink) {
  // Budgets: a local target measures nothing; a remote one times one
  // command over its master when adaptive budgets apply.
  RttProbeOutcome budgets;
  if (local) {
    KEL_TRY_VOID(phases.start(Phase::rtt_probe));
    phase_timer::PhaseData skipped;
    skipped.reason = "local_target";
    KEL_TRY_VOID(phases.endSkippedWithData(Phase::rtt_probe, skipped));
    budgets.budgets = buildSessionBudgets(transport, host, std::nullopt);
  } else {
    // The phase resolves its budgets by the name the session started for;
    // the probe itself dials that host's SSH destination.
    DestinationProbe destination{orch.ssh_pool.get(), ssh_host};
    const ProbeRunner probe{&destination, &destinationProbe};
    budgets = KEL_TRY(runRttProbePhase(phases, transport, host, probe, sink));
  }
  orch.verify_ms = budgets.budgets.verify_ms;
  orch.rpc_read_ms = budgets.budgets.rpc_read_ms;
  orch.daemon_ensure_ms = budgets.budgets.daemon_ensure_ms;
  // The pool keeps the budgets it read from the environment (some of which
  // the session's table fixes); the measured round trip raises its exec
  // default, which is what adapts.
  if (orch.ssh_pool) orch.ssh_pool->budgets.exec_default_ms = budgets.budgets.ssh.exec_default_ms;
  return budgets;
}

Result<void> deployPhase(orchestrator::SessionOrchestrator& orch, phase_timer::PhaseLog& phases,
                         std::string_view host, bool local, const InitOpts& opts) {
  // A tunnel an earlier process of the home published for this master is
  // used instead of a forward of this start's own; the deploy road then
  // verifies it and prepares nothing in the foreground.
  bool adopted = false;
  if (!local) {
    auto tried = tryAdoptExistingRpcTunnel(orch, host);
    adopted = tried && *tried;
  }

  const auto preparation = adopted ? orchestrator::Preparation::skip : orchestrator::Preparation::foreground;
  if (auto deployed = orch.ensureDeployedWithPhaseLog(&phases, preparation); !deployed) {
    if (opts.session_diagnostic_out) {
      if (auto message = orch.takeFailureMessage()) *opts.session_diagnostic_out = std::move(*message);
    }
    return fail(deployed.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<InitResult>> initResources(std::string_view host, std::optional<std::string_view> root,
                                                  const InitOpts& opts) {
  if (opts.transport_diagnostic_out) opts.transport_diagnostic_out->reset();
  auto home = KEL_TRY(home_admission::resolve(env_vars::get(env_vars::Var::KEL_HOME)));
  auto transport = KEL_TRY(loadTransport(home, opts));
  const host_target::HostTarget target = KEL_TRY(dialTarget(host, opts));
  const std::string ssh_host(target.dial());

  // A local target takes the local backend, a remote one an SSH backend.
  const bool local = transport_config::isLocalTarget(ssh_host);
  if (auto op = transport_config::validateBackendForTarget(transport, host, ssh_host)) {
    transport_config::setBackendTargetMismatchDiagnostic(opts.transport_diagnostic_out, *op,
                                                         transport.resolveBackend(*op, host, ssh_host).value, ssh_host);
    return fail(Error::BackendTargetMismatch);
  }

  auto result = std::make_unique<InitResult>();
  KEL_TRY_VOID(buildOrchestrator(*result, host, root, target, local, opts));
  orchestrator::SessionOrchestrator& orch = *result->orch;
  phase_timer::PhaseLog& phases = *result->phase_log;
  KEL_TRY_VOID(startObservability(*result, transport, host, ssh_host, opts));
  KEL_TRY_VOID(connectPhase(orch, phases, target, home, opts));
  const RttProbeOutcome budgets =
      KEL_TRY(budgetPhase(orch, phases, transport, host, ssh_host, local, result->observability->sink()));
  KEL_TRY_VOID(deployPhase(orch, phases, host, local, opts));

  // The project root, as the daemon canonicalises it.
  if (root) KEL_TRY_VOID(phases.start(Phase::rpc_first_call));
  if (auto resolved = orch.resolveProjectRootForSession(); !resolved) {
    if (root) (void)phases.endFail(Phase::rpc_first_call, resolved.error());
    return fail(resolved.error());
  }
  std::optional<std::string> tree_root;
  std::optional<std::string> slug_root;
  if (root && orch.resolved_project_root) {
    tree_root = slug_root = orch.resolved_project_root;
  } else if (root) {
    slug_root = slug::canonicalizeProjectRootLocal(*root);
  } else {
    tree_root = orch.resolved_project_root;
  }
  slug::ProjectBuffer project_buf;
  std::optional<std::string> project_slug;
  if (slug_root) project_slug = std::string(slug::projectSlug(*slug_root, project_buf));
  slug::WorkspaceBuffer workspace_buf;
  const std::string workspace_slug(slug::workspaceSlug(
      host, slug_root ? std::optional<std::string_view>(*slug_root) : std::nullopt, workspace_buf));
  phases.setCabiSlug(workspace_slug);
  std::string prefix = "kel-";
  if (opts.mode == SessionManager::Mode::gui && project_slug && !project_slug->empty()) prefix = *project_slug + "-";
  if (root) {
    // The directory as given, the root its slug was computed from and who
    // canonicalised it, so a slug that moves between starts can be traced;
    // a lost event costs the start nothing.
    const auto source = orch.resolved_project_root ? phase_timer::ProjectSlugCanonicalSource::resolved_remote
                                                   : phase_timer::ProjectSlugCanonicalSource::local_fallback;
    if (auto emitted = phases.emitProjectSlugCanonicalized(*root, *slug_root, *project_slug, source); !emitted) {
      log::scoped("session_manager").warn("project_slug_canonicalized emit failed err={}", errorName(emitted.error()));
    }
    emitSlugMigrationCandidates(phases, home.path(), host, workspace_slug, *slug_root);
  }

  if (!root) KEL_TRY_VOID(phases.start(Phase::rpc_first_call));
  auto sm = std::make_unique<SessionManager>(orch, workspace_slug, prefix, tree_root);
  auto conflict = orch.checkConflict(workspace_slug, prefix);
  if (!conflict) {
    // What lies at a name of the target's home stops the start there: the
    // user reads the daemon's sentence, its host named when it is another.
    if (orch.host_name_refusal && opts.session_diagnostic_out) {
      *opts.session_diagnostic_out =
          local ? safe(*orch.host_name_refusal) : "on " + safe(host) + ", " + safe(*orch.host_name_refusal);
    }
    (void)phases.endFail(Phase::rpc_first_call, conflict.error());
    return fail(conflict.error());
  }
  KEL_TRY_VOID(phases.endOk(Phase::rpc_first_call));

  sm->mode = opts.mode;
  if (opts.before_compose) {
    sm->before_compose_hook = [hook = opts.before_compose, manager = sm.get()] { hook(*manager); };
  }
  sm->first_shell = opts.first_shell;
  sm->forward_agent = target.forward_agent;
  sm->phase_log = &phases;
  sm->watch_status = opts.mode == SessionManager::Mode::cli ? shell_watch::WatchStatus::connected
                                                             : shell_watch::WatchStatus::reconnecting;
  sm->arrangement_journal.emplace(arrangement_journal::ArrangementJournal::init(home.path(), workspace_slug));
  sm->host = std::string(host);
  sm->ssh_host = ssh_host;
  sm->host_target = opts.host_target;
  sm->forward_agent_stated = opts.forwarding_flag.has_value();
  sm->session_budgets = budgets.budgets;
  sm->measured_exec_ms = budgets.measured_exec_ms;
  KEL_TRY_VOID(sm->startControlPlane(&phases));
  KEL_TRY_VOID(sm->ensureWorkspaceWriterClaim());
  result->sm = std::move(sm);
  return result;
}

}  // namespace kel::session_manager
