// The birth ledger as a whole file: the reader's snapshot, the streaming
// reader, and the appender, which runs in every process being born and must
// never make damage worse.
// The first byte holds options: bit 0 puts this store's real header in front
// of the rest (otherwise the rest is the whole file), bit 1 recomputes each
// frame's CRC so mutated bodies reach the body decoder, bit 2 puts a table
// of roots of processes gone (pids above any the kernel hands out), one
// short of full, between that header and the rest, so that one root more
// in the rest makes the append make room.
// Invariants: reading never changes the file and finds its records inside
// the valid prefix; the streaming reader gives the snapshot's records or the
// snapshot's error; an append that fails leaves the file byte for byte as it
// was; one that succeeds keeps the valid prefix, or rewrote a full ledger
// into a shorter one whose records are the old ones in their order with
// some left out, and reads back with the root as its last record (or
// already there). The diagnosis a refused start reads (Store::diagnose)
// leaves the file as it was, names only a fault of the ledger's bytes, and
// finds none in a ledger the append then takes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "simd/crc32c.h"
#include "state/birth_ledger.h"

namespace {

namespace bl = kel::birth_ledger;
using fuzz_support::require;

std::uint32_t readU32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

struct Ledger {
  bl::Store store;
  bl::ForkStore fork;
};

Ledger& ledger() {
  static Ledger l = [] {
    auto store = bl::Store::initIn(fuzz_support::Scratch::get().file("account"));
    require(store.has_value(), "a store in the scratch account");
    auto fork = store->prepareFork();
    require(fork.has_value(), "a prepared store");
    return Ledger{*store, *fork};
  }();
  return l;
}

bool sameRoot(const bl::Record& record, const bl::Root& root) {
  const auto* r = std::get_if<bl::Root>(&record);
  return r && r->identity == root.identity && r->backing == root.backing && r->role == root.role &&
         r->home == root.home;
}

// The same record, lists included.
bool sameRecord(const bl::Record& a, const bl::Record& b) {
  if (a.index() != b.index()) return false;
  if (const auto* c = std::get_if<bl::Complete>(&a)) return c->identity == std::get<bl::Complete>(b).identity;
  const auto& x = std::get<bl::Root>(a);
  const auto& y = std::get<bl::Root>(b);
  if (x.identity != y.identity || x.backing != y.backing || x.role != y.role || x.home != y.home ||
      x.facts.index() != y.facts.index()) {
    return false;
  }
  if (const auto* lx = std::get_if<bl::LinuxFacts>(&x.facts)) {
    const auto& ly = std::get<bl::LinuxFacts>(y.facts);
    return lx->complete == ly.complete && std::ranges::equal(lx->ancestors, ly.ancestors);
  }
  return std::ranges::equal(std::get<bl::DarwinFacts>(x.facts).edges, std::get<bl::DarwinFacts>(y.facts).edges);
}

// The frames of a table of roots whose processes are gone, one short of
// full.
const std::vector<std::uint8_t>& goneRoots() {
  static const std::vector<std::uint8_t> frames = [] {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> frame(bl::kMaxFrame);
    for (std::size_t i = 0; i + 1 < bl::kMaxRoots; ++i) {
      bl::Root root;
      root.identity = {1 + i, static_cast<std::int32_t>(4'194'400 + i)};
      root.backing = "s.g1";
      root.facts = bl::LinuxFacts{{}, true};
      root.home = bl::homeDigest("/home/ann/.kel");
      auto n = bl::encodeRootFrame(bl::Platform::linux, root, frame);
      require(n.has_value(), "a gone root encodes");
      out.insert(out.end(), frame.begin(), frame.begin() + static_cast<long>(*n));
    }
    return out;
  }();
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Ledger& l = ledger();
  std::vector<std::uint8_t> bytes;
  std::size_t frames_at = 0;
  if (data[0] & 1) {
    std::uint8_t header[bl::kHeaderBytes];
    require(bl::encodeHeader(l.store.epoch, header).has_value(), "this store's header");
    bytes.assign(header, header + bl::kHeaderBytes);
    frames_at = bl::kHeaderBytes;
    if (data[0] & 4) bytes.insert(bytes.end(), goneRoots().begin(), goneRoots().end());
  }
  bytes.insert(bytes.end(), data + 1, data + size);
  if (data[0] & 2) {
    for (std::size_t off = frames_at; off + 4 <= bytes.size();) {
      const std::uint32_t n = readU32(bytes.data() + off);
      if (n < 1 || n > bl::kMaxBody || off + n + 8 > bytes.size()) break;
      const std::uint32_t c = kel::crc32c::compute(std::span<const std::uint8_t>(bytes.data() + off, n + 4));
      for (int i = 0; i < 4; ++i) bytes[off + n + 4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
      off += n + 8;
    }
  }
  const std::string path = l.store.directory + "/" + std::string(bl::kLogName);
  const std::string before(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fuzz_support::writeFile(path, before);

  auto snap = l.store.snapshot();
  require(fuzz_support::readFile(path) == before, "reading left the ledger as it was");
  if (snap) require(snap->valid_bytes <= bytes.size() || bytes.empty(), "records inside the file");

  std::size_t visited = 0;
  bool same = true;
  auto walked = l.store.visitRecords([&](const bl::Record& record) {
    same = same && snap && visited < snap->records.size() && sameRecord(record, snap->records[visited]);
    ++visited;
  });
  require(fuzz_support::readFile(path) == before, "streaming left the ledger as it was");
  require(walked.has_value() == snap.has_value(), "the streaming reader fails where the snapshot fails");
  if (snap) {
    require(same && visited == snap->records.size(), "the streaming reader gives the snapshot's records");
  } else {
    require(walked.error() == snap.error(), "the streaming reader fails as the snapshot fails");
  }

  bl::Root root;
  root.identity = {5000, 100};
  root.backing = "s1.g1";
  root.facts = bl::LinuxFacts{{}, true};
  root.role = bl::Role::shell;
  root.home = bl::homeDigest("/home/ann/.kel");
  auto appended = l.fork.append(root);
  const std::string after = fuzz_support::readFile(path);
  if (!appended) {
    require(after == before, "a refused append left the ledger as it was");
    // What a refused start tells its user: the ledger and a fault of its
    // bytes, and the same after crossing to the start's creator as bytes.
    if (const bl::Refusal& refusal = appended.error(); refusal.named) {
      const std::string_view named_path(refusal.path, refusal.path_len);
      require(named_path == path && refusal.cause == kel::Error::BirthLedgerDamaged &&
                  (refusal.fault == bl::Fault::damaged || refusal.fault == bl::Fault::doubled_root ||
                   refusal.fault == bl::Fault::too_many_roots),
              "a refusal names the ledger and a fault of its bytes");
      char told[8192];
      const std::size_t n = bl::encodeRefusal(refusal, told);
      const auto back = bl::decodeRefusal({told, n});
      require(back && back->path == named_path && back->fault == refusal.fault && back->error == refusal.cause,
              "a told refusal reads back as it was");
    }
    return 0;
  }
  require(snap.has_value(), "an append succeeds only on a ledger that reads");
  auto again = l.store.snapshot();
  require(again.has_value(), "the ledger reads after an append");
  const bool kept_prefix =
      after.size() >= snap->valid_bytes && std::memcmp(after.data(), before.data(), snap->valid_bytes) == 0;
  if (!kept_prefix) {
    // Rewritten to make room: the old records in their order, some left
    // out, then the new root.
    require(again->valid_bytes < snap->valid_bytes + bl::kMaxFrame, "a rewrite leaves a shorter ledger");
    require(!again->records.empty() && sameRoot(again->records.back(), root), "a rewrite then appends the root");
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < again->records.size(); ++i) {
      // No process has a pid above the kernel's largest: such roots go.
      const auto* kept = std::get_if<bl::Root>(&again->records[i]);
      require(!kept || kept->identity.pid <= 4'194'304, "a rewrite drops the roots of processes gone");
      while (at < snap->records.size() && !sameRecord(snap->records[at], again->records[i])) ++at;
      require(at < snap->records.size(), "a rewrite keeps old records in their order");
      ++at;
    }
  }
  bool found = false;
  for (const auto& r : again->records) found = found || sameRoot(r, root);
  require(found, "the appended root reads back");
  return 0;
}
