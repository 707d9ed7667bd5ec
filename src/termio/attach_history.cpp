/*
 * Streams scrollback upwards from the row just above the active area, at most eight rows per
 * record. Drain::begin counts the history, writes the begin sequence and may send the first piece;
 * Drain::step checks that screen and width are unchanged, finds the next page by serial and hands
 * it to send(), which moves next. When next is empty or a piece can't go out, the end sequence is
 * written and the caller must stop stepping. After a width change, Settling times the wait before
 * restart() begins a new drain.
 */
#include "termio/attach_history.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/hex.h"
#include "base/out_of_memory.h"
#include "simd/base64.h"
#include "terminal/model/page.h"
#include "terminal/model/screen.h"
#include "terminal/model/screen_set.h"
#include "terminal/snapshot/io.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"

namespace kel::termio::attach_history {

namespace {

namespace snap = terminal::snapshot;
using Node = terminal::PageList::Node;

// Leading zeros are kept, so 0x1f gives 000000000000001f; pageApcLen() counts on the fixed 16
// digits.
void hex16(std::string& out, std::uint64_t v) {
  for (int i = 15; i >= 0; --i) out += hex::kLowerDigits[(v >> (4 * i)) & 15];
}

std::size_t roundPage(std::size_t n) { return (n + 4095) / 4096 * 4096; }

// Rows start..end-1 of `src` as a standalone page record.
Result<std::vector<std::uint8_t>> encodePageRows(const terminal::page::Page& src, std::size_t start,
                                                 std::size_t end) {
  const terminal::page::Capacity cap = src.exactRowCapacity(start, end);
  const auto layout = terminal::page::Page::layout(cap);
  const std::size_t alloc = roundPage(layout.total_size);
  auto* buf = static_cast<std::uint8_t*>(std::aligned_alloc(4096, alloc));
  if (!buf) return fail(Error::OutOfMemory);
  std::memset(buf, 0, alloc);
  terminal::page::Page page = terminal::page::Page::initBuf(buf, layout);
  std::vector<std::uint8_t> out;
  // The lambda catches the early return of KEL_TRY_VOID, so buf is freed on success and failure
  // alike; out holds its own bytes and outlives it.
  auto r = [&]() -> Result<void> {
    KEL_TRY_VOID(page.cloneFrom(src, start, end));
    snap::io::VectorWriter vw(out);
    snap::record::Writer w(vw);
    return snap::page::encode(page, w);
  }();
  std::free(buf);
  if (!r) return fail(r.error());
  return out;
}

// The receiver's view of a record: the layout of the page it would build.
Result<std::size_t> receiverPageBytes(const std::vector<std::uint8_t>& record) {
  snap::io::MemorySource src(record);
  snap::record::Header h = KEL_TRY(snap::record::nextHeader(src));
  snap::page::Decoder d;
  KEL_TRY_VOID(d.init(src, h));
  return roundPage(terminal::page::Page::layoutSizeUnchecked(d.capacity()));
}


}  // namespace

std::string_view endReasonName(EndReason r) {
  static constexpr std::string_view kNames[] = {"complete", "width_changed", "screen_replaced",
                                                "evicted",  "budget",        "page_too_large"};
  return kNames[static_cast<std::size_t>(r)];
}

std::string writeBegin(std::uint64_t nonce, std::uint64_t history_rows, std::uint16_t cols) {
  std::string s = "\x1b_KELH;b;";
  hex16(s, nonce);
  s += ";" + std::to_string(history_rows) + ";" + std::to_string(cols) + "\x1b\\";
  return s;
}

std::string writeEnd(std::uint64_t nonce, bool truncated) {
  std::string s = "\x1b_KELH;e;";
  hex16(s, nonce);
  if (truncated) s += ";truncated";
  s += "\x1b\\";
  return s;
}

// 26 is the 9-byte opening, 16 nonce digits and a semicolon; 2 is the closing ESC and backslash.
// Base64 pads to whole groups, so a 4-byte record takes 8 characters, 36 bytes in all.
std::size_t pageApcLen(std::size_t record_len) { return 26 + 4 * ((record_len + 2) / 3) + 2; }

void writePage(std::string& out, std::uint64_t nonce, std::string_view record) {
  out += "\x1b_KELH;p;";
  hex16(out, nonce);
  out += ';';
  simd::base64::append(out, {reinterpret_cast<const std::uint8_t*>(record.data()), record.size()},
                       simd::base64::Alphabet::standard, true);
  out += "\x1b\\";
}

std::size_t maxNativePageBytes(std::size_t payload_len) {
  // From a payload of 2031616 bytes on, the sum stays at 33554432, the same as kMaxPageLayout; a
  // payload of 1000 gives 1064576.
  return std::min<std::size_t>(16 * payload_len, 32505856) + 1048576;
}

Result<void> appendEnd(const Out& out, std::uint64_t nonce, bool truncated) {
  return out(writeEnd(nonce, truncated));
}

std::uint32_t widthSettleMs(std::uint32_t restarts) {
  // The shift count is bounded first, as shifting a 32-bit value by 32 or more is undefined.
  // Restarts 0, 1 and 4 give 250, 500 and 4000; from 5 on, 8000 is cut to 5000.
  return std::min<std::uint32_t>(250u << std::min<std::uint32_t>(restarts, 5), 5000);
}

Settling Settling::init(const Drain& ended, std::uint64_t reflows, std::int64_t now_ms) {
  Settling s;
  s.ended = ended;
  s.wait_ms = widthSettleMs(ended.restarts);
  s.reflows = reflows;
  s.due_ms = now_ms + s.wait_ms;
  return s;
}

bool Settling::settled(std::int64_t now_ms, std::uint64_t r) {
  // With a wait of 500 begun at 1000, a reflow seen at 1400 moves the due time from 1500 to 1900.
  if (r != reflows) {
    reflows = r;
    due_ms = now_ms + wait_ms;
  }
  return now_ms >= due_ms;
}

Result<Drain::Started> Drain::start(const terminal::Terminal& term, std::uint64_t reflows, std::uint64_t nonce,
                                    std::uint32_t budget_bytes, std::int64_t now_ms, const Out& out) {
  return begin(term, reflows, nonce, budget_bytes, now_ms, 0, out);
}

Result<Drain::Started> Drain::begin(const terminal::Terminal& term, std::uint64_t reflows, std::uint64_t nonce,
                                    std::uint32_t budget_bytes, std::int64_t now_ms, std::uint32_t restarts,
                                    const Out& out) {
  const terminal::Screen* primary = term.screens.get(terminal::ScreenSet::Key::primary);
  Started st;
  if (!primary) return st;
  const terminal::PageList::Pin top = primary->pages.activeTop();
  // top.y counts the history rows that share a page with the active area; with top.y 5 and earlier
  // pages of 50 and 40 rows the total is 95.
  std::uint64_t history_rows = top.y;
  for (const Node* n = top.node->prev; n; n = n->prev) history_rows += n->rows();
  if (history_rows == 0) return st;
  Drain& d = st.drain;
  d.nonce = nonce;
  d.screen = primary;
  // Kept beside the pointer because a replacement screen could be allocated at the same address.
  d.screen_generation = term.screens.generations[0];
  if (top.node->prev) d.next.v = Next::Page{top.node->prev->serial, std::nullopt};
  else d.next.v = std::monostate{};
  d.history_rows = history_rows;
  d.started_ms = now_ms;
  d.reflows = reflows;
  d.budget_bytes = budget_bytes;
  d.restarts = restarts;
  d.cols = primary->pages.cols();
  KEL_TRY_VOID(out(writeBegin(nonce, history_rows, d.cols)));
  if (top.y > 0) {
    StepResult r = KEL_TRY(d.send(*top.node, top.y, out));
    if (r.step == Step::ended) {
      KEL_TRY_VOID(appendEnd(out, nonce, r.reason != EndReason::complete));
      d.next.v = std::monostate{};
      st.kind = Started::Kind::ended;
      st.reason = r.reason;
      return st;
    }
  }
  // This holds even if the piece just sent was the last: the next step() then finds next empty and
  // writes the end.
  st.kind = Started::Kind::draining;
  return st;
}

Result<Drain::StepResult> Drain::send(const Node& node, std::optional<std::uint16_t> end_row, const Out& out) {
  auto preserved = KEL_TRY(node.pagePreservingState());
  const terminal::page::Page& page = preserved.page();
  const std::size_t end = end_row ? *end_row : page.size.rows;
  std::size_t step = std::min<std::size_t>(end, kMaxPageRows);
  std::vector<std::uint8_t> record;
  std::size_t start = 0;
  for (;;) {
    // Each try keeps the same end row and halves the count, so the rows nearest the screen go
    // first. With end 20 the piece is rows 12 to 19; if that is too large, 16 to 19.
    start = end - step;
    bool too_large = roundPage(terminal::page::Page::layoutSizeUnchecked(page.exactRowCapacity(start, end))) >
                     kMaxPageLayout;
    if (!too_large) {
      record = KEL_TRY(encodePageRows(page, start, end));
      too_large = record.size() > kMaxRecordBytes;
      if (!too_large) {
        const std::size_t payload_len = record.size() - snap::record::kHeaderLen;
        too_large = KEL_TRY(receiverPageBytes(record)) > maxNativePageBytes(payload_len);
      }
    }
    if (!too_large) break;
    if (step == 1) return StepResult{Step::ended, EndReason::page_too_large};
    step = std::max<std::size_t>(step / 2, 1);
  }
  // Counts whole records before base64. With a budget of 1000 and 700 sent, a record of 300 still
  // goes and one of 301 ends the drain.
  if (budget_bytes != 0 && sent_bytes + record.size() > budget_bytes)
    return StepResult{Step::ended, EndReason::budget};
  std::string seq;
  if (!out_of_memory::attempt([&] {
    // Room for the whole sequence is taken here, where failure is caught, so writePage() need not
    // grow seq.
    seq.reserve(pageApcLen(record.size()));
  })) {
    return fail(Error::OutOfMemory);
  }
  writePage(seq, nonce, {reinterpret_cast<const char*>(record.data()), record.size()});
  KEL_TRY_VOID(out(seq));
  // Progress moves only after out succeeds, so a failed frame leaves next on the same rows.
  sent_bytes += record.size();
  ++sent_pages;
  largest_page_bytes = std::max<std::uint64_t>(largest_page_bytes, record.size());
  if (start > 0) next.v = Next::Page{node.serial, static_cast<std::uint16_t>(start)};
  else if (node.prev) next.v = Next::Page{node.prev->serial, std::nullopt};
  else next.v = std::monostate{};
  return StepResult{Step::sent, EndReason::complete};
}

Result<Drain::StepResult> Drain::step(const terminal::Terminal& term, std::uint64_t r, const Out& out) {
  std::optional<EndReason> reason;
  const terminal::Screen* primary = term.screens.get(terminal::ScreenSet::Key::primary);
  if (term.screens.generations[0] != screen_generation || primary != screen) reason = EndReason::screen_replaced;
  else if (r != reflows) reason = EndReason::width_changed;
  else if (next.done()) reason = EndReason::complete;
  if (!reason) {
    const auto& want = std::get<Next::Page>(next.v);
    // Output since the last step may have moved the active top to a later page, so the walk goes
    // back from there; a serial that is not found means the page is gone.
    const Node* n = primary->pages.activeTop().node;
    while (n && n->serial != want.serial) n = n->prev;
    if (!n) {
      reason = EndReason::evicted;
    } else {
      StepResult s = KEL_TRY(send(*n, want.end_row, out));
      if (s.step == Step::sent) return s;
      reason = s.reason;
    }
  }
  KEL_TRY_VOID(appendEnd(out, nonce, *reason != EndReason::complete));
  next.v = std::monostate{};
  return StepResult{Step::ended, *reason};
}

Result<Drain::Started> Drain::restart(const terminal::Terminal& term, std::uint64_t r, std::uint64_t new_nonce,
                                      std::string_view viewport, std::int64_t now_ms, const Out& out) const {
  // Homes the cursor, then clears the display and the scrollback, so the client drops rows of the
  // old width before new ones arrive.
  std::string clear = "\x1b[H\x1b[2J\x1b[3J";
  clear += viewport;
  KEL_TRY_VOID(out(clear));
  // Stops at the maximum, since wrapping to 0 would shorten the next wait to 250 ms.
  const std::uint32_t next_restarts = restarts == UINT32_MAX ? UINT32_MAX : restarts + 1;
  return begin(term, r, new_nonce, budget_bytes, now_ms, next_restarts, out);
}

}  // namespace kel::termio::attach_history
