/*
 * Checks and generates the 32-character lower-case hexadecimal text behind the typed ids.
 */
#include "app/presentation_id.h"

#include "base/hex.h"
#include "base/io_ctx.h"

namespace kel::presentation_id {

bool wellFormed(std::string_view text) {
  return text.size() == kLength && hex::isLowerHex(text);
}

std::array<char, kLength> randomText() {
  std::array<unsigned char, kLength / 2> bytes{};
  io_ctx::randomBytes(bytes.data(), bytes.size());
  std::array<char, kLength> out{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0x3A becomes "3a" at positions 2i and 2i + 1.
    out[2 * i] = hex::kLowerDigits[bytes[i] >> 4];
    out[2 * i + 1] = hex::kLowerDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace kel::presentation_id
