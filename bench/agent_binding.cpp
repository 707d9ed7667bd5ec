// The per-shell agent socket's relay cost:
//   - a request-identities round trip (a fresh connection each time, as
//     `ssh-add -l` makes) through a shell's agent socket relayed to a
//     declared real `ssh-agent`, side by side with the same round trip to
//     that agent directly, p50 and p99 over 1,000 runs each in the same run.
//     Goal: the relay adds under 0.2 ms at p50.
//   - the serving loop's CPU while 64 relays stay open and idle for 3 s.
//     Goal: under 2% of one core.
// The binding is served by its own thread the way the session host's loop
// serves it. Run it on a release build (scripts/bench).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_binding.h"
#include "bench_support.h"
#include "support/real_ssh_agent.h"

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}


// One request-identities exchange on a new connection; the key count.
int identities(const std::string& path) {
  const int fd = bench::connectToOwnPeer(path);
  if (fd < 0) return -1;
  static const char kRequest[] = {0, 0, 0, 1, 11};
  if (::send(fd, kRequest, sizeof kRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kRequest)) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[4096];
  while (got.size() < 4 || got.size() < 4 + agent_binding::frameLength(got)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.size() < 9 || static_cast<unsigned char>(got[4]) != 12) return -1;
  return static_cast<int>(agent_binding::frameLength(got.substr(5)));
}

double threadCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace
}  // namespace kel

int main() {
  using namespace kel;
  bench::Scratch scratch("kel-bench-binding");
  if (!scratch.ok()) return 1;
  test::RealSshAgent agent(scratch.dir + "/a.sock");
  if (!agent.addNewKey(scratch.dir + "/k")) return 1;

  agent_binding::BirthRequest req;
  req.standing = agent_binding::Standing::allowed;
  auto start = agent_binding::prepareStart(scratch.dir, "s1", &req);
  if (!start) return 1;
  agent_binding::Birth birth;
  birth.standing = agent_binding::Standing::allowed;
  auto binding =
      std::make_unique<agent_binding::Binding>(start->listener_fd, scratch.dir, "s1", start->path, birth);
  const std::string sock = start->path;

  // The serving loop; it alone touches the binding.
  std::atomic<bool> stop{false}, active{false}, measuring{false};
  std::atomic<std::size_t> relays{0};
  std::atomic<double> idle_cpu_ms{0}, idle_wall_ms{0};
  std::thread loop([&] {
    (void)binding->declare(40, agent.path());
    double cpu0 = 0;
    Clock::time_point wall0;
    bool was_measuring = false;
    while (!stop) {
      std::vector<pollfd> fds;
      binding->appendPollFds(fds);
      const auto t = binding->pollTimeoutMs();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(t.value_or(1000), 1000)));
      binding->service(fds);
      active = binding->activeUpstream().has_value();
      relays = binding->relayCount();
      if (measuring && !was_measuring) {
        cpu0 = threadCpuMs();
        wall0 = Clock::now();
      } else if (!measuring && was_measuring) {
        idle_cpu_ms = threadCpuMs() - cpu0;
        idle_wall_ms = msSince(wall0);
      }
      was_measuring = measuring;
    }
    binding.reset();
  });
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!active && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!active) {
    stop = true;
    loop.join();
    return 1;
  }

  std::vector<double> relayed, direct;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = Clock::now();
    if (identities(sock) != 1) break;
    relayed.push_back(msSince(t0));
    t0 = Clock::now();
    if (identities(agent.path()) != 1) break;
    direct.push_back(msSince(t0));
  }
  if (relayed.size() != 1000 || direct.size() != 1000) {
    stop = true;
    loop.join();
    return 1;
  }
  std::printf("through the shell's socket  p50 %.3f ms  p99 %.3f ms\n", pct(relayed, 0.5), pct(relayed, 0.99));
  std::printf("ssh-agent directly          p50 %.3f ms  p99 %.3f ms\n", pct(direct, 0.5), pct(direct, 0.99));
  const double added = pct(relayed, 0.5) - pct(direct, 0.5);
  std::printf("relay adds at p50: %.3f ms (goal < 0.2 ms)\n", added);

  // 64 relays held open, nothing said on them.
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) held.push_back(bench::connectToOwnPeer(sock));
  while (relays < 64 && Clock::now() < until + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  measuring = false;
  while (idle_wall_ms == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double share = 100.0 * idle_cpu_ms / idle_wall_ms;
  std::printf("serving loop with 64 idle relays: %.3f%% CPU over %.0f ms (goal < 2%%)\n", share,
              idle_wall_ms.load());
  for (int fd : held) ::close(fd);
  stop = true;
  loop.join();
  return added < 0.2 && share < 2.0 ? 0 : 2;
}
