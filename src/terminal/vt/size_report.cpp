/*
 * Formats the cell grid and its pixel dimensions as one escape sequence in a caller's buffer. With
 * 24 rows, 80 columns and cells 10 wide and 20 high, csi_14_t yields ESC followed by
 * "[4;480;800t"; height precedes width in every style.
 */
#include "terminal/vt/size_report.h"

#include <fmt/format.h>

namespace kel::terminal::size_report {

Result<std::size_t> encode(std::span<char> out, Style style, const Size& size) {
  // Pixel sizes in 64 bits: rows x cell height never overflows.
  const std::uint64_t height_px = std::uint64_t{size.rows} * size.cell_height;
  const std::uint64_t width_px = std::uint64_t{size.columns} * size.cell_width;
  fmt::format_to_n_result<char*> r{};
  switch (style) {
    case Style::mode_2048:
      r = fmt::format_to_n(out.data(), out.size(), "\x1b[48;{};{};{};{}t", size.rows, size.columns,
                           height_px, width_px);
      break;
    case Style::csi_14_t:
      r = fmt::format_to_n(out.data(), out.size(), "\x1b[4;{};{}t", height_px, width_px);
      break;
    case Style::csi_16_t:
      r = fmt::format_to_n(out.data(), out.size(), "\x1b[6;{};{}t", size.cell_height,
                           size.cell_width);
      break;
    case Style::csi_18_t:
      r = fmt::format_to_n(out.data(), out.size(), "\x1b[8;{};{}t", size.rows, size.columns);
      break;
    case Style::csi_19_t:
      r = fmt::format_to_n(out.data(), out.size(), "\x1b[9;{};{}t", size.rows, size.columns);
      break;
  }
  // format_to_n stops at the buffer's end but reports the full length, so a larger size means the
  // text was cut. An exact fit succeeds, and no NUL is added.
  if (r.size > out.size()) return fail(Error::WriteFailed);
  return r.size;
}

}  // namespace kel::terminal::size_report
