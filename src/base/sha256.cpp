#include "base/sha256.h"

#include <cpuid.h>
#include <immintrin.h>
#include <mbedtls/sha256.h>

#include <cstring>

#include "base/hex.h"
#include "base/sha256_constexpr.h"

namespace kel::sha256 {
namespace {

// Executable digests hash the whole running image on every daemon ensure,
// so the block function uses the processor's SHA extensions where it has
// them; elsewhere the portable library does the work.
// The bits come from cpuid itself: not every compiler's feature builtin can
// name "sha".
bool readShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 29)) != 0;  // SHA
}

bool haveShaExtensions() {
  static const bool have = readShaExtensions();
  return have;
}

// The round constants are those of the compile-time implementation.
constexpr const std::uint32_t* kRound = sha256_constexpr::detail::kK;

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The compression function over whole 64-byte blocks.
__attribute__((target("sha,sse4.1"))) void compressBlocks(std::uint32_t state[8], const std::uint8_t* data,
                                                          std::size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);          // C D A B
  s1 = _mm_shuffle_epi32(s1, 0x1B);            // E F G H
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);    // A B E F
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);         // C D G H
  // The schedule keeps only its last four words, in named registers: an
  // array of sixteen lives in memory in the sanitized build, where every
  // access is checked, and that made the digest several times slower.
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = s0;
    const __m128i cdgh = s1;
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byte_swap);
    for (int i = 0; i < 16; ++i) {
      __m128i msg = _mm_add_epi32(w0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0E));
      // w0 becomes the word four places on: w[i + 4] from w[i] .. w[i + 3].
      __m128i x = _mm_sha256msg1_epu32(w0, w1);
      x = _mm_add_epi32(x, _mm_alignr_epi8(w3, w2, 4));
      w0 = w1;
      w1 = w2;
      w2 = w3;
      w3 = _mm_sha256msg2_epu32(x, w2);
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }
  tmp = _mm_shuffle_epi32(s0, 0x1B);       // F E B A
  s1 = _mm_shuffle_epi32(s1, 0xB1);        // D C H G
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);     // D C B A
  s1 = _mm_alignr_epi8(s1, tmp, 8);        // H G F E
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), s1);
}

}  // namespace

struct Hasher::State {
  bool extensions = haveShaExtensions();
  mbedtls_sha256_context ctx;
  std::uint32_t h[8];
  std::uint8_t pending[64];
  std::size_t pending_len = 0;
  std::uint64_t total = 0;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  if (state_->extensions) {
    std::memcpy(state_->h, kInitial, sizeof kInitial);
    return;
  }
  mbedtls_sha256_init(&state_->ctx);
  mbedtls_sha256_starts_ret(&state_->ctx, 0);
}

Hasher::~Hasher() {
  if (!state_->extensions) mbedtls_sha256_free(&state_->ctx);
}

void Hasher::update(const void* data, std::size_t n) {
  auto* s = state_.get();
  const auto* p = static_cast<const std::uint8_t*>(data);
  if (!s->extensions) {
    mbedtls_sha256_update_ret(&s->ctx, p, n);
    return;
  }
  s->total += n;
  if (s->pending_len > 0) {
    std::size_t take = std::min(n, 64 - s->pending_len);
    std::memcpy(s->pending + s->pending_len, p, take);
    s->pending_len += take;
    p += take;
    n -= take;
    if (s->pending_len < 64) return;
    compressBlocks(s->h, s->pending, 1);
    s->pending_len = 0;
  }
  if (n >= 64) {
    compressBlocks(s->h, p, n / 64);
    p += n - n % 64;
    n %= 64;
  }
  std::memcpy(s->pending, p, n);
  s->pending_len = n;
}

Digest Hasher::finish() {
  Digest d{};
  auto* s = state_.get();
  if (!s->extensions) {
    mbedtls_sha256_finish_ret(&s->ctx, d.data());
    return d;
  }
  const std::uint64_t bits = s->total * 8;
  std::uint8_t tail[128] = {};
  std::memcpy(tail, s->pending, s->pending_len);
  tail[s->pending_len] = 0x80;
  std::size_t len = s->pending_len + 1 + 8 <= 64 ? 64 : 128;
  for (int i = 0; i < 8; ++i) tail[len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  compressBlocks(s->h, tail, len / 64);
  for (int i = 0; i < 8; ++i) {
    d[4 * i] = static_cast<std::uint8_t>(s->h[i] >> 24);
    d[4 * i + 1] = static_cast<std::uint8_t>(s->h[i] >> 16);
    d[4 * i + 2] = static_cast<std::uint8_t>(s->h[i] >> 8);
    d[4 * i + 3] = static_cast<std::uint8_t>(s->h[i]);
  }
  return d;
}

Digest digest(std::string_view bytes) {
  Hasher h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

std::array<char, 64> hex(const Digest& d) {
  std::array<char, 64> out{};
  for (std::size_t i = 0; i < d.size(); ++i) hex::writeByte(d[i], &out[2 * i]);
  return out;
}

}  // namespace kel::sha256
