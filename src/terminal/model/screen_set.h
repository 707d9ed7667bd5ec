// The screens of one terminal: the primary, always present, and the
// alternate, created on first use; which one is active, and per key how
// often its screen was destroyed and replaced. Owned by the terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "terminal/model/screen.h"

namespace kel::terminal {

class ScreenSet {
 public:
  enum class Key : std::uint8_t { primary = 0, alternate = 1 };

  Screen* active = nullptr;
  std::array<std::unique_ptr<Screen>, 2> all;
  std::array<std::size_t, 2> generations{0, 0};
  Key active_key = Key::primary;

  Screen* get(Key k) const { return all[static_cast<std::size_t>(k)].get(); }
  void switchTo(Key k) {
    active_key = k;
    active = get(k);
  }
  // Destroys and removes the screen of `k` (never the primary).
  void remove(Key k) {
    all[static_cast<std::size_t>(k)].reset();
    ++generations[static_cast<std::size_t>(k)];
  }
};

}  // namespace kel::terminal
