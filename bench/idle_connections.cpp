// `kel ls` on a home whose daemon holds a few idle shells, with no other
// client and with 100 connections to kel.sock held open that never send a
// frame (a stuck client, a script that connected and forgot), side by side
// in one run: the rounds alternate between the two, the held connections
// opened before a held round and closed after it (and reopened at once when
// the daemon drops one, as a client that retries does).
//
// Prints each side's median and p90 and the ratio held / idle; the goal is a
// ratio of at most 2. --rounds R (15 by default), --held N (100), --shells S
// (3). The kel binary is the one built beside this benchmark (../kel), or
// --kel PATH.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_pty.h"
#include "bench_support.h"

namespace {

using namespace kel::bench;

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections held open that send nothing; one the daemon closes is opened
// again at once, until stop().
class HeldConnections {
 public:
  HeldConnections(std::string path, int count) : path_(std::move(path)), fds_(static_cast<std::size_t>(count), -1) {
    for (auto& fd : fds_) fd = dialUnix(path_);
    thread_ = std::thread([this] { keep(); });
  }
  ~HeldConnections() {
    stop_.store(true);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int reopened() const { return reopened_.load(); }

 private:
  void keep() {
    std::vector<pollfd> p(fds_.size());
    while (!stop_.load()) {
      for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (p[i].revents == 0) continue;
        char b[64];
        if (::recv(fds_[i], b, sizeof b, MSG_DONTWAIT) > 0) continue;
        ::close(fds_[i]);
        fds_[i] = dialUnix(path_);
        reopened_.fetch_add(1);
      }
    }
  }

  std::string path_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

double timedMs(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool& ok) {
  const auto t0 = Clock::now();
  auto r = runCounting(argv, env);
  ok &= r.status == 0;
  return secondsSince(t0) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = 15, held = 100, shells = 3;
  const std::string kel =
      kelFromCommandLine(argc, argv, {{"--rounds", &rounds, 1}, {"--held", &held, 1}, {"--shells", &shells, 0}});
  if (kel.empty()) return 1;
  const auto scratch = makeScratchHome("kel-idle");
  if (!scratch) return 1;
  int result = 0;
  {
    KelHome home(kel, scratch->home);
    if (!home.ensureDaemon()) {
      fmt::print(stderr, "kel daemon --ensure failed\n");
      return 1;
    }
    for (int i = 0; i < shells; ++i) {
      if (!home.newShell({"/bin/sh"})) {
        fmt::print(stderr, "could not start shell {}\n", i);
        return 1;
      }
    }
    const auto env = home.env({});
    fmt::print("kel {} ; {} shells ; {} held connections ; {} rounds ; load average {}\n", kel, shells, held, rounds,
               loadAverage());
    std::vector<double> idle, busy;
    bool ok = true;
    int reopened = 0;
    for (int r = 0; r < rounds; ++r) {
      idle.push_back(timedMs({kel, "ls"}, env, ok));
      HeldConnections conns(scratch->home + "/kel.sock", held);
      busy.push_back(timedMs({kel, "ls"}, env, ok));
      reopened += conns.reopened();
    }
    if (!ok) {
      fmt::print("  (kel ls failed at least once; its figures include the failures)\n");
      result = 1;
    }
    const double i50 = percentile(idle, 0.5), b50 = percentile(busy, 0.5);
    fmt::print("kel ls, no other client         p50 {:.2f} ms p90 {:.2f} ms\n", i50, percentile(idle, 0.9));
    fmt::print("kel ls, {:3} idle connections   p50 {:.2f} ms p90 {:.2f} ms (reopened {} dropped)\n", held, b50,
               percentile(busy, 0.9), reopened);
    fmt::print("ratio held / idle {:.2f} (goal <= 2)\n", b50 / i50);
    fmt::print("load average after {}\n", loadAverage());
  }
  std::filesystem::remove_all(scratch->dir);
  return result;
}
