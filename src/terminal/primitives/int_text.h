// Integer fields of the APC protocols (kitty graphics control values, glyph
// options, history-transfer headers) share one reading: decimal or
// hexadecimal digits, "_" allowed between digits (never first or last), and,
// where the field allows it, one leading "+" or "-". An unsigned field takes
// "-0" as 0 and refuses any other negative value. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kel::terminal::apc::int_text {

struct Form {
  unsigned radix = 10;
  bool sign = true;  // a leading "+" or "-" is accepted
};

// An unsigned value of at most `max`; InvalidCharacter or Overflow.
Result<std::uint64_t> parseUnsigned(std::string_view text, std::uint64_t max, Form form = {});

// A signed 32-bit value; InvalidCharacter or Overflow.
Result<std::int32_t> parseI32(std::string_view text);

}  // namespace kel::terminal::apc::int_text
