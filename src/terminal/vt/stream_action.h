// The actions the VT stream hands its handler: one tag per terminal
// operation with a small payload. Payload slices (code points, bytes, DCS
// headers, OSC commands) borrow the stream's buffers and are valid only
// during the handler call. Plain data; used on the thread that feeds the
// stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "terminal/vt/osc.h"
#include "terminal/vt/parser.h"

namespace kel::terminal::stream {

enum class ActionTag : std::uint8_t {
  print,                  // value: code point
  print_slice,            // codepoints
  bell,
  enquiry,
  backspace,
  horizontal_tab,         // value: count
  horizontal_tab_back,    // value: count
  linefeed,
  carriage_return,
  invoke_charset,         // bank, charset, flag: locking (single shift)
  configure_charset,      // slot (in bank), charset
  index,
  next_line,
  reverse_index,
  tab_set,
  tab_clear_current,
  tab_clear_all,
  tab_reset,
  save_cursor,
  restore_cursor,
  back_index,
  forward_index,
  decaln,
  full_reset,
  set_mode,               // value: mode identifier (terminal::modes::Mode)
  reset_mode,
  protected_mode_iso,
  protected_mode_off,
  device_attributes,      // value: 0 primary, 1 secondary, 2 tertiary
  dcs_hook,               // dcs
  dcs_put,                // value: byte
  dcs_unhook,
  apc_start,
  apc_put_slice,          // bytes
  apc_end,                // flag: terminated
  window_title,           // osc (change_window_title)
  report_pwd,             // osc
  semantic_prompt,        // osc
  clipboard_contents,     // osc
  mouse_shape,            // value: MouseShape
  mouse_shape_reset,
  color_operation,        // osc
  kitty_color_report,     // osc
  desktop_notification,   // osc
  start_hyperlink,        // osc
  end_hyperlink,
  progress_report,        // osc
  kitty_clipboard,        // osc
  kitty_dnd,              // osc
  unknown_sequence,       // osc (unknown)
  program_status,         // osc
  cursor_up,              // value: count
  cursor_down,
  cursor_left,
  cursor_right,
  cursor_col,
  cursor_row,
  cursor_col_relative,
  cursor_row_relative,
  cursor_pos,             // value: row, value2: col
  insert_blanks,          // value: count
  delete_chars,
  erase_chars,
  insert_lines,
  delete_lines,
  scroll_up,
  scroll_down,
  print_repeat,
  insert_columns,
  delete_columns,
  erase_display_below,    // flag: protected
  erase_display_above,
  erase_display_complete,
  erase_display_scrollback,
  erase_display_scroll_complete,
  erase_line_right,
  erase_line_left,
  erase_line_complete,
  active_status_display,  // value: 0 main, 1 status line
  request_mode,           // value: mode identifier
  request_mode_unknown,   // value: parameter, flag: ansi
  save_mode,              // value: mode identifier
  restore_mode,
  soft_reset,
  device_status,          // value: request (bit 15 for the "?" forms)
  modify_key_format,      // value: ModifyKeyFormat
  size_report,            // value: 14, 16, 18, 19 or 21
  resize_window,          // value: rows, value2: columns
  title_push,
  title_pop,
  request_xt_checksum,    // value: id, rect: top, left, bottom, right
  xt_checksum_extension,  // value: five flag bits
  set_attributes,         // csi: the parameters and separator bits
  cursor_style,           // value: 0 default .. 6 steady bar
  protected_mode_dec,
  xtversion,
  top_and_bottom_margin,  // value: top, value2: bottom (0: not given)
  left_and_right_margin,  // value: left, value2: right (0: not given)
  left_and_right_margin_ambiguous,
  mouse_shift_capture,    // flag
  kitty_keyboard_query,
  kitty_keyboard_push,    // value: flags
  kitty_keyboard_pop,     // value: count
  kitty_keyboard_set,
  kitty_keyboard_set_or,
  kitty_keyboard_set_not,
  program_resume,         // osc (the OSC 7577 report body)
  kel_session_plan,       // osc (the OSC 7727 session plan's JSON text)
};

enum class CharsetBank : std::uint8_t { GL = 0, GR = 1 };
enum class CharsetSlot : std::uint8_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3 };
enum class Charset : std::uint8_t { utf8 = 0, ascii = 1, british = 2, dec_special = 3 };
// Pointer shapes a program may ask for, in this order.
enum class MouseShape : std::uint8_t {
  default_, context_menu, help, pointer, progress, wait, cell, crosshair, text, vertical_text,
  alias, copy, move, no_drop, not_allowed, grab, grabbing, all_scroll, col_resize, row_resize,
  n_resize, e_resize, s_resize, w_resize, ne_resize, nw_resize, se_resize, sw_resize, ew_resize,
  ns_resize, nesw_resize, nwse_resize, zoom_in, zoom_out,
};
// The shape a name selects (exact, case-sensitive), or none.
std::optional<MouseShape> mouseShapeFromName(std::string_view name);

enum class ModifyKeyFormat : std::uint8_t {
  legacy = 0, cursor_keys, function_keys, other_keys_none, other_keys_numeric_except, other_keys_numeric,
};

struct Action {
  ActionTag tag;
  std::uint32_t value = 0;
  std::uint32_t value2 = 0;
  bool flag = false;
  CharsetBank bank = CharsetBank::GL;
  CharsetSlot slot = CharsetSlot::G0;
  Charset charset = Charset::utf8;
  std::span<const std::uint32_t> codepoints{};
  std::span<const std::uint8_t> bytes{};
  const osc::Command* osc = nullptr;
  Parser::Action::DCS dcs{};
  Parser::Action::CSI csi{};
  std::array<std::uint16_t, 4> rect{};
};

}  // namespace kel::terminal::stream
