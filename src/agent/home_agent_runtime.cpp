/*
 * Keeps each configured target slot moving through a phase machine, from set-up to live wake and
 * data connections. Each tick takes a slot one step through advance, or through close when its
 * entry is no longer eligible. Calls that may block run in Work, ForwardWork and ResolveWork
 * threads, which store a result, set a flag and write to the wake pipe; a later tick collects it.
 * An SSH slot resolves, acquires its transport, settles its enrollment, installs a forward and
 * goes online; a local slot needs only the enrollment and the connections. Errors from advance end
 * in failed, which parks the slot or plans a retry.
 */
#include "agent/home_agent_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent/home_agent_custody.h"
#include "agent/home_agent_management.h"
#include "agent_gate/home_agent_paths.h"
#include "base/account_home.h"
#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"

namespace kel::home_agent_runtime {

namespace {

constexpr auto log = log::scoped("home_agent");
namespace wire = home_agent_wire;
namespace ctl = home_agent_control;
namespace cfg = home_agent_config;

}  // namespace

// Errors listed here park a slot in the held phase, where advance does nothing more with it. Any
// other error is retried after a delay, unless the entry is retired.
bool holds(Error error) {
  switch (error) {
    case Error::PublicationUnknown:
    case Error::CounterExhausted:
    case Error::SourceIdentityConflict:
    case Error::HomeConfigurationConflict:
    case Error::EnrollmentRevoked:
    case Error::HomeEnrollmentConflict:
    case Error::AgentDisabled:
    case Error::EnrollmentRevisionConflict:
    case Error::TargetIdentityConflict: return true;
    default: return false;
  }
}

// ---- the work thread ---------------------------------------------------------------------

Result<std::unique_ptr<Work>> Work::manage(std::string target_home, ctl::Request request, int wake_fd) {
  // The fields are filled before start, because the thread reads them at once. The object sits on
  // the heap, so the address the thread captured stays good when the unique_ptr moves.
  std::unique_ptr<Work> w(new Work());
  w->home_ = std::move(target_home);
  w->request_ = std::move(request);
  w->wake_fd_ = wake_fd;
  KEL_TRY_VOID(w->start());
  return w;
}

Result<std::unique_ptr<Work>> Work::manageSsh(ssh::HomeReceipt receipt, ctl::Request request, int wake_fd) {
  std::unique_ptr<Work> w(new Work());
  // Having a receipt is what makes start choose the SSH exchange over the local call.
  w->receipt_.emplace(std::move(receipt));
  w->request_ = std::move(request);
  w->wake_fd_ = wake_fd;
  KEL_TRY_VOID(w->start());
  return w;
}

Result<void> Work::start() {
  thread_ = KEL_TRY(thread_start::Thread::start([this] {
    if (receipt_) {
      result_ = home_agent_management::callSsh(*receipt_, request_, io_ctx::systemClock().monotonicMs() + kWorkMs);
    } else {
      result_ = ctl::call(home_, request_, static_cast<std::uint32_t>(kWorkMs));
    }
    // The result is stored before the release store, so a thread that sees the flag through an
    // acquiring load also sees the whole result.
    done_.store(true, std::memory_order_release);
    // The wake comes after the flag; the other way round, a loop could wake, find the work
    // unfinished and sleep again. A negative descriptor means no wake-up is wanted.
    if (wake_fd_ >= 0) posix_compat::wakeNonblockingPipe(wake_fd_);
  }));
  return {};
}

// The thread uses this object's fields, so destruction waits for it. Dropping unfinished work
// therefore blocks the caller.
Work::~Work() {
  if (thread_.joinable()) thread_.join();
}

// ---- the forward work ----------------------------------------------------------------------

Result<std::unique_ptr<ForwardWork>> ForwardWork::start(Kind kind, ssh::HomeForward* forward, int wake_fd) {
  // The forward is borrowed, not owned: it must stay alive until this work is joined. Runtime
  // drops forward_work before forward for that reason.
  std::unique_ptr<ForwardWork> w(new ForwardWork());
  w->kind_ = kind;
  w->forward_ = forward;
  w->wake_fd_ = wake_fd;
  ForwardWork* self = w.get();
  w->thread_ = KEL_TRY(thread_start::Thread::start([self] {
    // This deadline is on the wall clock, while the one Work passes to callSsh is monotonic; the
    // two values cannot be mixed.
    const std::int64_t deadline = io_ctx::systemClock().wallMs() + kWorkMs;
    if (self->kind_ == Kind::install) {
      // An install's result is kept as it is. A close's is reduced to success or its error, so
      // both kinds can be read through the same result.
      self->result_ = self->forward_->install(deadline);
    } else if (auto closed = self->forward_->close(deadline); closed) {
      self->result_ = {};
    } else {
      self->result_ = fail(closed.error());
    }
    self->done_.store(true, std::memory_order_release);
    if (self->wake_fd_ >= 0) posix_compat::wakeNonblockingPipe(self->wake_fd_);
  }));
  return w;
}

ForwardWork::~ForwardWork() {
  if (thread_.joinable()) thread_.join();
}

// ---- the resolve work ---------------------------------------------------------------------

Result<std::unique_ptr<ResolveWork>> ResolveWork::start(std::string home, ssh::HomeTransportRecord record,
                                                        std::string holder, Resolution mode, int wake_fd) {
  // The work keeps its own home, record and holder path, so its thread reads no runtime or
  // registry state that a tick might change meanwhile.
  std::unique_ptr<ResolveWork> w(new ResolveWork());
  w->home_ = std::move(home);
  w->record_ = std::move(record);
  w->holder_ = std::move(holder);
  w->mode_ = mode;
  w->wake_fd_ = wake_fd;
  ResolveWork* self = w.get();
  w->thread_ = KEL_TRY(thread_start::Thread::start([self] {
    const ssh::HomeClaim claim{self->home_, ::getpid()};
    const std::int64_t deadline = io_ctx::systemClock().wallMs() + kWorkMs;
    // The current mode looks the target up again from the record's host, home and source. The
    // other mode hands over the whole record to be recovered.
    if (self->mode_ == Resolution::current) {
      self->result_ = ssh::HomeContext::resolve(claim, self->record_.host, self->record_.target.home,
                                                self->record_.source, self->holder_, deadline);
    } else {
      self->result_ = ssh::HomeContext::recover(claim, self->record_, self->holder_, deadline);
    }
    self->done_.store(true, std::memory_order_release);
    if (self->wake_fd_ >= 0) posix_compat::wakeNonblockingPipe(self->wake_fd_);
  }));
  return w;
}

ResolveWork::~ResolveWork() {
  if (thread_.joinable()) thread_.join();
}

// ---- creation and teardown ------------------------------------------------------------------

Result<std::unique_ptr<Runtime>> Runtime::init(cfg::Registry& registry, int wake_fd,
                                               home_agent_custody::Table* custody) {
  // A disabled registry is a success with a null pointer, so callers must test the pointer as well
  // as the result.
  if (!registry.enabled()) return std::unique_ptr<Runtime>();
  if (!registry.identity()) return fail(Error::SourceIdentityConflict);
  auto installation = KEL_TRY(home_agent_installation::Installation::load(registry.home()));
  const auto identity = installation->identity();
  // The installed identity has to match the registry's in both source and public key; otherwise no
  // runtime is made.
  if (identity.source != registry.identity()->source || identity.public_key != registry.identity()->public_key) {
    return fail(Error::SourceIdentityConflict);
  }
  // The source is given a raw pointer to the holder. Moving the unique_ptr into the runtime later
  // does not change that address.
  auto holder = std::make_unique<agent_socket::HomeSource>(KEL_TRY(agent_socket::HomeSource::select()));
  auto source = KEL_TRY(home_agent_source::Source::init(holder.get()));
  // Starting the installation is the last step that can return an error, so an earlier refusal
  // leaves it unstarted.
  KEL_TRY_VOID(installation->start());
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->registry_ = &registry;
  rt->custody_ = custody;
  rt->view_ = std::make_unique<home_agent_custody::RegistryView>(registry, cfg::Suspension{});
  rt->budgets_ = ssh_budgets::loadFromEnv();
  rt->holder_ = std::move(holder);
  rt->installation_ = std::move(installation);
  rt->source_ = std::move(source);
  rt->wake_fd_ = wake_fd;
  return rt;
}

Runtime::~Runtime() {
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const auto slot = static_cast<Slot>(i);
    Target& t = targets_[i];
    // For each slot the streams go first, then the workers are joined, and only then is the
    // forward touched, since a running install or close still uses it.
    closeStreams(slot);
    if (custody_) custody_->close(slot);
    t.work.reset();          // joins a running exchange (at most 5 s)
    t.resolve.reset();       // a running resolution
    t.forward_work.reset();  // and a running install or close
    if (t.forward) {
      // This close runs on the destroying thread, as no later tick will collect a worker. If it is
      // refused, the forward is abandoned before it is destroyed.
      if (auto closed = t.forward->close(io_ctx::systemClock().wallMs() + kWorkMs); !closed) {
        log.warn("home forward shutdown refused slot={} cause={}", i, errorName(closed.error()));
        t.forward->abandon();
      }
      t.forward.reset();
    }
  }
  // The source goes explicitly while the holder it points to is still alive. The connections that
  // were given the source are already closed by the loop above.
  source_.reset();
}

void Runtime::wake() const {
  if (wake_fd_ >= 0) posix_compat::wakeNonblockingPipe(wake_fd_);
}

void Runtime::reset(Slot slot) {
  // Connections refer to the slot's transport and enrollment, so they are closed in order before
  // the whole Target is overwritten.
  closeStreams(slot);
  // A forward outlives the reset: the next set-up closes it first.
  auto forward = std::move(targets_[slot].forward);
  targets_[slot] = Target{};
  targets_[slot].forward = std::move(forward);
}

// ---- the tick -----------------------------------------------------------------------------

void Runtime::tick(std::int64_t now) {
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    const auto slot = static_cast<Slot>(i);
    Target& t = targets_[i];
    // A resume runs while its entry is still retired.
    if (t.phase == Phase::resuming) {
      // Handled before the eligibility test, which would otherwise send the slot to close and end
      // the resume.
      finishResume(slot);
      continue;
    }
    // Stopping and draining slots keep going to close until it finishes, even if the entry has
    // become eligible again. So does a closing forward marked after_suspension; without that mark,
    // closing belongs to a new set-up and goes to advance.
    const bool stop = !registry_->transportEligible(slot) || t.phase == Phase::stopping ||
                      t.phase == Phase::draining || (t.phase == Phase::closing && t.after_suspension);
    if (stop) {
      // A held slot has been closed already, and an idle one without an entry has nothing to
      // close.
      if (t.phase != Phase::held && !(t.phase == Phase::idle && !registry_->entry(slot))) {
        // A pending close is recorded as the failure too; the next tick calls close again because
        // the phase still says so.
        if (auto c = close(slot); !c) t.failure = c.error();
      }
      continue;
    }
    if (auto a = advance(slot, now); !a) failed(slot, a.error(), now);
  }
}

// Takes at most one step and never waits for a worker: an unfinished one returns success and
// leaves the phase alone. Phases not listed do nothing.
Result<void> Runtime::advance(Slot slot, std::int64_t now) {
  Target& t = targets_[slot];
  const cfg::Entry* entry = registry_->entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  switch (t.phase) {
    case Phase::idle:
    case Phase::retry: {
      if (t.phase == Phase::retry && now < t.retry_at) return {};
      // A due retry starts over from idle, so set-up is decided again from the entry as it is now.
      t.phase = Phase::idle;
      // A forward left from an earlier set-up is closed first.
      if (t.forward) {
        t.after_suspension = false;
        return startForward(slot, ForwardWork::Kind::close);
      }
      if (const auto* record = std::get_if<cfg::SshRecord>(&entry->transport.value)) {
        // Resolving a recorded SSH target is pointless without custody to register the result, so
        // that is refused before a thread starts.
        if (!custody_) return fail(Error::HomeTransportNotAcquired);
        t.resolve = KEL_TRY(ResolveWork::start(registry_->home(), home_agent_custody::homeRecord(*record),
                                               holder_->path(), Resolution::recorded, wake_fd_));
        t.phase = Phase::resolving;
        return {};
      }
      // Only a local target gets here. An unconfirmed enrollment is inspected first, and
      // finishManagement brings the slot back to this point once it is confirmed.
      if (!std::holds_alternative<cfg::Confirmed>(entry->enrollment)) return inspectEnrollment(slot);
      return activate(slot, now);
    }
    case Phase::resolving: {
      if (!t.resolve || !t.resolve->done()) return {};
      t.phase = Phase::idle;
      // Taking the work out of the slot empties it on every return below. The thread has set its
      // flag, so the join at scope end is short.
      std::unique_ptr<ResolveWork> work = std::move(t.resolve);
      if (!work->result()) return fail(work->result().error());
      return acquire(slot, *work->result());
    }
    case Phase::acquiring: return advanceAcquiring(slot, *entry);
    case Phase::installing: {
      if (!t.forward_work || !t.forward_work->done()) return {};
      t.phase = Phase::idle;
      std::unique_ptr<ForwardWork> work = std::move(t.forward_work);
      // On failure the forward stays in the slot, and the next attempt closes it before preparing
      // another.
      if (!work->result()) return fail(work->result().error());
      return activate(slot, now);
    }
    case Phase::closing: {
      if (!t.forward_work || !t.forward_work->done()) return {};
      t.phase = Phase::idle;
      std::unique_ptr<ForwardWork> work = std::move(t.forward_work);
      // The forward is dropped only after a successful close; a failed one leaves it in place to
      // be closed again.
      if (!work->result()) return fail(work->result().error());
      t.forward.reset();
      if (t.after_suspension) {
        t.phase = Phase::held;
        t.held = Error::EnrollmentSuspended;
      } else {
        t.phase = Phase::retry;  // set-up starts again on the next tick
        // The retry test is now < retry_at, so a time equal to now adds no delay.
        t.retry_at = now;
      }
      return {};
    }
    case Phase::managing: return finishManagement(slot, now);
    case Phase::online: return stepOnline(slot, now);
    default: return {};
  }
}

Result<home_agent_custody::Registration> Runtime::registration(Slot slot) const {
  if (!custody_) return fail(Error::HomeTransportNotAcquired);
  return custody_->currentRegistration(slot);
}

Result<void> Runtime::startForward(Slot slot, ForwardWork::Kind kind) {
  Target& t = targets_[slot];
  // A forward has at most one operation at a time, since both kinds work on the same object
  // through a bare pointer.
  KEL_ASSERT(t.forward && !t.forward_work);
  t.forward_work = KEL_TRY(ForwardWork::start(kind, t.forward.get(), wake_fd_));
  // The phase changes only after the thread has started; if that fails, the slot is not left
  // waiting for work that does not exist.
  t.phase = kind == ForwardWork::Kind::install ? Phase::installing : Phase::closing;
  return {};
}

// Registers the resolved context with custody and asks for the wake purpose. If custody already
// shows a wake use for this registration, that use is refreshed instead of requested a second
// time.
Result<void> Runtime::acquire(Slot slot, const ssh::HomeContextRef& context) {
  if (!custody_) return fail(Error::HomeTransportNotAcquired);
  const auto registration = KEL_TRY(custody_->registerContext(slot, context));
  const std::int64_t deadline = io_ctx::systemClock().wallMs() + budgets_.master_establish_cold_ms;
  const auto inspection = KEL_TRY(custody_->inspect(registration));
  if (inspection.wake_use) {
    KEL_TRY_VOID(custody_->refresh(registration, deadline));
  } else {
    KEL_TRY_VOID(custody_->request(registration, wire::Purpose::wake, deadline));
  }
  targets_[slot].phase = Phase::acquiring;
  return {};
}

// May be passed twice in one set-up: first to inspect an unconfirmed enrollment over the ready
// transport, then, once finishManagement returns the slot to acquiring, to install the forward.
Result<void> Runtime::advanceAcquiring(Slot slot, const cfg::Entry& entry) {
  Target& t = targets_[slot];
  const auto reg = KEL_TRY(registration(slot));
  const auto inspection = KEL_TRY(custody_->inspect(reg));
  switch (inspection.phase) {
    case home_agent_custody::LivePhase::acquiring: return {};
    case home_agent_custody::LivePhase::ready: break;
    case home_agent_custody::LivePhase::failed: return fail(Error::HomeTransportUnavailable);
    // Any other phase means the transport was withdrawn. EnrollmentSuspended is not a holding
    // error, so set-up is tried again after a delay.
    default: return fail(Error::EnrollmentSuspended);
  }
  if (!std::holds_alternative<cfg::Confirmed>(entry.enrollment)) return inspectEnrollment(slot);
  // An old forward is closed first, and the closing step then restarts set-up from the beginning.
  if (t.forward) {
    t.after_suspension = false;
    return startForward(slot, ForwardWork::Kind::close);
  }
  t.phase = Phase::idle;
  const ssh::HomeReceipt receipt = KEL_TRY(custody_->receipt(reg));
  // The forward is stored in the slot before its install starts, because the worker borrows it
  // from there.
  t.forward = KEL_TRY(ssh::HomeForward::prepare(ssh::HomeClaim{registry_->home(), ::getpid()}, *view_, slot, receipt,
                                                holder_->path()));
  return startForward(slot, ForwardWork::Kind::install);
}

void Runtime::failed(Slot slot, Error error, std::int64_t now) {
  Target& t = targets_[slot];
  closeStreams(slot);
  // Joins the exchange if one is still running, so the slot has no worker using the old request
  // when it is retried.
  t.work.reset();
  // Logs only when the cause differs from the last one, so a target that keeps failing the same
  // way does not fill the log on each retry.
  if (t.failure != error) {
    log.warn("home source slot={} state=unavailable cause={}", static_cast<unsigned>(slot), errorName(error));
  }
  t.failure = error;
  const cfg::Entry* entry = registry_->entry(slot);
  // A retired entry is not retried, so its custody is released here. If that is refused, draining
  // makes later ticks go through close and try again.
  if (entry && entry->lifecycle == cfg::Lifecycle::retired && custody_) {
    custody_->close(slot);
    if (auto released = custody_->releaseAll(slot); !released) {
      t.failure = released.error();
      t.phase = Phase::draining;
      return;
    }
  }
  if ((entry && entry->lifecycle == cfg::Lifecycle::retired) || holds(error)) {
    t.phase = Phase::held;
    t.held = error;
    return;
  }
  t.phase = Phase::retry;
  // The delay is taken before the count rises: the first failure uses backoffMs(0), the second
  // backoffMs(1). The count stops at 5, so the sixth and later failures all use backoffMs(5).
  t.retry_at = now + backoffMs(t.failures);
  if (t.failures < 5) ++t.failures;
}

// Built to be called repeatedly. Each call does what it can without waiting for a worker and
// returns HomeSetupPending while one is running; the phase it leaves makes tick call again.
Result<void> Runtime::close(Slot slot) {
  Target& t = targets_[slot];
  closeStreams(slot);
  if (custody_) custody_->close(slot);
  if (t.resolve) {
    t.phase = Phase::stopping;
    // Resetting an unfinished work would join it and stall every slot, so the call returns and
    // looks again later.
    if (!t.resolve->done()) return fail(Error::HomeSetupPending);
    t.resolve.reset();
  }
  if (t.work) {
    t.phase = Phase::stopping;
    if (!t.work->done()) return fail(Error::HomeSetupPending);
    t.work.reset();
  }
  if (t.forward_work) {
    // The kind is read before the work is moved out, as it decides both the phase and how the
    // result is treated.
    const bool closing = t.forward_work->kind() == ForwardWork::Kind::close;
    t.phase = closing ? Phase::closing : Phase::stopping;
    t.after_suspension = true;
    if (!t.forward_work->done()) return fail(Error::HomeSetupPending);
    std::unique_ptr<ForwardWork> work = std::move(t.forward_work);
    // A finished install has its result ignored: whether or not it worked, the forward is still in
    // the slot and is closed below.
    if (closing) {
      if (!work->result()) {
        // A refused close keeps the forward and parks the slot with the error, so ticks do not
        // repeat the attempt endlessly.
        t.phase = Phase::held;
        t.held = work->result().error();
        return fail(work->result().error());
      }
      t.forward.reset();
    }
  }
  t.phase = Phase::held;
  t.held = Error::EnrollmentSuspended;
  if (t.forward) {
    // startForward changes the phase from held to closing. The after_suspension mark then routes
    // the slot back here, so custody is released only after the forward is closed.
    KEL_TRY_VOID(startForward(slot, ForwardWork::Kind::close));
    t.after_suspension = true;
    return fail(Error::HomeSetupPending);
  }
  if (custody_) {
    if (auto released = custody_->releaseAll(slot); !released) {
      // Only a pending acquisition is worth another call, and draining brings one. After any other
      // error the slot stays held.
      if (released.error() == Error::HomeAcquirePending) t.phase = Phase::draining;
      return released;
    }
  }
  return {};
}

cfg::Closure Runtime::closure() {
  // Both callbacks capture this runtime, so the closure must not be used after it is destroyed.
  // Without custody, the release step counts as done.
  return cfg::Closure{[this](Slot slot) { return close(slot); },
                      [this](Slot slot) -> Result<void> { return custody_ ? custody_->releaseAll(slot) : Result<void>{}; }};
}

void Runtime::closeStreams(Slot slot) {
  Target& t = targets_[slot];
  // The data connection closes before the wake connection, then the enrollment is suspended, and
  // the transport goes last because the connections were given pointers to it.
  closeConnection(slot, 1);
  closeConnection(slot, 0);
  if (t.enrollment) (void)source_->suspendEnrollment(*t.enrollment);
  t.enrollment.reset();
  t.transport.reset();
  t.needed = false;
}

void Runtime::closeConnection(Slot slot, std::size_t index) {
  auto& c = targets_[slot].connections[index];
  if (c) c->close();
  c.reset();
  // Index 1 is the data connection, whose use of the transport was requested in stepOnline. It is
  // given back here, but only while custody still has a registration for the slot.
  if (index == 1 && custody_ && custody_->currentRegistration(slot)) custody_->releaseHeld(slot, wire::Purpose::data);
}

// ---- management -----------------------------------------------------------------------------

Result<void> Runtime::manage(Slot slot, ctl::Request request) {
  const cfg::Entry* entry = registry_->entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  Target& t = targets_[slot];
  // A local target is called directly by its home. A remote one needs a registered transport,
  // since the exchange travels on its receipt.
  if (entry->transport.local()) {
    t.work = KEL_TRY(Work::manage(entry->transport.target().home, std::move(request), wake_fd_));
  } else {
    const auto reg = KEL_TRY(registration(slot));
    t.work = KEL_TRY(Work::manageSsh(KEL_TRY(custody_->receipt(reg)), std::move(request), wake_fd_));
  }
  t.phase = Phase::managing;
  return {};
}

Result<void> Runtime::inspectEnrollment(Slot slot) {
  // An inspection changes nothing at the target, so it can be repeated after any failure.
  return manage(slot, ctl::Request{1, registry_->revision(), ctl::Inspect{}});
}

// Reads the reply to an inspection or to a sent enrollment. A pin that already names this source
// and key, with consent enabled, confirms the entry; otherwise an inspection may lead to sending
// the pending enrollment.
Result<void> Runtime::finishManagement(Slot slot, std::int64_t) {
  Target& t = targets_[slot];
  if (!t.work || !t.work->done()) return {};
  t.phase = Phase::idle;
  std::unique_ptr<Work> work = std::move(t.work);
  const auto& result = work->result();
  if (!result) return fail(result.error());
  const ctl::Reply& reply = *result;
  const auto* inspection = std::get_if<ctl::Available>(&reply.inspection);
  // Without an available inspection there is no revision or pin to decide on, whatever the outcome
  // says.
  if (!inspection) return fail(Error::HomeAgentTargetUnavailable);
  if (reply.outcome != ctl::Outcome::changed && reply.outcome != ctl::Outcome::unchanged) {
    return fail(Error::HomeEnrollmentConflict);
  }
  const cfg::Entry* entry = registry_->entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  if (std::holds_alternative<cfg::Confirmed>(entry->enrollment)) return fail(Error::EnrollmentAlreadyConfirmed);
  const auto& identity = *registry_->identity();
  if (inspection->pin) {
    const auto& target = entry->transport.target();
    if (inspection->pin->target != target) return fail(Error::TargetIdentityConflict);
    if (inspection->pin->source == identity.source && inspection->pin->public_key == identity.public_key &&
        inspection->consent == ctl::Consent::enabled) {
      const bool ssh_target = !entry->transport.local();
      // With an entry at revision 4 and a reply at 5, the transport is released and an SSH slot
      // starts over from idle. With both at 4 it returns to acquiring and keeps the transport it
      // has.
      const bool same_revision = inspection->revision == entry->target_revision;
      // The master was bound to the old revision.
      if (ssh_target && !same_revision && custody_) {
        custody_->close(slot);
        (void)custody_->releaseAll(slot);
      }
      KEL_TRY_VOID(registry_->confirmEnrollment(slot, inspection->revision));
      t.enrollment_apply = false;
      t.phase = ssh_target && same_revision ? Phase::acquiring : Phase::idle;
      wake();
      return {};
    }
  }
  // Only an inspection may lead to sending the enrollment.
  if (!std::holds_alternative<ctl::Inspect>(work->request().command)) return fail(Error::HomeEnrollmentConflict);
  // The intent was made against one revision of the target. If it expects 3 and the target now
  // reports 4, something changed in between, and the slot is held instead of overwriting it.
  const auto intent = cfg::pendingIntent(entry->enrollment);
  if (!intent || inspection->revision != intent->expected_revision) return fail(Error::EnrollmentRevisionConflict);
  // A request that may already have reached the target is sent again only
  // with the operator's consent.
  if (std::holds_alternative<cfg::Uncertain>(entry->enrollment) && !t.enrollment_apply) {
    return fail(Error::EnrollmentOutcomeUnknown);
  }
  // Target and mode are copied before the registry is changed, so the request does not depend on
  // the entry afterwards.
  const wire::Target target = entry->transport.target();
  const cfg::IntentMode mode = intent->mode;
  // The registry hears of the dispatch before the request leaves; if it refuses, nothing is sent.
  KEL_TRY_VOID(registry_->dispatchEnrollment(slot));
  // The consent is good for one sending; another uncertain outcome needs it given again.
  t.enrollment_apply = false;
  ctl::Request request{1, registry_->revision(), ctl::Inspect{}};
  if (mode == cfg::IntentMode::enroll) {
    request.command = ctl::Enroll{inspection->revision, target, identity.source, identity.public_key};
  } else {
    request.command = ctl::Transfer{inspection->revision, identity.source, identity.public_key};
  }
  // The slot goes back to managing, and the reply comes through this method again to be confirmed.
  return manage(slot, std::move(request));
}

// ---- operator resume ---------------------------------------------------------------------

Result<Resume> Runtime::beginResume(std::uint64_t revision, Slot slot, const cfg::Transport& candidate,
                                    Resolution mode, std::function<Result<void>(Slot)> forget) {
  const auto* ssh_record = std::get_if<cfg::SshRecord>(&candidate.value);
  // A remote record is tied to the agent socket it was made with. If the current holder has
  // another path, the resume is refused before anything is checked or started.
  if (ssh_record && ssh_record->provider_reference != holder_->path()) return fail(Error::SourceIdentityConflict);
  if (!KEL_TRY(registry_->checkResume(revision, slot, candidate))) return Resume::unchanged;
  Target& t = targets_[slot];
  if (t.phase == Phase::resuming) {
    // Asking again for the same resume reports pending and starts no second thread. A different
    // revision, mode or target is refused while the first is running.
    if (ssh_record && t.resolve && t.resume_revision == revision && t.resolve->mode() == mode &&
        cfg::Transport::sameIdentity(candidate, cfg::Transport{home_agent_custody::configRecord(t.resolve->record())})) {
      return Resume::pending;
    }
    return fail(Error::HomeResumeInFlight);
  }
  // A resume may begin only from a resting slot with no worker, stream or enrollment left, because
  // a successful one clears the slot.
  const bool quiet = !t.work && !t.resolve && !t.transport && !t.enrollment && !t.connections[0] && !t.connections[1];
  if ((t.phase != Phase::idle && t.phase != Phase::held) || !quiet) return fail(Error::HomeSetupPending);
  if (ssh_record) {
    // Remote targets need a resolution, so the commit waits for finishResume; the revision and
    // callback are kept for it. The local path below commits before returning.
    t.resolve = KEL_TRY(ResolveWork::start(registry_->home(), home_agent_custody::homeRecord(*ssh_record),
                                           holder_->path(), mode, wake_fd_));
    t.resume_revision = revision;
    t.forget = std::move(forget);
    t.phase = Phase::resuming;
    return Resume::pending;
  }
  KEL_TRY_VOID(checkLocal(candidate.target()));
  KEL_TRY_VOID(registry_->resumeTarget(revision, slot, candidate, forget));
  // The slot is cleared only after the registry has accepted the change; a refusal leaves the old
  // state in place.
  reset(slot);
  wake();
  return Resume::changed;
}

void Runtime::finishResume(Slot slot) {
  Target& t = targets_[slot];
  if (!t.resolve || !t.resolve->done()) return;
  std::unique_ptr<ResolveWork> work = std::move(t.resolve);
  const auto forget = std::move(t.forget);
  // Held is set before the result is known, so each failure below leaves the slot parked. A
  // successful commit replaces it through reset.
  t.phase = Phase::held;
  t.held = Error::EnrollmentSuspended;
  const auto& resolved = work->result();
  Error cause = Error::Unexpected;
  if (resolved) {
    // What is committed is the record the resolution returned, not the candidate first asked for.
    // The registry gets the original revision, so it can judge whether the request still applies.
    const cfg::Transport transport{home_agent_custody::configRecord((*resolved)->record())};
    auto committed = registry_->resumeTarget(t.resume_revision, slot, transport, forget);
    if (committed) {
      reset(slot);
      wake();
      return;
    }
    cause = committed.error();
  } else {
    cause = resolved.error();
  }
  if (t.failure != cause) {
    log.warn("home source slot={} state=unavailable cause={}", static_cast<unsigned>(slot), errorName(cause));
  }
  t.failure = cause;
  t.held = cause;
}

// ---- connections -----------------------------------------------------------------------------

Result<void> Runtime::checkLocal(const wire::Target& target) const {
  // The target must belong to the account this process runs under, and its home must be its own
  // realpath. A missing home and one behind a symbolic link are both TargetIdentityConflict.
  auto user = account_home::username();
  if (!user) return fail(Error::AccountUnavailable);
  if (*user != target.account) return fail(Error::TargetIdentityConflict);
  char buf[PATH_MAX];
  if (!::realpath(target.home.c_str(), buf)) return fail(Error::TargetIdentityConflict);
  if (target.home != buf) return fail(Error::TargetIdentityConflict);
  return {};
}

Result<void> Runtime::activate(Slot slot, std::int64_t now) {
  Target& t = targets_[slot];
  // Streams from an earlier attempt must be gone, or assigning a new transport would destroy one
  // that connections still refer to.
  KEL_ASSERT(!t.transport && !t.enrollment);
  const cfg::Entry* entry = registry_->entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  if (entry->transport.local()) {
    t.transport = KEL_TRY(installation_->beginLocalTransport(entry->transport.target(), entry->target_revision));
  } else {
    const auto reg = KEL_TRY(registration(slot));
    const ssh::HomeReceipt receipt = KEL_TRY(custody_->receipt(reg));
    t.transport =
        KEL_TRY(installation_->beginSshTransport(entry->transport.target(), entry->target_revision, receipt));
  }
  // The order matters: the connection that open makes takes both the transport and the enrollment.
  // If a step fails, failed closes whatever was already set.
  t.enrollment = KEL_TRY(source_->enroll(slot));
  KEL_TRY_VOID(open(slot, wire::Purpose::wake, now));
  t.phase = Phase::online;
  return {};
}

Result<void> Runtime::open(Slot slot, wire::Purpose purpose, std::int64_t now) {
  Target& t = targets_[slot];
  const cfg::Entry* entry = registry_->entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  // Eligibility is checked for every connection, so a data connection asked for later does not
  // rely on the check made at activation.
  if (!registry_->eligible(slot)) return fail(Error::EnrollmentSuspended);
  const wire::Target& target = entry->transport.target();
  net_compat::Stream stream;
  if (entry->transport.local()) {
    // The account and home are checked again at each dial, since the path may have changed since
    // the last one.
    KEL_TRY_VOID(checkLocal(target));
    const std::string path = KEL_TRY(home_agent_paths::broker(registry_->identity()->source, target));
    stream = KEL_TRY(net_compat::dialUnixSocketTo(path, io_ctx::systemClock().monotonicMs() + kDialMs));
  } else {
    // Through the home forward's listener, which the target's master
    // carries to its broker socket.
    if (!t.forward) return fail(Error::HomeForwardNotInstalled);
    stream = KEL_TRY(t.forward->connect());
  }
  auto& slot_conn = t.connections[home_agent::purposeIndex(purpose)];
  KEL_ASSERT(!slot_conn);
  // Checked before the addition below, where a sum beyond INT64_MAX would be undefined behaviour.
  if (now > INT64_MAX - kHandshakeMs) return fail(Error::InvalidDeadline);
  const int fd = stream.release();
  auto c = home_agent_stream::Connection::init(t.transport.get(), source_.get(), *t.enrollment, purpose, fd,
                                               now + kHandshakeMs);
  if (!c) return fail(c.error());
  slot_conn = std::move(*c);
  return {};
}

// The wake connection is stepped first, so a change in demand opens or closes the data connection
// in the same tick.
Result<void> Runtime::stepOnline(Slot slot, std::int64_t now) {
  Target& t = targets_[slot];
  const unsigned n = slot;
  if (auto& wake_conn = t.connections[0]) {
    // Read before the step, so the subscription is logged at the demand that completes the
    // handshake and not at each later one.
    const bool handshaking = !wake_conn->established();
    auto e = KEL_TRY(wake_conn->step(now));
    if (const auto* d = std::get_if<home_agent_stream::EventDemand>(&e)) {
      if (handshaking) log.info("home source slot={} state=wake-subscribed", n);
      t.needed = d->needed;
      // With no demand, a working wake connection is full success and clears the failure count.
      // With demand, only a ready data connection clears it, so repeated data failures still
      // lengthen the delay.
      if (!t.needed) {
        t.failures = 0;
        t.failure.reset();
      }
    } else if (std::holds_alternative<home_agent_stream::EventRevoked>(e)) {
      return fail(Error::EnrollmentRevoked);
    }
  }
  if (t.needed && !t.connections[1]) {
    // A remote target's data use is requested from custody before the connection opens;
    // closeConnection returns it.
    if (const cfg::Entry* entry = registry_->entry(slot); entry && !entry->transport.local()) {
      const auto reg = KEL_TRY(registration(slot));
      KEL_TRY_VOID(custody_->request(reg, wire::Purpose::data, io_ctx::systemClock().wallMs() + kWorkMs));
    }
    KEL_TRY_VOID(open(slot, wire::Purpose::data, now));
  }
  if (!t.needed && t.connections[1]) {
    log.info("home source slot={} state=wake-only", n);
    closeConnection(slot, 1);
  }
  // A data connection opened just above is already stepped here, without waiting for the next
  // tick.
  if (auto& data = t.connections[1]) {
    auto e = KEL_TRY(data->step(now));
    if (std::holds_alternative<home_agent_stream::EventReady>(e)) {
      log.info("home source slot={} state=ready", n);
      t.failures = 0;
      t.failure.reset();
    } else if (std::holds_alternative<home_agent_stream::EventRevoked>(e)) {
      return fail(Error::EnrollmentRevoked);
    }
  }
  return {};
}

// Gives the earliest time a tick is needed: with a retry at 900 and a handshake limit at 700 it is
// 700. Empty means no timer is due; finished workers use the wake pipe instead.
std::optional<std::int64_t> Runtime::deadline() const {
  std::optional<std::int64_t> at;
  auto take = [&](std::int64_t v) { at = at ? std::min(*at, v) : v; };
  for (const auto& t : targets_) {
    if (t.phase == Phase::retry) take(t.retry_at);
    for (const auto& c : t.connections)
      if (c) {
        if (auto d = c->handshakeDeadline()) take(*d);
      }
  }
  return at;
}

void Runtime::descriptors(std::vector<pollfd>& out) const {
  for (const auto& t : targets_)
    for (const auto& c : t.connections)
      if (c) c->descriptors(out);
}

home_agent_lifecycle::TargetRuntime Runtime::inspect(Slot slot) const {
  const Target& t = targets_[slot];
  home_agent_lifecycle::TargetRuntime r;
  r.phase = t.phase;
  r.wake_subscribed = t.connections[0] && t.connections[0]->established();
  r.data_ready = t.connections[1] && t.connections[1]->established();
  // Demand is known only through an established wake connection. Without one, demand reads false
  // together with demand_known false, which means unknown and not "none".
  r.demand_known = r.wake_subscribed;
  r.demand = r.wake_subscribed && t.needed;
  // The reason a slot is held takes precedence over the last failure, which may be older or only a
  // pending close.
  if (t.phase == Phase::held && t.held) {
    r.error_name = std::string(errorName(*t.held));
  } else if (t.failure) {
    r.error_name = std::string(errorName(*t.failure));
  }
  return r;
}

#if defined(KEL_TEST_SEAMS)
std::uint8_t Runtime::failures(Slot slot) const { return targets_[slot].failures; }
#endif

}  // namespace kel::home_agent_runtime
