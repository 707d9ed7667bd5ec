// UTF-8: a code point written as its bytes, and the length of a valid
// sequence read back. The one encoder of the tree; every JSON reader that
// turns a \u escape into bytes, the page formatter and the strict readers
// call it. Decoding with a named error per fault stays in text_sanitize.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::utf8 {

inline constexpr std::size_t kSequenceMax = 4;

// The 1 to 4 bytes of `cp` at out[0..]; their number. Takes any value below
// 2^21 as it comes (a lone surrogate becomes its three bytes): a caller that
// must write only scalar values replaces the others first.
constexpr std::size_t encode(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

inline void append(std::string& out, std::uint32_t cp) {
  char bytes[kSequenceMax];
  out.append(bytes, encode(cp, bytes));
}

// The length (2 to 4) of the valid multi-byte sequence that starts at
// text[i]: no overlong form, surrogate or value above U+10FFFF. 0 for an
// ASCII byte, a stray or truncated sequence, or any invalid one.
constexpr std::size_t sequenceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  const std::size_t left = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The cut at or before `n` (at most s.size()) that falls between two
// characters: s.substr(0, cut) never ends inside a sequence.
constexpr std::size_t cutAtOrBefore(std::string_view s, std::size_t n) {
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The cut at or after `n` (at most s.size()) that falls between two
// characters: s.substr(cut) never starts inside a sequence.
constexpr std::size_t cutAtOrAfter(std::string_view s, std::size_t n) {
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace kel::utf8
