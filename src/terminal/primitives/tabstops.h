// The tab stops of a terminal: one bit per column, the first 512 columns
// inline and the rest in a heap array. Rebuilt by a resize that changes the
// column count; kept by the terminal on its owner's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace kel::terminal {

class Tabstops {
 public:
  static constexpr std::size_t kPrealloc = 64;  // bytes: columns 0-511

  // Stops at every multiple of `interval` from `interval` up to below
  // cols - 1; OutOfMemory when the dynamic part cannot be allocated.
  static Result<Tabstops> init(std::size_t cols, std::size_t interval);

  void set(std::size_t col);
  void unset(std::size_t col);
  bool get(std::size_t col) const;
  void reset(std::size_t interval);
  std::size_t cols() const { return cols_; }

 private:
  std::uint8_t* byteFor(std::size_t col);
  const std::uint8_t* byteFor(std::size_t col) const;
  std::size_t cols_ = 0;
  std::vector<std::uint8_t> dynamic_;
  std::array<std::uint8_t, kPrealloc> prealloc_{};
};

}  // namespace kel::terminal
