// Keeping the tree in line with what became of its backings: terminal
// backings and died shells lose their leaves, a resurrected successor takes
// its predecessor's place in every reference, and reconnect grace decides
// what became of a shell whose viewer went away. The caller holds the
// manager's mutex, except for reconnectGraceTick, which takes it itself and
// probes the daemon without it.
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

// The id as a C string of at most 255 bytes, cut at a character boundary.
std::array<char, 256> cString(std::string_view text) {
  std::array<char, 256> out{};
  std::size_t n = std::min<std::size_t>(text.size(), 255);
  if (n < text.size()) {
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(out.data(), text.data(), n);
  return out;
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

void SessionManager::reconnectGraceTick(std::int64_t now) {
  std::unique_lock lock(mutex);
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
      auto text = cString(id);
      detach_intent_callback(session_id, text.data(), detach_intent_userdata);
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
    if (!grace.arm_in_flight && now >= grace.deadline_ms && eligible(id)) due.push_back(id);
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
    probed.push_back({id, {std::move(probe), io_ctx::milliTimestamp()}});
  }

  lock.lock();
  const bool reachable_now = !control_plane_reachable || control_plane_reachable();
  for (auto& [id, result] : probed) {
    auto& [probe, evidence_ms] = result;
    auto it = reconnect_grace.find(id);
    if (it == reconnect_grace.end() || now < it->second.deadline_ms) continue;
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
          auto text = cString(id);
          reconnect_intent_callback(session_id, text.data(), reconnect_intent_userdata);
        }
        cancelReconnectGraceLocked(id);
        break;
      case ProbeOutcome::absent:
        if (auto exited = applyPositiveExitLocked(id, std::nullopt); !exited) {
          kLog.warn("inferred exit after roster-absent grace failed id={} err={}; falling back to cold", safe(id),
                    errorName(exited.error()));
          setBackingBeliefRosterAbsentColdLocked(id);
        }
        break;
      case ProbeOutcome::connection_refused:
        if (auto set = trySetBackingBeliefLocked(id, ClientBelief::cold, std::nullopt); !set) {
          kLog.warn("backing belief update failed id={} belief=cold err={}", safe(id), errorName(set.error()));
        }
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
}

}  // namespace kel::session_manager
