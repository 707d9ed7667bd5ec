/*
 * Stamps, stores and delivers the events of a phase log. Phases run through start and then
 * endInternal, with active_ holding the open one in between; point events run through emit and
 * emitLocked. On both routes an event is stored before the observer is called, so one whose
 * storing fails with an error is not delivered. The helpers whose names end in Locked, and the
 * text copiers, expect mutex_ to be held by their caller. Stored texts live in an arena that only
 * grows, so their views stay valid until the log is destroyed.
 */
#include "base/phase_timer.h"

#include <time.h>

#include <cstring>
#include <mutex>
#include <new>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"

namespace kel::phase_timer {

namespace {
constexpr auto kLog = log::scoped("phase_timer");
}

// The name tables are indexed by the enumerator's number, so entries must stay in enum order:
// Phase::daemon_ensure is 3 and k[3] is "daemon_ensure". A number past the end of the table gives
// "?" instead of an out-of-bounds read; a new enumerator shows up that way until its entry is
// added.
std::string_view name(Phase v) {
  static constexpr std::string_view k[] = {"ssh_master_establish", "rtt_probe",      "binary_deploy",
                                           "daemon_ensure",        "rpc_forward",    "rpc_first_call",
                                           "workspace_load"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(Outcome v) {
  static constexpr std::string_view k[] = {"ok", "fail", "skipped"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(AgentSelectSource v) {
  static constexpr std::string_view k[] = {"env", "well_known", "inherited", "none", "failed"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(OrphanTeardownOutcome v) {
  static constexpr std::string_view k[] = {"ok", "fail", "no_orphan"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(StartReservationReleaseOutcome v) {
  static constexpr std::string_view k[] = {"released", "materialized", "absent", "left_to_sweep"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(TunnelOwner v) {
  static constexpr std::string_view k[] = {"child", "control_master"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(ProbeMasterStage v) {
  static constexpr std::string_view k[] = {"control_check", "session_probe"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(ProbeMasterKilledSignal v) {
  static constexpr std::string_view k[] = {"term", "kill"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(RecoveryCoalescedOutcome v) {
  static constexpr std::string_view k[] = {"ok", "fail", "timeout"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}
std::string_view name(ProjectSlugCanonicalSource v) {
  static constexpr std::string_view k[] = {"resolved_remote", "local_fallback"};
  auto i = static_cast<std::size_t>(v);
  return i < std::size(k) ? k[i] : "?";
}

std::string_view typeName(const Event& event) {
  static constexpr std::string_view k[] = {"phase_start",
                                           "phase_end",
                                           "master_grace_skip",
                                           "agent_select",
                                           "recovery_idempotency_check",
                                           "shell_alloc",
                                           "cli_exit_orphan_teardown",
                                           "start_reservation_release",
                                           "tunnel_started",
                                           "tunnel_died",
                                           "tunnel_recovered",
                                           "tunnel_rebuild_attempt",
                                           "probe_master_timeout",
                                           "recovery_coalesced",
                                           "window_close_deferred",
                                           "project_slug_canonicalized",
                                           "slug_migration_candidate"};
  // Catches an event type added without a name, or the reverse. It compares counts only, so the
  // names must still be kept in the order of the variant's alternatives.
  static_assert(std::size(k) == std::variant_size_v<Event>);
  return k[event.index()];
}

// ---- the log ------------------------------------------------------------------

std::unique_ptr<PhaseLog> PhaseLog::init() { return std::make_unique<PhaseLog>(); }

PhaseLog::PhaseLog() = default;

PhaseLog::~PhaseLog() = default;

// Keeps only the address. A change during an open phase would make endInternal subtract the old
// clock's start reading from the new clock's end reading.
void PhaseLog::setClock(const io_ctx::Clock& clock) {
  std::lock_guard g(mutex_);
  clock_ = &clock;
}

// Returns a view of an arena copy with no terminating zero. An empty text takes no arena space and
// comes back as an empty view.
Result<std::string_view> PhaseLog::copyText(std::string_view text) {
  if (text.empty()) return std::string_view{};
  // The text's length is the caller's choice, so a failed allocation is turned into OutOfMemory
  // rather than ending the process. The alignment of 1 packs the bytes without padding.
  return out_of_memory::attempt([&]() -> Result<std::string_view> {
    void* p = strings_.allocate(text.size(), 1);
    std::memcpy(p, text.data(), text.size());
    return std::string_view(static_cast<const char*>(p), text.size());
  });
}

// An absent text stays absent and a present but empty one stays present, so the two remain
// distinct in the stored event.
Result<std::optional<std::string_view>> PhaseLog::copyText(std::optional<std::string_view> text) {
  if (!text) return std::optional<std::string_view>{};
  return std::optional<std::string_view>(KEL_TRY(copyText(*text)));
}

// Points every text of the event at an arena copy, so a retained event stays
// valid after the emitter's memory is gone. The data texts of a phase end
// are copied too, whatever their lifetime at the caller.
Result<void> PhaseLog::copyTexts(Event& event) {
  // The views are replaced in place, one after another. When a later copy fails, the arena bytes
  // of the earlier ones stay used, since a monotonic resource releases nothing piece by piece.
  return std::visit(
      [this](auto& e) -> Result<void> {
        using T = std::decay_t<decltype(e)>;
        // PhaseStart, TunnelRebuildAttempt and WindowCloseDeferred match no branch because they
        // hold only numbers and enums. A new event type with texts needs a branch here, or its
        // stored views would still point into the emitter's memory.
        if constexpr (std::is_same_v<T, PhaseEnd>) {
          if (e.data) {
            e.data->reason = KEL_TRY(copyText(e.data->reason));
            e.data->err_msg = KEL_TRY(copyText(e.data->err_msg));
          }
        } else if constexpr (std::is_same_v<T, MasterGraceSkip> || std::is_same_v<T, TunnelStarted> ||
                             std::is_same_v<T, ProbeMasterTimeout> || std::is_same_v<T, RecoveryCoalesced> ||
                             std::is_same_v<T, TunnelRecovered>) {
          e.host = KEL_TRY(copyText(e.host));
        } else if constexpr (std::is_same_v<T, AgentSelect>) {
          e.path = KEL_TRY(copyText(e.path));
          e.reason = KEL_TRY(copyText(e.reason));
        } else if constexpr (std::is_same_v<T, RecoveryIdempotencyCheck> ||
                             std::is_same_v<T, CliExitOrphanTeardown>) {
          e.session_prefix = KEL_TRY(copyText(e.session_prefix));
        } else if constexpr (std::is_same_v<T, ShellAlloc>) {
          e.shell_prefix = KEL_TRY(copyText(e.shell_prefix));
          e.fresh_start_dir = KEL_TRY(copyText(e.fresh_start_dir));
          e.matched_orphan = KEL_TRY(copyText(e.matched_orphan));
          e.selected_name = KEL_TRY(copyText(e.selected_name));
        } else if constexpr (std::is_same_v<T, StartReservationRelease>) {
          e.slug = KEL_TRY(copyText(e.slug));
          e.backing_id = KEL_TRY(copyText(e.backing_id));
          e.err_msg = KEL_TRY(copyText(e.err_msg));
        } else if constexpr (std::is_same_v<T, TunnelDied>) {
          e.exit_status = KEL_TRY(copyText(e.exit_status));
          e.host = KEL_TRY(copyText(e.host));
        } else if constexpr (std::is_same_v<T, ProjectSlugCanonicalized>) {
          e.raw = KEL_TRY(copyText(e.raw));
          e.canonical = KEL_TRY(copyText(e.canonical));
          e.slug = KEL_TRY(copyText(e.slug));
        } else if constexpr (std::is_same_v<T, SlugMigrationCandidate>) {
          e.old_slug = KEL_TRY(copyText(e.old_slug));
          e.new_slug = KEL_TRY(copyText(e.new_slug));
          e.raw_project_root = KEL_TRY(copyText(e.raw_project_root));
          e.reason = KEL_TRY(copyText(e.reason));
        }
        return {};
      },
      event);
}

// A full log counts the event and still returns success, so the caller goes on to notify the
// observer. Only a failed append is an error, and that event is neither stored nor counted as
// dropped.
Result<void> PhaseLog::retainLocked(const Event& event) {
  if (events_.size() < kEventsRetainedMax) {
    if (!out_of_memory::attempt([&] {
      // Growing the vector may allocate. If that fails, the events already stored are left as they
      // were.
      events_.push_back(event);
    })) {
      return fail(Error::OutOfMemory);
    }
    return {};
  }
  // Tested before the increment, so the line is logged once: the 257th event finds 0 and logs, the
  // 258th finds 1 and does not.
  if (events_dropped_ == 0) {
    kLog.info("phase log reached 256 retained events; later events are delivered live only");
  }
  ++events_dropped_;
  return {};
}

// An observer installed with a null function is treated like no observer.
void PhaseLog::notifyLocked(const Event& event) {
  if (observer_ && observer_->onEventFn) observer_->onEventFn(observer_->ctx, event);
}

// Takes the event by value because both its texts and its timestamp are rewritten before it is
// stored and delivered.
Result<void> PhaseLog::emitLocked(Event event) {
  // This is the same test that retainLocked makes, and the lock is held across both, so they
  // agree. Past the cap the texts are left in the caller's memory, which keeps the arena from
  // growing without limit.
  if (events_.size() < kEventsRetainedMax) KEL_TRY_VOID(copyTexts(event));
  std::int64_t now = clock_->wallMs();
  // Overwrites whatever time the caller put in. It comes before retainLocked so that the stored
  // copy and the delivered event carry the same time. Each event type must have a ts_ms member for
  // this to compile.
  std::visit([now](auto& e) { e.ts_ms = now; }, event);
  KEL_TRY_VOID(retainLocked(event));
  notifyLocked(event);
  return {};
}

// Event types without a wrapper of their own, such as TunnelRecovered or WindowCloseDeferred, are
// passed in here directly.
Result<void> PhaseLog::emit(Event event) {
  std::lock_guard g(mutex_);
  return emitLocked(std::move(event));
}

// Phases do not nest: a second start before the matching end is refused with PhaseAlreadyActive
// and records nothing.
Result<void> PhaseLog::start(Phase name) {
  std::lock_guard g(mutex_);
  if (active_) return fail(Error::PhaseAlreadyActive);
  PhaseStart e{clock_->wallMs(), name};
  KEL_TRY_VOID(retainLocked(e));
  // Set only once the start event has been accepted, so a start that runs out of memory leaves no
  // phase open and can be tried again.
  active_ = ActivePhase{e.ts_ms, static_cast<std::uint64_t>(clock_->monotonicNs()), name};
  notifyLocked(e);
  return {};
}

// The single path for ending a phase, whatever its outcome. Each error return comes before active_
// is reset, so the phase stays open: ending rtt_probe while binary_deploy is active gives
// PhaseMismatch, and binary_deploy can still be ended afterwards.
Result<void> PhaseLog::endInternal(Phase name, Outcome outcome, const std::optional<PhaseData>& data) {
  std::lock_guard g(mutex_);
  if (!active_) return fail(Error::PhaseNotActive);
  if (active_->name != name) return fail(Error::PhaseMismatch);
  // The duration comes from the monotonic clock and the timestamp from the wall clock, so setting
  // the system time during a phase does not distort its length.
  std::uint64_t mono = static_cast<std::uint64_t>(clock_->monotonicNs());
  std::int64_t wall = clock_->wallMs();
  // A clock that went backwards reads as no time elapsed.
  std::uint64_t elapsed = mono >= active_->started_mono_ns ? mono - active_->started_mono_ns : 0;
  // Division drops the fraction: a start at 5,000,000 ns and an end at 12,900,000 ns give
  // 7,900,000 ns, reported as 7 ms. A phase shorter than one millisecond reports 0.
  Event event = PhaseEnd{wall, elapsed / 1'000'000, data, name, outcome};
  if (events_.size() < kEventsRetainedMax) KEL_TRY_VOID(copyTexts(event));
  KEL_TRY_VOID(retainLocked(event));
  active_.reset();
  notifyLocked(event);
  return {};
}

Result<void> PhaseLog::endOk(Phase name) { return endInternal(name, Outcome::ok, std::nullopt); }

Result<void> PhaseLog::endOkWithData(Phase name, const PhaseData& data) {
  return endInternal(name, Outcome::ok, data);
}

Result<void> PhaseLog::endFail(Phase name, Error error) {
  PhaseData data;
  data.err_msg = errorName(error);
  return endInternal(name, Outcome::fail, data);
}

Result<void> PhaseLog::endFailWithData(Phase name, Error error, const PhaseData& data) {
  // Works on a copy, so the caller's own err_msg is left alone.
  PhaseData d = data;
  d.err_msg = errorName(error);
  return endInternal(name, Outcome::fail, d);
}

// A skipped phase must have been started too; without an open phase endInternal returns
// PhaseNotActive.
Result<void> PhaseLog::endSkippedWithData(Phase name, const PhaseData& data) {
  return endInternal(name, Outcome::skipped, data);
}

// The leading 0 here and in the wrappers below stands in the ts_ms position and is replaced in
// emitLocked. The values are matched to fields by position, so they must follow the struct's
// order.
Result<void> PhaseLog::emitMasterGraceSkip(std::string_view host, std::uint32_t age_ms) {
  return emit(MasterGraceSkip{0, host, age_ms});
}

Result<void> PhaseLog::emitAgentSelect(const agent_report::Report& report, std::uint32_t duration_ms) {
  // The three selection sources share their values with the event's first three.
  static_assert(static_cast<int>(AgentSelectSource::inherited) == static_cast<int>(agent_report::Source::inherited));
  AgentSelect e;
  e.candidates_probed = report.candidates_probed;
  e.env_verdict = report.env_verdict;
  e.duration_ms = duration_ms;
  // A selected agent fills the path and leaves the reason absent; the other two outcomes fill the
  // reason and leave path, substitution and identity count at their defaults.
  switch (report.outcome) {
    case agent_report::Report::Outcome::selected:
      e.path = report.selection.path;
      // An unknown identity count is reported as 0, the same as an agent known to hold none.
      e.identities = report.selection.identity_count.value_or(0);
      e.source = static_cast<AgentSelectSource>(report.selection.source);
      e.substituted_for = report.selection.substituted_for;
      break;
    case agent_report::Report::Outcome::none:
      e.reason = agent_report::noneReasonName(report.none_reason);
      e.source = AgentSelectSource::none;
      break;
    case agent_report::Report::Outcome::failed:
      e.reason = agent_report::failedReasonName(report.failed);
      e.source = AgentSelectSource::failed;
      break;
  }
  return emit(e);
}

Result<void> PhaseLog::emitRecoveryIdempotencyCheck(const recovery_log::Identity& identity,
                                                    std::string_view session_prefix,
                                                    std::uint32_t daemon_orphan_count, bool adopted) {
  // The identity is the first member of this struct, so the timestamp placeholder comes second;
  // RecoveryCoalesced is laid out the same way.
  return emit(RecoveryIdempotencyCheck{identity, 0, session_prefix, daemon_orphan_count, adopted});
}

Result<void> PhaseLog::emitShellAlloc(std::string_view shell_prefix, std::string_view fresh_start_dir,
                                      std::optional<std::string_view> matched_orphan,
                                      std::string_view selected_name, std::uint32_t fresh_cmd_len,
                                      std::uint32_t live_orphan_count, std::uint32_t occupied_count,
                                      std::uint32_t selected_index) {
  // The last four values share one type, so a swapped pair would still compile. Their order is
  // command length, live orphans, occupied, selected index.
  return emit(ShellAlloc{0, shell_prefix, fresh_start_dir, matched_orphan, selected_name, fresh_cmd_len,
                         live_orphan_count, occupied_count, selected_index});
}

Result<void> PhaseLog::emitStartReservationRelease(std::string_view slug, std::string_view backing_id,
                                                   StartReservationReleaseOutcome outcome,
                                                   std::optional<std::string_view> err_msg) {
  // err_msg goes before outcome, as in the struct, although the parameters come the other way
  // round.
  return emit(StartReservationRelease{0, slug, backing_id, err_msg, outcome});
}

Result<void> PhaseLog::emitTunnelStarted(std::string_view host, std::int32_t pid, std::uint16_t local_port,
                                         TunnelOwner owner) {
  return emit(TunnelStarted{0, host, pid, local_port, owner});
}

Result<void> PhaseLog::emitTunnelDied(std::string_view exit_status, std::string_view host, std::int32_t pid,
                                      std::uint16_t local_port, TunnelOwner owner) {
  // Here exit_status precedes host, unlike TunnelStarted, where host comes first; both are string
  // views, so the compiler would not notice an exchange.
  return emit(TunnelDied{0, exit_status, host, pid, local_port, owner});
}

Result<void> PhaseLog::emitProbeMasterTimeout(std::string_view host, ProbeMasterStage stage,
                                              std::uint32_t elapsed_ms, ProbeMasterKilledSignal killed_signal) {
  // elapsed_ms moves ahead of stage to match the struct's field order.
  return emit(ProbeMasterTimeout{0, host, elapsed_ms, stage, killed_signal});
}

Result<void> PhaseLog::emitRecoveryCoalesced(const recovery_log::Identity& identity, std::string_view host,
                                             std::uint32_t waiters, std::uint32_t wait_ms,
                                             RecoveryCoalescedOutcome in_flight_outcome) {
  return emit(RecoveryCoalesced{identity, 0, host, waiters, wait_ms, in_flight_outcome});
}

Result<void> PhaseLog::emitProjectSlugCanonicalized(std::string_view raw, std::string_view canonical,
                                                   std::string_view slug, ProjectSlugCanonicalSource source) {
  return emit(ProjectSlugCanonicalized{0, raw, canonical, slug, source});
}

Result<void> PhaseLog::emitSlugMigrationCandidate(std::string_view old_slug, std::string_view new_slug,
                                                  std::string_view raw_project_root, std::string_view reason) {
  return emit(SlugMigrationCandidate{0, old_slug, new_slug, raw_project_root, reason});
}

// Replaces the current observer without chaining to it. Events stored earlier are not replayed to
// the new one.
void PhaseLog::setObserver(EventObserver observer) {
  std::lock_guard g(mutex_);
  observer_ = observer;
}

void PhaseLog::setChainedObserver(std::optional<EventObserver>& inner_slot, void* ctx,
                                  void (*fn)(void* ctx, const Event& event)) {
  // Reading the old observer and installing the new one under a single lock leaves no gap for an
  // event in between. The log keeps no link to the old observer, so forwarding depends on fn using
  // inner_slot, which is empty when none was installed.
  std::lock_guard g(mutex_);
  inner_slot = observer_;
  observer_ = EventObserver{ctx, fn};
}

// Removes the installed observer as a whole; one saved earlier by setChainedObserver is not put
// back. Delivery holds the same mutex, so once this returns no callback is still running.
void PhaseLog::clearObserver() {
  std::lock_guard g(mutex_);
  observer_.reset();
}

void PhaseLog::setCabiHost(std::string_view host) {
  std::lock_guard g(mutex_);
  // A host that is too long is dropped, not cut, since a shortened name could read as another
  // host. Exactly 1024 bytes still fit, because the buffer has one more byte for the terminating
  // zero.
  if (host.size() > kHostMax) {
    cabi_host_len_ = 0;
    cabi_host_buf_[0] = 0;
    kLog.warn("phase host exceeds 1024 bytes; events for this session carry no host len={}",
                   host.size());
    return;
  }
  std::memcpy(cabi_host_buf_, host.data(), host.size());
  cabi_host_buf_[host.size()] = 0;
  cabi_host_len_ = host.size();
}

void PhaseLog::setCabiSlug(std::string_view slug) {
  std::lock_guard g(mutex_);
  // Unlike the host, a long slug is cut: of 600 bytes the first 512 are kept. The cut counts
  // bytes, not characters.
  std::size_t n = std::min(slug.size(), kSlugMax);
  std::memcpy(cabi_slug_buf_, slug.data(), n);
  cabi_slug_buf_[n] = 0;
  cabi_slug_len_ = n;
}

std::size_t PhaseLog::retainedCount() {
  std::lock_guard g(mutex_);
  return events_.size();
}

// Counts events past the cap only; those refused with an error are not included.
std::uint64_t PhaseLog::eventsDropped() {
  std::lock_guard g(mutex_);
  return events_dropped_;
}

// Index 0 is the oldest event. The result is a copy, but its text views still point into the
// arena, so they must not be used after the log is destroyed.
std::optional<Event> PhaseLog::retained(std::size_t index) {
  std::lock_guard g(mutex_);
  if (index >= events_.size()) return std::nullopt;
  return events_[index];
}

std::optional<Phase> PhaseLog::activePhase() {
  std::lock_guard g(mutex_);
  if (!active_) return std::nullopt;
  return active_->name;
}

// Builds a string under the lock, so a later setCabiHost does not change what the caller holds. It
// is empty when no host was set or the last one was too long.
std::string PhaseLog::cabiHost() {
  std::lock_guard g(mutex_);
  return std::string(cabi_host_buf_, cabi_host_len_);
}

std::string PhaseLog::cabiSlug() {
  std::lock_guard g(mutex_);
  return std::string(cabi_slug_buf_, cabi_slug_len_);
}

}  // namespace kel::phase_timer
