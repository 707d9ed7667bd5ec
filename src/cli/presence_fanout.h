// Setting operator presence on every host of a home's fleet at once: the
// local daemon (started when it is not running) and each registered host
// that is connected or carries a live session, each host reached in
// parallel within its own 5000 ms budget. `kel presence here|away` calls
// setFleet; the one exchange per host goes through a Dialer, which tests
// replace.
//
// Client process; setFleet runs up to four worker threads of its own and
// joins them before it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "attention/presence_lease.h"
#include "base/error.h"
#include "ssh/host_config.h"

namespace kel::presence_fanout {

inline constexpr std::uint32_t kHostBudgetMs = 5000;
inline constexpr std::size_t kWorkersMax = 4;

struct SetTarget {
  bool here = false;
  std::uint32_t ttl_ms = 0;  // here
};

struct FanoutTarget {
  std::string display_name;
  std::string ssh_host;
  std::optional<std::string> remote_home;
  bool is_local = false;
  bool forward_agent = false;
  bool unusable = false;
};

enum class FailureReason : std::uint8_t { unreachable = 0, timeout = 1, older_daemon = 2, refused = 3, unusable_entry = 4 };
std::string_view reasonName(FailureReason reason);
// The reason a failed step gives its host.
FailureReason reasonFor(Error error);

struct DialOutcome {
  std::variant<presence_lease::Snapshot, FailureReason> value;
  bool updated() const { return value.index() == 0; }
};

struct HostFailure {
  std::string host;
  FailureReason reason = FailureReason::unreachable;
};

struct FanoutResult {
  presence_lease::Snapshot snapshot;
  std::vector<std::string> updated;
  std::vector<HostFailure> failed;
};

// One host's exchange; called from worker threads, one target each.
struct Dialer {
  void* context = nullptr;
  DialOutcome (*setFn)(void* context, const FanoutTarget& target, const presence_lease::SetInput& input,
                       std::uint32_t deadline_ms) = nullptr;
};

// "localhost", "127.0.0.1", "::1" and "local" become "local"; any other
// name is kept.
std::string_view normalizeHost(std::string_view host);

// The targets of a registry and the hosts of live sessions: connected rows
// and rows whose host has a session, once per normalised ssh host (unusable
// rows always listed, marked), with "local" in front unless a row is local.
std::vector<FanoutTarget> buildTargets(const host_config::Config& config,
                                       const std::vector<std::string>& session_hosts);

// The fan-out over given targets with `dialer`: the result snapshot is the
// local host's reply, else the one the set predicts.
FanoutResult executeTargets(const std::vector<FanoutTarget>& targets, const presence_lease::SetInput& input,
                            const Dialer& dialer);

// Loads the fleet of `home` (a registry that cannot be read is one warning)
// and sets presence on it through the production dialer. Per-host failures
// are in the result; the call itself fails only for lack of memory.
Result<FanoutResult> setFleet(std::string_view home, const SetTarget& target);
// The same with another dialer (tests).
Result<FanoutResult> setFleetWith(std::string_view home, const SetTarget& target, const Dialer& dialer);

// One set over the home socket at `socket_path`, bounded by `deadline_at_ms`
// on the monotonic clock.
DialOutcome dialAndSetUnix(std::string_view socket_path, const presence_lease::SetInput& input,
                           std::int64_t deadline_at_ms);

// A JSON string: valid UTF-8 copied, controls and invalid bytes escaped.
void appendJsonString(std::string& out, std::string_view text);

// "away (default)", "away (toggle)" or "here until <until> (toggle)".
std::string formatSnapshotPlain(const presence_lease::Snapshot& snapshot);

}  // namespace kel::presence_fanout
