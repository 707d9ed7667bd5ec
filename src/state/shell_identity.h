// Shell identifiers: handles ("s" + durable ordinal, e.g. s3) and backing ids
// (a handle + ".g" + home-wide generation, e.g. s3.g7).
//
// Pure parsing functions over caller text; nothing here allocates, touches
// files or keeps state, so any thread of any process may call them. Results
// are views into the text that was parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::shell_identity {

struct SplitBackingId {
  std::string_view handle;  // the handle part, a view into the parsed text
  std::uint64_t handle_ordinal = 0;
  std::uint64_t generation = 0;  // at least 1
};

// The parts of a backing id; none for any other text (never an error).
std::optional<SplitBackingId> parseSplitBackingId(std::string_view text);

// The generation after the first "."; none when the text carries none.
std::optional<std::uint64_t> parseBackingGeneration(std::string_view text);

// The ordinal of a handle (s0, s1, ...); none for any other text.
std::optional<std::uint64_t> parseDurableShellOrdinal(std::string_view text);

// The handle of a backing id; text without "." is its own handle; text with a
// "." that is not a backing id is InvalidShellIdentity.
Result<std::string_view> handleForBackingId(std::string_view text);

// The text after the first "/", or the whole text.
std::string_view unscopedHandle(std::string_view text);

}  // namespace kel::shell_identity
