// The log sink under load: 8 threads logging info lines into /dev/null.
//
// Reports lines per second for the sink and, side by side in the same run,
// for a peer that writes the same line with stdio (fprintf to stderr, whose
// FILE lock keeps lines whole), and their ratio. Before timing it checks the
// two properties the sink promises: no heap allocation per line (every
// operator new of the logging threads is counted) and no interleaved lines
// (8 threads write into a file that is then parsed line by line). Either
// failure makes the run exit non-zero.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"

// The counting operator new below hands out malloc'd memory, which the
// matching deletes free: gcc cannot see that they pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local std::uint64_t t_allocations = 0;
}

void* operator new(std::size_t n) {
  ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kel::log_sink::Level;
constexpr int kThreads = 8;
constexpr auto kLog = kel::log::scoped("rpc");
const char kPayload[] = "connection accepted peer=4242 method=shell_resolve budget_ms=60000";

void sinkLine(int thread, std::uint64_t i) { kLog.info("t={} i={} {}", thread, i, kPayload); }

void peerLine(int thread, std::uint64_t i) {
  char ts[32];
  kel::log_sink::TimestampBuffer buf;
  auto t = kel::log_sink::formatUtcTimestamp(kel::io_ctx::systemClock().wallMs(), buf);
  std::snprintf(ts, sizeof ts, "%.*s", static_cast<int>(t.size()), t.data());
  std::fprintf(stderr, "info (rpc): %s t=%d i=%llu %s\n", ts, thread,
               static_cast<unsigned long long>(i), kPayload);
}

// Points descriptor 2 at `path` for the life of the object.
class StderrTo {
 public:
  explicit StderrTo(const char* path, int flags) {
    saved_ = ::dup(2);
    fd_ = ::open(path, flags, 0600);
    (void)kel::log_sink::redirectStderr(fd_, Level::debug);
  }
  ~StderrTo() {
    std::fflush(stderr);
    (void)kel::log_sink::redirectStderr(saved_, Level::warn);
    ::close(fd_);
    ::close(saved_);
  }

 private:
  int saved_ = -1, fd_ = -1;
};

template <class Line>
double linesPerSecond(Line line, std::uint64_t per_thread) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      for (std::uint64_t i = 0; i < per_thread; ++i) line(t, i);
    });
  }
  while (ready.load() < kThreads) {
  }
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : threads) th.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(per_thread * kThreads) / took.count();
}

// 8 threads into a file: counts allocations on the logging threads and
// checks every line is whole. Returns false on either failure.
bool checkAllocationsAndInterleaving() {
  char path[] = "/tmp/kel-bench-log-XXXXXX";
  int tmp = ::mkstemp(path);
  ::close(tmp);
  constexpr int kLines = 20000;
  std::atomic<std::uint64_t> allocations{0};
  {
    StderrTo to(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        sinkLine(t, 0);  // first-use costs (thread-local setup) are not per line
        std::uint64_t before = t_allocations;
        for (int i = 1; i <= kLines; ++i) sinkLine(t, static_cast<std::uint64_t>(i));
        allocations.fetch_add(t_allocations - before);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(path);
  std::string line;
  std::size_t count = 0, broken = 0;
  const std::string tail = std::string(" ") + kPayload;
  while (std::getline(in, line)) {
    ++count;
    bool ok = line.rfind("info (rpc): ", 0) == 0 && line.size() > tail.size() &&
              line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
              line.find("info (rpc): ", 1) == std::string::npos;
    broken += !ok;
  }
  ::unlink(path);
  std::size_t want = static_cast<std::size_t>(kThreads) * (kLines + 1);
  std::printf("log_sink check: %zu lines (want %zu), %zu interleaved, %llu heap allocations in %d lines\n",
              count, want, broken, static_cast<unsigned long long>(allocations.load()),
              kThreads * kLines);
  return count == want && broken == 0 && allocations.load() == 0;
}

void BM_LogSinkDevNull(benchmark::State& state) {
  static StderrTo* to = nullptr;
  if (state.thread_index() == 0) to = new StderrTo("/dev/null", O_WRONLY | O_CLOEXEC);
  std::uint64_t i = 0;
  std::uint64_t before = t_allocations;
  for (auto _ : state) sinkLine(state.thread_index(), i++);
  state.counters["allocs_per_line"] = benchmark::Counter(
      static_cast<double>(t_allocations - before) / static_cast<double>(i ? i : 1),
      benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  if (state.thread_index() == 0) {
    delete to;
    to = nullptr;
  }
}
BENCHMARK(BM_LogSinkDevNull)->Threads(kThreads)->UseRealTime();

void BM_StdioPeerDevNull(benchmark::State& state) {
  static StderrTo* to = nullptr;
  if (state.thread_index() == 0) to = new StderrTo("/dev/null", O_WRONLY | O_CLOEXEC);
  std::uint64_t i = 0;
  for (auto _ : state) peerLine(state.thread_index(), i++);
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  if (state.thread_index() == 0) {
    delete to;
    to = nullptr;
  }
}
BENCHMARK(BM_StdioPeerDevNull)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel::io_ctx::ensureInit();
  bool ok = checkAllocationsAndInterleaving();

  // Side by side, alternating, best of three rounds each.
  constexpr std::uint64_t kPerThread = 100000;
  double sink = 0, peer = 0;
  {
    StderrTo to("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int round = 0; round < 3; ++round) {
      sink = std::max(sink, linesPerSecond(sinkLine, kPerThread));
      peer = std::max(peer, linesPerSecond(peerLine, kPerThread));
    }
  }
  std::printf("log_sink: %.0f lines/s from %d threads into /dev/null\n", sink, kThreads);
  std::printf("stdio peer (fprintf): %.0f lines/s\n", peer);
  std::printf("ratio sink/peer: %.2f\n", peer > 0 ? sink / peer : 0.0);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
