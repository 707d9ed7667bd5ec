// Hexadecimal digits: the one digit table, bytes written as digits and digits
// read back as bytes. No other file holds a digit table or a digit decoder; a
// lint finds a second digit string.
// Used wherever bytes become text (digests, random file names, colour
// specifications, escapes in log lines). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The two lowercase digits of `b` at out[0] and out[1].
constexpr void writeByte(std::uint8_t b, char* out) {
  out[0] = kLowerDigits[b >> 4];
  out[1] = kLowerDigits[b & 0xF];
}

// The two uppercase digits of `b` at out[0] and out[1].
constexpr void writeByteUpper(std::uint8_t b, char* out) {
  out[0] = kUpperDigits[b >> 4];
  out[1] = kUpperDigits[b & 0xF];
}

// The value of one hex digit of either case, or -1.
constexpr int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of one lowercase hex digit, or -1 (for texts whose form admits
// only lowercase digits).
constexpr int lowerDigitValue(char c) {
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= '0' && c <= '9') return c - '0';
  return -1;
}

// Whether `c` is a lowercase hex digit.
constexpr bool isLowerDigit(char c) { return lowerDigitValue(c) >= 0; }

// Whether every byte of `text` is a lowercase hex digit. An empty text is;
// a form of a fixed length checks that length itself.
constexpr bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!isLowerDigit(c)) return false;
  }
  return true;
}

// The value of one uppercase hex digit, or -1.
constexpr int upperDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lowercase digits per byte of `bytes`, appended to `out`.
inline void appendLower(std::string& out, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  for (std::size_t i = 0; i < n; ++i) writeByte(p[i], out.data() + at + 2 * i);
}

// The lowercase text of `bytes`.
inline std::string lower(const void* bytes, std::size_t n) {
  std::string out;
  appendLower(out, bytes, n);
  return out;
}
inline std::string lower(std::string_view bytes) { return lower(bytes.data(), bytes.size()); }

// The byte written by the two digits at text[0], text[1] (either case), or
// nullopt when either is not a hex digit.
constexpr std::optional<std::uint8_t> readByte(const char* text) {
  const int hi = digitValue(text[0]);
  const int lo = digitValue(text[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi << 4 | lo);
}

// Decodes `text` (an even number of digits of either case, or lowercase only
// when `lowercase_only`) into exactly text.size() / 2 bytes at `out`; false
// on an odd length or any byte that is not a digit of the admitted case.
constexpr bool decode(std::string_view text, std::uint8_t* out, bool lowercase_only = false) {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = lowercase_only ? lowerDigitValue(text[i]) : digitValue(text[i]);
    const int lo = lowercase_only ? lowerDigitValue(text[i + 1]) : digitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace kel::hex
