#include "simd/blake3.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kel::blake3 {
namespace {

using Cv = std::array<std::uint32_t, 8>;

constexpr Cv kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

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
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][kPermutation[i]];
  }
  return s;
}
constexpr auto kSchedule = makeSchedule();

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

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
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  for (const auto& s : kSchedule) {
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

// The chaining value of one whole chunk.
Cv chunkCv(const std::uint8_t* chunk, std::uint64_t counter) {
  Cv cv = kIv;
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    std::uint32_t flags = 0;
    if (b == 0) flags |= kChunkStart;
    if (b == kChunkLen / kBlockLen - 1) flags |= kChunkEnd;
    cv = compressCv(cv, chunk + b * kBlockLen, counter, kBlockLen, flags);
  }
  return cv;
}

void cvBytes(const Cv& cv, std::uint8_t* out) { std::memcpy(out, cv.data(), 32); }

Cv parentCv(const Cv& left, const Cv& right) {
  std::uint8_t block[kBlockLen];
  cvBytes(left, block);
  cvBytes(right, block + 32);
  return compressCv(kIv, block, 0, kBlockLen, kParent);
}

#if defined(__x86_64__)
#define KEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

KEL_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
KEL_AVX2 __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
KEL_AVX2 __m256i rot16(__m256i x) {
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
  out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Eight consecutive whole chunks at `input`, counters counter..counter+7.
__attribute__((target("avx2"))) void chunkCv8(const std::uint8_t* input, std::uint64_t counter,
                                               Cv* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
  __m256i lo = _mm256_setr_epi32(
      static_cast<int>(counter + 0), static_cast<int>(counter + 1),
      static_cast<int>(counter + 2), static_cast<int>(counter + 3),
      static_cast<int>(counter + 4), static_cast<int>(counter + 5),
      static_cast<int>(counter + 6), static_cast<int>(counter + 7));
  __m256i hi = _mm256_setr_epi32(
      static_cast<int>((counter + 0) >> 32), static_cast<int>((counter + 1) >> 32),
      static_cast<int>((counter + 2) >> 32), static_cast<int>((counter + 3) >> 32),
      static_cast<int>((counter + 4) >> 32), static_cast<int>((counter + 5) >> 32),
      static_cast<int>((counter + 6) >> 32), static_cast<int>((counter + 7) >> 32));
  const __m256i block_len = _mm256_set1_epi32(static_cast<int>(kBlockLen));
  for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    __m256i rows[8], m[16];
    for (int l = 0; l < 8; ++l) {
      rows[l] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(input + l * kChunkLen + b * kBlockLen));
    }
    transpose8(rows, m);
    for (int l = 0; l < 8; ++l) {
      rows[l] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(input + l * kChunkLen + b * kBlockLen + 32));
    }
    transpose8(rows, m + 8);
    std::uint32_t flags = 0;
    if (b == 0) flags |= kChunkStart;
    if (b == kChunkLen / kBlockLen - 1) flags |= kChunkEnd;
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     lo,
                     hi,
                     block_len,
                     _mm256_set1_epi32(static_cast<int>(flags))};
    for (const auto& s : kSchedule) {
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
  transpose8(h, cols);
  for (int l = 0; l < 8; ++l) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[l].data()), cols[l]);
  }
}
#undef KEL_AVX2
#endif

bool detectWide() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool wide() {
  static const bool present = detectWide();
  return present;
}

}  // namespace

bool wideAvailable() { return wide(); }

Hasher::Hasher() { reset(); }

void Hasher::reset() {
  resetChunk(0);
  stack_len_ = 0;
}

void Hasher::resetChunk(std::uint64_t counter) {
  chunk_.cv = kIv;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_compressed = 0;
}

// Merges completed subtrees: after chunk number total_chunks (counting from
// one), one merge per trailing zero bit of that count.
void Hasher::pushChunkCv(Cv cv, std::uint64_t total_chunks) {
  while ((total_chunks & 1u) == 0) {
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
      const std::uint64_t total = chunk_.counter + 1;
      pushChunkCv(cv, total);
      resetChunk(total);
    }
    // Whole chunks straight from the input while more input follows them.
    if (chunk_.len() == 0 && n > kChunkLen) {
      std::uint64_t counter = chunk_.counter;
#if defined(__x86_64__)
      if (wide()) {
        while (n > 8 * kChunkLen) {
          Cv cvs[8];
          chunkCv8(p, counter, cvs);
          for (const Cv& cv : cvs) pushChunkCv(cv, ++counter);
          p += 8 * kChunkLen;
          n -= 8 * kChunkLen;
        }
      }
#endif
      while (n > kChunkLen) {
        Cv cv = chunkCv(p, counter);
        pushChunkCv(cv, ++counter);
        p += kChunkLen;
        n -= kChunkLen;
      }
      resetChunk(counter);
    }
    // Fill the current block; compress it only when more input follows.
    if (chunk_.block_len == kBlockLen) {
      chunk_.cv = compressCv(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen,
                             chunk_.blocks_compressed == 0 ? kChunkStart : 0u);
      ++chunk_.blocks_compressed;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const std::size_t take = std::min(n, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    s[2 * i] = kHex[digest[i] >> 4];
    s[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return s;
}

}  // namespace kel::blake3
