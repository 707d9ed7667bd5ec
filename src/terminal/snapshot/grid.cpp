/*
 * Turns a page's cells into compact rows and back. Encoding picks one width per row from the OR of
 * its cells, passes everything through a staging buffer, and refuses misplaced wide cells.
 * Decoding writes into a blank page: each row's header fixes the count and width, cells are stored
 * with ids translated through the remaps, and wide cells are repaired once the whole row is
 * present. Grapheme clusters come last in both directions, since decoding attaches them to cells
 * that must already hold their codepoints.
 */
#include "terminal/snapshot/grid.h"

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/out_of_memory.h"

namespace kel::terminal::snapshot::grid {
namespace {

using terminal::page::Cell;
using terminal::page::Row;

constexpr auto log = kel::log::scoped("snapshot_grid");

// Masks over the 64-bit cell: bits 42-43 hold the wide state, bit 45 marks a link and bits 48-63
// hold the link reference.
constexpr std::uint64_t kWideMask = 3ull << 42;
constexpr std::uint64_t kHyperlinkBit = 1ull << 45;
constexpr std::uint64_t kLinkRefMask = 0xFFFFull << 48;
constexpr std::uint32_t kReplacement = 0xFFFD;
// A multiple of all four cell widths, so a read never splits a cell.
constexpr std::size_t kChunk = 1024;

// Accepts 0, so callers for which zero is meaningless must test for it themselves.
bool validScalar(std::uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Takes the OR of a row's cells, so one demanding cell widens the whole row. Plain "A" is 0x41 <<
// 2 and fits one byte; U+0416 needs two. Style id 1 sits at bit 26 and gives four, but style id 64
// reaches bit 32 and gives eight, as does any wide cell.
EncodedWidth select(std::uint64_t bits) {
  if ((bits & ~(0xFFull << 2)) == 0) return EncodedWidth::one;
  if ((bits & ~(0xFFFFull << 2)) == 0) return EncodedWidth::two;
  if ((bits >> 32) == 0) return EncodedWidth::four;
  return EncodedWidth::eight;
}

// A wide cell needs its tail directly after it, a tail needs its wide cell directly before it, and
// a spacer head belongs only in the last column of a wrapped row. Tails have non-zero bits, so
// trimming blanks cannot remove one.
Result<void> checkWide(const Cell* cells, std::size_t count, std::size_t columns, bool wrap) {
  for (std::size_t j = 0; j < count; ++j) {
    switch (cells[j].wide()) {
      case Cell::Wide::narrow: break;
      case Cell::Wide::wide:
        if (j + 1 >= columns || j + 1 >= count || cells[j + 1].wide() != Cell::Wide::spacer_tail)
          return fail(Error::InvalidWideCell);
        break;
      case Cell::Wide::spacer_tail:
        if (j == 0 || cells[j - 1].wide() != Cell::Wide::wide) return fail(Error::InvalidWideCell);
        break;
      case Cell::Wide::spacer_head:
        if (j != columns - 1 || !wrap) return fail(Error::InvalidWideCell);
        break;
    }
  }
  return {};
}

// Fixed-size staging so narrow cells go out in a few large writes.
class Stage {
 public:
  explicit Stage(io::ByteWriter& out) : out_(out) {}
  // Splits input at the buffer's end: with 4,090 bytes held, an 8-byte value puts 6 in, flushes,
  // then stores the other 2.
  Result<void> put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
      if (len_ == buf_.size()) KEL_TRY_VOID(flush());
      const std::size_t k = std::min(n, buf_.size() - len_);
      std::copy_n(b, k, buf_.data() + len_);
      len_ += k;
      b += k;
      n -= k;
    }
    return {};
  }
  template <std::unsigned_integral T>
  Result<void> putInt(T v) {
    std::uint8_t b[sizeof(T)];
    io::putInt(b, v);
    return put(b, sizeof b);
  }
  // Nothing flushes on destruction, so the owner must call this last. The buffer is emptied even
  // when the write fails.
  Result<void> flush() {
    if (len_ == 0) return {};
    auto r = out_.write(std::span(buf_.data(), len_));
    len_ = 0;
    return r;
  }

 private:
  io::ByteWriter& out_;
  std::array<std::uint8_t, 4096> buf_{};
  std::size_t len_ = 0;
};

Result<void> encodeRow(const terminal::page::Page& page, const Row& row, Stage& out) {
  const Cell* cells = page.getCells(&row);
  const std::size_t columns = page.size.cols;
  // Only cells that are entirely zero are trimmed; a blank with a style or background has bits set
  // and is kept.
  std::size_t count = columns;
  while (count > 0 && cells[count - 1].bits == 0) --count;
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < count; ++i) bits |= cells[i].bits;
  if (bits & kWideMask) KEL_TRY_VOID(checkWide(cells, count, columns, row.wrap()));
  const EncodedWidth width = count == 0 ? EncodedWidth::one : select(bits);
  // A wrapped row with semantic prompt 1 and two-byte cells gives 1 | 1 << 2 | 1 << 4 = 21.
  const std::uint8_t flags = static_cast<std::uint8_t>(
      (row.wrap() ? 1 : 0) | (row.wrapContinuation() ? 2 : 0) |
      (static_cast<std::uint8_t>(row.semanticPrompt()) << 2) | (static_cast<std::uint8_t>(width) << 4));
  KEL_TRY_VOID(out.putInt(flags));
  KEL_TRY_VOID(out.putInt(static_cast<std::uint16_t>(count)));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t c = cells[i].bits;
    switch (width) {
      // The shift drops the two content tag bits, which select has shown to be zero in this row.
      case EncodedWidth::one: KEL_TRY_VOID(out.putInt(static_cast<std::uint8_t>(c >> 2))); break;
      case EncodedWidth::two: KEL_TRY_VOID(out.putInt(static_cast<std::uint16_t>(c >> 2))); break;
      case EncodedWidth::four: KEL_TRY_VOID(out.putInt(static_cast<std::uint32_t>(c))); break;
      case EncodedWidth::eight: {
        std::uint64_t w = c;
        // If any cell in the row has link bits, every cell's link fields are rebuilt from the
        // page's lookup. The wire then carries the hyperlink id instead of the cell's in-memory
        // reference, and a cell whose lookup finds nothing loses its link bit.
        if (bits & (kHyperlinkBit | kLinkRefMask)) {
          std::uint64_t id = 0;
          if (cells[i].hyperlink()) id = page.lookupHyperlink(&cells[i]).value_or(0);
          w = (c & ~(kHyperlinkBit | kLinkRefMask)) | (id != 0 ? kHyperlinkBit : 0) | id << 48;
        }
        KEL_TRY_VOID(out.putInt(w));
        break;
      }
    }
  }
  return {};
}

Result<void> encodeGraphemes(const terminal::page::Page& page, Stage& out) {
  struct Entry {
    std::uint16_t y, x;
    std::span<const std::uint32_t> cps;
  };
  // Collected first because the entry count precedes the entries on the wire. The spans point into
  // page memory, so the page must stay unchanged until they are written.
  std::vector<Entry> entries;
  for (std::size_t y = 0; y < page.size.rows; ++y) {
    const Row* row = page.getRow(y);
    if (!row->grapheme()) continue;
    const Cell* cells = page.getCells(row);
    for (std::size_t x = 0; x < page.size.cols; ++x) {
      if (!cells[x].hasGrapheme()) continue;
      auto cps = page.lookupGrapheme(&cells[x]);
      if (!cps) continue;
      // The length field is 16 bits. Rows may already have reached the writer when this fails, so
      // the caller must discard the partial output.
      if (cps->size() > 0xFFFF) return fail(Error::TooManyGraphemes);
      entries.push_back({static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(x), *cps});
    }
  }
  KEL_TRY_VOID(out.putInt(static_cast<std::uint32_t>(entries.size())));
  for (const auto& e : entries) {
    KEL_TRY_VOID(out.putInt(e.y));
    KEL_TRY_VOID(out.putInt(e.x));
    KEL_TRY_VOID(out.putInt(static_cast<std::uint16_t>(e.cps.size())));
    for (std::uint32_t cp : e.cps) KEL_TRY_VOID(out.putInt(cp & 0x1FFFFFu));
  }
  return {};
}

void clearWide(Cell& c) { c.setWide(Cell::Wide::narrow); }

Result<void> decodeRow(io::ByteReader& in, terminal::page::Page& page, std::size_t y, const Remap& styles,
                       const Remap& hyperlinks) {
  const std::uint16_t columns = page.size.cols;
  const RowHeader h = KEL_TRY(decodeRowHeader(in, columns));
  // Relies on the page being blank: an all-zero header leaves the row untouched.
  if (h.flags == 0 && h.count == 0) return {};
  Row* row = page.getRow(y);
  // Set before the cells are read because normalizeWideRow needs the wrap flag to judge a spacer
  // head.
  row->set(Row::kWrap, h.flags & 1);
  row->set(Row::kWrapContinuation, h.flags & 2);
  const unsigned prompt = (h.flags >> 2) & 3;
  // Two bits can hold 3, which has no prompt meaning here and becomes none.
  row->setSemanticPrompt(prompt == 3 ? Row::SemanticPrompt::none
                                     : static_cast<Row::SemanticPrompt>(prompt));
  if (h.count == 0) return {};
  Cell* cells = page.getCells(row);
  const std::size_t width = std::size_t{1} << static_cast<unsigned>(h.width());
  std::array<std::uint8_t, kChunk> buf;
  bool any_wide = false;
  for (std::size_t x = 0; x < h.count;) {
    // With eight-byte cells a chunk is 128 cells, so a 200-cell row is read as 128 and then 72.
    const std::size_t n = std::min<std::size_t>(h.count - x, kChunk / width);
    KEL_TRY_VOID(io::readExact(in, std::span(buf.data(), n * width)));
    for (std::size_t i = 0; i < n; ++i, ++x) {
      const std::uint8_t* p = buf.data() + i * width;
      switch (h.width()) {
        case EncodedWidth::one: cells[x].bits = std::uint64_t{p[0]} << 2; break;
        case EncodedWidth::two: {
          std::uint32_t v = io::getInt<std::uint16_t>(p);
          // Surrogates are the only invalid scalars that fit in 16 bits, so this range test is
          // enough.
          if (v >= 0xD800 && v <= 0xDFFF) v = kReplacement;
          cells[x].bits = std::uint64_t{v} << 2;
          break;
        }
        case EncodedWidth::four:
          applyCell(page, *row, cells, x, io::getInt<std::uint32_t>(p), styles, hyperlinks);
          break;
        case EncodedWidth::eight: {
          const std::uint64_t w = io::getInt<std::uint64_t>(p);
          // Wide bits lie above bit 31, so only this encoding can carry them.
          if (w & kWideMask) any_wide = true;
          applyCell(page, *row, cells, x, w, styles, hyperlinks);
          break;
        }
      }
    }
  }
  // Waits for the full row because a cell's validity depends on both neighbours, which may arrive
  // in different chunks.
  if (any_wide) normalizeWideRow(cells, h.count, columns, row->wrap());
  return {};
}

Result<void> decodeGraphemes(io::ByteReader& in, terminal::page::Page& page) {
  const auto n = KEL_TRY(io::readInt<std::uint32_t>(in));
  for (std::uint32_t e = 0; e < n; ++e) {
    std::uint8_t head[6];
    KEL_TRY_VOID(io::readExact(in, head));
    const std::uint16_t y = io::getInt<std::uint16_t>(head);
    const std::uint16_t x = io::getInt<std::uint16_t>(head + 2);
    const std::uint16_t len = io::getInt<std::uint16_t>(head + 4);
    Row* row = nullptr;
    Cell* cell = nullptr;
    if (y < page.size.rows && x < page.size.cols) {
      row = page.getRow(y);
      cell = page.getCells(row) + x;
      // A cluster extends a base character, so cells holding a colour or no codepoint cannot take
      // one.
      if (cell->contentTag() != Cell::ContentTag::codepoint || cell->codepoint() == 0) cell = nullptr;
    }
    if (cell == nullptr) {
      // The codepoints must still be consumed, or the next entry would be read from the middle of
      // this one. Up to 65,535 * 4 bytes are skipped.
      KEL_TRY_VOID(io::skip(in, std::uint64_t{len} * 4));
      continue;
    }
    bool appending = true;
    for (std::uint16_t i = 0; i < len; ++i) {
      const auto cp = KEL_TRY(io::readInt<std::uint32_t>(in));
      // Reading goes on after a failed append, which keeps the input aligned with the next entry.
      if (!appending || cp == 0 || !validScalar(cp)) continue;
      if (!page.appendGrapheme(row, cell, cp)) {
        // A cluster is kept whole or not at all: the part already attached is removed, and the
        // row's flag is updated to match.
        if (cell->hasGrapheme()) page.clearGrapheme(cell);
        page.updateRowGraphemeFlag(row, 0);
        appending = false;
      }
    }
  }
  return {};
}

}  // namespace

// The trailing parentheses zero both arrays, so an id that was never set resolves to 0. Allocation
// failure comes back as OutOfMemory.
Result<Remap> Remap::init() {
  Remap r;
  if (!out_of_memory::attempt([&] {
    r.entries.reset(new std::uint16_t[kIds]());
    r.seen.reset(new std::uint64_t[kIds / 64]());
  })) {
    return fail(Error::OutOfMemory);
  }
  return r;
}

Result<void> encode(const terminal::page::Page& page, io::ByteWriter& out) {
  Stage stage(out);
  for (std::size_t y = 0; y < page.size.rows; ++y) KEL_TRY_VOID(encodeRow(page, *page.getRow(y), stage));
  KEL_TRY_VOID(encodeGraphemes(page, stage));
  // Without this, up to 4,096 staged bytes would never reach the writer.
  return stage.flush();
}

Result<RowHeader> decodeRowHeader(io::ByteReader& in, std::uint16_t columns) {
  std::uint8_t b[3];
  KEL_TRY_VOID(io::readExact(in, b));
  RowHeader h{b[0], io::getInt<std::uint16_t>(b + 1)};
  // This bound is what lets decodeRow index cells by count without further checks.
  if (h.count > columns) {
    log.warn("snapshot grid reject reason=invalid-row-cell-count cols={} count={}", columns, h.count);
    return fail(Error::InvalidRowCellCount);
  }
  return h;
}

Result<void> decode(io::ByteReader& in, terminal::page::Page& page, const Remap& styles,
                    const Remap& hyperlinks) {
  for (std::size_t y = 0; y < page.size.rows; ++y) KEL_TRY_VOID(decodeRow(in, page, y, styles, hyperlinks));
  return decodeGraphemes(in, page);
}

// Rebuilds the cell from wire fields instead of copying it, so undefined values and source ids do
// not enter the page. The wire's own link bit is ignored; the id in bits 48-63 decides. Four-byte
// cells arrive with the upper half zero and so carry no wide state or link.
void applyCell(terminal::page::Page& page, terminal::page::Row& row, terminal::page::Cell* cells, std::size_t x,
               std::uint64_t w, const Remap& styles, const Remap& hyperlinks) {
  Cell& cell = cells[x];
  if (w == 0) {
    cell.bits = 0;
    return;
  }
  // Content, wide and protected; style, link and semantic content follow.
  std::uint64_t c = w & ((1ull << 26) - 1);
  // The low two bits select the content form. Form 2 keeps bits 2-9 as its value and form 3 keeps
  // bits 2-25. Forms 0 and 1 are both rebuilt as a plain codepoint with tag 0, and decodeGraphemes
  // attaches any cluster later.
  switch (c & 3) {
    case 2: c &= (1ull << 10) - 1; break;
    case 3: break;
    default: {
      std::uint32_t cp = static_cast<std::uint32_t>((w >> 2) & 0x1FFFFF);
      if (!validScalar(cp)) cp = kReplacement;
      c = std::uint64_t{cp} << 2;
      if (cp == terminal::page::kKittyPlaceholder) row.set(Row::kKittyVirtualPlaceholder, true);
      break;
    }
  }
  c |= w & (kWideMask | (1ull << 44));
  const unsigned semantic = (w >> 46) & 3;
  // The value 3 is undefined and leaves the field at 0.
  if (semantic != 3) c |= std::uint64_t{semantic} << 46;
  // The cast keeps bits 26-41, the source page's style id.
  const std::uint16_t s = static_cast<std::uint16_t>(w >> 26);
  if (s != 0) {
    const std::uint16_t id = styles.get(s);
    if (id != 0) {
      // Each styled cell holds one reference, taken on the rebuilt page's id and not on the
      // wire's.
      page.styles.use(page.memory, id);
      c |= std::uint64_t{id} << 26;
      row.set(Row::kStyled, true);
    }
  }
  // A cell taken over from an earlier pass keeps its map entry; the new
  // link replaces it below.
  c |= cell.bits & kHyperlinkBit;
  // Stored before setHyperlink runs, since storing afterwards would overwrite what that call
  // changes in the cell.
  cell.bits = c;
  const std::uint16_t h = static_cast<std::uint16_t>(w >> 48);
  if (h == 0) return;
  const std::uint16_t id = hyperlinks.get(h);
  if (id == 0) return;
  page.hyperlink_set.use(page.memory, id);
  // The reference was taken in advance for the cell; if the link cannot be attached, it is given
  // back so the count matches the cells using it.
  if (!page.setHyperlink(&row, &cell, id)) page.hyperlink_set.release(page.memory, id);
}

// Applies checkWide's rules as repairs. For wide, wide, tail, the first step clears the first cell
// because no tail follows it, and the second step keeps the remaining pair.
void normalizeWideRow(terminal::page::Cell* cells, std::size_t count, std::size_t columns, bool wrap) {
  if (count == 0) return;
  // Column 0 has no left neighbour, so it is judged alone; the loop then checks each later cell
  // against the one before it.
  switch (cells[0].wide()) {
    case Cell::Wide::wide:
      if (columns == 1) clearWide(cells[0]);
      break;
    case Cell::Wide::spacer_tail: clearWide(cells[0]); break;
    case Cell::Wide::spacer_head:
      if (!(columns == 1 && wrap)) clearWide(cells[0]);
      break;
    case Cell::Wide::narrow: break;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    Cell& a = cells[i];
    Cell& b = cells[i + 1];
    if (a.wide() == Cell::Wide::wide && b.wide() != Cell::Wide::spacer_tail) clearWide(a);
    switch (b.wide()) {
      case Cell::Wide::wide:
        // Here b is the last column, which leaves no room for a tail. With 80 columns this happens
        // at i = 78.
        if (i + 2 == columns) clearWide(b);
        break;
      case Cell::Wide::spacer_tail:
        if (a.wide() != Cell::Wide::wide) clearWide(b);
        break;
      case Cell::Wide::spacer_head:
        if (!(i + 2 == columns && wrap)) clearWide(b);
        break;
      case Cell::Wide::narrow: break;
    }
  }
  // The cell after the last stored one is blank, so a wide cell at the end of a shortened row has
  // no tail. A full row needs no such step, as its last column was checked above.
  if (count < columns && cells[count - 1].wide() == Cell::Wide::wide) clearWide(cells[count - 1]);
}

}  // namespace kel::terminal::snapshot::grid
