// Deadline-bound bytes on an app-control channel: writing a whole buffer
// before an absolute deadline, and reading one frame (4-byte big-endian
// N = payload length + 1, one method byte, N - 1 payload bytes) into a
// caller's storage, with a short bound on a frame once it has begun.
//
// Used by the RPC client's app-broker and program-status exchanges, on the
// caller's thread; a reader belongs to one channel and one thread.
//
// Not built yet: the app broker's own channels, the handshake of a native
// app and the writer queue; only what a client exchange needs is here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::app_control_transport {

// Frame limits of the channel.
inline constexpr std::uint32_t kMaxFrameLen = 1048576;
// Once the first header byte is in, the rest of the frame gets this long.
inline constexpr std::int64_t kFrameCompletionMs = 2000;

// Sends every byte before deadline_ms (monotonic). A closed peer (POLLNVAL,
// a send of 0, EPIPE, ECONNRESET) is AppChannelClosed; a failing poll
// AppSocketPollFailed; the deadline AppControlTimeout; any other send
// failure Unexpected.
Result<void> writeAll(int fd, std::string_view bytes, std::int64_t deadline_ms);

struct Frame {
  std::uint8_t method = 0;
  std::span<const char> payload;
};

class FrameReader {
 public:
  enum class State : std::uint8_t { idle, header, payload };
  using KnownMethod = bool (*)(std::uint8_t);

  // `storage` holds the payload of the frame read; `known` is the method
  // table of the channel.
  FrameReader(std::span<char> storage, KnownMethod known) : storage_(storage), known_(known) {}

  // One frame. While nothing of it has arrived the wait ends at idle_deadline
  // (AppChannelIdle); from its first byte the rest must arrive before
  // min(channel_deadline, that moment + 2000 ms) (AppControlTimeout).
  // Header faults: InvalidMessage (N of 0), MessageTooLarge (N over the
  // limit), UnknownMethod, AppControlSizeLimit (payload larger than the
  // storage). A peer that closes is AppChannelClosed.
  Result<Frame> read(int fd, std::int64_t idle_deadline_ms, std::optional<std::int64_t> channel_deadline_ms);

  State state() const { return state_; }

 private:
  std::span<char> storage_;
  KnownMethod known_;
  State state_ = State::idle;
  char header_[5] = {};
  std::size_t have_ = 0;
  std::size_t payload_len_ = 0;
  std::uint8_t method_ = 0;
  std::int64_t frame_deadline_ms_ = 0;
};

}  // namespace kel::app_control_transport
