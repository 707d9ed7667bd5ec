/*
 * Keeps whole entries in one circular buffer and writes them out in order, counting output and
 * control bytes apart. enqueueFrame builds a header and passes on to enqueueParts, which
 * classifies the entry, checks it against its class limit and copies it in. flush later rereads
 * the headers in the ring to give written bytes back to the right class, so both sides must agree
 * on where an entry starts and which class it has.
 */
#include "app/native_queue.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/assert.h"
#include "base/posix_compat.h"

namespace kel::native_queue {

namespace {

constexpr std::size_t kHeader = 8;
constexpr std::uint8_t kTagOutput = 1;
constexpr std::uint8_t kTagRelay = 134;
constexpr std::uint16_t kKindOutput = 2;

std::uint32_t le32(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return static_cast<std::uint32_t>(a) | (static_cast<std::uint32_t>(b) << 8) | (static_cast<std::uint32_t>(c) << 16) |
         (static_cast<std::uint32_t>(d) << 24);
}

}  // namespace

Queue::Queue(Framing framing, std::size_t output_limit, std::size_t control_limit)
    : framing_(framing),
      output_limit_(output_limit),
      control_limit_(control_limit),
      capacity_(output_limit + control_limit),
      ring_(new std::uint8_t[output_limit + control_limit]) {}

std::size_t Queue::controlRoom() const {
  const std::size_t taken = control_bytes_ + reserved_control_bytes_;
  return taken >= control_limit_ ? 0 : control_limit_ - taken;
}

// Reads head and tail as one run of bytes. A position past both gives -1, which equals no tag or
// kind.
Class Queue::classOf(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) const {
  auto byte = [&](std::size_t i) -> int {
    if (i < head.size()) return head[i];
    i -= head.size();
    return i < tail.size() ? tail[i] : -1;
  };
  if (framing_ == Framing::packets) {
    return (byte(6) == kKindOutput && byte(7) == 0) ? Class::output : Class::control;
  }
  if (byte(0) == kTagOutput) return Class::output;
  if (byte(0) == kTagRelay && byte(kHeader + 6) == kKindOutput && byte(kHeader + 7) == 0) return Class::output;
  return Class::control;
}

// Copies in at most two pieces. With capacity 100, head 90 and 5 bytes used, the tail is 95: of 12
// bytes, 5 go to the end and 7 to the start. Room is not checked here; enqueueParts does that
// first.
void Queue::append(std::span<const std::uint8_t> bytes) {
  std::size_t tail = (head_ + used_) % capacity_;
  std::size_t first = std::min(bytes.size(), capacity_ - tail);
  if (first) std::memcpy(ring_.get() + tail, bytes.data(), first);
  if (bytes.size() > first) std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  used_ += bytes.size();
}

Result<void> Queue::enqueueParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
  const std::size_t len = head.size() + tail.size();
  KEL_ASSERT(head.size() >= kHeader);
  // The entry's own header must agree with what is queued, or the flush would
  // charge the wrong entry boundaries.
  const std::uint32_t declared = framing_ == Framing::packets ? le32(head[0], head[1], head[2], head[3])
                                                              : le32(head[1], head[2], head[3], head[4]) + kHeader;
  KEL_ASSERT(declared == len);
  // The limit is checked for the whole entry before either part is copied, so a refused entry
  // leaves the ring untouched. Keeping both counts within their limits also keeps used_ within the
  // capacity.
  if (classOf(head, tail) == Class::output) {
    if (len > output_limit_ - std::min(output_limit_, output_bytes_)) return fail(Error::OutputOverflow);
    append(head);
    append(tail);
    output_bytes_ += len;
  } else {
    if (len > controlRoom()) return fail(Error::ControlOverflow);
    append(head);
    append(tail);
    control_bytes_ += len;
  }
  return {};
}

Result<void> Queue::enqueueFrame(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  KEL_ASSERT(framing_ == Framing::ipc_frames);
  // Checked before the size is narrowed to 32 bits for the header.
  if (payload.size() > capacity_) return fail(Error::OutputOverflow);
  const auto n = static_cast<std::uint32_t>(payload.size());
  const std::uint8_t h[kHeader] = {tag,
                                   static_cast<std::uint8_t>(n),
                                   static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n >> 16),
                                   static_cast<std::uint8_t>(n >> 24),
                                   0,
                                   0,
                                   0};
  return enqueueParts(h, payload);
}

Result<void> Queue::flush(int fd) {
  last_written_ = 0;
  while (used_ > 0) {
    const std::size_t run = std::min(used_, capacity_ - head_);
    auto w = posix_compat::write(fd, std::string_view(reinterpret_cast<const char*>(ring_.get() + head_), run));
    if (!w) {
      if (w.error() == Error::WouldBlock) return {};
      return fail(w.error());
    }
    if (*w == 0) return fail(Error::WriteZero);
    std::size_t n = *w;
    last_written_ += n;
    // One write may end inside an entry. If 110 bytes go out of an output entry of 100 and a
    // control entry of 20, output gives back 100, control 10, and current_remaining_ keeps 10 for
    // the next write.
    while (n > 0) {
      if (current_remaining_ == 0) {
        // The next entry starts at head: its header says how long it is and
        // which class it was charged to.
        std::uint8_t h[kHeader + 8];
        const std::size_t look = std::min<std::size_t>(sizeof h, used_);
        for (std::size_t i = 0; i < look; ++i) h[i] = at(i);
        std::span<const std::uint8_t> hs(h, look);
        current_remaining_ = framing_ == Framing::packets ? le32(h[0], h[1], h[2], h[3])
                                                          : le32(h[1], h[2], h[3], h[4]) + kHeader;
        current_class_ = classOf(hs, {});
      }
      const std::size_t take = std::min(n, current_remaining_);
      (current_class_ == Class::output ? output_bytes_ : control_bytes_) -= take;
      current_remaining_ -= take;
      head_ = (head_ + take) % capacity_;
      used_ -= take;
      n -= take;
    }
  }
  return {};
}

void Queue::clear() {
  head_ = used_ = 0;
  output_bytes_ = control_bytes_ = reserved_control_bytes_ = 0;
  // Zero makes the next flush read a header at head, where the next entry will start.
  current_remaining_ = 0;
}

}  // namespace kel::native_queue
