// The terminal's resets: the full reset (RIS), the soft reset (DECSTR), the
// screen alignment pattern (DECALN) and the palette reset they share.
#include <algorithm>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/terminal.h"

namespace kel::terminal {

namespace {
using modes::Mode;
using Key = ScreenSet::Key;

// The modes a soft reset returns to their defaults.
constexpr Mode kSoftResetModes[] = {
    Mode::disable_keyboard, Mode::insert, Mode::cursor_keys, Mode::origin,
    Mode::wraparound, Mode::cursor_visible, Mode::reverse_wrap, Mode::keypad_keys,
    Mode::enable_left_and_right_margin, Mode::reverse_wrap_extended,
};
}  // namespace

void Terminal::resetPalette() {
  auto& p = colors.palette;
  KEL_ASSERT(p.original != nullptr);
  p.current = *p.original;
  p.mask.reset();
}

void Terminal::fullReset() {
  // Back to the primary screen, rebuilt fresh; the alternate goes away.
  if (screens.get(Key::alternate)) {
    screens.switchTo(Key::primary);
    screens.remove(Key::alternate);
  }
  Screen& old = *screens.get(Key::primary);
  // Every image goes either way. The emptied store keeps its loading limits
  // and tells renderers that every placement is gone; without placements
  // the old screen's memory pool can serve the fresh screen.
  old.kitty_images->reset(old.pages);
  Screen::Options so;
  so.max_scrollback_bytes = opts_.max_scrollback_bytes;
  so.max_scrollback_lines = opts_.max_scrollback_lines;
  so.kitty_image_storage_limit = old.kitty_images->total_limit;
  so.cols = cols;
  so.rows = rows;
  if (auto fresh = Screen::init(so, &old)) {
    (*fresh)->kitty_images->image_limits = old.kitty_images->image_limits;
    (*fresh)->kitty_images->dirty = old.kitty_images->dirty;
    (*fresh)->selection_generation = old.selection_generation + (old.selection ? 1 : 0);
    screens.all[0] = std::move(*fresh);
  } else {
    old.pages.reset();
    old.cursorReload();
    old.saved_cursor.reset();
    old.charset = {};
    old.protected_mode = Screen::ProtectedMode::off;
    old.kitty_keyboard = {};
    old.semantic_prompt = {};
  }
  screens.switchTo(Key::primary);
  if (auto t = Tabstops::init(cols, 8)) tabstops = std::move(*t);
  pwd.clear();
  title.clear();
  modes.values = modes.default_;
  modes.saved = modes::kDefaultModes;
  previous_char.reset();
  mouse_shape = 8;
  scrolling_region = {0, static_cast<std::uint16_t>(rows - 1), 0, static_cast<std::uint16_t>(cols - 1)};
  status_display = StatusDisplay::main;
  glyph_glossary.clearAndFree();
  flags = (flags & (kVisible | kPullScrollbackOnResize)) | kResetMarker |
          std::uint32_t{default_xt_checksum & 0x1Fu} << kXtChecksumShift | kScreenCleared;
  setCursorStyle(CursorStyleRequest::default_);
  resetPalette();
}

void Terminal::softReset() {
  for (Mode m : kSoftResetModes) modes.set(m, modes::getPacked(modes.default_, m));
  scrolling_region = {0, static_cast<std::uint16_t>(rows - 1), 0, static_cast<std::uint16_t>(cols - 1)};
  Screen& s = screen();
  s.cursor.style = {};
  auto r = s.manualStyleUpdate();
  KEL_ASSERT(r.has_value());  // the default style needs no room in the page
  s.cursor.protected_ = false;
  s.protected_mode = Screen::ProtectedMode::off;
  s.charset = {};
  s.saved_cursor.reset();
  status_display = StatusDisplay::main;
  flags = (flags & ~(kModifyOtherKeys2 | kXtChecksumMask)) |
          std::uint32_t{default_xt_checksum & 0x1Fu} << kXtChecksumShift;
  setCursorStyle(CursorStyleRequest::default_);
  if (colors.palette.mask.any()) {
    resetPalette();
    flags |= kPaletteChanged;
  }
}

Result<void> Terminal::decaln() {
  Screen& s = screen();
  const style::Style before = s.cursor.style;
  s.cursor.style.words[1] = 0;
  if (auto r = s.manualStyleUpdate(); !r) {
    s.cursor.style = before;
    (void)s.manualStyleUpdate();
    return fail(r.error());
  }
  scrolling_region = {0, static_cast<std::uint16_t>(rows - 1), 0, static_cast<std::uint16_t>(cols - 1)};
  modes.set(Mode::origin, false);
  setCursorPos(1, 1);
  s.clearRows(point::Point{point::Tag::active, {0, 0}}, std::nullopt, false);
  for (;;) {
    page::Page& pg = s.cursorPage();
    page::Row* row = s.cursor.page_row;
    row->set(page::Row::kCleared, false);
    page::Cell e = page::Cell::init('E');
    e.setStyleId(s.cursor.style_id);
    auto cells = pg.cellsOf(row);
    std::fill(cells.begin(), cells.end(), e);
    if (s.cursor.style_id != 0) {
      pg.styles.useMultiple(pg.memory, s.cursor.style_id, cells.size());
      row->set(page::Row::kStyled, true);
    }
    row->set(page::Row::kDirty, true);
    if (s.cursor.y + 1u >= rows) break;
    s.cursorDown(1);
  }
  setCursorPos(1, 1);
  return {};
}

}  // namespace kel::terminal
