#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "terminal/page_test_util.h"
#include "terminal/primitives/history_budget.h"
#include "terminal/model/page.h"

namespace kel::terminal {
namespace page_test {

using page::Capacity;
using page::kStdCapacity;
using page::Cell;
using page::Page;
using page::Row;
using test::OwnedPage;

TEST(PageLayout, StandardCapacityFigures) {
  auto l = Page::layout(page::kStdCapacity);
  EXPECT_EQ(l.total_size, 397312u);
  EXPECT_EQ(l.rows_size, 1720u);
  EXPECT_EQ(l.cells_start, 1792u);
  EXPECT_EQ(l.cells_size, 369800u);
  EXPECT_EQ(l.meta_start, 371600u);
  const auto& m = l.meta;
  EXPECT_EQ(m.styles_start, 0u);
  EXPECT_EQ(m.styles_layout.table_cap, 256u);
  EXPECT_EQ(m.styles_layout.cap, 104u);
  EXPECT_EQ(m.styles_layout.total_size, 3104u);
  EXPECT_EQ(m.grapheme_alloc_start, 3104u);
  EXPECT_EQ(m.grapheme_alloc_layout.bitmap_count, 8u);
  EXPECT_EQ(m.grapheme_alloc_layout.total_size, 8256u);
  EXPECT_EQ(m.grapheme_map_start, 11360u);
  EXPECT_EQ(m.grapheme_map_layout.capacity, 512u);
  EXPECT_EQ(m.grapheme_map_layout.total_size, 10760u);
  EXPECT_EQ(m.string_alloc_start, 22120u);
  EXPECT_EQ(m.string_alloc_layout.bitmap_count, 1u);
  EXPECT_EQ(m.string_alloc_layout.total_size, 2056u);
  EXPECT_EQ(m.hyperlink_set_start, 24176u);
  EXPECT_EQ(m.hyperlink_set_layout.table_cap, 8u);
  EXPECT_EQ(m.hyperlink_set_layout.cap, 3u);
  EXPECT_EQ(m.hyperlink_set_layout.total_size, 168u);
  EXPECT_EQ(m.hyperlink_map_start, 24344u);
  EXPECT_EQ(m.hyperlink_map_layout.capacity, 128u);
  EXPECT_EQ(m.hyperlink_map_layout.total_size, 900u);
  EXPECT_EQ(m.total_size, 25244u);

  OwnedPage p;
  EXPECT_EQ(p->hyperlinkCapacity(), 102u);
  EXPECT_EQ(p->styles.capacity(), 104u);
  EXPECT_EQ(p->hyperlink_set.capacity(), 3u);
  EXPECT_EQ(p->size.rows, 215);
  EXPECT_EQ(p->getRow(3)->cells().offset, 1792u + 3 * 215 * 8);
}

TEST(PageLayout, SmallTables) {
  Capacity c = page::kStdCapacity;
  c.styles = 1;
  EXPECT_EQ(page::MetaLayout::init(c).styles_layout.table_cap, 2u);
  EXPECT_EQ(page::MetaLayout::init(c).styles_layout.cap, 0u);
  c.styles = 0;
  EXPECT_EQ(page::MetaLayout::init(c).styles_layout.total_size, 0u);
  c.hyperlink_bytes = 47;
  EXPECT_EQ(page::MetaLayout::init(c).hyperlink_set_layout.total_size, 0u);
  c.grapheme_bytes = 1;
  auto m = page::MetaLayout::init(c);
  EXPECT_EQ(m.grapheme_alloc_layout.total_size, 1032u);
  EXPECT_EQ(m.grapheme_map_layout.capacity, 1u);
  c.grapheme_bytes = 0;
  c.hyperlink_cells = 0;
  m = page::MetaLayout::init(c);
  EXPECT_EQ(m.grapheme_map_layout.total_size, 8u);
  EXPECT_EQ(m.hyperlink_map_layout.total_size, 4u);
}

TEST(PageLayout, AdjustKeepsTheMemoryAndRefitsRows) {
  const std::pair<std::uint16_t, std::uint16_t> table[] = {
      {80, 574}, {120, 384}, {215, 215}, {216, 214}, {300, 154}, {500, 92}, {1000, 46}, {2000, 23}};
  for (auto [cols, rows] : table) {
    auto c = page::kStdCapacity.adjust(cols);
    ASSERT_TRUE(c) << cols;
    EXPECT_EQ(c->rows, rows) << cols;
    EXPECT_EQ(c->cols, cols);
    EXPECT_LE(Page::layout(*c).total_size, page::kStdSize);
  }
  EXPECT_EQ(*page::kStdCapacity.adjust(std::nullopt), page::kStdCapacity);
  EXPECT_FALSE(page::kStdCapacity.adjust(60000));  // not one row fits
  EXPECT_FALSE(page::kStdCapacity.fitRows(1000));  // smaller than the metadata
  Capacity one = page::kStdCapacity;
  one.cols = 1;
  auto many = one.fitRows(70000u * 16 + 30000);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->rows, 65535);
}

// A page over a fresh private anonymous mapping, as the page list's buffers
// are: nothing of it populated but what initBuf and the test write.
struct MappedPage {
  explicit MappedPage(const Capacity& cap = kStdCapacity) {
    const auto l = Page::layout(cap);
    len = l.total_size;
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    p = Page::initBuf(static_cast<std::uint8_t*>(m), l);
  }
  ~MappedPage() { ::munmap(p.memory, len); }
  MappedPage(const MappedPage&) = delete;
  MappedPage& operator=(const MappedPage&) = delete;
  Page* operator->() { return &p; }
  Page p;
  std::size_t len = 0;
};

// Cells past the row count and past the column count are checked blank in
// one pass; a stray value anywhere there, the page's very last cell
// included, still breaks the check, and one in a used cell does not. The
// walk over a page list's own mappings, which takes the pieces the system
// never populated as blank without reading them, finds the same (a write
// populates the piece it lands in, and the death test's child reads its
// own map), and takes a piece given back to the system as blank again.
TEST(PageIntegrity, BlankCellsPastTheUsedSize) {
  struct Case {
    std::uint16_t x, y;
    bool breaks;
    // Spare rows' cells out of layout order, as an erase leaves them: 1 rows
    // 6 and 9 swapped, 2 rows 41 and 77 swapped (past the first eight spare
    // rows, which are followed eight at a time); 3 a spare row whose word
    // names the cells of used row 2, which are not blank.
    int rotated = 0;
    // The stray cell's piece given back to the system after the write (in
    // the mapped page only): it reads as zeros again.
    bool given_back = false;
  };
  const Case cases[] = {
      {0, 0, false},                                   // a used cell
      {12, 3, true},                                   // a spare column of a used row
      {0, 5, true},                                    // the first row past the row count
      {kStdCapacity.cols - 1, kStdCapacity.rows - 1, true},  // the page's last cell
      {3, 7, true, 1},
      {3, 9, true, 1},
      {0, 2, true, 3},
      {0, 77, true, 2},
      {0, 41, true, 2},
      {1, 76, true, 2},                                // the row before a swapped one
      {0, 150, true},                                  // a spare row far from any written piece
      {0, 150, false, 0, true},
  };
  auto check = [](Page& p, const Case& c, const page::PopulatedPieces* populated) {
    p.size = {12, 5};
    if (c.rotated == 1) std::swap(p.rowAt(6)->bits, p.rowAt(9)->bits);
    if (c.rotated == 2) std::swap(p.rowAt(41)->bits, p.rowAt(77)->bits);
    if (c.rotated == 3) p.rowAt(50)->bits = p.rowAt(2)->bits;
    Cell* cell = p.getCells(p.rowAt(c.y)) + c.x;
    *cell = Cell::init('x');
    if (c.given_back) {
      auto* piece = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(cell) & ~std::uintptr_t{4095});
      ASSERT_EQ(::madvise(piece, 4096, MADV_DONTNEED), 0);
    }
    if (c.breaks) {
      EXPECT_DEATH(p.assertIntegrity(populated), "spare_bits");
    } else {
      p.assertIntegrity(populated);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    if (!c.given_back) {
      OwnedPage p;
      check(*p, c, nullptr);
    }
    MappedPage m;
    const page::PopulatedPieces populated;
    check(m.p, c, &populated);
  }
}

// The map of populated pieces, as the copies and the reuse of kept
// mappings read it: a piece never written nor read is the only one left
// out, whatever was done to the others; zeroing leaves every byte zero and
// never touches a piece that was not populated. Pieces: 0 untouched, 1
// written, 2 only read (the shared page of zeros), 3 written with zeros,
// 4 written then given back, 5 written in its last byte only, 6 written
// before a fork whose child still holds it (no longer this mapping's
// alone), 7 untouched.
TEST(PageIntegrity, PopulatedPiecesMarkAndZero) {
  constexpr std::size_t kPieces = 8;
  void* m = ::mmap(nullptr, kPieces * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  auto* b = static_cast<std::uint8_t*>(m);
  b[6 * 4096 + 100] = 3;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // holds its copy until killed, for ten seconds at most
    ::alarm(10);
    for (;;) ::pause();
  }
  std::memset(b + 1 * 4096, 0x5A, 4096);
  EXPECT_EQ(*static_cast<volatile std::uint8_t*>(b + 2 * 4096), 0);
  std::memset(b + 3 * 4096, 0, 4096);
  b[4 * 4096 + 7] = 1;
  ASSERT_EQ(::madvise(b + 4 * 4096, 4096, MADV_DONTNEED), 0);
  b[6 * 4096 - 1] = 9;
  const page::PopulatedPieces populated;
  std::uint8_t held[kPieces];
  populated.mark(b, kPieces * 4096, held);
  populated.zero(b, kPieces * 4096);
  if (child > 0) {
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
  }
  const std::uint8_t want[kPieces] = {0, 1, 1, 1, 0, 1, 1, 0};
  for (std::size_t i = 0; i < kPieces; ++i) EXPECT_EQ(held[i], want[i]) << "piece " << i;
  std::uint8_t after[kPieces];
  populated.mark(b, kPieces * 4096, after);  // before the reads below map pieces in
  for (std::size_t i = 0; i < kPieces; ++i) EXPECT_EQ(after[i], held[i]) << "piece " << i;
  for (std::size_t at = 0; at < kPieces * 4096; ++at) ASSERT_EQ(b[at], 0) << at;
  ::munmap(m, kPieces * 4096);
}

// The style counts the set keeps must be the cells' own: one too many or too
// few breaks the check, and so does a cell naming an id the set cannot hold.
TEST(PageIntegrity, StyleCountsMatchTheCells) {
  struct Case {
    int cells;            // cells styled with the added style
    int extra_uses;       // uses added to the set beyond its first
    bool past_capacity;   // one more cell names the id just past the set
    bool breaks;
  };
  const Case cases[] = {
      {1, 0, false, false}, {3, 2, false, false}, {2, 0, false, true},
      {1, 1, false, true},  {1, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cells << " cells, " << c.extra_uses << " extra uses");
    OwnedPage p;
    p->size = {12, 5};
    style::Style st;
    st.setFlag(style::kBold, true);
    auto id = p->styles.add(p->memory, st, {});
    ASSERT_TRUE(id);
    if (c.extra_uses > 0) p->styles.useMultiple(p->memory, *id, c.extra_uses);
    auto style = [&](std::uint16_t x, std::uint16_t y, std::uint16_t sid) {
      auto rc = p->getRowAndCell(x, y);
      *rc.cell = Cell::init('s');
      rc.cell->setStyleId(sid);
      rc.row->set(Row::kStyled, true);
    };
    for (int i = 0; i < c.cells; ++i) style(static_cast<std::uint16_t>(i), 1, *id);
    if (c.past_capacity) style(0, 3, static_cast<std::uint16_t>(p->styles.capacity()));
    if (c.breaks) {
      EXPECT_DEATH(p->assertIntegrity(), "countsMatch");
    } else {
      p->assertIntegrity();
    }
  }
}

// A row copy leaves the destination holding the source's cells whatever the
// rows were marked (two cleared rows are zeros over zeros, which the copy
// skips). A whole row takes the source's mark; into a wider page the row is
// marked cleared only when both were.
TEST(PageClone, RowCopyOverClearedRows) {
  struct Case {
    bool src_text, src_cleared, dst_text, dst_cleared;
  };
  const Case cases[] = {
      {false, true, false, true},  {true, false, false, true}, {false, true, true, false},
      {false, false, false, true}, {true, false, true, false},
  };
  for (const std::uint16_t dst_cols : {12, 20}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << dst_cols << " cols, src text " << c.src_text << " cleared "
                                      << c.src_cleared << ", dst text " << c.dst_text << " cleared "
                                      << c.dst_cleared);
      OwnedPage src, dst;
      src->size = {12, 2};
      dst->size = {dst_cols, 2};
      Row* from = src->getRow(1);
      Row* to = dst->getRow(1);
      if (c.src_text) src->getCells(from)[11] = Cell::init('s');
      if (c.dst_text) dst->getCells(to)[3] = Cell::init('d');
      from->set(Row::kCleared, c.src_cleared);
      to->set(Row::kCleared, c.dst_cleared);
      ASSERT_TRUE(dst->cloneRowFrom(*src, to, from));
      const Cell* got = dst->getCells(to);
      for (std::uint16_t x = 0; x < dst_cols; ++x) {
        const Cell want = x == 11 && c.src_text ? Cell::init('s') : Cell{};
        EXPECT_EQ(got[x], want) << x;
      }
      EXPECT_EQ(to->cleared(), dst_cols == 12 ? c.src_cleared : c.src_cleared && c.dst_cleared);
      dst->assertIntegrity();
    }
  }
}

TEST(PageLayout, ExactRowCapacity) {
  OwnedPage p;
  auto plain = p->exactRowCapacity(0, 5);
  EXPECT_EQ(plain.rows, 5);
  EXPECT_EQ(plain.cols, 215);
  EXPECT_EQ(plain.styles, 0);
  EXPECT_EQ(plain.grapheme_bytes, 0u);
  EXPECT_EQ(plain.string_bytes, 0u);
  EXPECT_EQ(plain.hyperlink_bytes, 0);
  EXPECT_EQ(plain.hyperlink_cells, 0);

  style::Style st;
  st.setFlag(style::kBold, true);
  auto id = p->styles.add(p->memory, st, {});
  ASSERT_TRUE(id);
  auto rc = p->getRowAndCell(2, 1);
  *rc.cell = Cell::init('x');
  rc.cell->setStyleId(*id);
  rc.row->set(Row::kStyled, true);
  auto link = p->insertHyperlink({std::string("abc"), "https://example.com/"});
  ASSERT_TRUE(link);
  auto lc = p->getRowAndCell(3, 1);
  *lc.cell = Cell::init('y');
  ASSERT_TRUE(p->setHyperlink(lc.row, lc.cell, *link));
  ASSERT_TRUE(p->setGraphemes(lc.row, lc.cell, std::vector<std::uint32_t>{0x301, 0x302}));
  auto c = p->exactRowCapacity(1, 2);
  EXPECT_EQ(c.styles, 3);
  EXPECT_EQ(c.hyperlink_bytes, 144);
  EXPECT_EQ(c.hyperlink_cells, 1);
  EXPECT_EQ(c.string_bytes, 64u);
  EXPECT_EQ(c.grapheme_bytes, 16u);
  p->assertIntegrity();
}

TEST(PageCell, Predicates) {
  Cell rgb = Cell::bgRgb({1, 2, 3});
  EXPECT_FALSE(rgb.hasText());
  EXPECT_FALSE(rgb.isEmpty());
  Cell a = Cell::init('a');
  EXPECT_TRUE(a.hasText());
  EXPECT_EQ(a.codepoint(), 'a');
  std::vector<Cell> run(19);
  EXPECT_FALSE(Cell::hasTextAny(run));
  EXPECT_TRUE(Cell::isEmptyAll(run));
  run[17] = a;  // in the tail after two blocks of eight
  EXPECT_TRUE(Cell::hasTextAny(run));
  EXPECT_FALSE(Cell::isEmptyAll(run));
  run[17] = rgb;
  EXPECT_FALSE(Cell::hasTextAny(run));
  EXPECT_FALSE(Cell::isEmptyAll(run));
}

TEST(StyleSet, FillsToCapacityThenFails) {
  OwnedPage p;
  std::vector<std::uint16_t> ids;
  for (std::uint32_t i = 0; i < 103; ++i) {
    style::Style s;
    s.setFg(style::Color::rgb(static_cast<std::uint8_t>(i), 1, 2));
    auto id = p->styles.add(p->memory, s, {});
    ASSERT_TRUE(id) << i;
    EXPECT_EQ(*id, i + 1);
    ids.push_back(*id);
  }
  style::Style extra;
  extra.setFlag(style::kItalic, true);
  auto full = p->styles.add(p->memory, extra, {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::OutOfMemory);
  // An existing value still gets its id and a reference.
  style::Style again;
  again.setFg(style::Color::rgb(5, 1, 2));
  EXPECT_EQ(*p->styles.add(p->memory, again, {}), 6);
  EXPECT_EQ(p->styles.refCount(p->memory, 6), 2);
  // With most ids held by dead items, a new value takes one of their ids, and
  // the next new value another one.
  for (std::uint16_t id = 1; id <= 60; ++id) p->styles.release(p->memory, id);
  p->styles.release(p->memory, 6);
  auto reused = p->styles.add(p->memory, extra, {});
  ASSERT_TRUE(reused);
  EXPECT_LE(*reused, 60);
  EXPECT_EQ(p->styles.refCount(p->memory, *reused), 1);
  EXPECT_EQ(*p->styles.lookup(p->memory, extra, {}), *reused);
  style::Style other;
  other.setFlag(style::kBold, true);
  auto second = p->styles.add(p->memory, other, {});
  ASSERT_TRUE(second);
  EXPECT_LE(*second, 60);
  EXPECT_NE(*second, *reused);
  EXPECT_EQ(p->styles.count(), 103u - 60u + 2u);
  // The values that stayed live keep their ids.
  style::Style kept;
  kept.setFg(style::Color::rgb(70, 1, 2));
  EXPECT_EQ(*p->styles.lookup(p->memory, kept, {}), 71);
}

TEST(StyleSet, DeadItemsAreReusedAndLookupsSkipThem) {
  OwnedPage p;
  style::Style a, b;
  a.setFlag(style::kBold, true);
  b.setFlag(style::kFaint, true);
  auto ia = *p->styles.add(p->memory, a, {});
  auto ib = *p->styles.add(p->memory, b, {});
  EXPECT_EQ(ia, 1);
  EXPECT_EQ(ib, 2);
  p->styles.release(p->memory, ia);
  EXPECT_FALSE(p->styles.lookup(p->memory, a, {}));
  auto again = *p->styles.add(p->memory, a, {});
  EXPECT_EQ(again, 1);  // the dead item's slot and id
  EXPECT_EQ(p->styles.count(), 2u);
  // addWithId keeps a requested id that is free of a live value.
  style::Style c;
  c.setFlag(style::kInverse, true);
  p->styles.release(p->memory, ib);
  auto kept = p->styles.addWithId(p->memory, c, 2, {});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0);  // the requested id was kept
  EXPECT_TRUE(p->styles.get(p->memory, 2).eql(c));
  // Releasing the newest id and adding a different value reuses that id.
  p->styles.release(p->memory, 2);
  style::Style d;
  d.setFlag(style::kBlink, true);
  EXPECT_EQ(*p->styles.add(p->memory, d, {}), 2);
}

TEST(HyperlinkTables, CapacitiesRefuseOnePastTheLimit) {
  OwnedPage p;
  // Hyperlink set: three items, ids 1 and 2 usable (id 0 is never handed out).
  auto l1 = p->insertHyperlink({std::uint32_t{1}, "a"});
  auto l2 = p->insertHyperlink({std::uint32_t{2}, "b"});
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(*l1, 1);
  EXPECT_EQ(*l2, 2);
  EXPECT_EQ(*p->insertHyperlink({std::uint32_t{1}, "a"}), 1);  // equal entry reused
  auto l3 = p->insertHyperlink({std::uint32_t{3}, "c"});
  ASSERT_FALSE(l3);
  EXPECT_EQ(l3.error(), Error::SetOutOfMemory);
  EXPECT_EQ(p->string_alloc.usedBytes(p->memory), 64u);  // the refused copy was freed

  // Hyperlink map: capacity 128 holds 102 cells.
  std::size_t placed = 0;
  for (std::size_t y = 0; y < 2 && placed < 102; ++y) {
    Row* row = p->getRow(y);
    for (std::size_t x = 0; x < 215 && placed < 102; ++x, ++placed) {
      Cell* c = p->getCells(row) + x;
      *c = Cell::init('h');
      p->hyperlink_set.use(p->memory, 1);
      ASSERT_TRUE(p->setHyperlink(row, c, 1));
    }
  }
  EXPECT_EQ(p->hyperlinkCellsFree(), 0u);
  Cell* next = p->getCells(p->getRow(5));
  auto refused = p->setHyperlink(p->getRow(5), next, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::HyperlinkMapOutOfMemory);
  // An existing key is still found and rebound.
  Cell* first = p->getCells(p->getRow(0));
  p->hyperlink_set.use(p->memory, 1);
  EXPECT_TRUE(p->setHyperlink(p->getRow(0), first, 1));
  EXPECT_EQ(p->hyperlink_set.refCount(p->memory, 1), 102 + 2);  // cells + the two inserts
  p->hyperlink_set.releaseMultiple(p->memory, 1, 2);
  p->hyperlink_set.release(p->memory, 2);
  p->assertIntegrity();

  // Strings: 2,048 bytes fit the standard string allocator exactly.
  OwnedPage q;
  EXPECT_TRUE(q->string_alloc.alloc<std::uint8_t>(q->memory, 2048));
  OwnedPage r;
  EXPECT_FALSE(r->string_alloc.alloc<std::uint8_t>(r->memory, 2049));
}

TEST(HashMap, RandomInsertRemoveAgainstReference) {
  OwnedPage p;
  auto map = p->grapheme_map.map(p->memory);  // capacity 512, load 100 %
  std::map<std::uint32_t, std::size_t> ref;
  std::mt19937 rng(7);
  for (int step = 0; step < 20000; ++step) {
    std::uint32_t key = (rng() % 1500) * 8;
    auto it = ref.find(key);
    if (it == ref.end() && ref.size() < map.capacity() && rng() % 3 != 0) {
      page::CodepointSlice v;
      v.len = step;
      ASSERT_TRUE(map.putNoClobber(key, v));
      ref[key] = step;
    } else if (it != ref.end()) {
      if (rng() % 2 == 0) {
        map.remove(key);
        ref.erase(it);
      } else {
        ASSERT_NE(map.getPtr(key), nullptr);
        EXPECT_EQ(map.getPtr(key)->len, it->second);
      }
    }
    if (step % 997 == 0) {
      ASSERT_EQ(map.count(), ref.size());
      for (auto& [k, v] : ref) {
        ASSERT_NE(map.getPtr(k), nullptr) << "step " << step;
        EXPECT_EQ(map.getPtr(k)->len, v);
      }
    }
  }
  // Fill to the last slot: a full map still finds every key and refuses one more.
  std::uint32_t k = 1;
  while (ref.size() < map.capacity()) {
    if (!ref.count(k)) {
      ASSERT_TRUE(map.putNoClobber(k, page::CodepointSlice{}));
      ref[k] = 0;
    }
    k += 8;
  }
  EXPECT_FALSE(map.putNoClobber(0xFFFFFF0u, page::CodepointSlice{}));
  for (auto& [key, v] : ref) ASSERT_NE(map.getPtr(key), nullptr);
  for (auto& [key, v] : ref) map.remove(key);
  EXPECT_EQ(map.count(), 0u);
}

TEST(BitmapAllocator, FirstFitAcrossWords) {
  struct Case {
    std::vector<std::uint64_t> words;
    std::size_t k;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {{0}, 1, 0},
      {{~0ull, 0b1011}, 1, 66},
      {{0b0111}, 2, 3},
      {{~0ull >> 1, 0}, 65, 63},          // top bit of word 0 and all of word 1
      {{~0ull >> 1, 1, 0, 0}, 65, 65},    // word 1 breaks the run: restart there
      {{~0ull >> 4, ~0ull}, 5, std::nullopt},
      {{0, 0}, 128, 0},
      {{0, 0}, 129, std::nullopt},
  };
  for (const auto& c : cases) {
    auto words = c.words;
    auto got = bitmap_allocator::findFreeChunks(words, c.k);
    EXPECT_EQ(got, c.want) << "k=" << c.k;
  }
  OwnedPage p;
  auto one = p->grapheme_alloc.alloc<std::uint32_t>(p->memory, 1);
  auto five = p->grapheme_alloc.alloc<std::uint32_t>(p->memory, 5);
  ASSERT_TRUE(one && five);
  EXPECT_EQ(p->grapheme_alloc.usedBytes(p->memory), 48u);  // one chunk + two chunks
  p->grapheme_alloc.free<std::uint32_t>(p->memory, *one);
  EXPECT_EQ(p->grapheme_alloc.alloc<std::uint32_t>(p->memory, 4)->offset.offset, one->offset.offset);
}

// Single chunks fill the allocator in order, word after word, until it is
// full; a freed chunk behind the search start is found again first.
TEST(BitmapAllocator, SingleChunksFillInOrder) {
  OwnedPage p;
  auto& a = p->grapheme_alloc;
  const std::size_t chunks = a.capacityBytes() / 16;
  ASSERT_GT(chunks, 128u);
  a.free<std::uint32_t>(p->memory, *a.alloc<std::uint32_t>(p->memory, 8));  // leave two chunks marked free
  std::vector<page::CodepointSlice> got;
  for (std::size_t i = 0; i < chunks; ++i) {
    auto s = a.alloc<std::uint32_t>(p->memory, 1);
    ASSERT_TRUE(s) << i;
    if (!got.empty()) {
      ASSERT_EQ(s->offset.offset, got.back().offset.offset + 16) << i;
    }
    got.push_back(*s);
  }
  EXPECT_EQ(a.usedBytes(p->memory), chunks * 16);
  EXPECT_EQ(a.alloc<std::uint32_t>(p->memory, 1).error(), Error::OutOfMemory);
  a.free<std::uint32_t>(p->memory, got[70]);
  EXPECT_EQ(a.alloc<std::uint32_t>(p->memory, 1)->offset.offset, got[70].offset.offset);
  EXPECT_EQ(a.alloc<std::uint32_t>(p->memory, 1).error(), Error::OutOfMemory);
}

// The one-chunk allocation gives the chunk a general allocation of up to a
// chunk's bytes gives, through fill, random frees behind and ahead of the
// search start, words filling up and a full allocator: twin pages, one
// using each, end every step with the same chunk and the same bitmap.
TEST(BitmapAllocator, OneChunkMatchesGeneralAllocation) {
  OwnedPage general, one;
  auto& ga = general->grapheme_alloc;
  auto& oa = one->grapheme_alloc;
  const std::size_t chunks = ga.capacityBytes() / 16;
  std::mt19937 rng(5);
  std::vector<page::CodepointSlice> live;
  bool filled = false;
  for (int step = 0; step < 6000; ++step) {
    // Mostly allocations, so the allocator fills and then churns while full.
    if (!live.empty() && rng() % 3 == 0) {
      const std::size_t i = rng() % live.size();
      ga.free<std::uint32_t>(general->memory, live[i]);
      oa.free<std::uint32_t>(one->memory, live[i]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const std::size_t n = 1 + rng() % 4;
    auto g = ga.alloc<std::uint32_t>(general->memory, n);
    auto o = oa.allocChunk(one->memory);
    ASSERT_EQ(g.has_value(), o.has_value()) << step;
    if (!g) {
      EXPECT_EQ(live.size(), chunks);
      filled = true;
      continue;
    }
    ASSERT_EQ(g->offset.offset, *o) << step;
    live.push_back(*g);
    ASSERT_EQ(ga.usedBytes(general->memory), oa.usedBytes(one->memory));
  }
  EXPECT_TRUE(filled);
}

// A row with three styles, a 20-codepoint grapheme and a hyperlink.
void fillRichRow(Page& p, std::size_t y) {
  Row* row = p.getRow(y);
  Cell* cells = p.getCells(row);
  std::uint16_t sids[3];
  for (int i = 0; i < 3; ++i) {
    style::Style s;
    s.setFg(style::Color::palette(static_cast<std::uint8_t>(10 + i)));
    sids[i] = *p.styles.add(p.memory, s, {});
  }
  for (std::size_t x = 0; x < 30; ++x) {
    cells[x] = Cell::init('a' + x % 26);
    std::uint16_t sid = sids[x % 3];
    cells[x].setStyleId(sid);
    if (x >= 3) p.styles.use(p.memory, sid);
  }
  row->set(Row::kStyled, true);
  std::vector<std::uint32_t> cps;
  for (std::uint32_t i = 0; i < 20; ++i) cps.push_back(0x300 + i);
  ASSERT_TRUE(p.setGraphemes(row, &cells[4], cps));
  auto link = p.insertHyperlink({std::string("id-7"), "https://example.org/path"});
  ASSERT_TRUE(link);
  for (std::size_t x = 10; x < 14; ++x) {
    if (x > 10) p.hyperlink_set.use(p.memory, *link);
    ASSERT_TRUE(p.setHyperlink(row, &cells[x], *link));
  }
  cells[40] = Cell::init(page::kKittyPlaceholder);
  row->set(Row::kKittyVirtualPlaceholder, true);
  row->set(Row::kWrap, true);
}

void expectSameContent(Page& a, const Row* ra, Page& b, const Row* rb) {
  const Cell* ca = a.getCells(ra);
  const Cell* cb = b.getCells(rb);
  for (std::size_t x = 0; x < a.size.cols; ++x) {
    SCOPED_TRACE(x);
    EXPECT_EQ(ca[x].codepoint(), cb[x].codepoint());
    EXPECT_EQ(ca[x].contentTag(), cb[x].contentTag());
    EXPECT_EQ(ca[x].hyperlink(), cb[x].hyperlink());
    EXPECT_EQ(ca[x].styleId() != 0, cb[x].styleId() != 0);
    if (ca[x].styleId() != 0) {
      EXPECT_TRUE(a.styles.get(a.memory, ca[x].styleId()).eql(b.styles.get(b.memory, cb[x].styleId())));
    }
    auto ga = a.lookupGrapheme(&ca[x]);
    auto gb = b.lookupGrapheme(&cb[x]);
    ASSERT_EQ(ga.has_value(), gb.has_value());
    if (ga) {
      EXPECT_TRUE(std::equal(ga->begin(), ga->end(), gb->begin(), gb->end()));
    }
    auto la = a.lookupHyperlink(&ca[x]);
    auto lb = b.lookupHyperlink(&cb[x]);
    ASSERT_EQ(la.has_value(), lb.has_value());
    if (la) {
      const auto& ea = a.hyperlink_set.get(a.memory, *la);
      const auto& eb = b.hyperlink_set.get(b.memory, *lb);
      EXPECT_EQ(ea.uriIn(a), eb.uriIn(b));
      EXPECT_EQ(ea.explicitIdIn(a), eb.explicitIdIn(b));
    }
  }
}

TEST(PageClone, RowFromAnotherPageKeepsContentAndCounts) {
  OwnedPage src, dst;
  fillRichRow(*src, 2);
  src->assertIntegrity();
  ASSERT_TRUE(dst->cloneRowFrom(*src, dst->getRow(0), src->getRow(2)));
  dst->assertIntegrity();  // every reference count equals the cells using it
  expectSameContent(*src, src->getRow(2), *dst, dst->getRow(0));
  EXPECT_TRUE(dst->getRow(0)->wrap());
  EXPECT_TRUE(dst->getRow(0)->kittyVirtualPlaceholder());
  for (std::uint16_t id = 1; id <= 3; ++id) EXPECT_EQ(dst->styles.refCount(dst->memory, id), 10);
  EXPECT_EQ(dst->hyperlink_set.refCount(dst->memory, 1), 4);
  // Cloning again over the same row releases what was there first.
  ASSERT_TRUE(dst->cloneRowFrom(*src, dst->getRow(0), src->getRow(2)));
  dst->assertIntegrity();
  EXPECT_EQ(dst->hyperlink_set.refCount(dst->memory, 1), 4);
  // Within one page.
  ASSERT_TRUE(src->cloneRowFrom(*src, src->getRow(7), src->getRow(2)));
  src->assertIntegrity();
  EXPECT_EQ(src->hyperlink_set.refCount(src->memory, 1), 8);
  // A partial copy keeps the destination's wrap flags.
  dst->getRow(3)->set(Row::kWrapContinuation, true);
  ASSERT_TRUE(dst->clonePartialRowFrom(*src, dst->getRow(3), src->getRow(2), 0, 20));
  EXPECT_TRUE(dst->getRow(3)->wrapContinuation());
  EXPECT_FALSE(dst->getRow(3)->wrap());
  dst->assertIntegrity();
}

TEST(PageClone, NamedErrorsForFullTables) {
  OwnedPage src;
  fillRichRow(*src, 0);
  struct Case {
    Capacity cap;
    Error want;
  };
  Capacity no_links = page::kStdCapacity;
  no_links.hyperlink_cells = 0;
  Capacity no_styles = page::kStdCapacity;
  no_styles.styles = 0;
  Capacity no_graphemes = page::kStdCapacity;
  no_graphemes.grapheme_bytes = 0;
  Capacity no_strings = page::kStdCapacity;
  no_strings.string_bytes = 0;
  Capacity no_link_set = page::kStdCapacity;
  no_link_set.hyperlink_bytes = 0;
  const Case cases[] = {
      {no_links, Error::HyperlinkMapOutOfMemory},
      {no_styles, Error::StyleSetOutOfMemory},
      {no_graphemes, Error::GraphemeAllocOutOfMemory},
      {no_strings, Error::StringAllocOutOfMemory},
      {no_link_set, Error::HyperlinkSetOutOfMemory},
  };
  for (const auto& c : cases) {
    OwnedPage dst(c.cap);
    auto r = dst->cloneRowFrom(*src, dst->getRow(0), src->getRow(0));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << errorName(c.want);
    dst->assertIntegrity();  // what was copied before the error holds its references
  }
}

TEST(PageClone, LongGraphemeIsCutAndRecordedOnTheBudget) {
  OwnedPage src, dst;
  Row* row = src->getRow(0);
  Cell* c = src->getCells(row);
  *c = Cell::init('e');
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(src->appendGrapheme(row, c, 0x300 + i));
  EXPECT_EQ(src->lookupGrapheme(c)->size(), 64u);
  HistoryBudget budget;
  budget.native_limit = budget.auxiliary_limit = ~std::size_t{0};
  {
    HistoryAllocationScope scope(budget);
    // Seventy codepoints handed over at once are cut to 64 as well.
    std::vector<std::uint32_t> cps(70, 0x301);
    Cell* d = dst->getCells(dst->getRow(1));
    *d = Cell::init('f');
    ASSERT_TRUE(dst->setGraphemes(dst->getRow(1), d, cps));
    EXPECT_EQ(dst->lookupGrapheme(d)->size(), 64u);
  }
  EXPECT_TRUE(budget.refused);
  ASSERT_TRUE(dst->cloneRowFrom(*src, dst->getRow(0), src->getRow(0)));
  EXPECT_EQ(dst->lookupGrapheme(dst->getCells(dst->getRow(0)))->size(), 64u);
  dst->assertIntegrity();
}

TEST(PageClone, NarrowerSourceLosesItsSpacerHead) {
  Capacity narrow = page::kStdCapacity;
  narrow.cols = 10;
  Capacity wide = page::kStdCapacity;
  wide.cols = 20;
  OwnedPage src(narrow), dst(wide);
  Cell* s = src->getCells(src->getRow(0));
  s[8] = Cell::init('x');
  s[9].setWide(Cell::Wide::spacer_head);
  ASSERT_TRUE(dst->cloneRowFrom(*src, dst->getRow(0), src->getRow(0)));
  EXPECT_EQ(dst->getCells(dst->getRow(0))[9].wide(), Cell::Wide::narrow);
  EXPECT_EQ(dst->getCells(dst->getRow(0))[8].codepoint(), 'x');
}

TEST(PageCells, AppendGraphemeChunks) {
  OwnedPage p;
  Row* row = p->getRow(0);
  Cell* c = p->getCells(row);
  *c = Cell::init('e');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p->appendGrapheme(row, c, 0x301 + i));
  EXPECT_EQ(p->grapheme_alloc.usedBytes(p->memory), 16u);  // 4th codepoint in the first chunk
  ASSERT_TRUE(p->appendGrapheme(row, c, 0x305));
  EXPECT_EQ(p->grapheme_alloc.usedBytes(p->memory), 32u);  // 5th: reallocated into two chunks
  auto g = p->lookupGrapheme(c);
  ASSERT_TRUE(g);
  EXPECT_EQ((std::vector<std::uint32_t>(g->begin(), g->end())),
            (std::vector<std::uint32_t>{0x301, 0x302, 0x303, 0x304, 0x305}));
}

TEST(PageCells, MoveSwapAndClearKeepTablesExact) {
  OwnedPage p;
  fillRichRow(*p, 0);
  p->moveCells(p->getRow(0), 0, p->getRow(1), 0, p->size.cols);
  p->assertIntegrity();
  EXPECT_TRUE(Cell::isEmptyAll(p->cellsOf(p->getRow(0))));
  EXPECT_FALSE(p->getRow(0)->managedMemory());
  EXPECT_TRUE(p->getRow(1)->styled() && p->getRow(1)->grapheme() && p->getRow(1)->hyperlink());
  EXPECT_EQ(p->lookupGrapheme(p->getCells(p->getRow(1)) + 4)->size(), 20u);

  Cell* cells = p->getCells(p->getRow(1));
  p->swapCells(&cells[4], &cells[11]);  // grapheme <-> hyperlink
  p->assertIntegrity();
  EXPECT_TRUE(cells[11].hasGrapheme());
  EXPECT_TRUE(cells[4].hyperlink());

  // A cell whose hyperlink entry is missing is left as it is.
  Cell* lone = &cells[100];
  *lone = Cell::init('z');
  lone->setHyperlink(true);
  p->clearHyperlink(lone);
  EXPECT_TRUE(lone->hyperlink());
  EXPECT_EQ(lone->codepoint(), 'z');
  *lone = Cell{};

  p->clearCells(p->getRow(1), 0, 12);
  p->assertIntegrity();
  EXPECT_TRUE(p->getRow(1)->hyperlink());  // cells 12 and 13 still link
  p->clearCells(p->getRow(1), 12, 14);
  EXPECT_FALSE(p->getRow(1)->hyperlink());
  EXPECT_FALSE(p->getRow(1)->grapheme());
  p->resetRow(p->getRow(1));
  p->assertIntegrity();
  EXPECT_EQ(p->styles.count(), 0u);
  EXPECT_EQ(p->hyperlink_set.count(), 0u);
  EXPECT_TRUE(p->getRow(1)->cleared());
}

// Each build of the cell-run kernels against the plain definition of what
// it computes, on runs of every length from every alignment, with style
// stretches that cross the kernels' eight-cell steps and every kind of cell
// that blocks a run.
TEST(CellKernels, EveryBuildMatchesTheDefinition) {
  const page::CellKernels chosen = page::cellKernels();
  std::mt19937 gen(7);
  auto below = [&](std::size_t n) { return gen() % n; };
  constexpr std::uint16_t kKeep = 5;
  const std::uint16_t ids[] = {0, kKeep, 9, 0xFFFF};
  std::vector<Cell> buf(80);
  for (page::CellKernels k : page::availableCellKernels()) {
    page::useCellKernels(k);
    for (int round = 0; round < 3000; ++round) {
      const std::size_t off = below(8), n = 1 + below(64);
      // Stretches of one style id of random lengths, most cells plain text.
      std::uint16_t id = ids[below(4)];
      for (std::size_t j = 0; j < n + off; ++j) {
        if (below(4) == 0) id = ids[below(4)];
        Cell c = Cell::init(static_cast<std::uint32_t>('a' + below(26)));
        if (below(6) == 0) c = below(2) ? Cell::bgPalette(3) : Cell::bgRgb({1, 2, 3});
        c.setStyleId(id);
        switch (round % 4 == 0 ? below(24) : 99) {
          case 0: c.setContentTag(Cell::ContentTag::codepoint_grapheme); break;
          case 1: c.setWide(Cell::Wide::wide); break;
          case 2: c.setWide(Cell::Wide::spacer_tail); break;
          case 3: c.setHyperlink(true); break;
          default: break;
        }
        buf[j] = c;
      }
      const Cell* cells = buf.data() + off;
      page::StyleRuns want;
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint16_t sid = cells[j].styleId();
        if (j == 0 || sid != cells[j - 1].styleId()) want.starts |= std::uint64_t{1} << j;
        if (sid != 0 && sid != kKeep) want.foreign |= std::uint64_t{1} << j;
        want.changed += sid != kKeep;
        want.blocked = want.blocked || cells[j].hasGrapheme() || cells[j].wide() != Cell::Wide::narrow ||
                       cells[j].hyperlink();
      }
      ASSERT_EQ(page::scanStyleRuns(cells, n, kKeep), want)
          << "kernels " << static_cast<int>(k) << " round " << round << " n " << n;
    }
    // The writes touch exactly their n cells.
    const unsigned char text[] = "the quick brown fox jumps over the lazy dog, then naps in the sun!!";
    for (std::size_t off = 0; off < 8; ++off) {
      for (std::size_t n = 0; n <= 64; ++n) {
        for (int fill = 0; fill < 2; ++fill) {
          std::fill(buf.begin(), buf.end(), Cell{0xDEADull});
          const std::uint64_t pen = std::uint64_t{kKeep} << 26 | 1ull << 44;
          if (fill) page::fillCellBits(buf.data() + off, n, pen | 2);
          else page::writeByteCells(buf.data() + off, text, n, pen);
          for (std::size_t j = 0; j < buf.size(); ++j) {
            const bool inside = j >= off && j < off + n;
            const std::uint64_t expect =
                !inside ? 0xDEADull : fill ? (pen | 2) : (pen | std::uint64_t{text[j - off]} << 2);
            ASSERT_EQ(buf[j].bits, expect) << "kernels " << static_cast<int>(k) << " fill " << fill
                                           << " off " << off << " n " << n << " cell " << j;
          }
        }
      }
    }
  }
  page::useCellKernels(chosen);
}

}  // namespace
}  // namespace kel::terminal
