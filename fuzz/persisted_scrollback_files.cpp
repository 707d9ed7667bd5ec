// The persisted-scrollback file layer: the manifest, the slot it chooses, and
// the size and digest checks that prove every committed byte before the
// snapshot decoder sees it. The input becomes the three files of a session
// directory. The first byte holds options: bit 0 asks the harness to make the
// manifest's sizes and digests match the files written (so wrong but
// well-proved data reaches the restore), bit 1 leaves the history file out,
// bit 2 then publishes a next generation over the files.
// The next 112 bytes are the manifest; the rest is split between the ready and
// history files. Invariants: loading never changes a file; what it accepts is
// exactly the proved bytes; a restored terminal keeps its invariants. The
// history alone (as a shell whose ready snapshot failed reads it) loads the
// same manifest and committed history as the whole load does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "terminal/snapshot/io.h"
#include "termio/persisted_scrollback.h"

namespace {

namespace ps = kel::termio::persisted_scrollback;
namespace io = kel::terminal::snapshot::io;
using fuzz_support::require;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a load accepts is the proved bytes, and a restored terminal keeps its
// invariants.
void checkLoaded(const ps::Loaded& loaded, const std::string& manifest, const std::string& ready) {
  auto m = ps::Manifest::decode(bytesOf(manifest));
  require(m.has_value() && *m == loaded.manifest, "loaded the manifest on disk");
  require(loaded.ready_bytes.size() == m->ready_size &&
              std::equal(loaded.ready_bytes.begin(), loaded.ready_bytes.end(), ready.begin()),
          "ready bytes are the proved prefix");
  require(ps::digestBytes(loaded.ready_bytes) == m->ready_digest, "ready digest proved");
  require(loaded.history_primary.size() <= m->history_size, "history within its committed size");

  if (auto r = ps::restore(loaded)) {
    for (auto k : {kel::terminal::ScreenSet::Key::primary, kel::terminal::ScreenSet::Key::alternate}) {
      if (auto* s = r->terminal->screens.get(k)) {
        s->pages.assertIntegrity();
        s->assertIntegrity();
      }
    }
  }
}

// The next generation published over the files as the persist worker does:
// a ready file that is no finish snapshot and an empty history, so the
// committed ready file is read to see whether it keeps history the new
// generation would drop. A refused publish leaves the manifest as it was; a
// committed one loads as the new generation.
void publishOver(const std::string& path, const std::string& mpath, const std::string& manifest) {
  ps::Capture capture;
  capture.manifest.generation = 2;
  capture.ready = ps::Bytes{'x'};
  capture.history_primary.kind = ps::HistoryWrite::Kind::replace;
  ps::PublishProgress progress;
  const auto published = ps::publishImpl(path, capture, progress);
  if (!progress.manifest_committed) {
    require(fuzz_support::readFile(mpath) == manifest, "a refused publish leaves the manifest as it was");
    return;
  }
  auto now = ps::load(path);
  require(published.has_value() && now.has_value() && now->ready_bytes == *capture.ready &&
              now->history_primary.empty(),
          "a published generation loads as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string manifest(fuzz_support::text(data + 1, std::min<std::size_t>(size - 1, ps::kManifestLen)));
  manifest.resize(ps::kManifestLen, '\0');
  const std::string_view rest =
      size > 1 + ps::kManifestLen ? fuzz_support::text(data + 1 + ps::kManifestLen, size - 1 - ps::kManifestLen)
                                  : std::string_view{};
  const std::size_t cut = rest.size() * ((flags >> 4) + 1) / 17;
  const std::string ready(rest.substr(0, cut));
  const std::string history(rest.substr(cut));

  const ps::Slot ready_slot = static_cast<std::uint8_t>(manifest[14]) == 1 ? ps::Slot::one : ps::Slot::zero;
  const ps::Slot history_slot = static_cast<std::uint8_t>(manifest[15]) == 1 ? ps::Slot::one : ps::Slot::zero;
  if (flags & 1) {
    if (auto m = ps::Manifest::decode(bytesOf(manifest))) {
      m->ready_size = ready.size();
      m->history_size = history.size();
      m->ready_digest = ps::digestBytes(bytesOf(ready));
      m->history_digest = ps::digestBytes(bytesOf(history));
      const auto enc = m->encode();
      manifest.assign(reinterpret_cast<const char*>(enc.data()), enc.size());
    }
  }

  const auto& dir = fuzz_support::Scratch::get();
  dir.clear();
  const std::string mpath = dir.file(ps::kManifestFile);
  const std::string rpath = dir.file(ps::readyFile(ready_slot));
  const std::string hpath = dir.file(ps::historyFile(history_slot));
  fuzz_support::writeFile(mpath, manifest);
  fuzz_support::writeFile(rpath, ready);
  if (!(flags & 2)) fuzz_support::writeFile(hpath, history);

  auto loaded = ps::load(dir.path());
  auto history_only = ps::loadHistoryOnly(dir.path());
  if (history_only) {
    require(history_only->ready_bytes.empty(), "the history alone carries no ready bytes");
    require(history_only->history_primary.size() <= history_only->manifest.history_size,
            "the history alone within its committed size");
  }
  if (loaded) {
    require(history_only.has_value() && history_only->manifest == loaded->manifest &&
                history_only->history_primary == loaded->history_primary,
            "the history alone is the whole load's");
  }

  require(fuzz_support::readFile(mpath) == manifest, "load left the manifest as it was");
  require(fuzz_support::readFile(rpath) == ready, "load left the ready file as it was");
  if (!(flags & 2)) require(fuzz_support::readFile(hpath) == history, "load left the history file as it was");
  if (loaded) checkLoaded(*loaded, manifest, ready);
  if (flags & 4) publishOver(dir.path(), mpath, manifest);
  return 0;
}
