// Shell identifiers: handles ("s" + durable ordinal, e.g. s3) and backing ids
// (a handle + ".g" + home-wide generation, e.g. s3.g7), their order, and the
// one gate every id passes before it becomes part of a path.
//
// Pure functions over caller text; nothing here allocates (except the owned
// ShellIdentity record), touches files or keeps state, so any thread of any
// process may call them. Results are views into the text that was parsed.
// Text without "." that is not a handle (a plain name) is its own handle and
// its own backing id. A user's target may carry a scope before the first "/";
// only unscopedHandle strips it, every other function takes unscoped text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// Whether a claimed handle and a backing id name the same shell: the handle
// of the backing id (by handleForBackingId) equals `handle` byte for byte.
// InvalidShellIdentity otherwise.
Result<void> validateSemanticIdentity(std::string_view handle, std::string_view backing_id);

// The ordinal of a handle, or of the handle part of a backing id.
std::optional<std::uint64_t> publicShellOrdinal(std::string_view text);

// The generation of a backing id; 0 for any other text.
std::uint64_t backingGenerationSortKey(std::string_view text);

// The index of a session-tree shell name: `prefix` followed by an unsigned
// 32-bit decimal (optional "+", "-" only for zero, "_" between digits).
std::optional<std::uint32_t> parseShellIndex(std::string_view prefix, std::string_view text);

// A handle, a backing id, or a session-tree name under `prefix`.
bool isReconcilableShellId(std::string_view id, std::string_view prefix);

// The order of shell names: names without a public ordinal first (by their
// index under `prefix`, then bytes), then by ordinal, a handle before its
// backing ids, backing ids by generation, then bytes. A strict weak order.
bool shellIdentityLessThan(std::string_view prefix, std::string_view a, std::string_view b);

// The gate for ids that become file names (session sockets, state
// directories, kill receipts, snapshot folders): the id itself when it is
// not empty, not "." or "..", and holds no "/" and no NUL byte;
// InvalidShellIdentity otherwise. Scoped text must be unscoped first: a
// scope never reaches a path.
Result<std::string_view> pathComponent(std::string_view id);

// The identity of one shell as slot operations hand it to the daemon when a
// shell is created or resurrected. Owns its strings.
struct ShellIdentity {
  std::string handle;
  std::string backing_id;
  std::optional<std::string> release_token;
  std::optional<std::string> creation_epoch;  // absent when minted, set on resurrection
  std::optional<std::string> cwd;
  bool adopted = false;
};

}  // namespace kel::shell_identity
