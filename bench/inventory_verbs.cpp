// The inventory verbs from the command line beside tmux in the same run: a
// warm `kel ls` of a home whose daemon holds 20 shells against `tmux ls` of
// a server holding 20 sessions, and `kel kill --all localhost --yes` of 20
// shells against `tmux kill-server` holding 20 sessions. Prints each figure
// and the ratios kel / tmux. The goal is a warm `kel ls` within 50 ms.
//
// Shells are reserved through the daemon's shell_create and started by a
// detached attach, as the create road does. The kel binary is the one built
// beside this benchmark (../kel), or the path in KEL_BENCH_BINARY; tmux is
// looked up on PATH.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"
#include "rpc/rpc_client.h"
#include "state/session_state_json.h"

namespace {

using kel::bench::spawnAndReap;

constexpr int kShells = 20;
std::string g_kel;
std::string g_tmux;

std::vector<std::string> envWithHome(const std::string& home) {
  std::vector<std::string> env;
  const std::string kel_home(kel::env_vars::name(kel::env_vars::Var::KEL_HOME));
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kel_home + "=")) env.emplace_back(*e);
  }
  if (!home.empty()) env.push_back(kel_home + "=" + home);
  return env;
}

bool runOnce(const std::vector<std::string>& argv, const std::string& home = {}) {
  auto env = envWithHome(home);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  return spawnAndReap(argv, envp.data());
}

std::string freshHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Reserves and starts `n` shells; empty, or what failed.
std::string startShells(const std::string& home, int n, int round) {
  for (int i = 0; i < n; ++i) {
    auto client = kel::rpc_client::RpcClient::connectUnix(home + "/kel.sock", kel::rpc_client::ReadBudget::millis(10000));
    if (!client) return "connect: " + std::string(kel::errorName(client.error()));
    char id[33];
    std::snprintf(id, sizeof id, "%016x%016x", round, i);
    auto reply = client->sendRequest(15, std::string("{\"create_request_id\":\"") + id + "\",\"cmd\":[\"/bin/sh\"]}");
    client->close();
    if (!reply) return "shell_create: " + std::string(kel::errorName(reply.error()));
    auto doc = kel::session_state::json::parse(*reply);
    if (!doc || !doc->isObject()) return "shell_create reply: " + *reply;
    const auto* handle = doc->find("handle");
    const auto* backing = doc->find("backing_id");
    if (!handle || !backing || !handle->isString() || !backing->isString()) return "shell_create reply: " + *reply;
    if (!runOnce({g_kel, "attach", "--local-only", "--detached", "--expect-backing", backing->text, handle->text, "--",
                  "/bin/sh"},
                 home)) {
      return "attach " + backing->text;
    }
  }
  return {};
}

struct Home {
  std::string path = freshHome();
  bool ok = !path.empty() && runOnce({g_kel, "daemon", "--ensure"}, path);
  ~Home() {
    runOnce({g_kel, "kill", "--all", "localhost", "--yes"}, path);
    runOnce({g_kel, "daemon", "--stop"}, path);
    std::filesystem::remove_all(path);
  }
};

void BM_KelLsWarm(benchmark::State& state) {
  Home home;
  const std::string failed = home.ok ? startShells(home.path, kShells, 0) : "kel daemon --ensure";
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  runOnce({g_kel, "ls"}, home.path);
  for (auto _ : state) {
    if (!runOnce({g_kel, "ls"}, home.path)) {
      state.SkipWithError("kel ls failed");
      break;
    }
  }
}

void BM_KelKillAll(benchmark::State& state) {
  Home home;
  if (!home.ok) {
    state.SkipWithError("kel daemon --ensure failed");
    return;
  }
  int round = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const bool made = startShells(home.path, kShells, round++).empty();
    state.ResumeTiming();
    if (!made || !runOnce({g_kel, "kill", "--all", "localhost", "--yes"}, home.path)) {
      state.SkipWithError("kel kill --all failed");
      break;
    }
  }
}

bool tmuxSessions(const char* socket) {
  for (int i = 0; i < kShells; ++i) {
    if (!runOnce({g_tmux, "-L", socket, "-f", "/dev/null", "new-session", "-d", "-s", "s" + std::to_string(i)})) {
      return false;
    }
  }
  return true;
}

void BM_TmuxLs(benchmark::State& state) {
  if (g_tmux.empty() || !tmuxSessions("kel-bench-ls")) {
    state.SkipWithError("tmux sessions could not start");
    return;
  }
  for (auto _ : state) runOnce({g_tmux, "-L", "kel-bench-ls", "ls"});
  runOnce({g_tmux, "-L", "kel-bench-ls", "kill-server"});
}

void BM_TmuxKillServer(benchmark::State& state) {
  if (g_tmux.empty()) {
    state.SkipWithError("tmux not found on PATH");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A server of its own each round: one being killed may still hold its socket.
    const std::string socket = "kel-bench-kill-" + std::to_string(round++);
    const bool made = tmuxSessions(socket.c_str());
    state.ResumeTiming();
    if (!made) {
      state.SkipWithError("tmux sessions could not start");
      break;
    }
    runOnce({g_tmux, "-L", socket, "kill-server"});
  }
}

}  // namespace

BENCHMARK(BM_KelLsWarm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TmuxLs)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KelKillAll)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TmuxKillServer)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) {
  g_kel = kel::bench::kelBinary();
  g_tmux = kel::bench::findOnPath("tmux");
  benchmark::Initialize(&argc, argv);
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.meanNs(name) / 1e6; };
  const double ls = get("BM_KelLsWarm"), tmux_ls = get("BM_TmuxLs");
  const double kill = get("BM_KelKillAll"), tmux_kill = get("BM_TmuxKillServer");
  std::printf("\ninventory verbs, %d shells, mean wall time per run:\n", kShells);
  std::printf("  %-34s %9.2f ms\n", "tmux ls", tmux_ls);
  std::printf("  %-34s %9.2f ms   ratio kel/tmux %.2f   (goal under 50 ms)\n", "kel ls (warm)", ls,
              tmux_ls > 0 ? ls / tmux_ls : 0.0);
  std::printf("  %-34s %9.2f ms\n", "tmux kill-server", tmux_kill);
  std::printf("  %-34s %9.2f ms   ratio kel/tmux %.2f\n", "kel kill --all localhost --yes", kill,
              tmux_kill > 0 ? kill / tmux_kill : 0.0);
  benchmark::Shutdown();
  return 0;
}
