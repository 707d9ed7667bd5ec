// What an attaching client declares about itself before its first screen
// (capabilities, a one-line notice, the presentation view it belongs to),
// the history it is still owed, and the divider guard of the first screen.
// The declarations are decoded here from the bytes of one frame each, with
// fixed limits, so a hostile client cannot make one expensive.
//
// Used by the event loop (host_loop_tags.cpp for the declarations,
// host_loop_history.cpp for the drain and the replays). Loop thread only;
// the decoders are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "terminal/format/formatter_writer.h"
#include "terminal/model/terminal.h"
#include "termio/attach_history.h"

namespace kel::host_loop {

// Tag 128: version u16 (must be 1), flags u32 (bit 0 history transfer, bit 1
// operator presence; other bits ignored), history budget u32; little-endian.
struct AttachCaps {
  std::uint32_t history_budget_bytes = 0;  // 0: no limit
  bool history_apc = false;
  bool operator_presence = false;

  // InvalidLength unless exactly 10 bytes; UnknownVersion for a version but 1.
  static Result<AttachCaps> decode(std::string_view payload);
  bool operator==(const AttachCaps&) const = default;
};

// Tag 142: 1 to 240 bytes, each 0x20 to 0x7E.
struct AttachNotice {
  static constexpr std::size_t kMax = 240;
  std::array<char, kMax> bytes{};
  std::uint8_t len = 0;

  static std::optional<AttachNotice> of(std::string_view payload);
  std::string_view text() const { return {bytes.data(), len}; }
};

// The overlay that shows a notice on the window's last row and puts the
// cursor back; empty for a window narrower than 2 columns.
std::string attachNoticeOverlay(const AttachNotice& n, std::uint16_t rows, std::uint16_t cols);

// Tag 140: the presentation view a client belongs to. It only moves forward:
// unbound, then bound to one view, then invalid for good.
struct PresentationBinding {
  enum class Kind : std::uint8_t { unbound = 0, bound = 1, invalid = 2 };
  Kind kind = Kind::unbound;
  std::array<char, 32> view{};

  // A bind after Init is refused.
  void refuseLate() { kind = Kind::invalid; }
  // {"version":1,"view_id":"<32 lowercase hex>"}, nothing else, within 512
  // bytes; anything else makes the binding invalid.
  void offer(std::string_view payload);
};

// The history a client is still owed: nothing, a drain under way, or a drain
// that ended for a width change and waits for the width to settle.
using HistoryOwed = std::variant<std::monostate, termio::attach_history::Drain, termio::attach_history::Settling>;

// What the turn tells the per-client history service.
struct HistoryDrainTurn {
  std::uint64_t now_ns = 0;  // monotonic
  bool delivered = false;     // client input reached the shell this turn
  bool awaiting_pty = false;  // a delivery less than 1 ms old is unanswered
};

inline constexpr std::uint64_t kHistoryDeferNs = 1000000;

// A replay after the divider guard: when a restart divider is followed on
// its own line by a cursor-position sequence, a line break goes before the
// sequence so the divider is not overwritten. `guard_error` is set when the
// bytes could not be rewritten (they are then the unguarded ones).
struct SerializedTerminalState {
  std::string bytes;
  std::optional<Error> guard_error;
};
SerializedTerminalState postProcessTerminalState(std::string bytes);

// The screen replay: the bytes that, written to an empty terminal of the
// same size, rebuild what the host's terminal shows.
enum class ReplayHistory : std::uint8_t { append = 0, replace = 1 };  // replace: erase the client's first
enum class ReplayScope : std::uint8_t { screen = 0, active = 1 };     // active: only the active area
// Nothing when a step failed (logged).
std::optional<std::string> serializeTerminalReplay(terminal::Terminal& t, ReplayHistory history, ReplayScope scope);
Result<void> writeDynamicColors(terminal::formatter::Writer& w, const terminal::Terminal& t);
// The primary screen's start sequence: out of every alternate screen, origin
// and margins reset, cursor home.
inline constexpr std::string_view kPrimaryReplayStart = "\x1b[?1049l\x1b[?1047l\x1b[?47l\x1b[?6l\x1b[?69l\x1b[r\x1b[H";
// Cursor, pen and the rest of the primary screen's state, then the way back
// into an active alternate screen.
Result<void> writePrimaryReplayEnd(terminal::formatter::Writer& w, const terminal::Terminal& t);
Result<void> formatReplayTail(terminal::formatter::Writer& w, terminal::Terminal& t, ReplayScope scope);

}  // namespace kel::host_loop
