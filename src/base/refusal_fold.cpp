#include "base/refusal_fold.h"

#include <algorithm>

namespace kel::refusal_fold {

void Fold::note(std::string_view cause, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cause == cause; });
  // Counts of other causes whose interval is over go out now, so a process
  // without a periodic flush still writes them.
  const Entry* self = it == entries_.end() ? nullptr : &*it;
  for (auto& e : entries_) {
    if (&e == self || e.suppressed == 0 || now_ms - e.logged_ms < kIntervalMs) continue;
    writer_(e.cause, e.suppressed);
    e.suppressed = 0;
    e.logged_ms = now_ms;
  }
  if (it == entries_.end()) {
    if (entries_.size() >= kCausesMax) {
      if (entries_.front().suppressed > 0) writer_(entries_.front().cause, entries_.front().suppressed);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{std::string(cause), now_ms, 0});
    writer_(entries_.back().cause, 0);
    return;
  }
  if (now_ms - it->logged_ms < kIntervalMs) {
    it->suppressed += 1;
    return;
  }
  // This refusal is counted with the ones its line reports.
  it->suppressed += 1;
  writer_(it->cause, it->suppressed > 1 ? it->suppressed : 0);
  it->suppressed = 0;
  it->logged_ms = now_ms;
}

void Fold::flush(std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  flushLocked(now_ms);
}

void Fold::flushLocked(std::int64_t now_ms) {
  for (auto& e : entries_) {
    if (e.suppressed == 0 || now_ms - e.logged_ms < kIntervalMs) continue;
    writer_(e.cause, e.suppressed);
    e.suppressed = 0;
    e.logged_ms = now_ms;
  }
}

}  // namespace kel::refusal_fold
