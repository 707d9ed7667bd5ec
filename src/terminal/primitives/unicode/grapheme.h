// The grapheme cluster break decision between two adjacent codepoints, by
// their break classes and a small state carried along a cluster (an emoji
// sequence open, an Indic linker seen, a regional-indicator pair complete).
// A precomputed 8,192-byte table indexed by state | earlier << 3 | later << 8;
// each byte holds "break" in bit 0 and the next state in bits 1-3. Pure
// data; any thread.
#pragma once

#include <cstdint>

#include "terminal/primitives/unicode/props.h"

namespace kel::terminal::unicode {

// Feeds one adjacent pair; returns true when a cluster boundary lies
// between them and updates `state`.
bool graphemeBreak(GraphemeBreak earlier, GraphemeBreak later, std::uint8_t& state);

// True when `later` starts a new cluster after the cluster `cps`.
bool breaksAfter(const std::uint32_t* cps, std::size_t n, std::uint32_t later);

}  // namespace kel::terminal::unicode
