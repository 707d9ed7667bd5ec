// Style output: one cell style as the bytes that select it, a run of SGR
// sequences for VT output or CSS declarations for HTML output. Used by the
// page formatter at every style change and by the screen formatter for the
// cursor's pen. Pure functions of the style and an optional palette table;
// any thread, no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "terminal/primitives/color.h"
#include "terminal/format/formatter_writer.h"
#include "terminal/primitives/style.h"

namespace kel::terminal::style {

using Palette = std::array<color::RGB, 256>;

// Writes "\033[0m" and then one SGR per flag, the underline kind and the
// three colours, assembled in a fixed buffer and written in one piece.
struct VTFormatter {
  const Style* style = nullptr;
  const Palette* palette = nullptr;  // palette colours as RGB when present

  static constexpr std::size_t kBufferSize = 128;

  Result<void> format(formatter::Writer& w) const;
  // Appends one colour (prefix 38, 48 or 58); returns the bytes appended.
  static std::size_t appendColor(const Palette* palette, char* buf, unsigned prefix, Color c);
  static std::size_t appendColorRgb(char* buf, unsigned prefix, color::RGB rgb);
};

// Writes CSS declarations ("color: …;" and so on) with no separators of its own.
struct HtmlFormatter {
  const Style* style = nullptr;
  const Palette* palette = nullptr;

  Result<void> format(formatter::Writer& w) const;
  static Result<void> formatColor(const Palette* palette, formatter::Writer& w,
                                  std::string_view property, Color c);
  // "rgb(R, G, B)" into a 32-byte buffer; returns its length.
  static std::size_t formatColorRgb(char (&buf)[32], color::RGB rgb);
};

// Decimal without leading zeros (at most 20 digits), through a table of digit pairs;
// returns the digits written.
std::size_t appendDecimal(char* buf, std::uint64_t v);

}  // namespace kel::terminal::style
