// The watch hub's fan-out and the daemon's idle streams, side by side with
// `ncat --broker` doing the same relaying.
//
//   fan-out: 50 watchers subscribed to a real hub (started from the kel
//            binary), 10,000 client-count publishes, each on its own
//            connection as session hosts publish: once as fast as one
//            publisher goes (delivered per second, goal >= 5,000), once
//            paced at 5,000 a second (p99 of the time from a publish until
//            all 50 watchers have its frame, goal < 5 ms). The peer: an ncat
//            broker relaying the same frame bytes from one sender (a single
//            TCP connection, not one per frame) to 50 clients.
//   idle:    100 open shell_watch streams on a real `kel daemon`: the
//            daemon's and its hub's CPU ticks over 10 s (goal: near zero),
//            beside the same daemon with no stream and an ncat broker
//            holding 100 idle clients.
//
// Usage: kel_bench_watch_fanout [path to kel] (default: the kel of this
// build tree, as the build records it).
//
// Figures of one run (release, 15 cores at a load average of 35 to 50,
// 2026-12-17):
//   burst    kel hub      17,486 delivered/s  p50  9.7 ms  p99 15.9 ms
//            ncat broker 134,752 delivered/s  p50 34.8 ms  p99 57.6 ms
//            ratio kel/ncat 0.13 (throughput); all 10,000 frames reached
//            all 50 watchers on both.
//   paced    kel hub      p50 0.97 ms  p99 10.9 ms
//            ncat broker  p50 2.20 ms  p99 13.4 ms
//            ratio kel/ncat p50 0.44, p99 0.82: the tail is the loaded
//            machine's (the peer's is longer), the 5 ms goal is not met here.
//   idle     kel daemon with 100 streams 17 ticks in 10 s (1.7% of a
//            core: each stream wakes at least every 250 ms and catches up
//            with the journals once a second), 0 with none; its hub 0;
//            ncat broker with 100 idle clients 0.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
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
#include "bench_hosts.h"
#include "bench_support.h"
#include "daemon/watch_hub.h"
#include "state/watch.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

constexpr int kWatchers = 50;
constexpr int kPublishes = 10000;
constexpr int kPacedPerSecond = 5000;
constexpr int kIdleStreams = 100;

std::string hubFrame(std::string_view payload) {
  std::string f(1, char(watch::kHubFrameTag));
  auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += char((n >> (8 * i)) & 0xFF);
  f.append(3, '\0');
  f += payload;
  return f;
}

// The "clients" number of a clients-changed frame, or -1.
long clientsOf(std::string_view payload) {
  auto at = payload.find("\"clients\":");
  if (at == std::string_view::npos) return -1;
  long n = -1;
  std::from_chars(payload.data() + at + 10, payload.data() + payload.size(), n);
  return n;
}

struct Figures {
  double sent_per_second = 0;       // publishes handed over per second
  double delivered_per_second = 0;  // from the first publish to the last frame at the last reader
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t complete = 0;  // frames that reached every reader
};

// Readers record when each numbered frame reached them; the latency of
// frame i is the latest arrival minus its send time. `per_second` paces the
// sender (0: as fast as it goes).
Figures measure(const std::vector<int>& readers, int per_second, const std::function<void(int)>& send_one) {
  std::vector<std::vector<Clock::time_point>> seen(readers.size(), std::vector<Clock::time_point>(kPublishes));
  std::vector<std::thread> threads;
  for (std::size_t r = 0; r < readers.size(); ++r) {
    threads.emplace_back([&, r] {
      // A frame that never comes ends the reader after a quiet two seconds.
      timeval tv{2, 0};
      ::setsockopt(readers[r], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string buf;
      std::size_t off = 0;
      char chunk[65536];
      int got = 0;
      while (got < kPublishes) {
        ssize_t n = ::recv(readers[r], chunk, sizeof chunk, 0);
        if (n <= 0) return;
        auto now = Clock::now();
        buf.append(chunk, std::size_t(n));
        while (buf.size() - off >= 8) {
          std::uint32_t len = 0;
          std::memcpy(&len, buf.data() + off + 1, 4);
          if (buf.size() - off - 8 < len) break;
          long i = clientsOf(std::string_view(buf).substr(off + 8, len));
          off += 8 + len;
          if (i >= 0 && i < kPublishes && seen[r][std::size_t(i)] == Clock::time_point{}) {
            seen[r][std::size_t(i)] = now;
            ++got;
          }
        }
        buf.erase(0, off);
        off = 0;
      }
    });
  }
  std::vector<Clock::time_point> sent(kPublishes);
  auto start = Clock::now();
  for (int i = 0; i < kPublishes; ++i) {
    if (per_second > 0) std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000ll * i / per_second));
    sent[std::size_t(i)] = Clock::now();
    send_one(i);
  }
  auto published = Clock::now();
  for (auto& t : threads) t.join();
  std::vector<double> lat;
  Clock::time_point last_arrival = published;
  for (int i = 0; i < kPublishes; ++i) {
    Clock::time_point last{};
    bool everywhere = true;
    for (auto& s : seen) {
      if (s[std::size_t(i)] == Clock::time_point{}) everywhere = false;
      last = std::max(last, s[std::size_t(i)]);
    }
    last_arrival = std::max(last_arrival, last);
    if (!everywhere) continue;
    lat.push_back(std::chrono::duration<double, std::milli>(last - sent[std::size_t(i)]).count());
  }
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.sent_per_second = kPublishes / std::chrono::duration<double>(published - start).count();
  f.delivered_per_second = kPublishes / std::chrono::duration<double>(last_arrival - start).count();
  f.complete = lat.size();
  if (!lat.empty()) {
    f.p50_ms = lat[lat.size() / 2];
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  }
  return f;
}

void printFigures(const char* who, const Figures& f) {
  std::printf("  %-12s %9.0f sent/s  %9.0f delivered/s  p50 %7.3f ms  p99 %7.3f ms  (%zu of %d frames at every reader)\n",
              who, f.sent_per_second, f.delivered_per_second, f.p50_ms, f.p99_ms, f.complete, kPublishes);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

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
  const std::string request = hubFrame(*watch::encodeWatchRequest({"", "bench", 0, false}, true));
  for (int i = 0; i < kWatchers; ++i) {
    auto fd = sup.ensure(watch_hub::Policy::replace_orphan);
    if (!fd) {
      std::fprintf(stderr, "hub: %s\n", errorName(fd.error()).data());
      return 1;
    }
    if (::send(*fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return 1;
    // Up to and with snapshot_end: the hub's whole snapshot for an empty home.
    std::string p;
    do {
      char h[8];
      if (!bench::ServedDaemon::readExact(*fd, h, 8)) return 1;
      std::uint32_t n = 0;
      std::memcpy(&n, h + 1, 4);
      p.assign(n, '\0');
      if (n && !bench::ServedDaemon::readExact(*fd, p.data(), n)) return 1;
    } while (p.find("\"t\":\"snapshot_end\"") == std::string::npos);
    watchers.push_back(*fd);
  }
  // Each publish on its own connection, as session hosts publish.
  auto publish = [&](int i) {
    watch::publishBestEffort(home + "/dod", watch::ShellClientsChanged{"s1.g1", static_cast<std::uint32_t>(i)});
  };
  auto hub_burst = measure(watchers, 0, publish);
  auto hub_paced = measure(watchers, kPacedPerSecond, publish);
  for (int fd : watchers) ::close(fd);
  sup.stop();

  // The same frames through an ncat broker: one sender, 50 clients.
  std::uint16_t port = freePort();
  pid_t broker = startBroker(port);
  std::vector<int> clients;
  for (int i = 0; i < kWatchers; ++i) clients.push_back(dialTcp(port));
  int sender = dialTcp(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the broker register everyone
  Figures ncat_burst{}, ncat_paced{};
  if (sender >= 0 && std::none_of(clients.begin(), clients.end(), [](int fd) { return fd < 0; })) {
    auto relay = [&](int i) {
      std::string f = hubFrame("{\"t\":\"shell_clients_changed\",\"name\":\"s1.g1\",\"clients\":" + std::to_string(i) + "}");
      (void)::send(sender, f.data(), f.size(), MSG_NOSIGNAL);
    };
    ncat_burst = measure(clients, 0, relay);
    ncat_paced = measure(clients, kPacedPerSecond, relay);
  } else {
    std::printf("ncat broker unavailable\n");
  }
  for (int fd : clients) ::close(fd);
  if (sender >= 0) ::close(sender);
  stopChild(broker);

  std::printf("fan-out, %d watchers, %d publishes, as fast as the sender goes\n", kWatchers, kPublishes);
  printFigures("kel hub:", hub_burst);
  printFigures("ncat broker:", ncat_burst);
  std::printf("  ratio kel/ncat: delivered/s %.2f\n", ratio(hub_burst.delivered_per_second, ncat_burst.delivered_per_second));
  std::printf("fan-out, %d watchers, %d publishes paced at %d/s\n", kWatchers, kPublishes, kPacedPerSecond);
  printFigures("kel hub:", hub_paced);
  printFigures("ncat broker:", ncat_paced);
  std::printf("  ratio kel/ncat: p50 %.2f  p99 %.2f\n", ratio(hub_paced.p50_ms, ncat_paced.p50_ms),
              ratio(hub_paced.p99_ms, ncat_paced.p99_ms));

  // ---- idle streams on a real daemon ----
  const std::string dhome = scratch.dir + "/daemon";
  ::mkdir(dhome.c_str(), 0700);
  ::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), dhome.c_str(), 1);
  if (bench::runQuiet({kel_path, "daemon", "--ensure"}) != 0) {
    std::fprintf(stderr, "kel daemon --ensure failed\n");
    return 1;
  }
  pid_t daemon = static_cast<pid_t>(std::atol(readText(dhome + "/kel.pid").c_str()));
  const int seconds = 10;
  // The daemon's own idle cost first, then with the streams open.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long q0 = cpuTicks(daemon);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  long q1 = cpuTicks(daemon);
  std::vector<int> streams;
  const std::string watch_req = R"({"op":"watch","prefix":"","subscriber":"idle"})";
  for (int i = 0; i < kIdleStreams; ++i) {
    int fd = bench::ServedDaemon::dial(dhome + "/kel.sock");
    if (fd < 0) break;
    // The stream's first frame is its snapshot_begin.
    if (!bench::ServedDaemon::exchange(fd, 11, watch_req)) {
      ::close(fd);
      break;
    }
    streams.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // snapshots out of the way
  pid_t hub = static_cast<pid_t>(std::atol(readText(dhome + "/hub.pid").c_str()));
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
  auto share = [&](long ticks) { return 100.0 * double(ticks) / (hz * seconds); };
  std::printf("idle, %zu streams over %d s (clock ticks of %.0f Hz)\n", streams.size(), seconds, hz);
  std::printf("  kel daemon:  %ld ticks (%.2f%% of a core) with the streams, its hub %ld ticks;"
              " %ld ticks (%.2f%%) with none\n",
              d1 - d0, share(d1 - d0), h1 - h0, q1 - q0, share(q1 - q0));
  std::printf("  ncat broker: %ld ticks (%.2f%% of a core) for %d idle clients\n", b1 - b0, share(b1 - b0),
              kIdleStreams);
  return 0;
}
