#include <gtest/gtest.h>

#include <cstddef>

#include "terminal/primitives/tabstops.h"

namespace kel::terminal {
namespace tabstops_test {

// A reset puts stops at every multiple of the interval below the last
// column, and nowhere else: at the edges of the inline bytes and the heap
// part, at the widest window and for intervals other than the usual one.
TEST(Tabstops, ResetStopsAtEveryMultipleOfTheIntervalBelowTheLastColumn) {
  const std::size_t widths[] = {1, 2, 8, 9, 10, 17, 80, 511, 512, 513, 514, 520, 521, 4097, 65535};
  const std::size_t intervals[] = {0, 1, 3, 8, 9};
  for (std::size_t cols : widths) {
    for (std::size_t interval : intervals) {
      auto t = Tabstops::init(cols, interval);
      ASSERT_TRUE(t.has_value());
      // Stops set by hand first must not survive the reset.
      for (std::size_t c = 0; c < cols; c += 5) t->set(c);
      t->reset(interval);
      for (std::size_t c = 0; c < cols; ++c) {
        const bool want = interval != 0 && c >= interval && c + 1 < cols && c % interval == 0;
        ASSERT_EQ(t->get(c), want) << "cols " << cols << " interval " << interval << " column " << c;
      }
    }
  }
}

}  // namespace tabstops_test
}  // namespace kel::terminal
