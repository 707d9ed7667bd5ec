// The system's standard reading of an unsigned decimal: what a numeric
// option, an environment override or a budget word means by a number.
// Called by the command line's option parsers, the SSH budgets and the
// attach caps in any process and thread; pure, no allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::decimal {
// An unsigned decimal read into `bits` (8, 16, 32 or 64) bits: optional
// leading "+", digits, underscores between digits (ignored, never first or
// last); a leading "-" only when every digit is zero. None for anything else,
// a value past the width included.
std::optional<std::uint64_t> readUnsigned(std::string_view text, unsigned bits);
}  // namespace kel::decimal
