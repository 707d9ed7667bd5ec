/*
 * Feeds scripted byte streams to the HTTP/1 response reader and checks the status and body, or the
 * error, that comes out. The scripted source hands its bytes out in pieces of a chosen size, so
 * one response can be replayed with different receive boundaries.
 */
#include "push/push_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace kel::push_transport {
namespace push_transport_test {

// Bytes handed out `step` at a time, then end of stream.
push_h2::Io scripted(std::string bytes, std::size_t step = 1 << 20) {
  // The text and the read position are shared, so they outlive this function and copies of the
  // callback advance the same position.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(bytes), 0);
  push_h2::Io io;
  io.read = [state, step](std::span<char> out) -> Result<std::size_t> {
    auto& [b, at] = *state;
    // End of stream is an error here and not a count of zero.
    if (at == b.size()) return fail(Error::ConnectionClosed);
    std::size_t n = std::min({step, out.size(), b.size() - at});
    std::memcpy(out.data(), b.data() + at, n);
    at += n;
    return n;
  };
  return io;
}

// The body is copied into a string so that it outlives the buffers, which are freed on return.
Result<std::pair<std::uint16_t, std::string>> read(std::string bytes, std::size_t step = 1 << 20) {
  auto b = std::make_unique<Http1Buffers>();
  auto r = readHttp1(scripted(std::move(bytes), step), *b);
  if (!r) return fail(r.error());
  return std::pair{r->status, std::string(r->body)};
}

TEST(PushHttp1, Bodies) {
  struct Case {
    std::string bytes;
    std::uint16_t status;
    std::string body;
  };
  // The first case leaves EXTRA outside its declared five bytes. The second has no length, so its
  // body runs to the end of the stream. In the third, chunked wins over Content-Length: 1, and 3 +
  // 2 bytes give "abcde" past a quoted extension and a trailer.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 200, "hello"},
      {"HTTP/1.1 404\r\n\r\n0123456789", 404, "0123456789"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 1\r\n\r\n3\r\nabc\r\n2;x=\"q\\\"\" ; y\r\nde\r\n0\r\nT: v\r\n\r\n",
       200, "abcde"},
  };
  for (const auto& c : cases) {
    // Steps of 1 and 7 split lines, chunk sizes and terminators across reads; the largest delivers
    // everything at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      auto r = read(c.bytes, step);
      ASSERT_TRUE(r) << c.bytes << " " << errorName(r.error());
      EXPECT_EQ(r->first, c.status);
      EXPECT_EQ(r->second, c.body);
    }
  }
}

TEST(PushHttp1, Refusals) {
  std::string long_ext = "1;" + std::string(200, 'x') + "\r\na\r\n0\r\n\r\n";
  struct Case {
    std::string bytes;
    Error error;
  };
  // A stream that ends inside the head is ProviderUnreachable, but one that ends inside the body
  // is ProviderProtocol. The 17-digit chunk size needs more than 64 bits and counts as too large,
  // not malformed.
  const Case cases[] = {
      {std::string(8192, 'h'), Error::ResponseTooLarge},
      {"HTTP/1.1 20 OK\r\n\r\n", Error::ProviderProtocol},
      {"HTTP/1.1 2000 OK\r\n\r\n", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nContent-Length: 32769\r\n\r\n", Error::ResponseTooLarge},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nContent", Error::ProviderUnreachable},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + long_ext, Error::ResponseTooLarge},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\na\r\n0\r\n\r\n", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY0\r\n\r\n", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnocolon\r\n\r\n", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Error::ProviderProtocol},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", Error::ResponseTooLarge},
  };
  for (const auto& c : cases) {
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error(), c.error) << c.bytes.substr(0, 80) << " gave " << errorName(r.error());
  }
  // With no declared length, the limit has to be noticed while the body arrives: 32,769 is one
  // byte past 32,768.
  std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(32'769, 'b');
  EXPECT_EQ(read(big).error(), Error::ResponseTooLarge);
}

TEST(PushHttp1, HeaderLookup) {
  std::string_view head = "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n content-length : 12 \r\nX: a:b\r\nnocolon\r\n\r\n";
  // The first match wins, giving 3 and not 12; the last check shows that the padded line would
  // match by itself, with its spaces trimmed.
  EXPECT_EQ(headerValue(head, "Content-Length"), "3");
  EXPECT_EQ(headerValue(head, "x"), "a:b");
  EXPECT_EQ(headerValue(head, "missing"), std::nullopt);
  EXPECT_EQ(headerValue("HTTP/1.1 200 OK\r\n content-length : 12 \r\n\r\n", "content-length"), "12");
}

}  // namespace
}  // namespace kel::push_transport
