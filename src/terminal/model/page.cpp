#include "terminal/model/page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <vector>

#include "simd/cpu_features.h"
#include "terminal/primitives/history_budget.h"

#if defined(__x86_64__)
// g++ 12 reports its own AVX-512 intrinsics as maybe-uninitialized (the
// headers start from an undefined vector); the warning is about them.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace kel::terminal::page {

using size::alignForward;

// ---- cells --------------------------------------------------------------

// These scans answer one question about a run of cells; counting their loop
// edges under a fuzzer's coverage (a run is up to a row of 65,535 cells)
// would only slow every target that trims or reflows.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

bool Cell::hasTextAny(std::span<const Cell> cells) {
  std::size_t i = 0;
  for (; i + 8 <= cells.size(); i += 8) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < 8; ++k) any |= cells[i + k].bits;
    if ((any & kCodepointBits) == 0) continue;
    for (std::size_t k = 0; k < 8; ++k)
      if (cells[i + k].hasText()) return true;
  }
  for (; i < cells.size(); ++i)
    if (cells[i].hasText()) return true;
  return false;
}

bool Cell::isEmptyAll(std::span<const Cell> cells) {
  std::size_t i = 0;
  for (; i + 8 <= cells.size(); i += 8) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < 8; ++k) any |= cells[i + k].bits;
    if ((any & kNonEmptyBits) != 0) return false;
  }
  for (; i < cells.size(); ++i)
    if (!cells[i].isEmpty()) return false;
  return true;
}

bool Cell::isZeroAll(std::span<const Cell> cells) {
  std::size_t i = 0;
  for (; i + 8 <= cells.size(); i += 8) {
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < 8; ++k) any |= cells[i + k].bits;
    if (any != 0) return false;
  }
  for (; i < cells.size(); ++i)
    if (!cells[i].isZero()) return false;
  return true;
}

bool Cell::keyedAny(std::span<const Cell> cells) {
  std::uint64_t any = 0;
  // Bit 0 of the tag set and bit 1 clear is a grapheme; bit 45 a hyperlink.
  for (const Cell& c : cells) any |= (c.bits & ~(c.bits >> 1) & 1) | (c.bits & (1ull << 45));
  return any != 0;
}

std::size_t Cell::nonEmptyLength(std::span<const Cell> cells) {
  std::size_t n = cells.size();
  for (; n >= 8; n -= 8) {
    std::uint64_t any = 0;
    for (std::size_t k = n - 8; k < n; ++k) any |= cells[k].bits;
    if ((any & kNonEmptyBits) != 0) break;
  }
  while (n > 0 && cells[n - 1].isEmpty()) --n;
  return n;
}

std::size_t Cell::nonZeroLength(std::span<const Cell> cells) {
  std::size_t n = cells.size();
  for (; n >= 8; n -= 8) {
    std::uint64_t any = 0;
    for (std::size_t k = n - 8; k < n; ++k) any |= cells[k].bits;
    if (any != 0) break;
  }
  while (n > 0 && cells[n - 1].isZero()) --n;
  return n;
}

#if defined(__clang__)
#pragma clang attribute pop
#endif

// ---- runs of cells --------------------------------------------------------

namespace {

// A wide part or a hyperlink; with content tag 1 (a grapheme), what keeps a
// cell from being overwritten without `print`.
constexpr std::uint64_t kBlockBits = (0x3ull << 42) | (1ull << 45);

StyleRuns scanStyleRunsPortable(const Cell* cells, std::size_t n, std::uint16_t keep) {
  const std::uint64_t pen = std::uint64_t{keep} << 26;
  std::uint64_t starts = 1, foreign = 0, any = 0, grapheme = 0;
  std::uint32_t changed = 0;
  std::uint64_t prev = cells[0].bits & kCellStyleBits;
  // No branch per cell: the style ids along a run change at random.
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t v = cells[j].bits;
    const std::uint64_t cur = v & kCellStyleBits;
    const bool other = cur != pen;
    starts |= std::uint64_t{cur != prev} << j;
    foreign |= std::uint64_t{other && cur != 0} << j;
    changed += other;
    any |= v;
    grapheme |= v & ~(v >> 1);  // bit 0: content tag 1
    prev = cur;
  }
  return {starts, foreign, changed, ((grapheme & 1) | (any & kBlockBits)) != 0};
}

void writeByteCellsPortable(Cell* cells, const unsigned char* src, std::size_t n, std::uint64_t pen) {
  writeNarrowCells(cells, src, n, pen);
}

void fillCellBitsPortable(Cell* cells, std::size_t n, std::uint64_t bits) {
  // Two cells in one 16-byte vector.
  using CellPair = std::uint64_t __attribute__((vector_size(16)));
  const CellPair v = {bits, bits};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::memcpy(static_cast<void*>(cells + i), &v, sizeof v);
    std::memcpy(static_cast<void*>(cells + i + 2), &v, sizeof v);
  }
  for (; i < n; ++i) cells[i].bits = bits;
}

#if defined(__x86_64__)
#define KEL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,bmi,bmi2,popcnt")))

// The lanes of a step of eight cells from `j` that lie inside [0, n).
KEL_AVX512 inline __mmask8 laneMask(std::size_t j, std::size_t n) {
  return static_cast<__mmask8>(_bzhi_u32(0xFF, static_cast<unsigned>(std::min<std::size_t>(n - j, 8))));
}

KEL_AVX512 StyleRuns scanStyleRunsAvx512(const Cell* cells, std::size_t n, std::uint16_t keep) {
  const __m512i style = _mm512_set1_epi64(static_cast<long long>(kCellStyleBits));
  const __m512i pen = _mm512_set1_epi64(static_cast<long long>(std::uint64_t{keep} << 26));
  const __m512i tag = _mm512_set1_epi64(3);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i block = _mm512_set1_epi64(static_cast<long long>(kBlockBits));
  __m512i prev = _mm512_setzero_si512();
  std::uint64_t starts = 1, foreign = 0;
  std::uint32_t changed = 0;
  __mmask8 blocked = 0;
  for (std::size_t j = 0; j < n; j += 8) {
    // Lanes past n load as zero: no style, no block.
    const __mmask8 m = laneMask(j, n);
    const __m512i v = _mm512_maskz_loadu_epi64(m, cells + j);
    const __m512i s = _mm512_and_si512(v, style);
    // Each lane's left neighbour: the last lane of the step before, then
    // this step's lanes 0-6.
    const __m512i before = _mm512_alignr_epi64(s, prev, 7);
    const __mmask8 change = _mm512_mask_cmpneq_epu64_mask(m, s, before);
    const __mmask8 other = _mm512_mask_cmpneq_epu64_mask(m, s, pen);
    const __mmask8 styled = _mm512_test_epi64_mask(s, s);
    blocked |= static_cast<__mmask8>(_mm512_cmpeq_epu64_mask(_mm512_and_si512(v, tag), one) |
                                     _mm512_test_epi64_mask(v, block));
    starts |= std::uint64_t{change} << j;
    foreign |= std::uint64_t{static_cast<__mmask8>(other & styled)} << j;
    changed += static_cast<std::uint32_t>(_mm_popcnt_u32(other));
    prev = s;
  }
  return {starts, foreign, changed, blocked != 0};
}

// Masked loads and stores count as touching all their 64 bytes: a load that
// meets a store in flight there waits for it to retire, and the erase or
// the next word reads the cells just past a word's at once. So runs of
// eight cells or more are stored exactly (the last eight overlapping the
// step before), and shorter ones, whose masked load or store would nearly
// always meet such a store, take the portable code.
KEL_AVX512 inline __m512i byteCells(const unsigned char* src, __mmask8 m, __m512i pen) {
  const __m128i b = _mm_maskz_loadu_epi8(m, src);
  return _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu8_epi64(b), 2), pen);
}

KEL_AVX512 void writeByteCellsAvx512(Cell* cells, const unsigned char* src, std::size_t n,
                                     std::uint64_t pen) {
  const __m512i p = _mm512_set1_epi64(static_cast<long long>(pen));
  std::size_t j = 0;
  for (; j + 8 < n; j += 8) _mm512_storeu_si512(cells + j, byteCells(src + j, 0xFF, p));
  // The last eight cells, overlapping the step before.
  _mm512_storeu_si512(cells + n - 8, byteCells(src + n - 8, 0xFF, p));
}

KEL_AVX512 void fillCellBitsAvx512(Cell* cells, std::size_t n, std::uint64_t bits) {
  const __m512i v = _mm512_set1_epi64(static_cast<long long>(bits));
  for (std::size_t j = 0; j + 8 < n; j += 8) _mm512_storeu_si512(cells + j, v);
  _mm512_storeu_si512(cells + n - 8, v);
}

#undef KEL_AVX512
#define KEL_HAVE_AVX512_CELLS 1
#endif

std::span<const CellKernels> detectCellKernels() {
  static constexpr std::array<CellKernels, 2> kAll = {CellKernels::portable, CellKernels::avx512};
#if !defined(KEL_HAVE_AVX512_CELLS)
  return std::span<const CellKernels>(kAll).first(1);
#else
  const cpu_features::Features& f = cpu_features::present();
  const bool avx512 = f.avx512f && f.avx512bw && f.avx512vl && f.bmi && f.bmi2 && f.popcnt;
  return std::span<const CellKernels>(kAll).first(avx512 ? 2 : 1);
#endif
}

std::span<const CellKernels> available() {
  static const std::span<const CellKernels> s = detectCellKernels();
  return s;
}

// Read on every call: a load and a branch that always goes the same way.
// Portable until the first terminal is made (chooseCellKernels) or a test
// picks a build, so a process that never makes a terminal never reads the
// processor's features.
CellKernels g_kernels = CellKernels::portable;
bool g_picked = false;

}  // namespace

#if defined(KEL_TEST_SEAMS)
std::span<const CellKernels> availableCellKernels() { return available(); }
#endif
CellKernels cellKernels() { return g_kernels; }
#if defined(KEL_TEST_SEAMS)
void useCellKernels(CellKernels k) {
  const auto all = available();
  KEL_ASSERT(std::find(all.begin(), all.end(), k) != all.end());
  g_kernels = k;
  g_picked = true;
}
#endif
void chooseCellKernels() {
  // Once per process; a thread that makes a terminal waits here until the
  // choice is written, so no thread reads it half-made.
  static const bool chosen = [] {
    if (!g_picked) g_kernels = available().back();
    return true;
  }();
  (void)chosen;
}

StyleRuns scanStyleRuns(const Cell* cells, std::size_t n, std::uint16_t keep) {
  KEL_ASSERT(n >= 1 && n <= 64);
#if defined(KEL_HAVE_AVX512_CELLS)
  if (g_kernels == CellKernels::avx512 && n >= 8) return scanStyleRunsAvx512(cells, n, keep);
#endif
  return scanStyleRunsPortable(cells, n, keep);
}

void writeByteCells(Cell* cells, const unsigned char* src, std::size_t n, std::uint64_t pen) {
#if defined(KEL_HAVE_AVX512_CELLS)
  if (g_kernels == CellKernels::avx512 && n >= 8) return writeByteCellsAvx512(cells, src, n, pen);
#endif
  writeByteCellsPortable(cells, src, n, pen);
}

void fillCellBits(Cell* cells, std::size_t n, std::uint64_t bits) {
#if defined(KEL_HAVE_AVX512_CELLS)
  if (g_kernels == CellKernels::avx512 && n >= 8) return fillCellBitsAvx512(cells, n, bits);
#endif
  fillCellBitsPortable(cells, n, bits);
}

// ---- layout -------------------------------------------------------------

MetaLayout MetaLayout::init(const Capacity& cap) {
  MetaLayout m;
  m.styles_start = 0;
  m.styles_layout = StyleSet::layout(cap.styles);
  m.grapheme_alloc_start = alignForward(m.styles_start + m.styles_layout.total_size, 8);
  m.grapheme_alloc_layout = GraphemeAlloc::layout(cap.grapheme_bytes);
  m.grapheme_map_start = m.grapheme_alloc_start + m.grapheme_alloc_layout.total_size;
  m.grapheme_map_layout = GraphemeMap::layoutForEntries((std::uint64_t{cap.grapheme_bytes} + 15) / 16);
  m.string_alloc_start = alignForward(m.grapheme_map_start + m.grapheme_map_layout.total_size, 8);
  m.string_alloc_layout = StringAlloc::layout(cap.string_bytes);
  m.hyperlink_set_start = m.string_alloc_start + m.string_alloc_layout.total_size;
  m.hyperlink_set_layout = HyperlinkSet::layout(cap.hyperlink_bytes / 48);
  m.hyperlink_map_start = alignForward(m.hyperlink_set_start + m.hyperlink_set_layout.total_size, 4);
  m.hyperlink_map_layout = HyperlinkMap::layoutForEntries(cap.hyperlink_cells);
  m.total_size = m.hyperlink_map_start + m.hyperlink_map_layout.total_size;
  return m;
}

namespace {

// Layout arithmetic in 64 bits, without the 4 GiB check.
Layout layoutUnchecked(const Capacity& cap) {
  Layout l;
  l.capacity = cap;
  l.rows_start = 0;
  l.rows_size = std::size_t{cap.rows} * sizeof(Row);
  l.cells_start = alignForward(l.rows_size, kCellsAlign);
  l.cells_size = std::size_t{cap.rows} * cap.cols * sizeof(Cell);
  l.meta_start = alignForward(l.cells_start + l.cells_size, 16);
  l.meta = MetaLayout::init(cap);
  l.total_size = alignForward(l.meta_start + l.meta.total_size, 4096);
  return l;
}

}  // namespace

Layout Page::layout(const Capacity& cap) {
  Layout l = layoutUnchecked(cap);
  KEL_ASSERT(l.total_size <= 0xFFFFFFFFull);
  return l;
}

std::size_t Page::layoutSizeUnchecked(const Capacity& cap) { return layoutUnchecked(cap).total_size; }

// Laying out the row words branches on nothing but the capacity: a count per
// row word under a fuzzer's coverage (thousands for a narrow page) would only
// slow every target that makes pages.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif
Page Page::initBuf(std::uint8_t* buf, const Layout& l) {
  KEL_ASSERT(buf != nullptr && reinterpret_cast<std::uintptr_t>(buf) % 4096 == 0);
  // Every row is in use until the caller sets the count: the buffer may come
  // with the marks of an earlier layout.
  unpoisonBytes(buf, l.total_size);
  Page p;
  p.memory = buf;
  p.memory_len = l.total_size;
  p.capacity = l.capacity;
  p.rows.offset = static_cast<std::uint32_t>(l.rows_start);
  p.cells.offset = static_cast<std::uint32_t>(l.cells_start);
  Row* rows = p.rows.ptr(buf);
  for (std::size_t y = 0; y < l.capacity.rows; ++y)
    rows[y].bits = l.cells_start + y * l.capacity.cols * sizeof(Cell);
  const MetaLayout& m = l.meta;
  p.styles = StyleSet::initAssumeZeroed(l.meta_start + m.styles_start, m.styles_layout);
  p.grapheme_alloc =
      GraphemeAlloc::initAssumeZeroed(l.meta_start + m.grapheme_alloc_start, m.grapheme_alloc_layout);
  p.grapheme_map = GraphemeMap::init(l.meta_start + m.grapheme_map_start, m.grapheme_map_layout);
  p.string_alloc =
      StringAlloc::initAssumeZeroed(l.meta_start + m.string_alloc_start, m.string_alloc_layout);
  p.hyperlink_set =
      HyperlinkSet::initAssumeZeroed(l.meta_start + m.hyperlink_set_start, m.hyperlink_set_layout);
  p.hyperlink_map = HyperlinkMap::init(l.meta_start + m.hyperlink_map_start, m.hyperlink_map_layout);
  p.size = {l.capacity.cols, l.capacity.rows};
  p.dirty = false;
  return p;
}
#if defined(__clang__)
#pragma clang attribute pop
#endif

#if defined(KEL_POISON_PAGES)
void Page::poisonUnusedParts() const {
  markRows(capacity.rows, size.rows);
  const Layout l = layout(capacity);
  const std::size_t tables_end = l.meta_start + l.meta.total_size;
  if (tables_end < memory_len) poisonBytes(memory + tables_end, memory_len - tables_end);
}

void Page::markRows(std::size_t from, std::size_t to) const {
  const std::size_t row_bytes = std::size_t{capacity.cols} * sizeof(Cell);
  if (row_bytes == 0) return;
  // Rows are permuted, so each row's cells are found through its word.
  for (std::size_t y = std::min(from, to); y < std::max(from, to); ++y) {
    const Cell* cells = getCells(rowAt(y));
    if (to < from) poisonBytes(cells, row_bytes);
    else unpoisonBytes(cells, row_bytes);
  }
}
#endif

std::optional<Capacity> Capacity::fitRows(std::size_t total_size) const {
  std::size_t meta = MetaLayout::init(*this).total_size;
  if (meta >= total_size) return std::nullopt;
  std::size_t per_row = std::size_t{cols} * sizeof(Cell) + sizeof(Row);
  if (total_size - meta < per_row) return std::nullopt;
  std::size_t rows_fit = std::min<std::size_t>((total_size - meta) / per_row, 65535);
  Capacity c = *this;
  for (; rows_fit > 0; --rows_fit) {
    c.rows = static_cast<std::uint16_t>(rows_fit);
    if (layoutUnchecked(c).total_size <= total_size) return c;
  }
  return std::nullopt;
}

Result<Capacity> Capacity::adjust(std::optional<std::uint16_t> new_cols) const {
  if (!new_cols) return *this;
  std::size_t total = Page::layout(*this).total_size;
  Capacity c = *this;
  c.cols = *new_cols;
  auto fitted = c.fitRows(total);
  if (!fitted) return std::unexpected(Error::OutOfMemory);
  return *fitted;
}

std::size_t Page::hyperlinkBytesForCount(std::size_t n) {
  if (n == 0) return 0;
  return ref_counted_set::capacityForCount(n) * 48;
}

Capacity Page::exactRowCapacity(std::size_t y_start, std::size_t y_end) const {
  KEL_ASSERT(y_start < y_end && y_end <= size.rows);
  Capacity cap;
  cap.cols = size.cols;
  cap.rows = static_cast<std::uint16_t>(y_end - y_start);
  auto style_seen = std::make_unique<std::bitset<65536>>();
  auto link_seen = std::make_unique<std::bitset<65536>>();
  std::size_t styles = 0, links = 0, link_cells = 0;
  std::uint64_t grapheme_bytes = 0, string_bytes = 0;
  auto gmap = grapheme_map.map(memory);
  auto hmap = hyperlink_map.map(memory);
  for (std::size_t y = y_start; y < y_end; ++y) {
    const Row* row = getRow(y);
    const Cell* cells = getCells(row);
    for (std::size_t x = 0; x < size.cols; ++x) {
      const Cell& c = cells[x];
      if (c.styleId() != 0 && !style_seen->test(c.styleId())) {
        style_seen->set(c.styleId());
        ++styles;
      }
      if (c.hasGrapheme()) {
        if (auto* v = gmap.getPtr(cellOffset(&c))) grapheme_bytes += alignForward(v->len * 4, 16);
      }
      if (c.hyperlink()) {
        if (link_cells < 65535) ++link_cells;
        auto* id = hmap.getPtr(cellOffset(&c));
        if (id != nullptr && !link_seen->test(*id)) {
          link_seen->set(*id);
          ++links;
          if (*id != 0 && *id < hyperlink_set.capacity() &&
              hyperlink_set.refCount(memory, *id) > 0) {
            const auto& e = hyperlink_set.get(memory, *id);
            string_bytes += alignForward(e.uri.len, 32);
            if (e.id_tag == hyperlink::PageEntry::IdTag::explicit_)
              string_bytes += alignForward(e.explicit_id.len, 32);
          }
        }
      }
    }
  }
  std::size_t style_cap = styles == 0 ? 0 : ref_counted_set::capacityForCount(styles);
  std::size_t link_bytes = hyperlinkBytesForCount(links);
  KEL_ASSERT(style_cap <= 0xFFFF && link_bytes <= 0xFFFF);
  KEL_ASSERT(grapheme_bytes <= 0xFFFFFFFFu && string_bytes <= 0xFFFFFFFFu);
  cap.styles = static_cast<std::uint16_t>(style_cap);
  cap.grapheme_bytes = static_cast<std::uint32_t>(grapheme_bytes);
  cap.string_bytes = static_cast<std::uint32_t>(string_bytes);
  cap.hyperlink_bytes = static_cast<std::uint16_t>(link_bytes);
  cap.hyperlink_cells = static_cast<std::uint16_t>(link_cells);
  return cap;
}

Usage Page::usage() const {
  Usage u;
  u.styles = {styles.count(), styles.capacity()};
  u.grapheme_bytes = {grapheme_alloc.usedBytes(memory), grapheme_alloc.capacityBytes()};
  u.string_bytes = {string_alloc.usedBytes(memory), string_alloc.capacityBytes()};
  u.hyperlink_set = {hyperlink_set.count(), hyperlink_set.capacity()};
  auto hm = hyperlink_map.map(memory);
  u.hyperlink_map = {hm.count(), hm.maxLoad()};
  return u;
}

// ---- flags --------------------------------------------------------------

void Page::updateRowGraphemeFlag(Row* row, std::size_t n) {
  if (n == size.cols) {
    row->set(Row::kGrapheme, false);
    return;
  }
  const Cell* cells = getCells(row);
  for (std::size_t x = 0; x < size.cols; ++x)
    if (cells[x].hasGrapheme()) return;
  row->set(Row::kGrapheme, false);
}

void Page::updateRowHyperlinkFlag(Row* row, std::size_t n) {
  if (n == size.cols) {
    row->set(Row::kHyperlink, false);
    return;
  }
  const Cell* cells = getCells(row);
  for (std::size_t x = 0; x < size.cols; ++x)
    if (cells[x].hyperlink()) return;
  row->set(Row::kHyperlink, false);
}

void Page::updateRowStyledFlag(Row* row, std::size_t n) {
  if (n == size.cols) {
    row->set(Row::kStyled, false);
    return;
  }
  const Cell* cells = getCells(row);
  for (std::size_t x = 0; x < size.cols; ++x)
    if (cells[x].styleId() != 0) return;
  row->set(Row::kStyled, false);
}

// ---- clearing and moving ------------------------------------------------

void Page::clearCells(Row* row, std::size_t left, std::size_t end) {
  KEL_ASSERT(left <= end && end <= capacity.cols);
  Cell* cells = getCells(row);
  std::size_t n = end - left;
  if (row->grapheme()) {
    for (std::size_t x = left; x < end; ++x)
      if (cells[x].hasGrapheme()) clearGrapheme(&cells[x]);
    updateRowGraphemeFlag(row, n);
  }
  if (row->hyperlink()) {
    for (std::size_t x = left; x < end; ++x)
      if (cells[x].hyperlink()) clearHyperlink(&cells[x]);
    updateRowHyperlinkFlag(row, n);
  }
  if (row->styled()) {
    for (std::size_t x = left; x < end; ++x) {
      if (cells[x].styleId() != 0) {
        styles.release(memory, cells[x].styleId());
        cells[x].setStyleId(0);
      }
    }
    updateRowStyledFlag(row, n);
  }
  if (n == size.cols) row->set(Row::kKittyVirtualPlaceholder, false);
  std::memset(static_cast<void*>(cells + left), 0, n * sizeof(Cell));
}

void Page::moveCells(Row* src_row, std::size_t src_left, Row* dst_row, std::size_t dst_left,
                     std::size_t len) {
  clearCells(dst_row, dst_left, dst_left + len);
  dst_row->markWritten();
  Cell* src = getCells(src_row) + src_left;
  Cell* dst = getCells(dst_row) + dst_left;
  if (!src_row->managedMemory()) {
    std::memmove(static_cast<void*>(dst), src, len * sizeof(Cell));
    for (std::size_t i = 0; i < len; ++i)
      if (dst[i].codepoint() == kKittyPlaceholder) dst_row->set(Row::kKittyVirtualPlaceholder, true);
  } else {
    for (std::size_t i = 0; i < len; ++i) {
      dst[i] = src[i];
      if (src[i].hasGrapheme()) {
        moveGrapheme(&src[i], &dst[i]);
        src[i].setContentTag(Cell::ContentTag::codepoint);
        dst[i].setContentTag(Cell::ContentTag::codepoint_grapheme);
        dst_row->set(Row::kGrapheme, true);
      }
      if (src[i].hyperlink()) {
        moveHyperlink(&src[i], &dst[i]);
        src[i].setHyperlink(false);
        dst[i].setHyperlink(true);
        dst_row->set(Row::kHyperlink, true);
      }
      if (dst[i].codepoint() == kKittyPlaceholder) dst_row->set(Row::kKittyVirtualPlaceholder, true);
    }
  }
  if (!dst_row->styled()) {
    for (std::size_t i = 0; i < len; ++i)
      if (dst[i].styleId() != 0) {
        dst_row->set(Row::kStyled, true);
        break;
      }
  } else {
    dst_row->setStyledEnd(0);  // styled cells may have come in past it
  }
  std::memset(static_cast<void*>(src), 0, len * sizeof(Cell));
  if (len == size.cols) {
    src_row->set(Row::kGrapheme, false);
    src_row->set(Row::kStyled, false);
    src_row->set(Row::kHyperlink, false);
    src_row->set(Row::kKittyVirtualPlaceholder, false);
  }
}

void Page::swapCells(Cell* a, Cell* b) {
  auto gmap = grapheme_map.map(memory);
  if (a->hasGrapheme() && b->hasGrapheme()) {
    std::swap(*gmap.getPtr(cellOffset(a)), *gmap.getPtr(cellOffset(b)));
  } else if (a->hasGrapheme()) {
    moveGrapheme(a, b);
  } else if (b->hasGrapheme()) {
    moveGrapheme(b, a);
  }
  auto hmap = hyperlink_map.map(memory);
  if (a->hyperlink() && b->hyperlink()) {
    std::swap(*hmap.getPtr(cellOffset(a)), *hmap.getPtr(cellOffset(b)));
  } else if (a->hyperlink()) {
    moveHyperlink(a, b);
  } else if (b->hyperlink()) {
    moveHyperlink(b, a);
  }
  std::swap(a->bits, b->bits);
}

// ---- graphemes ----------------------------------------------------------

std::optional<std::span<const std::uint32_t>> Page::lookupGrapheme(const Cell* cell) const {
  if (!cell->hasGrapheme()) return std::nullopt;
  auto* v = grapheme_map.map(memory).getPtr(cellOffset(cell));
  if (v == nullptr) return std::nullopt;
  return std::span<const std::uint32_t>(v->ptr(memory), v->len);
}

Result<void> Page::appendGrapheme(Row* row, Cell* cell, std::uint32_t cp) {
  auto gmap = grapheme_map.map(memory);
  std::uint32_t key = cellOffset(cell);
  if (!cell->hasGrapheme()) {
    auto slot = grapheme_alloc.alloc<std::uint32_t>(memory, 1);
    if (!slot) return std::unexpected(Error::OutOfMemory);
    *slot->ptr(memory) = cp;
    auto put = gmap.putNoClobber(key, *slot);
    if (!put) {
      grapheme_alloc.free<std::uint32_t>(memory, *slot);
      return std::unexpected(Error::OutOfMemory);
    }
    grapheme_hint = *put;
    cell->setContentTag(Cell::ContentTag::codepoint_grapheme);
    row->set(Row::kGrapheme, true);
    return {};
  }
  KEL_ASSERT(row->grapheme());
  CodepointSlice* v = gmap.getPtrHinted(key, grapheme_hint);
  KEL_ASSERT(v != nullptr);
  if (v->len >= kMaxGraphemeExtra) {
    markScopeRefused();
    return {};
  }
  if (v->len % 4 != 0) {
    v->ptr(memory)[v->len] = cp;
    ++v->len;
    return {};
  }
  auto grown = grapheme_alloc.alloc<std::uint32_t>(memory, v->len + 1);
  if (!grown) return std::unexpected(Error::OutOfMemory);
  std::memcpy(grown->ptr(memory), v->ptr(memory), v->len * 4);
  grown->ptr(memory)[v->len] = cp;
  CodepointSlice old = *v;
  *v = *grown;
  grapheme_alloc.free<std::uint32_t>(memory, old);
  return {};
}

Result<void> Page::setGraphemes(Row* row, Cell* cell, std::span<const std::uint32_t> cps) {
  KEL_ASSERT(cell->hasText() && cell->contentTag() == Cell::ContentTag::codepoint);
  KEL_ASSERT(!cps.empty());
  if (cps.size() <= kFewGraphemes) {
    FewGraphemes chunk{};
    std::copy(cps.begin(), cps.end(), chunk.begin());
    return setFewGraphemes(row, cell, chunk, cps.size());
  }
  if (cps.size() > kMaxGraphemeExtra) {
    cps = cps.first(kMaxGraphemeExtra);
    markScopeRefused();
  }
  auto slice = grapheme_alloc.alloc<std::uint32_t>(memory, cps.size());
  if (!slice) return std::unexpected(Error::GraphemeAllocOutOfMemory);
  std::memcpy(slice->ptr(memory), cps.data(), cps.size() * 4);
  if (!grapheme_map.map(memory).putNoClobber(cellOffset(cell), *slice)) {
    grapheme_alloc.free<std::uint32_t>(memory, *slice);
    return std::unexpected(Error::GraphemeMapOutOfMemory);
  }
  cell->setContentTag(Cell::ContentTag::codepoint_grapheme);
  row->set(Row::kGrapheme, true);
  return {};
}

void Page::clearGrapheme(Cell* cell) {
  auto gmap = grapheme_map.map(memory);
  CodepointSlice* v = gmap.getPtr(cellOffset(cell));
  KEL_ASSERT(v != nullptr);
  grapheme_alloc.free<std::uint32_t>(memory, *v);
  gmap.removeByPtr(v);
  cell->setContentTag(Cell::ContentTag::codepoint);
}

void Page::moveGrapheme(Cell* src, Cell* dst) {
  auto gmap = grapheme_map.map(memory);
  CodepointSlice* v = gmap.getPtr(cellOffset(src));
  KEL_ASSERT(v != nullptr);
  CodepointSlice value = *v;
  gmap.removeByPtr(v);
  gmap.putAssumeCapacityNoClobber(cellOffset(dst), value);
}

// ---- hyperlinks ---------------------------------------------------------

Result<std::uint16_t> Page::insertHyperlink(const hyperlink::Hyperlink& link) {
  KEL_ASSERT(!link.uri.empty());
  hyperlink::PageEntry e;
  auto uri = string_alloc.alloc<std::uint8_t>(memory, link.uri.size());
  if (!uri) return std::unexpected(Error::StringsOutOfMemory);
  std::memcpy(uri->ptr(memory), link.uri.data(), link.uri.size());
  e.uri = *uri;
  if (const auto* id = std::get_if<std::string>(&link.id)) {
    KEL_ASSERT(!id->empty());
    auto ids = string_alloc.alloc<std::uint8_t>(memory, id->size());
    if (!ids) {
      string_alloc.free<std::uint8_t>(memory, *uri);
      return std::unexpected(Error::StringsOutOfMemory);
    }
    std::memcpy(ids->ptr(memory), id->data(), id->size());
    e.id_tag = hyperlink::PageEntry::IdTag::explicit_;
    e.explicit_id = *ids;
  } else {
    e.id_tag = hyperlink::PageEntry::IdTag::implicit;
    e.implicit_id = std::get<std::uint32_t>(link.id);
  }
  auto got = hyperlink_set.add(memory, e, hyperlinkContext());
  if (!got) {
    e.free(*this);
    return std::unexpected(got.error() == Error::NeedsRehash ? Error::SetNeedsRehash
                                                             : Error::SetOutOfMemory);
  }
  return *got;
}

std::optional<std::uint16_t> Page::lookupHyperlink(const Cell* cell) const {
  if (!cell->hyperlink()) return std::nullopt;
  auto* v = hyperlink_map.map(memory).getPtr(cellOffset(cell));
  if (v == nullptr) return std::nullopt;
  return *v;
}

Result<void> Page::setHyperlink(Row* row, Cell* cell, std::uint16_t id) {
  auto got = hyperlink_map.map(memory).getOrPut(cellOffset(cell));
  if (!got) return std::unexpected(Error::HyperlinkMapOutOfMemory);
  if (got->found_existing) hyperlink_set.release(memory, *got->value);
  *got->value = id;
  cell->setHyperlink(true);
  row->set(Row::kHyperlink, true);
  return {};
}

void Page::setHyperlinkRun(Row* row, std::span<Cell> run, std::uint16_t id) {
  KEL_ASSERT(hyperlinkCellsFree() >= run.size());
  KEL_ASSERT(run.size() <= 0xFFFF);
  auto hmap = hyperlink_map.map(memory);
  for (Cell& c : run) hmap.putAssumeCapacityNoClobber(cellOffset(&c), id);
  row->set(Row::kHyperlink, true);
  if (!run.empty()) hyperlink_set.useMultiple(memory, id, run.size());
}

void Page::clearHyperlink(Cell* cell) {
  auto hmap = hyperlink_map.map(memory);
  std::uint16_t* v = hmap.getPtr(cellOffset(cell));
  if (v == nullptr) return;
  hyperlink_set.release(memory, *v);
  hmap.removeByPtr(v);
  cell->setHyperlink(false);
}

void Page::moveHyperlink(Cell* src, Cell* dst) {
  auto hmap = hyperlink_map.map(memory);
  std::uint16_t* v = hmap.getPtr(cellOffset(src));
  KEL_ASSERT(v != nullptr);
  std::uint16_t id = *v;
  hmap.removeByPtr(v);
  hmap.putAssumeCapacityNoClobber(cellOffset(dst), id);
}

// ---- copying ------------------------------------------------------------

namespace {

// The style set fails only when it is full.
Error styleError(Error) { return Error::StyleSetOutOfMemory; }
Error linkSetError(Error e) {
  return e == Error::NeedsRehash ? Error::HyperlinkSetNeedsRehash : Error::HyperlinkSetOutOfMemory;
}

}  // namespace

Result<void> Page::clonePartialRowFrom(const Page& other, Row* dst_row, const Row* src_row,
                                       std::size_t x_start, std::size_t x_end) {
  std::size_t end = std::min<std::size_t>({x_end, size.cols, other.size.cols});
  KEL_ASSERT(end >= x_start);
  std::size_t n = end - x_start;
  const bool same_page = other.memory == memory;
  Cell* dst = getCells(dst_row);
  const Cell* src = other.getCells(src_row);

  if (dst_row->managedMemory()) clearCells(dst_row, x_start, end);
  // Two rows marked cleared are all zero cells: the copy would write zeros
  // over zeros (a row of a widest grid is half a megabyte of them).
  const bool zeros_onto_zeros = src_row->cleared() && dst_row->cleared();
  // Onto a row marked cleared (a fresh or spare row, as a widening copy
  // writes into) the source's trailing zero cells are zeros over zeros as
  // well: left out, they fault in no piece of a fresh page.
  const bool onto_zeros = dst_row->cleared();

  const std::uint64_t dst_offset = dst_row->bits & 0xFFFFFFFFull;
  if (n < size.cols) {
    const std::uint64_t keep = Row::kWrap | Row::kWrapContinuation | Row::kGrapheme |
                               Row::kStyled | Row::kHyperlink;
    std::uint64_t bits = dst_offset | (dst_row->bits & keep);
    bits |= src_row->bits & (Row::kSemanticPromptMask | Row::kKittyVirtualPlaceholder);
    if (dst_row->dirty() || src_row->dirty()) bits |= Row::kDirty;
    if (dst_row->cleared() && src_row->cleared()) bits |= Row::kCleared;
    dst_row->bits = bits;
  } else {
    dst_row->bits = dst_offset | (src_row->bits & ~0xFFFFFFFFull);
  }

  if (zeros_onto_zeros) {
  } else if (!src_row->managedMemory()) {
    const std::size_t copied = onto_zeros ? Cell::nonZeroLength({src + x_start, n}) : n;
    std::memcpy(static_cast<void*>(dst + x_start), src + x_start, copied * sizeof(Cell));
  } else {
    auto src_links = other.hyperlink_map.map(other.memory);
    for (std::size_t x = x_start; x < end; ++x) {
      const Cell& s = src[x];
      Cell& d = dst[x];
      Cell c = s;
      c.setStyleId(0);
      c.setHyperlink(false);
      if (c.contentTag() == Cell::ContentTag::codepoint_grapheme)
        c.setContentTag(Cell::ContentTag::codepoint);
      d = c;

      if (s.hasGrapheme()) {
        auto cps = other.lookupGrapheme(&s);
        KEL_ASSERT(cps.has_value());
        KEL_ASSERT(d.hasText());
        KEL_TRY_VOID(setGraphemes(dst_row, &d, *cps));
      }

      if (s.hyperlink()) {
        const std::uint16_t* sid = src_links.getPtr(other.cellOffset(&s));
        KEL_ASSERT(sid != nullptr);
        if (same_page) {
          hyperlink_set.use(memory, *sid);
          if (auto r = setHyperlink(dst_row, &d, *sid); !r) {
            hyperlink_set.release(memory, *sid);
            return r;
          }
        } else {
          auto hmap = hyperlink_map.map(memory);
          if (hmap.capacity() == 0 || hmap.count() >= hmap.maxLoad())
            return std::unexpected(Error::HyperlinkMapOutOfMemory);
          const hyperlink::PageEntry& entry = other.hyperlink_set.get(other.memory, *sid);
          std::uint16_t dst_id;
          if (auto found = hyperlink_set.lookup(memory, entry, hyperlinkContext(&other))) {
            hyperlink_set.use(memory, *found);
            dst_id = *found;
          } else {
            auto copy = entry.dupe(other, *this);
            if (!copy) return std::unexpected(Error::StringAllocOutOfMemory);
            auto added = hyperlink_set.addWithId(memory, *copy, *sid, hyperlinkContext());
            if (!added) {
              copy->free(*this);
              return std::unexpected(linkSetError(added.error()));
            }
            dst_id = (*added != 0 ? *added : *sid);
          }
          if (auto r = setHyperlink(dst_row, &d, dst_id); !r) {
            hyperlink_set.release(memory, dst_id);
            return r;
          }
        }
      }

      if (s.styleId() != 0) {
        dst_row->set(Row::kStyled, true);
        if (same_page) {
          styles.use(memory, s.styleId());
          d.setStyleId(s.styleId());
        } else {
          KEL_ASSERT(other.styles.refCount(other.memory, s.styleId()) > 0);
          const style::Style& st = other.styles.get(other.memory, s.styleId());
          auto added = styles.addWithId(memory, st, s.styleId(), style::Set{});
          if (!added) return std::unexpected(styleError(added.error()));
          d.setStyleId((*added != 0 ? *added : s.styleId()));
        }
      }

      if (s.codepoint() == kKittyPlaceholder && !(s.bits & Cell::kBgTagBit))
        dst_row->set(Row::kKittyVirtualPlaceholder, true);
    }
  }

  // A spacer head at the narrower source's last column is no longer the
  // end of a row here.
  if (other.size.cols < size.cols && other.size.cols > 0) {
    std::size_t last = other.size.cols - 1;
    if (last >= x_start && last < end && dst[last].wide() == Cell::Wide::spacer_head)
      dst[last].setWide(Cell::Wide::narrow);
  }
  return {};
}

Result<void> Page::cloneFrom(const Page& other, std::size_t y_start, std::size_t y_end) {
  KEL_ASSERT(y_start <= y_end && y_end <= other.size.rows);
  KEL_ASSERT(other.size.cols <= capacity.cols && y_end - y_start <= capacity.rows);
  size.cols = other.size.cols;
  setRows(y_end - y_start);
  for (std::size_t y = y_start; y < y_end; ++y)
    KEL_TRY_VOID(cloneRowFrom(other, getRow(y - y_start), other.getRow(y)));
  dirty = other.dirty;
  return {};
}

// ---- integrity ----------------------------------------------------------

// The walk checks and never steers: its edges repeat what the code that wrote
// the page already counted, and one count per spare row of a narrow page
// (thousands of them) would only slow every fuzz target that walks.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

namespace {

// Whether the `len` bytes at `p` are all zero, every byte read. Page memory
// is read as words, unchecked: the integrity walk reads spare rows and the
// bytes after the tables, which are poisoned under the address sanitizer,
// and a memcpy or memcmp would go through its interceptor, which checks
// (and faults in) the shadow of every byte.
using UnalignedWord = std::uint64_t __attribute__((may_alias, aligned(1)));
__attribute__((no_sanitize("address"))) bool bytesZero(const std::uint8_t* p, std::size_t len) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const auto* w = reinterpret_cast<const UnalignedWord*>(p + i);
    a |= w[0];
    b |= w[1];
    c |= w[2];
    d |= w[3];
  }
  for (; i < len; ++i) a |= p[i];
  return (a | b | c | d) == 0;
}

constexpr std::uint64_t kPagemapPresent = std::uint64_t{1} << 63;
constexpr std::uint64_t kPagemapSwapped = std::uint64_t{1} << 62;
constexpr std::uint64_t kPagemapExclusive = std::uint64_t{1} << 56;
// This thread's descriptor of the process's pagemap, opened once: an open
// per walk was a twentieth of a fuzz target that walks every few chunks of
// its input. It is checked before each walk: a fork's child must not read
// its parent's map, and a descriptor someone else closed may since name
// another file.
class PagemapFile {
 public:
  PagemapFile() = default;
  PagemapFile(const PagemapFile&) = delete;
  PagemapFile& operator=(const PagemapFile&) = delete;
  ~PagemapFile() {
    if (ours()) ::close(fd_);
  }

  int fd() {
    const pid_t pid = ::getpid();
    if (fd_ >= 0 && pid != pid_) {
      // A fork's copy of the parent's descriptor: the child reopens its own.
      if (ours()) ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0 && !ours()) fd_ = -1;  // closed elsewhere; the number is not ours
    if (fd_ < 0) {
      const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd < 0) return -1;
      if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
      }
      fd_ = fd;
      pid_ = pid;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    return fd_;
  }

 private:
  // Whether the descriptor still names the file opened.
  bool ours() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }
  int fd_ = -1;
  pid_t pid_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace

PopulatedPieces::PopulatedPieces() {
  thread_local PagemapFile file;
  fd_ = file.fd();
}

void PopulatedPieces::zero(std::uint8_t* p, std::size_t len) const {
  KEL_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4096 == 0 && len % 4096 == 0);
  std::uint64_t entries[512];
  for (std::size_t at = 0; at < len;) {
    const std::size_t n = std::min<std::size_t>(std::size(entries), (len - at) / 4096);
    std::uint8_t* piece = p + at;
    const ssize_t got = fd_ < 0 ? -1
                                : ::pread(fd_, entries, n * sizeof(entries[0]),
                                          static_cast<off_t>(reinterpret_cast<std::uintptr_t>(piece) / 4096 *
                                                             sizeof(entries[0])));
    const bool known = got == static_cast<ssize_t>(n * sizeof(entries[0]));
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* at_piece = piece + i * 4096;
      const std::uint64_t e = known ? entries[i] : kPagemapSwapped;
      if ((e & (kPagemapPresent | kPagemapSwapped)) == 0) continue;
      // A page of this mapping alone was written at some time: writing it
      // costs no more than reading it. Any other (the shared page of zeros
      // a read put there, a page shared with a fork, one swapped out) is
      // read first, and written only when it holds something.
      if ((e & (kPagemapPresent | kPagemapExclusive | kPagemapSwapped)) == (kPagemapPresent | kPagemapExclusive) ||
          !bytesZero(at_piece, 4096))
        std::memset(at_piece, 0, 4096);
    }
    at += n * 4096;
  }
}

void PopulatedPieces::mark(const std::uint8_t* p, std::size_t len, std::uint8_t* out) const {
  KEL_ASSERT(reinterpret_cast<std::uintptr_t>(p) % 4096 == 0);
  const std::size_t pieces = (len + 4095) / 4096;
  std::uint64_t entries[512];
  for (std::size_t at = 0; at < pieces;) {
    const std::size_t n = std::min<std::size_t>(std::size(entries), pieces - at);
    const ssize_t got = fd_ < 0 ? -1
                                : ::pread(fd_, entries, n * sizeof(entries[0]),
                                          static_cast<off_t>(reinterpret_cast<std::uintptr_t>(p) / 4096 * sizeof(entries[0]) +
                                                             at * sizeof(entries[0])));
    const bool known = got == static_cast<ssize_t>(n * sizeof(entries[0]));
    for (std::size_t i = 0; i < n; ++i)
      out[at + i] = !known || (entries[i] & (kPagemapPresent | kPagemapSwapped)) != 0;
    at += n;
  }
}

void Page::assertIntegrity(const PopulatedPieces* populated) const {
  KEL_ASSERT(size.cols <= capacity.cols && size.rows <= capacity.rows);
  // References counted from the cells, in the sets' own count type so the
  // sets' count arrays are compared in one call each. A count stops at its
  // largest value, as the sets' own do. Value-initialised arrays are one
  // memset each, where a vector's fill steps through every slot (a set
  // grown to 65,536 styles).
  const std::size_t style_ids = styles.capacity() + 1;
  const std::size_t link_ids = hyperlink_set.capacity() + 1;
  const auto style_refs = std::make_unique<ref_counted_set::RefCount[]>(style_ids);
  const auto link_refs = std::make_unique<ref_counted_set::RefCount[]>(link_ids);
  std::size_t grapheme_cells = 0, link_cells = 0, live_styles = 0, live_links = 0;
  auto gmap = grapheme_map.map(memory);
  auto hmap = hyperlink_map.map(memory);
  // Rows past the row count and spare columns are always blank. A page's
  // capacity holds thousands of rows beyond a small screen's, so each row's
  // spare run is compared as bytes in one call rather than cell by cell.
  static_assert(sizeof(Cell) == sizeof(std::uint64_t), "a blank cell is all zero bytes");
  // Over the list's own mappings the page's pieces are looked up once, in
  // one read of the map, before anything is read: a piece never populated
  // then is skipped by every check below, however short the range that
  // lands in it (a narrow row's cells, the end of a run), where reading it
  // would fault in the page of zeros. The walk only reads, so the answer
  // holds to its end.
  const std::size_t pieces = populated != nullptr ? (memory_len + 4095) / 4096 : 0;
  std::uint8_t held_small[128];
  std::unique_ptr<std::uint8_t[]> held_large;
  std::uint8_t* held = held_small;
  if (pieces > std::size(held_small)) {
    held_large = std::make_unique<std::uint8_t[]>(pieces);
    held = held_large.get();
  }
  if (pieces > 0) populated->mark(memory, memory_len, held);
  auto zero = [this, pieces, held](const std::uint8_t* bytes, std::size_t len) {
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(bytes);
    if (pieces == 0 || from < base || from - base > memory_len || len > memory_len - (from - base))
      return bytesZero(bytes, len);
    const std::size_t at = from - base;
    for (std::size_t off = at, end = at + len; off < end;) {
      const std::size_t piece_end = std::min(end, (off / 4096 + 1) * 4096);
      if (held[off / 4096] && !bytesZero(memory + off, piece_end - off)) return false;
      off = piece_end;
    }
    return true;
  };
  auto assertZero = [&zero](const std::uint8_t* bytes, std::size_t len) {
    const bool spare_bits_zero = zero(bytes, len);
    KEL_ASSERT(spare_bits_zero);
  };
  const Row* row_words = rows.ptr(memory);
  for (std::size_t y = 0; y < size.rows && size.cols < capacity.cols; ++y)
    assertZero(reinterpret_cast<const std::uint8_t*>(getCells(row_words + y) + size.cols),
               (capacity.cols - size.cols) * sizeof(Cell));
  // The spare rows' cells lie one after another as laid out (until an erase
  // rotates the row words): runs of them are compared at once, and a run is
  // followed eight row words at a time, their differences from the run's
  // next offsets folded into one word.
  const std::size_t row_bytes = std::size_t{capacity.cols} * sizeof(Cell);
  auto cellsAt = [&](std::size_t y) -> std::size_t { return row_words[y].cells().offset; };
  for (std::size_t y = size.rows; y < capacity.rows;) {
    const std::size_t run = cellsAt(y);
    std::size_t run_rows = 1;
    ++y;
    for (; y + 8 <= capacity.rows; y += 8, run_rows += 8) {
      const std::size_t next = run + run_rows * row_bytes;
      const std::size_t differs =
          (cellsAt(y) ^ next) | (cellsAt(y + 1) ^ (next + row_bytes)) |
          (cellsAt(y + 2) ^ (next + 2 * row_bytes)) | (cellsAt(y + 3) ^ (next + 3 * row_bytes)) |
          (cellsAt(y + 4) ^ (next + 4 * row_bytes)) | (cellsAt(y + 5) ^ (next + 5 * row_bytes)) |
          (cellsAt(y + 6) ^ (next + 6 * row_bytes)) | (cellsAt(y + 7) ^ (next + 7 * row_bytes));
      if (differs != 0) break;
    }
    for (; y < capacity.rows && cellsAt(y) == run + run_rows * row_bytes; ++y) ++run_rows;
    KEL_ASSERT(run + run_rows * row_bytes <= memory_len);
    assertZero(memory + run, run_rows * row_bytes);
  }
  for (std::size_t y = 0; y < size.rows; ++y) {
    const Row* row = row_words + y;
    const Cell* cells = getCells(row);
    // A row of zero cells refers to nothing: one comparison settles it, and
    // a row marked cleared must be one (trims and clears skip its cells).
    const bool blank = zero(reinterpret_cast<const std::uint8_t*>(cells), std::size_t{size.cols} * sizeof(Cell));
    KEL_ASSERT(blank || !row->cleared());
    if (blank) continue;
    for (std::size_t x = 0; x < size.cols; ++x) {
      const Cell& c = cells[x];
      if (c.styleId() != 0) {
        KEL_ASSERT(row->styled());
        KEL_ASSERT(row->styledEnd() == 0 || x < row->styledEnd());
        KEL_ASSERT(c.styleId() < style_ids);
        auto& refs = style_refs[c.styleId()];
        live_styles += refs == 0;
        if (refs != ref_counted_set::kPinned) ++refs;
      }
      if (c.hasGrapheme()) {
        KEL_ASSERT(row->grapheme());
        const auto* v = gmap.getPtr(cellOffset(&c));
        KEL_ASSERT(v != nullptr && v->len >= 1 && v->len <= kMaxGraphemeExtra);
        ++grapheme_cells;
      }
      if (c.hyperlink()) {
        KEL_ASSERT(row->hyperlink());
        const auto* id = hmap.getPtr(cellOffset(&c));
        KEL_ASSERT(id != nullptr && *id != 0 && *id < link_ids);
        auto& refs = link_refs[*id];
        live_links += refs == 0;
        if (refs != ref_counted_set::kPinned) ++refs;
        ++link_cells;
      }
      if (c.codepoint() == kKittyPlaceholder) KEL_ASSERT(row->kittyVirtualPlaceholder());
    }
  }
  KEL_ASSERT(gmap.count() == grapheme_cells);
  KEL_ASSERT(hmap.count() == link_cells);
  // Ids run from 1 below the capacity; a cell naming the capacity itself
  // (counted in the last slot) matches no count and fails the comparison. A
  // pinned count holds whatever the cells still name, none included: such an
  // item is live without a cell, and is added to `live`.
  auto countsMatch = [](const ref_counted_set::RefCount* set_refs, const ref_counted_set::RefCount* seen,
                        std::size_t slots, std::size_t& live) {
    const std::size_t ids = slots - 1;
    if (ids <= 1) return seen[ids] == 0;
    if (seen[ids] != 0) return false;
    if (std::memcmp(set_refs + 1, seen + 1, (ids - 1) * sizeof(seen[0])) == 0) return true;
    for (std::size_t id = 1; id < ids; ++id) {
      if (set_refs[id] == seen[id]) continue;
      if (set_refs[id] != ref_counted_set::kPinned) return false;
      live += seen[id] == 0;
    }
    return true;
  };
  KEL_ASSERT(countsMatch(styles.refCounts(memory), style_refs.get(), style_ids, live_styles));
  KEL_ASSERT(countsMatch(hyperlink_set.refCounts(memory), link_refs.get(), link_ids, live_links));
  KEL_ASSERT(styles.count() == live_styles);
  KEL_ASSERT(hyperlink_set.count() == live_links);
}

#if defined(__clang__)
#pragma clang attribute pop
#endif

}  // namespace kel::terminal::page
