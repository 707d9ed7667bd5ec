/*
 * Converts a Style to its 16-byte form and back. encodeBuf lays three 4-byte colours side by side
 * and adds the attribute and underline bytes, leaving the last two at zero; parse reverses this
 * and names the first thing it refuses, while parseOrNull and decodeOrNull drop that error.
 */
#include "terminal/snapshot/style.h"

#include <algorithm>

#include "base/assert.h"

namespace kel::terminal::snapshot::style {

std::array<std::uint8_t, 4> encodeColorBuf(Color color) {
  // The engine's packed colour is the wire image: kind, then the index or
  // the three components.
  std::array<std::uint8_t, 4> b{};
  switch (color.tag()) {
    case Color::Tag::none: break;
    case Color::Tag::palette:
      b[0] = 1;
      // Index 5 gives 1, 5, 0, 0. Index 0 differs from no colour by the kind byte alone.
      b[1] = color.index();
      break;
    case Color::Tag::rgb:
      b = {2, color.r(), color.g(), color.b()};
      break;
    default: KEL_ASSERT(false && "colour tag outside the style encoding");
  }
  return b;
}

Encoded encodeBuf(const Style& s) {
  Encoded b{};
  const auto fg = encodeColorBuf(s.fg());
  const auto bg = encodeColorBuf(s.bg());
  const auto ul = encodeColorBuf(s.underlineColor());
  std::copy(fg.begin(), fg.end(), b.begin());
  std::copy(bg.begin(), bg.end(), b.begin() + 4);
  std::copy(ul.begin(), ul.end(), b.begin() + 8);
  b[12] = static_cast<std::uint8_t>(s.flags());
  const auto u = static_cast<std::uint8_t>(s.underline());
  KEL_ASSERT(u <= 5);
  b[13] = u;
  return b;
}

Result<void> encode(const Style& style, io::ByteWriter& out) { return out.write(encodeBuf(style)); }

Result<Color> parseColor(std::span<const std::uint8_t, 4> b) {
  switch (b[0]) {
    case 0:
      // Unused bytes must be zero, so a colour has exactly one accepted encoding: 1, 5, 0, 9 is
      // refused.
      if (b[1] != 0 || b[2] != 0 || b[3] != 0) return fail(Error::InvalidColor);
      return Color::none();
    case 1:
      if (b[2] != 0 || b[3] != 0) return fail(Error::InvalidColor);
      return Color::palette(b[1]);
    case 2: return Color::rgb(b[1], b[2], b[3]);
    default: return fail(Error::InvalidColorKind);
  }
}

Result<Style> parse(std::span<const std::uint8_t, kLen> b) {
  Style s;
  s.setFg(KEL_TRY(parseColor(b.subspan<0, 4>())));
  s.setBg(KEL_TRY(parseColor(b.subspan<4, 4>())));
  s.setUnderlineColor(KEL_TRY(parseColor(b.subspan<8, 4>())));
  // The order picks the error: 8 and above sets bits outside the three-bit field, while 6 and 7
  // fit the field but name no underline.
  if (b[13] > 7) return fail(Error::InvalidFlags);
  if (b[13] > 5) return fail(Error::InvalidUnderline);
  if (b[14] != 0 || b[15] != 0) return fail(Error::InvalidReserved);
  for (unsigned bit = 0; bit < 8; ++bit) {
    if (b[12] & (1u << bit)) s.setFlag(static_cast<terminal::style::Flag>(1u << bit), true);
  }
  s.setUnderline(static_cast<terminal::style::Underline>(b[13]));
  return s;
}

std::optional<Style> parseOrNull(std::span<const std::uint8_t, kLen> bytes) {
  auto s = parse(bytes);
  if (!s) return std::nullopt;
  return *s;
}

Result<std::optional<Style>> decodeOrNull(io::ByteReader& in) {
  Encoded b;
  // All 16 bytes are consumed before parsing, so after a refusal the reader stands just past the
  // style; a short read is still an error.
  KEL_TRY_VOID(io::readExact(in, b));
  return parseOrNull(b);
}

}  // namespace kel::terminal::snapshot::style
