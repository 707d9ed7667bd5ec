// CRC-32C throughput: the SSE4.2 instruction against the table-driven
// software routine, on the record sizes snapshots produce (a small header
// record, a page, a large ready stream). After the Google Benchmark table the
// two back ends are timed side by side on the same buffer and the ratio printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "simd/crc32c.h"

namespace {

std::vector<std::uint8_t> data(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

void BM_Hardware(benchmark::State& state) {
  if (!kel::crc32c::hardwareAvailable()) {
    state.SkipWithError("no SSE4.2 on this processor");
    return;
  }
  const auto buf = data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kel::crc32c::updateHardware(~0u, buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Software(benchmark::State& state) {
  const auto buf = data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kel::crc32c::Software::update(~0u, buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Hardware)->Arg(64)->Arg(4096)->Arg(65536)->Arg(16 << 20);
BENCHMARK(BM_Software)->Arg(64)->Arg(4096)->Arg(65536)->Arg(16 << 20);

template <class F>
double bestGiBps(const std::vector<std::uint8_t>& buf, F&& f) {
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f(buf));
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::max(best, static_cast<double>(buf.size()) / dt.count() / (1 << 30));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto buf = data(64 << 20);
  const double sw = bestGiBps(buf, [](const auto& b) { return kel::crc32c::Software::update(~0u, b); });
  fmt::print("\nside by side, 64 MiB, best of 5:\n  software (slicing-by-16, 3 stripes): {:.2f} GiB/s\n", sw);
  if (kel::crc32c::hardwareAvailable()) {
    const double hw = bestGiBps(buf, [](const auto& b) { return kel::crc32c::updateHardware(~0u, b); });
    fmt::print("  hardware (sse4.2, 3 streams):        {:.2f} GiB/s\n  ratio hardware/software: {:.2f}\n",
               hw, hw / sw);
  }
  return 0;
}
