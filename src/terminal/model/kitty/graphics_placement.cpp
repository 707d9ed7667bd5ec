// Placements of the image storage: geometry, creation, parent chains,
// garbage pins and scrolls within margins.
#include <algorithm>
#include <limits>
#include <new>

#include "base/assert.h"
#include "base/out_of_memory.h"
#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_storage {
namespace {

constexpr std::string_view kLogScope = "kitty_gfx";
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of wrapping: 70000 * 70000 exceeds 32 bits and gives kU32Max. A wrapped
// product would turn a huge placement into a tiny one.
std::uint32_t satMul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > kU32Max ? kU32Max : static_cast<std::uint32_t>(p);
}

std::uint32_t satAdd(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > kU32Max ? kU32Max : static_cast<std::uint32_t>(s);
}

// Computes a * b / c rounded to nearest, by adding half the divisor first: 100 * 50 / 30 gives
// 5015 / 30 = 167. A zero divisor, such as an empty source side, gives 0.
std::uint32_t scaleDimension(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  if (c == 0) return 0;
  const unsigned __int128 v = (static_cast<unsigned __int128>(a) * b + c / 2) / c;
  return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}

// Rounds up, so 81 pixels in cells of 20 need 5 cells. b must not be zero; gridSize checks the
// cell size before calling. The 64-bit sum keeps values near kU32Max from wrapping.
std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>((std::uint64_t{a} + b - 1) / b);
}

}  // namespace

// Counts rows from the very first page, history included, by walking the page list, so the cost
// grows with the number of pages. A pin at y 3 of the second page, after a first page of 50 rows,
// is row 53. Garbage pins and pins whose node is not in the list have no row.
std::optional<std::size_t> screenRow(const PageList& pages, const PageList::Pin& pin) {
  if (pin.garbage) return std::nullopt;
  std::size_t row = 0;
  for (PageList::Node* n = pages.first(); n != nullptr; n = n->next) {
    if (n == pin.node) return row + pin.y;
    row += n->rows();
  }
  return std::nullopt;
}

bool rectContains(const PageList& pages, const Placement::Rect& r, const PageList::Pin& pin) {
  // Columns are compared first because they need no walk through the pages. All four edges are
  // inclusive, and a corner without a row makes the answer false.
  if (pin.x < r.top_left.x || pin.x > r.bottom_right.x) return false;
  const auto row = screenRow(pages, pin);
  const auto top = screenRow(pages, r.top_left);
  const auto bottom = screenRow(pages, r.bottom_right);
  return row && top && bottom && *top <= *row && *row <= *bottom;
}

// ---- geometry -----------------------------------------------------------------

Placement::SourceRect Placement::sourceRect(const Image& image) const {
  // A source width or height of 0 stands for the whole image side. The origin is clamped first, so
  // the remaining size cannot wrap: x 80 and width 50 in an image 100 wide leave 20, and an origin
  // past the edge leaves 0.
  SourceRect r;
  r.x = std::min(source_x, image.width);
  r.y = std::min(source_y, image.height);
  r.width = std::min(source_width != 0 ? source_width : image.width, image.width - r.x);
  r.height = std::min(source_height != 0 ? source_height : image.height, image.height - r.y);
  return r;
}

Placement::Size Placement::cellOffset(const Geometry& g) const {
  // Keeps the offset within one cell: 15 in a cell 10 wide becomes 9. With an unknown cell size of
  // 0 the offset passes through unchanged, as cw - 1 would wrap.
  const std::uint32_t cw = g.cellWidth();
  const std::uint32_t ch = g.cellHeight();
  return {cw > 0 ? std::min(x_offset, cw - 1) : x_offset, ch > 0 ? std::min(y_offset, ch - 1) : y_offset};
}

Placement::Size Placement::pixelSize(const Image& image, const Geometry& g) const {
  const SourceRect src = sourceRect(image);
  const Size off = cellOffset(g);
  // Without a requested grid the source is shown at its own pixel size.
  if (columns == 0 && rows == 0) return {src.width, src.height};
  if (columns != 0) {
    // The offset uses up part of the requested columns, and the height follows the source's aspect
    // ratio. For a 200x100 source, 10 columns of 10 pixels and an offset of 5, the width is 95 and
    // the height 47.5, rounded to 48.
    const std::uint32_t full = satMul(columns, g.cellWidth());
    const std::uint32_t w = full > off.width ? full - off.width : 0;
    return {w, scaleDimension(src.height, w, src.width)};
  }
  const std::uint32_t full = satMul(rows, g.cellHeight());
  const std::uint32_t h = full > off.height ? full - off.height : 0;
  return {scaleDimension(src.width, h, src.height), h};
}

Placement::Grid Placement::gridSize(const Image& image, const Geometry& g) const {
  // An explicit grid needs no pixel arithmetic and holds even when the cell size is 0.
  if (columns != 0 && rows != 0) return {columns, rows};
  const Size px = pixelSize(image, g);
  const Size off = cellOffset(g);
  const std::uint32_t cw = g.cellWidth();
  const std::uint32_t ch = g.cellHeight();
  // The offset is added back because the cells it pushes into are covered too: 95 pixels plus an
  // offset of 5 fill 10 columns of 10. A cell size of 0 gives an empty grid, which rect turns into
  // no rectangle.
  return {cw == 0 ? 0 : ceilDiv(satAdd(px.width, off.width), cw),
          ch == 0 ? 0 : ceilDiv(satAdd(px.height, off.height), ch)};
}

std::optional<Placement::Rect> Placement::rect(const Image& image, const Geometry& g) const {
  PageList::Pin* p = pin();
  if (p == nullptr || p->garbage) return std::nullopt;
  const Grid grid = gridSize(image, g);
  // Must come before the subtractions below, where a zero row or column count would wrap.
  if (grid.cols == 0 || grid.rows == 0) return std::nullopt;
  Rect r{*p, *p};
  // Moving down may run out of rows; the overflow result then supplies the last reachable
  // position, so the rectangle ends there.
  const auto down = p->downOverflow(grid.rows - 1);
  if (const auto* ok = std::get_if<PageList::Pin>(&down)) r.bottom_right = *ok;
  else r.bottom_right = std::get<PageList::Pin::Overflow>(down).end;
  // Clips the right edge to the screen: 20 columns starting at x 70 would end at 89, but on 80
  // columns they end at 79.
  const std::uint32_t last = satAdd(p->x, grid.cols - 1);
  r.bottom_right.x = static_cast<std::uint16_t>(std::min<std::uint32_t>(last, g.cols - 1u));
  return r;
}

bool Placement::clipTop(std::uint32_t image_width, std::uint32_t image_height, const Geometry& g,
                        std::uint32_t count, std::uint32_t span) {
  // sourceRect reads only the width and height of an image, so an Image with just those set is
  // enough.
  Image probe;
  probe.width = image_width;
  probe.height = image_height;
  const SourceRect r = sourceRect(probe);
  // With rows set, the cut is the hidden share of the source: 2 of 5 rows from a 100 pixel source
  // removes 40 pixels. Otherwise it is the hidden rows in cell pixels. span must not be zero; the
  // scroll code passes a row count it has already found to be non-zero.
  const std::uint32_t cut =
      rows != 0 ? static_cast<std::uint32_t>(std::uint64_t{count} * r.height / span)
                : satMul(count, g.cellHeight());
  // Nothing has been changed yet, so false leaves the placement intact for the caller to remove.
  // Passing this check also means the new height is at least 1, which matters because a stored 0
  // would mean the full image height.
  if (cut >= r.height) return false;
  source_x = r.x;
  source_y = r.y + cut;
  source_width = r.width;
  source_height = r.height - cut;
  if (rows != 0) rows -= std::min(rows, count);
  return true;
}

bool Placement::clipBottom(std::uint32_t image_width, std::uint32_t image_height,
                           const Geometry& g, std::uint32_t count, std::uint32_t span) {
  Image probe;
  probe.width = image_width;
  probe.height = image_height;
  const SourceRect r = sourceRect(probe);
  if (r.height == 0) return false;
  if (rows != 0) {
    // Same proportional share as in clipTop, but taken from the lower end, so the source origin
    // stays put.
    const std::uint64_t cut = std::uint64_t{count} * r.height / span;
    if (cut >= r.height) return false;
    source_height = r.height - static_cast<std::uint32_t>(cut);
    rows -= std::min(rows, count);
  } else {
    const std::uint32_t ch = g.cellHeight();
    // Counts the pixels still visible: 3 rows left of 4, 20 pixels each, with an offset of 5, show
    // at most 55. count must be below span, which the scroll code guarantees by removing fully
    // hidden placements first.
    const std::uint32_t full = satMul(span - count, ch);
    const std::uint32_t off = cellOffset(g).height;
    if (ch == 0 || full <= off) return false;
    source_height = std::min(r.height, full - off);
  }
  source_x = r.x;
  source_y = r.y;
  source_width = r.width;
  return true;
}

// ---- creation -------------------------------------------------------------------

Result<void> ImageStorage::addPlacement(PageList& pages, std::uint32_t image_id,
                                        std::uint32_t placement_id, Placement placement) {
  Image* img = imageById(image_id);
  KEL_ASSERT(img != nullptr);
  reapGarbagePlacements(pages);
  // Reaping removes placements but no images, so an image present before it is still there.
  img = imageById(image_id);
  KEL_ASSERT(img != nullptr);
  // Placement id 0 draws a fresh internal number, so unnamed placements pile up next to each
  // other, while a repeated external id finds and replaces its earlier placement.
  PlacementKey key{placement_id != 0 ? PlacementId{PlacementId::Kind::external, placement_id}
                                     : PlacementId{PlacementId::Kind::internal, next_internal_placement_id++},
                   image_id};
  auto it = placements.find(key);
  if (it != placements.end()) {
    // The old pin must be untracked before the assignment overwrites the only reference the
    // placement holds to it. The key stays, so the image's count does not change.
    it->second.deinit(pages);
    it->second = placement;
  } else {
    const std::uint32_t count = placementCount(*img);
    // The count shares one metadata word with flag bits, so it has to be bounded before it is
    // raised.
    if (count >= kMaxPlacementCount) return fail(Error::OutOfMemory);
    if (!out_of_memory::attempt([&] {
      placements.emplace(key, placement);
    })) {
      return fail(Error::OutOfMemory);
    }
    // Raised only after the insertion succeeded, so count and map agree on every path. The mask
    // keeps the bits below the count.
    img->metadata = (img->metadata & ((1u << Image::kPlacementCountShift) - 1)) |
                    ((count + 1) << Image::kPlacementCountShift);
  }
  markMutated();
  return {};
}

std::variant<PlacementKey, std::string_view> ImageStorage::resolveParent(
    PageList& pages, std::uint32_t parent_id, std::uint32_t parent_placement_id,
    std::uint32_t image_id, std::uint32_t placement_id) {
  // Dead placements go first, so none of them can be chosen as the parent.
  reapGarbagePlacements(pages);
  if (imageById(parent_id) == nullptr) return std::string_view("ENOPARENT: parent image not found");
  PlacementKey parent;
  if (parent_placement_id != 0) {
    parent = {{PlacementId::Kind::external, parent_placement_id}, parent_id};
    if (!placements.contains(parent)) return std::string_view("ENOPARENT: parent placement not found");
  } else {
    // No placement was named, so the best of the parent image is picked: external before internal,
    // then the lowest number. Among external 7, external 3 and internal 1 it is external 3.
    const PlacementKey* best = nullptr;
    for (const auto& [k, p] : placements) {
      if (k.image_id != parent_id) continue;
      if (best == nullptr || PlacementId::preferredOver(k.placement_id, best->placement_id)) best = &k;
    }
    if (best == nullptr) return std::string_view("ENOPARENT: parent placement not found");
    parent = *best;
  }
  const PlacementKey self{{PlacementId::Kind::external, placement_id}, image_id};
  // With id 0 the new placement will get a fresh internal key, so it cannot match an existing one
  // and needs neither this test nor the cycle test below.
  if (placement_id != 0 && parent == self) {
    return std::string_view("EINVAL: placement cannot be its own parent");
  }
  PlacementKey cur = parent;
  // Climbs from the parent to a placement that is not relative, looking at no more than 8
  // including that root. The bound also ends the walk if the stored chain itself were circular.
  for (int i = 0; i < 8; ++i) {
    if (placement_id != 0 && cur == self) return std::string_view("ECYCLE: parent chain creates a cycle");
    auto it = placements.find(cur);
    if (it == placements.end()) return std::string_view("ENOENT: parent chain ancestor not found");
    const auto* rel = std::get_if<Placement::Relative>(&it->second.location);
    if (rel == nullptr) return parent;
    cur = rel->parent;
  }
  return std::string_view("ETOODEEP: parent chain too deep");
}

void ImageStorage::reapGarbagePlacements(PageList& pages) {
  // Keys are collected first because removePlacement erases from the map being iterated.
  std::vector<PlacementKey> dead;
  for (const auto& [k, p] : placements) {
    if (PageList::Pin* pin = p.pin(); pin != nullptr && pin->garbage) dead.push_back(k);
  }
  // Leaving early avoids a new generation when nothing changed.
  if (dead.empty()) return;
  for (const auto& k : dead) removePlacement(pages, k);
  removeOrphans(pages, false);
  markMutated();
}

// ---- scrolls within margins -----------------------------------------------------

ScrollMargins ImageStorage::scrollMarginsBegin(PageList& pages, const Geometry& g,
                                               std::int32_t delta, ScrollOp op) {
  // Works out where each on-screen pin belongs after a shift by delta rows and clips or drops
  // images pushed over a margin. No pin moves here; ScrollMargins::end writes the recorded
  // positions later.
  ScrollMargins sm;
  sm.pages = &pages;
  const std::size_t history = pages.totalRows() - pages.rows();
  bool changed = false;
  std::vector<PlacementKey> remove;
  for (auto& [k, p] : placements) {
    PageList::Pin* pin = p.pin();
    if (pin == nullptr || pin->garbage) continue;
    const auto srow = screenRow(pages, *pin);
    if (!srow || *srow < history) continue;
    // Turns the row into one relative to the active area: with 130 rows in total and 30 on screen,
    // screen row 105 is y 5.
    const std::int64_t y = static_cast<std::int64_t>(*srow - history);
    if (op == ScrollOp::in_place && (y < g.top || y > g.bottom)) continue;
    auto record = [&](std::int64_t ry) {
      if (!out_of_memory::attempt([&] {
        // If this allocation fails the loss is only logged, and end will not reposition that pin.
        sm.restores.push_back({pin, static_cast<std::uint32_t>(ry), pin->x});
      })) {
        parser_log::warn(kLogScope, "OOM adjusting image placement for scroll");
      }
    };
    // A placement without an image stays where it is on screen.
    const Image* img = imageById(k.image_id);
    if (img == nullptr) {
      record(y);
      continue;
    }
    const Placement::Grid grid = p.gridSize(*img, g);
    const std::int64_t gr = grid.rows;
    // Only an image lying wholly within the margins scrolls with them; one that merely overlaps
    // them keeps its place. Columns past the screen edge are ignored, so 10 columns at x 75 of 80
    // count as ending at 79.
    const bool inside = grid.cols != 0 && grid.rows != 0 && y >= g.top && y + gr - 1 <= g.bottom &&
                        pin->x >= g.left &&
                        std::min<std::int64_t>(std::int64_t{pin->x} + grid.cols, g.cols) - 1 <= g.right;
    if (!inside) {
      record(y);
      continue;
    }
    const std::int64_t ny = y + delta;
    // Rows that end up above or below the margins. With top 2, bottom 10, y 3, 4 rows and delta
    // -2, ny is 1 and one row is cut at the top. The image fitted before the move, so at most one
    // of the two cuts is positive.
    const std::int64_t top_cut = std::max<std::int64_t>(g.top - ny, 0);
    const std::int64_t bottom_cut = std::max<std::int64_t>(ny + gr - (g.bottom + 1), 0);
    if (top_cut >= gr || bottom_cut >= gr) {
      remove.push_back(k);
      changed = true;
    } else if (top_cut > 0) {
      changed = true;
      // The visible part now begins at the margin, so the pin is recorded there and not at ny,
      // which lies above it.
      if (p.clipTop(img->width, img->height, g, static_cast<std::uint32_t>(top_cut), grid.rows)) record(g.top);
      else remove.push_back(k);
    } else if (bottom_cut > 0) {
      changed = true;
      if (p.clipBottom(img->width, img->height, g, static_cast<std::uint32_t>(bottom_cut), grid.rows)) record(ny);
      else remove.push_back(k);
    } else {
      record(ny);
    }
  }
  // Delayed until the loop is done with the map. A key in this list never had its pin recorded, so
  // untracking it leaves no restore entry pointing to it.
  for (const auto& k : remove) removePlacement(pages, k);
  if (changed) {
    removeOrphans(pages, false);
    markMutated();
  }
  return sm;
}

// The restore entries are raw pointers to tracked pins, so the placements that own them must not
// be removed between scrollMarginsBegin and this call.
void ScrollMargins::end() {
  if (pages != nullptr) {
    for (const Restore& r : restores) {
      // Positions outside the current screen size are skipped, and those pins keep whatever place
      // they have.
      if (r.x >= pages->cols() || r.y >= pages->rows()) continue;
      auto p = pages->pin(point::Point{point::Tag::active, {r.x, r.y}});
      // Overwrites the tracked pin itself, so the placement pointing to it sees the new position
      // without being touched.
      if (p) *r.pin = *p;
    }
  }
  // A second call then finds nothing to apply.
  restores.clear();
  restores.shrink_to_fit();
}

}  // namespace kel::terminal::kitty::graphics_storage
