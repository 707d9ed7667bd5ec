/*
 * Folds repeated refusals of one cause into a counted line per interval. note and noteLine take
 * the lock and hand over to noteLocked, which finds or adds the entry for the cause and then
 * writes or counts; flush writes the counts that have waited out their interval. The writer runs
 * with the mutex held, and the mutex is not recursive, so a writer must not call back into the
 * same fold.
 */
#include "base/refusal_fold.h"

#include <algorithm>

#include "base/log.h"

namespace kel::refusal_fold {

void warnDefaultLog(std::string_view cause, std::uint64_t repeated) {
  if (repeated > 0) log::default_log.warn("{} repeated={} within {} ms", cause, repeated, kIntervalMs);
  else log::default_log.warn("{}", cause);
}

void Fold::write(const Entry& e, std::uint64_t repeated) {
  if (!e.line.empty()) return writer_(e.line, repeated);
  if (e.detail.empty()) return writer_(e.cause, repeated);
  // No separator is added, so detail has to bring its own.
  writer_(e.cause + e.detail, repeated);
}

void Fold::note(std::string_view cause, std::int64_t now_ms, std::string_view detail) {
  std::lock_guard lock(mu_);
  noteLocked(cause, now_ms, detail, {});
}

void Fold::noteLine(std::string_view cause, std::string_view line, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  noteLocked(cause, now_ms, {}, line);
}

void Fold::noteLocked(std::string_view cause, std::int64_t now_ms, std::string_view detail, std::string_view line) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.cause == cause; });
  // Counts of other causes whose interval is over go out now, so a process
  // without a periodic flush still writes them.
  const Entry* self = it == entries_.end() ? nullptr : &*it;
  for (auto& e : entries_) {
    if (&e == self || e.suppressed == 0 || now_ms - e.logged_ms < kIntervalMs) continue;
    write(e, e.suppressed);
    e.suppressed = 0;
    e.logged_ms = now_ms;
  }
  if (it == entries_.end()) {
    // Entries stay in insertion order, so the front is the cause added first, not the one refused
    // least recently.
    if (entries_.size() >= kCausesMax) {
      if (entries_.front().suppressed > 0) write(entries_.front(), entries_.front().suppressed);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{std::string(cause), std::string(detail), std::string(line), now_ms, 0});
    write(entries_.back(), 0);
    return;
  }
  // Stored before the interval test, so a refusal that is only counted still updates the text of
  // the next line.
  it->detail.assign(detail);
  it->line.assign(line);
  if (now_ms - it->logged_ms < kIntervalMs) {
    it->suppressed += 1;
    return;
  }
  // This refusal is counted with the ones its line reports.
  it->suppressed += 1;
  // With refusals at 0, 300, 600 and 1200 ms, the first is written at once, two are counted, and
  // the last raises the count to 3. A lone refusal after a quiet interval makes it 1 and is passed
  // as 0, without a count.
  write(*it, it->suppressed > 1 ? it->suppressed : 0);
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
    write(e, e.suppressed);
    e.suppressed = 0;
    e.logged_ms = now_ms;
  }
}

}  // namespace kel::refusal_fold
