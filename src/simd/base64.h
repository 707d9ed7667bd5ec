// Base64 decoding for the engine's base64-carrying protocols (clipboard
// OSC 52, the kitty clipboard protocol, APC payloads, program status texts):
// a loose decoder (standard alphabet, ASCII whitespace skipped, a last chunk
// without padding accepted) and a strict form over it that refuses anything
// the loose decoder had to skip or tolerate. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

extern "C" {
// The largest number of bytes `input` can decode to; size outputs with it.
std::size_t devivad_simd_base64_max_length(const char* input, std::size_t length);
// Decodes into `output` (sized with the function above); the number of bytes
// written, or all ones (-1 as a signed number) on any error.
std::size_t devivad_simd_base64_decode(const char* input, std::size_t length, std::uint8_t* output);
}

namespace kel::simd::base64 {

enum class Padding : std::uint8_t { required = 0, optional = 1 };

inline constexpr std::size_t kDecodeError = static_cast<std::size_t>(-1);

std::size_t maxLength(std::string_view input);

// Loose decode into `output`; kDecodeError on invalid input or when `output`
// is too small.
std::size_t decode(std::string_view input, std::span<std::uint8_t> output);

// The decoded prefix of `output`, or Error::Base64Invalid.
Result<std::span<std::uint8_t>> decodeStrict(std::string_view input, std::span<std::uint8_t> output,
                                             Padding padding);

// ---- encoding, and the URL-safe alphabet ----
// The standard alphabet ("+/") or the URL-safe one of RFC 4648 section 5 ("-_").
enum class Alphabet : std::uint8_t { standard = 0, url = 1 };
// The base64 text of `bytes`, with "=" padding when `pad` is set.
std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad);
// The same text appended to `out`.
void append(std::string& out, std::span<const std::uint8_t> bytes, Alphabet alphabet, bool pad);
// The length of that text for `n` bytes.
std::size_t encodedLength(std::size_t n, bool pad);
// Strict URL-safe decoding: only "-_" alphabet characters, no padding, no
// white space, a final group of 2 or 3 characters whose unused bits are
// zero. Base64Invalid otherwise.
Result<std::vector<std::uint8_t>> decodeUrlStrict(std::string_view input);

}  // namespace kel::simd::base64
