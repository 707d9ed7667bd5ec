// The growth rule of every byte list that grows in place (receive and send
// buffers, captured sequences, whole-file reads): half again what is needed
// plus 128 bytes, so appends stay amortised constant and small lists do not
// grow byte by byte. And the compaction rule of the lists that are consumed
// from the front (send queues, receive buffers): the consumed prefix stays
// in place until it is at least 64 KiB and as long as what remains, so a
// byte is moved at most a few times over its life. Pure; any thread.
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

inline constexpr std::size_t kCompactMin = 64 * 1024;

// Whether a list whose first `consumed` of `stored` bytes are done with
// should move the rest to the front now.
constexpr bool compactionDue(std::size_t consumed, std::size_t stored) {
  return consumed >= kCompactMin && consumed >= stored - consumed;
}

}  // namespace kel::byte_growth
