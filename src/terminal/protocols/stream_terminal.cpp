// Dispatch of stream actions, mode changes, and the OSC actions that store
// text or pass events to the host.
#include "terminal/protocols/stream_terminal.h"

#include <fmt/format.h>

#include "terminal/primitives/parser_log.h"

namespace kel::terminal::stream_terminal {

namespace {

using T = stream::ActionTag;
using modes::Mode;

constexpr std::string_view kScope = "stream_terminal";

// Names of the actions whose operation can fail, as the failure line shows them.
std::string_view failingTagName(T tag) {
  // Every action for which apply can return an error needs a name here. A case that starts to
  // return errors without one is still recorded, but its log line reads "unknown".
  switch (tag) {
    case T::print: return "print";
    case T::print_slice: return "print_slice";
    case T::print_repeat: return "print_repeat";
    case T::linefeed: return "linefeed";
    case T::index: return "index";
    case T::next_line: return "next_line";
    case T::scroll_up: return "scroll_up";
    case T::set_mode: return "set_mode";
    case T::reset_mode: return "reset_mode";
    case T::restore_mode: return "restore_mode";
    case T::dcs_unhook: return "dcs_unhook";
    case T::window_title: return "window_title";
    case T::report_pwd: return "report_pwd";
    case T::start_hyperlink: return "start_hyperlink";
    case T::semantic_prompt: return "semantic_prompt";
    case T::decaln: return "decaln";
    case T::set_attributes: return "set_attributes";
    default: return "unknown";
  }
}

// The mouse event and format fields of the flag word (3 bits each).
void setFlagField(std::uint32_t& flags, unsigned shift, std::uint32_t value) {
  // Clears the three bits at shift, then writes the new value there, leaving the neighbouring
  // fields alone. With shift 3, value 4 and flags 16, the mask 0x38 removes the old 2 and the
  // result is 32.
  flags = (flags & ~(0x7u << shift)) | (value & 0x7u) << shift;
}

std::uint32_t mouseEventValue(Mode m) {
  // Zero stands for no mouse reporting, so real modes start at 1. Values must stay within 7,
  // because setFlagField keeps three bits; the same holds for the formats below.
  switch (m) {
    case Mode::mouse_event_x10: return 1;
    case Mode::mouse_event_normal: return 2;
    case Mode::mouse_event_button: return 3;
    case Mode::mouse_event_any: return 4;
    default: return 0;
  }
}

std::uint32_t mouseFormatValue(Mode m) {
  switch (m) {
    case Mode::mouse_format_utf8: return 1;
    case Mode::mouse_format_sgr: return 2;
    case Mode::mouse_format_urxvt: return 3;
    case Mode::mouse_format_sgr_pixels: return 4;
    default: return 0;
  }
}

}  // namespace

// Errors end here, since the vt entry points return nothing: the failure leaves a flag and a
// warning, and the stream goes on with the next action.
void Handler::failed(T tag, Error e) {
  semantic_failure = true;
  parser_log::warn(kScope, "error handling VT action action=.{} err=error.{}", failingTagName(tag),
                   errorName(e));
}

// A direct path for runs of printable bytes that skips building an Action. It views the bytes in
// place and reports failure under print_slice, the tag that the general path uses for runs of
// text.
void Handler::vtPrintAscii(std::span<const std::uint8_t> bytes) {
  auto r = terminal->printPrintable(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) failed(T::print_slice, r.error());
}

void Handler::vtLinefeed() {
  if (auto r = terminal->linefeed(); !r) failed(T::linefeed, r.error());
}

void Handler::vtCarriageReturn() { terminal->carriageReturn(); }

// The one place where an error returned by apply is recorded. Cases inside apply should therefore
// return their errors and not call failed themselves, or the failure would be logged twice.
void Handler::vt(const stream::Action& a) {
  if (auto r = apply(a); !r) failed(a.tag, r.error());
}

Result<void> Handler::apply(const stream::Action& a) {
  Terminal& t = *terminal;
  // Taken once, before the switch. A case that may change the active screen must not use s
  // afterwards; setMode and the other helpers fetch what they need themselves.
  Screen& s = t.screen();
  // What a.value means depends on the tag, so both readings are lambdas: the cast to Mode happens
  // only in cases whose value really is a mode.
  auto count = [&] { return static_cast<std::size_t>(a.value); };
  auto mode = [&] { return static_cast<Mode>(a.value); };
  switch (a.tag) {
    // ---- printing and control characters
    case T::print: return t.print(a.value);
    case T::print_slice: return t.printSlice(a.codepoints);
    case T::print_repeat: return t.printRepeat(count());
    case T::bell:
      if (effects.bell) effects.bell(*this);
      return {};
    case T::backspace: t.cursorLeft(1); return {};
    // A zero count is dropped here for both tab directions, whereas the cursor movements below
    // pass their count on unchanged.
    case T::horizontal_tab: if (count()) t.horizontalTab(count()); return {};
    case T::horizontal_tab_back: if (count()) t.horizontalTabBack(count()); return {};
    case T::linefeed: return t.linefeed();
    case T::carriage_return: t.carriageReturn(); return {};
    case T::enquiry: enquiry(); return {};
    case T::invoke_charset: {
      // The flag marks a single shift (SS2, SS3); without it the slot is
      // invoked until the next invocation.
      const auto slot = static_cast<Screen::Slot>(a.slot);
      if (a.flag) {
        // Single shifts apply to GL only; a flagged action that names the other bank changes
        // nothing.
        if (a.bank == stream::CharsetBank::GL) s.charset.single_shift = slot;
      } else if (a.bank == stream::CharsetBank::GL) {
        s.charset.gl = slot;
      } else {
        s.charset.gr = slot;
      }
      return {};
    }
    case T::configure_charset:
      s.charset.charsets[static_cast<std::size_t>(a.slot)] = static_cast<Screen::Charset>(a.charset);
      return {};

    // ---- cursor
    case T::cursor_up: t.cursorUp(count()); return {};
    case T::cursor_down: t.cursorDown(count()); return {};
    case T::cursor_left: t.cursorLeft(count()); return {};
    case T::cursor_right: t.cursorRight(count()); return {};
    case T::cursor_pos: t.setCursorPos(a.value, a.value2); return {};
    case T::cursor_col:
    case T::cursor_row:
    case T::cursor_col_relative:
    case T::cursor_row_relative: {
      // setCursorPos applies origin mode itself: hand it region-relative
      // current positions.
      const bool origin = t.modes.get(Mode::origin);
      // The min keeps the unsigned subtraction from wrapping when the cursor lies above or left of
      // the region. With origin mode on and top at 5, a cursor at y 7 gives 2 and so row 3, while
      // one at y 3 gives 0 and so row 1. Without origin mode nothing is subtracted.
      const std::size_t y = s.cursor.y - std::min<std::size_t>(s.cursor.y, origin ? t.scrolling_region.top : 0);
      const std::size_t x = s.cursor.x - std::min<std::size_t>(s.cursor.x, origin ? t.scrolling_region.left : 0);
      std::size_t row = y + 1, col = x + 1;
      // Only one axis changes; the other keeps the position worked out above. Absolute values
      // replace the 1-based position and relative ones add to it: from row 3, a relative row move
      // of 2 asks for row 5.
      if (a.tag == T::cursor_col) col = a.value;
      else if (a.tag == T::cursor_row) row = a.value;
      else if (a.tag == T::cursor_col_relative) col += a.value;
      else row += a.value;
      t.setCursorPos(row, col);
      return {};
    }
    case T::cursor_style:
      // Values above 6 are ignored before the cast, so no number outside the accepted range
      // becomes a style request.
      if (a.value <= 6) t.setCursorStyle(static_cast<Terminal::CursorStyleRequest>(a.value));
      return {};
    case T::save_cursor: t.saveCursor(); return {};
    case T::restore_cursor: t.restoreCursor(); return {};

    // ---- erasing, inserting, deleting, scrolling
    case T::erase_display_below: t.eraseDisplay(Terminal::EraseDisplay::below, a.flag); return {};
    case T::erase_display_above: t.eraseDisplay(Terminal::EraseDisplay::above, a.flag); return {};
    case T::erase_display_complete: t.eraseDisplay(Terminal::EraseDisplay::complete, a.flag); return {};
    case T::erase_display_scrollback: t.eraseDisplay(Terminal::EraseDisplay::scrollback, a.flag); return {};
    case T::erase_display_scroll_complete:
      t.eraseDisplay(Terminal::EraseDisplay::scroll_complete, a.flag);
      return {};
    case T::erase_line_right: t.eraseLine(Terminal::EraseLine::right, a.flag); return {};
    case T::erase_line_left: t.eraseLine(Terminal::EraseLine::left, a.flag); return {};
    case T::erase_line_complete: t.eraseLine(Terminal::EraseLine::complete, a.flag); return {};
    case T::delete_chars: t.deleteChars(count()); return {};
    case T::erase_chars: t.eraseChars(count()); return {};
    case T::insert_lines: t.insertLines(count()); return {};
    case T::insert_blanks: t.insertBlanks(count()); return {};
    case T::delete_lines: t.deleteLines(count()); return {};
    case T::scroll_up: return t.scrollUp(count());
    case T::scroll_down: t.scrollDown(count()); return {};
    case T::index: return t.index();
    case T::next_line:
      // If the index fails, the carriage return is skipped and the error goes back to vt.
      KEL_TRY_VOID(t.index());
      t.carriageReturn();
      return {};
    case T::reverse_index: t.reverseIndex(); return {};
    case T::back_index: t.backIndex(); return {};
    case T::forward_index: t.forwardIndex(); return {};
    case T::insert_columns: t.insertColumns(count()); return {};
    case T::delete_columns: t.deleteColumns(count()); return {};

    // ---- tab stops, margins, modes, protection
    case T::tab_set: t.tabSet(); return {};
    case T::tab_clear_current: t.tabClear(Terminal::TabClear::current); return {};
    case T::tab_clear_all: t.tabClear(Terminal::TabClear::all); return {};
    case T::tab_reset: t.tabReset(); return {};
    case T::top_and_bottom_margin: t.setTopAndBottomMargin(a.value, a.value2); return {};
    case T::left_and_right_margin: t.setLeftAndRightMargin(a.value, a.value2); return {};
    case T::left_and_right_margin_ambiguous:
      // The same sequence has two meanings. With margin mode on it is a margin request without
      // parameters, which restores the full width (0 to 79 for 80 columns) and homes the cursor;
      // with the mode off it saves the cursor. A one-column terminal ignores the margin form.
      if (t.modes.get(Mode::enable_left_and_right_margin)) {
        if (t.cols > 1) {
          t.scrolling_region.left = 0;
          t.scrolling_region.right = static_cast<std::uint16_t>(t.cols - 1);
          t.setCursorPos(1, 1);
        }
      } else {
        t.saveCursor();
      }
      return {};
    case T::set_mode: return setMode(mode(), true);
    case T::reset_mode: return setMode(mode(), false);
    case T::save_mode: {
      const int bit = modes::bitOf(mode());
      const modes::ModePacked m = modes::ModePacked{1} << bit;
      // Copies just this mode's bit from the current values and keeps what was saved for the
      // others. For mask 4, saved 3 and values 4 give saved 7. The 1 is a ModePacked before the
      // shift, so the shift is done in that type and not in int.
      t.modes.saved = (t.modes.saved & ~m) | (t.modes.values & m);
      return {};
    }
    case T::restore_mode: return restoreMode(mode());
    case T::request_mode:
    case T::request_mode_unknown: requestMode(a); return {};
    case T::modify_key_format:
      // Only the numeric other-keys format turns the flag on; every other format value turns it
      // off.
      if (a.value == static_cast<std::uint32_t>(stream::ModifyKeyFormat::other_keys_numeric))
        t.flags |= Terminal::kModifyOtherKeys2;
      else
        t.flags &= ~Terminal::kModifyOtherKeys2;
      return {};
    case T::mouse_shift_capture:
      // A two-bit field with three states: this action writes 2 for on and 1 for off, never 0, so
      // an explicit "off" stays distinct from a field that was never set.
      t.flags = (t.flags & ~(0x3u << Terminal::kMouseShiftCaptureShift)) |
                (a.flag ? 2u : 1u) << Terminal::kMouseShiftCaptureShift;
      return {};
    case T::protected_mode_off:
      s.cursor.protected_ = false;
      return {};
    case T::protected_mode_iso: t.setProtectedMode(Screen::ProtectedMode::iso); return {};
    case T::protected_mode_dec: t.setProtectedMode(Screen::ProtectedMode::dec); return {};
    case T::active_status_display:
      // The mask leaves 0 or 1, so larger values cannot produce another status display.
      t.status_display = static_cast<Terminal::StatusDisplay>(a.value & 1);
      return {};

    // ---- keyboard protocol
    case T::kitty_keyboard_query:
    case T::kitty_keyboard_push:
    case T::kitty_keyboard_pop:
    case T::kitty_keyboard_set:
    case T::kitty_keyboard_set_or:
    case T::kitty_keyboard_set_not: kittyKeyboard(a); return {};

    // ---- reports and requests
    case T::size_report: sizeReport(a.value); return {};
    case T::xtversion: xtversion(); return {};
    case T::device_attributes: deviceAttributes(a.value); return {};
    case T::device_status: deviceStatus(a.value); return {};
    case T::request_xt_checksum: xtChecksum(a); return {};
    case T::xt_checksum_extension:
      // Ignored unless checksum reports are enabled. Only the low five bits are stored, so 0x3F is
      // kept as 0x1F.
      if (xt_checksum_report)
        t.flags = (t.flags & ~Terminal::kXtChecksumMask) | (a.value & 0x1Fu) << Terminal::kXtChecksumShift;
      return {};

    // ---- device control strings
    case T::dcs_hook: dcs_handler.hook(a.dcs); return {};
    case T::dcs_put: dcs_handler.put(static_cast<std::uint8_t>(a.value)); return {};
    case T::dcs_unhook: dcsUnhook(); return {};

    // ---- operating-system commands
    case T::window_title:
      // The title is stored before the host is told, so a callback that reads it back gets the new
      // text. If storing fails, the host is not called. As in the other OSC cases, the tag must
      // match the alternative held in a.osc, because the result of get is dereferenced directly.
      KEL_TRY_VOID(t.setTitle(a.osc->get<osc::ChangeWindowTitle>()->text));
      if (effects.title_changed) effects.title_changed(*this);
      return {};
    case T::report_pwd:
      KEL_TRY_VOID(t.setPwd(a.osc->get<osc::ReportPwd>()->value));
      if (effects.pwd_changed) effects.pwd_changed(*this);
      return {};
    case T::start_hyperlink: return startHyperlink(*a.osc->get<osc::HyperlinkStart>());
    case T::end_hyperlink: s.endHyperlink(); return {};
    case T::semantic_prompt:
      return semanticPrompt(*a.osc->get<osc::parsers::semantic_prompt::Command>());
    case T::desktop_notification:
      if (effects.desktop_notification)
        effects.desktop_notification(*this, *a.osc->get<osc::ShowDesktopNotification>());
      return {};
    case T::progress_report:
      if (effects.progress_report) effects.progress_report(*this, *a.osc->get<osc::ProgressReport>());
      return {};
    case T::program_status:
      programStatus(*a.osc->get<osc::parsers::program_status::Command>());
      return {};
    case T::mouse_shape: t.mouse_shape = static_cast<std::uint8_t>(a.value); return {};
    case T::mouse_shape_reset:
      t.mouse_shape = static_cast<std::uint8_t>(stream::MouseShape::text);
      return {};
    case T::resize_window:
      if (effects.resize_window)
        effects.resize_window(*this, ResizeWindow{{static_cast<std::uint16_t>(a.value),
                                                   static_cast<std::uint16_t>(a.value2)}});
      return {};
    case T::unknown_sequence: {
      unknownSequence(UnknownSequence{*a.osc->get<osc::Unknown>()});
      return {};
    }
    case T::color_operation: colorOperation(*a.osc->get<osc::ColorOperation>()); return {};
    case T::kitty_color_report: kittyColorReport(*a.osc->get<kitty::color::OSC>()); return {};

    // ---- resets and attributes
    case T::full_reset: fullReset(); return {};
    case T::soft_reset: t.softReset(); return {};
    case T::decaln: return t.decaln();
    case T::set_attributes: return t.setAttributes(a.csi.params(), a.csi.params_sep);

    // ---- APC strings, clipboards, drag and drop
    case T::apc_start: apcStart(); return {};
    case T::apc_put_slice: apcPutSlice(a.bytes); return {};
    case T::apc_end: apcEnd(a.flag); return {};
    case T::clipboard_contents: clipboardContents(a); return {};
    case T::kitty_clipboard: kittyClipboard(a); return {};
    case T::kitty_dnd: kittyDnd(a); return {};

    // title_push and title_pop have no effect here.
    default: return {};
  }
}

// ---- modes -----------------------------------------------------------------

Result<void> Handler::setMode(Mode m, bool enabled) {
  Terminal& t = *terminal;
  // Handled before the general store below, which would overwrite the old value. Only a real
  // change reaches renderHold, so setting the mode twice does not start a second hold.
  if (m == Mode::synchronized_output) {
    if (t.modes.get(m) != enabled) {
      t.modes.set(m, enabled);
      renderHold(enabled);
    }
    return {};
  }
  // Stored before the side effects, because some of them read it back: the move to 1, 1 for origin
  // mode must already follow the new setting. A side effect that fails does not undo the store
  // here.
  t.modes.set(m, enabled);
  switch (m) {
    case Mode::_132_column:
      // Column switching works only while enable_mode_3 is set. Otherwise the bit stored above is
      // taken back, so the mode does not read as on while the width is unchanged.
      if (!t.modes.get(Mode::enable_mode_3)) {
        t.modes.set(m, false);
        return {};
      }
      // Setting gives 132 columns, resetting gives 80, and the row count stays. The screen is
      // cleared and the cursor homed in both directions, but only once the resize has succeeded.
      KEL_TRY_VOID(t.resize(Terminal::Resize{std::nullopt, static_cast<std::uint16_t>(enabled ? 132 : 80), t.rows}));
      t.eraseDisplay(Terminal::EraseDisplay::complete, false);
      t.setCursorPos(1, 1);
      return {};
    case Mode::origin: t.setCursorPos(1, 1); return {};
    case Mode::mouse_event_x10:
    case Mode::mouse_event_normal:
    case Mode::mouse_event_button:
    case Mode::mouse_event_any:
      // The four event modes share one field, so the last one set wins. Resetting any of them
      // clears the field, even if another was set later: button, then any, then a reset of button
      // leaves 0. The format modes below work the same way.
      setFlagField(t.flags, Terminal::kMouseEventShift, enabled ? mouseEventValue(m) : 0);
      return {};
    case Mode::mouse_format_utf8:
    case Mode::mouse_format_sgr:
    case Mode::mouse_format_urxvt:
    case Mode::mouse_format_sgr_pixels:
      setFlagField(t.flags, Terminal::kMouseFormatShift, enabled ? mouseFormatValue(m) : 0);
      return {};
    case Mode::alt_screen_legacy:
      return t.switchScreenMode(Terminal::SwitchScreenMode::mode_47, enabled);
    case Mode::alt_screen: return t.switchScreenMode(Terminal::SwitchScreenMode::mode_1047, enabled);
    case Mode::alt_screen_save_cursor_clear_enter:
      return t.switchScreenMode(Terminal::SwitchScreenMode::mode_1049, enabled);
    case Mode::save_cursor:
      if (enabled) t.saveCursor();
      else t.restoreCursor();
      return {};
    case Mode::enable_left_and_right_margin:
      // Margins have no meaning with the mode off, so they return to the full width, 0 to 79 for
      // 80 columns. Turning the mode on leaves the region as it is.
      if (!enabled) {
        t.scrolling_region.left = 0;
        t.scrolling_region.right = static_cast<std::uint16_t>(t.cols - 1);
      }
      return {};
    case Mode::report_visibility:
      // Enabling sends a first report at once, so the application learns the present state without
      // waiting for a change; the size reports below do the same.
      if (enabled) sendVisibilityReport();
      return {};
    case Mode::in_band_size_reports:
      if (enabled) reportMode2048();
      return {};
    default: return {};
  }
}

Result<void> Handler::restoreMode(Mode m) {
  // setMode stores the bit and applies what the restored value implies.
  return setMode(m, modes::getPacked(terminal->modes.saved, m));
}

// ---- OSC -------------------------------------------------------------------

Result<void> Handler::startHyperlink(const osc::HyperlinkStart& link) {
  Screen& s = terminal->screen();
  hyperlink::Hyperlink h;
  h.uri = std::string(link.uri);
  // A link without an id takes the next counter value, so two such links stay separate even when
  // their URIs are equal. Links that carry the same explicit id can be recognised as one.
  if (link.id) h.id = std::string(*link.id);
  else h.id = s.cursor.hyperlink_implicit_id++;
  auto r = s.setHyperlink(h);
  // Gives the number back when the link was not set. With the counter at 7, the link takes 7 and
  // the counter moves to 8; on failure it returns to 7 for the next link. An explicit id never
  // moved the counter.
  if (!r && !link.id) --s.cursor.hyperlink_implicit_id;
  return r;
}

void Handler::programStatus(const osc::parsers::program_status::Command& cmd) {
  // Without a host callback even the support query gets no reply, so the application does not take
  // the feature as available.
  if (!effects.program_status) return;
  if (const auto* report = std::get_if<osc::parsers::program_status::Report>(&cmd.value)) {
    effects.program_status(*this, *report);
    return;
  }
  const auto term = std::get<osc::Terminator>(cmd.value);
  // The reply ends with the terminator the query used, BEL or ST, so that the sender can parse it
  // the way it wrote its own request.
  writePty(term == osc::Terminator::bel ? std::string_view("\033]7501;?\x07")
                                        : std::string_view("\033]7501;?\033\\"));
}

void Handler::fullReset() {
  // Read before the reset, which may clear the mode bit; asked afterwards, an active hold could be
  // missed and never released.
  const bool was_synchronized = terminal->modes.get(Mode::synchronized_output);
  terminal->fullReset();
  if (kitty_dnd) kitty_dnd->chunking = {};
  // Released only after the terminal is reset, so the host resumes with the reset screen and not
  // with the half-finished frame that was held back.
  if (was_synchronized) renderHold(false);
  // Clipboard permissions given earlier do not survive a full reset.
  kitty_clipboard_grants = {};
  if (effects.progress_report) effects.progress_report(*this, osc::ProgressReport{});
  if (effects.program_status)
    effects.program_status(*this, {std::string_view{}, osc::parsers::program_status::State::clear});
  // Called last, so the host's reset callback finds the terminal and this handler already in their
  // new state, with progress and program status cleared.
  if (effects.reset) effects.reset(*this);
}

}  // namespace kel::terminal::stream_terminal

#if defined(KEL_TEST_SEAMS)
namespace kel::terminal::stream_terminal {
// Built only with the test seams: drops a clipboard write in progress without completing it.
auto Handler::kittyClipboardAbort() -> void { kitty_clipboard_write.reset(); }
}  // namespace kel::terminal::stream_terminal
#endif
