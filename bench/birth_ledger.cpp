// Birth-ledger append latency as the ledger fills: 100, 5,000 and 16,000
// roots already recorded (the goal is under 20 ms at 5,000). Each append
// scans and indexes every frame under the lock before it writes one. Printed
// side by side with the floor measured in the same run: an unindexed append
// of the same frame (open, lock, write at the end, close), and the ratio.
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

bl::Root rootFor(std::int32_t i, const std::vector<bl::Identity>& ancestors) {
  bl::Root r;
  r.identity = {static_cast<std::uint64_t>(100000 + i), 1000 + i};
  static const std::string backing = "s12.g345";
  r.backing = backing;
  r.facts = bl::LinuxFacts{ancestors, true};
  r.role = bl::Role::shell;
  r.home = bl::homeDigest("/home/bench/.kel");
  return r;
}

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

  fmt::print("{:>8}  {:>12}  {:>16}  {:>7}\n", "roots", "append ms", "plain append ms", "ratio");
  for (int roots : {100, 5000, 16000}) {
    // Fill the ledger directly: header and frames written in one go.
    std::vector<std::uint8_t> bytes(bl::kHeaderBytes);
    (void)bl::encodeHeader(fork->epoch, std::span<std::uint8_t, bl::kHeaderBytes>(bytes.data(), bl::kHeaderBytes));
    std::vector<std::uint8_t> frame(bl::kMaxFrame);
    for (int i = 0; i < roots; ++i) {
      auto n = bl::encodeRootFrame(bl::Platform::linux, rootFor(i, ancestors), frame);
      bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<long>(*n));
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 1;
    ::close(fd);

    std::vector<double> ours, plain;
    for (int round = 0; round < 21; ++round) {
      auto rec = rootFor(roots + round, ancestors);
      auto t0 = std::chrono::steady_clock::now();
      auto r = fork->append(rec);
      auto t1 = std::chrono::steady_clock::now();
      if (!r) {
        fmt::print("append failed: {}\n", kel::errorName(r.error()));
        return 1;
      }
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      (void)::truncate(log.c_str(), static_cast<off_t>(bytes.size()));

      auto n = bl::encodeRootFrame(bl::Platform::linux, rec, frame);
      t0 = std::chrono::steady_clock::now();
      int lock = ::open((store->directory + "/ledger.lock").c_str(), O_RDWR | O_CLOEXEC);
      ::flock(lock, LOCK_EX);
      int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      (void)!::write(out, frame.data(), *n);
      ::close(out);
      ::close(lock);
      t1 = std::chrono::steady_clock::now();
      plain.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      (void)::truncate(log.c_str(), static_cast<off_t>(bytes.size()));
    }
    double a = medianMs(ours), b = medianMs(plain);
    fmt::print("{:>8}  {:>12.3f}  {:>16.3f}  {:>7.1f}\n", roots, a, b, a / b);
  }
  std::error_code ec;
  std::filesystem::remove_all(account, ec);
  return 0;
}
