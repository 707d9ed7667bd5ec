// A reversible, in-place reordering of a buffer of 64-bit words that makes
// pages of cells compress far better with LZ4: each block of up to 4,096
// words is rotated right by a given number of bits and then stored as eight
// byte planes (every word's byte 0, then every word's byte 1, ...). A byte
// that is the same across neighbouring words (the zero style of plain text,
// the wide bits of narrow cells) then forms long runs, which a byte-level
// matcher cannot find while the varying bytes interleave them.
//
// The block size keeps the work buffer on the stack, so neither direction
// allocates. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kel::terminal::compress::word_planes {

inline constexpr std::size_t kBlockWords = 4096;

// `bytes` must be a whole number of words (its length a multiple of 8);
// `rotate` is below 64. join(split(x)) restores x byte for byte.
void split(std::span<std::uint8_t> bytes, unsigned rotate);
void join(std::span<std::uint8_t> bytes, unsigned rotate);

}  // namespace kel::terminal::compress::word_planes
