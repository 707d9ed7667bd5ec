// The vectorised scan of printable text for the VT stream: finds the next
// ESC in a piece of at most 4096 bytes, tells whether the text before it is
// plain ASCII (then nothing is written and the caller prints from the input),
// and otherwise decodes it from UTF-8 to code points, substituting U+FFFD for
// each maximal subpart of an ill-formed sequence and holding back a valid but
// unfinished character at the end for the next call. A long ASCII run stays
// bytes: a prefix of kAsciiHandOff bytes comes back alone as ASCII, and
// decoding stops before such a run after non-ASCII text.
//
// The block scan exists for AVX2 (32-byte blocks), SSE4, SSSE3 (highway) and
// SSE2 (16-byte blocks), plus a scalar path; the first call picks the best
// one the processor runs. Every build returns the same result for the same
// input. Pure functions, any thread.
#pragma once

#include <emmintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

extern "C" {
// Returns the number of input bytes consumed; writes the number of code
// points to *output_count and whether the consumed bytes are all ASCII to
// *ascii (then nothing was written to output).
std::size_t devivad_simd_decode_utf8_until_control_seq(const std::uint8_t* input, std::size_t count,
                                                       std::uint32_t* output,
                                                       std::size_t* output_count, bool* ascii);
}

namespace kel::simd::vt {

inline constexpr std::size_t kMaxInput = 4096;
// After non-ASCII text, a run of this many ASCII bytes ends the decoding
// (the caller prints it as bytes, and scans again after it); so does a
// prefix this long before the first non-ASCII byte.
inline constexpr std::size_t kAsciiHandOff = 32;

struct DecodeResult {
  std::size_t consumed = 0;  // input bytes used
  std::size_t decoded = 0;   // code points
  bool ascii = true;         // consumed bytes all ASCII; output untouched
  friend bool operator==(const DecodeResult&, const DecodeResult&) = default;
};

// At most kMaxInput bytes of input (checked); output holds at least as many
// code points as input bytes.
DecodeResult utf8DecodeUntilControlSeq(std::span<const std::uint8_t> input,
                                       std::span<std::uint32_t> output);

enum class Target : std::uint8_t { scalar = 0, sse2 = 1, ssse3 = 2, sse4 = 3, avx2 = 4 };

std::string_view targetName(Target t);
// The builds this processor can run, best last.
std::span<const Target> availableTargets();
// The build the dispatcher uses.
Target chosenTarget();
// The scan on one given build (tests and benchmarks); the target must be available.
DecodeResult decodeWith(Target target, std::span<const std::uint8_t> input,
                        std::span<std::uint32_t> output);

// Index of the first byte below `limit` (at most 0x80) in p[0..n), or n.
// Eight bytes at a time: a word holds such a byte exactly when subtracting
// `limit` from every byte borrows out of some byte whose top bit was clear.
inline std::size_t firstByteBelow(const std::uint8_t* p, std::size_t n, std::uint8_t limit) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (((x - kOnes * limit) & ~x & kOnes * 0x80) != 0) break;
  }
  while (i < n && p[i] >= limit) ++i;
  return i;
}

// Index of the first control byte (below 0x20) or DEL in p[0..n) of ASCII
// text, or n; the same word test as above, joined with a test for a byte
// equal to 0x7F.
inline std::size_t firstControlOrDel(const std::uint8_t* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = kOnes * 0x80;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    const std::uint64_t del = x ^ (kOnes * 0x7F);
    if ((((x - kOnes * 0x20) & ~x) | ((del - kOnes) & ~del)) & kHigh) break;
  }
  while (i < n && p[i] >= 0x20 && p[i] != 0x7F) ++i;
  return i;
}

// Index of the first byte of p[0..n) that is no printable ASCII (a control,
// ESC included, DEL, or a byte of 0x80 and above), or n. Sixteen bytes at a
// time (SSE2, which every x86-64 processor has): a byte plus one (DEL and
// the high bytes wrap to negatives), less 0x21 with signed saturation, is
// negative exactly for those. A run that ends in its first sixteen bytes (a
// word between escapes) stops there; with room for it, the next step looks
// at the rest of a window wider than any line of ordinary output at once: a
// loop that stops wherever the line ends mispredicts its exit on nearly
// every line, the one test of the window's result does not.
inline constexpr std::size_t kLineWindow = 96;
inline unsigned nonPrintableMask16(const std::uint8_t* p) {
  const __m128i v = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(1));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_subs_epi8(v, _mm_set1_epi8(0x21))));
}
// The index in p[16..kLineWindow) (all readable), or kLineWindow.
inline std::size_t firstControlDelOrHighInWindowTail(const std::uint8_t* p) {
  // Two parts of 48 and 32 bytes, each with a stop bit past its end,
  // counted both and joined without a branch: whether the line ends in the
  // first part is as unpredictable as where.
  const std::uint64_t lo = std::uint64_t{nonPrintableMask16(p + 16)} |
                           std::uint64_t{nonPrintableMask16(p + 32)} << 16 |
                           std::uint64_t{nonPrintableMask16(p + 48)} << 32 | std::uint64_t{1} << 48;
  const std::uint64_t hi = std::uint64_t{nonPrintableMask16(p + 64)} |
                           std::uint64_t{nonPrintableMask16(p + 80)} << 16 | std::uint64_t{1} << 32;
  const auto a = static_cast<std::uint64_t>(std::countr_zero(lo));
  const auto b = static_cast<std::uint64_t>(std::countr_zero(hi));
  return static_cast<std::size_t>(16 + a + (b & (std::uint64_t{0} - (a == 48))));
}
inline std::size_t firstControlDelOrHigh(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  if (n >= kLineWindow) {
    if (const unsigned m = nonPrintableMask16(p); m != 0) return static_cast<std::size_t>(__builtin_ctz(m));
    const std::size_t k = firstControlDelOrHighInWindowTail(p);
    if (k < kLineWindow) [[likely]] return k;
    i = kLineWindow;
  }
  for (; i + 16 <= n; i += 16) {
    const unsigned m = nonPrintableMask16(p + i);
    if (m != 0) return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
  while (i < n && p[i] >= 0x20 && p[i] < 0x7F) ++i;
  return i;
}

// Index of the last byte equal to `byte` in `bytes`, scanning backwards 16
// bytes at a time (SSE2); nullopt when there is none.
std::optional<std::size_t> lastIndexOf(std::span<const std::uint8_t> bytes, std::uint8_t byte);

// Shared scalar pieces of every build.
namespace detail {
// Length of the maximal subpart of an ill-formed sequence at p (≥ 1 when len > 0).
std::size_t maximalSubpart(const std::uint8_t* p, std::size_t len);
// Decodes a span that may be ill-formed; returns the code points written.
std::size_t decodeUtf8(const std::uint8_t* p, std::size_t len, std::uint32_t* out);
// One character (or U+FFFD for one maximal subpart) of p[0..len), len > 0;
// returns the bytes it took.
std::size_t decodeOne(const std::uint8_t* p, std::size_t len, std::uint32_t* out);
// One block of a vector build classified, a bit per byte: below 0x80,
// continuation, lead of two, three and four bytes (C2-DF, E0-EF, F0-F4),
// the leads E0, ED, F0 and F4, and bytes 0x80-0x9F and 0x80-0x8F.
struct BlockClass {
  std::uint64_t ascii, cont, lead2, lead3, lead4, e0, ed, f0, f4, low_a0, low_90;
};
// Bytes at the end of p[0..len) that are a valid prefix of an unfinished character.
std::size_t trimValidPartial(const std::uint8_t* p, std::size_t len);
}  // namespace detail

}  // namespace kel::simd::vt
