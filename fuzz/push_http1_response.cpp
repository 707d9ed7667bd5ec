// The provider clients' HTTP/1.1 response reader on arbitrary bytes, fed in
// pieces: never crashes, never writes past its buffers, and the body of an
// accepted response lies inside the body buffer and within its limit.
// A first byte of 0xF0 reads the rest as the client address a request's
// "x-forwarded-for" header names behind a trusted proxy, and as the proxy
// ranges an operator passes: the address found is the peer's or one the
// header lists. 0xF1 has the Play Integrity client post a token (the rest up
// to its first NUL) and read the rest as the service's answer: its status
// and body are the reader's. 0xF2 has the FCM client send one message and
// read the rest as the provider's answer: the reason it takes from an error
// body is at most 64 bytes and holds no quote or backslash. 0xF3 has the
// APNs client send one notification over HTTP/2 and read the rest as what
// the provider's connections send, the second connection a GOAWAY or a reset
// stream makes it dial going on where the first stopped: the same bounds on
// the reason, a three-digit status, and never more than two dials. 0xF4 has
// the OAuth client post one token request and read the rest as the token
// endpoint's answer: its status is three digits and its body within the
// reader's limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "push/push_admission.h"
#include "push/push_transport.h"

namespace {

using fuzz_support::require;

kel::push_h2::Io feeder(std::string_view in, std::size_t step, std::size_t& at) {
  kel::push_h2::Io io;
  io.read = [in, step, &at](std::span<char> out) -> kel::Result<std::size_t> {
    if (at == in.size()) return kel::fail(kel::Error::ConnectionClosed);
    std::size_t n = std::min({step, out.size(), in.size() - at});
    std::memcpy(out.data(), in.data() + at, n);
    at += n;
    return n;
  };
  io.write = [](std::string_view) -> kel::Result<void> { return {}; };
  return io;
}

void response(std::string_view in, std::size_t step) {
  std::size_t at = 0;
  kel::push_h2::Io io = feeder(in, step, at);
  auto buffers = std::make_unique<kel::push_transport::Http1Buffers>();
  auto r = kel::push_transport::readHttp1(io, *buffers);
  if (r) {
    require(r->body.size() <= buffers->body.size(), "body within its limit");
    require(r->body.empty() || r->body.data() >= buffers->body.data(), "body inside the buffer");
    require(r->status <= 999, "three-digit status");
  }
}

void forwardedFor(std::string_view in) {
  namespace pa = kel::push_admission;
  if (auto c = pa::parseExact(in)) {
    require(c->bits <= (c->base.kind == pa::Address::Kind::v4 ? 32 : 128), "a prefix within its address");
  }
  std::vector<pa::Cidr> trusted{*pa::parseExact("127.0.0.0/8"), *pa::parseExact("::1/128")};
  // Every comma-separated entry that reads as a range is trusted too, so the
  // walk goes past the nearest entries.
  for (std::size_t start = 0; start <= in.size() && trusted.size() < pa::kMaxTrustedProxies;) {
    const std::size_t comma = std::min(in.find(',', start), in.size());
    if (auto c = pa::parseExact(in.substr(start, comma - start))) trusted.push_back(*c);
    start = comma + 1;
  }
  const pa::Address peer = *pa::parseAddress("127.0.0.1");
  const pa::Address client = pa::clientAddress(peer, in, trusted);
  if (client == peer) return;
  bool listed = false;
  for (std::size_t start = 0; start <= in.size() && !listed;) {
    const std::size_t comma = std::min(in.find(',', start), in.size());
    std::string_view entry = in.substr(start, comma - start);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    const auto a = pa::parseAddress(entry);
    listed = a && *a == client;
    start = comma + 1;
  }
  require(listed, "a client address other than the peer is one the header lists");
}

void playIntegrity(std::string_view in, std::size_t step) {
  const std::size_t z = in.find('\0');
  const std::string_view token = in.substr(0, z);
  const std::string_view answer = z == std::string_view::npos ? std::string_view{} : in.substr(z + 1);
  std::size_t at = 0;
  kel::push_transport::Dial dial;
  dial.open = [&](const char*, std::uint16_t, kel::push_tls::Alpn) -> kel::Result<kel::push_h2::Io> {
    return feeder(answer, step, at);
  };
  dial.close = [](const kel::push_h2::Io&) {};
  kel::push_transport::PlayIntegrity client(dial, {"playintegrity.example", 443}, "com.example.app",
                                            []() -> kel::Result<std::string_view> { return "Bearer fuzz"; });
  auto r = client.decode(token);
  if (r) require(r->status <= 999 && !token.empty() && token.size() <= 8'192, "a reply to a valid token");
}

void fcmReply(std::string_view in, std::size_t step) {
  std::size_t at = 0;
  kel::push_transport::FcmProviderConfig config;
  config.dial.open = [&](const char*, std::uint16_t, kel::push_tls::Alpn) -> kel::Result<kel::push_h2::Io> {
    return feeder(in, step, at);
  };
  config.dial.close = [](const kel::push_h2::Io&) {};
  config.endpoint = {"fcm.example", 443};
  config.bearer = "Bearer fuzz";
  kel::push_transport::FcmProvider provider(std::move(config));
  auto r = provider.send({"/v1/projects/p/messages:send", R"({"message":{"token":"t"}})"});
  if (!r) return;
  require(r->status <= 999, "three-digit status");
  const std::string_view reason = r->reason.view();
  require(reason.size() <= 64, "a reason within 64 bytes");
  require(reason.find_first_of("\\\"") == std::string_view::npos, "a reason without quote or backslash");
}

void apnsReply(std::string_view in, std::size_t step) {
  std::size_t at = 0;
  kel::push_transport::ApnsProviderConfig config;
  // Each dial reads on from where the connection before it stopped.
  config.dial.open = [&](const char*, std::uint16_t, kel::push_tls::Alpn) -> kel::Result<kel::push_h2::Io> {
    return feeder(in, step, at);
  };
  config.dial.close = [](const kel::push_h2::Io&) {};
  config.endpoint = {"apns.example", 443};
  config.topic = "com.example.app";
  config.bearer = "bearer fuzz";
  kel::push_transport::ApnsProvider provider(std::move(config));
  kel::push_provider::ApnsRequest request;
  request.path = "/3/device/0123456789abcdef";
  request.push_type = "alert";
  request.priority = "10";
  request.expiration = 0;
  request.body = R"({"aps":{"alert":"x"}})";
  auto r = provider.send(request);
  require(provider.dials() <= 2, "one retry at most");
  if (!r) return;
  require(r->status <= 999, "three-digit status");
  const std::string_view reason = r->reason.view();
  require(reason.size() <= 64, "a reason within 64 bytes");
  require(reason.find_first_of("\\\"") == std::string_view::npos, "a reason without quote or backslash");
}

void oauthReply(std::string_view in, std::size_t step) {
  std::size_t at = 0;
  kel::push_transport::Dial dial;
  dial.open = [&](const char*, std::uint16_t, kel::push_tls::Alpn) -> kel::Result<kel::push_h2::Io> {
    return feeder(in, step, at);
  };
  dial.close = [](const kel::push_h2::Io&) {};
  kel::push_transport::GoogleOAuth client(dial, {"oauth2.example", 443});
  auto r = client.exchange("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=x");
  if (!r) return;
  require(r->status <= 999, "three-digit status");
  constexpr std::size_t kBodyMax = std::tuple_size_v<decltype(kel::push_transport::Http1Buffers::body)>;
  require(r->body.size() <= kBodyMax, "body within its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  std::size_t step = size ? (data[0] % 17) + 1 : 1;
  if (size && data[0] == 0xF0) {
    forwardedFor(in.substr(1));
  } else if (size && data[0] == 0xF1) {
    playIntegrity(in.substr(1), step);
  } else if (size && data[0] == 0xF2) {
    fcmReply(in.substr(1), step);
  } else if (size && data[0] == 0xF3) {
    apnsReply(in.substr(1), step);
  } else if (size && data[0] == 0xF4) {
    oauthReply(in.substr(1), step);
  } else {
    response(in, step);
  }
  return 0;
}
