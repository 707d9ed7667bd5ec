/*
 * Builds page records in memory, decodes them into a live page list and checks what the list looks
 * like afterwards. A record is made by filling a page, encoding it to bytes and handing those
 * bytes to a decoder that reads the header first and the page body second. Pages arrive newest
 * first, so a successful decode puts its page in front of those already there. Tests of refused
 * input take a fingerprint of the list before the attempt and compare it after, since a failure
 * must change nothing. The last test skips records and assembles a list page by page through the
 * builder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/page_test_util.h"
#include "terminal/primitives/history_budget.h"
#include "terminal/model/page_list.h"
#include "terminal/snapshot/history.h"
#include "terminal/snapshot/page.h"

namespace kel::terminal::snapshot {
namespace history_page_test {

using Bytes = std::vector<std::uint8_t>;
using terminal::page::Capacity;
using terminal::page::Cell;
using terminal::page::Row;

// An unset max_lines leaves the option empty, which is different from 0: the limits test passes 0
// to bring the list down to its minimum line allowance. A failed init trips the assertion, so
// callers use the list without checking.
PageList makeList(std::uint16_t cols, std::uint16_t rows, std::optional<std::size_t> max_lines = {}) {
  PageList::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_lines = max_lines;
  auto l = PageList::init(o);
  KEL_ASSERT(l.has_value());
  return std::move(*l);
}

// A page record of `rows` rows whose first cell of every row is `mark`.
Bytes pageRecord(std::uint16_t cols, std::uint16_t rows, char mark, bool prompt = false) {
  // The page gets room for exactly the rows it holds. Column 1 is written as well as column 0, so
  // cols must be at least 2. It holds the last digit of the row number: row 13 starts with the
  // mark, then '3'.
  test::OwnedPage p(Capacity{.grapheme_bytes = 512, .string_bytes = 512, .cols = cols, .rows = rows,
                             .styles = 16, .hyperlink_bytes = 4 * 48, .hyperlink_cells = 32});
  p->size = {cols, rows};
  for (std::uint16_t y = 0; y < rows; ++y) {
    *p->getRowAndCell(0, y).cell = Cell::init(static_cast<unsigned char>(mark));
    *p->getRowAndCell(1, y).cell = Cell::init(static_cast<unsigned char>('0' + y % 10));
  }
  if (prompt) p->getRow(0)->setSemanticPrompt(Row::SemanticPrompt::prompt);
  Bytes out;
  io::VectorWriter w(out);
  record::Writer writer(w);
  EXPECT_TRUE(page::encode(*p, writer));
  return out;
}

// A header that cannot be read returns its error from here, so callers see header and body
// failures through the same result. Each call reads the record from its start.
Result<history::DecodedPage> decodeInto(PageList& list, const Bytes& rec,
                                        const history::DecodeOptions& opts = {}) {
  io::MemorySource src(rec);
  const auto h = KEL_TRY(record::nextHeader(src));
  return history::decodePage(src, h, list, opts);
}

// What a failed decode must leave alone.
struct Shape {
  // The counts alone would miss a page swapped for another of equal size, so top adds one mark per
  // page.
  std::size_t total_rows, page_size, pages;
  std::string top;
  bool operator==(const Shape& o) const {
    return total_rows == o.total_rows && page_size == o.page_size && pages == o.pages && top == o.top;
  }
};
// Gives one character per page, first page to last, taken from its top left cell. An empty cell
// reads as '.', which is how the untouched page of a new list shows up.
std::string topMarks(const PageList& l) {
  std::string s;
  for (auto* n = l.first(); n != nullptr; n = n->next) {
    auto& p = n->page();
    s += static_cast<char>(p.getRowAndCell(0, 0).cell->codepoint() ? p.getRowAndCell(0, 0).cell->codepoint() : '.');
  }
  return s;
}
Shape shapeOf(const PageList& l) {
  return {l.totalRows(), l.pageSize(), l.pageCount(), topMarks(l)};
}

// Each decode goes in front of the last: "A.", then "BA.", then "CBA.". Three pages of 7 rows on
// top of the original 5 make 26 rows.
TEST(SnapshotHistoryPage, PagesDecodedNewestFirstEndUpOldestOnTop) {
  auto list = makeList(20, 5);
  std::size_t added = 0;
  for (char m : {'A', 'B', 'C'}) {
    auto r = decodeInto(list, pageRecord(20, 7, m));
    ASSERT_TRUE(r.has_value()) << errorName(r.error());
    EXPECT_EQ(r->rows, 7u);
    EXPECT_FALSE(r->semantic_prompt);
    added += r->rows;
  }
  EXPECT_EQ(topMarks(list), "CBA.");
  EXPECT_EQ(list.totalRows(), 5 + added);
  EXPECT_EQ(list.pageSize(), 4 * PageList::std_size);
  list.assertIntegrity();
  // Serials of the decoded pages are fresh and distinct.
  EXPECT_EQ(list.pageSerial(), 4u);
  // The active area is untouched: its top is still the original page.
  EXPECT_EQ(list.getTopLeft(point::Tag::active).node, list.last());
  EXPECT_TRUE(decodeInto(list, pageRecord(20, 3, 'P', true))->semantic_prompt);
}

TEST(SnapshotHistoryPage, LimitsRefuseThePageAndLeaveTheList) {
  // Line limit: min lines is one standard page's rows at 20 columns.
  auto list = makeList(20, 5, 0);
  const std::size_t min_lines = list.limits().lines.min;
  // big + 11 is one line over the minimum and big + 10 meets it exactly. The accepted total is
  // then min_lines + 5, so the list's original five rows do not use up the allowance.
  const auto big = static_cast<std::uint16_t>(min_lines - 10);
  ASSERT_TRUE(decodeInto(list, pageRecord(20, big, 'A')));
  const Shape before = shapeOf(list);
  EXPECT_EQ(decodeInto(list, pageRecord(20, 11, 'B')).error(), Error::MaxLinesExceeded);
  EXPECT_EQ(shapeOf(list), before);
  // The list is now full, so the wrong-width page tried at the end breaks the line limit too. The
  // error expected there shows that the width is reported first.
  EXPECT_TRUE(decodeInto(list, pageRecord(20, 10, 'C')));  // exactly at the limit
  list.assertIntegrity();

  // Byte limit: the minimum keeps two standard pages at this size.
  auto sized = makeList(20, 5);
  sized.limits().bytes.explicit_ = 0;
  // The original page and this one take up the two-page minimum, so the next page would be a
  // third.
  ASSERT_TRUE(decodeInto(sized, pageRecord(20, 3, 'A')));
  const Shape full = shapeOf(sized);
  EXPECT_EQ(decodeInto(sized, pageRecord(20, 3, 'B')).error(), Error::MaxSizeExceeded);
  EXPECT_EQ(shapeOf(sized), full);
  sized.assertIntegrity();

  // A page of another width is refused.
  EXPECT_EQ(decodeInto(list, pageRecord(21, 2, 'W')).error(), Error::InvalidPageDimensions);
}

TEST(SnapshotHistoryPage, PinnedViewportKeepsShowingItsRows) {
  auto list = makeList(20, 5);
  ASSERT_TRUE(decodeInto(list, pageRecord(20, 30, 'A')));
  // The pin sits on row 10 of the first page, and the stored row offset has to agree with it.
  // Putting 40 rows in front must leave the pin on the same node and row while the offset grows
  // from 10 to 50.
  PageList::Pin* vp = list.viewportPin();
  *vp = PageList::Pin{list.first(), 10, 0, false};
  list.setViewport(PageList::Viewport::pin);
  list.viewportPinRowOffset() = 10;
  const auto before = list.getTopLeft(point::Tag::viewport);
  ASSERT_TRUE(decodeInto(list, pageRecord(20, 40, 'B')));
  EXPECT_EQ(list.viewportPinRowOffset(), std::optional<std::size_t>(50));
  EXPECT_TRUE(list.getTopLeft(point::Tag::viewport).samePlace(before));
  EXPECT_EQ(list.pageCompression().activity_serial, 2u);
}

TEST(SnapshotHistoryPage, CompressesEveryPageButTheViewportTop) {
  auto list = makeList(20, 5);
  ASSERT_TRUE(decodeInto(list, pageRecord(20, 30, 'A'), {.compress = true}));
  // Check this before topMarks, which reads the page and so restores it.
  EXPECT_TRUE(list.first()->compressed);
  EXPECT_EQ(topMarks(list), "A.");  // restored on access, content intact
  // With the viewport at the top, the next decoded page becomes the one on show, so it must stay
  // uncompressed.
  list.setViewport(PageList::Viewport::top);
  ASSERT_TRUE(decodeInto(list, pageRecord(20, 30, 'B'), {.compress = true}));
  EXPECT_FALSE(list.first()->compressed);
  list.assertIntegrity();
}

TEST(SnapshotHistoryPage, BudgetRefusesALargePageBeforeAllocating) {
  auto list = makeList(20, 5);
  // Encoded before the scope opens, so that building the record stays outside the budget.
  const auto rec = pageRecord(20, 200, 'A');
  HistoryBudget budget;
  // The cells alone need 21 × 200 × 8 = 33,600, well over this limit. The auxiliary limit is left
  // roomy so that the native one decides.
  budget.native_limit = 20'000;  // below (20 + 1) × 200 × 8 + tables
  budget.auxiliary_limit = 1 << 20;
  {
    HistoryAllocationScope scope(budget);
    EXPECT_EQ(decodeInto(list, rec).error(), Error::OutOfMemory);
  }
  EXPECT_TRUE(budget.refused);
  EXPECT_EQ(list.totalRows(), 5u);
  list.assertIntegrity();
}

TEST(SnapshotHistoryPage, DamagedRecordsGiveNamedErrorsAndLeaveTheList) {
  auto list = makeList(20, 5);
  ASSERT_TRUE(decodeInto(list, pageRecord(20, 4, 'A')));
  const Bytes rec = pageRecord(20, 6, 'B');
  const Shape before = shapeOf(list);
  // Tries every proper prefix, from no bytes up to one byte short. The list is reused throughout,
  // so one fingerprint serves both loops only while each failure leaves it unchanged.
  for (std::size_t cut = 0; cut < rec.size(); ++cut) {
    auto r = decodeInto(list, Bytes(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(cut)));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(shapeOf(list), before) << cut;
  }
  for (std::size_t bit = 0; bit < rec.size() * 8; ++bit) {
    Bytes bad = rec;
    // Flips one bit in a fresh copy: bit 13 is byte 1, mask 0x20.
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = decodeInto(list, bad);
    if (!r) {
      EXPECT_EQ(shapeOf(list), before) << bit;
      EXPECT_FALSE(errorName(r.error()).empty());
    } else {
      // Only a flip in the tag or length that still frames a valid record
      // could pass; the checksum covers everything else.
      ADD_FAILURE() << "flipped bit " << bit << " accepted";
      break;
    }
  }
  list.assertIntegrity();
  EXPECT_EQ(topMarks(list), "A.");
}

TEST(PageListBuilder, AssemblesAListAndRefusesBadShapes) {
  PageList::Options o;
  o.cols = 20;
  o.rows = 10;
  {
    auto b = PageList::Builder::init(o);
    ASSERT_TRUE(b.has_value());
    for (std::uint16_t rows : {6, 7}) {
      auto n = b->allocatePage(Capacity{.cols = 20, .rows = rows});
      ASSERT_TRUE(n.has_value());
      // Small layouts are given a standard page's rows.
      EXPECT_GT((*n)->record.capacity.rows, rows);
      EXPECT_EQ((*n)->owned, PageList::Node::Owned::pool);
      (*n)->record.size = {20, rows};
    }
    auto l = b->finish();
    ASSERT_TRUE(l.has_value()) << errorName(l.error());
    EXPECT_TRUE(b->finished());
    EXPECT_EQ(l->totalRows(), 13u);
    EXPECT_EQ(l->pageSize(), 2 * PageList::std_size);
    EXPECT_EQ(l->pageSerial(), 2u);
    EXPECT_EQ(l->viewport(), PageList::Viewport::active);
    const auto top = l->getTopLeft(point::Tag::active);
    // 13 rows, 10 active: the active area starts at row 3 of the first page.
    EXPECT_EQ(top.node, l->first());
    EXPECT_EQ(top.y, 3u);
    l->assertIntegrity();
    // A finished list must also accept new rows like any other.
    ASSERT_TRUE(l->grow().has_value());
    l->assertIntegrity();
  }
  // Each shape has a single fault. The zero-row and 19-column cases both total 11 rows, enough for
  // the 10 active ones, so only their dimensions can be refused; the last totals 9 and falls one
  // short.
  struct Case {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> pages;  // cols, rows
    Error want;
  } cases[] = {
      {{}, Error::NoPages},
      {{{20, 5}, {20, 0}, {20, 6}}, Error::InvalidPageDimensions},
      {{{20, 5}, {19, 6}}, Error::InvalidPageDimensions},
      {{{20, 5}, {20, 4}}, Error::InsufficientRows},
  };
  for (const auto& c : cases) {
    auto b = PageList::Builder::init(o);
    ASSERT_TRUE(b.has_value());
    for (auto [cols, rows] : c.pages) {
      auto n = b->allocatePage(Capacity{.cols = 20, .rows = 8});
      ASSERT_TRUE(n.has_value());
      (*n)->record.size = {cols, rows};
    }
    EXPECT_EQ(b->finish().error(), c.want);
    EXPECT_FALSE(b->finished());
    // The unfinished builder frees its pages (the sanitizer checks).
  }
}

}  // namespace
}  // namespace kel::terminal::snapshot
