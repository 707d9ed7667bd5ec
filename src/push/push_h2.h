// The byte stream under the provider clients, and the small HTTP/2 client
// the APNs sender speaks over it: one connection per TLS link, one request in
// flight, no server push, no priorities, everything in fixed buffers.
//
// Frame layout (every frame, both directions):
//   length   24 bits, big-endian: payload bytes (at most 16,384 received)
//   type      8 bits (FrameType)
//   flags     8 bits (END_STREAM 0x1 / ACK 0x1, END_HEADERS 0x4, PADDED 0x8,
//                     PRIORITY 0x20)
//   stream   32 bits, big-endian; the top bit is reserved (sent 0, ignored)
//   payload
//
// Setup on a fresh link: the 24-byte preface, SETTINGS {HEADER_TABLE_SIZE 0,
// ENABLE_PUSH 0, MAX_CONCURRENT_STREAMS 1}, frames up to the server's first
// SETTINGS (INITIAL_WINDOW_SIZE and MAX_FRAME_SIZE taken, the latter capped
// at 16,384), then a SETTINGS ACK.
//
// A request is one HEADERS frame (0x83 0x87, then never-indexed literals
// for ":authority", ":path", the caller's headers and "content-length") and
// at most one DATA frame; a body never spans frames, so it must fit the
// server's windows and frame size (FlowControlTooSmall). Response frames of
// the request's stream build the header block and body; frames of other
// streams and connection frames go to handleConnectionFrame (PING answered,
// SETTINGS applied and acknowledged, WINDOW_UPDATE on stream 0 credited,
// GOAWAY and PUSH_PROMISE end the exchange). The client returns the
// connection-level receive window after every DATA frame it reads, so a
// long-lived connection never stalls on error bodies; it never sends PING,
// GOAWAY or RST_STREAM (abandoning a connection means closing its link).
//
// Used by the APNs sender, which owns the connection and its buffers and
// touches them only under its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "push/push_hpack.h"

namespace kel::push_tls {
class Session;
}

namespace kel::push_h2 {

struct Io {
  // Who owns the stream (the link pool finds its link by it); may be null.
  void* ctx = nullptr;
  // At least one byte, or ConnectionClosed, TransportFailed, WouldBlock.
  std::function<Result<std::size_t>(std::span<char>)> read;
  // All bytes, or ConnectionClosed, TransportFailed, WouldBlock.
  std::function<Result<void>(std::string_view)> write;
};

// The session's byte stream (the session must outlive the Io): the
// library's want codes repeat, its timeout is WouldBlock, a peer close is
// ConnectionClosed, anything else TransportFailed.
Result<void> sessionWriteAll(push_tls::Session& session, std::string_view bytes);
Result<std::size_t> sessionRead(push_tls::Session& session, std::span<char> buffer);
Io sessionIo(push_tls::Session& session);

enum class FrameType : std::uint8_t {
  data = 0,
  headers = 1,
  priority = 2,
  rst_stream = 3,
  settings = 4,
  push_promise = 5,
  ping = 6,
  goaway = 7,
  window_update = 8,
  continuation = 9,
};

inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPadded = 0x8;
inline constexpr std::uint8_t kPriority = 0x20;

inline constexpr std::size_t kFrameHeaderSize = 9;
inline constexpr std::size_t kMaxFrame = 16'384;
inline constexpr std::int64_t kDefaultWindow = 65'535;
inline constexpr std::uint32_t kMaxStreamId = 0x7fff'ffff;
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(kPreface.size() == 24);

inline constexpr std::uint16_t kSettingsHeaderTableSize = 0x1;
inline constexpr std::uint16_t kSettingsEnablePush = 0x2;
inline constexpr std::uint16_t kSettingsMaxConcurrentStreams = 0x3;
inline constexpr std::uint16_t kSettingsInitialWindowSize = 0x4;
inline constexpr std::uint16_t kSettingsMaxFrameSize = 0x5;

inline constexpr std::size_t kMaxResponseFields = 32;

struct Buffers {
  std::array<push_hpack::Field, kMaxResponseFields> headers{};
  std::array<char, kMaxFrame> frame{};
  std::array<char, 4'096> request_head{};
  std::array<char, 8'192> response_head{};
  std::array<char, 8'192> header_scratch{};
  std::array<char, 4'096> body{};
  // The request's HEADERS and DATA frames, sent in one write so the two
  // never wait on each other's acknowledgement.
  std::array<char, 2 * kFrameHeaderSize + 4'096 + kMaxFrame> outgoing{};
};

struct Request {
  std::string_view authority;
  std::string_view path;
  std::span<const push_hpack::Field> headers;
  std::string_view body;
};

// Views into the Buffers it was decoded from.
struct Response {
  std::span<const push_hpack::Field> headers;  // pseudo-headers included
  std::string_view body;
  std::uint16_t status = 0;
};

// Writes one frame header into `out`.
void encodeFrameHeader(std::span<char, kFrameHeaderSize> out, std::size_t length, FrameType type,
                       std::uint8_t flags, std::uint32_t stream);

class Connection {
 public:
  struct Frame {
    std::string_view payload;  // into the frame buffer
    std::uint32_t stream = 0;
    FrameType kind = FrameType::data;  // other values arrive as they are
    std::uint8_t flags = 0;
  };

  explicit Connection(Io io = {}) : io_(std::move(io)) {}

  // Resets the state and runs the setup exchange on a freshly dialled link.
  // The byte stream's errors, FrameTooLarge, ProtocolViolation (a server
  // SETTINGS length not a multiple of 6, and what handleConnectionFrame
  // refuses), GoAway.
  Result<void> setup(Buffers& buffers);
  // One request and its response on the next stream id: the encoder's
  // errors, FlowControlTooSmall, FrameTooLarge, then the errors of the
  // byte stream, of the frames (ProtocolViolation, GoAway, StreamReset,
  // BuffersTooSmall) and of decodeResponse.
  Result<Response> exchange(Buffers& buffers, const Request& request);

  // The 9 header bytes, then exactly the payload into `frame`: the byte
  // stream's errors, FrameTooLarge for a length above 16,384.
  Result<Frame> readFrame(std::span<char, kMaxFrame> frame);
  // Applies a frame that is not part of the current response (see the
  // table in the opening comment). ProtocolViolation, FrameTooLarge,
  // GoAway, or a write error of an answer.
  Result<void> handleConnectionFrame(const Frame& frame);

  // Whether the next request's stream id still fits in 31 bits.
  bool streamIdsLeft() const { return next_stream_ <= kMaxStreamId; }

  // Defined in test builds only, where tests read them.
  std::size_t peerMaxFrame() const;
  std::int64_t peerInitialWindow() const;
  std::int64_t connectionWindow() const;
  std::uint32_t nextStream() const;

 private:
  Result<void> writeFrame(FrameType type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
  Result<void> applySettings(std::string_view payload);
  // Returns the connection-level window a DATA frame used.
  Result<void> creditData(const Frame& frame);

  Io io_;
  std::size_t peer_max_frame_ = kMaxFrame;
  std::int64_t peer_initial_window_ = kDefaultWindow;
  std::int64_t connection_window_ = kDefaultWindow;
  std::uint64_t next_stream_ = 1;
};

// Decodes the header block in response_head[0, head_len) into `headers`
// (strings in header_scratch) with the body in body[0, body_len).
// Truncated, IntegerTooLarge, ZeroIndex, DynamicTableForbidden,
// ScratchExhausted, HuffmanInvalid, BuffersTooSmall (a 33rd field),
// MalformedResponse (":status" missing or not three digits).
Result<Response> decodeResponse(Buffers& buffers, std::size_t head_len, std::size_t body_len);

}  // namespace kel::push_h2
