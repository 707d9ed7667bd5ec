// The LZ4 block format (no frame, no checksum) for compressed history pages.
// A block is a run of records: a token (high nibble literal length, low
// nibble match length − 4, 15 continued by extension bytes until one below
// 255), the literals, then a 2-byte little-endian match offset and the match
// length's extension bytes; the last record carries literals only. Blocks
// never leave the process. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace kel::terminal::compress::lz4 {

inline constexpr std::size_t max_input_size = 0x7E000000;
inline constexpr std::uint32_t hash_multiplier = 2654435761u;

// The block length, or nothing when the block does not fit `dst`.
std::optional<std::size_t> compress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);

// Decodes a block into exactly dst.size() bytes. Errors: TruncatedInput,
// InvalidOffset, OutputTooSmall, OutputSizeMismatch.
Result<std::size_t> decompress(std::span<const std::uint8_t> src, std::span<std::uint8_t> dst);

}  // namespace kel::terminal::compress::lz4
