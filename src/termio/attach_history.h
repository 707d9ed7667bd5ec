// Attach history streaming: the primary screen's scrollback sent to an
// attaching client, newest rows first, as history-transfer APC sequences in
// ordinary Output frames, so the client's terminal rebuilds real scrollback
// (styles, links, wide characters, graphemes) above its screen.
//
// The three sequences (ESC = 0x1B; NONCE = 16 lowercase hex digits):
//   begin  ESC "_KELH;b;" NONCE ";" HISTORY_ROWS ";" COLS ESC "\"
//   page   ESC "_KELH;p;" NONCE ";" BASE64 ESC "\"   (one page record, <= 8 rows)
//   end    ESC "_KELH;e;" NONCE [";truncated"] ESC "\"
// One begin, zero or more pages, one end, all with the drain's nonce; each
// is one Output frame. ";truncated" marks any end but a complete one.
//
// The event loop owns the per-client duty (none, draining, settling) and
// steps a drain only when the client's output queue is empty. Frames go out
// through `Out`, which appends one Output frame to the client's queue.
// Loop thread only; pages are read, never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "terminal/model/page_list.h"
#include "terminal/model/terminal.h"

namespace kel::termio::attach_history {

// Appends one Output frame with this payload to the client's queue.
using Out = std::function<Result<void>(std::string_view payload)>;

enum class EndReason : std::uint8_t {
  complete = 0,
  width_changed = 1,
  screen_replaced = 2,
  evicted = 3,
  budget = 4,
  page_too_large = 5,
};
std::string_view endReasonName(EndReason r);

inline constexpr std::size_t kMaxPageRows = 8;
inline constexpr std::size_t kMaxPageLayout = 33554432;
inline constexpr std::size_t kMaxRecordBytes = 8388608;

struct Next {
  struct Page {
    std::uint64_t serial = 0;
    std::optional<std::uint16_t> end_row;
  };
  std::variant<std::monostate, Page> v;  // monostate: done
  bool done() const { return std::holds_alternative<std::monostate>(v); }
};

struct Drain {
  enum class Step : std::uint8_t { sent = 0, ended = 1 };
  struct StepResult {
    Step step = Step::sent;
    EndReason reason = EndReason::complete;
  };

  std::uint64_t nonce = 0;
  const terminal::Screen* screen = nullptr;
  std::size_t screen_generation = 0;
  Next next;
  std::uint64_t history_rows = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t largest_page_bytes = 0;
  std::int64_t started_ms = 0;
  std::uint64_t reflows = 0;
  std::uint32_t budget_bytes = 0;  // 0: unlimited
  std::uint32_t sent_pages = 0;
  std::uint32_t restarts = 0;
  std::uint16_t cols = 0;

  struct Started;
  static Result<Started> start(const terminal::Terminal& term, std::uint64_t reflows, std::uint64_t nonce,
                               std::uint32_t budget_bytes, std::int64_t now_ms, const Out& out);
  static Result<Started> begin(const terminal::Terminal& term, std::uint64_t reflows, std::uint64_t nonce,
                               std::uint32_t budget_bytes, std::int64_t now_ms, std::uint32_t restarts,
                               const Out& out);
  // Sends the next page or ends the drain (writing its end sequence).
  Result<StepResult> step(const terminal::Terminal& term, std::uint64_t reflows, const Out& out);
  Result<StepResult> send(const terminal::PageList::Node& node, std::optional<std::uint16_t> end_row,
                          const Out& out);
  // After a width change has settled: the 11-byte clear, the viewport, and
  // a new begin.
  Result<Started> restart(const terminal::Terminal& term, std::uint64_t reflows, std::uint64_t new_nonce,
                          std::string_view viewport, std::int64_t now_ms, const Out& out) const;
};

struct Drain::Started {
  enum class Kind : std::uint8_t { no_history = 0, ended = 1, draining = 2 };
  Kind kind = Kind::no_history;
  Drain drain;
  EndReason reason = EndReason::complete;  // ended
};

Result<void> appendEnd(const Out& out, std::uint64_t nonce, bool truncated);

struct Settling {
  Drain ended;
  std::uint64_t reflows = 0;
  std::uint32_t wait_ms = 0;
  std::int64_t due_ms = 0;

  static Settling init(const Drain& ended, std::uint64_t reflows, std::int64_t now_ms);
  // Every new reflow pushes the restart back by a full wait.
  bool settled(std::int64_t now_ms, std::uint64_t reflows);
};

// min(250 * 2^min(restarts, 5), 5000) milliseconds.
std::uint32_t widthSettleMs(std::uint32_t restarts);

// The sequence texts.
std::string writeBegin(std::uint64_t nonce, std::uint64_t history_rows, std::uint16_t cols);
std::string writeEnd(std::uint64_t nonce, bool truncated);
// Appends the page sequence for an encoded page record.
void writePage(std::string& out, std::uint64_t nonce, std::string_view record);
std::size_t pageApcLen(std::size_t record_len);
// The largest page a receiver builds for a payload of this length.
std::size_t maxNativePageBytes(std::size_t payload_len);

}  // namespace kel::termio::attach_history
