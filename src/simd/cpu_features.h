// The processor's instruction-set extensions, as the vector back ends of this
// folder (BLAKE3, CRC-32C, the VT text scan) and the engine's cell kernels choose between their builds.
//
// Read from cpuid (and xgetbv, for the register state the operating system
// saves) on the first call, never at start-up: cpuid traps to the hypervisor
// in a virtual machine and is slow there, and most kel processes never hash
// or scan anything. The compiler's __builtin_cpu_supports would link libgcc's
// reader, which runs as a static initializer in every process. Any thread.
#pragma once

namespace kel::cpu_features {

struct Features {
  bool sse2 = false;
  bool sse3 = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool sse42 = false;
  bool pclmul = false;
  bool aes = false;
  bool movbe = false;
  bool lzcnt = false;
  bool bmi = false;
  bool bmi2 = false;
  bool popcnt = false;
  // The AVX family is set only when the operating system saves the vector
  // registers on a context switch: the 256-bit ones for avx, avx2, fma and
  // f16c, the 512-bit ones and the mask registers for avx512f.
  bool avx = false;
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vl = false;
};

// All false on a processor that is not x86-64.
const Features& present();

}  // namespace kel::cpu_features
