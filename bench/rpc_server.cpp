// The daemon RPC server's request path, side by side with tmux.
//
//   sequential: 10,000 times connect + version + status on one connection
//               (goal: p50 under 0.5 ms), against a loop of
//               `tmux display-message -p` against a running tmux server;
//   concurrent: 16 client threads for two seconds, connections per second
//               (goal: over 10,000 with no busy answer).
//   state store: one transaction changing one slot, committed durably, with
//               10, 200 and 1,000 slots in the document, against sqlite3
//               one-row transactions under synchronous=FULL.
// Both peers are measured in the same run; the ratios are printed at the end.
//
// Figures (release preset, 8 cores at load average about 29):
//   connect+version+status p50 0.249 ms (p99 20 ms); tmux display-message -p
//   p50 9.5 ms, ratio tmux/kel 38x; 16 clients 10,664 connections/s, none busy;
//   state-store commit p50 12.5 / 9.4 / 19.7 ms with 10 / 200 / 1,000 slots
//   against sqlite3 4.0 ms (ratios 3.1 / 2.3 / 4.9): each commit writes the
//   whole document with a file and a directory sync.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "sqlite_peer.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "support/bare_server_services.h"
#include "support/own_peer.h"


namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

bool exchange(int fd, std::uint8_t method, std::string_view payload, std::string& reply) {
  char h[5] = {0, 0, 0, 0, static_cast<char>(method)};
  std::uint32_t n = static_cast<std::uint32_t>(payload.size() + 1);
  h[0] = char(n >> 24), h[1] = char(n >> 16), h[2] = char(n >> 8), h[3] = char(n);
  std::string frame(h, 5);
  frame.append(payload);
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size()) return false;
  char rh[5];
  std::size_t got = 0;
  while (got < 5) {
    ssize_t r = ::recv(fd, rh + got, 5 - got, 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  std::uint32_t len = (std::uint32_t(std::uint8_t(rh[0])) << 24) | (std::uint32_t(std::uint8_t(rh[1])) << 16) |
                      (std::uint32_t(std::uint8_t(rh[2])) << 8) | std::uint32_t(std::uint8_t(rh[3]));
  reply.resize(len - 1);
  got = 0;
  while (got < len - 1) {
    ssize_t r = ::recv(fd, reply.data() + got, len - 1 - got, 0);
    if (r <= 0) return false;
    got += std::size_t(r);
  }
  return true;
}

// A connection to the server's socket, its peer checked to be this
// account and its reads and writes bounded, so a stopped server ends the
// round instead of holding the bench.
int dial(const std::string& path) {
  const int fd = bench::connectToOwnPeer(path);
  if (fd >= 0) test::boundIo(fd, 20);
  return fd;
}

// One connection: version then status. False on any failure or a busy answer.
bool oneRound(const std::string& path) {
  int fd = dial(path);
  if (fd < 0) return false;
  std::string reply;
  bool ok = exchange(fd, 7, "{}", reply) && reply.starts_with("{\"version\"") && exchange(fd, 8, "", reply) &&
            reply.starts_with("{\"pid\"");
  // The connection ends when the server closes it after the second reply.
  char end;
  ok = ok && ::recv(fd, &end, 1, 0) == 0;
  ::close(fd);
  return ok;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// p50 in microseconds of `n` timed calls of f(i).
template <class F>
double p50Us(int n, F&& f) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    f(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return percentile(us, 0.5);
}

constexpr int kCommits = 200;

// One durable commit changing one slot's directory, on a home whose document
// holds `slots` slots.
double stateCommitP50(const std::string& home, int slots) {
  std::filesystem::create_directories(home);
  auto store = daemon_state::claim(home);
  if (!store) {
    std::fprintf(stderr, "state claim: %s\n", std::string(errorName(store.error())).c_str());
    return 0;
  }
  {
    auto txn = daemon_state::begin(home);
    if (!txn) return 0;
    auto state = txn->read();
    for (int i = 0; i < slots; ++i) {
      session_state::ShellSlot slot;
      slot.handle = "s" + std::to_string(i);
      slot.backing_id = slot.handle + ".g1";
      slot.cwd = "/home/user/project-" + std::to_string(i);
      slot.materialized = true;
      state.shell_slots.push_back(std::move(slot));
    }
    if (auto c = txn->commit(state); !c) {
      std::fprintf(stderr, "state seed: %s\n", std::string(errorName(c.error())).c_str());
      return 0;
    }
  }
  bool failed = false;
  double p50 = p50Us(kCommits, [&](int i) {
    auto txn = daemon_state::begin(home);
    if (!txn) {
      failed = true;
      return;
    }
    auto state = txn->read();
    state.shell_slots[static_cast<std::size_t>(i % slots)].cwd = "/tmp/changed-" + std::to_string(i);
    if (!txn->commit(state)) failed = true;
  });
  daemon_state::release(*store);
  return failed ? 0 : p50;
}

double sqliteCommitP50(const std::string& path) {
  bench::SqliteOneRowCommits peer;
  if (!peer.open(path)) return 0;
  return p50Us(kCommits, [&](int i) { peer.commit(i); });
}

}  // namespace

int main() {
  bench::Scratch scratch("kel-bench-rpc");
  if (!scratch.ok()) return 1;
  std::string home = scratch.dir + "/home";
  auto server = rpc_server::RpcServer::initProven(home, 0, rpc_server::Budgets{}, std::string(64, 'a'),
                                                  test::bareServerServices());
  if (!server) {
    std::fprintf(stderr, "server: %s\n", std::string(errorName(server.error())).c_str());
    return 1;
  }
  int stop[2];
  if (::pipe(stop) != 0) return 1;
  std::thread loop([&] { (void)(*server)->listenUntilStopped(stop[0], rpc_server::BindPolicy::reclaim_socket); });
  std::string sock = (*server)->socketPath();
  const auto listening_by = Clock::now() + std::chrono::seconds(30);
  while (::access(sock.c_str(), F_OK) != 0) {
    if (Clock::now() > listening_by) {
      std::fprintf(stderr, "server: no socket at %s within 30 s\n", sock.c_str());
      (void)!::write(stop[1], "x", 1);
      loop.join();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  constexpr int kRounds = 10000;
  std::vector<double> lat;
  lat.reserve(kRounds);
  int failures = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    if (!oneRound(sock)) ++failures;
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double p50 = percentile(lat, 0.5), p99 = percentile(lat, 0.99);

  std::atomic<long> done{0}, bad{0};
  std::atomic<bool> go{true};
  std::vector<std::thread> clients;
  auto c0 = Clock::now();
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      while (go.load()) {
        if (oneRound(sock)) {
          done.fetch_add(1);
        } else {
          bad.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  go.store(false);
  for (auto& c : clients) c.join();
  double secs = std::chrono::duration<double>(Clock::now() - c0).count();
  double per_sec = done.load() / secs;

  // The peer: one query round trip to a tmux server per process run.
  bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", "b"});
  constexpr int kTmuxRounds = 300;
  std::vector<double> tmux_lat;
  for (int i = 0; i < kTmuxRounds; ++i) {
    auto t0 = Clock::now();
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "display-message", "-p", "x"});
    tmux_lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double tmux_p50 = percentile(tmux_lat, 0.5);

  (void)!::write(stop[1], "x", 1);
  loop.join();
  server->reset();

  std::printf("rpc connect+version+status: p50 %.3f ms, p99 %.3f ms over %d rounds (%d failed); goal p50 < 0.5 ms\n",
              p50, p99, kRounds, failures);
  std::printf("tmux display-message -p:    p50 %.3f ms over %d rounds\n", tmux_p50, kTmuxRounds);
  std::printf("ratio tmux/kel p50: %.1fx\n", p50 > 0 ? tmux_p50 / p50 : 0.0);
  std::printf("16 concurrent clients: %.0f connections/s, %ld failed or busy; goal > 10000/s with none busy\n",
              per_sec, bad.load());
  std::printf("ratio kel connections/s over tmux queries/s: %.1fx\n", tmux_p50 > 0 ? per_sec / (1000.0 / tmux_p50) : 0.0);

  double peer = sqliteCommitP50(scratch.dir + "/peer.db");
  for (int slots : {10, 200, 1000}) {
    double ours = stateCommitP50(scratch.dir + "/state-" + std::to_string(slots), slots);
    std::printf("state store commit, %4d slots: p50 %8.1f us | sqlite3 one-row txn (synchronous=FULL) p50 %8.1f us",
                slots, ours, peer);
    if (peer > 0 && ours > 0) std::printf(" | ratio %.2f", ours / peer);
    std::printf("\n");
  }
  return 0;
}
