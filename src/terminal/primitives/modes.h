// The terminal's mode catalogue: the 43 ANSI (SM/RM) and DEC private
// (DECSET/DECRST) modes, how a set of them packs into one word, the mode state
// a terminal holds, the lookup from a requested number to a mode and the
// state a mode report (DECRPM) gives for a number. Pure data and functions,
// used on the thread that owns the terminal.
#pragma once

#include <cstdint>
#include <optional>

namespace kel::terminal::modes {

// Value: the mode number, with bit 15 set for ANSI modes.
enum class Mode : std::uint16_t {
  disable_keyboard = 0x8000 | 2,
  insert = 0x8000 | 4,
  send_receive_mode = 0x8000 | 12,
  linefeed = 0x8000 | 20,
  cursor_keys = 1,
  _132_column = 3,
  slow_scroll = 4,
  reverse_colors = 5,
  origin = 6,
  wraparound = 7,
  autorepeat = 8,
  mouse_event_x10 = 9,
  cursor_blinking = 12,
  cursor_visible = 25,
  enable_mode_3 = 40,
  reverse_wrap = 45,
  alt_screen_legacy = 47,
  keypad_keys = 66,
  backarrow_key_mode = 67,
  enable_left_and_right_margin = 69,
  mouse_event_normal = 1000,
  mouse_event_button = 1002,
  mouse_event_any = 1003,
  focus_event = 1004,
  mouse_format_utf8 = 1005,
  mouse_format_sgr = 1006,
  mouse_alternate_scroll = 1007,
  mouse_format_urxvt = 1015,
  mouse_format_sgr_pixels = 1016,
  ignore_keypad_with_numlock = 1035,
  alt_esc_prefix = 1036,
  alt_sends_escape = 1039,
  reverse_wrap_extended = 1045,
  alt_screen = 1047,
  save_cursor = 1048,
  alt_screen_save_cursor_clear_enter = 1049,
  bracketed_paste = 2004,
  synchronized_output = 2026,
  grapheme_cluster = 2027,
  report_color_scheme = 2031,
  report_visibility = 2033,
  in_band_size_reports = 2048,
  kitty_paste_events = 5522,
};

struct ModeEntry {
  Mode mode;
  const char* name;
  bool default_on;
};

// The catalogue in declaration order; a mode's row index is its packed bit.
inline constexpr ModeEntry kModes[] = {
    {Mode::disable_keyboard, "disable_keyboard", false},
    {Mode::insert, "insert", false},
    {Mode::send_receive_mode, "send_receive_mode", true},
    {Mode::linefeed, "linefeed", false},
    {Mode::cursor_keys, "cursor_keys", false},
    {Mode::_132_column, "132_column", false},
    {Mode::slow_scroll, "slow_scroll", false},
    {Mode::reverse_colors, "reverse_colors", false},
    {Mode::origin, "origin", false},
    {Mode::wraparound, "wraparound", true},
    {Mode::autorepeat, "autorepeat", false},
    {Mode::mouse_event_x10, "mouse_event_x10", false},
    {Mode::cursor_blinking, "cursor_blinking", false},
    {Mode::cursor_visible, "cursor_visible", true},
    {Mode::enable_mode_3, "enable_mode_3", false},
    {Mode::reverse_wrap, "reverse_wrap", false},
    {Mode::alt_screen_legacy, "alt_screen_legacy", false},
    {Mode::keypad_keys, "keypad_keys", false},
    {Mode::backarrow_key_mode, "backarrow_key_mode", false},
    {Mode::enable_left_and_right_margin, "enable_left_and_right_margin", false},
    {Mode::mouse_event_normal, "mouse_event_normal", false},
    {Mode::mouse_event_button, "mouse_event_button", false},
    {Mode::mouse_event_any, "mouse_event_any", false},
    {Mode::focus_event, "focus_event", false},
    {Mode::mouse_format_utf8, "mouse_format_utf8", false},
    {Mode::mouse_format_sgr, "mouse_format_sgr", false},
    {Mode::mouse_alternate_scroll, "mouse_alternate_scroll", true},
    {Mode::mouse_format_urxvt, "mouse_format_urxvt", false},
    {Mode::mouse_format_sgr_pixels, "mouse_format_sgr_pixels", false},
    {Mode::ignore_keypad_with_numlock, "ignore_keypad_with_numlock", true},
    {Mode::alt_esc_prefix, "alt_esc_prefix", true},
    {Mode::alt_sends_escape, "alt_sends_escape", false},
    {Mode::reverse_wrap_extended, "reverse_wrap_extended", false},
    {Mode::alt_screen, "alt_screen", false},
    {Mode::save_cursor, "save_cursor", false},
    {Mode::alt_screen_save_cursor_clear_enter, "alt_screen_save_cursor_clear_enter", false},
    {Mode::bracketed_paste, "bracketed_paste", false},
    {Mode::synchronized_output, "synchronized_output", false},
    {Mode::grapheme_cluster, "grapheme_cluster", false},
    {Mode::report_color_scheme, "report_color_scheme", false},
    {Mode::report_visibility, "report_visibility", false},
    {Mode::in_band_size_reports, "in_band_size_reports", false},
    {Mode::kitty_paste_events, "kitty_paste_events", false},
};
inline constexpr int kModeCount = sizeof(kModes) / sizeof(kModes[0]);
static_assert(kModeCount == 43);

// A 43-bit set, bit i for row i of the catalogue.
using ModePacked = std::uint64_t;

constexpr ModePacked builtinDefaults() {
  ModePacked p = 0;
  for (int i = 0; i < kModeCount; ++i) {
    if (kModes[i].default_on) p |= ModePacked{1} << i;
  }
  return p;
}
inline constexpr ModePacked kDefaultModes = builtinDefaults();
static_assert(kDefaultModes == 0x64002204);

constexpr std::uint16_t modeNumber(Mode m) { return static_cast<std::uint16_t>(m) & 0x7fff; }
constexpr bool modeIsAnsi(Mode m) { return (static_cast<std::uint16_t>(m) & 0x8000) != 0; }

namespace detail {
// Mode number to catalogue row (-1: none), one table for the DEC numbers and
// one for the ANSI ones. Printing asks for modes several times per
// character, so the lookup is one load rather than a search.
inline constexpr std::uint16_t kDecLimit = 5523;
inline constexpr std::uint16_t kAnsiLimit = 21;
template <std::uint16_t N, bool Ansi>
struct RowTable {
  std::int8_t row[N];
  constexpr RowTable() : row{} {
    for (auto& r : row) r = -1;
    for (int i = 0; i < kModeCount; ++i) {
      if (modeIsAnsi(kModes[i].mode) == Ansi) row[modeNumber(kModes[i].mode)] = static_cast<std::int8_t>(i);
    }
  }
};
inline constexpr RowTable<kDecLimit, false> kDecRows{};
inline constexpr RowTable<kAnsiLimit, true> kAnsiRows{};

// The catalogue row of a mode number, or -1.
constexpr int rowOf(std::uint16_t value) {
  const std::uint16_t n = value & 0x7fff;
  if (value & 0x8000) return n < kAnsiLimit ? kAnsiRows.row[n] : -1;
  return n < kDecLimit ? kDecRows.row[n] : -1;
}
}  // namespace detail

// The packed bit of a mode (its catalogue row).
constexpr int bitOf(Mode mode) { return detail::rowOf(static_cast<std::uint16_t>(mode)); }

constexpr bool catalogueRoundTrips() {
  for (int i = 0; i < kModeCount; ++i) {
    if (bitOf(kModes[i].mode) != i) return false;
  }
  return true;
}
static_assert(catalogueRoundTrips());

constexpr bool getPacked(ModePacked set, Mode mode) { return (set >> bitOf(mode)) & 1; }

// True exactly when `value` is one of the 43 Mode values.
constexpr bool isModeValue(std::uint16_t value) { return detail::rowOf(value) >= 0; }

// The mode for a requested number, or none.
std::optional<Mode> modeFromInt(std::uint16_t number, bool ansi);

// A 15-bit number and the ANSI flag in bit 15, the layout of the Mode values.
struct ModeTag {
  std::uint16_t value;
  bool ansi;
};

struct Report {
  enum class State : std::uint8_t {
    not_recognized = 0,
    set = 1,
    reset = 2,
    permanently_set = 3,
    permanently_reset = 4,
  };
  ModeTag tag;
  State state;
};

struct ModeState {
  ModePacked values = kDefaultModes;
  ModePacked saved = kDefaultModes;
  ModePacked default_ = kDefaultModes;

  bool get(Mode mode) const { return getPacked(values, mode); }
  void set(Mode mode, bool value) {
    const ModePacked bit = ModePacked{1} << bitOf(mode);
    values = value ? (values | bit) : (values & ~bit);
  }
  Report getReport(ModeTag tag) const;
};

}  // namespace kel::terminal::modes
