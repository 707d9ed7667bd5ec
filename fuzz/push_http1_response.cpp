// The provider clients' HTTP/1.1 response reader on arbitrary bytes, fed in
// pieces: never crashes, never writes past its buffers, and the body of an
// accepted response lies inside the body buffer and within its limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "push/push_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  std::size_t step = size ? (data[0] % 17) + 1 : 1;
  std::size_t at = 0;
  kel::push_h2::Io io;
  io.read = [&](std::span<char> out) -> kel::Result<std::size_t> {
    if (at == in.size()) return kel::fail(kel::Error::ConnectionClosed);
    std::size_t n = std::min({step, out.size(), in.size() - at});
    std::memcpy(out.data(), in.data() + at, n);
    at += n;
    return n;
  };
  auto buffers = std::make_unique<kel::push_transport::Http1Buffers>();
  auto r = kel::push_transport::readHttp1(io, *buffers);
  if (r) {
    fuzz_support::require(r->body.size() <= buffers->body.size(), "body within its limit");
    fuzz_support::require(r->body.empty() || r->body.data() >= buffers->body.data(), "body inside the buffer");
    fuzz_support::require(r->status <= 999, "three-digit status");
  }
  return 0;
}
