// The phase log: how long the phases of a long operation take (establishing
// the SSH master, probing round-trip time, deploying, ensuring the remote
// daemon, forwarding the RPC socket, the first call, loading the workspace)
// and the point events that explain what happened along the way.
//
// Each event is stamped with wall-clock milliseconds, retained in memory up to
// 256 events (the texts of retained events are copied into the log's own
// arena), and handed at once to one observer, normally the NDJSON event
// stream. Beyond the cap events are counted, delivered live only, and the
// first drop writes one info line through the log sink.
//
// One phase log belongs to one session manager, which creates it, installs
// the observer and lends it to the orchestrator, SSH pool, tunnel and agent
// selection code. Every operation takes the log's mutex for its whole run;
// the observer runs on the emitting thread with that mutex held (so it sees
// events in retained order) and must not call back into the same log. Lock
// order: phase-log mutex, then anything the observer takes, then the log
// sink's standard-error lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/agent_report.h"
#include "base/error.h"
#include "base/io_ctx.h"
#include "base/recovery_log.h"

namespace kel::phase_timer {

enum class Phase : std::uint8_t {
  ssh_master_establish = 0,
  rtt_probe = 1,
  binary_deploy = 2,
  daemon_ensure = 3,
  rpc_forward = 4,
  rpc_first_call = 5,
  workspace_load = 6,
};
enum class Outcome : std::uint8_t { ok = 0, fail = 1, skipped = 2 };
enum class AgentSelectSource : std::uint8_t { env = 0, well_known = 1, inherited = 2, none = 3, failed = 4 };
enum class OrphanTeardownOutcome : std::uint8_t { ok = 0, fail = 1, no_orphan = 2 };
enum class StartReservationReleaseOutcome : std::uint8_t {
  released = 0,
  materialized = 1,
  absent = 2,
  left_to_sweep = 3,
};
enum class TunnelOwner : std::uint8_t { child = 0, control_master = 1 };
enum class ProbeMasterStage : std::uint8_t { control_check = 0, session_probe = 1 };
enum class ProbeMasterKilledSignal : std::uint8_t { term = 0, kill = 1 };
enum class RecoveryCoalescedOutcome : std::uint8_t { ok = 0, fail = 1, timeout = 2 };
enum class ProjectSlugCanonicalSource : std::uint8_t { resolved_remote = 0, local_fallback = 1 };

// Tag names, exactly as the event and progress lines print them.
std::string_view name(Phase v);
std::string_view name(Outcome v);
std::string_view name(AgentSelectSource v);
std::string_view name(OrphanTeardownOutcome v);
std::string_view name(StartReservationReleaseOutcome v);
std::string_view name(TunnelOwner v);
std::string_view name(ProbeMasterStage v);
std::string_view name(ProbeMasterKilledSignal v);
std::string_view name(RecoveryCoalescedOutcome v);
std::string_view name(ProjectSlugCanonicalSource v);

// The optional data of a phase end.
struct PhaseData {
  std::optional<std::string_view> reason;
  std::optional<std::string_view> err_msg;
  std::optional<std::uint32_t> measured_exec_ms;
  std::optional<std::uint32_t> verify_ms;
  std::optional<std::uint32_t> rpc_read_ms;
  std::optional<std::uint32_t> daemon_ensure_ms;
  std::optional<std::uint32_t> connect_attempts;
};

// ---- events (one struct per variant, in tag order) -------------------------

struct PhaseStart {
  std::int64_t ts_ms = 0;
  Phase name{};
};
struct PhaseEnd {
  std::int64_t ts_ms = 0;
  std::uint64_t duration_ms = 0;
  std::optional<PhaseData> data;
  Phase name{};
  Outcome outcome{};
};
struct MasterGraceSkip {
  std::int64_t ts_ms = 0;
  std::string_view host;
  std::uint32_t age_ms = 0;
};
struct AgentSelect {
  std::int64_t ts_ms = 0;
  std::optional<std::string_view> path;
  std::optional<std::string_view> reason;
  std::uint32_t identities = 0;
  std::uint32_t candidates_probed = 0;
  std::uint32_t duration_ms = 0;
  AgentSelectSource source{};
  std::optional<agent_report::Substitution> substituted_for;
  agent_report::EnvVerdict env_verdict{};
};
struct RecoveryIdempotencyCheck {
  recovery_log::Identity log_identity;
  std::int64_t ts_ms = 0;
  std::string_view session_prefix;
  std::uint32_t daemon_orphan_count = 0;
  bool adopted = false;
};
struct ShellAlloc {
  std::int64_t ts_ms = 0;
  std::string_view shell_prefix;
  std::string_view fresh_start_dir;
  std::optional<std::string_view> matched_orphan;
  std::string_view selected_name;
  std::uint32_t fresh_cmd_len = 0;
  std::uint32_t live_orphan_count = 0;
  std::uint32_t occupied_count = 0;
  std::uint32_t selected_index = 0;
};
struct CliExitOrphanTeardown {
  recovery_log::Identity log_identity;
  std::int64_t ts_ms = 0;
  std::string_view session_prefix;
  std::uint32_t killed_count = 0;
  OrphanTeardownOutcome teardown_outcome{};
};
struct StartReservationRelease {
  std::int64_t ts_ms = 0;
  std::string_view slug;
  std::string_view backing_id;
  std::optional<std::string_view> err_msg;
  StartReservationReleaseOutcome outcome{};
};
struct TunnelStarted {
  std::int64_t ts_ms = 0;
  std::string_view host;
  std::int32_t pid = 0;
  std::uint16_t local_port = 0;
  TunnelOwner owner{};
};
struct TunnelDied {
  std::int64_t ts_ms = 0;
  std::string_view exit_status;
  std::string_view host;
  std::int32_t pid = 0;
  std::uint16_t local_port = 0;
  TunnelOwner owner{};
};
struct TunnelRecovered {
  std::int64_t ts_ms = 0;
  std::string_view host;
  std::uint16_t local_port = 0;
  TunnelOwner owner{};
  std::uint8_t recovery_attempt = 0;
};
struct TunnelRebuildAttempt {
  std::int64_t ts_ms = 0;
  std::uint16_t local_port = 0;
  std::uint8_t attempt = 0;
};
struct ProbeMasterTimeout {
  std::int64_t ts_ms = 0;
  std::string_view host;
  std::uint32_t elapsed_ms = 0;
  ProbeMasterStage stage{};
  ProbeMasterKilledSignal killed_signal{};
};
struct RecoveryCoalesced {
  recovery_log::Identity log_identity;
  std::int64_t ts_ms = 0;
  std::string_view host;
  std::uint32_t waiters = 0;
  std::uint32_t wait_ms = 0;
  RecoveryCoalescedOutcome in_flight_outcome{};
};
struct WindowCloseDeferred {
  std::int64_t ts_ms = 0;
  std::uint32_t session_id = 0;
  std::uint32_t queue_depth = 0;
};
struct ProjectSlugCanonicalized {
  std::int64_t ts_ms = 0;
  std::string_view raw;
  std::string_view canonical;
  std::string_view slug;
  ProjectSlugCanonicalSource source{};
};
struct SlugMigrationCandidate {
  std::int64_t ts_ms = 0;
  std::string_view old_slug;
  std::string_view new_slug;
  std::string_view raw_project_root;
  std::string_view reason;
};

// A plain value: texts point into the phase log's arena (retained events) or
// into the emitter's memory (events beyond the cap, valid during delivery).
using Event = std::variant<PhaseStart, PhaseEnd, MasterGraceSkip, AgentSelect, RecoveryIdempotencyCheck,
                           ShellAlloc, CliExitOrphanTeardown, StartReservationRelease, TunnelStarted,
                           TunnelDied, TunnelRecovered, TunnelRebuildAttempt, ProbeMasterTimeout,
                           RecoveryCoalesced, WindowCloseDeferred, ProjectSlugCanonicalized,
                           SlugMigrationCandidate>;

// The event's tag name ("phase_start", "tunnel_died", ...).
std::string_view typeName(const Event& event);

struct EventObserver {
  void* ctx = nullptr;
  void (*onEventFn)(void* ctx, const Event& event) = nullptr;
};

inline constexpr std::size_t kEventsRetainedMax = 256;
inline constexpr std::size_t kHostMax = 1024;
inline constexpr std::size_t kSlugMax = 512;

class PhaseLog {
 public:
  // A phase log with no events, no active phase, the default clock and no
  // observer. On the heap: observers keep its address.
  static std::unique_ptr<PhaseLog> init();
  PhaseLog();
  ~PhaseLog();
  PhaseLog(const PhaseLog&) = delete;
  PhaseLog& operator=(const PhaseLog&) = delete;

  // Replaces the clock (tests); `clock` outlives the log.
  void setClock(const io_ctx::Clock& clock);

  Result<void> start(Phase name);
  Result<void> endOk(Phase name);
  Result<void> endOkWithData(Phase name, const PhaseData& data);
  // Data whose only field is err_msg = the error's name.
  Result<void> endFail(Phase name, Error error);
  // The given data with err_msg replaced by the error's name.
  Result<void> endFailWithData(Phase name, Error error, const PhaseData& data);
  Result<void> endSkippedWithData(Phase name, const PhaseData& data);
  Result<void> endInternal(Phase name, Outcome outcome, const std::optional<PhaseData>& data);

  Result<void> emitMasterGraceSkip(std::string_view host, std::uint32_t age_ms);
  Result<void> emitAgentSelect(const agent_report::Report& report, std::uint32_t duration_ms);
  Result<void> emitRecoveryIdempotencyCheck(const recovery_log::Identity& identity,
                                            std::string_view session_prefix,
                                            std::uint32_t daemon_orphan_count, bool adopted);
  Result<void> emitShellAlloc(std::string_view shell_prefix, std::string_view fresh_start_dir,
                              std::optional<std::string_view> matched_orphan,
                              std::string_view selected_name, std::uint32_t fresh_cmd_len,
                              std::uint32_t live_orphan_count, std::uint32_t occupied_count,
                              std::uint32_t selected_index);
  Result<void> emitStartReservationRelease(std::string_view slug, std::string_view backing_id,
                                           StartReservationReleaseOutcome outcome,
                                           std::optional<std::string_view> err_msg);
  Result<void> emitTunnelStarted(std::string_view host, std::int32_t pid, std::uint16_t local_port,
                                 TunnelOwner owner);
  Result<void> emitTunnelDied(std::string_view exit_status, std::string_view host, std::int32_t pid,
                              std::uint16_t local_port, TunnelOwner owner);
  Result<void> emitProbeMasterTimeout(std::string_view host, ProbeMasterStage stage,
                                      std::uint32_t elapsed_ms, ProbeMasterKilledSignal killed_signal);
  Result<void> emitRecoveryCoalesced(const recovery_log::Identity& identity, std::string_view host,
                                     std::uint32_t waiters, std::uint32_t wait_ms,
                                     RecoveryCoalescedOutcome in_flight_outcome);
  Result<void> emitProjectSlugCanonicalized(std::string_view raw, std::string_view canonical,
                                            std::string_view slug, ProjectSlugCanonicalSource source);
  Result<void> emitSlugMigrationCandidate(std::string_view old_slug, std::string_view new_slug,
                                          std::string_view raw_project_root, std::string_view reason);
  // Any variant; its ts_ms is stamped from the wall clock.
  Result<void> emit(Event event);

  void setObserver(EventObserver observer);
  // Moves the installed observer (if any) into `inner_slot` and installs
  // {ctx, fn}, atomically with respect to emission: the new observer forwards
  // to the old one, and no event is lost or seen twice.
  void setChainedObserver(std::optional<EventObserver>& inner_slot, void* ctx,
                          void (*fn)(void* ctx, const Event& event));
  void clearObserver();

  void setCabiHost(std::string_view host);
  void setCabiSlug(std::string_view slug);

  // Readers for tests and diagnostics.
  std::size_t retainedCount();
  std::uint64_t eventsDropped();
  std::optional<Event> retained(std::size_t index);
  std::optional<Phase> activePhase();
  std::string cabiHost();
  std::string cabiSlug();

 private:
  struct ActivePhase {
    std::int64_t started_ts_ms;
    std::uint64_t started_mono_ns;
    Phase name;
  };

  Result<std::string_view> copyText(std::string_view text);
  Result<std::optional<std::string_view>> copyText(std::optional<std::string_view> text);
  Result<void> copyTexts(Event& event);
  Result<void> retainLocked(const Event& event);
  void notifyLocked(const Event& event);
  Result<void> emitLocked(Event event);

  std::vector<Event> events_;
  std::uint64_t events_dropped_ = 0;
  std::pmr::monotonic_buffer_resource strings_;
  std::optional<ActivePhase> active_;
  const io_ctx::Clock* clock_ = &io_ctx::systemClock();
  std::optional<EventObserver> observer_;
  std::size_t cabi_host_len_ = 0;
  std::size_t cabi_slug_len_ = 0;
  io_ctx::Mutex mutex_;
  char cabi_host_buf_[kHostMax + 1] = {};
  char cabi_slug_buf_[kSlugMax + 1] = {};
};

}  // namespace kel::phase_timer
