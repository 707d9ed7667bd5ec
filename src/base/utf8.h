// UTF-8: a code point written as its bytes, and a character read back. The
// one encoder and the one decoder of the tree: every JSON reader that turns a
// \u escape into bytes, the page formatter and the strict readers encode
// here; the strict JSON reader, the TOML reader, the log and title
// sanitizers, the history readers and the terminal's validity checks decode
// here, one character at a time, refusing overlong forms, surrogates, values
// above U+10FFFF and cut sequences alike. Decoding with a named error per
// fault stays in text_sanitize; the VT stream's byte-at-a-time decoder and
// the vector decoder (which replace a maximal subpart) keep forms of their
// own. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The length of the character a valid sequence starting with `lead` has: 1
// for ASCII, 2 to 4 for a byte that can lead one (C2 to F4), 0 for a
// continuation byte or a byte no valid sequence starts with.
constexpr std::size_t leadLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead <= 0xDF) return 2;
  if (lead <= 0xEF) return 3;
  if (lead <= 0xF4) return 4;
  return 0;
}

// One character: its code point and the number of bytes it took.
struct Decoded {
  std::uint32_t cp = 0;
  std::size_t len = 0;
};

// The character at text[i] (i below s.size()), ASCII included; nothing when
// the bytes there start no valid character (as sequenceAt judges). What to
// do with a refused byte is the caller's: most skip or replace that one byte
// and read on from the next.
std::optional<Decoded> decodeAt(std::string_view s, std::size_t i);

// Whether the whole text is valid UTF-8.
bool isValid(std::string_view s);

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
