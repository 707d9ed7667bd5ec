/*
 * Finds a mode's bit in the packed mode set and answers queries about mode state. A table sorted
 * at compile time links each mode value to its catalogue row, and that row is the bit number.
 * Setting, reading and number lookup all go through the same binary search.
 */
#include "terminal/modes.h"

#include <algorithm>
#include <array>

#include "base/assert.h"

namespace kel::terminal::modes {
namespace {

// The 43 values sorted ascending (DEC numbers first, then the ANSI ones with
// bit 15), with the catalogue row of each, for binary search.
struct Sorted {
  std::array<std::uint16_t, kModeCount> value{};
  std::array<std::uint8_t, kModeCount> bit{};
};

constexpr Sorted makeSorted() {
  Sorted s;
  for (int i = 0; i < kModeCount; ++i) {
    s.value[i] = static_cast<std::uint16_t>(kModes[i].mode);
    s.bit[i] = static_cast<std::uint8_t>(i);
  }
  // Insertion sort: constexpr and tiny.
  for (int i = 1; i < kModeCount; ++i) {
    // Both arrays swap together, so each value keeps its catalogue row.
    for (int j = i; j > 0 && s.value[j - 1] > s.value[j]; --j) {
      std::swap(s.value[j - 1], s.value[j]);
      std::swap(s.bit[j - 1], s.bit[j]);
    }
  }
  return s;
}
constexpr Sorted kSorted = makeSorted();

// Returns the position in the sorted table, not the bit number; bitOf does that last step. Unknown
// values give -1.
int findIndex(std::uint16_t value) {
  auto it = std::lower_bound(kSorted.value.begin(), kSorted.value.end(), value);
  if (it == kSorted.value.end() || *it != value) return -1;
  return static_cast<int>(it - kSorted.value.begin());
}

}  // namespace

int bitOf(Mode mode) {
  int i = findIndex(static_cast<std::uint16_t>(mode));
  KEL_ASSERT(i >= 0);
  return kSorted.bit[i];
}

bool getPacked(ModePacked set, Mode mode) { return (set >> bitOf(mode)) & 1; }

bool isModeValue(std::uint16_t value) { return findIndex(value) >= 0; }

std::optional<Mode> modeFromInt(std::uint16_t number, bool ansi) {
  // Bit 15 is the ANSI tag, so a number that already uses it is refused. ANSI mode 4 becomes key
  // 0x8004, while DEC mode 4 stays 4.
  if (number >= 0x8000) return std::nullopt;
  auto key = static_cast<std::uint16_t>(number | (ansi ? 0x8000 : 0));
  if (!isModeValue(key)) return std::nullopt;
  return static_cast<Mode>(key);
}

void ModeState::set(Mode mode, bool value) {
  ModePacked bit = ModePacked{1} << bitOf(mode);
  values = value ? (values | bit) : (values & ~bit);
}

Report ModeState::getReport(ModeTag tag) const {
  using S = Report::State;
  // These fixed answers come before the catalogue lookup and don't depend on the stored bits.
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
