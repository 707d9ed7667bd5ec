// Semantic prompt marks, switching between the primary and alternate
// screens, terminal resize (both screens, the primary with reflow) and the
// full reset.
#include <algorithm>
#include <limits>

#include "base/assert.h"
#include "terminal/model/grid_limits.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/terminal.h"

namespace kel::terminal {

namespace {
using engine_log::Level;
using modes::Mode;
using page::Cell;
using page::Row;
using Key = ScreenSet::Key;

// Widens to 64 bits before multiplying, so the product can't wrap, and clamps it to the 32-bit
// maximum. 65535 columns of 70000 pixels make 4587450000, which comes back as 4294967295.
std::uint32_t satMul(std::uint32_t a, std::uint32_t b) {
  std::uint64_t p = std::uint64_t{a} * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}
}  // namespace

// ---- semantic prompts ----------------------------------------------------

Result<void> Terminal::freshLine() {
  Screen& s = screen();
  // A cursor left of the left margin starts its line at column 0, any other at the margin. With
  // the margin at 5, a cursor at 9 gets start 5 and one at 3 gets start 0. A cursor already there
  // causes no line feed, so repeated marks don't pile up blank lines.
  std::uint16_t start = s.cursor.x >= scrolling_region.left ? scrolling_region.left : 0;
  if (s.cursor.x == start) return {};
  s.cursor.pending_wrap = false;
  carriageReturn();
  return index();
}

// Marks both the pen, for cells written from now on, and the cursor's current row. A mark without
// a kind counts as a first prompt line, not a continuation.
void Terminal::startPrompt(const PromptMark& mark) {
  Screen& s = screen();
  const auto kind = mark.kind;
  s.semantic_prompt.seen = true;
  s.cursor.semantic_content = Cell::SemanticContent::prompt;
  s.cursor.semantic_content_clear_eol = false;
  bool cont = kind && (*kind == PromptMark::Kind::continuation || *kind == PromptMark::Kind::secondary);
  s.cursor.page_row->setSemanticPrompt(cont ? Row::SemanticPrompt::prompt_continuation
                                            : Row::SemanticPrompt::prompt);
}

// Applies one prompt mark to the active screen. The actions that begin with a fresh line can fail
// there, and then the rest of the mark is not applied.
Result<void> Terminal::semanticPrompt(const PromptMark& mark) {
  Screen& s = screen();
  using A = PromptMark::Action;
  switch (mark.action) {
    case A::fresh_line: return freshLine();
    case A::fresh_line_new_prompt:
    case A::new_command: {
      KEL_TRY_VOID(freshLine());
      startPrompt(mark);
      if (const auto& v = mark.redraw) {
        if (*v == "0") setShellRedraw(Redraw::false_);
        else if (*v == "1") setShellRedraw(Redraw::true_);
        else if (*v == "last") setShellRedraw(Redraw::last);
      }
      // A usable click_events value wins over cl. Any value but "1" or "2" leaves this false, so
      // cl still gets its chance.
      bool clicked = false;
      if (const auto& v = mark.click_events) {
        if (*v == "1" || *v == "2") {
          s.semantic_prompt.click = Screen::SemanticPrompt::Click::click_events;
          s.semantic_prompt.click_value = *v == "1" ? 0 : 1;
          clicked = true;
        }
      }
      if (!clicked) {
        if (const auto& v = mark.cl) {
          // An unknown cl word gives -1 and keeps the click setting from an earlier mark.
          int val = *v == "line" ? 0 : *v == "m" ? 1 : *v == "v" ? 2 : *v == "w" ? 3 : -1;
          if (val >= 0) {
            s.semantic_prompt.click = Screen::SemanticPrompt::Click::cl;
            s.semantic_prompt.click_value = static_cast<std::uint8_t>(val);
          }
        }
      }
      return {};
    }
    case A::prompt_start: startPrompt(mark); return {};
    case A::end_prompt_start_input:
    case A::end_prompt_start_input_terminate_eol:
      s.semantic_prompt.seen = true;
      s.cursor.semantic_content = Cell::SemanticContent::input;
      s.cursor.semantic_content_clear_eol = mark.action == A::end_prompt_start_input_terminate_eol;
      return {};
    case A::end_input_start_output:
      s.cursor.semantic_content = Cell::SemanticContent::output;
      s.cursor.semantic_content_clear_eol = false;
      // Output that starts at column 0 has the row to itself, so the row loses its prompt mark.
      // Further right, the row still holds the prompt text and keeps the mark.
      if (s.cursor.x == 0 && s.cursor.page_row->semanticPrompt() != Row::SemanticPrompt::none)
        s.cursor.page_row->setSemanticPrompt(Row::SemanticPrompt::none);
      return {};
    case A::end_command:
      s.cursor.semantic_content = Cell::SemanticContent::output;
      s.cursor.semantic_content_clear_eol = false;
      return {};
  }
  return {};
}

// ---- screens ---------------------------------------------------------------

Screen::Options Terminal::alternateOptions() const {
  // The primary screen must exist, because its image limit is copied. The size comes from the
  // terminal's current cols and rows, so a caller that needs another size must set those first.
  Screen::Options o;
  o.max_scrollback_bytes = 0;
  o.kitty_image_storage_limit = screens.get(Key::primary)->kitty_images->total_limit;
  o.cols = cols;
  o.rows = rows;
  return o;
}

// Moves between the primary and alternate screens. Cursor saving for 1049 and the erase on leaving
// 1047 come first, while the old screen is still active; the 1049 erase and restore come after the
// switch.
Result<void> Terminal::switchScreenMode(SwitchScreenMode mode, bool enabled) {
  Key target = enabled ? Key::alternate : Key::primary;
  if (mode == SwitchScreenMode::mode_1049 && enabled) saveCursor();
  if (mode == SwitchScreenMode::mode_1047 && !enabled && screens.active_key == Key::alternate)
    eraseDisplay(EraseDisplay::complete, false);
  // With the target already active nothing is switched, but 1049 still erases on enable and
  // restores the saved cursor on disable.
  if (screens.active_key == target) {
    if (mode == SwitchScreenMode::mode_1049) {
      if (enabled) eraseDisplay(EraseDisplay::complete, false);
      else restoreCursor();
    }
    return {};
  }
  Screen& leaving = screen();
  // The link ends before the cursor is copied, so the copy carries no open link to the other
  // screen. It also keeps the rule asserted below, that an inactive screen's cursor has no
  // hyperlink.
  leaving.endHyperlink();
  Screen::Cursor leaving_cursor = leaving.cursor;
  // The alternate screen is created on first use. A failure returns here, before the active screen
  // changes.
  if (!screens.get(target)) {
    auto created = KEL_TRY(Screen::init(alternateOptions()));
    screens.all[static_cast<std::size_t>(target)] = std::move(created);
  }
  Screen& entering = *screens.get(target);
  KEL_ASSERT(!entering.cursor.hyperlink);
  entering.charset = leaving.charset;
  if (entering.selection) {
    entering.selection.reset();
    entering.dirty |= 1;
  }
  ++entering.selection_generation;
  // One more than the larger counter, so the value differs from the last one of either screen: 4
  // and 7 give 8.
  entering.kitty_images->dirty =
      std::max(entering.kitty_images->dirty, leaving.kitty_images->dirty) + 1;
  flags |= kScreenCleared;
  screens.switchTo(target);
  auto copy = [&] {
    if (auto r = entering.cursorCopy(leaving_cursor); !r)
      engine_log::log(Level::warn, "terminal", "cursor copy failed entering alt screen err={}",
                      engine_log::errorText(r.error()));
  };
  if (mode != SwitchScreenMode::mode_1049) {
    copy();
  } else if (enabled) {
    eraseDisplay(EraseDisplay::complete, false);
    copy();
  } else {
    // Leaving through 1049 returns to the cursor saved on entry, so the alternate screen's cursor
    // is not copied over.
    restoreCursor();
  }
  return {};
}

// ---- resize ----------------------------------------------------------------

Result<void> Terminal::resizeScreen(Screen& s, std::uint16_t ncols, std::uint16_t nrows,
                                    bool reflow, bool primary) {
  using Pin = PageList::Pin;
  // The saved cursor is stored as active-area coordinates, which lose their meaning when rows
  // move. A tracked pin follows its cell through the resize. A saved cursor outside the old grid
  // gets no pin and keeps its values.
  Pin* saved_pin = nullptr;
  if (s.saved_cursor && s.saved_cursor->x < s.cols() && s.saved_cursor->y < s.rows()) {
    auto p = s.pages.pin({point::Tag::active, {s.saved_cursor->x, s.saved_cursor->y}});
    if (p) saved_pin = KEL_TRY(s.pages.trackPin(*p));
  }
  // The pen lets go of its page entries while the page list is rebuilt and
  // interns them again afterwards. No extra references are held across the
  // resize: the page list may be rebuilt on a copy whose pages carry every
  // reference of the originals, so a reference held here could not be found
  // again to be released.
  style::Style pen = s.cursor.style;
  auto link = s.cursor.hyperlink;
  auto restorePen = [&] {
    s.cursor.style = pen;
    if (auto r = s.manualStyleUpdate(); !r) {
      engine_log::log(Level::err, "screen", "failed to update style on cursor reload err={}",
                      engine_log::errorText(r.error()));
      s.cursor.style = {};
      s.cursor.style_id = 0;
    }
  };
  s.cursor.style = {};
  (void)s.manualStyleUpdate();
  if (s.cursor.hyperlink_id) s.endHyperlink();
  PageList::Resize rq;
  rq.cursor = PageList::Resize::Cursor{s.cursor.page_pin, s.cursor.x, s.cursor.y};
  rq.cols = ncols;
  rq.rows = nrows;
  rq.reflow = reflow;
  rq.pull_scrollback = (flags & kPullScrollbackOnResize) != 0;
  // On failure the pen, link and pin set up above are put back or released before the error is
  // returned.
  if (auto r = s.pages.resize(rq); !r) {
    restorePen();
    if (link) (void)s.setHyperlink(*link);
    if (saved_pin) s.pages.untrackPin(saved_pin);
    return r;
  }
  ++s.kitty_images->dirty;
  // A resize can push rows into history, which a screen without scrollback must not keep.
  if (s.no_scrollback) s.pages.eraseHistory();
  s.cursorReload();
  // A pending wrap only makes sense in the last column. If a cursor waiting at column 79 of 80 is
  // still at 79 in a grid of 100, it moves to 80, where the next character belongs.
  if (s.cursor.pending_wrap && s.cursor.x != s.cols() - 1) {
    s.cursor.pending_wrap = false;
    s.cursorRight(1);
  }
  if (primary) s.clearPromptForRedraw(shellRedraw());
  restorePen();
  if (saved_pin) {
    // Turns the pin back into coordinates by walking down from the top active row and counting: a
    // pin three rows below the top gives y = 3.
    if (s.pages.pinIsActive(*saved_pin)) {
      Pin top = s.pages.activeTop();
      std::size_t y = 0;
      for (auto q = std::optional<Pin>(top); q && !(q->node == saved_pin->node && q->y == saved_pin->y);
           q = q->down(1))
        ++y;
      s.saved_cursor->x = saved_pin->x;
      s.saved_cursor->y = static_cast<std::uint16_t>(y);
      // Same step as for the live cursor above.
      if (s.saved_cursor->pending_wrap && s.saved_cursor->x != s.cols() - 1) {
        s.saved_cursor->pending_wrap = false;
        ++s.saved_cursor->x;
      }
    } else {
      // The saved cell has scrolled out of the active area, so the saved cursor falls back to the
      // top left corner.
      s.saved_cursor->x = 0;
      s.saved_cursor->y = 0;
      s.saved_cursor->pending_wrap = false;
    }
  }
  // A link that can't be set again is only logged. The pages already have their new size, so the
  // resize still counts as done.
  if (link) {
    if (auto r = s.setHyperlink(*link); !r)
      engine_log::log(Level::err, "screen", "failed to update hyperlink on resize err={}",
                      engine_log::errorText(r.error()));
  }
  s.reflow_on_next_resize = false;
  if (saved_pin) s.pages.untrackPin(saved_pin);
  return {};
}

// Resizes the primary screen, then the alternate if there is one. The terminal's own cols, rows,
// tab stops and margins change only at the end. A primary failure fails the call, while an
// alternate failure replaces or drops that screen and the call still succeeds.
Result<void> Terminal::resize(const Resize& req) {
  if (req.cols == 0 || req.rows == 0) return fail(Error::InvalidValue);
  if (!gridFits(req.cols, req.rows)) return fail(Error::DimensionsTooLarge);
  std::uint32_t old_w = width_px, old_h = height_px;
  bool old_sync = modes.get(Mode::synchronized_output);
  if (req.cell_size_px) {
    width_px = satMul(req.cols, req.cell_size_px->width);
    height_px = satMul(req.rows, req.cell_size_px->height);
  }
  // This and the pixel size take effect even when the grid size stays the same.
  modes.set(Mode::synchronized_output, false);
  if (req.cols == cols && req.rows == rows) return {};
  // Puts back what was changed above, for errors that come before the primary screen has been
  // resized.
  auto failed = [&](Error e) -> Result<void> {
    width_px = old_w;
    height_px = old_h;
    modes.set(Mode::synchronized_output, old_sync);
    return fail(e);
  };
  // Built before either screen is touched, so a failure here leaves both as they were. A change of
  // rows alone keeps the present tab stops; a change of columns replaces them with stops at the
  // default interval of 8.
  std::optional<Tabstops> new_tabs;
  if (req.cols != cols) {
    auto t = Tabstops::init(req.cols, 8);
    if (!t) return failed(t.error());
    new_tabs = std::move(*t);
  }
  Screen& primary = *screens.get(Key::primary);
  // The one-time flag forces reflow even with wraparound off; resizeScreen clears it on success.
  bool reflow = modes.get(Mode::wraparound) || primary.reflow_on_next_resize;
  if (auto r = resizeScreen(primary, req.cols, req.rows, reflow, true); !r) return failed(r.error());
  if (Screen* alt = screens.get(Key::alternate)) {
    bool was_no_sb = alt->no_scrollback;
    bool ron = alt->reflow_on_next_resize;
    // Lifted for this one reflow so that resizeScreen doesn't erase the rows pushed into history.
    // The old value returns whether or not the resize worked.
    if (ron) alt->no_scrollback = false;
    auto r = resizeScreen(*alt, req.cols, req.rows, ron, false);
    alt->no_scrollback = was_no_sb;
    if (r) {
      if (ron) alt->pages.setViewport(PageList::Viewport::top);
      alt->reflow_on_next_resize = false;
    } else {
      engine_log::log(Level::warn, "terminal", "alternate screen resize failed, replacing it err={}",
                      engine_log::errorText(r.error()));
      // Only an active alternate screen is rebuilt at once. An inactive one is just removed, and
      // switchScreenMode creates it again when needed.
      bool active = screens.active_key == Key::alternate;
      Screen::CharsetState cs = alt->charset;
      // The primary becomes active first, so that the active screen is never the one removed.
      if (active) screens.switchTo(Key::primary);
      screens.remove(Key::alternate);
      if (active) {
        // alternateOptions reads cols and rows, so they hold the new size just for this call. They
        // go back afterwards because the real change is made at the end.
        std::uint16_t oc = cols, orow = rows;
        cols = req.cols;
        rows = req.rows;
        auto fresh = Screen::init(alternateOptions());
        cols = oc;
        rows = orow;
        // The primary screen, made active above, simply stays active.
        if (!fresh) {
          engine_log::log(Level::warn, "terminal",
                          "alternate screen replacement failed, falling back to primary err={}",
                          engine_log::errorText(fresh.error()));
        } else {
          (*fresh)->charset = cs;
          screens.all[1] = std::move(*fresh);
          screens.switchTo(Key::alternate);
        }
      }
    }
  }
  if (new_tabs) tabstops = std::move(*new_tabs);
  flags |= kScreenCleared;
  rows = req.rows;
  cols = req.cols;
  // Margins from the old size could lie outside the new grid, so the region covers all of it: 80
  // by 24 gives rows 0 to 23 and columns 0 to 79.
  scrolling_region = {0, static_cast<std::uint16_t>(rows - 1), 0, static_cast<std::uint16_t>(cols - 1)};
  return {};
}

}  // namespace kel::terminal
