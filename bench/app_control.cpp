// App control end to end beside tmux in the same run:
//
//   inspect:    `kel app inspect --home H --app U` (process start included)
//               against a fake desktop app registered over the daemon's real
//               socket that answers at once, 1,000 runs, interleaved with
//               `tmux -L <sock> display-message -p '#{pid}'` against a
//               private tmux server (one client process, one request, one
//               reply). p50 and p99 of each, and the ratios kel / tmux
//               (goal: p50 within 2x of tmux).
//   round trip: app_request (method 26) through the library, the daemon
//               forwarding to the app and back (goal p50 < 1 ms), beside
//               app_mint's "status" (the same frame road and broker, no app
//               hop): the cost the hop to the app adds. The daemon serves a
//               connection its version and one request more, so each request
//               has a connection of its own, connected and past its version
//               before the clock starts.
//
// The kel binary is the one built beside this benchmark (../kel), or the
// path in KEL_BENCH_BINARY; tmux is looked up on PATH.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env_vars.h"
#include "bench_support.h"
#include "rpc/rpc_client.h"
#include "support/fake_control_app.h"

namespace {

using Clock = std::chrono::steady_clock;
using kel::bench::spawnAndReap;

constexpr const char* kApp = "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b";
constexpr int kRuns = 1000;
constexpr int kTrips = 5000;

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

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50 = 0, p99 = 0;
};
Figures figures(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99)};
}

// Times one run of argv; negative when it did not exit 0.
double timed(const std::vector<std::string>& argv, char* const* env = environ) {
  const auto t0 = Clock::now();
  const bool ok = spawnAndReap(argv, env);
  return ok ? ms(Clock::now() - t0) : -1.0;
}

void line(const char* what, const Figures& f, const char* unit = "ms") {
  std::printf("  %-44s p50 %8.3f %s   p99 %8.3f %s\n", what, f.p50, unit, f.p99, unit);
}

}  // namespace

int main() {
  const std::string kel = kel::bench::kelBinary();
  const std::string tmux = kel::bench::findOnPath("tmux");
  kel::bench::Scratch scratch("kel-bench-app");
  if (!scratch.ok() || tmux.empty()) {
    std::fprintf(stderr, "app_control: no scratch directory or no tmux on PATH\n");
    return 1;
  }
  const std::string home = scratch.dir + "/home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  char real[PATH_MAX];
  if (!::realpath(home.c_str(), real)) return 1;
  const std::string canonical = real;
  Env env(home);
  if (!spawnAndReap({kel, "daemon", "--ensure"}, env.ptrs.data())) {
    std::fprintf(stderr, "app_control: kel daemon --ensure failed\n");
    return 1;
  }
  struct Stop {
    std::string kel;
    Env* env;
    ~Stop() { spawnAndReap({kel, "daemon", "--stop"}, env->ptrs.data()); }
  } stop{kel, &env};

  const std::string snapshot = nlohmann::json{{"schema", 1}, {"kind", "snapshot"}, {"app", kApp},
                                              {"home", canonical}, {"complete", true}, {"windows", nlohmann::json::array()}}
                                   .dump();
  kel::test::FakeControlApp app(home + "/kel.sock");
  const std::string registered = app.registerAs(kApp, canonical, {"inspect"});
  if (registered.find("\"kind\":\"registered\"") == std::string::npos) {
    std::fprintf(stderr, "app_control: registration refused: %s\n", registered.c_str());
    return 1;
  }
  app.serve([&](const nlohmann::json&) { return kel::test::FakeControlApp::Answer{snapshot}; });
  if (!spawnAndReap({tmux, "-L", scratch.tmux_socket, "-f", "/dev/null", "new-session", "-d"})) {
    std::fprintf(stderr, "app_control: the tmux server did not start\n");
    return 1;
  }

  // inspect, interleaved so both see the same machine.
  const std::vector<std::string> inspect = {kel, "app", "inspect", "--home", home, "--app", kApp};
  const std::vector<std::string> display = {tmux, "-L", scratch.tmux_socket, "display-message", "-p", "#{pid}"};
  (void)timed(inspect, env.ptrs.data());
  (void)timed(display);
  std::vector<double> kel_ms, tmux_ms;
  int failed = 0;
  for (int i = 0; i < kRuns; ++i) {
    const double k = timed(inspect, env.ptrs.data());
    const double t = timed(display);
    if (k < 0 || t < 0) {
      ++failed;
      continue;
    }
    kel_ms.push_back(k);
    tmux_ms.push_back(t);
  }

  // The round trips. The daemon serves a connection its version and one
  // request more, so each request rides a fresh connection whose connect and
  // version are made before the clock starts: the figure is the request's
  // own round trip, as on a kept connection.
  auto connected = [&]() -> kel::Result<kel::rpc_client::RpcClient> {
    auto c = kel::rpc_client::RpcClient::connectUnix(home + "/kel.sock", kel::rpc_client::ReadBudget::millis(10000));
    if (!c) return c;
    if (auto v = c->version(); !v) return std::unexpected(v.error());
    return c;
  };
  const std::string request = std::string("{\"app\":\"") + kApp + "\",\"body\":{\"op\":\"inspect\"},\"schema\":1}";
  const std::string status = "{\"schema\":1,\"op\":\"status\"}";
  std::vector<double> trip_us, status_us;
  int trip_failed = 0;
  for (int i = 0; i < kTrips; ++i) {
    auto a = connected();
    auto b = connected();
    if (!a || !b) {
      if (trip_failed++ == 0)
        std::fprintf(stderr, "app_control: connect: %s\n", kel::errorName(!a ? a.error() : b.error()).data());
      continue;
    }
    auto t0 = Clock::now();
    auto reply = a->sendRequest(26, request);
    auto t1 = Clock::now();
    auto plain = b->sendRequest(29, status);
    auto t2 = Clock::now();
    if (!reply || !plain || reply->find("\"snapshot\"") == std::string::npos) {
      if (trip_failed++ == 0)
        std::fprintf(stderr, "app_control: round trip: %s / %s\n", reply ? reply->c_str() : kel::errorName(reply.error()).data(),
                     plain ? plain->c_str() : kel::errorName(plain.error()).data());
      continue;
    }
    trip_us.push_back(ms(t1 - t0) * 1000);
    status_us.push_back(ms(t2 - t1) * 1000);
  }

  const Figures k = figures(kel_ms), t = figures(tmux_ms);
  const Figures r = figures(trip_us), s = figures(status_us);
  std::printf("\napp control, %d interleaved runs of each (%d failed):\n", kRuns, failed);
  line("tmux display-message -p '#{pid}'", t);
  line("kel app inspect (fake app answering at once)", k);
  std::printf("  ratio kel/tmux: p50 %.2f, p99 %.2f   (goal: p50 within 2x)\n", t.p50 > 0 ? k.p50 / t.p50 : 0.0,
              t.p99 > 0 ? k.p99 / t.p99 : 0.0);
  std::printf("\nround trips, connect and version excluded, %d of each (%d failed):\n", kTrips, trip_failed);
  line("app_mint status (no app hop)", s, "us");
  line("app_request inspect (through the app)", r, "us");
  std::printf("  ratio app_request/status: p50 %.2f, p99 %.2f   (goal: app_request p50 under 1000 us)\n",
              s.p50 > 0 ? r.p50 / s.p50 : 0.0, s.p99 > 0 ? r.p99 / s.p99 : 0.0);
  app.stop();
  return failed == 0 && trip_failed == 0 ? 0 : 1;
}
