/*
 * Writes and checks the fixed ten-byte prefix that identifies a snapshot stream and its format
 * version.
 */
#include "terminal/snapshot/envelope.h"

#include <algorithm>

namespace kel::terminal::snapshot::envelope {

Result<void> encode(io::ByteWriter& out) {
  std::array<std::uint8_t, kLen> b;
  std::copy(kMagic.begin(), kMagic.end(), b.begin());
  // Fills bytes 8 and 9, completing the array that was left uninitialised above.
  io::putInt(b.data() + kMagic.size(), kVersion);
  return out.write(b);
}

Result<void> decode(io::ByteReader& in) {
  std::array<std::uint8_t, 8> magic;
  KEL_TRY_VOID(io::readExact(in, magic));
  // Checked before the version is read, so nine bytes of foreign input give InvalidMagic rather
  // than EndOfStream.
  if (!std::equal(magic.begin(), magic.end(), kMagic.begin())) return fail(Error::InvalidMagic);
  const auto version = KEL_TRY(io::readInt<std::uint16_t>(in));
  if (version != kVersion) return fail(Error::UnsupportedVersion);
  return {};
}

}  // namespace kel::terminal::snapshot::envelope
