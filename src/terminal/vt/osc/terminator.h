// How an OSC string ended, so that a reply can end the same way.
#pragma once

#include <cstdint>
#include <optional>

namespace kel::terminal::osc {

enum class Terminator : std::uint8_t { st = 0, bel = 1 };

// bel exactly for the byte 0x07; st for ESC, CAN, SUB or no byte.
constexpr Terminator terminatorFrom(std::optional<std::uint8_t> ch) {
  return ch == std::uint8_t{0x07} ? Terminator::bel : Terminator::st;
}

}  // namespace kel::terminal::osc
