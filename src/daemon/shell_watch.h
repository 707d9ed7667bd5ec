// The client side of the daemon's `shell_watch` stream and the shell watcher
// that keeps a session's live roster from it.
//
// Layer one: the subscription request, one stream of method-11 frames read
// one at a time, pongs answering the daemon's probes (the first probe
// installs a 65 s receive timeout) and the snapshot acknowledgement. Layer
// two: transports and streams as tables of operations (the session's RPC
// transport dials through its orchestration; LocalTransport dials this
// home's daemon socket), the home's durable client id (<home>/client-id,
// created under <home>/.client-id.lock), and the watcher: a thread that
// subscribes, assembles each snapshot and commits it in one step, applies
// lifecycle events by their cursors, acknowledges applied snapshots, and on
// any failure backs off (250 ms doubling, at most 30 s once degraded) and
// subscribes again.
//
// Threads: a subscription and its stream belong to one thread; only
// interrupt may come from another. The watcher thread holds either the
// manager's mutex or its own control mutex, never both; the "Locked" hooks
// run with the manager's mutex held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/presentation_wire.h"
#include "base/error.h"
#include "base/thread_start.h"
#include "rpc/rpc_client.h"
#include "state/watch.h"

namespace kel::shell_watch {

using Json = watch::Json;

// ---- the subscription ----------------------------------------------------------------

struct WatchRequest {
  std::string prefix;
  std::string subscriber;
  std::optional<std::string> ack_client;
  std::uint64_t since = 0;
  std::optional<std::string> presentation_app_run;
  std::optional<std::string> stream_instance;
  bool liveness = false;
  bool bootstrap = false;
};

// Members in the wire order, absent optional ones left out; the stream's
// own form of "liveness" is the integer 1.
std::string encodeSubscribeRequest(const WatchRequest& request);
// The "seq" of a probe ({"t":"heartbeat","seq":N}, N >= 1); none otherwise.
std::optional<std::uint64_t> watchProbeSeq(std::string_view payload);

class Subscription {
 public:
  // Writes the request on the client's connection (no version frame ahead
  // of it). The client is taken only on success.
  static Result<Subscription> open(rpc_client::RpcClient& client, const WatchRequest& request,
                                   std::optional<std::uint32_t> liveness_read_deadline_ms);

  // The next frame's payload; probes are answered before they are returned.
  Result<std::string> next();
  Result<void> answerProbe(std::uint64_t seq, std::uint32_t deadline_ms);
  Result<void> acknowledgeAppliedSnapshot(std::uint64_t cursor);
  // Shuts the socket down both ways so a blocked next() returns.
  void interrupt();
  void close();
  // Defined in test builds only, where tests read it.
  bool probed() const;

 private:
  Result<void> writeControl(std::string_view payload);
  rpc_client::RpcClient client_;
  std::optional<std::uint32_t> liveness_read_deadline_ms_;
  bool closed_ = false;
  bool probed_ = false;
};

// The home's durable client id (32 lowercase hex digits), created once.
Result<std::string> durableClientId(std::string_view home);

// ---- transports and streams ------------------------------------------------------------

struct Stream {
  std::function<Result<std::string>()> next;
  std::function<void()> close;
  std::function<Result<void>(std::uint64_t)> acknowledge_snapshot;  // empty: not supported
  std::function<void()> interrupt;
};

struct Transport {
  std::function<Result<Stream>(std::string_view prefix, std::string_view subscriber, std::uint64_t since)> subscribe;
  std::function<bool()> repair;
  std::function<void()> fence;
};

// This home's daemon on <home>/kel.sock, with the home's client id and an
// instance nonce fixed for the transport's life.
Transport localTransport(std::string home, std::array<std::uint8_t, 8> instance_nonce);

// ---- the watcher -----------------------------------------------------------------------------

struct ShellMeta {
  std::int64_t created_at = 0;
  std::string start_dir;
  std::string cmd;
  std::optional<std::string> prefix;
  std::optional<std::string> creation_epoch;
  std::int32_t pid = 0;
  std::uint32_t clients = 0;
  bool operator==(const ShellMeta&) const = default;
};
using ShellMap = std::map<std::string, ShellMeta, std::less<>>;

enum class WatchStatus : std::uint8_t { connected = 0, reconnecting = 1, degraded = 2 };
enum class ShellIdentity : std::uint8_t { split_backing = 0, member = 1, foreign = 2 };
enum class AdmissionVerdict : std::uint8_t { accept = 0, refuse = 1 };
enum class BackingQuestion : std::uint8_t { roster_admission = 0, lifecycle_evidence = 1 };
enum class RosterTarget : std::uint8_t { pending = 0, live = 1 };
enum class PumpResult : std::uint8_t { stopped = 0, overflow = 1, response_error = 2, disconnected = 3, unclassified_failure = 4 };

struct SnapshotStart {
  enum class Kind : std::uint8_t { legacy = 0, resume = 1, snapshot = 2 } kind = Kind::legacy;
  std::uint64_t high_water = 0;
};

struct ExitCode {
  enum class Kind : std::uint8_t { code = 0, signal = 1 } kind = Kind::code;
  std::int32_t value = 0;
};

struct LifecycleResolution {
  std::vector<std::string> batches;  // lifecycle_resolve replies, as received
  void reset() { batches.clear(); }
};

struct LifecycleHooks {
  std::function<Result<LifecycleResolution>(std::uint64_t high_water, std::int64_t deadline_ms)> resolve_snapshot;
  std::function<void(const SnapshotStart&, LifecycleResolution&)> commit_locked;
  std::function<bool(std::uint64_t cursor)> snapshot_applied_locked;
  std::function<Result<void>(std::string_view epoch)> remember_snapshot_epoch_locked;
  std::function<Result<void>(std::string_view name, std::string_view creation_epoch)> remember_epoch_locked;
  std::uint32_t budget_ms = 5000;
};

// The manager's state as the watcher sees it; pointers are the manager's.
struct StateView {
  std::mutex* mutex = nullptr;
  ShellMap* live_shells = nullptr;
  WatchStatus* watch_status = nullptr;
  std::condition_variable* state_cond = nullptr;
  std::function<Result<void>()> before_subscribe;
  std::function<Result<void>()> before_roster_fold;
  std::function<Result<void>(std::string_view name, std::optional<ExitCode>, std::uint64_t cursor)> on_shell_died;
  std::function<Result<void>(std::string_view epoch, std::string_view prev_epoch, std::int64_t ts,
                             std::uint64_t cursor, const ShellMap& roster)>
      on_epoch_changed;
  std::function<void(std::string_view name, std::optional<std::int64_t> ts)> on_shell_detached;
  std::function<void(bool reachable)> on_control_plane;
  std::function<AdmissionVerdict(std::optional<std::string_view> prefix, std::string_view name, BackingQuestion)>
      backing_authority;
  std::optional<LifecycleHooks> lifecycle;
  const std::set<std::string, std::less<>>* exit_targets = nullptr;
  std::function<void()> on_roster_changed;
  std::function<void(const std::set<std::string, std::less<>>* snapshot, std::optional<std::string_view> answered)>
      on_roster_evidence;
  std::function<void(const presentation_wire::EventFrame&)> on_presentation;
  std::string shell_prefix;
  std::optional<std::string> project_root;
};

Result<ShellIdentity> classifyShellIdentity(std::string_view shell_prefix, std::string_view name);
Result<ShellMeta> cloneMetaFromJson(const Json& row);

// The backoff delay after `failures` consecutive failures.
std::uint64_t backoffDelayMs(std::uint32_t failures, std::uint32_t degraded_threshold);

class Watcher {
 public:
  Watcher(StateView state, Transport transport, std::string subscriber);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Replaces the backoff wait (true: stop); tests record the delays.
  std::function<bool(std::uint64_t delay_ms)> sleep_override;
  std::uint32_t degraded_threshold = 5;

  // Starts the watcher thread unless it runs; the thread-start error when
  // it cannot start (nothing then watches, and stop has nothing to join).
  Result<void> start();
  void stop();
  // The thread body.
  void run();
  PumpResult pumpStream(Stream& stream, std::uint32_t& failures);
  bool waitBeforeRetry(std::uint32_t failures);
  void noteReconnectState(std::uint32_t failures);

  // The cursor of the last event applied; the caller holds the state view's
  // mutex.
  std::uint64_t lastCursorLocked() const { return last_cursor_; }
  // Defined in test builds only, where tests read it.
  std::optional<std::uint64_t> snapshotAckPending();

  // The appliers of one event object (they take the manager's mutex).
  Result<void> applyShellCreated(const Json& event);
  Result<void> applyShellDied(const Json& event);
  Result<void> applyEpochChanged(const Json& event);
  Result<void> applyShellDetached(const Json& event);
  Result<void> applyClientsChanged(const Json& event);

 private:
  bool shouldStop();
  // Whether an event about `name` is this session's: a member name always,
  // a backing id only when the backing authority accepts it for `question`.
  bool concernsUsLocked(ShellIdentity identity, std::optional<std::string_view> prefix, std::string_view name,
                        BackingQuestion question) const;
  Result<bool> admitRowLocked(ShellIdentity identity, std::string_view name, const Json& row, RosterTarget target);
  Result<void> handleFrame(const Json& doc, std::string_view t, std::string_view payload, PumpResult& result,
                          bool& end);
  Result<void> snapshotBegin(const Json& doc);
  Result<void> snapshotRow(const Json& doc);
  Result<void> snapshotEnd();
  void refreshRosterAuthority();
  void resetPendingSnapshot();
  std::uint64_t currentCursorLocked() const { return snapshot_active_ ? pending_cursor_ : last_cursor_; }
  void advanceCursorsLocked(std::uint64_t cursor);
  void broadcastLocked() {
    if (state_.state_cond) state_.state_cond->notify_all();
  }

  StateView state_;
  Transport transport_;
  std::string subscriber_;
  ShellMap pending_snapshot_;
  std::set<std::string, std::less<>> pending_snapshot_answered_;
  std::optional<std::string> pending_live_epoch_;
  std::uint64_t pending_cursor_ = 0;
  std::uint64_t last_cursor_ = 0;
  SnapshotStart pending_start_;
  std::optional<std::int64_t> lifecycle_deadline_;
  std::optional<std::uint64_t> snapshot_ack_pending_;
  Stream* active_stream_ = nullptr;
  thread_start::Thread thread_;
  std::mutex control_mutex_;
  std::condition_variable control_cond_;
  bool snapshot_active_ = false;
  bool snapshot_authority_refreshed_ = false;
  bool check_snapshot_ack_ = false;
  bool stop_requested_ = false;
  std::uint32_t* failures_ref_ = nullptr;
};

}  // namespace kel::shell_watch
