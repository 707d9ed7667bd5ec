// The stream envelope: written once before the first record of a stream that
// begins with a terminal record.
//
//   offset  width    field
//   0       8 bytes  magic    the ASCII bytes "DIDIRODU"
//   8       u16      version  1 (little-endian)
//
// A reader refuses another magic (InvalidMagic) or version
// (UnsupportedVersion); input that ends inside the envelope is EndOfStream.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "terminal/snapshot/io.h"

namespace kel::terminal::snapshot::envelope {

inline constexpr std::string_view kMagic = "DIDIRODU";
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kLen = 10;

Result<void> encode(io::ByteWriter& out);
Result<void> decode(io::ByteReader& in);

}  // namespace kel::terminal::snapshot::envelope
