// Freezing a generation on the loop thread and encoding it on the persist
// worker.
#include <cstdlib>
#include <cstring>

#include "base/assert.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "datastruct/allocator.h"
#include "datastruct/limited_allocator.h"
#include "terminal/snapshot/checkpoint.h"
#include "terminal/snapshot/continuation.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/history.h"
#include "terminal/snapshot/page.h"
#include "terminal/snapshot/record.h"
#include "terminal/snapshot/screen.h"
#include "terminal/snapshot/snapshot.h"
#include "terminal/snapshot/terminal.h"
#include "termio/persisted_scrollback.h"

namespace kel::termio::persisted_scrollback {
namespace {

namespace snap = terminal::snapshot;
namespace io = snap::io;
namespace record = snap::record;
namespace limited_allocator = datastruct::limited_allocator;

// Splits saving a terminal into a short copying step and a slower encoding step, so that encoding
// never touches live pages. Freezing yields pieces in stream order: record bytes that are already
// encoded, and raw page copies to be encoded later. The encoders turn those into bytes within a
// size limit and then decode their own output, so a snapshot that cannot be read back is not
// handed on. Page copies can draw their blocks from a shared pool, which is locked because blocks
// may be taken and given back on different threads.
constexpr auto log = kel::log::scoped("persisted_scrollback");
constexpr std::size_t kPageAlign = 4096;

// Appends to a vector, refusing to grow it past `limit` (sticky flag).
class LimitedWriter final : public io::ByteWriter {
 public:
  LimitedWriter(Bytes& out, std::size_t limit) : out_(out), limit_(limit) {}
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    // The min keeps the subtraction from wrapping when the vector is already past the limit, since
    // bytes present beforehand count too. With limit 100 and 90 bytes held, 10 more are accepted
    // and 11 are refused.
    if (bytes.size() > limit_ - std::min(limit_, out_.size())) {
      // Both failures below return OutOfMemory, so this flag is what lets the encoder report
      // ReadyTooLarge for the limit.
      exceeded = true;
      return fail(Error::OutOfMemory);
    }
    if (!out_of_memory::attempt([&] {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    })) {
      return fail(Error::OutOfMemory);
    }
    return {};
  }
  bool exceeded = false;

 private:
  Bytes& out_;
  std::size_t limit_;
};

// Counts what would be written and keeps nothing.
class CountingWriter final : public io::ByteWriter {
 public:
  Result<void> write(std::span<const std::uint8_t> bytes) override {
    count += bytes.size();
    return {};
  }
  std::size_t count = 0;
};

// This page divides the two files: it and the pages after it belong to the ready snapshot, the
// pages before it to the history. No page lands in both.
const PageNode* activeTopNode(const Screen& s) { return s.pages.activeTop().node; }

// Rounds up to whole 4096-byte units: 4096 stays 4096 and 5000 becomes 8192. aligned_alloc gets
// this size, and the pool matches blocks by it.
std::size_t blockBytes(std::size_t len) { return (len + kPageAlign - 1) / kPageAlign * kPageAlign; }

}  // namespace

// ---- frozen pages -------------------------------------------------------

FrozenPage& FrozenPage::operator=(FrozenPage&& o) noexcept {
  if (this != &o) {
    deinit();
    page_ = o.page_;
    pool_ = std::move(o.pool_);
    // Ownership has moved, so the source must forget the block or both objects would release it.
    o.page_.memory = nullptr;
  }
  return *this;
}

// May run twice: the pointer is cleared, and freeing null does nothing. The pool is given the
// rounded length because take compares rounded lengths.
void FrozenPage::deinit() {
  if (page_.memory != nullptr && pool_) {
    pool_->give(page_.memory, blockBytes(page_.memory_len));
  } else {
    std::free(page_.memory);
  }
  page_.memory = nullptr;
  pool_.reset();
}

Result<FrozenPage> FrozenPage::copy(const PageNode& node, const std::shared_ptr<FrozenPagePool>& pool) {
  auto preserved = KEL_TRY(node.pagePreservingState());
  FrozenPage f;
  if (preserved.owned) {
    // A decompressed private copy: take its block over as it is.
    f.page_ = preserved.owned_page;
    // The block now belongs to f, so preserved must no longer count as its owner.
    preserved.owned = false;
    // deinit reports the rounded length to the pool, so a 5000-byte block would come back as 8192
    // and be overrun on reuse. Blocks that are not whole multiples therefore go to free instead.
    if (pool && blockBytes(f.page_.memory_len) == f.page_.memory_len) f.pool_ = pool;
    return f;
  }
  const terminal::page::Page& src = preserved.page();
  const std::size_t alloc = blockBytes(src.memory_len);
  std::uint8_t* buf = pool ? pool->take(alloc) : nullptr;
  if (buf == nullptr) buf = static_cast<std::uint8_t*>(std::aligned_alloc(kPageAlign, alloc));
  if (buf == nullptr) return fail(Error::OutOfMemory);
  {
    // The whole buffer, its unused parts too (poisoned under the address
    // sanitizer).
    const terminal::page::Page::WholeBuffer whole(src);
    std::memcpy(buf, src.memory, src.memory_len);
  }
  f.page_ = src;
  // The assignment above also copied the pointer to the live page's memory. It must be replaced,
  // or deinit would release a block the terminal still uses.
  f.page_.memory = buf;
  f.pool_ = pool;
  return f;
}

// Wants an exact length and passes ownership to the caller; null means none was found and the
// caller allocates. The hole is filled from the back, so order is not kept. The block still holds
// old bytes.
std::uint8_t* FrozenPagePool::take(std::size_t len) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = blocks_.size(); i-- > 0;) {
    if (blocks_[i].len != len) continue;
    std::uint8_t* m = blocks_[i].memory;
    blocks_[i] = blocks_.back();
    blocks_.pop_back();
    bytes_ -= len;
    return m;
  }
  return nullptr;
}

// Takes ownership either way: the block is kept if it fits under kMaxBytes and the list can grow,
// and is freed otherwise, after the lock is released.
void FrozenPagePool::give(std::uint8_t* block, std::size_t len) {
  {
    std::lock_guard lock(mutex_);
    if (bytes_ + len <= kMaxBytes) {
      if (out_of_memory::attempt([&] { blocks_.push_back({block, len}); })) {
        bytes_ += len;
        return;
      }
    }
  }
  std::free(block);
}

void FrozenPagePool::clear() {
  std::vector<Block> gone;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the list under the lock, and the blocks are then freed without holding up
    // other threads.
    gone.swap(blocks_);
    bytes_ = 0;
  }
  for (const Block& b : gone) std::free(b.memory);
}

std::size_t FrozenPagePool::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t frozenPageBytes(std::span<const FrozenPage> pages) {
  std::size_t n = 0;
  for (const auto& p : pages) n += p.memoryBytes();
  return n;
}

std::size_t FrozenReady::pageBytes() const {
  std::size_t n = 0;
  for (const auto& piece : pieces) {
    if (const auto* p = std::get_if<FrozenPage>(&piece)) n += p->memoryBytes();
  }
  return n;
}

void VerifyFailure::warn() const {
  if (stage == Stage::ready) {
    log.warn("persisted scrollback ready verification failed err={}", cause);
  } else {
    log.warn("persisted scrollback history verification failed err={}", cause);
  }
}

// ---- freezing -----------------------------------------------------------

Result<FrozenReady> freezeReadyWithLimit(const Terminal& t, std::size_t limit,
                                         const std::shared_ptr<FrozenPagePool>& pool) {
  Bytes pending;
  io::VectorWriter pending_writer(pending);
  // No single record of the ready stream may pass the limit.
  limited_allocator::LimitedAllocator scratch(datastruct::heapAllocator(), limit);
  record::Writer records(pending_writer, scratch);
  FrozenReady out;
  // Sealing copies the pending bytes into a piece and keeps the buffer.
  auto seal = [&]() -> Result<void> {
    if (!out_of_memory::attempt([&] {
      out.pieces.emplace_back(Bytes(pending.begin(), pending.end()));
    })) {
      return fail(Error::OutOfMemory);
    }
    pending.clear();
    return {};
  };
  auto screen = [&](const Screen& s, std::uint16_t key) -> Result<void> {
    KEL_TRY_VOID(snap::screen::encodeHeader(s, key, records));
    // The header bytes must become a piece before the pages are added, or they would end up behind
    // them in the stream.
    KEL_TRY_VOID(seal());
    for (const PageNode* n = activeTopNode(s); n; n = n->next) {
      out.pieces.emplace_back(KEL_TRY(FrozenPage::copy(*n, pool)));
    }
    return {};
  };
  auto run = [&]() -> Result<void> {
    KEL_TRY_VOID(snap::envelope::encode(pending_writer));
    KEL_TRY_VOID(snap::terminal::encodePrimaryWithAlternate(t, records));
    // The primary screen is written even while the alternate one is shown, and the alternate only
    // when it is active. If there is no primary, the current screen stands in under key 0.
    const Screen* primary = t.screens.get(terminal::ScreenSet::Key::primary);
    KEL_TRY_VOID(screen(primary ? *primary : t.screen(), 0));
    const Screen* alt = t.screens.get(terminal::ScreenSet::Key::alternate);
    if (alt && t.screens.active_key == terminal::ScreenSet::Key::alternate) {
      KEL_TRY_VOID(screen(*alt, 1));
    }
    KEL_TRY_VOID(snap::continuation::encode(records, {}));
    KEL_TRY_VOID(snap::checkpoint::encode(records, snap::checkpoint::Kind::ready));
    return seal();
  };
  if (auto r = run(); !r) {
    // A record that outgrows the scratch limit fails like any allocation, so the allocator is
    // asked which of the two it was.
    return fail(scratch.limitExceeded() ? Error::ReadyTooLarge : r.error());
  }
  return out;
}

const PageNode* newestHistoryPage(const Screen& s) { return activeTopNode(s)->prev; }

std::size_t countHistoryPages(const Screen& s) {
  std::size_t n = 0;
  for (const PageNode* p = newestHistoryPage(s); p; p = p->prev) ++n;
  return n;
}

// Counts the pages newer than the one last saved. With serials 9, 8, 7 from the newest and
// previous 7, three pages are inspected and two are pending. If previous is not given or no longer
// in the list, all history pages are pending and previous_found stays false.
HistoryPageInspection inspectHistoryPagesSince(const Screen& s, std::optional<std::uint64_t> previous) {
  HistoryPageInspection out;
  const PageNode* newest = newestHistoryPage(s);
  if (newest == nullptr) return out;
  out.oldest_serial = s.pages.first()->serial;
  out.newest_serial = newest->serial;
  for (const PageNode* p = newest; p; p = p->prev) {
    ++out.inspected_pages;
    if (previous && p->serial == *previous) {
      out.previous_found = true;
      out.pending_pages = out.inspected_pages - 1;
      return out;
    }
  }
  out.pending_pages = out.inspected_pages;
  return out;
}

Result<std::vector<FrozenPage>> freezeNewestHistoryPages(const PageNode* newest, std::size_t count) {
  std::vector<FrozenPage> out;
  out.reserve(count);
  for (const PageNode* p = newest; p && out.size() < count; p = p->prev) {
    out.push_back(KEL_TRY(FrozenPage::copy(*p)));
  }
  return out;
}

// ---- encoding -----------------------------------------------------------

Result<Bytes> encodeFrozenReadyWithLimits(const FrozenReady& frozen, const Limits& limits,
                                          VerifyFailure* failure) {
  Bytes out;
  LimitedWriter writer(out, limits.ready);
  limited_allocator::LimitedAllocator scratch(datastruct::heapAllocator(), limits.ready);
  record::Writer pages(writer, scratch);
  auto run = [&]() -> Result<void> {
    for (const auto& piece : frozen.pieces) {
      if (const auto* b = std::get_if<Bytes>(&piece)) {
        KEL_TRY_VOID(writer.write(*b));
      } else {
        KEL_TRY_VOID(snap::page::encode(std::get<FrozenPage>(piece).page(), pages));
      }
    }
    return {};
  };
  if (auto r = run(); !r) {
    return fail(writer.exceeded || scratch.limitExceeded() ? Error::ReadyTooLarge : r.error());
  }
  // This bound holds even when the caller passes a larger limit.
  if (out.size() > kReadyLimit) return fail(Error::ReadyTooLarge);

  io::MemorySource src(out);
  snap::snapshot::Decoder check(src);
  snap::snapshot::DecodeOptions opts;
  opts.max_continuation_bytes = kVerifyContinuationLimit;
  auto decoded = check.ready(opts);
  if (!decoded) {
    if (failure) *failure = VerifyFailure{decoded.error(), VerifyFailure::Stage::ready};
    return fail(Error::UnrestorableSnapshot);
  }
  return out;
}

Result<Bytes> encodeFrozenReady(const FrozenReady& frozen, VerifyFailure* failure) {
  return encodeFrozenReadyWithLimits(frozen, Limits{}, failure);
}

// Keeps the longest run from the front that fits. With limit 100, a header of 20 and pages of 50
// and 40, the first fits the 80 left and the second does not fit the 30 left, so one page is kept.
// The walk stops there, since skipping a page would leave a gap.
Result<EncodedHistory> encodeFrozenHistoryUpToLimit(std::span<const FrozenPage> pages,
                                                    std::size_t limit, VerifyFailure* failure) {
  // Measuring pass: nothing is kept, the output is then allocated once.
  CountingWriter counter;
  {
    record::Writer w(counter);
    KEL_TRY_VOID(snap::history::encode(w, snap::history::Header{0, 0}));
  }
  if (counter.count > limit) return EncodedHistory{};
  std::size_t fitted = 0;
  for (const auto& p : pages) {
    CountingWriter one;
    record::Writer w(one);
    KEL_TRY_VOID(snap::page::encode(p.page(), w));
    if (one.count > limit - counter.count) break;
    counter.count += one.count;
    ++fitted;
  }
  if (fitted == 0) return EncodedHistory{};

  EncodedHistory out;
  if (!out_of_memory::attempt([&] {
    out.bytes.reserve(counter.count);
  })) {
    return fail(Error::OutOfMemory);
  }
  io::VectorWriter vw(out.bytes);
  record::Writer w(vw);
  KEL_TRY_VOID(snap::history::encode(w, snap::history::Header{static_cast<std::uint32_t>(fitted), 0}));
  for (std::size_t i = 0; i < fitted; ++i) KEL_TRY_VOID(snap::page::encode(pages[i].page(), w));
  // The header was measured with a page count of 0, so its encoded length must not depend on the
  // count.
  KEL_ASSERT(out.bytes.size() == counter.count);
  out.pages = fitted;

  io::MemorySource src(out.bytes);
  while (!src.atEnd()) {
    auto r = discardHistorySequence(src);
    if (!r) {
      if (failure) *failure = VerifyFailure{r.error(), VerifyFailure::Stage::history};
      // Failed verification gives an empty result, not an error, just as when nothing fits. The
      // failure argument is what tells the two apart.
      return EncodedHistory{};
    }
  }
  return out;
}

}  // namespace kel::termio::persisted_scrollback
