// The bounds on a session host's client close records: a busy host sees many
// short connections (probes, history readers), so ordinary close lines are
// written in full for the first five closes and then for every tenth, with
// a roll-up of the counts every ten counted closes or thirty seconds.
// Owned by the event loop; loop thread only. Pure bookkeeping: the caller
// writes the lines.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace kel::attach_telemetry {

inline constexpr std::size_t kReasonCount = 14;

struct CloseRollup {
  std::uint64_t closes = 0;
  std::uint64_t total_closes = 0;
  std::uint64_t full_emitted = 0;
  std::int64_t lifetime_avg_ms = 0;
  std::int64_t lifetime_min_ms = 0;
  std::int64_t lifetime_max_ms = 0;
  std::array<std::uint64_t, kReasonCount> reason_counts{};

  // "name=count" for each reason with a count, in reason order, joined by
  // ","; holds what fits in 192 bytes. `name` gives a reason's name.
  template <class Name>
  std::string formatReasons(Name name) const {
    std::string out;
    for (std::size_t r = 0; r < kReasonCount; ++r) {
      if (reason_counts[r] == 0) continue;
      std::string entry = (out.empty() ? "" : ",") + std::string(name(r)) + "=" + std::to_string(reason_counts[r]);
      if (out.size() + entry.size() > 192) break;
      out += entry;
    }
    return out;
  }
};

struct CloseNote {
  bool full = false;                  // write the full close line
  std::optional<CloseRollup> rollup;  // write a roll-up line after it
};

class CloseRateLimiter {
 public:
  // Counts one close of a client that is not a history reader.
  CloseNote note(std::size_t reason, std::int64_t lifetime_ms, std::int64_t now_ms);

 private:
  std::uint64_t close_count_ = 0;
  std::uint64_t full_emitted_ = 0;
  std::int64_t last_rollup_ms_ = 0;
  std::uint64_t closes_since_rollup_ = 0;
  std::array<std::uint64_t, kReasonCount> reason_counts_{};
  std::int64_t lifetime_sum_ms_ = 0;
  std::int64_t lifetime_min_ms_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t lifetime_max_ms_ = 0;
};

}  // namespace kel::attach_telemetry
