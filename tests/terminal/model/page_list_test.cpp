#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "terminal/primitives/compress/lz4.h"
#include "terminal/model/page_list.h"
#include "terminal/model/page_pool.h"

namespace kel::terminal {
namespace page_list_test {

using page::Cell;
using Pin = PageList::Pin;
using point::Point;
using point::Tag;

PageList make(std::uint16_t cols, std::uint16_t rows, std::optional<std::size_t> max_size = {},
              std::optional<std::size_t> max_lines = {}) {
  PageList::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_size = max_size;
  o.max_lines = max_lines;
  auto l = PageList::init(o);
  KEL_ASSERT(l.has_value());
  return std::move(*l);
}

// Writes `text` into the row at pin p (column 0 on).
void writeRow(const Pin& p, std::string_view text) {
  page::Page& pg = p.node->page();
  Cell* cells = pg.getCells(pg.getRow(p.y));
  for (std::size_t i = 0; i < text.size() && i < pg.size.cols; ++i)
    cells[i] = Cell::init(static_cast<unsigned char>(text[i]));
  pg.getRow(p.y)->markWritten();
}

std::string rowText(const Pin& p) {
  page::Page& pg = p.node->page();
  const Cell* cells = pg.getCells(pg.getRow(p.y));
  std::string s;
  for (std::size_t i = 0; i < pg.size.cols; ++i)
    s.push_back(cells[i].codepoint() ? static_cast<char>(cells[i].codepoint()) : ' ');
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(PageList, InitialPagesAndLimits) {
  auto l = make(80, 24);
  EXPECT_EQ(l.pageCount(), 1u);
  EXPECT_EQ(l.first()->rows(), 24);
  EXPECT_EQ(l.pageSize(), PageList::std_size);
  EXPECT_EQ(l.totalRows(), 24u);
  EXPECT_EQ(l.limits().bytes.explicit_, PageList::kMaxUsize);
  EXPECT_EQ(l.limits().lines.explicit_, PageList::kMaxUsize);
  EXPECT_EQ(l.limits().lines.min, 574u);
  EXPECT_EQ(l.limits().bytes.min, 2 * PageList::std_size);
  l.assertIntegrity();

  auto tall = make(80, 1200);  // 574 rows per page
  EXPECT_EQ(tall.pageCount(), 3u);
  EXPECT_EQ(tall.first()->rows(), 574);
  EXPECT_EQ(tall.last()->rows(), 1200 - 2 * 574);
  EXPECT_EQ(tall.limits().bytes.min, 4 * PageList::std_size);
  tall.assertIntegrity();

  auto wide = make(50000, 10);  // not one row fits a standard page
  EXPECT_EQ(wide.first()->owned, PageList::Node::Owned::heap);
  EXPECT_GT(wide.pageSize(), PageList::std_size);
  EXPECT_EQ(wide.pageSize(), wide.first()->record.memory_len);
  wide.assertIntegrity();
}

TEST(PageList, GrowAtTheByteLimitReusesTheOldestPage) {
  auto l = make(80, 24, /*max_size=*/0);  // raised to the minimum: two standard pages
  Pin* old_pin = nullptr;
  std::size_t reused = 0;
  for (std::size_t i = 0; i < 100000; ++i) {
    auto n = l.grow();
    ASSERT_TRUE(n);
    if (i == 600) {
      // A pin on the first page, which the next reuse will take.
      old_pin = *l.trackPin(Pin{l.first(), 5, 7, false});
    }
    if (*n != nullptr && l.pageCount() == 2 && i > 1200) ++reused;
    ASSERT_LE(l.pageSize(), 2 * PageList::std_size);
    if (i % 5000 == 0) l.assertIntegrity(false);
    if (old_pin != nullptr && old_pin->garbage) {
      EXPECT_EQ(old_pin->node, l.first());
      EXPECT_EQ(old_pin->y, 0);
      EXPECT_EQ(old_pin->x, 0);
      l.untrackPin(old_pin);
      old_pin = nullptr;
    }
  }
  EXPECT_GT(reused, 100u);
  EXPECT_LE(l.pageCount(), 2u);
  EXPECT_GE(l.totalRows(), 24u);
  EXPECT_FALSE(l.viewportPin()->garbage);
  l.assertIntegrity();
}

// A page too wide for a standard buffer has memory of its own; at the byte
// limit the oldest such page is started over in place, and its reused rows
// read blank.
TEST(PageList, GrowAtTheByteLimitReusesAnOwnBufferOfTheSameSize) {
  auto l = make(50000, 4, /*max_size=*/0);
  ASSERT_EQ(l.first()->owned, PageList::Node::Owned::heap);
  std::size_t reused = 0;
  for (std::size_t i = 0; reused < 2; ++i) {
    ASSERT_LT(i, 5000u);
    auto n = l.grow();
    ASSERT_TRUE(n);
    // Only a started-over buffer still holds old rows past its first.
    const bool again = *n != nullptr && (*n)->stale_tail;
    if (again) ++reused;
    const Pin last{l.last(), static_cast<std::uint16_t>(l.last()->rows() - 1), 0, false};
    if (again) {
      EXPECT_EQ(rowText(last), "") << i;
    }
    writeRow(last, std::string(300, static_cast<char>('a' + i % 26)));
  }
  l.assertIntegrity();
  // The reused page's rows come into use blank, as in a fresh page.
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(l.grow());
    EXPECT_EQ(rowText(Pin{l.last(), static_cast<std::uint16_t>(l.last()->rows() - 1), 0, false}), "");
  }
}

// A page of its own a little larger than the next page needs (its style
// table was raised) is started over in place too, widened to fill its
// buffer: once the scrollback is full, growing maps no new page memory.
TEST(PageList, GrowAtTheByteLimitReusesASomewhatLargerOwnBuffer) {
  HistoryBudget budget;
  budget.native_limit = std::size_t{1} << 40;
  budget.auxiliary_limit = std::size_t{1} << 40;
  HistoryAllocationScope scope(budget);
  auto l = make(50000, 4, /*max_size=*/0);
  for (int raised = 0, i = 0; raised < 4; ++i) {
    ASSERT_LT(i, 5000);
    auto n = l.grow();
    ASSERT_TRUE(n);
    if (*n != nullptr) {
      ASSERT_TRUE(l.increaseCapacity(*n, PageList::IncreaseCapacity::styles));
      ++raised;
    }
  }
  const std::size_t larger = l.first()->record.memory_len;
  ASSERT_GT(larger, page::Page::layout(l.initialCapacity()).total_size);
  const std::size_t mapped = budget.native_used;
  std::size_t pages = 0;
  for (int i = 0; pages < 6; ++i) {
    ASSERT_LT(i, 5000);
    auto n = l.grow();
    ASSERT_TRUE(n);
    if (*n == nullptr) continue;
    ++pages;
    EXPECT_EQ((*n)->record.memory_len, larger);
    EXPECT_GE((*n)->record.capacity.string_bytes, l.initialCapacity().string_bytes);
    EXPECT_EQ(rowText(Pin{*n, 0, 0, false}), "");
    writeRow(Pin{*n, 0, 0, false}, std::string(300, 'x'));
  }
  EXPECT_EQ(budget.native_used, mapped);
  l.assertIntegrity();
}

// Whether every cell past the row count (full capacity width) is zero.
bool tailIsZero(const page::Page& p) {
  const page::Page::WholeBuffer whole(p);  // the spare rows are poisoned
  for (std::size_t y = p.size.rows; y < p.capacity.rows; ++y) {
    const Cell* cells = p.getCells(p.rowAt(y));
    for (std::size_t x = 0; x < p.capacity.cols; ++x)
      if (!cells[x].isZero()) return false;
  }
  return true;
}

// A reused oldest page still holds the old page's cells until its rows come
// into use: every row it grows, and every way of reading or growing it
// otherwise, must see blank rows.
TEST(PageList, ReusedPageRowsReadBlank) {
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    auto l = make(80, 24, /*max_size=*/0);
    std::size_t reuses = 0;
    for (std::size_t i = 0; reuses < 2 || l.last()->rows() < 7; ++i) {
      ASSERT_LT(i, 10000u);
      auto n = l.grow();
      ASSERT_TRUE(n);
      if (*n != nullptr && l.pageCount() == 2 && i > 1200) ++reuses;
      Pin last{l.last(), static_cast<std::uint16_t>(l.last()->rows() - 1), 0, false};
      const page::Page& pg = l.last()->page();
      const Cell* cells = pg.getCells(pg.getRow(last.y));
      for (std::size_t x = 0; x < pg.capacity.cols; ++x) ASSERT_TRUE(cells[x].isZero()) << i;
      writeRow(last, std::string(80, static_cast<char>('a' + i % 26)));
    }
    switch (step) {
      case 0: {  // a preserved copy of the page, as the history freezer takes
        auto kept = l.last()->pagePreservingState();
        ASSERT_TRUE(kept);
        EXPECT_TRUE(tailIsZero(kept->page()));
        break;
      }
      case 1: {  // more rows without reflow
        PageList::Resize r;
        r.rows = 60;
        r.reflow = false;
        ASSERT_TRUE(l.resize(r));
        break;
      }
      case 2: {  // reflow to a narrower width
        PageList::Resize r;
        r.cols = 50;
        ASSERT_TRUE(l.resize(r));
        break;
      }
    }
    EXPECT_TRUE(tailIsZero(l.last()->page()));
    l.assertIntegrity();
  }
}

// The oldest page's tables start over zeroed when the page is reused,
// whatever of them it had written: every line of them, the partial lines at
// either end included.
TEST(PageList, ReusedPageTablesStartZeroed) {
  auto l = make(80, 24, /*max_size=*/0);
  PageList::Node* old = nullptr;
  for (std::size_t i = 0; old == nullptr; ++i) {
    ASSERT_LT(i, 10000u);
    ASSERT_TRUE(l.grow());
    if (l.pageCount() == 2 && l.last()->rows() == l.last()->record.capacity.rows) old = l.first();
  }
  page::Page& p = old->record;
  const std::size_t meta = page::Page::layout(p.capacity).meta_start;
  ASSERT_LT(meta + 4096, p.memory_len);
  // The tables' bytes up to the buffer's end are dirtied on purpose, the
  // unused ones after them (poisoned under the address sanitizer) too.
  p.unpoisonAll();
  for (std::size_t at = meta; at < p.memory_len; at += 3 * 64 + 5) p.memory[at] = 0x5A;
  p.memory[meta] = 1;
  p.memory[p.memory_len - 1] = 2;
  for (std::size_t i = 0;; ++i) {
    ASSERT_LT(i, 10000u);
    auto n = l.grow();
    ASSERT_TRUE(n);
    if (*n == nullptr) continue;
    ASSERT_EQ(*n, old);
    break;
  }
  const page::Page& q = old->record;
  ASSERT_EQ(page::Page::layout(q.capacity).meta_start, meta);
  const page::Page::WholeBuffer whole(q);
  for (std::size_t at = meta; at < q.memory_len; ++at) ASSERT_EQ(q.memory[at], 0) << at - meta;
  l.assertIntegrity();
}

TEST(PageList, LineLimitErasesWholePages) {
  auto l = make(80, 24, {}, /*max_lines=*/1000);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(l.grow());
  std::size_t history = l.totalRows() - l.rows();
  EXPECT_LE(history, 1000u);
  EXPECT_GT(history, 1000u - 574);  // whole pages go: below the limit by less than a page
  l.assertIntegrity();
}

TEST(PageList, AtMostFourReleasedBuffersStayPooled) {
  auto l = make(80, 24);
  for (int i = 0; i < 574 * 7 - 24; ++i) ASSERT_TRUE(l.grow());
  ASSERT_EQ(l.pageCount(), 7u);
  const std::size_t live = l.poolLivePages();
  EXPECT_EQ(l.poolFreePages(), 0u);  // the preheated buffers went into pages
  l.eraseHistory();                  // six whole pages go
  EXPECT_EQ(l.poolFreePages(), 4u);
  EXPECT_EQ(l.poolLivePages(), live - 2);  // two were given back to the system
  l.assertIntegrity();
  for (int i = 0; i < 574; ++i) ASSERT_TRUE(l.grow());
  EXPECT_EQ(l.poolFreePages(), 3u);  // the buffer released last is taken first
}

// Freed mappings are kept by the thread and handed to the next list that
// asks for their length: a list built over mappings a written, styled,
// resized list left behind holds byte for byte what one built over fresh
// mappings holds (standard pages, and pages of their own of a wide screen).
// The reserve stays within its bound, and is given back when a list goes
// idle and when the thread's last list closes.
TEST(PageList, KeptMappingsComeBackAsFreshOnesAndGoWhenIdle) {
  auto bytesOf = [](const PageList& l) {
    std::vector<std::vector<std::uint8_t>> pages;
    for (const PageList::Node* n = l.first(); n != nullptr; n = n->next) {
      const page::Page::WholeBuffer whole(n->record);
      pages.emplace_back(n->record.memory, n->record.memory + n->record.memory_len);
    }
    return pages;
  };
  auto build = [](std::uint16_t cols) {
    auto l = make(cols, 30);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(l.grow());
    return l;
  };
  for (const std::uint16_t cols : {std::uint16_t{80}, std::uint16_t{7000}}) {
    SCOPED_TRACE(cols);
    {
      auto keeper = make(3, 1);  // holds the thread's reserve open
      page_pool::releaseKept();
      std::vector<std::vector<std::uint8_t>> fresh;
      {
        auto f = build(cols);
        fresh = bytesOf(f);
      }
      page_pool::releaseKept();
      {
        // Pages enough that some are freed past the pool's own spares,
        // which it gives back to the system before keeping.
        auto a = make(cols, 30);
        while (a.pageCount() < 7) ASSERT_TRUE(a.grow());
        for (std::uint32_t y = 0; y < a.totalRows(); ++y)
          writeRow(*a.pin({Tag::screen, {0, y}}), std::string(cols, static_cast<char>('a' + y % 26)));
        ASSERT_TRUE(a.increaseCapacity(a.first(), PageList::IncreaseCapacity::styles));
        PageList::Resize r;
        r.cols = static_cast<std::uint16_t>(cols / 2);
        ASSERT_TRUE(a.resize(r));
        a.assertIntegrity(true);
      }
      EXPECT_GT(page_pool::keptBytes(), 0u);
      EXPECT_LE(page_pool::keptBytes(), page_pool::kKeptMaxBytes);
      auto b = build(cols);
      EXPECT_TRUE(bytesOf(b) == fresh);
      b.assertIntegrity(true);
      b.compressColdPages();
      EXPECT_EQ(page_pool::keptBytes(), 0u);
      {
        auto c = build(cols);
      }
      EXPECT_GT(page_pool::keptBytes(), 0u);
    }
    EXPECT_EQ(page_pool::keptBytes(), 0u);
  }
}

TEST(PageList, ErasePageMovesPinsToTheTopOfTheNeighbour) {
  auto l = make(80, 24);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(l.grow());
  ASSERT_GE(l.pageCount(), 3u);
  PageList::Node* last = l.last();
  PageList::Node* before = last->prev;
  Pin* p = *l.trackPin(Pin{last, 0, 3, false});
  // Give the last page's rows to the page before it so that it can go.
  std::size_t moved_rows = last->rows();
  l.erasePage(last);
  (void)moved_rows;
  EXPECT_EQ(p->node, before);
  EXPECT_EQ(p->y, 0);  // the top row, not the bottom row
  EXPECT_FALSE(p->garbage);
  Pin* q = *l.trackPin(Pin{l.first(), 9, 1, false});
  PageList::Node* second = l.first()->next;
  l.erasePage(l.first());
  EXPECT_EQ(q->node, second);
  EXPECT_EQ(q->y, 0);
}

TEST(PageList, EraseHistory) {
  auto l = make(80, 24);
  l.eraseHistory();  // nothing to erase
  EXPECT_EQ(l.totalRows(), 24u);
  EXPECT_EQ(l.viewport(), PageList::Viewport::active);
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(l.grow());
  // 724 rows: the first page full (574), 150 in the second; active top in the second.
  Pin top = l.activeTop();
  writeRow(top, "top of active");
  Pin* hist = *l.trackPin(Pin{top.node, 2, 4, false});  // a history row of the partial page
  Pin* act = *l.trackPin(Pin{top.node, static_cast<std::uint16_t>(top.y + 1), 4, false});
  l.setViewport(PageList::Viewport::top);
  l.eraseHistory();
  EXPECT_EQ(l.totalRows(), 24u);
  EXPECT_EQ(l.pageCount(), 1u);
  EXPECT_EQ(l.viewport(), PageList::Viewport::active);
  EXPECT_TRUE(hist->garbage);
  EXPECT_EQ(hist->y, 0);
  EXPECT_FALSE(act->garbage);
  EXPECT_EQ(act->y, 1);
  EXPECT_EQ(rowText(l.activeTop()), "top of active");
  l.assertIntegrity();
}

TEST(PageList, PinMovesAndIteration) {
  auto l = make(80, 24);
  auto none = l.getBottomRight(Tag::history);
  EXPECT_FALSE(none);
  auto empty = l.pageIterator(PageList::Direction::right_down, Point{Tag::history, {0, 0}});
  EXPECT_FALSE(empty.next());

  for (int i = 0; i < 574 - 24; ++i) ASSERT_TRUE(l.grow());  // history ends at a page boundary
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(l.grow());
  ASSERT_EQ(l.pageCount(), 2u);
  auto hb = l.getBottomRight(Tag::history);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->node, l.first());
  EXPECT_EQ(hb->y, 573);

  Pin bottom = *l.getBottomRight(Tag::screen);
  auto over = bottom.downOverflow(1);
  ASSERT_TRUE(std::holds_alternative<Pin::Overflow>(over));
  EXPECT_EQ(std::get<Pin::Overflow>(over).remaining, 1u);
  EXPECT_TRUE(std::get<Pin::Overflow>(over).end.samePlace(bottom));

  auto up = Pin{l.last(), 3, 5, false}.upOverflow(10000);
  ASSERT_TRUE(std::holds_alternative<Pin::Overflow>(up));
  EXPECT_EQ(std::get<Pin::Overflow>(up).end.node, l.first());
  EXPECT_EQ(std::get<Pin::Overflow>(up).end.y, 0);
  EXPECT_EQ(std::get<Pin::Overflow>(up).remaining, 10000u - 3 - 574);

  auto it = l.pageIterator(PageList::Direction::right_down, Point{Tag::screen, {0, 0}});
  it.limit = PageList::PageIterator::LimitTag::count;
  it.limit_count = 590;
  auto c1 = it.next();
  auto c2 = it.next();
  ASSERT_TRUE(c1 && c2);
  EXPECT_TRUE(c1->fullPage());
  EXPECT_EQ(c2->end - c2->start, 590 - 574);
  EXPECT_FALSE(it.next());

  // left_up rows: the later page bottom-up, then the earlier page.
  auto rows = l.rowIterator(PageList::Direction::left_up, Point{Tag::screen, {0, 0}});
  std::vector<std::pair<PageList::Node*, int>> seen;
  while (auto r = rows.next()) seen.emplace_back(r->node, r->y);
  ASSERT_EQ(seen.size(), l.totalRows());
  EXPECT_EQ(seen.front(), std::make_pair(l.last(), l.last()->rows() - 1));
  EXPECT_EQ(seen.back(), std::make_pair(l.first(), 0));
}

TEST(PageList, FixupViewportWithCachedOffset) {
  auto l = make(80, 24);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(l.grow());
  *l.viewportPin() = Pin{l.first()->next, 3, 0, false};
  l.setViewport(PageList::Viewport::pin);
  l.viewportPinRowOffset() = 7;
  l.fixupViewport(10);
  EXPECT_EQ(l.viewport(), PageList::Viewport::top);
  l.setViewport(PageList::Viewport::pin);
  l.viewportPinRowOffset() = 15;
  l.fixupViewport(10);
  EXPECT_EQ(l.viewport(), PageList::Viewport::pin);
  EXPECT_EQ(*l.viewportPinRowOffset(), 5u);
}

TEST(PageList, ScrollClearMovesTextIntoHistory) {
  auto l = make(80, 24);
  for (int y = 0; y < 21; ++y) writeRow(*l.pin(Point{Tag::active, {0, static_cast<std::uint32_t>(y)}}), "x");
  l.scrollClear();
  EXPECT_EQ(l.totalRows(), 24u + 21);
  for (int y = 0; y < 24; ++y)
    EXPECT_EQ(rowText(*l.pin(Point{Tag::active, {0, static_cast<std::uint32_t>(y)}})), "");
  auto before = l.totalRows();
  l.scrollClear();  // all blank: nothing
  EXPECT_EQ(l.totalRows(), before);
  l.assertIntegrity();
}

TEST(PageList, IncreaseCapacity) {
  auto l = make(80, 24);
  PageList::Node* n = l.first();
  Pin* p = *l.trackPin(Pin{n, 4, 9, false});
  writeRow(Pin{n, 4, 0, false}, "keep me");
  auto bigger = l.increaseCapacity(n, PageList::IncreaseCapacity::styles);
  ASSERT_TRUE(bigger);
  EXPECT_EQ((*bigger)->record.capacity.styles, 256);
  EXPECT_EQ(p->node, *bigger);
  EXPECT_EQ(p->y, 4);
  EXPECT_EQ(p->x, 9);
  EXPECT_EQ(rowText(Pin{*bigger, 4, 0, false}), "keep me");
  l.assertIntegrity();

  // Doubling stops at the field's maximum, which then refuses.
  PageList::Node* m = l.first();
  for (int i = 0; i < 12; ++i) {
    auto r = l.increaseCapacity(m, PageList::IncreaseCapacity::styles);
    if (!r) {
      EXPECT_EQ(r.error(), Error::OutOfSpace);
      EXPECT_EQ(l.first()->record.capacity.styles, 65535);
      break;
    }
    m = *r;
  }
  EXPECT_EQ(l.first()->record.capacity.styles, 65535);
  l.assertIntegrity();
}

TEST(PageCompression, CompressRestoreAndPreserve) {
  auto l = make(80, 24);
  for (int i = 0; i < 1200; ++i) ASSERT_TRUE(l.grow());
  PageList::Node* n = l.first();
  for (int y = 0; y < 100; ++y) writeRow(Pin{n, static_cast<std::uint16_t>(y), 0, false}, "hello compressed page");
  // The page is compared as bytes, the parts it does not use (poisoned
  // under the address sanitizer) too.
  std::vector<std::uint8_t> before = [&] {
    const page::Page::WholeBuffer whole(n->record);
    return std::vector<std::uint8_t>(n->record.memory, n->record.memory + n->record.memory_len);
  }();
  page::Page record = n->record;
  l.compressPage(n);
  ASSERT_TRUE(n->compressed);
  EXPECT_LT(n->encoded_len, 8192u);
  {
    auto pp = n->pagePreservingState();
    ASSERT_TRUE(pp);
    EXPECT_TRUE(pp->owned);
    EXPECT_EQ(0, std::memcmp(pp->page().memory, before.data(), before.size()));
    EXPECT_TRUE(n->compressed);
  }
  l.assertIntegrity();
  page::Page& back = n->page();
  EXPECT_FALSE(n->compressed);
  EXPECT_EQ(back.memory, record.memory);
  {
    const page::Page::WholeBuffer whole(back);
    EXPECT_EQ(0, std::memcmp(back.memory, before.data(), before.size()));
  }
  auto pp = n->pagePreservingState();
  EXPECT_FALSE(pp->owned);
  l.assertIntegrity();
  // The growth of a compressed last page restores it.
  l.compressPage(l.last());
  ASSERT_TRUE(l.grow());
  EXPECT_FALSE(l.last()->compressed);
  l.assertIntegrity();
}

TEST(Lz4, BlockRoundTripsAndNamedErrors) {
  std::vector<std::uint8_t> zeros(397312, 0);
  std::vector<std::uint8_t> block(zeros.size());
  auto n = compress::lz4::compress(zeros, block);
  ASSERT_TRUE(n);
  EXPECT_LT(*n, 2048u);
  std::vector<std::uint8_t> out(zeros.size(), 1);
  auto d = compress::lz4::decompress({block.data(), *n}, out);
  ASSERT_TRUE(d);
  EXPECT_EQ(out, zeros);

  // Random bytes do not shrink: no block within the room.
  std::vector<std::uint8_t> noise(4096);
  std::uint32_t s = 1;
  for (auto& b : noise) b = static_cast<std::uint8_t>((s = s * 1103515245 + 12345) >> 16);
  std::vector<std::uint8_t> small(4096 - 33);
  EXPECT_FALSE(compress::lz4::compress(noise, small));

  struct Case {
    std::vector<std::uint8_t> block;
    std::size_t out_len;
    std::optional<Error> want;
  };
  const Case cases[] = {
      // one literal 'a', match offset 1 length 100 (4 + 15 + 81), then 5 literals
      {{0x1F, 'a', 0x01, 0x00, 81, 0x50, 'b', 'c', 'd', 'e', 'f'}, 106, std::nullopt},
      {{0x1F, 'a', 0x00, 0x00, 81}, 106, Error::InvalidOffset},        // offset 0
      {{0x1F, 'a', 0x05, 0x00, 81}, 106, Error::InvalidOffset},        // before the start
      {{0x50, 'a', 'b'}, 5, Error::TruncatedInput},                    // cut in the literals
      {{0x30, 'a', 'b', 'c'}, 4, Error::OutputSizeMismatch},           // decodes to fewer bytes
      {{0x30, 'a', 'b', 'c'}, 2, Error::OutputTooSmall},
      {{0x1F, 'a', 0x01}, 106, Error::TruncatedInput},                 // cut in the offset
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> dst(c.out_len);
    auto r = compress::lz4::decompress(c.block, dst);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      ASSERT_TRUE(r) << errorName(r.error());
      EXPECT_EQ(dst[0], 'a');
      EXPECT_EQ(dst[100], 'a');  // offset 1 repeats one byte 100 times
      EXPECT_EQ(dst[101], 'b');
    }
  }
}

// A match that overlaps its own output repeats the bytes before it, at every
// period and length (the decoder copies such a match in doubling steps).
TEST(Lz4, OverlappingMatchesRepeatTheBytesBeforeThem) {
  for (std::size_t offset : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 16u, 31u}) {
    for (std::size_t mlen : {std::size_t{4}, offset + 1, 2 * offset + 3, std::size_t{100},
                             std::size_t{4099}, std::size_t{65555}}) {
      if (mlen < 4 || mlen <= offset) continue;  // a match is at least 4 bytes
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " length " << mlen);
      // `offset` literals, the match, then five literals of the last record.
      std::vector<std::uint8_t> block;
      std::vector<std::uint8_t> want;
      auto putLength = [&](std::size_t rest) {
        for (; rest >= 255; rest -= 255) block.push_back(255);
        block.push_back(static_cast<std::uint8_t>(rest));
      };
      const std::size_t m = mlen - 4;
      block.push_back(static_cast<std::uint8_t>((std::min<std::size_t>(offset, 15) << 4) |
                                                std::min<std::size_t>(m, 15)));
      if (offset >= 15) putLength(offset - 15);
      for (std::size_t i = 0; i < offset; ++i) {
        block.push_back(static_cast<std::uint8_t>(0x41 + i));
        want.push_back(static_cast<std::uint8_t>(0x41 + i));
      }
      block.push_back(static_cast<std::uint8_t>(offset));
      block.push_back(0);
      if (m >= 15) putLength(m - 15);
      for (std::size_t i = 0; i < mlen; ++i) {
        const std::uint8_t repeated = want[want.size() - offset];
        want.push_back(repeated);
      }
      block.push_back(0x50);
      for (std::uint8_t b : {'v', 'w', 'x', 'y', 'z'}) {
        block.push_back(b);
        want.push_back(b);
      }
      std::vector<std::uint8_t> out(want.size(), 0xEE);
      auto d = compress::lz4::decompress(block, out);
      ASSERT_TRUE(d) << errorName(d.error());
      EXPECT_EQ(*d, want.size());
      EXPECT_EQ(out, want);
    }
  }
}

TEST(HistoryBudget, RefusedChargeStaysRefused) {
  HistoryBudget b;
  b.native_limit = 10 * PageList::std_size;
  b.auxiliary_limit = 1 << 20;
  {
    HistoryAllocationScope scope(b);
    PageList::Options o;
    o.cols = 80;
    o.rows = 24;
    auto l = PageList::init(o);
    ASSERT_TRUE(l);
    EXPECT_EQ(b.native_used, 4 * PageList::std_size);  // the preheated buffers
    std::size_t pages_ok = 0;
    for (int i = 0; i < 10000; ++i) {
      auto g = l->grow();
      if (!g) {
        EXPECT_EQ(g.error(), Error::OutOfMemory);
        break;
      }
      pages_ok += *g != nullptr;
    }
    EXPECT_TRUE(b.refused);
    // Every later charge fails, also a small one.
    auto pin = l->trackPin(Pin{l->first(), 0, 0, false});
    (void)pin;
    EXPECT_FALSE(b.chargeAuxiliary(1));
  }
}

}  // namespace
}  // namespace kel::terminal

#include "terminal/model/selection.h"

namespace kel::terminal {
namespace page_list_test {

TEST(Selection, OrderAndCorners) {
  auto l = make(80, 24);
  auto at = [&](std::uint16_t x, std::uint32_t y) { return *l.pin(Point{Tag::screen, {x, y}}); };
  struct Case {
    Pin s, e;
    bool rect;
    Selection::Order want;
  };
  const Case cases[] = {
      {at(10, 2), at(3, 5), true, Selection::Order::mirrored_forward},
      {at(3, 5), at(10, 2), true, Selection::Order::mirrored_reverse},
      {at(3, 2), at(10, 5), true, Selection::Order::forward},
      {at(10, 5), at(3, 2), true, Selection::Order::reverse},
      {at(10, 2), at(3, 5), false, Selection::Order::forward},
      {at(10, 5), at(3, 5), false, Selection::Order::reverse},
      {at(3, 5), at(3, 5), false, Selection::Order::forward},
  };
  for (const auto& c : cases) {
    Selection sel(Selection::Untracked{c.s, c.e}, c.rect);
    EXPECT_EQ(sel.order(l), c.want);
  }
  Selection mf(Selection::Untracked{at(10, 2), at(3, 5)}, true);
  EXPECT_TRUE(mf.topLeft(l).samePlace(at(3, 2)));
  EXPECT_TRUE(mf.bottomRight(l).samePlace(at(10, 5)));
}

}  // namespace
}  // namespace kel::terminal

#include "terminal/page_test_util.h"

namespace kel::terminal {
namespace page_list_test {

TEST(PageList, ResetLeavesFreshPagesAndGarbagePins) {
  auto l = make(80, 24);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(l.grow());
  Pin* p = *l.trackPin(Pin{l.last(), 3, 3, false});
  l.setViewport(PageList::Viewport::top);
  const auto serial = l.pageSerial();
  l.reset();
  l.assertIntegrity();
  EXPECT_EQ(l.pageCount(), 1u);
  EXPECT_EQ(l.totalRows(), 24u);
  EXPECT_EQ(l.viewport(), PageList::Viewport::active);
  EXPECT_TRUE(p->garbage);
  EXPECT_EQ(p->node, l.first());
  EXPECT_EQ(p->y, 0);
  EXPECT_FALSE(l.viewportPin()->garbage);
  EXPECT_GT(l.first()->serial, serial - 1);
  EXPECT_LE(l.poolLivePages(), 1u);
}

TEST(PageList, CloneRowGrowCapacityRaisesTheTableThatRanOut) {
  auto l = make(80, 24);
  test::OwnedPage src;
  // More distinct styles on one row than a standard page holds.
  page::Row* row = src->getRow(0);
  Cell* cells = src->getCells(row);
  for (std::size_t x = 0; x < 80; ++x) {
    style::Style s;
    s.setFg(style::Color::rgb(static_cast<std::uint8_t>(x), 2, 3));
    auto id = src->styles.add(src->memory, s, {});
    if (!id) break;
    cells[x] = Cell::init('s');
    cells[x].setStyleId(*id);
  }
  row->set(page::Row::kStyled, true);
  // The destination page has room for 3 styles only after a fresh layout:
  // make it full first so that the clone must grow it.
  PageList::Node* node = l.first();
  auto& dp = node->page();
  for (std::uint32_t i = 0; i < 103; ++i) {
    style::Style s;
    s.setBg(style::Color::rgb(static_cast<std::uint8_t>(i), 9, 9));
    auto id = dp.styles.add(dp.memory, s, {});
    ASSERT_TRUE(id);
    Cell* c = dp.getCells(dp.getRow(5 + i / 80)) + i % 80;
    *c = Cell::init('d');
    c->setStyleId(*id);
    dp.getRow(5 + i / 80)->set(page::Row::kStyled, true);
  }
  Pin* pin = *l.trackPin(Pin{node, 6, 1, false});
  l.cloneRowGrowCapacity(node, 0, *src, row);
  EXPECT_EQ(pin->node, node);
  EXPECT_GT(node->record.capacity.styles, 128);
  l.assertIntegrity();
  const Cell* got = node->page().getCells(node->page().getRow(0));
  EXPECT_EQ(got[10].codepoint(), 's');
  EXPECT_TRUE(node->page().styles.get(node->page().memory, got[10].styleId())
                  .eql(src->styles.get(src->memory, cells[10].styleId())));
}

#if defined(KEL_POISON_PAGES)
// Under the address sanitizer, page memory that holds nothing live is
// poisoned: an index error that writes one cell past the last row in use,
// past a page's tables into the rest of its buffer, or into a page buffer
// waiting in the pool's spares or the thread's reserve, is reported where
// it writes. Each case runs once with the stray write (it must die) and
// once without it, with a write into the last live cell in its place.
enum class Stray { pastLastRow, pastTables, pooledSpare, keptMapping };

void strayWrite(Stray where, bool stray) {
  // Holds the thread's reserve open, so a freed mapping is kept.
  auto keeper = make(3, 1);
  auto l = make(80, 24);
  page::Page& p = l.first()->page();
  Cell* last_live = p.getCells(p.getRow(p.size.rows - 1u)) + (p.size.cols - 1u);
  *last_live = Cell::init('z');
  p.getRow(p.size.rows - 1u)->markWritten();
  std::uint8_t* target = nullptr;
  switch (where) {
    case Stray::pastLastRow:
      // Rows are laid out in order on a fresh page: the next cell is the
      // first of the first spare row.
      target = reinterpret_cast<std::uint8_t*>(last_live + 1);
      break;
    case Stray::pastTables: {
      const page::Layout lay = page::Page::layout(p.capacity);
      const std::size_t end = lay.meta_start + lay.meta.total_size;
      ASSERT_LT(end, p.memory_len);
      target = p.memory + end;
      break;
    }
    case Stray::pooledSpare: {
      // Pages enough that erasing the history hands buffers to the pool's
      // spares.
      for (int i = 0; i < 574 * 3; ++i) ASSERT_TRUE(l.grow());
      std::uint8_t* erased = l.first()->record.memory;
      l.eraseHistory();
      ASSERT_GT(l.poolFreePages(), 0u);
      ASSERT_NE(l.first()->record.memory, erased);
      target = erased + 4096;
      break;
    }
    case Stray::keptMapping: {
      auto wide = make(7000, 4);  // pages of their own mapping
      target = wide.first()->record.memory + 4096;
      break;  // the list closes here and its mappings go to the reserve
    }
  }
  if (where == Stray::keptMapping) {
    ASSERT_GT(page_pool::keptBytes(), 0u);
  }
  if (stray) {
    *reinterpret_cast<volatile std::uint64_t*>(target) = 1;
  } else {
    *reinterpret_cast<volatile std::uint64_t*>(l.last()->page().getCells(l.last()->page().getRow(0))) = 0;
  }
  l.assertIntegrity();
}

TEST(PagePoisonDeathTest, StrayWritesIntoUnusedPageMemoryAreReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Stray where : {Stray::pastLastRow, Stray::pastTables, Stray::pooledSpare, Stray::keptMapping}) {
    SCOPED_TRACE(static_cast<int>(where));
    strayWrite(where, false);
    EXPECT_DEATH(strayWrite(where, true), "use-after-poison");
  }
}
#endif

}  // namespace
}  // namespace kel::terminal
