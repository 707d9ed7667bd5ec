// Start-up composition of a session's tree: the stored arrangement or the
// fresh-device default around the newest live shell of this session, orphan
// adoption into one recovered window, close intents whose lineage the daemon
// retired, and a fresh shell when nothing startable is left. The caller
// holds the manager's mutex; only the retired-intent pass gives it up while
// it waits for the daemon.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "daemon/shell_rpc.h"
#include "manager/session_manager.h"
#include "manager/shell_reconciler.h"
#include "rpc/rpc_wire.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

void journal(const std::optional<arrangement_journal::ArrangementJournal>& j, arrangement_journal::Operation op,
             std::optional<std::string_view> shell = std::nullopt, std::optional<std::uint32_t> window_id = std::nullopt,
             std::optional<std::uint32_t> tab_id = std::nullopt) {
  if (!j) return;
  arrangement_journal::Entry entry;
  entry.op = op;
  entry.shell = shell;
  entry.window_id = window_id;
  entry.tab_id = tab_id;
  j->append(entry);
}

}  // namespace

// The debounce callback holds this, so the manager must stay at one address, and the orchestrator
// must outlive it because orch is a plain pointer. The two codec lambdas capture nothing and so do
// not depend on the manager.
SessionManager::SessionManager(orchestrator::SessionOrchestrator& o, std::string slug, std::string shell_prefix,
                               std::optional<std::string> project_root)
    : orch(&o), home(o.kel_home), workspace_slug(std::move(slug)), tree(std::move(shell_prefix), std::move(project_root)) {
  debounce.callback = [this] { writeCallback(); };
  lifecycle_observation_kel_home = o.kel_home;
  // The shell codecs the orchestrator's exchanges need live above it.
  orch->daemon_codecs.shell_list_names = [](std::string_view reply, std::string_view prefix) {
    return shell_rpc::parseShellListNames(reply, prefix);
  };
  orch->daemon_codecs.resolve_slot = [](rpc_client::RpcClient& client,
                                        std::string_view backing) -> Result<orchestrator::ResolvedSlot> {
    auto resolved = KEL_TRY(shell_rpc::shellResolve(client, backing, backing, nullptr));
    return orchestrator::ResolvedSlot{resolved.backing_id,
                                      resolved.state == shell_rpc::ShellResolution::State::reserved};
  };
}

// The close queue and the debounce timer are joined before the claim is handed back, so neither
// can write for this session after that. The mutex is held only to set the flag: joining the timer
// with it held would deadlock against a callback waiting in writeCallback.
SessionManager::~SessionManager() {
  stopThreads();
  // No save or deferred close may run while the session goes away.
  mutex.lock();
  teardown_in_progress = true;
  mutex.unlock();
  stopGuiThreads();
  close_queue.stop();
  attach_exit_queue.stop();
  debounce.cancel();
  for (auto& [name, allowed] : create_allowed_shells) {
    if (allowed.release_token != nullptr) allowed.release_token->drop();
  }
  // Hand the workspace back to the writer this session displaced.
  if (auto restored = returnDisplacedWriterClaim(); !restored) {
    kLog.warn("workspace writer restore failed slug={} err={}", safe(workspace_slug), errorName(restored.error()));
  }
}

// A saved restore only checks that it still holds its claim; a failed lookup counts as lost.
// Otherwise cli mode and an already claimed session return success without a check. The fields are
// set after claim() succeeds, so a failure leaves them as they were, and the previous token is
// kept for the destructor to give back.
Result<void> SessionManager::ensureWorkspaceWriterClaim() {
  if (saved_restore) {
    auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
    auto owns = guard.ownsClaim(workspace_writer_token);
    if (!workspace_writer_claimed || !owns || !*owns) {
      return fail(Error::WorkspaceWriterRevoked);
    }
    return {};
  }
  if (mode == Mode::cli || workspace_writer_claimed) return {};
  const auto token = arrangement_store::drawToken();
  auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
  auto previous = KEL_TRY(guard.claim(token));
  displaced_workspace_writer_token = previous;
  workspace_writer_token = token;
  workspace_writer_claimed = true;
  return {};
}

// No belief at all gives false: a shell of unknown state is not treated as gone.
bool SessionManager::backingIsPositivelyGoneLocked(std::string_view name) const {
  auto it = surface_beliefs.find(name);
  return it != surface_beliefs.end() && (it->second == ClientBelief::cold || it->second == ClientBelief::exited);
}

void SessionManager::rememberCloseIntentLocked(std::string_view id) { close_intents.insert(std::string(id)); }

Result<void> SessionManager::seedFreshShellLocked(std::optional<std::uint32_t> window_id) {
  if (!window_id) {
    window_id = tree.addWindow(std::nullopt);
    ++tree.revision;
    journal(arrangement_journal, arrangement_journal::Operation::add_window, std::nullopt, *window_id);
  }
  AllocResult alloc = KEL_TRY(allocateSharedShellNameFromLocked());
  // The seeding step returns the window to use, so the tab and the journal entry follow target and
  // not the requested window_id.
  const std::uint32_t target = KEL_TRY(seedWindowAfterMintLocked(*window_id, alloc.name));
  const auto tab = KEL_TRY(tree.addTab(target, alloc.name));
  journal(arrangement_journal, arrangement_journal::Operation::add_tab, alloc.name, target, tab.tab_id);
  return {};
}

// With no orphans the tree and its revision stay untouched. If some are adopted, the final flush
// gives up the mutex for a while, so callers must not keep iterators into session state across
// this call.
Result<void> SessionManager::adoptOrphanLiveShellsLocked() {
  const std::string& prefix = tree.shell_prefix;
  std::vector<std::string> orphans;
  for (const auto& [name, meta] : live_shells) {
    if (!shell_identity::isReconcilableShellId(name, prefix) || !sessionOwnsLiveShellLocked(name, meta)) continue;
    // Left out are shells believed gone, those in unanswered_backings, those already in the tree,
    // and those with a close intent, which adoption would otherwise bring back into view.
    if (backingIsPositivelyGoneLocked(name) || unanswered_backings.contains(name)) continue;
    if (tree.referencesShell(name) || close_intents.contains(name)) continue;
    orphans.push_back(name);
  }
  if (orphans.empty()) return {};
  std::stable_sort(orphans.begin(), orphans.end(), [&](const std::string& a, const std::string& b) {
    return shell_identity::shellIdentityLessThan(prefix, a, b);
  });
  const std::uint32_t window = tree.addWindow(WindowKind::recovered);
  ++tree.revision;
  std::vector<std::uint32_t> tab_ids;
  for (const auto& name : orphans) {
    auto added = tree.addTab(window, name);
    if (!added) {
      (void)tree.removeWindow(window);
      // The journal entries come after this loop, so a window taken back here leaves no record in
      // the journal.
      return fail(added.error());
    }
    tab_ids.push_back(added->tab_id);
  }
  journal(arrangement_journal, arrangement_journal::Operation::add_window, std::nullopt, window);
  for (std::size_t i = 0; i < orphans.size(); ++i) {
    journal(arrangement_journal, arrangement_journal::Operation::add_tab, orphans[i], window, tab_ids[i]);
  }
  // The recovered window is on disk at once, not at the next save.
  flushCloseDurabilityLocked();
  return {};
}

// Works in three steps: pick candidates with mutex held, ask the daemon with it released, then
// take it again and apply the answers. Callers must allow for session state changing meanwhile.
// Only a reply that the lineage is retired clears an intent.
void SessionManager::pruneRetiredCloseIntentsLocked() {
  // Without a connected watch, absence from live_shells proves nothing about a shell.
  if (watch_status != shell_watch::WatchStatus::connected) return;
  auto unlisted = [&](const std::string& id) {
    // Not in the live roster and advertised by no prefix of the daemon.
    return !live_shells.contains(id) && advertisedBackingOwnershipLocked(id) == AdvertisedOwnership::unadvertised;
  };
  std::vector<std::string> candidates;
  for (const auto& id : close_intents) {
    if (candidates.size() == kRetiredCandidatesPerPass) break;
    if (unlisted(id)) candidates.push_back(id);
  }
  if (candidates.empty()) return;

  std::vector<bool> retired(candidates.size(), false);
  mutex.unlock();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& id = candidates[i];
    orch->recovery_mutex.lock();
    auto answer = orch->recoveringExchangeLocked(
        [&](rpc_client::RpcClient& client) -> Result<std::string> {
          KEL_TRY(shell_rpc::shellResolve(client, id, id, nullptr));
          return std::string();
        },
        orchestrator::ChannelReachabilityOrigin::genuine_use);
    orch->recovery_mutex.unlock();
    // A successful answer means the id still resolves, so its intent stays.
    if (answer) continue;
    const Error e = answer.error();
    if (e == Error::LineageRetired || e == Error::LineageRetiredSlotReoccupied) {
      retired[i] = true;
      continue;
    }
    // These answers do not prove the id retired, so its intent stays and the pass moves on to the
    // next candidate. Other errors end the pass at the break, yet retirements found before it are
    // still applied.
    if (e == Error::RawBackingIdRequiresExpectation || e == Error::ShellHandleNotFound ||
        e == Error::StaleShellHandle || e == Error::ShellExpectationMismatch || e == Error::FutureSchema ||
        e == Error::ShellResolveRefused) {
      continue;
    }
    kLog.warn("retired pin resolve stopped backing={} err={}", safe(id), errorName(e));
    break;
  }
  mutex.lock();
  bool cleared = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!retired[i]) continue;
    // The roster may have changed while the daemon was asked.
    auto it = close_intents.find(candidates[i]);
    if (it == close_intents.end() || !unlisted(candidates[i])) continue;
    close_intents.erase(it);
    cleared = true;
    kLog.info("close intent cleared: lineage retired backing={}", safe(candidates[i]));
  }
  if (!cleared) return;
  if (auto saved = scheduleSave(); !saved) {
    kLog.warn("scheduleSave after retired pin prune failed err={}", errorName(saved.error()));
  }
}

Result<void> SessionManager::replayStartupBackingAuthorityLocked() {
  if (startup_resurrect_provenance.empty()) return {};
  BackingAuthority authority;
  // Moved out and cleared before use, so a second call, or one after a failure, does not replay
  // the same entries.
  authority.provenance = std::move(startup_resurrect_provenance);
  startup_resurrect_provenance.clear();
  return applyBackingAuthorityEntriesLocked(authority);
}

// While the watch is not connected this returns with the records untouched, so a later call can
// apply them. Once it is, deferred answers go first, then the epoch change, the leaves of exited
// beliefs, and the exit proofs.
Result<void> SessionManager::applyRecordedLifecycleProofsLocked() {
  if (watch_status != shell_watch::WatchStatus::connected) return {};
  // Taken out first: a leaf removal may write the session's first save,
  // which gives up the mutex, and the threads may add to both meanwhile.
  auto answers = std::move(deferred_lifecycle);
  deferred_lifecycle.clear();
  KEL_TRY_VOID(applyResolvedLifecycleLocked(answers));
  if (!lifecycle_restore_supported && live_epoch) {
    const std::string epoch = *live_epoch;
    const shell_watch::ShellMap roster = live_shells;
    KEL_TRY_VOID(applyEpochChangedLocked(epoch, roster));
  }
  // Beliefs already exited (deaths seen before the tree existed) take
  // their leaves now.
  for (const auto& id : collectExitedBackingOverrideIdsLocked()) removeLeafForTerminalBackingLocked(id);
  auto proofs = std::move(deferred_exit_proofs);
  deferred_exit_proofs.clear();
  for (const auto& [id, code] : proofs) {
    // An exit proof settles the intent, as there is nothing left to close. If the belief update
    // below fails, that is logged and the leaf is still reclaimed.
    if (auto it = close_intents.find(id); it != close_intents.end()) close_intents.erase(it);
    clearDetachObservationLocked(id);
    if (auto set = trySetBackingBeliefLocked(id, ClientBelief::exited, code); !set) {
      kLog.warn("backing belief update failed id={} belief=exited err={}", safe(id), errorName(set.error()));
    }
    reclaimLeafForDiedShellLocked(id);
  }
  return {};
}

Result<void> SessionManager::reconcileLiveShellsLocked() {
  (void)shell_reconciler::auditDeadLeaves(tree, live_shells);
  // Shown shells are no longer to be closed.
  for (const auto& w : tree.windows) {
    for (const auto& t : w.tabs) {
      // Intents for shells that are not shown stay, and they keep the adoption below from mounting
      // those shells.
      if (t.tree) clearCloseIntentsForNodeLocked(*t.tree);
    }
  }
  return adoptOrphanLiveShellsLocked();
}

void SessionManager::pruneFreshDeviceGoneLeavesLocked() {
  // Names are copied into strings because removing a leaf can free the node that the collected
  // views point into.
  std::vector<std::string> names;
  for (const auto& w : tree.windows) {
    for (const auto& t : w.tabs) {
      std::vector<std::string_view> leaves;
      if (t.tree) t.tree->collectShellNames(leaves);
      for (auto n : leaves) names.emplace_back(n);
    }
  }
  auto leafCount = [&] {
    std::size_t n = 0;
    for (const auto& w : tree.windows) {
      for (const auto& t : w.tabs) {
        if (t.tree) n += countNodeLeaves(*t.tree);
      }
    }
    return n;
  };
  for (const auto& name : names) {
    if (!backingIsPositivelyGoneLocked(name)) continue;
    // One name may sit in several leaves. Two of five leaves with the same name can take the count
    // from 5 to 4 to 3, after which referencesShell ends the loop. A round that does not lower the
    // count stops it early, and 8 rounds is the limit.
    for (int round = 0; round < 8 && tree.referencesShell(name); ++round) {
      const std::size_t before = leafCount();
      removeLeafForTerminalBackingLocked(name);
      if (leafCount() >= before) break;
    }
  }
}

// Picks one of three starting points: the stored arrangement, a fresh default when the watch is
// ready and no arrangement was rejected, or the tree as it stands. Recorded daemon facts are
// applied next, and the tail decides whether a new shell is needed. The mutex can be given up on
// the way.
Result<void> SessionManager::composeStartupTreeLocked(std::optional<LocalArrangement>* arrangement,
                                                      bool arrangement_rejected, bool watch_ready) {
  const bool adopted = arrangement != nullptr && arrangement->has_value();
  if (adopted) {
    const std::uint64_t revision = tree.revision;
    tree = std::move((*arrangement)->tree);
    // Carries on from the replaced tree: if that was at revision 12, the new one is at 13 whatever
    // the loaded tree held, so a save that recorded 12 does not take the new tree for its own.
    tree.revision = revision + 1;
    ++tree_replacements;
    close_intents = std::move((*arrangement)->close_intents);
    arrangement->reset();
    const std::size_t n = tree.windows.size();
    kLog.info("arrangement adopted slug={} windows_read={} windows_kept={} next_window_id={} close_intents={}",
              safe(workspace_slug), n, n, tree.next_window_id, close_intents.size());
    if (arrangement_journal) {
      arrangement_journal::Entry entry;
      entry.op = arrangement_journal::Operation::restore_load;
      entry.windows_read = n;
      entry.next_window_id = tree.next_window_id;
      arrangement_journal->append(entry);
    }
  } else if (watch_ready && !arrangement_rejected) {
    const bool seed = !saved_restore && first_shell == FirstShell::composed;
    fresh_device_default = true;
    const std::uint64_t revision = tree.revision;
    tree = SessionTree(tree.shell_prefix, tree.project_root);
    tree.revision = revision + 1;
    ++tree_replacements;
    close_intents.clear();

    const std::string& prefix = tree.shell_prefix;
    auto reconcilable = [&](const std::string& name) {
      return shell_identity::isReconcilableShellId(name, prefix) && !unanswered_backings.contains(name);
    };
    const std::string* newest = nullptr;
    std::int64_t newest_at = 0;
    for (const auto& [name, meta] : live_shells) {
      if (!reconcilable(name) || !sessionOwnsLiveShellLocked(name, meta) || backingIsPositivelyGoneLocked(name)) {
        continue;
      }
      // The latest created_at wins, and a tie goes to the shell that sorts later by identity: with
      // times 100, 120 and 120, it is the later-sorting of the two 120s. The nullptr test lets a
      // shell with time 0 be chosen.
      if (newest == nullptr || meta.created_at > newest_at ||
          (meta.created_at == newest_at && shell_identity::shellIdentityLessThan(prefix, *newest, name))) {
        newest = &name;
        newest_at = meta.created_at;
      }
    }
    if (newest != nullptr) {
      const std::uint32_t window = tree.addWindow(std::nullopt);
      ++tree.revision;
      const auto tab = KEL_TRY(tree.addTab(window, *newest));
      journal(arrangement_journal, arrangement_journal::Operation::add_window, std::nullopt, window);
      journal(arrangement_journal, arrangement_journal::Operation::add_tab, *newest, window, tab.tab_id);
      // The other shells get close intents, which keep adoptOrphanLiveShellsLocked from putting
      // them into a recovered window further down.
      for (const auto& [name, meta] : live_shells) {
        if (name != *newest && reconcilable(name)) rememberCloseIntentLocked(name);
      }
    } else {
      for (const auto& [name, meta] : live_shells) {
        if (reconcilable(name)) rememberCloseIntentLocked(name);
      }
      if (seed) KEL_TRY_VOID(seedFreshShellLocked(std::nullopt));
    }
  }

  if (watch_ready) {
    // Authority and exit proofs are applied before reconciling, so that adoption skips shells they
    // show to be dead. The retired-intent pass runs last.
    KEL_TRY_VOID(replayStartupBackingAuthorityLocked());
    KEL_TRY_VOID(applyRecordedLifecycleProofsLocked());
    KEL_TRY_VOID(reconcileLiveShellsLocked());
    if (fresh_device_default) pruneFreshDeviceGoneLeavesLocked();
    if (!lifecycle_restore_supported) pruneRetiredCloseIntentsLocked();
  }

  // An adopted arrangement that has no windows at this point is left empty, also when the steps
  // above removed its last one.
  if (adopted && tree.windows.empty()) return {};
  if (saved_restore) return {};
  if (!tree.windows.empty()) {
    for (const auto& w : tree.windows) {
      for (const auto& t : w.tabs) {
        std::vector<std::string_view> names;
        t.tree->collectShellNames(names);
        for (auto n : names) {
          auto it = surface_beliefs.find(n);
          // One leaf not believed exited is enough to keep the tree as it is; a missing belief and
          // a cold one both count. When all leaves have exited, the first window gets a fresh
          // shell.
          if (it == surface_beliefs.end() || it->second != ClientBelief::exited) return {};
        }
      }
    }
    return seedFreshShellLocked(tree.windows.front().window_id);
  }
  if (first_shell == FirstShell::caller) return {};
  return seedFreshShellLocked(std::nullopt);
}

}  // namespace kel::session_manager
