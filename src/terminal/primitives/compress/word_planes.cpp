#include "terminal/primitives/compress/word_planes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/assert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The transposition branches on nothing the bytes hold: counting its edges
// under a fuzzer's coverage would only slow every target that compresses a
// page (hundreds of kilobytes each time).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace kel::terminal::compress::word_planes {

namespace {

// A block of zero words is its own transposition either way round: most of
// a page's blocks are (blank rows, empty tables), and left as they are they
// are neither moved through the work buffer nor written. A block of text
// shows a non-zero word near its start, so the scan stops at the first run
// of eight words that has one instead of reading the whole block twice.
bool zeroWords(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - i);
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < m; ++k) {
      std::uint64_t w;
      std::memcpy(&w, p + (i + k) * 8, 8);
      any |= w;
    }
    if (any != 0) return false;
  }
  return true;
}

// Both directions move 16 words at a time through eight 16-byte registers
// where there are such (every x86-64 has them); what is left of a block
// (fewer than 16 words), and every word elsewhere, goes one at a time.
void splitWords(const std::uint64_t* work, std::uint8_t* out, std::size_t n, std::size_t from,
                unsigned rotate) {
  for (std::size_t i = from; i < n; ++i) {
    const std::uint64_t w = std::rotr(work[i], static_cast<int>(rotate));
    for (std::size_t k = 0; k < 8; ++k) out[k * n + i] = static_cast<std::uint8_t>(w >> (8 * k));
  }
}

void joinWords(const std::uint8_t* work, std::uint8_t* out, std::size_t n, std::size_t from,
               unsigned rotate) {
  for (std::size_t i = from; i < n; ++i) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < 8; ++k) w |= std::uint64_t{work[k * n + i]} << (8 * k);
    w = std::rotl(w, static_cast<int>(rotate));
    std::memcpy(out + i * 8, &w, 8);
  }
}

#if defined(__SSE2__)
constexpr std::size_t kGroup = 16;

// Eight registers hold 128 bytes; number a byte by its register (3 bits)
// and its place in it (4 bits). Interleaving register j with register j+4
// byte by byte sends the byte at [r2 r1 r0 b3 b2 b1 b0] to [r1 r0 b3 b2 b1 b0
// r2]: its 7-bit number rotated left by one. 16 words in word order are
// numbered [word(4) byte(3)] and the same bytes in planes [byte(3) word(4)],
// so four rounds take words to planes and three take planes back to words.
inline void interleave(__m128i (&r)[8]) {
  const __m128i o0 = _mm_unpacklo_epi8(r[0], r[4]), o1 = _mm_unpackhi_epi8(r[0], r[4]);
  const __m128i o2 = _mm_unpacklo_epi8(r[1], r[5]), o3 = _mm_unpackhi_epi8(r[1], r[5]);
  const __m128i o4 = _mm_unpacklo_epi8(r[2], r[6]), o5 = _mm_unpackhi_epi8(r[2], r[6]);
  const __m128i o6 = _mm_unpacklo_epi8(r[3], r[7]), o7 = _mm_unpackhi_epi8(r[3], r[7]);
  r[0] = o0, r[1] = o1, r[2] = o2, r[3] = o3, r[4] = o4, r[5] = o5, r[6] = o6, r[7] = o7;
}

// Counts of 64 or more shift a lane to zero, so a rotation by 0 keeps it.
inline __m128i rotateLanes(__m128i x, __m128i left, __m128i right) {
  return _mm_or_si128(_mm_sll_epi64(x, left), _mm_srl_epi64(x, right));
}

std::size_t splitGroups(const std::uint64_t* work, std::uint8_t* out, std::size_t n, unsigned rotate) {
  const __m128i right = _mm_cvtsi32_si128(static_cast<int>(rotate));
  const __m128i left = _mm_cvtsi32_si128(static_cast<int>(64 - rotate));
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    __m128i r[8];
    for (std::size_t j = 0; j < 8; ++j) {
      const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(work + i + 2 * j));
      r[j] = rotateLanes(x, left, right);
    }
    interleave(r), interleave(r), interleave(r), interleave(r);
    for (std::size_t k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * n + i), r[k]);
  }
  return i;
}

std::size_t joinGroups(const std::uint8_t* work, std::uint8_t* out, std::size_t n, unsigned rotate) {
  const __m128i left = _mm_cvtsi32_si128(static_cast<int>(rotate));
  const __m128i right = _mm_cvtsi32_si128(static_cast<int>(64 - rotate));
  std::size_t i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    __m128i r[8];
    for (std::size_t k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(work + k * n + i));
    interleave(r), interleave(r), interleave(r);
    for (std::size_t j = 0; j < 8; ++j)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (i + 2 * j) * 8), rotateLanes(r[j], left, right));
  }
  return i;
}
#else
std::size_t splitGroups(const std::uint64_t*, std::uint8_t*, std::size_t, unsigned) { return 0; }
std::size_t joinGroups(const std::uint8_t*, std::uint8_t*, std::size_t, unsigned) { return 0; }
#endif

}  // namespace

void split(std::span<std::uint8_t> bytes, unsigned rotate) {
  KEL_ASSERT(bytes.size() % 8 == 0 && rotate < 64);
  alignas(64) std::uint64_t work[kBlockWords];
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(kBlockWords, (bytes.size() - at) / 8);
    std::uint8_t* out = bytes.data() + at;
    if (zeroWords(out, n)) {
      at += n * 8;
      continue;
    }
    std::memcpy(work, out, n * 8);
    splitWords(work, out, n, splitGroups(work, out, n, rotate), rotate);
    at += n * 8;
  }
}

void join(std::span<std::uint8_t> bytes, unsigned rotate) {
  KEL_ASSERT(bytes.size() % 8 == 0 && rotate < 64);
  alignas(64) std::uint8_t work[kBlockWords * 8];
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(kBlockWords, (bytes.size() - at) / 8);
    std::uint8_t* out = bytes.data() + at;
    if (zeroWords(out, n)) {
      at += n * 8;
      continue;
    }
    std::memcpy(work, out, n * 8);
    joinWords(work, out, n, joinGroups(work, out, n, rotate), rotate);
    at += n * 8;
  }
}

}  // namespace kel::terminal::compress::word_planes

#if defined(__clang__)
#pragma clang attribute pop
#endif
