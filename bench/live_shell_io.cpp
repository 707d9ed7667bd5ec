// Reading a live shell, side by side with tmux:
//   - a full paged history read of 100,000 rows x 80 columns (the host's
//     page handler driven directly, every page until done) against
//     `tmux capture-pane -p -S - -E -` on a pane holding the same history;
//   - one snapshot endpoint read of a 200 x 400 viewport (connect, request,
//     render, reply) against `tmux capture-pane -p -e` on a pane of that size.
// Goals: the paged read faster than tmux; the endpoint read within 5 ms.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "bench_support.h"
#include "session_host/history_page.h"
#include "session_host/host_record.h"
#include "session_host/snapshot.h"
#include "session_host/snapshot_server.h"
#include "session_host/snapshot_storage.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"

namespace kel {
namespace {

std::string g_dir;
// Socket name given to tmux with -L, which keeps the benchmark's server apart from one the user is
// running. main sets it before the benchmarks run.
std::string g_tmux;

std::unique_ptr<terminal::Terminal> makeTerm(std::uint16_t cols, std::uint16_t rows, std::size_t lines) {
  terminal::Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_scrollback_lines = lines;
  auto t = terminal::Terminal::init(o);
  return t ? std::move(*t) : nullptr;
}

// A new stream is built per call, so an escape sequence must not be split across two calls.
void feed(terminal::Terminal& t, std::string_view bytes) {
  terminal::stream_terminal::TerminalStream s(terminal::stream::Options{}, t);
  s.nextSlice(bytes);
}

// Lines end in CR LF because no tty is there to add the CR. The last line has no ending, so no
// blank row follows it: n = 3 gives "1\r\n2\r\n3".
std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + (i < n ? "\r\n" : "");
  return s;
}

// Plays host and client in one thread. The client has no descriptor (-1), so replies are taken
// straight from its write buffer. The 200,000-line limit is above the 100,000 rows fed, so the
// history stays whole.
void BM_PagedHistoryRead(benchmark::State& state) {
  auto t = makeTerm(80, 24, 200000);
  feed(*t, numberedLines(100000));
  cfg::Cfg cfg;
  host_record::Record d(cfg, "b1");
  d.clients.push_back(std::make_unique<host_record::Client>(-1));
  host_record::Client& c = *d.clients.back();
  std::size_t bytes = 0;
  for (auto _ : state) {
    history_page::Request req;
    req.include_active = true;
    // One page per turn: encode the request, let the handler queue its reply, decode that, then go
    // on from the returned cursor. A status other than ok, or a reply that does not decode, ends
    // the read.
    for (;;) {
      auto wire = req.encode();
      (void)d.handleHistoryPage(c, *t, {wire.data(), wire.size()});
      std::string_view payload = c.write_buf.view();
      payload.remove_prefix(8);
      auto rep = history_page::decodeReply(payload, req);
      bytes += payload.size();
      // Stands in for a client that has taken the reply: the buffer and the history accounting go
      // back to empty before the next page is asked for.
      c.write_buf.clear();
      c.history_tail_queued_len = 0;
      c.history_reservation = {};
      if (!rep || rep->status != history_page::Status::ok) break;
      req.cursor = rep->cursor;
    }
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_PagedHistoryRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// Google Benchmark calls a benchmark function more than once, so a pane of
// an earlier call is dropped before its name is used again.
bool tmuxPane(const std::string& name, int cols, int rows, const std::string& cmd) {
  // The result is ignored, since on the first call there is no such session to kill.
  bench::runQuiet({"tmux", "-L", g_tmux, "kill-session", "-t", name});
  return bench::runQuiet({"tmux", "-L", g_tmux, "-f", "/dev/null", "new-session", "-d", "-s", name, "-x",
                          std::to_string(cols), "-y", std::to_string(rows), cmd}) == 0;
}

void BM_TmuxCaptureFullHistory(benchmark::State& state) {
  // This session brings the server up so that set-option has one to talk to. tmux applies
  // history-limit to panes made afterwards, so the option has to be set before "hist" is created.
  bench::runQuiet({"tmux", "-L", g_tmux, "-f", "/dev/null", "new-session", "-d", "-s", "init", "sleep 100000"});
  bench::runQuiet({"tmux", "-L", g_tmux, "set-option", "-g", "history-limit", "200000"});
  if (!tmuxPane("hist", 80, 24, "seq 1 100000; exec sleep 100000")) {
    state.SkipWithError("tmux failed");
    return;
  }
  // Let the pane take in all of its output.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    if (bench::runQuiet({"tmux", "-L", g_tmux, "capture-pane", "-p", "-S", "-", "-E", "-", "-t", "hist"}) != 0) {
      state.SkipWithError("tmux failed");
      break;
    }
  }
}
BENCHMARK(BM_TmuxCaptureFullHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EndpointViewportRead(benchmark::State& state) {
  const std::string dod = g_dir + "/dod";
  ::mkdir(dod.c_str(), 0700);
  auto root = snapshot_storage::provision(g_dir, dod, "/nonexistent-bench-ns");
  if (!root) {
    state.SkipWithError("provisioning failed");
    return;
  }
  snapshot_server::Server server;
  if (!server.init(dod, *root, "b1")) {
    state.SkipWithError("endpoint failed");
    return;
  }
  auto t = makeTerm(400, 200, 1000);
  std::string fill;
  // Fills the screen exactly. Rows are 399 characters in 400 columns, so none wraps, and the last
  // has no line ending, so nothing scrolls. Row 9 gets colour 31 and starts with 'j'.
  for (int r = 0; r < 200; ++r) {
    fill += "\x1b[3" + std::to_string(r % 8) + "m";
    for (int c = 0; c < 399; ++c) fill += static_cast<char>('a' + (r + c) % 26);
    if (r < 199) fill += "\r\n";
  }
  feed(*t, fill);
  const std::string path = server.listener()->path;
  auto req = snapshot::encodeRequest({});
  std::vector<char> buf(1 << 21);
  for (auto _ : state) {
    server.screenChanged();  // render every time, as after new output
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // A Unix stream connect succeeds once it is queued on the listener, before any accept, so this
    // thread can connect first and serve the connection itself below.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    (void)!::send(fd, req.data(), req.size(), 0);
    std::size_t got = 0;
    std::size_t want = 0;
    // Server and client take turns on one thread: the server's upkeep and rendering run, then a
    // read that must not block, or the server would never get to send the rest. When nothing has
    // arrived the loop simply goes round again.
    while (want == 0 || got < want) {
      server.maintain(true);
      for (auto& s : server.listener()->connections)
        if (s && s->ready_since_ns) {
          snapshot_server::ProductionPermit p;
          server.produce(*t, s->fd.handle(), p);
        }
      server.maintain(false);
      ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
      if (n > 0) got += static_cast<std::size_t>(n);
      if (n == 0) break;
      // The length is a 32-bit value at byte 1 of an 8-byte header, so it is read once 8 bytes are
      // in; a length of 1,000 makes want 1,008. memcpy is used because that offset is unaligned.
      if (want == 0 && got >= 8) {
        std::uint32_t len;
        std::memcpy(&len, buf.data() + 1, 4);
        want = 8 + len;
      }
    }
    ::close(fd);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_EndpointViewportRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TmuxCaptureScreen(benchmark::State& state) {
  // Draws a screen of the same shape as the endpoint test: 200 coloured rows, the number
  // zero-padded to 399 digits. i is raised before the newline test, so the last row gets none and
  // the screen does not scroll.
  std::string script = "i=0; while [ $i -lt 200 ]; do printf '\\033[3%dm%0399d' $((i % 8)) $i; i=$((i+1)); "
                       "[ $i -lt 200 ] && printf '\\n'; done; exec sleep 100000";
  if (!tmuxPane("view", 400, 200, script)) {
    state.SkipWithError("tmux failed");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto _ : state) {
    if (bench::runQuiet({"tmux", "-L", g_tmux, "capture-pane", "-p", "-e", "-t", "view"}) != 0) {
      state.SkipWithError("tmux failed");
      break;
    }
  }
}
BENCHMARK(BM_TmuxCaptureScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by the bare function name, without the suffix UseRealTime adds to the printed name.
    // Failed runs are left out, so their ratio is not printed. The value is in the benchmark's own
    // unit, milliseconds for those here.
    for (const auto& r : runs)
      if (!r.error_occurred) seconds_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints nothing when either side was filtered out, failed or took 0. With 10 ms against 40 ms
  // it prints 0.25, so below 1 kel is faster.
  void ratio(const char* what, const std::string& ours, const std::string& peer) {
    auto a = seconds_.find(ours), b = seconds_.find(peer);
    if (a == seconds_.end() || b == seconds_.end() || b->second == 0) return;
    std::printf("%s: kel %.3f ms vs tmux %.3f ms -> ratio kel/tmux %.2f\n", what, a->second, b->second,
                a->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace
}  // namespace kel

int main(int argc, char** argv) {
  kel::bench::Scratch scratch("kel-bench-live");
  if (!scratch.ok()) return 1;
  kel::g_dir = scratch.dir;
  kel::g_tmux = scratch.tmux_socket;
  benchmark::Initialize(&argc, argv);
  kel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the benchmark functions exactly, or the lookup finds nothing and the line
  // is silently dropped.
  reporter.ratio("full paged history read (100,000 rows)", "BM_PagedHistoryRead", "BM_TmuxCaptureFullHistory");
  reporter.ratio("viewport read (200x400)", "BM_EndpointViewportRead", "BM_TmuxCaptureScreen");
  benchmark::Shutdown();
  return 0;
}
