/*
 * Writes a terminal page as one record and rebuilds a page from such a record. On the way out the
 * payload is gathered in the record writer, and a failure part way cancels it. On the way in,
 * Decoder::init reads the header and, when there are hyperlinks, walks the payload once to count
 * linked cells; the caller then creates a page from capacity() and Decoder::decode fills it. The
 * second walk reads from the source's buffer, a replay, a whole copy or the live reader, depending
 * on how the payload arrived. The checksum is compared last, so a failed decode can leave a partly
 * filled page.
 */
#include "terminal/snapshot/page.h"

#include <limits>
#include <vector>

#include "base/log.h"
#include "base/out_of_memory.h"
#include "terminal/snapshot/grid.h"
#include "terminal/snapshot/hyperlink.h"
#include "terminal/snapshot/style.h"

namespace kel::terminal::snapshot::page {
namespace {

constexpr auto log = kel::log::scoped("snapshot_page");

// Counts by walking the reference counts instead of asking the set, because the encoding loops use
// the same test to pick entries. Ids start at 1, as 0 stands for no entry: with nextId() at 5 and
// id 2 unreferenced, the result is 3.
template <class Set>
std::size_t liveEntryCount(const Set& set, const std::uint8_t* memory) {
  std::size_t n = 0;
  for (std::size_t id = 1; id < set.nextId(); ++id) {
    if (set.refCount(memory, static_cast<std::uint16_t>(id)) != 0) ++n;
  }
  return n;
}

Result<void> encodePayload(const Page& page, io::ByteWriter& out) {
  const std::size_t style_live = liveEntryCount(page.styles, page.memory);
  const std::size_t link_live = liveEntryCount(page.hyperlink_set, page.memory);
  // The decoder loops exactly as often as the header's counts say, so one entry too many or too
  // few would shift every byte after it.
  if (style_live != page.styles.count() || link_live != page.hyperlink_set.count()) {
    log.warn("snapshot page reject reason=table-count-mismatch style_header={} style_live={} "
             "hyperlink_header={} hyperlink_live={}",
             page.styles.count(), style_live, page.hyperlink_set.count(), link_live);
    return fail(Error::TableCountMismatch);
  }
  Header h;
  h.columns = page.size.cols;
  h.rows = page.size.rows;
  h.style_count = static_cast<std::uint16_t>(style_live);
  h.hyperlink_count = static_cast<std::uint16_t>(link_live);
  h.style_capacity = page.capacity.styles;
  h.hyperlink_capacity_bytes = page.capacity.hyperlink_bytes;
  h.grapheme_capacity_bytes = page.capacity.grapheme_bytes;
  h.string_capacity_bytes = page.capacity.string_bytes;
  KEL_TRY_VOID(out.write(h.encode()));

  for (std::size_t id = 1; id < page.styles.nextId(); ++id) {
    const auto sid = static_cast<std::uint16_t>(id);
    // Unreferenced ids are skipped and leave gaps, which is why each entry carries its id instead
    // of relying on its position.
    if (page.styles.refCount(page.memory, sid) == 0) continue;
    KEL_TRY_VOID(io::writeInt(out, sid));
    KEL_TRY_VOID(style::encode(page.styles.get(page.memory, sid), out));
  }
  for (std::size_t id = 1; id < page.hyperlink_set.nextId(); ++id) {
    const auto lid = static_cast<std::uint16_t>(id);
    if (page.hyperlink_set.refCount(page.memory, lid) == 0) continue;
    const auto& e = page.hyperlink_set.get(page.memory, lid);
    KEL_TRY_VOID(io::writeInt(out, lid));
    std::variant<std::string_view, std::uint32_t> link_id = e.implicit_id;
    if (e.id_tag == terminal::hyperlink::PageEntry::IdTag::explicit_) link_id = e.explicitIdIn(page);
    KEL_TRY_VOID(hyperlink::encodeParts(link_id, e.uriIn(page), out));
  }
  return grid::encode(page, out);
}

// The in-memory reader the two passes share when the payload is buffered.
class Fixed final : public io::ByteReader {
 public:
  explicit Fixed(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Reads are clamped to what is left, so a read at the end returns 0 instead of failing.
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }
  bool atEnd() const { return pos_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Only rows may exceed the request; everything else must be equal. For a wanted 80 by 24, a page
// of 80 by 50 passes and one of 81 by 24 does not.
bool capacityFits(const Capacity& have, const Capacity& want) {
  return have.rows >= want.rows && have.cols == want.cols && have.styles == want.styles &&
         have.hyperlink_bytes == want.hyperlink_bytes &&
         have.hyperlink_cells == want.hyperlink_cells &&
         have.grapheme_bytes == want.grapheme_bytes && have.string_bytes == want.string_bytes;
}

}  // namespace

std::array<std::uint8_t, kHeaderLen> Header::encode() const {
  std::array<std::uint8_t, kHeaderLen> b{};
  io::putInt(b.data() + 0, columns);
  io::putInt(b.data() + 2, rows);
  io::putInt(b.data() + 4, style_count);
  io::putInt(b.data() + 6, hyperlink_count);
  io::putInt(b.data() + 8, style_capacity);
  io::putInt(b.data() + 10, hyperlink_capacity_bytes);
  io::putInt(b.data() + 12, grapheme_capacity_bytes);
  io::putInt(b.data() + 16, string_capacity_bytes);
  return b;
}

// Checks only that 20 bytes are there. Zero dimensions and oversized layouts are caught by
// pageCapacity, which must run before the values size anything.
Result<Header> Header::decode(io::ByteReader& in) {
  std::array<std::uint8_t, kHeaderLen> b;
  KEL_TRY_VOID(io::readExact(in, b));
  Header h;
  h.columns = io::getInt<std::uint16_t>(b.data() + 0);
  h.rows = io::getInt<std::uint16_t>(b.data() + 2);
  h.style_count = io::getInt<std::uint16_t>(b.data() + 4);
  h.hyperlink_count = io::getInt<std::uint16_t>(b.data() + 6);
  h.style_capacity = io::getInt<std::uint16_t>(b.data() + 8);
  h.hyperlink_capacity_bytes = io::getInt<std::uint16_t>(b.data() + 10);
  h.grapheme_capacity_bytes = io::getInt<std::uint32_t>(b.data() + 12);
  h.string_capacity_bytes = io::getInt<std::uint32_t>(b.data() + 16);
  return h;
}

Result<Capacity> Header::pageCapacity(std::uint16_t hyperlink_cells) const {
  if (columns == 0 || rows == 0) return fail(Error::InvalidDimensions);
  Capacity c;
  c.cols = columns;
  c.rows = rows;
  c.styles = style_capacity;
  c.hyperlink_bytes = hyperlink_capacity_bytes;
  c.grapheme_bytes = grapheme_capacity_bytes;
  c.string_bytes = string_capacity_bytes;
  c.hyperlink_cells = hyperlink_cells;
  // The unchecked layout is already a multiple of 4,096.
  if (Page::layoutSizeUnchecked(c) >= (std::uint64_t{1} << 32)) return fail(Error::CapacityTooLarge);
  return c;
}

Result<void> encode(const Page& page, record::Writer& writer) {
  writer.begin(record::Tag::page);
  auto r = encodePayload(page, writer.writer());
  if (!r) {
    // The writer asserts on destruction and on the next begin that no record is open, so a failed
    // payload has to be cancelled here; finish() does this for itself.
    writer.cancel();
    return r;
  }
  return writer.finish();
}

Result<void> discard(io::Source& source, const record::Header& header) {
  if (header.tag != static_cast<std::uint16_t>(record::Tag::page)) {
    return fail(Error::UnexpectedRecordTag);
  }
  // The payload still passes through a Reader, because finish() needs it to compare the checksum.
  auto r = record::Reader::initHeader(source, header);
  KEL_TRY_VOID(r.discard());
  return r.finish();
}

// Must consume the tables exactly as decodePayloadBody does, or the row headers would be read from
// the wrong offset. No page exists yet, so entries are decoded only to get past them.
Result<std::uint16_t> requiredHyperlinkCells(io::ByteReader& in, const Header& header) {
  for (std::uint16_t i = 0; i < header.style_count; ++i) {
    KEL_TRY_VOID(io::readInt<std::uint16_t>(in));
    KEL_TRY_VOID(style::decodeOrNull(in));
  }
  for (std::uint16_t i = 0; i < header.hyperlink_count; ++i) {
    KEL_TRY_VOID(io::readInt<std::uint16_t>(in));
    KEL_TRY_VOID(hyperlink::decodePage(nullptr, in));
  }
  std::uint32_t cells = 0;
  std::uint8_t buf[1024];
  for (std::uint16_t y = 0; y < header.rows; ++y) {
    const auto row = KEL_TRY(grid::decodeRowHeader(in, header.columns));
    // Only eight-byte cells have room for a link reference. For the other widths the enum value is
    // a shift: 80 cells with value 1 skip 160 bytes.
    if (row.width() != grid::EncodedWidth::eight) {
      KEL_TRY_VOID(io::skip(in, std::uint64_t{row.count} << static_cast<unsigned>(row.width())));
      continue;
    }
    for (std::size_t x = 0; x < row.count;) {
      // The buffer holds 128 cells, so a row of 200 is read as 128 and then 72.
      const std::size_t n = std::min<std::size_t>(row.count - x, sizeof buf / 8);
      KEL_TRY_VOID(io::readExact(in, std::span(buf, n * 8)));
      for (std::size_t i = 0; i < n; ++i) {
        // The reference sits in the last two bytes of the cell and counts even if no table entry
        // has that id. Stopping at 65,535 keeps the cast below from wrapping.
        if (io::getInt<std::uint16_t>(buf + i * 8 + 6) != 0 && cells < 0xFFFF) ++cells;
      }
      x += n;
    }
  }
  return static_cast<std::uint16_t>(cells);
}

Result<void> decodePayloadBody(io::ByteReader& in, Page& page, std::uint16_t style_count,
                               std::uint16_t hyperlink_count) {
  grid::Remap styles;
  grid::Remap links;
  if (style_count != 0) styles = KEL_TRY(grid::Remap::init());
  if (hyperlink_count != 0) links = KEL_TRY(grid::Remap::init());

  // The early returns inside the lambda leave only the lambda, so the table references below are
  // released after a failure too.
  auto body = [&]() -> Result<void> {
    for (std::uint16_t i = 0; i < style_count; ++i) {
      const auto id = KEL_TRY(io::readInt<std::uint16_t>(in));
      const auto st = KEL_TRY(style::decodeOrNull(in));
      // The first entry for an id wins. The check comes after both reads, so a dropped entry still
      // moves the input forward, and before add, so it takes no reference.
      if (id == 0 || styles.isSeen(id)) continue;
      std::uint16_t rebuilt = 0;
      // An undecodable style, the default style and one the set cannot take all map to 0, so their
      // cells lose styling but the page still loads.
      if (st && !st->isDefault()) {
        auto added = page.styles.add(page.memory, *st, terminal::style::Set{});
        if (added) rebuilt = *added;
      }
      styles.set(id, rebuilt);
    }
    for (std::uint16_t i = 0; i < hyperlink_count; ++i) {
      const auto id = KEL_TRY(io::readInt<std::uint16_t>(in));
      const auto got = KEL_TRY(hyperlink::decodePage(&page, in));
      // Unlike styles, the link is already in the page when its id is checked, so a repeated or
      // zero id must give that reference back.
      if (id != 0 && !links.isSeen(id)) {
        links.set(id, got);
      } else if (got != 0) {
        page.hyperlink_set.release(page.memory, got);
      }
    }
    return grid::decode(in, page, styles, links);
  }();

  // The tables' own references go; what no cell took disappears.
  styles.forEachSeen([&](std::uint16_t id, std::uint16_t to) {
    if (id != 0 && to != 0) page.styles.release(page.memory, to);
  });
  links.forEachSeen([&](std::uint16_t id, std::uint16_t to) {
    if (id != 0 && to != 0) page.hyperlink_set.release(page.memory, to);
  });
  return body;
}

Result<void> Decoder::init(io::Source& source, const record::Header& header,
                           const fs_compat::Dir* spool) {
  // The replay was built over *reader_, so it goes before the reader is replaced. Resetting here
  // also lets one decoder serve several records.
  replay_.reset();
  hyperlink_cells_ = 0;
  if (header.tag != static_cast<std::uint16_t>(record::Tag::page)) {
    return fail(Error::UnexpectedRecordTag);
  }
  reader_.emplace(record::Reader::initHeader(source, header));
  header_ = KEL_TRY(Header::decode(*reader_));
  // Rejects empty or oversized dimensions before any of the payload is walked; the link count is
  // not known yet, so 0 stands in.
  KEL_TRY_VOID(header_.pageCapacity(0));
  // A lower bound on the payload: 24 rows need at least 96 bytes. A short record claiming many
  // rows fails here, before the caller creates a page for it.
  if (header.payload_len < 3ull * header_.rows + 24) return fail(Error::EndOfStream);
  if (header_.hyperlink_count == 0) return {};

  if (reader_->borrowed()) {
    // Reads through a separate cursor, so reader_ stays just after the header for decode().
    Fixed fixed(reader_->inPlace());
    hyperlink_cells_ = KEL_TRY(requiredHyperlinkCells(fixed, header_));
  } else {
    replay_ = std::make_unique<Replay>(*reader_, spool);
    auto cells = requiredHyperlinkCells(*replay_, header_);
    if (!cells) {
      // The replay's own failure, if it has one, is the root cause and is reported ahead of the
      // error the parser made of it.
      const Error e = replay_->failure().value_or(cells.error());
      replay_.reset();
      return fail(e);
    }
    hyperlink_cells_ = *cells;
    KEL_TRY_VOID(replay_->rewind());
  }
  // The link count adds to the layout and may push it over the limit. Checking again here is what
  // lets capacity() assert success.
  KEL_TRY_VOID(header_.pageCapacity(hyperlink_cells_));
  return {};
}

// Valid only after a successful init: a fresh decoder has zero columns and would trip the assert.
Capacity Decoder::capacity() const {
  auto c = header_.pageCapacity(hyperlink_cells_);
  KEL_ASSERT(c.has_value());
  return *c;
}

Result<void> Decoder::decode(Page& page) {
  KEL_ASSERT(reader_.has_value());
  const Capacity want = capacity();
  if (!capacityFits(page.capacity, want)) return fail(Error::InvalidDestinationCapacity);
  page.size.cols = header_.columns;
  page.setRows(header_.rows);
  if (replay_) {
    KEL_TRY_VOID(decodePayloadBody(*replay_, page, header_.style_count, header_.hyperlink_count));
    // The body read from the replay, so leftovers are looked for there as well as in
    // reader_->finish().
    if (!replay_->exhausted()) return fail(Error::PayloadNotExhausted);
  } else if (reader_->borrowed()) {
    KEL_TRY_VOID(decodePayloadBody(*reader_, page, header_.style_count, header_.hyperlink_count));
  } else if (reader_->remaining() <= kWholeReadLimit) {
    // Only payloads without hyperlinks get here, since unbuffered ones with links have a replay.
    // Larger ones stream through the reader below.
    std::vector<std::uint8_t> whole;
    if (!out_of_memory::attempt([&] {
      whole.resize(static_cast<std::size_t>(reader_->remaining()));
    })) {
      return fail(Error::OutOfMemory);
    }
    KEL_TRY_VOID(io::readExact(*reader_, whole));
    Fixed fixed(whole);
    KEL_TRY_VOID(decodePayloadBody(fixed, page, header_.style_count, header_.hyperlink_count));
    // Filling the copy has drained reader_, so its finish() could not notice bytes the body left
    // unread.
    if (!fixed.atEnd()) return fail(Error::PayloadNotExhausted);
  } else {
    KEL_TRY_VOID(decodePayloadBody(*reader_, page, header_.style_count, header_.hyperlink_count));
  }
  return reader_->finish();
}

}  // namespace kel::terminal::snapshot::page

#if defined(KEL_TEST_SEAMS)
namespace kel::terminal::snapshot::page {
bool Decoder::replayed() const { return replay_ != nullptr; }
}  // namespace kel::terminal::snapshot::page
#endif
