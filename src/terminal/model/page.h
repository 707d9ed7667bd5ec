// A page of the terminal's screen: one zero-initialised, 4096-aligned buffer
// holding a fixed number of rows of bit-packed cells and every table those
// cells refer to (styles, grapheme codepoints, hyperlink strings and
// entries). Nothing in the buffer is an address; everything is an offset from
// its start, so a page is copied, compressed and restored byte for byte.
//
// Buffer layout, in memory order (align(x, a) rounds x up to a multiple of a,
// pow2(n) is the smallest power of two ≥ n):
//   rows     at 0: capacity.rows row words (8 bytes each)
//   cells    at align(rows size, 128): rows × cols cell words (8 bytes each)
//   metadata at align(cells end, 16):
//     style set (2 × pow2(styles) u32 slots, at most 65,536, then for
//       13/16 of pow2(styles) ids a u16 count each, a u16 slot index each
//       and, at a 16-byte boundary, a 16-byte item each), grapheme allocator (at 8: bitmap words, then
//       64 16-byte chunks per word), grapheme map (one entry per chunk,
//       100 % load), string allocator (at 8: 32-byte chunks), hyperlink set
//       (laid out like the style set, 40-byte items at 8), hyperlink map (at
//       4; hyperlink_cells at 80 % load)
//   total    align(metadata end, 4096)
// The standard capacity lays out to exactly 397,312 bytes.
//
// Owned by a page list node; used on the thread that owns the terminal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "base/assert.h"
#include "base/error.h"
#include "terminal/primitives/bitmap_allocator.h"
#include "terminal/primitives/hash_map.h"
#include "terminal/model/hyperlink.h"
#include "terminal/primitives/ref_counted_set.h"
#include "terminal/primitives/size.h"
#include "terminal/primitives/style.h"

// Under AddressSanitizer a page's memory that holds nothing live is
// poisoned (see Page::setRows), so that an index error that runs past a
// row in use, past a page's tables, or into a buffer waiting in a pool is
// reported where it happens rather than read back later as a stray cell.
#if defined(__SANITIZE_ADDRESS__)
#define KEL_POISON_PAGES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_POISON_PAGES 1
#endif
#endif
#if defined(KEL_POISON_PAGES)
#include <sys/mman.h>

#include <sanitizer/asan_interface.h>
#endif

namespace kel::terminal::page {

inline constexpr std::size_t kCellsAlign = 128;
inline constexpr std::uint32_t kKittyPlaceholder = 0x10EEEE;
inline constexpr std::size_t kMaxGraphemeExtra = 64;

// Marks `n` bytes at `p` unaddressable (poison) or addressable again
// (unpoison) for AddressSanitizer; nothing in other builds. Page memory
// given back to the system (munmap) is unpoisoned first: a later mapping at
// the same address must not inherit the marks.
//
// A poisoned byte costs an eighth of a byte of the sanitizer's shadow, made
// resident as it is written, while a page buffer's unused memory is only
// reserved: a list of many small pages in standard buffers would make
// gigabytes of shadow resident for memory nothing touches. So only the first
// kPoisonSpan bytes of a region are marked, where a stray write past the end
// of what is in use lands; unpoisoning the whole region stays correct.
inline constexpr std::size_t kPoisonSpan = std::size_t{16} << 10;
inline void poisonBytes(const void* p, std::size_t n) {
#if defined(KEL_POISON_PAGES)
  __asan_poison_memory_region(p, n < kPoisonSpan ? n : kPoisonSpan);
#else
  (void)p;
  (void)n;
#endif
}
// Unpoisoning writes the shadow too, so the shadow pages that describe
// nothing but this region are handed back (they read as zero, addressable,
// when next touched) and only the edges are written.
inline void unpoisonBytes(const void* p, std::size_t n) {
#if defined(KEL_POISON_PAGES)
  std::size_t scale = 0;
  std::size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  constexpr std::uintptr_t kShadowPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = begin + n;
  const std::uintptr_t s0 = ((begin >> scale) + offset + kShadowPage - 1) & ~(kShadowPage - 1);
  const std::uintptr_t s1 = ((end >> scale) + offset) & ~(kShadowPage - 1);
  if (s1 <= s0) {
    __asan_unpoison_memory_region(p, n);
    return;
  }
  const std::uintptr_t a = (s0 - offset) << scale;
  const std::uintptr_t b = (s1 - offset) << scale;
  __asan_unpoison_memory_region(p, a - begin);
  ::madvise(reinterpret_cast<void*>(s0), s1 - s0, MADV_DONTNEED);
  __asan_unpoison_memory_region(reinterpret_cast<void*>(b), end - b);
#else
  (void)p;
  (void)n;
#endif
}

// One cell: a 64-bit word. Bits 0-1 content tag; 2-25 content (codepoint in
// 2-22, palette index in 2-9, or RGB in 2-25); 26-41 style id; 42-43 wide;
// 44 protected; 45 hyperlink; 46-47 semantic content. All zero is blank.
struct Cell {
  enum class ContentTag : std::uint8_t { codepoint = 0, codepoint_grapheme = 1, bg_color_palette = 2, bg_color_rgb = 3 };
  enum class Wide : std::uint8_t { narrow = 0, wide = 1, spacer_tail = 2, spacer_head = 3 };
  enum class SemanticContent : std::uint8_t { output = 0, input = 1, prompt = 2 };
  struct RGB {
    std::uint8_t r, g, b;
  };

  static constexpr std::uint64_t kCodepointBits = 0x7FFFFC;
  static constexpr std::uint64_t kBgTagBit = 0x2;
  static constexpr std::uint64_t kNonEmptyBits = 0xC00007FFFFEull;

  std::uint64_t bits = 0;

  static Cell init(std::uint32_t cp) {
    Cell c;
    c.setCodepoint(cp);
    return c;
  }
  static Cell bgPalette(std::uint8_t idx) {
    return Cell{2u | std::uint64_t{idx} << 2};
  }
  static Cell bgRgb(RGB c) {
    return Cell{3u | std::uint64_t{c.r} << 2 | std::uint64_t{c.g} << 10 | std::uint64_t{c.b} << 18};
  }

  ContentTag contentTag() const { return static_cast<ContentTag>(bits & 3); }
  void setContentTag(ContentTag t) { bits = (bits & ~3ull) | static_cast<std::uint64_t>(t); }
  std::uint32_t codepoint() const {
    return (bits & kBgTagBit) ? 0 : static_cast<std::uint32_t>((bits >> 2) & 0x1FFFFF);
  }
  void setCodepoint(std::uint32_t cp) {
    bits = (bits & ~(0xFFFFFFull << 2)) | (std::uint64_t{cp & 0x1FFFFF} << 2);
  }
  std::uint8_t colorPalette() const { return static_cast<std::uint8_t>(bits >> 2); }
  RGB colorRgb() const {
    return {static_cast<std::uint8_t>(bits >> 2), static_cast<std::uint8_t>(bits >> 10),
            static_cast<std::uint8_t>(bits >> 18)};
  }
  std::uint16_t styleId() const { return static_cast<std::uint16_t>(bits >> 26); }
  void setStyleId(std::uint16_t id) { bits = (bits & ~(0xFFFFull << 26)) | std::uint64_t{id} << 26; }
  Wide wide() const { return static_cast<Wide>((bits >> 42) & 3); }
  void setWide(Wide w) { bits = (bits & ~(3ull << 42)) | std::uint64_t{static_cast<std::uint8_t>(w)} << 42; }
  bool isProtected() const { return (bits >> 44) & 1; }
  void setProtected(bool v) { bits = (bits & ~(1ull << 44)) | std::uint64_t{v} << 44; }
  bool hyperlink() const { return (bits >> 45) & 1; }
  void setHyperlink(bool v) { bits = (bits & ~(1ull << 45)) | std::uint64_t{v} << 45; }
  SemanticContent semanticContent() const { return static_cast<SemanticContent>((bits >> 46) & 3); }
  void setSemanticContent(SemanticContent s) {
    bits = (bits & ~(3ull << 46)) | std::uint64_t{static_cast<std::uint8_t>(s)} << 46;
  }

  bool hasText() const { return (bits & kCodepointBits) != 0 && (bits & kBgTagBit) == 0; }
  bool hasGrapheme() const { return contentTag() == ContentTag::codepoint_grapheme; }
  bool isEmpty() const { return (bits & kNonEmptyBits) == 0; }
  bool isZero() const { return bits == 0; }

  static bool hasTextAny(std::span<const Cell> cells);
  static bool isEmptyAll(std::span<const Cell> cells);
  // Whether every one of `cells` is all zero bits.
  static bool isZeroAll(std::span<const Cell> cells);
  // The length of `cells` without its trailing empty cells.
  static std::size_t nonEmptyLength(std::span<const Cell> cells);
  // The length of `cells` without its trailing cells of all zero bits.
  static std::size_t nonZeroLength(std::span<const Cell> cells);
  // Whether any of `cells` has a grapheme or a hyperlink (entries keyed by
  // the cell's place in the page).
  static bool keyedAny(std::span<const Cell> cells);
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 8);

// ---- runs of cells --------------------------------------------------------
// The inner loops of printing over and erasing short runs of cells. Each has
// a portable build (SSE2 vectors and scalar code, which every 64-bit x86
// target runs) and one for processors with AVX-512 (F, BW and VL), where
// eight cells are one load or store and a compare yields a bit per cell;
// that build leaves runs shorter than eight cells to the portable code. The
// processor is checked once; both builds give the same result for the same
// cells.
enum class CellKernels : std::uint8_t { portable = 0, avx512 = 1 };

// The builds this processor can run, best last.
// Defined in test builds only, where tests read it.
std::span<const CellKernels> availableCellKernels();
// The build the functions below use.
CellKernels cellKernels();
// Later calls use `k`, which must be one of availableCellKernels() (tests run
// every build with it).
// Defined in test builds only, where tests pick each build.
void useCellKernels(CellKernels k);
// Picks the best build, once per process, unless useCellKernels came first;
// making a terminal calls it. Until then the portable build runs.
void chooseCellKernels();

// Cells [0, n) of a run about to be overwritten by cells of the style id
// `keep`, as far as their style references are concerned.
struct StyleRuns {
  std::uint64_t starts = 0;   // bit j: cell j begins a stretch of one style id (bit 0 always)
  std::uint64_t foreign = 0;  // bit j: cell j's style id is neither 0 nor `keep`
  std::uint32_t changed = 0;  // cells whose style id is not `keep`
  bool blocked = false;       // some cell holds a grapheme, a wide part or a hyperlink
  friend bool operator==(const StyleRuns&, const StyleRuns&) = default;
};
// The style id's bits in a cell.
inline constexpr std::uint64_t kCellStyleBits = 0xFFFFull << 26;

// cells[j] = pen with codepoint src[j], for j < n: narrow cells, codepoints
// copied untranslated. -O2 keeps its loops scalar; this one pays for vector
// stores on every line, so it asks for them alone.
#if defined(__GNUC__) && !defined(__clang__)
#define KEL_WIDEN_LOOPS [[gnu::optimize("tree-vectorize", "vect-cost-model=dynamic")]]
#else
#define KEL_WIDEN_LOOPS
#endif
template <class T>
KEL_WIDEN_LOOPS inline void writeNarrowCells(Cell* cells, const T* src, std::size_t n, std::uint64_t pen) {
  for (std::size_t j = 0; j < n; ++j)
    cells[j].bits = pen | std::uint64_t{static_cast<std::uint32_t>(src[j]) & 0x1FFFFF} << 2;
}
#undef KEL_WIDEN_LOOPS

// 1 <= n <= 64.
StyleRuns scanStyleRuns(const Cell* cells, std::size_t n, std::uint16_t keep);
// writeNarrowCells for bytes, eight cells a store where the build has them.
void writeByteCells(Cell* cells, const unsigned char* src, std::size_t n, std::uint64_t pen);
// cells[j] = bits, for j < n.
void fillCellBits(Cell* cells, std::size_t n, std::uint64_t bits);

// One row: a 64-bit word. Bits 0-31 offset of its first cell; then wrap,
// wrap_continuation, grapheme, styled, hyperlink (hints that may be set
// needlessly but are never clear while a cell needs them), a 2-bit semantic
// prompt, kitty_virtual_placeholder, dirty and cleared (every cell is zero);
// bits 42-47 unused; bits 48-63 styled_end, a column from which on no cell
// of the row has a style id, or 0 when that is not known (a hint for clears
// to the end of the row: setting the styled flag forgets it, so a writer
// that adds styled cells keeps it right without knowing of it).
struct Row {
  enum class SemanticPrompt : std::uint8_t { none = 0, prompt = 1, prompt_continuation = 2 };
  static constexpr std::uint64_t kWrap = 1ull << 32;
  static constexpr std::uint64_t kWrapContinuation = 1ull << 33;
  static constexpr std::uint64_t kGrapheme = 1ull << 34;
  static constexpr std::uint64_t kStyled = 1ull << 35;
  static constexpr std::uint64_t kHyperlink = 1ull << 36;
  static constexpr std::uint64_t kSemanticPromptMask = 3ull << 37;
  static constexpr std::uint64_t kKittyVirtualPlaceholder = 1ull << 39;
  static constexpr std::uint64_t kDirty = 1ull << 40;
  static constexpr std::uint64_t kCleared = 1ull << 41;
  static constexpr unsigned kStyledEndShift = 48;
  static constexpr std::uint64_t kStyledEndMask = 0xFFFFull << kStyledEndShift;

  std::uint64_t bits = 0;

  size::Offset<Cell> cells() const { return {static_cast<std::uint32_t>(bits)}; }
  bool get(std::uint64_t flag) const { return (bits & flag) != 0; }
  void set(std::uint64_t flag, bool on) {
    bits = on ? (bits | flag) : (bits & ~flag);
    if (on && (flag & kStyled) != 0) bits &= ~kStyledEndMask;
  }
  bool wrap() const { return get(kWrap); }
  bool wrapContinuation() const { return get(kWrapContinuation); }
  bool grapheme() const { return get(kGrapheme); }
  bool styled() const { return get(kStyled); }
  bool hyperlink() const { return get(kHyperlink); }
  bool kittyVirtualPlaceholder() const { return get(kKittyVirtualPlaceholder); }
  bool dirty() const { return get(kDirty); }
  bool cleared() const { return get(kCleared); }
  std::uint16_t styledEnd() const { return static_cast<std::uint16_t>(bits >> kStyledEndShift); }
  void setStyledEnd(std::uint16_t x) {
    bits = (bits & ~kStyledEndMask) | std::uint64_t{x} << kStyledEndShift;
  }
  SemanticPrompt semanticPrompt() const { return static_cast<SemanticPrompt>((bits >> 37) & 3); }
  void setSemanticPrompt(SemanticPrompt p) {
    bits = (bits & ~kSemanticPromptMask) | std::uint64_t{static_cast<std::uint8_t>(p)} << 37;
  }

  bool managedMemory() const { return (bits & (kGrapheme | kStyled | kHyperlink)) != 0; }
  void markWritten() { set(kCleared, false); }
  void markCleared() { set(kCleared, true); }
  void reset() { bits = (bits & 0xFFFFFFFFull) | kDirty | kCleared; }
};
static_assert(sizeof(Row) == 8);

struct Size {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct Capacity {
  std::uint32_t grapheme_bytes = 0;
  std::uint32_t string_bytes = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t styles = 0;
  std::uint16_t hyperlink_bytes = 0;
  std::uint16_t hyperlink_cells = 0;

  // Same memory size, refitted for `cols` columns; OutOfMemory when not even
  // one row fits. Without cols the capacity is returned unchanged.
  Result<Capacity> adjust(std::optional<std::uint16_t> cols) const;
  // The most rows (≤ 65,535) that fit `total_size` bytes, or nothing.
  std::optional<Capacity> fitRows(std::size_t total_size) const;
  bool operator==(const Capacity&) const = default;
};

inline constexpr Capacity kStdCapacity{8192, 2048, 215, 215, 128, 192, 64};
inline constexpr std::size_t kStdSize = 397312;

// Rows that would fill a standard page in fewer than kWideRowsBelow of them
// (wider than about 5,900 columns, and every row too wide for a standard
// page at all) go to pages with buffers of their own, sized to the rows
// whose cells fit kWideCellBytes (at least one). A standard page's row count
// at 65,535 columns is 112 MB of mapping for a screen of a few rows, every
// walk over the page's spare rows faulting all of it in; and a standard
// page of one or two such rows makes a tall screen a page, a mapping and a
// table scan per row.
inline constexpr std::uint16_t kWideRowsBelow = 8;
inline constexpr std::size_t kWideCellBytes = std::size_t{4} << 20;
constexpr std::uint16_t wideRows(std::uint16_t cols) {
  const std::size_t fit = cols == 0 ? kStdCapacity.rows : kWideCellBytes / (std::size_t{cols} * 8);
  return static_cast<std::uint16_t>(fit < 1 ? 1 : fit < kStdCapacity.rows ? fit : kStdCapacity.rows);
}
static_assert(wideRows(65535) == 8 && wideRows(48000) == 10);

// Which 4 KiB pieces of this process's memory the system ever populated,
// for integrity walks over page buffers that are private anonymous memory
// (the page list's own mappings). Such a piece that is neither resident nor
// swapped out has not been written since it was mapped or given back, so it
// reads as zeros: a walk takes it as blank without reading it, where the
// read would fault in a page of zeros only to compare it (most of a narrow
// screen's page is rows never used). The facts come from
// /proc/self/pagemap (present and swapped bits); mincore() tells residency
// alone and would take a swapped-out piece for an empty one. Without the
// file every byte is read. Not for memory of a file or shared mapping: a
// piece of those that is not mapped in may hold anything.
class PopulatedPieces {
 public:
  PopulatedPieces();
  PopulatedPieces(const PopulatedPieces&) = delete;
  PopulatedPieces& operator=(const PopulatedPieces&) = delete;

  // Zeroes the `len` bytes at `p` (4 KiB-aligned, whole pieces), writing
  // only the populated pieces that do not already read as zero: a piece
  // never populated reads as zero as it is, and writing one that was only
  // read would fault in a page of its own.
  void zero(std::uint8_t* p, std::size_t len) const;

  // Marks in `out` (one byte a piece) which of the 4 KiB pieces of the
  // `len` bytes at `p` (4 KiB-aligned) may hold something other than zero:
  // every one when the map cannot be read.
  void mark(const std::uint8_t* p, std::size_t len, std::uint8_t* out) const;

 private:
  int fd_ = -1;
};

using GraphemeAlloc = bitmap_allocator::BitmapAllocator<16>;
using StringAlloc = bitmap_allocator::BitmapAllocator<32>;
using CodepointSlice = size::Offset<std::uint32_t>::Slice;
using GraphemeMap = hash_map::OffsetHashMap<CodepointSlice, 100>;
using HyperlinkMap = hash_map::OffsetHashMap<std::uint16_t, 80>;
using StyleSet = ref_counted_set::RefCountedSet<style::Style, style::Set>;
using HyperlinkSet = ref_counted_set::RefCountedSet<hyperlink::PageEntry, hyperlink::Set>;

struct MetaLayout {
  std::size_t styles_start = 0;
  StyleSet::Layout styles_layout;
  std::size_t grapheme_alloc_start = 0;
  GraphemeAlloc::Layout grapheme_alloc_layout;
  std::size_t grapheme_map_start = 0;
  GraphemeMap::Layout grapheme_map_layout;
  std::size_t string_alloc_start = 0;
  StringAlloc::Layout string_alloc_layout;
  std::size_t hyperlink_set_start = 0;
  HyperlinkSet::Layout hyperlink_set_layout;
  std::size_t hyperlink_map_start = 0;
  HyperlinkMap::Layout hyperlink_map_layout;
  std::size_t total_size = 0;

  static MetaLayout init(const Capacity& cap);
};

struct Layout {
  std::size_t total_size = 0;
  std::size_t rows_start = 0;
  std::size_t rows_size = 0;
  std::size_t cells_start = 0;
  std::size_t cells_size = 0;
  std::size_t meta_start = 0;
  MetaLayout meta;  // offsets relative to meta_start
  Capacity capacity;
};

struct Usage {
  struct Amount {
    std::size_t used = 0;
    std::size_t capacity = 0;
  };
  Amount styles, grapheme_bytes, string_bytes, hyperlink_set, hyperlink_map;
};

struct RowAndCell {
  Row* row;
  Cell* cell;
};

#if defined(__clang__)
#define KEL_UNCOUNTED_LOOKUP __attribute__((no_sanitize("coverage")))
#else
#define KEL_UNCOUNTED_LOOKUP
#endif
struct Page {
  std::uint8_t* memory = nullptr;
  std::size_t memory_len = 0;
  StringAlloc string_alloc;
  GraphemeAlloc grapheme_alloc;
  StyleSet styles;
  HyperlinkSet hyperlink_set;
  size::Offset<Row> rows;
  size::Offset<Cell> cells;
  GraphemeMap grapheme_map;
  HyperlinkMap hyperlink_map;
  Capacity capacity;
  Size size;
  bool dirty = false;
  // The grapheme map slot taken last: a cell's second codepoint usually
  // follows its first at once, and this skips the probe for it. Only a
  // hint, checked before use.
  std::uint32_t grapheme_hint = 0;

  static Layout layout(const Capacity& cap);
  // The layout's total size without the 4 GiB check (may exceed it).
  static std::size_t layoutSizeUnchecked(const Capacity& cap);
  // `buf` is zero-filled, 4096-aligned and at least layout.total_size long.
  static Page initBuf(std::uint8_t* buf, const Layout& l);

  // Sets the row count. Under AddressSanitizer the cells of the rows past
  // it are poisoned and those of rows coming into use unpoisoned, so every
  // change of the count that the rows' cells must follow goes through here.
  // A page as initBuf leaves it has every row in use and nothing poisoned.
  void setRows(std::size_t n) {
#if defined(KEL_POISON_PAGES)
    KEL_ASSERT(n <= capacity.rows);
    markRows(size.rows, n);
#endif
    size.rows = static_cast<std::uint16_t>(n);
  }
  // Poisons what of the buffer holds nothing live: the cells of the rows
  // past the row count and the bytes after the tables. Nothing in other
  // builds.
  void poisonUnused() const {
#if defined(KEL_POISON_PAGES)
    poisonUnusedParts();
#endif
  }
  // Unpoisons the whole buffer, for code that reads or writes all of it as
  // bytes (compression, a copy, zeroing); poisonUnused puts the marks back.
  void unpoisonAll() const { unpoisonBytes(memory, memory_len); }
  // Unpoisons the whole buffer while it lives and poisons what is unused
  // again at its end.
  class WholeBuffer {
   public:
    explicit WholeBuffer(const Page& p) : p_(p) { p_.unpoisonAll(); }
    WholeBuffer(const WholeBuffer&) = delete;
    WholeBuffer& operator=(const WholeBuffer&) = delete;
    ~WholeBuffer() { p_.poisonUnused(); }

   private:
    const Page& p_;
  };

  // Row lookups run for every row of every loop over rows: under a fuzzer,
  // their bound checks' edges (one never taken) and comparisons only cost.
  KEL_UNCOUNTED_LOOKUP Row* getRow(std::size_t y) const {
    KEL_ASSERT(y < size.rows);
    return rows.ptr(memory) + y;
  }
  KEL_UNCOUNTED_LOOKUP Row* rowAt(std::size_t y) const {  // any row of the capacity
    KEL_ASSERT(y < capacity.rows);
    return rows.ptr(memory) + y;
  }
  Cell* getCells(const Row* row) const { return row->cells().ptr(memory); }
  std::span<Cell> cellsOf(const Row* row) const { return {getCells(row), size.cols}; }
  RowAndCell getRowAndCell(std::size_t x, std::size_t y) const {
    KEL_ASSERT(x < size.cols && y < size.rows);
    Row* r = getRow(y);
    return {r, getCells(r) + x};
  }
  std::uint32_t cellOffset(const Cell* c) const { return size::getOffset(memory, c).offset; }

  // Capacity arithmetic.
  Capacity exactRowCapacity(std::size_t y_start, std::size_t y_end) const;
  static std::size_t hyperlinkBytesForCount(std::size_t n);
  Usage usage() const;

  // Copying (re-interning styles, graphemes and hyperlinks into this page).
  Result<void> clonePartialRowFrom(const Page& other, Row* dst_row, const Row* src_row,
                                   std::size_t x_start, std::size_t x_end);
  Result<void> cloneRowFrom(const Page& other, Row* dst_row, const Row* src_row) {
    return clonePartialRowFrom(other, dst_row, src_row, 0, size.cols);
  }
  Result<void> cloneFrom(const Page& other, std::size_t y_start, std::size_t y_end);

  // Moving and clearing inside this page; nothing is allocated.
  void moveCells(Row* src_row, std::size_t src_left, Row* dst_row, std::size_t dst_left,
                 std::size_t len);
  void swapCells(Cell* a, Cell* b);
  void clearCells(Row* row, std::size_t left, std::size_t end);
  void resetRow(Row* row) {
    clearCells(row, 0, size.cols);
    row->reset();
  }

  // Graphemes.
  std::optional<std::span<const std::uint32_t>> lookupGrapheme(const Cell* cell) const;
  Result<void> appendGrapheme(Row* row, Cell* cell, std::uint32_t cp);
  Result<void> setGraphemes(Row* row, Cell* cell, std::span<const std::uint32_t> cps);
  // setGraphemes of at most one chunk's codepoints, which leaves what
  // appending them one at a time does: the chunk straight from the
  // allocator's current word and the map entry put without looking for
  // the key (a cell without the grapheme tag has none). The first `len`
  // of `chunk` are the codepoints; the chunk is stored whole, in one
  // store rather than a loop whose length (one mark or two) the branch
  // predictor cannot know, so the caller zeroes the rest (slots past a
  // grapheme's length are never read). Inline: printing calls it for
  // every letter with marks.
  static constexpr std::size_t kFewGraphemes = GraphemeAlloc::kChunk / sizeof(std::uint32_t);
  using FewGraphemes = std::array<std::uint32_t, kFewGraphemes>;
  inline Result<void> setFewGraphemes(Row* row, Cell* cell, const FewGraphemes& chunk, std::size_t len);
  void clearGrapheme(Cell* cell);
  void moveGrapheme(Cell* src, Cell* dst);
  std::size_t graphemeCount() const { return grapheme_map.map(memory).count(); }
  std::size_t graphemeCapacity() const { return grapheme_map.map(memory).capacity(); }

  // Hyperlinks.
  Result<std::uint16_t> insertHyperlink(const hyperlink::Hyperlink& link);
  std::optional<std::uint16_t> lookupHyperlink(const Cell* cell) const;
  Result<void> setHyperlink(Row* row, Cell* cell, std::uint16_t id);
  void setHyperlinkRun(Row* row, std::span<Cell> cells, std::uint16_t id);
  void clearHyperlink(Cell* cell);
  void moveHyperlink(Cell* src, Cell* dst);
  std::size_t hyperlinkCount() const { return hyperlink_map.map(memory).count(); }
  std::size_t hyperlinkCapacity() const { return hyperlink_map.map(memory).maxLoad(); }
  std::size_t hyperlinkCellsFree() const { return hyperlinkCapacity() - hyperlinkCount(); }
  hyperlink::Set hyperlinkContext(const Page* src = nullptr) {
    return hyperlink::Set{this, src};
  }

  // Row flag upkeep after a range of `n` cells was cleared.
  void updateRowGraphemeFlag(Row* row, std::size_t n);
  void updateRowHyperlinkFlag(Row* row, std::size_t n);
  void updateRowStyledFlag(Row* row, std::size_t n);

  // Debug check of every cell reference against the tables; aborts on a
  // broken invariant. Blank cells (spare rows and columns, rows in use with
  // nothing in them) are checked to read as zero; with `populated`, pieces
  // of the buffer it reports never populated are taken as zero unread.
  void assertIntegrity(const PopulatedPieces* populated = nullptr) const;

 private:
#if defined(KEL_POISON_PAGES)
  // Poisons the cells of rows [to, from) when the count shrinks, unpoisons
  // those of rows [from, to) when it grows.
  void markRows(std::size_t from, std::size_t to) const;
  void poisonUnusedParts() const;
#endif
};
#undef KEL_UNCOUNTED_LOOKUP

inline Result<void> Page::setFewGraphemes(Row* row, Cell* cell, const FewGraphemes& chunk,
                                          std::size_t len) {
  KEL_ASSERT(cell->hasText() && cell->contentTag() == Cell::ContentTag::codepoint);
  KEL_ASSERT(len != 0 && len <= kFewGraphemes);
  static_assert(sizeof(FewGraphemes) == GraphemeAlloc::kChunk);
  const std::optional<std::uint32_t> at = grapheme_alloc.allocChunk(memory);
  if (!at) return std::unexpected(Error::GraphemeAllocOutOfMemory);
  CodepointSlice slice;
  slice.len = len;
  slice.offset.offset = *at;
  std::memcpy(slice.ptr(memory), chunk.data(), sizeof(FewGraphemes));
  // The cell's tag says it has no entry, so the key is absent.
  auto put = grapheme_map.map(memory).putAbsent(cellOffset(cell), slice);
  if (!put) {
    grapheme_alloc.free<std::uint32_t>(memory, slice);
    return std::unexpected(Error::GraphemeMapOutOfMemory);
  }
  grapheme_hint = *put;
  cell->setContentTag(Cell::ContentTag::codepoint_grapheme);
  row->set(Row::kGrapheme, true);
  return {};
}

// Releases the style references of the foreign stretches `runs` found in
// cells [0, n): one step per stretch of one style id.
inline void releaseForeignRuns(Page& p, const Cell* cells, std::size_t n, const StyleRuns& runs) {
  for (std::uint64_t f = runs.foreign; f != 0;) {
    const auto j = static_cast<unsigned>(__builtin_ctzll(f));
    // The stretch ends where the next one starts (2 << 63 is 0: none above).
    const std::uint64_t next = runs.starts & ~((std::uint64_t{2} << j) - 1);
    if (next == 0) {
      p.styles.releaseMultiple(p.memory, cells[j].styleId(), n - j);
      return;
    }
    const auto end = static_cast<unsigned>(__builtin_ctzll(next));
    p.styles.releaseMultiple(p.memory, cells[j].styleId(), end - j);
    f &= ~((std::uint64_t{1} << end) - 1);
  }
}

// The 16-byte style item and 40-byte hyperlink item sizes the layout relies on.
static_assert(sizeof(style::Style) == 16);
static_assert(sizeof(hyperlink::PageEntry) == 40);

}  // namespace kel::terminal::page
