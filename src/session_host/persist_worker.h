// The persist pipeline: the loop thread freezes its terminal on each due
// persist tick and hands the frozen capture, as one job, to a background
// worker thread that encodes it and publishes the files into the shell's
// state directory; the worker then writes one byte to a completion pipe that
// the loop polls, and the loop commits the result into its capture state.
//
// Freezing a long history is spread over turns of the loop (SlicedFreeze):
// the tick takes the instant's plan and screens and the first slice of
// history pages, each later turn one more slice (advance), and the job is
// posted once the last page is cloned. Meanwhile the loop polls without
// waiting (freezing) and the job counts as in flight.
//
// At most one job is in flight. A tick that finds one leaves a debt (owed),
// paid as soon as the job completes. The worker starts with the first job,
// blocks every asynchronous signal and shares only the mailbox (under its
// mutex) and the job handed over through it with the loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <pthread.h>

#include <optional>
#include <thread>

#include "base/error.h"
#include "base/io_ctx.h"
#include "session_host/resurrect_seed.h"

namespace kel::persist_worker {

inline constexpr std::size_t kWorkerStackBytes = 16777216;
inline constexpr std::size_t kWorkerGuardBytes = 4096;
// Page memory a freeze clones in one turn of the loop (about three pages of
// the standard size), so that input waits behind a fraction of a
// millisecond of copying; it also outruns the pages a flood of output
// pushes out of the scrollback in a turn.
inline constexpr std::size_t kFreezeSliceBytes = 1 << 20;

// One finished or failed persist.
struct Attempt {
  std::int64_t encode_ms = 0;         // loop thread: freeze and post (and a refreeze)
  std::int64_t worker_encode_ms = 0;  // worker: encode
  std::int64_t publish_ms = 0;        // worker: publish
  std::int64_t capture_ms = 0;        // from the tick to the result
  std::optional<resurrect_seed::HistoryPlan> history_plan;
  std::size_t frozen_bytes = 0;
  Result<resurrect_seed::CaptureOutcome> outcome = fail(Error::Unexpected);
  std::optional<resurrect_seed::ps::VerifyFailure> verify_failure;
  bool dirty_at_attempt = false;
};

struct Tick {
  enum class Kind : std::uint8_t { idle = 0, submitted = 1, owed = 2, failed = 3 };
  Kind kind = Kind::idle;
  std::optional<Attempt> attempt;  // failed
};

struct Job {
  std::optional<resurrect_seed::FrozenCapture> frozen;
  std::optional<resurrect_seed::Encoded> encoded;
  std::string state_dir;
  resurrect_seed::PublishResult result;
  std::int64_t encode_ms = 0;
  std::int64_t publish_ms = 0;
};

using EncodeFn = std::function<resurrect_seed::Encoded(const resurrect_seed::FrozenCapture&)>;

class Pipeline {
 public:
  // The loop's clock times the freeze slices and the worker's encode and
  // publish.
  explicit Pipeline(EncodeFn encode = resurrect_seed::encodeFrozen,
                    const io_ctx::Clock& clock = io_ctx::systemClock());
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  void markDirty() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Defined in test builds only, where tests read it.
  bool inFlight() const;
  // A freeze is under way: the loop should come back at once.
  bool freezing() const { return freezing_.has_value(); }
  // Defined in test builds only, where tests read it.
  bool workerRunning() const;
  // The completion pipe's read end, -1 while no worker runs.
  int completionFd() const { return completion_[0]; }

  // The age of a job outstanding longer than `interval_ms`, once per job.
  std::optional<std::int64_t> outstandingWarning(std::int64_t now_ms, std::int64_t interval_ms);
  // Submits when dirty and idle; owed while a job is in flight.
  Tick tick(const terminal::Terminal& term, const resurrect_seed::CaptureState& state, std::string_view state_dir,
            std::int64_t now_ms);
  Tick submit(const terminal::Terminal& term, const resurrect_seed::CaptureState& state, std::string_view state_dir,
              std::int64_t started_ms);
  // One more slice of a freeze under way, posting the job after the last;
  // a failure ends the attempt and is returned for the report.
  std::optional<Attempt> advance(const terminal::Terminal& term, const resurrect_seed::CaptureState& state,
                                 std::int64_t now_ms) {
    return advanceBy(term, state, now_ms, kFreezeSliceBytes);
  }
  // Finishes a freeze under way at once: called before the terminal is
  // resized, which would reflow the pages still to be cloned, so that the
  // capture stays the one of its instant.
  std::optional<Attempt> settle(const terminal::Terminal& term, const resurrect_seed::CaptureState& state,
                                std::int64_t now_ms) {
    return advanceBy(term, state, now_ms, std::numeric_limits<std::size_t>::max());
  }
  // The completion pipe was readable. A refreeze for a full history needs
  // the terminal again.
  std::optional<Attempt> complete(const terminal::Terminal& term, resurrect_seed::CaptureState& state,
                                  std::int64_t now_ms);
  // Clears the debt; true when it was set and the terminal changed since.
  bool takeOwed();
  // The loop's end: collects a finished job and commits it.
  std::optional<Attempt> stopAndCommit(resurrect_seed::CaptureState& state, std::int64_t now_ms);
  void stopAndDiscard();

 private:
  struct Flight {
    std::int64_t started_ms = 0;
    std::int64_t loop_us = 0;  // the loop thread's share: freeze slices and post
    std::size_t frozen_bytes = 0;
    resurrect_seed::HistoryPlan plan;
    bool dirty_at_attempt = false;
    bool warned = false;
  };
  struct Stopped {
    std::unique_ptr<Job> finished;
  };

  Result<void> post(resurrect_seed::FrozenCapture frozen, std::string_view state_dir);
  std::optional<Attempt> advanceBy(const terminal::Terminal& term, const resurrect_seed::CaptureState& state,
                                   std::int64_t now_ms, std::size_t budget_bytes);
  Result<void> startWorker();
  void run();
  Stopped stop();
  Attempt commit(Job& job, resurrect_seed::CaptureState& state, std::int64_t now_ms);
  Attempt encodeFailed(Job& job, const resurrect_seed::EncodeFailure& f, std::int64_t now_ms);
  Attempt flightAttempt(std::int64_t now_ms) const;

  EncodeFn encode_;
  const io_ctx::Clock& clock_;
  std::optional<Flight> flight_;
  std::optional<resurrect_seed::SlicedFreeze> freezing_;
  // Blocks of the last capture's page copies, for the next freeze; handed
  // back to the allocator once a tick finds the terminal unchanged.
  std::shared_ptr<resurrect_seed::ps::FrozenPagePool> pool_ = std::make_shared<resurrect_seed::ps::FrozenPagePool>();
  std::string freezing_dir_;
  bool dirty_ = false;
  bool owed_ = false;

  // Worker side.
  // A plain thread with a stack of its own size: encoding a large terminal
  // recurses deeper than the default stack allows.
  std::optional<pthread_t> thread_;
  int completion_[2] = {-1, -1};
  std::unique_ptr<Job> posted_;  // owned by the loop once the worker is done with it
  std::mutex mutex_;
  std::condition_variable cond_;
  Job* mailbox_ = nullptr;
  std::uint64_t gen_ = 0;
  bool stop_requested_ = false;
};

}  // namespace kel::persist_worker
