// The daemon's HTTP client for push gateways (see push_gateway.h).
#include <mbedtls/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/ascii.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "push/push_config.h"
#include "push/push_gateway.h"
#include "push/push_tls.h"

namespace kel::push_gateway {

namespace {

constexpr auto log = log::scoped("push_gateway");
constexpr std::uint32_t kConnectMaxMs = 10000;
constexpr std::size_t kHostMax = 253;

// ---- the lookup table ----------------------------------------------------

struct Lookup {
  enum class State : std::uint8_t { free = 0, running = 1, done = 2 };
  Network network;
  std::size_t host_len = 0;
  std::array<net_compat::Address, kLookupAddresses> addresses{};
  std::size_t found = 0;
  std::optional<Error> error;
  std::uint32_t waiters = 0;
  std::uint16_t port = 0;
  State state = State::free;
  char host[kHostMax + 1] = {};

  std::string_view hostView() const { return {host, host_len}; }
  bool serves(const Network& n, std::string_view h) const {
    return state != State::free && network.identity == n.identity && ascii::equalsIgnoringCase(hostView(), h);
  }
  // The caller holds the table's mutex.
  void leave() {
    --waiters;
    if (waiters == 0 && state == State::done) state = State::free;
  }
};

struct Lookups {
  std::mutex mu;
  std::condition_variable finished;
  std::array<Lookup, kLookupSlots> slots;
};

// Lives for the whole process: detached lookup threads may outlive any
// exchange, and the process's exit.
Lookups& lookups() {
  static Lookups* table = new Lookups();
  return *table;
}

void* lookupMain(void* arg) {
  auto* slot = static_cast<Lookup*>(arg);
  auto& t = lookups();
  Network network;
  std::string host;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(t.mu);
    network = slot->network;
    host = std::string(slot->hostView());
    port = slot->port;
  }
  std::array<net_compat::Address, kLookupAddresses> found{};
  auto outcome = network.resolve(host.c_str(), port, found);
  std::lock_guard lock(t.mu);
  if (outcome) {
    slot->found = std::min(*outcome, kLookupAddresses);
    slot->addresses = found;
    slot->error.reset();
  } else {
    slot->found = 0;
    slot->error = outcome.error();
  }
  slot->state = slot->waiters > 0 ? Lookup::State::done : Lookup::State::free;
  t.finished.notify_all();
  return nullptr;
}

Result<std::vector<net_compat::Address>> resolveShared(const Network& network, std::string_view host,
                                                       std::uint16_t port, std::int64_t deadline_ms,
                                                       const push_client::Cancel* cancel) {
  auto& t = lookups();
  std::unique_lock lock(t.mu);
  Lookup* slot = nullptr;
  for (auto& s : t.slots) {
    if (s.serves(network, host)) {
      slot = &s;
      ++slot->waiters;
      break;
    }
  }
  if (!slot) {
    for (auto& s : t.slots) {
      if (s.state == Lookup::State::free) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      log.warn("push gateway name lookup refused: every lookup slot is held by another name host={}", host);
      return fail(Error::ResolverBusy);
    }
    slot->state = Lookup::State::running;
    slot->waiters = 1;
    slot->network = network;
    std::memcpy(slot->host, host.data(), host.size());
    slot->host[host.size()] = 0;
    slot->host_len = host.size();
    slot->port = port;
    slot->found = 0;
    slot->error.reset();
    auto thread = thread_start::start(16 * 1024 * 1024, 4096, &lookupMain, slot);
    if (!thread) {
      slot->state = Lookup::State::free;
      slot->waiters = 0;
      return fail(thread.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::SystemResources);
    }
    ::pthread_detach(*thread);
  }
  while (slot->state == Lookup::State::running) {
    std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
    if (cancel && cancel->cancelled()) left = 0;
    if (left <= 0) {
      slot->leave();
      if (slot->waiters == 0)
        log.warn("push gateway name lookup abandoned at the exchange deadline host={}", host);
      return fail(Error::ResolveTimedOut);
    }
    // A stopping owner is noticed within a slice.
    t.finished.wait_for(lock, std::chrono::milliseconds(cancel ? std::min<std::int64_t>(left, 100) : left));
  }
  if (slot->error) {
    Error e = *slot->error;
    slot->leave();
    return fail(e);
  }
  std::vector<net_compat::Address> out;
  for (std::size_t i = 0; i < slot->found; ++i) {
    net_compat::Address a = slot->addresses[i];
    if (a.ip) {
      net_compat::Ip ip = *a.ip;
      ip.port = port;
      a = net_compat::addressFromIp(ip);
    }
    out.push_back(std::move(a));
  }
  slot->leave();
  return out;
}

// ---- connections ---------------------------------------------------------

struct Connection {
  int fd = -1;
  std::int64_t deadline_ms = 0;
  std::unique_ptr<push_tls::Session> tls;

  Result<void> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (tls) {
        int n = tls->write(bytes.data(), bytes.size());
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (n == MBEDTLS_ERR_SSL_TIMEOUT) return fail(Error::WouldBlock);
        if (n <= 0) return fail(Error::TransportFailed);
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        auto n = posix_compat::sendUntil(fd, bytes, deadline_ms);
        if (!n) return fail(Error::WriteFailed);
        bytes.remove_prefix(*n);
      }
    }
    return {};
  }

  Result<std::size_t> read(std::span<char> buffer) {
    if (tls) {
      for (;;) {
        int n = tls->read(buffer.data(), buffer.size());
        if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (n == 0 || n == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) return fail(Error::ConnectionClosed);
        if (n == MBEDTLS_ERR_SSL_TIMEOUT) return fail(Error::WouldBlock);
        if (n < 0) return fail(Error::TransportFailed);
        return static_cast<std::size_t>(n);
      }
    }
    auto n = posix_compat::recvUntil(fd, buffer, deadline_ms);
    if (!n) return fail(Error::ReadFailed);
    return *n;
  }
};

Result<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return fail(Error::MalformedHttp);
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(Error::MalformedHttp);
    if (v > (UINT64_MAX - 9) / 10) return fail(Error::MalformedHttp);
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

const Network& systemNetwork() {
  static const Network* network = new Network{
      nullptr,
      [](const char* host, std::uint16_t port, std::span<net_compat::Address> out) -> Result<std::size_t> {
        auto found = KEL_TRY(net_compat::resolveTcp(host, port, out));
        return found.size();
      },
      [](const net_compat::Address& address, std::uint32_t timeout_ms) {
        return net_compat::tcpConnectToAddressWithin(address, timeout_ms);
      }};
  return *network;
}

bool ip4Allowed(std::array<std::uint8_t, 4> ip) {
  auto [a, b, c, d] = ip;
  (void)d;
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && (b & 0xC0) == 64) return false;
  if (a == 169 && b == 254) return false;
  if (a == 172 && (b & 0xF0) == 16) return false;
  if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
  if (a == 192 && b == 168) return false;
  if (a == 198 && (b & 0xFE) == 18) return false;
  if (a == 198 && b == 51 && c == 100) return false;
  if (a == 203 && b == 0 && c == 113) return false;
  return true;
}

bool ip6Allowed(const std::array<std::uint8_t, 16>& ip) {
  auto zeros = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (ip[i] != 0) return false;
    }
    return true;
  };
  if (zeros(12) || (zeros(10) && ip[10] == 0xFF && ip[11] == 0xFF)) return ip4Allowed({ip[12], ip[13], ip[14], ip[15]});
  if (ip[0] == 0x00 && ip[1] == 0x64 && ip[2] == 0xFF && ip[3] == 0x9B) {
    bool well_known = true;
    for (std::size_t i = 4; i < 12; ++i) well_known = well_known && ip[i] == 0;
    if (well_known) return false;                        // 64:ff9b::/96
    if (ip[4] == 0x00 && ip[5] == 0x01) return false;    // 64:ff9b:1::/48
  }
  if (ip[0] == 0x01 && ip[1] == 0x00) {
    bool discard = true;
    for (std::size_t i = 2; i < 8; ++i) discard = discard && ip[i] == 0;
    if (discard) return false;                           // 100::/64
  }
  if ((ip[0] & 0xFE) == 0xFC) return false;              // fc00::/7
  if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0D && ip[3] == 0xB8) return false;  // 2001:db8::/32
  if (ip[0] == 0xFE && (ip[1] & 0xC0) == 0x80) return false;  // fe80::/10
  if (ip[0] == 0xFF) return false;                       // ff00::/8
  return true;
}

bool addressAllowed(const net_compat::Address& address) {
  if (!address.ip) return false;
  const auto& ip = *address.ip;
  if (ip.family == net_compat::Ip::Family::v4) return ip4Allowed({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  return ip6Allowed(ip.bytes);
}

Result<std::size_t> contentLength(std::string_view head) {
  std::size_t at = 0;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (ascii::startsWithIgnoringCase(line, "content-length:")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      auto n = KEL_TRY(decimal(v));
      return static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX));
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return fail(Error::MalformedHttp);
}

Result<std::uint16_t> statusCode(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  while (i < line.size() && line[i] != ' ') ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  std::size_t start = i;
  while (i < line.size() && line[i] != ' ') ++i;
  auto v = KEL_TRY(decimal(line.substr(start, i - start)));
  if (v > 65535) return fail(Error::MalformedHttp);
  return static_cast<std::uint16_t>(v);
}

Result<HttpMessage> readHttpMessage(const ReadSome& read, std::span<char> buffer) {
  std::size_t len = 0;
  std::size_t head_len = 0;
  while (head_len == 0) {
    if (len == buffer.size()) return fail(Error::ResponseTooLarge);
    std::size_t before = len;
    auto n = KEL_TRY(read(buffer.subspan(len)));
    if (n == 0) return fail(Error::MalformedHttp);
    len += n;
    std::string_view seen(buffer.data(), len);
    auto found = seen.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (found != std::string_view::npos) head_len = found + 4;
  }
  std::string_view head(buffer.data(), head_len);
  std::size_t body_len = KEL_TRY(contentLength(head));
  if (body_len > buffer.size() - head_len) return fail(Error::ResponseTooLarge);
  while (len < head_len + body_len) {
    auto n = KEL_TRY(read(buffer.subspan(len)));
    if (n == 0) return fail(Error::MalformedHttp);
    len += n;
  }
  HttpMessage message;
  message.head = head;
  message.body = std::string_view(buffer.data() + head_len, body_len);
  message.status = KEL_TRY(statusCode(head));
  return message;
}

namespace {

Result<std::string> exchangeWithin(const push_client::Request& request, std::optional<std::string_view> bearer,
                                   std::uint32_t timeout_ms, const Network& network) {
  const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + timeout_ms;
  auto url = KEL_TRY(parseUrl(request.url));
  const bool registered = request.destination == push_client::Destination::registered;
  if (registered && url.scheme != Scheme::https) return fail(Error::UnsupportedScheme);
  if (request.cancel && request.cancel->cancelled()) return fail(Error::Cancelled);
  auto addresses = KEL_TRY(resolveShared(network, url.host, url.port, deadline, request.cancel));

  Error running = registered ? Error::PushGatewayAddressForbidden : Error::ConnectFailed;
  std::optional<net_compat::Stream> stream;
  for (const auto& address : addresses) {
    if (registered && !addressAllowed(address)) continue;
    std::int64_t left = deadline - io_ctx::systemClock().monotonicMs();
    if (left <= 0 || (request.cancel && request.cancel->cancelled())) {
      running = Error::ConnectFailed;
      break;
    }
    auto connected = network.connect(address, static_cast<std::uint32_t>(std::min<std::int64_t>(left, kConnectMaxMs)));
    if (!connected) {
      running = connected.error();
      continue;
    }
    stream = std::move(*connected);
    break;
  }
  if (!stream) return fail(running);
  struct Armed {
    push_client::Cancel* cancel;
    ~Armed() {
      if (cancel) cancel->disarm();
    }
  } armed{nullptr};
  if (request.cancel) {
    KEL_TRY_VOID(request.cancel->arm(stream->handle()));
    armed.cancel = request.cancel;
  }
  Connection conn;
  conn.fd = stream->handle();
  conn.deadline_ms = deadline;
  if (!posix_compat::setNonblocking(conn.fd)) return fail(Error::ConnectFailed);
  if (url.scheme == Scheme::https) {
    std::string server_name(url.host);
    conn.tls = KEL_TRY(push_tls::Session::openWithAnchors(conn.fd, server_name.c_str(), push_tls::Alpn::none,
                                                           io_ctx::Deadline::at(io_ctx::MonotonicMs(deadline)),
                                                           push_tls::embeddedAnchors()));
  }

  std::string head;
  // One allocation, so no stray copy of the bearer is left in freed memory.
  head.reserve(256 + (bearer ? bearer->size() : 0) + request.body.size());
  head += "POST ";
  head += url.path;
  head += " HTTP/1.1\r\nHost: ";
  head += url.host;
  head += ":" + std::to_string(url.port) + "\r\nContent-Type: application/json\r\n";
  if (bearer) {
    head += "Authorization: Bearer ";
    head += *bearer;
    head += "\r\n";
  }
  head += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n";
  head += request.body;
  auto written = conn.writeAll(head);
  if (bearer) push_config::wipe(head);
  if (!written) return fail(written.error());

  std::vector<char> buffer(kAnswerMax);
  auto message = KEL_TRY(readHttpMessage([&](std::span<char> b) { return conn.read(b); }, buffer));
  conn.tls.reset();
  if (message.status < 200 || message.status > 299) {
    log.warn("push gateway answered {}", message.status);
    return fail(Error::GatewayStatus);
  }
  return std::string(message.body);
}

}  // namespace

Result<std::string> postJsonWithBearerWithin(const push_client::Request& request,
                                             std::optional<std::string_view> bearer, std::uint32_t timeout_ms,
                                             const Network& network) {
  auto answer = exchangeWithin(request, bearer, timeout_ms, network);
  // A cancel shuts the connection down under the exchange, which then meets
  // an early end of stream or a failed read or write: the cause is the cancel.
  if (!answer && request.cancel && request.cancel->cancelled()) return fail(Error::Cancelled);
  return answer;
}

Result<std::string> postJson(std::string_view, const push_client::Request& request) {
  if (request.auth == push_client::Auth::none) return postJsonWithBearerWithin(request, std::nullopt, kExchangeMs);
  KEL_TRY(push_config::credentialEndpoint(request.url));
  auto token = KEL_TRY(push_config::token());
  return postJsonWithBearerWithin(request, token.view(), kExchangeMs);
}

}  // namespace kel::push_gateway
