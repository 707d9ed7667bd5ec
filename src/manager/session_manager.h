// The session manager behind `up` and `new`: one project session in the
// client process (one host, one project root or none, one workspace slug,
// one orchestrator connected to that host's daemon) and its session tree of
// windows, tabs and split panes.
//
// This header owns
//   - the session tree and its nodes, as the arrangement file fills them
//     (session_manager_tree.cpp);
//   - reading the arrangement file <home>/arrangements/<slug>.json
//     (readLocalArrangement) and writing one split node back as JSON.
//
// The arrangement file (read whole, at most 4 MiB; never changed here):
//   {"version": 1 | 2,                       3 or more: a newer schema
//    "tree": {"shellPrefix": string, "projectRoot": string (optional),
//             "windows": [{"id": 0..4294967294, "kind": null | "recovered",
//                          "tabs": [{"tree": node, "title": string,
//                                    "userTitle": string}]}]},
//    "closeIntents": [canonical backing ids "s<N>.g<M>"],
//    "borrowedShells": [strings]              required from version 2,
//    "closedWindows": [at most 16 {"id", "closedAt" (<= 64 bytes),
//                      "presentation", "tabs" (1..4096)}],
//    "presentationSeeds": [{"windowId", "presentation"}]}
//   node: {"type":"leaf","shell": name} (older files: "dod", "shell_name")
//       | {"type":"split","direction":"horizontal"|"vertical","ratio": n,
//          "left": node,"right": node}
// A member repeated in one object is DuplicateField; unknown members are
// ignored outside presentation records. Window ids persist; tab ids are
// handed out afresh from 1 on every read, live windows first. A refused file
// is ArrangementUnreadable, ArrangementCorrupt or ArrangementFutureSchema;
// the caller moves it aside and composes from the live shells.
//
//   - the session manager's start-up composition
//     (session_manager_startup.cpp): shared shell naming through the
//     daemon, adopting the stored tree or the fresh-device default around
//     the newest live shell, then, once the watch stream's roster is in,
//     the replay of the daemon's resurrect provenance, the lifecycle
//     answers and exit proofs gathered before the tree existed, the
//     dead-leaf audit (shell_reconciler.h), orphan adoption into a
//     recovered window, the pruning of a fresh device's gone leaves and of
//     close intents whose lineage the daemon retired, and the seeding of a
//     fresh shell; its workspace writer claim.
//
//   - the tree's mutations and walks (session_manager_tree.cpp);
//   - writing the arrangement file (session_manager_arrangement.cpp): the
//     version-2 document rendered member by member with no white space,
//     bounded to 1 MiB of closed-window records and 3 MiB in all by evicting
//     the oldest records, replaced through a private temporary sibling
//     that is synced before the rename (the directory after it), and only
//     by the process that holds the workspace's writer claim;
//   - save scheduling (session_manager_save.cpp): the first save at once,
//     later ones 2 s after the last request on the debounce thread, each
//     from a snapshot stamped with the flush generation; the arrangement
//     file, then the daemon's workspace roster, then the client registry;
//   - close intents and the close queue, which retries a close-durability
//     write every 20 ms while another process holds the writer lock;
//   - beliefs about backings and what changes them
//     (session_manager_beliefs.cpp): lifecycle answers, positive exits,
//     home-epoch changes, creation epochs, the daemon's backing authority,
//     live-shell ownership, and the backing-state events of a host program;
//   - the lifecycle thread (session_manager_lifecycle.cpp): every 50 ms,
//     lifecycle_resolve in batches of at most 64 with a back-off from
//     250 ms doubling to 15 s; reconnect grace (session_manager_reconcile.cpp);
//   - control-plane admission (session_manager_control.cpp), the thread
//     the constructor starts in both modes;
//   - construction (session_manager_init.cpp) and start
//     (session_manager_start.cpp): the `up`/`new` verbs start in cli mode,
//     whose finish records one empty workspace_load phase; a host program
//     that embeds the manager starts in gui mode, whose finish
//     (session_manager_gui_start.cpp) claims the writer, reads the
//     arrangement, runs the watch-stream consumer and the lifecycle thread,
//     composes the tree and persists the session;
//   - teardown (session_manager_teardown.cpp) and the C event slots of a
//     host program (session_manager_events.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "base/observability.h"
#include "base/phase_timer.h"
#include "base/strict_json.h"
#include "daemon/shell_watch.h"
#include "manager/arrangement_journal.h"
#include "manager/arrangement_store.h"
#include "manager/window_restore.h"
#include "remote/orchestrator.h"
#include "session_host/release_authority.h"
#include "ssh/host_target.h"
#include "ssh/ssh.h"
#include "ssh/ssh_budgets.h"
#include "ssh/ssh_endpoint.h"
#include "ssh/target_cooloff.h"
#include "ssh/transport_config.h"
#include "state/exit_targets.h"
#include "state/lifecycle_transition.h"

namespace kel::session_manager {

enum class SplitDirection : std::uint8_t { horizontal = 0, vertical = 1 };
std::optional<SplitDirection> splitDirectionFromString(std::string_view text);

struct SurfaceNode {
  struct Leaf {
    std::string shell_name;
  };
  struct Split {
    SplitDirection direction = SplitDirection::horizontal;
    double ratio = 0.5;
    std::unique_ptr<SurfaceNode> left;
    std::unique_ptr<SurfaceNode> right;
  };
  std::variant<Leaf, Split> value;

  static std::unique_ptr<SurfaceNode> leaf(std::string name);
  bool referencesShell(std::string_view name) const;
  // Leaf names, left before right (borrowed).
  void collectShellNames(std::vector<std::string_view>& out) const;
  // Compact JSON; a ratio with six decimals (0.500000).
  void writeJson(std::string& out) const;
  // One reference per leaf, left before right.
  void appendReferences(window_restore::TabLocation location, std::vector<window_restore::Reference>& refs);
};

struct TabState {
  std::optional<std::string> title;
  std::optional<std::string> user_title;
  std::unique_ptr<SurfaceNode> tree;
  std::uint32_t id = 0;
};

enum class WindowKind : std::uint8_t { recovered };

struct WindowState {
  std::vector<TabState> tabs;
  std::uint32_t window_id = 0;
  std::optional<WindowKind> kind;  // none: an arranged window
};

struct ClosedWindow {
  WindowState window;
  std::string closed_at;
  window_restore::OwnedPresentation presentation;
};
struct PresentationSeed {
  window_restore::OwnedPresentation presentation;
  std::uint32_t window_id = 0;
};

class SessionTree {
 public:
  SessionTree() = default;
  SessionTree(std::string shell_prefix, std::optional<std::string> project_root);

  // The "tree" object of an arrangement. InvalidJson for a shape violation,
  // the JSON reader's errors for malformed text.
  static Result<SessionTree> parseFromJson(std::string_view text);
  // "closedWindows" and "presentationSeeds" of the top-level object.
  Result<void> loadWindowRecords(const strict_json::Value& root);

  // Appends a tab of one leaf to the window; WindowNotFound (no tab id is
  // taken then).
  Result<window_restore::TabLocation> addTab(std::uint32_t window_id, std::string name);
  // A new window of the given kind; its id from next_window_id.
  std::uint32_t addWindow(std::optional<WindowKind> kind);
  // The window with its tabs and its first presentation seed;
  // WindowNotFound.
  Result<void> removeWindow(std::uint32_t window_id);
  // The first leaf of that name in the window: a split left with one child
  // becomes that child, a tab without leaves goes, and a window without
  // tabs goes. WindowNotFound, ShellNotFound.
  Result<void> removeLeaf(std::uint32_t window_id, std::string_view shell_name);
  // Removes the window when it has no tabs (revision unchanged).
  void pruneWindowIfEmpty(std::uint32_t window_id);
  // Drops from recovered windows each leaf an arranged window also shows;
  // how many it dropped.
  std::size_t pruneRecoveredDuplicates();
  // Forgets the closed-window record at `index` (which must exist).
  void evictOldRecord(std::size_t index);
  bool referencesShell(std::string_view name) const;
  // Every backing reference of split trees and presentation records.
  std::vector<window_restore::Reference> backingReferences();
  std::uint32_t takeTabId();

  std::string shell_prefix;
  std::optional<std::string> project_root;
  std::vector<WindowState> windows;
  std::vector<ClosedWindow> closed_windows;
  std::vector<PresentationSeed> presentation_seeds;
  std::uint64_t revision = 0;
  std::uint32_t next_window_id = 1;
  std::uint32_t next_tab_id = 1;
};

// The recursive step of removeLeaf on the slot holding a pane tree: the
// direct children of a split first (left, then right), then the left
// subtree, then the right. True when a leaf below a split went.
bool removeLeafFromNode(std::unique_ptr<SurfaceNode>& slot, std::string_view shell_name);
std::size_t countNodeLeaves(const SurfaceNode& node);
// "3,7,12" built one id at a time.
void appendWindowIdForLog(std::string& ids, std::uint32_t window_id);
// A tab's "userTitle": valid UTF-8, trimmed, at most 256 bytes cut at a
// character boundary; none when nothing is left.
std::optional<std::string> userTitleFromJson(const strict_json::Value& tab);
// One closed-window record as the arrangement file holds it.
void writeClosedWindowJson(std::string& out, const ClosedWindow& record);
void writePresentationJson(std::string& out, const window_restore::Presentation& p);

struct LocalArrangement {
  SessionTree tree;
  std::set<std::string> close_intents;
};

enum class ArrangementRejection : std::uint8_t { unreadable = 0, corrupt = 1, future_schema = 2 };
std::string_view rejectionName(ArrangementRejection rejection);

// <home>/arrangements/<slug>.json; EmptyWorkspaceSlug, NoSpaceLeft beyond
// 4096 bytes.
Result<std::string> arrangementFilePath(std::string_view home, std::string_view slug);
// None when the file does not exist.
Result<std::optional<LocalArrangement>> readLocalArrangement(std::string_view home, std::string_view slug);

// ---- saves ------------------------------------------------------------------------------

class SessionManager;

// A thread with a 16 MiB stack and a 4 KiB guard page running fn(arg).
// ThreadQuotaExceeded, SystemResources, LockedMemoryLimitExceeded,
// OutOfMemory, Unexpected.
Result<pthread_t> spawnSessionThread(void* (*fn)(void*), void* arg);

// A trailing-edge debounce: one callback `delay` after the last of a burst
// of requests, on its own thread, never two at once. cancel() is final.
class DebounceTimer {
 public:
  static constexpr std::uint64_t kDelayNs = 2'000'000'000;
  DebounceTimer() = default;
  ~DebounceTimer() { cancel(); }
  DebounceTimer(const DebounceTimer&) = delete;
  DebounceTimer& operator=(const DebounceTimer&) = delete;

  // Set before the first schedule().
  std::function<void()> callback;
  std::uint64_t delay_ns = kDelayNs;

  void schedule();
  void cancel();
  // Defined in test builds only, where tests read it.
  std::uint64_t writeCount();

 private:
  static void* threadMain(void* self);
  void run();
  io_ctx::Mutex mutex_;
  io_ctx::Condition condition_;
  std::optional<pthread_t> thread_;
  std::uint64_t write_count_ = 0;
  bool pending_ = false;
  bool cancelled_ = false;
};

// One rendered arrangement and the stamp it was rendered under.
struct LocalArrangementWrite {
  std::string json;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
};
// What a claimed write writes: a snapshot taken earlier, or (none) the
// current tree when it is dirty.
using LocalArrangementSource = std::optional<LocalArrangementWrite>;

// Everything one save needs, taken under the manager mutex.
struct WorkspacePersistSnapshot {
  std::string arrangement_json;
  std::string workspace_json;
  std::optional<std::string> project_root;
  std::vector<std::string> exited_override_ids;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  shell_watch::WatchStatus watch_status = shell_watch::WatchStatus::connected;
};

// The worker that retries a close-durability write every 20 ms while
// another process holds the workspace's writer lock. Idle without a thread
// until the first request; stop() is final.
class CloseQueue {
 public:
  static constexpr std::uint64_t kRetryNs = 20'000'000;
  CloseQueue() = default;
  ~CloseQueue() { stop(); }
  CloseQueue(const CloseQueue&) = delete;
  CloseQueue& operator=(const CloseQueue&) = delete;

  // Asks for one deferred write; CloseQueueStopped, thread-start errors.
  Result<void> requestDurability(SessionManager& sm);
  void stop();

 private:
  static void* threadMain(void* self);
  void run();
  io_ctx::Mutex mutex_;
  io_ctx::Condition condition_;
  std::optional<pthread_t> thread_;
  SessionManager* sm_ = nullptr;
  bool durability_pending_ = false;
  bool stopping_ = false;
};

// The shells whose attach ended, waiting for the worker that settles them;
// the manager stops it when it quiesces and again when it goes (the second
// stop finds nothing to do). stop() is final: it joins the worker when one
// runs and drops what still waits.
class AttachExitQueue {
 public:
  struct Item {
    std::string shell_name;
    std::uint64_t queued_epoch = 0;
  };
  AttachExitQueue() = default;
  ~AttachExitQueue() { stop(); }
  AttachExitQueue(const AttachExitQueue&) = delete;
  AttachExitQueue& operator=(const AttachExitQueue&) = delete;

  void stop();
  bool stopping();

 private:
  io_ctx::Mutex mutex_;
  io_ctx::Condition condition_;
  std::optional<pthread_t> thread_;
  std::vector<Item> items_;
  bool stopping_ = false;
};

// ---- lifecycle answers -----------------------------------------------------------------

// What the daemon's state document says of one asked backing.
enum class Disposition : std::uint8_t {
  live = 0, cold = 1, reserved = 2, reserved_successor = 3, retired = 4, released = 5, stale = 6, unknown = 7,
  unowned_socket = 8, legacy_unmanaged = 9, invalid = 10,
};
std::optional<Disposition> dispositionFromName(std::string_view name);

struct LifecycleExit {
  std::uint64_t cursor = 0;
  std::optional<std::int32_t> code;
};
struct LifecycleAnswer {
  std::string id;
  std::optional<std::string> backing_id;
  std::optional<LifecycleExit> exit;
  std::optional<std::string> occupant;
  std::optional<std::string> creation_epoch;
  std::optional<std::string> prefix;
  Disposition disposition = Disposition::unknown;
};
// One lifecycle_resolve reply:
//   {"high_water": u64, "live_epoch": string (<= 256 bytes),
//    "answers": [{"id", "disposition": name or ordinal 0..10,
//                 "backing_id"?, "occupant"?, "creation_epoch"?, "prefix"?
//                   (string or null, <= 256 bytes),
//                 "exit"?: null | {"cursor": 1..high_water, "code"?: i32|null}}],
//    "journal": "complete" | "prefix"}
// every member required at the top; unknown members skipped; a repeated
// member, trailing bytes or any failed rule refuses the reply.
struct LifecycleResolveReply {
  std::uint64_t high_water = 0;
  std::string live_epoch;
  std::vector<LifecycleAnswer> answers;
  bool journal_prefix = false;
};
inline constexpr std::size_t kLifecycleBatchMax = 64;
inline constexpr std::size_t kLifecycleTargetMax = 256;
// The largest reply accepted for a request of `targets` targets.
constexpr std::size_t lifecycleReplyMax(std::size_t targets) { return 2048 + 8192 * targets; }
// The request body: {"targets":[...]}.
std::string lifecycleResolveRequest(std::span<const std::string> targets);
// Decodes a reply to the request for `targets` (InvalidLifecycleResolveReply
// for a reply that does not answer exactly those, in that order; the JSON
// reader's errors for malformed text).
Result<LifecycleResolveReply> parseLifecycleResolveReply(std::string_view text, std::span<const std::string> targets);

enum class AnswerClass : std::uint8_t {
  unanswered = 0, exited = 1, live = 2, cold = 3, pending = 4, generation_ended = 5, retired = 6, unresolvable = 7,
  kept = 8,
};
struct AnswerOutcome {
  std::optional<std::string_view> rekey;
  AnswerClass klass = AnswerClass::unanswered;
};
AnswerOutcome lifecycleOutcome(const LifecycleAnswer& answer);

// A backing parked by a lifecycle answer.
struct LifecyclePark {
  enum class Kind : std::uint8_t { retired = 0, generation_ended = 1, unresolvable = 2 };
  Kind kind = Kind::retired;
  std::string occupant;  // generation_ended only
  bool operator==(const LifecyclePark&) const = default;
};

// The state handed to a host application for a belief change (C layout).
enum class BackingState : std::uint32_t {
  live = 0, unknown = 1, cold = 2, exited = 3, finished = 4, retired = 5, generation_ended = 6, unresolvable = 7,
};
enum class ExitKind : std::uint32_t { none = 0, code = 1, signal = 2 };
struct BackingStateEvent {
  const char* durable_id = nullptr;
  BackingState state = BackingState::unknown;
  std::int64_t ts_ms = 0;
  ExitKind exit_kind = ExitKind::none;
  std::int32_t exit_value = 0;
  const char* occupant = nullptr;
};
// Called with the manager's mutex held, on whichever thread changed the
// belief: a callback must not call back into the manager.
using BackingStateCallback = void (*)(std::uint32_t session_id, const BackingStateEvent* event, void* userdata);

// One backing's reconnect grace.
struct ReconnectGrace {
  std::int64_t armed_ms = 0;
  std::int64_t deadline_ms = 0;
  bool held = false;
  bool arm_in_flight = false;
  bool cooloff_io_failure_logged = false;
};
enum class ProbeOutcome : std::uint8_t {
  present = 0, absent = 1, connection_refused = 2, indeterminate = 3, daemon_unreachable = 4, reensure_pending = 5,
};
struct RosterProbe {
  ProbeOutcome outcome = ProbeOutcome::indeterminate;
  std::string reason;  // indeterminate only
};

// The first shell word of a command, quotes and backslashes kept; none for
// blanks, an operator or an unterminated quote.
std::optional<std::string_view> firstShellWord(std::string_view command);
// The same word with its quoting removed; none past `capacity` bytes.
std::optional<std::string> decodeFirstShellWord(std::string_view command, std::size_t capacity);
// Whether a "cd --" in the command changes to the root.
bool commandChangesToProjectRootDirect(std::string_view command, std::string_view root);
// "s" and a decimal without leading zeros ("s0" included).
bool isDaemonHandle(std::string_view name);

// ---- the session's budgets and its host connection (session_manager_connection.cpp) ----

struct SessionBudgets {
  transport_config::SourceTag verify_ms_source{};
  transport_config::SourceTag rpc_read_ms_source{};
  transport_config::SourceTag daemon_ensure_ms_source{};
  std::uint32_t verify_ms = 0;
  std::uint32_t rpc_read_ms = 0;
  std::uint32_t daemon_ensure_ms = 0;
  ssh_budgets::SshBudgets ssh;
};

// The three transport timeouts of `host`, raised to the adaptive multiple
// of a measured remote command time when adaptive budgets are on, and the
// SSH budgets of the session (five from the environment, the rest fixed).
// Never fails: a bad value is its default.
SessionBudgets buildSessionBudgets(const transport_config::TransportConfig& config, std::string_view host,
                                   std::optional<std::uint32_t> measured_exec_ms);
// KEL_RECONNECT_GRACE_MS: 100 to 10000, anything else 750.
std::int64_t parseReconnectGraceMs();

// Measures one remote `true`: the elapsed milliseconds, or the run's error
// (detail "exec <Error>") or ProbeFailed with the detail of how it ended
// ("exit <code>: <stderr>", "signal <n>", "stopped <n>", "unknown <n>"; the
// standard error trimmed and cut to 160 bytes).
using ProbeExec = std::function<Result<ssh::RunResult>()>;
Result<std::uint32_t> runExecProbe(const ProbeExec& exec, std::optional<std::string>* detail_out);
struct ProbeRunner {
  void* ctx = nullptr;
  Result<std::uint32_t> (*run)(void* ctx, std::string_view host, std::optional<std::string>* detail_out) = nullptr;
};
// The runner over a client SSH pool (`ctx`).
Result<std::uint32_t> sshPoolProbeTrampoline(void* ctx, std::string_view host, std::optional<std::string>* detail_out);

struct RttProbeOutcome {
  SessionBudgets budgets;
  std::optional<std::uint32_t> measured_exec_ms;
};
// The phase `rtt_probe`: when adaptive budgets apply to `host`, one probe
// round trip (a failure is the warning "rtt probe failed: <detail>; falling
// back to static budgets", unless NDJSON goes to standard error); then the
// budgets over the measurement, if any. The phase ends ok with the
// measurement and the three budgets, or skipped with "probe_failed" (the
// detail in its error member) or "adaptive_disabled". Only the phase log's
// errors fail it.
Result<RttProbeOutcome> runRttProbePhase(phase_timer::PhaseLog& phases,
                                         const transport_config::TransportConfig& config, std::string_view host,
                                         const ProbeRunner& probe, log::LogSink sink);

// A phase-log slug_migration_candidate (reason "canonicalization_drift")
// for every client-registry session of `host` under another slug whose
// project root (its raw root canonicalised here when it has none) is the
// new canonical root. Never fails: an unreadable registry emits nothing.
void emitSlugMigrationCandidates(phase_timer::PhaseLog& phases, std::string_view home, std::string_view host,
                                 std::string_view new_slug, std::string_view project_root);

// A start on a remote host re-uses the RPC tunnel an earlier process of the
// home published for the same master (`record_host` the name its record is
// filed under) instead of opening a forward of its own: the record read,
// its forward proven on the master and installed, the daemon verified
// through it. False when there is none to adopt or the proof or the
// verification fails (a failed verification shuts the adopted tunnel down,
// leaving the forward to its owner); a record without an owner that could
// not be adopted is removed. The remote socket path's errors are returned.
// Takes the orchestrator's recovery mutex.
Result<bool> tryAdoptExistingRpcTunnel(orchestrator::SessionOrchestrator& orch, std::string_view record_host);

// ---- control-plane admission (session_manager_control.cpp) ----

using ControlPlaneEvidence = orchestrator::ChannelReachabilityEvent;
using ControlPlaneEvidenceOrigin = orchestrator::ChannelReachabilityOrigin;
enum class ControlPlaneReachability : std::uint8_t { reachable = 0, unreachable = 1, ensuring = 2 };
// Reported to a C consumer of the session's reachability.
enum class KelSessionReachability : std::uint32_t { reachable = 0, unreachable = 1 };
using SessionReachabilityCallback = void (*)(std::uint32_t session_id, KelSessionReachability reachability,
                                             void* userdata);

struct TargetCooloffClearEvidence {
  std::uint64_t failure_epoch = 0;
  std::int64_t observed_ms = 0;
};

// The evidence about the link to the daemon, queued for the admission
// thread; its own mutex, taken after the manager's.
struct ControlPlaneMailbox {
  std::uint64_t pending_failures = 0;
  std::uint64_t pending_positive_sequence = 0;
  std::uint64_t pending_failure_sequence = 0;
  std::uint64_t sequence = 0;
  std::uint64_t failure_epoch = 0;
  std::atomic<std::uint64_t> failure_epoch_mirror{0};
  std::optional<TargetCooloffClearEvidence> pending_cooloff_clear;
  std::optional<std::string> app_backend_refusal;
  std::uint64_t completed_batches = 0;
  io_ctx::Mutex mutex;
  io_ctx::Condition condition;
  bool cooloff_clear_in_flight = false;
  bool in_flight = false;
  bool reachable_mirror = true;
  bool stopping = false;
};

// ---- C event slots (session_manager_events.cpp) ----

enum class KelTunnelEventType : std::uint32_t { started = 0, died = 1, recovered = 2, rebuild_attempt = 3 };
enum class KelTunnelKind : std::uint32_t { rpc = 0 };
// The record a C consumer of tunnel events receives; its strings live
// until the callback returns.
struct KelTunnelEvent {
  KelTunnelEventType event_type;
  KelTunnelKind kind;
  std::uint16_t local_port;
  std::uint8_t attempt;
  std::uint8_t recovery_attempt;
  const char* exit_status;
  const char* host;
  std::int64_t ts_ms;
};
using KelTunnelCallback = void (*)(std::uint32_t session_id, const KelTunnelEvent* event, void* userdata);

// Copies at most buffer.size() - 1 bytes of `value` into `buffer`, backing
// up to a character boundary, and terminates it; the first cut under one
// flag logs "<label> truncated from <n> to <limit> bytes for C ABI
// callback" once per process.
const char* boundedCString(std::string_view value, std::span<char> buffer, std::atomic<bool>& warned,
                           std::string_view label);
// The process-wide truncation flags.
extern std::atomic<bool> tunnel_event_host_truncation_warned;
extern std::atomic<bool> tunnel_event_exit_status_truncation_warned;
extern std::atomic<bool> backing_state_id_truncation_warned;
extern std::atomic<bool> detach_intent_id_truncation_warned;
extern std::atomic<bool> reconnect_intent_id_truncation_warned;

class SessionManager;

// The phase-log observer of a session: passes every event on to the
// observer it replaced, turns tunnel deaths and recoveries into
// control-plane evidence, and hands tunnel events to a C consumer when one
// is registered.
struct TunnelEventChainObserver {
  std::optional<phase_timer::EventObserver> inner;
  SessionManager* session = nullptr;
  phase_timer::PhaseLog* installed_on = nullptr;
  std::string fallback_host;
  std::atomic<std::uintptr_t> callback{0};
  std::atomic<std::uintptr_t> userdata{0};
  std::uint32_t session_id = 0;

  void install(SessionManager* manager, phase_timer::PhaseLog& log, std::uint32_t id);
  // Puts the replaced observer back.
  void uninstall();
  static void onEvent(void* ctx, const phase_timer::Event& event);
};

// ---- the session manager -------------------------------------------------------------

class SessionManager {
 public:
  enum class Mode : std::uint8_t { gui = 0, cli = 1 };
  enum class FirstShell : std::uint8_t { composed = 0, caller = 1 };
  enum class ClientBelief : std::uint8_t { live = 0, unknown = 1, cold = 2, exited = 3 };

  // A freshly minted shell name; holds one reference of its release token.
  struct AllocResult {
    std::string name;
    release_authority::ReleaseAuthority* release_token = nullptr;
    std::uint32_t index = 0;
    bool fresh_reservation = false;
    bool adopted = false;
    AllocResult() = default;
    AllocResult(AllocResult&& o) noexcept;
    AllocResult& operator=(AllocResult&&) = delete;
    ~AllocResult();
  };
  struct CreateAllowed {
    release_authority::ReleaseAuthority* release_token = nullptr;
    std::optional<std::string> create_cwd;
  };
  struct FreshShellSpec {
    std::string start_dir;
    std::string cmd;
  };

  // A manager for a connected orchestrator (borrowed), its workspace slug
  // and an empty tree with the prefix and root.
  SessionManager(orchestrator::SessionOrchestrator& orch, std::string workspace_slug, std::string shell_prefix,
                 std::optional<std::string> project_root);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ---- naming (session_manager_naming.cpp); the caller holds `mutex` ----
  Result<AllocResult> allocateSharedShellNameFromLocked();
  Result<std::uint32_t> seedWindowAfterMintLocked(std::uint32_t window_id, std::string_view shell_name);
  Result<FreshShellSpec> buildFreshShellSpecLocked() const;

  // ---- start-up composition (session_manager_startup.cpp) ----
  Result<void> composeStartupTreeLocked(std::optional<LocalArrangement>* arrangement, bool arrangement_rejected,
                                        bool watch_ready);
  Result<void> adoptOrphanLiveShellsLocked();
  Result<void> seedFreshShellLocked(std::optional<std::uint32_t> window_id);
  void pruneRetiredCloseIntentsLocked();
  // The reconciliation steps of composition, in their order.
  Result<void> replayStartupBackingAuthorityLocked();
  Result<void> applyRecordedLifecycleProofsLocked();
  Result<void> reconcileLiveShellsLocked();
  void pruneFreshDeviceGoneLeavesLocked();
  // Runs once in a gui start between the daemon's first answer and
  // composition, without the mutex; empty in normal operation.
  std::function<void()> before_compose_hook;
  bool sessionOwnsLiveShellLocked(std::string_view name, const shell_watch::ShellMeta& meta) const;
  bool backingIsPositivelyGoneLocked(std::string_view name) const;
  void rememberCloseIntentLocked(std::string_view id);

  // ---- the workspace writer claim ----
  Result<void> ensureWorkspaceWriterClaim();

  // ---- beliefs (session_manager_beliefs.cpp) ----
  enum class AdvertisedOwnership : std::uint8_t { ours = 0, foreign = 1, unattributed = 2, unadvertised = 3 };
  enum class BackingStateEventAbi : std::uint32_t { legacy = 1, restore = 2 };
  ClientBelief effectiveBeliefLocked(std::string_view id) const;
  Result<void> trySetBackingBeliefLocked(std::string_view id, ClientBelief belief,
                                         std::optional<shell_watch::ExitCode> exit_code);
  void removeSurfaceBeliefLocked(std::string_view id);
  void clearCreateAllowedLocked(std::string_view id);
  void clearLifecycleParkLocked(std::string_view id);
  void clearDetachObservationLocked(std::string_view id);
  void markLifecycleAnsweredLocked(std::string_view id, std::uint64_t position);
  void clearLifecycleAnswered();
  bool backingOwnedInMemoryLocked(std::string_view id) const;
  AdvertisedOwnership advertisedBackingOwnershipLocked(std::string_view id) const;
  shell_watch::AdmissionVerdict backingVerdictLocked(std::optional<std::string_view> prefix, std::string_view id,
                                                     shell_watch::BackingQuestion question) const;
  lifecycle_transition::Source lifecycleSource() const;
  void recordCanonicalLifecycleStateLocked();
  void deliverBackingStateLocked(std::string_view id, BackingState state,
                                 std::optional<shell_watch::ExitCode> exit_code,
                                 std::optional<std::string_view> occupant);

  // ---- lifecycle answers ----
  Result<void> applyResolvedLifecycleLocked(std::span<const LifecycleResolveReply> batches);
  Result<void> applyPositiveExitLocked(std::string_view id, std::optional<shell_watch::ExitCode> code);
  Result<void> applyEpochChangedLocked(std::string_view epoch, const shell_watch::ShellMap& roster);
  std::vector<std::string> collectBackingCandidateNamesLocked() const;
  bool lifecycleTargetStillPresentLocked(std::string_view id) const;

  // ---- creation epochs and backing authority ----
  Result<void> rememberBackingCreationEpochLocked(std::string_view id, std::string_view epoch);
  struct BackingAuthority {
    std::vector<std::pair<std::string, std::string>> epochs;      // id, creation epoch
    std::vector<std::pair<std::string, std::string>> provenance;  // successor, predecessor
    std::vector<std::pair<std::string, std::optional<std::string>>> advertised;  // id, prefix
    std::string reply;  // the shell_list reply: its rows and probes
  };
  // The authority a shell_list reply carries. InvalidShellListResponse,
  // RpcError, InvalidShellCreationEpochMap, InvalidShellCreationEpoch,
  // ConflictingShellCreationEpoch, ConflictingJsonAliases.
  static Result<BackingAuthority> parseBackingAuthority(std::string_view reply);
  Result<void> applyBackingAuthorityEntriesLocked(const BackingAuthority& authority);
  Result<void> applyBackingAuthorityLocked(const BackingAuthority& authority);
  // Fetches shell_list and applies it; takes the mutex for the application.
  Result<void> refreshBackingCreationEpochs();

  // ---- reconciliation (session_manager_reconcile.cpp) ----
  void removeLeafForTerminalBackingLocked(std::string_view name);
  void reclaimLeafForDiedShellLocked(std::string_view name);
  Result<void> reclaimLeafForDiedShellHook(std::string_view name, std::optional<shell_watch::ExitCode> code,
                                           std::uint64_t cursor);
  bool adoptResurrectedSuccessorLocked(std::string_view successor, std::string_view predecessor);
  void retireResurrectPredecessorLocked(std::string_view predecessor);
  bool nodeIsTerminalLocked(const SurfaceNode& node) const;

  // ---- reconnect grace ----
  void cancelReconnectGraceLocked(std::string_view id);
  void observeShellDetachedLocked(std::string_view id, std::int64_t now_ms);
  void setBackingBeliefRosterAbsentColdLocked(std::string_view id);
  void appendReconnectGraceProbeEvidenceLocked(std::string_view id, const RosterProbe& probe);
  void reconnectGraceTick(std::int64_t now_ms);
  // Whether a graced backing may still fire a reconnect intent; asked
  // while the cool-off file is locked, so it takes the mutex itself.
  bool queuedReconnectArmDecide(std::string_view id);
  // A failed reconnect-intent arm waits 60,000 ms; the first failure of an
  // entry is logged.
  void deferReconnectGraceAfterCooloffFailureLocked(std::string_view id, std::int64_t now_ms, Error err);
  // The backing-gone arm of the host's cool-off that could not be written
  // yet, kept for a retry; each takes the mutex.
  void degradeBackingGoneCooloffArm(std::int64_t evidence_ms, Error err);
  void clearPendingCooloffArmAt(std::int64_t evidence_ms);
  void clearPendingCooloffArmAtLocked(std::int64_t evidence_ms);
  // Arms the host's cool-off for a backing that went away; without the
  // mutex.
  void armBackingGoneCooloff(std::int64_t evidence_ms);

  // ---- the lifecycle thread (session_manager_lifecycle.cpp) ----
  std::vector<std::string> collectLifecycleTargetsLocked(bool owed_only);
  // Asks in requests of at most 64 targets, one connection each; the
  // replies gathered before the first failure.
  std::vector<LifecycleResolveReply> resolveLifecycleBatches(std::span<const std::string> targets,
                                                            std::uint64_t high_water, io_ctx::Deadline deadline);
  Result<void> acceptResolvedLifecycleLocked(std::vector<LifecycleResolveReply>& resolved);
  void unpublishStartupLifecycleTargetsLocked(const std::vector<std::string>* targets);
  // One pass of the lifecycle thread after its 50 ms wait.
  void lifecycleTick();
  Result<void> startLifecycleThread();
  void stopLifecycleThread();
  // The watch stream's lifecycle hooks.
  void commitWatchLifecycleLocked(const shell_watch::SnapshotStart& start,
                                  std::vector<LifecycleResolveReply>* resolved);
  bool watchSnapshotAppliedLocked(std::uint64_t high_water);

  // ---- gui start (session_manager_gui_start.cpp) ----
  // The whole start of an embedded session; see the file's comment.
  Result<void> finishStartGui();
  // The stored arrangement; a refused one is set aside (`rejected`).
  Result<std::optional<LocalArrangement>> loadLocalArrangementForStartup(bool* rejected);
  Result<void> preserveRejectedArrangement(ArrangementRejection reason);
  Result<void> ensureWatchStarted();
  // True when the first snapshot was applied; a stream still reconnecting
  // after daemon_verify_ms is declared degraded.
  bool waitForWatchSnapshotOrDegradedLocked(std::unique_lock<std::mutex>& lock);
  Result<void> persistSessionStateWithProjectRoot(const std::optional<std::string>& project_root);
  void stopGuiThreads();

  // ---- the arrangement file (session_manager_arrangement.cpp) ----
  // The document of the current tree and close intents, unbounded.
  std::string serializeLocalArrangementUnboundedLocked();
  // What writers write: records and seeds pruned in the tree, then the
  // oldest records evicted until the bounds hold.
  std::string serializeLocalArrangementLocked();
  // Replaces <home>/arrangements/<slug>.json; no manager lock needed.
  Result<void> writeLocalArrangementJson(std::string_view bytes);
  // Only as the workspace's writer: WorkspaceWriterBusy at once while
  // another process holds the lock; success without writing for a
  // displaced session, a teardown, a stale snapshot or nothing dirty. Call
  // without the manager mutex.
  Result<void> writeClaimedLocalArrangementJson(const LocalArrangementSource& source);

  // ---- close intents (session_manager_save.cpp) ----
  void clearCloseIntentsForNodeLocked(const SurfaceNode& node);
  // Writes the arrangement now (the mutex released meanwhile); a busy lock
  // goes to the close queue. A debounced save follows in every case.
  void flushCloseDurabilityLocked();

  // ---- saves (session_manager_save.cpp) ----
  // Marks the arrangement dirty; the first save of a session is written
  // before this returns (the mutex released meanwhile), later ones after
  // the debounce.
  Result<void> scheduleSave();
  // The flush generation moves, the arrangement is dirty, and a save is
  // scheduled once the session has written.
  void markArrangementChangedLocked();
  // The watch stream's roster-changed hook.
  void scheduleSaveOnRosterChangeLocked();
  // The debounce callback; no lock held on entry.
  void writeCallback();
  Result<WorkspacePersistSnapshot> snapshotWorkspacePersistLocked();
  // The arrangement file, the roster, the registry entry; without the
  // manager mutex.
  Result<void> persistWorkspaceSnapshot(const WorkspacePersistSnapshot& snapshot,
                                        const orchestrator::WorkspaceWriteIntent& intent);
  orchestrator::WorkspaceWriteIntent implicitWriteIntent();
  // The roster document of the owned live shells.
  std::string serializeWorkspaceLocked() const;
  Result<void> writeWorkspaceJson(std::string_view json, const orchestrator::WorkspaceWriteIntent& intent);
  std::vector<std::string> collectExitedBackingOverrideIdsLocked() const;

  orchestrator::SessionOrchestrator* orch = nullptr;
  std::string home;
  std::string workspace_slug;
  SessionTree tree;
  std::uint64_t tree_replacements = 0;
  std::set<std::string> close_intents;
  shell_watch::ShellMap live_shells;
  std::map<std::string, ClientBelief, std::less<>> surface_beliefs;
  std::set<std::string, std::less<>> unanswered_backings;
  std::map<std::string, std::string, std::less<>> backing_creation_epochs;
  std::map<std::string, CreateAllowed, std::less<>> create_allowed_shells;
  shell_watch::WatchStatus watch_status = shell_watch::WatchStatus::connected;
  bool lifecycle_restore_supported = false;
  bool saved_restore = false;
  bool fresh_device_default = false;
  bool forward_agent = false;
  FirstShell first_shell = FirstShell::composed;
  Mode mode = Mode::cli;
  std::optional<arrangement_journal::ArrangementJournal> arrangement_journal;
  phase_timer::PhaseLog* phase_log = nullptr;

  arrangement_store::Token workspace_writer_token = 0;
  std::optional<arrangement_store::Token> displaced_workspace_writer_token;
  bool workspace_writer_claimed = false;

  // Saves: every request moves the generation; a write whose stamp is no
  // longer current is dropped, since a newer one follows.
  std::uint64_t arrangement_flush_generation = 0;
  bool local_arrangement_dirty = false;
  bool has_written_once = false;
  bool teardown_in_progress = false;
  std::string ssh_host;
  // The host word as the verb resolved it, when it did.
  std::optional<host_target::HostTarget> host_target;

  // Beliefs and their side state, per backing id.
  std::set<std::string, std::less<>> roster_absence_colds;
  std::map<std::string, LifecyclePark, std::less<>> lifecycle_parks;
  std::map<std::string, std::uint64_t, std::less<>> lifecycle_answered;
  std::map<std::string, std::int64_t, std::less<>> detach_observations;
  std::map<std::string, std::optional<std::string>, std::less<>> advertised_backing_prefixes;
  std::map<std::uint64_t, std::uint64_t> slot_generation_floor;
  std::set<std::string, std::less<>> pending_lifecycle_adoptions;
  std::map<std::string, std::optional<shell_watch::ExitCode>, std::less<>> deferred_exit_proofs;
  std::vector<std::pair<std::string, std::string>> startup_resurrect_provenance;
  exit_targets::ExitTargets lifecycle_watch_targets;
  std::optional<std::string> live_epoch;
  std::optional<std::string> lifecycle_observation_kel_home;
  BackingStateCallback backing_state_callback = nullptr;
  void* backing_state_userdata = nullptr;
  BackingStateEventAbi backing_state_abi = BackingStateEventAbi::legacy;
  std::uint32_t session_id = 0;

  // The lifecycle thread and its pacing.
  std::uint64_t lifecycle_generation = 0;
  std::uint64_t lifecycle_high_water = 0;
  bool lifecycle_prefix_logged = false;
  std::uint32_t lifecycle_retry_delay_ms = 250;
  std::int64_t lifecycle_retry_after_ms = 0;
  std::uint32_t daemon_verify_ms = 5000;
  std::vector<LifecycleResolveReply> deferred_lifecycle;
  std::vector<const std::vector<std::string>*> startup_lifecycle_targets;
  // The watch consumer's last journal cursor, when a watcher runs; called
  // with the mutex held.
  std::function<std::uint64_t()> watch_cursor;
  std::optional<pthread_t> lifecycle_thread;
  io_ctx::ResetEvent lifecycle_stop;

  // Reconnect grace.
  std::map<std::string, ReconnectGrace, std::less<>> reconnect_grace;
  std::int64_t reconnect_grace_ms = 750;
  // Whether the control plane is reachable, and whether it is re-ensuring
  // the daemon (a probe answer is not trusted then).
  std::function<bool()> control_plane_reachable;
  std::function<bool()> control_plane_admission_pending;
  // Replaces the roster probe when set.
  std::function<RosterProbe(std::string_view id)> reconnect_grace_roster_probe_override;
  void (*detach_intent_callback)(std::uint32_t session_id, const char* durable_id, void* userdata) = nullptr;
  void* detach_intent_userdata = nullptr;
  void (*reconnect_intent_callback)(std::uint32_t session_id, const char* durable_id, void* userdata) = nullptr;
  void* reconnect_intent_userdata = nullptr;

  // The watch-stream consumer of a gui session.
  std::unique_ptr<shell_watch::Watcher> watcher;
  std::condition_variable watch_state_cond;
  std::vector<LifecycleResolveReply> snapshot_resolution;
  // The host program's receiver of presentation events.
  std::function<void(const presentation_wire::EventFrame&)> on_presentation;

  // ---- start, teardown and the control plane (session_manager_start.cpp,
  // session_manager_teardown.cpp, session_manager_control.cpp) ----
  // The second half of a start: in cli mode one empty workspace_load phase,
  // in gui mode finishStartGui().
  Result<void> finishStart();
  // Installs the orchestrator callback and the tunnel observer and starts
  // the admission thread; called once by the constructor.
  Result<void> startControlPlane(phase_timer::PhaseLog* log);
  Result<void> startControlPlaneAdmission();
  void stopControlPlaneAdmission();
  void enqueueControlPlaneEvidence(ControlPlaneEvidence evidence, ControlPlaneEvidenceOrigin origin);
  bool controlPlaneAdmissionPending();
  static void controlChannelReachability(void* userdata, orchestrator::ChannelReachabilityEvent event,
                                         orchestrator::ChannelReachabilityOrigin origin);
  void runControlPlaneAdmission();
  void clearTargetCooloffAfterEvidence(TargetCooloffClearEvidence evidence);
  void finishTargetCooloffClear(TargetCooloffClearEvidence evidence);
  // Gives back the reservations of a start that failed; logs each outcome.
  void releaseStartReservations();
  enum class ReleaseFailure : std::uint8_t {
    arrangement_flush = 0, reservation_release = 1, presence_retract = 2, writer_claim = 3, transport_release = 4,
  };
  // Quiesces the threads and releases what the session holds in the
  // daemon and on disk, without stopping its shells; a bit per failure.
  std::uint8_t destroyWithoutStop();
  // Stops what still runs; the rest goes with the record.
  void stopThreads();
  // Hands the workspace writer claim back to the writer this session
  // displaced (or deletes it), when this session still holds it; a saved
  // session's claim only while the registry still has the session.
  Result<void> returnDisplacedWriterClaim();
  // Records the host as connected in the home's registry; the registry as
  // that left it when it was read to be written (none: the registry the
  // verb resolved the host from already held it, or recording failed).
  std::optional<host_config::Config> recordConnectedHost();
  // Publishes the forward of the RPC tunnel this process opened in the
  // home's tunnel record of its master, so that it outlives the process for
  // later ones; nothing for a local host or without a forward. Failures are
  // logged, never returned.
  void retainRpcTunnel();

  std::string host;
  SessionBudgets session_budgets;
  // The RTT probe's measurement, when one was taken.
  std::optional<std::uint32_t> measured_exec_ms;
  bool forward_agent_stated = false;
  ControlPlaneMailbox control_plane_mailbox;
  std::optional<pthread_t> control_plane_admission_thread;
  ControlPlaneReachability reachability = ControlPlaneReachability::reachable;
  // A test's stand-in for the re-ensure; empty in normal operation.
  std::function<Result<void>()> reensure_override;
  std::atomic<std::uintptr_t> session_reachability_callback{0};
  std::atomic<std::uintptr_t> session_reachability_userdata{0};
  std::uint64_t startup_last_rpc_failure_epoch = 0;
  std::optional<std::int64_t> startup_last_rpc_evidence_ms;
  std::atomic<std::uint32_t> presence_submission_in_flight{0};
  std::optional<target_cooloff::Stamp> target_cooloff;
  std::atomic<bool> target_cooloff_clear_failure_logged{false};
  std::int64_t last_cooloff_clear_ms = 0;
  std::optional<std::int64_t> pending_cooloff_arm_ms;
  std::optional<std::int64_t> pending_cooloff_arm_last_attempt_ms;
  std::int64_t cooloff_arm_degraded_until_ms = 0;
  TunnelEventChainObserver tunnel_event_observer;

  io_ctx::Mutex arrangement_write_mutex;
  // The watch consumer shares this lock (its state view takes a std::mutex).
  std::mutex mutex;
  // Last, so their threads are joined before anything they touch goes.
  DebounceTimer debounce;
  CloseQueue close_queue;
  AttachExitQueue attach_exit_queue;
};

// ---- construction (session_manager_init.cpp) ------------------------------------------

// The start target `up` resolved through the home agent: the host's
// endpoint, which the start dials instead of the host target's, and for a
// remote host the remote home its session goes to (an enrolled target's
// recorded home, else the home by name) and where it came from. The
// orchestrator takes that home as resolved instead of choosing one itself.
struct StartTarget {
  ssh_endpoint::OwnedEndpoint endpoint;
  std::optional<orchestrator::ResolvedRemoteHome> remote_home;
  orchestrator::RemoteHomeSource source = orchestrator::RemoteHomeSource::derived;
};

struct InitOpts {
  // The host word as the verb resolved it; absent, the word is dialed as
  // typed. The start reads no host file of its own.
  std::optional<host_target::HostTarget> host_target;
  std::optional<StartTarget> target;
  transport_config::CliFlags transport_cli_flags;
  std::optional<transport_config::ParseError>* transport_diagnostic_out = nullptr;
  std::optional<std::string>* session_diagnostic_out = nullptr;
  // --forward-agent or --no-forward-agent (none: neither), settled over
  // the host's own choice by host_target::withForwarding.
  std::optional<bool> forwarding_flag;
  std::optional<bool> stderr_is_tty;
  SessionManager::Mode mode = SessionManager::Mode::cli;
  SessionManager::FirstShell first_shell = SessionManager::FirstShell::composed;
  bool attach_history_apc = false;
  bool attach_operator_presence = false;
  std::optional<orchestrator::SelfIdentitySource> self_identity;
  // Where the SSH pool routes an inherited per-shell agent socket (the
  // command line's); none reads every inherited socket as not_kel.
  agent_selection::RouteResolver route_resolver = nullptr;
  // The daemon lifecycle's services for the local road (borrowed).
  const orchestrator::LocalServices* local_services = nullptr;
  // Receives "Note: <host> is this machine. …" when the target turns out to
  // be this machine reached over SSH.
  std::optional<std::string>* self_target_notice_out = nullptr;
  // The NDJSON log file of this start (created 0600 when absent).
  std::optional<std::string> log_file;
  // The resolved configuration shown on standard error (or as its verbose
  // event when NDJSON goes there).
  bool verbose = false;
  // A test's look at a gui start between the daemon's first answer and
  // composition (no lock held); empty in normal operation.
  std::function<void(SessionManager&)> before_compose;
  // Called as the connection to the host is asked for; what it returns
  // lives until the connection is made or has failed, before the deploy (a
  // verb's notice of a connection that takes its time). Empty: nothing.
  std::function<std::shared_ptr<void>(orchestrator::SessionOrchestrator&)> while_connecting;
};

// What initResources builds: the orchestrator and phase log it owns, and the
// manager over them.
struct InitResult {
  std::unique_ptr<phase_timer::PhaseLog> phase_log;
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  // The phase log's observer: NDJSON and progress lines of this start.
  std::unique_ptr<log::ObservabilityStream> observability;
  std::unique_ptr<SessionManager> sm;
  bool has_existing_workspace = false;
  ~InitResult();
};

// One session for `host` and an optional start directory: transport
// settings, the host's configuration, the orchestrator connected, deployed
// and verified, the project root, the slugs, the conflict check, the manager
// with its writer claim. Every failure tears down what it built and names
// its error; the user's sentence goes to the diagnostic slots.
Result<std::unique_ptr<InitResult>> initResources(std::string_view host, std::optional<std::string_view> root,
                                                  const InitOpts& opts);

// The start of `up` and `new`: the home admitted from KEL_HOME (its
// admission error), the home's state read strictly (FutureSchema with the
// future-schema sentence in the session diagnostic), initResources, then
// the finish of its mode. A failed finish releases the start's reservations and
// tears the manager down before its error is returned.
Result<std::unique_ptr<InitResult>> start(std::string_view host, std::optional<std::string_view> root,
                                          const InitOpts& opts);

// The start refusal for a failed master establishment; `ssh_config` is the
// config file the pool gave its ssh, which the ssh command it names reads too.
using Endpoint = ssh_endpoint::Endpoint;
std::optional<std::string> establishRefusal(const Endpoint& endpoint, const ssh::EstablishFailed& failed,
                                            std::optional<std::string_view> ssh_config);
std::string causeDetail(std::string_view cause, std::optional<std::string_view> reason);

// At most this many close intents are asked about in one pruning pass.
inline constexpr std::size_t kRetiredCandidatesPerPass = 32;

}  // namespace kel::session_manager
