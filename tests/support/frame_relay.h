// A stand-in at a service socket of a kel home for e2e tests: the
// service's own socket is moved aside and the relay takes its name, passing
// each connection's bytes through both ways while it shows every request
// frame to the test, which may answer it in the service's place. The frames
// are the daemon's (rpc/rpc_wire.h) or a session host's (session_host/ipc.h),
// each read by that protocol's own decoder. A client that ends its side
// after its question (as a probe of a session host does) still gets the
// service's answer. One loop on a thread of the test serves every
// connection; the destructor stops it and gives the name back.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/rpc_wire.h"
#include "session_host/ipc.h"
#include "support/own_peer.h"

namespace kel::test {

class FrameRelay {
 public:
  struct Turn {
    enum class Kind { pass, answer } kind = Kind::pass;
    std::string reply;  // the payload of the answer, under the request's method
  };
  // Whose frames the socket carries.
  enum class Framing { rpc, host };
  // What to do with a request frame: its method byte (or tag) and its
  // payload.
  using TurnOf = std::function<Turn(std::uint8_t method, const std::string& body)>;
  FrameRelay(const std::string& path, TurnOf turn, Framing framing = Framing::rpc)
      : path_(path), aside_(path + ".aside"), turn_(std::move(turn)), framing_(framing) {
    ok_ = take();
    if (ok_) serving_ = std::thread([this] { serve(); });
  }
  ~FrameRelay() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (fd_ >= 0) ::close(fd_);
    if (moved_) (void)::rename(aside_.c_str(), path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  struct Link {
    int client = -1, service = -1;
    std::string pending;  // request bytes not yet a whole frame
    // The client ended its side: the service is told so, and what it still
    // answers goes on reaching the client.
    bool client_ended = false;
  };
  static sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }
  static bool writeAll(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The service's socket moved aside and the relay's bound at its name.
  bool take() {
    if (::rename(path_.c_str(), aside_.c_str()) != 0) return false;
    moved_ = true;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address(path_);
    return ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  // The method (or tag) and payload length a whole header at the front of
  // `bytes` announces, or nothing when it is refused.
  std::optional<std::pair<std::uint8_t, std::uint32_t>> header(std::string_view bytes) const {
    if (framing_ == Framing::host) {
      auto h = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(bytes.data(), ipc::kHeaderSize),
                                 ipc::BufferKind::peer);
      if (!h) return std::nullopt;
      return std::pair{h->tag, h->len};
    }
    std::array<std::uint8_t, rpc_wire::kHeaderLen> h{};
    std::memcpy(h.data(), bytes.data(), h.size());
    auto parsed = rpc_wire::parseHeader(h);
    if (!parsed) return std::nullopt;
    return std::pair{h[4], parsed->payload_len};
  }
  std::size_t headerLen() const { return framing_ == Framing::host ? ipc::kHeaderSize : rpc_wire::kHeaderLen; }
  // An answer of `method` holding `reply`, framed as the service frames it.
  std::string answer(std::uint8_t method, const std::string& reply) const {
    const auto size = static_cast<std::uint32_t>(reply.size());
    if (framing_ == Framing::host) {
      const auto h = ipc::encodeHeader(method, size);
      return std::string(h.data(), h.size()) + reply;
    }
    const auto h = rpc_wire::encodeHeader(method, size);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size()) + reply;
  }
  // Hands the whole request frames `link` holds to `turn_`, passing on what
  // it passes; false once a side is gone.
  bool requests(Link& link) {
    while (link.pending.size() >= headerLen()) {
      const auto h = header(link.pending);
      if (!h) return false;
      const std::size_t whole = headerLen() + h->second;
      if (link.pending.size() < whole) return true;
      const Turn turn = turn_(h->first, link.pending.substr(headerLen(), h->second));
      if (turn.kind == Turn::Kind::pass && !writeAll(link.service, std::string_view(link.pending).substr(0, whole))) {
        return false;
      }
      if (turn.kind == Turn::Kind::answer && !writeAll(link.client, answer(h->first, turn.reply))) return false;
      link.pending.erase(0, whole);
    }
    return true;
  }
  // One loop over the listener and every link, until stopped.
  void serve() {
    std::vector<Link> links;
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> pf{{fd_, POLLIN, 0}};
      for (const Link& l : links) {
        pf.push_back({l.client_ended ? -1 : l.client, POLLIN, 0});
        pf.push_back({l.service, POLLIN, 0});
      }
      if (::poll(pf.data(), pf.size(), 50) < 0) break;
      for (std::size_t i = 0; i < links.size(); ++i) {
        Link& l = links[i];
        bool open = true;
        if (pf[1 + 2 * i + 1].revents != 0) {
          const ssize_t r = ::read(l.service, buf, sizeof buf);
          open = r > 0 && writeAll(l.client, std::string_view(buf, static_cast<std::size_t>(r)));
        }
        if (open && pf[1 + 2 * i].revents != 0) {
          const ssize_t r = ::read(l.client, buf, sizeof buf);
          open = r >= 0;
          if (r == 0) {
            l.client_ended = true;
            ::shutdown(l.service, SHUT_WR);
          }
          if (r > 0) l.pending.append(buf, static_cast<std::size_t>(r));
          open = open && requests(l);
        }
        if (!open) {
          ::close(l.client);
          ::close(l.service);
          l.client = -1;
        }
      }
      std::erase_if(links, [](const Link& l) { return l.client < 0; });
      if (pf[0].revents != 0) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || closedAsStranger(c)) continue;
        Link l{c, ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), {}, false};
        const sockaddr_un a = address(aside_);
        if (::connect(l.service, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            !peerIsThisAccount(l.service)) {
          ::close(l.client);
          ::close(l.service);
          continue;
        }
        links.push_back(std::move(l));
      }
    }
    for (const Link& l : links) {
      ::close(l.client);
      ::close(l.service);
    }
  }

  std::string path_, aside_;
  TurnOf turn_;
  Framing framing_;
  int fd_ = -1;
  bool moved_ = false, ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

}  // namespace kel::test
