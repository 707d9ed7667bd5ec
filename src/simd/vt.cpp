// Build selection for the text scan. highway compiles the block operations
// once per x86 target (this file is re-included by foreach_target.h); the
// SSE2 build uses the baseline intrinsics directly, since every x86-64
// processor has them and highway has no SSE2 target of its own.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "simd/vt.cpp"
// Only the builds the scan ships; AVX-512 would add compile time for nothing.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#endif
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd/vt.h"

HWY_BEFORE_NAMESPACE();
namespace kel::simd::vt::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_SSSE3
struct Ops {
  using D8 = hn::ScalableTag<std::uint8_t>;
  static constexpr std::size_t kWidth = hn::MaxLanes(D8());

  static HWY_INLINE std::ptrdiff_t firstEscOrHigh(const std::uint8_t* p) {
    const D8 d;
    const hn::RebindToSigned<D8> di;
    const auto v = hn::LoadU(d, p);
    const auto esc = hn::Eq(v, hn::Set(d, 0x1B));
    const auto high = hn::RebindMask(d, hn::Lt(hn::BitCast(di, v), hn::Zero(di)));
    return hn::FindFirstTrue(d, hn::Or(esc, high));
  }

  static HWY_INLINE std::ptrdiff_t firstEsc(const std::uint8_t* p) {
    const D8 d;
    return hn::FindFirstTrue(d, hn::Eq(hn::LoadU(d, p), hn::Set(d, 0x1B)));
  }

  static HWY_INLINE detail::BlockClass classify(const std::uint8_t* p) {
    const hn::RebindToSigned<D8> di;
    const auto v = hn::BitCast(di, hn::LoadU(D8(), p));
    auto bits = [](auto mask) { return static_cast<std::uint64_t>(hn::detail::BitsFromMask(mask)); };
    auto lt = [&](int b) { return hn::Lt(v, hn::Set(di, static_cast<std::int8_t>(b))); };
    auto gt = [&](int b) { return hn::Gt(v, hn::Set(di, static_cast<std::int8_t>(b))); };
    auto eq = [&](int b) { return bits(hn::Eq(v, hn::Set(di, static_cast<std::int8_t>(b - 256)))); };
    // Signed bytes: 0x80-0xBF are -128 to -65, 0xC2 is -62, 0xE0 -32, 0xF0 -16.
    return {bits(gt(-1)),
            bits(lt(-64)),
            bits(hn::And(gt(-63), lt(-32))),
            bits(hn::And(gt(-33), lt(-16))),
            bits(hn::And(gt(-17), lt(-11))),
            eq(0xE0),
            eq(0xED),
            eq(0xF0),
            eq(0xF4),
            bits(lt(-96)),
            bits(lt(-112))};
  }

  static HWY_INLINE void widenBlock(const std::uint8_t* p, std::uint32_t* out) {
    const hn::ScalableTag<std::uint32_t> d32;
    const hn::Rebind<std::uint8_t, decltype(d32)> d8;
    constexpr std::size_t step = hn::MaxLanes(d32);
    for (std::size_t i = 0; i < kWidth; i += step) {
      hn::StoreU(hn::PromoteTo(d32, hn::LoadU(d8, p + i)), d32, out + i);
    }
  }

#if HWY_TARGET == HWY_AVX2
  // The characters of a well-formed 32-byte block that start at the set
  // bits of `starts`, decoded eight byte positions at a time: every
  // position is decoded as if a character started there (its four bytes
  // gathered by one shuffle, the lead's payload mask and shift looked up by
  // its top nibble), and the lanes at starts are packed down by a
  // permutation. Reads p[0, 35); writes out[0, count + 8) with only the
  // first count meaningful. Returns count.
  static HWY_INLINE std::size_t decodeStarts(const std::uint8_t* p, std::uint32_t starts,
                                             std::uint32_t* out) {
    static_assert(kWidth == 32);
    // Lane i of a group takes bytes i .. i+3 of the group's sixteen; the
    // last group's sixteen start five bytes early, to stay within p[0, 35).
    const __m256i gather = _mm256_setr_epi8(0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 5, 3, 4, 5, 6,  //
                                            4, 5, 6, 7, 5, 6, 7, 8, 6, 7, 8, 9, 7, 8, 9, 10);
    const __m256i gather_last = _mm256_add_epi8(gather, _mm256_set1_epi8(5));
    // By the lead byte's top nibble (a continuation's nibble is never used).
    const __m256i payload = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0, 0, 0, 0, 0x1F, 0x1F, 0x0F, 0x07));
    const __m256i shift = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(18, 18, 18, 18, 18, 18, 18, 18, 0, 0, 0, 0, 12, 12, 6, 0));
    // The nibble in each lane's low byte; the other three index bytes have
    // the top bit set, so the lookups give zero there.
    const __m256i nibble_only = _mm256_set1_epi32(0x0F);
    const __m256i upper_zero = _mm256_set1_epi32(static_cast<int>(0xFFFFFF00u));
    const __m256i six = _mm256_set1_epi32(0x3F);
    std::size_t o = 0;
    for (unsigned g = 0; g < 4; ++g) {
      const unsigned from = g < 3 ? 8 * g : 19;
      const __m256i bytes =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
      const __m256i w = _mm256_shuffle_epi8(bytes, g < 3 ? gather : gather_last);
      const __m256i idx =
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(w, 4), nibble_only), upper_zero);
      const __m256i lead = _mm256_and_si256(w, _mm256_shuffle_epi8(payload, idx));
      __m256i all = _mm256_slli_epi32(lead, 18);
      all = _mm256_or_si256(all, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(w, 8), six), 12));
      all = _mm256_or_si256(all, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(w, 16), six), 6));
      all = _mm256_or_si256(all, _mm256_and_si256(_mm256_srli_epi32(w, 24), six));
      const __m256i cps = _mm256_srlv_epi32(all, _mm256_shuffle_epi8(shift, idx));
      const unsigned m = (starts >> (8 * g)) & 0xFF;
      std::uint64_t order;
      std::memcpy(&order, kPack[m].data(), 8);
      const __m256i perm = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(order)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), _mm256_permutevar8x32_epi32(cps, perm));
      o += static_cast<std::size_t>(__builtin_popcount(m));
    }
    return o;
  }

  // For each 8-bit mask, the indices of its set bits in order.
  static constexpr std::array<std::array<std::uint8_t, 8>, 256> kPack = [] {
    std::array<std::array<std::uint8_t, 8>, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
      unsigned k = 0;
      for (unsigned b = 0; b < 8; ++b)
        if (m >> b & 1) t[m][k++] = static_cast<std::uint8_t>(b);
    }
    return t;
  }();
#endif
};

#include "simd/vt_scan-inl.h"

DecodeResult decodeImpl(const std::uint8_t* in, std::size_t n, std::uint32_t* out) {
  return Scan<Ops>::run(in, n, out);
}
#endif

}  // namespace kel::simd::vt::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <emmintrin.h>

#include <array>
#include <atomic>
#include <vector>

#include "base/assert.h"
#include "simd/cpu_features.h"

namespace kel::simd::vt {

namespace scalar_build {
struct Ops {
  static constexpr std::size_t kWidth = 1;
  static std::ptrdiff_t firstEscOrHigh(const std::uint8_t* p) {
    return (*p == 0x1B || *p >= 0x80) ? 0 : -1;
  }
  static std::ptrdiff_t firstEsc(const std::uint8_t* p) { return *p == 0x1B ? 0 : -1; }
  static void widenBlock(const std::uint8_t* p, std::uint32_t* out) { *out = *p; }
};
#include "simd/vt_scan-inl.h"
}  // namespace scalar_build

namespace sse2_build {
struct Ops {
  static constexpr std::size_t kWidth = 16;
  static std::ptrdiff_t firstMask(int mask) { return mask == 0 ? -1 : __builtin_ctz(static_cast<unsigned>(mask)); }
  static std::ptrdiff_t firstEscOrHigh(const std::uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    int esc = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x1B)));
    int high = _mm_movemask_epi8(v);  // the high bit of every lane
    return firstMask(esc | high);
  }
  static std::ptrdiff_t firstEsc(const std::uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return firstMask(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x1B))));
  }
  static detail::BlockClass classify(const std::uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto bits = [](__m128i m) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))); };
    auto lt = [&](int b) { return _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(b))); };
    auto gt = [&](int b) { return _mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(b))); };
    auto eq = [&](int b) { return bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b - 256)))); };
    // Signed bytes: 0x80-0xBF are -128 to -65, 0xC2 is -62, 0xE0 -32, 0xF0 -16.
    return {bits(gt(-1)),
            bits(lt(-64)),
            bits(_mm_and_si128(gt(-63), lt(-32))),
            bits(_mm_and_si128(gt(-33), lt(-16))),
            bits(_mm_and_si128(gt(-17), lt(-11))),
            eq(0xE0),
            eq(0xED),
            eq(0xF0),
            eq(0xF4),
            bits(lt(-96)),
            bits(lt(-112))};
  }
  static void widenBlock(const std::uint8_t* p, std::uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo16 = _mm_unpacklo_epi8(v, zero);
    __m128i hi16 = _mm_unpackhi_epi8(v, zero);
    auto* o = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(lo16, zero));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(lo16, zero));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(hi16, zero));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(hi16, zero));
  }
};
#include "simd/vt_scan-inl.h"
}  // namespace sse2_build

namespace {

using Fn = DecodeResult (*)(const std::uint8_t*, std::size_t, std::uint32_t*);

DecodeResult scalarImpl(const std::uint8_t* in, std::size_t n, std::uint32_t* out) {
  return scalar_build::Scan<scalar_build::Ops>::run(in, n, out);
}
DecodeResult sse2Impl(const std::uint8_t* in, std::size_t n, std::uint32_t* out) {
  return sse2_build::Scan<sse2_build::Ops>::run(in, n, out);
}

Fn implFor(Target t) {
  switch (t) {
    case Target::scalar: return scalarImpl;
    case Target::sse2: return sse2Impl;
#if HWY_TARGETS & HWY_SSSE3
    case Target::ssse3: return N_SSSE3::decodeImpl;
#endif
#if HWY_TARGETS & HWY_SSE4
    case Target::sse4: return N_SSE4::decodeImpl;
#endif
#if HWY_TARGETS & HWY_AVX2
    case Target::avx2: return N_AVX2::decodeImpl;
#endif
    default: return nullptr;
  }
}

// What each highway build needs, read from the processor itself: the builds
// are compiled with these instruction sets enabled (plus lzcnt and movbe,
// which highway's own dispatch also asks of its AVX2 build), so one that runs
// without any of them could fault. Asking the processor directly keeps
// highway a header-only dependency: its run-time library spends milliseconds
// in a static initializer of its own, which every process linking it would
// pay at start-up for one question answered here.
bool processorRuns(Target t) {
  const auto& cpu = cpu_features::present();
  const bool ssse3 = cpu.sse2 && cpu.sse3 && cpu.ssse3;
  const bool sse4 = ssse3 && cpu.sse41 && cpu.sse42 && cpu.pclmul && cpu.aes;
  const bool avx2 = sse4 && cpu.avx && cpu.avx2 && cpu.bmi && cpu.bmi2 && cpu.fma && cpu.f16c &&
                    cpu.movbe && cpu.lzcnt;
  switch (t) {
    case Target::scalar:
    case Target::sse2: return true;
    case Target::ssse3: return ssse3;
    case Target::sse4: return sse4;
    case Target::avx2: return avx2;
  }
  return false;
}

std::vector<Target> detectTargets() {
  std::vector<Target> out{Target::scalar, Target::sse2};
  for (Target t : {Target::ssse3, Target::sse4, Target::avx2}) {
    if (processorRuns(t) && implFor(t) != nullptr) out.push_back(t);
  }
  return out;
}

const std::vector<Target>& targets() {
  static const std::vector<Target> t = detectTargets();
  return t;
}

std::atomic<Fn> g_chosen{nullptr};

Fn chosen() {
  Fn f = g_chosen.load(std::memory_order_relaxed);
  if (f == nullptr) [[unlikely]] {
    f = implFor(targets().back());
    g_chosen.store(f, std::memory_order_relaxed);
  }
  return f;
}

constexpr bool isCont(std::uint8_t b) { return (b & 0xC0) == 0x80; }

constexpr std::size_t seqLen(std::uint8_t lead) { return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

std::string_view targetName(Target t) {
  switch (t) {
    case Target::scalar: return "scalar";
    case Target::sse2: return "SSE2";
    case Target::ssse3: return "SSSE3";
    case Target::sse4: return "SSE4";
    case Target::avx2: return "AVX2";
  }
  return "?";
}

std::span<const Target> availableTargets() { return targets(); }

Target chosenTarget() { return targets().back(); }

DecodeResult decodeWith(Target target, std::span<const std::uint8_t> input,
                        std::span<std::uint32_t> output) {
  KEL_ASSERT(input.size() <= kMaxInput && output.size() >= input.size());
  Fn f = implFor(target);
  KEL_ASSERT(f != nullptr);
  return f(input.data(), input.size(), output.data());
}

DecodeResult utf8DecodeUntilControlSeq(std::span<const std::uint8_t> input,
                                       std::span<std::uint32_t> output) {
  KEL_ASSERT(input.size() <= kMaxInput && output.size() >= input.size());
  return chosen()(input.data(), input.size(), output.data());
}

namespace detail {

std::size_t maximalSubpart(const std::uint8_t* p, std::size_t len) {
  if (len == 0) return 0;
  const std::uint8_t lead = p[0];
  if (lead < 0xC2 || lead > 0xF4) return 1;
  const std::size_t want = std::min(seqLen(lead), len);
  std::size_t n = 1;
  for (; n < want; ++n) {
    const std::uint8_t b = p[n];
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (lead == 0xE0) lo = 0xA0;
      else if (lead == 0xED) hi = 0x9F;
      else if (lead == 0xF0) lo = 0x90;
      else if (lead == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
  }
  return n;
}

namespace {

// Per lead byte of a well-formed character: its length (0: not a lead byte,
// or one only the careful path decodes), the range its second byte must lie
// in and the mask of its payload bits.
struct Lead {
  std::uint8_t n, lo, hi, mask;
};

constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> t{};
  for (unsigned b = 0; b < 0x80; ++b) t[b] = {1, 0x00, 0xFF, 0x7F};
  for (unsigned b = 0xC2; b <= 0xDF; ++b) t[b] = {2, 0x80, 0xBF, 0x1F};
  for (unsigned b = 0xE0; b <= 0xEF; ++b) t[b] = {3, 0x80, 0xBF, 0x0F};
  t[0xE0].lo = 0xA0;
  t[0xED].hi = 0x9F;
  for (unsigned b = 0xF0; b <= 0xF4; ++b) t[b] = {4, 0x80, 0xBF, 0x07};
  t[0xF0].lo = 0x90;
  t[0xF4].hi = 0x8F;
  return t;
}();

// Third and fourth bytes that must be continuation bytes, by length, in a
// little-endian 4-byte load.
constexpr std::uint32_t kContMask[5] = {0, 0, 0, 0x00C00000u, 0xC0C00000u};
constexpr std::uint32_t kContBits[5] = {0, 0, 0, 0x00800000u, 0x80800000u};
// Payload bits of every length laid out as a 4-byte character, then shifted
// down past the bytes the character does not have.
constexpr unsigned kShift[5] = {0, 18, 12, 6, 0};

}  // namespace

std::size_t decodeOne(const std::uint8_t* p, std::size_t len, std::uint32_t* out) {
  // Four bytes in reach: a well-formed character of any length decodes
  // without a branch on its length (the mix of lengths in non-Latin text
  // defeats branch prediction).
  if (len >= 4) {
    const Lead l = kLeads[p[0]];
    std::uint32_t w;
    std::memcpy(&w, p, 4);  // little-endian on every supported machine
    const std::uint8_t b1 = static_cast<std::uint8_t>(w >> 8);
    if (l.n != 0 && static_cast<std::uint8_t>(b1 - l.lo) <= static_cast<std::uint8_t>(l.hi - l.lo) &&
        (w & kContMask[l.n]) == kContBits[l.n]) {
      const std::uint32_t all = (w & l.mask) << 18 | (w >> 8 & 0x3F) << 12 | (w >> 16 & 0x3F) << 6 |
                                (w >> 24 & 0x3F);
      *out = all >> kShift[l.n];
      return l.n;
    }
  }
  const std::uint8_t b = p[0];
  if (b < 0x80) {
    *out = b;
    return 1;
  }
  // Well-formed characters whose lead byte admits any continuation byte
  // (and F0 with its usual second byte) decode without the subpart search;
  // anything else takes the careful path.
  if (b >= 0xC2 && b <= 0xDF && len > 1 && isCont(p[1])) {
    *out = (std::uint32_t{b} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b >= 0xE1 && b <= 0xEF && b != 0xED && len > 2 && isCont(p[1]) && isCont(p[2])) {
    *out = (std::uint32_t{b} & 0x0F) << 12 | std::uint32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF3 && len > 3 && isCont(p[1]) && (b != 0xF0 || p[1] >= 0x90) && isCont(p[2]) &&
      isCont(p[3])) {
    *out = (std::uint32_t{b} & 0x07) << 18 | std::uint32_t{p[1] & 0x3Fu} << 12 |
           std::uint32_t{p[2] & 0x3Fu} << 6 | (p[3] & 0x3F);
    return 4;
  }
  const std::size_t sub = maximalSubpart(p, len);
  if (b >= 0xC2 && b <= 0xF4 && sub == seqLen(b)) {
    std::uint32_t cp = b & (sub == 2 ? 0x1F : sub == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < sub; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    *out = cp;
  } else {
    *out = 0xFFFD;
  }
  return sub;
}

std::size_t decodeUtf8(const std::uint8_t* p, std::size_t len, std::uint32_t* out) {
  std::size_t i = 0, o = 0;
  while (i < len) i += decodeOne(p + i, len - i, out + o++);
  return o;
}

std::size_t trimValidPartial(const std::uint8_t* p, std::size_t len) {
  const std::size_t look = std::min<std::size_t>(len, 4);
  for (std::size_t back = 1; back <= look; ++back) {
    const std::size_t j = len - back;
    if (isCont(p[j])) continue;
    const std::uint8_t lead = p[j];
    if (lead >= 0xC2 && lead <= 0xF4 && seqLen(lead) > back && maximalSubpart(p + j, back) == back) {
      return back;
    }
    return 0;
  }
  return 0;
}

}  // namespace detail

namespace {
// Lanes of a 16-byte block equal to `byte`, one bit each.
int equalMask(const std::uint8_t* p, std::uint8_t byte) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(byte))));
}
// The highest set bit of a 16-lane mask as an index in the block.
std::size_t lastLane(int mask) { return 31 - static_cast<std::size_t>(__builtin_clz(static_cast<unsigned>(mask))); }
}  // namespace

std::optional<std::size_t> lastIndexOf(std::span<const std::uint8_t> bytes, std::uint8_t byte) {
  std::size_t end = bytes.size();
  const std::uint8_t* p = bytes.data();
  // Backwards in 64-byte strides, then 16-byte blocks, then bytes.
  while (end >= 64) {
    const std::size_t base = end - 64;
    for (int k = 3; k >= 0; --k) {
      int m = equalMask(p + base + static_cast<std::size_t>(k) * 16, byte);
      if (m != 0) return base + static_cast<std::size_t>(k) * 16 + lastLane(m);
    }
    end = base;
  }
  while (end >= 16) {
    const std::size_t base = end - 16;
    int m = equalMask(p + base, byte);
    if (m != 0) return base + lastLane(m);
    end = base;
  }
  while (end > 0) {
    --end;
    if (p[end] == byte) return end;
  }
  return std::nullopt;
}

}  // namespace kel::simd::vt

extern "C" std::size_t devivad_simd_decode_utf8_until_control_seq(const std::uint8_t* input,
                                                                  std::size_t count,
                                                                  std::uint32_t* output,
                                                                  std::size_t* output_count,
                                                                  bool* ascii) {
  auto r = kel::simd::vt::utf8DecodeUntilControlSeq({input, count}, {output, count});
  *output_count = r.decoded;
  *ascii = r.ascii;
  return r.consumed;
}

#endif  // HWY_ONCE
