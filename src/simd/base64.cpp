/*
 * Turns base64 text into bytes and bytes into base64 text; the two directions share no state.
 * decode does the table-driven work for both the C entry point and decodeStrict, which checks the
 * text length first and afterwards compares the byte count with what that length calls for.
 * decodeUrlStrict is a separate decoder with its own character mapping and its own output vector.
 * On the encoding side, encode is append on an empty string, and append sizes its growth with
 * encodedLength.
 */
#include "simd/base64.h"

#include <array>

namespace kel::simd::base64 {
namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need the separate mark -1.
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kTable = makeTable();

// Vertical tab is not in this set, so decode looks it up in kTable and refuses it.
constexpr bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

// Blanks count as if they were data, so the result is an upper bound, not the exact size. For
// "QUI=" one "=" is dropped, which leaves 3 characters and 2 bytes.
std::size_t maxLength(std::string_view input) {
  std::size_t n = input.size();
  if (n > 0 && input[n - 1] == '=') {
    --n;
    if (n > 0 && input[n - 1] == '=') --n;
  }
  std::size_t rem = n % 4;
  return rem <= 1 ? n / 4 * 3 : n / 4 * 3 + rem - 1;
}

// Groups are written as they complete, so after an error the front of output may already be
// overwritten.
std::size_t decode(std::string_view input, std::span<std::uint8_t> output) {
  std::size_t out = 0;
  std::uint32_t acc = 0;
  std::size_t in_group = 0;  // characters of the current group of four
  std::size_t chars = 0;     // alphabet characters seen
  std::size_t padding = 0;
  for (unsigned char c : input) {
    if (isSpace(c)) continue;
    if (c == '=') {
      if (++padding > 2) return kDecodeError;
      continue;
    }
    // Padding ends the data: nothing but padding and blanks may follow.
    if (padding > 0) return kDecodeError;
    std::int8_t v = kTable[c];
    if (v < 0) return kDecodeError;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++chars;
    if (++in_group == 4) {
      if (out + 3 > output.size()) return kDecodeError;
      output[out++] = static_cast<std::uint8_t>(acc >> 16);
      output[out++] = static_cast<std::uint8_t>(acc >> 8);
      output[out++] = static_cast<std::uint8_t>(acc);
      acc = 0;
      in_group = 0;
    }
  }
  // Padding may be absent, but once present it must complete a group: "QQ==" gives 2 + 2 and
  // passes, "QQ=" gives 3 and fails.
  if (padding > 0 && (chars + padding) % 4 != 0) return kDecodeError;
  // One character carries 6 bits, too few for a byte.
  if (in_group == 1) return kDecodeError;
  if (in_group == 2) {
    if (out + 1 > output.size()) return kDecodeError;
    // Two characters hold 12 bits, and the top 8 are the byte: "QQ" is 16 and 16, so acc is 1040
    // and 1040 >> 4 is 65.
    output[out++] = static_cast<std::uint8_t>(acc >> 4);
  } else if (in_group == 3) {
    if (out + 2 > output.size()) return kDecodeError;
    output[out++] = static_cast<std::uint8_t>(acc >> 10);
    output[out++] = static_cast<std::uint8_t>(acc >> 2);
  }
  return out;
}

Result<std::span<std::uint8_t>> decodeStrict(std::string_view input, std::span<std::uint8_t> output,
                                             Padding padding) {
  const std::size_t n = input.size();
  std::size_t pad = 0;
  if (n >= 1 && input[n - 1] == '=') {
    pad = 1;
    if (n >= 2 && input[n - 2] == '=') pad = 2;
  }
  // A "=" at the end brings in the whole-group rule even when padding is optional.
  if (padding == Padding::required || pad > 0) {
    if (n % 4 != 0) return fail(Error::Base64Invalid);
  } else if (n % 4 == 1) {
    return fail(Error::Base64Invalid);
  }
  std::size_t got = decode(input, output);
  if (got == kDecodeError) return fail(Error::Base64Invalid);
  std::size_t want;
  switch (n % 4) {
    // "QUJD" followed by four blanks has n = 8, so want is 6 while decode returns 3.
    case 0: want = 3 * (n / 4) - pad; break;
    case 2: want = 3 * (n / 4) + 1; break;
    case 3: want = 3 * (n / 4) + 2; break;
    default: return fail(Error::Base64Invalid);
  }
  // A shorter result means the decoder skipped bytes (blanks): refused.
  if (got != want) return fail(Error::Base64Invalid);
  return output.first(got);
}

}  // namespace kel::simd::base64

extern "C" std::size_t devivad_simd_base64_max_length(const char* input, std::size_t length) {
  return kel::simd::base64::maxLength({input, length});
}

extern "C" std::size_t devivad_simd_base64_decode(const char* input, std::size_t length,
                                                  std::uint8_t* output) {
  std::string_view in(input, length);
  // The capacity is computed here, not passed in, so the caller's buffer must hold at least
  // maxLength bytes.
  return kel::simd::base64::decode(in, {output, kel::simd::base64::maxLength(in)});
}

namespace kel::simd::base64 {

std::size_t encodedLength(std::size_t n, bool pad) {
  // Four bytes take 8 characters padded and 6 unpadded: one full group, then 1 + 1 characters for
  // the last byte.
  return pad ? (n + 2) / 3 * 4 : n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad) {
  std::string out;
  append(out, bytes, alphabet, pad);
  return out;
}

void append(std::string& out, std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad) {
  const char* chars = alphabet == Alphabet::url
                          ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + encodedLength(bytes.size(), pad));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits, so a lone 0x41 gives 16 and 16, "QQ", and then "==" if
    // padded.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(chars[v >> 18]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
}

Result<std::vector<std::uint8_t>> decodeUrlStrict(std::string_view input) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // Needed besides the final acc check: the fifth character of "AAAAA" leaves six zero bits, which
  // that check would let through.
  if (input.size() % 4 == 1) return fail(Error::Base64Invalid);
  std::vector<std::uint8_t> out;
  out.reserve(input.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : input) {
    int v = value(c);
    if (v < 0) return fail(Error::Base64Invalid);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written. "QQ" ends with 0000 here and passes; "QR" ends with
      // 0001 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Bits left over must be zero, so every text has exactly one decoding.
  if (acc != 0) return fail(Error::Base64Invalid);
  return out;
}

}  // namespace kel::simd::base64
