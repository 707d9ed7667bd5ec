// Loading the committed generation of a state directory and rebuilding a
// terminal from it, on the session host's loop thread during start-up.
#include <string>

#include "base/log.h"
#include "terminal/snapshot/history.h"
#include "terminal/snapshot/kitty.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"
#include "terminal/snapshot/snapshot.h"
#include "termio/persisted_scrollback.h"

namespace kel::termio::persisted_scrollback {
namespace {

namespace snap = terminal::snapshot;
namespace io = snap::io;
namespace record = snap::record;
using Key = terminal::ScreenSet::Key;

constexpr auto log = kel::log::scoped("persisted_scrollback");

Screen& primaryOrActive(Terminal& t) {
  Screen* s = t.screens.get(Key::primary);
  return s ? *s : t.screen();
}

void logHistoryPageDecodeFailure(std::uint32_t j, std::uint32_t page_count,
                                 std::span<const std::uint8_t> record_at, Error e) {
  std::string dims;
  // The page header follows the 10-byte record header.
  io::MemorySource src(record_at);
  if (auto h = record::nextHeader(src)) {
    auto r = record::Reader::initHeader(src, *h);
    if (auto ph = snap::page::Header::decode(r)) {
      dims = fmt::format(" page_cols={} page_rows={}", ph->columns, ph->rows);
    }
  }
  log.warn("persisted scrollback restore decode failed phase=history page_index={} decode_index={} "
           "page_count={}{} err={}",
           j, page_count - 1 - j, page_count, dims, e);
}

// The records of a damaged history that can still be used. Each record
// carries its own length and CRC-32C: a record whose CRC fails is skipped
// when its length still frames it, and the walk stops where the framing
// itself is lost (a cut, or a length past the end), dropping what follows.
struct SalvagedSequence {
  std::size_t start = 0;
  std::vector<bool> page_ok;  // one entry per framed page record
};
struct Salvage {
  std::vector<SalvagedSequence> sequences;
  std::size_t bad_pages = 0;
  std::optional<std::size_t> framing_lost_at;
  std::optional<Error> first_error;
};

// The record at `at` when its header reads and its payload lies inside
// `bytes`: where it ends, and whether its CRC holds.
struct Framed {
  std::size_t end = 0;
  std::uint16_t tag = 0;
  Result<void> verified;
};
std::optional<Framed> frameRecord(std::span<const std::uint8_t> bytes, std::size_t at) {
  io::MemorySource src(bytes.subspan(at));
  auto h = record::nextHeader(src);
  if (!h || h->payload_len > bytes.size() - at - 10) return std::nullopt;
  Framed f{at + 10 + h->payload_len, h->tag, {}};
  io::MemorySource whole(bytes.subspan(at, 10 + std::size_t{h->payload_len}));
  auto again = record::nextHeader(whole);
  auto r = record::Reader::initHeader(whole, *again);
  f.verified = r.discard();
  if (f.verified) f.verified = r.finish();
  return f;
}

Salvage salvageHistory(std::span<const std::uint8_t> history) {
  Salvage out;
  auto lost = [&](std::size_t at, Error e) {
    out.framing_lost_at = at;
    if (!out.first_error) out.first_error = e;
  };
  std::size_t at = 0;
  while (at < history.size()) {
    auto seq = frameRecord(history, at);
    if (!seq || seq->tag != static_cast<std::uint16_t>(record::Tag::history) || !seq->verified) {
      lost(at, !seq ? Error::EndOfStream : seq->verified ? Error::UnexpectedRecordTag : seq->verified.error());
      break;
    }
    io::MemorySource hs(history.subspan(at));
    auto hh = record::nextHeader(hs);
    snap::history::Decoder hd;
    if (!hh || !hd.init(hs, *hh)) {
      lost(at, Error::InvalidChecksum);
      break;
    }
    SalvagedSequence s{at, {}};
    at = seq->end;
    for (std::uint32_t j = 0; j < hd.header().page_count && !out.framing_lost_at; ++j) {
      auto page = frameRecord(history, at);
      if (!page || page->tag != static_cast<std::uint16_t>(record::Tag::page)) {
        lost(at, !page ? Error::EndOfStream : Error::UnexpectedRecordTag);
        break;
      }
      s.page_ok.push_back(page->verified.has_value());
      if (!page->verified) {
        ++out.bad_pages;
        if (!out.first_error) out.first_error = page->verified.error();
      }
      at = page->end;
    }
    out.sequences.push_back(std::move(s));
    if (out.framing_lost_at) break;
  }
  return out;
}

// One row holding kLostPageLine (cut to the screen's width), put on top of
// the scrollback as a page of its own, so the gap a dropped page leaves
// shows where it is; the scrollback limits' errors as prependPage gives them.
Result<void> prependLostPageLine(Screen& screen) {
  terminal::page::Capacity cap = KEL_TRY(terminal::page::kStdCapacity.adjust(screen.pages.cols()));
  cap.rows = 1;
  PageNode* node = KEL_TRY(screen.pages.createHistoryPage(cap));
  node->settleTail();
  terminal::page::Page& page = node->page();
  page.setRows(1);
  terminal::page::Row* row = page.getRow(0);
  row->bits &= 0xFFFFFFFFull;  // the cells' offset; no flag of a page that used the buffer before
  std::span<terminal::page::Cell> cells = page.cellsOf(row);
  for (std::size_t x = 0; x < cells.size(); ++x) {
    cells[x] = x < kLostPageLine.size() ? terminal::page::Cell::init(static_cast<unsigned char>(kLostPageLine[x]))
                                        : terminal::page::Cell{};
  }
  if (auto put = screen.pages.prependPage(node); !put) {
    screen.pages.destroyNode(node);
    return put;
  }
  return {};
}

// History sequences newest first, each page on top of the scrollback, until
// the screen's limit is reached. A `damaged` history (its bytes no longer
// match the manifest) gives back every page record that still verifies and
// logs one warning naming what it dropped.
Result<std::size_t> applyHistorySequences(std::span<const std::uint8_t> history, Screen& screen, bool damaged) {
  if (history.empty()) return 0;
  Salvage plan;
  if (damaged) {
    plan = salvageHistory(history);
  } else {
    io::MemorySource src(history);
    while (!src.atEnd()) {
      SalvagedSequence s{src.position(), {}};
      s.page_ok.assign(KEL_TRY(discardHistorySequence(src)), true);
      plan.sequences.push_back(std::move(s));
    }
  }
  std::uint32_t restored = 0;
  auto report = [&]() {
    if (!damaged) return;
    log.warn("persisted scrollback history damaged ({} bytes): restored {} history pages, dropped {} damaged "
             "page records{} err={}",
             history.size(), restored, plan.bad_pages,
             plan.framing_lost_at ? fmt::format(" and every record from byte {} on", *plan.framing_lost_at) : "",
             plan.first_error ? errorName(*plan.first_error) : errorName(Error::HistoryManifestMismatch));
  };
  for (std::size_t i = plan.sequences.size(); i-- > 0;) {
    const SalvagedSequence& seq = plan.sequences[i];
    io::MemorySource src(history.subspan(seq.start));
    const record::Header hh = KEL_TRY(record::nextHeader(src));
    snap::history::Decoder hd;
    KEL_TRY_VOID(hd.init(src, hh));
    const std::uint32_t count = static_cast<std::uint32_t>(seq.page_ok.size());
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::size_t at = src.position();
      auto got = [&]() -> Result<snap::history::DecodedPage> {
        const record::Header ph = KEL_TRY(record::nextHeader(src));
        if (ph.tag != static_cast<std::uint16_t>(record::Tag::page)) return fail(Error::UnexpectedRecordTag);
        if (!seq.page_ok[j]) {
          // Framed but damaged: stepped over whole.
          src.consume(ph.payload_len);
          return snap::history::DecodedPage{};
        }
        return snap::history::decodePage(src, ph, screen.pages);
      }();
      if (!got) {
        if (got.error() == Error::MaxSizeExceeded || got.error() == Error::MaxLinesExceeded) {
          report();
          return restored;
        }
        logHistoryPageDecodeFailure(j, count, history.subspan(seq.start + at), got.error());
        return fail(got.error());
      }
      if (!seq.page_ok[j]) {
        // A run of damaged pages leaves one line at its place.
        if (j > 0 && !seq.page_ok[j - 1]) continue;
        if (auto marked = prependLostPageLine(screen); !marked) {
          if (marked.error() == Error::MaxSizeExceeded || marked.error() == Error::MaxLinesExceeded) {
            report();
            return restored;
          }
          return fail(marked.error());
        }
        continue;
      }
      ++restored;
      if (got->semantic_prompt) screen.semantic_prompt.seen = true;
    }
  }
  report();
  return restored;
}

// The alternate screen's rows go below the primary content, as ordinary
// output the shell's next prompt follows.
Result<void> foldAlternate(Terminal& t) {
  Screen* alt = t.screens.get(Key::alternate);
  if (alt == nullptr) return {};
  Screen& primary = primaryOrActive(t);
  if (alt == &primary) return {};
  for (PageNode* n = alt->pages.first(); n; n = n->next) {
    const terminal::page::Page& src = n->page();
    for (std::size_t y = 0; y < src.size.rows; ++y) {
      KEL_TRY_VOID(primary.pages.grow());
      PageNode* last = primary.pages.last();
      const std::size_t dst_y = last->rows() - 1u;
      last = primary.clonePartialRowGrowCapacity(last, dst_y, src, src.getRow(y), 0, src.size.cols);
      last->page().getRow(dst_y)->set(terminal::page::Row::kDirty, true);
    }
  }
  if (primary.no_scrollback) {
    primary.pages.eraseHistory();
    snap::kitty::eraseHistoryPlacements(primary);
  }
  primary.cursorReload();
  primary.cursorAbsolute(0, static_cast<std::uint16_t>(primary.rows() - 1));
  primary.cursor.pending_wrap = false;
  primary.resetRowWrap(*primary.cursor.page_pin);
  t.screens.switchTo(Key::primary);
  t.screens.remove(Key::alternate);
  return {};
}

void resetFlattenedPrimaryRuntime(Terminal& t) {
  t.screens.switchTo(Key::primary);
  t.modes.values = t.modes.default_;
  t.modes.saved = terminal::modes::kDefaultModes;
  t.flags &= ~(Terminal::kShellRedrawMask | Terminal::kModifyOtherKeys2 |
               (0x7u << Terminal::kMouseEventShift) | (0x7u << Terminal::kMouseFormatShift) |
               (0x3u << Terminal::kMouseShiftCaptureShift) | Terminal::kPasswordInput);
  t.mouse_shape = 8;
  t.status_display = Terminal::StatusDisplay::main;
  t.previous_char.reset();
  t.scrolling_region = {0, static_cast<std::uint16_t>(t.rows - 1), 0, static_cast<std::uint16_t>(t.cols - 1)};
}

}  // namespace

std::unique_ptr<Terminal> Restored::toOwnedTerminal() {
  KEL_ASSERT(terminal != nullptr);
  return std::move(terminal);
}

Result<Loaded> load(std::string_view path) {
  fs_compat::Dir dir = KEL_TRY(openSessionDir(path));
  removeAbandonedTempFiles(dir);
  Loaded out;
  out.manifest = KEL_TRY(readManifest(dir));
  const Manifest& m = out.manifest;
  KEL_TRY_VOID(secureRecognizedLayout(dir, m));
  out.ready_bytes = KEL_TRY(readFileCapped(dir, readyFile(m.ready_slot), kDataCap));
  if (out.ready_bytes.size() != m.ready_size || digestBytes(out.ready_bytes) != m.ready_digest) {
    return fail(Error::ReadyManifestMismatch);
  }
  if (m.history_size > kDataCap) return fail(Error::FileTooLarge);
  auto history = readFilePrefix(dir, historyFile(m.history_slot), m.history_size);
  if (history) {
    out.history_primary = std::move(*history);
  } else if (!(history.error() == Error::FileNotFound && m.history_size == 0)) {
    return fail(history.error());
  }
  if (digestBytes(out.history_primary) != m.history_digest) {
    // The ready snapshot is whole; the history's records are proved one by
    // one when they are restored.
    out.history_damaged = true;
    return out;
  }
  if (!readySlotIsFinishSnapshot(out.ready_bytes)) {
    const std::uint32_t pages = KEL_TRY(countHistoryPageRecords(out.history_primary));
    if (pages != m.history_pages_primary) return fail(Error::HistoryManifestMismatch);
  }
  return out;
}

Result<Loaded> loadHistoryOnly(std::string_view path) {
  fs_compat::Dir dir = KEL_TRY(openSessionDir(path));
  Loaded out;
  out.manifest = KEL_TRY(readManifest(dir));
  const Manifest& m = out.manifest;
  if (m.history_size > kDataCap) return fail(Error::FileTooLarge);
  auto history = readFilePrefix(dir, historyFile(m.history_slot), m.history_size);
  if (history) {
    out.history_primary = std::move(*history);
  } else if (!(history.error() == Error::FileNotFound && m.history_size == 0)) {
    return fail(history.error());
  }
  // Without the ready bytes there is no page count to hold the history to:
  // each record is proved at restore.
  out.history_damaged = digestBytes(out.history_primary) != m.history_digest;
  return out;
}

Result<std::size_t> restoreHistoryOnto(const Loaded& loaded, Terminal& t) {
  Screen& primary = primaryOrActive(t);
  return applyHistorySequences(loaded.history_primary, primary, loaded.history_damaged);
}

Result<Restored> restore(const Loaded& loaded) {
  const Manifest& m = loaded.manifest;
  const bool finish = readySlotIsFinishSnapshot(loaded.ready_bytes);
  snap::snapshot::DecodeOptions opts;
  opts.max_continuation_bytes = 0;
  opts.reflow_on_next_resize = true;
  io::MemorySource src(loaded.ready_bytes);
  auto decoded = [&]() -> Result<snap::snapshot::Decoded> {
    if (finish) return snap::snapshot::decodeExact(src, opts);
    snap::snapshot::Decoder dec(src);
    return dec.ready(opts);
  }();
  if (!decoded) {
    log.warn("persisted scrollback restore decode failed phase={} cols={} rows={} history_pages={} err={}",
             finish ? "finish" : "ready", m.cols, m.rows, m.history_pages_primary, decoded.error());
    return fail(decoded.error());
  }
  Terminal& t = *decoded->terminal;
  if (t.cols != m.cols || t.rows != m.rows) return fail(Error::ManifestDimensionsMismatch);
  Screen& primary = primaryOrActive(t);
  if (!finish) KEL_TRY(applyHistorySequences(loaded.history_primary, primary, loaded.history_damaged));

  Restored out;
  if (const PageNode* top = primary.pages.activeTop().node; top->prev) {
    out.persisted_newest_history_page_serial = top->prev->serial;
  }
  KEL_TRY_VOID(foldAlternate(t));
  resetFlattenedPrimaryRuntime(t);
  out.terminal = decoded->toOwned();
  out.continuation = std::move(decoded->continuation);
  out.history_rows = decoded->history_rows;
  out.timestamp = m.timestamp;
  return out;
}

}  // namespace kel::termio::persisted_scrollback
