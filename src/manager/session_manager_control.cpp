// Control-plane admission: the evidence mailbox every exchange of the session
// reports into, and the one thread that acts on it (a transport failure makes
// the control plane unreachable and the known backings unknown; positive
// evidence after the last failure re-ensures the daemon, and a re-ensure
// without a failure meanwhile makes it reachable again and clears the
// host's cool-off), and the cool-off clearing itself.
//
// Lock order: the manager mutex before the mailbox mutex; the stamp's file
// lock is never requested while the manager mutex is held. The enqueue side
// takes only the mailbox mutex and runs on any thread.
#include <pthread.h>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "manager/session_manager.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
// 16 MiB, because the admission thread runs the orchestrator's whole re-ensure on its own stack.
constexpr std::size_t kThreadStack = 16 * 1024 * 1024;
constexpr std::size_t kThreadGuard = 4096;
// 50 ms bounds one sleep of the admission thread. A timeout only makes the loop test its
// conditions again.
constexpr std::uint64_t kWaitStepNs = 50'000'000;

using Belief = SessionManager::ClientBelief;

// The caller holds the mailbox mutex. Idle means that the last finished batch left the control
// plane reachable and that no failure or positive evidence waits or is being acted on. A pending
// cool-off clear does not count, because it needs no re-ensure.
bool idleLocked(const ControlPlaneMailbox& m) {
  return m.reachable_mirror && !m.in_flight && m.pending_failures == 0 && m.pending_positive_sequence == 0;
}

// The callback is stored as an integer and zero means none is registered. The calls below are made
// with the manager mutex held, which keeps reports in the order of the state changes. The mutex is
// not recursive, so a callback that takes it again on the same thread deadlocks.
void reportReachability(SessionManager& sm, KelSessionReachability r) {
  const auto cb = sm.session_reachability_callback.load();
  if (cb == 0) return;
  reinterpret_cast<SessionReachabilityCallback>(cb)(sm.session_id, r,
                                                     reinterpret_cast<void*>(sm.session_reachability_userdata.load()));
}

// Every backing the manager holds a belief about or sees live becomes
// `unknown`. The caller holds the manager mutex.
void markCandidatesUnknownLocked(SessionManager& sm) {
  for (auto& [name, belief] : sm.surface_beliefs) belief = Belief::unknown;
  // With beliefs {a: live} and live shells {a, b}, the first loop turns a to `unknown` and this
  // one adds b as `unknown`.
  for (const auto& [name, meta] : sm.live_shells) {
    if (!sm.surface_beliefs.contains(name)) sm.surface_beliefs.emplace(name, Belief::unknown);
  }
}

// The connected roster still shows these shells: their beliefs are live
// again. The caller holds the manager mutex.
void healConnectedRosterLocked(SessionManager& sm) {
  for (auto& [name, belief] : sm.surface_beliefs) {
    // A name missing from the roster stays `unknown`, and a belief other than `unknown` is left as
    // it is.
    if (belief == Belief::unknown && sm.live_shells.contains(name)) belief = Belief::live;
  }
}

}  // namespace

Result<void> SessionManager::startControlPlaneAdmission() {
  // A call while the thread handle is set does nothing, so at most one thread acts on the mailbox.
  // A failed start returns before the handle is assigned and leaves it empty.
  if (control_plane_admission_thread) return {};
  control_plane_admission_thread = KEL_TRY(thread_start::start(
      kThreadStack, kThreadGuard,
      [](void* self) -> void* {
        // The thread keeps a bare pointer to the manager, so stopControlPlaneAdmission() has to
        // join it before the manager goes away.
        static_cast<SessionManager*>(self)->runControlPlaneAdmission();
        return nullptr;
      },
      this, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::OutOfMemory}}, Error::Unexpected));
  return {};
}

// Joins the thread, so it waits out a batch in progress, including a running re-ensure. Don't call
// it with the manager mutex held: the batch may need that mutex to finish, and the join would
// never return.
void SessionManager::stopControlPlaneAdmission() {
  if (!control_plane_admission_thread) return;
  auto& m = control_plane_mailbox;
  m.mutex.lock();
  // Set under the mailbox mutex, so the thread cannot test the flag, miss the broadcast and then
  // go to sleep on the old value.
  m.stopping = true;
  m.condition.broadcast();
  m.mutex.unlock();
  pthread_join(*control_plane_admission_thread, nullptr);
  control_plane_admission_thread.reset();
}

void SessionManager::enqueueControlPlaneEvidence(ControlPlaneEvidence evidence, ControlPlaneEvidenceOrigin origin) {
  if (evidence == ControlPlaneEvidence::no_evidence) return;
  auto& m = control_plane_mailbox;
  m.mutex.lock();
  if (evidence == ControlPlaneEvidence::daemon_responded && origin == ControlPlaneEvidenceOrigin::genuine_use) {
    // The newest answer replaces an unprocessed older one. It carries the failure epoch and the
    // wall time of the answer, so the clearing can later tell whether a failure or a new arming
    // came after it.
    m.pending_cooloff_clear = TargetCooloffClearEvidence{m.failure_epoch, io_ctx::systemClock().wallMs()};
    // Nothing needs repair, so the thread is woken for the clear alone. The positive sequence
    // stays 0 and the batch skips the re-ensure. When the mailbox is not idle, the answer also
    // counts as positive evidence below.
    if (idleLocked(m)) {
      m.condition.broadcast();
      m.mutex.unlock();
      return;
    }
  }
  if (evidence == ControlPlaneEvidence::transport_failure) {
    // Failures and positive evidence draw from one sequence, which lets a batch tell which came
    // last.
    m.sequence += 1;
    m.pending_failures += 1;
    m.failure_epoch += 1;
    // The mirror lets readers compare epochs without taking the mailbox mutex, as the cool-off
    // clearing does while it judges the stamp.
    m.failure_epoch_mirror.store(m.failure_epoch);
    m.pending_failure_sequence = m.sequence;
    m.condition.broadcast();
  } else if (!idleLocked(m)) {
    // Positive evidence is kept only when there is something to recover from. A batch in flight
    // counts, since it may be about to mark the control plane unreachable. In an idle mailbox the
    // evidence is dropped.
    m.sequence += 1;
    m.pending_positive_sequence = m.sequence;
    m.condition.broadcast();
  }
  m.mutex.unlock();
}

// Also true while the control plane is unreachable with nothing queued, because the mirror stays
// false until a re-ensure succeeds or the state is found reachable again.
bool SessionManager::controlPlaneAdmissionPending() {
  auto& m = control_plane_mailbox;
  m.mutex.lock();
  const bool pending = !idleLocked(m);
  m.mutex.unlock();
  return pending;
}

void SessionManager::controlChannelReachability(void* userdata, orchestrator::ChannelReachabilityEvent event,
                                                orchestrator::ChannelReachabilityOrigin origin) {
  auto* sm = static_cast<SessionManager*>(userdata);
  // A presence submission's own failure says nothing about the session.
  if (event == ControlPlaneEvidence::transport_failure && sm->presence_submission_in_flight.load() != 0) return;
  sm->enqueueControlPlaneEvidence(event, origin);
}

// Each round takes everything pending under the mailbox mutex, acts on it with that mutex free,
// then publishes the result. Evidence that arrives meanwhile forms the next batch.
void SessionManager::runControlPlaneAdmission() {
  auto& m = control_plane_mailbox;
  for (;;) {
    m.mutex.lock();
    while (!m.stopping && m.pending_failures == 0 && m.pending_positive_sequence == 0 && !m.pending_cooloff_clear) {
      (void)m.condition.timedWait(m.mutex, kWaitStepNs);
    }
    // Stopping comes before pending work: evidence not yet taken is left unprocessed.
    if (m.stopping) {
      m.mutex.unlock();
      return;
    }
    const std::uint64_t failures = m.pending_failures;
    const std::uint64_t positive = m.pending_positive_sequence;
    const std::uint64_t failure_seq = m.pending_failure_sequence;
    // Remembered so that a failure arriving during the re-ensure shows up as a changed epoch.
    const std::uint64_t epoch = m.failure_epoch;
    std::optional<TargetCooloffClearEvidence> clear = m.pending_cooloff_clear;
    m.pending_failures = 0;
    m.pending_positive_sequence = 0;
    m.pending_failure_sequence = 0;
    m.pending_cooloff_clear.reset();
    if (clear) m.cooloff_clear_in_flight = true;
    m.in_flight = true;
    m.mutex.unlock();

    if (failures > 0) {
      mutex.lock();
      const bool was_reachable = reachability == ControlPlaneReachability::reachable;
      if (reachability != ControlPlaneReachability::ensuring) reachability = ControlPlaneReachability::unreachable;
      // Reported only on leaving `reachable`, so a run of failures gives one report.
      if (was_reachable) reportReachability(*this, KelSessionReachability::unreachable);
      markCandidatesUnknownLocked(*this);
      mutex.unlock();
    }

    bool attempted = false;
    Result<void> ensured{};
    // Only evidence later than the last failure justifies a re-ensure. Failure 7 then answer 8
    // attempts one; answer 7 then failure 8 does not. Without a failure in the batch failure_seq
    // is 0, so any positive evidence passes.
    if (positive > failure_seq) {
      mutex.lock();
      if (reachability == ControlPlaneReachability::unreachable) {
        reachability = ControlPlaneReachability::ensuring;
        attempted = true;
      }
      mutex.unlock();
      // The re-ensure runs with neither mutex held, so other threads can go on reporting evidence
      // and using the manager.
      if (attempted) {
        if (reensure_override) {
          ensured = reensure_override();
        } else if (orch == nullptr) {
          ensured = fail(Error::RpcNotConnected);
        } else {
          // An app-backend refusal fills the slot and is also the failure
          // message the warning below reads.
          app_home::Refusal refusal;
          ensured = orch->ensureDeployedForAdmission(&refusal);
        }
        if (!ensured) {
          std::string line = "control-plane re-ensure failed err=" + std::string(errorName(ensured.error()));
          if (orch != nullptr) {
            if (auto detail = orch->dupeFailureMessage()) {
              line += " detail=" + text_sanitize::escapeControlsForLog(*detail);
            }
          }
          kLog.warn("{}", line);
        }
      }
    }

    if (attempted) {
      mutex.lock();
      m.mutex.lock();
      // A re-ensure that worked is still not believed if a failure came in meanwhile. Taken at
      // epoch 3 and now at 4, the state goes back to `unreachable`, and the new failure waits in
      // the mailbox for the next batch.
      const bool successful = ensured.has_value() && m.failure_epoch == epoch;
      if (successful) {
        reachability = ControlPlaneReachability::reachable;
        // Only a connected watch keeps the roster current enough to turn beliefs back to live.
        if (watch_status == shell_watch::WatchStatus::connected) healConnectedRosterLocked(*this);
        m.cooloff_clear_in_flight = true;
        m.reachable_mirror = true;
        m.app_backend_refusal.reset();
        // Replaces the clear taken with the batch, since the re-ensure is newer evidence. After a
        // failed attempt the batch's own clear, if any, is still tried.
        clear = TargetCooloffClearEvidence{m.failure_epoch, io_ctx::systemClock().wallMs()};
      } else {
        reachability = ControlPlaneReachability::unreachable;
        m.reachable_mirror = false;
      }
      m.in_flight = false;
      m.completed_batches += 1;
      m.condition.broadcast();
      m.mutex.unlock();
      if (successful) reportReachability(*this, KelSessionReachability::reachable);
      mutex.unlock();
    } else {
      mutex.lock();
      m.mutex.lock();
      // After a failure without later positive evidence the mirror turns false. The mailbox is
      // then not idle, so the next positive evidence is kept and starts the re-ensure.
      m.reachable_mirror = reachability == ControlPlaneReachability::reachable;
      if (m.reachable_mirror) m.app_backend_refusal.reset();
      m.in_flight = false;
      m.completed_batches += 1;
      m.condition.broadcast();
      m.mutex.unlock();
      mutex.unlock();
    }
    // Runs after both mutexes are released, because clearing takes the stamp's file lock.
    if (clear) finishTargetCooloffClear(*clear);
  }
}

void SessionManager::clearTargetCooloffAfterEvidence(TargetCooloffClearEvidence evidence) {
  if (!target_cooloff) return;
  auto& m = control_plane_mailbox;
  // The stamp goes only if no failure followed the evidence and the stamp is not newer than it.
  // For evidence at 1500, a stamp armed at 1000 qualifies and one armed at 1600 stays.
  auto cleared = target_cooloff->clearIfAt(evidence.observed_ms, [&](const target_cooloff::TargetRecord& record) {
    return m.failure_epoch_mirror.load() == evidence.failure_epoch && record.armed_at_ms <= evidence.observed_ms;
  });
  if (!cleared) {
    // Logs the first failure of a run; a later call that gets through sets the flag back.
    if (!target_cooloff_clear_failure_logged.exchange(true)) {
      kLog.warn("target cooloff clear failed target={} err={}", text_sanitize::escapeControlsForLog(ssh_host),
                errorName(cleared.error()));
    }
    return;
  }
  target_cooloff_clear_failure_logged.store(false);
  if (!*cleared) return;
  mutex.lock();
  last_cooloff_clear_ms = std::max(last_cooloff_clear_ms, evidence.observed_ms);
  // An arming still waiting to be written is dropped if it is older than the evidence. With
  // evidence at 5000, one from 4000 is dropped, while one from 5000 stays and keeps the degraded
  // mark until 65000, one minute after its own time.
  if (pending_cooloff_arm_ms && *pending_cooloff_arm_ms < evidence.observed_ms) {
    pending_cooloff_arm_ms.reset();
    pending_cooloff_arm_last_attempt_ms.reset();
    cooloff_arm_degraded_until_ms = 0;
  } else if (pending_cooloff_arm_ms) {
    cooloff_arm_degraded_until_ms = *pending_cooloff_arm_ms + 60000;
  } else {
    cooloff_arm_degraded_until_ms = 0;
  }
  mutex.unlock();
}

void SessionManager::finishTargetCooloffClear(TargetCooloffClearEvidence evidence) {
  clearTargetCooloffAfterEvidence(evidence);
  auto& m = control_plane_mailbox;
  m.mutex.lock();
  // Dropped whether or not the stamp was cleared, so a failed clear does not leave the mailbox
  // marked as clearing.
  m.cooloff_clear_in_flight = false;
  m.condition.broadcast();
  m.mutex.unlock();
}

}  // namespace kel::session_manager
