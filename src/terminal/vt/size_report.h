// Size reports: the in-band size report of mode 2048 and the XTWINOPS replies
// to CSI 14 t, 16 t, 18 t and 19 t, written from one size record. Pure
// functions used by the stream handler on the terminal's thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace kel::terminal::size_report {

struct Size {
  std::uint32_t cell_width = 0;   // pixels
  std::uint32_t cell_height = 0;  // pixels
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
};

enum class Style : std::uint8_t { mode_2048 = 0, csi_14_t = 1, csi_16_t = 2, csi_18_t = 3, csi_19_t = 4 };

// Callers reply from a fixed buffer of this size; the longest report is 49 bytes.
inline constexpr std::size_t kBufferSize = 127;

// Writes the report into `out`; returns the number of bytes, or
// Error::WriteFailed when `out` is too small (nothing is to be sent then).
Result<std::size_t> encode(std::span<char> out, Style style, const Size& size);

}  // namespace kel::terminal::size_report
