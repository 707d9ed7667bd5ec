// A shell's labels: up to 32 KEY=VALUE tags kept in "kel-labels" in the
// backing's state directory, their syntax and wire form ("a=1,b=2": keys
// unique and sorted, no spaces, no line end), the atomic merge that the
// daemon's shell_label method runs, the parking of the file under
// ".kel-labels-parked-<backing>" while a resurrection hands a directory on,
// label filters and the JSON rendering used by listings.
//
// Only the daemon writes labels files (inside one state transaction); the
// readers keep no state and run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"

namespace kel::shell_labels {

inline constexpr std::size_t kMaxLabels = 32;
inline constexpr std::size_t kKeyMax = 64;
inline constexpr std::size_t kValueMax = 256;
inline constexpr std::size_t kReadMax = 65537;
inline constexpr std::string_view kFileName = "kel-labels";
inline constexpr std::string_view kParkedPrefix = ".kel-labels-parked-";
inline constexpr std::size_t kParkedNameMax = 274;

// Borrows from the text it was parsed from.
struct Pair {
  std::string_view key;
  std::string_view value;
};

bool isKeyByte(char c);
// EmptyKey, KeyTooLong, InvalidKey.
Result<void> validateKey(std::string_view key);
// ValueTooLong, InvalidValue (outside 0x21..0x7E, or a comma).
Result<void> validateValue(std::string_view value);
Result<void> validatePair(const Pair& pair);
// Split at the first '=': MalformedAssignment without one, then the key and
// value rules in that order.
Result<Pair> parseAssignment(std::string_view text);

// The pairs of a wire text, borrowing from it: MalformedWire for an empty
// segment or a repeated key, TooManyLabels for a 33rd pair.
Result<std::vector<Pair>> decodeWire(std::string_view wire);
// Pairs sorted by key, each validated again; MalformedWire for a key equal to
// the one before it.
Result<std::string> encodeWire(std::span<const Pair> pairs);

// Whether the labels hold the filter's key with exactly its value; a bad
// filter or no labels match nothing.
bool matches(std::string_view filter, std::optional<std::string_view> labels);

// The wire text in `state_dir`, line ends trimmed at both ends; none for a
// missing directory or file or an empty text; StreamTooLong above 65,537
// bytes.
name_refusal::Refused<std::optional<std::string>> read(std::string_view state_dir);
// Merges the assignments into the file (replacing values of present keys,
// appending others), refusing more than 32 pairs, and replaces the file
// atomically (0600). The directory is created 0700 when missing, and
// written through the handle it was opened by: a link or another account's
// directory at its name is refused, naming it. Nothing is changed on any
// failure.
name_refusal::Refused<void> set(std::string_view state_dir, std::span<const Pair> assignments);

// ".kel-labels-parked-" and the backing id; NoSpaceLeft above 274 bytes.
Result<std::string> parkedName(std::string_view backing_id);
// Renames one entry of the directory to another, replacing a target; a
// missing directory or source is nothing to do.
Result<void> renameWithin(std::string_view dir, std::string_view from, std::string_view to);
Result<void> park(std::string_view state_dir, std::string_view backing_id);
// Deletes the parked files of the directory but `kept` (empty keeps none).
void discardParkedExcept(std::string_view dir, std::string_view kept);

// The labels as a JSON object (first occurrence of a key wins, segments
// without '=' skipped); none for no labels or an empty text.
std::optional<std::string> labelsJsonAlloc(std::optional<std::string_view> wire);
// '"', the bytes escaped (\t \n \r \" \\, other controls and 0x7F as
// \u00xx), '"'; bytes from 0x80 unchanged.
void appendJsonString(std::string& out, std::string_view bytes);

}  // namespace kel::shell_labels
