#include "session_host/natural_exit_retry.h"

namespace kel::natural_exit_retry {

bool retriable(Error e) {
  static constexpr Error kRetried[] = {
      Error::ShellProcessStillRunning,  Error::ShellAncestryUnproven,    Error::ShellSeparateCustodyRoot,
      Error::ShellChildIdentityUnknown, Error::ShellInventoryIncomplete, Error::ShellLineageUnreadable,
      Error::ShellChildrenUnreadable,   Error::OutOfMemory,              Error::ProcessIdentityUnknown,
      Error::BootIdUnavailable,
  };
  for (Error r : kRetried) {
    if (r == e) return true;
  }
  return false;
}

void Retry::afterAttempt(Origin origin, Attempt attempt, std::int64_t now) {
  if (origin.is_explicit || attempt.kind != Attempt::Kind::refused || !retriable(attempt.refusal)) {
    pending.reset();
    return;
  }
  // A pending retry keeps its window and the cause that opened it, whatever
  // ended the attempt that failed meanwhile: a refusal never extends the
  // window.
  if (pending) {
    if (now >= pending->expires_ms) {
      pending.reset();
      return;
    }
    pending->delay_index = static_cast<std::uint8_t>(pending->delay_index + 1 > 5 ? 5 : pending->delay_index + 1);
  } else {
    pending = Pending{now + kWindowMs, 0, origin.cause, 0};
  }
  std::int64_t next = now + kDelayMs[pending->delay_index];
  pending->next_ms = next < pending->expires_ms ? next : pending->expires_ms;
}

}  // namespace kel::natural_exit_retry
