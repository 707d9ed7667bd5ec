// Terminal creation and destruction, and the cursor operations that live on
// the terminal: positioning with origin mode, relative moves within the
// scrolling region, reverse wrap, tabs, margins, save and restore.
#include "terminal/model/terminal.h"
#include "terminal/model/grid_limits.h"

#include <algorithm>
#include <limits>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/primitives/parser_log.h"
#include "terminal/primitives/sgr.h"

namespace kel::terminal {

namespace {
using engine_log::Level;
using modes::Mode;
using page::Row;

// Stores a text with its trailing NUL, cut to `limit` bytes, growing the
// buffer by half again (plus slack) so that a program retitling on every
// prompt does not reallocate each time.
void storeText(std::string& dst, std::string_view text, std::size_t limit, std::string_view what) {
  if (text.size() > limit) {
    parser_log::warn("stream_terminal", "{} {} exceeds max length {}, truncating", what, text.size(), limit);
    text = text.substr(0, limit);
  }
  // An empty text is stored without a NUL, which is why beforeNul has to check for it.
  if (text.empty()) {
    dst.clear();
    return;
  }
  const std::size_t n = text.size();
  // The test is <= because the NUL needs one byte beyond n. A text of 100 bytes that does not fit
  // reserves 100 + 50 + 129 = 279.
  if (dst.capacity() <= n) dst.reserve(n + (n + 1) / 2 + 129);
  dst.assign(text);
  dst.push_back('\0');
}

// The view points into `s`, so it lasts only until that string is next changed. Without the empty
// check, size() - 1 would wrap around.
std::string_view beforeNul(const std::string& s) {
  return s.empty() ? std::string_view{} : std::string_view(s).substr(0, s.size() - 1);
}

// Compares against max - b, which cannot wrap, instead of forming a + b first. A sum too large for
// the type becomes the largest value.
std::size_t satAdd(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}
}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::init(const Options& opts) {
  // Zero has to be refused before anything else, since the margins below are computed as rows - 1
  // and cols - 1 and would become 65535.
  if (opts.cols == 0 || opts.rows == 0) return fail(Error::InvalidValue);
  if (!gridFits(opts.cols, opts.rows)) return fail(Error::DimensionsTooLarge);
  page::chooseCellKernels();
  // The constructor is private, so std::make_unique cannot be used here. The nothrow form gives
  // null on failure, which is then reported as an error like the others.
  std::unique_ptr<Terminal> t(new (std::nothrow) Terminal());
  if (!t) return fail(Error::OutOfMemory);
  Screen::Options so;
  so.max_scrollback_bytes = opts.max_scrollback_bytes;
  so.max_scrollback_lines = opts.max_scrollback_lines;
  so.kitty_image_storage_limit = opts.kitty_image_storage_limit;
  so.cols = opts.cols;
  so.rows = opts.rows;
  auto primary = KEL_TRY(Screen::init(so));
  t->tabstops = KEL_TRY(Tabstops::init(opts.cols, 8));
  primary->cursor.cursor_style = opts.default_cursor_style;
  // The primary screen has to be in its slot before the switch makes it the active one; screen()
  // dereferences the active pointer without a check.
  t->screens.all[0] = std::move(primary);
  t->screens.switchTo(ScreenSet::Key::primary);
  t->colors = opts.colors;
  t->modes.default_ = opts.default_modes;
  t->modes.values = opts.default_modes;
  t->modes.saved = modes::kDefaultModes;
  t->modes.set(Mode::cursor_blinking, opts.default_cursor_blink.value_or(true));
  // Only the low five bits of the checksum option are kept, to fit its field in the flags word: 3
  // is stored as 3 << 11 = 0x1800.
  t->flags = std::uint32_t{opts.default_xt_checksum & 0x1Fu} << kXtChecksumShift | kResetMarker |
             kVisible | kPullScrollbackOnResize;
  t->rows = opts.rows;
  t->cols = opts.cols;
  // Margins are 0-based and inclusive, so the starting region covers the whole grid: 24 rows by 80
  // columns gives bottom 23 and right 79.
  t->scrolling_region = {0, static_cast<std::uint16_t>(opts.rows - 1), 0,
                         static_cast<std::uint16_t>(opts.cols - 1)};
  t->cursor = {true, opts.default_cursor_style, opts.default_cursor_blink};
  t->default_xt_checksum = opts.default_xt_checksum;
  // The options have to be copied before the next step, which may point the palette at this copy.
  // The copy lives as long as the terminal, while the caller's options may not.
  t->opts_ = opts;
  // Resets go back to the palette the terminal started from.
  if (t->colors.palette.original == nullptr) t->colors.palette.original = &t->opts_.colors.palette.current;
  return t;
}

Terminal::~Terminal() {
  glyph_glossary.clearAndFree();
  // Cleared before the screens are destroyed, so that the active pointer never refers to a screen
  // that is gone.
  screens.active = nullptr;
  screens.all[0].reset();
  screens.all[1].reset();
}

// Takes 1-based numbers, with 0 counting as 1. In origin mode they are relative to the region and
// stop at its edges: with top 4 and bottom 9, row 3 gives min(10, 3 + 4) - 1 = 6, and row 50 gives
// 9.
void Terminal::setCursorPosClamped(std::size_t row, std::size_t col) {
  Screen& s = screen();
  bool origin = modes.get(Mode::origin);
  std::size_t yoff = origin ? scrolling_region.top : 0;
  std::size_t xoff = origin ? scrolling_region.left : 0;
  std::size_t ylim = origin ? scrolling_region.bottom + 1u : rows;
  std::size_t xlim = origin ? scrolling_region.right + 1u : cols;
  s.cursor.pending_wrap = false;
  // The saturating sum matters for huge requests: a plain addition of the margin could wrap to a
  // small number and send the cursor to the top instead of the bottom.
  auto y = static_cast<std::uint16_t>(std::min(ylim, satAdd(std::max<std::size_t>(row, 1), yoff)) - 1);
  auto x = static_cast<std::uint16_t>(std::min(xlim, satAdd(std::max<std::size_t>(col, 1), xoff)) - 1);
  if (y != s.cursor.y) s.cursorAbsolute(x, y);
  else s.cursorHorizontalAbsolute(x);
}

void Terminal::cursorUp(std::size_t count) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // The top margin stops only a cursor that starts on or below it; one already above the region
  // can go up to row 0. Either way the limit is not past the cursor, so the subtraction below
  // cannot go negative.
  std::uint16_t lowest = s.cursor.y >= scrolling_region.top ? scrolling_region.top : 0;
  std::size_t n = std::min<std::size_t>(std::max<std::size_t>(count, 1), s.cursor.y - lowest);
  if (n) s.cursorUp(static_cast<std::uint16_t>(n));
}

void Terminal::cursorDown(std::size_t count) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // With 24 rows and a bottom margin of 9, a cursor on row 7 asked to go down 5 moves 2, while one
  // on row 12 is already below the region and may go as far as row 23.
  std::uint16_t highest = s.cursor.y <= scrolling_region.bottom ? scrolling_region.bottom
                                                                : static_cast<std::uint16_t>(rows - 1);
  std::size_t n = std::min<std::size_t>(std::max<std::size_t>(count, 1), highest - s.cursor.y);
  if (n) s.cursorDown(static_cast<std::uint16_t>(n));
}

void Terminal::cursorRight(std::size_t count) {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // A cursor already right of the margin is limited by the screen's edge instead.
  std::uint16_t limit = s.cursor.x <= scrolling_region.right ? scrolling_region.right
                                                             : static_cast<std::uint16_t>(cols - 1);
  std::size_t n = std::min<std::size_t>(std::max<std::size_t>(count, 1), limit - s.cursor.x);
  if (n) s.cursorRight(static_cast<std::uint16_t>(n));
}

void Terminal::cursorLeft(std::size_t count_in) {
  Screen& s = screen();
  std::size_t count = std::max<std::size_t>(count_in, 1);
  CursorLeftWrap mode = CursorLeftWrap::none;
  // Both kinds of reverse wrap need autowrap to be on, and the extended kind wins when both are
  // set.
  if (modes.get(Mode::wraparound)) {
    if (modes.get(Mode::reverse_wrap_extended)) mode = CursorLeftWrap::reverse_extended;
    else if (modes.get(Mode::reverse_wrap)) mode = CursorLeftWrap::reverse;
  }
  auto& r = scrolling_region;
  // Worked out anew at each use, because the cursor's column changes during the loop below.
  auto leftLimit = [&] { return s.cursor.x >= r.left ? r.left : std::uint16_t{0}; };
  if (mode == CursorLeftWrap::none) {
    std::size_t n = std::min<std::size_t>(count, s.cursor.x - leftLimit());
    if (n) s.cursorLeft(static_cast<std::uint16_t>(n));
    s.cursor.pending_wrap = false;
    return;
  }
  // A pending wrap counts as one step: the first move left only cancels it, leaving the cursor on
  // the same cell.
  if (s.cursor.pending_wrap) {
    s.cursor.pending_wrap = false;
    if (--count == 0) return;
  }
  // Plain reverse wrap does not go past the top margin. From the left limit on or above that row,
  // the cursor ends on the top margin's row in the same column.
  if (mode == CursorLeftWrap::reverse && s.cursor.x == leftLimit() && s.cursor.y <= r.top) {
    s.cursorAbsolute(s.cursor.x, r.top);
    return;
  }
  // Each round moves to the left limit and then spends one step on going to the right margin of
  // the row above. With 80 columns, no margins and row 4 wrapped, 5 steps from column 2 of row 5
  // take 2 to column 0, 1 to column 79 of row 4 and 2 more to column 77.
  for (;;) {
    std::size_t a = std::min<std::size_t>(s.cursor.x - leftLimit(), count);
    if (a) s.cursorLeft(static_cast<std::uint16_t>(a));
    count -= a;
    if (count == 0) return;
    // Only the extended mode goes on from here, round to the bottom right corner of the region.
    if (s.cursor.y == r.top) {
      if (mode != CursorLeftWrap::reverse_extended) return;
      s.cursorAbsolute(r.right, r.bottom);
      --count;
      continue;
    }
    // Reached when the cursor started above the region; there is no row above to wrap to.
    if (s.cursor.y == 0) return;
    // Plain reverse wrap follows only text that was itself wrapped: if the row above does not
    // carry the wrap flag, the cursor stays at the left limit and the remaining count is dropped.
    if (mode == CursorLeftWrap::reverse) {
      auto above = s.cursor.page_pin->up(1);
      if (!above || !above->rowAndCell().row->wrap()) return;
    }
    s.cursorAbsolute(r.right, static_cast<std::uint16_t>(s.cursor.y - 1));
    --count;
  }
}

void Terminal::carriageReturn() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // A cursor left of the left margin returns to column 0, unless origin mode confines it to the
  // region.
  std::uint16_t x = modes.get(Mode::origin) || s.cursor.x >= scrolling_region.left
                        ? scrolling_region.left
                        : std::uint16_t{0};
  s.cursorHorizontalAbsolute(x);
}

Result<void> Terminal::linefeed() {
  // If index fails, the error goes back at once and no carriage return is done.
  KEL_TRY_VOID(index());
  if (modes.get(Mode::linefeed)) carriageReturn();
  return {};
}

Result<void> Terminal::carriageReturnLinefeed() {
  Screen& s = screen();
  const auto& r = scrolling_region;
  // The end of nearly every line of output: the cursor on the bottom row of
  // a screen with history and without margins or images, so the line feed
  // scrolls the whole screen up into history. With no left margin the
  // carriage return goes to column 0 whatever the origin mode, and the one
  // the line feed mode adds changes nothing more.
  if (s.cursor.y == r.bottom && r.bottom == rows - 1 && r.top == 0 && r.left == 0 &&
      r.right == cols - 1 && !s.no_scrollback && s.kitty_images->placements.empty() &&
      s.cursor.semantic_content == page::Cell::SemanticContent::output) [[likely]] {
    s.cursor.pending_wrap = false;
    s.cursorHorizontalAbsolute(0);
    // index and the scroll below it each count one change of the images'
    // geometry.
    ++s.kitty_images->dirty;
    s.cursorMarkDirty();
    return s.cursorDownScroll();
  }
  carriageReturn();
  return linefeed();
}

void Terminal::reverseIndex() {
  Screen& s = screen();
  auto& r = scrolling_region;
  // The region scrolls only when the cursor is on the top margin's row and between the side
  // margins. On that row but outside them the cursor stays put; on other rows it moves up one,
  // stopping at row 0.
  if (s.cursor.y != r.top || s.cursor.x < r.left || s.cursor.x > r.right) {
    if (s.cursor.y > 0 && s.cursor.y != r.top) s.cursorUp(1);
    s.cursor.pending_wrap = false;
    return;
  }
  scrollDown(1);
}

void Terminal::horizontalTab(std::size_t count) {
  Screen& s = screen();
  std::uint16_t limit = s.cursor.x <= scrolling_region.right ? scrolling_region.right
                                                             : static_cast<std::uint16_t>(cols - 1);
  // A count of 0 is one tab. Without a further stop the cursor goes to the limit: with a stop at
  // column 8, column 3 goes to 8. Once a round makes no progress the loop ends, so a huge count
  // costs little.
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    std::uint16_t x = s.cursor.x;
    while (x < limit) {
      ++x;
      if (tabstops.get(x)) break;
    }
    if (x == s.cursor.x) break;
    s.cursorHorizontalAbsolute(x);
  }
}

void Terminal::horizontalTabBack(std::size_t count) {
  Screen& s = screen();
  // The left margin holds only a cursor that starts on or right of it.
  std::uint16_t limit = s.cursor.x >= scrolling_region.left ? scrolling_region.left : std::uint16_t{0};
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    std::uint16_t x = s.cursor.x;
    while (x > limit) {
      --x;
      if (tabstops.get(x)) break;
    }
    if (x == s.cursor.x) break;
    s.cursor.pending_wrap = false;
    s.cursorHorizontalAbsolute(x);
  }
}

void Terminal::tabSet() { tabstops.set(screen().cursor.x); }
void Terminal::tabClear(TabClear which) {
  if (which == TabClear::current) tabstops.unset(screen().cursor.x);
  else tabstops.reset(0);
}
void Terminal::tabReset() { tabstops.reset(8); }

// Takes 1-based rows, where a bottom of 0 means the last one. On 24 rows, 5 and 0 give margins 4
// and 23. A request that leaves fewer than two rows is ignored, and then the cursor does not move
// either.
void Terminal::setTopAndBottomMargin(std::size_t top_req, std::size_t bottom_req) {
  std::size_t top = std::max<std::size_t>(top_req, 1);
  std::size_t bottom = bottom_req == 0 ? rows : std::min<std::size_t>(bottom_req, rows);
  if (top >= bottom) return;
  scrolling_region.top = static_cast<std::uint16_t>(top - 1);
  scrolling_region.bottom = static_cast<std::uint16_t>(bottom - 1);
  // Has to follow the new margins, because in origin mode position 1, 1 is the region's corner.
  setCursorPos(1, 1);
}

void Terminal::setLeftAndRightMargin(std::size_t left_req, std::size_t right_req) {
  // Without this mode the request is dropped and the margins stay as they are.
  if (!modes.get(Mode::enable_left_and_right_margin)) return;
  std::size_t left = std::max<std::size_t>(left_req, 1);
  std::size_t right = right_req == 0 ? cols : std::min<std::size_t>(right_req, cols);
  if (left >= right) return;
  scrolling_region.left = static_cast<std::uint16_t>(left - 1);
  scrolling_region.right = static_cast<std::uint16_t>(right - 1);
  setCursorPos(1, 1);
}

// Each screen has one slot, and a second save overwrites it. Origin mode belongs to the terminal
// but is saved along with the screen's cursor.
void Terminal::saveCursor() {
  Screen& s = screen();
  s.saved_cursor = Screen::SavedCursor{s.cursor.style,        s.cursor.x,
                                       s.cursor.y,            s.cursor.protected_,
                                       s.cursor.pending_wrap, modes.get(Mode::origin),
                                       s.charset};
}

void Terminal::restoreCursor() {
  Screen& s = screen();
  // With nothing saved, default values are restored. The slot is copied, not emptied, so the same
  // save can be restored again.
  Screen::SavedCursor sc = s.saved_cursor.value_or(Screen::SavedCursor{});
  s.cursor.style = sc.style;
  // A failure to apply the style is only logged, and the rest of the saved state is still
  // restored.
  if (auto r = s.manualStyleUpdate(); !r)
    engine_log::log(Level::warn, "terminal", "restoreCursor error updating style err={}",
                    engine_log::errorText(r.error()));
  s.charset = sc.charset;
  modes.set(Mode::origin, sc.origin);
  s.cursor.pending_wrap = sc.pending_wrap;
  s.cursor.protected_ = sc.protected_;
  // The grid may have shrunk since the save: a saved column 100 on a screen of 80 columns becomes
  // 79.
  s.cursorAbsolute(std::min<std::uint16_t>(sc.x, static_cast<std::uint16_t>(cols - 1)),
                   std::min<std::uint16_t>(sc.y, static_cast<std::uint16_t>(rows - 1)));
}

void Terminal::setProtectedMode(Screen::ProtectedMode mode) {
  Screen& s = screen();
  s.protected_mode = mode;
  s.cursor.protected_ = mode != Screen::ProtectedMode::off;
}

void Terminal::setCursorStyle(CursorStyleRequest req) {
  using R = CursorStyleRequest;
  cursor.is_default = req == R::default_;
  // The default request has no case that sets a shape, so it keeps this one; the other requests
  // replace it.
  Screen::CursorStyle shape = cursor.default_style;
  bool blink = true;
  switch (req) {
    case R::default_: blink = cursor.default_blink.value_or(true); break;
    case R::blinking_block: shape = Screen::CursorStyle::block; break;
    case R::steady_block: shape = Screen::CursorStyle::block; blink = false; break;
    case R::blinking_underline: shape = Screen::CursorStyle::underline; break;
    case R::steady_underline: shape = Screen::CursorStyle::underline; blink = false; break;
    case R::blinking_bar: shape = Screen::CursorStyle::bar; break;
    case R::steady_bar: shape = Screen::CursorStyle::bar; blink = false; break;
  }
  // Blinking is kept as a terminal mode, while the shape is set on the active screen's cursor
  // only.
  modes.set(Mode::cursor_blinking, blink);
  screen().cursor.cursor_style = shape;
}

Result<void> Terminal::setTitle(std::string_view text) {
  // A title over 1024 bytes is cut and logged, not reported as an error.
  storeText(title, text, 1024, "title length");
  return {};
}

Result<void> Terminal::setPwd(std::string_view url) {
  storeText(pwd, url, 4096, "pwd url length");
  return {};
}

std::string_view Terminal::getTitle() const { return beforeNul(title); }
std::string_view Terminal::getPwd() const { return beforeNul(pwd); }

// Runs `op` at the cursor column on every row of the scrolling region, then
// puts the cursor back; nothing when the cursor is outside the region.
void Terminal::forEachRegionRow(std::uint16_t x, void (Terminal::*op)(std::size_t), std::size_t count) {
  Screen& s = screen();
  const auto& r = scrolling_region;
  // The position is saved because the loop moves the real cursor: `op` works at the cursor and
  // takes only a count.
  const std::uint16_t x0 = s.cursor.x, y0 = s.cursor.y;
  if (x < r.left || x > r.right || y0 < r.top || y0 > r.bottom) return;
  // The counter cannot wrap: rows fits in 16 bits, so a bottom margin of rows - 1 is at most
  // 65534.
  for (std::uint16_t row = r.top; row <= r.bottom; ++row) {
    s.cursorAbsolute(x, row);
    (this->*op)(count);
  }
  s.cursorAbsolute(x0, y0);
}

void Terminal::insertColumns(std::size_t count) {
  forEachRegionRow(screen().cursor.x, &Terminal::insertBlanks, count);
}

void Terminal::deleteColumns(std::size_t count) {
  forEachRegionRow(screen().cursor.x, &Terminal::deleteChars, count);
}

void Terminal::backIndex() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  // Exactly at the left margin the region's text moves one column right instead of the cursor. If
  // the cursor's row is outside the region, insertColumns does nothing.
  if (s.cursor.x == scrolling_region.left) {
    insertColumns(1);
    return;
  }
  if (s.cursor.x > 0) s.cursorLeft(1);
}

void Terminal::forwardIndex() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  if (s.cursor.x != scrolling_region.right) {
    // A cursor beyond the right margin may still move, up to the last column of the screen.
    if (s.cursor.x + 1u < cols) s.cursorRight(1);
    return;
  }
  // At the right margin the region's text moves one column left instead.
  forEachRegionRow(scrolling_region.left, &Terminal::deleteChars, 1);
}

}  // namespace kel::terminal
