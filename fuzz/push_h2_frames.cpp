// The APNs client's HTTP/2 side on arbitrary server bytes, fed in pieces:
// the connection setup, then one request and its response. Never crashes,
// never reads or writes past its buffers; an accepted response has a
// three-digit status, at most 32 fields and a body within its buffer, and
// every frame the client wrote is whole and within the frame limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "push/push_h2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  std::size_t step = size ? (data[0] % 13) + 1 : 1;
  std::size_t at = 0;
  std::string written;
  kel::push_h2::Io io;
  io.read = [&](std::span<char> out) -> kel::Result<std::size_t> {
    if (at == in.size()) return kel::fail(kel::Error::ConnectionClosed);
    std::size_t n = std::min({step, out.size(), in.size() - at});
    std::memcpy(out.data(), in.data() + at, n);
    at += n;
    return n;
  };
  io.write = [&](std::string_view b) -> kel::Result<void> {
    written += b;
    return {};
  };
  auto buffers = std::make_unique<kel::push_h2::Buffers>();
  kel::push_h2::Connection conn(io);
  if (conn.setup(*buffers)) {
    const kel::push_hpack::Field headers[] = {{"apns-topic", "io.example"}, {"apns-priority", "10"}};
    auto r = conn.exchange(*buffers, {"api.example.test", "/3/device/abc", headers, "{\"aps\":{}}"});
    if (r) {
      fuzz_support::require(r->status <= 999, "three-digit status");
      fuzz_support::require(r->headers.size() <= buffers->headers.size(), "at most 32 fields");
      fuzz_support::require(r->body.size() <= buffers->body.size(), "body within its buffer");
    }
  }
  // The peer's frame size is capped: no frame written past it.
  std::string_view out = written;
  fuzz_support::require(out.starts_with(kel::push_h2::kPreface), "preface first");
  out.remove_prefix(kel::push_h2::kPreface.size());
  while (!out.empty()) {
    fuzz_support::require(out.size() >= 9, "whole frame header");
    std::size_t len = (static_cast<unsigned char>(out[0]) << 16) | (static_cast<unsigned char>(out[1]) << 8) |
                      static_cast<unsigned char>(out[2]);
    fuzz_support::require(len <= kel::push_h2::kMaxFrame && out.size() >= 9 + len, "whole frame");
    out.remove_prefix(9 + len);
  }
  return 0;
}
