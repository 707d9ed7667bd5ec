// The kitty graphics image storage of one screen: the images programs
// transmitted, the placements that show them (anchored to a tracked pin of
// the screen's page list, virtual, or relative to a parent placement), the
// byte budget with its eviction order, image id assignment and the change
// counters. Display (placement creation and geometry) and deletion (every
// selector of the delete command, screen clear and history erase) work on it.
//
// Each screen (primary and alternate) owns one storage; a command acts on the
// storage of the screen active when it arrives. Operations that touch pins
// take the screen's page list; the storage never holds on to it, and its
// destructor does not untrack pins (call deinit while the page list lives).
// One thread (the one feeding the terminal); only the generation counter is
// shared by every storage of the process, and it is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"
#include "terminal/model/kitty/graphics_types.h"
#include "terminal/model/page_list.h"

namespace kel::terminal::kitty::graphics_exec {

// What the handlers need of the active screen's image storage.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual const graphics_image::Limits& imageLimits() const = 0;
  // The most bytes one load on this screen may collect or inflate to.
  virtual std::size_t loadByteCap() const { return graphics_image::kMaxImageBytes; }
  // By id when it is not 0, else the newest image with that number.
  virtual graphics_image::Image* imagePtrByIdOrNumber(std::uint32_t id, std::uint32_t number) = 0;
  // Converts the image's own data to RGBA in place (marking the storage
  // mutated and the image's content changed when it converted anything).
  virtual Result<void> convertImageToRgba(graphics_image::Image& image) = 0;
  // Makes room for `bytes` of a new frame within the storage limit and counts
  // them; may evict other images, which can move stored image records.
  virtual Result<void> reserveAnimationBytes(std::uint32_t image_id, std::size_t bytes) = 0;
  virtual void releaseAnimationBytes(std::size_t bytes) = 0;
  virtual void markDirty() = 0;
  virtual void markMutated() = 0;
  virtual void markImageContentChanged(graphics_image::Image& image) = 0;
  // The load in progress on this screen (a chunked transmission), or null.
  virtual graphics_image::LoadingImage* loading() = 0;
  virtual std::unique_ptr<graphics_image::LoadingImage> takeLoading() = 0;
  // OutOfMemory when the record cannot be kept.
  virtual Result<void> setLoading(std::unique_ptr<graphics_image::LoadingImage> loading) = 0;
};

}  // namespace kel::terminal::kitty::graphics_exec

namespace kel::terminal::kitty::graphics_storage {

using graphics_image::Image;
using graphics_image::LoadingImage;

// Process-wide: adds 1 atomically and returns the new value (starts at 1).
std::uint64_t nextGeneration();

// What a storage needs to know of the terminal's grid.
struct Geometry {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  // The scrolling region, 0-based and inclusive.
  std::uint16_t top = 0;
  std::uint16_t bottom = 23;
  std::uint16_t left = 0;
  std::uint16_t right = 79;

  std::uint32_t cellWidth() const { return width_px / cols; }
  std::uint32_t cellHeight() const { return height_px / rows; }
};

struct PlacementId {
  enum class Kind : std::uint8_t { internal = 0, external = 1 };
  Kind kind = Kind::internal;
  std::uint32_t number = 0;

  bool operator==(const PlacementId&) const = default;
  // External before internal; within a kind the smaller number.
  static bool preferredOver(const PlacementId& a, const PlacementId& b);
};

struct PlacementKey {
  PlacementId placement_id;
  std::uint32_t image_id = 0;
  bool operator==(const PlacementKey&) const = default;
};

struct PlacementKeyHash {
  std::size_t operator()(const PlacementKey& k) const {
    const std::uint64_t bits = (std::uint64_t{k.placement_id.number} << 1) |
                               static_cast<std::uint64_t>(k.placement_id.kind);
    return std::hash<std::uint64_t>{}(bits * 0x9E3779B97F4A7C15ull ^ k.image_id);
  }
};

struct Placement {
  struct AtPin {
    PageList::Pin* pin = nullptr;  // tracked by the screen's page list
  };
  struct Virtual {};
  struct Relative {
    PlacementKey parent;
    std::int32_t horizontal_offset = 0;
    std::int32_t vertical_offset = 0;
  };
  using Location = std::variant<AtPin, Virtual, Relative>;

  struct SourceRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
  };
  struct Size {
    std::uint32_t width = 0, height = 0;
  };
  struct Grid {
    std::uint32_t cols = 0, rows = 0;
  };
  struct Rect {
    PageList::Pin top_left;
    PageList::Pin bottom_right;
  };

  Location location = Virtual{};
  std::uint32_t x_offset = 0;
  std::uint32_t y_offset = 0;
  std::uint32_t source_x = 0;
  std::uint32_t source_y = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::int32_t z = 0;

  PageList::Pin* pin() const {
    const auto* p = std::get_if<AtPin>(&location);
    return p != nullptr ? p->pin : nullptr;
  }
  // Untracks the pin of a placement at a position.
  void deinit(PageList& pages);

  SourceRect sourceRect(const Image& image) const;
  // The pixel offset inside the first cell, clamped to the cell size.
  Size cellOffset(const Geometry& g) const;
  Size pixelSize(const Image& image, const Geometry& g) const;
  Grid gridSize(const Image& image, const Geometry& g) const;
  // The cells covered; nothing for virtual, relative or garbage placements
  // and for an empty grid.
  std::optional<Rect> rect(const Image& image, const Geometry& g) const;
  // Cut `count` of `span` grid rows off the top or bottom; false (nothing
  // changed) when nothing would remain.
  bool clipTop(std::uint32_t image_width, std::uint32_t image_height, const Geometry& g,
               std::uint32_t count, std::uint32_t span);
  bool clipBottom(std::uint32_t image_width, std::uint32_t image_height, const Geometry& g,
                  std::uint32_t count, std::uint32_t span);
};

// The row of a live pin counted from the first row of the whole list.
std::optional<std::size_t> screenRow(const PageList& pages, const PageList::Pin& pin);
// True when the pin lies in the rectangle (columns and rows inclusive).
bool rectContains(const PageList& pages, const Placement::Rect& r, const PageList::Pin& pin);

enum class ScrollOp : std::uint8_t { window_shift = 0, in_place = 1 };

class ImageStorage;

// Pins to put back once a scroll within margins has moved the rows.
struct ScrollMargins {
  struct Restore {
    PageList::Pin* pin = nullptr;
    std::uint32_t y = 0;
    std::uint16_t x = 0;
  };
  PageList* pages = nullptr;
  std::vector<Restore> restores;
  void end();
};

class ImageStorage {
 public:
  static constexpr std::size_t kDefaultLimit = 320000000;
  static constexpr std::uint32_t kFirstImplicitId = 2147483647;
  static constexpr std::uint32_t kMaxPlacementCount = (1u << 30) - 1;

  enum class IdKind : std::uint8_t { explicit_ = 0, implicit = 1 };

  std::uint64_t dirty = 0;
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> animation_idle_generation;
  std::unordered_map<std::uint32_t, Image> images;
  std::unordered_map<PlacementKey, Placement, PlacementKeyHash> placements;
  std::unique_ptr<LoadingImage> loading;
  graphics_image::Limits image_limits;
  std::size_t total_bytes = 0;
  std::size_t total_limit = kDefaultLimit;
  std::uint32_t next_image_id = kFirstImplicitId;
  std::uint32_t next_internal_placement_id = 0;

  bool enabled() const { return total_limit != 0; }
  // The most bytes one load may collect or inflate to on this screen.
  std::size_t loadByteCap() const;

  // ---- images ------------------------------------------------------------
  // Stores the image under its id (replacing one with that id), evicting
  // others to stay within the limit; OutOfMemory when it cannot.
  Result<void> addImage(PageList& pages, Image image);
  Image* imageById(std::uint32_t id);
  // The image with that number and the newest content generation.
  Image* imageByNumber(std::uint32_t number);
  Image* imagePtrByIdOrNumber(std::uint32_t image_id, std::uint32_t image_number);
  std::uint32_t nextImageId(IdKind kind);
  Result<void> reserveAnimationBytes(PageList& pages, std::uint32_t image_id, std::size_t bytes);
  void releaseAnimationBytes(std::size_t bytes);
  Result<void> convertImageToRgba(Image& image);
  void setLimit(PageList& pages, std::size_t limit);
  static std::size_t storageSize(const Image& image);
  static std::uint32_t placementCount(const Image& image);

  // ---- removal primitives ----------------------------------------------------
  void removePlacement(PageList& pages, const PlacementKey& key);
  void removePlacementsByImageId(PageList& pages, std::uint32_t image_id);
  // Removes relative placements whose parent is gone, until none is left;
  // with `delete_unused` also their images when left without placements.
  void removeOrphans(PageList& pages, bool delete_unused);
  void deleteIfUnused(std::uint32_t image_id);

  void markDirty() { ++dirty; }
  void markMutated();
  void markImageContentChanged(Image& image);

  // Frees everything (the load in progress, placements with their pins,
  // images). The record stays usable but empty.
  void deinit(PageList& pages);
  // The full terminal reset: empties the storage, keeping its limits.
  void reset(PageList& pages);

  // ---- placements ---------------------------------------------------------
  Result<void> addPlacement(PageList& pages, std::uint32_t image_id, std::uint32_t placement_id,
                            Placement placement);
  // The parent key of a new relative placement, or the reply text.
  std::variant<PlacementKey, std::string_view> resolveParent(PageList& pages,
                                                             std::uint32_t parent_id,
                                                             std::uint32_t parent_placement_id,
                                                             std::uint32_t image_id,
                                                             std::uint32_t placement_id);
  void reapGarbagePlacements(PageList& pages);
  ScrollMargins scrollMarginsBegin(PageList& pages, const Geometry& g, std::int32_t delta,
                                   ScrollOp op);

  // ---- deletion -----------------------------------------------------------
  // The delete command; `cursor` is the active-area cursor cell.
  void del(PageList& pages, const Geometry& g, std::uint16_t cursor_x, std::uint16_t cursor_y,
           const graphics_command::Delete::Action& action);
  void deleteById(PageList& pages, std::uint32_t image_id, std::uint32_t placement_id, bool del);
  // Erase display (complete): every visible placement and every image left
  // without one, displayed or not.
  void clearScreen(PageList& pages, const Geometry& g);
  // Erase of the scrollback: placements anchored there go, images stay.
  void eraseHistory(PageList& pages);

  // The storage as the animation handlers see it (bound to the page list).
  class Bound;

 private:
  bool evictImageExcept(PageList& pages, std::size_t required, std::optional<std::uint32_t> except);
  void freeImage(PageList& pages, std::uint32_t id);
  void removeIf(PageList& pages, bool del, const auto& pred);
  void deleteVisiblePlacements(PageList& pages, const Geometry& g, bool del);
  void deleteIntersecting(PageList& pages, const Geometry& g, std::uint16_t x, std::uint16_t y,
                          bool del, std::optional<std::int32_t> z);
  void deleteAnimationFrame(const graphics_command::Delete::AnimationFrames& f, PageList& pages);
};

// A handle to an image stored before its pixels (a snapshot restore adds
// the image, then hands over the bytes once it has read them), naming the
// image by id and by the generation of its transmission, so a re-transmitted
// id no longer matches.
struct PendingImage {
  std::uint64_t transmission = 0;
  std::uint32_t id = 0;

  Image* image(ImageStorage& s) const;
  // Hands over the pixels of a pending image; false (nothing changed) when
  // the image is gone or not pending, or the length is not the expected one.
  bool complete(ImageStorage& s, std::vector<std::uint8_t>& bytes) const;
  // The same for animation frame `frame_number` (2 or more; 1 is the image).
  bool completeFrame(ImageStorage& s, std::uint32_t frame_number, std::vector<std::uint8_t>& bytes) const;
};

class ImageStorage::Bound : public graphics_exec::Storage {
 public:
  Bound(ImageStorage& s, PageList& pages) : s_(s), pages_(pages) {}
  const graphics_image::Limits& imageLimits() const override { return s_.image_limits; }
  std::size_t loadByteCap() const override { return s_.loadByteCap(); }
  Image* imagePtrByIdOrNumber(std::uint32_t id, std::uint32_t number) override {
    return s_.imagePtrByIdOrNumber(id, number);
  }
  Result<void> convertImageToRgba(Image& image) override { return s_.convertImageToRgba(image); }
  Result<void> reserveAnimationBytes(std::uint32_t image_id, std::size_t bytes) override {
    return s_.reserveAnimationBytes(pages_, image_id, bytes);
  }
  void releaseAnimationBytes(std::size_t bytes) override { s_.releaseAnimationBytes(bytes); }
  void markDirty() override { s_.markDirty(); }
  void markMutated() override { s_.markMutated(); }
  void markImageContentChanged(Image& image) override { s_.markImageContentChanged(image); }
  LoadingImage* loading() override { return s_.loading.get(); }
  std::unique_ptr<LoadingImage> takeLoading() override { return std::move(s_.loading); }
  Result<void> setLoading(std::unique_ptr<LoadingImage> l) override {
    s_.loading = std::move(l);
    return {};
  }

 private:
  ImageStorage& s_;
  PageList& pages_;
};

// What the executor needs of the terminal: the active screen's storage and
// page list, the grid, the cursor, and the two cursor moves a display makes.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual ImageStorage& activeStorage() = 0;
  virtual PageList& activePages() = 0;
  virtual Geometry geometry() const = 0;
  // The cursor cell in the active area.
  virtual std::uint16_t cursorX() const = 0;
  virtual std::uint16_t cursorY() const = 0;
  // One row down, scrolling the region at its bottom margin.
  virtual Result<void> index() = 0;
  // Clears the pending wrap and moves the cursor to column x of its row.
  virtual void cursorHorizontalAbsolute(std::uint16_t x) = 0;
};

}  // namespace kel::terminal::kitty::graphics_storage
