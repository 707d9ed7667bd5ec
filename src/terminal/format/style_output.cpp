/*
 * Turns a cell style into SGR sequences or CSS declarations, with numbers written by a shared
 * decimal helper. The VT side gathers its bytes in a stack buffer and hands them to the writer in
 * one call. The HTML side writes piece by piece, so a writer that fails midway can leave part of a
 * declaration behind. In both, a palette table turns an indexed colour into RGB, and without one
 * the index itself is written.
 */
#include "terminal/format/style_output.h"

#include <cstring>
#include <string_view>

namespace kel::terminal::style {
namespace {

// The value v has its two digits at 2v and 2v + 1, so 42 is read from positions 84 and 85.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The caller must have room for s at buf; no terminator is added.
std::size_t put(char* buf, std::string_view s) {
  std::memcpy(buf, s.data(), s.size());
  return s.size();
}

color::RGB rgbOf(Color c) { return {c.r(), c.g(), c.b()}; }

}  // namespace

std::size_t appendDecimal(char* buf, std::uint64_t v) {
  char tmp[20];
  std::size_t n = sizeof tmp;
  // Digits fill tmp from the right, two for each division: 12345 stores 45 and then 23, which
  // leaves 1 for the step below.
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    tmp[--n] = kPairs[pair + 1];
    tmp[--n] = kPairs[pair];
  }
  // A pair is used only from 10 up, so it cannot start with a zero; a single digit is stored
  // otherwise, which also makes 0 come out as "0".
  if (v >= 10) {
    const auto pair = static_cast<std::size_t>(v) * 2;
    tmp[--n] = kPairs[pair + 1];
    tmp[--n] = kPairs[pair];
  } else {
    tmp[--n] = static_cast<char>('0' + v);
  }
  std::memcpy(buf, tmp + n, sizeof tmp - n);
  return sizeof tmp - n;
}

// Prefix 38 with 255, 0, 10 gives "\033[38;2;255;0;10m", and 19 bytes is the longest result for a
// two-digit prefix.
std::size_t VTFormatter::appendColorRgb(char* buf, unsigned prefix, color::RGB rgb) {
  std::size_t n = put(buf, "\033[");
  n += appendDecimal(buf + n, prefix);
  n += put(buf + n, ";2;");
  n += appendDecimal(buf + n, rgb.r);
  buf[n++] = ';';
  n += appendDecimal(buf + n, rgb.g);
  buf[n++] = ';';
  n += appendDecimal(buf + n, rgb.b);
  buf[n++] = 'm';
  return n;
}

std::size_t VTFormatter::appendColor(const Palette* palette, char* buf, unsigned prefix, Color c) {
  switch (c.tag()) {
    // Nothing needs to be written for an unset colour, because format begins with a reset that
    // restores the default.
    case Color::Tag::none:
      return 0;
    case Color::Tag::palette: {
      // With a table the colour no longer depends on the receiving terminal's palette. Without
      // one, index 9 and prefix 48 give "\033[48;5;9m".
      if (palette) return appendColorRgb(buf, prefix, (*palette)[c.index()]);
      std::size_t n = put(buf, "\033[");
      n += appendDecimal(buf + n, prefix);
      n += put(buf + n, ";5;");
      n += appendDecimal(buf + n, c.index());
      buf[n++] = 'm';
      return n;
    }
    case Color::Tag::rgb:
      return appendColorRgb(buf, prefix, rgbOf(c));
  }
  return 0;
}

Result<void> VTFormatter::format(formatter::Writer& w) const {
  // The longest output fits: 4 bytes of reset, 33 for all eight flags, 6 for the underline and
  // three colours of 19 make 100 of 128. A new sequence has to be added to this sum.
  char buf[kBufferSize];
  std::size_t n = put(buf, "\033[0m");
  const std::uint32_t f = style->flags();
  struct FlagSgr {
    std::uint32_t flag;
    std::string_view sgr;
  };
  static constexpr FlagSgr kFlags[] = {
      {kBold, "\033[1m"},      {kFaint, "\033[2m"},         {kItalic, "\033[3m"},
      {kBlink, "\033[5m"},     {kInverse, "\033[7m"},       {kInvisible, "\033[8m"},
      {kStrikethrough, "\033[9m"}, {kOverline, "\033[53m"},
  };
  for (const auto& e : kFlags)
    if (f & e.flag) n += put(buf + n, e.sgr);
  // The kind is a sub-parameter after a colon; with a semicolon, 4;3 would mean underline and
  // italic.
  switch (style->underline()) {
    case Underline::none: break;
    case Underline::single: n += put(buf + n, "\033[4m"); break;
    case Underline::double_: n += put(buf + n, "\033[4:2m"); break;
    case Underline::curly: n += put(buf + n, "\033[4:3m"); break;
    case Underline::dotted: n += put(buf + n, "\033[4:4m"); break;
    case Underline::dashed: n += put(buf + n, "\033[4:5m"); break;
  }
  n += appendColor(palette, buf + n, 38, style->fg());
  n += appendColor(palette, buf + n, 48, style->bg());
  n += appendColor(palette, buf + n, 58, style->underlineColor());
  return w.write({buf, n});
}

// The longest text, "rgb(255, 255, 255)", takes 18 of the 32 bytes.
std::size_t HtmlFormatter::formatColorRgb(char (&buf)[32], color::RGB rgb) {
  std::size_t n = put(buf, "rgb(");
  n += appendDecimal(buf + n, rgb.r);
  n += put(buf + n, ", ");
  n += appendDecimal(buf + n, rgb.g);
  n += put(buf + n, ", ");
  n += appendDecimal(buf + n, rgb.b);
  buf[n++] = ')';
  return n;
}

Result<void> HtmlFormatter::formatColor(const Palette* palette, formatter::Writer& w,
                                        std::string_view property, Color c) {
  char buf[32];
  std::size_t n = 0;
  switch (c.tag()) {
    case Color::Tag::none:
      return {};
    case Color::Tag::palette:
      // The colour is left to a CSS variable, such as var(--vt-palette-9), which
      // TerminalFormatter::writePalette defines for the document.
      if (!palette) {
        KEL_TRY_VOID(w.write(property));
        KEL_TRY_VOID(w.write(": var(--vt-palette-"));
        n = appendDecimal(buf, c.index());
        KEL_TRY_VOID(w.write({buf, n}));
        return w.write(");");
      }
      n = formatColorRgb(buf, (*palette)[c.index()]);
      break;
    case Color::Tag::rgb:
      n = formatColorRgb(buf, rgbOf(c));
      break;
  }
  KEL_TRY_VOID(w.write(property));
  KEL_TRY_VOID(w.write(": "));
  KEL_TRY_VOID(w.write({buf, n}));
  return w.write(";");
}

Result<void> HtmlFormatter::format(formatter::Writer& w) const {
  const Style& s = *style;
  KEL_TRY_VOID(formatColor(palette, w, "color", s.fg()));
  KEL_TRY_VOID(formatColor(palette, w, "background-color", s.bg()));
  KEL_TRY_VOID(formatColor(palette, w, "text-decoration-color", s.underlineColor()));
  const std::uint32_t f = s.flags();
  const bool underline = s.underline() != Underline::none;
  // All lines share one declaration, since a second text-decoration-line would replace the first.
  // Each value brings its own leading space, so underline with strikethrough gives
  // "text-decoration-line: underline line-through;".
  if (underline || (f & (kStrikethrough | kOverline | kBlink))) {
    KEL_TRY_VOID(w.write("text-decoration-line:"));
    if (underline) KEL_TRY_VOID(w.write(" underline"));
    if (f & kStrikethrough) KEL_TRY_VOID(w.write(" line-through"));
    if (f & kOverline) KEL_TRY_VOID(w.write(" overline"));
    if (f & kBlink) KEL_TRY_VOID(w.write(" blink"));
    KEL_TRY_VOID(w.write(";"));
  }
  switch (s.underline()) {
    case Underline::none: break;
    case Underline::single: KEL_TRY_VOID(w.write("text-decoration-style: solid;")); break;
    case Underline::double_: KEL_TRY_VOID(w.write("text-decoration-style: double;")); break;
    case Underline::curly: KEL_TRY_VOID(w.write("text-decoration-style: wavy;")); break;
    case Underline::dotted: KEL_TRY_VOID(w.write("text-decoration-style: dotted;")); break;
    case Underline::dashed: KEL_TRY_VOID(w.write("text-decoration-style: dashed;")); break;
  }
  if (f & kBold) KEL_TRY_VOID(w.write("font-weight: bold;"));
  if (f & kItalic) KEL_TRY_VOID(w.write("font-style: italic;"));
  if (f & kFaint) KEL_TRY_VOID(w.write("opacity: 0.5;"));
  if (f & kInvisible) KEL_TRY_VOID(w.write("visibility: hidden;"));
  if (f & kInverse) KEL_TRY_VOID(w.write("filter: invert(100%);"));
  return {};
}

}  // namespace kel::terminal::style
