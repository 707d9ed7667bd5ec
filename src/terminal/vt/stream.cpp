// The parts of the VT stream that do not depend on its handler: the UTF-8
// decoder of split code points and the stream's log lines.
#include "terminal/vt/stream.h"

#include <fmt/format.h>

namespace kel::terminal::stream {

const Action detail::kBlankAction{};

// Takes one byte and keeps the partial code point between calls, with need_ counting the
// continuation bytes still due. E2 82 AC returns pending twice, then 0x20AC, as acc_ goes 2, 130,
// 8364.
UTF8Decoder::Step UTF8Decoder::next(std::uint8_t b) {
  using K = Step::Kind;
  if (need_ == 0) {
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b < 0x80) return {K::code_point, b};
    // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 upwards would exceed U+10FFFF, so
    // those fall through to rejection.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      acc_ = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      acc_ = b & 0x0Fu;
      // Narrowed bounds for the next byte keep out overlong forms (after E0 and F0), surrogates
      // (after ED) and values above U+10FFFF (after F4).
      if (b == 0xE0) lo_ = 0xA0;
      if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      acc_ = b & 0x07u;
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      // No retry, because this byte was already read as a lead; feeding it again would loop
      // forever.
      return {K::rejected, 0, false};
    }
    return {K::pending};
  }
  // The offending byte may itself start a character, so the decoder goes idle and asks for it
  // again: E2 41 gives one rejection, then "A" on the retry.
  if (b < lo_ || b > hi_) {
    need_ = 0;
    return {K::rejected, 0, true};
  }
  // Only the first continuation byte has special bounds.
  lo_ = 0x80;
  hi_ = 0xBF;
  acc_ = (acc_ << 6) | (b & 0x3Fu);
  if (--need_ == 0) return {K::code_point, acc_};
  return {K::pending};
}

namespace {
struct ShapeName {
  std::string_view name;
  MouseShape shape;
};
using M = MouseShape;
constexpr ShapeName kShapeNames[] = {
    {"default", M::default_}, {"context-menu", M::context_menu}, {"help", M::help},
    {"pointer", M::pointer}, {"progress", M::progress}, {"wait", M::wait}, {"cell", M::cell},
    {"crosshair", M::crosshair}, {"text", M::text}, {"vertical-text", M::vertical_text},
    {"alias", M::alias}, {"copy", M::copy}, {"move", M::move}, {"no-drop", M::no_drop},
    {"not-allowed", M::not_allowed}, {"grab", M::grab}, {"grabbing", M::grabbing},
    {"all-scroll", M::all_scroll}, {"col-resize", M::col_resize}, {"row-resize", M::row_resize},
    {"n-resize", M::n_resize}, {"e-resize", M::e_resize}, {"s-resize", M::s_resize},
    {"w-resize", M::w_resize}, {"ne-resize", M::ne_resize}, {"nw-resize", M::nw_resize},
    {"se-resize", M::se_resize}, {"sw-resize", M::sw_resize}, {"ew-resize", M::ew_resize},
    {"ns-resize", M::ns_resize}, {"nesw-resize", M::nesw_resize}, {"nwse-resize", M::nwse_resize},
    {"zoom-in", M::zoom_in}, {"zoom-out", M::zoom_out},
    // aliases
    {"left_ptr", M::default_}, {"question_arrow", M::help}, {"hand", M::pointer},
    {"left_ptr_watch", M::progress}, {"watch", M::wait}, {"cross", M::crosshair},
    {"xterm", M::text}, {"dnd-link", M::alias}, {"dnd-copy", M::copy}, {"dnd-move", M::move},
    {"dnd-no-drop", M::no_drop}, {"crossed_circle", M::not_allowed}, {"hand1", M::grab},
    {"fleur", M::all_scroll}, {"top_side", M::n_resize}, {"right_side", M::e_resize},
    {"bottom_side", M::s_resize}, {"left_side", M::w_resize}, {"top_right_corner", M::ne_resize},
    {"top_left_corner", M::nw_resize}, {"bottom_right_corner", M::se_resize},
    {"bottom_left_corner", M::sw_resize},
};
}  // namespace

std::optional<MouseShape> mouseShapeFromName(std::string_view name) {
  // Shortest and longest names in the table are 4 ("help") and 19 ("bottom_right_corner")
  // characters. A new name outside that range would not be found until these limits change.
  if (name.size() < 4 || name.size() > 19) return std::nullopt;
  for (const auto& s : kShapeNames) {
    if (s.name == name) return s.shape;
  }
  return std::nullopt;
}

namespace detail {
// A rejected byte fails at once; text cut off in mid-character fails through the idle check at the
// end. Empty text is valid.
bool validUtf8(std::string_view text) {
  UTF8Decoder d;
  for (char ch : text) {
    if (d.next(static_cast<std::uint8_t>(ch)).kind == UTF8Decoder::Step::Kind::rejected) return false;
  }
  return d.idle();
}

namespace {
// The view borrows the buffer and must not outlive it.
std::string_view view(const fmt::memory_buffer& b) { return {b.data(), b.size()}; }
}  // namespace

void logEsc(std::string_view what, const Parser::Action::ESC& esc) {
  std::string_view inter(reinterpret_cast<const char*>(esc.intermediates_ptr), esc.intermediates_len);
  parser_log::warn("stream", "{}ESC {} {}", what, inter, static_cast<char>(esc.final));
}

void logCsi(std::string_view what, const Parser::Action::CSI& csi) {
  fmt::memory_buffer b;
  formatCsi(b, csi);
  parser_log::warn("stream", "{}{}", what, view(b));
}

void logCsiIntermediates(std::string_view what, const Parser::Action::CSI& csi) {
  std::string_view inter(reinterpret_cast<const char*>(csi.intermediates_ptr), csi.intermediates_len);
  parser_log::warn("stream", "{}{}", what, inter);
}

// Goes through logCsi, so the line appears under "stream" rather than the parser's own "parser"
// scope.
void logCsiSeparators(const Parser::Action::CSI& csi) {
  logCsi("CSI colon or mixed separators only allowed for 'm' command, got: ", csi);
}

// Bytes are printed as decimal numbers, so an intermediate "(" appears as "{ 40 }".
void logCharsetIntermediates(std::span<const std::uint8_t> intermediates) {
  fmt::memory_buffer b;
  auto it = std::back_inserter(b);
  fmt::format_to(it, "{{ ");
  for (std::size_t i = 0; i < intermediates.size(); ++i) {
    fmt::format_to(it, "{}{}", i == 0 ? "" : ", ", intermediates[i]);
  }
  fmt::format_to(it, " }}");
  parser_log::warn("stream", "invalid charset intermediate: {}", view(b));
}

// Subtracting 0x40 gives the final byte of the equivalent two-byte escape: 0x84 becomes 0x44,
// logged as "ESC D".
void logC1(std::uint8_t c) {
  parser_log::info("stream", "executing C1 0x{:x} as ESC {}", c, static_cast<char>(c - 0x40));
}
}  // namespace detail

}  // namespace kel::terminal::stream
