// One grid of the terminal (the primary or the alternate screen): the page
// list holding its active area and scrollback, the cursor with its pen
// (style, hyperlink, protection, semantic content) and character-set state,
// the saved cursor, the selection and the screen's kitty image store.
//
// The cursor keeps cached pointers to the row and cell under its tracked pin
// and holds its pen style and hyperlink interned in the page it is on; every
// operation here restores those invariants before returning. When the
// cursor's page runs out of room the page is grown one dimension at a time,
// and split as a last resort.
//
// Called by the terminal (printing, editing, scrolling, screen switches) on
// the thread that owns the terminal; nothing here locks or blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "terminal/model/hyperlink.h"
#include "terminal/model/kitty/graphics_storage.h"
#include "terminal/model/page.h"
#include "terminal/model/page_list.h"
#include "terminal/primitives/point.h"
#include "terminal/model/selection.h"
#include "terminal/primitives/style.h"

namespace kel::terminal {

class Screen;
class Terminal;

// The prompt-redraw behaviour a shell declared through its semantic prompt
// marks.
enum class Redraw : std::uint8_t { true_ = 0, false_ = 1, last = 2 };

// The kitty keyboard protocol's flag stack: eight 5-bit entries in a ring,
// `idx` naming the current one.
struct KittyKeyFlagStack {
  std::uint8_t flags[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::uint8_t idx = 0;

  std::uint8_t current() const { return flags[idx]; }
  void push(std::uint8_t f) {
    idx = static_cast<std::uint8_t>((idx + 1) % 8);
    flags[idx] = f & 0x1F;
  }
  void pop(std::size_t n) {
    if (n >= 8) {
      *this = {};
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      flags[idx] = 0;
      idx = static_cast<std::uint8_t>((idx + 7) % 8);
    }
  }
};

class Screen {
 public:
  using Pin = PageList::Pin;
  using Node = PageList::Node;

  enum class CursorStyle : std::uint8_t { bar = 0, block = 1, underline = 2, block_hollow = 3 };
  enum class Charset : std::uint8_t { utf8 = 0, ascii = 1, british = 2, dec_special = 3 };
  enum class Slot : std::uint8_t { G0 = 0, G1 = 1, G2 = 2, G3 = 3 };
  enum class ProtectedMode : std::uint8_t { off = 0, iso = 1, dec = 2 };

  struct CharsetState {
    Charset charsets[4] = {Charset::utf8, Charset::utf8, Charset::utf8, Charset::utf8};
    Slot gl = Slot::G0;
    Slot gr = Slot::G2;
    std::optional<Slot> single_shift;
    bool operator==(const CharsetState&) const = default;
  };

  struct Cursor {
    style::Style style;
    // The screen-owned copy of the current OSC 8 hyperlink, or null.
    std::shared_ptr<hyperlink::Hyperlink> hyperlink;
    Pin* page_pin = nullptr;
    page::Row* page_row = nullptr;
    page::Cell* page_cell = nullptr;
    std::uint32_t hyperlink_implicit_id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    // The pen's entry in the cursor page's style set, holding one reference;
    // 0 for the default style and while `style_pending`.
    std::uint16_t style_id = 0;
    std::uint16_t hyperlink_id = 0;
    CursorStyle cursor_style = CursorStyle::block;
    bool pending_wrap = false;
    bool protected_ = false;
    page::Cell::SemanticContent semantic_content = page::Cell::SemanticContent::output;
    bool semantic_content_clear_eol = false;
    // The pen changed since it was last interned: `style` is not in the style
    // set yet and `style_id` is 0. A style is interned when a cell first
    // takes it, so SGRs that are never printed cost no set operations.
    bool style_pending = false;
  };

  struct SavedCursor {
    style::Style style;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool protected_ = false;
    bool pending_wrap = false;
    bool origin = false;
    CharsetState charset;
  };

  struct SemanticPrompt {
    enum class Click : std::uint8_t { none = 0, click_events = 1, cl = 2 };
    bool seen = false;
    Click click = Click::none;
    std::uint8_t click_value = 0;
  };

  struct Options {
    std::optional<std::size_t> max_scrollback_bytes;
    std::optional<std::size_t> max_scrollback_lines;
    std::size_t kitty_image_storage_limit = 320 * 1000 * 1000;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    bool reflow_on_next_resize = false;
  };

  // The screen lives at a stable address: its cursor pin is tracked by the
  // page list. With `reuse` (a screen without image placements) the fresh
  // screen's page list is built over the memory pool of `reuse`'s
  // (PageList::initReusing): when this succeeds, `reuse` holds no pages and
  // no pins and may only be destroyed; on failure it is as it was.
  static Result<std::unique_ptr<Screen>> init(const Options& opts, Screen* reuse = nullptr);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // ---- cursor -----------------------------------------------------------
  // In line: cursor addressing moves within the cursor's page nearly
  // always, and a CUP runs straight into it.
  void cursorAbsolute(std::uint16_t x, std::uint16_t y) {
    KEL_ASSERT(x < cols() && y < rows());
    if (!cursorMoveInPage(x, y)) cursorAbsoluteAcrossPages(x, y);
  }
  void cursorDown(std::uint16_t n);
  void cursorUp(std::uint16_t n);
  void cursorLeft(std::uint16_t n);
  void cursorRight(std::uint16_t n);
  void cursorHorizontalAbsolute(std::uint16_t x) {
    KEL_ASSERT(x < cols());
    // The cached cell is on the cursor's row, whose cells are contiguous.
    cursor.page_cell = cursor.page_cell - cursor.x + x;
    cursor.x = x;
    cursor.page_pin->x = x;
  }
  page::Cell* cursorCellEndOfPrev();
  Result<void> cursorCopy(const Cursor& other);
  void cursorReload();
  void cursorPageReplaced();
  Result<void> manualStyleUpdate();
  // After a change of `cursor.style`: lets go of the pen's old entry and
  // leaves the new style to be interned by the first cell that takes it.
  void penStyleChanged() {
    if (cursor.style_id != 0) cursorPage().styles.release(cursorPage().memory, cursor.style_id);
    cursor.style_id = 0;
    cursor.style_pending = !cursor.style.isDefault();
  }
  // Interns a pending pen style; every writer of pen cells calls it before it
  // reads `cursor.style_id` or the cursor's page, row and cell (interning may
  // move the cursor to a grown page). On failure the pen falls back to the
  // default style, which needs no entry.
  Result<void> commitPenStyle() {
    if (!cursor.style_pending) return {};
    return commitPenStyleSlow();
  }
  Result<void> splitForCapacity(Pin pin);
  Result<Node*> increaseCapacity(Node* node,
                                 std::optional<PageList::IncreaseCapacity> adjustment);
  Result<void> setHyperlinkOnce(const hyperlink::Hyperlink& link);
  Result<void> setHyperlink(const hyperlink::Hyperlink& link);
  void endHyperlink();
  Result<void> cursorSetHyperlink();
  Result<void> appendGrapheme(page::Cell* cell, std::uint32_t cp);
  Result<void> setGraphemes(page::Cell* cell, std::span<const std::uint32_t> cps);
  Node* clonePartialRowGrowCapacity(Node* node, std::size_t dst_y, const page::Page& src_page,
                                    const page::Row* src_row, std::size_t x_start,
                                    std::size_t x_end);

  // ---- scrolling --------------------------------------------------------
  Result<void> cursorScrollAbove();
  Result<void> cursorDownScroll();
  void cursorScrollRegionUp(std::size_t limit);

  // ---- clearing ---------------------------------------------------------
  // The cell blank cells get under the current pen (its background colour).
  page::Cell blankCell() const;
  void clearCells(page::Page& page, page::Row* row, std::span<page::Cell> cells);
  void clearRows(const point::Point& tl, std::optional<point::Point> bl, bool protected_only);
  void resetRowWrap(const Pin& pin);
  void splitCellBoundary(std::uint16_t x);
  void clearPromptForRedraw(Redraw redraw);

  // ---- inspection -------------------------------------------------------
  page::Page& cursorPage() const { return cursor.page_pin->node->page(); }
  std::uint16_t cols() const { return pages.cols(); }
  std::uint16_t rows() const { return pages.rows(); }
  // Marks the cursor's row dirty.
  void cursorMarkDirty() { cursor.page_row->set(page::Row::kDirty, true); }
  // Checks the cursor invariants; aborts on the first broken one (tests).
  void assertIntegrity() const;

  Cursor cursor;
  std::optional<SavedCursor> saved_cursor;
  PageList pages;
  std::optional<Selection> selection;
  std::uint64_t selection_generation = 0;
  std::unique_ptr<kitty::graphics_storage::ImageStorage> kitty_images;
  bool no_scrollback = false;
  bool reflow_on_next_resize = false;
  CharsetState charset;
  ProtectedMode protected_mode = ProtectedMode::off;
  KittyKeyFlagStack kitty_keyboard;
  SemanticPrompt semantic_prompt;
  std::uint8_t dirty = 0;

 private:
  explicit Screen(PageList&& pl) : pages(std::move(pl)) {}
  // Moves the cursor pin to `np`, marking rows dirty and moving the pen to
  // the new page when the node changes. Callers reload the cached pointers.
  void cursorChangePin(const Pin& np);
  // Moves the cursor to (x, y) when that cell is on the cursor's page;
  // false, changing nothing, otherwise.
  bool cursorMoveInPage(std::uint16_t x, std::uint16_t y) {
    // A move within the cursor's page (the common case of cursor addressing
    // and line feeds) finds its row once; the old row is the cached one.
    Pin* pin = cursor.page_pin;
    const int ny = int{pin->y} + int{y} - int{cursor.y};
    if (ny < 0 || ny >= int{pin->node->rows()}) return false;
    const auto new_y = static_cast<std::uint16_t>(ny);
    if (new_y != pin->y || x != pin->x) {
      page::Page& p = pin->node->page();
      page::Row* row = p.getRow(new_y);
      cursor.page_row->set(page::Row::kDirty, true);
      row->set(page::Row::kDirty, true);
      pin->y = new_y;
      pin->x = x;
      cursor.page_row = row;
      cursor.page_cell = p.getCells(row) + x;
    }
    cursor.x = x;
    cursor.y = y;
    return true;
  }
  // cursorAbsolute to a cell on another page than the cursor's.
  void cursorAbsoluteAcrossPages(std::uint16_t x, std::uint16_t y);
  Result<void> commitPenStyleSlow();
  void reloadCached() {
    auto rc = cursor.page_pin->rowAndCell();
    cursor.page_row = rc.row;
    cursor.page_cell = rc.cell;
  }
  // Removes the row at `pin` from the list, pulling later rows up.
  void eraseRow(const Pin& pin);
  void cursorScrollAboveRotate(Node* new_node);
  void fillWithBlank(page::Row* row, page::Page& page);
};

}  // namespace kel::terminal
