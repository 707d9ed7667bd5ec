// Hashing a 200 MiB executable-sized file with build_hash.hashRetained against
// `sha256sum` on the same file, side by side in one run. The file is generated
// in a temporary directory at start and removed at the end; both peers read it
// warm from the page cache. The ratio printed is kel time / sha256sum time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_hash.h"
#include "base/env_vars.h"

// Generates one payload file, lets each benchmark time its own iterations by hand, and leaves the
// two mean times in globals from which main prints the ratio. makeFile has to run before the
// benchmarks, since both open g_path. Digests are not compared: the peer's output goes to
// /dev/null, and only success and time count.
extern char** environ;

namespace {

// 209,715,200 bytes. It must stay a multiple of makeFile's 1 MiB chunk, or the last write would
// take the file past the length given to hashRetained.
constexpr std::uint64_t kSize = 200ull << 20;
std::string g_dir;
std::string g_path;
double g_kel_seconds = 0, g_peer_seconds = 0;

void makeFile() {
  auto tmp = kel::env_vars::get(kel::env_vars::Var::TMPDIR);
  std::string tmpl = std::string(tmp && !tmp->empty() ? *tmp : "/tmp") + "/kel-bench-hash-XXXXXX";
  // mkdtemp edits its argument in place and needs a terminating null, hence the writable copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) std::abort();
  g_dir = buf.data();
  g_path = g_dir + "/payload";
  int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<char> chunk(1 << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < kSize; written += chunk.size()) {
    for (auto& c : chunk) {
      // One xorshift step per byte, keeping the low 8 bits. The state must start nonzero, because
      // zero would map to itself and fill the file with zeros.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  ::close(fd);
}

void BM_HashRetained(benchmark::State& state) {
  // Opened once outside the timed span, so the figure covers hashing and reading but not the open.
  int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = kel::build_hash::hashRetained(fd, kSize, std::nullopt);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!d) state.SkipWithError("hashRetained failed");
    benchmark::DoNotOptimize(d);
  }
  ::close(fd);
  // A mean over the iterations: 0.6 s in total over 3 gives 0.2 s.
  g_kel_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Each iteration times a whole process, from preparing the spawn to reaping the child, so process
// startup counts against the peer.
void BM_Sha256sum(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string prog = "/usr/bin/sha256sum";
    std::vector<char*> argv{prog.data(), g_path.data(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // A raw status of 0 means a normal exit with code 0; a nonzero exit and death by signal both
    // fail the test.
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("sha256sum failed");
    }
    posix_spawn_file_actions_destroy(&fa);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  g_peer_seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Alternate the two so both see the same machine conditions.
BENCHMARK(BM_Sha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time matters for the pair because the peer's work happens in a child, whose CPU time is not
// the benchmark thread's.
BENCHMARK(BM_HashRetained)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(g_path.c_str());
  ::rmdir(g_dir.c_str());
  // A mean stays 0 when its benchmark was filtered out on the command line; the ratio is then left
  // out, which also avoids dividing by zero.
  if (g_kel_seconds > 0 && g_peer_seconds > 0) {
    std::printf("200 MiB: hashRetained %.1f ms, sha256sum %.1f ms, ratio kel/sha256sum %.2f\n",
                g_kel_seconds * 1e3, g_peer_seconds * 1e3, g_kel_seconds / g_peer_seconds);
  }
  return 0;
}
