#include "session_host/cold_pages.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "terminal/model/screen.h"

namespace kel::cold_pages {

void Schedule::noteActivity(std::int64_t now_ms) {
  if (!first_ms_) first_ms_ = now_ms;
  due_ms_ = std::min(now_ms + kSettleMs, *first_ms_ + kMaxDelayMs);
}

std::optional<std::int64_t> Schedule::pollTimeoutMs(std::int64_t now_ms) const {
  if (!due_ms_) return std::nullopt;
  return *due_ms_ > now_ms ? *due_ms_ - now_ms : 0;
}

std::optional<std::size_t> Schedule::service(terminal::Terminal& term, std::int64_t now_ms) {
  if (!due_ms_ || now_ms < *due_ms_) return std::nullopt;
  std::size_t compressed = 0;
  for (auto& screen : term.screens.all) {
    if (screen && compressed < kPagesPerTurn)
      compressed += screen->pages.compressColdPages(kPagesPerTurn - compressed);
  }
  // A full turn's worth may have left more: the pass goes on next turn.
  if (compressed == kPagesPerTurn) return compressed;
  due_ms_.reset();
  first_ms_.reset();
#if defined(__GLIBC__)
  // The blocks of restored pages, the copies persistence made and freed:
  // free memory the allocator would otherwise keep resident.
  ::malloc_trim(0);
#endif
  return compressed;
}

}  // namespace kel::cold_pages
