// The bytes a host still owes one connection: whole frames appended at the
// back, sent from the front with non-blocking sends.
//
// A send only moves a read offset forward, so a deep queue never copies its
// unsent tail on every send. The storage is reset for free when the queue
// drains, and compacted (the unsent tail moved to the front) only when the
// sent prefix is large and at least as long as what remains, or when an
// append would otherwise grow the storage: each byte is moved at most a few
// times over its life. size() counts unsent bytes only, so the callers'
// queue limits apply to what a peer still has to read.
//
// A queue of frames knows where the frame being sent ends, so the frames
// not yet begun can be dropped without cutting the peer's stream in the
// middle of one, and bytes put in front land after that frame. A queue of
// plain bytes (what the attach client prints) keeps no frame boundaries.
//
// Owned by a client or an accept edge of the host loop (host thread), and
// by the attach client for what it still has to print (its loop thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session_host/ipc.h"

namespace kel::send_queue {

// What one flush did: bytes moved to the socket, and whether it stopped
// because the socket would block (otherwise the queue emptied or a send
// took nothing).
struct Flushed {
  std::size_t moved = 0;
  bool would_block = false;
};

// What a queue holds: whole ipc frames, or plain bytes.
enum class Content : std::uint8_t { frames = 0, bytes = 1 };

class Queue {
 public:
  explicit Queue(Content content = Content::frames) : content_(content) {}
  Queue(Queue&& other) noexcept;
  Queue& operator=(Queue&& other) noexcept;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  bool empty() const { return head_ == buf_.size(); }
  // Unsent bytes.
  std::size_t size() const { return buf_.size() - head_; }
  std::string_view view() const { return std::string_view(buf_).substr(head_); }

  // Queues one frame whole, or nothing (OutOfMemory, MessageTooLarge).
  Result<void> appendMessage(std::uint8_t tag, std::string_view payload);
  Result<void> appendMessage(ipc::Tag tag, std::string_view payload) {
    return appendMessage(static_cast<std::uint8_t>(tag), payload);
  }
  // Queues raw bytes (frames encoded elsewhere) at the back or the front;
  // the front is after the rest of a frame already partly sent.
  void append(std::string_view bytes);
  void prepend(std::string_view bytes);
  // Drops every frame not yet begun and gives their storage back; the rest
  // of a frame partly sent stays, so the peer's stream stays whole.
  void dropUnsentFrames();

  // Drops the first n unsent bytes (n <= size()).
  void consume(std::size_t n);
  // Non-blocking sends until the queue is empty, a send takes nothing or the
  // socket would block. Errors other than EAGAIN/EINTR fail with the
  // send's error; bytes already moved stay consumed.
  Result<Flushed> flush(int fd);
  // One write(2) of the unsent bytes to any descriptor (a terminal, a
  // pipe); the bytes it took are consumed. WouldBlock when it took none
  // because the descriptor is full.
  Result<std::size_t> writeOnce(int fd);

  void clear();
  // Clears and gives the storage back.
  void release();

 private:
  void compact();
  // Moves frame_end_ past the frames the sent bytes finished.
  void passSentFrames();

  std::string buf_;
  Content content_ = Content::frames;
  std::size_t head_ = 0;  // bytes of buf_ already sent
  // Where the frame holding the next unsent byte ends (head_ when the next
  // byte begins a frame).
  std::size_t frame_end_ = 0;
};

}  // namespace kel::send_queue
