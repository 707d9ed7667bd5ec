#include "terminal/vt/stream_continuation.h"

#include <cstring>

#include "base/byte_growth.h"
#include "simd/vt.h"

namespace kel::terminal::stream_continuation {

std::optional<std::size_t> findVTReplayStart(std::span<const std::uint8_t> bytes) {
  return simd::vt::lastIndexOf(bytes, 0x1B);
}

Tracker::~Tracker() {
  if (data_ != nullptr) alloc_->free(data_, cap_, 1);
}

bool Tracker::reserve(std::size_t n) {
  if (n <= cap_) return true;
  std::size_t ncap = byte_growth::capacityFor(n);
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
    if (!reserve(tail)) return breakOff();
    std::memcpy(data_, chunk.data() + *start, tail);
    len_ = tail;
    broken_ = false;
    return;
  }

  // The sequence began in an earlier chunk: the whole chunk goes on.
  if (broken_) return;
  const std::size_t room = len_ > max_bytes_ ? 0 : max_bytes_ - len_;
  if (chunk.size() > room) return breakOff();
  if (!reserve(len_ + chunk.size())) return breakOff();
  if (!chunk.empty()) std::memcpy(data_ + len_, chunk.data(), chunk.size());
  len_ += chunk.size();
}

}  // namespace kel::terminal::stream_continuation

#if defined(KEL_TEST_SEAMS)
namespace kel::terminal::stream_continuation {
bool Tracker::broken() const { return broken_; }
}  // namespace kel::terminal::stream_continuation
#endif
