// The birth ledger as it fills: an append, and a reader's look-up of one
// backing's roots, on ledgers of 100 to 16,000 roots (a machine that has run
// for a while holds some 13,000).
//
// Append (the goal is under 20 ms at 5,000 roots): each append scans and
// indexes every frame under the lock before it writes one. Printed beside
// the floor measured in the same run, an unindexed append of the same frame
// (open, lock, write at the end, close), and the ratio.
//
// Look-up: what the host-process observation does to find the roots of one
// backing, through the streaming walk (Store::visitRecords, keeping only
// the matches), beside the same look-up through a whole snapshot (the file
// read into memory and every record decoded into a vector, as readers did
// before the streaming walk), and the ratio.
//
// Making room: one append into a ledger whose 16,384 roots are all of
// processes gone, which rewrites the ledger before it appends (rare: once
// per 16,384 births at most), beside an ordinary append at 16,000 roots
// measured in the same run, and the ratio. For the record, no goal.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "state/birth_ledger.h"

namespace {

namespace bl = kel::birth_ledger;
using Clock = std::chrono::steady_clock;

const bl::HomeDigest& benchHome() {
  static const bl::HomeDigest home = bl::homeDigest("/home/bench/.kel");
  return home;
}

// Root i: pids spread over the pid range and start times rising, as a
// machine's births are; every root has a backing of its own.
bl::Root rootFor(std::int32_t i, const std::vector<bl::Identity>& ancestors, std::string& backing) {
  bl::Root r;
  r.identity = {static_cast<std::uint64_t>(100000 + 37 * i), 300 + static_cast<std::int32_t>((i * 7919) % 4000000)};
  backing = fmt::format("s{}.g1", i);
  r.backing = backing;
  r.facts = bl::LinuxFacts{ancestors, true};
  r.role = bl::Role::shell;
  r.home = benchHome();
  return r;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The identities of one backing's shell roots, in ledger order.
bool matches(const bl::Record& record, std::string_view backing) {
  const auto* root = std::get_if<bl::Root>(&record);
  return root && root->role == bl::Role::shell && root->home == benchHome() && root->backing == backing;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kel-bench-ledger-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string account = tmpl;
  auto store = bl::Store::initIn(account);
  if (!store) return 1;
  auto fork = store->prepareFork();
  if (!fork) return 1;
  const std::string log = store->directory + "/ledger.log";
  // Three ancestors, as a host under a client under a daemon records.
  const std::vector<bl::Identity> ancestors = {{11, 50}, {12, 51}, {13, 52}};

  fmt::print("{:>8}  {:>10}  {:>16}  {:>7}  {:>15}  {:>17}  {:>7}\n", "roots", "append ms", "plain append ms",
             "ratio", "look-up ms", "snapshot look-up", "ratio");
  // Fills the ledger directly: header and frames written in one go.
  auto fill = [&](int roots, std::vector<std::uint8_t>& bytes) -> bool {
    bytes.assign(bl::kHeaderBytes, 0);
    (void)bl::encodeHeader(fork->epoch, std::span<std::uint8_t, bl::kHeaderBytes>(bytes.data(), bl::kHeaderBytes));
    std::vector<std::uint8_t> frame(bl::kMaxFrame);
    std::string backing;
    for (int i = 0; i < roots; ++i) {
      auto n = bl::encodeRootFrame(bl::Platform::linux, rootFor(i, ancestors, backing), frame);
      bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(*n));
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    ::close(fd);
    return true;
  };
  double append_at_16000 = 0;
  for (int roots : {100, 5000, 13000, 16000}) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> frame(bl::kMaxFrame);
    std::string backing;
    if (!fill(roots, bytes)) return 1;

    std::vector<double> ours, plain, streamed, snapshotted;
    for (int round = 0; round < 21; ++round) {
      auto rec = rootFor(roots + round, ancestors, backing);
      auto t0 = Clock::now();
      auto r = fork->append(rec);
      ours.push_back(msSince(t0));
      if (!r) {
        fmt::print("append failed: {}\n", kel::errorName(r.error()));
        return 1;
      }
      (void)::truncate(log.c_str(), static_cast<off_t>(bytes.size()));

      auto n = bl::encodeRootFrame(bl::Platform::linux, rec, frame);
      t0 = Clock::now();
      int lock = ::open((store->directory + "/ledger.lock").c_str(), O_RDWR | O_CLOEXEC);
      ::flock(lock, LOCK_EX);
      int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      (void)!::write(out, frame.data(), *n);
      ::close(out);
      ::close(lock);
      plain.push_back(msSince(t0));
      (void)::truncate(log.c_str(), static_cast<off_t>(bytes.size()));

      // A backing somewhere in the ledger; both look-ups must find its root.
      const std::string wanted = fmt::format("s{}.g1", (round * 613) % roots);
      std::vector<bl::Identity> by_walk, by_snapshot;
      t0 = Clock::now();
      auto walked = store->visitRecords([&](const bl::Record& record) {
        if (matches(record, wanted)) by_walk.push_back(std::get<bl::Root>(record).identity);
      });
      streamed.push_back(msSince(t0));
      t0 = Clock::now();
      auto snap = store->snapshot();
      if (snap) {
        for (const auto& record : snap->records) {
          if (matches(record, wanted)) by_snapshot.push_back(std::get<bl::Root>(record).identity);
        }
      }
      snapshotted.push_back(msSince(t0));
      if (!walked || !snap || by_walk.size() != 1 || by_walk != by_snapshot) {
        fmt::print("the look-ups disagree on {}\n", wanted);
        return 1;
      }
    }
    const double a = medianMs(ours), b = medianMs(plain), c = medianMs(streamed), d = medianMs(snapshotted);
    fmt::print("{:>8}  {:>10.3f}  {:>16.3f}  {:>7.1f}  {:>15.3f}  {:>17.3f}  {:>7.2f}\n", roots, a, b, a / b, c, d,
               c / d);
    if (roots == 16000) append_at_16000 = a;
  }

  // A full table of roots gone: each append rewrites the ledger first.
  std::vector<double> making_room;
  for (int round = 0; round < 11; ++round) {
    std::vector<std::uint8_t> bytes;
    if (!fill(static_cast<int>(bl::kMaxRoots), bytes)) return 1;
    std::string backing;
    auto rec = rootFor(static_cast<int>(bl::kMaxRoots) + round, ancestors, backing);
    auto t0 = Clock::now();
    auto r = fork->append(rec);
    making_room.push_back(msSince(t0));
    std::size_t left = 0;
    auto walked = store->visitRecords([&](const bl::Record&) { ++left; });
    if (!r || !walked || left >= bl::kMaxRoots) {
      fmt::print("a full ledger made no room: {}\n", r ? "roots kept" : kel::errorName(r.error()));
      return 1;
    }
  }
  const double room = medianMs(making_room);
  fmt::print("\nappend into a full ledger of roots gone (rewrites it): {:.3f} ms; ordinary append at 16000 roots: "
             "{:.3f} ms; ratio {:.1f}\n",
             room, append_at_16000, room / append_at_16000);
  std::error_code ec;
  std::filesystem::remove_all(account, ec);
  return 0;
}
