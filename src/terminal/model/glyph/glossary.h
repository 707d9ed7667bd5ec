// The per-terminal glyph glossary: registered outlines for private use code
// points, at most 1,024, in insertion order (a re-registered code point moves
// to the end, and registering past the cap evicts the entry held longest).
// Entries carry the decoded outline, the fitting constraint derived from the
// request's options, the design metrics and the cell width; whoever renders
// the terminal reads them. Owned by the terminal; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kel::terminal::apc::glyph::request {
// The cells a registered glyph covers (the request's "width" option).
enum class Width : std::uint8_t { narrow = 1, wide = 2 };
}  // namespace kel::terminal::apc::glyph::request

namespace kel::terminal::apc::glyph {

// A simple-glyph outline in font units, absolute coordinates.
struct Outline {
  struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool on_curve = false;
  };
  std::vector<std::uint16_t> contours;  // index of each contour's last point
  std::vector<Point> points;
};

// How a renderer fits the outline into cells.
struct Constraint {
  enum class Size : std::uint8_t { none = 0, fit = 1, cover = 2, fit_cover1 = 3, stretch = 4 };
  enum class Align : std::uint8_t { none = 0, start = 1, end = 2, center = 3, center1 = 4 };
  enum class Height : std::uint8_t { cell = 0, icon = 1 };
  double pad_top = 0, pad_left = 0, pad_right = 0, pad_bottom = 0;
  double relative_width = 1, relative_height = 1, relative_x = 0, relative_y = 0;
  std::optional<double> max_xy_ratio;
  Size size = Size::none;
  Align align_vertical = Align::center;
  Align align_horizontal = Align::center;
  std::uint8_t max_constraint_width = 2;
  Height height = Height::cell;
};

struct DesignMetrics {
  std::uint32_t units_per_em = 1000;
  std::uint32_t advance_width = 1000;
  std::uint32_t line_height = 1000;
};

// U+E000..U+F8FF, U+F0000..U+FFFFD, U+100000..U+10FFFD.
bool inNamespace(std::uint32_t cp);

class Glossary {
 public:
  static constexpr std::size_t kCapacity = 1024;

  struct Entry {
    Outline glyph;
    Constraint constraint;
    DesignMetrics design;
    request::Width width = request::Width::narrow;

  };

  // Takes the entry; OutOfNamespace leaves the glossary unchanged.
  Result<void> registerGlyph(std::uint32_t cp, Entry entry);
  // Removes cp if held; OutOfNamespace.
  Result<void> remove(std::uint32_t cp);
  bool contains(std::uint32_t cp) const;
  const Entry* find(std::uint32_t cp) const;
  void clearAndFree();
  std::size_t size() const { return entries_.size(); }
  // Code points in order, oldest first. Defined in test builds only.
  std::vector<std::uint32_t> order() const;

 private:
  std::vector<std::pair<std::uint32_t, Entry>> entries_;
};

}  // namespace kel::terminal::apc::glyph
