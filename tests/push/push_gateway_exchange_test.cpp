// The daemon's gateway exchange: the address policy of registered gateways,
// the shared lookup slots, the answer reader's limits, and whole POSTs to a
// loopback HTTP peer (request bytes, status handling, deadline, cancel).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/io_ctx.h"
#include "push/push_gateway.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"

namespace kel::test {
namespace push_gateway_exchange_test {

using push_client::Destination;
using push_client::Request;

net_compat::Address ip4(std::array<std::uint8_t, 4> b) { return net_compat::Address::initIp4(b, 1); }
net_compat::Address ip6(std::array<std::uint8_t, 16> b) {
  net_compat::Ip ip;
  ip.family = net_compat::Ip::Family::v6;
  ip.bytes = b;
  return net_compat::addressFromIp(ip);
}

// A resolver answering fixed addresses (or hanging until released) and a
// connector that records its addresses and refuses them.
struct FakeNetwork {
  std::vector<net_compat::Address> answer;
  std::atomic<bool> hang{false};
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> resolves{0};
  // Lookups still inside the resolver: an abandoned lookup's thread returns
  // into this object after its exchange has given up on it.
  std::atomic<int> inside{0};
  std::vector<std::string> connected;
  push_gateway::Network network() {
    return {this,
            [this](const char*, std::uint16_t, std::span<net_compat::Address> out) -> Result<std::size_t> {
              ++resolves;
              ++inside;
              struct Leave {
                std::atomic<int>& n;
                ~Leave() { --n; }
              } leave{inside};
              if (hang) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return released; });
              }
              std::size_t n = std::min(out.size(), answer.size());
              for (std::size_t i = 0; i < n; ++i) out[i] = answer[i];
              return n;
            },
            [this](const net_compat::Address& a, std::uint32_t) -> Result<net_compat::Stream> {
              std::lock_guard lock(mu);
              connected.push_back(std::to_string(a.ip->bytes[0]) + "." + std::to_string(a.ip->port));
              return fail(Error::ConnectionRefused);
            }};
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(PushGatewayExchange, RegisteredGatewaysSkipForbiddenAddresses) {
  std::array<std::uint8_t, 16> v4mapped{};
  v4mapped[10] = v4mapped[11] = 0xFF;
  v4mapped[12] = 127;
  v4mapped[15] = 1;
  std::array<std::uint8_t, 16> compat{};
  compat[12] = 127;
  compat[15] = 1;
  std::array<std::uint8_t, 16> nat64{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, 8, 8};
  std::array<std::uint8_t, 16> ula{0xFD, 0x00};
  ula[15] = 1;
  std::array<std::uint8_t, 16> global{0x26, 0x06, 0x47, 0x00};
  global[15] = 1;
  for (auto forbidden : {ip4({10, 0, 0, 1}), ip4({127, 0, 0, 1}), ip4({100, 64, 0, 1}), ip4({169, 254, 1, 1}),
                         ip4({172, 31, 0, 1}), ip4({192, 0, 2, 7}), ip4({198, 19, 0, 1}), ip4({224, 0, 0, 1}),
                         ip4({0, 1, 2, 3}), ip6(ula), ip6(v4mapped), ip6(compat), ip6(nat64)}) {
    EXPECT_FALSE(push_gateway::addressAllowed(forbidden));
  }
  EXPECT_TRUE(push_gateway::addressAllowed(ip4({8, 8, 8, 8})));
  EXPECT_TRUE(push_gateway::addressAllowed(ip4({172, 32, 0, 1})));
  EXPECT_TRUE(push_gateway::addressAllowed(ip6(global)));

  FakeNetwork net;
  net.answer = {ip4({10, 0, 0, 1}), ip4({127, 0, 0, 1}), ip6(ula), ip6(v4mapped), ip6(nat64)};
  auto n = net.network();
  Request registered{"https://gw.example/v1/intent", "{}", push_client::Auth::none, Destination::registered};
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(registered, std::nullopt, 5000, n).error(),
            Error::PushGatewayAddressForbidden);
  EXPECT_TRUE(net.connected.empty());
  Request as_override = registered;
  as_override.destination = Destination::override_gateway;
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(as_override, std::nullopt, 5000, n).error(),
            Error::ConnectionRefused);
  EXPECT_EQ(net.connected.size(), 5u);
  net.connected.clear();
  net.answer = {ip4({127, 0, 0, 1}), ip4({8, 8, 8, 8})};
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(registered, std::nullopt, 5000, n).error(),
            Error::ConnectionRefused);
  EXPECT_EQ(net.connected, (std::vector<std::string>{"8.443"}));
  Request plain{"http://127.0.0.1:9/v1/intent", "{}", push_client::Auth::none, Destination::registered};
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(plain, std::nullopt, 5000, n).error(), Error::UnsupportedScheme);
}

TEST(PushGatewayExchange, LookupSlotsAreSharedAndBounded) {
  FakeNetwork net;
  net.hang = true;
  net.answer = {ip4({8, 8, 8, 8})};
  auto n = net.network();
  std::vector<std::thread> waiters;
  std::atomic<int> timed_out{0};
  for (std::string host : {"a.example", "b.example", "c.example", "d.example", "A.EXAMPLE"}) {
    waiters.emplace_back([&, host] {
      std::string url = "https://" + host + "/";
      Request r{url, "{}", push_client::Auth::none, Destination::override_gateway};
      auto got = push_gateway::postJsonWithBearerWithin(r, std::nullopt, 2000, n);
      if (!got && got.error() == Error::ResolveTimedOut) ++timed_out;
    });
  }
  auto deadline = io_ctx::systemClock().monotonicMs() + 5000;
  while (net.resolves.load() < 4 && io_ctx::systemClock().monotonicMs() < deadline) io_ctx::sleepMs(5);
  ASSERT_EQ(net.resolves.load(), 4);
  FdCapture capture(STDERR_FILENO);
  Request fifth{"https://e.example/", "{}", push_client::Auth::none, Destination::override_gateway};
  auto started = io_ctx::systemClock().monotonicMs();
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(fifth, std::nullopt, 30000, n).error(), Error::ResolverBusy);
  // Refused at once, not after the 30 s exchange budget.
  EXPECT_LT(io_ctx::systemClock().monotonicMs() - started, 10000);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(timed_out.load(), 5);
  std::string err = capture.finish();
  EXPECT_NE(err.find("every lookup slot is held by another name host=e.example"), std::string::npos);
  EXPECT_NE(err.find("push gateway name lookup abandoned at the exchange deadline host="), std::string::npos);
  // The abandoned lookups free their slots when the resolver returns.
  net.release();
  net.hang = false;
  deadline = io_ctx::systemClock().monotonicMs() + 5000;
  Error again = Error::ResolverBusy;
  while (again == Error::ResolverBusy && io_ctx::systemClock().monotonicMs() < deadline) {
    auto r = push_gateway::postJsonWithBearerWithin(fifth, std::nullopt, 1000, n);
    again = r ? Error::Unexpected : r.error();
    if (again == Error::ResolverBusy) io_ctx::sleepMs(5);
  }
  EXPECT_EQ(again, Error::ConnectionRefused);
  // The other abandoned lookups leave the fake before it goes: a thread still
  // unlocking its mutex would write into the next test's stack.
  deadline = io_ctx::systemClock().monotonicMs() + 5000;
  while (net.inside.load() > 0 && io_ctx::systemClock().monotonicMs() < deadline) io_ctx::sleepMs(5);
  EXPECT_EQ(net.inside.load(), 0);
}

TEST(PushGatewayExchange, AnswerReaderTable) {
  struct Case {
    std::string bytes;
    Result<std::string> body;
    std::uint16_t status = 0;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\ncontent-length:\t0 \r\n\r\n", std::string(), 204},
      {"HTTP/1.1 200 OK\r\nX: y\r\nCONTENT-LENGTH: 2\r\nContent-Length: 9\r\n\r\nokTRAILING", std::string("ok"), 200},
      {"  HTTP/1.1   201 Created\r\nContent-Length: 0\r\n\r\n", std::string(), 201},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", fail(Error::MalformedHttp)},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", fail(Error::MalformedHttp)},
      {"HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", fail(Error::MalformedHttp)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", fail(Error::MalformedHttp)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", fail(Error::MalformedHttp)},
      {"HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", fail(Error::ResponseTooLarge)},
      {std::string(65536, 'h'), fail(Error::ResponseTooLarge)},
      {std::string(65532, 'h') + "\r\n\r\n", fail(Error::MalformedHttp)},
  };
  for (const auto& c : cases) {
    // Whole and in pieces of one to seven bytes: the terminator may be split.
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
      std::size_t at = 0;
      std::vector<char> buffer(push_gateway::kAnswerMax);
      auto read = [&](std::span<char> out) -> Result<std::size_t> {
        std::size_t n = std::min({out.size(), piece, c.bytes.size() - at});
        std::copy_n(c.bytes.data() + at, n, out.data());
        at += n;
        return n;
      };
      auto got = push_gateway::readHttpMessage(read, buffer);
      if (!c.body) {
        ASSERT_FALSE(got) << c.bytes.substr(0, 60);
        EXPECT_EQ(got.error(), c.body.error()) << c.bytes.substr(0, 60);
      } else {
        ASSERT_TRUE(got) << c.bytes.substr(0, 60) << errorName(got.error());
        EXPECT_EQ(got->body, *c.body);
        EXPECT_EQ(got->status, c.status);
      }
    }
  }
}

// One loopback HTTP peer: records the request bytes and answers `reply`
// (or nothing, holding the connection, when reply is empty).
class Peer {
 public:
  explicit Peer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/intent"; }
  std::uint16_t port() const { return port_; }
  std::string request() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
    return request_;
  }

 private:
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    for (;;) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        std::size_t body = std::stoul(got.substr(cl + 16));
        if (got.size() >= head_end + 4 + body) break;
      }
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      request_ = got;
      done_ = true;
      cv_.notify_all();
    }
    if (!reply_.empty()) {
      (void)!::write(c, reply_.data(), reply_.size());
    } else {
      // Hold the connection until the client goes.
      while (::read(c, buf, sizeof buf) > 0) {
      }
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  bool done_ = false;
};

TEST(PushGatewayExchange, PostsOneRequestAndReadsTheAnswer) {
  EnvGuard env;
  env.set("KEL_PUSH_GATEWAY_TOKEN", "t0k");
  {
    Peer peer("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"results\":[]}");
    std::string body = "{\"v\":1}";
    std::string url = peer.url();
    Request r{url, body, push_client::Auth::bearer, Destination::override_gateway};
    auto got = push_gateway::postJson("", r);
    ASSERT_TRUE(got) << errorName(got.error());
    EXPECT_EQ(*got, "{\"results\":[]}");
    EXPECT_EQ(peer.request(), "POST /v1/intent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                  "\r\nContent-Type: application/json\r\nAuthorization: Bearer t0k\r\n"
                                  "Content-Length: 7\r\nConnection: close\r\n\r\n{\"v\":1}");
  }
  {
    Peer peer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
    FdCapture capture(STDERR_FILENO);
    std::string url = peer.url();
    Request r{url, "{}", push_client::Auth::none, Destination::override_gateway};
    EXPECT_EQ(push_gateway::postJson("", r).error(), Error::GatewayStatus);
    EXPECT_NE(capture.finish().find("push gateway answered 401"), std::string::npos);
    EXPECT_EQ(peer.request().find("Authorization"), std::string::npos);
  }
  env.unset("KEL_PUSH_GATEWAY_TOKEN");
  Request r{"http://127.0.0.1:9/v1/intent", "{}", push_client::Auth::bearer, Destination::override_gateway};
  EXPECT_EQ(push_gateway::postJson("", r).error(), Error::PushGatewayTokenMissing);
}

TEST(PushGatewayExchange, SilentGatewayEndsAtTheDeadlineOrTheCancel) {
  {
    Peer peer("");
    std::string url = peer.url();
    Request r{url, "{}", push_client::Auth::none, Destination::override_gateway};
    auto started = io_ctx::systemClock().monotonicMs();
    EXPECT_EQ(push_gateway::postJsonWithBearerWithin(r, std::nullopt, 300).error(), Error::ReadFailed);
    EXPECT_GE(io_ctx::systemClock().monotonicMs() - started, 250);
  }
  Peer peer("");
  push_client::Cancel cancel;
  std::string url = peer.url();
    Request r{url, "{}", push_client::Auth::none, Destination::override_gateway, &cancel};
  std::thread stopper([&] {
    peer.request();
    cancel.cancel();
  });
  auto started = io_ctx::systemClock().monotonicMs();
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(r, std::nullopt, 30000).error(), Error::Cancelled);
  EXPECT_LT(io_ctx::systemClock().monotonicMs() - started, 10000);
  stopper.join();
  EXPECT_EQ(push_gateway::postJsonWithBearerWithin(r, std::nullopt, 30000).error(), Error::Cancelled);
}

}  // namespace
}  // namespace kel::test
