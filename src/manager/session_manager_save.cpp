// Save scheduling and the close-durability path: the debounce timer and its
// thread, save snapshots and their persistence (arrangement file, workspace
// roster, client registry entry), the roster document, close intents and
// the close queue.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "manager/session_manager.h"
#include "ssh/ssh.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::session_manager {
namespace {

constexpr auto kLog = log::scoped("session_manager");
constexpr std::size_t kThreadStack = 16 * 1024 * 1024;
constexpr std::size_t kThreadGuard = 4096;

}  // namespace

Result<pthread_t> spawnSessionThread(void* (*fn)(void*), void* arg) {
  return thread_start::start(kThreadStack, kThreadGuard, fn, arg,
                             {{EAGAIN, Error::ThreadQuotaExceeded},
                              {ENOMEM, Error::OutOfMemory},
                              {EPERM, Error::LockedMemoryLimitExceeded},
                              {EINVAL, Error::SystemResources}},
                             Error::Unexpected);
}

// ---- the debounce timer ----------------------------------------------------------------

void* DebounceTimer::threadMain(void* self) {
  static_cast<DebounceTimer*>(self)->run();
  return nullptr;
}

// Requests made during the delay collapse into one callback. With a delay of 500 ms and requests
// at 0 and 300 ms, the second sets pending_, the wait restarts, and the callback runs at about 800
// ms. mutex_ is held except inside the waits and during the callback.
void DebounceTimer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancelled_) return;
    if (!pending_) {
      condition_.wait(mutex_);
      continue;
    }
    // Cleared before the delay starts, so a true value seen inside the wait loop means a newer
    // request; left set, it would restart the delay on each wake-up.
    pending_ = false;
    // A new request restarts the full delay; a cancel ends the thread.
    const std::int64_t deadline = io_ctx::systemClock().monotonicNs() + static_cast<std::int64_t>(delay_ns);
    bool restarted = false;
    // The clock is read again on each pass because a timed wait can end early. The loop condition
    // keeps deadline - now above zero, so the cast to unsigned cannot wrap.
    for (std::int64_t now = io_ctx::systemClock().monotonicNs(); now < deadline; now = io_ctx::systemClock().monotonicNs()) {
      (void)condition_.timedWait(mutex_, static_cast<std::uint64_t>(deadline - now));
      if (cancelled_) return;
      if (pending_) {
        restarted = true;
        break;
      }
    }
    if (restarted) continue;
    // A save lasts as long as its disk and daemon work, and its retry hook calls schedule(), which
    // needs mutex_. A request that arrives while the callback runs stays in pending_ and starts
    // another delay afterwards.
    lock.unlock();
    if (callback) callback();
    lock.lock();
    ++write_count_;
  }
}

// The thread starts with the first request. pending_ is set before that, so the new thread finds
// the request although the signal came before it was waiting. If the start fails, the flag stays
// set and the next call tries again.
void DebounceTimer::schedule() {
  std::lock_guard lock(mutex_);
  if (cancelled_) return;
  pending_ = true;
  condition_.signal();
  if (!thread_) {
    if (auto t = spawnSessionThread(&DebounceTimer::threadMain, this)) {
      thread_ = *t;
    } else {
      kLog.warn("debounce timer thread start failed err={}", errorName(t.error()));
    }
  }
}

// Drops a save still waiting out its delay, but a callback already running finishes before the
// join returns. The caller must not hold the session mutex, which the callback takes, and must not
// be the timer thread itself. A second call finds no handle and joins nothing.
void DebounceTimer::cancel() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
    cancelled_ = true;
    condition_.broadcast();
    thread.swap(thread_);
  }
  if (thread) pthread_join(*thread, nullptr);
}

#if defined(KEL_TEST_SEAMS)
std::uint64_t DebounceTimer::writeCount() {
  std::lock_guard lock(mutex_);
  return write_count_;
}
#endif

// ---- the close queue ---------------------------------------------------------------------

Result<void> CloseQueue::requestDurability(SessionManager& sm) {
  std::lock_guard lock(mutex_);
  if (stopping_) return fail(Error::CloseQueueStopped);
  if (!thread_) {
    // run() uses sm_ without checking it, so it is set before the thread exists. If the start
    // fails, KEL_TRY returns with thread_ still empty, and the next request tries again.
    sm_ = &sm;
    thread_ = KEL_TRY(spawnSessionThread(&CloseQueue::threadMain, this));
  }
  durability_pending_ = true;
  condition_.signal();
  return {};
}

void* CloseQueue::threadMain(void* self) {
  static_cast<CloseQueue*>(self)->run();
  return nullptr;
}

// A set retry takes precedence over durability_pending_: a request that arrives during the retry
// wait wakes the thread, which measures the time left and waits on. The attempt made once the
// deadline has passed serves that request too.
void CloseQueue::run() {
  std::optional<arrangement_store::Deadline> retry;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (retry) {
      const std::uint64_t left = retry->remainingNs();
      if (left > 0) {
        (void)condition_.timedWait(mutex_, left);
        continue;
      }
    } else if (!durability_pending_) {
      condition_.wait(mutex_);
      continue;
    }
    // Cleared before the lock is given up, so a request made during the write is kept and leads to
    // another write.
    durability_pending_ = false;
    lock.unlock();
    auto wrote = sm_->writeClaimedLocalArrangementJson(std::nullopt);
    retry.reset();
    if (!wrote) {
      if (wrote.error() == Error::WorkspaceWriterBusy) {
        retry = arrangement_store::Deadline::after(kRetryNs);
      } else {
        kLog.warn("deferred close arrangement write failed: {}", errorName(wrote.error()));
      }
    }
    lock.lock();
  }
}

// A retry still waiting is abandoned, while a write in progress is waited for. The join happens
// outside the lock because run() must take mutex_ again to see the flag.
void CloseQueue::stop() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    condition_.broadcast();
    thread.swap(thread_);
  }
  if (thread) pthread_join(*thread, nullptr);
}

// ---- close intents -------------------------------------------------------------------------

void SessionManager::clearCloseIntentsForNodeLocked(const SurfaceNode& node) {
  std::vector<std::string_view> names;
  node.collectShellNames(names);
  for (auto n : names) {
    if (auto it = close_intents.find(std::string(n)); it != close_intents.end()) close_intents.erase(it);
  }
}

// Called and left with mutex held, but it is given up during the disk write, so callers must not
// carry iterators into session state across this call. Raising the generation also makes an older
// workspace snapshot skip its write in persistWorkspaceSnapshot.
void SessionManager::flushCloseDurabilityLocked() {
  if (teardown_in_progress) return;
  has_written_once = true;
  ++arrangement_flush_generation;
  local_arrangement_dirty = true;
  LocalArrangementWrite snapshot{serializeLocalArrangementLocked(), arrangement_flush_generation, tree.revision};
  mutex.unlock();
  auto wrote = writeClaimedLocalArrangementJson(LocalArrangementSource(std::move(snapshot)));
  mutex.lock();
  if (!wrote) {
    if (wrote.error() == Error::WorkspaceWriterBusy) {
      if (auto deferred = close_queue.requestDurability(*this); !deferred) {
        kLog.warn("defer close arrangement write failed: {}", errorName(deferred.error()));
      }
    } else {
      kLog.warn("flushCloseDurability local arrangement write failed: {}", errorName(wrote.error()));
    }
  }
  // Runs whatever became of the write above, which covers just the arrangement; the debounced save
  // also updates the workspace roster and the client registry.
  debounce.schedule();
}

// ---- saves -------------------------------------------------------------------------------------

void SessionManager::markArrangementChangedLocked() {
  ++arrangement_flush_generation;
  local_arrangement_dirty = true;
  if (has_written_once) debounce.schedule();
}

orchestrator::WorkspaceWriteIntent SessionManager::implicitWriteIntent() {
  orchestrator::WorkspaceWriteIntent intent;
  intent.kind = orchestrator::WorkspaceWriteIntent::Kind::implicit;
  // A retry takes a fresh snapshot after the delay instead of sending the same text again. The
  // hook holds a bare this, so it must not be called once the manager is gone.
  intent.schedule_retry = [this] { debounce.schedule(); };
  return intent;
}

// The first save is written at once, with the mutex given up meanwhile, and its error is returned;
// later ones go to the debounce timer and return success before a write has happened. Snapshotting
// sets has_written_once, so even after a failed first save the next one uses the timer.
Result<void> SessionManager::scheduleSave() {
  ++arrangement_flush_generation;
  local_arrangement_dirty = true;
  if (has_written_once) {
    debounce.schedule();
    return {};
  }
  if (teardown_in_progress) return {};
  auto snapshot = KEL_TRY(snapshotWorkspacePersistLocked());
  mutex.unlock();
  auto persisted = persistWorkspaceSnapshot(snapshot, implicitWriteIntent());
  mutex.lock();
  return persisted;
}

// Adoption comes first so that the recorded state and the save include the recovered window. It
// can give up the mutex while it flushes.
void SessionManager::scheduleSaveOnRosterChangeLocked() {
  if (auto adopted = adoptOrphanLiveShellsLocked(); !adopted) {
    kLog.warn("steady-state orphan adoption failed: {}; the backing stays live and unmounted",
              errorName(adopted.error()));
  }
  recordCanonicalLifecycleStateLocked();
  markArrangementChangedLocked();
}

void SessionManager::writeCallback() {
  std::unique_lock lock(mutex);
  auto snapshot = snapshotWorkspacePersistLocked();
  if (!snapshot) {
    kLog.err("debounced workspace write failed: {}", errorName(snapshot.error()));
    return;
  }
  lock.unlock();
  auto persisted = persistWorkspaceSnapshot(*snapshot, implicitWriteIntent());
  if (!persisted) kLog.err("debounced workspace write failed: {}", errorName(persisted.error()));
}

Result<WorkspacePersistSnapshot> SessionManager::snapshotWorkspacePersistLocked() {
  WorkspacePersistSnapshot s;
  s.generation = ++arrangement_flush_generation;
  local_arrangement_dirty = true;
  has_written_once = true;
  s.arrangement_json = serializeLocalArrangementLocked();
  s.workspace_json = serializeWorkspaceLocked();
  s.project_root = tree.project_root;
  s.exited_override_ids = collectExitedBackingOverrideIdsLocked();
  s.revision = tree.revision;
  s.watch_status = watch_status;
  return s;
}

std::vector<std::string> SessionManager::collectExitedBackingOverrideIdsLocked() const {
  std::vector<std::string> ids;
  for (const auto& [id, belief] : surface_beliefs) {
    if (belief == ClientBelief::exited) ids.push_back(id);
  }
  return ids;
}

namespace {

// Whether this session still holds the workspace's writer claim.
Result<bool> stillWriter(const arrangement_store::WriterGuard& guard, bool claimed, arrangement_store::Token token) {
  if (!claimed) return false;
  return guard.ownsClaim(token);
}

}  // namespace

// Enter without mutex. Locks are taken in the order writer guard, arrangement_write_mutex, mutex;
// the first two are held to the end, so two saves cannot interleave their steps. A session without
// the writer claim writes nothing and returns success.
Result<void> SessionManager::persistWorkspaceSnapshot(const WorkspacePersistSnapshot& snapshot,
                                                      const orchestrator::WorkspaceWriteIntent& intent) {
  auto guard = KEL_TRY(arrangement_store::acquireWriterGuard(home, workspace_slug));
  if (!KEL_TRY(stillWriter(guard, workspace_writer_claimed, workspace_writer_token))) return {};

  std::lock_guard write_lock(arrangement_write_mutex);
  std::unique_lock lock(mutex);
  // A snapshot of generation 7 is skipped once a later change has raised the counter to 8; the
  // save for that change carries the newer state.
  if (snapshot.generation != arrangement_flush_generation || teardown_in_progress) return {};
  lock.unlock();
  KEL_TRY_VOID(writeLocalArrangementJson(snapshot.arrangement_json));
  lock.lock();
  // Both counters are compared because tree edits can raise revision alone, as
  // composeStartupTreeLocked does. A change made during the write keeps the dirty flag set.
  if (arrangement_flush_generation == snapshot.generation && tree.revision == snapshot.revision) {
    local_arrangement_dirty = false;
  }
  lock.unlock();

  Result<void> result{};
  if (auto sent = writeWorkspaceJson(snapshot.workspace_json, intent); !sent) {
    // An RpcError is held back and returned at the end, so the registry and the belief cleanup
    // still run. Other errors leave here, and the exited beliefs stay for the next snapshot to
    // collect.
    if (sent.error() != Error::RpcError) return sent;
    result = sent;
  }

  auto registry = [&]() -> Result<void> {
    if (!KEL_TRY(stillWriter(guard, workspace_writer_claimed, workspace_writer_token))) {
      return fail(Error::WorkspaceWriterRevoked);
    }
    std::string control_socket;
    if (!orch->is_local && orch->ssh_pool) {
      if (auto path = orch->ssh_pool->controlSocketPath(orch->host)) control_socket = *path;
    }
    auto registry_lock = KEL_TRY(session_state::acquireClientRegistryLock(home));
    auto bytes = KEL_TRY_DROP_PATH(session_state::readDocAlloc(home, session_state::kClientDocName));
    session_state::SessionState state = session_state::freshState();
    if (bytes) {
      state = KEL_TRY(session_state::parseClientRegistryRead(*bytes, session_state::ParseDiagnostics::emit,
                                                             std::nullopt))
                  .state;
    }
    std::optional<std::string> created_at;
    for (const auto& e : state.sessions) {
      if (e.slug == workspace_slug) created_at = e.created_at;
    }
    if (!created_at) {
      if (saved_restore) return fail(Error::SavedSessionNotFound);
      // Whole seconds: 1,700,000,000,999 ms gives 1,700,000,000. A negative clock value is raised
      // to 0 because the cast to unsigned would turn it into a huge number.
      const std::int64_t now = io_ctx::systemClock().wallMs() / 1000;
      created_at = session_state::isoTimestampAt(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
    }
    session_state::SessionEntry entry;
    entry.host = orch->host;
    entry.ssh_host = ssh_host.empty() ? orch->host : ssh_host;
    entry.slug = workspace_slug;
    entry.control_socket = control_socket;
    entry.raw_project_root = orch->raw_project_root;
    entry.project_root = snapshot.project_root;
    entry.created_at = *created_at;
    entry.forward_agent = forward_agent;
    auto upserted = session_state::upsertEntry(state, entry);
    KEL_TRY_VOID(session_state::writeClientRegistry(home, upserted.state));
    // Released before the reaping below, which may have to wait, so the registry is not locked for
    // that time.
    registry_lock.deinit();
    // An empty control socket would match any ssh that reused the pid, so
    // such a tunnel is left alone.
    if (upserted.replaced && upserted.replaced->rpc_tunnel_pid && !upserted.replaced->control_socket.empty()) {
      (void)ssh::reapPidBounded(*upserted.replaced->rpc_tunnel_pid, orch->tick_budgets.ssh.master_kill_ms,
                                upserted.replaced->control_socket);
    }
    return {};
  };
  if (auto r = registry(); !r) kLog.warn("failed to persist session roster state: {}", errorName(r.error()));

  lock.lock();
  for (const auto& id : snapshot.exited_override_ids) {
    // The mutex was released after the snapshot, so a shell may have a new belief by now; only
    // those still exited are removed.
    if (auto it = surface_beliefs.find(id); it != surface_beliefs.end() && it->second == ClientBelief::exited) {
      removeSurfaceBeliefLocked(id);
    }
  }
  return result;
}

// ---- the workspace roster --------------------------------------------------------------

std::string SessionManager::serializeWorkspaceLocked() const {
  const std::string& prefix = tree.shell_prefix;
  std::vector<const std::string*> names;
  for (const auto& [name, meta] : live_shells) {
    if (shell_identity::isReconcilableShellId(name, prefix) && sessionOwnsLiveShellLocked(name, meta)) {
      names.push_back(&name);
    }
  }
  std::stable_sort(names.begin(), names.end(), [&](const std::string* a, const std::string* b) {
    return shell_identity::shellIdentityLessThan(prefix, *a, *b);
  });
  // A session with prefix dev, no project root and no owned shells gives
  // {"version":1,"shellPrefix":"dev","projectRoot":null,"shells":[]}.
  std::string out = "{\"version\":1,\"shellPrefix\":";
  log::writeJsonString(out, prefix);
  out += ",\"projectRoot\":";
  if (tree.project_root) log::writeJsonString(out, *tree.project_root);
  else out += "null";
  out += ",\"shells\":[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& meta = live_shells.find(*names[i])->second;
    if (i > 0) out += ',';
    out += "{\"id\":";
    log::writeJsonString(out, *names[i]);
    out += ",\"cmd\":";
    log::writeJsonString(out, meta.cmd);
    out += ",\"cwd\":";
    log::writeJsonString(out, meta.start_dir);
    out += ",\"createdAt\":";
    out += std::to_string(meta.created_at);
    out += ",\"clients\":";
    out += std::to_string(meta.clients);
    out += ",\"pid\":";
    out += std::to_string(meta.pid);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<void> SessionManager::writeWorkspaceJson(std::string_view json,
                                                const orchestrator::WorkspaceWriteIntent& intent) {
  return orch->workspaceWrite(workspace_slug, json, intent);
}

}  // namespace kel::session_manager
