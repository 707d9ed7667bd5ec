// The RPC frame header: every method and length through encode then decode
// (the decoder's refusals are tested beside the server, RpcWire.HeaderDecoder);
// the payload's UTF-8 check and the fault it names.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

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

TEST(RpcWire, PayloadIsUtf8OrNamesTheFirstFault) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view payload;
    std::optional<Error> fault;
  };
  const Case cases[] = {
      {""sv, std::nullopt},
      {"{\"t\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x9a \xf4\x8f\xbf\xbf\"}"sv, std::nullopt},
      {"a\0b"sv, std::nullopt},  // NUL is UTF-8; the JSON reader refuses it raw
      {"\x80"sv, Error::Utf8InvalidStartByte},
      {"ok\xff"sv, Error::Utf8InvalidStartByte},
      {"\xc3("sv, Error::Utf8ExpectedContinuation},
      {"\"\xe2\x82"sv, Error::Utf8ExpectedContinuation},  // cut short at the end
      {"\xc0\xaf"sv, Error::Utf8OverlongEncoding},
      {"\xe0\x80\xaf"sv, Error::Utf8OverlongEncoding},
      {"\xed\xa0\x80"sv, Error::Utf8EncodesSurrogateHalf},
      {"\xf4\x90\x80\x80"sv, Error::Utf8CodepointTooLarge},
      {"\xc3\xa9\xc3"sv, Error::Utf8ExpectedContinuation},  // the fault after a valid sequence
  };
  for (const auto& c : cases) {
    auto r = rpc_wire::checkPayload(c.payload);
    if (c.fault) {
      ASSERT_FALSE(r) << testing::PrintToString(std::string(c.payload));
      EXPECT_EQ(r.error(), *c.fault) << testing::PrintToString(std::string(c.payload));
    } else {
      EXPECT_TRUE(r) << testing::PrintToString(std::string(c.payload)) << " " << errorName(r.error());
    }
  }
}

}  // namespace
}  // namespace kel
