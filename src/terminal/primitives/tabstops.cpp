#include "terminal/primitives/tabstops.h"

#include <algorithm>
#include <new>

#include "base/assert.h"
#include "base/out_of_memory.h"

namespace kel::terminal {

Result<Tabstops> Tabstops::init(std::size_t cols, std::size_t interval) {
  Tabstops t;
  t.cols_ = cols;
  if (cols > kPrealloc * 8) {
    if (!out_of_memory::attempt([&] {
      t.dynamic_.assign((cols + 7) / 8 - kPrealloc, 0);
    })) {
      return fail(Error::OutOfMemory);
    }
  }
  t.reset(interval);
  return t;
}

std::uint8_t* Tabstops::byteFor(std::size_t col) {
  KEL_ASSERT(col < cols_);
  return col < kPrealloc * 8 ? &prealloc_[col / 8] : &dynamic_[col / 8 - kPrealloc];
}
const std::uint8_t* Tabstops::byteFor(std::size_t col) const {
  KEL_ASSERT(col < cols_);
  return col < kPrealloc * 8 ? &prealloc_[col / 8] : &dynamic_[col / 8 - kPrealloc];
}

void Tabstops::set(std::size_t col) { *byteFor(col) |= static_cast<std::uint8_t>(1u << (col % 8)); }
void Tabstops::unset(std::size_t col) {
  *byteFor(col) &= static_cast<std::uint8_t>(~(1u << (col % 8)));
}
bool Tabstops::get(std::size_t col) const { return (*byteFor(col) >> (col % 8)) & 1; }

void Tabstops::reset(std::size_t interval) {
  prealloc_.fill(0);
  std::fill(dynamic_.begin(), dynamic_.end(), 0);
  if (interval == 0 || cols_ <= 1) return;
  if (interval == 8) {
    // The usual interval puts a stop on the first column of every byte but
    // the first, so the bytes are filled whole: a window 65,535 columns wide
    // is reset on every resize and every full reset, and a bit at a time
    // that was 8,191 calls.
    const std::size_t end = (cols_ - 2) / 8 + 1;  // past the byte of the last column that takes a stop
    const std::size_t inline_end = std::min(end, kPrealloc);
    if (inline_end > 1) std::fill(prealloc_.begin() + 1, prealloc_.begin() + static_cast<std::ptrdiff_t>(inline_end), 1);
    if (end > kPrealloc) std::fill_n(dynamic_.begin(), end - kPrealloc, 1);
    return;
  }
  for (std::size_t c = interval; c < cols_ - 1; c += interval) set(c);
}

}  // namespace kel::terminal
