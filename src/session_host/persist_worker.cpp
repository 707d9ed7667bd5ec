#include "session_host/persist_worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "base/io_ctx.h"
#include "base/out_of_memory.h"
#include "base/thread_start.h"
#include "session_host/posix.h"

namespace kel::persist_worker {

Pipeline::Pipeline(EncodeFn encode, const io_ctx::Clock& clock) : encode_(std::move(encode)), clock_(clock) {}

Pipeline::~Pipeline() { stopAndDiscard(); }

std::optional<std::int64_t> Pipeline::outstandingWarning(std::int64_t now_ms, std::int64_t interval_ms) {
  if (!flight_ || flight_->warned) return std::nullopt;
  const std::int64_t age = now_ms - flight_->started_ms;
  if (age <= interval_ms) return std::nullopt;
  flight_->warned = true;
  return age;
}

Tick Pipeline::tick(const terminal::Terminal& term, const resurrect_seed::CaptureState& state,
                    std::string_view state_dir, std::int64_t now_ms) {
  if (!dirty_) {
    // A quiet shell: no reason to keep spare copies of its pages.
    if (!flight_) pool_->clear();
    return {};
  }
  if (flight_) {
    owed_ = true;
    return Tick{Tick::Kind::owed, std::nullopt};
  }
  return submit(term, state, state_dir, now_ms);
}

Tick Pipeline::submit(const terminal::Terminal& term, const resurrect_seed::CaptureState& state,
                      std::string_view state_dir, std::int64_t started_ms) {
  KEL_ASSERT(!flight_ && !freezing_);
  const bool dirty_at_attempt = dirty_;
  const std::int64_t t0 = (clock_.monotonicNs() / 1000);
  auto failed = [&](Error e, std::optional<resurrect_seed::HistoryPlan> plan, std::size_t bytes) {
    Attempt a;
    a.encode_ms = a.capture_ms = clock_.wallMs() - started_ms;
    a.history_plan = plan;
    a.frozen_bytes = bytes;
    a.outcome = fail(e);
    a.dirty_at_attempt = dirty_at_attempt;
    return Tick{Tick::Kind::failed, std::move(a)};
  };
  auto freeze = resurrect_seed::SlicedFreeze::begin(term, state, resurrect_seed::kHistoryLimitBytes,
                                                    resurrect_seed::PlanChoice::planned, pool_);
  if (!freeze) return failed(freeze.error(), std::nullopt, 0);
  const auto plan = freeze->plan();
  auto step = freeze->step(term, state, kFreezeSliceBytes);
  if (!step) return failed(step.error(), plan, 0);
  // Nothing ran since begin, so the first step cannot ask for a restart.
  KEL_ASSERT(*step != resurrect_seed::SlicedFreeze::Step::restart);
  if (*step == resurrect_seed::SlicedFreeze::Step::more) {
    if (!out_of_memory::attempt([&] {
      freezing_dir_ = std::string(state_dir);
    })) {
      return failed(Error::OutOfMemory, plan, 0);
    }
    freezing_ = std::move(*freeze);
    // What the shell writes from now on belongs to the next capture.
    dirty_ = false;
    flight_ = Flight{started_ms, (clock_.monotonicNs() / 1000) - t0, 0, plan, dirty_at_attempt, false};
    return Tick{Tick::Kind::submitted, std::nullopt};
  }
  resurrect_seed::FrozenCapture frozen = freeze->finish();
  const std::size_t bytes = frozen.pageBytes();
  if (auto p = post(std::move(frozen), state_dir); !p) return failed(p.error(), plan, bytes);
  dirty_ = false;
  flight_ = Flight{started_ms, (clock_.monotonicNs() / 1000) - t0, bytes, plan, dirty_at_attempt, false};
  return Tick{Tick::Kind::submitted, std::nullopt};
}

std::optional<Attempt> Pipeline::advanceBy(const terminal::Terminal& term, const resurrect_seed::CaptureState& state,
                                           std::int64_t now_ms, std::size_t budget_bytes) {
  if (!freezing_) return std::nullopt;
  KEL_ASSERT(flight_);
  const std::int64_t t0 = (clock_.monotonicNs() / 1000);
  auto step = freezing_->step(term, state, budget_bytes);
  if (step && *step == resurrect_seed::SlicedFreeze::Step::more) {
    flight_->loop_us += (clock_.monotonicNs() / 1000) - t0;
    return std::nullopt;
  }
  Result<resurrect_seed::FrozenCapture> frozen = fail(Error::Unexpected);
  if (!step) {
    frozen = fail(step.error());
  } else if (*step == resurrect_seed::SlicedFreeze::Step::done) {
    frozen = freezing_->finish();
  } else {
    // The terminal was resized or lost a page the plan needs: freeze it as
    // it is now, at once.
    frozen = resurrect_seed::freezeCapture(term, state, pool_);
  }
  freezing_.reset();
  Result<void> posted = frozen ? Result<void>{} : Result<void>(fail(frozen.error()));
  if (frozen) {
    flight_->plan = frozen->plan;
    flight_->frozen_bytes = frozen->pageBytes();
    posted = post(std::move(*frozen), freezing_dir_);
  }
  flight_->loop_us += (clock_.monotonicNs() / 1000) - t0;
  if (posted) return std::nullopt;
  Attempt a = flightAttempt(now_ms);
  flight_.reset();
  dirty_ = true;
  a.outcome = fail(posted.error());
  return a;
}

Result<void> Pipeline::post(resurrect_seed::FrozenCapture frozen, std::string_view state_dir) {
  KEL_ASSERT(!posted_);
  std::unique_ptr<Job> job;
  if (!out_of_memory::attempt([&] {
    job = std::make_unique<Job>();
    job->state_dir = std::string(state_dir);
  })) {
    return fail(Error::OutOfMemory);
  }
  job->frozen = std::move(frozen);
  if (!thread_) KEL_TRY_VOID(startWorker());
  posted_ = std::move(job);
  {
    std::lock_guard lock(mutex_);
    KEL_ASSERT(mailbox_ == nullptr);
    mailbox_ = posted_.get();
    ++gen_;
  }
  cond_.notify_one();
  return {};
}

Result<void> Pipeline::startWorker() {
  auto p = posix::pipe2(O_CLOEXEC | O_NONBLOCK);
  if (!p) {
    Error e = p.error();
    if (e != Error::ProcessFdQuotaExceeded && e != Error::SystemFdQuotaExceeded) e = Error::Unexpected;
    return fail(e);
  }
  completion_[0] = p->first;
  completion_[1] = p->second;
  // The worker inherits a mask that leaves every asynchronous signal to the
  // loop thread.
  sigset_t all, old;
  sigfillset(&all);
  for (int s : {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV}) sigdelset(&all, s);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  Result<void> started{};
  stop_requested_ = false;
  auto t = thread_start::start(
      kWorkerStackBytes, kWorkerGuardBytes,
      [](void* self) -> void* {
        static_cast<Pipeline*>(self)->run();
        return nullptr;
      },
      this);
  if (t) {
    thread_ = *t;
  } else {
    // A spawn fails for lack of memory or resources; anything else the
    // system refuses is unexpected here.
    const Error e = t.error();
    started = fail(e == Error::SystemResources || e == Error::OutOfMemory ? e : Error::Unexpected);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) {
    ::close(completion_[0]);
    ::close(completion_[1]);
    completion_[0] = completion_[1] = -1;
  }
  return started;
}

void Pipeline::run() {
  std::uint64_t taken_gen = 0;
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mutex_);
      cond_.wait(lock, [&] { return gen_ != taken_gen || stop_requested_; });
      if (stop_requested_) return;
      job = mailbox_;
      mailbox_ = nullptr;
      taken_gen = gen_;
    }
    if (!job) continue;
    const std::int64_t t0 = clock_.monotonicMs();
    {
      resurrect_seed::FrozenCapture frozen = std::move(*job->frozen);
      job->frozen.reset();
      job->encoded = encode_(frozen);
    }
    const std::int64_t t1 = clock_.monotonicMs();
    job->encode_ms = t1 - t0;
    if (auto* p = std::get_if<resurrect_seed::PreparedCapture>(&*job->encoded)) {
      job->result = resurrect_seed::publishPrepared(*p, job->state_dir);
      job->publish_ms = clock_.monotonicMs() - t1;
    }
    // One byte per finished job; the loop reads it before the next post, so
    // the pipe never fills.
    [[maybe_unused]] auto w = ::write(completion_[1], "", 1);
  }
}

Attempt Pipeline::flightAttempt(std::int64_t now_ms) const {
  Attempt a;
  a.encode_ms = (flight_->loop_us + 500) / 1000;
  a.capture_ms = now_ms - flight_->started_ms;
  a.history_plan = flight_->plan;
  a.frozen_bytes = flight_->frozen_bytes;
  a.dirty_at_attempt = flight_->dirty_at_attempt;
  return a;
}

Attempt Pipeline::commit(Job& job, resurrect_seed::CaptureState& state, std::int64_t now_ms) {
  Attempt a = flightAttempt(now_ms);
  flight_.reset();
  auto& prepared = std::get<resurrect_seed::PreparedCapture>(*job.encoded);
  a.outcome = state.commit(prepared, job.result);
  if (!a.outcome) dirty_ = true;
  a.worker_encode_ms = job.encode_ms;
  a.publish_ms = job.publish_ms;
  return a;
}

Attempt Pipeline::encodeFailed(Job& job, const resurrect_seed::EncodeFailure& f, std::int64_t now_ms) {
  Attempt a = flightAttempt(now_ms);
  flight_.reset();
  dirty_ = true;
  a.worker_encode_ms = job.encode_ms;
  a.outcome = fail(f.error);
  a.verify_failure = f.verify;
  return a;
}

std::optional<Attempt> Pipeline::complete(const terminal::Terminal& term, resurrect_seed::CaptureState& state,
                                          std::int64_t now_ms) {
  if (!posted_) return std::nullopt;
  char b;
  ssize_t n = ::read(completion_[0], &b, 1);
  if (n != 1) return std::nullopt;
  std::unique_ptr<Job> job = std::move(posted_);
  if (std::holds_alternative<resurrect_seed::PreparedCapture>(*job->encoded)) return commit(*job, state, now_ms);
  if (auto* f = std::get_if<resurrect_seed::EncodeFailure>(&*job->encoded)) return encodeFailed(*job, *f, now_ms);
  // The append did not fit: the whole history is frozen again and posted.
  const std::string dir = job->state_dir;
  job.reset();
  const std::int64_t t0 = (clock_.monotonicNs() / 1000);
  auto frozen = resurrect_seed::freezeReplacement(term, state, pool_);
  Result<void> posted{};
  if (frozen) {
    flight_->frozen_bytes += frozen->pageBytes();
    flight_->plan = frozen->plan;
    posted = post(std::move(*frozen), dir);
  } else {
    posted = fail(frozen.error());
  }
  flight_->loop_us += (clock_.monotonicNs() / 1000) - t0;
  if (posted) {
    dirty_ = false;
    return std::nullopt;
  }
  Attempt a = flightAttempt(now_ms);
  flight_.reset();
  dirty_ = true;
  a.outcome = fail(posted.error());
  return a;
}

bool Pipeline::takeOwed() {
  const bool was = owed_;
  owed_ = false;
  return was && dirty_;
}

Pipeline::Stopped Pipeline::stop() {
  Stopped out;
  if (freezing_) {
    // Never posted: the loop's last capture covers what it held.
    freezing_.reset();
    flight_.reset();
    dirty_ = true;
  }
  if (thread_) {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    cond_.notify_one();
    pthread_join(*thread_, nullptr);
    thread_.reset();
    if (posted_) {
      char b;
      if (::read(completion_[0], &b, 1) == 1) {
        out.finished = std::move(posted_);
      } else {
        std::lock_guard lock(mutex_);
        KEL_ASSERT(mailbox_ == posted_.get());
        mailbox_ = nullptr;
        posted_.reset();
        flight_.reset();
      }
    }
    ::close(completion_[0]);
    ::close(completion_[1]);
    completion_[0] = completion_[1] = -1;
  }
  owed_ = false;
  return out;
}

std::optional<Attempt> Pipeline::stopAndCommit(resurrect_seed::CaptureState& state, std::int64_t now_ms) {
  Stopped s = stop();
  if (!s.finished) return std::nullopt;
  Job& job = *s.finished;
  if (std::holds_alternative<resurrect_seed::PreparedCapture>(*job.encoded)) return commit(job, state, now_ms);
  if (auto* f = std::get_if<resurrect_seed::EncodeFailure>(&*job.encoded)) return encodeFailed(job, *f, now_ms);
  flight_.reset();
  dirty_ = true;
  return std::nullopt;
}

void Pipeline::stopAndDiscard() {
  stop();
  flight_.reset();
}

}  // namespace kel::persist_worker

#if defined(KEL_TEST_SEAMS)
namespace kel::persist_worker {
auto Pipeline::workerRunning() const -> bool { return thread_.has_value(); }
}  // namespace kel::persist_worker
#endif

#if defined(KEL_TEST_SEAMS)
namespace kel::persist_worker {
bool Pipeline::inFlight() const { return flight_.has_value(); }
}  // namespace kel::persist_worker
#endif
