// Drives a page list with a byte-coded sequence of operations (growth,
// tracked pins, history erase, compression, capacity increases, resizes with
// and without reflow, now and then to the largest grids a client may ask
// for). The list's own links, counts and pins are checked after
// each operation; the walk over every page's cells, the costly part, after
// the 64th operation and at the end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "terminal/model/page_list.h"
#include "terminal/model/grid_limits.h"

namespace {

using kel::terminal::PageList;
using kel::terminal::page::Cell;
using kel::terminal::page::Row;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A list kept open across inputs, as a session host keeps its screens:
  // the thread's reserve of freed page mappings lives on from one input to
  // the next, so its reuse is driven too and each input does not fault in
  // fresh mappings only to unmap them.
  static auto keeper = [] {
    PageList::Options k;
    k.cols = 1;
    k.rows = 1;
    return PageList::init(k);
  }();
  Reader in{data, size};
  PageList::Options o;
  o.cols = static_cast<std::uint16_t>(1 + in.next() % 200);
  o.rows = static_cast<std::uint16_t>(1 + in.next() % 60);
  // Without a byte limit the scrollback keeps every row a largest grid
  // pushes into it (gigabytes over 128 steps, where a terminal always has
  // one): the largest grids are asked for only with a limit.
  const bool limited = (in.next() & 1) != 0;
  if (limited) o.max_size = std::size_t{in.next()} * 10000;
  auto made = PageList::init(o);
  if (!made) return 0;
  bool whole_grid = false;
  PageList& l = *made;
  std::vector<PageList::Pin*> pins;
  for (int step = 0; in.n > 0 && step < 128; ++step) {
    switch (in.next() % 9) {
      case 0:
      case 1: {
        // The screen marks each row it grows cleared (every cell zero); now
        // and then a row is left unmarked, which trims and reflows must read.
        int k = 1 + in.next() % 16;
        const bool mark = (in.next() & 3) != 0;
        for (int i = 0; i < k; ++i) {
          if (!l.grow()) break;
          if (mark) l.last()->page().getRow(l.last()->rows() - 1u)->markCleared();
        }
        break;
      }
      case 2: {  // write text into an active row, maybe soft-wrapped
        auto p = l.pin({kel::terminal::point::Tag::active, {0, static_cast<std::uint32_t>(in.next() % l.rows())}});
        if (!p) break;
        auto& pg = p->node->page();
        Row* row = pg.getRow(p->y);
        Cell* cells = pg.getCells(row);
        std::size_t len = in.next() % (pg.size.cols + 1);
        for (std::size_t i = 0; i < len; ++i) cells[i] = Cell::init('a' + i % 26);
        row->set(Row::kWrap, in.next() & 1);
        row->markWritten();
        break;
      }
      case 3: {
        auto p = l.pin({kel::terminal::point::Tag::screen,
                        {static_cast<std::uint16_t>(in.next() % l.cols()),
                         static_cast<std::uint32_t>(in.next() * 37u % l.totalRows())}});
        if (p) {
          if (auto t = l.trackPin(*p)) pins.push_back(*t);
        }
        break;
      }
      case 4:
        if (!pins.empty()) {
          l.untrackPin(pins.back());
          pins.pop_back();
        }
        break;
      case 5:
        l.eraseHistory();
        break;
      case 6:
        if (l.first() != l.last()) l.compressPage(l.first());
        break;
      case 7: {
        PageList::Resize r;
        r.cols = static_cast<std::uint16_t>(1 + in.next() % 200);
        r.rows = static_cast<std::uint16_t>(1 + in.next() % 60);
        const std::uint8_t largest = limited ? in.next() : 1;
        if (largest % 64 == 0) {
          // A window as large as a client may ask for, cut as the session
          // host cuts it to the largest grid the terminal builds when the
          // choosing byte is 192, and otherwise to a sixteenth of that
          // grid's cells: every width and every height a client may ask for
          // is still reached (65535 columns of 4 rows, 4 columns of 65535
          // rows). A resize to the whole grid costs about thirty small
          // inputs' runs and one to a sixteenth of it about ten (each row of
          // the widest grids is a page of half a megabyte, built, reflowed,
          // trimmed and walked): chosen by one byte in 8 they took most of
          // the run, by one in 64, and the whole grid by one value that a
          // zero byte is not, much less of it. The seeds that found faults
          // at the whole grid choose it with a 192. An input that asks for
          // the whole grid is run but not kept in the corpus: bred, such
          // inputs took a sixth to a third of a run again, and any kept
          // input reaches the whole grid by one byte's mutation.
          const auto wide = static_cast<std::uint16_t>(1 + (in.next() << 8 | in.next()) % 65535);
          const auto tall = static_cast<std::uint16_t>(1 + (in.next() << 8 | in.next()) % 65535);
          auto grid = kel::terminal::clampGrid(wide, tall);
          if (largest != 192) {
            const std::uint32_t most = kel::terminal::kMaxGridCells / 16 / wide;
            if (grid.rows > most) grid.rows = static_cast<std::uint16_t>(most);
          } else {
            whole_grid = true;
          }
          r.cols = grid.cols;
          r.rows = grid.rows;
        }
        r.reflow = in.next() & 1;
        r.pull_scrollback = in.next() & 1;
        (void)l.resize(r);
        break;
      }
      case 8:
        (void)l.increaseCapacity(l.last(), PageList::IncreaseCapacity::styles);
        break;
    }
    // The walk at the end covers the last operation: no second walk there.
    l.assertIntegrity(step == 63 && in.n > 0);
  }
  l.assertIntegrity(true);
  return whole_grid ? -1 : 0;  // -1: run, but not kept in the corpus
}
