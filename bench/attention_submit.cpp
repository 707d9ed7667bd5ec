// attention_submit (method 13) on a real `kel daemon` beside tmux in the
// same run, and the cost of an idle `kel watch --all`:
//
//   progress:  16 clients sending token progress for surfaces of their own
//              (the store debounces the save), each request on a connection
//              made before its clock starts (the daemon serves a connection
//              two requests): p50 and p99 per request (goal p99 < 1 ms);
//   lifecycle: the same 16 clients sending blocked / working reports to a
//              store that holds 1,000 envelopes, each report saved at once
//              (goal p99 < 10 ms);
//   floor:     the same 16 clients sending a request the daemon refuses as
//              soon as it is read (an empty surface key): what the
//              connection, the worker hand-off and the reply cost alone;
//   peer:      16 threads each running `tmux -L <sock> set-option -p -t
//              <pane> @state blocked` against a private tmux server, the
//              same count: p50 and p99 per round trip (a process each, as a
//              hook would run it);
//   idle:      `kel watch --all --json` for SECONDS (default 60) with
//              nothing changing: its CPU and the daemon's, beside an idle
//              tmux server with one attached control client over the same
//              time (goal: the watch under 1% of a core).
//
// Usage: kel_bench_attention_submit [SECONDS]. The kel binary is the one
// built beside this benchmark (../kel), or the path in KEL_BENCH_BINARY;
// tmux is looked up on PATH.
//
// Figures of 29 Dec 2026, release build, cores 2-14 shared with other
// builds and suites (load average 15-25), one run each, ms:
//                       p50          p99            tmux p50 / p99
//   floor               0.67-1.44    3.8-9.7        8.3-12.8 / 26-41
//   progress            0.71-1.88    3.9-10.8
//   lifecycle           3.9-8.2      15-100
//   Progress sits on the floor (p99 ratio progress/floor 0.8-1.3): its tail
//   is the connection's accept and the hand-off to a worker thread under
//   load, not the request. Timing the handler inside the daemon, the slow
//   progress requests (over 0.5 ms, 2-7% of them) spent their time in the
//   journaled-death fold and lookup, which every lease of the daemon
//   serialises on the process's one journal mutex; holding it for less cut
//   the lookup's tail (p99 of the slow ones 6.4 -> 2.2 ms) but left the
//   figures above inside their spread (three alternated runs before/after).
//   Lifecycle waits for a save: a save of 1,000 envelopes builds its text
//   under the store's lock (p50 0.47 ms) and writes and renames it (p50
//   0.65 ms, p99 7 ms, a few past 90 ms while other builds wrote the disk),
//   and each report waits for the save in progress and the next one, which
//   carries about six reports. The idle watch took 0.40-0.52% of a core.
//
// 29 Dec 2026, release, cores 2-14, load 30-43 (twice the last figures'),
// the build before this session's changes ("before") alternated with it in
// the same hour, one run each, ms:
//                       before p50 / p99         after p50 / p99
//   floor               1.54-2.35 / 11.7-15.7    1.32-2.03 / 8.9-17.9
//   progress            2.38-2.81 / 10.3-14.7    1.88-2.67 / 10.8-15.2
//   lifecycle           11.4-14.5 / 40-137       9.0-13.2 / 39-65
//   tmux p50 / p99      20.6-29.3 / 69-100
//   daemon cpu per lifecycle request 0.65 / 0.65 ms before, 0.58 / 0.60
//   after; per progress request 0.14-0.20 either way.
// What a lifecycle report costs the daemon (perf, before): nearly half its
// samples went to walking the 1,000 envelopes' slots, twice a report, under
// the store's lock: the save's text, and the agent watch's owner reconcile,
// which every lifecycle report wakes (the store tells the watch after every
// lifecycle update). Each slot has sixteen wait places of about 800 bytes,
// and finding the held ones read sixteen cache lines; a summary of the held
// places now makes that one. The walks themselves (map nodes, slots, the
// JSON escaping of every key and reason) remain, about a third of the
// samples, and so does the write and rename of some 90 KB per save, which
// is most of a lifecycle report's wait (0.5-5 ms per rename here, more while
// other trees build). Replies now leave in one send, header and payload
// together. Progress and the floor are the connection's accept and its
// hand-off to a worker thread under this load, as before.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"
#include "rpc/rpc_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kel::bench::spawnAndReap;

constexpr int kClients = 16;
constexpr int kPerClient = 500;
constexpr int kEnvelopes = 1000;

std::vector<std::string> envWithHome(const std::string& home) {
  std::vector<std::string> env;
  const std::string kel_home(kel::env_vars::name(kel::env_vars::Var::KEL_HOME));
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kel_home + "=")) env.emplace_back(*e);
  }
  env.push_back(kel_home + "=" + home);
  return env;
}

struct Env {
  explicit Env(const std::string& home) : strings(envWithHome(home)) {
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
};

struct Figures {
  double p50 = 0, p99 = 0;
};
Figures figures(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99)};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

kel::Result<kel::rpc_client::RpcClient> connect(const std::string& home) {
  return kel::rpc_client::RpcClient::connectUnix(home + "/kel.sock", kel::rpc_client::ReadBudget::millis(10000));
}

// kClients threads, each on its own connection, sending kPerClient bodies
// that `body(client, i)` makes; the per-request times, or none on a failure.
std::optional<std::vector<double>> submit(const std::string& home, const std::function<std::string(int, int)>& body,
                                          std::string_view expect = "\"ok\":true") {
  std::vector<std::vector<double>> times(kClients);
  std::atomic<bool> failed{false};
  std::atomic<int> busy{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerClient && !failed; ++i) {
        // The daemon serves a connection two requests, so each request has
        // one of its own, connected before the clock starts.
        auto client = connect(home);
        if (!client) {
          std::fprintf(stderr, "attention_submit: connect: %s\n", kel::errorName(client.error()).data());
          failed = true;
          return;
        }
        const std::string payload = body(c, i);
        const auto t0 = Clock::now();
        auto reply = client->sendRequest(13, payload);
        const auto t1 = Clock::now();
        // Every worker taken: the daemon answers busy and closes, and a
        // client asks again. Busy answers are counted, not timed.
        if (!reply && reply.error() == kel::Error::ServerBusy) {
          ++busy;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          --i;
          continue;
        }
        if (!reply || reply->find(expect) == std::string::npos) {
          std::fprintf(stderr, "attention_submit: %s -> %s\n", payload.c_str(),
                       reply ? reply->c_str() : kel::errorName(reply.error()).data());
          failed = true;
          return;
        }
        times[c].push_back(ms(t1 - t0));
      }
    });
  }
  for (auto& t : threads) t.join();
  if (busy > 0) std::fprintf(stderr, "attention_submit: %d busy answers asked again\n", busy.load());
  if (failed) return std::nullopt;
  std::vector<double> all;
  for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  return all;
}

// Utime + stime of a process in clock ticks; -1 when unreadable.
long ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// Starts argv with stdout into a pipe the caller holds open (a reader that
// is there but reads nothing) and stdin from /dev/null, or from a pipe the
// caller holds (`in_fd`: a client that waits for commands); its pid.
pid_t startHeld(const std::vector<std::string>& argv, char* const* env, int* out_fd, int* in_fd = nullptr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int q[2] = {-1, -1};
  if (in_fd && ::pipe2(q, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd) {
    posix_spawn_file_actions_adddup2(&fa, q[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *out_fd = p[0];
  if (in_fd) {
    ::close(q[0]);
    *in_fd = q[1];
  }
  return pid;
}

pid_t readPid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

void line(const char* what, const Figures& f) {
  std::printf("  %-52s p50 %8.3f ms   p99 %8.3f ms\n", what, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const std::string kel = kel::bench::kelBinary();
  const std::string tmux = kel::bench::findOnPath("tmux");
  kel::bench::Scratch scratch("kel-bench-submit");
  if (!scratch.ok() || tmux.empty()) {
    std::fprintf(stderr, "attention_submit: no scratch directory or no tmux on PATH\n");
    return 1;
  }
  const std::string home = scratch.dir + "/home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  Env env(home);
  if (!spawnAndReap({kel, "daemon", "--ensure"}, env.ptrs.data())) {
    std::fprintf(stderr, "attention_submit: kel daemon --ensure failed\n");
    return 1;
  }
  struct Stop {
    std::string kel;
    Env* env;
    ~Stop() { spawnAndReap({kel, "daemon", "--stop"}, env->ptrs.data()); }
  } stop{kel, &env};

  // The daemon's own CPU per request of each series: a figure the machine's
  // load does not stretch the way it stretches the latencies.
  const pid_t daemon = readPid(home + "/kel.pid");
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto cpuMsPer = [&](long t0, long t1) {
    return t0 < 0 || t1 < 0 ? -1.0 : 1000.0 * static_cast<double>(t1 - t0) / hz / (kClients * kPerClient);
  };
  const long f0 = ticks(daemon);
  // The floor: the same connections and frames, refused right after the
  // payload is read (an empty key), so no store, journal or save is touched.
  auto floor = submit(home, [](int, int) { return std::string("{\"surface_key\":\"\"}"); },
                      "missing 'surface_key' field");
  const long p0 = ticks(daemon);
  auto progress = submit(home, [](int c, int i) {
    return "{\"surface_key\":\"p" + std::to_string(c) + ".g1\",\"progress\":{\"tokens\":" + std::to_string(i) + "}}";
  });
  const long p1 = ticks(daemon);
  // 1,000 envelopes first, then the measured reports among them.
  for (int j = 0; j < kEnvelopes; ++j) {
    auto client = connect(home);
    if (client)
      (void)client->sendRequest(13, "{\"surface_key\":\"s" + std::to_string(j) +
                                        ".g1\",\"state\":\"working\",\"reason\":\"running\",\"ts\":1}");
  }
  const long l0 = ticks(daemon);
  auto lifecycle = submit(home, [](int c, int i) {
    const int key = (c * kPerClient + i) % kEnvelopes;
    return "{\"surface_key\":\"s" + std::to_string(key) + ".g1\",\"state\":\"" + (i % 2 ? "working" : "blocked") +
           "\",\"reason\":\"approve?\",\"ts\":" + std::to_string(2 + i) + "}";
  });
  const long l1 = ticks(daemon);

  // The peer: the same count of option round trips, 16 at once.
  std::vector<double> peer;
  bool peer_ok = spawnAndReap({tmux, "-L", scratch.tmux_socket, "-f", "/dev/null", "new-session", "-d"});
  if (peer_ok) {
    std::vector<std::vector<double>> times(kClients);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kPerClient && !failed; ++i) {
          const auto t0 = Clock::now();
          if (!spawnAndReap({tmux, "-L", scratch.tmux_socket, "set-option", "-p", "-t", "0", "@state",
                             i % 2 ? "working" : "blocked"})) {
            failed = true;
            return;
          }
          times[c].push_back(ms(Clock::now() - t0));
        }
      });
    }
    for (auto& t : threads) t.join();
    peer_ok = !failed;
    for (auto& v : times) peer.insert(peer.end(), v.begin(), v.end());
  }

  // Idle: the watch and the daemon beside tmux's server and one client,
  // each sampled over the same window (the watch runs past its end).
  std::printf("\nidle for %d s...\n", seconds);
  int watch_fd = -1, client_fd = -1, client_in = -1;
  const pid_t watch = startHeld({kel, "watch", "--all", "--json", "--timeout", std::to_string(seconds + 30)},
                                env.ptrs.data(), &watch_fd);
  const pid_t tmux_client = startHeld({tmux, "-L", scratch.tmux_socket, "-C", "attach"}, environ, &client_fd, &client_in);
  pid_t tmux_server = -1;
  {
    int fd = -1;
    const pid_t p = startHeld({tmux, "-L", scratch.tmux_socket, "display-message", "-p", "#{pid}"}, environ, &fd);
    char buf[64];
    const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
    if (n > 0) {
      buf[n] = '\0';
      tmux_server = static_cast<pid_t>(std::atol(buf));
    }
    if (fd >= 0) ::close(fd);
    if (p > 0) ::waitpid(p, nullptr, 0);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the watch's own start is not idle time
  const long w0 = ticks(watch), d0 = ticks(daemon), s0 = ticks(tmux_server), c0 = ticks(tmux_client);
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long w1 = ticks(watch), d1 = ticks(daemon), s1 = ticks(tmux_server), c1 = ticks(tmux_client);
  const double idle_s = ms(Clock::now() - idle_start) / 1000;
  for (pid_t p : {watch, tmux_client}) {
    if (p <= 0) continue;
    ::kill(p, SIGTERM);
    ::waitpid(p, nullptr, 0);
  }
  if (watch_fd >= 0) ::close(watch_fd);
  if (client_fd >= 0) ::close(client_fd);
  if (client_in >= 0) ::close(client_in);
  auto share = [&](long a, long b) { return a < 0 || b < 0 || idle_s <= 0 ? -1.0 : 100.0 * (b - a) / hz / idle_s; };

  const Figures pr = progress ? figures(*progress) : Figures{};
  const Figures lc = lifecycle ? figures(*lifecycle) : Figures{};
  const Figures pe = figures(peer);
  const Figures fl = floor ? figures(*floor) : Figures{};
  std::printf("\nattention_submit, %d clients x %d requests each:\n", kClients, kPerClient);
  line(peer_ok ? "tmux set-option -p @state (a process each)" : "tmux set-option (failed)", pe);
  line(floor ? "kel floor (refused before any work)" : "kel floor (failed)", fl);
  line(progress ? "kel progress (debounced)" : "kel progress (failed)", pr);
  std::printf("  %-52s ratio progress/floor p50 %.3f p99 %.3f\n", "", fl.p50 > 0 ? pr.p50 / fl.p50 : 0.0,
              fl.p99 > 0 ? pr.p99 / fl.p99 : 0.0);
  std::printf("  %-52s ratio kel/tmux p50 %.3f p99 %.3f   (goal p99 < 1 ms)\n", "", pe.p50 > 0 ? pr.p50 / pe.p50 : 0.0,
              pe.p99 > 0 ? pr.p99 / pe.p99 : 0.0);
  line(lifecycle ? "kel lifecycle, 1,000 envelopes, each saved" : "kel lifecycle (failed)", lc);
  std::printf("  %-52s ratio kel/tmux p50 %.3f p99 %.3f   (goal p99 < 10 ms)\n", "", pe.p50 > 0 ? lc.p50 / pe.p50 : 0.0,
              pe.p99 > 0 ? lc.p99 / pe.p99 : 0.0);
  std::printf("  %-52s daemon cpu per request: floor %.3f ms, progress %.3f ms, lifecycle %.3f ms\n", "",
              cpuMsPer(f0, p0), cpuMsPer(p0, p1), cpuMsPer(l0, l1));
  std::printf("\nidle %.1f s, share of one core (-1: not measured):\n", idle_s);
  std::printf("  %-52s %6.2f%%   (goal under 1%%)\n", "kel watch --all --json", share(w0, w1));
  std::printf("  %-52s %6.2f%%\n", "kel daemon", share(d0, d1));
  std::printf("  %-52s %6.2f%%\n", "tmux control client (attached, idle)", share(c0, c1));
  std::printf("  %-52s %6.2f%%\n", "tmux server", share(s0, s1));
  return progress && lifecycle && peer_ok ? 0 : 1;
}
