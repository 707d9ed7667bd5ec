// Points: how callers name a place on a screen. The tag says what `y`
// counts from: the top of the active area, of the viewport, or the first row
// of the whole list (screen and history both start there).
#pragma once

#include <cstdint>

namespace kel::terminal::point {

enum class Tag : std::uint8_t { active = 0, viewport = 1, screen = 2, history = 3 };

struct Coordinate {
  std::uint16_t x = 0;
  std::uint32_t y = 0;
};

struct Point {
  Tag tag = Tag::active;
  Coordinate coord;
};

}  // namespace kel::terminal::point
