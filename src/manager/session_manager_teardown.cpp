// Taking a session manager apart: giving back the reservations of a start
// that failed, quiescing the threads and releasing what the session holds in
// the daemon and on disk without stopping its shells, and stopping what
// still runs before the record goes. Nothing here fails its caller: every
// failure is one warning line.
#include <algorithm>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"
#include "state/session_state.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

struct ReservationRelease {
  std::string backing_id;
  release_authority::ReleaseAuthority* release_token = nullptr;
};

// The reservations of create_allowed_shells, each with a reference of its
// own; the map is emptied. The caller holds the manager mutex.
std::vector<ReservationRelease> stealCreateAllowedReleasesLocked(SessionManager& sm) {
  std::vector<ReservationRelease> out;
  for (auto& [name, allowed] : sm.create_allowed_shells) {
    if (allowed.release_token != nullptr) out.push_back({name, allowed.release_token->retain()});
  }
  for (auto& [name, allowed] : sm.create_allowed_shells) {
    if (allowed.release_token != nullptr) allowed.release_token->drop();
    allowed.release_token = nullptr;
  }
  sm.create_allowed_shells.clear();
  return out;
}

std::string_view outcomeWord(orchestrator::ReleaseOutcome outcome) {
  switch (outcome) {
    case orchestrator::ReleaseOutcome::released: return "released";
    case orchestrator::ReleaseOutcome::materialized: return "materialized";
    case orchestrator::ReleaseOutcome::absent: return "absent";
  }
  return "absent";
}

phase_timer::StartReservationReleaseOutcome phaseOutcome(orchestrator::ReleaseOutcome outcome) {
  using O = phase_timer::StartReservationReleaseOutcome;
  switch (outcome) {
    case orchestrator::ReleaseOutcome::released: return O::released;
    case orchestrator::ReleaseOutcome::materialized: return O::materialized;
    case orchestrator::ReleaseOutcome::absent: return O::absent;
  }
  return O::absent;
}

}  // namespace

void SessionManager::releaseStartReservations() {
  mutex.lock();
  auto taken = stealCreateAllowedReleasesLocked(*this);
  mutex.unlock();
  for (auto& r : taken) {
    auto settled = orch->shellReleaseUnmaterialized(r.backing_id, *r.release_token);
    std::optional<std::string_view> err;
    phase_timer::StartReservationReleaseOutcome outcome = phase_timer::StartReservationReleaseOutcome::left_to_sweep;
    if (!settled) {
      err = errorName(settled.error());
      kLog.warn("failed start left reservation to the daemon sweep slug={} backing={} err={}", safe(workspace_slug),
                safe(r.backing_id), errorName(settled.error()));
    } else {
      outcome = phaseOutcome(*settled);
      kLog.info("failed start reservation settled slug={} backing={} outcome={}", safe(workspace_slug),
                safe(r.backing_id), outcomeWord(*settled));
    }
    if (phase_log != nullptr) {
      if (auto emitted = phase_log->emitStartReservationRelease(workspace_slug, r.backing_id, outcome, err); !emitted) {
        kLog.warn("start reservation release event dropped slug={} backing={} err={}", safe(workspace_slug),
                  safe(r.backing_id), errorName(emitted.error()));
      }
    }
    r.release_token->drop();
  }
}

std::uint8_t SessionManager::destroyWithoutStop() {
  std::uint8_t failures = 0;
  auto failed = [&](ReleaseFailure f) { failures |= static_cast<std::uint8_t>(1u << static_cast<unsigned>(f)); };

  // Quiesce: no recovery starts, no thread runs.
  orch->fenceRecovery();
  mutex.lock();
  teardown_in_progress = true;
  mutex.unlock();
  stopControlPlaneAdmission();
  stopGuiThreads();
  close_queue.stop();
  attach_exit_queue.stop();
  debounce.cancel();

  // Reservations never materialized.
  mutex.lock();
  auto taken = stealCreateAllowedReleasesLocked(*this);
  mutex.unlock();
  for (auto& r : taken) {
    if (auto settled = orch->shellReleaseUnmaterialized(r.backing_id, *r.release_token); !settled) {
      kLog.warn("reservation release refused slug={} backing={} err={}", safe(workspace_slug), safe(r.backing_id),
                errorName(settled.error()));
      failed(ReleaseFailure::reservation_release);
    }
    r.release_token->drop();
  }

  // Nothing of this session watches for shells' ends any more.
  mutex.lock();
  lifecycle_watch_targets.clear();
  mutex.unlock();

  // The transport: the RPC client and the tunnel.
  orch->detach();
  if (!orch->is_local && orch->ssh_pool) orch->ssh_pool->release(ssh_host);

  // The workspace writer claim goes back to the writer this session displaced.
  if (auto returned = returnDisplacedWriterClaim(); !returned) {
    kLog.warn("handle writer claim return failed slug={} err={}", safe(workspace_slug), errorName(returned.error()));
    failed(ReleaseFailure::writer_claim);
  }
  return failures;
}

Result<void> SessionManager::returnDisplacedWriterClaim() {
  if (!workspace_writer_claimed) return {};
  workspace_writer_claimed = false;
  auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
  if (saved_restore) {
    // A saved session whose registry entry is gone (forgotten meanwhile)
    // leaves the claim to whoever removed it.
    auto registry_lock = KEL_TRY(session_state::acquireClientRegistryLock(home));
    auto bytes = KEL_TRY_DROP_PATH(session_state::readDocAlloc(home, session_state::kClientDocName));
    if (!bytes) return {};
    auto registry = KEL_TRY(session_state::parseDocState(
        home, session_state::StateDocument::client(session_state::ClientRegistryReadMode::strict), *bytes));
    const bool listed = std::any_of(registry.sessions.begin(), registry.sessions.end(),
                                    [&](const session_state::SessionEntry& e) { return e.slug == workspace_slug; });
    if (!listed) return {};
  }
  return guard.restoreIfCurrent(workspace_writer_token, displaced_workspace_writer_token);
}

void AttachExitQueue::stop() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    condition_.signal();
    thread.swap(thread_);
  }
  if (thread) pthread_join(*thread, nullptr);
  std::lock_guard lock(mutex_);
  items_.clear();
}

#if defined(KEL_TEST_SEAMS)
bool AttachExitQueue::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}
#endif

void SessionManager::stopThreads() {
  if (orch != nullptr) orch->clearChannelReachabilityObserver();
  tunnel_event_observer.uninstall();
  stopControlPlaneAdmission();
}

}  // namespace kel::session_manager
