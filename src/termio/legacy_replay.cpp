/*
 * Replays the primary screen as VT text: copied pages first, then tail_, then the output deferred
 * meanwhile. copyPrimaryPages() takes the copies, create() records the terminal state, and step()
 * sends one frame of rows per call until it returns true. needsRefresh() tells whether the
 * terminal has since left the recorded state, so the pages must be copied from the same state that
 * create() sees.
 */
#include "termio/legacy_replay.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/out_of_memory.h"
#include "terminal/model/screen.h"
#include "terminal/model/screen_set.h"

namespace kel::termio::legacy_replay {

namespace fmt = terminal::formatter;

Result<PageCopy> PageCopy::of(const terminal::PageList::Node& node) {
  auto preserved = KEL_TRY(node.pagePreservingState());
  PageCopy c;
  if (preserved.owned) {
    c.page_ = preserved.owned_page;
    // Hands the memory to c, whose destructor frees it; with the flag still set it would have two
    // owners.
    preserved.owned = false;
    return c;
  }
  const terminal::page::Page& src = preserved.page();
  const std::size_t alloc = (src.memory_len + 4095) / 4096 * 4096;
  auto* buf = static_cast<std::uint8_t*>(std::aligned_alloc(4096, alloc));
  if (!buf) return fail(Error::OutOfMemory);
  {
    // The whole buffer, its unused parts too (poisoned under the address
    // sanitizer).
    const terminal::page::Page::WholeBuffer whole(src);
    std::memcpy(buf, src.memory, src.memory_len);
  }
  // Until the next line runs, c points at the source's memory and its destructor would free it, so
  // nothing that can fail may come between them.
  c.page_ = src;
  c.page_.memory = buf;
  return c;
}

PageCopy& PageCopy::operator=(PageCopy&& o) noexcept {
  if (this != &o) {
    std::free(page_.memory);
    page_ = o.page_;
    // Freeing null does nothing, so the moved-from copy can be destroyed without releasing the
    // page twice.
    o.page_.memory = nullptr;
  }
  return *this;
}

PageCopy::~PageCopy() { std::free(page_.memory); }

Result<std::vector<PageCopy>> copyPrimaryPages(const terminal::Terminal& term) {
  std::vector<PageCopy> out;
  const terminal::Screen* primary = term.screens.get(terminal::ScreenSet::Key::primary);
  if (!primary) return out;
  for (const terminal::PageList::Node* n = primary->pages.first(); n; n = n->next) {
    PageCopy c = KEL_TRY(PageCopy::of(*n));
    if (!out_of_memory::attempt([&] {
      out.push_back(std::move(c));
    })) {
      return fail(Error::OutOfMemory);
    }
  }
  return out;
}

Replay::Source Replay::Source::capture(const terminal::Terminal& term, std::uint64_t reflows) {
  Source s;
  s.primary_generation = term.screens.generations[0];
  s.active_generation = term.screens.generations[static_cast<std::size_t>(term.screens.active_key)];
  s.reflows = reflows;
  s.cols = term.cols;
  s.rows = term.rows;
  s.alternate = term.screens.active_key == terminal::ScreenSet::Key::alternate;
  return s;
}

Result<std::unique_ptr<Replay>> Replay::create(const terminal::Terminal& term, std::uint64_t reflows,
                                               std::vector<PageCopy> pages, std::string tail) {
  if (tail.size() > kMaxTail) return fail(Error::ReplayPaintTooLarge);
  std::unique_ptr<Replay> r(new (std::nothrow) Replay());
  if (!r) return fail(Error::OutOfMemory);
  r->buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  if (!r->buffer_) return fail(Error::OutOfMemory);
  r->source_ = Source::capture(term, reflows);
  r->pages_ = std::move(pages);
  r->tail_ = std::move(tail);
  return r;
}

Result<void> Replay::deferOutput(std::string_view bytes) {
  // Each chunk is charged a frame header too, so many tiny or empty chunks also reach the limit. A
  // refusal leaves the queue and its count unchanged.
  if (live_bytes_ + kFrameHeader + bytes.size() > kMaxLive) return fail(Error::OutOfMemory);
  if (!out_of_memory::attempt([&] {
    live_.emplace_back(bytes);
  })) {
    return fail(Error::OutOfMemory);
  }
  live_bytes_ += kFrameHeader + bytes.size();
  return {};
}

bool Replay::needsRefresh(const terminal::Terminal& term, std::uint64_t reflows) const {
  return !(Source::capture(term, reflows) == source_);
}

Result<bool> Replay::step(const attach_history::Out& out) {
  // Each step writes from the start of buffer_ again, so out must take the bytes before the next
  // step.
  fmt::FixedWriter w({buffer_.get(), kBufferBytes});
  auto breaks = [&](std::size_t n) -> Result<void> {
    for (std::size_t i = 0; i < n; ++i) KEL_TRY_VOID(w.write("\r\n"));
    return {};
  };
  while (next_ < pages_.size() && pages_[next_].page().size.rows == 0) ++next_;
  if (next_ >= pages_.size()) {
    if (trailing_.rows == 0) return fail(Error::InvalidReplayRows);
    // One break fewer than is owed, so tail_ starts on the last of these rows: 1 writes none, 3
    // writes two.
    KEL_TRY_VOID(breaks(trailing_.rows - 1));
    KEL_TRY_VOID(w.write(tail_));
    KEL_TRY_VOID(out(w.written()));
    for (const auto& chunk : live_) KEL_TRY_VOID(out(chunk));
    return true;
  }
  for (std::size_t i = 0; i < kRowsPerStep && next_ < pages_.size(); ++i) {
    // Breaks owed by the previous row are written only once another row follows; trailing_ carries
    // them from one step to the next.
    KEL_TRY_VOID(breaks(trailing_.rows));
    const terminal::page::Page& page = pages_[next_].page();
    fmt::PageFormatter pf;
    pf.page = &page;
    pf.opts = fmt::kVt;
    pf.opts.trim = true;
    pf.start_y = row_;
    pf.end_y = row_;
    trailing_ = KEL_TRY(pf.formatWithState(w));
    // row_ and next_ advance before out is called, so a failed step can't be repeated to send the
    // same rows.
    if (++row_ >= page.size.rows) {
      ++next_;
      row_ = 0;
      while (next_ < pages_.size() && pages_[next_].page().size.rows == 0) ++next_;
    }
  }
  KEL_TRY_VOID(out(w.written()));
  return false;
}

}  // namespace kel::termio::legacy_replay
