// Designated initializers below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "terminal/protocols/kitty/graphics_exec.h"
#include "terminal/model/kitty/graphics_pixel.h"
#include "terminal/primitives/parser_log.h"

namespace gc = kel::terminal::kitty::graphics_command;
namespace gi = kel::terminal::kitty::graphics_image;
namespace gp = kel::terminal::kitty::graphics_pixel;
namespace gx = kel::terminal::kitty::graphics_exec;
using Format = gc::Transmission::Format;

namespace graphics_animation_test {

// A small image store: images by id, a byte budget for frames, a generation.
class FakeStorage : public gx::Storage {
 public:
  // Held by pointer so that the references add() returns stay valid when later images make the
  // vector grow.
  std::vector<std::unique_ptr<gi::Image>> images;
  // Non-null while a chunked transfer is in progress; the next chunk is joined to it.
  std::unique_ptr<gi::LoadingImage> load;
  gi::Limits limits;
  // Upper limit for reserved. The default leaves frames unlimited until a test lowers it.
  std::size_t frame_budget = SIZE_MAX;
  std::size_t load_cap = gi::kMaxImageBytes;
  std::size_t reserved = 0;
  // One counter for the whole store, so no two content changes get the same number, even on
  // different images.
  std::uint64_t generation = 0;
  int mutated = 0;

  // Fills every byte, alpha included, with the same value. The size is computed as size_t so that
  // large dimensions do not wrap at 32 bits.
  gi::Image& add(std::uint32_t id, std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0,
                 Format f = Format::rgba) {
    auto img = std::make_unique<gi::Image>();
    img->id = id;
    img->width = w;
    img->height = h;
    img->format = f;
    img->data = std::vector<std::uint8_t>(std::size_t{w} * h * gc::Transmission::formatBpp(f), fill);
    images.push_back(std::move(img));
    return *images.back();
  }

  const gi::Limits& imageLimits() const override { return limits; }
  std::size_t loadByteCap() const override { return load_cap; }
  // A non-zero id decides alone; the number counts only when id is 0. The search runs from the
  // newest image back, so among images sharing a number the latest wins. With both zero it would
  // match an image whose number is 0, so callers have to refuse that case first.
  gi::Image* imagePtrByIdOrNumber(std::uint32_t id, std::uint32_t number) override {
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
      if (id != 0 ? (*it)->id == id : (*it)->number == number) return it->get();
    }
    return nullptr;
  }
  // Needs image.data to hold the byte vector, since std::get throws otherwise. The format is
  // switched after the bytes are replaced, so the two agree when the content change is announced.
  // An image already in RGBA keeps its generation.
  kel::Result<void> convertImageToRgba(gi::Image& image) override {
    if (image.format == Format::rgba) return {};
    auto& bytes = std::get<std::vector<std::uint8_t>>(image.data);
    bytes = KEL_TRY(gp::rgbaFromFormat(image.format, bytes));
    image.format = Format::rgba;
    markMutated();
    markImageContentChanged(image);
    return {};
  }
  kel::Result<void> reserveAnimationBytes(std::uint32_t, std::size_t bytes) override {
    // Checked before adding, so a refused request leaves the total as it was.
    if (reserved + bytes > frame_budget) return kel::fail(kel::Error::OutOfMemory);
    reserved += bytes;
    return {};
  }
  void releaseAnimationBytes(std::size_t bytes) override { reserved -= bytes; }
  void markDirty() override {}
  void markMutated() override { ++mutated; }
  void markImageContentChanged(gi::Image& image) override { image.generation = ++generation; }
  gi::LoadingImage* loading() override { return load.get(); }
  // Moving out leaves load null, which ends the transfer as far as loading() can tell.
  std::unique_ptr<gi::LoadingImage> takeLoading() override { return std::move(load); }
  kel::Result<void> setLoading(std::unique_ptr<gi::LoadingImage> l) override {
    load = std::move(l);
    return {};
  }
};

// Silences the parser log for one scope. The sink is shared beyond the test, so the destructor
// puts the previous one back even when an ASSERT returns early.
struct Quiet {
  kel::terminal::parser_log::Sink old;
  Quiet() { old = kel::terminal::parser_log::setSink([](auto, auto, auto) {}); }
  ~Quiet() { kel::terminal::parser_log::setSink(old); }
};

// The defaults describe a 1x1 overwrite frame for image 1. Designated initializers must follow the
// order of declaration, so moving a field breaks the tests that name it.
struct Frame {
  std::uint32_t id = 1, number = 0, w = 1, h = 1, x = 0, y = 0, create = 0, edit = 0, bg = 0;
  std::int32_t gap = 0;
  bool more = false;
  gc::CompositionMode mode = gc::CompositionMode::overwrite;
  std::vector<std::uint8_t> data;
};

gc::Command frameCmd(const Frame& f) {
  gc::AnimationFrameLoading l;
  l.transmission.image_id = f.id;
  l.transmission.image_number = f.number;
  l.transmission.width = f.w;
  l.transmission.height = f.h;
  l.transmission.format = Format::rgba;
  l.transmission.more_chunks = f.more;
  l.x = f.x;
  l.y = f.y;
  l.create_frame = f.create;
  l.edit_frame = f.edit;
  l.gap_ms = f.gap;
  l.background = f.bg;
  l.composition_mode = f.mode;
  gc::Command c;
  c.control = l;
  // Empty data stands for a full payload of w * h * 4 bytes of 0xAB, so a test for short data has
  // to pass at least one byte.
  c.data = f.data.empty() ? std::vector<std::uint8_t>(std::size_t{f.w} * f.h * 4, 0xAB) : f.data;
  return c;
}

gc::Response send(FakeStorage& s, const Frame& f) {
  // The callback takes the place of the ordinary image transfer. Its odd message shows a test that
  // the command was handed on instead of being treated as a frame.
  return gx::transmitAnimationFrame(s, frameCmd(f), [](const gc::Command&) {
    return gc::Response{"transmit", 0, 0, 0, 0};
  });
}

std::vector<std::uint8_t> px(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  return {r, g, b, a};
}

}  // namespace
using namespace graphics_animation_test;

// Frame 1 is the image itself and animation->frames holds the rest, so frame n is frames[n - 2].
// The first frame sent is therefore answered as 2 while the vector has one entry.
TEST(GraphicsAnimation, FrameNumbering) {
  Quiet q;
  FakeStorage s;
  s.add(1, 2, 2);
  auto r = send(s, {.edit = 0});
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.frame, 2u);
  r = send(s, {.edit = 2});
  EXPECT_EQ(r.frame, 2u);
  EXPECT_EQ(s.images[0]->animation->frames.size(), 1u);
  // Frame 9 does not exist, so the edit appends a frame and the answer carries its real number, 3.
  r = send(s, {.edit = 9});
  EXPECT_EQ(r.frame, 3u);
  EXPECT_EQ(s.images[0]->animation->frameCount(), 3u);
  // Each added frame reserves the full 2x2 canvas, 16 bytes, although just one pixel was sent.
  // Editing frame 2 reserved nothing, so the total is 32.
  EXPECT_EQ(s.reserved, 2u * 2 * 2 * 4);

  EXPECT_EQ(send(s, {.id = 7}).message, "ENOENT: image not found");
  r = send(s, {.id = 0});
  EXPECT_EQ(r.message, "EINVAL: image ID or number required");
  EXPECT_TRUE(r.empty());  // logged, never sent
  EXPECT_EQ(send(s, {.w = 3, .h = 1}).message, "EINVAL: frame dimensions exceed image");
  // A 1x1 RGBA frame needs 4 bytes.
  EXPECT_EQ(send(s, {.data = {1, 2, 3}}).message, "ENODATA: insufficient data");
  EXPECT_EQ(send(s, {.create = 9}).message, "EINVAL: base frame not found");
  s.load_cap = 3;  // a frame's data is held to the storage's cap too
  EXPECT_EQ(send(s, {}).message, "EINVAL: invalid data");
  s.load_cap = gi::kMaxImageBytes;
  // With the budget set to what is already used, the next 16 bytes cannot fit.
  s.frame_budget = s.reserved;
  EXPECT_EQ(send(s, {}).message, "ENOSPC: animation frame storage full");
  EXPECT_EQ(s.reserved, s.frame_budget);
}

TEST(GraphicsAnimation, Gaps) {
  FakeStorage s;
  auto& img = s.add(1, 1, 1);
  // A gap of 0 on a new frame means the default of 40 ms, and a negative one is stored as 0.
  send(s, {.gap = 0});
  send(s, {.gap = -1});
  send(s, {.gap = 70});
  ASSERT_EQ(img.animation->frames.size(), 3u);
  EXPECT_EQ(img.animation->frames[0].gap_ms, 40u);
  EXPECT_EQ(img.animation->frames[1].gap_ms, 0u);
  EXPECT_EQ(img.animation->frames[2].gap_ms, 70u);
  send(s, {.edit = 4, .gap = 0});  // z=0 on an existing frame keeps its gap
  EXPECT_EQ(img.animation->frames[2].gap_ms, 70u);
  // Frame 1 has no entry in frames, so its gap is kept in root_gap_ms.
  send(s, {.edit = 1, .gap = 15});
  EXPECT_EQ(img.animation->root_gap_ms, 15u);
}

TEST(GraphicsAnimation, NewFrameBackground) {
  FakeStorage s;
  auto& img = s.add(1, 2, 1);
  // A 1x1 frame at x=1: pixel 0 shows the background.
  send(s, {.x = 1, .bg = 0, .data = px(1, 2, 3, 4)});
  // The background is read from the top byte down as red, green, blue, alpha: 0xFF0000FF gives
  // 255, 0, 0, 255.
  send(s, {.x = 1, .bg = 0xFF0000FF, .data = px(1, 2, 3, 4)});
  // Placed beyond the width: only background, still appended and answered.
  auto r = send(s, {.x = 5, .bg = 0xFF0000FF});
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(r.frame, 4u);
  // Refers to the vector, not to an element, so it may be used after the next send appends to it.
  const auto& f = img.animation->frames;
  EXPECT_EQ(f[0].data, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(f[1].data, (std::vector<std::uint8_t>{255, 0, 0, 255, 1, 2, 3, 4}));
  EXPECT_EQ(f[2].data, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
  // create_frame copies a frame as the background.
  send(s, {.create = 3, .data = px(9, 9, 9, 9)});
  // Frame 3 is f[1]. Its red first pixel is covered by the new one at x=0, and its second pixel is
  // carried over.
  EXPECT_EQ(f[3].data, (std::vector<std::uint8_t>{9, 9, 9, 9, 1, 2, 3, 4}));
}

TEST(GraphicsAnimation, EditingCurrentFrameChangesGeneration) {
  FakeStorage s;
  auto& img = s.add(1, 1, 1);
  send(s, {});
  // A planted time, so that the test can see whether an edit clears it.
  img.animation->frame_shown_at_ms = 5;
  const auto gen = img.generation;
  send(s, {.edit = 2});  // not the current frame
  EXPECT_EQ(img.generation, gen);
  EXPECT_TRUE(img.animation->frame_shown_at_ms);
  // The current frame is still the first, so this edit writes the image's own bytes. The display
  // has to notice the change, hence the new generation and the cleared time.
  send(s, {.edit = 1, .data = px(7, 7, 7, 7)});  // the current frame
  EXPECT_NE(img.generation, gen);
  EXPECT_FALSE(img.animation->frame_shown_at_ms);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(img.data), px(7, 7, 7, 7));
}

TEST(GraphicsAnimation, ChunkedFrameAndReplacedImage) {
  FakeStorage s;
  auto& img = s.add(1, 2, 1);
  // A 2x1 RGBA frame takes 8 bytes, so each chunk carries one pixel.
  std::vector<std::uint8_t> half(4, 1);
  auto r = send(s, {.w = 2, .more = true, .data = half});
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(s.load);
  // A continuation needs no id: the pending load knows its image, and the answer names image 1.
  r = send(s, {.id = 0, .w = 2, .data = half});
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.frame, 2u);
  EXPECT_FALSE(s.load);
  EXPECT_EQ(img.animation->frames[0].data, std::vector<std::uint8_t>(8, 1));

  // The image's visible content changes between chunks: the load fails.
  send(s, {.w = 2, .more = true, .data = half});
  // Gives the image a new generation between the chunks. The load then no longer matches, and the
  // answer is ENOENT although the image is still in the store.
  s.markImageContentChanged(img);
  r = send(s, {.w = 2, .data = half});
  EXPECT_EQ(r.message, "ENOENT: image not found");

  // A plain image load in progress takes frame commands as its chunks.
  s.load = std::make_unique<gi::LoadingImage>();
  // The pending load was not begun by a frame command, so the frame goes to the transmit callback.
  EXPECT_EQ(send(s, {}).message, "transmit");
}

TEST(GraphicsAnimation, RgbImageIsConvertedBeforeFrames) {
  FakeStorage s;
  auto& img = s.add(1, 1, 1, 5, Format::rgb);
  EXPECT_EQ(send(s, {}).message, "OK");
  EXPECT_EQ(img.format, Format::rgba);
  // Frames are composed in RGBA, so the three-byte pixel gains an opaque alpha before the first
  // frame is added.
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(img.data), px(5, 5, 5, 255));
}

TEST(GraphicsAnimation, Control) {
  using AA = gc::AnimationControl::AnimationAction;
  using State = kel::terminal::kitty::graphics_animation::Animation::State;
  FakeStorage s;
  auto& img = s.add(1, 1, 1);
  send(s, {});
  auto& a = *img.animation;
  // Planted values: run has to clear the time and set the loop count back to 0, so that playback
  // starts afresh.
  a.frame_shown_at_ms = 3;
  a.current_loop = 4;
  auto r = gx::controlAnimation(s, {.image_id = 1, .action = AA::run});
  EXPECT_TRUE(r.empty());  // never answered
  EXPECT_EQ(a.state, State::running);
  EXPECT_FALSE(a.frame_shown_at_ms);
  EXPECT_EQ(a.current_loop, 0u);

  // The stored limit is one less than the value sent, so 1 becomes 0.
  gx::controlAnimation(s, {.image_id = 1, .loops = 1});
  EXPECT_EQ(a.max_loops, 0u);
  gx::controlAnimation(s, {.image_id = 1, .frame = 2, .gap_ms = -3});
  EXPECT_EQ(a.frames[0].gap_ms, 0u);
  const auto gen = img.generation;
  // Frame numbers start at 1 and current_index at 0, so frame 2 is index 1. Another frame becomes
  // visible, so the generation must change too.
  gx::controlAnimation(s, {.image_id = 1, .current_frame = 2});
  EXPECT_EQ(a.current_index, 1u);
  EXPECT_NE(img.generation, gen);
  // Out-of-range values are skipped.
  gx::controlAnimation(s, {.image_id = 1, .frame = 9, .gap_ms = 5, .current_frame = 9});
  EXPECT_EQ(a.current_index, 1u);

  EXPECT_EQ(gx::controlAnimation(s, {.image_id = 3}).message, "ENOENT: image not found");
  // Both id and number are 0 here, which is refused before any lookup.
  EXPECT_EQ(gx::controlAnimation(s, {}).message, "EINVAL: image ID or number required");
  // An image gets its animation on the first control command.
  auto& plain = s.add(2, 1, 1);
  gx::controlAnimation(s, {.image_id = 2});
  EXPECT_TRUE(plain.animation);
}

TEST(GraphicsAnimation, Composition) {
  FakeStorage s;
  auto& img = s.add(1, 4, 2);
  auto& own = std::get<std::vector<std::uint8_t>>(img.data);
  // Each byte holds its own offset, so a copied byte shows where it came from. A row is 16 bytes.
  for (std::size_t i = 0; i < own.size(); ++i) own[i] = static_cast<std::uint8_t>(i);
  send(s, {.w = 1, .h = 1, .bg = 0});  // frame 2, transparent
  using M = gc::CompositionMode;

  // w=0, h=0 copies the whole frame.
  auto r = gx::composeAnimation(
      s, {.image_id = 1, .dest_frame = 2, .source_frame = 1, .composition_mode = M::overwrite});
  EXPECT_EQ(r.message, "OK");
  EXPECT_EQ(img.animation->frames[0].data, own);

  struct Case {
    gc::AnimationFrameComposition c;
    std::string_view want;
  };
  const std::uint32_t big = 4294967295u;
  // x and y place the destination, left_edge and top_edge the source. A width of 0 means the full
  // 4 columns, so x=1 would end at column 5. In the overlap case columns 0-1 and 1-2 share column
  // 1, while the last case has 0-1 and 2-3, which merely touch. The cases share one store; the
  // refused ones must leave frame 1 alone for the checks that follow.
  const Case cases[] = {
      {{.image_id = 9, .dest_frame = 2, .source_frame = 1}, "ENOENT: image not found"},
      {{.image_id = 1, .dest_frame = 2, .source_frame = 5}, "ENOENT: source frame not found"},
      {{.image_id = 1, .dest_frame = 0, .source_frame = 1}, "ENOENT: destination frame not found"},
      {{.image_id = 1, .dest_frame = 2, .source_frame = 1, .x = 1}, "EINVAL: destination rectangle out of bounds"},
      // Near 2^32 a 32-bit sum would wrap below the width and pass.
      {{.image_id = 1, .dest_frame = 2, .source_frame = 1, .x = big, .width = 2}, "EINVAL: destination rectangle out of bounds"},
      {{.image_id = 1, .dest_frame = 2, .source_frame = 1, .y = big, .height = 2}, "EINVAL: destination rectangle out of bounds"},
      {{.image_id = 1, .dest_frame = 2, .source_frame = 1, .width = 2, .left_edge = big}, "EINVAL: source rectangle out of bounds"},
      {{.image_id = 1, .dest_frame = 2, .source_frame = 1, .height = 1, .top_edge = big}, "EINVAL: source rectangle out of bounds"},
      {{.image_id = 1, .dest_frame = 1, .source_frame = 1, .x = 1, .width = 2, .height = 2}, "EINVAL: source and destination rectangles overlap"},
      {{.image_id = 1, .dest_frame = 1, .source_frame = 1, .x = 2, .width = 2, .height = 2, .composition_mode = M::overwrite}, "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(gx::composeAnimation(s, c.c).message, c.want);
  // The non-overlapping copy moved columns 0-1 onto 2-3 in frame 1.
  EXPECT_EQ(own[8], 0);
  EXPECT_EQ(own[12], 4);
  // Byte 24 is row 1, column 2 (16 + 8), filled from row 1, column 0 at byte 16.
  EXPECT_EQ(own[24], 16);
}

TEST(GraphicsPixel, BlendAndOverwrite) {
  auto dst = px(0, 0, 255, 255);
  gp::composeRow(dst, px(255, 0, 0, 128), gc::CompositionMode::alpha_blend);
  // Source over: a = 1, colour = src * 0.502 + dst * 0.498.
  const double sa = 128 / 255.0;
  // By the formula red is 128 and blue 127; the tolerance of 1 leaves room for rounding.
  EXPECT_NEAR(dst[0], 255 * sa, 1.0);
  EXPECT_NEAR(dst[1], 0, 1.0);
  EXPECT_NEAR(dst[2], 255 * (1 - sa), 1.0);
  EXPECT_EQ(dst[3], 255);

  // Half over transparent keeps the source colour, alpha stays the source's.
  dst = px(0, 0, 0, 0);
  // The blended colour is divided by the resulting alpha. Left multiplied, red would come out near
  // 5 instead of 10.
  gp::composeRow(dst, px(10, 20, 30, 128), gc::CompositionMode::alpha_blend);
  EXPECT_NEAR(dst[0], 10, 1.0);
  EXPECT_NEAR(dst[2], 30, 1.0);
  EXPECT_EQ(dst[3], 128);

  dst = px(0, 0, 255, 255);
  gp::composeRow(dst, px(255, 0, 0, 128), gc::CompositionMode::overwrite);
  // Overwrite replaces alpha as well, so the opaque pixel becomes half transparent.
  EXPECT_EQ(dst, px(255, 0, 0, 128));
}

TEST(GraphicsPixel, ComposeRectClipsAtEveryEdge) {
  // Placements near 2^32 and past the edges never write outside the buffer
  // (run under AddressSanitizer).
  std::vector<std::uint8_t> dst(3 * 2 * 4, 0);
  // Every source byte is 0xEE and the target is cleared to 0, so counting 0xEE gives the number of
  // bytes written.
  std::vector<std::uint8_t> src(2 * 2 * 4, 0xEE);
  const std::uint32_t xs[] = {0, 1, 2, 3, 4294967295u, 4294967294u};
  for (std::uint32_t x : xs) {
    for (std::uint32_t y : xs) {
      std::fill(dst.begin(), dst.end(), 0);
      gp::composeRect(dst, 3, 2, src, 2, 2, x, y, gc::CompositionMode::overwrite);
      std::size_t written = std::count(dst.begin(), dst.end(), 0xEE);
      // The subtraction runs only when x is inside the width; otherwise the unsigned result would
      // wrap. At x=2, y=1 one column and one row remain, so 4 bytes are written.
      const std::size_t cols = x < 3 ? std::min<std::size_t>(2, 3 - x) : 0;
      const std::size_t rows = y < 2 ? std::min<std::size_t>(2, 2 - y) : 0;
      EXPECT_EQ(written, cols * rows * 4) << x << "," << y;
    }
  }
  // A canvas copy whose rectangle does not fit is skipped, not clipped into
  // neighbouring memory.
  gp::composeCanvasRect(dst, src, 3, 2, 2, 4294967295u, 0, 0, 0, gc::CompositionMode::overwrite);
  // Source and destination are the same buffer here, as when a frame is composed onto itself.
  gp::composeCanvasRect(dst, dst, 3, 2, 1, 0, 4294967295u, 0, 0, gc::CompositionMode::overwrite);
}
