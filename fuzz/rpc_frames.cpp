// The daemon's RPC connection as a client drives it: outside bytes on
// kel.sock. One server is built on a scratch home for the whole run, with the
// services the daemon's own assembly hands it (host_services::daemonServices:
// the census's kill receipts read from the home's kill-errors, the command
// line's attach grammar that checks a mint's words, the doctor's probes of
// shells' hosts), and serves kel.sock as the daemon does (its accept loop
// reads each connection's first frame and admits it to a worker). Each input
// is either the raw byte stream of one connection (first byte even) or one
// request, a method byte then its JSON payload (first byte odd), sent framed
// as the only request of its connection when the payload is UTF-8 (a
// client's library sends no other). Two words of an input stand for what a
// client knows and a seed cannot: $not_after_ms becomes the monotonic clock's
// reading plus a second, as a client stamps the deadline of an app mint, and
// $presentation_instance__________ the presentation owner's instance, as a
// client reads it from the version answer. Invariants: every reply is
// a whole frame whose header decodes, answers a request at most twice plus
// one error, and carries a UTF-8 payload the strict JSON reader accepts; a
// request whose payload is not UTF-8 is refused.
//
// What of the daemon's process does not run here: serveDaemon and
// runClaimedHome (src/daemon/daemon_serve.cpp) take the continuation of an
// exec (the birth ledger's descriptor, the control-plane lock's, the
// executable's identity checked against its digest), publish kel.pid, take
// SIGTERM and end the process with _exit, so they cannot run inside a fuzzer
// that outlives every input; the target builds the server from the same
// services, and lends it the claimed state store, as runClaimedHome does.
// The watch hub (a process of its own) and the SSH owner service (its own
// socket, the ssh_owner_service target's) are not started, so the home
// agent's target maker the assembly also hands over is not used.
//
// The home agent's route (<home>/a/r.sock) is a listener of the harness: it
// reads the daemon's command frame and answers with the bytes of the input
// after a "\0kel-route\0" mark (its frames as the agent writes them, a
// 4-byte big-endian length then the JSON), or closes at once when the input
// has none, as an agent that is not there.
//
// A session host's socket, <home>/dod/fuzz-host, whose name no shell slot
// holds, is another: every connection to it (the walk's Info probe, the
// doctor's agent and login questions after their Info exchange) is answered
// with the input's bytes between a "\0kel-host\0" mark and the route's (a
// host's frames, an 8-byte ipc header then the payload), or closed at once
// when the input has none; it is bound again when a request removed it.
//
// Every input starts from the same home: the one set up before the first,
// holding the shells the seeds name, so the shell handlers get past their
// lookups: two reservations (s0.g1, s1.g2), one whose host is gone (s2.g3)
// and the reserved successor (s3.g5) of another whose host is gone (s3.g4).
// After an input that changed the home, its files are put back as they were and the state store
// commits the set-up state again. Without that, the shells and operations of
// earlier inputs pile up in the state every request parses, so the run slows
// as it goes and an input's outcome depends on the ones before it (a crash
// found late would not replay from a fresh home).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "cli/app_verb.h"
#include "daemon/daemon.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "rpc/rpc_wire.h"
#include "host_services/host_services.h"
#include "state/epoch.h"
#include "state/session_liveness.h"
#include "state/session_state.h"
#include "state/shell_birth.h"
#include "fuzz_support.h"

namespace {

namespace rpc_server = kel::rpc_server;
namespace rpc_wire = kel::rpc_wire;
using fuzz_support::require;

// One frame as a client writes it: the header, then the payload.
std::string framed(std::uint8_t method, std::string_view payload) {
  const auto header = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(payload.size()));
  std::string out(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(payload);
  return out;
}

// How long an input's connection is read: one that a request parked
// elsewhere (a presence wait) is cut after it.
constexpr std::chrono::seconds kParkedCut{1};
// How long a set-up request, which the server must answer, may take: a
// second was a loaded machine's time for one, and cut it.
constexpr std::chrono::seconds kSetUpAnswer{fuzz_support::kDeadlineMs / 1000};

// Everything the server wrote before it closed its end, read for at most
// `within`; `cut` says the time ran out first.
std::string drain(int fd, bool& cut, std::chrono::seconds within = kParkedCut) {
  std::string out;
  char buf[4096];
  const auto end = std::chrono::steady_clock::now() + within;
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


// One entry of the home as a walk sees it: a directory, or a file with its
// bytes. The bytes themselves, not times or inode numbers: a rewrite within
// one clock tick, or into a reused inode, keeps those.
struct Entry {
  std::string rel;
  bool dir = false;
  std::string bytes;
  bool operator==(const Entry&) const = default;
};

void walk(const std::string& root, const std::string& rel, std::vector<Entry>& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry;
    entry.rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entry.dir = S_ISDIR(st.st_mode);
    // A socket or pipe is never opened: its "bytes" are its kind.
    if (S_ISREG(st.st_mode)) {
      entry.bytes = fuzz_support::readFile(root + "/" + entry.rel);
    } else if (!entry.dir) {
      entry.bytes = "<special " + std::to_string(st.st_mode & S_IFMT) + ">";
    }
    const bool is_dir = entry.dir;
    const std::string sub = entry.rel;
    out.push_back(std::move(entry));
    if (is_dir) walk(root, sub, out);
  }
  ::closedir(d);
}

std::vector<Entry> walkHome(const std::string& home) {
  std::vector<Entry> out;
  walk(home, "", out);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  return out;
}

// The home agent's route as the daemon dials it: every connection's command
// frame is read and answered with the input's route bytes, on a thread of the
// harness for the whole run.
class Route {
 public:
  explicit Route(const std::string& home) {
    const std::string dir = home + "/a";
    require(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, "route directory");
    const std::string path = dir + "/r.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listener_ >= 0, "route listener");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    require(path.size() < sizeof a.sun_path, "route path fits");
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    require(::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0, "route bound");
    require(::listen(listener_, 8) == 0, "route listens");
    std::thread([this] { serve(); }).detach();
  }
  void answer(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_.assign(bytes);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reply = answer_;
      }
      if (!reply.empty() && readCommand(fd)) {
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  }
  // The daemon's frame: a 4-byte big-endian length, then that much JSON.
  static bool readCommand(int fd) {
    auto exact = [fd](char* p, std::size_t n) {
      std::size_t got = 0;
      while (got < n) {
        pollfd w{fd, POLLIN, 0};
        if (::poll(&w, 1, 2000) <= 0) return false;
        const ssize_t r = ::read(fd, p + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    };
    unsigned char len[4];
    if (!exact(reinterpret_cast<char*>(len), 4)) return false;
    const std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
    if (n > 65536) return false;
    std::string body(n, '\0');
    return exact(body.data(), n);
  }
  int listener_ = -1;
  std::mutex mu_;
  std::string answer_;
};

// A session host's socket as the daemon's walks and the doctor's probes dial
// it: every connection is answered, one after another on a thread of the
// harness, with the input's host bytes once the client has written its first
// request, and held until the client closes (a probe writes its question
// after the Info answer, and a closed peer would fail that write).
class ShellHost {
 public:
  explicit ShellHost(const std::string& home) : path_(home + "/dod/fuzz-host") {
    const std::string dir = home + "/dod";
    require(::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST, "socket directory");
    bind();
    std::thread([this] { serve(); }).detach();
  }
  void answer(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_.assign(bytes);
  }
  // Binds the socket again when a request removed it (or put another file
  // in its place).
  void keepBound() {
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) return;
    std::lock_guard<std::mutex> lock(mu_);
    ::unlink(path_.c_str());
    bind();
  }

 private:
  void bind() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "host listener");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    require(path_.size() < sizeof a.sun_path, "host path fits");
    std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    require(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0, "host bound");
    require(::listen(fd, 8) == 0, "host listens");
    struct stat st{};
    require(::lstat(path_.c_str(), &st) == 0, "host socket");
    inode_ = st.st_ino;
    // The serving thread closes the old listener once it sees the new one.
    listener_.store(fd);
  }
  void serve() {
    int listener = -1;
    for (;;) {
      if (const int now = listener_.load(); now != listener) {
        if (listener >= 0) ::close(listener);
        listener = now;
      }
      pollfd l{listener, POLLIN, 0};
      if (::poll(&l, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reply = answer_;
      }
      if (!reply.empty() && readable(fd, 2000)) {
        char buf[4096];
        (void)!::read(fd, buf, sizeof buf);
        std::size_t sent = 0;
        while (sent < reply.size()) {
          const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (n < 0 && errno == EAGAIN) {
            pollfd w{fd, POLLOUT, 0};
            if (::poll(&w, 1, 2000) <= 0) break;
            continue;
          }
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        // Whatever the client asks next is read and left unanswered until it
        // closes.
        while (readable(fd, 2000) && ::read(fd, buf, sizeof buf) > 0) {
        }
      }
      ::close(fd);
    }
  }
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  std::string path_;
  std::atomic<int> listener_{-1};
  ino_t inode_ = 0;
  std::mutex mu_;
  std::string answer_;
};

class Fixture {
 public:
  Fixture() : home_(fuzz_support::Scratch::get().file("home")) {
    socket_path_ = home_ + "/kel.sock";
    require(::mkdir(home_.c_str(), 0700) == 0 || errno == EEXIST, "home directory");
    route_ = std::make_unique<Route>(home_);
    // Never freed: its thread serves until the process ends, after the
    // fixture's static destruction.
    host_ = new ShellHost(home_);
    rpc_server::Budgets budgets;
    // The daemon's own services, built as its process builds them (the
    // retained key's discard rides in the receipts).
    const kel::daemon::Services services = kel::host_services::daemonServices(kel::app_verb::mintWordsParser());
    // The default budget: the harness closes its writing side, so a
    // connection never waits for it, and a short one would let replies be cut
    // off by their deadline on a busy machine, as designed.
    auto r = rpc_server::RpcServer::initProven(home_, kWorkers, budgets, std::string(64, 'a'),
                                               {.receipts = services.receipts,
                                                .mint_words = services.mint_words,
                                                .shell_probes = services.shell_probes});
    require(r.has_value(), "server built on the scratch home");
    server_ = std::move(*r);
    // As the daemon's start does: the state store claimed and lent to the
    // server (which starts its program status broker when it serves, so a
    // program transfer is answered) and the epoch stamped, so the shell
    // handlers get past their first transaction.
    auto store = kel::daemon_state::claim(home_);
    require(store.has_value(), "state store claimed");
    server_->setStateStore(*store);
    require(kel::epoch::reconcileStampForBootId(home_, "fuzz-boot", 0).has_value(), "epoch stamped");
    serve();
    learnPresentationInstance();
    static constexpr std::string_view kCreates[] = {
        R"({"create_request_id":"00000000000000000000000000000001","cmd":["/bin/sh"],"shell_prefix":"w"})",
        R"({"create_request_id":"00000000000000000000000000000002","cmd":["/bin/sh","-c","true"]})",
        R"({"create_request_id":"00000000000000000000000000000003","cmd":["/bin/sh","-l"],"cwd":null})",
        R"({"create_request_id":"00000000000000000000000000000004","cmd":["/bin/sh"]})",
    };
    for (std::string_view create : kCreates) setUp(rpc_wire::MethodId::shell_create, create, "set-up shell created");
    // s2.g3 and s3.g4 ran a host that is gone, as a daemon finds them after
    // the host died: materialized, no socket, and the death already proven in
    // this epoch. s3.g4 is then resurrected once, which puts its reserved
    // successor s3.g5 in its place (no host starts for it here), so a kill or
    // a repeated resurrect finds a successor and a resurrect of s2.g3 mints
    // one.
    {
      auto txn = kel::daemon_state::begin(home_);
      require(txn.has_value(), "state store open");
      kel::session_state::SessionState state = txn->read();
      for (auto& slot : state.shell_slots) {
        if (slot.backing_id != "s2.g3" && slot.backing_id != "s3.g4") continue;
        slot.materialized = true;
        if (slot.birth) {
          const auto* prepared = std::get_if<kel::shell_birth::Prepared>(&slot.birth->phase);
          slot.birth->phase = kel::shell_birth::Materialized{prepared ? prepared->setup : kel::shell_birth::Setup{}};
        }
        slot.gone_proven_epoch = slot.creation_epoch;
        slot.gone_proven_backing = slot.backing_id;
      }
      require(txn->commit(state).has_value(), "gone hosts committed");
      txn->deinit();
      setUp(rpc_wire::MethodId::shell_resurrect, R"({"dead_backing_id":"s3.g4","cmd":["/bin/sh"]})",
            "set-up successor reserved");
    }
    auto txn = kel::daemon_state::begin(home_);
    require(txn.has_value(), "state store open");
    state_ = txn->read();
    txn->deinit();
    for (const char* backing : {"s0.g1", "s1.g2", "s2.g3", "s3.g5"}) {
      require(std::any_of(state_.shell_slots.begin(), state_.shell_slots.end(),
                          [&](const kel::session_state::ShellSlot& s) { return s.backing_id == backing; }),
              "set-up shells have the seeds' names");
    }
    // The document as a later reset writes it, so a reset leaves the bytes
    // the walk compares.
    commitSetUpState();
    set_up_ = walkHome(home_);
    for (const Entry& e : set_up_) {
      struct stat st{};
      require(::lstat((home_ + "/" + e.rel).c_str(), &st) == 0, "set-up entry");
      modes_.push_back(static_cast<mode_t>(st.st_mode & 07777));
    }
    notify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch();
  }

  // The serving thread stops before the server goes.
  ~Fixture() {
    if (serving_.joinable()) {
      const char stop = 1;
      (void)!::write(stop_[1], &stop, 1);
      serving_.join();
    }
  }

  Route& route() { return *route_; }
  // The presentation owner's instance, as a client reads it from the
  // version answer's "presentation_v1".
  std::string_view presentationInstance() const { return instance_; }
  ShellHost& host() { return *host_; }

  // A connection to kel.sock, checked to be this user's server; -1 when
  // none could be made.
  int connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Puts the home back as it was set up when the input changed anything.
  void restore() {
    host_->keepBound();
    if (!changed()) return;
    // A change made while the home is put back (by a thread a connection
    // left running) is either undone here or seen by the next look.
    for (int round = 0; round < 3; ++round) {
      forgetChanges();
      const std::vector<Entry> now = walkHome(home_);
      if (now == set_up_) return;
      putBack(now);
      watch();
    }
    // Else every later input would start from a home of its own.
    require(walkHome(home_) == set_up_, "the home put back is the set-up home");
  }

 private:
  // The server's accept loop on its own thread, as the daemon runs it, until
  // the fixture goes; returns once kel.sock accepts.
  void serve() {
    require(::pipe2(stop_, O_CLOEXEC) == 0, "stop pipe");
    serving_ = std::thread([this] {
      auto served = server_->listenUntilStopped(stop_[0], rpc_server::BindPolicy::reclaim_socket);
      require(served.has_value(), "the server serves kel.sock until stopped");
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const int fd = connect();
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      require(std::chrono::steady_clock::now() < end, "kel.sock accepts within 30 s");
      ::poll(nullptr, 0, 5);
    }
  }

  void learnPresentationInstance() {
    const int fd = connect();
    require(fd >= 0, "version connection");
    const std::string frame = framed(static_cast<std::uint8_t>(rpc_wire::MethodId::version), "{}");
    require(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == std::ssize(frame), "version request sent");
    ::shutdown(fd, SHUT_WR);
    bool cut = false;
    const std::string reply = drain(fd, cut, kSetUpAnswer);
    ::close(fd);
    require(!cut && reply.size() > rpc_wire::kHeaderLen, "version answered");
    auto tree = kel::strict_json::parseTree(std::string_view(reply).substr(rpc_wire::kHeaderLen));
    require(tree.has_value(), "version answer parses");
    const auto* capability = tree->root().find("presentation_v1");
    const auto* id = capability ? capability->find("daemon_instance_id") : nullptr;
    require(id && id->text.size() == 32, "version answer names the presentation instance");
    instance_ = std::string(id->text);
  }

  // One request of the set-up, sent as a client sends it, which must succeed.
  void setUp(rpc_wire::MethodId method, std::string_view payload, const char* what) {
    const int fd = connect();
    require(fd >= 0, "set-up connection");
    const std::string frame = framed(static_cast<std::uint8_t>(method), payload);
    require(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == std::ssize(frame), "set-up request sent");
    ::shutdown(fd, SHUT_WR);
    bool cut = false;
    const std::string reply = drain(fd, cut, kSetUpAnswer);
    ::close(fd);
    require(!cut && reply.size() > rpc_wire::kHeaderLen && reply.find("\"error\"") == std::string::npos, what);
  }

  // Every directory of the home is watched, so an input that changed nothing
  // costs one read that finds no event; without a watch the home is walked
  // after every input.
  void watch() {
    if (notify_fd_ >= 0 && ::inotify_add_watch(notify_fd_, home_.c_str(), kWatched) < 0) stopWatching();
    for (const Entry& e : set_up_) {
      if (notify_fd_ < 0) return;
      if (e.dir && ::inotify_add_watch(notify_fd_, (home_ + "/" + e.rel).c_str(), kWatched) < 0) stopWatching();
    }
  }
  void stopWatching() {
    if (notify_fd_ >= 0) ::close(notify_fd_);
    notify_fd_ = -1;
  }
  bool changed() {
    if (notify_fd_ < 0) return true;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(notify_fd_, buf, sizeof buf);
    if (n > 0) return true;
    if (n < 0 && errno == EAGAIN) return false;
    stopWatching();
    return true;
  }
  void forgetChanges() {
    alignas(inotify_event) char buf[4096];
    while (notify_fd_ >= 0 && ::read(notify_fd_, buf, sizeof buf) > 0) {
    }
  }

  void putBack(const std::vector<Entry>& now) {
    auto find = [](const std::vector<Entry>& v, const std::string& rel) -> const Entry* {
      auto it = std::lower_bound(v.begin(), v.end(), rel, [](const Entry& e, const std::string& r) { return e.rel < r; });
      return it != v.end() && it->rel == rel ? &*it : nullptr;
    };
    std::error_code ec;
    for (const Entry& e : now) {
      if (!find(set_up_, e.rel)) std::filesystem::remove_all(home_ + "/" + e.rel, ec);
    }
    for (std::size_t i = 0; i < set_up_.size(); ++i) {
      const Entry& e = set_up_[i];
      const Entry* is = find(now, e.rel);
      if (is && is->dir == e.dir && (e.dir || is->bytes == e.bytes)) continue;
      if (e.rel == kel::session_state::kDaemonDocName) {
        // Through the store, so its copy in memory is the set-up state too.
        commitSetUpState();
        continue;
      }
      const std::string path = home_ + "/" + e.rel;
      if (is && is->dir != e.dir) std::filesystem::remove_all(path, ec);
      if (e.dir) {
        require(::mkdir(path.c_str(), modes_[i]) == 0, "set-up directory put back");
      } else {
        fuzz_support::writeFile(path, e.bytes);
      }
      require(::chmod(path.c_str(), modes_[i]) == 0, "set-up mode put back");
    }
  }

  void commitSetUpState() {
    auto txn = kel::daemon_state::begin(home_);
    require(txn.has_value(), "state store open");
    require(txn->commit(state_).has_value(), "set-up state committed");
    txn->deinit();
  }

  // A few workers, as a daemon has: a connection an input left parked or
  // cut holds one while the next input is served.
  static constexpr std::uint32_t kWorkers = 4;
  static constexpr std::uint32_t kWatched = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                            IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

  std::string home_;
  std::string socket_path_;
  std::string instance_;
  int stop_[2] = {-1, -1};
  std::thread serving_;
  std::unique_ptr<Route> route_;
  ShellHost* host_ = nullptr;
  std::unique_ptr<rpc_server::RpcServer> server_;
  kel::session_state::SessionState state_;
  std::vector<Entry> set_up_;
  std::vector<mode_t> modes_;
  int notify_fd_ = -1;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool isJson(std::string_view text) {
  return kel::strict_json::validUtf8(text) && kel::strict_json::parseTree(text).has_value();
}

void connection(std::string_view bytes) {
  const int fd = fixture().connect();
  require(fd >= 0, "kel.sock accepts");
  // The whole input fits the socket buffer only when it is small; larger
  // inputs are cut, as a peer that stops writing would leave them.
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  const ssize_t sent = bytes.empty() ? 0 : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::fcntl(fd, F_SETFL, 0);
  bool cut = false;
  const std::string replies = drain(fd, cut);
  ::close(fd);

  // A first request whose whole frame arrived with a payload that is not
  // UTF-8 gets one refusal naming the fault (a receipt naming it for the
  // program-status methods), whatever the method.
  std::string refused_utf8;
  if (!cut && bytes.size() >= rpc_wire::kHeaderLen) {
    std::array<std::uint8_t, rpc_wire::kHeaderLen> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(bytes[i]);
    auto header = rpc_wire::parseHeader(std::span<const std::uint8_t, rpc_wire::kHeaderLen>(h));
    // The methods with a payload cap refuse a longer one unread.
    std::uint32_t cap = rpc_wire::kMaxPayloadLen;
    if (header) {
      switch (header->method) {
        case rpc_wire::MethodId::program_dismiss:
        case rpc_wire::MethodId::program_attention_read: cap = 1024; break;
        case rpc_wire::MethodId::attention_submit:
        case rpc_wire::MethodId::program_status_sync: cap = 65536; break;
        case rpc_wire::MethodId::presence: cap = 4096; break;
        default: break;
      }
    }
    if (header && header->payload_len <= cap && bytes.size() - rpc_wire::kHeaderLen >= header->payload_len &&
        sent == std::ssize(bytes)) {
      auto utf8 = rpc_wire::checkPayload(bytes.substr(rpc_wire::kHeaderLen, header->payload_len));
      if (!utf8) refused_utf8 = kel::errorName(utf8.error());
    }
  }
  std::string_view first_reply;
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
    require(isJson(payload), "a reply payload is UTF-8 JSON");
    if (frames == 0) first_reply = payload;
    off += header->payload_len;
    ++frames;
  }
  // The accept loop answers "server-busy" before any payload is read while
  // every worker is taken (a connection an earlier input left waiting holds
  // one).
  if (!refused_utf8.empty()) {
    require(frames == 1 && (first_reply.find(refused_utf8) != std::string_view::npos ||
                            first_reply.find("server-busy") != std::string_view::npos),
            "a request whose payload is not UTF-8 is refused");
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
  if (!rpc_wire::checkPayload(payload) || payload.size() > rpc_wire::kMaxPayloadLen) return;
  connection(framed(method_byte, payload));
}

// The input with the words of what a client knows stamped in, each in the
// word's own width so a framed stream keeps its lengths: every $not_after_ms
// becomes the monotonic clock's reading a second from now, right-aligned
// (JSON allows the spaces before a number), and every $presentation_instance
// (padded with "_" to an instance's 32 characters) the presentation owner's
// instance.
std::string stampWords(std::string_view bytes) {
  static constexpr std::string_view kNotAfter = "$not_after_ms";
  static constexpr std::string_view kInstance = "$presentation_instance__________";
  static_assert(kInstance.size() == 32);
  std::string out(bytes);
  auto stamp = [&out](std::string_view word, std::string_view with) {
    for (std::size_t at = out.find(word); at != std::string::npos; at = out.find(word, at + with.size())) {
      out.replace(at, word.size(), with);
    }
  };
  if (out.find(kNotAfter) != std::string::npos) {
    std::string now = std::to_string(kel::posix_compat::monotonicMs() + 1000);
    if (now.size() < kNotAfter.size()) now.insert(0, kNotAfter.size() - now.size(), ' ');
    stamp(kNotAfter, now);
  }
  stamp(kInstance, fixture().presentationInstance());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz_support::text(data + 1, size - 1);
  static constexpr std::string_view kRouteMark{"\0kel-route\0", 11};
  std::string_view route;
  if (const std::size_t at = rest.find(kRouteMark); at != std::string_view::npos) {
    route = rest.substr(at + kRouteMark.size());
    rest = rest.substr(0, at);
  }
  static constexpr std::string_view kHostMark{"\0kel-host\0", 10};
  std::string_view host;
  if (const std::size_t at = rest.find(kHostMark); at != std::string_view::npos) {
    host = rest.substr(at + kHostMark.size());
    rest = rest.substr(0, at);
  }
  fixture().route().answer(route);
  fixture().host().answer(host);
  const std::string stamped = stampWords(rest);
  rest = stamped;
  if ((data[0] & 1) == 0) {
    connection(rest);
  } else if (!rest.empty()) {
    request(static_cast<std::uint8_t>(rest[0]), rest.substr(1));
  }
  fixture().restore();
  return 0;
}
