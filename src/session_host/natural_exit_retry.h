// The retry window the session host uses when ending a shell's remaining
// workload, after the shell's leader exited or its pseudo-terminal reached
// end of file, is refused for a passing reason: retried after 250, 500,
// 1,000, 2,000, 4,000 ms and then every 5,000 ms, until 60 s after the first
// refusal. Host loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace kel::natural_exit_retry {

enum class Cause : std::uint8_t { leader_exit = 0, pty_eof = 1 };

inline constexpr std::array<std::int64_t, 6> kDelayMs = {250, 500, 1000, 2000, 4000, 5000};
inline constexpr std::int64_t kWindowMs = 60000;

struct Origin {
  bool is_explicit = false;
  Cause cause = Cause::leader_exit;  // for a natural origin
};

struct Attempt {
  enum class Kind : std::uint8_t { completed, refused, receipt_failed };
  Kind kind = Kind::completed;
  Error refusal = Error::Unexpected;  // for refused
};

// Whether a refusal with this error is worth another attempt.
bool retriable(Error e);

struct Retry {
  struct Pending {
    std::int64_t expires_ms = 0;
    std::int64_t next_ms = 0;
    Cause cause = Cause::leader_exit;
    std::uint8_t delay_index = 0;
  };
  std::optional<Pending> pending;

  void afterAttempt(Origin origin, Attempt attempt, std::int64_t now_ms);
};

}  // namespace kel::natural_exit_retry
