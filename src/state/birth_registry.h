// The birth registry: what the daemon's shell methods and the home-agent
// broker do with the birth records kept in shell slots -- registering a
// pending birth with the daemon's tracker, finding the slot of a birth,
// cancelling the timer of a slot that was never published -- the small ledger
// of recent agent refusals, and the system's monotonic millisecond clock.
//
// Runs in the daemon. The tracker functions hold the tracker's mutex; the
// ledger is serialised by its owner; nowMs is safe on any thread.
//
// The translation of a home-agent route status into a birth setup reads the
// status value of state/home_route_status.h. Callers pass the tracker itself
// where the daemon's state transaction will later stand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "state/home_route_status.h"
#include "state/session_state.h"
#include "state/shell_birth.h"

namespace kel::birth_registry {

inline constexpr std::int64_t kPendingBirthMs = 5000;

// CLOCK_MONOTONIC in whole milliseconds; 0 when the clock cannot be read.
std::int64_t nowMs();

// Gives a slot without a birth a pending one with `policy`, then starts the
// birth's 5,000 ms timer unless one with its key runs already.
// InvalidBirthIdentity without a creation epoch or for texts outside 1..128
// bytes; BirthCapacity when every timer is taken; InvalidBirthRecord for a
// slot whose birth is not a fresh pending one of that policy.
Result<void> registerBirth(shell_birth::Tracker& tracker, session_state::ShellSlot& slot,
                           const shell_birth_protocol::Policy& policy);

// The first slot with the key's backing, when its creation epoch is the key's.
const session_state::ShellSlot* find(std::span<const session_state::ShellSlot> slots,
                                     const shell_birth::Key& key);

// After a create or resurrect failed to publish its slot: forgets the timer,
// except when the write's outcome is unknown (StateDurabilityUnknown).
void cancelUnpublished(shell_birth::Tracker& tracker, const session_state::ShellSlot& slot, Error cause);

// The setup a route status means for a birth under the creator's mode: an
// unavailable route keeps its reason; a ready one gives its source and five
// counters; not_applicable is unavailable (disabled) when the creator
// requires a ready route, else not_applicable. A status the route rules
// refuse gives their error; an admitted one InvalidBirthReady.
Result<shell_birth::Setup> fromStatus(bool require_ready, const home_route_status::Status& status);

// The 16 most recent agent refusals, at most one per key. `refusal` is the
// agent grant's refusal code.
struct RefusalLedger {
  struct Entry {
    shell_birth::Key key;
    std::uint8_t refusal = 0;
  };
  std::size_t next = 0;
  std::array<std::optional<Entry>, 16> entries{};

  void record(const shell_birth::Key& key, std::uint8_t refusal);
  void forget(const shell_birth::Key& key);
};

}  // namespace kel::birth_registry
