// The RPC frame header: every method and length through encode then decode
// (the decoder's refusals are tested beside the server, RpcWire.HeaderDecoder).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "rpc/rpc_wire.h"

namespace kel {
namespace rpc_wire_test {

TEST(RpcWire, EveryMethodAndLengthRoundTrips) {
  int methods = 0;
  for (int b = 0; b < 256; ++b) {
    const auto method = rpc_wire::methodFromByte(static_cast<std::uint8_t>(b));
    if (!method) continue;
    ++methods;
    EXPECT_EQ(static_cast<int>(*method), b);
    EXPECT_NE(rpc_wire::methodName(*method), "unknown") << b;
    for (std::uint32_t len : {0u, 1u, 0xFFu, 0x100u, 0xFFFFu, 0x10000u, rpc_wire::kMaxPayloadLen}) {
      const auto header = rpc_wire::encodeHeader(static_cast<std::uint8_t>(b), len);
      // N counts the method byte, big-endian.
      const std::uint32_t n = len + 1;
      EXPECT_EQ(header, (std::array<std::uint8_t, rpc_wire::kHeaderLen>{
                            std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n),
                            std::uint8_t(b)}));
      auto parsed = rpc_wire::parseHeader(header);
      ASSERT_TRUE(parsed) << b << " " << len;
      EXPECT_EQ(parsed->method, *method);
      EXPECT_EQ(parsed->payload_len, len);
    }
  }
  EXPECT_GT(methods, 0);
}

}  // namespace
}  // namespace kel
