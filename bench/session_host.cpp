// Session host start-up and probe round trip, side by side with tmux.
//
//   ensure: ensureSession() with /bin/sh until the host reports ready,
//           against `tmux new-session -d` followed by `tmux has-session`;
//   probe:  one Info round trip to a live host, against
//           `tmux display-message -p`.
// Both peers run in the same process run; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/io_ctx.h"
#include "session_host/cfg.h"
#include "session_host/host_record.h"
#include "session_host/ipc.h"
#include "bench_support.h"
#include "session_host/socket.h"
#include "session_host/startup_pipe.h"

namespace {

using namespace kel;

// Times host start-up and probing by running real hosts as child processes and driving them over
// their sockets. makeRecord wires benchLoop into each host, ensureSession starts it, and stopHost
// sends the Kill that ends the loop and then reaps the child. main fills the home and tmux socket
// globals before the benchmarks run, because a benchmark function receives only its State.
// RatioReporter keeps each time as it is printed, and main compares the pairs once all runs are
// over.
std::string g_home;
std::string g_tmux_socket;
// Global because the library may call a benchmark function several times while it settles the
// iteration count; a local counter would repeat session names.
int g_counter = 0;

// Serves the pty and all clients from one thread. It returns, ending the host, on a Kill frame or
// when the pty closes or fails.
Result<void> benchLoop(embedder::DaemonLoopContext& ctx) {
  host_record::Record& d = *ctx.daemon;
  d.pty_fd = ctx.pty_fd;
  if (ctx.startup) ctx.startup->signalReady();
  for (;;) {
    // Rebuilt on each pass so that client k sits at index k + 2; with three clients the vector has
    // five entries.
    std::vector<pollfd> fds{{ctx.server_socket_fd, POLLIN, 0}, {ctx.pty_fd, POLLIN, 0}};
    for (auto& c : d.clients) fds.push_back({c->socket_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      // A client accepted here is appended after fds was built, so the loop below does not reach
      // it until the next pass.
      if (auto fd = socket::acceptClient(ctx.server_socket_fd)) d.clients.push_back(std::make_unique<host_record::Client>(*fd));
    }
    // The shell's output is read and dropped; left unread, it would fill the pty and block the
    // shell.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(ctx.pty_fd, buf, sizeof buf);
      // On Linux a pty master reports EIO, not end of file, once the shell's side is closed, so
      // errors other than EAGAIN also end the loop.
      if (n == 0 || (n < 0 && errno != EAGAIN)) return {};
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      host_record::Client& c = *d.clients[i - 2];
      auto n = c.read_buf.read(c.socket_fd);
      if (!n || *n == 0) {
        d.closeClient(i - 2, io_ctx::systemClock().monotonicMs());
        // Closing a client can shift those after it, so i - 2 may no longer match. Their pending
        // input is reported again by the next poll.
        break;
      }
      // One read can bring several frames, or only part of one; the replies gather in write_buf
      // and leave in a single write.
      while (auto f = c.read_buf.next()) {
        if (f->tag == static_cast<std::uint8_t>(ipc::Tag::Kill)) return {};
        if (f->tag == static_cast<std::uint8_t>(ipc::Tag::Info)) {
          auto info = ipc::encodeInfo(d.infoFor(&c));
          (void)c.write_buf.appendMessage(ipc::Tag::Info, std::string_view(info.data(), info.size()));
        }
      }
      if (!c.write_buf.empty()) {
        [[maybe_unused]] auto w = ::write(c.socket_fd, c.write_buf.view().data(), c.write_buf.size());
        c.write_buf.clear();
      }
    }
  }
}

std::unique_ptr<host_record::Record> makeRecord(const cfg::Cfg& c, const std::string& name) {
  auto d = std::make_unique<host_record::Record>(c, name);
  d->quiet = true;
  d->command = std::vector<std::string>{"/bin/sh"};
  auto& h = d->embedder_hooks;
  h.daemon_loop = benchLoop;
  // Points the host's standard error at its own log, so session b3 appends to b3.log. dup2 leaves
  // close-on-exec off on descriptor 2, though the opened descriptor has it.
  h.post_fork_log = [](const embedder::PostForkLogContext& l) -> Result<void> {
    std::string path = std::string(l.log_dir) + "/" + std::string(l.session_name) + ".log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, l.log_mode);
    if (fd < 0) return fail(Error::AccessDenied);
    ::dup2(fd, 2);
    ::close(fd);
    return {};
  };
  h.pre_spawn = [](const embedder::PreSpawnContext&) -> Result<embedder::PreSpawnResult> {
    embedder::PreSpawnResult r;
    r.startup_timeout_ms = 10000;
    return r;
  };
  h.unlink_socket_on_teardown = true;
  return d;
}

// Kill has no payload, so the 8-byte header is the whole message.
void stopHost(const std::string& path) {
  auto fd = ipc::connectWithin(path, ipc::Deadline::after(2'000'000'000ull));
  if (fd) {
    auto h = ipc::encodeHeader(ipc::Tag::Kill, 0);
    (void)ipc::writeWithin(*fd, std::string_view(h.data(), 8), ipc::Deadline::after(2'000'000'000ull));
    ::close(*fd);
  }
  // Waits for any child, so the caller must have only this one host running.
  int st;
  ::waitpid(-1, &st, 0);
}

using bench::runQuiet;

void BM_EnsureSessionReady(benchmark::State& state) {
  auto c = *cfg::initCfg(g_home);
  for (auto _ : state) {
    std::string name = "b" + std::to_string(g_counter++);
    auto d = makeRecord(c, name);
    if (!d->ensureSession()) {
      state.SkipWithError("ensureSession failed");
      break;
    }
    // Teardown is kept out of the timing, and finishing it here leaves no second child for
    // stopHost to reap by mistake.
    state.PauseTiming();
    stopHost(d->socket_path);
    state.ResumeTiming();
  }
}
// Wall time is used because much of the work happens in other processes, which this process's CPU
// time would miss.
BENCHMARK(BM_EnsureSessionReady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TmuxNewSessionHasSession(benchmark::State& state) {
  for (auto _ : state) {
    std::string name = "t" + std::to_string(g_counter++);
    if (runQuiet({"tmux", "-L", g_tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", name, "/bin/sh"}) != 0 ||
        runQuiet({"tmux", "-L", g_tmux_socket, "has-session", "-t", name}) != 0) {
      state.SkipWithError("tmux failed");
      break;
    }
    state.PauseTiming();
    // By default tmux's server exits with its last session, so each timed new-session also pays
    // for starting a server.
    runQuiet({"tmux", "-L", g_tmux_socket, "kill-session", "-t", name});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TmuxNewSessionHasSession)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeRoundTrip(benchmark::State& state) {
  auto c = *cfg::initCfg(g_home);
  auto d = makeRecord(c, "probe");
  if (!d->ensureSession()) {
    state.SkipWithError("ensureSession failed");
    return;
  }
  // The host is started once outside the loop, so only the probe is timed; a failed probe still
  // reaches stopHost below.
  for (auto _ : state) {
    auto r = ipc::probeSessionBy(d->socket_path, ipc::Deadline::after(2'000'000'000ull));
    if (!r) {
      state.SkipWithError("probe failed");
      break;
    }
    benchmark::DoNotOptimize(r->info.pid);
  }
  stopHost(d->socket_path);
}
BENCHMARK(BM_ProbeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each timed round includes running a tmux client process, whereas the kel probe is called
// directly in this process.
void BM_TmuxDisplayMessage(benchmark::State& state) {
  runQuiet({"tmux", "-L", g_tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", "probe", "/bin/sh"});
  for (auto _ : state) {
    if (runQuiet({"tmux", "-L", g_tmux_socket, "display-message", "-p", "-t", "probe", "#{pane_pid}"}) != 0) {
      state.SkipWithError("tmux failed");
      break;
    }
  }
  runQuiet({"tmux", "-L", g_tmux_socket, "kill-session", "-t", "probe"});
}
BENCHMARK(BM_TmuxDisplayMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints the usual console output while remembering results for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Keyed by the bare function name, since UseRealTime adds "/real_time" to the full one. A
      // later run of the same function replaces the earlier value.
      if (!r.error_occurred) seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints nothing if either side was filtered out or failed. Kel at 6 against tmux at 3 gives
  // 2.00; below 1 kel is faster.
  void ratio(const char* what, const std::string& ours, const std::string& peer) {
    auto a = seconds_.find(ours), b = seconds_.find(peer);
    if (a == seconds_.end() || b == seconds_.end() || b->second == 0) return;
    std::printf("%s: kel %.3f vs tmux %.3f (same unit) -> ratio kel/tmux %.2f\n", what, a->second, b->second,
                a->second / b->second);
  }

 private:
  // Values are per iteration in the unit each benchmark registered, so both sides of a ratio must
  // register the same one.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Scratch scratch("kel-bench");
  if (!scratch.ok()) return 1;
  g_home = scratch.dir;
  g_tmux_socket = scratch.tmux_socket;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratio("start to ready", "BM_EnsureSessionReady", "BM_TmuxNewSessionHasSession");
  reporter.ratio("probe round trip", "BM_ProbeRoundTrip", "BM_TmuxDisplayMessage");
  benchmark::Shutdown();
  return 0;
}
