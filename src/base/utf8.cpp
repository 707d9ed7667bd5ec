/*
 * Decodes one character or validates a whole text, leaving the verdict on multi-byte sequences to
 * sequenceAt.
 */
#include "base/utf8.h"

namespace kel::utf8 {

std::optional<Decoded> decodeAt(std::string_view s, std::size_t i) {
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) return Decoded{c0, 1};
  const std::size_t n = sequenceAt(s, i);
  if (n == 0) return std::nullopt;
  // The lead byte keeps its payload bits and each continuation adds six: C3 A9 gives 3 << 6 | 0x29
  // = 0xE9.
  std::uint32_t cp = c0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Decoded{cp, n};
}

bool isValid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, the common case, skip the decode.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kel::utf8
