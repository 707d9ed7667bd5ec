// One complete terminal emulator: the record every escape sequence, printed
// character and snapshot works on. It owns the primary and (on demand) the
// alternate screen, the tab stops, title and working directory, the colour
// state, the mode sets, a word of small flags, the grid size and the
// scrolling region, and implements the terminal-level operations: cursor
// control with origin mode and margins, printing (widths, grapheme
// clusters, autowrap, insert mode, character sets), index and scrolling,
// line and character insertion and deletion, erase in display and line,
// semantic prompt marks, kitty image placements across region scrolls,
// the kitty image storage and the glyph glossary, screen switching and
// resize with reflow. The protocols that act on the images and glyphs live
// above it, with the stream handler.
//
// Called by the VT stream's terminal handler, snapshot restore and the
// history renderer, on the one thread that owns the terminal. The engine
// starts no threads and takes no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "terminal/model/glyph/glossary.h"
#include "terminal/primitives/color.h"
#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/primitives/modes.h"
#include "terminal/primitives/sgr.h"
#include "terminal/model/screen.h"
#include "terminal/model/screen_set.h"
#include "terminal/primitives/tabstops.h"
#include "terminal/primitives/unicode/props.h"

namespace kel::terminal {

class Terminal {
 public:
  struct ScrollingRegion {
    std::uint16_t top = 0;
    std::uint16_t bottom = 0;
    std::uint16_t left = 0;
    std::uint16_t right = 0;
  };
  enum class StatusDisplay : std::uint8_t { main = 0, status_line = 1 };
  struct CursorDefaults {
    bool is_default = true;
    Screen::CursorStyle default_style = Screen::CursorStyle::block;
    std::optional<bool> default_blink;
  };
  struct Colors {
    color::DynamicPalette palette;
    color::DynamicRGB background;
    color::DynamicRGB foreground;
    color::DynamicRGB cursor;
  };
  struct Options {
    std::optional<std::size_t> max_scrollback_bytes;
    std::optional<std::size_t> max_scrollback_lines;
    Colors colors;
    modes::ModePacked default_modes = modes::kDefaultModes;
    std::size_t kitty_image_storage_limit = 320 * 1000 * 1000;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    Screen::CursorStyle default_cursor_style = Screen::CursorStyle::block;
    std::optional<bool> default_cursor_blink;
    std::uint8_t default_xt_checksum = 0;
  };
  enum class SwitchScreenMode : std::uint8_t { mode_47 = 0, mode_1047 = 1, mode_1049 = 2 };
  struct CellSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Resize {
    std::optional<CellSize> cell_size_px;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  enum class EraseDisplay : std::uint8_t {
    below = 0,
    above = 1,
    complete = 2,
    scrollback = 3,
    scroll_complete = 22,
  };
  enum class EraseLine : std::uint8_t { right = 0, left = 1, complete = 2, right_unless_pending_wrap = 4 };
  enum class CursorLeftWrap : std::uint8_t { none = 0, reverse = 1, reverse_extended = 2 };
  enum class TabClear : std::uint8_t { current = 0, all = 3 };

  // Bits of `flags`.
  static constexpr std::uint32_t kShellRedrawMask = 0x3;
  static constexpr std::uint32_t kModifyOtherKeys2 = 1u << 2;
  static constexpr unsigned kMouseEventShift = 3;
  static constexpr unsigned kMouseFormatShift = 6;
  static constexpr unsigned kMouseShiftCaptureShift = 9;
  static constexpr unsigned kXtChecksumShift = 11;
  static constexpr std::uint32_t kXtChecksumMask = 0x1Fu << 11;
  static constexpr std::uint32_t kResetMarker = 1u << 16;
  static constexpr std::uint32_t kVisible = 1u << 17;
  static constexpr std::uint32_t kPullScrollbackOnResize = 1u << 18;
  static constexpr std::uint32_t kPasswordInput = 1u << 19;
  static constexpr std::uint32_t kPaletteChanged = 1u << 22;
  static constexpr std::uint32_t kScreenCleared = 1u << 24;
  static constexpr std::uint32_t kGlyphsChanged = 1u << 26;

  // InvalidValue for a zero size.
  static Result<std::unique_ptr<Terminal>> init(const Options& opts);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  Screen& screen() const { return *screens.active; }
  Redraw shellRedraw() const { return static_cast<Redraw>(flags & kShellRedrawMask); }
  void setShellRedraw(Redraw r) {
    flags = (flags & ~kShellRedrawMask) | static_cast<std::uint32_t>(r);
  }

  // ---- cursor control ---------------------------------------------------
  // CUP, 1-based; out-of-range numbers are clamped. In line for the
  // commonest case, a cell of the screen without origin mode: cursor
  // addressing runs straight from the parser into the move.
  void setCursorPos(std::size_t row, std::size_t col) {
    if (row - 1 < rows && col - 1 < cols && !modes.get(modes::Mode::origin)) {
      Screen& s = screen();
      s.cursor.pending_wrap = false;
      const auto y = static_cast<std::uint16_t>(row - 1), x = static_cast<std::uint16_t>(col - 1);
      if (y != s.cursor.y) s.cursorAbsolute(x, y);
      else s.cursorHorizontalAbsolute(x);
      return;
    }
    setCursorPosClamped(row, col);
  }
  void setCursorPosClamped(std::size_t row, std::size_t col);
  void cursorUp(std::size_t count);
  void cursorDown(std::size_t count);
  void cursorRight(std::size_t count);
  void cursorLeft(std::size_t count);
  void carriageReturn();
  Result<void> linefeed();
  // A carriage return and a line feed in one step, as the two one after the
  // other.
  Result<void> carriageReturnLinefeed();
  void reverseIndex();
  void horizontalTab(std::size_t count);
  void horizontalTabBack(std::size_t count);
  void tabSet();
  void tabClear(TabClear which);
  void tabReset();
  void setTopAndBottomMargin(std::size_t top, std::size_t bottom);
  void setLeftAndRightMargin(std::size_t left, std::size_t right);
  void saveCursor();
  void restoreCursor();
  void setProtectedMode(Screen::ProtectedMode mode);

  // ---- printing ---------------------------------------------------------
  Result<void> print(std::uint32_t c);
  Result<void> printSlice(std::span<const std::uint32_t> cps);
  // A run of bytes 0x20-0x7F.
  Result<void> printSliceAscii(std::string_view bytes);
  // A run of bytes 0x20-0x7E only (the caller has scanned them): a run that
  // fits the cursor's row over cells of the pen's own kind is written in one
  // pass, anything else goes to `printSliceAscii`.
  Result<void> printPrintable(std::string_view bytes);
  Result<void> printRepeat(std::size_t count);
  void printWrap();
  void writeCell(std::uint32_t c, page::Cell::Wide wide);

  // ---- slice printing fast routes ---------------------------------------
  // Each route writes many cells at once and leaves exactly the state that
  // `print` for each codepoint in order would leave; whatever a route cannot
  // do cheaply it leaves to `print`.
  enum class PrintSliceWidth : std::uint8_t { narrow, wide };
  // The routes taken when the pen has a hyperlink.
  Result<void> printSliceBatched(std::span<const std::uint32_t> cps);
  Result<void> printSliceBatched(std::string_view bytes);

  // ---- editing ----------------------------------------------------------
  Result<void> index();
  Result<void> scrollUp(std::size_t count);
  void scrollDown(std::size_t count);
  void insertLines(std::size_t count);
  void deleteLines(std::size_t count);
  void insertBlanks(std::size_t count);
  void deleteChars(std::size_t count);
  void eraseChars(std::size_t count);
  void eraseDisplay(EraseDisplay mode, bool protected_req);
  void eraseLine(EraseLine mode, bool protected_req);
  void rowWillBeShifted(page::Page& page, page::Row* row);
  void invalidateFullWidthRowRange(Screen::Node* first, Screen::Node* last);

  // ---- kitty images ---------------------------------------------------------
  // The grid as the image storage sees it: size, cell pixels, region.
  kitty::graphics_storage::Geometry kittyGeometry() const;
  // Before a scroll of a region smaller than the screen: records where each
  // placement of the active screen must be after the rows move by `delta`
  // (negative up), clipping or removing those the region edges cut. `clip`
  // limits the work to placements whose top row lies inside the region.
  // Nothing when the region is the whole screen (placements follow their
  // rows). The caller moves the rows, then calls `end` on the result.
  std::optional<kitty::graphics_storage::ScrollMargins> kittyScrollMarginsBegin(std::int32_t delta,
                                                                                bool clip);
  enum class IndexScroll : std::uint8_t { into_history = 0, region_rotate = 1 };
  // The line-feed scroll of `index` on a screen with placements.
  Result<void> indexScrollWithImages(IndexScroll form);

  // ---- prompts, screens, size -------------------------------------------
  // A shell-integration mark: the action and the options the terminal reads,
  // as the program sent them (an option it did not send is absent).
  struct PromptMark {
    enum class Action : std::uint8_t {
      fresh_line = 0,
      fresh_line_new_prompt = 1,
      new_command = 2,
      prompt_start = 3,
      end_prompt_start_input = 4,
      end_prompt_start_input_terminate_eol = 5,
      end_input_start_output = 6,
      end_command = 7,
    };
    enum class Kind : std::uint8_t { initial = 0, right = 1, continuation = 2, secondary = 3 };
    Action action = Action::fresh_line;
    std::optional<Kind> kind;                      // "k"
    std::optional<std::string_view> redraw;        // "redraw"
    std::optional<std::string_view> click_events;  // "click_events"
    std::optional<std::string_view> cl;            // "cl"
  };
  Result<void> semanticPrompt(const PromptMark& mark);
  Result<void> switchScreenMode(SwitchScreenMode mode, bool enabled);
  Result<void> resize(const Resize& req);
  // Hard reset (RIS): a fresh primary screen, default modes and state.
  void fullReset();

  // ---- settings, soft reset and attributes ------------------------------
  enum class CursorStyleRequest : std::uint8_t {
    default_ = 0, blinking_block, steady_block, blinking_underline, steady_underline, blinking_bar,
    steady_bar,
  };
  void setCursorStyle(CursorStyleRequest req);
  // SGR: applies the attributes to the pen and commits it once.
  // In line: every SGR of styled output comes through here.
  Result<void> setAttributes(std::span<const std::uint16_t> params, std::uint32_t params_sep) {
    Screen& s = screen();
    const style::Style before = s.cursor.style;
    sgr::applyAll(s.cursor.style, params, params_sep);
    if (s.cursor.style != before) s.penStyleChanged();
    return {};
  }
  // Stored with a trailing NUL; the getters return the text before it.
  Result<void> setTitle(std::string_view text);
  Result<void> setPwd(std::string_view url);
  std::string_view getTitle() const;
  std::string_view getPwd() const;
  void insertColumns(std::size_t count);
  void deleteColumns(std::size_t count);
  void backIndex();
  void forwardIndex();
  // DECSTR: modes, margins, pen, charsets and protection back to defaults.
  void softReset();
  // DECALN: the screen filled with "E".
  Result<void> decaln();
  // The palette back to the one the terminal started from.
  void resetPalette();

  ScreenSet screens;
  Tabstops tabstops;
  std::string pwd;
  std::string title;
  Colors colors;
  modes::ModeState modes;
  apc::glyph::Glossary glyph_glossary;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::optional<std::uint32_t> previous_char;
  std::uint8_t mouse_shape = 8;
  std::uint32_t flags = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  ScrollingRegion scrolling_region;
  StatusDisplay status_display = StatusDisplay::main;
  CursorDefaults cursor;
  std::uint8_t default_xt_checksum = 0;

 private:
  Terminal() = default;
  Screen::Options alternateOptions() const;
  void forEachRegionRow(std::uint16_t x, void (Terminal::*op)(std::size_t), std::size_t count);
  std::uint16_t rightLimit() const;
  void cursorRightOne();
  Result<void> printJoin(std::uint32_t c, bool* consumed);
  Result<void> printZeroWidth(std::uint32_t c);
  Result<void> printCell(std::uint32_t c, int width);
  static std::uint32_t translateCharset(std::uint32_t c, Screen::Charset cs);
  bool printSliceFastAllowed() const;
  // Runs `write` after interning a pending pen style. When interning fails
  // the text is still written, with the default pen, and the error comes
  // back after it.
  template <class Write>
  Result<void> withPenCommitted(Write&& write) {
    auto pen = screen().commitPenStyle();
    auto r = write();
    if (!pen) return std::unexpected(pen.error());
    return r;
  }
  Result<void> printSliceRoute(std::span<const std::uint32_t> cps, bool link);
  template <class T>
  Result<std::size_t> printSliceFill(std::span<const T> cps, PrintSliceWidth width, bool link);
  // A run of narrow, wide and (outside grapheme clustering) zero-width
  // codepoints from `start`, row after row, each codepoint's properties
  // looked up once; returns how many it took (0: `print` takes the next).
  Result<std::size_t> printSliceRun(std::span<const std::uint32_t> cps, std::size_t start, bool link,
                                    bool grapheme);
  void semanticIndexFixup();
  Result<void> freshLine();
  void startPrompt(const PromptMark& mark);
  void clearSpan(std::uint16_t from, std::uint16_t to, bool protected_only);
  void reanchorAfterScrollClear();
  Result<void> resizeScreen(Screen& s, std::uint16_t cols, std::uint16_t rows, bool reflow,
                            bool primary);
  Options opts_;
};

}  // namespace kel::terminal
