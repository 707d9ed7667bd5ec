// Offsets inside a page buffer. A page holds no absolute address: every
// internal reference is a 32-bit byte offset from the start of its buffer, so
// a page can be copied, compressed and restored byte for byte. Used by the
// page and its tables, on the thread that owns the terminal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/assert.h"

namespace kel::terminal::size {

using CellCountInt = std::uint16_t;

template <class T>
struct Offset {
  std::uint32_t offset = 0;

  T* ptr(std::uint8_t* base) const { return reinterpret_cast<T*>(base + offset); }
  const T* ptr(const std::uint8_t* base) const {
    return reinterpret_cast<const T*>(base + offset);
  }

  // `len` elements at `offset`; 16 bytes, as stored in page tables.
  struct Slice {
    std::size_t len = 0;
    Offset<T> offset;

    T* ptr(std::uint8_t* base) const { return offset.ptr(base); }
    const T* ptr(const std::uint8_t* base) const { return offset.ptr(base); }
  };
};
static_assert(sizeof(Offset<std::uint8_t>::Slice) == 16);

// The offset of `p` inside the buffer at `base`.
template <class T>
Offset<T> getOffset(const std::uint8_t* base, const T* p) {
  auto d = reinterpret_cast<const std::uint8_t*>(p) - base;
  KEL_ASSERT(d >= 0 && static_cast<std::uint64_t>(d) <= 0xFFFFFFFFu);
  return Offset<T>{static_cast<std::uint32_t>(d)};
}

constexpr std::size_t alignForward(std::size_t x, std::size_t a) { return (x + a - 1) / a * a; }

}  // namespace kel::terminal::size
