// A home-agent source of the test's own, for tests and benchmarks of a
// target home's road: its Ed25519 key signs the hellos on the home's broker
// socket; it keeps one wake channel, opens a data channel whenever the
// broker's demand asks for one, and carries each opened relay to the
// provider agent socket it was given. Runs on a thread of its own.
#pragma once

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent_gate/home_agent_wire.h"
#include "support/own_peer.h"

namespace kel::test {

namespace home_source_wire = home_agent_wire;

inline std::string bytesJson(const std::uint8_t* p, std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(p[i]);
  return s + "]";
}

// A connection to `path`, or -1; -1 too when its listener is another account's.
inline int dialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !peerIsThisAccount(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A source of the test's own: its Ed25519 key signs the hellos; one wake
// channel, a data channel whenever the broker's demand asks for one, and
// each opened relay carried to the provider agent at `provider`.
class TestSource {
 public:
  TestSource(std::string account, std::string home, std::string provider)
      : account_(std::move(account)), home_(std::move(home)), provider_(std::move(provider)) {
    ok_ = ::sodium_init() >= 0;
    ::crypto_sign_keypair(pk_.data(), sk_.data());
    ::randombytes_buf(source_.data(), source_.size());
    source_[0] = 0xff;  // never valid UTF-8: documents carry it as numbers
  }
  ~TestSource() { stop(); }
  void start(std::string broker) {
    broker_ = std::move(broker);
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::string sourceJson() const { return bytesJson(source_.data(), source_.size()); }
  std::string keyJson() const { return bytesJson(pk_.data(), pk_.size()); }
  std::string hex() const {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto b : source_) {
      s += d[b >> 4];
      s += d[b & 15];
    }
    return s;
  }

  std::atomic<int> demands{0};
  std::atomic<bool> data_ready{false};
  std::atomic<int> opens{0};
  std::atomic<int> relayed{0};  // requests handed to the provider
  bool ok() const { return ok_; }

 private:
  struct Conn {
    int fd = -1;
    std::string in;
  };

  void sendMessage(int fd, const home_source_wire::Message& m) {
    std::array<std::uint8_t, home_source_wire::kFrameMax> buf;
    auto f = home_source_wire::encode(buf, m);
    if (f) (void)sendAll(fd, std::string_view(reinterpret_cast<const char*>(f->data()), f->size()));
  }
  home_source_wire::Hello hello(home_source_wire::Purpose purpose, const home_source_wire::Challenge& c) {
    home_source_wire::Hello h;
    h.purpose = purpose;
    h.source = source_;
    h.target = home_source_wire::TargetView{home_source_wire::TargetKind::local, account_, home_};
    h.enrollment_revision = 1;
    h.source_epoch = 1;
    h.master_generation = 1;
    h.broker_epoch = c.broker_epoch;
    auto digest = home_source_wire::continuityDigest(h, c);
    if (digest) ::crypto_sign_detached(h.proof.data(), nullptr, digest->data(), digest->size(), sk_.data());
    return h;
  }
  // Reads what is there; false at the end of the stream.
  static bool fill(Conn& c) {
    char buf[65536];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
    return n > 0 || errno == EAGAIN || errno == EINTR;
  }
  // Hands each whole frame held to `on`.
  template <class F>
  static bool frames(Conn& c, F&& on) {
    while (c.in.size() >= 4) {
      auto size = home_source_wire::frameSize(std::span<const std::uint8_t, 4>(reinterpret_cast<const std::uint8_t*>(c.in.data()), 4));
      if (!size) return false;
      if (c.in.size() < *size) return true;
      const std::string body = c.in.substr(4, *size - 4);
      c.in.erase(0, *size);
      auto m = home_source_wire::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      if (!m) return false;
      on(*m);
    }
    return true;
  }
  void closeData(Conn& data, std::map<home_source_wire::RelayId, int>& relays) {
    if (data.fd >= 0) ::close(data.fd);
    data = Conn{};
    for (auto& [id, fd] : relays) ::close(fd);
    relays.clear();
    data_ready.store(false);
  }

  void run() {
    Conn wake;
    Conn data;
    std::map<home_source_wire::RelayId, int> relays;
    while (!stop_.load() && wake.fd < 0) {
      wake.fd = dialUnix(broker_);
      if (wake.fd < 0) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);
      }
    }
    while (!stop_.load()) {
      std::vector<pollfd> fds{{wake.fd, POLLIN, 0}, {data.fd, POLLIN, 0}};
      std::vector<home_source_wire::RelayId> ids;
      for (auto& [id, fd] : relays) {
        fds.push_back({fd, POLLIN, 0});
        ids.push_back(id);
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents) {
        if (!fill(wake)) return;
        frames(wake, [&](const home_source_wire::Message& m) {
          if (const auto* c = std::get_if<home_source_wire::Challenge>(&m)) sendMessage(wake.fd, home_source_wire::Message{hello(home_source_wire::Purpose::wake, *c)});
          if (const auto* d = std::get_if<home_source_wire::Demand>(&m)) {
            sendMessage(wake.fd, home_source_wire::Message{home_source_wire::Ack{d->revision}});
            if (d->needed && data.fd < 0) data.fd = dialUnix(broker_);
            if (!d->needed) closeData(data, relays);
            demands.fetch_add(1);
          }
        });
      }
      if (data.fd >= 0 && fds[1].fd == data.fd && fds[1].revents) {
        const bool open = fill(data) && frames(data, [&](const home_source_wire::Message& m) {
          if (const auto* c = std::get_if<home_source_wire::Challenge>(&m)) sendMessage(data.fd, home_source_wire::Message{hello(home_source_wire::Purpose::data, *c)});
          if (std::holds_alternative<home_source_wire::Ready>(m)) data_ready.store(true);
          if (const auto* o = std::get_if<home_source_wire::Open>(&m)) {
            const int fd = dialUnix(provider_);
            sendMessage(data.fd, home_source_wire::Message{home_source_wire::ResultMsg{o->relay, fd >= 0 ? home_source_wire::ResultOutcome::admitted
                                                                                  : home_source_wire::ResultOutcome::unavailable}});
            if (fd >= 0) relays[o->relay] = fd;
            opens.fetch_add(1);
          }
          if (const auto* d = std::get_if<home_source_wire::Data>(&m)) {
            if (auto it = relays.find(d->relay); it != relays.end()) {
              (void)sendAll(it->second, d->bytes);
              relayed.fetch_add(1);
            }
          }
          if (const auto* c = std::get_if<home_source_wire::Close>(&m)) {
            if (auto it = relays.find(c->relay); it != relays.end()) {
              ::close(it->second);
              relays.erase(it);
            }
          }
        });
        if (!open) closeData(data, relays);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents || data.fd < 0) continue;
        char buf[home_source_wire::kDataMax];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          sendMessage(data.fd, home_source_wire::Message{home_source_wire::Data{ids[i - 2], std::string_view(buf, static_cast<std::size_t>(n))}});
        } else if (n == 0 || errno != EAGAIN) {
          sendMessage(data.fd, home_source_wire::Message{home_source_wire::Close{ids[i - 2], home_source_wire::Reason::transport_lost}});
          ::close(fds[i].fd);
          relays.erase(ids[i - 2]);
        }
      }
    }
    closeData(data, relays);
    if (wake.fd >= 0) ::close(wake.fd);
  }

  std::string broker_, account_, home_, provider_;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk_{};
  home_source_wire::PublicKey pk_{};
  home_source_wire::SourceId source_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace kel::test
