// Backing beliefs and what changes them: the one belief setter and its side
// state, the ownership questions the watch stream asks, the events a host
// application receives, the canonical transition record, lifecycle answers,
// positive exits, home-epoch changes, creation epochs and the daemon's
// backing authority, and live-shell ownership.
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/shell_rpc.h"
#include "state/session_state_json.h"
#include "manager/session_manager.h"
#include "state/epoch.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

// Keeps what the session believes about each shell backing and passes changes on to the transition
// record, the arrangement's dirty mark and the host callback. Exits, epoch changes and daemon
// probes go through trySetBackingBeliefLocked, while live and cold lifecycle answers write the
// store directly. A daemon reply is parsed before the mutex is taken, then applied in order:
// creation epochs, adoptions, advertised prefixes, withdrawal of superseded shells, probe results.
// Ownership is judged from in-memory references and advertised prefixes, and for plain daemon
// handles from the start directory and command. Methods ending in Locked expect the caller to hold
// the mutex.
constexpr auto kLog = log::scoped("session_manager");

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

std::atomic<bool> backing_state_occupant_truncation_warned{false};

bool isLocalName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "local";
}

}  // namespace

// ---- the belief store --------------------------------------------------------------------

SessionManager::ClientBelief SessionManager::effectiveBeliefLocked(std::string_view id) const {
  // A stored belief outranks the roster: a shell listed in live_shells but stored as cold is cold.
  // The roster decides only when nothing is stored.
  if (auto it = surface_beliefs.find(id); it != surface_beliefs.end()) return it->second;
  return live_shells.contains(id) ? ClientBelief::live : ClientBelief::unknown;
}

// The event's strings point into buffers on this stack frame, so the callback must copy what it
// wants to keep. It also runs while the caller's lock is held.
void SessionManager::deliverBackingStateLocked(std::string_view id, BackingState state,
                                               std::optional<shell_watch::ExitCode> exit_code,
                                               std::optional<std::string_view> occupant) {
  if (backing_state_callback == nullptr) return;
  std::array<char, 256> durable{};
  boundedCString(id, durable, backing_state_id_truncation_warned, "backing state durable_id");
  std::array<char, 256> occupant_text{};
  BackingStateEvent event;
  event.durable_id = durable.data();
  event.state = state;
  event.ts_ms = io_ctx::systemClock().wallMs();
  if (exit_code) {
    event.exit_kind = exit_code->kind == shell_watch::ExitCode::Kind::code ? ExitKind::code : ExitKind::signal;
    event.exit_value = exit_code->value;
  }
  if (occupant) {
    boundedCString(*occupant, occupant_text, backing_state_occupant_truncation_warned, "backing state occupant");
    event.occupant = occupant_text.data();
  }
  backing_state_callback(session_id, &event, backing_state_userdata);
}

// Applies the transition rules, stores the belief, updates the side state and delivers the event
// last, so that the host hears of a change after the session has taken it in.
Result<void> SessionManager::trySetBackingBeliefLocked(std::string_view id, ClientBelief b,
                                                       std::optional<shell_watch::ExitCode> exit_code) {
  const ClientBelief previous = effectiveBeliefLocked(id);
  // Cold is sticky unless it came from the roster no longer listing the
  // backing: a vanished session host does not come back by itself.
  if (previous == ClientBelief::cold && (b == ClientBelief::live || b == ClientBelief::unknown)) {
    // Erasing the entry uses up the exemption. If the backing goes cold again without a new
    // absence entry, a later live or unknown is ignored. A move from cold to exited is not held
    // back here.
    auto it = roster_absence_colds.find(id);
    if (it == roster_absence_colds.end()) return {};
    roster_absence_colds.erase(it);
  }
  // Repeating a belief neither marks the arrangement changed nor tells the host, with one
  // exception: a repeated exit that carries a code is delivered. An exit first seen without a code
  // and then with code 3 thus reaches the host twice.
  if (previous == b) {
    if (b == ClientBelief::unknown) {
      recordCanonicalLifecycleStateLocked();
      return {};
    }
    clearCreateAllowedLocked(id);
    recordCanonicalLifecycleStateLocked();
    if (b == ClientBelief::exited && exit_code) deliverBackingStateLocked(id, BackingState::exited, exit_code, {});
    return {};
  }
  // Live is stored as the absence of an entry when the roster lists the shell, since
  // effectiveBeliefLocked then yields live by itself. Removing the entry also clears the lifecycle
  // park.
  if (b == ClientBelief::live && live_shells.contains(id)) {
    removeSurfaceBeliefLocked(id);
  } else {
    if (auto it = surface_beliefs.find(id); it != surface_beliefs.end()) it->second = b;
    else surface_beliefs.emplace(std::string(id), b);
    // Unknown settles nothing, so the create permission and the reconnect grace stay as they are.
    if (b == ClientBelief::unknown) {
      recordCanonicalLifecycleStateLocked();
      markArrangementChangedLocked();
      deliverBackingStateLocked(id, BackingState::unknown, exit_code, {});
      return {};
    }
  }
  clearCreateAllowedLocked(id);
  cancelReconnectGraceLocked(id);
  recordCanonicalLifecycleStateLocked();
  markArrangementChangedLocked();
  // Unknown has already returned, which leaves the last arm to exited.
  const BackingState state = b == ClientBelief::live   ? BackingState::live
                             : b == ClientBelief::cold ? BackingState::cold
                                                       : BackingState::exited;
  deliverBackingStateLocked(id, state, exit_code, {});
  return {};
}

void SessionManager::removeSurfaceBeliefLocked(std::string_view id) {
  clearLifecycleParkLocked(id);
  if (auto it = surface_beliefs.find(id); it != surface_beliefs.end()) surface_beliefs.erase(it);
}

void SessionManager::clearCreateAllowedLocked(std::string_view id) {
  auto it = create_allowed_shells.find(id);
  if (it == create_allowed_shells.end()) return;
  // The token is dropped before its entry goes, and an entry may have none.
  if (it->second.release_token != nullptr) it->second.release_token->drop();
  create_allowed_shells.erase(it);
}

void SessionManager::clearLifecycleParkLocked(std::string_view id) {
  if (auto it = lifecycle_parks.find(id); it != lifecycle_parks.end()) lifecycle_parks.erase(it);
}

void SessionManager::clearDetachObservationLocked(std::string_view id) {
  if (auto it = detach_observations.find(id); it != detach_observations.end()) detach_observations.erase(it);
}

// Positions only move forward: with 9 stored, a late answer at 4 leaves 9.
void SessionManager::markLifecycleAnsweredLocked(std::string_view id, std::uint64_t position) {
  auto it = lifecycle_answered.find(id);
  if (it == lifecycle_answered.end()) lifecycle_answered.emplace(std::string(id), position);
  else it->second = std::max(it->second, position);
}

void SessionManager::clearLifecycleAnswered() { lifecycle_answered.clear(); }

// An entry in surface_beliefs counts whatever its value, so even an exited backing is still owned
// in memory.
bool SessionManager::backingOwnedInMemoryLocked(std::string_view id) const {
  return tree.referencesShell(id) || create_allowed_shells.contains(id) || surface_beliefs.contains(id) ||
         close_intents.contains(std::string(id));
}

// Keeps apart an id the daemon did not list, one it listed without a prefix, and one whose prefix
// can be compared with ours.
SessionManager::AdvertisedOwnership SessionManager::advertisedBackingOwnershipLocked(std::string_view id) const {
  auto it = advertised_backing_prefixes.find(id);
  if (it == advertised_backing_prefixes.end()) return AdvertisedOwnership::unadvertised;
  if (!it->second) return AdvertisedOwnership::unattributed;
  return *it->second == tree.shell_prefix ? AdvertisedOwnership::ours : AdvertisedOwnership::foreign;
}

// The evidence is tried from strongest to weakest: generation floor, in-memory ownership, the
// prefix given with the question, then the advertised prefixes. Ids that are not split backing ids
// are accepted without further tests.
shell_watch::AdmissionVerdict SessionManager::backingVerdictLocked(std::optional<std::string_view> prefix,
                                                                   std::string_view id,
                                                                   shell_watch::BackingQuestion question) const {
  using V = shell_watch::AdmissionVerdict;
  auto split = shell_identity::parseSplitBackingId(id);
  if (!split) return V::accept;
  // This comes before the in-memory test, so a superseded backing is refused at roster admission
  // even if a tab still references it. With a floor of 5, generation 4 is refused and 5 goes on to
  // the later tests.
  if (question == shell_watch::BackingQuestion::roster_admission) {
    // A newer generation of the handle was advertised.
    if (auto f = slot_generation_floor.find(split->handle_ordinal);
        f != slot_generation_floor.end() && f->second > split->generation) {
      return V::refuse;
    }
  }
  if (backingOwnedInMemoryLocked(id)) return V::accept;
  if (prefix) return *prefix == tree.shell_prefix ? V::accept : V::refuse;
  // Only a prefix known to be foreign refuses; unadvertised and unattributed ids are accepted.
  return advertisedBackingOwnershipLocked(id) == AdvertisedOwnership::foreign ? V::refuse : V::accept;
}

lifecycle_transition::Source SessionManager::lifecycleSource() const {
  if (orch == nullptr || orch->is_local) return lifecycle_transition::Local{};
  return lifecycle_transition::Remote{isLocalName(orch->host) ? std::string("local") : orch->host, orch->remote_home};
}

// Gathers a row for each owned live shell and each stored belief, leaves out exited ones and
// records the rest. It returns at once when recording is off, so callers need no test of their
// own.
void SessionManager::recordCanonicalLifecycleStateLocked() {
  if (!lifecycle_transition::recordingEnabled()) return;
  struct Row {
    std::string id;
    std::string handle;
    ClientBelief belief;
  };
  // A name without a dot is its own handle. A dotted name that does not parse is an error, and one
  // such name abandons the whole observation with a warning.
  auto handleOf = [](std::string_view name) -> Result<std::string> {
    if (auto split = shell_identity::parseSplitBackingId(name)) return std::string(split->handle);
    if (name.find('.') != std::string_view::npos) return fail(Error::InvalidShellIdentity);
    return std::string(name);
  };
  auto build = [&]() -> Result<std::vector<Row>> {
    std::vector<std::string> roster;
    for (const auto& [name, meta] : live_shells) {
      if (sessionOwnsLiveShellLocked(name, meta)) roster.push_back(name);
    }
    std::vector<Row> rows;
    for (const auto& name : roster) {
      auto handle = KEL_TRY(handleOf(name));
      auto o = surface_beliefs.find(name);
      const ClientBelief b = o == surface_beliefs.end() ? ClientBelief::live : o->second;
      if (b != ClientBelief::exited) rows.push_back({name, std::move(handle), b});
    }
    // Adds beliefs about backings outside the owned roster. A live shell the session does not own
    // still gets a row here if a belief is stored for it.
    for (const auto& [name, b] : surface_beliefs) {
      if (b == ClientBelief::exited || std::find(roster.begin(), roster.end(), name) != roster.end()) continue;
      auto handle = KEL_TRY(handleOf(name));
      rows.push_back({name, std::move(handle), b});
    }
    return rows;
  };
  auto rows = build();
  if (!rows) {
    kLog.warn("canonical lifecycle observation failed err={}", errorName(rows.error()));
    return;
  }
  const auto source = lifecycleSource();
  std::vector<std::string_view> live_recorded;
  for (const auto& row : *rows) {
    if (auto split = shell_identity::parseSplitBackingId(row.id)) {
      // Of several generations of one handle, the newest is recorded: with generations 2 and 3
      // present, 2 is skipped, whatever its belief.
      bool newer = false;
      for (const auto& other : *rows) {
        auto o = shell_identity::parseSplitBackingId(other.id);
        newer = newer || (o && o->handle_ordinal == split->handle_ordinal && o->handle == split->handle &&
                          o->generation > split->generation);
      }
      if (newer) continue;
    }
    // Collected even when there is no home to record into, so the pending adoptions below are
    // still settled and do not pile up. The views point into rows, which outlives them.
    if (row.belief == ClientBelief::live) live_recorded.push_back(row.id);
    if (!lifecycle_observation_kel_home) continue;
    const auto belief = row.belief == ClientBelief::live   ? lifecycle_transition::Belief::live
                        : row.belief == ClientBelief::cold ? lifecycle_transition::Belief::cold
                                                           : lifecycle_transition::Belief::unknown;
    lifecycle_transition::recordBackingBelief(*lifecycle_observation_kel_home, source, row.id, belief);
  }
  // An adoption waits until its successor has been seen live in this pass, and is recorded after
  // that belief. The others stay pending for a later call.
  for (auto it = pending_lifecycle_adoptions.begin(); it != pending_lifecycle_adoptions.end();) {
    bool live = false;
    for (auto id : live_recorded) live = live || id == *it;
    if (!live) {
      ++it;
      continue;
    }
    if (lifecycle_observation_kel_home) lifecycle_transition::recordAdoption(*lifecycle_observation_kel_home, source, *it);
    it = pending_lifecycle_adoptions.erase(it);
  }
}

// ---- lifecycle answers -----------------------------------------------------------------

AnswerOutcome lifecycleOutcome(const LifecycleAnswer& a) {
  // An exit outranks the disposition. The rekey is set only when the answer names a backing id
  // other than the one asked about.
  AnswerOutcome out;
  if (a.backing_id && *a.backing_id != a.id) out.rekey = *a.backing_id;
  if (a.exit) {
    out.klass = AnswerClass::exited;
    return out;
  }
  switch (a.disposition) {
    case Disposition::live: out.klass = AnswerClass::live; break;
    case Disposition::cold: out.klass = AnswerClass::cold; break;
    case Disposition::reserved:
    case Disposition::reserved_successor: out.klass = AnswerClass::pending; break;
    // An occupant turns a retired answer into generation_ended, so that class implies an occupant
    // is set; the park code below dereferences it on that ground.
    case Disposition::retired: out.klass = a.occupant ? AnswerClass::generation_ended : AnswerClass::retired; break;
    case Disposition::stale: out.klass = AnswerClass::unresolvable; break;
    default: out.klass = AnswerClass::kept; break;
  }
  return out;
}

bool SessionManager::lifecycleTargetStillPresentLocked(std::string_view id) const {
  return tree.referencesShell(id) || close_intents.contains(std::string(id)) || lifecycle_watch_targets.contains(id);
}

// Applies the answers one by one and stops at the first error, with earlier answers left in
// effect. Unless the watch is connected, the answers are dropped and the call succeeds.
Result<void> SessionManager::applyResolvedLifecycleLocked(std::span<const LifecycleResolveReply> batches) {
  if (watch_status != shell_watch::WatchStatus::connected) return {};
  for (const auto& batch : batches) {
    if (batch.journal_prefix && !lifecycle_prefix_logged) {
      lifecycle_prefix_logged = true;
      kLog.warn("lifecycle resolve serves a journal prefix generation={}", lifecycle_generation);
    }
    for (const auto& a : batch.answers) {
      const std::string_view answering = a.backing_id ? std::string_view(*a.backing_id) : std::string_view(a.id);
      // What was asked about may have been closed since. The answer counts if either the old or
      // the answering id is still in the tree, the close intents or the watch targets.
      if (!lifecycleTargetStillPresentLocked(a.id) && !lifecycleTargetStillPresentLocked(answering)) continue;
      const AnswerOutcome outcome = lifecycleOutcome(a);
      if (outcome.rekey) {
        auto from = shell_identity::parseSplitBackingId(a.id);
        auto to = shell_identity::parseSplitBackingId(*outcome.rekey);
        // A successor must keep the handle and raise the generation: from generation 2 it may go
        // to 3, but not to 2, 1 or another handle.
        if (!from || !to || from->handle != to->handle || to->generation <= from->generation) {
          return fail(Error::InvalidLifecycleSuccessor);
        }
        if (auto* old = lifecycle_watch_targets.find(a.id)) {
          // A target that is presented or present moves to the successor's id, and one that is
          // neither is just retired.
          if (old->presented || old->presence) {
            KEL_TRY_VOID(lifecycle_watch_targets.rekey(a.id, *outcome.rekey));
          } else {
            lifecycle_watch_targets.retire(a.id);
          }
          // Looked up afresh, because the rekey or retirement above may have changed the table.
          // Whatever remains under the old id is stripped of its uses before removeUnused is
          // called.
          if (auto* again = lifecycle_watch_targets.find(a.id)) {
            again->retired = true;
            again->presented = false;
            again->presence = false;
          }
          lifecycle_watch_targets.removeUnused(a.id);
        }
        if (tree.referencesShell(a.id) || close_intents.contains(a.id)) {
          // A refused adoption ends the call before this answer is marked as answered.
          if (!adoptResurrectedSuccessorLocked(*outcome.rekey, a.id)) return fail(Error::SuccessorAdoptionDeferred);
        }
      }
      // From here on the answer applies to the successor if there is one. The copy also keeps the
      // id valid while the containers below lose entries.
      const std::string target(outcome.rekey ? *outcome.rekey : std::string_view(a.id));
      if (a.creation_epoch) KEL_TRY_VOID(rememberBackingCreationEpochLocked(target, *a.creation_epoch));

      if (auto it = close_intents.find(target); it != close_intents.end()) {
        // An exit settles a close intent outright. A retired or ended generation does so only if
        // neither the roster nor the advertised list still shows the backing; otherwise the intent
        // stays.
        bool clears = outcome.klass == AnswerClass::exited;
        if (outcome.klass == AnswerClass::generation_ended || outcome.klass == AnswerClass::retired) {
          clears = !live_shells.contains(target) &&
                   advertisedBackingOwnershipLocked(target) == AdvertisedOwnership::unadvertised;
        }
        if (clears) {
          close_intents.erase(it);
          markArrangementChangedLocked();
        }
      }
      if (auto it = unanswered_backings.find(target); it != unanswered_backings.end()) unanswered_backings.erase(it);

      switch (outcome.klass) {
        case AnswerClass::live:
        case AnswerClass::cold: {
          const ClientBelief b = outcome.klass == AnswerClass::live ? ClientBelief::live : ClientBelief::cold;
          clearLifecycleParkLocked(target);
          // A known exit is final here: a live or cold answer does not revive it, though the
          // answer is still marked as answered below.
          if (auto s = surface_beliefs.find(target); s != surface_beliefs.end() && s->second == ClientBelief::exited) {
            break;
          }
          const ClientBelief previous = effectiveBeliefLocked(target);
          // Written straight to the store, so the sticky-cold rule of trySetBackingBeliefLocked
          // does not apply: a cold backing that is answered live becomes live.
          surface_beliefs[target] = b;
          cancelReconnectGraceLocked(target);
          recordCanonicalLifecycleStateLocked();
          if (previous != b) {
            deliverBackingStateLocked(target, b == ClientBelief::live ? BackingState::live : BackingState::cold,
                                      std::nullopt, std::nullopt);
          }
          break;
        }
        case AnswerClass::generation_ended:
        case AnswerClass::retired:
        case AnswerClass::unresolvable: {
          if (auto s = surface_beliefs.find(target); s != surface_beliefs.end() && s->second == ClientBelief::exited) {
            break;
          }
          LifecyclePark park;
          park.kind = outcome.klass == AnswerClass::generation_ended ? LifecyclePark::Kind::generation_ended
                      : outcome.klass == AnswerClass::retired        ? LifecyclePark::Kind::retired
                                                                     : LifecyclePark::Kind::unresolvable;
          if (park.kind == LifecyclePark::Kind::generation_ended) park.occupant = *a.occupant;
          // An identical park has already been announced, so repeating the answer has no further
          // effect on it.
          if (auto p = lifecycle_parks.find(target); p != lifecycle_parks.end() && p->second == park) break;
          if (park.kind == LifecyclePark::Kind::generation_ended &&
              !shell_identity::parseSplitBackingId(park.occupant)) {
            return fail(Error::InvalidLifecycleOccupant);
          }
          // Parking takes the shell off the roster and withdraws its create permission. Its
          // effective belief is then whatever is stored, or unknown.
          lifecycle_parks[target] = park;
          cancelReconnectGraceLocked(target);
          clearCreateAllowedLocked(target);
          live_shells.erase(target);
          // The legacy event format is not sent these three states, but the park itself applies
          // either way.
          if (backing_state_abi != BackingStateEventAbi::legacy) {
            const BackingState state = park.kind == LifecyclePark::Kind::retired ? BackingState::retired
                                       : park.kind == LifecyclePark::Kind::generation_ended
                                           ? BackingState::generation_ended
                                           : BackingState::unresolvable;
            deliverBackingStateLocked(target, state, std::nullopt,
                                      park.kind == LifecyclePark::Kind::generation_ended
                                          ? std::optional<std::string_view>(park.occupant)
                                          : std::nullopt);
          }
          markArrangementChangedLocked();
          break;
        }
        case AnswerClass::exited: {
          live_shells.erase(target);
          std::optional<shell_watch::ExitCode> status;
          if (a.exit->code) {
            const std::int32_t c = *a.exit->code;
            // The sign carries the kind: 3 is exit code 3 and -9 is signal 9. INT32_MIN has no
            // positive counterpart and negating it would overflow, so it becomes INT32_MAX. An
            // exit without a code leaves the status empty.
            if (c >= 0) {
              status = shell_watch::ExitCode{shell_watch::ExitCode::Kind::code, c};
            } else {
              const std::int32_t sig = c == INT32_MIN ? INT32_MAX : -c;
              status = shell_watch::ExitCode{shell_watch::ExitCode::Kind::signal, sig};
            }
          }
          KEL_TRY_VOID(applyPositiveExitLocked(target, status));
          break;
        }
        default: break;
      }
      // The cursor belongs to the backing that answered. With a rekey and an exit at cursor 42,
      // the old id is marked at 0 and the successor at 42; without an exit both get 0.
      const std::uint64_t cursor = a.exit ? a.exit->cursor : 0;
      markLifecycleAnsweredLocked(a.id, outcome.rekey ? 0 : cursor);
      if (outcome.rekey) markLifecycleAnsweredLocked(*outcome.rekey, cursor);
    }
  }
  return {};
}

// Clears what still waits on the shell, then sets the belief, and reclaims its leaf last, after
// the host has been told. The id is a view, so it must not point into an entry that these steps
// erase.
Result<void> SessionManager::applyPositiveExitLocked(std::string_view id, std::optional<shell_watch::ExitCode> code) {
  if (auto* e = lifecycle_watch_targets.find(id)) {
    e->retired = true;
    e->presented = false;
    e->presence = false;
    lifecycle_watch_targets.removeUnused(id);
  }
  clearLifecycleParkLocked(id);
  // While the watch is degraded, the proof of exit is also kept aside, with an empty value if no
  // code is known.
  if (watch_status == shell_watch::WatchStatus::degraded) deferred_exit_proofs[std::string(id)] = code;
  if (auto it = close_intents.find(std::string(id)); it != close_intents.end()) close_intents.erase(it);
  clearDetachObservationLocked(id);
  KEL_TRY_VOID(trySetBackingBeliefLocked(id, ClientBelief::exited, code));
  if (auto it = backing_creation_epochs.find(id); it != backing_creation_epochs.end()) backing_creation_epochs.erase(it);
  reclaimLeafForDiedShellLocked(id);
  return {};
}

// Turns cold the backings that are missing from the new roster and were created in another epoch.
// One without a remembered creation epoch is left alone, as nothing ties it to the old one. The
// new epoch is stored after the loop, so a failure in it leaves live_epoch unchanged.
Result<void> SessionManager::applyEpochChangedLocked(std::string_view epoch, const shell_watch::ShellMap& roster) {
  // The names are copies, so belief changes inside the loop cannot invalidate them.
  for (const auto& name : collectBackingCandidateNamesLocked()) {
    if (roster.contains(name)) continue;
    auto e = backing_creation_epochs.find(name);
    if (e == backing_creation_epochs.end() || epoch::sameEpoch(e->second, epoch)) continue;
    if (auto s = surface_beliefs.find(name); s != surface_beliefs.end() && s->second == ClientBelief::exited) continue;
    KEL_TRY_VOID(trySetBackingBeliefLocked(name, ClientBelief::cold, std::nullopt));
  }
  live_epoch = std::string(epoch);
  return {};
}

// Lists live shells first, then the shells of open windows, without duplicates. Shells of closed
// windows are not looked at.
std::vector<std::string> SessionManager::collectBackingCandidateNamesLocked() const {
  std::vector<std::string> out;
  auto add = [&](std::string_view n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.emplace_back(n);
  };
  for (const auto& [name, meta] : live_shells) add(name);
  for (const auto& w : tree.windows) {
    for (const auto& t : w.tabs) {
      std::vector<std::string_view> names;
      t.tree->collectShellNames(names);
      for (auto n : names) add(n);
    }
  }
  return out;
}

// ---- creation epochs and backing authority ------------------------------------------------

Result<void> SessionManager::rememberBackingCreationEpochLocked(std::string_view id, std::string_view epoch) {
  if (auto it = backing_creation_epochs.find(id); it != backing_creation_epochs.end()) it->second = std::string(epoch);
  else backing_creation_epochs.emplace(std::string(id), std::string(epoch));
  return {};
}

// Reads the reply without touching session state, so it can run before the lock is taken. A
// malformed part fails the whole reply, and nothing is half applied.
Result<SessionManager::BackingAuthority> SessionManager::parseBackingAuthority(std::string_view reply) {
  using JValue = session_state::json::Value;
  auto doc = session_state::json::parse(reply);
  if (!doc || !doc->isObject()) return fail(Error::InvalidShellListResponse);
  if (doc->find("error") != nullptr) return fail(Error::RpcError);
  std::vector<shell_rpc::ShellCreationEpoch> epochs;
  // A missing or null map means no epochs, but any other value that is not an object is an error.
  if (const JValue* map = doc->find("shell_creation_epoch"); map != nullptr && !map->isNull()) {
    if (!map->isObject()) return fail(Error::InvalidShellCreationEpochMap);
    for (const auto& m : map->members) {
      // A dotted name must parse as a split backing id; a plain name is accepted as it is.
      if (m.name.find('.') != std::string::npos && !shell_identity::parseSplitBackingId(m.name)) {
        return fail(Error::InvalidShellCreationEpoch);
      }
      if (!m.value.isString()) return fail(Error::InvalidShellCreationEpoch);
      KEL_TRY_VOID(shell_rpc::appendShellCreationEpoch(epochs, m.name, m.value.text));
    }
  }
  const JValue* snake = doc->find("shell_identity");
  const JValue* camel = doc->find("shellIdentity");
  // Either spelling of the key is accepted. If both appear, their compact renderings must be
  // equal, so differences in whitespace do not count as a conflict.
  if (snake != nullptr && camel != nullptr) {
    std::string a, b;
    session_state::json::writeCompact(a, *snake);
    session_state::json::writeCompact(b, *camel);
    if (a != b) return fail(Error::ConflictingJsonAliases);
  }
  // Unlike the epoch map, an identity value that is not an object is passed over without an error.
  // A row without an epoch adds nothing.
  if (const JValue* identity = snake != nullptr ? snake : camel; identity != nullptr && identity->isObject()) {
    for (const auto& m : identity->members) {
      auto epoch = KEL_TRY(shell_rpc::parseShellIdentityEpochRow(m.value, m.name));
      if (epoch) KEL_TRY_VOID(shell_rpc::appendShellCreationEpoch(epochs, m.name, *epoch));
    }
  }
  BackingAuthority out;
  for (auto& e : epochs) out.epochs.emplace_back(std::move(e.durable_id), std::move(e.creation_epoch));
  for (auto& p : KEL_TRY(shell_rpc::parseShellResurrectProvenance(reply))) {
    out.provenance.emplace_back(std::move(p.successor), std::move(p.predecessor));
  }
  for (auto& a : KEL_TRY(shell_rpc::parseShellAdvertisedPrefixes(reply))) {
    out.advertised.emplace_back(std::move(a.durable_id), std::move(a.shell_prefix));
  }
  // The raw text is kept because the shell names and probe outcomes are parsed from it later, when
  // the session's prefix is at hand.
  out.reply = std::string(reply);
  return out;
}

// Epochs are remembered before adoptions are tried. A refused adoption is skipped and does not
// stop the rest.
Result<void> SessionManager::applyBackingAuthorityEntriesLocked(const BackingAuthority& authority) {
  for (const auto& [id, e] : authority.epochs) KEL_TRY_VOID(rememberBackingCreationEpochLocked(id, e));
  for (const auto& [successor, predecessor] : authority.provenance) {
    if (!adoptResurrectedSuccessorLocked(successor, predecessor)) continue;
    if (!lifecycle_transition::recordingEnabled()) continue;
    // Queued before the recording call, which settles it at once if the successor is already live
    // and otherwise leaves it pending.
    pending_lifecycle_adoptions.insert(successor);
    recordCanonicalLifecycleStateLocked();
  }
  return {};
}

// Order matters: the entries raise the generation floors, the floors decide which live shells are
// withdrawn, and the probes then work on the cleaned roster.
Result<void> SessionManager::applyBackingAuthorityLocked(const BackingAuthority& authority) {
  KEL_TRY_VOID(applyBackingAuthorityEntriesLocked(authority));
  std::map<std::string, std::optional<std::string>, std::less<>> advertised;
  for (const auto& [id, prefix] : authority.advertised) {
    advertised[id] = prefix;
    if (auto split = shell_identity::parseSplitBackingId(id)) {
      auto& floor = slot_generation_floor[split->handle_ordinal];
      // Floors only rise: after generation 5, a reply that lists 3 leaves the floor at 5.
      floor = std::max(floor, split->generation);
    }
  }
  // Replaced as a whole, so an id missing from this reply becomes unadvertised, while its
  // generation floor remains.
  advertised_backing_prefixes = std::move(advertised);

  bool withdrew = false;
  // Erasing invalidates the iterator, so the scan starts over after each removal and ends with a
  // pass that removes nothing.
  for (bool again = true; again;) {
    again = false;
    for (auto it = live_shells.begin(); it != live_shells.end(); ++it) {
      auto split = shell_identity::parseSplitBackingId(it->first);
      if (!split) continue;
      auto f = slot_generation_floor.find(split->handle_ordinal);
      // A shell exactly at the floor stays; only a lower generation is withdrawn.
      if (f == slot_generation_floor.end() || f->second <= split->generation) continue;
      kLog.info("watch roster withdrew superseded backing {}", safe(it->first));
      live_shells.erase(it);
      withdrew = again = true;
      break;
    }
  }
  if (withdrew) markArrangementChangedLocked();

  auto names = KEL_TRY(shell_rpc::parseShellListNames(authority.reply, tree.shell_prefix));
  // Cleared after the names have parsed, so a reply that fails there leaves the old set in place.
  unanswered_backings.clear();
  for (const auto& name : names) {
    auto probe = KEL_TRY(shell_rpc::parseShellProbeOutcome(authority.reply, name));
    const auto stored = surface_beliefs.find(name);
    const bool exited = stored != surface_beliefs.end() && stored->second == ClientBelief::exited;
    switch (probe.kind) {
      case shell_rpc::ShellProbeOutcome::Kind::connection_refused:
        // A refused connection counts as unanswered and turns the backing cold, unless it is known
        // to have exited. A failed update is only logged, so the remaining names are still
        // handled.
        unanswered_backings.insert(name);
        if (!exited) {
          if (auto set = trySetBackingBeliefLocked(name, ClientBelief::cold, std::nullopt); !set) {
            kLog.warn("backing belief update failed id={} belief=cold err={}", safe(name), errorName(set.error()));
          }
        }
        break;
      case shell_rpc::ShellProbeOutcome::Kind::indeterminate: unanswered_backings.insert(name); break;
      case shell_rpc::ShellProbeOutcome::Kind::present:
        // A present shell changes a belief only while its close is awaited. It goes through the
        // setter, so a sticky cold holds here too.
        if (close_intents.contains(name) && !exited) {
          KEL_TRY_VOID(trySetBackingBeliefLocked(name, ClientBelief::live, std::nullopt));
        }
        break;
      default: break;
    }
  }
  // Replaced on each reply until has_written_once is set, then kept as it is.
  if (!has_written_once) startup_resurrect_provenance = authority.provenance;
  return {};
}

// The daemon call and the parsing happen before the lock, so a slow reply does not hold up other
// users of the mutex. Requires orch to be set.
Result<void> SessionManager::refreshBackingCreationEpochs() {
  auto reply = KEL_TRY(orch->shellListSnapshotWithOrigin(orchestrator::ChannelReachabilityOrigin::genuine_use));
  auto authority = KEL_TRY(parseBackingAuthority(reply));
  std::lock_guard lock(mutex);
  return applyBackingAuthorityLocked(authority);
}

// ---- live-shell ownership --------------------------------------------------------------------

namespace {

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool wordEnd(char c) { return blank(c) || c == '&' || c == '(' || c == ')' || c == ';' || c == '|'; }
// Within double quotes a backslash escapes just these characters; before others it stands for
// itself.
bool dquoteEscapable(char c) { return c == '"' || c == '$' || c == '\\' || c == '`' || c == '\n'; }

}  // namespace

// Accepts s followed by a decimal number that has no leading zero and fits in 64 bits: s0 and s17
// pass, while s, s07 and s1a do not.
bool isDaemonHandle(std::string_view name) {
  if (name.size() < 2 || name[0] != 's') return false;
  const std::string_view digits = name.substr(1);
  if (digits.size() > 1 && digits[0] == '0') return false;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so v cannot wrap. 18446744073709551615 still passes, and a last
    // digit of 6 is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Returns the word as written, quotes and backslashes included, as a view into the command. For 'a
// b'c; x it gives 'a b'c. An empty command, a leading separator, an unclosed quote or a trailing
// backslash gives nothing.
std::optional<std::string_view> firstShellWord(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && blank(command[i])) ++i;
  if (i == command.size() || wordEnd(command[i])) return std::nullopt;
  const std::size_t start = i;
  while (i < command.size() && !wordEnd(command[i])) {
    const char c = command[i];
    if (c == '"') {
      for (++i;; ++i) {
        if (i >= command.size()) return std::nullopt;
        // Stepping over the escaped character keeps an escaped quote from closing the string.
        if (command[i] == '\\' && i + 1 < command.size() && dquoteEscapable(command[i + 1])) {
          ++i;
          continue;
        }
        if (command[i] == '"') break;
      }
      ++i;
    } else if (c == '\'') {
      // Backslashes have no meaning within single quotes, so the next single quote ends the run.
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 >= command.size()) return std::nullopt;
      i += 2;
    } else {
      ++i;
    }
  }
  return command.substr(start, i - start);
}

std::optional<std::string> decodeFirstShellWord(std::string_view command, std::size_t capacity) {
  auto word = firstShellWord(command);
  if (!word) return std::nullopt;
  std::string out;
  const std::string_view w = *word;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '\'') {
      const std::size_t close = w.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(w.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= w.size()) return std::nullopt;
        if (w[i] == '"') break;
        // The backslash is dropped only before an escapable character, so within double quotes \n
        // written as two characters stays two characters.
        if (w[i] == '\\' && i + 1 < w.size() && dquoteEscapable(w[i + 1])) ++i;
        out += w[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= w.size()) return std::nullopt;
      out += w[++i];
    } else {
      out += c;
    }
    // Tested after each piece, so a quoted run is appended whole before its length is judged.
    if (out.size() > capacity) return std::nullopt;
  }
  return out;
}

// Tries the word after each occurrence of the marker. With root /w/app, the command cd -- '/w/app'
// && make matches. This is a text search, so an occurrence inside a quoted string counts as well.
bool commandChangesToProjectRootDirect(std::string_view command, std::string_view root) {
  constexpr std::string_view kCd = "cd --";
  for (std::size_t at = command.find(kCd); at != std::string_view::npos; at = command.find(kCd, at + kCd.size())) {
    const std::string_view rest = command.substr(at + kCd.size());
    if (auto decoded = decodeFirstShellWord(rest, 4096); decoded && *decoded == root) return true;
    if (auto raw = firstShellWord(rest)) {
      // The second test compares the word undecoded, since it must equal the shell expression for
      // the root character for character.
      if (auto expr = orchestrator::shellPathExpression(root); expr && expr->size() <= 2048 && *expr == *raw) {
        return true;
      }
    }
  }
  return false;
}

// Without a project root the session owns each shell it is asked about. Otherwise split ids are
// judged by prefix and memory, and plain daemon handles by where they started or what they run.
bool SessionManager::sessionOwnsLiveShellLocked(std::string_view name, const shell_watch::ShellMeta& meta) const {
  if (!tree.project_root || tree.project_root->empty()) return true;
  const std::string& root = *tree.project_root;
  if (shell_identity::parseSplitBackingId(name)) {
    const AdvertisedOwnership own = advertisedBackingOwnershipLocked(name);
    // The shell's own prefix is consulted only when the daemon has not advertised the id.
    if (own == AdvertisedOwnership::unadvertised && meta.prefix) return *meta.prefix == tree.shell_prefix;
    if (own == AdvertisedOwnership::ours || own == AdvertisedOwnership::unattributed) return true;
    if (own == AdvertisedOwnership::foreign) return false;
    // Reached when the id is unadvertised and carries no prefix, which leaves the session's own
    // references to decide.
    return backingOwnedInMemoryLocked(name);
  }
  if (name.starts_with(tree.shell_prefix)) return true;
  // A name that is not a daemon handle is accepted, so the directory and command tests below apply
  // to names such as s17.
  if (!isDaemonHandle(name)) return true;
  const std::string_view dir = meta.start_dir;
  if (dir == root) return true;
  // The root directory needs its own case: the next test looks for a slash after the root, and in
  // /usr the character there is u.
  if (root == "/" && !dir.empty() && dir.front() == '/') return true;
  // Requiring the slash keeps /work/app2 from counting as part of /work/app.
  if (dir.size() > root.size() && dir.starts_with(root) && dir[root.size()] == '/') return true;
  if (commandChangesToProjectRootDirect(meta.cmd, root)) return true;
  constexpr std::string_view kBashC = "bash -c";
  const std::string_view cmd = meta.cmd;
  // Unwraps one level of quoting and searches again. In bash -c "cd -- \"/w/app\"" the direct
  // search meets escaped quotes and an unclosed one and finds nothing, while the decoded inner
  // command matches.
  for (std::size_t at = cmd.find(kBashC); at != std::string_view::npos; at = cmd.find(kBashC, at + kBashC.size())) {
    if (auto inner = decodeFirstShellWord(cmd.substr(at + kBashC.size()), 8192);
        inner && commandChangesToProjectRootDirect(*inner, root)) {
      return true;
    }
  }
  return false;
}

}  // namespace kel::session_manager
