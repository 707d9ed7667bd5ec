// Connections of the account that flood one session host's socket while a
// test or a benchmark runs kel's own verbs against it: each kind keeps its
// connections open and dials again at once whenever the host drops one, as
// a script or a stuck tool of the account would. Header-only, no GoogleTest:
// the e2e tests and the benchmarks both use it. The flood runs in a process
// of its own, as such a tool does, so a server that tells its peers apart
// by process sees the test's own connections apart from the flood's; the
// child keeps no descriptor of the test's; the flood ends with the object.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/own_peer.h"

namespace kel::test {

enum class FloodKind : std::uint8_t {
  none = 0,
  silent = 1,        // send nothing
  info_staying = 2,  // ask Info and stay open, reading the answer
  both = 3,          // silent and info_staying side by side
  cut_frames = 4,    // send the start of a frame and never finish it
  one_byte = 5,      // send one byte (an Input tag) and stall
  never_reading = 6, // ask Info and never read the answer
  challenged = 7,    // ask a native channel's challenge, read it and stall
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
    case FloodKind::challenged: return "challenged";
  }
  return "none";
}

inline constexpr FloodKind kFloods[] = {FloodKind::none, FloodKind::silent, FloodKind::info_staying, FloodKind::both,
                                        FloodKind::cut_frames};
// The kinds a full table is tried with: silent, one byte then stall,
// answered then idle, never reading what it was answered.
inline constexpr FloodKind kPlaceFloods[] = {FloodKind::silent, FloodKind::one_byte, FloodKind::info_staying,
                                             FloodKind::never_reading};

// The connections a flood makes over one run of the verbs: far past every
// table's limit, so each place is given up and taken again many times over.
inline constexpr std::uint64_t kConnectionsOverTheRun = 20000;

// Milliseconds from `since` to now, for the lines a row prints of its cost.
inline long long msSince(std::chrono::steady_clock::time_point since) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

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
    // A challenge request frame: version 2, kind 1, reserved 0.
    if (kind == FloodKind::challenged) add(std::string{char(135), 8, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0});
    start();
  }
  // `count` connections to the socket at `path` that each send `first`
  // (nothing when empty) and then read what they are sent, or not.
  HostFlood(std::string path, const std::string& first, int count, bool reads = true) : path_(std::move(path)) {
    for (int i = 0; i < count; ++i) peers_.push_back(Peer{-1, first, reads});
    start();
  }
  HostFlood(const HostFlood&) = delete;
  HostFlood& operator=(const HostFlood&) = delete;
  ~HostFlood() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (child_ > 0) {
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (dialed_ != nullptr) ::munmap(dialed_, sizeof *dialed_);
  }

  // The flood's process (-1 when none runs), for a benchmark that gives it
  // cores of its own.
  pid_t pid() const { return child_; }
  // Connections made so far (each redial counts).
  std::uint64_t dialed() const { return dialed_ ? dialed_->load() : 0; }
  // Runs `verbs` once, and again after each run while the flood has made
  // fewer than `total` connections and `deadline` has not passed; never
  // again once `verbs` returns false (it asserts what it saw). The runs
  // made: the caller looks at dialed() for the count reached.
  template <class Verbs>
  int runWhileDialing(std::uint64_t total, std::chrono::steady_clock::time_point deadline, Verbs&& verbs) const {
    int runs = 0;
    do ++runs;
    while (verbs() && dialed() < total && std::chrono::steady_clock::now() < deadline);
    return runs;
  }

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
    dialed_->fetch_add(1);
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

  // The flood's process: it ends when the object closes the pipe's other
  // end. It allocates nothing (its poll list is sized before the fork), so
  // a lock another thread of the test held at the fork cannot stop it.
  void start() {
    if (peers_.empty()) return;
    polled_.reserve(peers_.size() + 1);
    void* shared = ::mmap(nullptr, sizeof *dialed_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    dialed_ = new (shared) std::atomic<std::uint64_t>(0);
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      const unsigned keep = static_cast<unsigned>(stop[0]);
      if (keep > 3) ::close_range(3, keep - 1, 0);
      ::close_range(keep + 1, ~0U, 0);
      run(stop[0]);
      ::_exit(0);
    }
    ::close(stop[0]);
    if (child_ < 0) {
      ::close(stop[1]);
      return;
    }
    stop_fd_ = stop[1];
  }

  void run(int stop_fd) {
    std::vector<pollfd>& polled = polled_;
    for (;;) {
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
      // to look at the pipe; a round at most every 2 ms, so a flood of a
      // thousand peers the host keeps dropping costs a fraction of a core.
      polled.clear();
      for (const auto& p : peers_) polled.push_back({p.fd, static_cast<short>(p.reads ? POLLIN : 0), 0});
      polled.push_back({stop_fd, POLLIN, 0});
      const auto round = std::chrono::steady_clock::now();
      if (::poll(polled.data(), polled.size(), 20) > 0) {
        if (polled.back().revents != 0) return;
        std::this_thread::sleep_until(round + std::chrono::milliseconds(2));
      }
    }
  }

  std::string path_;
  std::vector<Peer> peers_;
  std::vector<pollfd> polled_;
  std::atomic<std::uint64_t>* dialed_ = nullptr;
  pid_t child_ = -1;
  int stop_fd_ = -1;
};

// Connections of the account that each begin a paged history read and stop
// after its first page, so their host owes each the rest of the read and
// counts it as speaking: opened one after another until the host refuses
// one as crowded, then held until the object ends. The shell's history must
// be longer than one page of 1 KiB. No thread: the connections only wait.
class HostCrowd {
 public:
  explicit HostCrowd(const std::string& path, std::size_t at_most = 4096) {
    for (std::size_t i = 0; i < at_most && !full_; ++i) {
      const int fd = beginRead(path);
      if (fd >= 0) held_.push_back(fd);
    }
  }
  HostCrowd(const HostCrowd&) = delete;
  HostCrowd& operator=(const HostCrowd&) = delete;
  ~HostCrowd() {
    for (int fd : held_) ::close(fd);
  }
  // Whether the host refused a connection as crowded.
  bool full() const { return full_; }
  std::size_t held() const { return held_.size(); }
  // Ends one held connection, which frees its place.
  void releaseOne() {
    if (held_.empty()) return;
    ::close(held_.back());
    held_.pop_back();
  }

 private:
  static bool readAll(int fd, char* at, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd, at, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      at += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // A connection whose first page came, or -1 (full_ set when the host
  // refused it as crowded).
  int beginRead(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Every read waits ten seconds at most.
    const timeval limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // A HistoryPage frame: a first page of plain text, at most 1 KiB.
    std::string frame{char(139), 48, 0, 0, 0, 0, 0, 0};
    std::string request(48, '\0');
    request[0] = 1;
    request[1] = 1;
    request[5] = 4;  // max_bytes 1024, little-endian
    frame += request;
    char header[8];
    // Only the account's own host is trusted with the read.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !peerIsThisAccount(fd) ||
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
        !readAll(fd, header, sizeof header)) {
      ::close(fd);
      return -1;
    }
    std::uint32_t len = 0;
    std::memcpy(&len, header + 1, 4);
    std::string body(len, '\0');
    if (len > 65536 || !readAll(fd, body.data(), len)) {
      ::close(fd);
      return -1;
    }
    if (static_cast<std::uint8_t>(header[0]) == 131 && len == 1 && body[0] == 6) {
      full_ = true;
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::vector<int> held_;
  bool full_ = false;
};

}  // namespace kel::test
