#include "session_host/natural_exit_retry.h"

#include <string_view>

namespace kel::natural_exit_retry {

bool retriable(Error e) {
  // Compared by name: several of these errors belong to the shell side's
  // workload checks, which name them in the one error table.
  static constexpr std::string_view kRetried[] = {
      "ShellProcessStillRunning", "ShellAncestryUnproven",    "ShellSeparateCustodyRoot",
      "ShellChildIdentityUnknown", "ShellInventoryIncomplete", "ShellLineageUnreadable",
      "ShellChildrenUnreadable",  "OutOfMemory",              "ProcessIdentityUnknown",
      "BootIdUnavailable",
  };
  std::string_view name = errorName(e);
  for (auto r : kRetried) {
    if (r == name) return true;
  }
  return false;
}

void Retry::afterAttempt(Origin origin, Attempt attempt, std::int64_t now) {
  if (origin.is_explicit || attempt.kind != Attempt::Kind::refused || !retriable(attempt.refusal)) {
    pending.reset();
    return;
  }
  if (pending && pending->cause == origin.cause) {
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
