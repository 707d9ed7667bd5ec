// How soon a fleet watcher hears that config.json changed, beside a plain
// inotify reader of the same directory in the same run. A daemon on a fresh
// home serves the owner socket; one connection watches the fleet listing
// (method 207) while a thread of this benchmark waits on inotify for
// IN_MOVED_TO in the home, as `inotifywait -m -e moved_to <home>` does. Each
// round renames a new config.json into place and takes both latencies from
// the moment of the rename. Prints p50 and p99 of each, the p50 difference
// (goal: the watcher within 2 ms of the inotify reader) and the ratio.
//
// The kel binary is the one built beside this benchmark (../kel), or the path
// in KEL_BENCH_BINARY. Figures (release preset, 300 rounds, 15 cores at load
// about 30 from other builds):
//   kel fleet watch (method 207)  p50 0.167 ms  p99 2.929 ms
//   inotify IN_MOVED_TO reader    p50 0.069 ms  p99 0.176 ms
//   p50 difference 0.098 ms (goal <= 2 ms), ratio 2.40
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "bench_support.h"

namespace {

constexpr std::uint8_t kWatch = 207;
constexpr int kRounds = 300;
constexpr int kDeadlineMs = 5000;

std::int64_t nowNs() { return kel::io_ctx::systemClock().monotonicNs(); }

// One frame of the owner socket: 4-byte big-endian length (payload + 1), the
// method byte, the JSON payload.
bool sendFrame(int fd, std::uint8_t method, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size() + 1);
  std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
  frame += payload;
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

bool readExact(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kDeadlineMs) != 1) return false;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool readFrame(int fd, std::string& payload) {
  char h[5];
  if (!readExact(fd, h, 5)) return false;
  const std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                          (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
  if (n == 0 || n > (1u << 20)) return false;
  payload.resize(n - 1);
  return n == 1 || readExact(fd, payload.data(), n - 1);
}

// A connection to the owner socket, refused unless this account serves it.
int dialOwner(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool runKel(const std::string& kel, const std::string& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{kel};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  const std::string name(kel::env_vars::name(kel::env_vars::Var::KEL_HOME));
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(name + "=")) env.emplace_back(*e);
  env.push_back(name + "=" + home);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  return kel::bench::spawnAndReap(argv, envp.data());
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const std::string kel = kel::bench::kelBinary();
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-bench-fleet-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string home = tmpl;
  if (!runKel(kel, home, {"daemon", "--ensure"})) {
    std::printf("fleet_watch: the daemon did not start\n");
    return 1;
  }
  int status = 1;
  const int watcher = dialOwner(home + "/ssh-owner.sock");
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::string payload;
  if (watcher < 0 || inotify < 0 || ::inotify_add_watch(inotify, home.c_str(), IN_MOVED_TO) < 0 ||
      !sendFrame(watcher, kWatch, "{\"request_id\":1}") || !readFrame(watcher, payload)) {
    std::printf("fleet_watch: no watch on %s/ssh-owner.sock\n", home.c_str());
  } else {
    std::vector<double> kel_ms, peer_ms;
    std::atomic<std::int64_t> peer_at{0};
    std::atomic<bool> stop{false};
    // The inotify reader, as inotifywait runs beside the watcher.
    std::thread peer([&] {
      alignas(inotify_event) char buf[4096];
      while (!stop.load()) {
        pollfd pfd{inotify, POLLIN, 0};
        if (::poll(&pfd, 1, 100) != 1) continue;
        const ssize_t n = ::read(inotify, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          if (ev->len > 0 && std::string_view(ev->name) == "config.json") peer_at.store(nowNs());
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    });
    const std::string doc = "{\n  \"version\": 1,\n  \"default_host\": null,\n  \"hosts\": []\n}";
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
      const std::string tmp = home + "/config.json.bench";
      std::ofstream(tmp) << doc << std::string(static_cast<std::size_t>(round % 7), ' ');
      peer_at.store(0);
      const std::int64_t t0 = nowNs();
      ok = std::rename(tmp.c_str(), (home + "/config.json").c_str()) == 0 && readFrame(watcher, payload);
      const std::int64_t t1 = nowNs();
      const std::int64_t deadline = t0 + std::int64_t{kDeadlineMs} * 1'000'000;
      while (ok && peer_at.load() == 0 && nowNs() < deadline) std::this_thread::yield();
      ok = ok && peer_at.load() != 0;
      if (ok) {
        kel_ms.push_back(static_cast<double>(t1 - t0) / 1e6);
        peer_ms.push_back(static_cast<double>(peer_at.load() - t0) / 1e6);
      }
    }
    stop.store(true);
    peer.join();
    if (ok) {
      const double k50 = percentile(kel_ms, 0.5), p50 = percentile(peer_ms, 0.5);
      std::printf("fleet watcher push after a rename, %d rounds\n", kRounds);
      std::printf("  kel fleet watch (method 207)  p50 %7.3f ms  p99 %7.3f ms\n", k50, percentile(kel_ms, 0.99));
      std::printf("  inotify IN_MOVED_TO reader    p50 %7.3f ms  p99 %7.3f ms\n", p50, percentile(peer_ms, 0.99));
      std::printf("  p50 difference %.3f ms (goal <= 2 ms), ratio kel/inotify %.2f\n", k50 - p50, p50 > 0 ? k50 / p50 : 0);
      status = 0;
    } else {
      std::printf("fleet_watch: a round got no push or no inotify event within %d ms\n", kDeadlineMs);
    }
  }
  if (watcher >= 0) ::close(watcher);
  if (inotify >= 0) ::close(inotify);
  runKel(kel, home, {"daemon", "--stop"});
  std::filesystem::remove_all(home);
  return status;
}
