// The page list's memory pool: page buffers returned to the system, pool
// statistics and tracked-pin slots.
#include "terminal/model/page_pool.h"

#include <cerrno>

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

}  // namespace page_pool

std::size_t PageList::poolFreePages() const { return pool_->pages.freeCount(); }
std::size_t PageList::poolLivePages() const { return pool_->pages.live(); }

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
