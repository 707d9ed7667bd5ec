/*
 * Turns requested mode numbers into catalogue modes and answers state reports, trying the fixed
 * answers before the current bits of the ModeState.
 */
#include "terminal/primitives/modes.h"

namespace kel::terminal::modes {

std::optional<Mode> modeFromInt(std::uint16_t number, bool ansi) {
  // Bit 15 is the ANSI flag of a key, so without this test DEC number 0x8004 would come back as
  // the ANSI mode insert.
  if (number >= 0x8000) return std::nullopt;
  auto key = static_cast<std::uint16_t>(number | (ansi ? 0x8000 : 0));
  if (!isModeValue(key)) return std::nullopt;
  return static_cast<Mode>(key);
}

Report ModeState::getReport(ModeTag tag) const {
  using S = Report::State;
  if (!tag.ansi && tag.value == 117) return {tag, S::permanently_reset};
  if (tag.ansi) {
    switch (tag.value) {
      case 1: case 5: case 7: case 10: case 11:
      case 13: case 14: case 15: case 16: case 17: case 18: case 19:
        return {tag, S::permanently_reset};
      default: break;
    }
  }
  if (tag.value < 0x8000) {
    if (auto m = modeFromInt(tag.value, tag.ansi)) {
      return {tag, get(*m) ? S::set : S::reset};
    }
  }
  return {tag, S::not_recognized};
}

}  // namespace kel::terminal::modes
