#include "push/push_h2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "push/push_hpack.h"

namespace kel::push_h2 {
namespace push_h2_test {

using push_hpack::Field;

std::string frame(FrameType type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::array<char, kFrameHeaderSize> h;
  encodeFrameHeader(h, payload.size(), type, flags, stream);
  return std::string(h.data(), h.size()) + std::string(payload);
}
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  return frame(static_cast<FrameType>(type), flags, stream, payload);
}
std::string setting(std::uint16_t id, std::uint32_t v) {
  const char b[6] = {static_cast<char>(id >> 8), static_cast<char>(id), static_cast<char>(v >> 24),
                     static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  return std::string(b, 6);
}
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') ++i;
    out.push_back(static_cast<char>(hex::digitValue(h[i]) * 16 + hex::digitValue(h[i + 1])));
  }
  return out;
}

// Server bytes handed out `step` at a time; every write is kept.
struct Script {
  std::string in;
  std::size_t at = 0;
  std::size_t step = 1 << 20;
  std::string out;
  Io io() {
    Io io;
    io.read = [this](std::span<char> b) -> Result<std::size_t> {
      if (at == in.size()) return fail(Error::ConnectionClosed);
      std::size_t n = std::min({step, b.size(), in.size() - at});
      std::memcpy(b.data(), in.data() + at, n);
      at += n;
      return n;
    };
    io.write = [this](std::string_view b) -> Result<void> {
      out += b;
      return {};
    };
    return io;
  }
};

// The frames a client wrote, after the preface when there is one.
std::vector<std::pair<std::string, std::string>> framesOf(std::string_view out) {
  if (out.starts_with(kPreface)) out.remove_prefix(kPreface.size());
  std::vector<std::pair<std::string, std::string>> r;
  while (out.size() >= 9) {
    std::size_t len = (static_cast<unsigned char>(out[0]) << 16) | (static_cast<unsigned char>(out[1]) << 8) |
                      static_cast<unsigned char>(out[2]);
    r.emplace_back(std::string(out.substr(0, 9)), std::string(out.substr(9, len)));
    out.remove_prefix(9 + len);
  }
  return r;
}

const std::string kServerSettings = frame(FrameType::settings, 0, 0, "");
// ":status: 200" as an indexed static entry.
const std::string kStatus200 = bytes({0x88});

struct Client {
  Script script;
  std::unique_ptr<Buffers> buffers = std::make_unique<Buffers>();
  Connection conn;
  explicit Client(std::string server, std::size_t step = 1 << 20) {
    script.in = std::move(server);
    script.step = step;
    conn = Connection(script.io());
  }
  Result<Response> post(std::string_view body = "{}", std::span<const Field> headers = {}) {
    return conn.exchange(*buffers, Request{"api.example.test", "/3/device/abc", headers, body});
  }
};

TEST(PushH2, SetupWritesPrefaceAndSettingsAndTakesTheServersLimits) {
  struct Case {
    std::string server_settings;
    std::size_t max_frame;
    std::int64_t window;
  };
  const Case cases[] = {
      {"", 16'384, 65'535},
      {setting(kSettingsMaxFrameSize, 1'048'576), 16'384, 65'535},
      {setting(kSettingsMaxFrameSize, 1'024) + setting(kSettingsInitialWindowSize, 100) + setting(0x99, 7), 1'024, 100},
  };
  for (const auto& c : cases) {
    // A PING before the server's SETTINGS is answered on the way.
    Client cl(frame(FrameType::ping, 0, 0, "12345678") + frame(FrameType::settings, 0, 0, c.server_settings));
    ASSERT_TRUE(cl.conn.setup(*cl.buffers));
    EXPECT_EQ(cl.conn.peerMaxFrame(), c.max_frame);
    EXPECT_EQ(cl.conn.peerInitialWindow(), c.window);
    ASSERT_TRUE(cl.script.out.starts_with(kPreface));
    auto frames = framesOf(cl.script.out);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].first, bytes({0, 0, 18, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(frames[0].second, bytes({0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}));
    EXPECT_EQ(frames[1].first, bytes({0, 0, 8, 6, 1, 0, 0, 0, 0}));  // PING ACK
    EXPECT_EQ(frames[1].second, "12345678");
    EXPECT_EQ(frames[2].first, bytes({0, 0, 0, 4, 1, 0, 0, 0, 0}));  // SETTINGS ACK
  }
  Client bad(frame(FrameType::settings, 0, 0, "1234567"));
  EXPECT_EQ(bad.conn.setup(*bad.buffers).error(), Error::ProtocolViolation);
  Client gone(frame(FrameType::goaway, 0, 0, std::string(8, '\0')));
  EXPECT_EQ(gone.conn.setup(*gone.buffers).error(), Error::GoAway);
  Client closed("");
  EXPECT_EQ(closed.conn.setup(*closed.buffers).error(), Error::ConnectionClosed);
}

TEST(PushH2, RequestIsOneHeadersFrameAndOneDataFrame) {
  std::string response = frame(FrameType::headers, kEndHeaders, 1, kStatus200 + bytes({0x5c, 0x01}) + "2") +
                         frame(FrameType::data, kEndStream | kPadded, 1, bytes({3}) + "{\"a\":1}xyz");
  Client cl(kServerSettings + response + frame(FrameType::headers, kEndHeaders | kEndStream, 3, kStatus200));
  ASSERT_TRUE(cl.conn.setup(*cl.buffers));
  cl.script.out.clear();
  const Field headers[] = {{"apns-topic", "io.example"}, {"authorization", "bearer t"}};
  auto r = cl.post("{\"x\":1}", headers);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"a\":1}");
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[1].name, "content-length");
  EXPECT_EQ(r->headers[1].value, "2");

  auto frames = framesOf(cl.script.out);
  ASSERT_EQ(frames.size(), 3u);
  // HEADERS, END_HEADERS, stream 1; the block decodes to the request.
  EXPECT_EQ(frames[0].first.substr(3), bytes({1, 4, 0, 0, 0, 1}));
  const std::string& block = frames[0].second;
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block.substr(0, 2), bytes({0x83, 0x87}));
  EXPECT_EQ(static_cast<unsigned char>(block[2]), 0x11);  // never indexed, name index 1
  std::array<char, 1024> scratch;
  push_hpack::Decoder dec(block, scratch);
  std::vector<std::pair<std::string, std::string>> got;
  while (auto f = dec.next().value()) got.emplace_back(f->name, f->value);
  std::vector<std::pair<std::string, std::string>> want = {
      {":method", "POST"}, {":scheme", "https"},          {":authority", "api.example.test"},
      {":path", "/3/device/abc"}, {"apns-topic", "io.example"}, {"authorization", "bearer t"},
      {"content-length", "7"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(frames[1].first, bytes({0, 0, 7, 0, 1, 0, 0, 0, 1}));  // DATA END_STREAM
  EXPECT_EQ(frames[1].second, "{\"x\":1}");
  // The received DATA frame (11 bytes with its padding) is given back.
  EXPECT_EQ(frames[2].first, bytes({0, 0, 4, 8, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frames[2].second, bytes({0, 0, 0, 11}));
  EXPECT_EQ(cl.conn.connectionWindow(), 65'535 - 7);

  // The next request takes stream 3; an empty body ends the stream on HEADERS.
  cl.script.out.clear();
  auto r2 = cl.post("");
  ASSERT_TRUE(r2) << errorName(r2.error());
  EXPECT_EQ(r2->status, 200);
  EXPECT_EQ(r2->body, "");
  frames = framesOf(cl.script.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first.substr(3), bytes({1, 5, 0, 0, 0, 3}));
}

TEST(PushH2, ResponseShapes) {
  const std::string ping = frame(FrameType::ping, 0, 0, "pingpong");
  struct Case {
    const char* what;
    std::string frames;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"END_STREAM on HEADERS without END_HEADERS, then CONTINUATION",
       frame(FrameType::headers, kEndStream, 1, "") + frame(FrameType::continuation, kEndHeaders, 1, kStatus200), 200,
       ""},
      {"a PING mid-response", frame(FrameType::headers, kEndHeaders, 1, bytes({0x8d})) + ping +
                                  frame(FrameType::data, kEndStream, 1, "gone"),
       404, "gone"},
      {"padding and priority on HEADERS, trailers after the body",
       frame(FrameType::headers, kEndHeaders | kPadded | kPriority, 1, bytes({2, 0, 0, 0, 0, 16, 0x88, 0, 0})) +
           frame(FrameType::data, 0, 1, "ab") + frame(FrameType::headers, kEndHeaders | kEndStream, 1, bytes({0x40 | 21, 1, '5'})),
       200, "ab"},
      {"frames of other streams and unknown types are passed over",
       frame(FrameType::data, kEndStream, 7, "late") + frame(0x42, 0, 1, "?") +
           frame(FrameType::window_update, 0, 1, bytes({0, 0, 1, 0})) +
           frame(FrameType::headers, kEndHeaders | kEndStream, 1, bytes({0x08, 0x82, 0x10, 0x01})),
       200, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{1} << 20}) {
      Client cl(kServerSettings + c.frames, step);
      ASSERT_TRUE(cl.conn.setup(*cl.buffers));
      cl.script.out.clear();
      auto r = cl.post();
      ASSERT_TRUE(r) << c.what << ": " << errorName(r.error());
      EXPECT_EQ(r->status, c.status) << c.what;
      EXPECT_EQ(r->body, c.body) << c.what;
      if (c.frames.find("pingpong") != std::string::npos) {
        EXPECT_NE(cl.script.out.find(frame(FrameType::ping, kAck, 0, "pingpong")), std::string::npos);
      }
    }
  }
}

TEST(PushH2, ExchangeRefusals) {
  std::string fields33;
  for (int i = 0; i < 33; ++i) fields33 += kStatus200;
  struct Case {
    const char* what;
    std::string frames;
    Error error;
  };
  const Case cases[] = {
      {"GOAWAY during the response", frame(FrameType::goaway, 0, 0, std::string(8, '\0')), Error::GoAway},
      {"RST_STREAM", frame(FrameType::rst_stream, 0, 1, std::string(4, '\0')), Error::StreamReset},
      {"PUSH_PROMISE", frame(FrameType::push_promise, kEndHeaders, 1, std::string(4, '\0')), Error::ProtocolViolation},
      {"frame over 16,384", frame(FrameType::data, 0, 1, std::string(16'385, 'x')), Error::FrameTooLarge},
      {"pad length as long as the payload", frame(FrameType::data, kPadded, 1, bytes({1})),
       Error::ProtocolViolation},
      {"padded empty DATA", frame(FrameType::data, kPadded, 1, ""), Error::ProtocolViolation},
      {"priority fields missing", frame(FrameType::headers, kPriority, 1, "abc"), Error::ProtocolViolation},
      {"CONTINUATION after a complete block",
       frame(FrameType::headers, kEndHeaders, 1, kStatus200) + frame(FrameType::continuation, kEndHeaders, 1, ""),
       Error::ProtocolViolation},
      {"SETTINGS of 5 bytes", frame(FrameType::settings, 0, 0, "12345"), Error::ProtocolViolation},
      {"WINDOW_UPDATE of 3 bytes", frame(FrameType::window_update, 0, 0, "123"), Error::ProtocolViolation},
      {"body over 4,096", frame(FrameType::data, 0, 1, std::string(4'000, 'x')) + frame(FrameType::data, 0, 1, std::string(97, 'x')),
       Error::BuffersTooSmall},
      {"header block over 8,192", frame(FrameType::headers, 0, 1, std::string(8'000, 'x')) +
                                      frame(FrameType::continuation, 0, 1, std::string(193, 'x')),
       Error::BuffersTooSmall},
      {"33 fields", frame(FrameType::headers, kEndHeaders | kEndStream, 1, fields33), Error::BuffersTooSmall},
      {"no :status", frame(FrameType::headers, kEndHeaders | kEndStream, 1, bytes({0x9c})), Error::MalformedResponse},
      {":status of two digits", frame(FrameType::headers, kEndHeaders | kEndStream, 1, bytes({0x08, 2, '2', '0'})),
       Error::MalformedResponse},
      {"index 62", frame(FrameType::headers, kEndHeaders | kEndStream, 1, bytes({0x88, 0x80 | 62})),
       Error::DynamicTableForbidden},
      {"closed mid-frame", frame(FrameType::data, 0, 1, "abcdef").substr(0, 12), Error::ConnectionClosed},
  };
  for (const auto& c : cases) {
    Client cl(kServerSettings + c.frames);
    ASSERT_TRUE(cl.conn.setup(*cl.buffers));
    auto r = cl.post();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << errorName(r.error());
  }
}

TEST(PushH2, RequestLimits) {
  Client small(frame(FrameType::settings, 0, 0, setting(kSettingsMaxFrameSize, 1'024)));
  ASSERT_TRUE(small.conn.setup(*small.buffers));
  small.script.out.clear();
  EXPECT_EQ(small.post(std::string(2'000, 'x')).error(), Error::FlowControlTooSmall);
  EXPECT_EQ(small.script.out, "");  // nothing written for a refused request

  Client window(frame(FrameType::settings, 0, 0, setting(kSettingsInitialWindowSize, 10)));
  ASSERT_TRUE(window.conn.setup(*window.buffers));
  EXPECT_EQ(window.post(std::string(11, 'x')).error(), Error::FlowControlTooSmall);

  Client cl(kServerSettings);
  ASSERT_TRUE(cl.conn.setup(*cl.buffers));
  const Field upper[] = {{"Apns-Topic", "x"}};
  EXPECT_EQ(cl.post("", upper).error(), Error::HeaderNameNotLowercase);
  std::string big(4'096, 'v');
  const Field huge[] = {{"x-big", big}};
  EXPECT_EQ(cl.post("", huge).error(), Error::BufferTooSmall);
  EXPECT_EQ(cl.conn.nextStream(), 1u);
}

TEST(PushH2, ConnectionWindowIsCreditedByWindowUpdate) {
  Client cl(kServerSettings + frame(FrameType::window_update, 0, 0, bytes({0x80, 0, 0x10, 0})) +
            frame(FrameType::window_update, 0, 5, bytes({0, 0, 0x10, 0})) +
            frame(FrameType::headers, kEndHeaders | kEndStream, 1, kStatus200));
  ASSERT_TRUE(cl.conn.setup(*cl.buffers));
  ASSERT_TRUE(cl.post("abc"));
  // The reserved bit of the increment is ignored; other streams are not counted.
  EXPECT_EQ(cl.conn.connectionWindow(), 65'535 - 3 + 0x1000);
}

// HPACK on its own.

Result<std::vector<std::pair<std::string, std::string>>> decodeBlock(std::string_view block, std::size_t scratch = 8'192) {
  std::vector<char> area(scratch);
  push_hpack::Decoder dec(block, area);
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto f = KEL_TRY(dec.next());
    if (!f) return out;
    out.emplace_back(f->name, f->value);
  }
}

TEST(PushHpack, HuffmanMatchesPublishedExamples) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
      {"a8eb 1064 9cbf", "no-cache"},
      {"25a8 49e9 5ba9 7d7f", "custom-key"},
      {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
      {"6402", "302"},
      {"aec3 771a 4b", "private"},
      {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
      {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
      {"1001", "200"},
  };
  for (const auto& c : cases) {
    std::array<char, 64> out;
    auto n = push_hpack::huffmanDecode(unhex(c.hex), out);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(std::string_view(out.data(), *n), c.text);
  }
}

// Every byte value through the code table and back, with each padding length.
TEST(PushHpack, HuffmanRoundTripsEveryByteAndRefusesBadEnds) {
  std::string text;
  for (int i = 0; i < 256; ++i) text.push_back(static_cast<char>(i));
  for (std::size_t extra = 0; extra < 8; ++extra) {
    std::string s = text.substr(0, 256 - extra);
    std::uint64_t acc = 0;
    unsigned bits = 0;
    std::string enc;
    for (unsigned char ch : s) {
      auto code = push_hpack::kHuffmanCodes[ch];
      acc = (acc << code.bits) | code.code;
      bits += code.bits;
      while (bits >= 8) {
        enc.push_back(static_cast<char>(acc >> (bits - 8)));
        bits -= 8;
      }
    }
    if (bits) enc.push_back(static_cast<char>((acc << (8 - bits)) | ((1u << (8 - bits)) - 1)));
    std::array<char, 256> out;
    auto n = push_hpack::huffmanDecode(enc, out);
    ASSERT_TRUE(n) << extra;
    EXPECT_EQ(std::string_view(out.data(), *n), s);
    std::array<char, 16> small;
    EXPECT_EQ(push_hpack::huffmanDecode(enc, small).error(), Error::ScratchExhausted);
  }
  std::array<char, 16> out;
  const std::string refused[] = {
      unhex("1000"),              // "200" padded with a zero bit
      unhex("1001ff"),            // a whole byte of padding
      unhex("fffffffc"),          // the end-of-string symbol (30 ones)
      unhex("ffffffff"),          // no code within 30 bits
  };
  for (const auto& r : refused) EXPECT_EQ(push_hpack::huffmanDecode(r, out).error(), Error::HuffmanInvalid);
}

TEST(PushHpack, DecoderCases) {
  using V = std::vector<std::pair<std::string, std::string>>;
  struct Ok {
    std::string block;
    V fields;
  };
  const Ok oks[] = {
      {bytes({0x82, 0x87, 0xbe - 1}), {{":method", "GET"}, {":scheme", "https"}, {"www-authenticate", ""}}},
      {bytes({0x20, 0x08, 0x82, 0x10, 0x01}), {{":status", "200"}}},  // size update 0, Huffman value
      {bytes({0x40, 3, 'a', 'b', 'c', 1, 'x'}), {{"abc", "x"}}},      // incremental indexing, not stored
      {bytes({0x10, 1, 'n', 0}) + bytes({0x00, 1, 'm', 1, 'v'}), {{"n", ""}, {"m", "v"}}},
      {bytes({0x0f, 0x0d, 0x00}), {{"content-length", ""}}},  // index 28 over a continuation byte
  };
  for (const auto& c : oks) {
    auto r = decodeBlock(c.block);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(*r, c.fields);
  }
  struct Bad {
    std::string block;
    Error error;
  };
  const Bad bads[] = {
      {bytes({0x80}), Error::ZeroIndex},
      {bytes({0xbe}), Error::DynamicTableForbidden},
      {bytes({0x7e}), Error::DynamicTableForbidden},         // literal name at index 62
      {bytes({0x3f, 0x01}), Error::DynamicTableForbidden},   // size update to 32
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), Error::IntegerTooLarge},
      {bytes({0xff, 0xff}), Error::Truncated},
      {bytes({0x10, 5, 'a'}), Error::Truncated},
      {bytes({0x10, 1, 'a'}), Error::Truncated},
      {bytes({0x08, 0x82, 0x10, 0x00}), Error::HuffmanInvalid},
  };
  for (const auto& c : bads) {
    auto r = decodeBlock(c.block);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(decodeBlock(bytes({0x10, 3, 'a', 'b', 'c', 0}), 2).error(), Error::ScratchExhausted);
}

TEST(PushHpack, EncoderForms) {
  std::array<char, 64> buf;
  push_hpack::Encoder e(buf);
  ASSERT_TRUE(e.field(":path", "/x"));
  ASSERT_TRUE(e.field("authorization", "b"));
  ASSERT_TRUE(e.field("apns-id", ""));
  ASSERT_TRUE(e.field("www-authenticate", ""));  // index 61 needs a continuation byte
  EXPECT_EQ(e.bytes(), bytes({0x14, 2, '/', 'x', 0x1f, 0x08, 1, 'b', 0x10, 7}) + "apns-id" +
                           bytes({0, 0x1f, 0x2e, 0}));
  push_hpack::Encoder ints(buf);
  ASSERT_TRUE(ints.writeInt(1337, 5, 0xe0));  // RFC 7541's example: 31, 154, 10
  EXPECT_EQ(ints.bytes(), bytes({0xff, 154, 10}));
  std::array<char, 3> tiny;
  push_hpack::Encoder full(tiny);
  EXPECT_EQ(full.writeString("abc").error(), Error::BufferTooSmall);
  EXPECT_EQ(push_hpack::Encoder(tiny).field("X-a", "b").error(), Error::HeaderNameNotLowercase);
}

// curl speaks HTTP/2 with prior knowledge to a loopback listener; this side
// reads its frames and decodes its (Huffman-coded) header block, and answers
// with frames and fields encoded here, which curl must accept.
TEST(PushH2, InteroperatesWithCurl) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t alen = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  int port = ntohs(a.sin_port);

  std::vector<std::pair<std::string, std::string>> seen;
  std::string server_error;
  std::thread server([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1) {
      server_error = "no connection";
      return;
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Io io;
    io.read = [fd](std::span<char> b) -> Result<std::size_t> {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n == 0) return fail(Error::ConnectionClosed);
      if (n < 0) return fail(Error::TransportFailed);
      return static_cast<std::size_t>(n);
    };
    io.write = [fd](std::string_view b) -> Result<void> {
      if (::send(fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) return fail(Error::TransportFailed);
      return {};
    };
    std::array<char, 24> preface;
    std::size_t have = 0;
    while (have < preface.size()) {
      auto n = io.read(std::span<char>(preface.data() + have, preface.size() - have));
      if (!n) break;
      have += *n;
    }
    if (std::string_view(preface.data(), have) != kPreface) {
      server_error = "no preface";
      ::close(fd);
      return;
    }
    (void)io.write(frame(FrameType::settings, 0, 0, setting(kSettingsHeaderTableSize, 0)));
    Connection conn(io);
    auto buffers = std::make_unique<Buffers>();
    std::string block;
    std::uint32_t stream = 0;
    while (true) {
      auto f = conn.readFrame(buffers->frame);
      if (!f) {
        server_error = std::string("read ") + std::string(errorName(f.error()));
        break;
      }
      if (f->kind == FrameType::headers || f->kind == FrameType::continuation) {
        std::string_view p = f->payload;
        if (f->kind == FrameType::headers && (f->flags & kPadded)) {
          std::size_t pad = static_cast<unsigned char>(p[0]);
          p = p.substr(1, p.size() - 1 - pad);
        }
        if (f->kind == FrameType::headers && (f->flags & kPriority)) p.remove_prefix(5);
        block += p;
        stream = f->stream;
        if (f->flags & kEndHeaders) break;
      } else if (f->kind == FrameType::settings && !(f->flags & kAck)) {
        (void)io.write(frame(FrameType::settings, kAck, 0, ""));
      }
    }
    auto fields = decodeBlock(block);
    if (!fields) {
      server_error = std::string("decode ") + std::string(errorName(fields.error()));
    } else {
      seen = *fields;
    }
    std::array<char, 256> out;
    push_hpack::Encoder enc(out);
    (void)enc.field(":status", "201");
    (void)enc.field("content-type", "text/plain");
    (void)enc.field("x-kel", "hpack-ok");
    (void)io.write(frame(FrameType::headers, kEndHeaders, stream, enc.bytes()));
    (void)io.write(frame(FrameType::data, kEndStream, stream, "hello from h2\n"));
    // Wait for curl to close its side.
    std::array<char, 256> drain;
    while (io.read(drain)) {
    }
    ::close(fd);
  });
  std::string cmd = "/usr/bin/curl -s -S -i --max-time 30 --http2-prior-knowledge -A 'kel-test/1.0' "
                    "http://127.0.0.1:" + std::to_string(port) + "/3/device/abc?x=1 2>&1";
  std::string output;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    ::pclose(p);
  }
  server.join();
  ::close(lfd);
  EXPECT_EQ(server_error, "");
  auto has = [&](std::string_view name, std::string_view value) {
    for (const auto& [n, v] : seen) {
      if (n == name && v == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(":method", "GET"));
  EXPECT_TRUE(has(":scheme", "http"));
  EXPECT_TRUE(has(":path", "/3/device/abc?x=1"));
  EXPECT_TRUE(has(":authority", "127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(has("user-agent", "kel-test/1.0"));
  EXPECT_TRUE(has("accept", "*/*"));
  EXPECT_NE(output.find("HTTP/2 201"), std::string::npos) << output;
  EXPECT_NE(output.find("x-kel: hpack-ok"), std::string::npos) << output;
  EXPECT_NE(output.find("hello from h2"), std::string::npos) << output;
}

}  // namespace
}  // namespace kel::push_h2
