// The shell methods' main road through the client library, side by side with
// a bare Unix socket and tmux.
//
//   create:  200 shell_create calls on a fresh home, each on its own
//            connection through the library (version pipelined with the
//            request), each committing keld-state.json with its fsync;
//            creates per second next to `tmux new-session -d` in a loop.
//   list:    shell_list on a home of 200 materialized slots without sockets,
//            median of 20 rounds (goal under 50 ms), next to `tmux ls` on the
//            200 sessions of the create loop. tmux's figure includes starting
//            its client process.
//   resolve: 10,000 plain shell_resolve round trips. The daemon carries at
//            most two requests on one connection (version and one call, or
//            two calls) and then closes it, so no connection is kept for
//            10,000 calls: measured are (a) the library's road, a connection
//            per call with the version frame pipelined, and (b) two resolves
//            on each connection, the most one connection carries. The peer is
//            a bare Unix socket that answers one frame per connection, the
//            floor of the transport (goal well under 1 ms per call).
//
// Figures of the release build on the 8-core development machine while other
// engineers' builds kept its load near 27 (two runs; the fsynced commit and
// the per-connection costs swing with that load):
//   create:  kel 58-60 creates/s (17 ms each, the fsynced commit of
//            keld-state.json), tmux new-session -d 66-78/s; ratio 0.73-0.90
//   list:    kel 2.6-4.0 ms (goal < 50 ms), tmux ls 7.7-7.8 ms; ratio 0.33-0.51
//   resolve: library road p50 0.47-0.71 ms (p99 about 8 ms), two per
//            connection p50 0.58-0.60 ms per call, bare socket p50 0.009 ms;
//            ratios 52-78 and 64-67. Under 1 ms at p50, not well under, on
//            this loaded machine; the second call of a connection costs
//            about as much as a fresh connection's, so the connection itself
//            is not what a kept one would save.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_hosts.h"
#include "bench_support.h"
#include "support/own_peer.h"
#include "rpc/rpc_client.h"
#include "daemon/shell_rpc.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

constexpr int kSlots = 200;
constexpr int kRounds = 20;
constexpr int kCalls = 10'000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A Unix socket that answers each connection's one frame with a frame of
// the same size, until stopped.
class EchoSocket {
 public:
  explicit EchoSocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || kel::test::closedAsStranger(c)) continue;
        kel::test::boundIo(c);
        char h[5];
        if (::recv(c, h, 5, MSG_WAITALL) == 5) {
          const std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) |
                                  (std::uint32_t(std::uint8_t(h[1])) << 16) |
                                  (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint8_t(h[3]);
          std::string body(n > 0 ? n - 1 : 0, '\0');
          if (body.empty() || ::recv(c, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())) {
            std::string frame(h, 5);
            frame += body;
            (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    });
  }
  ~EchoSocket() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return thread_.joinable(); }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

rpc_client::ReadBudget budget() { return rpc_client::ReadBudget::millis(20'000); }

}  // namespace

int main() {
  bench::Scratch scratch("kel-bench-shell-rpc");
  if (!scratch.ok()) return 1;

  // ---- create: a fresh home, one reservation per call ----
  const std::string fresh = scratch.dir + "/fresh";
  if (!cfg::initCfg(fresh)) return 1;
  double create_ms = 0;
  int created = 0;
  {
    bench::ServedDaemon daemon(fresh);
    if (!daemon.ok()) return 1;
    const auto t0 = Clock::now();
    for (int i = 0; i < kSlots; ++i) {
      auto client = rpc_client::RpcClient::connectUnix(daemon.sock(), budget());
      if (!client) continue;
      const std::string request =
          "{\"create_request_id\":\"" + shell_rpc::generateCreateRequestId() + "\",\"cmd\":[\"/bin/sh\"]}";
      auto reply = client->sendRequest(15, request);
      if (reply && shell_rpc::parseShellCreateIdentity(*reply)) ++created;
    }
    create_ms = msSince(t0);
  }
  const auto t_tmux_new = Clock::now();
  for (int i = 1; i <= kSlots; ++i) {
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s",
                     "s" + std::to_string(i), "/bin/sh"});
  }
  const double tmux_new_ms = msSince(t_tmux_new);

  // ---- list and resolve: 200 materialized slots, no sockets ----
  const std::string cold = scratch.dir + "/cold";
  if (!cfg::initCfg(cold)) return 1;
  std::vector<std::string> backings;
  for (int i = 1; i <= kSlots; ++i) backings.push_back("s" + std::to_string(i) + ".g" + std::to_string(i));
  if (!bench::writeMaterializedSlots(cold, backings)) return 1;

  std::vector<double> list_ms, tmux_ls_ms, library_ms, paired_ms, echo_ms;
  std::size_t list_bytes = 0;
  int resolve_failures = 0, echo_failures = 0;
  {
    bench::ServedDaemon daemon(cold);
    if (!daemon.ok()) return 1;
    for (int r = 0; r < kRounds; ++r) {
      auto client = rpc_client::RpcClient::connectUnix(daemon.sock(), budget());
      if (!client) return 1;
      const auto t0 = Clock::now();
      auto reply = shell_rpc::shellListSnapshot(*client);
      list_ms.push_back(msSince(t0));
      list_bytes = reply ? reply->size() : 0;
    }

    library_ms.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = Clock::now();
      auto client = rpc_client::RpcClient::connectUnix(daemon.sock(), budget());
      auto r = client ? shell_rpc::shellResolve(*client, "s1", std::string_view("s1.g1"), nullptr)
                      : Result<shell_rpc::ShellResolution>(fail(client.error()));
      library_ms.push_back(msSince(t0));
      if (!r || r->state != shell_rpc::ShellResolution::State::cold) ++resolve_failures;
    }

    const std::string request = shell_rpc::shellResolveRequest("s1", std::string_view("s1.g1"));
    paired_ms.reserve(kCalls);
    for (int i = 0; i < kCalls / 2; ++i) {
      const auto t0 = Clock::now();
      int fd = bench::ServedDaemon::dial(daemon.sock());
      auto first = fd >= 0 ? bench::ServedDaemon::exchange(fd, 21, request) : std::nullopt;
      auto second = first ? bench::ServedDaemon::exchange(fd, 21, request) : std::nullopt;
      if (fd >= 0) ::close(fd);
      const double ms = msSince(t0);
      paired_ms.push_back(ms / 2);
      paired_ms.push_back(ms / 2);
      if (!second) ++resolve_failures;
    }
  }
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "ls"});
    tmux_ls_ms.push_back(msSince(t0));
  }
  {
    const std::string path = scratch.dir + "/echo.sock";
    EchoSocket echo(path);
    if (!echo.ok()) return 1;
    const std::string request = shell_rpc::shellResolveRequest("s1", std::string_view("s1.g1"));
    echo_ms.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = Clock::now();
      int fd = bench::ServedDaemon::dial(path);
      auto reply = fd >= 0 ? bench::ServedDaemon::exchange(fd, 21, request) : std::nullopt;
      if (fd >= 0) ::close(fd);
      echo_ms.push_back(msSince(t0));
      if (!reply || *reply != request) ++echo_failures;
    }
  }

  const double kel_create_s = created * 1000.0 / create_ms, tmux_new_s = kSlots * 1000.0 / tmux_new_ms;
  std::printf("create: %d of %d reserved, kel %.0f creates/s (%.2f ms each), tmux new-session -d %.0f/s, ratio %.2f\n",
              created, kSlots, kel_create_s, create_ms / kSlots, tmux_new_s, kel_create_s / tmux_new_s);
  const double list = percentile(list_ms, 0.5), tmux_ls = percentile(tmux_ls_ms, 0.5);
  std::printf("list: %d slots without sockets (%zu bytes), median of %d: kel %.2f ms (goal < 50 ms), tmux ls %.2f ms, "
              "ratio %.2f\n",
              kSlots, list_bytes, kRounds, list, tmux_ls, list / tmux_ls);
  const double lib = percentile(library_ms, 0.5), pair = percentile(paired_ms, 0.5), echo = percentile(echo_ms, 0.5);
  std::printf("resolve x%d (%d failed): library road p50 %.3f ms p99 %.3f ms; two per connection p50 %.3f ms per call; "
              "bare socket p50 %.3f ms (%d failed); ratios %.2f and %.2f (goal well under 1 ms)\n",
              kCalls, resolve_failures, lib, percentile(library_ms, 0.99), pair, echo, echo_failures, lib / echo,
              pair / echo);
  return 0;
}
