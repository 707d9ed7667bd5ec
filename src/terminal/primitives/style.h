// The pen: a cell's colours and attributes packed into two 64-bit words, and
// the hash context of the page-local style set. Word 0: foreground colour
// (bits 0-31), background colour (32-63). Word 1: underline colour (0-31),
// attribute flags (32-63: bold, italic, faint, blink, inverse, invisible,
// strikethrough, overline, then a 3-bit underline kind). A colour is 32 bits:
// byte 0 tag (none, palette, rgb), byte 1 palette index or red, byte 2 green,
// byte 3 blue. Written by SGR handling, read by rendering and reports.
#pragma once

#include <cstdint>

namespace kel::terminal::style {

struct Color {
  enum class Tag : std::uint8_t { none = 0, palette = 1, rgb = 2 };
  std::uint32_t bits = 0;

  static Color none() { return {}; }
  static Color palette(std::uint8_t idx) { return {std::uint32_t{1} | std::uint32_t{idx} << 8}; }
  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {std::uint32_t{2} | std::uint32_t{r} << 8 | std::uint32_t{g} << 16 |
            std::uint32_t{b} << 24};
  }
  Tag tag() const { return static_cast<Tag>(bits & 0xFF); }
  std::uint8_t index() const { return static_cast<std::uint8_t>(bits >> 8); }
  std::uint8_t r() const { return static_cast<std::uint8_t>(bits >> 8); }
  std::uint8_t g() const { return static_cast<std::uint8_t>(bits >> 16); }
  std::uint8_t b() const { return static_cast<std::uint8_t>(bits >> 24); }
  bool operator==(const Color&) const = default;
};

enum class Underline : std::uint8_t { none = 0, single = 1, double_ = 2, curly = 3, dotted = 4, dashed = 5 };

enum Flag : std::uint32_t {
  kBold = 1u << 0,
  kItalic = 1u << 1,
  kFaint = 1u << 2,
  kBlink = 1u << 3,
  kInverse = 1u << 4,
  kInvisible = 1u << 5,
  kStrikethrough = 1u << 6,
  kOverline = 1u << 7,
};

// Aligned like a 128-bit integer: set items are 32 bytes.
struct alignas(16) Style {
  std::uint64_t words[2] = {0, 0};

  Color fg() const { return {static_cast<std::uint32_t>(words[0])}; }
  Color bg() const { return {static_cast<std::uint32_t>(words[0] >> 32)}; }
  Color underlineColor() const { return {static_cast<std::uint32_t>(words[1])}; }
  std::uint32_t flags() const { return static_cast<std::uint32_t>(words[1] >> 32) & 0xFF; }
  Underline underline() const {
    return static_cast<Underline>((words[1] >> (32 + 8)) & 0x7);
  }

  void setFg(Color c) { words[0] = (words[0] & ~0xFFFFFFFFull) | c.bits; }
  void setBg(Color c) { words[0] = (words[0] & 0xFFFFFFFFull) | std::uint64_t{c.bits} << 32; }
  // The background when `bg`, else the foreground: one shift in place of a
  // branch on which half, where the caller reads `bg` from the input.
  void setFgOrBg(bool bg, Color c) {
    const unsigned shift = bg ? 32u : 0u;
    words[0] = (words[0] & ~(0xFFFFFFFFull << shift)) | std::uint64_t{c.bits} << shift;
  }
  void setUnderlineColor(Color c) { words[1] = (words[1] & ~0xFFFFFFFFull) | c.bits; }
  void setFlag(Flag f, bool on) {
    std::uint64_t bit = std::uint64_t{f} << 32;
    words[1] = on ? (words[1] | bit) : (words[1] & ~bit);
  }
  void setUnderline(Underline u) {
    words[1] = (words[1] & ~(0x7ull << 40)) | (std::uint64_t{static_cast<std::uint8_t>(u)} & 7) << 40;
  }
  bool isDefault() const { return words[0] == 0 && words[1] == 0; }
  bool eql(const Style& o) const { return words[0] == o.words[0] && words[1] == o.words[1]; }
  bool operator==(const Style& o) const { return eql(o); }
};
static_assert(sizeof(Style) == 16);

// The page-local style set's hash and equality.
struct Set {
  // Both words multiplied side by side, then one fold and one more multiply
  // (a short chain: the set's probe waits on it). The set takes its bucket
  // from the low bits and a check byte from the top eight.
  static std::uint64_t hash(const Style& s) {
    std::uint64_t x = s.words[0] * 0x9E3779B97F4A7C15ull ^ s.words[1] * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 32;
    x *= 0xBEA225F9EB34556Dull;
    x ^= x >> 29;
    return x;
  }
  bool eql(const Style& added, const Style& stored) const { return added.eql(stored); }
  void deleted(const Style&) const {}
};

}  // namespace kel::terminal::style
