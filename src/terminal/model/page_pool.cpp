// The page list's memory pool: page buffers returned to the system, pool
// statistics and tracked-pin slots.
#include "terminal/model/page_pool.h"

#include <cerrno>
#include <cstring>

#include "base/errno_error.h"
#include "terminal/primitives/engine_log.h"

namespace kel::terminal {

namespace page_pool {

bool decommit(std::uint8_t* p, std::size_t len) {
  KEL_ASSERT(len > 0 && len % 4096 == 0);
  if (::madvise(p, len, MADV_DONTNEED) == 0) return true;
  engine_log::log(engine_log::Level::warn, "terminal_mem", "madvise(DONTNEED) failed err={}",
                  engine_log::errorText(errno_error::fromErrno(errno_error::Family::memory, errno)));
  return false;
}

namespace {

struct Reserve {
  struct Kept {
    void* p;
    std::size_t len;
    bool zeroed;
  };
  Kept kept[kKeptMax] = {};
  std::size_t len = 0;
  std::size_t bytes = 0;
  std::size_t pools = 0;

  void dropOldest() {
    page::unpoisonBytes(kept[0].p, kept[0].len);
    ::munmap(kept[0].p, kept[0].len);
    bytes -= kept[0].len;
    std::memmove(&kept[0], &kept[1], (len - 1) * sizeof(Kept));
    --len;
  }
  void release() {
    for (std::size_t i = 0; i < len; ++i) {
      page::unpoisonBytes(kept[i].p, kept[i].len);
      ::munmap(kept[i].p, kept[i].len);
    }
    len = 0;
    bytes = 0;
  }
};

// Without a destructor, so that a list that outlives the thread's own
// objects at exit (a static one) still finds it: the mappings go back when
// the last pool closes, and what a thread holds at its end goes with the
// process.
constinit thread_local Reserve tl_reserve;

Reserve& reserve() { return tl_reserve; }

}  // namespace

void* takeKept(std::size_t len) {
  Reserve& r = reserve();
  for (std::size_t i = r.len; i-- > 0;) {
    if (r.kept[i].len != len) continue;
    auto* p = static_cast<std::uint8_t*>(r.kept[i].p);
    const bool zeroed = r.kept[i].zeroed;
    std::memmove(&r.kept[i], &r.kept[i + 1], (r.len - i - 1) * sizeof(Reserve::Kept));
    --r.len;
    r.bytes -= len;
    page::unpoisonBytes(p, len);
    if (!zeroed) page::PopulatedPieces().zero(p, len);
    return p;
  }
  return nullptr;
}

bool keep(void* p, std::size_t len, bool zeroed) {
  if (len > kKeptMaxLen) return false;
  Reserve& r = reserve();
  while (r.len > 0 && (r.len == kKeptMax || r.bytes + len > kKeptMaxBytes)) r.dropOldest();
  page::poisonBytes(p, len);
  r.kept[r.len++] = Reserve::Kept{p, len, zeroed};
  r.bytes += len;
  return true;
}

void releaseKept() { reserve().release(); }

#if defined(KEL_TEST_SEAMS)
std::size_t keptBytes() { return reserve().bytes; }
#endif

void poolOpened() { ++reserve().pools; }

void poolClosed() {
  // A pool closed on a thread other than the one that opened it finds a
  // count of zero here: its mappings are the process's all the same.
  Reserve& r = reserve();
  if (r.pools > 0) --r.pools;
  if (r.pools == 0) r.release();
}

}  // namespace page_pool

#if defined(KEL_TEST_SEAMS)
std::size_t PageList::poolFreePages() const { return pool_->pages.freeCount(); }
#endif
#if defined(KEL_TEST_SEAMS)
std::size_t PageList::poolLivePages() const { return pool_->pages.live(); }
#endif

Result<PageList::PinSlot*> PageList::allocPin() {
  if (pool_->pin_free == nullptr) KEL_TRY_VOID(pool_->growPins());
  PinSlot* s = pool_->pin_free;
  pool_->pin_free = s->next_free;
  s->next_free = nullptr;
  return s;
}

void PageList::freePin(Pin* p) {
  auto* s = reinterpret_cast<PinSlot*>(p);
  s->pin = Pin{};
  s->next_free = pool_->pin_free;
  pool_->pin_free = s;
}

}  // namespace kel::terminal
