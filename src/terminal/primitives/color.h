// Colour values a terminal holds (palette, dynamic colours) and the colour
// syntaxes programs write in colour requests: X11 names, bare hex, "#" hex
// of one to four digits per component, "rgb:" and "rgbi:". Also the 16-bit
// "rgb:" form used in colour replies. Pure functions, no allocation; used by
// the OSC colour parsers and the stream handler on the terminal's thread.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::terminal::color {

struct RGB {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  friend constexpr bool operator==(const RGB&, const RGB&) = default;

  // Every failure is Error::InvalidFormat.
  static Result<RGB> parse(std::string_view text);
  static Result<std::uint8_t> fromHex(std::string_view text);
  static Result<std::uint8_t> fromIntensity(std::string_view text);

  // Appends "rgb:rrrr/gggg/bbbb" (each component times 257, lower-case hex).
  static void encodeRgb16(RGB rgb, std::string& out);
};

// A colour set by a program (override) over the creator's default.
struct DynamicRGB {
  std::optional<RGB> override_;
  std::optional<RGB> default_;
  std::optional<RGB> get() const { return override_ ? override_ : default_; }
};

// The built-in 256-colour palette: the 16 xterm colours, the 6x6x6 colour
// cube and the 24-step grey ramp.
constexpr std::array<RGB, 256> makeDefaultPalette() {
  constexpr std::uint32_t kBase[16] = {0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd,
                                       0x00cdcd, 0xe5e5e5, 0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00,
                                       0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff};
  constexpr std::uint8_t kCube[6] = {0, 95, 135, 175, 215, 255};
  std::array<RGB, 256> p{};
  for (int i = 0; i < 16; ++i) {
    p[i] = RGB{static_cast<std::uint8_t>(kBase[i] >> 16), static_cast<std::uint8_t>(kBase[i] >> 8),
               static_cast<std::uint8_t>(kBase[i])};
  }
  for (int i = 0; i < 216; ++i) p[16 + i] = RGB{kCube[i / 36], kCube[(i / 6) % 6], kCube[i % 6]};
  for (int i = 0; i < 24; ++i) {
    const auto v = static_cast<std::uint8_t>(8 + 10 * i);
    p[232 + i] = RGB{v, v, v};
  }
  return p;
}
inline constexpr std::array<RGB, 256> kDefaultPalette = makeDefaultPalette();

struct DynamicPalette {
  const std::array<RGB, 256>* original = &kDefaultPalette;
  std::bitset<256> mask;  // entries changed by a program
  std::array<RGB, 256> current = kDefaultPalette;
};

// xterm dynamic colour numbers.
enum class Dynamic : std::uint8_t {
  foreground = 10,
  background = 11,
  cursor = 12,
  pointer_foreground = 13,
  pointer_background = 14,
  tektronix_foreground = 15,
  tektronix_background = 16,
  highlight_background = 17,
  tektronix_cursor = 18,
  highlight_foreground = 19,
};

enum class Special : std::uint8_t { bold = 0, underline = 1, blink = 2, reverse = 3, italic = 4 };

// The X11 colour name table lookup (ASCII case ignored, blanks significant).
std::optional<RGB> lookupName(std::string_view name);

}  // namespace kel::terminal::color
