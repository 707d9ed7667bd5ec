// Evidence about whether one backing's shell has ended, for settling a handle
// that two copies of the daemon's state gave to different backings.
//
// Asks the backing's session socket (250 ms) and then the home's deaths
// journal under a shared lease (250 ms). Called by the home-document merge on
// whichever thread reads a home's state; keeps nothing between calls.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kel::fork_evidence {

enum class Verdict : std::uint8_t {
  live = 0,      // the session socket answered
  ended = 1,     // a death is journaled no earlier than the slot's reservation
  unproven = 2,  // neither could be established
};

inline constexpr std::uint64_t kProbeBudgetMs = 250;

// Only OutOfMemory fails; every other obstacle is `unproven`.
Result<Verdict> observe(std::string_view home, std::string_view backing_id, std::int64_t reserved_at_ms);

}  // namespace kel::fork_evidence
