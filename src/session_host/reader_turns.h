// When the loop serves bulk readers (history readers): held back for about
// a millisecond after client input reached the shell, so that the shell's
// echo reaches interactive clients before a reader's bulk reply, but never
// left waiting longer than that. All times are monotonic nanoseconds.
// Loop thread only; pure bookkeeping.
#pragma once

#include <cstdint>
#include <optional>

namespace kel::reader_turns {

inline constexpr std::uint64_t kHoldNs = 1000000;

struct Plan {
  std::optional<std::uint64_t> wake_ns;
  bool serve = true;
  bool overdue = false;
  // 0 once the wake has passed, else the milliseconds until it rounded up;
  // none without a wake.
  std::optional<std::int64_t> pollTimeoutMs(std::uint64_t now_ns) const;
};

// Whether readers may be served for the rest of a turn.
struct TurnGate {
  bool open = true;
  bool overdue = false;
  // Input delivered this turn closes the gate unless readers are overdue;
  // once closed it stays closed.
  bool narrow(bool input_delivered);
};

// When a reader started waiting for its turn.
struct Pending {
  enum class Seen : std::uint8_t { unseen = 0, none = 1, held = 2, left = 3 };
  std::optional<std::uint64_t> since_ns;
  static Seen seen(bool waiting, bool reached, bool serve);
  void update(Seen s, std::uint64_t turn_ns);
};

struct ReaderTurns {
  std::optional<std::uint64_t> unanswered_delivery_ns;
  std::optional<std::uint64_t> last_polled_ns;

  Plan plan(std::uint64_t now_ns, std::optional<std::uint64_t> oldest_pending_ns) const;
  void finish(bool delivered, bool output, std::uint64_t turn_ns, const Plan& plan);
};

}  // namespace kel::reader_turns
