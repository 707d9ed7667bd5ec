// keld-state.json of about 1 MiB with thousands of slots: decoding it into a
// state (parse, every slot rule, the replay and operation checks) and writing
// it back (without fsync). Goals: decode under 30 ms, write under 10 ms. The
// peer is nlohmann-json parsing and dumping the same bytes into its own tree,
// with none of the document's checks, timed side by side in this run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "state/session_state.h"

namespace {

using namespace kel::session_state;

// Slots are added until the document reaches 1 MiB (about 2,500 of them).
SessionState bigState() {
  SessionState s;
  std::size_t bytes = 0;
  for (int i = 1; bytes < (1u << 20); ++i) {
    ShellSlot slot;
    slot.handle = "s" + std::to_string(i);
    slot.backing_id = slot.handle + ".g" + std::to_string(i);
    slot.creation_epoch = "b3c6f0d2:1700000000";
    slot.cwd = "/home/user/project-" + std::to_string(i);
    slot.reserved_at_ms = 1700000000000 + i;
    slot.lineage_root_generation = static_cast<std::uint64_t>(i);
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    slot.create_request_id = id;
    slot.create_origin_digest = std::string(64, 'c');
    slot.materialized = true;
    std::string one;
    (void)writeShellSlot(one, slot);
    bytes += one.size() + 1;
    s.shell_slots.push_back(std::move(slot));
  }
  s.next_shell_durable_id = s.next_shell_backing_generation = s.shell_slots.size() + 1;
  return s;
}

const std::string& document() {
  static const std::string doc = *serializeDaemonDoc(bigState());
  return doc;
}

void BM_Decode(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto s = parseStateForPurpose(doc, ParseDiagnostics::quiet, StateReadPurpose::projection);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Write(benchmark::State& state) {
  const auto s = bigState();
  for (auto _ : state) {
    auto bytes = serializeDaemonDoc(s);
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

template <class F>
double bestMs(F&& f) {
  double best = 1e9;
  for (int round = 0; round < 10; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> dt = std::chrono::steady_clock::now() - t0;
    best = std::min(best, dt.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& doc = document();
  const auto s = bigState();
  const double decode = bestMs([&] {
    auto r = parseStateForPurpose(doc, ParseDiagnostics::quiet, StateReadPurpose::projection);
    benchmark::DoNotOptimize(r);
  });
  const double peer_decode = bestMs([&] {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  });
  const double write = bestMs([&] {
    auto b = serializeDaemonDoc(s);
    benchmark::DoNotOptimize(b);
  });
  const auto tree = nlohmann::json::parse(doc);
  const double peer_write = bestMs([&] {
    auto b = tree.dump();
    benchmark::DoNotOptimize(b);
  });
  fmt::print("\nkeld-state.json of {} bytes, {} slots, best of 10:\n", doc.size(), s.shell_slots.size());
  fmt::print("  decode: kel {:.2f} ms (goal 30)   nlohmann parse {:.2f} ms   ratio kel/peer {:.2f}\n", decode,
             peer_decode, decode / peer_decode);
  fmt::print("  write:  kel {:.2f} ms (goal 10)   nlohmann dump  {:.2f} ms   ratio kel/peer {:.2f}\n", write,
             peer_write, write / peer_write);
  return 0;
}
