// What one persist holds up the session host's loop thread for, with a full
// 10 MB scrollback at 80x24 and output scrolling between persists: the freeze
// taken whole in one turn (page copies into fresh memory, the road the host
// took before) against the persist pipeline as the loop drives it (the
// freeze spread over turns, page copies into blocks the worker handed back).
// For each road: the longest single hold of the loop and the loop's total per
// persist, in CPU time of the loop's thread, p50 and max over the rounds.
// The worker encodes and publishes into a temporary state directory in both
// roads. Options: --rounds N (40).
//
// Figures of 18 Dec 2026, release build, 15 cores shared with other builds
// (load average 21-40), 40 rounds, CPU time of the loop's thread:
//   whole freeze in one turn   longest hold p50 6.44 / 7.58 ms (two runs)
//   pipeline, sliced + pooled  longest hold p50 0.37 / 0.49 ms, max ~1 ms
//                              (the first persist, before the pool has
//                              blocks); loop total per persist 2.7 / 3.5 ms
//   ratio longest hold 0.06. Of the whole freeze's cost, about two thirds
//   were page faults of fresh copies (a copy into written blocks runs at
//   ~4 GB/s here, into fresh memory at ~1.1 GB/s).
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_pty.h"
#include "datastruct/allocator.h"
#include "session_host/persist_worker.h"
#include "session_host/resurrect_seed.h"
#include "terminal/protocols/stream_terminal.h"

namespace {

using namespace kel;
namespace rs = resurrect_seed;

// Time on this thread's CPU (user and system, page faults included): the
// machine's other load preempts the thread for milliseconds at a time, and
// that is not what persisting costs the loop.
struct ThreadClock {
  static double nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};
double msSince(double t0) { return ThreadClock::nowMs() - t0; }

struct Lines {
  terminal::Terminal& t;
  int next = 0;
  void feed(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += fmt::format("{:08} the quick brown fox jumps over the lazy dog {}\r\n", next++, i);
    terminal::stream::Options so;
    so.allocator = &datastruct::heapAllocator();
    terminal::stream_terminal::TerminalStream s(so, t);
    s.nextSlice(out);
  }
};

struct Figures {
  std::vector<double> longest, total;
  void print(const char* name) const {
    fmt::print("{:<28} longest hold p50 {:.2f} ms, max {:.2f} ms; loop total per persist p50 {:.2f} ms ({} persists)\n",
               name, bench::percentile(longest, 0.5), *std::max_element(longest.begin(), longest.end()),
               bench::percentile(total, 0.5), longest.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[++i]);
  char tmpl[] = "/tmp/kel-bench-persist-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  auto made = terminal::Terminal::init(rs::standardOptions(80, 24));
  if (!made) return 1;
  terminal::Terminal& t = **made;
  Lines out{t};
  out.feed(20000);  // past the scrollback limit: every persist rewrites the log
  fmt::print("history pages {}, {} bytes of page memory\n", rs::ps::countHistoryPages(t.screen()),
             rs::ps::countHistoryPages(t.screen()) * terminal::PageList::std_size);

  Figures whole, piped;
  for (int r = 0; r < rounds; ++r) {
    // The road of one turn: freeze everything, hand it to a thread that
    // encodes, publishes and frees it.
    {
      out.feed(3000);
      rs::CaptureState state;
      const double t0 = ThreadClock::nowMs();
      auto frozen = rs::freezeCapture(t, state);
      const double held = msSince(t0);
      if (!frozen) return 1;
      std::thread worker([f = std::move(*frozen), &dir]() mutable {
        auto e = rs::encodeFrozen(f);
        if (auto* p = std::get_if<rs::PreparedCapture>(&e)) (void)rs::publishPrepared(*p, dir + "/whole");
      });
      worker.join();
      whole.longest.push_back(held);
      whole.total.push_back(held);
    }
    // The pipeline as the loop drives it, output arriving between turns.
    {
      static rs::CaptureState state;
      static persist_worker::Pipeline p;
      out.feed(3000);
      p.markDirty();
      double longest = 0, total = 0;
      double t0 = ThreadClock::nowMs();
      auto tick = p.tick(t, state, dir + "/piped", 0);
      double held = msSince(t0);
      longest = std::max(longest, held);
      total += held;
      if (tick.kind != persist_worker::Tick::Kind::submitted) return 1;
      while (p.freezing()) {
        out.feed(60);  // a turn's worth of a flood
        t0 = ThreadClock::nowMs();
        if (p.advance(t, state, 0)) return 1;
        held = msSince(t0);
        longest = std::max(longest, held);
        total += held;
      }
      pollfd pf{p.completionFd(), POLLIN, 0};
      if (::poll(&pf, 1, 30000) != 1) return 1;
      t0 = ThreadClock::nowMs();
      auto a = p.complete(t, state, 0);
      held = msSince(t0);
      if (!a || !a->outcome) return 1;
      longest = std::max(longest, held);
      total += held;
      piped.longest.push_back(longest);
      piped.total.push_back(total);
    }
  }
  whole.print("whole freeze in one turn");
  piped.print("pipeline, sliced + pooled");
  fmt::print("ratio longest hold p50 pipeline/whole {:.2f}\n",
             bench::percentile(piped.longest, 0.5) / bench::percentile(whole.longest, 0.5));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
