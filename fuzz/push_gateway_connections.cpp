// The push gateway's HTTP server fed what a client sends it. The real serve
// (its loopback listener, accept loop, worker pool and linger thread) runs
// for the whole process on a thread of its own, with recording mode's
// transport in place of the providers, and each input is the bytes of one
// TCP connection, written whole before the client shuts its write side.
//
// Invariants: the gateway answers every connection with exactly one
// response and then closes, within a deadline: a status line of HTTP/1.1,
// headers naming a Content-Length equal to the body that follows, and
// "Connection: close". (A worker frees its slot only after it has closed
// its connection, so a busy refusal, itself such a response, can meet the
// next input on a loaded machine.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/ascii.h"
#include "fuzz_support.h"
#include "push/push_server.h"
#include "socket_client.h"

namespace {

using fuzz_support::require;

constexpr std::int64_t kAnswerMs = fuzz_support::kDeadlineMs;

struct Gateway {
  kel::push_server::Listener listener;
  kel::push_server::Recorder recorder{kel::push_server::Reply{200, {}}, kel::push_server::Reply{200, {}}};
  kel::push_server::Config cfg;
  std::thread server;

  Gateway() {
    auto l = kel::push_server::Listener::init({127, 0, 0, 1}, 0);
    require(l.has_value(), "gateway listens");
    listener = *l;
    cfg.bearer = "fuzz-bearer";
    cfg.apns_topic = "org.example.kel";
    cfg.fcm_parent = "projects/kel-fuzz";
    // A request the input leaves unfinished ends at the client's end of
    // file; the timeout is only the server's own bound.
    cfg.read_timeout_ms = 5000;
    cfg.max_connections = 4;
    cfg.max_requests = 3;
    server = std::thread([this] {
      auto r = kel::push_server::serve(listener, cfg, recorder.transport(), {});
      require(r.has_value(), "gateway serves until stopped");
    });
  }
  ~Gateway() {
    const char b = 's';
    (void)!::write(listener.stop_w, &b, 1);
    server.join();
    listener.close();
  }
};

Gateway& gateway() {
  static Gateway g;
  return g;
}

// Thousands of connections a second can use up the loopback's ephemeral
// ports for a moment (EADDRNOTAVAIL): that is the machine, not the gateway,
// so the connect is tried again for a while. A refused one is the gateway's.
fuzz_support::SocketClient connectTo(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::int64_t end = fuzz_support::monotonicMs() + kAnswerMs;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "client socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fuzz_support::SocketClient::adopt(fd);
    const int e = errno;
    ::close(fd);
    require(e == EADDRNOTAVAIL || e == EAGAIN || e == EINTR, "the gateway accepts a connection");
    require(fuzz_support::monotonicMs() < end, "a loopback port comes free in time");
    ::usleep(1000);
  }
}

bool headerIs(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() + 1 || line[name.size()] != ':') return false;
  if (!kel::ascii::equalsIgnoringCase(line.substr(0, name.size()), name)) return false;
  value = line.substr(name.size() + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return true;
}

// One whole response.
void checkResponse(std::string_view r) {
  require(r.starts_with("HTTP/1.1 "), "a response starts with its status line");
  const auto head_end = r.find("\r\n\r\n");
  require(head_end != std::string_view::npos, "a response's head ends");
  unsigned status = 0;
  auto [p, ec] = std::from_chars(r.data() + 9, r.data() + r.size(), status);
  require(ec == std::errc() && status >= 200 && status < 600, "a response's status is a number");
  std::string_view head = r.substr(0, head_end);
  std::optional<std::size_t> length;
  bool close = false;
  for (auto at = head.find("\r\n"); at != std::string_view::npos;) {
    head.remove_prefix(at + 2);
    at = head.find("\r\n");
    std::string_view line = head.substr(0, at);
    std::string_view v;
    if (headerIs(line, "Content-Length", v)) {
      std::size_t n = 0;
      auto [q, e] = std::from_chars(v.data(), v.data() + v.size(), n);
      require(e == std::errc() && q == v.data() + v.size() && !length, "one Content-Length of digits");
      length = n;
    } else if (headerIs(line, "Connection", v)) {
      close = v == "close";
    }
  }
  require(length.has_value(), "a response names its Content-Length");
  require(close, "a response says Connection: close");
  require(r.size() - head_end - 4 == *length, "exactly the body Content-Length names follows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2 * kel::push_server::kRequestBufferSize) return 0;
  Gateway& g = gateway();
  auto c = connectTo(g.listener.port);
  // The gateway may answer and close before it has read everything.
  if (c.send(fuzz_support::text(data, size))) c.shutWrite();
  const std::string r =
      c.readToEnd(1u << 20, fuzz_support::monotonicMs() + kAnswerMs, "the gateway answers and closes in time");
  // A gateway that answered before reading the whole input closes with
  // bytes unread, which resets the connection and may lose its response.
  if (c.reset()) return 0;
  checkResponse(r);
  return 0;
}
