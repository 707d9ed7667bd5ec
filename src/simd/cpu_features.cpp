#include "simd/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace kel::cpu_features {

namespace {

#if defined(__x86_64__)
constexpr bool bit(unsigned reg, unsigned n) { return (reg >> n & 1u) != 0; }

// XCR0, the register state the operating system has enabled (xgetbv is
// allowed only when cpuid reports OSXSAVE).
std::uint64_t enabledState() {
  std::uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

Features read() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  f.sse2 = bit(d, 26);
  f.sse3 = bit(c, 0);
  f.pclmul = bit(c, 1);
  f.ssse3 = bit(c, 9);
  f.sse41 = bit(c, 19);
  f.sse42 = bit(c, 20);
  f.movbe = bit(c, 22);
  f.popcnt = bit(c, 23);
  f.aes = bit(c, 25);
  const bool osxsave = bit(c, 27);
  const std::uint64_t xcr0 = osxsave ? enabledState() : 0;
  // SSE and AVX state; then opmask, upper ZMM0-15 and ZMM16-31 as well.
  const bool ymm = (xcr0 & 0x06) == 0x06;
  const bool zmm = (xcr0 & 0xe6) == 0xe6;
  f.avx = ymm && bit(c, 28);
  f.fma = ymm && bit(c, 12);
  f.f16c = ymm && bit(c, 29);

  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.bmi = bit(b, 3);
    f.bmi2 = bit(b, 8);
    f.avx2 = ymm && bit(b, 5);
    f.avx512f = zmm && bit(b, 16);
    f.avx512bw = zmm && bit(b, 30);
    f.avx512vl = zmm && bit(b, 31);
  }
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) f.lzcnt = bit(c, 5);
  return f;
}
#else
Features read() { return {}; }
#endif

}  // namespace

const Features& present() {
  static const Features f = read();
  return f;
}

}  // namespace kel::cpu_features
