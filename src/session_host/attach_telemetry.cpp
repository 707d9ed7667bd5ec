#include "session_host/attach_telemetry.h"

namespace kel::attach_telemetry {

CloseNote CloseRateLimiter::note(std::size_t reason, std::int64_t lifetime_ms, std::int64_t now_ms) {
  if (last_rollup_ms_ == 0) last_rollup_ms_ = now_ms;
  ++close_count_;
  ++closes_since_rollup_;
  if (reason < kReasonCount) ++reason_counts_[reason];
  lifetime_sum_ms_ += lifetime_ms;
  if (lifetime_ms < lifetime_min_ms_) lifetime_min_ms_ = lifetime_ms;
  if (lifetime_ms > lifetime_max_ms_) lifetime_max_ms_ = lifetime_ms;

  CloseNote out;
  out.full = full_emitted_ < 5 || close_count_ % 10 == 0;
  if (out.full) ++full_emitted_;
  const bool due = closes_since_rollup_ >= 10 || (last_rollup_ms_ != 0 && now_ms - last_rollup_ms_ >= 30000);
  if (!due) return out;
  CloseRollup r;
  r.closes = closes_since_rollup_;
  r.total_closes = close_count_;
  r.full_emitted = full_emitted_;
  r.lifetime_avg_ms = lifetime_sum_ms_ / static_cast<std::int64_t>(closes_since_rollup_);
  r.lifetime_min_ms = lifetime_min_ms_;
  r.lifetime_max_ms = lifetime_max_ms_;
  r.reason_counts = reason_counts_;
  out.rollup = r;
  closes_since_rollup_ = 0;
  reason_counts_.fill(0);
  lifetime_sum_ms_ = 0;
  lifetime_min_ms_ = std::numeric_limits<std::int64_t>::max();
  lifetime_max_ms_ = 0;
  last_rollup_ms_ = now_ms;
  return out;
}

}  // namespace kel::attach_telemetry
