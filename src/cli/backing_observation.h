// The observation of one backing that `wait` and `watch` repeat until their
// deadline: the home's deaths journal first, then its daemon's roster (a
// listing, then a resolve for a backing the listing does not hold), the
// deaths journal again for a backing that has gone. Also the routing of the
// verbs' target word to a backing id and the pause between observations,
// which ends early when standard output loses its reader.
//
// Client process, main thread; each observation opens and closes its own
// daemon connection, bounded by the verb's deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"

namespace kel::backing_observation {

// The first pause between observations, doubled each time up to the last.
constexpr std::int64_t kFirstIntervalMs = 250;
constexpr std::int64_t kIntervalMaxMs = 2000;

struct Observation {
  // `retired`: the daemon retired the shell's lineage, so it is gone for
  // good and no journal holds its code (a socket that refuses may yet be a
  // shell between two states: `gone`, which is given time to settle).
  enum class Kind : std::uint8_t { live, exited, exit_unrecorded, gone, retired, login_shell, unknown };
  Kind kind = Kind::unknown;
  std::uint8_t code = 0;
};

// A death of `backing` that the home's deaths journal holds (none: it holds
// none); what lies at a name of the journal is refused naming it.
name_refusal::Refused<std::optional<Observation>> journaledDeath(std::string_view home, std::string_view backing);
// One observation of `target` in `home` before `deadline_ms` (wall clock).
name_refusal::Refused<Observation> observeBackingOrDeath(std::string_view home, std::string_view target,
                                                         std::int64_t deadline_ms);
// Waits up to `ms`; true when standard output lost its reader.
bool pauseUnlessObserverGone(std::int64_t ms);

struct Routed {
  std::string backing;
  std::optional<cli_verbs::HostRoute> remote;  // a backing on another host
};
// The verb's target as a backing id, or the fatal "<verb> needs a backing
// id, not a handle" naming where to find one (`handle_hint`).
Routed backingOf(std::string_view home, cli_verbs::VerbTarget& target, std::string_view verb,
                 std::string_view handle_hint);
// A refusal ("<verb> expectation does not name ...") when the line's
// expectation names another backing.
void expect(const command::TargetExpectation& e, std::string_view backing, std::string_view verb);

}  // namespace kel::backing_observation
