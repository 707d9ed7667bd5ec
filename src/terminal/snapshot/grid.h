// The grid section of a page record: the page's rows, each a 3-byte header
// and its cells in the narrowest of four encodings, then the grapheme
// clusters of its cells. Used by the page record (page.h) on whichever single
// thread encodes or decodes.
//
// Row header:
//   u8   flags  bit 0 wrap, bit 1 wrap continuation, bits 2-3 semantic
//               prompt, bits 4-5 cell encoding (EncodedWidth), bits 6-7 zero
//   u16  count  cells that follow: up to and including the last non-blank
//               cell; the rest of the row is blank
//
// Cell encodings carry the engine's 64-bit cell (terminal/page.h) directly:
//   one   1 byte   the codepoint (0-255)
//   two   2 bytes  the codepoint (0-65,535)
//   four  4 bytes  bits 0-31 of the cell
//   eight 8 bytes  bits 0-47 of the cell, bit 45 set exactly when bits 48-63
//                  hold the source page's hyperlink id
// so the cell layout is part of the wire format.
//
// Grapheme section: u32 n, then n entries of u16 y, u16 x, u16 len and len
// u32 codepoints (the cluster after the cell's own codepoint, 21 bits each).
//
// Decoding repairs instead of failing: invalid codepoints become U+FFFD,
// undefined style and link ids resolve to none, misplaced wide cells become
// narrow, clusters that do not fit are dropped. Only structure fails: a row
// header with more cells than columns (InvalidRowCellCount) and short input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "terminal/model/page.h"
#include "terminal/snapshot/io.h"

namespace kel::terminal::snapshot::grid {

enum class EncodedWidth : std::uint8_t { one = 0, two = 1, four = 2, eight = 3 };

// Source ids of a page record's table mapped to the rebuilt page's ids
// (0 = none). An empty remap resolves every id to 0.
struct Remap {
  static constexpr std::size_t kIds = 65536;
  // Zeroed arrays rather than vectors: a vector is filled element by element,
  // which under a fuzzer's coverage was a tenth of a small page's decode.
  std::unique_ptr<std::uint16_t[]> entries;
  std::unique_ptr<std::uint64_t[]> seen;

  static Result<Remap> init();
  bool empty() const { return !entries; }
  std::uint16_t get(std::uint16_t id) const { return empty() ? 0 : entries[id]; }
  bool isSeen(std::uint16_t id) const { return !empty() && ((seen[id / 64] >> (id % 64)) & 1); }
  void set(std::uint16_t id, std::uint16_t to) {
    entries[id] = to;
    seen[id / 64] |= std::uint64_t{1} << (id % 64);
  }
  // Calls f(id, target) for every id set, in id order, by the words of the
  // seen set: a page names a few ids of the 65,536, and a walk over every id
  // was most of a small page's decode.
  template <class F>
  void forEachSeen(F&& f) const {
    if (empty()) return;
    for (std::size_t w = 0; w < kIds / 64; ++w) {
      for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
        const auto id = static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
        f(id, entries[id]);
      }
    }
  }
};

struct RowHeader {
  std::uint8_t flags = 0;
  std::uint16_t count = 0;
  EncodedWidth width() const { return static_cast<EncodedWidth>((flags >> 4) & 3); }
};

// Writes all rows of the page (its size), then the graphemes.
// InvalidWideCell, TooManyGraphemes, or the writer's error.
Result<void> encode(const terminal::page::Page& page, io::ByteWriter& out);

Result<RowHeader> decodeRowHeader(io::ByteReader& in, std::uint16_t columns);

// Reads the page's rows (its size already set) and graphemes into the blank
// page, resolving ids through the remaps; every cell that keeps a style or
// link takes one reference on it.
Result<void> decode(io::ByteReader& in, terminal::page::Page& page, const Remap& styles,
                    const Remap& hyperlinks);

// Stores one four- or eight-byte wire cell at column x of the row.
void applyCell(terminal::page::Page& page, terminal::page::Row& row, terminal::page::Cell* cells, std::size_t x,
               std::uint64_t wire, const Remap& styles, const Remap& hyperlinks);

// Misplaced wide cells of a decoded eight-byte row become narrow.
void normalizeWideRow(terminal::page::Cell* cells, std::size_t count, std::size_t columns, bool wrap);

}  // namespace kel::terminal::snapshot::grid
