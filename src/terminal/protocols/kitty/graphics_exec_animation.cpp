// Frame transmission, animation control and frame composition.
#include <algorithm>
#include <new>

#include "base/assert.h"

#include "base/out_of_memory.h"
#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/model/kitty/graphics_pixel.h"

namespace kel::terminal::kitty::graphics_exec {
namespace {

using graphics_animation::Animation;
using graphics_image::Image;
using graphics_image::LoadingImage;

constexpr std::string_view kIdRequired = "EINVAL: image ID or number required";
constexpr std::string_view kNotFound = "ENOENT: image not found";
constexpr std::string_view kDataIncomplete = "EINVAL: image data incomplete";
constexpr std::string_view kOutOfMemory = "ENOMEM: out of memory";

// A negative gap becomes 0: -1 gives 0 and 40 stays 40. Both callers skip a gap of 0 beforehand,
// because 0 in a command means "leave it alone" and not "0 ms".
std::uint32_t clampGap(std::int32_t gap) { return gap < 0 ? 0 : static_cast<std::uint32_t>(gap); }

// Called after a change to frames or animation state. When the frame now showing is affected,
// callers also issue markImageContentChanged themselves.
void markChanged(Storage& s) {
  s.markDirty();
  s.markMutated();
}

}  // namespace

// Created on first use, so an image that is never animated carries no Animation. The image owns
// the result; the plain pointer must be fetched again after a step that can evict or move images.
Result<Animation*> ensureAnimation(Image& image) {
  if (!image.animation) {
    if (!out_of_memory::attempt([&] {
      image.animation = std::make_unique<Animation>();
    })) {
      return fail(Error::OutOfMemory);
    }
  }
  return image.animation.get();
}

Response transmitAnimationFrame(Storage& storage, const Command& cmd, const TransmitFn& transmit) {
  // A load in progress takes the command as its next chunk, whatever ids the command itself
  // carries.
  if (LoadingImage* load = storage.loading()) {
    // A load without a frame context is a plain image sent in chunks, so the chunk goes back to
    // the image handler. That handler sends loads with a frame context here; both test the same
    // flag, so they cannot call each other in a circle.
    if (!load->frame) return transmit(cmd);
    Response r = load->response;
    r.frame = 0;
    if (auto added = load->addData(cmd.data); !added) {
      encodeError(r, added.error());
      return r;
    }
    const auto* t = cmd.transmission();
    if (t != nullptr && t->more_chunks) return Response{"OK", 0, 0, 0, 0};
    // Taking the load out of the storage first ends the chunked transfer whatever the outcome, so
    // a failure in completeAnimationFrame leaves no stale load to swallow the next command.
    std::unique_ptr<LoadingImage> done = storage.takeLoading();
    return completeAnimationFrame(storage, *done);
  }

  const auto& f = std::get<graphics_command::AnimationFrameLoading>(cmd.control);
  const auto& t = f.transmission;
  Response r{"OK", t.image_id, t.image_number, t.placement_id, f.edit_frame};
  if (t.image_id == 0 && t.image_number == 0) {
    r.message = kIdRequired;
    return r;
  }
  Image* image = storage.imagePtrByIdOrNumber(t.image_id, t.image_number);
  if (image == nullptr) {
    r.message = kNotFound;
    return r;
  }
  // The command may have named the image by number only; the reply carries the id that was found.
  r.id = image->id;
  auto started = LoadingImage::init(cmd, storage.imageLimits(), storage.loadByteCap());
  if (!started) {
    encodeError(r, started.error());
    return r;
  }
  std::unique_ptr<LoadingImage> load;
  if (!out_of_memory::attempt([&] {
    load = std::make_unique<LoadingImage>(std::move(*started));
  })) {
    r.message = kOutOfMemory;
    return r;
  }
  // The generation ties the load to this very image, because later chunks may arrive after it was
  // deleted or its id reused. The first command is kept as well: position, gap, base frame and
  // target are read from it at the end, not from later chunks.
  load->frame = LoadingImage::FrameContext{image->generation, f};
  load->response.id = image->id;
  if (t.more_chunks) {
    if (!storage.setLoading(std::move(load))) {
      r.message = kOutOfMemory;
      return r;
    }
    return Response{"OK", 0, 0, 0, 0};
  }
  return completeAnimationFrame(storage, *load);
}

// Checks come first, then conversion, then storing. The target is either an existing frame, which
// is drawn over in place, or the number after the last, for which a full canvas is built and
// appended. A failure adds no frame, though the image may by then be RGBA and own an Animation
// without new frames.
Response completeAnimationFrame(Storage& storage, LoadingImage& loading) {
  Response r = loading.response;
  KEL_ASSERT(loading.frame.has_value());
  const auto f = loading.frame->cmd;
  Image* image = storage.imagePtrByIdOrNumber(loading.image.id, loading.image.number);
  // A second lookup by number can hit another image that has since been given the same number;
  // only the generation tells the two apart.
  if (image == nullptr || image->generation != loading.frame->image_generation) {
    r.message = kNotFound;
    return r;
  }
  if (image->isPending()) {
    r.message = kDataIncomplete;
    return r;
  }
  // The pixels move out of the load here, so below this point the code works from loaded and the
  // copied command f.
  auto loaded = loading.complete();
  if (!loaded) {
    encodeError(r, loaded.error());
    return r;
  }
  if (loaded->width > image->width || loaded->height > image->height) {
    r.message = "EINVAL: frame dimensions exceed image";
    return r;
  }
  std::vector<std::uint8_t> pixels = std::move(std::get<std::vector<std::uint8_t>>(loaded->data));
  if (loaded->format != graphics_command::Transmission::Format::rgba) {
    auto rgba = graphics_pixel::rgbaFromFormat(loaded->format, pixels);
    if (!rgba) {
      encodeError(r, rgba.error());
      return r;
    }
    pixels = std::move(*rgba);
  }
  // Frame buffers hold 4 bytes per pixel, so the image's own data is brought to that layout before
  // frames are built from it or drawn on it.
  if (auto conv = storage.convertImageToRgba(*image); !conv) {
    encodeError(r, conv.error());
    return r;
  }
  auto anim_r = ensureAnimation(*image);
  if (!anim_r) {
    r.message = kOutOfMemory;
    return r;
  }
  Animation* anim = *anim_r;
  const std::uint32_t count = anim->frameCount();
  const std::uint64_t edit = f.edit_frame;
  // With 3 frames present, edit_frame 2 edits frame 2, while 0, 4 and 9 all append frame 4. The
  // comparison is in 64 bits so that count + 1 cannot wrap in it.
  const std::uint32_t target =
      edit >= 1 && edit <= std::uint64_t{count} + 1 ? f.edit_frame : count + 1;
  r.frame = target;
  const std::uint32_t fw = loaded->width;
  const std::uint32_t fh = loaded->height;

  if (target == count + 1) {
    // For a new frame 40 stays 40 ms, 0 takes the default and -1 becomes 0 ms. An edit differs:
    // there 0 keeps the existing gap.
    const std::uint32_t gap =
        f.gap_ms > 0 ? static_cast<std::uint32_t>(f.gap_ms) : (f.gap_ms == 0 ? graphics_animation::kDefaultGapMs : 0);
    // Checked before the reservation, so a wrong base frame evicts nothing and leaves no bytes to
    // give back.
    if (f.create_frame != 0 && !image->frameData(f.create_frame)) {
      r.message = "EINVAL: base frame not found";
      return r;
    }
    const std::uint32_t image_id = image->id;
    // A frame covers the whole image however small the sent rectangle is: in an image of 100 by 50
    // it takes 100 * 50 * 4 = 20000 bytes.
    const std::size_t bytes = std::size_t{image->width} * image->height * 4;
    // Once this succeeds, every early return up to the append must release the same number of
    // bytes, or the storage would go on counting memory that no frame holds.
    if (!storage.reserveAnimationBytes(image_id, bytes)) {
      r.message = "ENOSPC: animation frame storage full";
      return r;
    }
    // The reservation may have evicted other images and moved this one.
    image = storage.imagePtrByIdOrNumber(image_id, 0);
    if (image == nullptr || !image->animation) {
      storage.releaseAnimationBytes(bytes);
      r.message = kNotFound;
      return r;
    }
    anim = image->animation.get();
    Animation::Frame frame;
    if (!out_of_memory::attempt([&] {
      frame.data.resize(bytes);
    })) {
      storage.releaseAnimationBytes(bytes);
      r.message = kOutOfMemory;
      return r;
    }
    // Read only now, because a view taken before the reservation could point into data that has
    // moved. A base whose size differs from the canvas counts as no base, and the background is
    // used.
    auto base = f.create_frame != 0 ? image->frameData(f.create_frame) : std::nullopt;
    if (base && base->size() == bytes) {
      std::copy(base->begin(), base->end(), frame.data.begin());
    } else {
      graphics_pixel::fillBackground(frame.data, f.background);
    }
    graphics_pixel::composeRect(frame.data, image->width, image->height, pixels, fw, fh, f.x, f.y,
                                f.composition_mode);
    frame.gap_ms = gap;
    // The frame is fully drawn before it joins the list, so the list never holds a half-built one.
    if (!out_of_memory::attempt([&] {
      anim->frames.push_back(std::move(frame));
    })) {
      storage.releaseAnimationBytes(bytes);
      r.message = kOutOfMemory;
      return r;
    }
    markChanged(storage);
    return r;
  }

  // An edit draws into the existing buffer: nothing is reserved, and the base frame and background
  // of the command play no part.
  auto dst = image->frameDataMut(target);
  if (!dst) {
    r.message = "EINVAL: frame data incomplete";
    return r;
  }
  // Commands number frames from 1 and Animation indexes them from 0, hence target - 1 here and
  // below.
  if (f.gap_ms != 0) anim->setGapAt(target - 1, clampGap(f.gap_ms));
  graphics_pixel::composeRect(*dst, image->width, image->height, pixels, fw, fh, f.x, f.y,
                              f.composition_mode);
  markChanged(storage);
  // Only an edit of the current frame alters what is on screen; its shown time is dropped because
  // its content is new.
  if (target - 1 == anim->current_index) {
    anim->frame_shown_at_ms.reset();
    storage.markImageContentChanged(*image);
  }
  return r;
}

// The parts of the command are independent and applied in turn: gap, current frame, play state,
// loops. A frame number outside 1 to count is ignored and not reported, and the remaining parts
// still take effect.
Response controlAnimation(Storage& storage, const graphics_command::AnimationControl& c) {
  Response r{"OK", c.image_id, c.image_number, c.placement_id, 0};
  if (c.image_id == 0 && c.image_number == 0) {
    r.message = kIdRequired;
    return r;
  }
  Image* image = storage.imagePtrByIdOrNumber(c.image_id, c.image_number);
  if (image == nullptr) {
    r.message = kNotFound;
    return r;
  }
  auto anim_r = ensureAnimation(*image);
  if (!anim_r) {
    r.message = kOutOfMemory;
    return r;
  }
  Animation* anim = *anim_r;
  const std::uint32_t count = anim->frameCount();
  if (c.frame >= 1 && c.frame <= count && c.gap_ms != 0) {
    anim->setGapAt(c.frame - 1, clampGap(c.gap_ms));
    markChanged(storage);
  }
  // Choosing the frame that is already current changes nothing, so its shown time is kept and no
  // redraw is requested.
  if (c.current_frame >= 1 && c.current_frame <= count && c.current_frame - 1 != anim->current_index) {
    anim->current_index = c.current_frame - 1;
    anim->frame_shown_at_ms.reset();
    markChanged(storage);
    storage.markImageContentChanged(*image);
  }
  using AA = graphics_command::AnimationControl::AnimationAction;
  if (c.action != AA::invalid) {
    const auto old = anim->state;
    anim->state = c.action == AA::stop       ? Animation::State::stopped
                  : c.action == AA::run_wait ? Animation::State::loading
                                             : Animation::State::running;
    // Only leaving the stopped state clears the shown time; a switch between loading and running
    // lets the current frame keep the time it has already had.
    if (anim->state != Animation::State::stopped && old == Animation::State::stopped) {
      anim->frame_shown_at_ms.reset();
    }
    // A repeated action also starts the loop count over.
    anim->current_loop = 0;
    markChanged(storage);
  }
  if (c.loops != 0) {
    // 0 means no change, so the value arrives shifted by one: loops 1 stores 0 and loops 5 stores
    // 4.
    anim->max_loops = c.loops - 1;
    markChanged(storage);
  }
  return Response{"OK", 0, 0, 0, 0};
}

Response composeAnimation(Storage& storage, const graphics_command::AnimationFrameComposition& c) {
  Response r{"OK", c.image_id, c.image_number, c.placement_id, 0};
  if (c.image_id == 0 && c.image_number == 0) {
    r.message = kIdRequired;
    return r;
  }
  Image* image = storage.imagePtrByIdOrNumber(c.image_id, c.image_number);
  if (image == nullptr) {
    r.message = kNotFound;
    return r;
  }
  r.id = image->id;
  // The Animation must exist before the end of this function, which reads its current_index.
  if (!ensureAnimation(*image)) {
    r.message = kOutOfMemory;
    return r;
  }
  if (image->isPending()) {
    r.message = kDataIncomplete;
    return r;
  }
  // Both frames and both rectangles are checked before the conversion, so a bad request leaves the
  // image in its old format.
  if (!image->frameData(c.source_frame)) {
    r.message = "ENOENT: source frame not found";
    return r;
  }
  if (!image->frameData(c.dest_frame)) {
    r.message = "ENOENT: destination frame not found";
    return r;
  }
  // All bounds in 64 bits: x or y near 2^32 must not wrap past the check.
  const std::uint64_t iw = image->width;
  const std::uint64_t ih = image->height;
  // A size of 0 means the whole image, not the rest after the offset: in an image 100 wide, x 10
  // with width 0 gives 10 + 100 = 110 and is refused.
  const std::uint64_t w = c.width != 0 ? c.width : iw;
  const std::uint64_t h = c.height != 0 ? c.height : ih;
  if (c.x + w > iw || c.y + h > ih) {
    r.message = "EINVAL: destination rectangle out of bounds";
    return r;
  }
  if (c.left_edge + w > iw || c.top_edge + h > ih) {
    r.message = "EINVAL: source rectangle out of bounds";
    return r;
  }
  // Within one frame the rectangles may not share a pixel, since the copy could read what it has
  // just written. With width 10 and source x 0, destination x 5 overlaps (5 < 10) but 10 only
  // touches (10 < 10 is false). Both axes must overlap for a refusal.
  if (c.source_frame == c.dest_frame) {
    const std::uint64_t sx = c.left_edge, dx = c.x, sy = c.top_edge, dy = c.y;
    const bool overlap_x = std::max(sx, dx) < std::min(sx, dx) + w;
    const bool overlap_y = std::max(sy, dy) < std::min(sy, dy) + h;
    if (overlap_x && overlap_y) {
      r.message = "EINVAL: source and destination rectangles overlap";
      return r;
    }
  }
  if (auto conv = storage.convertImageToRgba(*image); !conv) {
    encodeError(r, conv.error());
    return r;
  }
  // Fetched after the conversion, which can replace the image's buffer and leave an older view
  // dangling.
  auto src = image->frameData(c.source_frame);
  auto dst = image->frameDataMut(c.dest_frame);
  if (!src || !dst) {
    r.message = "ENOENT: source frame not found";
    return r;
  }
  graphics_pixel::composeCanvasRect(*dst, *src, image->width, static_cast<std::uint32_t>(w),
                                    static_cast<std::uint32_t>(h), c.left_edge, c.top_edge, c.x,
                                    c.y, c.composition_mode);
  markChanged(storage);
  if (c.dest_frame - 1 == image->animation->current_index) storage.markImageContentChanged(*image);
  return r;
}

}  // namespace kel::terminal::kitty::graphics_exec
