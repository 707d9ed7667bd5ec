// The presentation method's `get` round trip as the presentation client
// makes it: the library's Daemon::call through the RPC client road against
// the daemon's RPC server on a thread (goal: p50 under 1 ms). The server
// answers `version` and one request per connection, so every round trip is
// connect + version + get; the figure includes the connect.
//
//   kel_bench_presentation_get
//
// Prints p50 and p99 over 10,000 round trips.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/presentation_cli.h"
#include "bench_support.h"
#include "daemon/rpc_server.h"
#include "rpc/presentation_link.h"
#include "support/bare_server_services.h"

using namespace kel;

int main() {
  bench::Scratch scratch("kel-bench-presentation");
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
  const std::string sock = (*server)->socketPath();
  while (::access(sock.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto opened = presentation_cli::Daemon::open(presentation_link::connector(), sock);
  int failures = 0;
  std::vector<double> ms;
  if (auto* daemon = std::get_if<presentation_cli::Daemon>(&opened)) {
    const std::string op(32, '1');
    constexpr int kRounds = 10000;
    ms.reserve(kRounds);
    for (int i = 0; i < kRounds; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!daemon->call(op, presentation_wire::op::Get{}, 2000)) ++failures;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
  } else {
    std::fprintf(stderr, "the daemon serves no presentation\n");
  }
  (void)!::write(stop[1], "x", 1);
  loop.join();
  server->reset();
  if (ms.empty()) return 1;
  std::sort(ms.begin(), ms.end());
  std::printf("presentation get round trip: p50 %.3f ms  p99 %.3f ms  (%zu rounds, %d failed; goal p50 < 1 ms)\n",
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.size(), failures);
  return failures == 0 ? 0 : 1;
}
