// Keeping the tree in line with what became of its backings: terminal
// backings and died shells lose their leaves, a resurrected successor takes
// its predecessor's place in every reference, and reconnect grace decides
// what became of a shell whose viewer went away. The caller holds the
// manager's mutex, except for reconnectGraceTick, which takes it itself and
// probes the daemon and arms the host's cool-off without it (the cool-off
// file's lock comes before the manager's mutex).
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/shell_rpc.h"
#include "manager/session_manager.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");

// A pending backing-gone arm is given up this long after its evidence; it
// blocks graces until then, and a failed reconnect-intent arm waits as long.
constexpr std::int64_t kCooloffArmHoldMs = 60000;
constexpr std::int64_t kCooloffArmRetryMs = 1000;

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

arrangement_journal::Belief journalBelief(SessionManager::ClientBelief b) {
  switch (b) {
    case SessionManager::ClientBelief::live: return arrangement_journal::Belief::live;
    case SessionManager::ClientBelief::unknown: return arrangement_journal::Belief::unknown;
    case SessionManager::ClientBelief::cold: return arrangement_journal::Belief::cold;
    case SessionManager::ClientBelief::exited: return arrangement_journal::Belief::exited;
  }
  return arrangement_journal::Belief::unknown;
}


}  // namespace

void SessionManager::removeLeafForTerminalBackingLocked(std::string_view name) {
  std::optional<std::uint32_t> removed_from;
  std::vector<std::uint32_t> ids;
  for (const auto& w : tree.windows) ids.push_back(w.window_id);
  for (std::uint32_t id : ids) {
    auto removed = tree.removeLeaf(id, name);
    if (removed) {
      removed_from = id;
      break;
    }
    if (removed.error() == Error::ShellNotFound) continue;
    kLog.warn("terminal backing reclaim failed name={} err={}", safe(name), errorName(removed.error()));
    return;
  }
  if (!removed_from) return;
  if (arrangement_journal) {
    arrangement_journal::Entry entry;
    entry.op = arrangement_journal::Operation::remove_leaf;
    entry.shell = name;
    entry.window_id = *removed_from;
    arrangement_journal->append(entry);
  }
  if (auto saved = scheduleSave(); !saved) {
    kLog.warn("scheduleSave after terminal backing reclaim failed name={} err={}", safe(name),
              errorName(saved.error()));
  }
}

void SessionManager::reclaimLeafForDiedShellLocked(std::string_view name) {
  if (auto* e = lifecycle_watch_targets.find(name)) {
    e->presented = false;
    e->presence = false;
    lifecycle_watch_targets.removeUnused(name);
  }
  removeLeafForTerminalBackingLocked(name);
}

Result<void> SessionManager::reclaimLeafForDiedShellHook(std::string_view name,
                                                          std::optional<shell_watch::ExitCode> code,
                                                          std::uint64_t cursor) {
  // The lifecycle answers already covered a death at or before their mark.
  if (auto it = lifecycle_answered.find(name); it != lifecycle_answered.end() && cursor != 0 && cursor <= it->second) {
    return {};
  }
  return applyPositiveExitLocked(name, code);
}

bool SessionManager::adoptResurrectedSuccessorLocked(std::string_view successor, std::string_view predecessor) {
  auto refs = tree.backingReferences();
  bool referenced = false;
  for (const auto& r : refs) referenced = referenced || *r.value == predecessor;
  const bool hidden = close_intents.contains(std::string(predecessor));
  if (!referenced && !hidden) {
    retireResurrectPredecessorLocked(predecessor);
    return false;
  }
  std::size_t count = 0;
  std::uint32_t window_id = 0;
  std::uint32_t tab_id = 0;
  if (referenced) {
    for (const auto& r : refs) {
      if (*r.value != predecessor) continue;
      if (r.location) {
        if (count == 0) {
          window_id = r.location->window_id;
          tab_id = r.location->tab_id;
        }
        ++count;
      }
      r.replace(std::string(successor));
    }
    ++tree.revision;
    if (const std::size_t pruned = tree.pruneRecoveredDuplicates(); pruned > 0) {
      kLog.info("dropped {} recovered leaf/leaves duplicating adopted successor {}", pruned, safe(successor));
    }
  }
  if (hidden) close_intents.insert(std::string(successor));
  retireResurrectPredecessorLocked(predecessor);
  if (auto it = close_intents.find(std::string(predecessor)); it != close_intents.end()) close_intents.erase(it);
  if (arrangement_journal) {
    arrangement_journal::Entry entry;
    entry.op = arrangement_journal::Operation::adopt_shell;
    entry.shell = successor;
    if (referenced) {
      entry.window_id = window_id;
      entry.tab_id = tab_id;
    }
    arrangement_journal->append(entry);
  }
  markArrangementChangedLocked();
  kLog.info("adopted resurrect successor {} into {} leaf/leaves and hidden={} of {}", safe(successor), count,
            hidden ? "true" : "false", safe(predecessor));
  return true;
}

void SessionManager::retireResurrectPredecessorLocked(std::string_view predecessor) {
  if (auto* e = lifecycle_watch_targets.find(predecessor)) {
    e->retired = true;
    e->presented = false;
    e->presence = false;
    lifecycle_watch_targets.removeUnused(predecessor);
  }
  if (auto it = live_shells.find(predecessor); it != live_shells.end()) live_shells.erase(it);
  removeSurfaceBeliefLocked(predecessor);
  cancelReconnectGraceLocked(predecessor);
  clearDetachObservationLocked(predecessor);
  if (auto it = backing_creation_epochs.find(predecessor); it != backing_creation_epochs.end()) {
    backing_creation_epochs.erase(it);
  }
}

bool SessionManager::nodeIsTerminalLocked(const SurfaceNode& node) const {
  if (const auto* l = std::get_if<SurfaceNode::Leaf>(&node.value)) {
    auto it = surface_beliefs.find(l->shell_name);
    return it != surface_beliefs.end() && it->second == ClientBelief::exited;
  }
  const auto& s = std::get<SurfaceNode::Split>(node.value);
  return nodeIsTerminalLocked(*s.left) && nodeIsTerminalLocked(*s.right);
}

// ---- reconnect grace ----------------------------------------------------------------------

void SessionManager::cancelReconnectGraceLocked(std::string_view id) {
  if (auto it = reconnect_grace.find(id); it != reconnect_grace.end()) reconnect_grace.erase(it);
  clearDetachObservationLocked(id);
}

void SessionManager::observeShellDetachedLocked(std::string_view id, std::int64_t now_ms) {
  if (!reconnect_grace.contains(id)) {
    clearDetachObservationLocked(id);
    return;
  }
  if (auto it = detach_observations.find(id); it != detach_observations.end()) it->second = now_ms;
  else detach_observations.emplace(std::string(id), now_ms);
}

void SessionManager::setBackingBeliefRosterAbsentColdLocked(std::string_view id) {
  roster_absence_colds.insert(std::string(id));
  if (auto set = trySetBackingBeliefLocked(id, ClientBelief::cold, std::nullopt); !set) {
    kLog.warn("backing belief update failed id={} belief=cold err={}", safe(id), errorName(set.error()));
  }
}

void SessionManager::appendReconnectGraceProbeEvidenceLocked(std::string_view id, const RosterProbe& probe) {
  if (!arrangement_journal) return;
  arrangement_journal::Entry entry;
  entry.op = arrangement_journal::Operation::reconnect_grace_probe;
  entry.shell = id;
  entry.belief = journalBelief(effectiveBeliefLocked(id));
  entry.probe_outcome = static_cast<arrangement_journal::ProbeOutcome>(probe.outcome);
  if (probe.outcome == ProbeOutcome::daemon_unreachable) entry.error_name = errorName(Error::DaemonUnreachable);
  else if (probe.outcome == ProbeOutcome::connection_refused) entry.error_name = errorName(Error::ConnectionRefused);
  else if (probe.outcome == ProbeOutcome::indeterminate) entry.error_name = probe.reason;
  arrangement_journal->append(entry);
}

void SessionManager::deferReconnectGraceAfterCooloffFailureLocked(std::string_view id, std::int64_t now_ms,
                                                                 Error err) {
  auto it = reconnect_grace.find(id);
  if (it == reconnect_grace.end()) return;
  it->second.armed_ms = now_ms;
  it->second.deadline_ms = now_ms + kCooloffArmHoldMs;
  it->second.held = false;
  if (!it->second.cooloff_io_failure_logged) {
    it->second.cooloff_io_failure_logged = true;
    kLog.warn("target cooloff arm failed target={} err={}", safe(ssh_host), errorName(err));
  }
}

void SessionManager::degradeBackingGoneCooloffArm(std::int64_t evidence_ms, Error err) {
  bool had_pending = false;
  {
    std::lock_guard lock(mutex);
    // A clear after this evidence already covers it.
    if (evidence_ms < last_cooloff_clear_ms) return;
    had_pending = pending_cooloff_arm_ms.has_value();
    pending_cooloff_arm_ms = std::max(pending_cooloff_arm_ms.value_or(evidence_ms), evidence_ms);
    pending_cooloff_arm_last_attempt_ms = io_ctx::systemClock().wallMs();
    cooloff_arm_degraded_until_ms = *pending_cooloff_arm_ms + kCooloffArmHoldMs;
  }
  if (!had_pending) {
    kLog.warn("target cooloff arm failed target={} err={} lane=backing-gone", safe(ssh_host), errorName(err));
  }
}

void SessionManager::clearPendingCooloffArmAtLocked(std::int64_t evidence_ms) {
  if (pending_cooloff_arm_ms && *pending_cooloff_arm_ms <= evidence_ms) {
    pending_cooloff_arm_ms.reset();
    pending_cooloff_arm_last_attempt_ms.reset();
    cooloff_arm_degraded_until_ms = 0;
  } else if (pending_cooloff_arm_ms) {
    cooloff_arm_degraded_until_ms = *pending_cooloff_arm_ms + kCooloffArmHoldMs;
  } else {
    cooloff_arm_degraded_until_ms = 0;
  }
}

void SessionManager::clearPendingCooloffArmAt(std::int64_t evidence_ms) {
  std::lock_guard lock(mutex);
  clearPendingCooloffArmAtLocked(evidence_ms);
}

void SessionManager::armBackingGoneCooloff(std::int64_t evidence_ms) {
  if (!target_cooloff) return;
  auto armed = target_cooloff->armOrDeferAtIf(evidence_ms, [](const target_cooloff::TargetRecord&) { return true; });
  if (!armed) degradeBackingGoneCooloffArm(evidence_ms, armed.error());
  else clearPendingCooloffArmAt(evidence_ms);
}

bool SessionManager::queuedReconnectArmDecide(std::string_view id) {
  std::lock_guard lock(mutex);
  auto it = reconnect_grace.find(id);
  if (it == reconnect_grace.end() || !it->second.arm_in_flight) return false;
  const bool reachable = !control_plane_reachable || control_plane_reachable();
  if (!reachable || it->second.held) {
    it->second.arm_in_flight = false;
    return false;
  }
  const ClientBelief b = effectiveBeliefLocked(id);
  if (b == ClientBelief::unknown) return true;
  if (b == ClientBelief::live && orch != nullptr && orch->is_local) return true;
  it->second.arm_in_flight = false;
  return false;
}

void SessionManager::reconnectGraceTick(std::int64_t now) {
  std::unique_lock lock(mutex);
  // A backing-gone arm that could not be written is retried, at most once a
  // second, until its evidence is a minute old.
  if (pending_cooloff_arm_ms) {
    const std::int64_t pending = *pending_cooloff_arm_ms;
    if (now >= pending + kCooloffArmHoldMs) {
      pending_cooloff_arm_ms.reset();
      pending_cooloff_arm_last_attempt_ms.reset();
      cooloff_arm_degraded_until_ms = 0;
      lock.unlock();
      kLog.warn("target cooloff pending arm expired target={}", safe(ssh_host));
      lock.lock();
    } else if (!pending_cooloff_arm_last_attempt_ms || now - *pending_cooloff_arm_last_attempt_ms >= kCooloffArmRetryMs) {
      pending_cooloff_arm_last_attempt_ms = now;
      lock.unlock();
      armBackingGoneCooloff(pending);
      lock.lock();
    }
  }
  if (reconnect_grace.empty()) return;
  const bool reachable = !control_plane_reachable || control_plane_reachable();
  auto eligible = [&](std::string_view id) {
    const ClientBelief b = effectiveBeliefLocked(id);
    return b == ClientBelief::unknown || (b == ClientBelief::live && orch != nullptr && orch->is_local);
  };
  // A detach seen during the grace: the viewer went for good.
  auto closeOnDetach = [&](const std::string& id) {
    rememberCloseIntentLocked(id);
    if (detach_intent_callback != nullptr) {
      std::array<char, 256> text{};
      detach_intent_callback(session_id,
                             boundedCString(id, text, detach_intent_id_truncation_warned, "detach intent durable_id"),
                             detach_intent_userdata);
    }
    cancelReconnectGraceLocked(id);
  };

  if (!reachable) {
    std::vector<std::string> detached;
    for (auto& [id, grace] : reconnect_grace) {
      auto obs = detach_observations.find(id);
      if (obs == detach_observations.end() || obs->second < grace.armed_ms) {
        grace.held = true;
        if (obs != detach_observations.end()) detach_observations.erase(obs);
        continue;
      }
      detach_observations.erase(obs);
      detached.push_back(id);
    }
    for (const auto& id : detached) closeOnDetach(id);
    return;
  }

  std::vector<std::string> due;
  for (const auto& [id, grace] : reconnect_grace) {
    if (!grace.arm_in_flight && now >= grace.deadline_ms && now >= cooloff_arm_degraded_until_ms && eligible(id)) {
      due.push_back(id);
    }
  }
  lock.unlock();

  std::vector<std::pair<std::string, std::pair<RosterProbe, std::int64_t>>> probed;
  for (const auto& id : due) {
    RosterProbe probe;
    if (reconnect_grace_roster_probe_override) {
      probe = reconnect_grace_roster_probe_override(id);
    } else {
      auto roster = orch->shellListSnapshotWithOrigin(orchestrator::ChannelReachabilityOrigin::reconnect_grace_probe);
      if (!roster) {
        kLog.warn("reconnect grace roster probe unreachable id={} err={}", safe(id), errorName(roster.error()));
        probe.outcome = ProbeOutcome::daemon_unreachable;
      } else {
        auto outcome = shell_rpc::parseShellProbeOutcome(*roster, id);
        if (!outcome) {
          probe = {ProbeOutcome::indeterminate, std::string(errorName(outcome.error()))};
        } else {
          probe.outcome = static_cast<ProbeOutcome>(outcome->kind);
          probe.reason = outcome->text;
        }
        // The control plane is re-ensuring the daemon: its roster is not
        // trusted yet.
        if (control_plane_admission_pending && control_plane_admission_pending()) {
          probe = {ProbeOutcome::reensure_pending, {}};
        }
      }
    }
    probed.push_back({id, {std::move(probe), io_ctx::systemClock().wallMs()}});
  }

  lock.lock();
  const bool reachable_now = !control_plane_reachable || control_plane_reachable();
  // Reconnect intents wait for the host's cool-off; a backing that went away
  // arms it once, at the last such evidence.
  std::vector<std::pair<std::string, std::int64_t>> queued_arms;
  std::optional<std::int64_t> backing_gone_evidence;
  for (auto& [id, result] : probed) {
    auto& [probe, evidence_ms] = result;
    auto it = reconnect_grace.find(id);
    if (it == reconnect_grace.end() || now < it->second.deadline_ms || now < cooloff_arm_degraded_until_ms) continue;
    if (!eligible(id)) {
      cancelReconnectGraceLocked(id);
      continue;
    }
    auto obs = detach_observations.find(id);
    const bool detached_in_grace =
        obs != detach_observations.end() && obs->second >= it->second.armed_ms &&
        (!reachable_now || obs->second <= it->second.deadline_ms);
    if (obs != detach_observations.end() && (reachable_now || detached_in_grace)) detach_observations.erase(obs);
    if (detached_in_grace) {
      closeOnDetach(id);
      continue;
    }
    if (!reachable_now) {
      it->second.held = true;
      appendReconnectGraceProbeEvidenceLocked(id, probe);
      continue;
    }
    switch (probe.outcome) {
      case ProbeOutcome::present:
        if (reconnect_intent_callback != nullptr) {
          queued_arms.emplace_back(id, evidence_ms);
          it->second.arm_in_flight = true;
        } else {
          cancelReconnectGraceLocked(id);
        }
        break;
      case ProbeOutcome::absent:
        if (auto exited = applyPositiveExitLocked(id, std::nullopt); !exited) {
          kLog.warn("inferred exit after roster-absent grace failed id={} err={}; falling back to cold", safe(id),
                    errorName(exited.error()));
          setBackingBeliefRosterAbsentColdLocked(id);
          backing_gone_evidence = evidence_ms;
        }
        break;
      case ProbeOutcome::connection_refused:
        if (auto set = trySetBackingBeliefLocked(id, ClientBelief::cold, std::nullopt); !set) {
          kLog.warn("backing belief update failed id={} belief=cold err={}", safe(id), errorName(set.error()));
        }
        backing_gone_evidence = evidence_ms;
        break;
      case ProbeOutcome::indeterminate:
        it->second = ReconnectGrace{evidence_ms, evidence_ms + reconnect_grace_ms, false, false,
                                    it->second.cooloff_io_failure_logged};
        break;
      case ProbeOutcome::daemon_unreachable:
      case ProbeOutcome::reensure_pending: it->second.held = true; break;
    }
    appendReconnectGraceProbeEvidenceLocked(id, probe);
  }
  lock.unlock();
  if (backing_gone_evidence) armBackingGoneCooloff(*backing_gone_evidence);

  // Each queued reconnect intent: armed now (the event), still cooling (the
  // grace waits for the window's end), declined (the grace starts again) or
  // not written (the grace waits a minute).
  for (const auto& [id, evidence] : queued_arms) {
    const Result<std::optional<target_cooloff::Decision>> armed =
        target_cooloff ? target_cooloff->armOrDeferAtIf(evidence,
                                                        [this, &id](const target_cooloff::TargetRecord&) {
                                                          return queuedReconnectArmDecide(id);
                                                        })
                       : std::optional(target_cooloff::Decision{});
    lock.lock();
    auto it = reconnect_grace.find(id);
    if (it == reconnect_grace.end() || !it->second.arm_in_flight) {
      lock.unlock();
      continue;
    }
    it->second.arm_in_flight = false;
    if (!armed) {
      if (evidence >= last_cooloff_clear_ms) {
        pending_cooloff_arm_ms = std::max(pending_cooloff_arm_ms.value_or(evidence), evidence);
        pending_cooloff_arm_last_attempt_ms = io_ctx::systemClock().wallMs();
        cooloff_arm_degraded_until_ms = *pending_cooloff_arm_ms + kCooloffArmHoldMs;
      }
      deferReconnectGraceAfterCooloffFailureLocked(id, now, armed.error());
    } else if (!*armed) {
      it->second.armed_ms = now;
      it->second.deadline_ms = now + reconnect_grace_ms;
    } else {
      const bool still_reachable = !control_plane_reachable || control_plane_reachable();
      if (still_reachable && now >= it->second.deadline_ms && now >= cooloff_arm_degraded_until_ms && eligible(id)) {
        if ((*armed)->kind == target_cooloff::Decision::Kind::cooling) {
          it->second.deadline_ms = (*armed)->until_ms;
          it->second.held = false;
        } else {
          if (reconnect_intent_callback != nullptr) {
            std::array<char, 256> text{};
            reconnect_intent_callback(
                session_id, boundedCString(id, text, reconnect_intent_id_truncation_warned, "reconnect intent durable_id"),
                reconnect_intent_userdata);
          }
          cancelReconnectGraceLocked(id);
        }
        clearPendingCooloffArmAtLocked(evidence);
      }
    }
    lock.unlock();
  }
}

}  // namespace kel::session_manager
