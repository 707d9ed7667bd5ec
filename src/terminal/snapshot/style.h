// The 16-byte style encoding that snapshot records embed for a cell's or the
// cursor's colours and attributes (page style tables, the cursor pen).
//
//   bytes  field
//   0-3    foreground colour   colour encoding below
//   4-7    background colour
//   8-11   underline colour
//   12     attributes          bit 0 bold, 1 italic, 2 faint, 3 blink,
//                              4 inverse, 5 invisible, 6 strikethrough,
//                              7 overline
//   13     underline style     bits 0-2: none 0, single 1, double 2, curly 3,
//                              dotted 4, dashed 5; bits 3-7 zero
//   14-15  reserved, zero
//
// Colour, 4 bytes: byte 0 kind (0 none, 1 palette, 2 rgb); palette: byte 1
// the index, bytes 2-3 zero; rgb: red, green, blue; none: all zero.
//
// parse refuses anything else with a named error; decodeOrNull turns a
// refusal into "no style", which callers apply as the default style.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "terminal/snapshot/io.h"
#include "terminal/primitives/style.h"

namespace kel::terminal::snapshot::style {

using terminal::style::Color;
using terminal::style::Style;

enum class ColorKind : std::uint8_t { none = 0, palette = 1, rgb = 2 };

inline constexpr std::size_t kLen = 16;
using Encoded = std::array<std::uint8_t, kLen>;

std::array<std::uint8_t, 4> encodeColorBuf(Color color);
Encoded encodeBuf(const Style& style);
Result<void> encode(const Style& style, io::ByteWriter& out);

Result<Color> parseColor(std::span<const std::uint8_t, 4> bytes);
Result<Style> parse(std::span<const std::uint8_t, kLen> bytes);
std::optional<Style> parseOrNull(std::span<const std::uint8_t, kLen> bytes);
// Reads 16 bytes (EndOfStream when short) and parses them; a refusal is no
// style rather than an error.
Result<std::optional<Style>> decodeOrNull(io::ByteReader& in);

}  // namespace kel::terminal::snapshot::style
