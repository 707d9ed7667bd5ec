// BLAKE3 throughput against b3sum --num-threads 1 on the same generated file.
// The Google Benchmark table covers our hasher on in-memory inputs of
// snapshot-like sizes; then both hash one 256 MiB file side by side (our
// hasher reading the file, b3sum as a child process), alternating rounds,
// and the best figures and their ratio are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/env_vars.h"
#include "simd/blake3.h"

// Runs two measurements in sequence: registered in-memory benchmarks that cap the lane width for
// each case, then five rounds over one temporary file. hashFile and b3sum each return the digest
// as bare hex, so main can compare the two strings as well as the times. The width cap outlives a
// single hash call, so BM_Hash lifts it before returning and the file rounds run at the widest
// routine.
extern char** environ;

namespace {

// The fixed seed gives the same bytes on every run. Only whole 8-byte words are filled, so a size
// that is not a multiple of 8 would end in zero bytes; the sizes used here all are multiples.
std::vector<std::uint8_t> data(std::size_t n) {
  std::mt19937_64 rng(1);
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t x = rng();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&x), 8, v.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return v;
}

// Arguments: input size, lanes of the bulk routine (1, 8 or 16).
void BM_Hash(benchmark::State& state) {
  const auto width = static_cast<kel::blake3::Width>(state.range(1));
  // Checked before the cap is set, so a skipped case leaves the width untouched.
  if (width > kel::blake3::widestAvailable()) {
    state.SkipWithError("processor lacks this routine");
    return;
  }
  kel::blake3::limitWidth(width);
  const auto buf = data(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kel::blake3::hash(buf));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  kel::blake3::limitWidth(kel::blake3::Width::avx512);
}
BENCHMARK(BM_Hash)->ArgsProduct({{64, 1024, 65536, 1 << 20, 16 << 20}, {1, 8, 16}});

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads in 1 MiB pieces, so the time covers reading as well as hashing, as it does for b3sum. An
// unopenable file gives an empty string.
std::string hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  kel::blake3::Hasher h;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return kel::blake3::toHex(h.finalize());
}

// Runs b3sum on the file; returns its digest or empty on failure.
std::string b3sum(const std::string& path) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 survives exec, while both original pipe ends are close-on-exec
  // and vanish in the child. The parent must also close its write end before reading, or the read
  // loop would never see end of file.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::vector<std::string> args = {"b3sum", "--num-threads", "1", "--no-names", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Output from a failed or killed child is dropped, so main reports b3sum as not available
    // rather than comparing a partial digest.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
  }
  ::close(pipefd[0]);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto tmp = kel::env_vars::get(kel::env_vars::Var::TMPDIR);
  std::string path = std::string(tmp.value_or("/tmp")) + "/kel-bench-blake3-XXXXXX";
  // mkstemp writes the chosen name into path, which both hashers then open.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return 1;
  const std::size_t size = std::size_t{256} << 20;
  const auto buf = data(size);
  if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) return 1;
  ::close(fd);

  // Starts far above any real time, so the first round always replaces it.
  double ours = 1e9, theirs = 1e9;
  std::string our_digest, their_digest;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    our_digest = hashFile(path);
    ours = std::min(ours, seconds(t0));
    t0 = std::chrono::steady_clock::now();
    their_digest = b3sum(path);
    theirs = std::min(theirs, seconds(t0));
  }
  ::unlink(path.c_str());
  const double gib = static_cast<double>(size) / (1 << 30);
  const auto widest = kel::blake3::widestAvailable();
  fmt::print("\nside by side, 256 MiB file, best of 5 (routine: {} lanes):\n",
             static_cast<int>(widest));
  fmt::print("  kel blake3:               {:.3f} s  {:.2f} GiB/s\n", ours, gib / ours);
  if (their_digest.empty()) {
    fmt::print("  b3sum --num-threads 1:    not available\n");
    return 0;
  }
  fmt::print("  b3sum --num-threads 1:    {:.3f} s  {:.2f} GiB/s\n", theirs, gib / theirs);
  // Time is inverse to throughput, so the ratio is theirs over ours: 0.10 s against b3sum's 0.12 s
  // prints 1.20, and above 1 means kel is faster.
  fmt::print("  ratio kel/b3sum throughput: {:.2f}\n", theirs / ours);
  if (our_digest != their_digest) {
    fmt::print("  DIGESTS DIFFER: {} vs {}\n", our_digest, their_digest);
    return 1;
  }
  return 0;
}
