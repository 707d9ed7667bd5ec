#include "terminal/primitives/compress/word_planes.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/assert.h"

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
// are neither moved through the work buffer nor written.
bool zeroWords(const std::uint8_t* p, std::size_t n) {
  std::uint64_t any = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + i * 8, 8);
    any |= w;
  }
  return any == 0;
}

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
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t w = std::rotr(work[i], static_cast<int>(rotate));
      for (std::size_t k = 0; k < 8; ++k) out[k * n + i] = static_cast<std::uint8_t>(w >> (8 * k));
    }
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
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t w = 0;
      for (std::size_t k = 0; k < 8; ++k) w |= std::uint64_t{work[k * n + i]} << (8 * k);
      w = std::rotl(w, static_cast<int>(rotate));
      std::memcpy(out + i * 8, &w, 8);
    }
    at += n * 8;
  }
}

}  // namespace kel::terminal::compress::word_planes

#if defined(__clang__)
#pragma clang attribute pop
#endif
