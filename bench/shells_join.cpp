// The daemon's shells join over synthetic homes of 1,000 and 10,000
// backings: every backing has a materialized slot and a socket, every tenth
// an attention envelope, every hundredth a completed removal and a close
// intent. The join scans each source once per id, so it grows with the
// square of the backings (goals: under 50 ms and under 2 s). The peer is the
// same number of lookups through a hash set of the ids, the least a join of
// these sources could cost, timed in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/shells_join.h"

namespace {

using namespace kel;

struct Home {
  session_state::SessionState state;
  shells_join::Inputs inputs;
  explicit Home(int n) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "s" + std::to_string(i) + ".g1";
      session_state::ShellSlot slot;
      slot.handle = "s" + std::to_string(i);
      slot.backing_id = id;
      slot.materialized = true;
      state.shell_slots.push_back(slot);
      inputs.sockets.push_back(id);
      if (i % 10 == 0) inputs.attention.push_back({id, "working"});
      if (i % 100 == 0) {
        session_state::DestructiveOperation op;
        op.id = "op" + std::to_string(i);
        op.backing_id = "s" + std::to_string(i) + ".g0";
        op.phase = session_state::DestructiveOperationPhase::completed;
        op.outcome = session_state::DestructiveOperationOutcome::removed;
        state.destructive_operations.push_back(op);
        inputs.close_intents.push_back(op.backing_id);
      }
    }
    inputs.state = &state;
  }
};

void BM_ShellsJoinBuild(benchmark::State& st) {
  Home home(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto report = shells_join::build(home.inputs, std::nullopt);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_ShellsJoinBuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PeerHashedLookups(benchmark::State& st) {
  Home home(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    std::unordered_set<std::string> sockets(home.inputs.sockets.begin(), home.inputs.sockets.end());
    std::size_t hits = 0;
    for (const auto& slot : home.state.shell_slots) hits += sockets.count(slot.backing_id);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_PeerHashedLookups)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
