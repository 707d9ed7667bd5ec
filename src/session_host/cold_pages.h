// When the session host compresses the cold history of its terminal: once
// things have been quiet for a moment after new activity (the shell's output
// moves pages into history, a history reader's access restores them), every
// page that holds only history out of the viewport is compressed and the
// allocator's free memory is handed back to the system, so an idle host
// keeps little more than its compressed scrollback resident. A shell that
// never goes quiet still has its history compressed every few seconds.
// Times are monotonic milliseconds. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "terminal/model/terminal.h"

namespace kel::cold_pages {

// Quiet time before a pass, and the longest a pass waits after the first
// activity it is for.
inline constexpr std::int64_t kSettleMs = 2000;
inline constexpr std::int64_t kMaxDelayMs = 10000;
// Pages compressed in one turn of the loop (a page takes about a
// millisecond or two), so that input arriving meanwhile waits little.
inline constexpr std::size_t kPagesPerTurn = 4;

class Schedule {
 public:
  // Something happened that may have made or restored cold pages: the
  // next pass is kSettleMs after the last such thing, but no later than
  // kMaxDelayMs after the first one since the previous pass.
  void noteActivity(std::int64_t now_ms);
  // The milliseconds until the pass is due (0 when overdue); none when no
  // pass is pending.
  std::optional<std::int64_t> pollTimeoutMs(std::int64_t now_ms) const;
  // Runs the pass over every screen of `term` when it is due, at most
  // kPagesPerTurn pages a call (it stays due while pages may be left): the
  // number of pages compressed, or none when it was not due.
  std::optional<std::size_t> service(terminal::Terminal& term, std::int64_t now_ms);

 private:
  std::optional<std::int64_t> first_ms_;
  std::optional<std::int64_t> due_ms_;
};

}  // namespace kel::cold_pages
