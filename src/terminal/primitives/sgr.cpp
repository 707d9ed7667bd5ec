/*
 * Turns the parameters of one SGR list into changes to a pen, along two routes that must agree.
 * When the separator mask is non-zero, applyList pulls attributes from a Parser until it returns
 * none and hands each to apply; when it is zero, applyList decodes the same codes straight into
 * the pen without building attributes. The code table therefore exists twice, and a code added to
 * Parser::next and apply also belongs in applyList. The parser's moving state is the cursor idx_
 * and the flag started_, so one Parser serves one pass over one list.
 */
#include "terminal/primitives/sgr.h"

namespace kel::terminal::sgr {

namespace {
using Tag = Attribute::Tag;

Attribute tagOnly(Tag t) {
  Attribute a;
  a.tag = t;
  return a;
}
Attribute indexed(Tag t, unsigned i) {
  Attribute a;
  a.tag = t;
  a.index = static_cast<std::uint8_t>(i);
  return a;
}
Attribute underlined(style::Underline u) {
  Attribute a;
  a.tag = Tag::underline;
  a.underline = u;
  return a;
}
}  // namespace

// Counts the parameters joined by colons from i on, at least 1. The size test comes first, so a
// colon bit set after the last parameter adds nothing. For "4:3;1" only bit 0 is set: the test
// after index 0 succeeds, the one after index 1 fails, and the result is 2.
std::size_t Parser::groupLength(std::size_t i) const {
  std::size_t n = 1;
  while (i + n < params_.size() && colonAfter(i + n - 1)) ++n;
  return n;
}

// 38, 48 and 58: "5;i" picks a palette entry, "2;r;g;b" (or the colon forms
// "2:r:g:b" and "2:cs:r:g:b") a direct colour. Anything else consumes only
// the introducer; what follows is read as attributes of its own.
Attribute Parser::extendedColor(Tag palette_tag, Tag rgb_tag) {
  const std::size_t i = idx_;
  // At least 1, since next calls here only while idx_ is below the size. It counts the introducer
  // too, so 3 covers "38;5;i" and 5 covers "38;2;r;g;b".
  const std::size_t n = params_.size() - i;
  const bool colon = colonAfter(i);
  const std::size_t group = colon ? groupLength(i) : 1;
  if (n >= 3 && params_[i + 1] == 5) {
    idx_ += 3;
    // Only the low byte counts: 300 gives palette entry 44.
    return indexed(palette_tag, params_[i + 2] & 0xFFu);
  }
  if (n >= 5 && params_[i + 1] == 2) {
    std::size_t first = i + 2;
    std::size_t consumed = 5;
    if (colon) {
      // Six parameters mean a colour space sits at i + 2, so red starts one later. A group never
      // runs past the list, so first + 2 stays in range.
      if (group == 6) {
        first = i + 3;
        consumed = 6;
      } else if (group != 5) {
        // Skips the whole group, so that its components are not read as attributes.
        idx_ += group;
        return tagOnly(Tag::unknown);
      }
    }
    idx_ += consumed;
    Attribute a = tagOnly(rgb_tag);
    a.rgb = {static_cast<std::uint8_t>(params_[first]), static_cast<std::uint8_t>(params_[first + 1]),
             static_cast<std::uint8_t>(params_[first + 2])};
    return a;
  }
  // "38;1" ends here with the cursor on the 1, so the following call returns bold.
  idx_ += 1;
  return tagOnly(Tag::unknown);
}

std::optional<Attribute> Parser::next() {
  if (!started_) {
    started_ = true;
    // An empty list means a reset. started_ makes it come out once; the second call reaches the
    // end test and returns none.
    if (params_.empty()) return tagOnly(Tag::unset);
  }
  if (idx_ >= params_.size()) return std::nullopt;
  const std::uint16_t p = params_[idx_];
  if (colonAfter(idx_)) {
    const std::size_t group = groupLength(idx_);
    if (p == 4) {
      idx_ += group;
      if (group != 2) return tagOnly(Tag::unknown);
      // The cursor is already past the group, so idx_ - 1 is the sub-parameter: "4:3" gives curly,
      // "4:0" none, and a kind above 5 falls back to single.
      const std::uint16_t k = params_[idx_ - 1];
      return underlined(k <= 5 ? static_cast<style::Underline>(k) : style::Underline::single);
    }
    if (p != 38 && p != 48 && p != 58) {
      // A colon group on any other code is dropped whole: "1:31" sets neither bold nor red.
      idx_ += group;
      return tagOnly(Tag::unknown);
    }
  }
  // These come before the shared increment below because extendedColor needs idx_ on the
  // introducer and moves it itself.
  switch (p) {
    case 38: return extendedColor(Tag::_256_fg, Tag::direct_color_fg);
    case 48: return extendedColor(Tag::_256_bg, Tag::direct_color_bg);
    case 58: return extendedColor(Tag::_256_underline_color, Tag::underline_color);
    default: break;
  }
  ++idx_;
  switch (p) {
    case 0: return tagOnly(Tag::unset);
    case 1: return tagOnly(Tag::bold);
    case 2: return tagOnly(Tag::faint);
    case 3: return tagOnly(Tag::italic);
    case 4: return underlined(style::Underline::single);
    case 5: case 6: return tagOnly(Tag::blink);
    case 7: return tagOnly(Tag::inverse);
    case 8: return tagOnly(Tag::invisible);
    case 9: return tagOnly(Tag::strikethrough);
    case 21: return underlined(style::Underline::double_);
    case 22: return tagOnly(Tag::reset_bold);
    case 23: return tagOnly(Tag::reset_italic);
    case 24: return underlined(style::Underline::none);
    case 25: return tagOnly(Tag::reset_blink);
    case 27: return tagOnly(Tag::reset_inverse);
    case 28: return tagOnly(Tag::reset_invisible);
    case 29: return tagOnly(Tag::reset_strikethrough);
    case 39: return tagOnly(Tag::reset_fg);
    case 49: return tagOnly(Tag::reset_bg);
    case 53: return tagOnly(Tag::overline);
    case 55: return tagOnly(Tag::reset_overline);
    case 59: return tagOnly(Tag::reset_underline_color);
    default: break;
  }
  if (p >= 30 && p <= 37) return indexed(Tag::_8_fg, p - 30);
  if (p >= 40 && p <= 47) return indexed(Tag::_8_bg, p - 40);
  // Bright colours are palette entries 8 to 15: 91 gives 9.
  if (p >= 90 && p <= 97) return indexed(Tag::_8_bright_fg, p - 90 + 8);
  if (p >= 100 && p <= 107) return indexed(Tag::_8_bright_bg, p - 100 + 8);
  return tagOnly(Tag::unknown);
}

void apply(style::Style& pen, const Attribute& a) {
  using style::Color;
  const auto rgb = [&] { return Color::rgb(a.rgb.r, a.rgb.g, a.rgb.b); };
  switch (a.tag) {
    case Tag::unset: pen = {}; break;
    case Tag::unknown: break;
    case Tag::bold: pen.setFlag(style::kBold, true); break;
    // Code 22 is the one reset for both bold and faint, so both bits are cleared.
    case Tag::reset_bold:
      pen.setFlag(style::kBold, false);
      pen.setFlag(style::kFaint, false);
      break;
    case Tag::italic: pen.setFlag(style::kItalic, true); break;
    case Tag::reset_italic: pen.setFlag(style::kItalic, false); break;
    case Tag::faint: pen.setFlag(style::kFaint, true); break;
    case Tag::underline: pen.setUnderline(a.underline); break;
    case Tag::underline_color: pen.setUnderlineColor(rgb()); break;
    case Tag::_256_underline_color: pen.setUnderlineColor(Color::palette(a.index)); break;
    case Tag::reset_underline_color: pen.setUnderlineColor(Color::none()); break;
    case Tag::overline: pen.setFlag(style::kOverline, true); break;
    case Tag::reset_overline: pen.setFlag(style::kOverline, false); break;
    case Tag::blink: pen.setFlag(style::kBlink, true); break;
    case Tag::reset_blink: pen.setFlag(style::kBlink, false); break;
    case Tag::inverse: pen.setFlag(style::kInverse, true); break;
    case Tag::reset_inverse: pen.setFlag(style::kInverse, false); break;
    case Tag::invisible: pen.setFlag(style::kInvisible, true); break;
    case Tag::reset_invisible: pen.setFlag(style::kInvisible, false); break;
    case Tag::strikethrough: pen.setFlag(style::kStrikethrough, true); break;
    case Tag::reset_strikethrough: pen.setFlag(style::kStrikethrough, false); break;
    case Tag::direct_color_fg: pen.setFg(rgb()); break;
    case Tag::direct_color_bg: pen.setBg(rgb()); break;
    // The index already carries the offset of 8 for bright names, so the three forms share one
    // palette call.
    case Tag::_8_fg: case Tag::_8_bright_fg: case Tag::_256_fg:
      pen.setFg(Color::palette(a.index));
      break;
    case Tag::_8_bg: case Tag::_8_bright_bg: case Tag::_256_bg:
      pen.setBg(Color::palette(a.index));
      break;
    case Tag::reset_fg: pen.setFg(Color::none()); break;
    case Tag::reset_bg: pen.setBg(Color::none()); break;
  }
}

void applyList(style::Style& pen, std::span<const std::uint16_t> params, std::uint32_t params_sep) {
  if (params_sep != 0) {
    Parser p(params, params_sep);
    while (auto a = p.next()) apply(pen, *a);
    return;
  }
  using style::Color;
  const std::size_t n = params.size();
  if (n == 0) {
    pen = {};
    return;
  }
  // No increment in the header: each path moves i by what it consumed. With "1;38;5;9;4", i goes
  // 0, 1, 4, 5, giving bold, foreground palette 9 and single underline.
  for (std::size_t i = 0; i < n;) {
    const std::uint16_t p = params[i];
    // 38, 48 and 58 without colons: "5;i" or "2;r;g;b", else the introducer alone.
    if (p == 38 || p == 48 || p == 58) {
      std::optional<Color> c;
      // i is below n, so n - i cannot wrap, and testing it first keeps the reads up to i + 2 or i
      // + 4 inside the list.
      if (n - i >= 3 && params[i + 1] == 5) {
        c = Color::palette(static_cast<std::uint8_t>(params[i + 2] & 0xFFu));
        i += 3;
      } else if (n - i >= 5 && params[i + 1] == 2) {
        c = Color::rgb(static_cast<std::uint8_t>(params[i + 2]), static_cast<std::uint8_t>(params[i + 3]),
                       static_cast<std::uint8_t>(params[i + 4]));
        i += 5;
      } else {
        // c is still empty here, so this path must skip the dereference below.
        i += 1;
        continue;
      }
      if (p == 38) pen.setFg(*c);
      else if (p == 48) pen.setBg(*c);
      else pen.setUnderlineColor(*c);
      continue;
    }
    ++i;
    switch (p) {
      case 0: pen = {}; break;
      case 1: pen.setFlag(style::kBold, true); break;
      case 2: pen.setFlag(style::kFaint, true); break;
      case 3: pen.setFlag(style::kItalic, true); break;
      case 4: pen.setUnderline(style::Underline::single); break;
      case 5: case 6: pen.setFlag(style::kBlink, true); break;
      case 7: pen.setFlag(style::kInverse, true); break;
      case 8: pen.setFlag(style::kInvisible, true); break;
      case 9: pen.setFlag(style::kStrikethrough, true); break;
      case 21: pen.setUnderline(style::Underline::double_); break;
      case 22:
        pen.setFlag(style::kBold, false);
        pen.setFlag(style::kFaint, false);
        break;
      case 23: pen.setFlag(style::kItalic, false); break;
      case 24: pen.setUnderline(style::Underline::none); break;
      case 25: pen.setFlag(style::kBlink, false); break;
      case 27: pen.setFlag(style::kInverse, false); break;
      case 28: pen.setFlag(style::kInvisible, false); break;
      case 29: pen.setFlag(style::kStrikethrough, false); break;
      case 39: pen.setFg(Color::none()); break;
      case 49: pen.setBg(Color::none()); break;
      case 53: pen.setFlag(style::kOverline, true); break;
      case 55: pen.setFlag(style::kOverline, false); break;
      case 59: pen.setUnderlineColor(Color::none()); break;
      default:
        // Codes outside these ranges leave the pen as it is.
        if (p >= 30 && p <= 37) pen.setFg(Color::palette(static_cast<std::uint8_t>(p - 30)));
        else if (p >= 40 && p <= 47) pen.setBg(Color::palette(static_cast<std::uint8_t>(p - 40)));
        else if (p >= 90 && p <= 97) pen.setFg(Color::palette(static_cast<std::uint8_t>(p - 90 + 8)));
        else if (p >= 100 && p <= 107) pen.setBg(Color::palette(static_cast<std::uint8_t>(p - 100 + 8)));
        break;
    }
  }
}

}  // namespace kel::terminal::sgr
