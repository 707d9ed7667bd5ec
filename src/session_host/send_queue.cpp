/*
 * Holds the unsent bytes of one connection in a single string, with head_ and frame_end_ as
 * offsets into it and frame_end_ kept at or past head_. Appends leave both offsets' meaning alone,
 * while flush and writeOnce send from head_ and report what was taken to consume. That moves
 * head_, walks frame_end_ over finished frames, and then resets or compacts the storage.
 */
#include "session_host/send_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "base/assert.h"
#include "base/byte_growth.h"
#include "base/errno_error.h"
#include "session_host/posix.h"

namespace kel::send_queue {

Queue::Queue(Queue&& other) noexcept
    : buf_(std::move(other.buf_)),
      content_(other.content_),
      head_(std::exchange(other.head_, 0)),
      frame_end_(std::exchange(other.frame_end_, 0)) {
  // A moved-from string has unspecified contents, so clearing it makes the zeroed offsets describe
  // an empty queue.
  other.buf_.clear();
}

Queue& Queue::operator=(Queue&& other) noexcept {
  if (this != &other) {
    buf_ = std::move(other.buf_);
    content_ = other.content_;
    head_ = std::exchange(other.head_, 0);
    frame_end_ = std::exchange(other.frame_end_, 0);
    other.buf_.clear();
  }
  return *this;
}

void Queue::compact() {
  if (head_ == 0) return;
  buf_.erase(0, head_);
  frame_end_ -= head_;
  head_ = 0;
}

// With frames of 30 and 50 bytes and 40 sent, frame_end_ steps from 0 to 30 to 80, the end of the
// second frame.
void Queue::passSentFrames() {
  if (content_ == Content::bytes) {
    frame_end_ = head_;
    return;
  }
  // The queue holds only frames it appended whole, so every header decodes.
  while (frame_end_ < head_ && buf_.size() - frame_end_ >= ipc::kHeaderSize) {
    auto h = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(buf_.data() + frame_end_, ipc::kHeaderSize),
                               ipc::BufferKind::discard);
    KEL_ASSERT(h.has_value());
    frame_end_ += ipc::kHeaderSize + static_cast<std::size_t>(h->len);
  }
  // Keeps frame_end_ from trailing head_, since compact's unsigned subtraction would wrap.
  if (frame_end_ < head_) frame_end_ = head_;
}

Result<void> Queue::appendMessage(std::uint8_t tag, std::string_view payload) {
  // Reuse the sent prefix before the storage would grow.
  if (head_ > 0 && buf_.size() + ipc::kHeaderSize + payload.size() > buf_.capacity()) compact();
  return ipc::appendMessage(buf_, tag, payload);
}

void Queue::append(std::string_view bytes) {
  if (head_ > 0 && buf_.size() + bytes.size() > buf_.capacity()) compact();
  buf_.append(bytes);
}

void Queue::prepend(std::string_view bytes) {
  if (frame_end_ > head_ && frame_end_ <= buf_.size()) {
    // After the rest of the frame the peer is reading.
    buf_.insert(frame_end_, bytes);
    return;
  }
  frame_end_ = head_;
  if (bytes.size() <= head_) {
    // Overwrites sent bytes instead of shifting the tail: with head_ at 50, 20 new bytes land at
    // 30, and both offsets become 30. In a queue of frames the bytes must be whole frames, because
    // passSentFrames later reads headers from there.
    frame_end_ = head_ - bytes.size();
    head_ -= bytes.size();
    buf_.replace(head_, bytes.size(), bytes);
    return;
  }
  compact();
  buf_.insert(0, bytes);
  frame_end_ = 0;
}

void Queue::dropUnsentFrames() {
  if (frame_end_ > head_ && frame_end_ < buf_.size()) {
    buf_.resize(frame_end_);
    compact();
    buf_.shrink_to_fit();
    return;
  }
  if (frame_end_ > head_) return;  // only the partly sent frame is left
  release();
}

void Queue::consume(std::size_t n) {
  KEL_ASSERT(n <= size());
  head_ += n;
  // Must precede the reset and compaction below, as it reads headers inside the sent prefix.
  passSentFrames();
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
    frame_end_ = 0;
  } else if (byte_growth::compactionDue(head_, buf_.size())) {
    compact();
  }
}

Result<Flushed> Queue::flush(int fd) {
  Flushed f;
  while (!empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT avoids
    // blocking even on a blocking socket.
    const ssize_t n = ::send(fd, buf_.data() + head_, size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        f.would_block = true;
        break;
      }
      return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    }
    if (n == 0) break;
    consume(static_cast<std::size_t>(n));
    f.moved += static_cast<std::size_t>(n);
  }
  return f;
}

Result<std::size_t> Queue::writeOnce(int fd) {
  const std::size_t n = KEL_TRY(posix::write(fd, view()));
  consume(n);
  return n;
}

void Queue::clear() {
  buf_.clear();
  head_ = 0;
  frame_end_ = 0;
}

void Queue::release() {
  clear();
  buf_.shrink_to_fit();
}

}  // namespace kel::send_queue
