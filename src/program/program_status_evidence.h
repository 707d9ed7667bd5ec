// What the daemon's session roster says of a surface key (a shell's backing
// id) before program status is believed, kept or served for it: the live
// materialized shell, a slot reserved but not materialized yet, a backing
// that has provably ended, or nothing certain.
//
// An index is built from one roster state and never changed afterwards; the
// roster store builds one per committed state and swaps it in with the state
// under its snapshot lock, so a verdict always describes the state readers
// see under the same lock. Lookups are binary searches and at most one
// lineage resolution over a one-slot view of the roster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "state/session_state.h"

namespace kel::program_status_evidence {

enum class Verdict : std::uint8_t { materialized = 0, reserved = 1, retired = 2, indeterminate = 3 };

// The longest backing id and handle an index keeps.
inline constexpr std::size_t kKeyMax = 44;
inline constexpr std::size_t kHandleMax = 21;

class Index {
 public:
  // One per roster shell slot whose backing id parses.
  struct Slot {
    std::uint64_t ordinal = 0;
    std::uint64_t generation = 0;
    std::size_t source_index = 0;  // position in the roster's shell_slots
    std::optional<std::uint64_t> root;
    std::string key;
    std::string handle;  // empty unless it is the backing id's handle part
    std::optional<std::string> predecessor;  // kept only when it parses
    bool materialized = false;
    bool gone = false;  // gone_proven_backing names this very backing
    bool has_predecessor = false;
  };
  // One per completed removal: generations start..end of the ordinal, and
  // the largest end among it and the removals of the ordinal before it.
  struct Removal {
    std::uint64_t ordinal = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t prefix_end = 0;
  };

  Index() = default;
  // Errors: ProgramTextTooLong (a backing id or handle over its limit).
  static Result<Index> init(const session_state::SessionState& state);

  Verdict lookup(std::string_view key) const;

  // The slots of one handle ordinal, in generation order.
  std::pair<std::vector<Slot>::const_iterator, std::vector<Slot>::const_iterator> range(
      std::uint64_t ordinal) const;

 private:
  std::vector<Slot> slots_;
  std::vector<Removal> removals_;
};

}  // namespace kel::program_status_evidence
