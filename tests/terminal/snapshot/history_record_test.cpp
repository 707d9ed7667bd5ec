/*
 * Checks the history record, which holds a screen key and a page count, first as exact bytes and
 * then as the lead-in to real page records. Records are written into a byte vector through one
 * record writer and read back through a memory source. A reader takes the record header,
 * initialises the decoder that fits it, and then reads as many page records as the history header
 * announced.
 */
#include "terminal/snapshot/history.h"

#include <gtest/gtest.h>

#include <vector>

#include "terminal/page_test_util.h"
#include "snapshot_test_util.h"
#include "terminal/snapshot/page.h"

namespace kel::terminal::snapshot {
namespace history_record_test {

using Bytes = std::vector<std::uint8_t>;

using test::framed;

Result<history::Header> decode(const Bytes& rec) {
  io::MemorySource src(rec);
  const auto h = KEL_TRY(record::nextHeader(src));
  history::Decoder d;
  KEL_TRY_VOID(d.init(src, h));
  return d.header();
}

TEST(SnapshotHistory, RecordBytesAndRefusals) {
  Bytes rec;
  io::VectorWriter w(rec);
  record::Writer writer(w);
  ASSERT_TRUE(history::encode(writer, {.page_count = 3, .key = 1}));
  // The key comes first as two little-endian bytes (1), then the page count as four (3).
  EXPECT_EQ(Bytes(rec.begin() + record::kHeaderLen, rec.end()), (Bytes{0x01, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(decode(rec), (history::Header{3, 1}));

  struct Case {
    std::uint16_t tag;
    Bytes payload;
    Error want;
  } cases[] = {
      {4, {0x02, 0x00, 0x03, 0x00, 0x00, 0x00}, Error::InvalidKey},
      {4, {0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}, Error::PayloadNotExhausted},
      {4, {0x00, 0x00, 0x03, 0x00, 0x00}, Error::EndOfStream},
      {3, {0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, Error::UnexpectedRecordTag},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(framed(c.tag, c.payload)).error(), c.want);

  for (std::size_t cut = 0; cut < rec.size(); ++cut) {
    EXPECT_FALSE(decode(Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(cut))).has_value());
  }
  // A flip of the lowest key bit turns key 1 into key 0, itself a valid key, so field checks alone
  // could not refuse every flip; the checksum has to.
  for (std::size_t bit = 0; bit < rec.size() * 8; ++bit) {
    Bytes bad = rec;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(decode(bad).has_value()) << bit;
  }
}

TEST(SnapshotHistory, SequencesOfPageRecordsReadBack) {
  // Two sequences of 3 and 4 real pages; every page is read back in order.
  Bytes file;
  io::VectorWriter w(file);
  record::Writer writer(w);
  std::vector<std::uint16_t> rows_written;
  for (std::uint32_t pages : {3u, 4u}) {
    ASSERT_TRUE(history::encode(writer, {.page_count = pages, .key = 0}));
    for (std::uint32_t i = 0; i < pages; ++i) {
      // Heights run 2, 3, 4 and then 5 to 8 across both sequences, so a page that is lost,
      // repeated or swapped shows up in the final comparison.
      const auto rows = static_cast<std::uint16_t>(2 + rows_written.size());
      test::OwnedPage p(terminal::page::Capacity{.cols = 10, .rows = rows});
      *p->getRowAndCell(0, 0).cell = terminal::page::Cell::init('a' + static_cast<char>(i));
      ASSERT_TRUE(page::encode(*p, writer));
      rows_written.push_back(rows);
    }
  }
  io::MemorySource src(file);
  std::vector<std::uint16_t> rows_read;
  // This ends only if each decoder consumes exactly its own record; a leftover byte would be taken
  // for the next header.
  while (!src.atEnd()) {
    history::Decoder d;
    const auto h = record::nextHeader(src);
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(d.init(src, *h));
    for (std::uint32_t i = 0; i < d.header().page_count; ++i) {
      const auto ph = record::nextHeader(src);
      ASSERT_TRUE(ph.has_value());
      page::Decoder pd;
      ASSERT_TRUE(pd.init(src, *ph));
      test::OwnedPage p(pd.capacity());
      ASSERT_TRUE(pd.decode(*p));
      EXPECT_EQ(p->getRowAndCell(0, 0).cell->codepoint(), static_cast<std::uint32_t>('a' + i));
      rows_read.push_back(p->size.rows);
    }
  }
  EXPECT_EQ(rows_read, rows_written);
}

}  // namespace
}  // namespace kel::terminal::snapshot
