// Hexadecimal digits: the one digit table, a byte written as two digits and
// the value of a digit read back.
// Used wherever bytes become text (digests, random file names, colour
// specifications, escapes in log lines). Pure; any thread.
#pragma once

#include <cstdint>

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

}  // namespace kel::hex
