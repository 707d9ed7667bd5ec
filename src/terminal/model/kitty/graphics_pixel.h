// Pixel operations of kitty graphics: converting transmitted raw formats to
// 8-bit RGBA and composing RGBA frames (overwrite, or non-premultiplied
// Porter-Duff "source over"). Pure functions over caller-owned buffers, any
// thread. Every offset is computed in 64 bits and every rectangle is clipped
// against the buffers it touches, so coordinates near 2^32 cannot wrap a check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "terminal/model/kitty/graphics_types.h"

namespace kel::terminal::kitty::graphics_pixel {

using graphics_command::CompositionMode;
using graphics_command::Transmission;

// New RGBA bytes from pixels of any raw format (rgb, rgba, gray, gray_alpha);
// opaque sources get alpha 255, gray is repeated into red, green and blue.
Result<std::vector<std::uint8_t>> rgbaFromFormat(Transmission::Format format,
                                                 std::span<const std::uint8_t> data);

// bg 0 clears to transparent black; otherwise every pixel is 0xRRGGBBAA.
void fillBackground(std::span<std::uint8_t> canvas, std::uint32_t bg);

// Composes one row of pixels (equal lengths, multiples of 4 bytes).
void composeRow(std::span<std::uint8_t> dst_row, std::span<const std::uint8_t> src_row,
                CompositionMode mode);

// Places the whole source at (x, y) of the destination, clipped to it.
void composeRect(std::span<std::uint8_t> dst, std::uint32_t dst_width, std::uint32_t dst_height,
                 std::span<const std::uint8_t> src, std::uint32_t src_width,
                 std::uint32_t src_height, std::uint32_t x, std::uint32_t y, CompositionMode mode);

// Copies a width x height rectangle from (src_x, src_y) of `src` to (dst_x,
// dst_y) of `dst`, both canvases `canvas_width` pixels wide. The caller has
// checked the rectangles; rows outside either buffer are skipped regardless.
void composeCanvasRect(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src,
                       std::uint32_t canvas_width, std::uint32_t width, std::uint32_t height,
                       std::uint32_t src_x, std::uint32_t src_y, std::uint32_t dst_x,
                       std::uint32_t dst_y, CompositionMode mode);

}  // namespace kel::terminal::kitty::graphics_pixel
