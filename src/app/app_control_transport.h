// Deadline-bound bytes on an app-control channel: writing a whole buffer
// before an absolute deadline, and reading one frame (4-byte big-endian
// N = payload length + 1, one method byte, N - 1 payload bytes) into a
// caller's storage, with a short bound on a frame once it has begun.
//
// Also the check that a home's daemon socket is private to the calling user,
// and the preparation and interruption of a channel's socket.
//
// Used by the RPC client's app-broker and program-status exchanges and by the
// daemon's app broker, on the caller's thread; a reader belongs to one
// channel and one thread. Writers sharing a descriptor serialise whole frames
// themselves.
//
// A frame that has begun is waited for until its own deadline, even past the
// caller's idle deadline: the idle deadline only bounds the wait for a first
// byte, so a reader never gives up on a frame half read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/name_refusal.h"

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

// One frame: MessageTooLarge for a payload of kMaxFrameLen bytes or more
// (nothing written), otherwise the header and the payload by writeAll. A
// failure part way leaves the stream unusable.
Result<void> writeFrame(int fd, std::uint8_t method, std::string_view payload, std::int64_t deadline_ms);

struct EndpointStat {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;  // type and permission bits
  bool is_dir = false;
  bool is_sock = false;
};

// The path's owner and mode, without following a final symbolic link.
// FileNotFound, AccessDenied, UnsafeAppEndpoint (a link loop, or the file
// system did not report type, mode and owner), Unexpected.
Result<EndpointStat> endpointStat(const std::string& path);

// The canonical home when it is a directory of the effective user without
// group or other access whose kel.sock is a socket of that user with mode
// 0600 exactly; AppControlHomeNotAbsolute, UnsafeAppEndpoint, or the errors
// of admitting, resolving and examining the paths. An UnsafeAppEndpoint
// found at the home or its socket is worded: the name, what lies there and
// what to do ("<path> is open to other accounts (mode 0755,
// UnsafeAppEndpoint): close it (`chmod go= <path>`), then retry").
name_refusal::Refused<std::string> validateEndpoint(std::string_view home);

// Adds O_NONBLOCK to an accepted connection.
Result<void> prepareSocket(int fd);

// Shuts both directions down so that a thread blocked on the descriptor
// wakes; a failure other than ENOTCONN is logged, never returned.
void interrupt(int fd);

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
  // storage). A peer that closes between frames is AppChannelClosed, inside
  // one TruncatedAppFrame. Bytes already queued are read even when the idle
  // deadline has passed. A header fault stays: every later call reports it
  // again, and the caller abandons the connection.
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
  Error header_fault_ = Error::InvalidMessage;
};

}  // namespace kel::app_control_transport
