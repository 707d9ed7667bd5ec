// Fuzzes the snapshot stream decoder and the persisted-scrollback restore.
// The input is a whole stream (envelope, ready records, history, finish);
// a prefix byte chooses between the complete decode (refusing bytes after the
// finish, as the restore of a finish snapshot does) and a restore whose
// history file is the tail after the ready checkpoint (bit 0), and whether the
// harness recomputes every record's CRC first (bit 1), so mutated records
// reach the state-building code instead of failing their check. Invariants:
//  - a decoded terminal passes the screen and page list integrity checks (the
//    cursor's own references to its pen's style and its hyperlink, which no
//    cell counts, are released first, as a pen reset in a stream would);
//  - freezing and encoding a decoded terminal gives bytes that the encoder's
//    own check accepts, and they decode to screens with the same rows. A
//    terminal holding a page larger than kFreezePageMax is not frozen: the
//    freeze copies every page whole, and a record may declare a page of up
//    to 4 GiB whose mapping the decode never touches.
// The decoders' warnings (a refused grid row and the like) are muted: a
// fuzzer feeds them little else.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/log_sink.h"
#include "terminal/snapshot/snapshot.h"
#include "snapshot_frames.h"
#include "termio/persisted_scrollback.h"

namespace {

namespace snap = kel::terminal::snapshot;
namespace ps = kel::termio::persisted_scrollback;
using Key = kel::terminal::ScreenSet::Key;

constexpr std::size_t kFreezePageMax = std::size_t{64} << 20;

bool pagesFitTheFreeze(const kel::terminal::Terminal& t) {
  for (Key k : {Key::primary, Key::alternate}) {
    if (const auto* s = t.screens.get(k)) {
      for (const auto* n = s->pages.first(); n != nullptr; n = n->next) {
        if (n->record.memory_len > kFreezePageMax) return false;
      }
    }
  }
  return true;
}

void walk(kel::terminal::Terminal& t) {
  for (Key k : {Key::primary, Key::alternate}) {
    if (auto* s = t.screens.get(k)) {
      s->assertIntegrity();
      s->cursor.style = {};
      if (!s->manualStyleUpdate()) std::abort();
      s->endHyperlink();
      s->pages.assertIntegrity();
      s->assertIntegrity();
    }
  }
}

void reencode(kel::terminal::Terminal& t) {
  if (!pagesFitTheFreeze(t)) return;
  auto frozen = ps::freezeReadyWithLimit(t, ps::kReadyLimit);
  if (!frozen) return;  // a state the writer refuses (e.g. a bad previous character)
  ps::VerifyFailure failure;
  auto bytes = ps::encodeFrozenReady(*frozen, &failure);
  if (!bytes) {
    if (bytes.error() == kel::Error::UnrestorableSnapshot) std::abort();
    return;
  }
  snap::io::MemorySource src(*bytes);
  snap::snapshot::Decoder again(src);
  auto d = again.ready(snap::snapshot::DecodeOptions{});
  if (!d) std::abort();
  const auto* a = d->terminal->screens.get(Key::primary);
  if (a->pages.rows() != t.rows || a->pages.cols() != t.cols) std::abort();
}

void check(kel::terminal::Terminal& t) {
  reencode(t);
  walk(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  if (size < 1) return 0;
  const bool via_restore = data[0] & 1;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] & 2) snapshot_frames::refreshCrcs(bytes);
  std::span<const std::uint8_t> in(bytes);
  snap::snapshot::DecodeOptions opts;
  opts.max_continuation_bytes = 64;
  if (!via_restore) {
    snap::io::MemorySource src(in);
    auto d = snap::snapshot::decodeExact(src, opts);
    if (d) check(*d->terminal);
    return 0;
  }
  ps::Loaded loaded;
  snap::io::MemorySource src(in);
  snap::snapshot::Decoder dec(src);
  auto ready = dec.ready(opts);
  if (!ready) return 0;
  loaded.ready_bytes.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(src.position()));
  loaded.history_primary.assign(in.begin() + static_cast<std::ptrdiff_t>(src.position()), in.end());
  loaded.manifest.cols = ready->terminal->cols;
  loaded.manifest.rows = ready->terminal->rows;
  auto r = ps::restore(loaded);
  if (r) check(*r->terminal);
  return 0;
}
