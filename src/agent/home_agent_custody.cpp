/*
 * Holds, for each enrollment slot, either a live SSH master that serves wake and data uses or a
 * leftover one that is being retired. Acquiring and retiring block, so each runs as a Work on its
 * own thread, which publishes its result, sets a done flag and wakes the owner of the pipe. The
 * finish functions then join the thread and move the phase on; they are reached from poll,
 * receipt, retire, forget and releaseAll. A live entry is registered, requested and later closed,
 * then released, retired until that reports success, and forgotten. The registry supplies the
 * proofs that allow a retirement, and the owner services hold the use records and the barrier.
 */
#include "agent/home_agent_custody.h"

#include <unistd.h>

#include "agent_gate/agent_gate.h"
#include "base/assert.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/thread_start.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "ssh/ssh_launch.h"

namespace kel::home_agent_custody {

namespace {

constexpr auto log = log::scoped("home_agent");
namespace cfg = home_agent_config;
namespace wire = home_agent_wire;

// Anything but wake maps to 1. Other functions read uses[0] as wake and uses[1] as data directly,
// so this order must not change alone.
std::size_t useIndex(wire::Purpose purpose) { return purpose == wire::Purpose::wake ? 0 : 1; }

}  // namespace

// ---- the registry view ------------------------------------------------------------------

std::optional<ssh::HomeSlotEntry> RegistryView::entry(std::uint8_t slot) const {
  // A slot whose transport is not SSH still yields an entry: it carries the target revision and
  // leaves ssh empty, which differs from the nullopt of an absent slot.
  const cfg::Entry* e = registry_.entry(slot);
  if (!e) return std::nullopt;
  ssh::HomeSlotEntry out;
  out.target_revision = e->target_revision;
  if (const auto* s = std::get_if<cfg::SshRecord>(&e->transport.value)) out.ssh = homeRecord(*s);
  return out;
}

Result<void> RegistryView::checkRecovery(std::uint8_t slot, const ssh::HomeTransportRecord& record) const {
  return registry_.checkRecovery(slot, cfg::Transport{configRecord(record)});
}

// The argument must first match this view; the registry is then asked about proof_, the suspension
// the view was built with. The slot it returns is dropped, since only success or the error matters
// here.
Result<void> RegistryView::proved(const ssh::HomeSuspension& proof) const {
  if (!names(proof)) return fail(Error::StaleSuspension);
  if (auto slot = registry_.proved(proof_); !slot) return fail(slot.error());
  return {};
}

bool RegistryView::proofCurrent(const ssh::HomeSuspension& proof) const {
  return names(proof) && registry_.proofCurrent(proof_);
}

// ---- the table ----------------------------------------------------------------------------

Table::Table(cfg::Registry& registry, int wake_fd, ssh_master_owner::HomeServices& services, std::uint64_t epoch)
    : registry_(registry), services_(services), wake_fd_(wake_fd), epoch_(epoch) {}

// A running thread uses raw pointers into its Work and owner, so it is joined before either goes.
// Only an acquisition is handed the cancel flag; a retirement is waited for until perform returns.
Table::~Table() {
  for (auto& l : live_) {
    if (!l) continue;
    if (l->work) {
      l->work->cancel.store(1, std::memory_order_release);
      if (l->work->thread.joinable()) l->work->thread.join();
      // A permit goes before the owner it marks.
      l->work.reset();
    }
    l->owner.reset();
  }
  for (auto& e : entries_)
    if (e && e->work && e->work->thread.joinable()) e->work->thread.join();
}

// Runs the Work on a new thread and hands it to the slot only once that thread has started, so a
// failed start leaves the slot empty. The thread keeps a plain pointer to the Work, which stays
// valid because moving the unique_ptr does not move the object.
Result<void> Table::startWork(std::unique_ptr<Work>& slot_work, std::unique_ptr<Work> work) {
  KEL_ASSERT(!slot_work);
  work->wake_fd = wake_fd_;
  Work* w = work.get();
  w->thread = KEL_TRY(thread_start::Thread::start([w] {
    if (w->kind == Work::Kind::acquire) {
      w->acquired = w->owner->acquireHome(w->context, w->deadline_wall_ms, ssh::OwnerOperation{w->gate, &w->cancel});
    } else {
      w->result = w->permit->perform(w->deadline_wall_ms);
    }
    // The result is written before this release store, and the wake follows it, so a woken loop
    // finds the Work finished. The thread still reads wake_fd after the store, which is why
    // collectors join it before they destroy the Work.
    w->done.store(true, std::memory_order_release);
    if (w->wake_fd >= 0) posix_compat::wakeNonblockingPipe(w->wake_fd);
  }));
  slot_work = std::move(work);
  return {};
}

// Collects a finished retirement of a restored entry and does nothing while it still runs. A
// failure drops the Work, so that retire can start a fresh attempt.
void Table::finish(Entry& entry) {
  if (entry.state != Restoring::retiring || !entry.work || !entry.work->finished()) return;
  entry.work->thread.join();
  if (entry.work->result) {
    entry.state = Restoring::retired;
    entry.failure.reset();
    return;  // the permit stays: it proves the retirement later
  }
  entry.state = Restoring::failed;
  entry.failure = entry.work->result.error();
  entry.work.reset();
}

// Begins retiring a master for which this table has no live entry, working from the registry's
// record. The permit is obtained before the barrier is revoked, so a refused permit revokes
// nothing.
Result<void> Table::start(Slot slot, const cfg::Suspension& proof) {
  const cfg::Entry* e = registry_.entry(slot);
  if (!e) return fail(Error::EnrollmentAbsent);
  if (e->transport.local()) return fail(Error::OwnerPurposeConflict);
  auto work = std::make_unique<Work>();
  work->view = std::make_unique<RegistryView>(registry_, proof);
  work->deadline_wall_ms = io_ctx::systemClock().wallMs() + kRetireMs;
  auto ssh_proof = std::make_shared<const ssh::HomeSuspension>(ssh::HomeSuspension{slot, proof->revision});
  work->permit = KEL_TRY(ssh::MasterOwner::restoreHomeRetirement(ssh::HomeClaim{registry_.home(), ::getpid()},
                                                                 *work->view, ssh_proof, work->deadline_wall_ms));
  ssh::Digest destination{};
  const auto& record = std::get<cfg::SshRecord>(e->transport.value);
  std::copy(record.destination.begin(), record.destination.end(), destination.begin());
  KEL_TRY_VOID(services_.revokeHomeBarrier(destination));
  Entry entry{Restoring::retiring, nullptr, std::nullopt};
  KEL_TRY_VOID(startWork(entry.work, std::move(work)));
  // Stored last: an error in an earlier step leaves the previous entry, if there was one, in
  // place.
  entries_[slot] = std::move(entry);
  return {};
}

// ---- live entries -------------------------------------------------------------------------

Result<std::uint64_t> Table::readBarrier(const ssh::Digest& destination) const {
  return services_.readHomeBarrier(destination);
}

// Retaining and releasing both build the use here from the live entry's own fields. The revision
// is the one seen at registration, not the registry's current one, so a release names the same use
// that was retained.
ssh_master_owner::HomeUse Table::useOf(Slot slot, const Live& live, wire::Purpose purpose) const {
  ssh_master_owner::HomeUse use;
  use.owner_epoch = live.registration.owner_epoch;
  use.registration = live.registration.id;
  use.target_revision = live.target_revision;
  use.slot = slot;
  use.purpose = static_cast<std::uint8_t>(purpose);
  use.destination = live.context->record().destination;
  return use;
}

// Matches epoch and id together. Once an entry is replaced or forgotten, its old registration
// matches nothing and the caller gets OwnerDisconnected.
Result<Table::Live*> Table::lookup(const Registration& registration) {
  for (auto& l : live_)
    if (l && l->registration == registration) return l.get();
  return fail(Error::OwnerDisconnected);
}

// Compares addresses, so the argument must be the object held in live_, not a copy.
Slot Table::slotOf(const Live& live) const {
  for (std::size_t i = 0; i < live_.size(); ++i)
    if (live_[i].get() == &live) return static_cast<Slot>(i);
  KEL_ASSERT(false);
  return 0;
}

Result<const Table::Live*> Table::lookup(const Registration& registration) const {
  for (const auto& l : live_)
    if (l && l->registration == registration) return l.get();
  return fail(Error::OwnerDisconnected);
}

// Registering again for an open slot with the same destination and revision returns the existing
// registration and drops the new context. Otherwise a new entry is built, and nothing in the table
// changes until owner, barrier and serial have all succeeded.
Result<Registration> Table::registerContext(Slot slot, ssh::HomeContextRef context) {
  KEL_ASSERT(slot < live_.size() && context);
  KEL_TRY_VOID(registry_.checkRecovery(slot, cfg::Transport{configRecord(context->record())}));
  const cfg::Entry* entry = registry_.entry(slot);
  if (!entry) return fail(Error::EnrollmentAbsent);
  const std::uint64_t revision = entry->target_revision;
  // A master still being restored and retired holds the slot until forget or poll removes its
  // entry.
  if (entries_[slot]) return fail(Error::EnrollmentSuspended);
  if (auto& l = live_[slot]) {
    const bool same_destination = l->context->record().destination == context->record().destination;
    // A revision change is refused only while the entry is open. With the entry at revision 4 and
    // the registry at 5, an open entry gives OwnerDestinationChanged, while a closed one goes on
    // to the replacement checks. Another destination is refused in both cases.
    if (!same_destination || (!l->closed && l->target_revision != revision)) {
      return fail(Error::OwnerDestinationChanged);
    }
    if (!l->closed) return l->registration;
    // A closed entry is replaced only once nothing depends on its owner: no use is held, no
    // retirement is running or awaiting forget, and no thread is acquiring through it.
    if (l->uses[0] || l->uses[1]) return fail(Error::HomeUsesActive);
    if (l->phase == LivePhase::retiring || l->phase == LivePhase::retired) return fail(Error::HomeRetirementPending);
    if (l->phase == LivePhase::acquiring) return fail(Error::HomeAcquirePending);
  }
  auto owner = KEL_TRY(ssh::MasterOwner::initHome(ssh::HomeClaim{registry_.home(), ::getpid()}, context,
                                                  io_ctx::systemClock().wallMs() + kOwnerInitMs));
  // This value is the entry's baseline. request and refresh read the barrier again and answer
  // OwnerDisconnected if it differs, so a revocation ends this registration even while the entry
  // is open.
  const std::uint64_t barrier = KEL_TRY(readBarrier(context->record().destination));
  // Tested before the increment, so the serial cannot wrap and give an id already used in this
  // epoch.
  if (serial_ == UINT64_MAX) return fail(Error::CounterExhausted);
  ++serial_;
  auto live = std::make_unique<Live>();
  live->registration = Registration{epoch_, serial_};
  live->context = std::move(context);
  live->owner = std::move(owner);
  live->target_revision = revision;
  live->barrier = barrier;
  live_[slot] = std::move(live);  // the replaced entry's owner goes with it
  return live_[slot]->registration;
}

// Starts an acquisition, or joins one that is running; in that case the running attempt keeps its
// own deadline and the new one is ignored. The phases that pass the switch have no Work left, as
// startWork asserts.
Result<void> Table::acquire(Live& live, std::int64_t deadline_wall_ms) {
  switch (live.phase) {
    case LivePhase::closed:
    case LivePhase::retiring:
    case LivePhase::retired: return fail(Error::EnrollmentSuspended);
    case LivePhase::acquiring: return {};
    default: break;
  }
  // One gate for the provider agent, shared by every acquisition.
  const std::string& provider = live.context->record().provider_reference;
  if (gate_) {
    // The gate is made once from the first provider and kept, so a slot that names another
    // provider cannot be served by it.
    if (provider != gate_provider_) return fail(Error::SourceConflict);
  } else {
    agent_gate::Options options;
    options.launch = ssh_launch::gateInterface();
    options.selected_agent = std::optional<std::string>(provider);
    const auto& budgets = live.context->budgets();
    // A budget below its floor leaves the gate's default in force: agent_warm_ms of 999 is ignored
    // and 1000 is used.
    if (budgets.agent_warm_ms >= 1000) options.warm_ms = budgets.agent_warm_ms;
    if (budgets.auth_backstop_ms >= 5000) options.backstop_ms = budgets.auth_backstop_ms;
    gate_ = KEL_TRY(agent_gate::AgentGate::initWithOptions(std::move(options)));
    gate_provider_ = provider;
  }
  auto work = std::make_unique<Work>();
  work->kind = Work::Kind::acquire;
  work->owner = live.owner.get();
  work->context = live.context;
  work->gate = gate_.get();
  work->deadline_wall_ms = deadline_wall_ms;
  KEL_TRY_VOID(startWork(live.work, std::move(work)));
  // Set only after the thread has started; if the start fails, the entry keeps its earlier phase
  // and failure.
  live.phase = LivePhase::acquiring;
  live.failure.reset();
  return {};
}

// Takes a use for the purpose and makes sure a transport is ready or on its way. Success does not
// mean ready: receipt answers HomeTransportNotAcquired until the acquisition has been collected.
Result<void> Table::request(const Registration& registration, wire::Purpose purpose, std::int64_t deadline_wall_ms) {
  Live* live = KEL_TRY(lookup(registration));
  const Slot at = slotOf(*live);
  if (!registry_.transportEligible(at) || live->closed) return fail(Error::EnrollmentSuspended);
  if (KEL_TRY(readBarrier(live->context->record().destination)) != live->barrier) {
    return fail(Error::OwnerDisconnected);
  }
  // A deadline equal to the current time has already passed: at 5000, a deadline of 5000 is
  // refused and 5001 is admitted.
  if (io_ctx::systemClock().wallMs() >= deadline_wall_ms) return fail(Error::AdmissionDeadline);
  const std::size_t use = useIndex(purpose);
  // A use already held is not retained a second time, so one release balances repeated requests.
  // Unless the transport is ready, the call joins the running acquisition or retries a failed one.
  if (live->uses[use]) {
    if (live->phase == LivePhase::ready) return {};
    return acquire(*live, deadline_wall_ms);
  }
  KEL_TRY_VOID(services_.retainHomeUse(useOf(at, *live, purpose)));
  live->uses[use] = true;
  live->idle_deadline.reset();
  // The use was retained just above, so an acquisition that cannot start must give it back. The
  // other purpose is left alone.
  if (auto a = acquire(*live, deadline_wall_ms); !a) {
    releaseHeld(at, purpose);
    return a;
  }
  return {};
}

// Unlike request, this takes no use and demands that one is already held. It also starts an
// acquisition when the phase is ready, so receipt refuses until the new result is collected.
Result<void> Table::refresh(const Registration& registration, std::int64_t deadline_wall_ms) {
  Live* live = KEL_TRY(lookup(registration));
  if (!registry_.transportEligible(slotOf(*live)) || live->closed) return fail(Error::EnrollmentSuspended);
  if (KEL_TRY(readBarrier(live->context->record().destination)) != live->barrier) {
    return fail(Error::OwnerDisconnected);
  }
  if (!live->uses[0] && !live->uses[1]) return fail(Error::OwnerDisconnected);
  if (io_ctx::systemClock().wallMs() >= deadline_wall_ms) return fail(Error::AdmissionDeadline);
  return acquire(*live, deadline_wall_ms);
}

// Collects a finished acquisition. The Work is moved out first, so each path below leaves
// live.work empty for the next startWork.
void Table::finishAcquire(Live& live) {
  if (live.phase != LivePhase::acquiring || !live.work || !live.work->finished()) return;
  std::unique_ptr<Work> work = std::move(live.work);
  work->thread.join();
  // releaseHeld sets no idle deadline while an acquisition runs, so an entry closed and released
  // in the meantime gets its deadline here.
  if (live.closed && !live.uses[0] && !live.uses[1]) live.idle_deadline = clock_() + kIdleMs;
  if (work->acquired) {
    const ssh::Digest& instance = work->acquired->instance;
    // The generation moves only when a different master instance answers. If instance A got
    // generation 7, acquiring A again keeps 7, and a later B gets the next number. The counter is
    // shared by all slots, so a slot's generations may skip values.
    if (!live.last_instance || *live.last_instance != instance) {
      if (generation_ == UINT64_MAX) {
        live.phase = LivePhase::failed;
        live.failure = Error::CounterExhausted;
        return;
      }
      live.generation = ++generation_;
    }
    live.last_instance = instance;
    // An entry closed during the acquisition must not become ready, even if the master was
    // acquired.
    live.phase = live.closed ? LivePhase::closed : LivePhase::ready;
    return;
  }
  // A failure after close is expected, since close sets the cancel flag, so it is neither recorded
  // nor logged.
  if (live.closed) {
    live.phase = LivePhase::closed;
    return;
  }
  live.phase = LivePhase::failed;
  live.failure = work->acquired.error();
  // The runtime reports only that the transport is unavailable.
  log.warn("home source slot={} state=acquire-failed cause={}", static_cast<unsigned>(slotOf(live)),
           errorName(*live.failure));
}

Result<ssh::HomeReceipt> Table::receipt(const Registration& registration) {
  Live* live = KEL_TRY(lookup(registration));
  if (live->closed || !registry_.transportEligible(slotOf(*live))) return fail(Error::EnrollmentSuspended);
  // Collects the result itself, so a caller woken by the pipe need not run poll first.
  finishAcquire(*live);
  if (live->phase != LivePhase::ready) return fail(Error::HomeTransportNotAcquired);
  return live->owner->homeReceipt();
}

// Gives back one purpose if it is held; a second call releases nothing more.
void Table::releaseHeld(Slot slot, wire::Purpose purpose) {
  auto& live = live_[slot];
  if (!live) return;
  if (live->uses[useIndex(purpose)]) {
    services_.releaseHomeUse(useOf(slot, *live, purpose));
    live->uses[useIndex(purpose)] = false;
  }
  // Only a closed entry with no use left starts its idle time. With data still held, releasing
  // wake sets no deadline, and an open entry gets none even when unused.
  if (!live->uses[0] && !live->uses[1] && live->closed && live->phase != LivePhase::acquiring) {
    live->idle_deadline = clock_() + kIdleMs;
  }
}

// Drops both uses at once and cancels a running acquisition without waiting for it; finishAcquire
// collects it later.
void Table::release(Slot slot) {
  auto& live = live_[slot];
  if (!live) return;
  releaseHeld(slot, wire::Purpose::wake);
  releaseHeld(slot, wire::Purpose::data);
  if (live->phase == LivePhase::acquiring && live->work) live->work->cancel.store(1, std::memory_order_release);
}

// The strict form for a closed slot: it keeps the uses and answers HomeAcquirePending until the
// acquisition's thread has finished, so success means no acquisition is still running. An empty
// slot succeeds.
Result<void> Table::releaseAll(Slot slot) {
  auto& live = live_[slot];
  if (!live) return {};
  KEL_ASSERT(live->closed);
  if (live->phase == LivePhase::acquiring) {
    if (!live->work || !live->work->finished()) return fail(Error::HomeAcquirePending);
    finishAcquire(*live);
  }
  if (live->phase == LivePhase::failed && live->failure == Error::CounterExhausted) return fail(Error::CounterExhausted);
  releaseHeld(slot, wire::Purpose::wake);
  releaseHeld(slot, wire::Purpose::data);
  return {};
}

// Marks the entry and revokes its context, but keeps its uses, which release or releaseAll gives
// back. A running acquisition stays in phase acquiring until it is collected. The slot opens again
// when registerContext replaces the entry.
void Table::close(Slot slot) {
  auto& live = live_[slot];
  if (!live) return;
  live->closed = true;
  live->context->revoke();
  if (live->phase == LivePhase::acquiring && live->work) live->work->cancel.store(1, std::memory_order_release);
}

// Reads without changing anything, so it cannot join the thread and works out the coming phase
// from the finished result instead. Only an acquisition is foretold; a finished retirement reads
// as retiring until collected.
Inspection Table::inspectionOf(const Live& live, std::uint64_t epoch) {
  Inspection i;
  i.registration = live.registration;
  i.owner_epoch = epoch;
  i.generation = live.generation;
  i.idle_deadline_ms = live.idle_deadline;
  i.wake_use = live.uses[0];
  i.data_use = live.uses[1];
  i.closed = live.closed;
  i.phase = live.phase;
  // A finished work not yet collected reads as what it will become.
  if (live.phase == LivePhase::acquiring && live.work && live.work->finished()) {
    if (live.closed) {
      i.phase = LivePhase::closed;
    } else if (live.work->acquired) {
      i.phase = LivePhase::ready;
    } else {
      i.phase = LivePhase::failed;
      i.failure = live.work->acquired.error();
    }
  } else if (live.phase == LivePhase::failed) {
    i.failure = live.failure;
  }
  return i;
}

Result<Inspection> Table::inspect(const Registration& registration) const {
  const Live* live = KEL_TRY(lookup(registration));
  return inspectionOf(*live, epoch_);
}

Result<Registration> Table::currentRegistration(Slot slot) const {
  if (slot >= live_.size() || !live_[slot]) return fail(Error::HomeTransportNotAcquired);
  return live_[slot]->registration;
}

std::optional<Inspection> Table::live(Slot slot) const {
  if (slot >= live_.size() || !live_[slot]) return std::nullopt;
  return inspectionOf(*live_[slot], epoch_);
}

// The earliest idle deadline of the slots: 900 and 700 give 700. An empty result means no slot is
// waiting to go idle.
std::optional<std::int64_t> Table::deadline() const {
  std::optional<std::int64_t> at;
  for (const auto& l : live_)
    if (l && l->idle_deadline) at = at ? std::min(*at, *l->idle_deadline) : *l->idle_deadline;
  return at;
}

// ---- retirement ---------------------------------------------------------------------------

Result<void> Table::retireLive(Slot slot, Live& live, const cfg::Suspension& proof, bool revoke) {
  // The permit comes first, then the barrier, then the thread, and the phase changes last. An
  // error on the way leaves the phase as it was and drops the new Work. retire asks for the
  // barrier to be revoked; poll does not.
  auto work = std::make_unique<Work>();
  work->kind = Work::Kind::retire;
  work->view = std::make_unique<RegistryView>(registry_, proof);
  work->deadline_wall_ms = io_ctx::systemClock().wallMs() + kRetireMs;
  auto ssh_proof = std::make_shared<const ssh::HomeSuspension>(ssh::HomeSuspension{slot, proof->revision});
  work->permit = KEL_TRY(live.owner->prepareHomeRetirement(*work->view, ssh_proof));
  if (revoke) KEL_TRY_VOID(services_.revokeHomeBarrier(live.context->record().destination));
  KEL_TRY_VOID(startWork(live.work, std::move(work)));
  live.idle_deadline.reset();
  live.phase = LivePhase::retiring;
  live.failure.reset();
  return {};
}

// Collects a finished retirement. After a failure the Work is dropped, so live.work is empty and
// another retirement can start.
void Table::finishRetirement(Slot slot, Live& live) {
  if (live.phase != LivePhase::retiring || !live.work || !live.work->finished()) return;
  live.work->thread.join();
  if (live.work->result) {
    live.phase = LivePhase::retired;
    return;  // the permit stays: it proves the retirement later
  }
  live.phase = LivePhase::failed;
  live.failure = live.work->result.error();
  live.work.reset();
  log.warn("home source slot={} state=retirement-failed cause={}", static_cast<unsigned>(slot),
           errorName(*live.failure));
}

// Meant to be called repeatedly. The first call starts the work and answers HomeRetirementPending,
// as do later calls while it runs; once retired, the answer is the permit's own verification.
// After a failed attempt, the next call starts a new one.
Result<void> Table::retire(Slot slot, const cfg::Suspension& proof) {
  if (slot >= entries_.size()) return fail(Error::EnrollmentAbsent);
  if (auto& live = live_[slot]) {
    // Finished threads are collected first, so the checks below judge the current phase and not
    // one that is about to change.
    finishAcquire(*live);
    finishRetirement(slot, *live);
    if (!live->closed || live->uses[0] || live->uses[1]) return fail(Error::HomeUsesActive);
    switch (live->phase) {
      case LivePhase::acquiring: return fail(Error::HomeAcquirePending);
      case LivePhase::retiring: return fail(Error::HomeRetirementPending);
      case LivePhase::retired: return live->work->permit->verifyRetired();
      default: break;
    }
    KEL_TRY_VOID(retireLive(slot, *live, proof, true));
    return fail(Error::HomeRetirementPending);
  }
  if (auto& e = entries_[slot]) {
    finish(*e);
    switch (e->state) {
      case Restoring::retiring: return fail(Error::HomeRetirementPending);
      case Restoring::retired: return e->work->permit->verifyRetired();
      case Restoring::failed: break;  // a fresh attempt below
    }
  }
  KEL_TRY_VOID(start(slot, proof));
  return fail(Error::HomeRetirementPending);
}

// Removes a slot's entry only after its retirement is verified once more, since the permit that
// proves it is lost with the entry. A slot with nothing in it succeeds, so repeating the call does
// no harm.
Result<void> Table::forget(Slot slot) {
  if (slot >= entries_.size()) return {};
  if (auto& live = live_[slot]) {
    finishRetirement(slot, *live);
    if (live->phase != LivePhase::retired) return fail(Error::HomeRetirementPending);
    KEL_TRY_VOID(live->work->permit->verifyRetired());
    // The Work goes first because its permit must not outlive the owner held by the live entry.
    live->work.reset();
    live.reset();
    return {};
  }
  if (!entries_[slot]) return {};
  Entry& e = *entries_[slot];
  finish(e);
  if (e.state != Restoring::retired) return fail(Error::HomeRetirementPending);
  KEL_TRY_VOID(e.work->permit->verifyRetired());
  entries_[slot].reset();
  return {};
}

Result<cfg::Suspension> Table::idleProof(Slot slot, const cfg::Entry& entry) {
  auto proof = registry_.inactiveProof(registry_.revision(), slot);
  // Only SourcePolicyActive on an entry whose lifecycle is not active goes further; a proof or
  // another error is returned as it is.
  if (proof || proof.error() != Error::SourcePolicyActive || entry.lifecycle == cfg::Lifecycle::active) return proof;
  // A suspended target is served by policy but withdrawn by the operator;
  // its slot was closed and released when it was suspended, so suspending
  // it again runs nothing and commits nothing, and gives the proof that
  // lets its quiet master go.
  return registry_.suspendTarget(registry_.revision(), slot, cfg::Closure{});
}

// Collects finished threads, retires closed masters that have been idle long enough, and drops
// entries that are no longer needed. One clock reading serves all slots in the pass.
void Table::poll() {
  const std::int64_t now = clock_();
  for (std::size_t i = 0; i < live_.size(); ++i) {
    auto& live = live_[i];
    if (!live) continue;
    const auto slot = static_cast<Slot>(i);
    finishAcquire(*live);
    finishRetirement(slot, *live);
    // A master already being retired, or gone, has nothing left to go
    // idle: a deadline that passed would hold the loop's wait at zero.
    if (live->idle_deadline && now >= *live->idle_deadline &&
        (live->phase == LivePhase::retiring || live->phase == LivePhase::retired)) {
      live->idle_deadline.reset();
    }
    // A closed entry idle past its deadline has its master retired, under
    // a proof that the slot is not active.
    if (live->idle_deadline && now >= *live->idle_deadline && live->phase != LivePhase::acquiring) {
      // Cleared before the attempt, so one expiry leads to one attempt here and a refused proof
      // does not leave a past deadline for deadline() to report.
      live->idle_deadline.reset();
      const cfg::Entry* entry = registry_.entry(slot);
      // Without a registry entry there is no slot to prove inactive, so the live entry and its
      // owner are dropped with no retirement.
      if (!entry) {
        live->work.reset();
        live.reset();
        continue;
      }
      auto proof = idleProof(slot, *entry);
      if (!proof) continue;
      if (auto r = retireLive(slot, *live, *proof, false); !r) {
        log.warn("home source slot={} state=retirement-failed cause={}", i, errorName(r.error()));
      }
      continue;
    }
    // A retired master whose slot is active again or free is forgotten.
    if (live->phase == LivePhase::retired) {
      const cfg::Entry* entry = registry_.entry(slot);
      if (!entry || entry->lifecycle == cfg::Lifecycle::active) {
        live->work.reset();
        live.reset();
      }
    }
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto& e = entries_[i];
    if (!e) continue;
    if (e->state == Restoring::retiring) {
      finish(*e);
      if (e->state == Restoring::failed) {
        log.warn("home source slot={} state=retirement-failed cause={}", i, errorName(*e->failure));
      }
    }
    // A running retirement is kept whatever the registry says, because its thread still uses the
    // Work.
    if (e->state == Restoring::retiring) continue;
    const cfg::Entry* entry = registry_.entry(static_cast<Slot>(i));
    // Once the slot is active or free the entry goes, which clears the EnrollmentSuspended check
    // in registerContext. For a slot that is still suspended it stays, so retire and forget can
    // use its permit.
    if (!entry || entry->lifecycle == cfg::Lifecycle::active) e.reset();
  }
}

// Like inspectionOf, this reports a finished but uncollected retirement by its result and leaves
// the joining to finish.
std::optional<Restoring> Table::snapshot(Slot slot) const {
  if (slot >= entries_.size() || !entries_[slot]) return std::nullopt;
  const Entry& e = *entries_[slot];
  if (e.state == Restoring::retiring && e.work && e.work->finished()) {
    return e.work->result ? Restoring::retired : Restoring::failed;
  }
  return e.state;
}

}  // namespace kel::home_agent_custody

#if defined(KEL_TEST_SEAMS)
namespace kel::home_agent_custody {
// Replaces only the clock behind idle deadlines and poll. Admission, acquisition and retirement
// deadlines come from the system wall clock and do not follow it.
void Table::setClock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }
}  // namespace kel::home_agent_custody
#endif
