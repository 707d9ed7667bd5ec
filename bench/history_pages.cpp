// The session host's side of `kel history --all`: every page of a whole
// scrollback read through Record::handleHistoryPage, in process, on an 80x24
// terminal that kept `seq 1 100000` (about 14,000 rows: the host's 10 MB
// budget), plain and VT. "resident" reads pages that are in memory;
// "compressed" compresses the cold pages before each read, as an idle host
// has them. Beside them the same rows as one flat buffer of cell words
// scanned once (the memory floor of reading every cell).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <vector>

#include "session_host/history_page.h"
#include "session_host/host_record.h"
#include "session_host/resurrect_seed.h"
#include "terminal/model/screen.h"
#include "terminal/model/screen_set.h"
#include "terminal/protocols/stream_terminal.h"

namespace {

using namespace kel;

std::unique_ptr<terminal::Terminal> makeTerminal() {
  auto t = terminal::Terminal::init(resurrect_seed::standardOptions(80, 24));
  if (!t) std::abort();
  terminal::stream_terminal::TerminalStream s(terminal::stream::Options{}, **t);
  std::string text;
  for (int i = 1; i <= 100000; ++i) text += fmt::format("{}\r\n", i);
  s.nextSlice(text);
  return std::move(*t);
}

struct Host {
  cfg::Cfg cfg;
  host_record::Record d{cfg, "s1.g1"};
  std::unique_ptr<terminal::Terminal> term = makeTerminal();
  host_record::Client& client() {
    if (d.clients.empty()) d.clients.push_back(std::make_unique<host_record::Client>(-1));
    return *d.clients.back();
  }
};

Host& host() {
  static Host h;
  return h;
}

// One whole read: the bytes of all page bodies.
std::size_t readAll(history_page::Format format) {
  Host& h = host();
  auto& c = h.client();
  history_page::Request req;
  req.include_active = true;
  req.format = format;
  std::size_t bytes = 0;
  for (;;) {
    auto wire = req.encode();
    if (!h.d.handleHistoryPage(c, *h.term, {wire.data(), wire.size()})) std::abort();
    const std::string_view buf = c.write_buf.view();
    std::uint32_t len;
    std::memcpy(&len, buf.data() + 1, 4);
    auto rep = history_page::decodeReply(buf.substr(8, len), req);
    if (!rep) std::abort();
    bytes += rep->body.size();
    const auto status = rep->status;
    const auto cursor = rep->cursor;
    c.write_buf.clear();
    c.history_tail_queued_len = 0;
    c.history_reservation = {};
    if (status != history_page::Status::ok) break;
    req.cursor = cursor;
  }
  return bytes;
}

void compressCold() {
  auto* primary = host().term->screens.get(terminal::ScreenSet::Key::primary);
  while (primary->pages.compressColdPages(64) > 0) {
  }
}

void BM_Resident(benchmark::State& state) {
  const auto format = static_cast<history_page::Format>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = readAll(format);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Resident)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Compressed(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    compressCold();
    state.ResumeTiming();
    benchmark::DoNotOptimize(readAll(history_page::Format::plain));
  }
}
BENCHMARK(BM_Compressed)->Unit(benchmark::kMillisecond);

// The same number of 80-cell rows in one flat array, each scanned for its
// last non-zero cell: what reading every cell costs at the least.
void BM_CellFloor(benchmark::State& state) {
  std::vector<std::uint64_t> cells(14000 * 80);
  for (std::size_t r = 0; r < 14000; ++r) cells[r * 80] = 0x31 << 2;
  for (auto _ : state) {
    std::size_t used = 0;
    for (std::size_t r = 0; r < 14000; ++r) {
      std::size_t end = 80;
      while (end > 0 && cells[r * 80 + end - 1] == 0) --end;
      used += end;
    }
    benchmark::DoNotOptimize(used);
  }
}
BENCHMARK(BM_CellFloor)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
