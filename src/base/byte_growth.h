// The growth rule of every byte list that grows in place (receive and send
// buffers, captured sequences, whole-file reads): half again what is needed
// plus 128 bytes, so appends stay amortised constant and small lists do not
// grow byte by byte. Pure; any thread.
#pragma once

#include <cstddef>
#include <limits>

namespace kel::byte_growth {

// The capacity to take when a list must hold `needed` bytes:
// needed + needed / 2 + 128, saturating at the largest size.
constexpr std::size_t capacityFor(std::size_t needed) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t extra = needed / 2 + 128;
  return needed > kMax - extra ? kMax : needed + extra;
}

}  // namespace kel::byte_growth
