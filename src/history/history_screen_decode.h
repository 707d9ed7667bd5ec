// The bounded screen decode behind `kel history --screen`: the viewport a
// shell's session host served is re-decoded into a private terminal that
// lives only for one call, checked against what the viewport says about
// itself, and written as plain text or JSON (history/history_screen.h).
//
// Everything a call uses is bounded: bytes allocated through the call's
// allocation budget (32 MiB, counted per request, never given back), the
// page lists' memory (a history budget of 32 MiB per part on this thread),
// the VT input (1 MiB minus 40 bytes), the emulation work charged per
// stream action by `BoundedHandler` (2^26 units) and a monotonic deadline.
// The first bound to trip ends the call with ScreenLimit or ScreenTimeout;
// a partial document is never returned.
//
// Client process, calling thread. A call silences the thread's logging and
// installs the thread's history budget for its duration (so it never nests
// on one thread); other threads are not affected.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "datastruct/allocator.h"
#include "history/history_screen.h"
#include "session_host/snapshot.h"
#include "terminal/model/page_list.h"
#include "terminal/model/terminal.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/vt/stream.h"

namespace kel::history_screen_decode {

using history_screen::Clock;

inline constexpr std::uint64_t kAllocationLimit = 33554432;
inline constexpr std::size_t kPageListLimit = 33554432;
inline constexpr std::size_t kMaxVtBytes = 1048536;
inline constexpr std::uint64_t kWorkCap = std::uint64_t{1} << 26;
inline constexpr std::size_t kFeedChunk = 4096;

// An allocator in front of the caller's that refuses, for good, the first
// request larger than what is left of `limit`. `used` counts every byte
// requested (frees do not lower it) and growth never happens in place, so
// each growth is charged again.
class AllocationBudget final : public datastruct::Allocator {
 public:
  AllocationBudget(datastruct::Allocator& backing, std::uint64_t limit) : backing(&backing), limit(limit) {}
  void* alloc(std::size_t n, std::size_t alignment) override;
  bool resize(void*, std::size_t, std::size_t, std::size_t) override { return false; }
  void* remap(void*, std::size_t, std::size_t, std::size_t) override { return nullptr; }
  void free(void* p, std::size_t n, std::size_t alignment) override { backing->free(p, n, alignment); }

  datastruct::Allocator* backing;
  std::uint64_t limit;
  std::uint64_t used = 0;
  bool refused = false;
};

// The stream handler of the private terminal: every action pays for itself
// in work units before the terminal handler applies it, and once the cap is
// reached, the deadline has passed or a terminal operation failed, nothing
// more is applied. It only sets flags; the decode reads them between chunks.
class BoundedHandler {
 public:
  BoundedHandler(terminal::Terminal& t, std::int64_t deadline_ms, Clock clock = history_screen::monotonicMs);

  void vt(const terminal::stream::Action& a);
  void vtPrintAscii(std::span<const std::uint8_t> bytes);

  // The units `a` costs on a terminal of `rows` x `cols`.
  static std::uint64_t cost(const terminal::stream::Action& a, std::uint16_t rows, std::uint16_t cols);

  terminal::stream_terminal::Handler inner;
  std::int64_t deadline_ms;
  std::uint64_t work = 0;
  bool limited = false;
  bool timed_out = false;

 private:
  bool charge(std::uint64_t units);
  Clock clock_;
};

using BoundedStream = terminal::stream::Stream<BoundedHandler>;

// The rows of a schema 3 read: the cursor line and, for styled_v3, each
// row's style runs. Run texts and the cursor line are slices of the row
// lines, which the caller keeps alive.
class Projection {
 public:
  static constexpr std::size_t kMaxRows = 200;

  // Storage for cols x rows runs for styled_v3 (none otherwise): ScreenLimit
  // when the allocator refuses it.
  static Result<Projection> init(datastruct::Allocator& alloc, std::uint16_t cols, std::uint16_t rows,
                                 history_screen::Output output);
  Projection(Projection&& o) noexcept;
  Projection& operator=(Projection&&) = delete;
  ~Projection();

  // Projects visible row `row_index` held at `pin`, whose rendered text is
  // `line`: ScreenInvalidReply when the line and the cells disagree,
  // ScreenTimeout once the deadline passes.
  Result<void> row(const terminal::Terminal& term, const terminal::PageList::Pin& pin, std::string_view line,
                   std::uint16_t row_index, history_screen::Output output, std::int64_t deadline_ms,
                   Clock clock = history_screen::monotonicMs);

  std::optional<history_screen::CursorLine> cursor;
  std::array<std::span<const history_screen::Run>, kMaxRows> runs{};

 private:
  Projection() = default;
  datastruct::Allocator* alloc_ = nullptr;
  history_screen::Run* storage_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

history_screen::StyleContext styleContext(const terminal::Terminal& term);

// The document for one viewport served under `backing`, allocated from
// `alloc` (free it with history_screen::freeDocument), or ScreenUnavailable,
// ScreenInvalidReply, ScreenLimit, ScreenTimeout. The caller guarantees cols
// 1..400, rows 1..200 and max_bytes 1,024..1,048,576.
Result<std::span<char>> renderBefore(datastruct::Allocator& alloc, std::string_view backing,
                                     const snapshot::Viewport& viewport, const history_screen::Request& request,
                                     std::int64_t deadline_ms, Clock clock = history_screen::monotonicMs);

}  // namespace kel::history_screen_decode
