// Starting a session manager for the `up` and `new` verbs: the home
// admitted from KEL_HOME, the home's state documents read strictly as a
// schema check, the constructor, and the finish: in cli mode one empty
// workspace_load phase (the verb does the rest), in gui mode the full start
// of an embedded session. The control plane the constructor starts is wired
// here too. Client process, the verb driver's thread.
#include "base/env_vars.h"
#include "base/home_admission.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"
#include "state/session_state.h"
#include "ssh/transport_config.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");

}  // namespace

Result<void> SessionManager::finishStart() {
  // An embedded session owns its arrangement: the full start.
  if (mode == Mode::gui) return finishStartGui();
  if (phase_log == nullptr) return {};
  KEL_TRY_VOID(phase_log->start(phase_timer::Phase::workspace_load));
  return phase_log->endOk(phase_timer::Phase::workspace_load);
}

Result<void> SessionManager::startControlPlane(phase_timer::PhaseLog* log) {
  reconnect_grace_ms = parseReconnectGraceMs();
  reachability = ControlPlaneReachability::reachable;
  // A local target is never cooled off: only a remote host has a stamp.
  if (!transport_config::isLocalTarget(ssh_host)) {
    if (auto stamp = target_cooloff::Stamp::init(home, ssh_host)) {
      target_cooloff = std::move(*stamp);
    } else {
      kLog.warn("target cooloff stamp unavailable target={} err={}", text_sanitize::escapeControlsForLog(ssh_host),
                errorName(stamp.error()));
    }
  }
  // What reconnect grace asks of the control plane.
  control_plane_admission_pending = [this] { return controlPlaneAdmissionPending(); };
  control_plane_reachable = [this] {
    control_plane_mailbox.mutex.lock();
    const bool reachable = control_plane_mailbox.reachable_mirror;
    control_plane_mailbox.mutex.unlock();
    return reachable;
  };
  orch->setChannelReachabilityObserver(&SessionManager::controlChannelReachability, this);
  if (log != nullptr) tunnel_event_observer.install(this, *log, session_id);
  return startControlPlaneAdmission();
}

Result<std::unique_ptr<InitResult>> start(std::string_view host, std::optional<std::string_view> root,
                                          const InitOpts& opts) {
  auto admitted = home_admission::resolve(env_vars::get(env_vars::Var::KEL_HOME));
  if (!admitted) return fail(admitted.error());
  const std::string home = admitted->path();
  if (auto state = session_state::readHomeState(home, session_state::ClientRegistryReadMode::strict); !state) {
    if (state.error() == Error::FutureSchema && opts.session_diagnostic_out != nullptr) {
      auto version = session_state::readSchemaVersion(home);
      *opts.session_diagnostic_out =
          session_state::futureSchemaMessage(version ? *version : std::optional<std::uint64_t>());
    }
    // Something other than a file of this account at a state document's
    // name: the start's failure names it and what to do.
    if (std::string named = state.error().sentence(); !named.empty() && opts.session_diagnostic_out != nullptr) {
      *opts.session_diagnostic_out = std::move(named);
    }
    return fail(name_refusal::dropPath(state.error()));
  }
  auto built = KEL_TRY(initResources(host, root, opts));
  SessionManager& sm = *built->sm;
  if (auto finished = sm.finishStart(); !finished) {
    sm.releaseStartReservations();
    (void)sm.destroyWithoutStop();
    return fail(finished.error());
  }
  if (sm.startup_last_rpc_evidence_ms) {
    sm.clearTargetCooloffAfterEvidence({sm.startup_last_rpc_failure_epoch, *sm.startup_last_rpc_evidence_ms});
  }
  return built;
}

}  // namespace kel::session_manager
