/*
 * Moves a whole frame or an exact number of bytes over a descriptor by looping over partial sends
 * and receives. Each pass hands on the same absolute deadline, so retries do not lengthen the time
 * allowed.
 */
#include "daemon/rpc_deadline_wire.h"

#include <span>
#include <string>

#include "base/posix_compat.h"
#include "rpc/rpc_wire.h"

namespace kel::rpc_deadline_wire {

namespace {

Result<void> sendAll(int fd, std::string_view bytes, std::int64_t deadline_ms) {
  while (!bytes.empty()) {
    auto sent = posix_compat::sendUntil(fd, bytes, deadline_ms);
    if (!sent) {
      // These two errors only mean that nothing moved this time; the loop ends through another
      // error, such as Timeout at the deadline.
      if (sent.error() == Error::WouldBlock || sent.error() == Error::Interrupted) continue;
      return fail(sent.error());
    }
    if (*sent == 0) return fail(Error::EndOfStream);
    bytes.remove_prefix(*sent);
  }
  return {};
}

}  // namespace

Result<void> write(int fd, std::uint8_t method, std::string_view payload, std::int64_t deadline_ms) {
  // Checked first, so the cast to 32 bits below cannot cut the length short.
  if (payload.size() > rpc_wire::kMaxPayloadLen) return fail(Error::MessageTooLarge);
  auto header = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(payload.size()));
  // One send for the whole frame: a header sent alone wakes the reader for
  // five bytes, and it then waits again for the payload.
  std::string frame;
  frame.reserve(header.size() + payload.size());
  frame.append(reinterpret_cast<const char*>(header.data()), header.size());
  frame.append(payload);
  return sendAll(fd, frame, deadline_ms);
}

// On failure the bytes received so far stay in `out`; an empty span succeeds without touching the
// descriptor.
Result<void> readExact(int fd, std::span<char> out, std::int64_t deadline_ms) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = posix_compat::recvUntil(fd, out.subspan(got), deadline_ms);
    if (!n) {
      if (n.error() == Error::WouldBlock || n.error() == Error::Interrupted) continue;
      return fail(n.error());
    }
    if (*n == 0) return fail(Error::EndOfStream);
    got += *n;
  }
  return {};
}

}  // namespace kel::rpc_deadline_wire
