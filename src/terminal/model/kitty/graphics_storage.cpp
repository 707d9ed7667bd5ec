/*
 * Keeps images and their placements under a byte limit, evicting images when a new one or an
 * animation frame needs room. Each image carries the number of its placements in its metadata, and
 * total_bytes follows the size of image and frame data, so removals go through shared helpers that
 * keep both in step. Changes take a new value from a process-wide generation counter, which also
 * ranks images by age for eviction. Pending images and frames are charged at their full length in
 * advance and filled in later through PendingImage.
 */
#include "terminal/model/kitty/graphics_storage.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <tuple>

#include "base/assert.h"
#include "base/out_of_memory.h"
#include "terminal/model/kitty/graphics_pixel.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::kitty::graphics_storage {
namespace {

constexpr std::string_view kLogScope = "kitty_gfx";
constexpr std::string_view kEvictFailed = "failed to evict enough images for required bytes";

std::atomic<std::uint64_t> g_generation{0};

std::size_t dataLen(const Image& image) {
  // A pending image counts with the length it will have, so its space is held before the bytes
  // arrive.
  if (const auto* p = std::get_if<Image::Pending>(&image.data)) return p->len;
  return std::get<std::vector<std::uint8_t>>(image.data).size();
}

void setPlacementCount(Image& image, std::uint32_t n) {
  // The count sits above kPlacementCountShift and flags sit below it; the mask keeps the flags.
  image.metadata = (image.metadata & ((1u << Image::kPlacementCountShift) - 1)) |
                   (n << Image::kPlacementCountShift);
}

bool usageFlag(const Image& image) { return (image.metadata & Image::kUsageFlag) != 0; }

}  // namespace

// Starts at 1. Relaxed order is enough, as callers need distinct growing numbers and no other data
// is published through the counter.
std::uint64_t nextGeneration() { return g_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

bool PlacementId::preferredOver(const PlacementId& a, const PlacementId& b) {
  if (a.kind != b.kind) return a.kind == Kind::external;
  return a.number < b.number;
}

// ---- storage core -------------------------------------------------------------

std::size_t ImageStorage::loadByteCap() const {
  return std::min(total_limit, graphics_image::kMaxImageBytes);
}

std::size_t ImageStorage::storageSize(const Image& image) {
  std::size_t n = dataLen(image);
  if (image.animation) {
    // Each frame counts with its pending length or its stored bytes, so filling in a frame leaves
    // the sum unchanged.
    for (const auto& f : image.animation->frames) n += f.pending_len != 0 ? f.pending_len : f.data.size();
  }
  return n;
}

std::uint32_t ImageStorage::placementCount(const Image& image) {
  return image.metadata >> Image::kPlacementCountShift;
}

void ImageStorage::markMutated() {
  markDirty();
  generation = nextGeneration();
}

void ImageStorage::markImageContentChanged(Image& image) {
  // Must run first, since it produces the generation copied to the image.
  markMutated();
  image.generation = generation;
}

void ImageStorage::freeImage(PageList& pages, std::uint32_t id) {
  auto it = images.find(id);
  if (it == images.end()) return;
  // Placements go before the image, because removePlacement asserts that their image still exists.
  // Orphaned children and the generation are left to the caller, so several images can be freed
  // with one cleanup.
  removePlacementsByImageId(pages, id);
  total_bytes -= std::min(total_bytes, storageSize(it->second));
  images.erase(it);
}

Result<void> ImageStorage::addImage(PageList& pages, Image image) {
  const std::size_t len = dataLen(image);
  if (len > total_limit) return fail(Error::OutOfMemory);
  auto old = images.find(image.id);
  const std::size_t existing = old != images.end() ? storageSize(old->second) : 0;
  if (old == images.end()) {
    if (!out_of_memory::attempt([&] {
      // Map space is reserved before anything is evicted or replaced, so a failure here loses no
      // stored image.
      images.reserve(images.size() + 1);
    })) {
      return fail(Error::OutOfMemory);
    }
  }
  // The image being replaced gives its bytes back: with 90 stored, 30 of them from the old
  // version, a new one of 50 needs 110, so a limit of 100 requires evicting 10.
  const std::size_t required = total_bytes - std::min(total_bytes, existing) + len;
  if (required > total_limit) {
    const std::size_t n = required - total_limit;
    parser_log::info(kLogScope, "evicting images to make space for {} bytes", n);
    if (n > total_limit) return fail(Error::OutOfMemory);
    // The old version is spared because its bytes were already deducted; evicting it would count
    // them twice.
    if (!evictImageExcept(pages, n, image.id)) {
      parser_log::warn(kLogScope, kEvictFailed);
      return fail(Error::OutOfMemory);
    }
  }
  old = images.find(image.id);
  if (old != images.end()) {
    // A new transmission under the same id drops the placements of the old one, along with
    // placements relative to them.
    removePlacementsByImageId(pages, image.id);
    removeOrphans(pages, false);
    total_bytes -= std::min(total_bytes, storageSize(old->second));
    images.erase(old);
  }
  // Copied out because image is moved from in the emplace below.
  const std::uint32_t id = image.id;
  setPlacementCount(image, 0);
  if (!out_of_memory::attempt([&] {
    auto [it, _] = images.emplace(id, std::move(image));
    total_bytes += len;
    markMutated();
    it->second.generation = generation;
    // Both start equal, but generation moves on when the content changes, while transmission keeps
    // identifying this upload for PendingImage.
    it->second.transmission = generation;
  })) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

bool ImageStorage::evictImageExcept(PageList& pages, std::size_t required,
                                    std::optional<std::uint32_t> except) {
  if (required == 0) return true;
  const std::size_t before = images.size();
  std::size_t freed = 0;
  bool ok = true;
  while (freed < required) {
    const Image* victim = nullptr;
    std::tuple<int, std::uint64_t, std::uint32_t> best{};
    for (const auto& [id, img] : images) {
      if (except && id == *except) continue;
      const bool placed = placementCount(img) != 0;
      // Lowest goes first: unplaced images before placed ones, and within each group those with
      // the usage flag before those without. Ties fall to the oldest generation, then the smallest
      // id, which makes the choice independent of map order.
      const int prio = (placed ? 2 : 0) + (usageFlag(img) ? 0 : 1);
      const auto key = std::make_tuple(prio, img.generation, id);
      if (victim == nullptr || key < best) {
        victim = &img;
        best = key;
      }
    }
    if (victim == nullptr) {
      // No candidate is left. What was freed so far stays freed, and the cleanup below still runs.
      ok = false;
      break;
    }
    // Copied because freeImage destroys the image victim points to.
    const std::uint32_t id = victim->id;
    const std::size_t size = storageSize(*victim);
    parser_log::info(kLogScope, "evicting image id={} bytes={}", id, size);
    freed += size;
    freeImage(pages, id);
  }
  if (images.size() != before) {
    removeOrphans(pages, false);
    markMutated();
  }
  return ok;
}

Image* ImageStorage::imageById(std::uint32_t id) {
  auto it = images.find(id);
  return it != images.end() ? &it->second : nullptr;
}

Image* ImageStorage::imageByNumber(std::uint32_t number) {
  Image* best = nullptr;
  for (auto& [id, img] : images) {
    if (img.number != number) continue;
    // Several images may share a number; the one with the newest generation wins.
    if (best == nullptr || img.generation > best->generation) best = &img;
  }
  return best;
}

Image* ImageStorage::imagePtrByIdOrNumber(std::uint32_t image_id, std::uint32_t image_number) {
  if (image_id != 0) return imageById(image_id);
  return imageByNumber(image_number);
}

std::uint32_t ImageStorage::nextImageId(IdKind kind) {
  // Trying more ids than there are stored images guarantees a free one. With ids 1, 2 and 4 in
  // use, an explicit request gets 3.
  const std::size_t tries = images.size() + 2;
  if (kind == IdKind::explicit_) {
    for (std::size_t i = 1; i <= tries; ++i) {
      const auto id = static_cast<std::uint32_t>(i);
      if (!images.contains(id)) return id;
    }
    return 0;  // unreachable: tries exceed the stored images
  }
  std::uint32_t id = next_image_id;
  for (std::size_t i = 0; i < tries; ++i, ++id) {
    // Id 0 means no id in lookups, so it is skipped when the counter wraps around.
    if (id == 0) ++id;
    if (!images.contains(id)) break;
  }
  next_image_id = id + 1;
  return id;
}

Result<void> ImageStorage::reserveAnimationBytes(PageList& pages, std::uint32_t image_id,
                                                 std::size_t bytes) {
  if (bytes > total_limit) return fail(Error::OutOfMemory);
  // Bytes are charged before the frame is stored; releaseAnimationBytes takes them back.
  if (total_bytes + bytes <= total_limit) {
    total_bytes += bytes;
    return {};
  }
  const std::size_t excess = total_bytes + bytes - total_limit;
  if (excess > total_limit) return fail(Error::OutOfMemory);
  parser_log::info(kLogScope, "evicting images for animation frame, evicting={}", excess);
  // The image that receives the frame is excluded, otherwise making room could delete it.
  if (!evictImageExcept(pages, excess, image_id)) {
    parser_log::warn(kLogScope, "failed to evict enough images for animation frame");
    return fail(Error::OutOfMemory);
  }
  total_bytes += bytes;
  return {};
}

void ImageStorage::releaseAnimationBytes(std::size_t bytes) {
  total_bytes -= std::min(total_bytes, bytes);
}

Result<void> ImageStorage::convertImageToRgba(Image& image) {
  if (image.format == graphics_command::Transmission::Format::rgba || image.isPending()) return {};
  auto& bytes = std::get<std::vector<std::uint8_t>>(image.data);
  if (bytes.empty()) return {};
  // On an error the image still has its old bytes and format.
  auto rgba = KEL_TRY(graphics_pixel::rgbaFromFormat(image.format, bytes));
  // Conversion can grow an image, for instance 300 bytes of rgb to 400 of rgba, and no limit is
  // checked here, so the total may end up above it.
  total_bytes = total_bytes - std::min(total_bytes, bytes.size()) + rgba.size();
  bytes = std::move(rgba);
  image.format = graphics_command::Transmission::Format::rgba;
  markImageContentChanged(image);
  return {};
}

void ImageStorage::setLimit(PageList& pages, std::size_t limit) {
  if (limit == 0) {
    // A limit of 0 empties the storage. The image limits are carried across the reset, and the
    // zero limit is set last because the fresh object would overwrite it.
    graphics_image::Limits kept = std::move(image_limits);
    deinit(pages);
    *this = ImageStorage{};
    image_limits = std::move(kept);
    markMutated();
    total_limit = 0;
    return;
  }
  if (total_bytes > limit) {
    const std::size_t n = total_bytes - limit;
    parser_log::info(kLogScope, "evicting images to lower limit, evicting={}", n);
    // Eviction is asked for at most the current limit; a storage above its
    // limit after RGBA conversions frees what it can.
    if (!evictImageExcept(pages, n, std::nullopt)) parser_log::warn(kLogScope, kEvictFailed);
  }
  // Applied even when eviction fell short, so later additions are measured against the new limit.
  total_limit = limit;
}

// ---- removal primitives -------------------------------------------------------

void Placement::deinit(PageList& pages) {
  if (PageList::Pin* p = pin()) pages.untrackPin(p);
  // Drops the pointer to the pin that was just untracked.
  location = Virtual{};
}

void ImageStorage::removePlacement(PageList& pages, const PlacementKey& key) {
  auto it = placements.find(key);
  if (it == placements.end()) return;
  it->second.deinit(pages);
  Image* img = imageById(key.image_id);
  // A placement never outlives its image, and the image's count covers it, so the decrement cannot
  // wrap.
  KEL_ASSERT(img != nullptr && placementCount(*img) >= 1);
  setPlacementCount(*img, placementCount(*img) - 1);
  placements.erase(it);
}

void ImageStorage::removePlacementsByImageId(PageList& pages, std::uint32_t image_id) {
  std::vector<PlacementKey> keys;
  for (const auto& [k, p] : placements)
    if (k.image_id == image_id) keys.push_back(k);
  for (const auto& k : keys) removePlacement(pages, k);
}

void ImageStorage::removeOrphans(PageList& pages, bool delete_unused) {
  // Removing a placement can orphan its own children, so passes repeat until one finds none. If C
  // hangs on B and B on a removed A, the first pass takes B and the second C.
  for (;;) {
    std::vector<PlacementKey> orphans;
    for (const auto& [k, p] : placements) {
      const auto* rel = std::get_if<Placement::Relative>(&p.location);
      if (rel != nullptr && !placements.contains(rel->parent)) orphans.push_back(k);
    }
    if (orphans.empty()) return;
    for (const auto& k : orphans) {
      removePlacement(pages, k);
      if (delete_unused) deleteIfUnused(k.image_id);
    }
  }
}

void ImageStorage::deleteIfUnused(std::uint32_t image_id) {
  auto it = images.find(image_id);
  if (it == images.end() || placementCount(it->second) != 0) return;
  total_bytes -= std::min(total_bytes, storageSize(it->second));
  images.erase(it);
}

void ImageStorage::deinit(PageList& pages) {
  loading.reset();
  // Pins belong to the page list's tracking, so each must be released before the map is cleared.
  // Counts need no update, as the images go too.
  for (auto& [k, p] : placements) p.deinit(pages);
  placements.clear();
  images.clear();
  total_bytes = 0;
}

void ImageStorage::reset(PageList& pages) {
  graphics_image::Limits kept_limits = std::move(image_limits);
  const std::size_t kept_total = total_limit;
  const std::uint64_t old_dirty = dirty;
  deinit(pages);
  *this = ImageStorage{};
  image_limits = std::move(kept_limits);
  total_limit = kept_total;
  // Continues from the old value instead of restarting, so the counter still differs from what it
  // was before the reset.
  dirty = old_dirty + 1;
}

Image* PendingImage::image(ImageStorage& s) const {
  Image* img = s.imageById(id);
  // The id may have been reused by a later upload meanwhile; comparing transmissions keeps late
  // bytes from landing in the wrong image.
  return img != nullptr && img->transmission == transmission ? img : nullptr;
}

bool PendingImage::complete(ImageStorage& s, std::vector<std::uint8_t>& bytes) const {
  Image* img = image(s);
  if (img == nullptr) return false;
  const auto* pending = std::get_if<Image::Pending>(&img->data);
  // The length must equal what was charged, which is why total_bytes needs no change. The bytes
  // are moved only after this check, so on false the caller still has them.
  if (pending == nullptr || pending->len != bytes.size()) return false;
  img->data = std::move(bytes);
  s.markMutated();
  return true;
}

bool PendingImage::completeFrame(ImageStorage& s, std::uint32_t frame_number,
                                 std::vector<std::uint8_t>& bytes) const {
  if (frame_number < 2) return false;
  Image* img = image(s);
  if (img == nullptr || !img->animation) return false;
  auto& frames = img->animation->frames;
  // Frame numbers start at 1 for the image itself, so frame 2 is frames[0]; the check for numbers
  // below 2 keeps this subtraction from wrapping.
  if (frame_number - 2 >= frames.size()) return false;
  auto& f = frames[frame_number - 2];
  if (!f.isPending() || f.pending_len != bytes.size()) return false;
  f.data = std::move(bytes);
  // From here storageSize counts the stored bytes, which have the same length.
  f.pending_len = 0;
  // current_index starts at 0, so frame 2 is shown when it is 1. Only then does the visible
  // content of the image change and need a new image generation.
  if (img->animation->current_index == frame_number - 1) s.markImageContentChanged(*img);
  else s.markMutated();
  return true;
}

}  // namespace kel::terminal::kitty::graphics_storage
