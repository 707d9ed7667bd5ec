// Program status from a shell's report to the daemon's answer: in a live
// shell that `kel new --no-attach` started under a real `kel daemon`, a
// lifecycle change is reported with OSC 7501 (typed in through `kel send`),
// and method 38 is read (a connection a read) until it answers the new
// state "available" (goal: p50 below 50 ms on ext4). Beside it, in the same
// run and alternated with it, the same `kel send` typing a command that
// reports nothing: what the typing itself costs, so the difference is the
// report's road (the host's publisher, the broker's proof, the checkpoint).
//
// Two series of lifecycle changes:
//   apart         each report 300 ms after the previous round: the latency
//                 of one lifecycle change (the goal's figure);
//   back to back  each report as soon as the previous one was seen. The
//                 host starts an exchange at most every 250 ms and the
//                 broker a checkpoint batch at most every 250 ms, so a
//                 change that follows another within 250 ms waits for the
//                 window: this series shows that cadence, not the road.
// Then the publish rate under a flood: the shell writes a progress report
// as fast as it can for 3 s, and the host's connections to the daemon's
// socket (one per exchange, publishes and syncs alike) are counted with
// strace on the session host (goal: at most 4 publishes per second).
//
// Usage: kel_bench_program_status [ROUNDS] (default 100). The kel binary is
// the one built beside this benchmark (../kel), or KEL_BENCH_BINARY; strace
// is looked up on PATH (without it the rate is not measured).
//
// 29 Dec 2026, release, load about 30, 30 rounds, this build against the one
// before the publisher woke its thread only when an offer brings the next
// exchange forward (same hour, ms): the road alone apart, p50, 8.9 / 10.0
// against 23.8 / 7.7 (goal under 50: met either way); back to back 229-232
// against 225-235. Under the flood the host took 128,821 reports in 3 s
// against 69,199 (it used to wake the publisher's thread for every one),
// with the same 3.67 exchanges a second.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"
#include "rpc/rpc_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kel::bench::spawnAndReap;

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

// Runs argv and returns its standard output; empty when it failed.
std::string output(const std::vector<std::string>& argv, char* const* env) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env) == 0;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; spawned && (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  if (spawned) ::waitpid(pid, &status, 0);
  return spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const std::string kel = kel::bench::kelBinary();
  kel::bench::Scratch scratch("kel-bench-program");
  if (!scratch.ok()) return 1;
  const std::string home = scratch.dir + "/home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  Env env(home);
  if (!spawnAndReap({kel, "daemon", "--ensure"}, env.ptrs.data())) {
    std::fprintf(stderr, "program_status: kel daemon --ensure failed\n");
    return 1;
  }
  struct Stop {
    std::string kel;
    Env* env;
    ~Stop() {
      spawnAndReap({kel, "kill", "--all", "localhost", "--yes"}, env->ptrs.data());
      spawnAndReap({kel, "daemon", "--stop"}, env->ptrs.data());
    }
  } stop{kel, &env};
  std::string backing = output({kel, "new", "--no-attach"}, env.ptrs.data());
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  if (backing.empty()) {
    std::fprintf(stderr, "program_status: kel new --no-attach failed\n");
    return 1;
  }
  const std::string read38 = "{\"surface_key\":\"" + backing + "\"}";
  std::string last_reply;
  // The daemon serves a connection one request after its first, so each
  // read has a connection of its own, as `kel watch`'s polls do.
  auto shows = [&](const char* state) {
    auto client = kel::rpc_client::RpcClient::connectUnix(home + "/kel.sock", kel::rpc_client::ReadBudget::millis(10000));
    if (!client) return false;
    auto reply = client->sendRequest(38, read38);
    last_reply = reply ? *reply : std::string(kel::errorName(reply.error()));
    return reply && reply->find("\"status\":\"available\"") != std::string::npos &&
           reply->find(std::string("\"program\":{\"state\":\"") + state + "\"") != std::string::npos;
  };

  int lost = 0;
  struct Series {
    std::vector<double> total, typing;
  };
  // One lifecycle change per round, working and done in turn: a shell
  // blocked on an open question refuses `kel send`, so "blocked" would end
  // the rounds after the first.
  auto measure = [&](int i, Series& out) {
    const char* state = i % 2 ? "working" : "done";
    const std::string report = std::string("printf '\\033]7501;state=") + state + ":id=lat\\007'";
    const auto t0 = Clock::now();
    if (!spawnAndReap({kel, "send", backing, "--enter", "--", report}, env.ptrs.data())) {
      if (lost == 0) std::fprintf(stderr, "program_status: kel send failed\n");
      ++lost;
      return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool seen = false;
    // Each read is a connection: polled every 2 ms, so that the polls do not
    // hold the daemon's workers from the next `kel send`.
    while (!(seen = shows(state)) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (!seen) {
      if (lost == 0) std::fprintf(stderr, "program_status: not seen; the last read answered %s\n", last_reply.c_str());
      ++lost;
      return;
    }
    out.total.push_back(ms(Clock::now() - t0));
    const auto t1 = Clock::now();
    if (spawnAndReap({kel, "send", backing, "--enter", "--", "true"}, env.ptrs.data()))
      out.typing.push_back(ms(Clock::now() - t1));
  };
  Series apart, back;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    measure(i, apart);
  }
  for (int i = 0; i < rounds; ++i) measure(i, back);

  // The publish rate: the shell's parent is its session host.
  const std::string pid_file = scratch.dir + "/host.pid";
  spawnAndReap({kel, "send", backing, "--enter", "--", "echo $PPID > " + pid_file}, env.ptrs.data());
  std::string host_pid;
  for (auto until = Clock::now() + std::chrono::seconds(5); host_pid.empty() && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (FILE* f = std::fopen(pid_file.c_str(), "r")) {
      char buf[32] = {};
      if (std::fgets(buf, sizeof buf, f) && std::strchr(buf, '\n')) host_pid = std::string(buf, std::strcspn(buf, "\n"));
      std::fclose(f);
    }
  }
  const std::string strace = kel::bench::findOnPath("strace");
  double rate = -1, reports = 0;
  constexpr double kFloodSeconds = 3.0;
  if (!strace.empty() && !host_pid.empty()) {
    const std::string trace = scratch.dir + "/connects";
    const std::string done_file = scratch.dir + "/flood.done";
    pid_t tracer = -1;
    std::vector<std::string> targv = {strace, "-f", "-qq", "-e", "trace=connect", "-e", "signal=none", "-o", trace, "-p", host_pid};
    std::vector<char*> targs;
    for (auto& a : targv) targs.push_back(a.data());
    targs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&tracer, targs[0], &fa, nullptr, targs.data(), environ) != 0) tracer = -1;
    posix_spawn_file_actions_destroy(&fa);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // attached to every thread
    const std::string flood = "n=0; end=$((SECONDS+3)); while [ $SECONDS -lt $end ]; do n=$((n+1)); printf '\\033]7501;state=working:id=flood:progress=%d\\007' $((n%101)); done; printf '\\033]7501;state=done:id=flood\\007'; echo $n > " + done_file;
    const auto f0 = Clock::now();
    spawnAndReap({kel, "send", backing, "--enter", "--", flood}, env.ptrs.data());
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (FILE* f = std::fopen(done_file.c_str(), "r")) {
        char buf[32] = {};
        const bool whole = std::fgets(buf, sizeof buf, f) && std::strchr(buf, '\n');
        std::fclose(f);
        if (whole) {
          reports = std::atof(buf);
          break;
        }
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - f0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (tracer > 0) {
      ::kill(tracer, SIGINT);
      int st = 0;
      ::waitpid(tracer, &st, 0);
    }
    int connects = 0;
    if (FILE* f = std::fopen(trace.c_str(), "r")) {
      char line[4096];
      while (std::fgets(line, sizeof line, f))
        if (std::strstr(line, "kel.sock")) ++connects;
      std::fclose(f);
    }
    rate = connects / std::max(seconds, kFloodSeconds);
  }

  auto print = [&](const char* name, const Series& s) {
    const double p50 = percentile(s.total, 0.5), p99 = percentile(s.total, 0.99);
    const double t50 = percentile(s.typing, 0.5), t99 = percentile(s.typing, 0.99);
    std::printf("  %s:\n", name);
    std::printf("    %-46s p50 %8.2f ms   p99 %8.2f ms\n", "kel send of a command (no report)", t50, t99);
    std::printf("    %-46s p50 %8.2f ms   p99 %8.2f ms\n", "kel send of a report until method 38 shows it", p50, p99);
    std::printf("    report's road alone (difference of the p50s)   %8.2f ms\n", p50 - t50);
    std::printf("    ratio report/typing: p50 %.2f, p99 %.2f\n", t50 > 0 ? p50 / t50 : 0.0, t99 > 0 ? p99 / t99 : 0.0);
  };
  std::printf("\nprogram status, %d lifecycle changes a series (%d not seen within 5 s):\n", rounds, lost);
  print("apart (300 ms between rounds; goal: the road under 50 ms at p50)", apart);
  print("back to back (inside the 250 ms exchange and batch windows)", back);
  if (rate < 0)
    std::printf("  publish rate: not measured (%s)\n", strace.empty() ? "no strace on PATH" : "no session host pid");
  else
    std::printf("  publish rate under a flood of %.0f reports in 3 s: %.2f exchanges/s with the daemon, publishes "
                "and syncs (goal: at most 4 publishes/s)\n",
                reports, rate);
  return lost == 0 ? 0 : 1;
}
