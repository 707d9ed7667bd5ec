// A selection on a screen: two pins (kept up to date by the page list when
// tracked), whether it is a rectangle (block selection) and its extent. This
// module owns only the ordering of the two ends; it is used by the screen and
// the formatter on the thread that owns the terminal.
#pragma once

#include <cstdint>
#include <variant>

#include "terminal/model/page_list.h"

namespace kel::terminal {

class Selection {
 public:
  enum class Extent : std::uint8_t { cells = 0, content = 1 };
  enum class Order : std::uint8_t { forward = 0, reverse = 1, mirrored_forward = 2, mirrored_reverse = 3 };

  struct Untracked {
    PageList::Pin start;
    PageList::Pin end;
  };
  struct Tracked {
    PageList::Pin* start;
    PageList::Pin* end;
  };

  Selection(Untracked b, bool rectangle, Extent extent = Extent::cells)
      : bounds_(b), rectangle_(rectangle), extent_(extent) {}
  Selection(Tracked b, bool rectangle, Extent extent = Extent::cells)
      : bounds_(b), rectangle_(rectangle), extent_(extent) {}

  PageList::Pin start() const;
  PageList::Pin end() const;
  bool rectangle() const { return rectangle_; }

  Order order(const PageList& screen) const;
  PageList::Pin topLeft(const PageList& screen) const;
  PageList::Pin bottomRight(const PageList& screen) const;

 private:
  std::variant<Untracked, Tracked> bounds_;
  bool rectangle_;
  Extent extent_;
};

}  // namespace kel::terminal
