/*
 * Builds a kitty graphics image from a transmit command and gives access to the pixels of its
 * frames. init checks the command and copies its parameters into a loader, addData appends payload
 * bytes under a size cap, and complete inflates them if needed, checks their length against the
 * dimensions and moves them into the finished Image. Until complete succeeds, the bytes stay in
 * the loader's own buffer. The frame accessors return views into memory the image owns, with frame
 * 1 as the root.
 */
#include "terminal/kitty/graphics_image.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "terminal/parser_log.h"

namespace kel::terminal::kitty::graphics_image {
namespace {

constexpr std::string_view kLogScope = "kitty_gfx";
constexpr std::string_view kZlibScope = "wuffs_zlib";
constexpr std::string_view kDefaultScope = "libkel";

bool mediumAllowed(Transmission::Medium m, const Limits& limits) {
  switch (m) {
    case Transmission::Medium::direct: return true;
    case Transmission::Medium::file: return limits.file;
    case Transmission::Medium::temporary_file: return limits.temporary_file.enabled;
    case Transmission::Medium::shared_memory: return limits.shared_memory;
  }
  return false;
}

}  // namespace

// Shares the lookup with frameDataMut; the cast is harmless because nothing is written and the
// result is narrowed to const bytes. The span points into the image's own vector, so it must not
// outlive a change to those pixels.
std::optional<std::span<const std::uint8_t>> Image::frameData(std::uint32_t frame) const {
  auto m = const_cast<Image*>(this)->frameDataMut(frame);
  if (!m) return std::nullopt;
  return std::span<const std::uint8_t>(*m);
}

std::optional<std::span<std::uint8_t>> Image::frameDataMut(std::uint32_t frame) {
  if (frame == 0) return std::nullopt;
  if (frame == 1) {
    // The root's pixels may be held as another alternative of the variant; there are no bytes to
    // view then, so the caller gets nothing.
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&data);
    if (bytes == nullptr) return std::nullopt;
    return std::span<std::uint8_t>(*bytes);
  }
  if (!animation) return std::nullopt;
  // Frame 2 is frames[0], so frame 5 reads index 3 and needs at least four stored frames. Frames 0
  // and 1 have returned above, so the subtraction can't wrap.
  const std::uint64_t idx = std::uint64_t{frame} - 2;
  if (idx >= animation->frames.size()) return std::nullopt;
  auto& f = animation->frames[idx];
  if (f.isPending()) return std::nullopt;
  return std::span<std::uint8_t>(f.data);
}

Result<LoadingImage> LoadingImage::init(const graphics_command::Command& cmd, const Limits& limits) {
  const Transmission* t = cmd.transmission();
  if (t == nullptr) return fail(Error::InvalidData);
  if (t->format_unknown) return fail(Error::UnsupportedFormat);

  LoadingImage li;
  li.image.id = t->image_id;
  li.image.number = t->image_number;
  li.image.width = t->width;
  li.image.height = t->height;
  li.image.format = t->format;
  li.image.compression = t->compression;
  li.image.metadata = t->usage & Image::kUsageFlag;
  if (cmd.action() == graphics_command::Action::transmit_and_display) li.display = *cmd.display();
  li.quiet = cmd.quiet;
  li.response = {"OK", t->image_id, t->image_number, t->placement_id, 0};
  if (limits.temporary_file.enabled) li.temporary_directory = limits.temporary_file.directory;

  if (t->medium == Transmission::Medium::direct) {
    KEL_TRY_VOID(li.addData(cmd.data));
    return li;
  }
  if (t->format == Transmission::Format::png) return fail(Error::UnsupportedMedium);
  if (!mediumAllowed(t->medium, limits)) return fail(Error::UnsupportedMedium);
  // For the media other than direct the payload is a name. One with a zero byte inside is reported
  // as InvalidData, any other as UnsupportedMedium.
  if (std::memchr(cmd.data.data(), 0, cmd.data.size()) != nullptr) {
    parser_log::warn(kLogScope, "invalid image path: BadPathName");
    return fail(Error::InvalidData);
  }
  // No terminal of this system enables the file, temporary-file or shared
  // memory media; this engine carries no reader for them.
  return fail(Error::UnsupportedMedium);
}

Result<void> LoadingImage::addData(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Compares against the room left instead of adding the sizes, so no sum can overflow; the min
  // keeps the subtraction from wrapping. With 10 bytes of room, 10 more are taken and 11 are
  // refused with the buffer unchanged.
  if (bytes.size() > kMaxImageBytes - std::min(data.size(), kMaxImageBytes)) {
    parser_log::warn(kLogScope, "image data too large max_size={}", kMaxImageBytes);
    return fail(Error::InvalidData);
  }
  try {
    data.insert(data.end(), bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return {};
}

// Inflates one complete zlib stream into a buffer that doubles whenever it fills, up to
// kMaxImageBytes. The hint only sets the first size; a wrong one costs time or memory but doesn't
// change the result.
Result<std::vector<std::uint8_t>> inflateZlib(std::span<const std::uint8_t> input,
                                              std::size_t size_hint) {
  std::size_t cap = size_hint != 0 ? size_hint : input.size() * 2;
  // At least 1, because doubling a size of zero would never make room.
  cap = std::clamp<std::size_t>(cap, 1, kMaxImageBytes);
  std::vector<std::uint8_t> out;
  try {
    out.resize(cap);
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail(Error::OutOfMemory);
  // Frees zlib's state on every return from here on, the error returns included.
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};

  std::size_t in_off = 0;
  std::size_t out_off = 0;
  for (;;) {
    // zlib counts in 32 bits; feed at most UINT_MAX bytes a step.
    const std::size_t in_step = std::min<std::size_t>(input.size() - in_off, UINT_MAX);
    const std::size_t out_step = std::min<std::size_t>(out.size() - out_off, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(input.data() + in_off);
    zs.avail_in = static_cast<uInt>(in_step);
    zs.next_out = out.data() + out_off;
    zs.avail_out = static_cast<uInt>(out_step);
    int rc = inflate(&zs, Z_NO_FLUSH);
    // zlib leaves the unread count in avail_in and the unfilled count in avail_out, so the
    // differences are what this step used.
    in_off += in_step - zs.avail_in;
    out_off += out_step - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) return fail(Error::OutOfMemory);
    // Z_BUF_ERROR isn't fatal: zlib could make no progress with the buffers it had. Room left in
    // the output means that input is the side to look at; a full output means the buffer must
    // grow.
    if (rc == Z_OK || rc == Z_BUF_ERROR) {
      if (out_off < out.size()) {
        if (in_off < input.size()) continue;
        // Input ran out before the stream ended.
        parser_log::warn(kZlibScope, "decode err=#zlib: truncated input");
        return fail(Error::DecompressionFailed);
      }
      if (out.size() >= kMaxImageBytes) return fail(Error::DecompressionFailed);
      try {
        // A first size of 100 for 350 bytes of output grows to 200 and 400, cap permitting, and is
        // cut to 350 at the end. Growing may move the buffer, which is why next_out is worked out
        // anew from out_off each round.
        out.resize(std::min(out.size() * 2, kMaxImageBytes));
      } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
      }
      continue;
    }
    // Also reached when the stream asks for a preset dictionary. zlib doesn't set msg for every
    // error, hence the fallback text.
    parser_log::warn(kZlibScope, "decode err={}", zs.msg != nullptr ? zs.msg : "#zlib: error");
    return fail(Error::DecompressionFailed);
  }
  // Bytes after the end of the stream are refused.
  if (in_off != input.size()) return fail(Error::DecompressionFailed);
  out.resize(out_off);
  out.shrink_to_fit();
  return out;
}

Result<Image> LoadingImage::complete() {
  const std::uint32_t bpp = Transmission::formatBpp(image.format);
  if (image.compression == Transmission::Compression::zlib_deflate) {
    std::size_t hint = 0;
    // Only dimensions in range make a hint: 10 x 20 at 4 bytes per pixel gives 800. For PNG the
    // dimensions say nothing about the length of the file's bytes.
    if (image.format != Transmission::Format::png && image.width >= 1 &&
        image.width <= kMaxDimension && image.height >= 1 && image.height <= kMaxDimension) {
      hint = std::size_t{image.width} * image.height * bpp;
    }
    data = KEL_TRY(inflateZlib(data, hint));
    image.compression = Transmission::Compression::none;
  }
  // Checked after inflating, so a PNG in a damaged zlib stream reports DecompressionFailed
  // instead.
  if (image.format == Transmission::Format::png) return fail(Error::UnsupportedFormat);
  if (image.width == 0 || image.height == 0) return fail(Error::DimensionsRequired);
  if (image.width > kMaxDimension || image.height > kMaxDimension) {
    return fail(Error::DimensionsTooLarge);
  }
  const std::size_t expected = std::size_t{image.width} * image.height * bpp;
  // Frames tolerate surplus bytes, images don't. At 2 x 2 with 4 bytes per pixel, 16 are expected:
  // 20 bytes are cut to 16 for a frame but refused for an image, and 12 are refused for both, with
  // different errors.
  if (frame) {
    if (data.size() < expected) {
      parser_log::warn(kDefaultScope,
                       "insufficient frame data image id={} expected_len={} actual_len={}", image.id,
                       expected, data.size());
      return fail(Error::InsufficientData);
    }
    data.resize(expected);
  } else if (data.size() != expected) {
    parser_log::warn(kDefaultScope,
                     "unexpected length image id={} width={} height={} bpp={} expected_len={} "
                     "actual_len={}",
                     image.id, image.width, image.height, bpp, expected, data.size());
    return fail(Error::InvalidData);
  }
  Image done = std::move(image);
  done.data = std::move(data);
  // A moved-from image has unspecified contents, so the loader is put back to a defined empty
  // state.
  image = Image{};
  data.clear();
  return done;
}

}  // namespace kel::terminal::kitty::graphics_image
