// Session-host frames from an untrusted client: the receive buffer must vet
// every header before storing bytes behind it, and every frame it hands out
// must be one the request grammar admits, whatever the splits of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session_host/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the stream is split into reads.
  std::size_t step = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  kel::ipc::SocketBuffer buf(kel::ipc::BufferKind::kel_request);
  std::size_t stored = 0;
  for (std::size_t off = 0; off < bytes.size(); off += step) {
    auto chunk = bytes.substr(off, step);
    std::size_t before = buf.pending();
    if (!buf.feed(chunk)) {
      if (buf.pending() != before) std::abort();  // a refused read stores nothing
      break;
    }
    stored += chunk.size();
    while (auto f = buf.next()) {
      if (!kel::ipc::requestAdmits({f->tag, static_cast<std::uint32_t>(f->payload.size())})) std::abort();
    }
  }
  if (buf.pending() > stored) std::abort();
  return 0;
}
