// Connections of the account that flood one session host's socket while a
// test or a benchmark runs kel's own verbs against it: each kind keeps its
// connections open and dials again at once whenever the host drops one, as
// a script or a stuck tool of the account would. Header-only, no GoogleTest:
// the e2e tests and the benchmarks both use it. One thread of its own; the
// flood ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kel::test {

enum class FloodKind : std::uint8_t {
  none = 0,
  silent = 1,        // send nothing
  info_staying = 2,  // ask Info and stay open, reading the answer
  both = 3,          // silent and info_staying side by side
  cut_frames = 4,    // send the start of a frame and never finish it
  one_byte = 5,      // send one byte (an Input tag) and stall
  never_reading = 6, // ask Info and never read the answer
};

inline std::string_view floodName(FloodKind k) {
  switch (k) {
    case FloodKind::none: return "none";
    case FloodKind::silent: return "silent";
    case FloodKind::info_staying: return "info_staying";
    case FloodKind::both: return "both";
    case FloodKind::cut_frames: return "cut_frames";
    case FloodKind::one_byte: return "one_byte";
    case FloodKind::never_reading: return "never_reading";
  }
  return "none";
}

inline constexpr FloodKind kFloods[] = {FloodKind::none, FloodKind::silent, FloodKind::info_staying, FloodKind::both,
                                        FloodKind::cut_frames};
// The kinds a full table is tried with: silent, one byte then stall,
// answered then idle, never reading what it was answered.
inline constexpr FloodKind kPlaceFloods[] = {FloodKind::silent, FloodKind::one_byte, FloodKind::info_staying,
                                             FloodKind::never_reading};

class HostFlood {
 public:
  // `per_kind` connections of each kind the flood names, to the socket at
  // `path`.
  HostFlood(std::string path, FloodKind kind, int per_kind = 48) : path_(std::move(path)) {
    const auto add = [&](std::string first, bool reads = true) {
      for (int i = 0; i < per_kind; ++i) peers_.push_back(Peer{-1, first, reads});
    };
    if (kind == FloodKind::silent || kind == FloodKind::both) add({});
    if (kind == FloodKind::info_staying || kind == FloodKind::both) add(std::string{char(6), 0, 0, 0, 0, 0, 0, 0});
    // A label header that declares 100 bytes, and 4 of them.
    if (kind == FloodKind::cut_frames) add(std::string{char(15), char(100), 0, 0, 0, 0, 0, 0} + "abcd");
    if (kind == FloodKind::one_byte) add(std::string(1, '\0'));
    if (kind == FloodKind::never_reading) add(std::string{char(6), 0, 0, 0, 0, 0, 0, 0}, false);
    if (!peers_.empty()) thread_ = std::thread([this] { run(); });
  }
  HostFlood(const HostFlood&) = delete;
  HostFlood& operator=(const HostFlood&) = delete;
  ~HostFlood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& p : peers_)
      if (p.fd >= 0) ::close(p.fd);
  }

  // Connections made so far (each redial counts).
  std::uint64_t dialed() const { return dialed_.load(); }

 private:
  struct Peer {
    int fd;
    std::string first;
    bool reads;
  };

  int dial(const std::string& first) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    // A full backlog refuses at once (EAGAIN): tried again next round.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    ++dialed_;
    if (!first.empty()) (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  }

  // Reads what the host sent; true once it closed the connection.
  static bool dropped(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      return errno != EAGAIN;
    }
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stop_) {
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        Peer& p = peers_[i];
        // Looked at only when its poll said something: a thousand peers
        // read every round would cost the flood more than the host. A peer
        // that never reads learns of its close by the hang-up alone.
        const short seen = i < polled.size() && polled[i].fd == p.fd ? polled[i].revents : 0;
        const bool closed = p.reads ? (seen & (POLLIN | POLLHUP | POLLERR)) != 0 && dropped(p.fd)
                                    : (seen & (POLLHUP | POLLERR)) != 0;
        if (p.fd >= 0 && closed) {
          ::close(p.fd);
          p.fd = -1;
        }
        if (p.fd < 0) p.fd = dial(p.first);
      }
      // Woken by an answer or a close, or within 20 ms to dial again and
      // to look at `stop_`; a round at most every 2 ms, so a flood of a
      // thousand peers the host keeps dropping costs a fraction of a core.
      polled.clear();
      for (const auto& p : peers_) polled.push_back({p.fd, static_cast<short>(p.reads ? POLLIN : 0), 0});
      const auto round = std::chrono::steady_clock::now();
      if (::poll(polled.data(), polled.size(), 20) > 0) std::this_thread::sleep_until(round + std::chrono::milliseconds(2));
    }
  }

  std::string path_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dialed_{0};
  std::thread thread_;
};

}  // namespace kel::test
