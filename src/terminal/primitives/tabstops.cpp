#include "terminal/primitives/tabstops.h"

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
  for (std::size_t c = interval; c < cols_ - 1; c += interval) set(c);
}

}  // namespace kel::terminal
