/*
 * Carries out stream actions on the Terminal that the handler points to. Handler::vt is one switch
 * over the action's tag: most cases call a single Terminal method, device_status and xtversion
 * write a reply, and the APC, clipboard and drag-and-drop cases go on to the handler's own
 * methods. Operations that can fail leave their result in one variable, which is checked once
 * after the switch and passed to failed. Plain ASCII text takes the separate entry vtPrintAscii,
 * which reports errors the same way.
 */
#include "terminal/stream_terminal.h"

#include <fmt/format.h>

#include "terminal/parser_log.h"

namespace kel::terminal::stream_terminal {

void Handler::failed(const stream::Action& a, Error e) {
  // The flag is only set here; a later print or cursor action that succeeds does not clear it.
  semantic_failure = true;
  parser_log::warn("stream_terminal", "error handling VT action action={} err=error.{}",
                   static_cast<int>(a.tag), errorName(e));
}

void Handler::vtPrintAscii(std::span<const std::uint8_t> bytes) {
  auto r = terminal->printSliceAscii(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // This path has no action of its own, so one holding just the tag is made for the log line.
  if (!r) failed(stream::Action{.tag = stream::ActionTag::print_slice}, r.error());
}

void Handler::vt(const stream::Action& a) {
  using T = stream::ActionTag;
  Terminal& t = *terminal;
  // Starts as success, so cases whose Terminal call returns nothing pass the check at the end.
  Result<void> r{};
  auto count = [&] { return static_cast<std::size_t>(a.value); };
  switch (a.tag) {
    case T::print: r = t.print(a.value); break;
    case T::print_slice: r = t.printSlice(a.codepoints); break;
    // Calling an empty std::function throws, hence the test for an effect that was not installed.
    case T::bell: if (effects.bell) effects.bell(); break;
    case T::backspace: t.cursorLeft(1); break;
    case T::horizontal_tab: t.horizontalTab(count()); break;
    case T::horizontal_tab_back: t.horizontalTabBack(count()); break;
    case T::linefeed: r = t.linefeed(); break;
    case T::carriage_return: t.carriageReturn(); break;
    case T::index: r = t.index(); break;
    case T::next_line:
      r = t.index();
      // Runs even when index failed; r still holds that error and it is reported below.
      t.carriageReturn();
      break;
    case T::reverse_index: t.reverseIndex(); break;
    case T::tab_set: t.tabSet(); break;
    case T::tab_clear_current: t.tabClear(Terminal::TabClear::current); break;
    case T::tab_clear_all: t.tabClear(Terminal::TabClear::all); break;
    case T::tab_reset: t.tabReset(); break;
    case T::save_cursor: t.saveCursor(); break;
    case T::restore_cursor: t.restoreCursor(); break;
    case T::full_reset:
      t.fullReset();
      // The grants belong to this handler, not to the terminal, so fullReset does not clear them.
      kitty_clipboard_grants = {};
      break;
    case T::cursor_up: t.cursorUp(count()); break;
    // A count of 0 becomes 1 here, and likewise for cursor_right and erase_chars, so 0 moves one
    // row and 5 moves five.
    case T::cursor_down: t.cursorDown(count() == 0 ? 1 : count()); break;
    case T::cursor_left: t.cursorLeft(count()); break;
    case T::cursor_right: t.cursorRight(count() == 0 ? 1 : count()); break;
    case T::cursor_pos: t.setCursorPos(a.value, a.value2); break;
    case T::insert_blanks: t.insertBlanks(count()); break;
    case T::delete_chars: t.deleteChars(count()); break;
    case T::erase_chars: t.eraseChars(count() == 0 ? 1 : count()); break;
    case T::insert_lines: t.insertLines(count()); break;
    case T::delete_lines: t.deleteLines(count()); break;
    case T::scroll_up: r = t.scrollUp(count()); break;
    case T::scroll_down: t.scrollDown(count()); break;
    case T::print_repeat: r = t.printRepeat(count()); break;
    case T::erase_display_below: t.eraseDisplay(Terminal::EraseDisplay::below, a.flag); break;
    case T::erase_display_above: t.eraseDisplay(Terminal::EraseDisplay::above, a.flag); break;
    case T::erase_display_complete: t.eraseDisplay(Terminal::EraseDisplay::complete, a.flag); break;
    case T::erase_display_scrollback: t.eraseDisplay(Terminal::EraseDisplay::scrollback, a.flag); break;
    case T::erase_display_scroll_complete:
      t.eraseDisplay(Terminal::EraseDisplay::scroll_complete, a.flag);
      break;
    case T::erase_line_right: t.eraseLine(Terminal::EraseLine::right, a.flag); break;
    case T::erase_line_left: t.eraseLine(Terminal::EraseLine::left, a.flag); break;
    case T::erase_line_complete: t.eraseLine(Terminal::EraseLine::complete, a.flag); break;
    case T::top_and_bottom_margin: t.setTopAndBottomMargin(a.value, a.value2); break;
    case T::device_status:
      // Status 5 gets a fixed "OK" reply and 6 the cursor position; any other value gets no
      // answer.
      if (a.value == 5) {
        writePty("\033[0n");
      } else if (a.value == 6) {
        const auto& c = t.screen().cursor;
        const bool origin = t.modes.get(modes::Mode::origin);
        // The cursor counts from 0 and the reply from 1. In origin mode the position is relative
        // to the scrolling region: with y 9 and top 4 the row is 6, without origin mode it is 10.
        const unsigned row = c.y + 1u - (origin ? t.scrolling_region.top : 0u);
        const unsigned col = c.x + 1u - (origin ? t.scrolling_region.left : 0u);
        writePty(fmt::format("\033[{};{}R", row, col));
      }
      break;
    case T::xtversion: {
      // The effect returns a view, so its text must stay valid until the reply is formatted. An
      // effect that is not installed and one that returns an empty name both lead to the built-in
      // name.
      std::string_view name = effects.xtversion ? effects.xtversion() : std::string_view{};
      if (name.empty()) name = "devudaduza";
      writePty(fmt::format("\033P>|{}\033\\", name));
      break;
    }
    case T::apc_start: apcStart(); break;
    case T::apc_put_slice: apcPutSlice(a.bytes); break;
    case T::apc_end: apcEnd(a.flag); break;
    case T::clipboard_contents: clipboardContents(a); break;
    case T::kitty_clipboard: kittyClipboard(a); break;
    case T::kitty_dnd: kittyDnd(a); break;
    default:
      break;  // not applied by this handler yet
  }
  // The single exit for errors: a case added above only has to store its result in r to be logged
  // with its action.
  if (!r) failed(a, r.error());
}

}  // namespace kel::terminal::stream_terminal
