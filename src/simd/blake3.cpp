/*
 * Computes BLAKE3 hashes incrementally, using SIMD for long inputs. Hasher::update buffers the
 * current chunk block by block, but passes runs of whole chunks straight to subtreeCv, which
 * hashes them and their parents through many. many splits the work into batches of 16, 8 or single
 * inputs according to width(), and every path must give the same chaining values. Finished
 * subtrees wait on the Hasher's stack, where pushCv merges equal-sized neighbours. finalize folds
 * that stack around the unfinished chunk without changing the hasher, so more input can still be
 * added afterwards.
 */
#include "simd/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
// g++ 12 reports its own AVX-512 unpack intrinsics as maybe-uninitialized
// (the headers start from an undefined vector); the warning is about them.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "base/hex.h"
#pragma GCC diagnostic pop
#endif

#include "simd/cpu_features.h"

// The compression loops branch on nothing the input holds: counting their
// edges under a fuzzer's coverage would only slow every target that hashes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace kel::blake3 {
namespace {

using Cv = std::array<std::uint32_t, 8>;

// Serves both as the starting chaining value of every chunk and parent, and, through its first
// four words, as part of each compression's state.
constexpr Cv kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Separate bits that are or-ed together. An input that fits in one block is first, last and root
// at once: 1 | 2 | 8 = 11.
enum Flag : std::uint32_t {
  kChunkStart = 1u << 0,
  kChunkEnd = 1u << 1,
  kParent = 1u << 2,
  kRoot = 1u << 3,
};

constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6,  3,  10, 7,  0,  4,  13,
                                                       1, 11, 12, 5,  9,  14, 15, 8};

// Message word order of each of the seven rounds: the permutation applied
// round after round.
constexpr std::array<std::array<std::uint8_t, 16>, 7> makeSchedule() {
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    // Each round's row holds indexes into the original message, so the rounds read m through this
    // table and never move the words themselves. Round 1 starts with words 2, 6, 3, 10.
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}
constexpr auto kSchedule = makeSchedule();

// n must be 1 to 31, because n = 0 would shift by 32, which is undefined. The callers use 16, 12,
// 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  // memcpy allows input at any alignment; a cast to a word pointer would not.
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

// Mixes two message words into four state words. Additions wrap modulo 2^32, and each step uses
// the result of the one before, so the order is fixed. g8 and g16 repeat the same steps on 8 and
// 16 lanes and must stay in line with it.
inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The full 16-word compression output; words 0-7 are the next chaining value.
std::array<std::uint32_t, 16> compress(const Cv& cv, const std::uint8_t* block,
                                       std::uint64_t counter, std::uint32_t block_len,
                                       std::uint32_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  // The 64-bit counter is split into low and high words; the wide routines build the same layout
  // with one vector per word.
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  for (const auto& s : kSchedule) {
    // The first four calls mix the columns of the 4x4 state and the next four its diagonals. The
    // calls within each set of four touch separate words, but the diagonals need the finished
    // columns.
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    // Only root output uses this upper half; compressCv drops it, and the wide routines do not
    // compute it.
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

Cv compressCv(const Cv& cv, const std::uint8_t* block, std::uint64_t counter,
              std::uint32_t block_len, std::uint32_t flags) {
  auto full = compress(cv, block, counter, block_len, flags);
  Cv out;
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

// Copies the words in host order, which matches the byte order load32 reads back when the value
// becomes part of a parent block.
void cvBytes(const Cv& cv, std::uint8_t* out) { std::memcpy(out, cv.data(), 32); }

// Order matters: left must cover the earlier input, since swapping the halves gives a different
// hash.
Cv parentCv(const Cv& left, const Cv& right) {
  std::uint8_t block[kBlockLen];
  cvBytes(left, block);
  cvBytes(right, block + 32);
  return compressCv(kIv, block, 0, kBlockLen, kParent);
}

// ---- many inputs at once ----
//
// The wide routines hash N inputs of `blocks` blocks each, one input per SIMD
// lane: whole chunks (counter rising per lane, chunk start and end flags) or
// parent nodes (one block, counter 0). Every input starts from the IV.
struct ManyJob {
  // Every block is taken as full, so a partial chunk cannot go through a ManyJob; Hasher
  // compresses those itself.
  std::size_t blocks;
  std::uint64_t counter;
  // True for chunks, where lane l uses counter + l; false for parents, where all lanes share the
  // same counter.
  bool increment;
  // flags goes on every block, flags_start is added on the first and flags_end on the last. A job
  // of one block gets all three.
  std::uint32_t flags, flags_start, flags_end;
};

// The reference for the wide routines and the path for leftovers. With n = 0 it does nothing,
// which happens when the SIMD batches used up the inputs.
void manyPortable(const std::uint8_t* const* inputs, std::size_t n, const ManyJob& job, Cv* out) {
  for (std::size_t l = 0; l < n; ++l) {
    Cv cv = kIv;
    for (std::size_t b = 0; b < job.blocks; ++b) {
      std::uint32_t flags = job.flags;
      if (b == 0) flags |= job.flags_start;
      if (b + 1 == job.blocks) flags |= job.flags_end;
      cv = compressCv(cv, inputs[l] + b * kBlockLen, job.counter + (job.increment ? l : 0),
                      kBlockLen, flags);
    }
    out[l] = cv;
  }
}

#if defined(__x86_64__)
// The target attribute allows AVX2 instructions here even when the file is built without them.
// Code that uses these helpers needs the same target, and may run only after width() has reported
// AVX2.
#define KEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

KEL_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KEL_AVX2 __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
KEL_AVX2 __m256i rot16(__m256i x) {
  // Rotating by whole bytes takes one shuffle: 0x11223344 is stored as 44 33 22 11 and becomes 22
  // 11 44 33, which is 0x33441122. The shuffle works within each 128-bit half, so the pattern
  // appears twice.
  const __m256i mask = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                        2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return _mm256_shuffle_epi8(x, mask);
}
KEL_AVX2 __m256i rot8(__m256i x) {
  const __m256i mask = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                        1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return _mm256_shuffle_epi8(x, mask);
}
KEL_AVX2 __m256i rot12(__m256i x) {
  // 12 is not a whole number of bytes and AVX2 has no 32-bit rotate, so two shifts are combined;
  // their counts must add up to 32.
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
KEL_AVX2 __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

KEL_AVX2 void g8(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xorv(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xorv(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xorv(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xorv(v[b], v[c]));
}

// Rows r[0..7] of eight 32-bit words become columns: out[w] holds word w of every row.
KEL_AVX2 void transpose8(const __m256i* r, __m256i* out) {
  // The unpack instructions work within each 128-bit half. After both unpack stages, u0 holds word
  // 0 of rows 0-3 in its low half and word 4 in its high half, and u4 holds the same for rows 4-7.
  __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // 0x20 joins the low halves of both sources and 0x31 the high halves, which gives words 0-3
  // first and then words 4-7.
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Reads exactly eight inputs and writes eight chaining values. h[i] holds word i of all eight
// lanes until the final transpose.
__attribute__((target("avx2"))) void many8(const std::uint8_t* const* inputs, const ManyJob& job,
                                            Cv* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
  alignas(32) std::uint32_t lo_words[8], hi_words[8];
  for (int l = 0; l < 8; ++l) {
    // The sum is formed in 64 bits before it is split, so a carry reaches the high word: counter
    // 0xFFFFFFFF gives lane 1 low 0 and high 1.
    const std::uint64_t c = job.counter + (job.increment ? static_cast<std::uint64_t>(l) : 0);
    lo_words[l] = static_cast<std::uint32_t>(c);
    hi_words[l] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo_words));
  const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi_words));
  const __m256i block_len = _mm256_set1_epi32(static_cast<int>(kBlockLen));
  for (std::size_t b = 0; b < job.blocks; ++b) {
    __m256i rows[8], m[16];
    for (int l = 0; l < 8; ++l) {
      // A block is 64 bytes and a vector 32, so each block needs two loads and two transposes:
      // words 0-7 go to m[0..7] and words 8-15 to m[8..15].
      rows[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[l] + b * kBlockLen));
    }
    transpose8(rows, m);
    for (int l = 0; l < 8; ++l) {
      rows[l] =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[l] + b * kBlockLen + 32));
    }
    transpose8(rows, m + 8);
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     lo, hi, block_len, _mm256_set1_epi32(static_cast<int>(flags))};
#pragma GCC unroll 7
    for (std::size_t r = 0; r < 7; ++r) {
      const auto& s = kSchedule[r];
      g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = xorv(v[i], v[i + 8]);
  }
  __m256i cols[8];
  // Turns one vector per word into one vector per lane, so each store writes a complete chaining
  // value. The store is unaligned because a Cv is only guaranteed the alignment of its 32-bit
  // words.
  transpose8(h, cols);
  for (int l = 0; l < 8; ++l) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[l].data()), cols[l]);
  }
}
#undef KEL_AVX2

#define KEL_AVX512 __attribute__((target("avx512f"), always_inline)) inline

KEL_AVX512 void g16(__m512i* v, int a, int b, int c, int d, __m512i x, __m512i y) {
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), x);
  // AVX-512F rotates 32-bit words directly, so the shuffle and shift helpers of the AVX2 path are
  // not needed.
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 16);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 12);
  v[a] = _mm512_add_epi32(_mm512_add_epi32(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(_mm512_xor_si512(v[d], v[a]), 8);
  v[c] = _mm512_add_epi32(v[c], v[d]);
  v[b] = _mm512_ror_epi32(_mm512_xor_si512(v[b], v[c]), 7);
}

// Sixteen rows of sixteen words become columns: out[w] holds word w of every row.
KEL_AVX512 void transpose16(const __m512i* r, __m512i* out) {
  // Within each 128-bit lane, 4x4 transposes of groups of four rows.
  __m512i u[16];
  // After this loop each u vector still mixes four word numbers, one per 128-bit lane; the second
  // loop sorts those lanes.
  for (int g = 0; g < 4; ++g) {
    const __m512i t0 = _mm512_unpacklo_epi32(r[4 * g + 0], r[4 * g + 1]);
    const __m512i t1 = _mm512_unpackhi_epi32(r[4 * g + 0], r[4 * g + 1]);
    const __m512i t2 = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
    const __m512i t3 = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
    // u[4g+j], lane q: word 4q+j of rows 4g..4g+3.
    u[4 * g + 0] = _mm512_unpacklo_epi64(t0, t2);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
  }
  // Then the 128-bit lanes: out[4q+j] = lane q of u[j], u[4+j], u[8+j], u[12+j].
  for (int j = 0; j < 4; ++j) {
    // 0x44 takes lanes 0 and 1 of each source and 0xEE lanes 2 and 3. Below, 0x88 takes lanes 0
    // and 2 and 0xDD lanes 1 and 3, so out[j] ends up with lane 0 of all four u vectors.
    const __m512i x01lo = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i x01hi = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i x23lo = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i x23hi = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    out[0 + j] = _mm512_shuffle_i32x4(x01lo, x23lo, 0x88);
    out[4 + j] = _mm512_shuffle_i32x4(x01lo, x23lo, 0xDD);
    out[8 + j] = _mm512_shuffle_i32x4(x01hi, x23hi, 0x88);
    out[12 + j] = _mm512_shuffle_i32x4(x01hi, x23hi, 0xDD);
  }
}

// The sixteen-lane counterpart of many8. It reads exactly sixteen inputs, and one 64-byte load per
// lane covers a whole block, so one transpose per block is enough.
__attribute__((target("avx512f"))) void many16(const std::uint8_t* const* inputs,
                                                const ManyJob& job, Cv* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_set1_epi32(static_cast<int>(kIv[i]));
  alignas(64) std::uint32_t lo_words[16], hi_words[16];
  for (int l = 0; l < 16; ++l) {
    const std::uint64_t c = job.counter + (job.increment ? static_cast<std::uint64_t>(l) : 0);
    lo_words[l] = static_cast<std::uint32_t>(c);
    hi_words[l] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m512i lo = _mm512_load_si512(lo_words);
  const __m512i hi = _mm512_load_si512(hi_words);
  const __m512i block_len = _mm512_set1_epi32(static_cast<int>(kBlockLen));
  for (std::size_t b = 0; b < job.blocks; ++b) {
    __m512i rows[16], m[16];
    for (int l = 0; l < 16; ++l) rows[l] = _mm512_loadu_si512(inputs[l] + b * kBlockLen);
    transpose16(rows, m);
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     _mm512_set1_epi32(static_cast<int>(kIv[0])),
                     _mm512_set1_epi32(static_cast<int>(kIv[1])),
                     _mm512_set1_epi32(static_cast<int>(kIv[2])),
                     _mm512_set1_epi32(static_cast<int>(kIv[3])),
                     lo, hi, block_len, _mm512_set1_epi32(static_cast<int>(flags))};
#pragma GCC unroll 7
    for (std::size_t r = 0; r < 7; ++r) {
      const auto& s = kSchedule[r];
      g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
      g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
      g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
      g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
      g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
      g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
      g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
      g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
  }
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int l = 0; l < 16; ++l) {
    // The result is 8 words by 16 lanes, not a square, so it is stored and regrouped by lane with
    // plain copies instead of transpose16.
    for (int i = 0; i < 8; ++i) out[l][static_cast<std::size_t>(i)] = words[i][l];
  }
}
#undef KEL_AVX512
#endif

Width detectWidth() {
#if defined(__x86_64__)
  const auto& cpu = cpu_features::present();
  // Widest first, since a CPU with AVX-512F normally reports AVX2 too.
  if (cpu.avx512f) return Width::avx512;
  if (cpu.avx2) return Width::avx2;
#endif
  return Width::portable;
}

Width& widthLimit() {
  // Starts at the widest value, which means no limit. The setting is shared by every Hasher in the
  // process.
  static Width limit = Width::avx512;
  return limit;
}

Width width() {
  static const Width present = detectWidth();
  // Taking the smaller value means a limit above what the CPU offers has no effect. This and the
  // >= tests in many rely on the Width values rising from portable to avx512.
  return std::min(present, widthLimit());
}

// Fills out[0..n-1] in input order. With 27 inputs on AVX-512, 16 go to many16, 8 to many8 and 3
// to manyPortable.
void many(const std::uint8_t* const* inputs, std::size_t n, const ManyJob& job, Cv* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  const Width w = width();
  ManyJob j = job;
  if (w >= Width::avx512) {
    for (; n - i >= 16; i += 16) {
      // The routines number their lanes from zero, so each batch must start at its own offset. For
      // the 27 inputs above the batches start at counter, counter + 16 and counter + 24.
      j.counter = job.counter + (job.increment ? i : 0);
      many16(inputs + i, j, out + i);
    }
  }
  if (w >= Width::avx2) {
    for (; n - i >= 8; i += 8) {
      j.counter = job.counter + (job.increment ? i : 0);
      many8(inputs + i, j, out + i);
    }
  }
#endif
  ManyJob rest = job;
  rest.counter = job.counter + (job.increment ? i : 0);
  manyPortable(inputs + i, n - i, rest, out + i);
}

// Bounds the local arrays of subtreeCv. A full 64-chunk subtree fills four 16-lane batches at the
// leaf level with nothing left over.
constexpr std::size_t kMaxSubtreeChunks = 64;

// The chaining value of `chunks` whole chunks (a power of two, at most 64)
// that form one complete subtree starting at chunk `counter`.
Cv subtreeCv(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter) {
  const std::uint8_t* ptrs[kMaxSubtreeChunks] = {};
  // b needs half the room because the first parent level has at most 32 nodes, and later levels
  // only get smaller.
  Cv a[kMaxSubtreeChunks], b[kMaxSubtreeChunks / 2];
  for (std::size_t i = 0; i < chunks; ++i) ptrs[i] = input + i * kChunkLen;
  many(ptrs, chunks, ManyJob{kChunkLen / kBlockLen, counter, true, 0, kChunkStart, kChunkEnd}, a);
  Cv* from = a;
  Cv* to = b;
  for (std::size_t n = chunks; n > 1; n /= 2) {
    // A parent block is two adjacent chaining values: 64 contiguous bytes.
    for (std::size_t i = 0; i < n / 2; ++i) {
      ptrs[i] = reinterpret_cast<const std::uint8_t*>(from[2 * i].data());
    }
    // Parents carry no position, so their counter stays 0. For 64 chunks the levels have 32, 16,
    // 8, 4, 2 and 1 nodes.
    many(ptrs, n / 2, ManyJob{1, 0, false, kParent, 0, 0}, to);
    // The values just written are the children of the next level. With a single chunk the loop
    // never runs and a[0] is returned.
    std::swap(from, to);
  }
  return from[0];
}

}  // namespace

// Ignores the limit set by limitWidth, unlike width().
Width widestAvailable() {
  static const Width present = detectWidth();
  return present;
}

void limitWidth(Width w) { widthLimit() = w; }

Hasher::Hasher() { reset(); }

// Old stack entries need no clearing, because only those below stack_len_ are read.
void Hasher::reset() {
  resetChunk(0);
  stack_len_ = 0;
}

void Hasher::resetChunk(std::uint64_t counter) {
  chunk_.cv = kIv;
  chunk_.counter = counter;
  // A short last block is hashed with zeros after its data, so nothing from an earlier block may
  // remain.
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// The stack holds one subtree per set bit of the number of completed chunks.
// Pushing a subtree of 2^level chunks that ends at chunk total_chunks merges
// once per further trailing zero bit of that count.
void Hasher::pushCv(Cv cv, std::uint64_t total_chunks, unsigned level) {
  // A subtree of 2^level chunks already contains its lower merges. A single chunk ending at 4
  // merges twice, while a four-chunk subtree ending at 4 gives 4 >> 2 = 1 and merges zero times.
  // total_chunks must be nonzero and a multiple of 2^level, or the loop would not stop correctly.
  total_chunks >>= level;
  while ((total_chunks & 1u) == 0) {
    // The stacked value covers earlier input, so it is the left child.
    cv = parentCv(stack_[--stack_len_], cv);
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // A full chunk is closed only once more input follows it: the last chunk
    // may be the root and is finished by finalize().
    if (chunk_.len() == kChunkLen) {
      Cv cv = compressCv(chunk_.cv, chunk_.block.data(), chunk_.counter, chunk_.block_len,
                         kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u));
      // Chunk counters start at zero, so the number of completed chunks is the counter plus one.
      const std::uint64_t total = chunk_.counter + 1;
      pushCv(cv, total, 0);
      resetChunk(total);
    }
    // Whole chunks straight from the input while more input follows them,
    // as complete subtrees: as large as the input allows and the position's
    // alignment permits.
    if (chunk_.len() == 0 && n > kChunkLen) {
      std::uint64_t counter = chunk_.counter;
      while (n > kChunkLen) {
        // n - 1 keeps at least one byte back for the last chunk. With 1024-byte chunks, 4096 bytes
        // count as 3 whole chunks, not 4.
        const std::size_t whole = std::min((n - 1) / kChunkLen, kMaxSubtreeChunks);
        // Rounds down to a power of two. The next line shrinks it until the subtree starts at a
        // multiple of its own size: at counter 2 at most two chunks fit, at an odd counter just
        // one.
        unsigned level = static_cast<unsigned>(std::bit_width(whole) - 1);
        while (level > 0 && (counter & ((std::uint64_t{1} << level) - 1)) != 0) --level;
        const std::size_t chunks = std::size_t{1} << level;
        pushCv(subtreeCv(p, chunks, counter), counter + chunks, level);
        counter += chunks;
        p += chunks * kChunkLen;
        n -= chunks * kChunkLen;
      }
      resetChunk(counter);
    }
    // Fill the current block; compress it only when more input follows.
    if (chunk_.block_len == kBlockLen) {
      // Never the last block of a chunk: a full chunk was already closed at the top of the loop,
      // with kChunkEnd. Testing this first would compress that block without the flag.
      chunk_.cv = compressCv(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen,
                             chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    // At least 1, because a full block has just been compressed and emptied, so each pass makes
    // progress.
    const std::size_t take = std::min(n, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

// Holds back the last compression, the only one that gets kRoot, until the root's inputs are
// known. An empty input works too: a zero block of length 0 with start, end and root flags.
void Hasher::finalize(std::span<std::uint8_t> out) const {
  // The root node: the last chunk's final block, or the topmost parent.
  Cv input_cv;
  std::array<std::uint8_t, kBlockLen> block;
  std::uint32_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  input_cv = chunk_.cv;
  block = chunk_.block;
  block_len = chunk_.block_len;
  counter = chunk_.counter;
  flags = kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
  // Folds from the top of the stack, the most recent and smallest subtree, down to the oldest.
  // After three complete chunks and a partial one, the single chunk is joined with the partial one
  // first, and the pair of chunks joins last.
  for (std::size_t i = stack_len_; i > 0; --i) {
    Cv child = compressCv(input_cv, block.data(), counter, block_len, flags);
    cvBytes(stack_[i - 1], block.data());
    cvBytes(child, block.data() + 32);
    input_cv = kIv;
    block_len = kBlockLen;
    counter = 0;
    flags = kParent;
  }

  std::uint64_t output_block = 0;
  std::size_t pos = 0;
  while (pos < out.size()) {
    // The same root inputs are compressed again with a rising block number, 64 bytes at a time. An
    // output of 100 bytes takes two compressions, 64 + 36, and its first 32 bytes equal a 32-byte
    // output.
    auto words = compress(input_cv, block.data(), output_block++, block_len, flags | kRoot);
    std::uint8_t bytes[64];
    std::memcpy(bytes, words.data(), 64);
    const std::size_t take = std::min<std::size_t>(64, out.size() - pos);
    std::memcpy(out.data() + pos, bytes, take);
    pos += take;
  }
}

Digest Hasher::finalize() const {
  Digest d;
  finalize(std::span(d));
  return d;
}

Digest hash(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string toHex(const Digest& digest) {
  std::string s(digest.size() * 2, '0');
  // Byte i owns characters 2i and 2i + 1, so the string must already have its full length.
  for (std::size_t i = 0; i < digest.size(); ++i) hex::writeByte(digest[i], &s[2 * i]);
  return s;
}

}  // namespace kel::blake3

#if defined(__clang__)
#pragma clang attribute pop
#endif
