/*
 * Checks mode lookup, the packed word of mode bits and the state reported for a queried mode. A
 * mode is identified by its number together with the ANSI flag, so 12 names two different modes. A
 * fresh ModeState starts from kDefaultModes, and the expected values depend on which bits that
 * sets.
 */
#include "terminal/primitives/modes.h"

#include <gtest/gtest.h>

namespace kel::terminal::modes {
namespace modes_test {

TEST(Modes, FromNumber) {
  struct Row {
    std::uint16_t number;
    bool ansi;
    std::optional<Mode> want;
  };
  // 0x8002 is 2 with the top bit set: a lookup that dropped that bit would find disable_keyboard
  // for the ANSI row.
  const Row rows[] = {
      {1049, false, Mode::alt_screen_save_cursor_clear_enter},
      {12, true, Mode::send_receive_mode},
      {12, false, Mode::cursor_blinking},
      {2, false, std::nullopt},
      {2, true, Mode::disable_keyboard},
      {0x8002, false, std::nullopt},
      {0x8002, true, std::nullopt},
      {5522, false, Mode::kitty_paste_events},
      {1, false, Mode::cursor_keys},
      {0, false, std::nullopt},
      {9999, false, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(modeFromInt(r.number, r.ansi), r.want) << r.number << r.ansi;
  // Every catalogue entry round-trips and has its own bit.
  for (int i = 0; i < kModeCount; ++i) {
    // The table index must equal the bit number, so reordering kModes alone breaks this.
    Mode m = kModes[i].mode;
    EXPECT_EQ(modeFromInt(modeNumber(m), modeIsAnsi(m)), m);
    EXPECT_EQ(bitOf(m), i);
  }
}

TEST(Modes, DefaultsAndSet) {
  ModeState s;
  EXPECT_TRUE(s.get(Mode::wraparound));
  EXPECT_TRUE(s.get(Mode::cursor_visible));
  EXPECT_FALSE(s.get(Mode::origin));
  s.set(Mode::origin, true);
  s.set(Mode::wraparound, false);
  EXPECT_TRUE(getPacked(s.values, Mode::origin));
  // Origin is bit 8 and wraparound bit 9; comparing the whole word also shows that no other bit
  // changed.
  EXPECT_EQ(s.values, (kDefaultModes | (ModePacked{1} << 8)) & ~(ModePacked{1} << 9));
}

TEST(Modes, Reports) {
  using St = Report::State;
  ModeState s;
  struct Row {
    std::uint16_t value;
    bool ansi;
    St want;
  };
  const Row rows[] = {
      {13, true, St::permanently_reset},  {117, false, St::permanently_reset},
      {117, true, St::not_recognized},    {1, true, St::permanently_reset},
      {19, true, St::permanently_reset},  {12, true, St::set},
      {25, false, St::set},               {1, false, St::reset},
      {4, true, St::reset},               {9999, false, St::not_recognized},
      {0x8019, false, St::not_recognized},
  };
  for (const auto& r : rows) {
    // The tag must echo the query even when the mode is not recognized.
    Report rep = s.getReport({r.value, r.ansi});
    EXPECT_EQ(rep.state, r.want) << r.value << r.ansi;
    EXPECT_EQ(rep.tag.value, r.value);
    EXPECT_EQ(rep.tag.ansi, r.ansi);
  }
}

}  // namespace
}  // namespace kel::terminal::modes
