// Legacy replay: the primary screen's scrollback sent as ordinary VT text to
// a client whose terminal does not understand the history-transfer
// sequences, at most 8 rows per step, so the rows scroll into the client's
// own scrollback. A prepared repaint (the tail) follows the last row, and
// pseudo-terminal output that arrived meanwhile is held back and delivered
// after the tail, in arrival order. When the terminal changed shape or
// screens in the meantime, the caller starts over from a fresh copy.
//
// The replay works on a private copy of the pages, so the live terminal goes
// on changing while rows are sent. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "terminal/format/formatter.h"
#include "terminal/model/page.h"
#include "terminal/model/terminal.h"
#include "termio/attach_history.h"

namespace kel::termio::legacy_replay {

inline constexpr std::size_t kBufferBytes = 1048576;
inline constexpr std::size_t kMaxTail = 1048576;
inline constexpr std::size_t kMaxLive = 15728632;
inline constexpr std::size_t kRowsPerStep = 8;
inline constexpr std::size_t kFrameHeader = 8;

// One page of the private copy, owning its memory.
class PageCopy {
 public:
  static Result<PageCopy> of(const terminal::PageList::Node& node);
  PageCopy(PageCopy&& o) noexcept : page_(o.page_) { o.page_.memory = nullptr; }
  PageCopy& operator=(PageCopy&& o) noexcept;
  PageCopy(const PageCopy&) = delete;
  ~PageCopy();
  const terminal::page::Page& page() const { return page_; }

 private:
  PageCopy() = default;
  terminal::page::Page page_;
};

// The primary screen's whole page list, oldest page first.
Result<std::vector<PageCopy>> copyPrimaryPages(const terminal::Terminal& term);

class Replay {
 public:
  struct Source {
    std::size_t primary_generation = 0;
    std::size_t active_generation = 0;
    std::uint64_t reflows = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool alternate = false;
    static Source capture(const terminal::Terminal& term, std::uint64_t reflows);
    bool operator==(const Source&) const = default;
  };

  // ReplayPaintTooLarge for a tail over 1,048,576 bytes; OutOfMemory.
  static Result<std::unique_ptr<Replay>> create(const terminal::Terminal& term, std::uint64_t reflows,
                                                std::vector<PageCopy> pages, std::string tail);
  // Holds one chunk of live output back as one Output frame; fails (nothing
  // held) when the held frames would pass 15,728,632 bytes.
  Result<void> deferOutput(std::string_view bytes);
  // True when the terminal's screens, size, reflow count or active screen
  // differ from the ones the replay started from.
  bool needsRefresh(const terminal::Terminal& term, std::uint64_t reflows) const;
  // Renders and queues the next rows, or completes the replay (true).
  Result<bool> step(const attach_history::Out& out);

 private:
  Replay() = default;

  Source source_;
  std::vector<PageCopy> pages_;
  std::size_t next_ = 0;  // index into pages_; pages_.size() when all rendered
  std::uint16_t row_ = 0;
  terminal::formatter::PageFormatter::TrailingState trailing_;
  std::string tail_;
  std::unique_ptr<char[]> buffer_;
  std::vector<std::string> live_;
  std::size_t live_bytes_ = 0;
};

}  // namespace kel::termio::legacy_replay
