// The parts of the VT stream that do not depend on its handler: the UTF-8
// decoder of split code points and the stream's log lines.
#include "terminal/stream.h"

#include <fmt/format.h>

namespace kel::terminal::stream {

// Carries one code point across calls: need_ counts the continuation bytes still due, acc_ gathers
// the bits, and lo_ and hi_ bound the next byte. For E2 82 AC, acc_ goes from 0x2 to 0x82 to
// 0x20AC, and the last step returns it.
UTF8Decoder::Step UTF8Decoder::next(std::uint8_t b) {
  using K = Step::Kind;
  if (need_ == 0) {
    // A rejected sequence leaves its narrowed bounds behind, so each new lead starts from the full
    // range.
    lo_ = 0x80;
    hi_ = 0xBF;
    if (b < 0x80) return {K::code_point, b};
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      acc_ = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      acc_ = b & 0x0Fu;
      // After E0 a lower second byte would be overlong; after ED a higher one would encode a
      // surrogate.
      if (b == 0xE0) lo_ = 0xA0;
      if (b == 0xED) hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      acc_ = b & 0x07u;
      // The same for four bytes: F0 must reach U+10000 and F4 must stop at U+10FFFF.
      if (b == 0xF0) lo_ = 0x90;
      if (b == 0xF4) hi_ = 0x8F;
    } else {
      return {K::rejected, 0, false};
    }
    return {K::pending};
  }
  // The true flag marks a byte that broke an open sequence, unlike the stray byte rejected above.
  if (b < lo_ || b > hi_) {
    need_ = 0;
    return {K::rejected, 0, true};
  }
  // Only the second byte has narrowed bounds.
  lo_ = 0x80;
  hi_ = 0xBF;
  acc_ = (acc_ << 6) | (b & 0x3Fu);
  if (--need_ == 0) return {K::code_point, acc_};
  return {K::pending};
}

namespace detail {
namespace {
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

void logCsiSeparators(const Parser::Action::CSI& csi) {
  logCsi("CSI colon or mixed separators only allowed for 'm' command, got: ", csi);
}

void logCharsetIntermediates(std::span<const std::uint8_t> intermediates) {
  fmt::memory_buffer b;
  auto it = std::back_inserter(b);
  // Doubled braces print as one, so the bytes 40 and 41 give "{ 40, 41 }".
  fmt::format_to(it, "{{ ");
  for (std::size_t i = 0; i < intermediates.size(); ++i) {
    fmt::format_to(it, "{}{}", i == 0 ? "" : ", ", intermediates[i]);
  }
  fmt::format_to(it, " }}");
  parser_log::warn("stream", "invalid charset intermediate: {}", view(b));
}

void logC1(std::uint8_t c) {
  // An eight-bit C1 control equals ESC plus the byte less 0x40: 0x9B is logged as ESC [.
  parser_log::info("stream", "executing C1 0x{:x} as ESC {}", c, static_cast<char>(c - 0x40));
}
}  // namespace detail

}  // namespace kel::terminal::stream
