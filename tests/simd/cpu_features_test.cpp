#include "simd/cpu_features.h"

#include <gtest/gtest.h>

namespace kel::cpu_features {
namespace cpu_features_test {

#if defined(__x86_64__)
// A feature read as present that the processor (or the operating system's
// saved register state) lacks makes a vector build fault; one read as absent
// leaves the fast path unused. The compiler's own reader is the reference.
TEST(CpuFeatures, AgreeWithTheCompilersReader) {
  __builtin_cpu_init();
  const Features& f = present();
  struct Case {
    const char* name;
    bool ours;
    bool compilers;
  };
  const Case cases[] = {
      {"sse2", f.sse2, __builtin_cpu_supports("sse2") != 0},
      {"sse3", f.sse3, __builtin_cpu_supports("sse3") != 0},
      {"ssse3", f.ssse3, __builtin_cpu_supports("ssse3") != 0},
      {"sse4.1", f.sse41, __builtin_cpu_supports("sse4.1") != 0},
      {"sse4.2", f.sse42, __builtin_cpu_supports("sse4.2") != 0},
      {"pclmul", f.pclmul, __builtin_cpu_supports("pclmul") != 0},
      {"aes", f.aes, __builtin_cpu_supports("aes") != 0},
      {"bmi", f.bmi, __builtin_cpu_supports("bmi") != 0},
      {"bmi2", f.bmi2, __builtin_cpu_supports("bmi2") != 0},
      {"popcnt", f.popcnt, __builtin_cpu_supports("popcnt") != 0},
      {"avx", f.avx, __builtin_cpu_supports("avx") != 0},
      {"avx2", f.avx2, __builtin_cpu_supports("avx2") != 0},
      {"fma", f.fma, __builtin_cpu_supports("fma") != 0},
      {"avx512f", f.avx512f, __builtin_cpu_supports("avx512f") != 0},
      {"avx512bw", f.avx512bw, __builtin_cpu_supports("avx512bw") != 0},
      {"avx512vl", f.avx512vl, __builtin_cpu_supports("avx512vl") != 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ours, c.compilers) << c.name;
}
#endif

}  // namespace
}  // namespace kel::cpu_features
