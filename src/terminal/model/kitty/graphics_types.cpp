/*
 * Encodes a reply as an escape sequence, gives raw formats their pixel width and finds a frame's
 * pixels in a stored image.
 */
#include "terminal/model/kitty/graphics_types.h"

#include <fmt/format.h>

namespace kel::terminal::kitty::graphics_command {

std::uint32_t Transmission::formatBpp(Format f) {
  switch (f) {
    case Format::rgb: return 3;
    case Format::rgba: return 4;
    case Format::gray_alpha: return 2;
    case Format::gray: return 1;
    case Format::png: return 0;
  }
  return 0;
}

void Response::encode(std::string& out) const {
  // A placement id or frame number alone still counts as empty and sends nothing.
  if (empty()) return;
  out += "\033_G";
  bool first = true;
  auto item = [&](std::string_view key, std::uint32_t v) {
    // Zero means unset, so its key is left out: id 5 with frame 2 gives "i=5,r=2".
    if (v == 0) return;
    if (!first) out += ',';
    first = false;
    out += key;
    out += fmt::format_int(v).str();
  };
  item("i=", id);
  item("I=", image_number);
  item("p=", placement_id);
  item("r=", frame);
  out += ';';
  out += message;
  out += "\033\\";
}

}  // namespace kel::terminal::kitty::graphics_command

namespace kel::terminal::kitty::graphics_image {

std::optional<std::span<const std::uint8_t>> Image::frameData(std::uint32_t frame) const {
  // The cast is sound because the mutable lookup changes nothing itself.
  auto m = const_cast<Image*>(this)->frameDataMut(frame);
  if (!m) return std::nullopt;
  return std::span<const std::uint8_t>(*m);
}

std::optional<std::span<std::uint8_t>> Image::frameDataMut(std::uint32_t frame) {
  if (frame == 0) return std::nullopt;
  if (frame == 1) {
    auto* bytes = std::get_if<std::vector<std::uint8_t>>(&data);
    if (bytes == nullptr) return std::nullopt;
    // The span borrows the vector's bytes, so resizing or replacing the data invalidates it.
    return std::span<std::uint8_t>(*bytes);
  }
  if (!animation) return std::nullopt;
  // Frames 0 and 1 have returned by now, so this cannot wrap.
  const std::uint64_t idx = std::uint64_t{frame} - 2;
  if (idx >= animation->frames.size()) return std::nullopt;
  auto& f = animation->frames[idx];
  if (f.isPending()) return std::nullopt;
  return std::span<std::uint8_t>(f.data);
}

}  // namespace kel::terminal::kitty::graphics_image
