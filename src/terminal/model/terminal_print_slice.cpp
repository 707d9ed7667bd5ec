// Slice printing: runs of codepoints (and of printable bytes) written many
// cells at a time. Every route here must leave exactly the cells, row flags,
// reference counts, cursor, pending wrap and previous character that `print`
// for each codepoint in order would leave; whatever is not cheap to do here
// (clusters that may join, cells holding graphemes, wide parts or links,
// insert mode, single shifts) goes to `print`.
#include <algorithm>
#include <bit>
#include <optional>
#include <type_traits>

#include "base/assert.h"
#include "simd/vt.h"
#include "terminal/model/terminal.h"
#include "terminal/primitives/unicode/grapheme.h"
#include "terminal/primitives/unicode/props.h"

namespace kel::terminal {

namespace {
using modes::Mode;
using page::Cell;
using page::Page;
using page::Row;
using Wide = Cell::Wide;
using Width = Terminal::PrintSliceWidth;
using Stop = Terminal::PrintSliceMixedRow::Stop;

constexpr std::uint32_t kPlaceholder = page::kKittyPlaceholder;
constexpr unsigned kStyleShift = 26;
constexpr unsigned kWideShift = 42;
constexpr std::uint64_t kHyperlinkBit = 1ull << 45;
// The bits a cell must share with the pen to be overwritten without any
// bookkeeping: content tag, style id, wide and hyperlink.
constexpr std::uint64_t kMatchMask = 0x3ull | (0xFFFFull << kStyleShift) | (0x3ull << kWideShift) | kHyperlinkBit;
constexpr std::uint64_t kWideBits = std::uint64_t{static_cast<std::uint8_t>(Wide::wide)} << kWideShift;
constexpr std::uint64_t kTailBits = std::uint64_t{static_cast<std::uint8_t>(Wide::spacer_tail)} << kWideShift;
constexpr std::uint64_t kHeadBits = std::uint64_t{static_cast<std::uint8_t>(Wide::spacer_head)} << kWideShift;
// A wide part or a hyperlink (with a grapheme, what `blocks` tests).
constexpr std::uint64_t kBlockBits = (0x3ull << kWideShift) | kHyperlinkBit;

std::uint64_t cpBits(std::uint32_t c) { return std::uint64_t{c & 0x1FFFFF} << 2; }

bool breaksPair(unicode::Properties a, unicode::Properties b) {
  std::uint8_t state = 0;
  return unicode::graphemeBreak(a.graphemeBreak(), b.graphemeBreak(), state);
}

// The pen's cell bits without codepoint and hyperlink flag.
std::uint64_t penBits(const Screen::Cursor& c) {
  Cell n;
  n.setStyleId(c.style_id);
  n.setProtected(c.protected_);
  n.setSemanticContent(c.semantic_content);
  return n.bits;
}

Screen::Charset glCharset(const Screen& s) { return s.charset.charsets[static_cast<int>(s.charset.gl)]; }

bool unicodeAllowed(const Terminal& t) {
  Screen::Charset cs = glCharset(t.screen());
  if (cs == Screen::Charset::british || cs == Screen::Charset::dec_special) return false;
  return !t.modes.get(Mode::grapheme_cluster) || t.scrolling_region.left == 0;
}

// Style bookkeeping of a segment: references the pen gains and a stretch of
// cells leaving one old style, released in one step.
struct StyleTally {
  std::uint16_t pen = 0;
  std::uint16_t run_style = 0;
  std::size_t run = 0;
  std::size_t gained = 0;

  void leave(Page& p, std::uint16_t old) {
    if (old == pen) return;
    if (pen != 0) ++gained;
    if (old == 0) return;
    if (old != run_style) flush(p);
    run_style = old;
    ++run;
  }
  void flush(Page& p) {
    if (run != 0) p.styles.releaseMultiple(p.memory, run_style, run);
    run = 0;
  }
  // Ends the segment; true when the pen took references (the row's styled
  // flag must then be set).
  bool finish(Page& p) {
    flush(p);
    if (gained != 0) p.styles.useMultiple(p.memory, pen, gained);
    return gained != 0;
  }
};

// The style references of a short run of `n` cells (at most 64) about to
// take the pen's style `pen`: what a StyleTally over each cell moves, found
// from where the style changes along the run (gathered without a branch per
// cell), with one step per run of one old style. True when the pen took
// references.
bool moveRunStyleRefs(Page& p, const Cell* cells, std::size_t n, std::uint16_t pen) {
  KEL_ASSERT(n >= 1 && n <= 64);
  constexpr std::uint64_t kStyle = 0xFFFFull << kStyleShift;
  std::uint64_t starts = 1;
  std::uint64_t prev = cells[0].bits & kStyle;
  for (std::size_t j = 1; j < n; ++j) {
    const std::uint64_t cur = cells[j].bits & kStyle;
    starts |= std::uint64_t{cur != prev} << j;
    prev = cur;
  }
  std::size_t gained = 0;
  while (starts != 0) {
    const auto j = static_cast<std::size_t>(std::countr_zero(starts));
    starts &= starts - 1;
    const std::size_t end = starts != 0 ? static_cast<std::size_t>(std::countr_zero(starts)) : n;
    const std::uint16_t old = cells[j].styleId();
    if (old == pen) continue;
    gained += end - j;
    if (old != 0) p.styles.releaseMultiple(p.memory, old, end - j);
  }
  if (pen == 0 || gained == 0) return false;
  p.styles.useMultiple(p.memory, pen, gained);
  return true;
}

// A cell only `print` may overwrite: a grapheme, a wide part or a
// hyperlink. Anything else (plain text or a background colour) is rewritten
// with only its style references moved.
bool blocks(const Cell& c) {
  return c.hasGrapheme() || c.wide() != Wide::narrow || c.hyperlink();
}

// After a segment of `n` cells from column `x0`: the cursor moves past it, or
// stays on the last cell with pending wrap when the segment reached the
// right limit.
void advancePast(Screen& s, std::uint16_t x0, std::size_t n, std::uint16_t rl) {
  if (x0 + n == rl) {
    s.cursorHorizontalAbsolute(static_cast<std::uint16_t>(rl - 1));
    s.cursor.pending_wrap = true;
  } else {
    s.cursorHorizontalAbsolute(static_cast<std::uint16_t>(x0 + n));
  }
}

// A wide character with one column left before the right limit gives the
// column up: a spacer head at the screen edge (the row wraps), an empty pen
// cell at a margin.
void giveUpLastColumn(Row* row, Cell* cell, std::uint64_t pen, bool screen_edge) {
  if (screen_edge) {
    row->set(Row::kWrap, true);
    cell->bits = pen | kHeadBits;
  } else {
    cell->bits = pen;
  }
}

// The common narrow fill: codepoints copied into pen cells untranslated.
// -O2 keeps its loops scalar; this one pays for vector stores on every line,
// so it asks for them alone.
#if defined(__GNUC__) && !defined(__clang__)
#define KEL_WIDEN_LOOPS [[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]]
#else
#define KEL_WIDEN_LOOPS
#endif
template <class T>
KEL_WIDEN_LOOPS void writeNarrow(Cell* cells, const T* src, std::size_t n, std::uint64_t pen) {
  for (std::size_t j = 0; j < n; ++j) cells[j].bits = pen | cpBits(static_cast<std::uint32_t>(src[j]));
}
#undef KEL_WIDEN_LOOPS

// How many codepoints from the start of `cps` one uniform fill may take.
template <class T>
std::size_t fillExtent(std::span<const T> cps, Width width, bool unicode, bool grapheme) {
  // A bounded look-ahead: a fill that stops early (a cell it must leave to
  // `print`) then never rescans a long tail.
  constexpr std::size_t kMaxExtent = 4096;
  if (cps.size() > kMaxExtent) cps = cps.first(kMaxExtent);
  if constexpr (std::is_same_v<T, unsigned char>) {
    // Bytes are Latin-1: a narrow fill ends only at a control below 0x10.
    if (width != Width::narrow) return 1;
    return 1 + simd::vt::firstByteBelow(cps.data() + 1, cps.size() - 1, 0x10);
  }
  std::size_t n = 1;
  auto prev = unicode::properties(static_cast<std::uint32_t>(cps[0]));
  bool prev_latin = static_cast<std::uint32_t>(cps[0]) <= 0xFF;
  for (; n < cps.size(); ++n) {
    if (width == Width::narrow) {
      // Codepoints 0x10-0xFF never join and are always narrow: eight at a time.
      while (n + 8 <= cps.size()) {
        bool latin = true;
        for (std::size_t j = 0; j < 8; ++j)
          latin &= static_cast<std::uint32_t>(cps[n + j]) - 0x10 < 0xF0;
        if (!latin) break;
        n += 8;
        prev_latin = true;
      }
      if (n == cps.size()) break;
    }
    auto c = static_cast<std::uint32_t>(cps[n]);
    if (c < 0x10) break;
    if (c <= 0xFF) {
      if (width != Width::narrow) break;
      prev_latin = true;
      continue;
    }
    if (!unicode || c == kPlaceholder) break;
    auto props = unicode::properties(c);
    if (props.width(grapheme) != (width == Width::narrow ? 1 : 2)) break;
    if (grapheme) {
      auto before = prev_latin ? unicode::properties(static_cast<std::uint32_t>(cps[n - 1])) : prev;
      if (!breaksPair(before, props)) break;
    }
    prev = props;
    prev_latin = false;
  }
  return n;
}
}  // namespace

bool Terminal::printSliceFastAllowed() const {
  const Screen& s = screen();
  return status_display != StatusDisplay::status_line && modes.get(Mode::wraparound) &&
         !modes.get(Mode::insert) && !s.charset.single_shift.has_value();
}

Result<void> Terminal::printSlice(std::span<const std::uint32_t> cps) {
  if (screen().cursor.style_pending) [[unlikely]]
    return withPenCommitted([&] { return printSlice(cps); });
  if (!printSliceFastAllowed()) {
    for (std::uint32_t c : cps) KEL_TRY_VOID(print(c));
    return {};
  }
  if (screen().cursor.hyperlink_id != 0) return printSliceBatched(cps);
  return printSliceRoute(cps, false);
}

Result<void> Terminal::printSliceBatched(std::span<const std::uint32_t> cps) {
  if (screen().cursor.style_pending) [[unlikely]]
    return withPenCommitted([&] { return printSliceBatched(cps); });
  return printSliceRoute(cps, true);
}

Result<void> Terminal::printSliceAscii(std::string_view bytes) {
  if (screen().cursor.style_pending) [[unlikely]]
    return withPenCommitted([&] { return printSliceAscii(bytes); });
  if (!printSliceFastAllowed()) {
    for (char ch : bytes) KEL_TRY_VOID(print(static_cast<unsigned char>(ch)));
    return {};
  }
  if (screen().cursor.hyperlink_id != 0) return printSliceBatched(bytes);
  std::span<const unsigned char> b(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!b.empty()) {
    if (b[0] < 0x10) {
      KEL_TRY_VOID(print(b[0]));
      b = b.subspan(1);
      continue;
    }
    std::size_t n = KEL_TRY(printSliceFill(b, Width::narrow, false));
    if (n == 0) {
      KEL_TRY_VOID(print(b[0]));
      n = 1;
    }
    b = b.subspan(n);
  }
  return {};
}

Result<void> Terminal::printPrintable(std::string_view bytes) {
  if (screen().cursor.style_pending) [[unlikely]]
    return withPenCommitted([&] { return printPrintable(bytes); });
  Screen& s = screen();
  const std::size_t n = bytes.size();
  if (n == 0 || s.cursor.pending_wrap || s.cursor.hyperlink_id != 0 || !printSliceFastAllowed())
    return printSliceAscii(bytes);
  const Screen::Charset cs = glCharset(s);
  if (cs == Screen::Charset::british || cs == Screen::Charset::dec_special) return printSliceAscii(bytes);
  const std::uint16_t rl = rightLimit();
  const std::uint16_t x0 = s.cursor.x;
  if (n > static_cast<std::size_t>(rl - x0)) return printSliceAscii(bytes);
  Row* row = s.cursor.page_row;
  Cell* cells = s.cursor.page_cell;
  const std::uint16_t sid = s.cursor.style_id;
  bool styled = false;
  if (row->cleared()) {
    // A row untouched since its reset holds blank default cells only.
    if (sid != 0) {
      Page& p = s.cursorPage();
      p.styles.useMultiple(p.memory, sid, n);
      styled = true;
    }
  } else {
    const std::uint64_t expected = std::uint64_t{sid} << kStyleShift;
    // One pass without branches over the (few) target cells: whether any is
    // not a plain cell of the pen's style, and whether any of those is one
    // only `print` may overwrite, which sends the whole run the long way.
    bool mismatched = false, blocked = false;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t b = cells[j].bits;
      const bool other = (b & kMatchMask) != expected;
      mismatched |= other;
      blocked |= other & (((b & 0x3) == 1) | ((b & kBlockBits) != 0));
    }
    if (blocked) return printSliceAscii(bytes);
    if (mismatched) {
      // Cells of other styles move their references.
      Page& p = s.cursorPage();
      if (n <= 64) {
        styled = moveRunStyleRefs(p, cells, n, sid);
      } else {
        StyleTally tally{sid};
        for (std::size_t j = 0; j < n; ++j) tally.leave(p, cells[j].styleId());
        styled = tally.finish(p);
      }
    }
  }
  writeNarrow(cells, reinterpret_cast<const unsigned char*>(bytes.data()), n, penBits(s.cursor));
  row->set(Row::kDirty, true);
  row->markWritten();
  if (styled) row->set(Row::kStyled, true);
  previous_char = static_cast<unsigned char>(bytes.back());
  advancePast(s, x0, n, rl);
  return {};
}

Result<void> Terminal::printSliceBatched(std::string_view bytes) {
  if (screen().cursor.style_pending) [[unlikely]]
    return withPenCommitted([&] { return printSliceBatched(bytes); });
  std::span<const unsigned char> b(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!b.empty()) {
    std::size_t n = 0;
    if (b[0] >= 0x10) n = KEL_TRY(printSliceFill(b, Width::narrow, true));
    if (n == 0) {
      KEL_TRY_VOID(print(b[0]));
      n = 1;
    }
    b = b.subspan(n);
  }
  return {};
}

Result<void> Terminal::printSliceRoute(std::span<const std::uint32_t> cps, bool link) {
  const bool unicode = unicodeAllowed(*this);
  const bool grapheme = modes.get(Mode::grapheme_cluster);
  std::size_t i = 0;
  while (i < cps.size()) {
    std::uint32_t c = cps[i];
    std::optional<Width> width;
    if (c >= 0x10 && c <= 0xFF) {
      width = Width::narrow;
    } else if (c > 0xFF && unicode && c != kPlaceholder) {
      auto props = unicode::properties(c);
      bool to_print = false;
      if (grapheme) {
        Screen& s = screen();
        if (s.cursor.pending_wrap) {
          to_print = true;
        } else if (s.cursor.x > 0) {
          Cell* prev = s.cursor.page_cell - 1;
          if (prev->wide() == Wide::spacer_tail && s.cursor.x > 1) --prev;
          if (prev->hasText() &&
              (prev->hasGrapheme() || !breaksPair(unicode::properties(prev->codepoint()), props)))
            to_print = true;
        }
      }
      if (!to_print && props.width(grapheme) == 1) width = Width::narrow;
      if (!to_print && props.width(grapheme) == 2) width = Width::wide;
    }
    std::size_t n = 0;
    if (width) n = KEL_TRY(printSliceFill(cps.subspan(i), *width, link));
    if (n == 0) {
      KEL_TRY_VOID(print(c));
      ++i;
      continue;
    }
    i += n;
    if (i >= cps.size()) break;
    // A change of width right after a fill goes to the mixed fill.
    std::uint32_t last = cps[i - 1], next = cps[i];
    if (next < 0x10 || next == kPlaceholder || !unicode) continue;
    auto np = unicode::properties(next);
    int nw = next <= 0xFF ? 1 : np.width(grapheme);
    int lw = last <= 0xFF ? 1 : unicode::properties(last).width(grapheme);
    if (nw == 0 || nw == lw) continue;
    if (grapheme && next > 0xFF && !breaksPair(unicode::properties(last), np)) continue;
    i += KEL_TRY(printSliceMixed(cps, i, link));
  }
  return {};
}

template <class T>
Result<std::size_t> Terminal::printSliceFill(std::span<const T> cps, Width width, bool link) {
  Screen& s = screen();
  const Screen::Charset cs = glCharset(s);
  const bool translates = cs == Screen::Charset::british || cs == Screen::Charset::dec_special;
  const std::size_t extent =
      fillExtent(cps, width, unicodeAllowed(*this), modes.get(Mode::grapheme_cluster));
  const bool wide = width == Width::wide;
  std::size_t done = 0;
  while (done < extent) {
    if (s.cursor.pending_wrap) printWrap();
    const std::uint16_t rl = rightLimit();
    if (wide && rl < scrolling_region.left + 2) break;
    Page& p = s.cursorPage();
    Row* row = s.cursor.page_row;
    Cell* cells = s.cursor.page_cell;
    const std::uint16_t x0 = s.cursor.x;
    const std::size_t room = rl - x0;
    const std::size_t link_room = link ? p.hyperlinkCellsFree() : room;
    const bool edge = wide && room == 1;
    std::size_t seg = 0;  // cells
    if (edge) seg = 1;
    else if (wide) seg = 2 * std::min(room / 2, extent - done);
    else seg = std::min(room, extent - done);
    if (seg > link_room) seg = wide && !edge ? link_room & ~std::size_t{1} : link_room;
    if (seg == 0) break;

    StyleTally tally{s.cursor.style_id};
    const std::uint64_t expected = std::uint64_t{s.cursor.style_id} << kStyleShift;
    if (!row->cleared()) {
      std::size_t ok = 0;
      while (ok < seg && (cells[ok].bits & kMatchMask) == expected) ++ok;
      for (std::size_t j = ok; j < seg; ++j) {
        if ((cells[j].bits & kMatchMask) == expected) continue;
        if (blocks(cells[j])) {
          seg = j;
          break;
        }
      }
      if (wide && !edge) seg &= ~std::size_t{1};
      if (seg == 0) break;
      for (std::size_t j = ok; j < seg; ++j) tally.leave(p, cells[j].styleId());
    } else if (s.cursor.style_id != 0) {
      tally.gained = seg;
    }
    const bool styled = tally.finish(p);
    const std::uint64_t pen = penBits(s.cursor) | (link ? kHyperlinkBit : 0);

    if (edge) {
      giveUpLastColumn(row, cells, pen, rl == cols);
    } else if (wide) {
      for (std::size_t j = 0; j < seg; j += 2) {
        cells[j].bits = pen | kWideBits | cpBits(static_cast<std::uint32_t>(cps[done + j / 2]));
        cells[j + 1].bits = pen | kTailBits;
      }
    } else if (translates) {
      for (std::size_t j = 0; j < seg; ++j)
        cells[j].bits = pen | cpBits(translateCharset(static_cast<std::uint32_t>(cps[done + j]), cs));
    } else {
      writeNarrow(cells, cps.data() + done, seg, pen);
    }
    row->set(Row::kDirty, true);
    row->markWritten();
    if (styled) row->set(Row::kStyled, true);
    if (link) p.setHyperlinkRun(row, {cells, seg}, s.cursor.hyperlink_id);
    if (edge) {
      printWrap();
      continue;
    }
    std::size_t taken = wide ? seg / 2 : seg;
    done += taken;
    previous_char = static_cast<std::uint32_t>(cps[done - 1]);
    advancePast(s, x0, seg, rl);
  }
  return done;
}

template Result<std::size_t> Terminal::printSliceFill<std::uint32_t>(std::span<const std::uint32_t>,
                                                                     Width, bool);
template Result<std::size_t> Terminal::printSliceFill<unsigned char>(std::span<const unsigned char>,
                                                                     Width, bool);

bool Terminal::printSliceRestyle(Page& page, std::span<Cell> cells, std::uint16_t style_id) {
  KEL_ASSERT(!cells.empty() && cells.size() <= 3);
  for (const Cell& c : cells)
    if (c.contentTag() != Cell::ContentTag::codepoint || c.wide() != Wide::narrow || c.hyperlink())
      return false;
  for (const Cell& c : cells) {
    std::uint16_t old = c.styleId();
    if (old == style_id) continue;
    if (old != 0) page.styles.release(page.memory, old);
    if (style_id != 0) page.styles.use(page.memory, style_id);
  }
  return true;
}

Stop Terminal::PrintSliceMixedRow::fill(bool grapheme_cluster, bool styled) {
  if (grapheme_cluster) return styled ? fillRow<true, true>() : fillRow<true, false>();
  return styled ? fillRow<false, true>() : fillRow<false, false>();
}

template <bool kGrapheme, bool kStyled>
Stop Terminal::PrintSliceMixedRow::fillRow() {
  constexpr std::uint64_t kRun = 32;
  while (p < cps.size()) {
    std::uint32_t c = cps[p];
    if (c < 0x10 || c == kPlaceholder) return Stop::done;
    auto props = unicode::properties(c);
    bool is_wide = false;
    if (c > 0xFF) {
      if (props.width() == 0) return Stop::done;
      is_wide = props.width(kGrapheme) == 2;
      if constexpr (kGrapheme)
        if (!breaksPair(prev, props)) return Stop::done;
    }
    std::size_t next_same = is_wide == prev_wide ? same + 1 : 1;
    if (next_same >= kRun) return Stop::done;
    std::size_t w = is_wide ? 2 : 1;
    if (k == avail) return Stop::row_full;
    if (k + w > avail) return Stop::wide_at_edge;
    std::size_t fresh = 0;
    for (std::size_t j = 0; j < w; ++j) {
      std::uint64_t m = cells[k + j].bits & kMatchMask;
      if (m == 0) {
        ++fresh;
        continue;
      }
      if constexpr (kStyled)
        if (m == check_expected) continue;
      return Stop::restyle;
    }
    if (is_wide) {
      cells[k].bits = template_bits | kWideBits | cpBits(c);
      cells[k + 1].bits = template_bits | kTailBits;
    } else {
      cells[k].bits = template_bits | cpBits(c);
    }
    if constexpr (kStyled) n_default += fresh;
    k += w;
    ++p;
    same = next_same;
    prev = props;
    prev_wide = is_wide;
  }
  return Stop::done;
}

Result<std::size_t> Terminal::printSliceMixed(std::span<const std::uint32_t> cps, std::size_t start,
                                              bool link) {
  KEL_ASSERT(start > 0);
  Screen& s = screen();
  const bool grapheme = modes.get(Mode::grapheme_cluster);
  PrintSliceMixedRow r;
  r.cps = cps;
  r.p = start;
  r.prev = unicode::properties(cps[start - 1]);
  r.prev_wide = cps[start - 1] > 0xFF && r.prev.width(grapheme) == 2;
  r.same = 1;
  for (;;) {
    if (s.cursor.pending_wrap) printWrap();
    const std::uint16_t rl = rightLimit();
    if (rl < scrolling_region.left + 2) break;
    Page& p = s.cursorPage();
    Row* row = s.cursor.page_row;
    const std::uint16_t x0 = s.cursor.x;
    r.avail = rl - x0;
    if (link && p.hyperlinkCellsFree() < r.avail) break;
    r.cells = s.cursor.page_cell;
    r.k = 0;
    r.n_default = 0;
    r.check_expected = std::uint64_t{s.cursor.style_id} << kStyleShift;
    r.template_bits = penBits(s.cursor) | (link ? kHyperlinkBit : 0);
    const bool styled = s.cursor.style_id != 0;
    const std::size_t p_row = r.p;
    std::size_t restyled = 0;
    Stop stop;
    for (;;) {
      stop = r.fill(grapheme, styled);
      if (stop != Stop::restyle) break;
      std::size_t w = r.cps[r.p] > 0xFF && unicode::properties(r.cps[r.p]).width(grapheme) == 2 ? 2 : 1;
      std::span<Cell> blocked{r.cells + r.k, w};
      if (!printSliceRestyle(p, blocked, s.cursor.style_id)) break;
      for (Cell& c : blocked) c.bits = r.template_bits & ~kHyperlinkBit;
      restyled += w;
    }
    bool head = false;
    if (stop == Stop::wide_at_edge) {
      std::uint64_t m = r.cells[r.k].bits & kMatchMask;
      if (m == 0 || m == r.check_expected) {
        if (m == 0) ++r.n_default;
        head = true;
        giveUpLastColumn(row, r.cells + r.k, r.template_bits, rl == cols);
        ++r.k;
      }
    }
    if (r.k == 0) break;
    if (styled && r.n_default != 0) p.styles.useMultiple(p.memory, s.cursor.style_id, r.n_default);
    row->set(Row::kDirty, true);
    row->markWritten();
    if (styled && (r.n_default != 0 || restyled != 0)) row->set(Row::kStyled, true);
    if (link) p.setHyperlinkRun(row, {r.cells, r.k}, s.cursor.hyperlink_id);
    if (r.p > p_row) previous_char = r.cps[r.p - 1];
    if (head) {
      s.cursorHorizontalAbsolute(static_cast<std::uint16_t>(rl - 1));
      printWrap();
      continue;
    }
    advancePast(s, x0, r.k, rl);
    if (stop != Stop::row_full) break;
  }
  return r.p - start;
}

}  // namespace kel::terminal
