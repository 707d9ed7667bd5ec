// The system's standard reading of an unsigned decimal: what a numeric
// option, an environment override or a budget word means by a number.
// Called by the command line's option parsers, the SSH budgets and the
// attach caps in any process and thread; pure. Also its one writing of a
// 128-bit number (the nanosecond change times and stage references the SSH
// records carry).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::decimal {
// An unsigned decimal read into `bits` (8, 16, 32 or 64) bits: optional
// leading "+", digits, underscores between digits (ignored, never first or
// last); a leading "-" only when every digit is zero. None for anything else,
// a value past the width included.
std::optional<std::uint64_t> readUnsigned(std::string_view text, unsigned bits);

// Plain decimal digits, without leading zeros; "-" first for a negative value.
std::string text(unsigned __int128 v);
std::string text(__int128 v);
}  // namespace kel::decimal
