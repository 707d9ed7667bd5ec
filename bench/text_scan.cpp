// Throughput of the text scan per build (scalar, SSE2, SSSE3, SSE4, AVX2) on
// 64 MiB of ASCII, of CJK and emoji, and of coloured `ls`-style text, fed in
// 4096-byte pieces the way the VT stream feeds it; and of the byte parser on
// an SGR- and cursor-heavy stream, with the stream's split (text through the
// scan, sequences through the parser) beside the byte-at-a-time peer.
// Reports MB/s per build; "vs_scalar" is the ratio against the scalar build
// measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "simd/vt.h"
#include "terminal/vt/parser.h"

namespace {

using kel::simd::vt::Target;

constexpr std::size_t kSize = 64u << 20;

// Appends whole pieces, drawn at random, until the text reaches kSize, so the result may run past
// it by less than one piece, and no escape sequence or multi-byte character is cut at the end. The
// 64 spare bytes hold that excess for the pieces used here, which avoids a reallocation. A fixed
// seed gives the same text on every run.
std::string fill(const std::vector<std::string>& pieces, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(kSize + 64);
  while (s.size() < kSize) s += pieces[rng() % pieces.size()];
  return s;
}

const std::string& ascii() {
  // Built on the first call and kept until exit, because main hands its address to benchmarks that
  // run later.
  static const std::string s = fill({"the quick brown fox ", "jumps over the lazy dog\r\n",
                                     "0123456789 ", "int main(void) { return 0; }\n"},
                                    1);
  return s;
}
const std::string& cjk() {
  static const std::string s =
      fill({"\xe4\xb8\xad\xe6\x96\x87", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xf0\x9f\x98\x80",
            "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", " "},
           2);
  return s;
}
const std::string& lsText() {
  static const std::string s =
      fill({"\x1b[0m\x1b[01;34mDocuments\x1b[0m  ", "\x1b[01;32mbuild.sh\x1b[0m  ", "README.md  ",
            "\x1b[01;36mlink\x1b[0m  ", "notes.txt\n", "\x1b[01;31marchive.tar.gz\x1b[0m  "},
           3);
  return s;
}
const std::string& sgrHeavy() {
  static const std::string s =
      fill({"\x1b[38;5;123m", "\x1b[1;31m", "\x1b[48;2;10;20;30m", "\x1b[10;20H", "\x1b[K", "\x1b[m",
            "ab", "hello ", "\x1b[?25l", "\x1b[2J", "\x1b[38:2::1:2:3m", "x"},
           4);
  return s;
}

// Collects MB/s of every run so that the ratios are printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints as usual, then keeps each run's finished rate under its registered name. MinTime makes
  // the library append a suffix, so "scan/ascii/scalar/min_time:0.500" is cut to
  // "scan/ascii/scalar", the key main looks up. A name without the suffix gives npos and stays
  // whole.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("MB/s");
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find("/min_time"));
      if (it != r.counters.end()) rates[name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

// Walks the whole text in windows of at most kMaxInput bytes, each starting from where the last
// decode stopped. `out` must have room for kMaxInput codepoints, as it is reused for each window.
void scanAll(Target t, const std::string& data, std::vector<std::uint32_t>& out) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t pos = 0, n = data.size();
  while (pos < n) {
    std::size_t len = std::min(kel::simd::vt::kMaxInput, n - pos);
    auto r = kel::simd::vt::decodeWith(t, {in + pos, len}, {out.data(), len});
    benchmark::DoNotOptimize(r);
    pos += r.consumed;
    // An ESC at the stopping point is stepped over alone; the rest of its sequence, such as
    // "[01;34m", is then scanned as plain text.
    if (pos < n && in[pos] == 0x1B) {
      ++pos;  // the parser's share, not measured here
    } else if (r.consumed == 0) {
      // Nothing was consumed and no ESC is next: the window is dropped, or the loop would retry it
      // forever.
      pos += len;
    }
  }
}

void BM_Scan(benchmark::State& state, Target t, const std::string* data, std::string corpus) {
  std::vector<std::uint32_t> out(kel::simd::vt::kMaxInput);
  for (auto _ : state) scanAll(t, *data, out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
  // The library multiplies this by the iterations and divides by the time: 67.1 MB over 10
  // iterations in 0.5 s gives 1342 MB/s. RatioReporter finds the counter by this exact name.
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(data->size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  (void)corpus;
}

// The stream's split: text runs through the scan, everything from an ESC
// until ground through the parser.
void BM_StreamSplit(benchmark::State& state) {
  const std::string& data = sgrHeavy();
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  std::vector<std::uint32_t> out(kel::simd::vt::kMaxInput);
  for (auto _ : state) {
    // A fresh parser for each pass, so every pass starts from the same state.
    kel::terminal::Parser p;
    std::size_t pos = 0, n = data.size();
    while (pos < n) {
      // Both tests are needed: inside a sequence, bytes such as the "1;31" of ESC "[1;31m" look
      // like text but belong to the parser. Once the final "m" brings it back to ground, a
      // following "ab" goes through the scan.
      if (p.state() == kel::terminal::Parser::State::ground && in[pos] != 0x1B) {
        std::size_t len = std::min(kel::simd::vt::kMaxInput, n - pos);
        auto r = kel::simd::vt::utf8DecodeUntilControlSeq({in + pos, len}, {out.data(), len});
        benchmark::DoNotOptimize(r);
        // Steps at least one byte, so a decode that consumes nothing cannot stall the loop.
        pos += r.consumed == 0 ? 1 : r.consumed;
        continue;
      }
      auto a = p.next(in[pos++]);
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(data.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

// The peer: every byte through the parser.
void BM_ParserEveryByte(benchmark::State& state) {
  const std::string& data = sgrHeavy();
  for (auto _ : state) {
    kel::terminal::Parser p;
    for (char c : data) {
      auto a = p.next(static_cast<std::uint8_t>(c));
      benchmark::DoNotOptimize(a);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(data.size()) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
  struct Corpus {
    const char* name;
    const std::string* data;
  };
  // The names become part of the benchmark names and are used again below to find the rates, so
  // both places must build them alike. Generating the texts here keeps that cost out of the timed
  // runs.
  const Corpus corpora[] = {{"ascii", &ascii()}, {"cjk_emoji", &cjk()}, {"ls_colour", &lsText()}};
  for (const auto& c : corpora) {
    for (Target t : kel::simd::vt::availableTargets()) {
      std::string name = std::string("scan/") + c.name + "/" + std::string(kel::simd::vt::targetName(t));
      benchmark::RegisterBenchmark(name.c_str(), BM_Scan, t, c.data, std::string(c.name))
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  benchmark::RegisterBenchmark("parser/stream_split", BM_StreamSplit)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("parser/every_byte_peer", BM_ParserEveryByte)
      ->Unit(benchmark::kMillisecond);
  // The command line can filter the benchmarks registered above, so the lookups after the run may
  // find no rate for some of them.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%-12s %-8s %10s %10s\n", "corpus", "build", "MB/s", "vs_scalar");
  for (const auto& c : corpora) {
    const std::string base = std::string("scan/") + c.name + "/";
    auto scalar = reporter.rates.find(base + "scalar");
    for (Target t : kel::simd::vt::availableTargets()) {
      auto it = reporter.rates.find(base + std::string(kel::simd::vt::targetName(t)));
      if (it == reporter.rates.end()) continue;
      // 0 stands for no usable scalar rate, which also avoids a division by zero; 6000 MB/s
      // against a scalar 1500 prints as 4.00x.
      double ratio = scalar != reporter.rates.end() && scalar->second > 0 ? it->second / scalar->second : 0;
      std::printf("%-12s %-8s %10.1f %9.2fx\n", c.name,
                  std::string(kel::simd::vt::targetName(t)).c_str(), it->second, ratio);
    }
  }
  auto split = reporter.rates.find("parser/stream_split");
  auto peer = reporter.rates.find("parser/every_byte_peer");
  if (split != reporter.rates.end() && peer != reporter.rates.end() && peer->second > 0) {
    std::printf("parser on SGR/cursor stream: stream split %.1f MB/s, every byte %.1f MB/s, %.2fx\n",
                split->second, peer->second, split->second / peer->second);
  }
  std::printf("chosen build: %s\n",
              std::string(kel::simd::vt::targetName(kel::simd::vt::chosenTarget())).c_str());
  return 0;
}
