// Kitty graphics intake: a 1000x1000 RGBA image sent as APC strings of 4,096
// base64 bytes each, from the first byte to the reply, plain and
// zlib-compressed. The Stream runs feed the bytes through a real terminal's
// VT stream and handler into the active screen's image storage (limit
// 10,000,000 bytes, as the session host has it) and stop at the reply; the
// Apc runs feed the APC framework alone (identification, key parsing, bulk
// payload append, in-place base64 decode) into one chunked load. Peak
// resident memory is reported as a counter after the stream runs, which go
// first; it should stay near one image plus its payload.
//
// After the table, base64 decoding of the same payload is timed side by side
// against coreutils `base64 -d` and the ratio printed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simd/base64.h"
#include "terminal/protocols/apc/apc.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/protocols/kitty/graphics_image.h"

namespace {

namespace apc = kel::terminal::apc;
namespace gc = kel::terminal::kitty::graphics_command;
namespace gi = kel::terminal::kitty::graphics_image;

constexpr std::uint32_t kSide = 1000;
constexpr std::size_t kChunk = 4096;

std::string base64(const std::vector<std::uint8_t>& in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (in.size() - i == 1) {
    const std::uint32_t v = in[i] << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

std::vector<std::uint8_t> image() {
  std::vector<std::uint8_t> px(std::size_t{kSide} * kSide * 4);
  std::mt19937 rng(3);
  // A gradient with noise: compressible, but not trivially.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i / 4000 + (rng() & 7));
  return px;
}

std::vector<std::uint8_t> deflate(const std::vector<std::uint8_t>& in) {
  uLongf n = compressBound(in.size());
  std::vector<std::uint8_t> out(n);
  compress(out.data(), &n, in.data(), in.size());
  out.resize(n);
  return out;
}

// The APC payloads (after ESC "_", before ST) of one chunked transmission.
std::vector<std::string> strings(const std::string& b64, bool zlib) {
  std::vector<std::string> out;
  for (std::size_t off = 0; off < b64.size(); off += kChunk) {
    const bool last = off + kChunk >= b64.size();
    std::string keys = off == 0 ? fmt::format("Ga=t,f=32,s={},v={},i=1{},m={}", kSide, kSide,
                                              zlib ? ",o=z" : "", last ? 0 : 1)
                                : fmt::format("Gm={}", last ? 0 : 1);
    out.push_back(keys + ";" + b64.substr(off, kChunk));
  }
  return out;
}

// Holds the load in progress across strings and answers like the executor.
class Intake : public apc::Executor {
 public:
  std::unique_ptr<gi::LoadingImage> load;
  std::string reply;
  std::size_t pixels = 0;

  std::optional<gc::Response> kittyGraphics(const gc::Command& cmd) override {
    const auto* t = cmd.transmission();
    if (load) {
      if (!load->addData(cmd.data)) return std::nullopt;
      if (t->more_chunks) return std::nullopt;
      auto img = load->complete();
      gc::Response r = load->response;
      load.reset();
      if (!img) return std::nullopt;
      pixels = std::get<std::vector<std::uint8_t>>(img->data).size();
      return r;
    }
    auto li = gi::LoadingImage::init(cmd, gi::Limits::directOnly());
    if (!li) return std::nullopt;
    load = std::make_unique<gi::LoadingImage>(std::move(*li));
    return std::nullopt;
  }
  std::optional<kel::terminal::apc::glyph::response::Response> glyphProtocol(
      const kel::terminal::apc::glyph::request::Request&) override {
    return std::nullopt;
  }
  bool hasWritePty() const override { return true; }
  void writePty(std::string_view bytes) override { reply.assign(bytes); }
  void unknownSequence(std::string_view, bool) override {}
};

// Resident memory now, from /proc (0 when unreadable).
double currentRssMib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<double>(resident) * 4096.0 / (1 << 20) : 0;
}

// Starts a fresh peak (VmHWM) for this process; false when the kernel
// refuses.
bool resetPeakRss() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The peak resident memory since the last reset, from /proc (0 when
// unreadable).
double peakSinceResetMib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return static_cast<double>(kib) / 1024.0;
}

long peakRssKib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void run(benchmark::State& state, bool zlib) {
  const auto px = image();
  const std::string b64 = base64(zlib ? deflate(px) : px);
  const auto apcs = strings(b64, zlib);
  std::size_t bytes = 0;
  for (const auto& s : apcs) bytes += s.size() + 4;
  for (auto _ : state) {
    apc::Handler h;
    Intake intake;
    for (const auto& s : apcs) {
      h.start();
      h.feedSlice(s);
      apc::apcEnd(h, intake, true);
    }
    if (intake.reply != "\033_Gi=1;OK\033\\" || intake.pixels != px.size()) {
      state.SkipWithError("transmission did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["strings"] = static_cast<double>(apcs.size());
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKib()) / 1024.0;
  state.counters["image_MiB"] = static_cast<double>(px.size()) / (1 << 20);
}

void runStream(benchmark::State& state, bool zlib) {
  namespace st = kel::terminal::stream_terminal;
  const auto px = image();
  const std::string b64 = base64(zlib ? deflate(px) : px);
  std::string bytes;
  for (const auto& s : strings(b64, zlib)) bytes += "\033_" + s + "\033\\";
  kel::terminal::Terminal::Options o;
  o.kitty_image_storage_limit = 10'000'000;
  auto term = kel::terminal::Terminal::init(o);
  if (!term) {
    state.SkipWithError("no terminal");
    return;
  }
  std::string reply;
  // What the bench itself holds (the pixels, their payload, the stream
  // bytes) before the terminal sees anything.
  malloc_trim(0);  // what earlier runs freed goes back, so it is not counted
  const double before_mib = currentRssMib();
  const bool peak_reset = resetPeakRss();
  st::TerminalStream stream(kel::terminal::stream::Options{}, **term);
  stream.handler.effects.write_pty = [&](st::Handler&, std::string_view b) { reply.assign(b); };
  for (auto _ : state) {
    reply.clear();
    // Reads of 64 KiB, as a pty drain hands them over.
    for (std::size_t off = 0; off < bytes.size(); off += 65536)
      stream.nextSlice(std::string_view(bytes).substr(off, 65536));
    if (reply != "\033_Gi=1;OK\033\\") {
      state.SkipWithError("transmission did not complete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKib()) / 1024.0;
  state.counters["image_MiB"] = static_cast<double>(px.size()) / (1 << 20);
  state.counters["stream_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["rss_before_MiB"] = before_mib;
  // What the terminal added on top of the bench's own data at its peak.
  if (peak_reset) state.counters["terminal_peak_MiB"] = peakSinceResetMib() - before_mib;
}

void BM_Stream1000x1000Rgba(benchmark::State& state) { runStream(state, false); }
void BM_Stream1000x1000RgbaZlib(benchmark::State& state) { runStream(state, true); }

BENCHMARK(BM_Stream1000x1000Rgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream1000x1000RgbaZlib)->Unit(benchmark::kMillisecond);

void BM_Chunked1000x1000Rgba(benchmark::State& state) { run(state, false); }
void BM_Chunked1000x1000RgbaZlib(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Chunked1000x1000Rgba)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Chunked1000x1000RgbaZlib)->Unit(benchmark::kMillisecond);

// Our decoder and coreutils on the same text, best of five each.
void sideBySide() {
  const std::string b64 = base64(image());
  char path[] = "/tmp/kel-bench-b64-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return;
  FILE* f = fdopen(fd, "w");
  std::fwrite(b64.data(), 1, b64.size(), f);
  std::fclose(f);

  using Clock = std::chrono::steady_clock;
  std::vector<std::uint8_t> out(kel::simd::base64::maxLength(b64));
  double ours = 1e9, theirs = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(kel::simd::base64::decode(b64, out));
    ours = std::min(ours, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const std::string cmd = fmt::format("base64 -d < {} > /dev/null", path);
    t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) break;
    theirs = std::min(theirs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::remove(path);
  fmt::print("base64 decode of {} bytes: kel {:.2f} ms, coreutils base64 -d {:.2f} ms (process "
             "included), ratio {:.2f}x\n",
             b64.size(), ours, theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sideBySide();
  return 0;
}
