/*
 * Runs an HTTP/2 connection as a blocking loop over a pair of read and write callbacks, which here
 * can be bound to a TLS session. setup must succeed before exchange, because it resets the windows
 * and stream ids and takes the server's first SETTINGS. exchange encodes a request, sends it, then
 * reads frame by frame, gathering its own stream's data and passing the rest to
 * handleConnectionFrame. Both phases share the connection window and the caller's Buffers, so a
 * returned Response stays valid only until those buffers are used again.
 */
#include "push/push_h2.h"

#include <mbedtls/ssl.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "push/push_tls.h"

namespace kel::push_h2 {
namespace {

std::uint32_t be24(const char* p) {
  // Reading through unsigned char keeps bytes of 0x80 and above from sign-extending into the
  // higher bits. For example, the bytes 00 40 00 give 0x40 << 8 = 16384.
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}
std::uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
void putBe32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// The payload without its padding (and priority fields when asked).
Result<std::string_view> unpad(std::string_view payload, std::uint8_t flags, bool priority_allowed) {
  // The pad length is the first payload byte, ahead of any priority fields, so padding has to come
  // off first. With 10 payload bytes and a first byte of 3, 9 remain after the length byte and 6
  // after the padding.
  if (flags & kPadded) {
    if (payload.empty()) return fail(Error::ProtocolViolation);
    std::size_t pad = static_cast<unsigned char>(payload[0]);
    payload.remove_prefix(1);
    // Compared after the length byte is gone: padding equal to the remainder is accepted and
    // leaves an empty payload, while anything larger would make remove_suffix undefined.
    if (pad > payload.size()) return fail(Error::ProtocolViolation);
    payload.remove_suffix(pad);
  }
  // The priority fields take 5 bytes, a 32-bit stream dependency and an 8-bit weight; they are
  // skipped, not interpreted.
  if (priority_allowed && (flags & kPriority)) {
    if (payload.size() < 5) return fail(Error::ProtocolViolation);
    payload.remove_prefix(5);
  }
  return payload;
}

}  // namespace

Result<void> sessionWriteAll(push_tls::Session& session, std::string_view bytes) {
  while (!bytes.empty()) {
    int r = session.write(bytes.data(), bytes.size());
    // The want codes mean no progress yet, so the next pass repeats the call with the same pointer
    // and length, as mbedTLS requires.
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (r == MBEDTLS_ERR_SSL_TIMEOUT) return fail(Error::WouldBlock);
    // Zero counts as a failure too; treating it as progress would repeat the loop with nothing
    // consumed.
    if (r <= 0) return fail(Error::TransportFailed);
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

Result<std::size_t> sessionRead(push_tls::Session& session, std::span<char> buffer) {
  while (true) {
    int r = session.read(buffer.data(), buffer.size());
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0 || r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return fail(Error::ConnectionClosed);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (r == MBEDTLS_ERR_SSL_TIMEOUT) return fail(Error::WouldBlock);
    return fail(Error::TransportFailed);
  }
}

Io sessionIo(push_tls::Session& session) {
  Io io;
  // Both lambdas hold the session by reference, and ctx stays null for the caller to fill in.
  io.read = [&session](std::span<char> out) { return sessionRead(session, out); };
  io.write = [&session](std::string_view bytes) { return sessionWriteAll(session, bytes); };
  return io;
}

void encodeFrameHeader(std::span<char, kFrameHeaderSize> out, std::size_t length, FrameType type,
                       std::uint8_t flags, std::uint32_t stream) {
  // Only the low 24 bits of the length are stored, so callers must stay below 2^24.
  out[0] = static_cast<char>(length >> 16);
  out[1] = static_cast<char>(length >> 8);
  out[2] = static_cast<char>(length);
  out[3] = static_cast<char>(type);
  out[4] = static_cast<char>(flags);
  putBe32(out.data() + 5, stream & kMaxStreamId);
}

Result<void> Connection::writeFrame(FrameType type, std::uint8_t flags, std::uint32_t stream,
                                    std::string_view payload) {
  // Small frames (acknowledgements, window updates, pings) go out in one
  // write: a header and payload written apart wait on a delayed ACK.
  std::array<char, kFrameHeaderSize + 64> small;
  encodeFrameHeader(std::span<char, kFrameHeaderSize>(small.data(), kFrameHeaderSize), payload.size(), type, flags,
                    stream);
  // The array leaves 64 bytes after the header: a 4-byte WINDOW_UPDATE goes out as a single
  // 13-byte write, while a 65-byte payload takes the two writes below.
  if (payload.size() <= small.size() - kFrameHeaderSize) {
    if (!payload.empty()) std::memcpy(small.data() + kFrameHeaderSize, payload.data(), payload.size());
    return io_.write(std::string_view(small.data(), kFrameHeaderSize + payload.size()));
  }
  KEL_TRY_VOID(io_.write(std::string_view(small.data(), kFrameHeaderSize)));
  return io_.write(payload);
}

Result<Connection::Frame> Connection::readFrame(std::span<char, kMaxFrame> frame) {
  std::array<char, kFrameHeaderSize> head;
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so the header is gathered until all 9 are in; a
  // partly read header would misalign every later frame.
  while (have < head.size()) {
    std::size_t got = KEL_TRY(io_.read(std::span<char>(head.data() + have, head.size() - have)));
    if (got == 0) return fail(Error::ConnectionClosed);
    have += got;
  }
  std::size_t length = be24(head.data());
  // Checked before any payload byte is read, since the loop below writes up to length bytes into a
  // buffer of kMaxFrame.
  if (length > kMaxFrame) return fail(Error::FrameTooLarge);
  have = 0;
  while (have < length) {
    std::size_t got = KEL_TRY(io_.read(std::span<char>(frame.data() + have, length - have)));
    if (got == 0) return fail(Error::ConnectionClosed);
    have += got;
  }
  Frame f;
  // The payload is a view into the caller's buffer, so the next readFrame into the same buffer
  // overwrites it.
  f.payload = std::string_view(frame.data(), length);
  f.kind = static_cast<FrameType>(static_cast<unsigned char>(head[3]));
  f.flags = static_cast<std::uint8_t>(head[4]);
  f.stream = be32(head.data() + 5) & kMaxStreamId;
  return f;
}

Result<void> Connection::applySettings(std::string_view payload) {
  // Each entry is a 16-bit id and a 32-bit value; a whole number of entries lets the loop read 6
  // bytes at a time without further bounds checks.
  if (payload.size() % 6 != 0) return fail(Error::ProtocolViolation);
  for (std::size_t i = 0; i < payload.size(); i += 6) {
    auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[i]) << 8) |
                                         static_cast<unsigned char>(payload[i + 1]));
    std::uint32_t value = be32(payload.data() + i + 2);
    // Unlisted ids are skipped, and when an id repeats the last value wins.
    if (id == kSettingsInitialWindowSize) peer_initial_window_ = value;
    if (id == kSettingsMaxFrameSize) peer_max_frame_ = value < kMaxFrame ? value : kMaxFrame;
  }
  return {};
}

Result<void> Connection::creditData(const Frame& frame) {
  // An empty DATA frame used no window, and HTTP/2 treats a WINDOW_UPDATE with a zero increment as
  // an error.
  if (frame.kind != FrameType::data || frame.payload.empty()) return {};
  std::array<char, 4> inc;
  // Counts the payload as received, including the pad length byte and padding, because flow
  // control charges for those as well.
  putBe32(inc.data(), static_cast<std::uint32_t>(frame.payload.size()));
  return writeFrame(FrameType::window_update, 0, 0, std::string_view(inc.data(), inc.size()));
}

Result<void> Connection::handleConnectionFrame(const Frame& frame) {
  switch (frame.kind) {
    case FrameType::settings:
      // An ACK answers our own SETTINGS and must not be answered in turn.
      if (frame.flags & kAck) return {};
      KEL_TRY_VOID(applySettings(frame.payload));
      return writeFrame(FrameType::settings, kAck, 0, {});
    case FrameType::ping:
      if (frame.flags & kAck) return {};
      if (frame.payload.size() > kMaxFrame) return fail(Error::FrameTooLarge);
      return writeFrame(FrameType::ping, kAck, 0, frame.payload);
    case FrameType::window_update:
      if (frame.payload.size() != 4) return fail(Error::ProtocolViolation);
      // Updates for a single stream are dropped: a body goes out whole after the window checks in
      // exchange, so nothing is left waiting for stream credit.
      if (frame.stream == 0) connection_window_ += be32(frame.payload.data()) & kMaxStreamId;
      return {};
    case FrameType::goaway:
      return fail(Error::GoAway);
    case FrameType::push_promise:
      return fail(Error::ProtocolViolation);
    case FrameType::data:
      // A late DATA frame of an abandoned stream still used the window.
      return creditData(frame);
    default:
      // Other kinds, including unknown types and a RST_STREAM for another stream, are ignored and
      // reading goes on.
      return {};
  }
}

Result<void> Connection::setup(Buffers& buffers) {
  // These values belong to one link, so a redialled connection must start from the defaults again
  // rather than carry over the old server's limits.
  peer_max_frame_ = kMaxFrame;
  peer_initial_window_ = kDefaultWindow;
  connection_window_ = kDefaultWindow;
  next_stream_ = 1;
  KEL_TRY_VOID(io_.write(kPreface));
  // A header table size of 0 means no compression state is kept between responses, which is what
  // lets decodeResponse start a new Decoder each time.
  const char settings[18] = {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1};
  KEL_TRY_VOID(writeFrame(FrameType::settings, 0, 0, std::string_view(settings, sizeof settings)));
  while (true) {
    Frame f = KEL_TRY(readFrame(buffers.frame));
    if (f.kind == FrameType::settings && !(f.flags & kAck)) {
      KEL_TRY_VOID(applySettings(f.payload));
      break;
    }
    KEL_TRY_VOID(handleConnectionFrame(f));
  }
  return writeFrame(FrameType::settings, kAck, 0, {});
}

Result<Response> Connection::exchange(Buffers& buffers, const Request& request) {
  push_hpack::Encoder enc(buffers.request_head);
  KEL_TRY_VOID(enc.writeByte(0x83));  // :method POST
  KEL_TRY_VOID(enc.writeByte(0x87));  // :scheme https
  KEL_TRY_VOID(enc.field(":authority", request.authority));
  KEL_TRY_VOID(enc.field(":path", request.path));
  for (const auto& h : request.headers) KEL_TRY_VOID(enc.field(h.name, h.value));
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%zu", request.body.size());
  KEL_TRY_VOID(enc.field("content-length", std::string_view(digits, static_cast<std::size_t>(n))));

  const auto body_len = static_cast<std::int64_t>(request.body.size());
  // The body is sent whole or not at all. After three bodies of 16,384 bytes the connection window
  // is 65,535 - 49,152 = 16,383, so a fourth is refused unless a WINDOW_UPDATE has been read
  // meanwhile.
  if (body_len > peer_initial_window_ || body_len > connection_window_ ||
      request.body.size() > peer_max_frame_) {
    return fail(Error::FlowControlTooSmall);
  }
  if (enc.len() > kMaxFrame || request.body.size() > kMaxFrame) return fail(Error::FrameTooLarge);
  if (!streamIdsLeft()) return fail(Error::StreamReset);  // the caller redials first
  const auto stream = static_cast<std::uint32_t>(next_stream_);
  // Client streams use odd ids, hence 1, 3, 5. The id is taken only after the checks above, so a
  // refused request uses none up.
  next_stream_ += 2;

  std::uint8_t hflags = kEndHeaders | (request.body.empty() ? kEndStream : 0);
  char* out = buffers.outgoing.data();
  std::size_t len = 0;
  // Appends one frame to outgoing without a bounds check; the array has room for two headers, a
  // full request_head and a body of kMaxFrame, which the size check above enforces.
  auto put = [&](FrameType type, std::uint8_t flags, std::string_view payload) {
    encodeFrameHeader(std::span<char, kFrameHeaderSize>(out + len, kFrameHeaderSize), payload.size(), type, flags,
                      stream);
    len += kFrameHeaderSize;
    if (!payload.empty()) std::memcpy(out + len, payload.data(), payload.size());
    len += payload.size();
  };
  put(FrameType::headers, hflags, enc.bytes());
  if (!request.body.empty()) put(FrameType::data, kEndStream, request.body);
  auto written = io_.write(std::string_view(out, len));
  // The block may carry a bearer.
  std::memset(out, 0, len);
  // The result is tested only after the wipe, so outgoing is cleared when the write fails too.
  KEL_TRY_VOID(written);
  if (!request.body.empty()) connection_window_ -= body_len;

  std::size_t head_len = 0, body_used = 0;
  bool block_done = false, headers_ended_stream = false, block_started = false;
  auto appendHead = [&](std::string_view fragment) -> Result<void> {
    // head_len never exceeds the buffer size, so the subtraction cannot wrap, whereas adding the
    // two lengths is avoided altogether.
    if (fragment.size() > buffers.response_head.size() - head_len) return fail(Error::BuffersTooSmall);
    if (!fragment.empty()) std::memcpy(buffers.response_head.data() + head_len, fragment.data(), fragment.size());
    head_len += fragment.size();
    return {};
  };
  while (true) {
    Frame f = KEL_TRY(readFrame(buffers.frame));
    if (f.stream != stream) {
      KEL_TRY_VOID(handleConnectionFrame(f));
      continue;
    }
    switch (f.kind) {
      case FrameType::data: {
        std::string_view data = KEL_TRY(unpad(f.payload, f.flags, false));
        if (data.size() > buffers.body.size() - body_used) return fail(Error::BuffersTooSmall);
        if (!data.empty()) std::memcpy(buffers.body.data() + body_used, data.data(), data.size());
        body_used += data.size();
        // Credits the whole frame f, not the unpadded data, and comes after the copy into body.
        KEL_TRY_VOID(creditData(f));
        if (f.flags & kEndStream) return decodeResponse(buffers, head_len, body_used);
        break;
      }
      case FrameType::headers: {
        std::string_view fragment = KEL_TRY(unpad(f.payload, f.flags, true));
        KEL_TRY_VOID(appendHead(fragment));
        block_started = true;
        block_done = (f.flags & kEndHeaders) != 0;
        if (f.flags & kEndStream) headers_ended_stream = true;
        break;
      }
      case FrameType::continuation:
        // CONTINUATION is valid only while a header block is open, that is after HEADERS without
        // END_HEADERS. It carries no padding, so its payload is appended as it is.
        if (!block_started || block_done) return fail(Error::ProtocolViolation);
        KEL_TRY_VOID(appendHead(f.payload));
        block_done = (f.flags & kEndHeaders) != 0;
        break;
      case FrameType::rst_stream:
        return fail(Error::StreamReset);
      default:
        KEL_TRY_VOID(handleConnectionFrame(f));
        break;
    }
    // END_STREAM sits on the HEADERS frame even when CONTINUATION frames follow, so a response
    // without a body is complete only once the block has ended as well.
    if (block_done && headers_ended_stream) return decodeResponse(buffers, head_len, body_used);
  }
}

Result<Response> decodeResponse(Buffers& buffers, std::size_t head_len, std::size_t body_len) {
  push_hpack::Decoder dec(std::string_view(buffers.response_head.data(), head_len), buffers.header_scratch);
  std::size_t count = 0;
  std::optional<std::uint16_t> status;
  while (true) {
    auto field = KEL_TRY(dec.next());
    if (!field) break;
    if (count == buffers.headers.size()) return fail(Error::BuffersTooSmall);
    buffers.headers[count++] = *field;
    if (field->name == ":status") {
      const auto& v = field->value;
      // Exactly three digits keep the value at 999 or less, well within 16 bits. "410" builds up
      // as 4, 41, 410.
      if (v.size() != 3) return fail(Error::MalformedResponse);
      std::uint16_t s = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return fail(Error::MalformedResponse);
        s = static_cast<std::uint16_t>(s * 10 + (c - '0'));
      }
      status = s;
    }
  }
  if (!status) return fail(Error::MalformedResponse);
  Response r;
  r.headers = std::span<const push_hpack::Field>(buffers.headers.data(), count);
  r.body = std::string_view(buffers.body.data(), body_len);
  r.status = *status;
  return r;
}

}  // namespace kel::push_h2

#if defined(KEL_TEST_SEAMS)
namespace kel::push_h2 {
auto Connection::peerMaxFrame() const -> std::size_t { return peer_max_frame_; }
auto Connection::peerInitialWindow() const -> std::int64_t { return peer_initial_window_; }
auto Connection::connectionWindow() const -> std::int64_t { return connection_window_; }
// The narrowing loses nothing: exchange adds 2 only while the id is at most 2^31 - 1, so the
// counter stops at 2^31 + 1.
auto Connection::nextStream() const -> std::uint32_t { return next_stream_; }
}  // namespace kel::push_h2
#endif
