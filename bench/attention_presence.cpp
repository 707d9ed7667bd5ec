// Two daemon paths of attention and presence.
//
// Save of an attention store holding 10,000 envelopes (goal: low
// milliseconds). The peer is nlohmann-json dumping a tree of the same
// envelopes and writing it through the same temporary file, sync and rename,
// timed side by side in this run.
//
// Waking 64 parked presence waiters with one set here, until every client
// has read its answer (goal: under 10 ms). The peer is one thread writing the
// same 64 frames straight to the 64 sockets, the least the wake can cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "attention/attention.h"
#include "attention/attention_lifecycle.h"
#include "attention/presence_lease.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

// A throwaway home under /tmp. mkdtemp rewrites the X's inside the string's own buffer, so path is
// set once the directory exists. The error_code overload keeps the destructor from throwing over a
// failed removal.
struct Dir {
  std::string path;
  Dir() {
    std::string tmpl = "/tmp/kel-bench-attention-XXXXXX";
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Puts the envelopes straight into the cache under its mutex, so no save happens here and the
// first timed save meets all 10,000. Returning moves just the pointer; the Store stays where it
// is, so the guard still unlocks a live mutex.
std::unique_ptr<attention::Store> bigStore(const std::string& home) {
  auto store = attention::Store::init(home);
  auto& cache = store->cache();
  std::lock_guard lock(cache.mu);
  for (int i = 0; i < 10000; ++i) {
    attention::AttentionEnvelope e;
    e.surface_key = "s" + std::to_string(i) + ".g1";
    e.lifecycle = attention_lifecycle::init(1700000000 + i, std::nullopt);
    e.lifecycle->base.state = attention::State::working;
    e.lifecycle->base.reason = attention_lifecycle::Text<256>::init("running the test suite");
    e.progress = attention::Progress{12345, 0.25, 7};
    e.last_output = 1700000000 + i;
    cache.map.emplace(e.surface_key, std::move(e));
  }
  return store;
}

// Serialises inside the call, so the peer's time covers text building as well as disk work. The
// fsync comes before the rename so that the final name does not point at data still unwritten.
void peerSave(const std::string& path, const nlohmann::json& doc) {
  std::string text = doc.dump();
  std::string tmp = path + ".peer";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  (void)!::write(fd, text.data(), text.size());
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
}

// Repeats the keys and values of bigStore, so a change to one belongs in the other. The tree is
// built once before the loop and its construction is not timed.
nlohmann::json peerDoc() {
  nlohmann::json envelopes = nlohmann::json::object();
  for (int i = 0; i < 10000; ++i) {
    envelopes["s" + std::to_string(i) + ".g1"] = {
        {"state", "working"},  {"reason", "running the test suite"},
        {"progress", {{"tokens", 12345}, {"tool_calls", 7}, {"cost_usd", 0.25}}},
        {"ts", 1700000000 + i}, {"last_output", 1700000000 + i}, {"origin", "submit"}};
  }
  return {{"version", 1}, {"envelopes", envelopes}};
}

void BM_AttentionSave10k(benchmark::State& state) {
  Dir dir;
  auto store = bigStore(dir.path);
  auto doc = peerDoc();
  double ours = 0, peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      // Waiting for the lock counts towards the time; the inner scope releases it before t1 is
      // read.
      auto lock = store->lock();
      (void)store->saveUnlocked();
    }
    auto t1 = Clock::now();
    peerSave(dir.path + "/peer.json", doc);
    auto t2 = Clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    peer += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  auto n = static_cast<double>(state.iterations());
  // The library's own time column spans both saves of an iteration, so the split is reported
  // through counters. Totals of 100 and 200 ms over 20 iterations give 5 ms, 10 ms and a ratio of
  // 0.5; below 1 means the store was faster.
  state.counters["kel_ms"] = ours / n;
  state.counters["nlohmann_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
  fmt::print(stderr, "attention save 10k: kel {:.2f} ms, nlohmann-json {:.2f} ms, ratio {:.2f}\n", ours / n, peer / n,
             ours / peer);
}
// A fixed count spares the library's trial runs, each of which would build the store again.
BENCHMARK(BM_AttentionSave10k)->Unit(benchmark::kMillisecond)->Iterations(20);

// client[i] and server[i] are the two ends of one pair. The destructor closes the client ends
// alone; whoever is given a server end has to finish it.
struct Sockets {
  std::vector<int> client, server;
  explicit Sockets(int n) {
    for (int i = 0; i < n; ++i) {
      int fds[2];
      ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
      client.push_back(fds[0]);
      server.push_back(fds[1]);
    }
  }
  ~Sockets() {
    for (int fd : client) ::close(fd);
  }
  // Reads every client's stream to its end.
  void readAll() {
    // Clients are drained one after another, yet the total still runs to the last answer, since
    // early ones wait in their socket buffers. A read blocks until its server end is shut or
    // closed.
    char buf[256];
    for (int fd : client) {
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
};

void BM_PresenceWake64(benchmark::State& state) {
  double ours = 0, peer = 0;
  std::int64_t at = 0;
  for (auto _ : state) {
    auto host = presence_lease::Host::create();
    if (!host) {
      state.SkipWithError("no presence host");
      return;
    }
    Sockets ws(64);
    // The waits are parked before the clock starts. Their timeout is 24 hours, so none expires
    // during the run.
    for (int fd : ws.server) (void)(*host)->handle("{\"op\":\"wait\",\"target\":\"here\",\"timeout_ms\":86400000}", fd);
    // Strictly rises between iterations even if the clock repeats or steps back: with 500 used
    // last and the clock still at 500, the next value is 501.
    at = std::max<std::int64_t>(at + 1, io_ctx::systemClock().wallNs() / 1000000);
    std::string set = "{\"op\":\"set\",\"state\":\"here\",\"source\":\"toggle\",\"set_at_ms\":" + std::to_string(at) +
                      ",\"ttl_ms\":60000}";
    auto t0 = Clock::now();
    (void)(*host)->handle(set, std::nullopt);
    ws.readAll();
    auto t1 = Clock::now();

    Sockets ps(64);
    // Built before t2, so encoding is left out of the peer's time. readAll discards the bytes, so
    // here the frame matters for its size.
    std::string frame(5, '\0');
    frame += presence_lease::encodeWaitReply({presence_lease::Snapshot::Kind::here_toggle, 1700000000}, false);
    auto t2 = Clock::now();
    // Shutting each socket after the send gives readAll its end of stream; the bytes already sent
    // stay readable.
    for (int fd : ps.server) {
      (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    ps.readAll();
    auto t3 = Clock::now();
    ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
    peer += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  auto n = static_cast<double>(state.iterations());
  state.counters["kel_ms"] = ours / n;
  state.counters["direct_ms"] = peer / n;
  state.counters["ratio"] = ours / peer;
  fmt::print(stderr, "presence wake 64: kel {:.3f} ms, direct writes {:.3f} ms, ratio {:.2f}\n", ours / n, peer / n,
             ours / peer);
}
BENCHMARK(BM_PresenceWake64)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
