// The page record (tag 3): one page of a screen's page list, wherever a page
// leaves the terminal engine (active pages of a ready stream, scrollback in
// history sequences and history files, pages streamed to an attaching
// client).
//
// Payload, in order (little-endian):
//   header, 20 bytes:
//     0   u16  columns                  the page's size, not its capacity
//     2   u16  rows
//     4   u16  style_count              live entries of the style set
//     6   u16  hyperlink_count          live entries of the hyperlink set
//     8   u16  style_capacity
//     10  u16  hyperlink_capacity_bytes
//     12  u32  grapheme_capacity_bytes
//     16  u32  string_capacity_bytes
//   style table:     style_count × (u16 source id, 16-byte style)
//   hyperlink table: hyperlink_count × (u16 source id, hyperlink encoding)
//   rows and graphemes: the grid section (grid.h)
// Table ids are the source page's, ascending; cells refer to them and the
// decoder maps them to the rebuilt page's ids.
//
// Decoding takes two passes when the hyperlink table is not empty: the first
// counts the cells that carry a link (that count sizes the page's hyperlink
// map), the second fills the page. A payload already in the source's buffer
// is read in place both times; otherwise the first pass records it (replay.h).
//
// Calling order: record::nextHeader, Decoder::init, create a blank page with
// Decoder::capacity(), Decoder::decode. One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/fs_compat.h"
#include "terminal/model/page.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/record.h"
#include "terminal/snapshot/replay.h"

namespace kel::terminal::snapshot::page {

using terminal::page::Capacity;
using terminal::page::Page;

inline constexpr std::size_t kHeaderLen = 20;
// Unbuffered payloads up to this size are read whole before decoding.
inline constexpr std::size_t kWholeReadLimit = 8'388'608;

struct Header {
  std::uint32_t grapheme_capacity_bytes = 0;
  std::uint32_t string_capacity_bytes = 0;
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  std::uint16_t style_count = 0;
  std::uint16_t hyperlink_count = 0;
  std::uint16_t style_capacity = 0;
  std::uint16_t hyperlink_capacity_bytes = 0;

  std::array<std::uint8_t, kHeaderLen> encode() const;
  static Result<Header> decode(io::ByteReader& in);
  // InvalidDimensions, CapacityTooLarge (a page of 4 GiB or more).
  Result<Capacity> pageCapacity(std::uint16_t hyperlink_cells) const;
  bool operator==(const Header&) const = default;
};

// Writes one page record; on error nothing reaches the destination.
// TableCountMismatch, InvalidWideCell, TooManyGraphemes or a write error.
Result<void> encode(const Page& page, record::Writer& writer);

// Consumes a page record undecoded (length and checksum still verified).
Result<void> discard(io::Source& source, const record::Header& header);

// The first pass: cells carrying a hyperlink reference (saturating at
// 65,535), read from just after the header.
Result<std::uint16_t> requiredHyperlinkCells(io::ByteReader& in, const Header& header);

// Sections 2 to 5 into the page, whose size is set.
Result<void> decodePayloadBody(io::ByteReader& in, Page& page, std::uint16_t style_count,
                               std::uint16_t hyperlink_count);

class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Starts on the record whose header was just read. `spool` (may be null,
  // must outlive the decoder) takes the recording of a large hyperlinked
  // payload beyond 8 MiB.
  Result<void> init(io::Source& source, const record::Header& header,
                    const fs_compat::Dir* spool = nullptr);
  const Header& header() const { return header_; }
  // What the destination page must be created with.
  Capacity capacity() const;
  // The second pass into a blank page of capacity() (more rows allowed):
  // InvalidDestinationCapacity otherwise, with the page untouched. Finishes
  // the record.
  Result<void> decode(Page& page);
  // Defined in test builds only, where tests read it.
  bool replayed() const;

 private:
  std::optional<record::Reader> reader_;
  std::unique_ptr<Replay> replay_;
  Header header_;
  std::uint16_t hyperlink_cells_ = 0;
};

}  // namespace kel::terminal::snapshot::page
