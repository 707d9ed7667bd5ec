// Durable appends of the lifecycle journals beside SQLite one-row commits
// (WAL, synchronous=FULL) on the same file system, plus the cached journal
// state and a replay near the end of a 64 MiB events journal.
//
//   kel_bench_lifecycle_journal [scratch dir, default /tmp]
//
// Prints p50 and p99 per commit for each, the SQLite figure and the ratio.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sqlite_peer.h"
#include "state/epoch.h"
#include "state/watch.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

// Sorts its own copy of the samples and picks by index, without interpolation: 200 samples give
// v[100] and v[198], 40 give v[20] and v[39]. An empty list returns zeros before anything is
// indexed.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Calls f with 0 to n-1 and times the calls one by one. Whatever f does counts, building its
// strings included; the clock is read before push_back runs, so growth of the vector does not.
template <class F>
Figures timeEach(int n, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto a = Clock::now();
    f(i);
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  return figures(std::move(t));
}

// The ratio is our median over SQLite's, so below 1 the journal is faster. A peer median of 0 is
// raised to 0.001 us to keep the division finite.
void row(const char* what, Figures ours, Figures peer, bool have_peer) {
  if (have_peer) {
    std::printf("%-34s p50 %9.1f us  p99 %9.1f us | sqlite3 p50 %9.1f us  p99 %9.1f us | ratio p50 %.2f\n", what,
                ours.p50_us, ours.p99_us, peer.p50_us, peer.p99_us, ours.p50_us / std::max(peer.p50_us, 0.001));
  } else {
    std::printf("%-34s p50 %9.1f us  p99 %9.1f us | sqlite3 library not built in\n", what, ours.p50_us,
                ours.p99_us);
  }
}

std::string mkhome(const std::string& base, const char* name) {
  std::string h = base + "/" + name;
  std::filesystem::create_directories(h);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scratch_root = argc > 1 ? argv[1] : "/tmp";
  std::string tmpl = scratch_root + "/kel-bench-journal-XXXXXX";
  // mkdtemp fills in the X's inside tmpl itself, so base is copied after the call.
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string base = tmpl;
  constexpr int kCommits = 200;
  using namespace kel;

  Figures peer{};
  bool have_peer = false;
  {
    // The peer runs once, and its figures are reused in the rows below. If the database does not
    // open, have_peer stays false and the rows print without a ratio.
    bench::SqliteOneRowCommits sqlite;
    if (sqlite.open(base + "/peer.db")) {
      peer = timeEach(kCommits, [&](int i) { sqlite.commit(i); });
      have_peer = true;
    }
  }

  {
    std::string home = mkhome(base, "deaths");
    std::string sock = home + "/dod";
    auto ours = timeEach(kCommits, [&](int i) {
      (void)watch::appendLifecycleToJournalWithDurability(
          sock, watch::ShellDied{"s" + std::to_string(i) + ".g1", {}, 1700000000000, std::nullopt});
    });
    row("deaths journal append", ours, peer, have_peer);
  }
  // Times are per append call, not per record: the second row sets 256 records against one SQLite
  // row.
  for (std::size_t batch : {std::size_t{1}, std::size_t{256}}) {
    std::string home = mkhome(base, batch == 1 ? "events1" : "events256");
    std::string w = *epoch::ensureWatchDir(home);
    std::string journal = w + "/events.jsonl";
    // Runs on across calls so that the records are numbered without gaps: with batches of 256 the
    // second call starts at 257.
    std::uint64_t next = 1;
    // Taken before the clock starts and held through the timed calls, so locking is not in the
    // figures.
    auto lock = epoch::JournalLock::take(w, true);
    auto ours = timeEach(batch == 1 ? kCommits : 40, [&](int) {
      std::vector<epoch::PendingJournalRecord> recs;
      for (std::size_t k = 0; k < batch; ++k, ++next)
        recs.push_back({next, epoch::encodeEpochChangedEvent("a~b", "c~d", 1)});
      (void)epoch::appendJournalRecordsLocked(journal, w + "/events.cursor", recs);
    });
    row(batch == 1 ? "events batch of 1" : "events batch of 256", ours, peer, have_peer);
  }
  {
    // A 64 MiB journal spread over ledger-free segments and the active file.
    std::string home = mkhome(base, "big");
    std::string w = *epoch::ensureWatchDir(home);
    std::string text;
    std::uint64_t c = 1;
    std::string obj = *epoch::encodeShellCreatedEvent({"s1.g1", 1, "/tmp", std::string(400, 'x'), 1, 0}, 1, {});
    while (text.size() < (8u << 20)) text += epoch::journalLine(c++, obj);
    // The older 56 MiB go to the ledger and the newest 8 MiB, less 4,096 bytes, to the active
    // file. c runs on from one to the other, so the numbers keep rising across both.
    std::string ledger;
    while (ledger.size() < (56u << 20)) ledger += epoch::journalLine(c++, obj);
    std::FILE* f = std::fopen((w + "/events.ledger.jsonl").c_str(), "w");
    std::fwrite(ledger.data(), 1, ledger.size(), f);
    std::fclose(f);
    std::string active;
    std::uint64_t first_active = c;
    while (active.size() < (8u << 20) - 4096) active += epoch::journalLine(c++, obj);
    f = std::fopen((w + "/events.jsonl").c_str(), "w");
    std::fwrite(active.data(), 1, active.size(), f);
    std::fclose(f);
    (void)first_active;
    std::string journal = w + "/events.jsonl";
    (void)epoch::cachedJournalState(journal);
    // The untimed call above bears the cost of the first call, so these samples show repeat calls.
    auto steady = timeEach(2000, [&](int) { (void)epoch::cachedJournalState(journal); });
    std::printf("%-34s p50 %9.2f us  p99 %9.2f us (goal under 20 us)\n", "cachedJournalState, 64 MiB", steady.p50_us,
                steady.p99_us);
    // c is the next unused number, so c - 1 is the last record. With c = 1001, from is 744, and
    // resuming after it leaves 745 to 1000, just the 256 asked for.
    std::uint64_t from = c - 1 - 256;
    (void)epoch::loadJournalReplaySinceLimit(home, {epoch::ReplayFrom::Kind::resume_after, from}, 256, {});
    auto replay = timeEach(50, [&](int) {
      (void)epoch::loadJournalReplaySinceLimit(home, {epoch::ReplayFrom::Kind::resume_after, from}, 256, {});
    });
    std::printf("%-34s p50 %9.1f us  p99 %9.1f us (goal under 5000 us)\n", "replay 256 near the end", replay.p50_us,
                replay.p99_us);
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
