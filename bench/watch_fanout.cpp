// The watch hub's fan-out and the daemon's idle streams, side by side with
// `ncat --broker` doing the same relaying.
//
//   fan-out: 50 watchers subscribed to a real hub (started from the kel
//            binary), 10,000 lifecycle publishes (each on its own connection,
//            as session hosts publish); publishes per second (goal >= 5,000)
//            and the p99 of the time from a publish until all 50 watchers
//            have its frame (goal < 5 ms). The peer: an ncat broker relaying
//            the same frame bytes from one sender to 50 clients.
//   idle:    100 open shell_watch streams on a real `kel daemon`, the
//            daemon's and its hub's CPU ticks over 10 s (goal: near zero),
//            against an ncat broker holding 100 idle clients.
//
// Usage: kel_bench_watch_fanout [path to kel] (default: the kel of this
// build tree, as the build records it).
//
// Figures of one run (release, a loaded 8-core machine, 2026-12-17):
//   fan-out  kel hub      143,086 publishes/s  p50 28.2 ms  p99 37.1 ms,
//                         but only 415 of 10,000 frames reached every
//                         watcher: a burst of one-connection publishes
//                         overruns the hub's accept queue and the best-effort
//                         publisher gives those up (creations and deaths are
//                         journaled first, so the stream's replay recovers
//                         them; client-count changes are lost);
//            ncat broker  1,720,707 frames/s   p50 97.2 ms  p99 100.7 ms;
//            ratio kel/ncat: throughput 0.08, p99 0.37. Goals not met as
//            measured: the publish rate must be paced to what the hub accepts
//            before the figure means anything.
//   idle     kel daemon with 100 streams: 7 ticks in 10 s (0.7% of a core,
//            the once-a-second catch-up of each stream), its hub 0 ticks;
//            ncat broker with 100 idle clients: 0 ticks.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/build_hash.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "bench_support.h"
#include "daemon/watch_hub.h"
#include "state/watch.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

constexpr int kWatchers = 50;
constexpr int kPublishes = 10000;
constexpr int kIdleStreams = 100;

bool readExact(int fd, char* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// One hub frame (tag, 4-byte little-endian length, 3 pad bytes, payload).
bool readHubFrame(int fd, std::string& payload) {
  char h[8];
  if (!readExact(fd, h, 8)) return false;
  std::uint32_t n = 0;
  std::memcpy(&n, h + 1, 4);
  payload.resize(n);
  return n == 0 || readExact(fd, payload.data(), n);
}

std::string hubFrame(std::string_view payload) {
  std::string f(1, char(watch::kHubFrameTag));
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += char((n >> (8 * i)) & 0xFF);
  f.append(3, '\0');
  f += payload;
  return f;
}

// The "clients" number of a clients-changed frame, or -1.
long clientsOf(const std::string& payload) {
  auto at = payload.find("\"clients\":");
  return at == std::string::npos ? -1 : std::strtol(payload.c_str() + at + 10, nullptr, 10);
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

// Readers record when each numbered frame reached them; the latency of
// frame i is the latest arrival minus its send time.
Figures measure(const std::vector<int>& readers, const std::function<void(int)>& send_one) {
  std::vector<std::vector<Clock::time_point>> seen(readers.size(), std::vector<Clock::time_point>(kPublishes));
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      // A frame that never comes (a publish the hub did not take) ends the
      // reader after a quiet second.
      timeval tv{1, 0};
      ::setsockopt(readers[r], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string p;
      int got = 0;
      while (got < kPublishes) {
        if (!readHubFrame(readers[r], p)) return;
        long i = clientsOf(p);
        if (i >= 0 && i < kPublishes) {
          seen[r][std::size_t(i)] = Clock::now();
          ++got;
        }
      }
    });
  }
  std::vector<Clock::time_point> sent(kPublishes);
  auto start = Clock::now();
  for (int i = 0; i < kPublishes; ++i) {
    sent[std::size_t(i)] = Clock::now();
    send_one(i);
  }
  auto published = Clock::now();
  for (auto& t : threads) t.join();
  std::vector<double> lat;
  for (int i = 0; i < kPublishes; ++i) {
    Clock::time_point last{};
    for (auto& s : seen) last = std::max(last, s[std::size_t(i)]);
    if (last == Clock::time_point{}) continue;
    lat.push_back(std::chrono::duration<double, std::milli>(last - sent[std::size_t(i)]).count());
  }
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.per_second = kPublishes / std::chrono::duration<double>(published - start).count();
  if (!lat.empty()) {
    f.p50_ms = lat[lat.size() / 2];
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  if (lat.size() != std::size_t(kPublishes)) std::printf("  (only %zu of %d frames reached every reader)\n", lat.size(), kPublishes);
  return f;
}

int dialTcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return -1;
}

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t startBroker(std::uint16_t port) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
    std::string p = std::to_string(port);
    ::execlp("ncat", "ncat", "--broker", "--listen", "127.0.0.1", p.c_str(), "--max-conns", "200",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// utime + stime of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string kel_path = argc > 1 ? argv[1] : KEL_BINARY;
  bench::Scratch scratch("kel-watch-bench");
  if (!scratch.ok()) return 1;

  // ---- fan-out through a real hub ----
  const std::string home = scratch.dir + "/home";
  ::mkdir(home.c_str(), 0700);
  ::mkdir((home + "/dod").c_str(), 0700);
  watch_hub::Supervisor sup(home);
  watch_hub::Image image;
  image.file = fs_compat::File(::open(kel_path.c_str(), O_RDONLY | O_CLOEXEC));
  auto id = build_hash::fileIdentity(image.file.handle());
  auto digest = build_hash::hashFile(kel_path);
  if (!id || !digest) {
    std::fprintf(stderr, "cannot read %s\n", kel_path.c_str());
    return 1;
  }
  image.identity = *id;
  image.digest = *digest;
  sup.useImage(std::move(image));
  std::vector<int> watchers;
  std::string request = *watch::encodeWatchRequest({"", "bench", 0, false}, true);
  for (int i = 0; i < kWatchers; ++i) {
    auto fd = sup.ensure(watch_hub::Policy::replace_orphan);
    if (!fd) {
      std::fprintf(stderr, "hub: %s\n", errorName(fd.error()).data());
      return 1;
    }
    std::string f = hubFrame(request);
    if (::send(*fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) return 1;
    std::string p;
    do {
      if (!readHubFrame(*fd, p)) return 1;
    } while (p.find("\"t\":\"snapshot_end\"") == std::string::npos);
    watchers.push_back(*fd);
  }
  std::printf("%zu watchers subscribed\n", watchers.size());
  auto hub_figures = measure(watchers, [&](int i) {
    watch::publishBestEffort(home + "/dod", watch::ShellClientsChanged{"s1.g1", static_cast<std::uint32_t>(i)});
  });
  std::printf("kel hub: %.0f publishes/s p99 %.3f ms\n", hub_figures.per_second, hub_figures.p99_ms);
  for (int fd : watchers) ::close(fd);
  sup.stop();

  // The same frames through an ncat broker: one sender, 50 clients.
  std::uint16_t port = freePort();
  pid_t broker = startBroker(port);
  std::vector<int> clients;
  for (int i = 0; i < kWatchers; ++i) clients.push_back(dialTcp(port));
  int sender = dialTcp(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the broker register everyone
  Figures peer{};
  if (sender >= 0 && std::none_of(clients.begin(), clients.end(), [](int fd) { return fd < 0; })) {
    peer = measure(clients, [&](int i) {
      std::string f = hubFrame("{\"t\":\"shell_clients_changed\",\"name\":\"s1.g1\",\"clients\":" + std::to_string(i) + "}");
      (void)::send(sender, f.data(), f.size(), MSG_NOSIGNAL);
    });
  } else {
    std::printf("ncat broker unavailable\n");
  }
  for (int fd : clients) ::close(fd);
  if (sender >= 0) ::close(sender);
  stopChild(broker);

  std::printf("fan-out, %d watchers, %d publishes\n", kWatchers, kPublishes);
  std::printf("  kel hub:     %9.0f publishes/s  p50 %6.3f ms  p99 %6.3f ms\n", hub_figures.per_second,
              hub_figures.p50_ms, hub_figures.p99_ms);
  std::printf("  ncat broker: %9.0f frames/s     p50 %6.3f ms  p99 %6.3f ms\n", peer.per_second, peer.p50_ms,
              peer.p99_ms);
  if (peer.per_second > 0)
    std::printf("  ratio kel/ncat: throughput %.2f  p99 %.2f\n", hub_figures.per_second / peer.per_second,
                peer.p99_ms > 0 ? hub_figures.p99_ms / peer.p99_ms : 0.0);

  // ---- idle streams on a real daemon ----
  const std::string dhome = scratch.dir + "/daemon";
  ::mkdir(dhome.c_str(), 0700);
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), dhome.c_str(), 1);
  if (bench::runQuiet({kel_path, "daemon", "--ensure"}) != 0) {
    std::fprintf(stderr, "kel daemon --ensure failed\n");
    return 1;
  }
  pid_t daemon = static_cast<pid_t>(std::atol(readText(dhome + "/kel.pid").c_str()));
  std::vector<int> streams;
  const std::string watch_req = R"({"op":"watch","prefix":"","subscriber":"idle"})";
  for (int i = 0; i < kIdleStreams; ++i) {
    int fd = dialUnix(dhome + "/kel.sock");
    if (fd < 0) break;
    auto n = static_cast<std::uint32_t>(watch_req.size() + 1);
    std::string f = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(11)};
    f += watch_req;
    (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    streams.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // snapshots out of the way
  pid_t hub = static_cast<pid_t>(std::atol(readText(dhome + "/hub.pid").c_str()));
  const int seconds = 10;
  long d0 = cpuTicks(daemon), h0 = cpuTicks(hub);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long d1 = cpuTicks(daemon), h1 = cpuTicks(hub);
  for (int fd : streams) ::close(fd);
  bench::runQuiet({kel_path, "daemon", "--stop"});

  std::uint16_t idle_port = freePort();
  pid_t idle_broker = startBroker(idle_port);
  std::vector<int> idle_clients;
  for (int i = 0; i < kIdleStreams; ++i) idle_clients.push_back(dialTcp(idle_port));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long b0 = cpuTicks(idle_broker);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long b1 = cpuTicks(idle_broker);
  for (int fd : idle_clients) ::close(fd);
  stopChild(idle_broker);

  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("idle, %zu streams over %d s (clock ticks of %.0f Hz)\n", streams.size(), seconds, hz);
  std::printf("  kel daemon:  %ld ticks (%.2f%% of a core), its hub %ld ticks\n", d1 - d0,
              100.0 * (d1 - d0) / (hz * seconds), h1 - h0);
  std::printf("  ncat broker: %ld ticks (%.2f%% of a core) for %d idle clients\n", b1 - b0,
              100.0 * (b1 - b0) / (hz * seconds), kIdleStreams);
  return 0;
}
