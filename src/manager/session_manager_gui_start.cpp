// The start of a session in gui mode, for a host program that embeds the
// manager: the writer claim, the stored arrangement (a refused one is set
// aside), the watch-stream consumer and the lifecycle thread, the wait for
// the first snapshot, the daemon's first answer, the composed tree, the
// client registry entry and the first arrangement and roster writes. Runs
// on the caller's thread; the watch and lifecycle threads it starts run
// until stopGuiThreads().
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"
#include "rpc/live_rpc.h"
#include "state/session_state.h"
#include "ssh/ssh.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
constexpr std::size_t kPathMax = 4096;

std::string safe(std::string_view text) { return text_sanitize::escapeControlsForLog(text); }

// Only these three errors condemn the stored file itself. For any other error the caller gets
// nothing back and passes the error on, leaving the file where it is.
std::optional<ArrangementRejection> rejectionOf(Error e) {
  switch (e) {
    case Error::ArrangementUnreadable: return ArrangementRejection::unreadable;
    case Error::ArrangementCorrupt: return ArrangementRejection::corrupt;
    case Error::ArrangementFutureSchema: return ArrangementRejection::future_schema;
    default: return std::nullopt;
  }
}

// The watch stream over the session's own route to its daemon (the daemon's
// socket, or the RPC tunnel's forward).
shell_watch::Transport sessionTransport(orchestrator::SessionOrchestrator* orch, std::string home,
                                        std::array<std::uint8_t, 8> nonce) {
  // The closures hold the bare orchestrator pointer, so it must outlive the watcher, while home
  // and nonce are copied in. The nonce stays the same for the watcher's life, so each new
  // subscription names the same stream instance.
  shell_watch::Transport t;
  t.subscribe = [orch, home, nonce](std::string_view prefix, std::string_view subscriber,
                                    std::uint64_t since) -> Result<shell_watch::Stream> {
    std::string id = KEL_TRY(shell_watch::durableClientId(home));
    // One deadline of 5 seconds covers both finding the route and dialing it.
    const live_rpc::Deadline deadline{io_ctx::MonotonicMs::now().plus(5000).value()};
    auto captured = orch->captureLiveRoute(deadline);
    // No tunnel installed is a connection to repair, not a refusal.
    if (!captured) return fail(captured.error() == Error::RouteNotInstalled ? Error::RpcNotConnected : captured.error());
    auto& route = *captured;
    auto client = live_rpc::dial(route, deadline);
    // Released before the dial result is looked at, so a failed dial gives the route back too.
    route.release();
    if (!client) return fail(client.error());
    bool restore = KEL_TRY(client->discoverLifecycleRestore());
    const std::string instance = hex::lower(nonce.data(), nonce.size());
    shell_watch::WatchRequest req;
    req.prefix = std::string(prefix);
    req.subscriber = std::string(subscriber);
    req.since = since;
    req.liveness = true;
    // A daemon with lifecycle restore gets client id and stream instance as separate fields and is
    // asked for a bootstrap. Otherwise both are joined as "id/instance", where the instance is the
    // 8 nonce bytes as 16 hex digits, to keep two watchers of one client apart.
    if (restore) {
      req.ack_client = id;
      req.stream_instance = instance;
      req.bootstrap = true;
    } else {
      req.ack_client = id + "/" + instance;
    }
    // Shared, because each of the stream's closures needs the subscription; it lives until the
    // last of them is gone.
    auto sub = std::make_shared<shell_watch::Subscription>(KEL_TRY(shell_watch::Subscription::open(*client, req, 65000)));
    shell_watch::Stream s;
    s.next = [sub] { return sub->next(); };
    s.close = [sub] { sub->close(); };
    // Left unset without lifecycle restore, so its presence tells whether a snapshot can be
    // acknowledged.
    if (restore) s.acknowledge_snapshot = [sub](std::uint64_t c) { return sub->acknowledgeAppliedSnapshot(c); };
    s.interrupt = [sub] { sub->interrupt(); };
    return s;
  };
  t.repair = [orch] { return orch->recoverConnection(); };
  t.fence = [orch] { orch->fenceRecovery(); };
  return t;
}

}  // namespace

Result<std::optional<LocalArrangement>> SessionManager::loadLocalArrangementForStartup(bool* rejected) {
  *rejected = false;
  auto first = readLocalArrangement(home, workspace_slug);
  if (first) return first;
  // The first read took no guard, so its failure may be out of date by now. The file is read again
  // under the writer guard, which stays held until the rejected file has been moved, so no other
  // writer holding to the guard can swap the file in between.
  auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
  const bool owns = KEL_TRY(guard.ownsClaim(workspace_writer_token));
  // Only the holder of the workspace claim may move the file aside.
  if (!workspace_writer_claimed || !owns) return fail(Error::WorkspaceWriterRevoked);
  auto again = readLocalArrangement(home, workspace_slug);
  if (again) return again;
  auto reason = rejectionOf(again.error());
  if (!reason) return fail(again.error());
  KEL_TRY_VOID(preserveRejectedArrangement(*reason));
  *rejected = true;
  // An empty result with `rejected` set lets the caller tell a refused arrangement from one that
  // was never stored.
  return std::optional<LocalArrangement>();
}

// Moves the refused file to a name that carries the reason, so one piece of evidence is kept for
// each workspace and reason. Success means startup may go on and write a new arrangement, which is
// also the case when earlier evidence exists or the file has vanished. The caller holds the writer
// guard.
Result<void> SessionManager::preserveRejectedArrangement(ArrangementRejection reason) {
  const std::string path = KEL_TRY(arrangementFilePath(home, workspace_slug));
  const std::string_view suffix = rejectionName(reason);
  const std::string quarantine =
      home + "/arrangements/" + workspace_slug + ".rejected-" + std::string(suffix) + ".json";
  if (quarantine.size() >= kPathMax) return fail(Error::NoSpaceLeft);
  struct stat st{};
  // rename() would silently replace an existing target, so the earlier evidence has to be looked
  // for first. lstat() also sees a symbolic link that points nowhere.
  if (::lstat(quarantine.c_str(), &st) == 0) {
    kLog.warn("local arrangement rejected reason={}; earlier evidence kept at {}", suffix, safe(quarantine));
    return {};
  }
  // Anything but "does not exist" leaves it open whether evidence is there, so nothing is moved.
  if (errno != ENOENT) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  if (::rename(path.c_str(), quarantine.c_str()) == 0) {
    kLog.warn("local arrangement rejected reason={}; preserved at {}", suffix, safe(quarantine));
    return {};
  }
  const Error e = errno_error::fromErrno(errno_error::Family::open, errno);
  if (e == Error::FileNotFound) {
    kLog.warn("local arrangement rejected reason={}; file vanished before preservation", suffix);
    return {};
  }
  kLog.warn("local arrangement preservation failed reason={} from={} to={} err={}; refusing to overwrite the evidence",
            suffix, safe(path), safe(quarantine), errorName(e));
  // Fails the whole start, since going on would write a new arrangement over the file that could
  // not be preserved.
  return fail(e);
}

Result<void> SessionManager::ensureWatchStarted() {
  // The watcher and its hooks are built once; a later call reuses them and only starts the watcher
  // again. The hooks capture the manager, so the watcher must be stopped before the manager goes
  // away.
  if (!watcher) {
    std::array<std::uint8_t, 8> nonce{};
    io_ctx::randomBytes(nonce.data(), nonce.size());
    shell_watch::StateView view;
    // The watcher works directly on the manager's roster and status under the manager's own mutex.
    // Hooks whose targets end in Locked rely on that mutex being held already.
    view.mutex = &mutex;
    view.live_shells = &live_shells;
    view.watch_status = &watch_status;
    view.state_cond = &watch_state_cond;
    view.shell_prefix = tree.shell_prefix;
    view.project_root = tree.project_root;
    view.before_subscribe = [this] { return refreshBackingCreationEpochs(); };
    view.before_roster_fold = [this] { return refreshBackingCreationEpochs(); };
    view.on_shell_died = [this](std::string_view name, std::optional<shell_watch::ExitCode> code,
                                std::uint64_t cursor) { return reclaimLeafForDiedShellHook(name, code, cursor); };
    view.on_epoch_changed = [this](std::string_view epoch, std::string_view, std::int64_t, std::uint64_t,
                                   const shell_watch::ShellMap& roster) {
      return applyEpochChangedLocked(epoch, roster);
    };
    view.on_shell_detached = [this](std::string_view name, std::optional<std::int64_t>) {
      observeShellDetachedLocked(name, io_ctx::systemClock().wallMs());
    };
    view.backing_authority = [this](std::optional<std::string_view> prefix, std::string_view name,
                                    shell_watch::BackingQuestion question) {
      return backingVerdictLocked(prefix, name, question);
    };
    shell_watch::LifecycleHooks hooks;
    hooks.budget_ms = daemon_verify_ms;
    // The replies don't travel in the returned resolution, which stays empty. They are parked in
    // `snapshot_resolution`, where `commit_locked` picks them up.
    hooks.resolve_snapshot = [this](std::uint64_t high_water,
                                    std::int64_t deadline_ms) -> Result<shell_watch::LifecycleResolution> {
      std::vector<std::string> targets;
      {
        // Held only while the names are gathered. The batches are resolved without it, so the
        // manager is not blocked for the length of that exchange.
        std::lock_guard lock(mutex);
        targets = collectLifecycleTargetsLocked(false);
      }
      auto replies = resolveLifecycleBatches(targets, high_water, io_ctx::Deadline::at(io_ctx::MonotonicMs(deadline_ms)));
      std::lock_guard lock(mutex);
      snapshot_resolution = std::move(replies);
      return shell_watch::LifecycleResolution{};
    };
    hooks.commit_locked = [this](const shell_watch::SnapshotStart& start, shell_watch::LifecycleResolution&) {
      auto replies = std::move(snapshot_resolution);
      // A moved-from container has no promised content, so it is cleared explicitly before the
      // next snapshot.
      snapshot_resolution.clear();
      commitWatchLifecycleLocked(start, &replies);
    };
    hooks.snapshot_applied_locked = [this](std::uint64_t high_water) { return watchSnapshotAppliedLocked(high_water); };
    hooks.remember_snapshot_epoch_locked = [this](std::string_view epoch) -> Result<void> {
      live_epoch = std::string(epoch);
      return {};
    };
    hooks.remember_epoch_locked = [this](std::string_view name, std::string_view epoch) {
      return rememberBackingCreationEpochLocked(name, epoch);
    };
    view.lifecycle = std::move(hooks);
    view.on_roster_changed = [this] { scheduleSaveOnRosterChangeLocked(); };
    // Copied while the watcher is built; setting the manager's hook later does not reach an
    // existing watcher.
    if (on_presentation) view.on_presentation = on_presentation;
    watcher = std::make_unique<shell_watch::Watcher>(std::move(view), sessionTransport(orch, home, nonce),
                                                     "session_manager");
    watcher->degraded_threshold = 5;
    // Read under the manager's mutex, which is the watcher's state lock.
    watch_cursor = [this] { return watcher->lastCursorLocked(); };
  }
  {
    std::lock_guard lock(mutex);
    // Set before the watcher starts, so that a `connected` left from an earlier run cannot end the
    // wait for the first snapshot at once.
    watch_status = shell_watch::WatchStatus::reconnecting;
    watch_state_cond.notify_all();
  }
  KEL_TRY_VOID(watcher->start());
  if (mode == Mode::gui) KEL_TRY_VOID(startLifecycleThread());
  return {};
}

// The caller passes the held manager lock. Each wait releases it, so the watcher can change the
// status meanwhile. Returns true only if the watch is connected; a watch already degraded ends the
// wait early.
bool SessionManager::waitForWatchSnapshotOrDegradedLocked(std::unique_lock<std::mutex>& lock) {
  const auto deadline = io_ctx::Deadline::fromNow(daemon_verify_ms);
  while (watch_status == shell_watch::WatchStatus::reconnecting) {
    // Recomputed each round, so spurious or unrelated wakeups don't stretch the total beyond
    // daemon_verify_ms.
    const auto left = deadline.remainingMs();
    if (!left) {
      // A timeout is not an error: startup goes on with a degraded watch, and other waiters are
      // told about it.
      watch_status = shell_watch::WatchStatus::degraded;
      watch_state_cond.notify_all();
      break;
    }
    watch_state_cond.wait_for(lock, std::chrono::milliseconds(*left));
  }
  return watch_status == shell_watch::WatchStatus::connected;
}

void SessionManager::stopGuiThreads() {
  stopLifecycleThread();
  // There is no watcher if the start failed before building one. The object itself is kept.
  if (watcher) watcher->stop();
}

// Locks nest here as writer guard, then registry lock. The manager mutex is taken only after the
// registry lock has been released, so no thread waits for that file lock with the manager blocked.
Result<void> SessionManager::persistSessionStateWithProjectRoot(const std::optional<std::string>& project_root) {
  auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
  const bool owns = KEL_TRY(guard.ownsClaim(workspace_writer_token));
  if (!workspace_writer_claimed || !owns) return fail(Error::WorkspaceWriterRevoked);
  std::string control_socket;
  // Stays empty for a local session or one without an ssh pool.
  if (!orch->is_local && orch->ssh_pool) {
    if (auto p = orch->ssh_pool->controlSocketPath(ssh_host.empty() ? orch->host : ssh_host)) control_socket = *p;
  }
  std::optional<session_state::SessionEntry> replaced;
  {
    // Held from the read to the write, so an entry that another process adds under this lock is
    // not lost between the two.
    auto registry_lock = KEL_TRY(session_state::acquireClientRegistryLock(home));
    auto bytes = KEL_TRY_DROP_PATH(session_state::readDocAlloc(home, session_state::kClientDocName));
    // Used as it is when there is no registry document yet. A document that fails to parse returns
    // an error instead and is not overwritten.
    session_state::SessionState state = session_state::freshState();
    if (bytes) {
      state = KEL_TRY(session_state::parseClientRegistryRead(*bytes, session_state::ParseDiagnostics::emit,
                                                             std::nullopt))
                  .state;
    }
    const session_state::SessionEntry* existing = nullptr;
    for (const auto& e : state.sessions) {
      if (e.slug == workspace_slug) existing = &e;
    }
    // A restored session must still have its entry. Without this check a session removed in the
    // meantime would be written back as new.
    if (existing == nullptr && saved_restore) return fail(Error::SavedSessionNotFound);
    session_state::SessionEntry entry;
    entry.host = orch->host;
    entry.ssh_host = ssh_host.empty() ? orch->host : ssh_host;
    entry.slug = workspace_slug;
    entry.control_socket = control_socket;
    entry.raw_project_root = orch->raw_project_root;
    entry.project_root = project_root;
    if (existing != nullptr) {
      // The creation time and the forwarding choice belong to the stored entry. This run's own
      // `forward_agent` counts only when the entry is new.
      entry.created_at = existing->created_at;
      entry.forward_agent = existing->forward_agent;
    } else {
      const std::int64_t now = io_ctx::systemClock().wallMs() / 1000;
      // Milliseconds become whole seconds, and a clock before 1970 is clamped to 0, because the
      // cast to unsigned would turn a negative value into a huge one.
      entry.created_at = session_state::isoTimestampAt(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
      entry.forward_agent = forward_agent;
    }
    auto upserted = session_state::upsertEntry(state, entry);
    KEL_TRY_VOID(session_state::writeClientRegistry(home, upserted.state));
    // Kept past the registry lock, since ending the old tunnel process below may take time.
    replaced = std::move(upserted.replaced);
  }
  {
    std::lock_guard lock(mutex);
    for (const auto& id : collectExitedBackingOverrideIdsLocked()) removeSurfaceBeliefLocked(id);
  }
  // An empty control socket would match any ssh that reused the pid.
  if (replaced && replaced->rpc_tunnel_pid && !replaced->control_socket.empty()) {
    (void)ssh::reapPidBounded(*replaced->rpc_tunnel_pid, orch->tick_budgets.ssh.master_kill_ms,
                              replaced->control_socket);
  }
  return {};
}

// Claims the workspace and loads the arrangement before any thread starts, then waits for the
// watch, reads the workspace from the daemon, composes the tree and writes it out. A failed step
// ends the start, except that a failed registry write is only logged for a session that is not
// being restored.
Result<void> SessionManager::finishStartGui() {
  KEL_TRY_VOID(ensureWorkspaceWriterClaim());
  bool rejected = false;
  auto arrangement = KEL_TRY(loadLocalArrangementForStartup(&rejected));

  std::vector<std::string> startup_targets;
  if (arrangement) {
    for (const auto& w : arrangement->tree.windows) {
      for (const auto& t : w.tabs) {
        std::vector<std::string_view> names;
        t.tree->collectShellNames(names);
        for (auto n : names) startup_targets.emplace_back(n);
      }
    }
    // Shells marked for closing may no longer appear in a tab, so they are added to the targets
    // separately.
    startup_targets.insert(startup_targets.end(), arrangement->close_intents.begin(), arrangement->close_intents.end());
  }
  auto release_targets = [&] {
    std::lock_guard lock(mutex);
    unpublishStartupLifecycleTargetsLocked(&startup_targets);
  };
  if (!startup_targets.empty()) {
    std::lock_guard lock(mutex);
    // Publishes the address of a local vector, so it must be withdrawn before this function
    // returns. It happens before the watch starts, so the names are in place by the time the first
    // snapshot is resolved.
    startup_lifecycle_targets.push_back(&startup_targets);
  }
  // Wrapped in a lambda so that each early return inside it still reaches release_targets() below.
  auto started = [&]() -> Result<void> {
    KEL_TRY_VOID(ensureWatchStarted());
    bool applied = false;
    {
      std::unique_lock lock(mutex);
      applied = waitForWatchSnapshotOrDegradedLocked(lock);
    }
    if (phase_log != nullptr) (void)phase_log->start(phase_timer::Phase::workspace_load);
    // Read before the request goes out. If it is 2 here and a failure during the request makes it
    // 3, the later comparison finds the evidence outdated and keeps the cool-off.
    const std::uint64_t failure_epoch = control_plane_mailbox.failure_epoch_mirror.load();
    auto read = orch->workspaceRead(workspace_slug);
    // A degraded watch does not stop the start, but a daemon that does not answer this read does.
    if (!read) {
      if (phase_log != nullptr) (void)phase_log->endFail(phase_timer::Phase::workspace_load, read.error());
      return fail(read.error());
    }
    // The daemon's first answer: what start() clears the host's cool-off with.
    startup_last_rpc_failure_epoch = failure_epoch;
    startup_last_rpc_evidence_ms = io_ctx::systemClock().wallMs();
    if (phase_log != nullptr) (void)phase_log->endOk(phase_timer::Phase::workspace_load);
    if (before_compose_hook) before_compose_hook();

    std::optional<std::string> project_root;
    std::string arrangement_json, workspace_json;
    {
      std::lock_guard lock(mutex);
      unpublishStartupLifecycleTargetsLocked(&startup_targets);
      // The snapshot may have arrived after the wait timed out, while the workspace was being
      // read, so the status is checked again.
      const bool ready = applied || watch_status == shell_watch::WatchStatus::connected;
      KEL_TRY_VOID(composeStartupTreeLocked(&arrangement, rejected, ready));
      project_root = tree.project_root;
      // Both texts are made under the same lock as the composed tree, so they describe one state
      // even though the writes happen later without the lock.
      arrangement_json = serializeLocalArrangementLocked();
      workspace_json = serializeWorkspaceLocked();
      has_written_once = true;
    }
    arrangement.reset();
    if (auto persisted = persistSessionStateWithProjectRoot(project_root); !persisted) {
      // A restored session depends on its registry entry, so here the failure is final.
      if (saved_restore) return persisted;
      kLog.warn("failed to persist session state: {}", errorName(persisted.error()));
    }
    recordConnectedHost();
    retainRpcTunnel();
    // The guard taken for the registry write has been released by now and another writer may have
    // claimed the workspace, so ownership is checked anew. This guard stays held over both writes.
    auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
    const bool owns = KEL_TRY(guard.ownsClaim(workspace_writer_token));
    if (!workspace_writer_claimed || !owns) {
      return fail(Error::WorkspaceWriterRevoked);
    }
    // The local arrangement goes first; if it fails, the workspace write is not attempted.
    KEL_TRY_VOID(writeLocalArrangementJson(arrangement_json));
    KEL_TRY_VOID(writeWorkspaceJson(workspace_json, implicitWriteIntent()));
    return {};
  }();
  // Covers the returns that come before the tree is composed, where the targets are still
  // published.
  release_targets();
  return started;
}

}  // namespace kel::session_manager
