/*
 * Turns raw pixel data into 8-bit RGBA and combines RGBA buffers row by row. The two rectangle
 * functions only work out byte offsets and row lengths, then hand each row to composeRow, which
 * either copies it or blends it pixel by pixel. Nothing is kept between calls, and conversion
 * alone allocates a buffer. Rows that do not fit their buffer end the work quietly, with the rows
 * already composed left in place.
 */
#include "terminal/model/kitty/graphics_pixel.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/out_of_memory.h"


namespace kel::terminal::kitty::graphics_pixel {
namespace {

// One non-premultiplied source-over step in 16-bit precision.
void blendPixel(std::uint8_t* d, const std::uint8_t* s) {
  // Multiplying by 0x101 widens a byte so that 255 becomes exactly 0xFFFF, and a later shift by 8
  // gives the same byte back. White at alpha 128 over opaque black has sa 32896, ia 32639 and oa
  // 65535, so each color comes out as 32896 >> 8 = 128.
  const std::uint32_t sa = s[3] * 0x101u;
  const std::uint32_t da = d[3] * 0x101u;
  const std::uint32_t ia = 0xFFFFu - sa;
  const std::uint32_t oa = sa + da * ia / 0xFFFFu;
  // Zero only when both pixels are fully transparent. Leaving here keeps the division by oa below
  // from dividing by zero.
  if (oa == 0) {
    std::memset(d, 0, 4);
    return;
  }
  for (int c = 0; c < 3; ++c) {
    const std::uint64_t sc = s[c] * 0x101u;
    const std::uint64_t dc = d[c] * 0x101u;
    // Premultiply both, blend, divide by the result's alpha.
    const std::uint64_t premul = sc * sa / 0xFFFFu + (dc * da / 0xFFFFu) * ia / 0xFFFFu;
    std::uint64_t v = premul * 0xFFFFu / oa;
    if (v > 0xFFFF) v = 0xFFFF;
    d[c] = static_cast<std::uint8_t>(v >> 8);
  }
  d[3] = static_cast<std::uint8_t>(oa >> 8);
}

}  // namespace

Result<std::vector<std::uint8_t>> rgbaFromFormat(Transmission::Format format,
                                                 std::span<const std::uint8_t> data) {
  const std::uint32_t bpp = Transmission::formatBpp(format);
  // A zero size must be refused before it is used as the divisor below.
  if (bpp == 0) return fail(Error::UnsupportedFormat);
  // Integer division drops a trailing partial pixel: at 3 bytes per pixel, 7 input bytes give 2
  // pixels and 8 output bytes.
  const std::size_t pixels = data.size() / bpp;
  std::vector<std::uint8_t> out;
  if (!out_of_memory::attempt([&] {
    out.resize(pixels * 4);
  })) {
    return fail(Error::OutOfMemory);
  }
  const std::uint8_t* s = data.data();
  std::uint8_t* o = out.data();
  switch (format) {
    case Transmission::Format::rgba: std::memcpy(o, s, pixels * 4); break;
    case Transmission::Format::rgb:
      for (std::size_t i = 0; i < pixels; ++i, s += 3, o += 4) {
        o[0] = s[0], o[1] = s[1], o[2] = s[2], o[3] = 255;
      }
      break;
    case Transmission::Format::gray:
      for (std::size_t i = 0; i < pixels; ++i, s += 1, o += 4) {
        o[0] = o[1] = o[2] = s[0], o[3] = 255;
      }
      break;
    case Transmission::Format::gray_alpha:
      for (std::size_t i = 0; i < pixels; ++i, s += 2, o += 4) {
        o[0] = o[1] = o[2] = s[0], o[3] = s[1];
      }
      break;
    // PNG is a compressed container without a fixed size per pixel, so it cannot be expanded by
    // these loops.
    case Transmission::Format::png: return fail(Error::UnsupportedFormat);
  }
  return out;
}

void fillBackground(std::span<std::uint8_t> canvas, std::uint32_t bg) {
  if (bg == 0) {
    std::fill(canvas.begin(), canvas.end(), std::uint8_t{0});
    return;
  }
  // The highest byte is red and the lowest is alpha: 0x11223344 is stored as 11 22 33 44 whatever
  // the byte order of the machine.
  const std::uint8_t px[4] = {static_cast<std::uint8_t>(bg >> 24), static_cast<std::uint8_t>(bg >> 16),
                              static_cast<std::uint8_t>(bg >> 8), static_cast<std::uint8_t>(bg)};
  // Testing i + 4 keeps the copy inside the canvas; one to three leftover bytes stay as they were.
  for (std::size_t i = 0; i + 4 <= canvas.size(); i += 4) std::memcpy(&canvas[i], px, 4);
}

void composeRow(std::span<std::uint8_t> dst_row, std::span<const std::uint8_t> src_row,
                CompositionMode mode) {
  // Takes the shorter row and rounds down to whole pixels, so rows of 10 and 12 bytes process 8.
  const std::size_t n = std::min(dst_row.size(), src_row.size()) / 4 * 4;
  if (mode == CompositionMode::overwrite) {
    // memmove, because both rows may lie in the same canvas and overlap.
    std::memmove(dst_row.data(), src_row.data(), n);
    return;
  }
  for (std::size_t i = 0; i < n; i += 4) blendPixel(&dst_row[i], &src_row[i]);
}

void composeRect(std::span<std::uint8_t> dst, std::uint32_t dst_width, std::uint32_t dst_height,
                 std::span<const std::uint8_t> src, std::uint32_t src_width,
                 std::uint32_t src_height, std::uint32_t x, std::uint32_t y, CompositionMode mode) {
  if (x >= dst_width || y >= dst_height) return;
  // The check above guarantees x < dst_width, so the subtraction cannot wrap. A source 30 wide at
  // x 90 of a destination 100 wide keeps 10 columns.
  const std::uint64_t cols = std::min<std::uint64_t>(src_width, std::uint64_t{dst_width} - x);
  const std::uint64_t rows = std::min<std::uint64_t>(src_height, std::uint64_t{dst_height} - y);
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Steps by the full source width even when fewer columns are copied, as clipping shortens a
    // row but not the stride.
    const std::uint64_t s_off = r * src_width * 4;
    const std::uint64_t d_off = ((y + r) * std::uint64_t{dst_width} + x) * 4;
    const std::uint64_t len = cols * 4;
    // Offsets only grow with r, so once one row does not fit no later row would either.
    if (s_off + len > src.size() || d_off + len > dst.size()) return;
    composeRow(dst.subspan(d_off, len), src.subspan(s_off, len), mode);
  }
}

void composeCanvasRect(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                       std::uint32_t canvas_width, std::uint32_t width, std::uint32_t height,
                       std::uint32_t src_x, std::uint32_t src_y, std::uint32_t dst_x,
                       std::uint32_t dst_y, CompositionMode mode) {
  const std::uint64_t w = canvas_width;
  const std::uint64_t len = std::uint64_t{width} * 4;
  // A rectangle crossing the right edge is refused whole, not clipped, since its bytes would
  // continue into the start of the next canvas row.
  if (std::uint64_t{src_x} + width > w || std::uint64_t{dst_x} + width > w) return;
  for (std::uint64_t r = 0; r < height; ++r) {
    const std::uint64_t s_off = ((src_y + r) * w + src_x) * 4;
    const std::uint64_t d_off = ((dst_y + r) * w + dst_x) * 4;
    if (s_off + len > src.size() || d_off + len > dst.size()) return;
    composeRow(dst.subspan(d_off, len), src.subspan(s_off, len), mode);
  }
}

}  // namespace kel::terminal::kitty::graphics_pixel
