// The native packet decoder on 64 KiB output packets, the shape a screen
// replay or a burst of shell output takes on its way to the desktop app
// (goal: above 1 GB/s). The peer measured side by side in the same run is a
// plain copy of the same bytes through the same reads (the least any reader
// of the stream must do), so the ratio says what framing and validation cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/native_channel.h"
#include "app/native_protocol.h"

namespace {

namespace np = kel::native_protocol;
namespace nc = kel::native_channel;

// 256 output packets of the largest size, back to back.
std::vector<std::uint8_t> stream() {
  std::vector<std::uint8_t> bytes(np::kFragmentMax);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  std::vector<std::uint8_t> packet(nc::kPacketMax);
  auto whole = np::encodePacket(packet, {nc::Kind::output, np::Output{np::Scope::live, 1, 0, bytes}});
  packet.resize(whole->size());
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 256; ++i) out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::size_t decodeAll(nc::Decoder& d, const std::vector<std::uint8_t>& s, std::size_t read_size) {
  static std::array<np::Operation, np::kMaxOperations> ops;
  std::size_t bytes = 0;
  for (std::size_t off = 0; off < s.size(); off += read_size) {
    std::span<const std::uint8_t> part(s.data() + off, std::min(read_size, s.size() - off));
    while (!part.empty()) {
      auto step = d.next(part);
      part = part.subspan(step->consumed);
      if (step->record) {
        auto p = np::decodePayload(*step->record, ops);
        bytes += std::get<np::Output>(p->body).bytes.size();
      }
    }
  }
  return bytes;
}

std::size_t copyAll(std::vector<std::uint8_t>& sink, const std::vector<std::uint8_t>& s, std::size_t read_size) {
  std::size_t at = 0;
  for (std::size_t off = 0; off < s.size(); off += read_size) {
    const std::size_t n = std::min(read_size, s.size() - off);
    if (at + n > sink.size()) at = 0;
    std::memcpy(sink.data() + at, s.data() + off, n);
    at += n;
  }
  return at;
}

void BM_DecodeOutputPackets(benchmark::State& state) {
  const auto s = stream();
  auto d = std::make_unique<nc::Decoder>(nc::Direction::to_client);
  for (auto _ : state) benchmark::DoNotOptimize(decodeAll(*d, s, static_cast<std::size_t>(state.range(0))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_DecodeOutputPackets)->Arg(4096)->Arg(65536);

template <class F>
double bestGBps(std::size_t n, F&& f) {
  double best = 0;
  for (int round = 0; round < 7; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    best = std::max(best, static_cast<double>(n) / dt.count() / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto s = stream();
  auto d = std::make_unique<nc::Decoder>(nc::Direction::to_client);
  std::vector<std::uint8_t> sink(nc::kPacketMax * 4);
  for (std::size_t read : {std::size_t{4096}, std::size_t{65536}}) {
    const double ours = bestGBps(s.size(), [&] { return decodeAll(*d, s, read); });
    const double peer = bestGBps(s.size(), [&] { return copyAll(sink, s, read); });
    fmt::print("native decoder, 64 KiB output packets, reads of {} B: {:.2f} GB/s; plain copy {:.2f} GB/s; "
               "ratio {:.2f} (goal > 1 GB/s)\n",
               read, ours, peer, ours / peer);
  }
  return 0;
}
