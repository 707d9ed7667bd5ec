// What the host keeps of its terminal so that the shell can be shown again
// by a later host: the capture state (what the committed generation in the
// state directory holds), the freeze that copies the terminal on the loop
// thread, the encode that the persist worker runs on the frozen copy, the
// publish into the state directory and the commit of its result; the
// synchronous capture of the host's last persist; and, at start-up, the
// terminal built from the persisted state with the restart divider.
//
// Freeze, commit and the start-up functions run on the loop thread, which
// owns the terminal and the capture state. encodeFrozen and publishPrepared
// touch only the frozen capture and the files, so the worker may run them.
//
// The TERM value frozen into a login-shell wrapper is term_runtime's; the
// bound on concurrent snapshot reads in a client is shell_snapshot's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "simd/blake3.h"
#include "termio/persisted_scrollback.h"
#include "terminal/model/terminal.h"

namespace kel::resurrect_seed {

namespace ps = termio::persisted_scrollback;

// Byte limit of the history log of every capture.
inline constexpr std::size_t kHistoryLimitBytes = 10'485'760;
// Byte limit of the encoded ready stream.
inline constexpr std::size_t kReadyLimitBytes = 67'108'864;
// Scrollback of the host's terminal.
inline constexpr std::size_t kScrollbackBytes = 10'000'000;

struct ChannelIdentity {
  std::size_t len = 0;
  ps::Digest digest{};
  bool operator==(const ChannelIdentity&) const = default;
};

struct HistoryPlan {
  enum class Kind : std::uint8_t { none = 0, append = 1, replace = 2 };
  Kind kind = Kind::none;
  std::size_t pages = 0;  // append only
  std::string_view name() const;
};

enum class PlanChoice : std::uint8_t { planned = 0, replace = 1 };

struct PreparedCapture;
struct PublishResult;

struct CaptureOutcome {
  std::size_t bytes = 0;
  bool screen_written = false;
  bool alt_written = false;
};

struct CaptureState {
  struct History {
    blake3::Hasher hasher;
    std::size_t observed_pages = 0;
    std::size_t retained_pages = 0;
    std::optional<std::uint64_t> oldest_page_serial;
    std::optional<std::uint64_t> newest_page_serial;
    std::size_t log_bytes = 0;
    bool established = false;
    bool saturated = false;
    bool reflowed = false;

    bool rewriteRequired(const ps::HistoryPageInspection& seen, std::size_t limit) const;
  };

  History history;
  std::optional<ChannelIdentity> ready;
  std::uint64_t generation = 0;
  std::uint64_t reflows = 0;

  // After a resize that changed the column count.
  void markHistoryReflowed() {
    history.reflowed = true;
    ++reflows;
  }
  void forgetCommitted();
  Result<CaptureOutcome> commit(const PreparedCapture& prepared, const PublishResult& result);
};

struct FrozenCapture {
  CaptureState state;
  ps::FrozenReady ready;
  std::vector<ps::FrozenPage> history;  // newest first
  HistoryPlan plan;
  ps::HistoryPageInspection inspection;
  std::size_t history_pages = 0;
  std::size_t history_limit_bytes = kHistoryLimitBytes;
  std::int64_t timestamp_s = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool alternate_active = false;

  std::size_t pageBytes() const { return ready.pageBytes() + ps::frozenPageBytes(history); }
};

// The plan a freeze would choose for a state and what the terminal holds.
HistoryPlan historyPlan(const CaptureState::History& h, const ps::HistoryPageInspection& seen,
                        std::size_t limit, PlanChoice choice);

// A freeze spread over turns of the loop, so that copying a long history
// never holds up the loop for long. begin takes, at one instant, everything
// that changes as the shell writes: the plan, the ready snapshot with the
// active-area pages, the serials of the history pages to clone. Each step
// then clones history pages, oldest first, up to a byte budget. A history
// page is not written to while it stays history, so its clone taken later
// equals the one begin would have taken; what may happen meanwhile is that
// the oldest pages leave the terminal (scrollback limit, erase). Those the
// freeze has not reached yet are left out together with every older page,
// so the capture holds the newest pages of that instant without a gap, and
// describes itself as if those had been the whole history. The loop
// finishes a freeze at once before it resizes the terminal; a resize or a
// reflow seen anyway, and an appended page that is gone, ask for a restart:
// the caller then freezes whole at once.
class SlicedFreeze {
 public:
  enum class Step : std::uint8_t { more = 0, done = 1, restart = 2 };

  // Page copies come from `pool` when it has blocks to spare.
  static Result<SlicedFreeze> begin(const terminal::Terminal& term, const CaptureState& state,
                                    std::size_t history_limit_bytes, PlanChoice choice,
                                    std::shared_ptr<ps::FrozenPagePool> pool = nullptr);
  // `state` is the live capture state (a reflow since begin restarts).
  // At least one page is cloned per step.
  Result<Step> step(const terminal::Terminal& term, const CaptureState& state, std::size_t budget_bytes);
  // The capture, once a step returned done.
  FrozenCapture finish();
  const HistoryPlan& plan() const { return out_.plan; }

 private:
  FrozenCapture out_;
  std::vector<std::uint64_t> serials_;  // the pages of out_.history, newest first
  std::size_t next_ = 0;                // pages left to clone: indices [0, next_)
  std::size_t kept_ = 0;                // out_.history[kept_..] were left out
  std::uint64_t reflows_ = 0;
  std::size_t begun_bytes_ = 0;  // page bytes begin copied, charged to the first step
  std::shared_ptr<ps::FrozenPagePool> pool_;
};

// Copies what a capture needs out of the terminal at once; neither it nor
// the state changes.
Result<FrozenCapture> freezeWithPlan(const terminal::Terminal& term, const CaptureState& state,
                                     std::size_t history_limit_bytes, PlanChoice choice,
                                     std::shared_ptr<ps::FrozenPagePool> pool = nullptr);
inline Result<FrozenCapture> freezeCapture(const terminal::Terminal& t, const CaptureState& s,
                                           std::shared_ptr<ps::FrozenPagePool> pool = nullptr) {
  return freezeWithPlan(t, s, kHistoryLimitBytes, PlanChoice::planned, std::move(pool));
}
inline Result<FrozenCapture> freezeReplacement(const terminal::Terminal& t, const CaptureState& s,
                                               std::shared_ptr<ps::FrozenPagePool> pool = nullptr) {
  return freezeWithPlan(t, s, kHistoryLimitBytes, PlanChoice::replace, std::move(pool));
}

struct PreparedCapture {
  CaptureState::History history;
  ps::Capture capture;
  std::optional<ChannelIdentity> ready_identity;
  std::size_t history_payload_bytes = 0;
  std::uint64_t reflows = 0;
  bool alternate_active = false;
  HistoryPlan plan;
};

struct EncodeFailure {
  Error error = Error::Unexpected;
  std::optional<ps::VerifyFailure> verify;
};
struct NeedsFullHistory {};
using Encoded = std::variant<PreparedCapture, NeedsFullHistory, EncodeFailure>;

// Encodes and verifies a frozen capture; never touches the terminal.
Encoded encodeFrozen(const FrozenCapture& frozen);

struct PublishResult {
  ps::PublishProgress progress;
  std::optional<Error> publish_error;
  std::optional<Error> retire_error;
};

// Writes the prepared generation into the state directory, then removes
// files of the earlier single-slot layout.
PublishResult publishPrepared(const PreparedCapture& prepared, std::string_view state_dir);

// "persisted scrollback ready|history verification failed err=error.<name>".
void logVerifyFailure(const ps::VerifyFailure& f);

// Freeze and encode on the calling thread, rewriting the whole history when
// an append no longer fits.
Result<PreparedCapture> prepareInline(const terminal::Terminal& term, const CaptureState& state,
                                      std::size_t history_limit_bytes);
// Prepare, publish and commit on the calling thread.
Result<CaptureOutcome> captureTerminalStateWithHistoryLimit(const terminal::Terminal& term,
                                                            std::string_view state_dir, CaptureState& state,
                                                            std::size_t history_limit_bytes);
inline Result<CaptureOutcome> captureTerminalState(const terminal::Terminal& term, std::string_view state_dir,
                                                   CaptureState& state) {
  return captureTerminalStateWithHistoryLimit(term, state_dir, state, kHistoryLimitBytes);
}

// ---- start-up ----------------------------------------------------------

// Feeds the divider through the terminal's stream (nothing for an empty
// text), then drops every mode and kitty keyboard flag a program of the
// old shell had set.
void emitEpochDivider(terminal::Terminal& term, std::string_view divider);

// "kel-command" of the state directory (at most 65,537 bytes); none when
// the directory or the file is missing, and when it cannot be read (logged).
std::optional<std::string> readCommandSidecar(std::string_view state_dir);

struct ResurrectInit {
  std::unique_ptr<terminal::Terminal> term;
  bool seeded = false;
  bool divider_emitted = false;
  bool corrupt = false;
  bool legacy = false;
  // The ready snapshot failed its check: its screen is lost, the history
  // pages that verify were restored (`corrupt` is set too, so the state
  // directory is moved aside).
  bool screen_lost = false;
  std::size_t history_pages = 0;
};

// The host's terminal options for a window of cols × rows.
terminal::Terminal::Options standardOptions(std::uint16_t cols, std::uint16_t rows);

// The terminal of a host whose state directory may hold a persisted
// generation: restored when it loads (then the divider, the scrollback
// limit, the title of "kel-title", the window size); when only its ready
// snapshot is damaged, fresh with the history pages that verify and a line
// after the divider saying the screen was lost; else fresh with the divider
// when it is wanted. Errors are those of building the terminal.
Result<ResurrectInit> initTerminalWithResurrect(std::string_view state_dir, std::uint16_t cols, std::uint16_t rows,
                                                std::string_view divider, bool divider_wanted);

// A state directory holding only the earlier single-slot layout.
bool isLegacyStore(std::string_view state_dir);

// The window size of the generation the state directory last committed
// (its manifest's columns and rows); none when nothing reads.
struct PersistedSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
std::optional<PersistedSize> persistedScreenSize(std::string_view state_dir);

}  // namespace kel::resurrect_seed
