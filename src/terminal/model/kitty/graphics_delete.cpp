// Deletion: the selectors of the delete command, clearing the screen and
// erasing the scrollback.
#include <algorithm>

#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_storage {
namespace {

constexpr std::string_view kLogScope = "kitty_gfx";
namespace gc = graphics_command;

// Rows above the active area, which is also the screen row of the first active row: 100 rows in
// total with 24 active give 76.
std::size_t historyRows(const PageList& pages) { return pages.totalRows() - pages.rows(); }

}  // namespace

// Removes every placement the predicate picks (with its image when `del` and
// the image is left unused).
void ImageStorage::removeIf(PageList& pages, bool del, const auto& pred) {
  // Keys are gathered first, because removing a placement while walking the map would disturb the
  // iteration.
  std::vector<PlacementKey> keys;
  for (const auto& [k, p] : placements) {
    if (pred(k, p)) keys.push_back(k);
  }
  for (const auto& k : keys) {
    removePlacement(pages, k);
    if (del) deleteIfUnused(k.image_id);
  }
}

// Carries out one delete command by dispatching on the selector's type. Every selector, even one
// that matched nothing, then passes through the orphan removal and the change check at the end.
void ImageStorage::del(PageList& pages, const Geometry& g, std::uint16_t cursor_x,
                       std::uint16_t cursor_y, const gc::Delete::Action& action) {
  const std::size_t placements_before = placements.size();
  const std::size_t images_before = images.size();
  bool del_flag = false;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        del_flag = a.del;
        if constexpr (std::is_same_v<T, gc::Delete::All>) {
          deleteVisiblePlacements(pages, g, a.del);
        } else if constexpr (std::is_same_v<T, gc::Delete::Id>) {
          deleteById(pages, a.image_id, a.placement_id, a.del);
        } else if constexpr (std::is_same_v<T, gc::Delete::Newest>) {
          if (Image* img = imageByNumber(a.image_number)) deleteById(pages, img->id, a.placement_id, a.del);
        } else if constexpr (std::is_same_v<T, gc::Delete::IntersectCursor>) {
          deleteIntersecting(pages, g, cursor_x, cursor_y, a.del, std::nullopt);
        } else if constexpr (std::is_same_v<T, gc::Delete::IntersectCell> ||
                             std::is_same_v<T, gc::Delete::IntersectCellZ>) {
          // The command counts cells from 1 and the grid from 0: x = 5, y = 3 means column 4 of
          // active row 2. Zero therefore names no cell, and positions beyond 16 bits are ignored
          // without a warning.
          if (a.x == 0 || a.y == 0) {
            parser_log::warn(kLogScope, "delete intersect cell coords must be at least 1");
          } else if (a.x - 1 <= 65535 && a.y - 1 <= 65535) {
            // Stays empty for the selector without a depth, so placements at any z match.
            std::optional<std::int32_t> z;
            if constexpr (std::is_same_v<T, gc::Delete::IntersectCellZ>) z = a.z;
            deleteIntersecting(pages, g, static_cast<std::uint16_t>(a.x - 1),
                               static_cast<std::uint16_t>(a.y - 1), a.del, z);
          }
        } else if constexpr (std::is_same_v<T, gc::Delete::Range>) {
          // An upper bound of zero or a reversed range deletes nothing.
          if (a.last != 0 && a.first <= a.last) {
            removeIf(pages, false, [&](const PlacementKey& k, const Placement&) {
              return k.image_id >= a.first && k.image_id <= a.last;
            });
            // Done as a separate pass over the images, since removeIf reaches only those that lose
            // a placement; this one also finds images in the range that had none. The ids are
            // collected first because deleting changes the map.
            if (a.del) {
              std::vector<std::uint32_t> ids;
              for (const auto& [id, img] : images)
                if (id >= a.first && id <= a.last && placementCount(img) == 0) ids.push_back(id);
              for (auto id : ids) deleteIfUnused(id);
            }
          }
        } else if constexpr (std::is_same_v<T, gc::Delete::Column>) {
          if (a.x == 0) {
            parser_log::warn(kLogScope, "delete column must be greater than zero");
          } else {
            const std::uint64_t col = a.x - 1;
            removeIf(pages, a.del, [&](const PlacementKey& k, const Placement& p) {
              const Image* img = imageById(k.image_id);
              if (img == nullptr) return false;
              auto r = p.rect(*img, g);
              // Rows play no part: x = 5 becomes column 4 and hits a placement covering columns 3
              // to 6 wherever it sits, the history included.
              return r && r->top_left.x <= col && col <= r->bottom_right.x;
            });
          }
        } else if constexpr (std::is_same_v<T, gc::Delete::Row>) {
          if (a.y == 0) {
            parser_log::warn(kLogScope, "delete row must be greater than zero");
          } else if (a.y - 1 <= 65535 && a.y - 1 < pages.rows()) {
            // The row is given within the active area but compared as a screen row: with 76 rows
            // of history, y = 3 becomes 78. Rows below the active area were filtered out above.
            const std::size_t row = historyRows(pages) + (a.y - 1);
            removeIf(pages, a.del, [&](const PlacementKey& k, const Placement& p) {
              const Image* img = imageById(k.image_id);
              if (img == nullptr) return false;
              auto r = p.rect(*img, g);
              if (!r) return false;
              auto top = screenRow(pages, r->top_left);
              auto bottom = screenRow(pages, r->bottom_right);
              return top && bottom && *top <= row && row <= *bottom;
            });
          }
        } else if constexpr (std::is_same_v<T, gc::Delete::Z>) {
          removeIf(pages, a.del, [&](const PlacementKey&, const Placement& p) {
            // Virtual placements are left alone even if their z is equal.
            return !std::holds_alternative<Placement::Virtual>(p.location) && p.z == a.z;
          });
        } else if constexpr (std::is_same_v<T, gc::Delete::AnimationFrames>) {
          deleteAnimationFrame(a, pages);
        }
      },
      action);
  removeOrphans(pages, del_flag);
  // Deletion only shrinks the maps, so comparing sizes is enough to notice a change. Removing an
  // animation frame leaves both sizes alone, which is why deleteAnimationFrame marks its change
  // itself.
  if (placements.size() != placements_before || images.size() != images_before) markMutated();
}

void ImageStorage::deleteById(PageList& pages, std::uint32_t image_id, std::uint32_t placement_id,
                              bool del) {
  // Placement id 0 stands for all placements of the image.
  if (placement_id == 0) {
    removePlacementsByImageId(pages, image_id);
  } else {
    const PlacementKey key{{PlacementId::Kind::external, placement_id}, image_id};
    // Returns before the image is considered, so an unknown placement id never deletes the image,
    // even with `del` set.
    if (!placements.contains(key)) return;
    removePlacement(pages, key);
  }
  if (del) deleteIfUnused(image_id);
}

void ImageStorage::deleteIntersecting(PageList& pages, const Geometry& g, std::uint16_t x,
                                      std::uint16_t y, bool del, std::optional<std::int32_t> z) {
  auto target = pages.pin(point::Point{point::Tag::active, {x, y}});
  if (!target) return;
  removeIf(pages, del, [&](const PlacementKey& k, const Placement& p) {
    // Tested first, as it is cheaper than working out the rectangle.
    if (z && p.z != *z) return false;
    const Image* img = imageById(k.image_id);
    if (img == nullptr) return false;
    auto r = p.rect(*img, g);
    return r && rectContains(pages, *r, *target);
  });
}

void ImageStorage::deleteVisiblePlacements(PageList& pages, const Geometry& g, bool del) {
  const std::size_t history = historyRows(pages);
  removeIf(pages, del, [&](const PlacementKey& k, const Placement& p) {
    PageList::Pin* pin = p.pin();
    if (pin == nullptr || pin->garbage) return false;
    auto row = screenRow(pages, *pin);
    // A pin in the active area settles it without the image. Otherwise the placement starts in the
    // history and counts as visible if its bottom row reaches the active area: with 76 rows of
    // history, one covering rows 74 to 78 is removed, one ending at 75 stays.
    if (row && *row >= history) return true;
    const Image* img = imageById(k.image_id);
    if (img == nullptr) return false;
    auto r = p.rect(*img, g);
    if (!r) return false;
    auto bottom = screenRow(pages, r->bottom_right);
    return bottom && *bottom >= history;
  });
}

// Removes one frame and then repairs the playback position, so that current_index still names an
// existing frame.
void ImageStorage::deleteAnimationFrame(const gc::Delete::AnimationFrames& f, PageList& pages) {
  if (f.image_id == 0 && f.image_number == 0) {
    parser_log::warn(kLogScope, "delete animation frames requires image id or number");
    return;
  }
  Image* img = imagePtrByIdOrNumber(f.image_id, f.image_number);
  if (img == nullptr) {
    parser_log::warn(kLogScope, "delete animation frames for unknown image id={} number={}",
                     f.image_id, f.image_number);
    return;
  }
  // With only the root frame left there is no frame to take out: `del` frees the whole image, and
  // without it nothing happens.
  if (!img->animation || img->animation->frames.empty()) {
    if (f.del) freeImage(pages, img->id);
    return;
  }
  auto& anim = *img->animation;
  // A number past the end picks the last frame: with 3 frames, 9 becomes 3. Both 0 and 1 mean the
  // root.
  const std::uint32_t target = std::min(f.frame, anim.frameCount());
  std::uint32_t removed_index = 0;
  if (target <= 1) {
    // Read before the root's pixels are replaced below, when their length would be lost. Pending
    // pixels have only a recorded length.
    const std::size_t own = std::holds_alternative<Image::Pending>(img->data)
                                ? std::get<Image::Pending>(img->data).len
                                : std::get<std::vector<std::uint8_t>>(img->data).size();
    releaseAnimationBytes(own);
    // Frame 2 becomes the new root, so its pixels, pending state and gap all move over. It is
    // moved out before the erase, which shifts the later frames down by one.
    auto first = std::move(anim.frames.front());
    anim.frames.erase(anim.frames.begin());
    if (first.pending_len != 0) img->data = Image::Pending{first.pending_len};
    else img->data = std::move(first.data);
    anim.root_gap_ms = first.gap_ms;
    removed_index = 0;
  } else {
    auto& fr = anim.frames[target - 2];
    releaseAnimationBytes(fr.pending_len != 0 ? fr.pending_len : fr.data.size());
    anim.frames.erase(anim.frames.begin() + (target - 2));
    // Counted like current_index, where 0 is the root: target 3 erases frames[1] and gives index
    // 2.
    removed_index = target - 1;
  }
  const auto n = static_cast<std::uint32_t>(anim.frames.size());
  // After the removal n is the highest valid index, because index 0 is the root. If the current
  // frame was removed, its index now names the frame that followed it, or the new last one, so the
  // shown content changes and its display time starts over.
  if (anim.current_index > n || anim.current_index == removed_index) {
    if (anim.current_index > n) anim.current_index = n;
    anim.frame_shown_at_ms.reset();
    markImageContentChanged(*img);
  } else {
    // A frame before the current one is gone: index 3 becomes 2 and still names the same pixels,
    // so the content isn't marked as changed.
    if (removed_index < anim.current_index) --anim.current_index;
    markMutated();
  }
}

void ImageStorage::clearScreen(PageList& pages, const Geometry& g) {
  const std::size_t placements_before = placements.size();
  const std::size_t images_before = images.size();
  deleteVisiblePlacements(pages, g, true);
  removeOrphans(pages, false);
  // Takes every image without a placement, not only those whose placements were just removed; an
  // image sent but never placed goes too.
  std::vector<std::uint32_t> unused;
  for (const auto& [id, img] : images)
    if (placementCount(img) == 0) unused.push_back(id);
  for (auto id : unused) deleteIfUnused(id);
  if (placements.size() != placements_before || images.size() != images_before) markMutated();
}

void ImageStorage::eraseHistory(PageList& pages) {
  const std::size_t history = historyRows(pages);
  if (history == 0) return;
  const std::size_t before = placements.size();
  // The pin's row alone decides here; unlike in deleteVisiblePlacements, the placement's extent
  // isn't looked at. Placements without a usable pin stay, and `false` keeps removeIf from
  // deleting images.
  removeIf(pages, false, [&](const PlacementKey&, const Placement& p) {
    PageList::Pin* pin = p.pin();
    if (pin == nullptr || pin->garbage) return false;
    auto row = screenRow(pages, *pin);
    return row && *row < history;
  });
  if (placements.size() != before) {
    removeOrphans(pages, false);
    markMutated();
  }
}

}  // namespace kel::terminal::kitty::graphics_storage
