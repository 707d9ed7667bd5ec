/*
 * Keeps the bytes of a sequence or character that is still unfinished at the end of a chunk.
 * Tracker::append looks for a start in each chunk: the last ESC for Pending::vt, otherwise a UTF-8
 * lead byte near the end. With a start, the tail from there replaces the buffer; without one, the
 * whole chunk is added to it. max_bytes_ bounds what is kept, and while broken_ is set, chunks
 * without a start are ignored.
 */
#include "terminal/stream_continuation.h"

#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kel::terminal::stream_continuation {
namespace {

#if defined(__SSE2__)
// Bit i of the result is set when p[i] is ESC. The load needs no alignment but reads 16 bytes, so
// that many must be there.
int escMask(const std::uint8_t* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x1B)));
}
// The highest set bit of a 16-bit lane mask as an index in the block.
std::size_t lastLane(int mask) { return 31 - static_cast<std::size_t>(__builtin_clz(static_cast<unsigned>(mask))); }
#endif

// Grows by half plus 128 and stops at the largest size instead of wrapping: 100 gives 278.
std::size_t saturatingGrowth(std::size_t n) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t half = n / 2;
  if (n > kMax - half) return kMax;
  std::size_t v = n + half;
  if (v > kMax - 128) return kMax;
  return v + 128;
}

}  // namespace

std::optional<std::size_t> findVTReplayStart(std::span<const std::uint8_t> bytes) {
  std::size_t end = bytes.size();
  const std::uint8_t* p = bytes.data();
#if defined(__SSE2__)
  while (end >= 64) {
    const std::size_t base = end - 64;
    // The highest block goes first, so the first hit is the last ESC in the chunk.
    for (int k = 3; k >= 0; --k) {
      int m = escMask(p + base + static_cast<std::size_t>(k) * 16);
      if (m != 0) return base + static_cast<std::size_t>(k) * 16 + lastLane(m);
    }
    end = base;
  }
  while (end >= 16) {
    const std::size_t base = end - 16;
    int m = escMask(p + base);
    if (m != 0) return base + lastLane(m);
    end = base;
  }
#endif
  // With SSE2 at most 15 bytes are left here; without it this loop does the whole search.
  while (end > 0) {
    --end;
    if (p[end] == 0x1B) return end;
  }
  return std::nullopt;
}

Tracker::~Tracker() {
  if (data_ != nullptr) alloc_->free(data_, cap_, 1);
}

bool Tracker::reserve(std::size_t n) {
  if (n <= cap_) return true;
  std::size_t ncap = saturatingGrowth(n);
  // The new block is obtained before the old one is freed, so a failed allocation leaves the kept
  // bytes as they were.
  auto* p = static_cast<std::uint8_t*>(alloc_->alloc(ncap, 1));
  if (p == nullptr) return false;
  if (len_ != 0) std::memcpy(p, data_, len_);
  if (data_ != nullptr) alloc_->free(data_, cap_, 1);
  data_ = p;
  cap_ = ncap;
  return true;
}

void Tracker::append(Pending pending, std::span<const std::uint8_t> chunk) {
  std::optional<std::size_t> start;
  if (pending == Pending::vt) {
    start = findVTReplayStart(chunk);
  } else {
    // A lead byte among the last three bytes starts the unfinished character.
    const std::size_t n = chunk.size();
    // A UTF-8 character has at most four bytes, so an unfinished one has at most three. For a
    // chunk ending in E2 82, back reaches 2 and the tail is those two bytes.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
      if (chunk[n - back] >= 0xC0) {
        start = n - back;
        break;
      }
    }
  }

  if (start) {
    // The sequence began in this chunk: the kept bytes are replaced.
    len_ = 0;
    const std::size_t tail = chunk.size() - *start;
    if (tail > max_bytes_) return breakOff();
    // len_ is already 0, so a growing buffer does not copy the bytes being replaced.
    if (!reserve(tail)) return breakOff();
    std::memcpy(data_, chunk.data() + *start, tail);
    len_ = tail;
    broken_ = false;
    return;
  }

  // The sequence began in an earlier chunk: the whole chunk goes on.
  if (broken_) return;
  // The test keeps the unsigned subtraction from wrapping when len_ is over the limit.
  const std::size_t room = len_ > max_bytes_ ? 0 : max_bytes_ - len_;
  if (chunk.size() > room) return breakOff();
  if (!reserve(len_ + chunk.size())) return breakOff();
  if (!chunk.empty()) std::memcpy(data_ + len_, chunk.data(), chunk.size());
  len_ += chunk.size();
}

}  // namespace kel::terminal::stream_continuation
