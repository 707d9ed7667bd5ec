// Slice printing: runs of codepoints (and of printable bytes) written many
// cells at a time. Every route here must leave exactly the cells, row flags,
// reference counts, cursor, pending wrap and previous character that `print`
// for each codepoint in order would leave; whatever is not cheap to do here
// (clusters that may join, cells holding graphemes, wide parts or links,
// insert mode, single shifts) goes to `print`.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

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
  // Each cell against its left neighbour: the loads and compares of
  // different cells do not wait on one another, two cells a step.
  std::uint64_t starts = 1, odd = 0;
  std::size_t k = 1;
  for (; k + 2 <= n; k += 2) {
    starts |= std::uint64_t{((cells[k].bits ^ cells[k - 1].bits) & kStyle) != 0} << k;
    odd |= std::uint64_t{((cells[k + 1].bits ^ cells[k].bits) & kStyle) != 0} << k;
  }
  if (k < n) starts |= std::uint64_t{((cells[k].bits ^ cells[k - 1].bits) & kStyle) != 0} << k;
  starts |= odd << 1;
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

// Whether any of the `n` target cells is not a plain cell of the pen's
// style (`expected`: its bits under kMatchMask), and whether any is one only
// `print` may overwrite (a grapheme, a wide part or a hyperlink), which
// sends the whole run the long way. Every such cell also fails the match,
// so both are OR reductions, two cells a step, with no branch per cell.
struct TargetScan {
  bool mismatched;
  bool blocked;
};
TargetScan scanTargets(const Cell* cells, std::size_t n, std::uint64_t expected) {
  using Pair = std::uint64_t __attribute__((vector_size(16)));
  const Pair match = {kMatchMask, kMatchMask};
  const Pair want = {expected, expected};
  Pair diff = {0, 0}, any = {0, 0}, grapheme = {0, 0};
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    Pair v;
    std::memcpy(&v, cells + j, sizeof v);
    diff |= (v & match) ^ want;
    any |= v;
    grapheme |= v & ~(v >> 1);  // bit 0: content tag 1
  }
  std::uint64_t d = diff[0] | diff[1], a = any[0] | any[1], g = grapheme[0] | grapheme[1];
  if (j < n) {
    const std::uint64_t v = cells[j].bits;
    d |= (v & kMatchMask) ^ expected;
    a |= v;
    g |= v & ~(v >> 1);
  }
  return {d != 0, ((g & 1) | (a & kBlockBits)) != 0};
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
  } else if (n >= 8 && n <= 64 && page::cellKernels() == page::CellKernels::avx512) {
    // Cells of other styles move their references, one step per stretch of
    // one style; shorter words stay below, where the vector build's loads
    // would wait on the store of the word just before.
    const page::StyleRuns runs = page::scanStyleRuns(cells, n, sid);
    if (runs.blocked) return printSliceAscii(bytes);
    if (runs.changed != 0) {
      Page& p = s.cursorPage();
      page::releaseForeignRuns(p, cells, n, runs);
      if (sid != 0) {
        p.styles.useMultiple(p.memory, sid, runs.changed);
        styled = true;
      }
    }
  } else {
    const TargetScan scan = scanTargets(cells, n, std::uint64_t{sid} << kStyleShift);
    if (scan.blocked) return printSliceAscii(bytes);
    if (scan.mismatched) {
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
  const std::uint64_t pen = penBits(s.cursor);
  const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  if (n >= 8) page::writeByteCells(cells, src, n, pen);
  else page::writeNarrowCells(cells, src, n, pen);
  row->set(Row::kDirty, true);
  row->markWritten();
  if (styled) {
    // The row's styled end, when known, moves past the word.
    const std::uint16_t end = row->styledEnd();
    row->set(Row::kStyled, true);
    if (end != 0) row->setStyledEnd(std::max(end, static_cast<std::uint16_t>(x0 + n)));
  }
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
  std::size_t i = 0;
  if (!unicodeAllowed(*this)) {
    // Only the Latin range fills here (the character set translates it);
    // everything else prints one codepoint at a time.
    while (i < cps.size()) {
      std::size_t n = 0;
      if (cps[i] >= 0x10 && cps[i] <= 0xFF) n = KEL_TRY(printSliceFill(cps.subspan(i), Width::narrow, link));
      if (n == 0) {
        KEL_TRY_VOID(print(cps[i]));
        n = 1;
      }
      i += n;
    }
    return {};
  }
  const bool grapheme = modes.get(Mode::grapheme_cluster);
  while (i < cps.size()) {
    std::size_t n = KEL_TRY(printSliceRun(cps, i, link, grapheme));
    if (n == 0) {
      KEL_TRY_VOID(print(cps[i]));
      n = 1;
    }
    i += n;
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
      page::writeNarrowCells(cells, cps.data() + done, seg, pen);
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

namespace {
// What a run does with one codepoint: Latin (0x10-0xFF, always narrow,
// never joining), narrow, wide, zero width (joined to the cell before it),
// or stop (left to `print`).
enum class Kind : std::uint8_t { latin, narrow, wide, zero, stop };

constexpr std::uint32_t kVs15 = 0xFE0E;
constexpr std::uint32_t kVs16 = 0xFE0F;

// A block of codepoints classified ahead of a fill without a branch per
// codepoint: text mixing wide, narrow and combining codepoints at random
// defeats any branch on the width, so each is written to its cell or to a
// scratch word by address arithmetic, and its marks are queued for after.
constexpr std::size_t kBlock = 16;

struct BlockWidths {
  std::array<std::uint8_t, kBlock> w;
  std::size_t cells = 0;  // columns the block takes
  bool stop = false;      // a codepoint the block cannot take
  bool any_wide = false;
};

// What a block makes of each codepoint outside clustering, in two stages
// shaped like the property tables' first two (their third folded in, so a
// codepoint costs two dependent loads and no tests of its own): its width,
// 1 for the Latin range 0x10-0xFF, and 3 for one the block leaves to
// `print` (width 3 in the tables, a control below 0x10, the image
// placeholder, a variation selector where it is zero width). Built on first
// use; the stretches of 256 holding those exceptions are private copies.
struct BlockClasses {
  std::array<std::uint16_t, 0x1100> stage1;
  std::vector<std::uint8_t> stage2;

  BlockClasses() {
    for (std::size_t i = 0; i < stage1.size(); ++i) stage1[i] = unicode::kStage1[i];
    stage2.resize(unicode::kStage2Len);
    for (std::size_t i = 0; i < stage2.size(); ++i)
      stage2[i] = unicode::Properties{unicode::kStage3[unicode::kStage2[i]]}.width(false);
    auto own = [&](std::uint32_t cp) {
      const std::size_t hi = cp >> 8;
      const std::size_t from = stage1[hi];
      const std::size_t at = stage2.size();
      KEL_ASSERT(at <= 0xFFFF);
      stage2.resize(at + 256);
      std::copy_n(stage2.begin() + static_cast<std::ptrdiff_t>(from), 256,
                  stage2.begin() + static_cast<std::ptrdiff_t>(at));
      stage1[hi] = static_cast<std::uint16_t>(at);
      return stage2.data() + at;
    };
    std::uint8_t* latin = own(0);
    for (std::uint32_t c = 0; c < 0x100; ++c) latin[c] = c < 0x10 ? 3 : 1;
    own(kPlaceholder)[kPlaceholder & 0xFF] = 3;
    std::uint8_t* vs = own(kVs15);
    for (std::uint32_t c : {kVs15, kVs16})
      if (vs[c & 0xFF] == 0) vs[c & 0xFF] = 3;
  }

  unsigned get(std::uint32_t c) const {
    const std::uint32_t cp = c < 0x110000 ? c : 0xFFFD;
    return stage2[stage1[cp >> 8] + (cp & 0xFF)];
  }
};

const BlockClasses& blockClasses() {
  static const BlockClasses classes;
  return classes;
}

// Outside clustering only: there a codepoint's width alone decides its cell.
inline BlockWidths classifyBlock(const std::uint32_t* cps, std::size_t m) {
  BlockWidths b;
  b.w.fill(0);  // past `m`: zero width, so the sums below see nothing there
  const BlockClasses& classes = blockClasses();
  // Only the lookups per codepoint: a branch or more than one store per
  // codepoint here would bring back what the block is for.
  for (std::size_t i = 0; i < m; ++i) b.w[i] = static_cast<std::uint8_t>(classes.get(cps[i]));
  // The widths (0-3, one a byte) two words at a time: a byte of 3 has
  // both low bits set, a byte of 2 only the upper one, and one multiply
  // sums the eight bytes of a word into its top byte.
  static_assert(kBlock == 16);
  constexpr std::uint64_t kLow = 0x0101010101010101ull;
  std::uint64_t lo, hi;
  std::memcpy(&lo, b.w.data(), 8);
  std::memcpy(&hi, b.w.data() + 8, 8);
  const std::uint64_t three = (lo & (lo >> 1)) | (hi & (hi >> 1));
  const std::uint64_t two = ((lo >> 1) & ~lo) | ((hi >> 1) & ~hi);
  b.cells = static_cast<std::size_t>(((lo * kLow) >> 56) + ((hi * kLow) >> 56));
  b.stop = (three & kLow) != 0;
  b.any_wide = (two & kLow) != 0;
  return b;
}

// A combining codepoint of a block: its index in the block and the cell
// column `k` it came at, one past the cell it joins (the head of a wide
// one when that column holds a tail), in one word.
using QueuedMark = std::uint32_t;
constexpr QueuedMark queuedMark(std::size_t index, std::size_t k) {
  return static_cast<QueuedMark>(index | (k << 8));
}
// After a block's last mark: no cell column is this, and its index (0) is
// in every block.
constexpr QueuedMark kEndMark = 0xFFFFFF00u;
}  // namespace

Result<std::size_t> Terminal::printSliceRun(std::span<const std::uint32_t> cps, std::size_t start,
                                            bool link, bool grapheme) {
  Screen& s = screen();
  const std::size_t n = cps.size();
  std::size_t p = start;
  // The codepoint written last: the previous character, and (clustering)
  // the one the next is tested for a break against.
  std::uint32_t last_cp = 0;
  unicode::Properties last_props;  // of a Latin one, looked up when asked
  bool last_latin = false;
  unicode::Properties cur_props;
  auto classify = [&](std::uint32_t c, bool first) __attribute__((always_inline)) {
    if (c - 0x10 < 0xF0) return Kind::latin;
    if (c < 0x10 || c == kPlaceholder) return Kind::stop;
    cur_props = unicode::properties(c);
    const unsigned w = cur_props.width(grapheme);
    // A selector changes nothing after a base it cannot select for; that
    // test, and every join when clustering, is left to `print`.
    if (w == 0) return grapheme || c == kVs15 || c == kVs16 ? Kind::stop : Kind::zero;
    if (w > 2) return Kind::stop;
    if (grapheme && !first) [[unlikely]] {
      if (last_latin) last_props = unicode::properties(last_cp);
      if (!breaksPair(last_props, cur_props)) return Kind::stop;
    }
    return w == 2 ? Kind::wide : Kind::narrow;
  };

  Kind cur = classify(cps[p], true);
  if (cur == Kind::stop || cur == Kind::zero) return 0;
  if (grapheme && cur != Kind::latin) {
    // A codepoint that may join the cluster before the cursor goes to
    // `print`, which sees the whole cluster.
    if (s.cursor.pending_wrap) return 0;
    if (s.cursor.x > 0) {
      const Cell* prev = s.cursor.page_cell - 1;
      if (prev->wide() == Wide::spacer_tail && s.cursor.x > 1) --prev;
      if (prev->hasText() &&
          (prev->hasGrapheme() || !breaksPair(unicode::properties(prev->codepoint()), cur_props)))
        return 0;
    }
  }

  enum class End : std::uint8_t { row_full, wide_at_edge, stop, done };
  for (;;) {
    // `cur` classifies cps[p]: Latin, narrow or wide.
    if (s.cursor.pending_wrap) printWrap();
    const std::uint16_t rl = rightLimit();
    const bool wide_fits = rl >= scrolling_region.left + 2;
    Page& pg = s.cursorPage();
    Row* row = s.cursor.page_row;
    Cell* cells = s.cursor.page_cell;
    const std::uint16_t x0 = s.cursor.x;
    const std::size_t avail = rl - x0;
    const std::size_t limit = link ? std::min(avail, pg.hyperlinkCellsFree()) : avail;
    const bool fresh_row = row->cleared();
    const std::uint16_t sid = s.cursor.style_id;
    const std::uint64_t expected = std::uint64_t{sid} << kStyleShift;
    const std::uint64_t pen = penBits(s.cursor) | (link ? kHyperlinkBit : 0);
    StyleTally tally{sid};
    std::size_t k = 0;  // cells used
    bool wrote = false;
    // Whether cells[k, k + w) may be taken: none is a cell only `print`
    // may overwrite. Checked for all before any reference moves.
    auto open = [&](std::size_t w) {
      if (fresh_row) return true;
      for (std::size_t j = 0; j < w; ++j)
        if ((cells[k + j].bits & kMatchMask) != expected && blocks(cells[k + j])) return false;
      return true;
    };
    auto take = [&](std::size_t w) {
      if (fresh_row) {
        if (sid != 0) tally.gained += w;
        return;
      }
      for (std::size_t j = 0; j < w; ++j)
        if ((cells[k + j].bits & kMatchMask) != expected) tally.leave(pg, cells[k + j].styleId());
    };
    End end;
    bool by_blocks = fresh_row && !grapheme;
    for (;;) {
      if (by_blocks) {
        // Whole blocks on a blank row: nothing there needs `print` or a
        // reference move, and a failed join can be undone by blanking.
        bool undone = false;
        while (p < n) {
          const std::size_t m = std::min(kBlock, n - p);
          const BlockWidths b = classifyBlock(cps.data() + p, m);
          if (b.stop || k + b.cells > limit || (b.any_wide && !wide_fits)) {
            // The rest of the segment (its row's end, or what needs `print`)
            // goes one codepoint at a time.
            by_blocks = false;
            break;
          }
          KEL_ASSERT(k != 0 || b.w[0] != 0);
          std::array<QueuedMark, kBlock + 1> marks;  // and an end mark
          std::size_t nm = 0;
          const std::size_t k0 = k;
          const std::uint32_t* src = cps.data() + p;
          if (k0 + b.cells + 2 <= avail) {
            // Room for two cells past the block: every codepoint writes a
            // head at k and a tail at k + 1 whatever its width, and what the
            // next one does not overwrite (a mark's, a narrow one's tail) is
            // cleared after the block. Two stores, no address selection.
            for (std::size_t i = 0; i < m; ++i) {
              const std::uint32_t c = src[i];
              const unsigned w = b.w[i];
              cells[k].bits = pen | (std::uint64_t{w >> 1} << kWideShift) | cpBits(c);
              cells[k + 1].bits = pen | kTailBits;
              marks[nm] = queuedMark(i, k);
              nm += w == 0;
              last_cp = w != 0 ? c : last_cp;
              k += w;
            }
            cells[k].bits = 0;
            cells[k + 1].bits = 0;
          } else {
            // At the row's end: a store that has no cell goes to scratch.
            Cell scratch;
            for (std::size_t i = 0; i < m; ++i) {
              const std::uint32_t c = src[i];
              const unsigned w = b.w[i];
              const std::uintptr_t head_mask = std::uintptr_t{0} - (w != 0);
              const std::uintptr_t tail_mask = std::uintptr_t{0} - (w == 2);
              auto* head = reinterpret_cast<Cell*>((reinterpret_cast<std::uintptr_t>(cells + k) & head_mask) |
                                                   (reinterpret_cast<std::uintptr_t>(&scratch) & ~head_mask));
              auto* tail = reinterpret_cast<Cell*>((reinterpret_cast<std::uintptr_t>(cells + k + 1) & tail_mask) |
                                                   (reinterpret_cast<std::uintptr_t>(&scratch) & ~tail_mask));
              head->bits = pen | (std::uint64_t{w >> 1} << kWideShift) | cpBits(c);
              tail->bits = pen | kTailBits;
              marks[nm] = queuedMark(i, k);
              nm += w == 0;
              last_cp = w != 0 ? c : last_cp;
              k += w;
            }
          }
          if (sid != 0) tally.gained += k - k0;
          wrote = true;
          marks[nm] = kEndMark;
          for (std::size_t j = 0; j < nm;) {
            const std::size_t at = marks[j] >> 8;  // one past the base
            Cell* base = cells + at - 1;
            if (base->wide() == Wide::spacer_tail) --base;
            // The marks of one base follow each other in the queue. A base
            // without a grapheme takes up to a chunk's worth of them in one
            // allocation and one map insert, which leaves what appending
            // them one at a time would.
            // A base has one mark or two, as often as not: whether the next
            // is this base's too is taken without a branch, and only a
            // third mark loops (the end mark joins no base).
            const bool two = marks[j + 1] >> 8 == at;
            std::size_t e = j + 1 + two;
            if (two && marks[e] >> 8 == at) [[unlikely]]
              while (marks[e] >> 8 == at) ++e;
            if (e - j <= page::Page::kFewGraphemes && !base->hasGrapheme()) {
              // Zero past the marks, and the second slot zeroed by a mask:
              // the end mark's index reads a codepoint of the block.
              page::Page::FewGraphemes group{};
              group[0] = src[marks[j] & 0xFF];
              group[1] = src[marks[j + 1] & 0xFF] & (std::uint32_t{0} - two);
              for (std::size_t g = j + 2; g < e; ++g) group[g - j] = src[marks[g] & 0xFF];
              if (pg.setFewGraphemes(row, base, group, e - j)) {
                j = e;
                continue;
              }
            } else if (pg.appendGrapheme(row, base, src[marks[j] & 0xFF])) {
              ++j;
              continue;
            }
            // The page must grow (`print` does that): the block ends at this
            // mark's base, the cells after it blank again as they were.
            for (std::size_t x = at; x < k; ++x) cells[x].bits = 0;
            if (sid != 0) tally.gained -= k - at;
            k = at;
            last_cp = base->codepoint();
            p += marks[j] & 0xFF;
            undone = true;
            break;
          }
          if (undone) break;
          p += m;
        }
        if (undone) {
          end = End::stop;
          break;
        }
        if (p == n) {
          end = End::done;
          break;
        }
        cur = classify(cps[p], false);
      }
      if (cur == Kind::latin) {
        if (k == limit) {
          end = k == avail ? End::row_full : End::stop;
          break;
        }
        // The Latin run from here, as far as the row and the cells allow.
        const std::size_t room = std::min(limit - k, n - p);
        std::size_t m = 1;
        while (m < room && cps[p + m] - 0x10 < 0xF0) ++m;
        std::size_t got = m;
        if (!fresh_row) {
          got = 0;
          while (got < m && (cells[k + got].bits & kMatchMask) == expected) ++got;
          for (; got < m; ++got) {
            if ((cells[k + got].bits & kMatchMask) == expected) continue;
            if (blocks(cells[k + got])) break;
            tally.leave(pg, cells[k + got].styleId());
          }
        } else if (sid != 0) {
          tally.gained += m;
        }
        if (got == 0) {
          end = End::stop;
          break;
        }
        page::writeNarrowCells(cells + k, cps.data() + p, got, pen);
        k += got;
        p += got;
        last_cp = cps[p - 1];
        last_latin = true;
        wrote = true;
        if (got < m) {
          end = End::stop;
          break;
        }
      } else if (cur == Kind::narrow || cur == Kind::wide) {
        const bool wide = cur == Kind::wide;
        const std::size_t w = wide ? 2 : 1;
        if (wide && !wide_fits) {
          end = End::stop;
          break;
        }
        if (k == avail) {
          end = End::row_full;
          break;
        }
        if (k + w > avail) {
          end = End::wide_at_edge;
          break;
        }
        if (k + w > limit || !open(w)) {
          end = End::stop;
          break;
        }
        take(w);
        const std::uint32_t c = cps[p];
        if (wide) {
          cells[k].bits = pen | kWideBits | cpBits(c);
          cells[k + 1].bits = pen | kTailBits;
        } else {
          cells[k].bits = pen | cpBits(c);
        }
        k += w;
        ++p;
        last_cp = c;
        last_props = cur_props;
        last_latin = false;
        wrote = true;
      } else if (cur == Kind::zero) {
        // Joins the cell just written (a segment starts with a base, so
        // there is one), the wide one when that was its tail.
        Cell* base = cells + k - 1;
        if (base->wide() == Wide::spacer_tail) --base;
        if (!pg.appendGrapheme(row, base, cps[p])) {
          end = End::stop;  // the page must grow: `print` does that
          break;
        }
        ++p;
      } else {
        end = End::stop;
        break;
      }
      if (p == n) {
        end = End::done;
        break;
      }
      cur = classify(cps[p], false);
    }
    bool head = false;
    if (end == End::wide_at_edge) {
      // One column left for a wide character: it gives the column up.
      if (k < limit && open(1)) {
        take(1);
        giveUpLastColumn(row, cells + k, pen, rl == cols);
        ++k;
        head = true;
      } else {
        end = End::stop;
      }
    }
    if (k == 0) break;
    const bool styled = tally.finish(pg);
    row->set(Row::kDirty, true);
    row->markWritten();
    if (styled) row->set(Row::kStyled, true);
    if (link) pg.setHyperlinkRun(row, {cells, k}, s.cursor.hyperlink_id);
    if (wrote) previous_char = last_cp;
    if (head) {
      s.cursorHorizontalAbsolute(static_cast<std::uint16_t>(rl - 1));
      printWrap();
      continue;
    }
    advancePast(s, x0, k, rl);
    if (end != End::row_full) break;
  }
  return p - start;
}

}  // namespace kel::terminal
