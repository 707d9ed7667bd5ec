// Persisted scrollback costs for a 200x50 terminal with 10,000 scrollback
// lines: freezing on the loop thread, encoding and verifying the ready
// stream, encoding the whole history, loading and restoring a published
// generation, and the bytes stored per scrollback row (printed once).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "termio/persisted_scrollback.h"
#include "terminal/protocols/stream_terminal.h"

namespace {

namespace ps = kel::termio::persisted_scrollback;
using kel::terminal::Terminal;

// Measures each stage of saving and restoring scrollback against one shared terminal, which is
// built on first use and then only read. The freeze benchmarks time the copying step alone; the
// encode benchmarks freeze once before their loop, so only encoding is timed. Publishing and
// loading share one temporary directory, whose first generation is written on first use. Setup
// failures in the shared helpers abort the process, since no figure would mean anything after
// them.
constexpr int kHistoryLines = 10'000;

std::unique_ptr<Terminal> makeTerminal() {
  Terminal::Options o;
  o.cols = 200;
  o.rows = 50;
  auto t = Terminal::init(o);
  if (!t) std::abort();
  kel::terminal::stream_terminal::TerminalStream s(kel::terminal::stream::Options{}, **t);
  std::string line;
  for (int i = 0; i < kHistoryLines + 50; ++i) {
    line = fmt::format("\033[3{}m{:06} \033[0mdrwxr-xr-x 2 user group 4096 Jan  1 00:00 some/path/{}/file.txt\r\n",
                       i % 8, i, i);
    s.nextSlice(line);
  }
  // The move is needed because *t is an lvalue unique_ptr inside the result. The stream refers to
  // the Terminal itself, which stays at its heap address.
  return std::move(*t);
}

Terminal& terminal() {
  static auto t = makeTerminal();
  return *t;
}

const kel::terminal::Screen& primary() { return terminal().screen(); }

// Starts at the newest history page and passes the full page count as the limit, so no page is
// left out.
std::vector<ps::FrozenPage> historyPages() {
  auto pages = ps::freezeNewestHistoryPages(ps::newestHistoryPage(primary()), ps::countHistoryPages(primary()));
  if (!pages) std::abort();
  return std::move(*pages);
}

void BM_FreezeReady(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ps::freezeReadyWithLimit(terminal(), ps::kReadyLimit));
}
BENCHMARK(BM_FreezeReady)->Unit(benchmark::kMicrosecond);

void BM_FreezeHistory(benchmark::State& state) {
  // The frozen pages are a temporary, so freeing them is part of the timed iteration.
  for (auto _ : state) benchmark::DoNotOptimize(historyPages());
}
BENCHMARK(BM_FreezeHistory)->Unit(benchmark::kMicrosecond);

void BM_EncodeAndVerifyReady(benchmark::State& state) {
  auto frozen = ps::freezeReadyWithLimit(terminal(), ps::kReadyLimit);
  ps::VerifyFailure f;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = ps::encodeFrozenReady(*frozen, &f);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["ready_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeAndVerifyReady)->Unit(benchmark::kMicrosecond);

void BM_EncodeHistory(benchmark::State& state) {
  const auto pages = historyPages();
  ps::VerifyFailure f;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = ps::encodeFrozenHistoryUpToLimit(pages, ps::kDataCap, &f);
    bytes = r->bytes.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["history_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeHistory)->Unit(benchmark::kMillisecond);

// Figures kept from the single setup publish, so the load benchmark can report storage per row
// without encoding again.
struct Published {
  std::string dir;
  std::size_t history_rows = 0;
  std::size_t history_bytes = 0;
};

const Published& published() {
  static Published p = [] {
    Published out;
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kel-bench-ps-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    out.dir = tmpl;
    ps::VerifyFailure f;
    auto ready = ps::encodeFrozenReady(*ps::freezeReadyWithLimit(terminal(), ps::kReadyLimit), &f);
    auto history = ps::encodeFrozenHistoryUpToLimit(historyPages(), ps::kDataCap, &f);
    ps::Capture c;
    c.manifest.generation = 1;
    c.manifest.cols = terminal().cols;
    c.manifest.rows = terminal().rows;
    // The count comes from the encoder's result, not from the frozen pages, since encoding runs
    // under a size cap.
    c.manifest.history_pages_primary = static_cast<std::uint32_t>(history->pages);
    c.ready = std::move(*ready);
    // Must be read before the next line moves the bytes away.
    out.history_bytes = history->bytes.size();
    c.history_primary = {ps::HistoryWrite::Kind::replace, std::move(history->bytes)};
    ps::PublishProgress progress;
    if (!ps::publishImpl(out.dir, c, progress)) std::abort();
    // Total rows less the visible ones: 10,051 rows with 50 on screen would give 10,001.
    out.history_rows = primary().pages.totalRows() - primary().pages.rows();
    return out;
  }();
  return p;
}

void BM_Publish(benchmark::State& state) {
  ps::VerifyFailure f;
  auto ready = ps::encodeFrozenReady(*ps::freezeReadyWithLimit(terminal(), ps::kReadyLimit), &f);
  auto history = ps::encodeFrozenHistoryUpToLimit(historyPages(), ps::kDataCap, &f);
  // Incremented before use, so the loop starts at generation 11, above the 1 that published()
  // wrote to the same directory.
  std::uint64_t gen = 10;
  for (auto _ : state) {
    ps::Capture c;
    c.manifest.generation = ++gen;
    c.manifest.cols = terminal().cols;
    c.manifest.rows = terminal().rows;
    c.manifest.history_pages_primary = static_cast<std::uint32_t>(history->pages);
    // Copied, not moved, as is the history below: every iteration publishes the same buffers
    // again, so the copies are part of the timing.
    c.ready = *ready;
    c.history_primary = {ps::HistoryWrite::Kind::replace, history->bytes};
    ps::PublishProgress progress;
    if (!ps::publishImpl(published().dir, c, progress)) state.SkipWithError("publish failed");
  }
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond);

void BM_LoadAndRestore(benchmark::State& state) {
  const auto& p = published();
  for (auto _ : state) {
    auto loaded = ps::load(p.dir);
    if (!loaded) {
      state.SkipWithError("load failed");
      // SkipWithError does not leave the loop by itself; without the break, the failed result
      // would be dereferenced below.
      break;
    }
    benchmark::DoNotOptimize(ps::restore(*loaded));
  }
  state.counters["history_rows"] = static_cast<double>(p.history_rows);
  state.counters["bytes_per_row"] =
      static_cast<double>(p.history_bytes) / static_cast<double>(p.history_rows);
}
BENCHMARK(BM_LoadAndRestore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
