// Bounded byte rings of whole entries with two classes, output and control,
// each under its own limit, so that a flood of terminal output can never
// crowd out the control packets that keep a native client in step (and the
// reverse). The ring's capacity is the sum of the two limits.
//
// An entry is either one session-host IPC frame (8-byte IPC header: u8 tag,
// u32 payload length, 3 zero bytes; Framing::ipc_frames) or one native packet
// (its own 8-byte header; Framing::packets). Output class: an IPC Output frame
// (tag 1), a relay frame (tag 134) carrying an output packet (kind 2 at payload
// bytes 6..7), or an output packet. Everything else is control.
//
// Instances: 16 MiB output + 1 MiB control for an accepted native client of a
// session host and for the relay's packets to the app; 0 + 1 MiB for the
// relay's frames to the session host; 0 + 56 for a challenge response.
//
// Flush writes the contiguous run from head in one write and charges what was
// written entry by entry; a write that would block ends a flush successfully.
// Owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace kel::native_queue {

enum class Framing : std::uint8_t { ipc_frames, packets };
enum class Class : std::uint8_t { control = 0, output = 1 };

class Queue {
 public:
  // The ring is allocated whole here; its pages are touched only when used.
  Queue(Framing framing, std::size_t output_limit, std::size_t control_limit);

  // One IPC frame: header then payload (ipc_frames).
  Result<void> enqueueFrame(std::uint8_t tag, std::span<const std::uint8_t> payload);
  // One entry made of two parts, e.g. an IPC header and a packet, or a packet
  // header and its payload; `head` must hold the entry's framing header.
  Result<void> enqueueParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);

  // Writes without blocking. WriteZero when a write took nothing; write errors.
  Result<void> flush(int fd);
  // The bytes the last flush wrote (for callers that count them).
  std::size_t lastWritten() const { return last_written_; }

  void clear();
  bool empty() const { return used_ == 0; }
  std::size_t used() const { return used_; }
  std::size_t outputBytes() const { return output_bytes_; }
  std::size_t controlBytes() const { return control_bytes_; }
  std::size_t reservedControlBytes() const { return reserved_control_bytes_; }
  std::size_t controlRoom() const;
  std::size_t capacity() const { return capacity_; }

 private:
  Class classOf(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) const;
  std::uint8_t at(std::size_t from_head) const { return ring_[(head_ + from_head) % capacity_]; }
  void append(std::span<const std::uint8_t> bytes);

  Framing framing_;
  std::size_t output_limit_;
  std::size_t control_limit_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;
  std::size_t used_ = 0;
  std::size_t output_bytes_ = 0;
  std::size_t control_bytes_ = 0;
  std::size_t reserved_control_bytes_ = 0;
  std::size_t current_remaining_ = 0;
  Class current_class_ = Class::control;
  std::size_t last_written_ = 0;
};

}  // namespace kel::native_queue
