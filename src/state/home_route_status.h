// The status a home's agent route reports about itself or one shell: whether
// a shell can reach SSH-agent access through the home agent, with the
// broker's counters that identify the route. It is plain data, kept down here
// because shell births are decided from it (shell_birth::Ready::matches,
// birth_registry::fromStatus) and every layer above -- the daemon's shell
// methods, the agent state answer, the home agent's broker and route client
// (which names these types home_agent_route::Status and validateStatus) --
// passes the same value.
//
// Only the value and its semantic rules live here; the route's socket, its
// frames and the JSON reading of a status belong to the home agent. Pure;
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace kel::home_route_status {

using Bytes16 = std::array<std::uint8_t, 16>;

enum class Outcome : std::uint8_t { not_applicable = 0, unavailable = 1, ready = 2, admitted = 3 };

enum class Reason : std::uint8_t {
  disabled = 0,
  opted_out = 1,
  unsupported = 2,
  unknown_backing = 3,
  transport_lost = 4,
  capacity = 5,
  stale = 6,
  denied = 7,
};

enum class Purpose : std::uint8_t { wake = 0, data = 1 };

// A source's continuity counters.
struct Counters {
  std::uint64_t source_epoch = 0;
  std::uint64_t master_generation = 0;
  bool operator==(const Counters&) const = default;
};

// A continuity conflict the broker saw in a source's hello.
struct Conflict {
  Bytes16 claimed_source{};
  Purpose purpose = Purpose::data;
  Counters claimed;
  std::optional<Counters> accepted;
  std::uint64_t enrollment_revision = 0;
  std::uint64_t claimed_revision = 0;
  bool operator==(const Conflict&) const = default;
};

struct Status {
  std::uint64_t enrollment_revision = 0;
  std::uint64_t broker_epoch = 0;
  std::uint64_t route_revision = 0;
  std::optional<std::uint64_t> source_epoch;
  std::optional<std::uint64_t> master_generation;
  std::optional<Conflict> conflict;
  std::uint32_t version = 1;
  Outcome outcome = Outcome::unavailable;
  std::optional<Reason> reason;
  std::optional<Bytes16> source;
  bool operator==(const Status&) const = default;
};

// The rules every holder of a status enforces, in this order:
// UnsupportedHomeRoute for a version other than 1; InvalidHomeRoute for a zero
// broker epoch, for exactly one of source_epoch and master_generation, or a
// zero one; InvalidCounters for a conflict with a zero claimed (or accepted)
// counter, InvalidHomeRoute for one with a zero enrollment or claimed
// revision; then by outcome: ready and admitted need both counters, no
// reason, non-zero enrollment and route revisions and a source; unavailable
// needs a reason; not_applicable needs the reason disabled.
Result<void> validate(const Status& status);

}  // namespace kel::home_route_status
