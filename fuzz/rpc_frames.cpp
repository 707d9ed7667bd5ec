// The daemon's RPC connection as a client drives it: outside bytes on
// kel.sock. One server is built on a scratch home for the whole run; each
// input is either the raw byte stream of one connection (first byte even) or
// one decoded request, a method byte then its JSON payload (first byte odd),
// handed straight to dispatch. Invariants: every reply is a whole frame whose
// header decodes, answers a request at most twice plus one error, and carries
// a payload the strict JSON reader accepts; a decoded request's reply body is
// valid JSON too.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "rpc/rpc_wire.h"
#include "state/epoch.h"
#include "fuzz_support.h"

namespace {

namespace rpc_server = kel::rpc_server;
namespace rpc_wire = kel::rpc_wire;
using fuzz_support::require;

rpc_server::RpcServer& server() {
  static std::unique_ptr<rpc_server::RpcServer> s = [] {
    rpc_server::Budgets budgets;
    // The default budget: the harness closes its writing side, so a
    // connection never waits for it, and a short one would let replies be cut
    // off by their deadline on a busy machine, as designed.
    auto r = rpc_server::RpcServer::initProven(fuzz_support::Scratch::get().file("home"), 1, budgets,
                                               std::string(64, 'a'));
    require(r.has_value(), "server built on the scratch home");
    // As the daemon's start does: the state store claimed and the epoch
    // stamped, so the shell handlers get past their first transaction.
    const std::string home = fuzz_support::Scratch::get().file("home");
    require(kel::daemon_state::claim(home).has_value(), "state store claimed");
    require(kel::epoch::reconcileStampForBootId(home, "fuzz-boot", 0).has_value(), "epoch stamped");
    return std::move(*r);
  }();
  return *s;
}

bool isJson(std::string_view text) {
  return kel::strict_json::parseTree(text).has_value();
}

// Everything the server wrote before it closed its end; a connection that a
// request parked elsewhere (a presence wait) is cut after a second, and
// `cut` says so.
std::string drain(int fd, bool& cut) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  cut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      cut = true;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void connection(std::string_view bytes) {
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  // The whole input fits the socket buffer only when it is small; larger
  // inputs are cut, as a peer that stops writing would leave them.
  int size = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
  const ssize_t sent = bytes.empty() ? 0 : ::send(sv[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
  (void)sent;
  ::shutdown(sv[0], SHUT_WR);
  ::fcntl(sv[0], F_SETFL, 0);
  server().handleConnectionOwned(sv[1]);
  bool cut = false;
  const std::string replies = drain(sv[0], cut);
  ::close(sv[0]);

  std::size_t off = 0;
  int frames = 0;
  while (off < replies.size()) {
    if (cut && replies.size() - off < rpc_wire::kHeaderLen) break;
    require(replies.size() - off >= rpc_wire::kHeaderLen, "a reply is a whole header");
    std::array<std::uint8_t, rpc_wire::kHeaderLen> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(replies[off + i]);
    auto header = rpc_wire::parseHeader(std::span<const std::uint8_t, rpc_wire::kHeaderLen>(h));
    require(header.has_value(), "a reply header decodes");
    off += rpc_wire::kHeaderLen;
    if (cut && replies.size() - off < header->payload_len) break;
    require(replies.size() - off >= header->payload_len, "a reply is a whole frame");
    const std::string_view payload(replies.data() + off, header->payload_len);
    require(isJson(payload), "a reply payload is JSON");
    off += header->payload_len;
    ++frames;
  }
  require(frames <= 3, "at most two answers and one refusal on a connection");
}

void request(std::uint8_t method_byte, std::string_view payload) {
  auto method = rpc_wire::methodFromByte(method_byte);
  if (!method) return;
  // Streams and parked waits take over their connection; only requests that
  // answer in one body are dispatched here.
  if (*method == rpc_wire::MethodId::shell_watch || *method == rpc_wire::MethodId::presence ||
      *method == rpc_wire::MethodId::fleet_watch) {
    return;
  }
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  auto reply = server().handleRequestWithAllocator(*method, payload, sv[1]);
  ::close(sv[0]);
  ::close(sv[1]);
  if (reply) require(isJson(*reply), "a reply body is JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    connection(rest);
  } else if (!rest.empty()) {
    request(static_cast<std::uint8_t>(rest[0]), rest.substr(1));
  }
  return 0;
}
