// The largest grid the terminal engine builds, and how a larger request is
// cut to it. A cell costs 8 bytes and a resize with reflow builds the new
// pages beside the old ones, so a screen of 65535 x 65535 cells would want
// tens of gigabytes. Any width up to 65535 columns is kept; the height is
// what is cut. Terminal::init and Terminal::resize refuse a larger grid
// (DimensionsTooLarge); a host clamps a client's window with clampGrid first.
// Pure constants and arithmetic: any thread.
#pragma once

#include <cstdint>

namespace kel::terminal {

inline constexpr std::uint32_t kMaxGridCells = 1u << 22;

struct Grid {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

constexpr bool gridFits(std::uint16_t cols, std::uint16_t rows) { return std::uint32_t{cols} * rows <= kMaxGridCells; }

// The largest grid within kMaxGridCells that keeps `cols` and at most
// `rows`; a zero size is returned as it is (the caller refuses it).
constexpr Grid clampGrid(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return Grid{cols, rows};
  const std::uint32_t most = kMaxGridCells / cols;
  return Grid{cols, static_cast<std::uint16_t>(rows < most ? rows : most)};
}

static_assert(clampGrid(65535, 65535).rows == 64);
static_assert(gridFits(80, 10000) && !gridFits(2048, 2049));

}  // namespace kel::terminal
