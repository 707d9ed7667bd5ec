// The birth vocabulary shared with clients: the agent policy a creator asks
// for, the reasons a home-agent route is unavailable, and the envelope a
// client is shown about a shell's birth. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::shell_birth_protocol {

enum class Mode : std::uint8_t { best_effort = 0, require_ready = 1 };

struct Policy {
  std::uint32_t version = 1;
  Mode mode = Mode::best_effort;
  bool operator==(const Policy&) const = default;
};

enum class Reason : std::uint8_t {
  disabled = 0,
  excluded = 1,
  opted_out = 2,
  unsupported = 3,
  unknown_backing = 4,
  transport_lost = 5,
  capacity = 6,
  stale = 7,
  denied = 8,
  setup_timeout = 9,
  broker_restarted = 10,
  start_failed = 11,
};

inline constexpr std::string_view kReasonNames[] = {
    "disabled", "excluded", "opted_out", "unsupported", "unknown_backing", "transport_lost",
    "capacity", "stale",    "denied",    "setup_timeout", "broker_restarted", "start_failed",
};
inline constexpr std::string_view kModeNames[] = {"best_effort", "require_ready"};

enum class State : std::uint8_t {
  reserved = 0,
  degraded_reserved = 1,
  unavailable = 2,
  materializing = 3,
  adopted = 4,
};

enum class HomeAgent : std::uint8_t { ready = 0, unavailable = 1, not_applicable = 2 };

struct Envelope {
  std::uint32_t version = 1;
  Policy policy;
  State state = State::reserved;
  HomeAgent home_agent = HomeAgent::not_applicable;
  std::optional<Reason> reason;
  bool operator==(const Envelope&) const = default;
};

}  // namespace kel::shell_birth_protocol
