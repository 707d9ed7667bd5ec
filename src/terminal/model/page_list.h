// The page list of one screen: every row of the active area and of the
// scrollback above it, as a doubly linked list of page nodes (top of the
// screen first), with the memory pool the nodes, page buffers and pins come
// from, the history meter every allocation is charged through, tracked pins
// that follow their cells when rows move, the byte and line limits of the
// scrollback, compressed history pages restored on access, and resize with
// and without reflow of soft-wrapped lines.
//
// The bottom `rows` rows are the active area; everything above is history.
// Owned by a screen; one thread owns a page list and everything reached from
// it; nothing here locks. A resize is built aside and swapped in only when it
// succeeded, so a failed resize leaves the list as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "base/error.h"
#include "datastruct/allocator.h"
#include "datastruct/untouched_pool.h"
#include "terminal/primitives/history_budget.h"
#include "terminal/model/page.h"
#include "terminal/primitives/point.h"

namespace kel::terminal {

class PageList {
 public:
  static constexpr page::Capacity std_capacity = page::kStdCapacity;
  static constexpr std::size_t std_size = page::kStdSize;
  static constexpr std::size_t kMaxUsize = std::numeric_limits<std::size_t>::max();

  struct Node;

  // A place in the list: a page, a row and a column inside it.
  struct Pin {
    Node* node = nullptr;
    std::uint16_t y = 0;
    std::uint16_t x = 0;
    bool garbage = false;

    struct Overflow;
    std::variant<Pin, Overflow> downOverflow(std::size_t n) const;
    std::variant<Pin, Overflow> upOverflow(std::size_t n) const;
    std::optional<Pin> down(std::size_t n) const;
    std::optional<Pin> up(std::size_t n) const;
    // down and up when the move may leave the pin's page.
    std::optional<Pin> downPastPage(std::size_t n) const;
    std::optional<Pin> upPastPage(std::size_t n) const;
    page::RowAndCell rowAndCell() const;
    bool samePlace(const Pin& o) const { return node == o.node && y == o.y && x == o.x; }
  };
  struct Node {
    enum class Owned : std::uint8_t { pool = 0, heap = 1 };
    // A page read without restoring its node: borrowed when resident, an
    // owned decompressed copy otherwise.
    struct PreservedPage {
      page::Page* borrowed = nullptr;
      page::Page owned_page;
      bool owned = false;
      const page::Page& page() const { return owned ? owned_page : *borrowed; }
      PreservedPage() = default;
      PreservedPage(const PreservedPage&) = delete;
      PreservedPage& operator=(const PreservedPage&) = delete;
      PreservedPage(PreservedPage&& o) noexcept;
      ~PreservedPage();
    };

    Node* prev = nullptr;
    Node* next = nullptr;
    // The page record; while compressed its memory is given back to the
    // system and the content lives in `encoded`, whose row and cell words
    // are byte planes when `planes` is set.
    page::Page record;
    bool compressed = false;
    bool planes = false;
    std::uint8_t* encoded = nullptr;
    std::size_t encoded_len = 0;
    std::uint64_t serial = 0;
    Owned owned = Owned::pool;
    // Set on a reused buffer whose rows past the row count still hold the
    // old page's cells: the last page while it grows row by row, which zeroes
    // each row as it comes into use. Anything else that may grow or read
    // those rows settles the page first.
    mutable bool stale_tail = false;

    // The resident page, decompressing first if needed.
    page::Page& page() {
      if (compressed) restore();
      return record;
    }
    page::Page& restore();
    // Size and capacity are valid in either state.
    std::uint16_t rows() const { return record.size.rows; }
    // Bytes of page memory the list counts for this node: a standard
    // buffer whole, a page allocated alone at its own length.
    std::size_t memoryBytes() const { return owned == Owned::pool ? page::kStdSize : record.memory_len; }
    std::uint16_t cols() const { return record.size.cols; }
    Result<PreservedPage> pagePreservingState() const;
    // Zeroes the rows past the row count of a reused buffer; afterwards they
    // read as blank like those of any other page.
    void settleTail() const;
    // Drops the compressed form without decoding (the node is going away).
    void dropCompressed();
  };

  enum class Viewport : std::uint8_t { active = 0, top = 1, pin = 2 };
  enum class Direction : std::uint8_t { left_up = 0, right_down = 1 };

  struct Limits {
    struct Limit {
      std::size_t explicit_ = kMaxUsize;
      std::size_t min = 0;
      std::size_t max() const { return explicit_ > min ? explicit_ : min; }
    };
    enum class Key : std::uint8_t { bytes = 0, lines = 1 };
    Limit bytes;
    Limit lines;

    static std::size_t minMaxSize(std::uint16_t cols, std::uint16_t rows);
    static std::size_t minMaxLines(std::uint16_t cols);
    void resize(std::uint16_t cols, std::uint16_t rows);
    void enforce(PageList& list, Key key);
  };

  struct Options {
    std::optional<std::size_t> max_size;
    std::optional<std::size_t> max_lines;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
  };

  struct IncrementalCompressionState {
    std::uint64_t activity_serial = 0;  // 48 bits, wrapping
    std::optional<std::uint64_t> last_serial;
    std::uint64_t next_serial = 0;
    std::uint8_t flags = 0;
    void markActivity() { activity_serial = (activity_serial + 1) & ((1ull << 48) - 1); }
    void reset() {
      last_serial.reset();
      next_serial = 0;
      flags = 0;
    }
  };

  enum class IncreaseCapacity : std::uint8_t {
    styles = 0,
    grapheme_bytes = 1,
    hyperlink_bytes = 2,
    hyperlink_cells = 3,
    string_bytes = 4,
  };
  static std::optional<IncreaseCapacity> forCloneError(Error e);

  struct GrowHint {
    struct Used {
      bool styles = false, grapheme_bytes = false, string_bytes = false, hyperlink_bytes = false,
           hyperlink_cells = false;
    };
    page::Capacity need;
    Used used;
  };
  struct GrowCapacity {
    page::Capacity cap;
    page::Capacity need;
    GrowHint::Used used;
  };

  struct Resize {
    struct Cursor {
      Pin* pin = nullptr;
      std::uint16_t x = 0;
      std::uint16_t y = 0;
    };
    std::optional<Cursor> cursor;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    bool reflow = true;
    bool pull_scrollback = false;
  };

  class PageIterator {
   public:
    struct Chunk {
      Node* node = nullptr;
      std::uint16_t start = 0;
      std::uint16_t end = 0;
      bool fullPage() const { return start == 0 && end == node->rows(); }
    };
    enum class LimitTag : std::uint8_t { none = 0, count = 1, row = 2 };
    std::optional<Chunk> next();

    std::optional<Pin> row;
    LimitTag limit = LimitTag::none;
    std::size_t limit_count = 0;
    Pin limit_row;
    Direction direction = Direction::right_down;
  };

  class RowIterator {
   public:
    std::optional<Pin> next();

    PageIterator page_it;
    std::optional<PageIterator::Chunk> chunk;
    std::uint16_t offset = 0;
  };

  // ---- lifecycle --------------------------------------------------------
  static Result<PageList> init(const Options& opts);
  // A list as init makes it, built over the memory pool of `old`, which is
  // emptied when this succeeds: its pages go back to the pool (the buffers
  // given back to the system, a few kept for reuse, as any freed page's
  // are) and every pin of it is freed, so `old` may only be destroyed or
  // assigned to afterwards and no pin of it used. On failure `old` is as it
  // was. A full reset builds its fresh screen so, instead of mapping a new
  // pool while the old one is unmapped.
  static Result<PageList> initReusing(PageList& old, const Options& opts);
  PageList(PageList&& o) noexcept;
  PageList& operator=(PageList&& o) noexcept;
  PageList(const PageList&) = delete;
  PageList& operator=(const PageList&) = delete;
  ~PageList();
  void reset();

  // ---- pages ------------------------------------------------------------
  Result<Node*> createPage(const page::Capacity& cap);
  void destroyNode(Node* node) { destroyNodeExt(node, nullptr); }
  void destroyNodeExt(Node* node, std::size_t* total_size);
  void erasePage(Node* node);
  void compressPage(Node* node);
  // Compresses up to `limit` resident pages that hold only history the
  // viewport does not show, oldest first, and gives the freed mappings kept
  // for reuse back to the system (the session host calls it a while after
  // output); the pages come back on their next access. Returns how many it
  // compressed: below `limit` when no cold page is left resident.
  std::size_t compressColdPages(std::size_t limit = kMaxUsize);

  // Screen-level row moves (scrolling, splitting a full page) rewrite nodes
  // outside the list's own operations: they take a fresh serial, mark
  // compression activity and link a split-off node after its source.
  void assignFreshSerial(Node* node) { node->serial = page_serial_++; }
  void markCompressionActivity() { page_compression_.markActivity(); }
  void linkAfter(Node* after, Node* n) {
    if (after->next) insertBefore(after->next, n);
    else appendNode(n);
  }

  // ---- decoded history ----------------------------------------------------
  // A detached node for a page decoded from outside: capacity `cap`, 0 rows,
  // the next page serial, not yet counted in the page size. Refused with
  // OutOfMemory (and the budget marked refused) when a history budget is
  // active and its native limit, capped at 32 MiB, is below the page's
  // estimated size. The caller prepends it or destroys it (destroyNode).
  Result<Node*> createHistoryPage(const page::Capacity& cap);
  // Puts a filled detached node on top of the list, as the oldest history:
  // RowCountOverflow / PageSizeOverflow when the totals would overflow,
  // MaxSizeExceeded / MaxLinesExceeded when the scrollback limits would be
  // passed; the list is unchanged then and the node still the caller's. A
  // viewport pinned at a row offset keeps showing the same rows.
  Result<void> prependPage(Node* node);

  class Builder;

  // ---- pins, points, iteration -------------------------------------------
  Result<Pin*> trackPin(const Pin& p);
  void untrackPin(Pin* p);
  bool isTracked(const Pin* p) const;
  std::size_t countTrackedPins() const { return tracked_len_; }
  Pin** trackedPins() const { return tracked_; }
  bool pinIsActive(const Pin& p) const;
  Pin getTopLeft(point::Tag tag) const;
  std::optional<Pin> getBottomRight(point::Tag tag) const;
  std::optional<Pin> pin(const point::Point& pt) const;
  PageIterator pageIterator(Direction dir, const point::Point& tl,
                            std::optional<point::Point> bl = std::nullopt) const;
  RowIterator rowIterator(Direction dir, const point::Point& tl,
                          std::optional<point::Point> bl = std::nullopt) const;
  void fixupViewport(std::size_t removed);

  // ---- growth and limits ------------------------------------------------
  Result<Node*> grow();
  // grow() in its common case: the last page has room for another
  // row and no limit needs enforcing. False, changing nothing, otherwise;
  // then grow() does the rest. Moves no pin.
  bool growInLastPage();
  Result<Node*> increaseCapacity(Node* node, std::optional<IncreaseCapacity> adjustment);
  void cloneRowGrowCapacity(Node*& node, std::size_t dst_y, const page::Page& src_page,
                            const page::Row* src_row);
  Result<void> scrollClear();
  void eraseHistory();
  GrowCapacity growCapacity() const;
  page::Capacity initialCapacity() const;

  // ---- resize -----------------------------------------------------------
  Result<void> resize(const Resize& opts);

  // ---- inspection -------------------------------------------------------
  Node* first() const { return first_; }
  Node* last() const { return last_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  std::size_t totalRows() const { return total_rows_; }
  std::size_t pageSize() const { return page_size_; }
  std::uint64_t pageSerial() const { return page_serial_; }
  // Serials below this one belong to pages of an earlier reset.
  std::uint64_t pageSerialEpoch() const { return page_serial_epoch_; }
  const Limits& limits() const { return limits_; }
  Limits& limits() { return limits_; }
  Viewport viewport() const { return viewport_; }
  void setViewport(Viewport v) { viewport_ = v; }
  Pin* viewportPin() const { return viewport_pin_; }
  std::optional<std::size_t>& viewportPinRowOffset() { return viewport_pin_row_offset_; }
  std::size_t pageCount() const;
  // Defined in test builds only, where tests read them.
  const IncrementalCompressionState& pageCompression() const;
  std::size_t poolFreePages() const;
  std::size_t poolLivePages() const;
  Pin activeTop() const;
  // Row of an active-area pin counted from the top of the active area.
  // Defined in test builds only, where tests read it.
  std::size_t activeRowOfForTest(const Pin& p) const;

  // Checks every invariant of the list (totals, links, pins, page tables);
  // aborts on the first broken one. For tests and fuzzers.
  void assertIntegrity(bool check_pages = true) const;

 private:
  struct MemoryPool;
  struct PinSlot;
  PageList() = default;
  void release();
  // init over `pool`: a new one, owned from the start, or `old`'s, taken
  // over only once nothing can fail any more.
  static Result<PageList> initOver(MemoryPool* pool, PageList* old, const Options& opts);
  // Gives every page, pin and table of this list back to its pool and
  // leaves the list without one (the pool is someone else's now).
  MemoryPool* emptyIntoPool();

  Result<void> initPages(std::uint16_t cols, std::uint16_t rows, Node** first, Node** last,
                         std::size_t* size);
  void releasePages(Node* first);
  static void releasePoolPageIn(MemoryPool* pool, std::uint8_t* buf);
  static void destroyNodeIn(MemoryPool* pool, Node* node, std::size_t* total_size);
  // A detached node over fresh zeroed page memory for `cap`: a standard
  // buffer when the layout fits one, else memory of its own. `*counted` is
  // what the node adds to a page size.
  static Result<Node*> allocNodeIn(MemoryPool* pool, const page::Capacity& cap,
                                   std::size_t* counted);
  Result<std::uint8_t*> takePoolBuffer();
  void appendNode(Node* n);
  void insertBefore(Node* before, Node* n);
  void removeNode(Node* n);
  // Starts `node` over as an empty page of capacity `cap` with one row.
  void reuseBuffer(Node* node, const page::Capacity& cap);
  void pushGrowHint(const GrowHint& h);
  Result<PinSlot*> allocPin();
  void freePin(Pin* p);

  // Resize steps, run on the copy built aside.
  Result<PageList> cloneAside(Pin** map_to) const;
  void adopt(PageList& aside, Pin** map_to);
  std::size_t activeRowOf(const Pin& p) const;
  std::size_t wrappedRowsToActiveTop(const Pin& p) const;
  Result<void> resizeInPlace(const Resize& opts);
  void enforceLimitsAfterResize();
  Result<void> resizeWithoutReflow(const Resize& opts);
  Result<void> resizeWithoutReflowGrowCols(std::uint16_t cols, Node* chunk);
  std::uint16_t trimTrailingBlankRows(std::uint16_t max);
  Result<void> resizeCols(std::uint16_t cols, const Resize& opts);
  friend class ReflowCursor;

  MemoryPool* pool_ = nullptr;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  std::uint64_t page_serial_ = 0;
  std::uint64_t page_serial_epoch_ = 0;
  std::size_t page_size_ = 0;
  IncrementalCompressionState page_compression_;
  Node* recycle_node_ = nullptr;
  std::size_t grow_hint_next_ = 0;
  Limits limits_;
  std::size_t total_rows_ = 0;
  Pin** tracked_ = nullptr;
  std::size_t tracked_len_ = 0;
  std::size_t tracked_cap_ = 0;
  Pin* viewport_pin_ = nullptr;
  std::optional<std::size_t> viewport_pin_row_offset_;
  std::array<std::optional<GrowHint>, 3> grow_hints_;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  Viewport viewport_ = Viewport::active;
};

// Where a move by more rows than exist stopped, and how many rows were left.
// Defined outside the list's class: a nested class is defined by its
// qualified name only at namespace scope.
struct PageList::Pin::Overflow {
  Pin end;
  std::size_t remaining;
};

// Assembles a page list page by page from decoded pages (a screen restored
// from a snapshot). Pages come from the builder's own pool, in order from the
// top of the screen; finish() hands pool and pages over to a list whose
// active area is the last `rows` rows and whose viewport is at the active
// area. An unfinished builder frees its pages and pool when destroyed.
class PageList::Builder {
 public:
  static Result<Builder> init(const Options& opts);
  Builder(Builder&& o) noexcept;
  Builder& operator=(Builder&&) = delete;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();

  // A new node appended to the builder's pages, with the next serial and 0
  // rows (the decoder sets the size). A layout smaller than the standard page
  // gets the most rows that still fit it, so that restored pages come from
  // the standard page pool.
  Result<Node*> allocatePage(const page::Capacity& cap);
  // NoPages, InvalidPageDimensions (a page with 0 rows, 0 columns or another
  // width than the list's), InsufficientRows (fewer rows than `rows`). The
  // builder is left unfinished (and still owns its pages) on error.
  Result<PageList> finish();

  Node* first() const { return first_; }
  Node* last() const { return last_; }
  std::size_t pageSize() const { return page_size_; }
  std::uint64_t pageSerial() const { return page_serial_; }
  const Options& options() const { return options_; }
  bool finished() const { return finished_; }

 private:
  Builder() = default;

  MemoryPool* pool_ = nullptr;
  Node* first_ = nullptr;
  Node* last_ = nullptr;
  std::uint64_t page_serial_ = 0;
  std::size_t page_size_ = 0;
  Options options_;
  bool finished_ = false;
};

// Most moves stay inside the pin's page; only the others walk the list.
inline std::optional<PageList::Pin> PageList::Pin::down(std::size_t n) const {
  if (n < std::size_t{node->rows()} - y) return Pin{node, static_cast<std::uint16_t>(y + n), x, false};
  return downPastPage(n);
}
inline std::optional<PageList::Pin> PageList::Pin::up(std::size_t n) const {
  if (y >= n) return Pin{node, static_cast<std::uint16_t>(y - n), x, false};
  return upPastPage(n);
}

inline page::RowAndCell PageList::Pin::rowAndCell() const {
  return node->page().getRowAndCell(x, y);
}

}  // namespace kel::terminal
