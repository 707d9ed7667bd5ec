// Select Graphic Rendition: the parser that turns the parameters of one
// "CSI ... m" into attributes, and the pen update each attribute makes.
// Parameters separated by ":" form a colon group; only 4, 38, 48 and 58 take
// sub-parameters. Malformed or unknown parameters yield `unknown` and change
// nothing. Pure functions; used by the terminal's setAttributes on the thread
// that owns the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "terminal/primitives/color.h"
#include "terminal/primitives/style.h"

namespace kel::terminal::sgr {

struct Attribute {
  enum class Tag : std::uint8_t {
    unset = 0, unknown, bold, reset_bold, italic, reset_italic, faint, underline,
    underline_color, _256_underline_color, reset_underline_color, overline, reset_overline,
    blink, reset_blink, inverse, reset_inverse, invisible, reset_invisible, strikethrough,
    reset_strikethrough, direct_color_fg, direct_color_bg, _8_bg, _8_fg, reset_fg, reset_bg,
    _8_bright_bg, _8_bright_fg, _256_bg, _256_fg,
  };
  Tag tag = Tag::unset;
  style::Underline underline = style::Underline::none;  // underline
  color::RGB rgb;                                      // direct colours, underline_color
  std::uint8_t index = 0;                              // palette colours (and 8 / bright names)
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

class Parser {
 public:
  Parser(std::span<const std::uint16_t> params, std::uint32_t params_sep)
      : params_(params), sep_(params_sep) {}
  // The next attribute, or none when every parameter is consumed.
  std::optional<Attribute> next();

 private:
  bool colonAfter(std::size_t i) const { return i < 32 && (sep_ >> i & 1u) != 0; }
  std::size_t groupLength(std::size_t i) const;
  Attribute extendedColor(Attribute::Tag palette_tag, Attribute::Tag rgb_tag);

  std::span<const std::uint16_t> params_;
  std::uint32_t sep_;
  std::size_t idx_ = 0;
  bool started_ = false;
};

// Applies one attribute to the pen.
void apply(style::Style& pen, const Attribute& a);

// Any list: what applyAll does past its inline cases.
void applyList(style::Style& pen, std::span<const std::uint16_t> params, std::uint32_t params_sep);

// Applies every attribute of one "CSI ... m" to the pen: the same pen as
// applying each of Parser's attributes in turn. A list without colons (nearly
// every SGR a program writes) is decoded straight into the pen in one pass;
// the commonest lists, a reset ("" or "0"), bold and one 256-colour or
// direct colour, are decoded here in line.
inline void applyAll(style::Style& pen, std::span<const std::uint16_t> params,
                     std::uint32_t params_sep) {
  const std::size_t n = params.size();
  if (params_sep == 0) {
    if (n == 0) {
      pen = {};
      return;
    }
    const std::uint16_t p = params[0];
    if (n == 1 && p <= 1) {
      if (p == 0) pen = {};
      else pen.setFlag(style::kBold, true);
      return;
    }
    // "38;5;i", "48;5;i", "38;2;r;g;b" or "48;2;r;g;b": the colour goes
    // into its half of the colour word without a walk of the list.
    // 38 or 48 tested as one bit of a mask: which of the two comes is as
    // random as the output's colours, and a branch on each would mispredict
    // half the time.
    constexpr std::uint64_t kColorIntroducers = std::uint64_t{1} << 38 | std::uint64_t{1} << 48;
    if ((n == 3 || n == 5) && p < 64 && (kColorIntroducers >> p & 1) != 0 && params[1] == (n == 3 ? 5 : 2)) {
      const style::Color c =
          n == 3 ? style::Color::palette(static_cast<std::uint8_t>(params[2] & 0xFFu))
                 : style::Color::rgb(static_cast<std::uint8_t>(params[2]),
                                     static_cast<std::uint8_t>(params[3]),
                                     static_cast<std::uint8_t>(params[4]));
      pen.setFgOrBg(p == 48, c);
      return;
    }
  }
  applyList(pen, params, params_sep);
}

}  // namespace kel::terminal::sgr
