/*
 * Takes program status requests from connections, proves updates against the live surface, writes
 * accepted tables to disk and sends receipts. Five threads share the tickets, the entries and the
 * single work_ slot under mu_. A connection calls reserve, then activate; the validator fills in
 * the ticket's proof, the controller admits it to an owner and picks work from the scheduler, and
 * the writer carries that out with the lock released. Workers sleep on changed_ and the controller
 * in poll, so a change that concerns both needs a broadcast and a wake.
 */
#include "program/program_status_broker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

#include "base/errno_error.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "program/program_status_probe.h"
#include "state/lifecycle_journal.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::program_status_broker {
namespace {

constexpr auto log = log::scoped("program_status_broker");
namespace store = program_status_store;
namespace batch = program_status_batch;
using program_status::Snapshot;

constexpr std::int64_t kJournalMs = 100;
constexpr std::int64_t kPollPauseMs = 10;
constexpr std::int64_t kReconcileMs = 250;
constexpr std::size_t kDrainReads = 64;
constexpr std::size_t kStackBytes = 16u << 20;
constexpr std::size_t kGuardBytes = 4096;

// Sixteen random bytes become 32 digits. The result names this broker instance in receipts, owner
// identities and probes.
std::string randomHex() {
  std::array<std::uint8_t, 16> b{};
  io_ctx::randomBytes(b.data(), b.size());
  return hex::lower(b.data(), b.size());
}

// Clamps below zero first: a wait of -5 ms would otherwise turn into a huge unsigned number. 250
// ms gives 250,000,000.
std::uint64_t ns(std::int64_t ms) { return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) * 1'000'000; }

std::string escapedKey(std::string_view key) { return text_sanitize::escapeControlsForLog(key); }

}  // namespace

// ---- life -----------------------------------------------------------------------

Broker::Broker(Config config) : config_(std::move(config)), instance_(randomHex()), dod_(home_dirs::kDod.at(config_.home)) {}

Result<std::unique_ptr<Broker>> Broker::create(Config config) {
  if (config.pool_size > kPoolMax) return fail(Error::ProgramReadyCapacity);
  std::unique_ptr<Broker> b(new Broker(std::move(config)));
  b->entries_.resize(kOwnersMax);
  // The first kRegularSlots tickets take updates; the pool behind them takes requests without an
  // update and replies moved out of the way. The poll arrays have one place more, for the wake
  // pipe.
  const std::size_t tickets = b->config_.pool_size + kRegularSlots;
  b->tickets_.resize(tickets);
  b->polls_.resize(tickets + 1);
  b->poll_keys_.resize(tickets + 1);
  b->disk_.emplace(KEL_TRY(store::Disk::init(b->config_.home, b->instance_, b->config_.ops)));
  int fds[2];
  // Both ends are non-blocking: wake must not stall on a full pipe, and drainWake relies on EAGAIN
  // to learn that the pipe is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  b->wake_fds_ = {fds[0], fds[1]};
  return b;
}

Broker::~Broker() {
  // The threads read and write the pipe, so its ends may be closed only after the joins.
  stopThreads();
  for (int fd : wake_fds_)
    if (fd >= 0) ::close(fd);
}

void Broker::setWakeSink(WakeSink sink) {
  std::lock_guard lock(mu_);
  config_.wake = std::move(sink);
}

Result<void> Broker::spawn(int index, void* (*main)(void*)) {
  // A configured refuse_thread makes the start of that index fail, which takes start down its
  // unwinding path.
  if (config_.refuse_thread && *config_.refuse_thread == index) return fail(Error::SystemResources);
  threads_[static_cast<std::size_t>(index)] = KEL_TRY(thread_start::start(kStackBytes, kGuardBytes, main, this));
  // Named for whoever reads the daemon's threads (an idle daemon's wakes).
  static constexpr const char* kNames[] = {"kel prog write", "kel prog check", "kel prog watch", "kel prog fresh",
                                           "kel prog ctl"};
  ::pthread_setname_np(*threads_[static_cast<std::size_t>(index)], kNames[index]);
  return {};
}

Result<void> Broker::start() {
  using Main = void* (*)(void*);
  // The position is the thread's index. It has to agree with the names in spawn and with the join
  // order in stopThreads, where 0 is the writer and 4 the controller.
  const std::array<Main, 5> mains = {
      [](void* a) -> void* { static_cast<Broker*>(a)->writerMain(); return nullptr; },
      [](void* a) -> void* { static_cast<Broker*>(a)->validatorMain(); return nullptr; },
      [](void* a) -> void* { static_cast<Broker*>(a)->observerMain(); return nullptr; },
      [](void* a) -> void* { static_cast<Broker*>(a)->refresherMain(); return nullptr; },
      [](void* a) -> void* { static_cast<Broker*>(a)->controllerMain(); return nullptr; },
  };
  for (int i = 0; i < 5; ++i) {
    if (auto r = spawn(i, mains[static_cast<std::size_t>(i)]); !r) {
      // Joins the threads already running; stopThreads skips an index that never started.
      stopThreads();
      return r;
    }
  }
  return {};
}

void Broker::stopThreads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.broadcast();
  wake();
  // The controller is joined last because the writer depends on it: a prepared or unknown result
  // only moves on to publish, discard or reconcile when the controller handles it. Joining the
  // controller first could leave the writer waiting for that step.
  for (std::size_t i : {1u, 2u, 3u, 0u}) {
    if (!threads_[i]) continue;
    pthread_join(*threads_[i], nullptr);
    threads_[i].reset();
  }
  wake();
  if (threads_[4]) {
    pthread_join(*threads_[4], nullptr);
    threads_[4].reset();
  }
  // Closes the connections of tickets nobody answered, for instance when the controller never ran
  // because a thread failed to start.
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < tickets_.size(); ++i)
    if (tickets_[i].phase != TicketPhase::free) closeTicket(i);
}

// ---- small helpers --------------------------------------------------------------

Result<std::uint64_t> Broker::nextGeneration() {
  // Fails instead of wrapping round. Owners and tickets draw from the same counter, and announce
  // compares generations to tell the older ticket from the newer, so a repeated or smaller value
  // would break both identity and order.
  if (generation_ == std::numeric_limits<std::uint64_t>::max()) return fail(Error::ProgramGenerationExhausted);
  return ++generation_;
}

Broker::Entry* Broker::find(std::string_view key) {
  for (Entry& e : entries_)
    if (e.phase != EntryPhase::free && e.owner->key() == key) return &e;
  return nullptr;
}

Verdict Broker::verdictOf(std::string_view key) const {
  // Without a configured callback no key counts as materialized, so updates are refused and read
  // hands out no table.
  return config_.verdict ? config_.verdict(key) : Verdict::indeterminate;
}

void Broker::wake() {
  // The event is set as well as the pipe because after a failed poll the controller pauses on the
  // event instead.
  controller_wake_.set();
  if (wake_fds_[1] < 0) return;
  const char w = 'w';
  for (;;) {
    if (::write(wake_fds_[1], &w, 1) == 1) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // one byte waiting is enough
    log.warn("program mailbox wake failed err={}", errorName(errno_error::fromErrno(errno_error::Family::write, errno)));
    return;
  }
}

// ---- owners ---------------------------------------------------------------------

Result<Broker::Entry*> Broker::newEntry(std::string_view key, const Snapshot& snapshot, bool active) {
  Entry* slot = nullptr;
  for (Entry& e : entries_)
    if (e.phase == EntryPhase::free) {
      slot = &e;
      break;
    }
  if (!slot) return fail(Error::ProgramOwnerCapacity);
  if (key.size() > program_status_wire::kKeyMax) return fail(Error::ProgramTextTooLong);
  const std::uint64_t g = KEL_TRY(nextGeneration());
  auto owner = std::make_unique<store::Owner>(store::Identity{g, instance_, std::string(key)}, snapshot);
  // The scheduler keeps this raw pointer. Moving the unique_ptr into the slot below does not
  // change the address, and if attach refuses, the slot is still free and the owner is destroyed
  // on return.
  KEL_TRY_VOID(scheduler_.attach(owner.get()));
  *slot = Entry{};
  slot->owner = std::move(owner);
  slot->phase = active ? EntryPhase::active : EntryPhase::unverified;
  slot->wake_state = program_status::WakeState::init(snapshot);
  return slot;
}

// Destroys the owner, whose raw pointer the scheduler holds, so call this only after the scheduler
// has released it.
void Broker::freeEntry(Entry& e) {
  e = Entry{};
  ++capacity_epoch_;
  changed_.broadcast();
}

// Only leaves marks and needs the lock held. The entry is retired by the controller in its next
// turn, while the flag on a ticket makes its receipt say retired even if the entry is gone by
// then.
void Broker::retirementHint(std::string_view key) {
  if (Entry* e = find(key)) e->retire_requested = true;
  for (Ticket& t : tickets_)
    if (t.phase >= TicketPhase::reserved && t.request.key == key) t.retired = true;
}

void Broker::retire(Entry& e) {
  if (e.phase == EntryPhase::retiring) return;
  e.phase = EntryPhase::retiring;
  e.retire_requested = true;
  e.owner->retire();
  // A retired owner gets a ticket like a dirty one; the scheduler later hands it out as a removal.
  // Unless it is active or waiting in a round, this call is what queues that removal.
  scheduler_.refresh(e.owner.get());
}

void Broker::observeRetirement(std::string_view key) {
  {
    std::lock_guard lock(mu_);
    retirementHint(key);
  }
  wake();
}

// ---- marks and reads ------------------------------------------------------------

store::Mark Broker::markLocked(std::string_view key, std::string_view instance, std::uint64_t seq) {
  // Retirement is tested first so that a surface on its way out is reported as retired whatever
  // its verdict. An unverified entry or a verdict other than materialized gives an empty mark,
  // which claims nothing about the sequence.
  Entry* e = find(key);
  if (!e) return {};
  if (e->retire_requested || e->phase == EntryPhase::retiring) return store::Mark{0, 0, 0, store::ReceiptStatus::retired};
  if (e->phase == EntryPhase::unverified) return {};
  if (verdictOf(key) != Verdict::materialized) return {};
  return e->owner->mark(instance, seq);
}

store::Mark Broker::mark(std::string_view key, std::string_view instance, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  return markLocked(key, instance, seq);
}

std::string Broker::refusal(const program_status_wire::Scope& scope, Error cause) {
  // Marks only for what names a surface, an instance and a sequence.
  store::Mark m;
  if (scope.key && scope.instance && scope.seq && *scope.seq >= 1) m = mark(*scope.key, *scope.instance, *scope.seq);
  auto r = program_status_wire::receipt(instance_, m, cause);
  // If no receipt can be built from this mark, the cause is still reported, with an empty mark.
  return r ? *r : *program_status_wire::receipt(instance_, store::Mark{}, cause);
}

Read Broker::read(std::string_view key) {
  std::lock_guard lock(mu_);
  if (stopping_) return Read{};
  if (Entry* e = find(key)) {
    if (e->phase == EntryPhase::retiring || e->retire_requested) return Read{Read::Kind::absent, {}};
    // A table is handed out only when the entry is active, the surface is materialized and the
    // baseline is confirmed. Sequence 0 or a table without records then means absent. If one of
    // the three conditions fails, the default Read says neither available nor absent.
    if (e->phase == EntryPhase::active && verdictOf(key) == Verdict::materialized && e->owner->baselineConfirmed()) {
      const Snapshot& a = e->owner->applied();
      if (a.seq != 0 && !a.records.empty()) return Read{Read::Kind::available, a};
      return Read{Read::Kind::absent, {}};
    }
    return Read{};
  }
  // Without an entry, absence is claimed only on evidence: a retired verdict or a baseline already
  // known to be absent.
  if (verdictOf(key) == Verdict::retired || baselineState(store::filename(key)) == BaselineState::absent)
    return Read{Read::Kind::absent, {}};
  return Read{};
}

std::optional<std::int64_t> Broker::activity(std::string_view key, std::string_view instance) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  Entry* e = find(key);
  // Only the authority on a surface samples it: an active owner of a shell
  // the roster calls materialized, whose durable table is the one read.
  if (!e || e->phase != EntryPhase::active || e->retire_requested || verdictOf(key) != Verdict::materialized)
    return std::nullopt;
  if (e->owner->applied().records.empty() || e->owner->durable().instance != instance) return std::nullopt;
  // The request is left behind even when the answer below is empty. A caller that finds the sample
  // older than kActivityStaleMs therefore gets nothing now and can ask again once a newer sample
  // is in.
  e->activity_requested = true;
  changed_.broadcast();
  if (posix_compat::monotonicMs() - e->sampled_ms >= kActivityStaleMs) return std::nullopt;
  return e->last_output_ms;
}

#if defined(KEL_TEST_SEAMS)
std::size_t Broker::ownerCount() {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase != EntryPhase::free; }));
}
#endif

// ---- intake ---------------------------------------------------------------------

Result<Reservation> Broker::reserve(int fd, const program_status_wire::Request& r, std::int64_t header_ms,
                                    std::optional<pid_t> publisher, std::uint8_t method) {
  // The controller thread sends the replies, so one slow peer must not be able to block it. On an
  // error fd is not closed here; it belongs to the ticket only after this call succeeds.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  std::lock_guard lock(mu_);
  if (stopping_) return fail(Error::ProgramBrokerStopping);
  if (r.reply_deadline_ms > header_ms + kDeadlineMaxMs) return fail(Error::InvalidProgramDeadline);
  auto sameKey = [&](const Ticket& t) { return t.request.key == r.key; };
  // Updates search from slot 0, other requests from the pool. An update whose key still has a
  // reply going out from a regular slot is sent to the pool as well, where controlTurn answers it
  // with ProgramReplyCapacity. The same happens when the regular slots are full and the scan runs
  // on into the pool.
  std::size_t from = 0;
  for (std::size_t i = 0; i < kRegularSlots && i < tickets_.size(); ++i)
    if (tickets_[i].phase == TicketPhase::sending && sameKey(tickets_[i])) from = kRegularSlots;
  if (!r.update) from = kRegularSlots;
  std::optional<std::size_t> slot;
  for (std::size_t i = from; i < tickets_.size(); ++i)
    if (tickets_[i].phase == TicketPhase::free) {
      slot = i;
      break;
    }
  if (!slot) return fail(Error::ProgramReplyCapacity);
  const std::uint64_t g = KEL_TRY(nextGeneration());
  // An update that finds another ticket of its key in a regular slot also holds a pool slot, the
  // credit, so that announce has a place for the displaced reply. Taking it now makes a shortage
  // fail here, before the ticket is accepted.
  std::optional<std::size_t> credit;
  if (*slot < kRegularSlots) {
    bool pending_key = false;
    for (std::size_t i = 0; i < kRegularSlots; ++i)
      if (i != *slot && tickets_[i].phase != TicketPhase::free && tickets_[i].phase != TicketPhase::credit &&
          sameKey(tickets_[i]))
        pending_key = true;
    if (pending_key) {
      for (std::size_t i = kRegularSlots; i < tickets_.size(); ++i)
        if (tickets_[i].phase == TicketPhase::free) {
          credit = i;
          break;
        }
      if (!credit) return fail(Error::ProgramReplyCapacity);
      tickets_[*credit] = Ticket{};
      tickets_[*credit].phase = TicketPhase::credit;
    }
  }
  Ticket& t = tickets_[*slot];
  t = Ticket{};
  t.phase = TicketPhase::reserved;
  t.fd = fd;
  t.method = method;
  t.request = r;
  t.generation = g;
  t.received_ms = posix_compat::monotonicMs();
  // At fallback_ms the ticket is answered with whatever status has been reached by then. The
  // margin puts that moment ahead of the peer's reply deadline, which leaves time for sending.
  t.fallback_ms = std::min(header_ms + kFallbackMs, r.reply_deadline_ms - kFallbackMarginMs);
  t.send_ms = std::min(header_ms + kSendMs, r.reply_deadline_ms);
  t.replacement_ready = credit;
  t.publisher = publisher;
  return Reservation(this, *slot, g);
}

void Reservation::activate() { broker_->activate(index_, generation_); }

void Broker::activate(std::size_t index, std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    Ticket& t = tickets_[index];
    // The slot may have been closed and given to another request since reserve; the generation
    // tells the two apart. Until this call succeeds, controlTurn leaves the ticket alone.
    if (t.phase != TicketPhase::reserved || t.generation != generation) return;
    t.phase = TicketPhase::validating;
    t.validation_pending = t.request.update.has_value();
  }
  changed_.broadcast();
  wake();
}

// ---- answering ------------------------------------------------------------------

void Broker::choose(std::size_t index, std::optional<Error> cause) {
  // The mark is read at this moment, so the receipt tells how far the sequence has come, also when
  // a cause is given. The ticket must not be answered twice: the frame is overwritten and offset
  // starts again at 0.
  Ticket& t = tickets_[index];
  const store::Mark m = t.retired ? store::Mark{0, 0, 0, store::ReceiptStatus::retired}
                                  : markLocked(t.request.key, t.request.instance, t.request.seq);
  auto text = program_status_wire::receipt(instance_, m, cause);
  const std::string json = text ? *text : *program_status_wire::receipt(instance_, store::Mark{}, cause);
  // The length is big-endian and counts the method byte plus the JSON, not its own four bytes. A
  // JSON text of 300 bytes gives 301, sent as 0, 0, 1, 45, and a frame_len of 305.
  const std::uint32_t len = static_cast<std::uint32_t>(json.size() + 1);
  t.frame[0] = static_cast<char>(len >> 24);
  t.frame[1] = static_cast<char>(len >> 16);
  t.frame[2] = static_cast<char>(len >> 8);
  t.frame[3] = static_cast<char>(len);
  t.frame[4] = static_cast<char>(t.method);
  std::copy(json.begin(), json.end(), t.frame.begin() + 5);
  t.frame_len = 5 + json.size();
  t.offset = 0;
  t.validation_pending = false;
  t.phase = TicketPhase::sending;
}

void Broker::releaseCredit(std::size_t index) {
  Ticket& t = tickets_[index];
  if (!t.replacement_ready) return;
  Ticket& c = tickets_[*t.replacement_ready];
  // The slot may hold a moved reply by now, so it is cleared only while it is still a credit.
  if (c.phase == TicketPhase::credit) c = Ticket{};
  t.replacement_ready.reset();
}

// Resetting the source without closing its descriptor leaves one ticket responsible for fd. The
// credit link is dropped because it may name the very slot the ticket now sits in.
void Broker::moveTicket(std::size_t from, std::size_t to) {
  tickets_[to] = std::move(tickets_[from]);
  tickets_[to].replacement_ready.reset();
  tickets_[from] = Ticket{};
}

// Moves an answered ticket into its credit slot, which frees the regular slot for the next update
// while the reply is still going out. Without a credit it stays where it is.
void Broker::moveReady(std::size_t index) {
  const std::optional<std::size_t> to = tickets_[index].replacement_ready;
  if (!to || tickets_[*to].phase != TicketPhase::credit) return;
  moveTicket(index, *to);
}

void Broker::closeTicket(std::size_t index) {
  releaseCredit(index);
  Ticket& t = tickets_[index];
  if (t.phase != TicketPhase::credit && t.fd >= 0) ::close(t.fd);
  t = Ticket{};
}

void Broker::sendTicket(std::size_t index, std::int64_t now) {
  Ticket& t = tickets_[index];
  // Past send_ms the rest of the reply is given up, even if part of the frame has already gone
  // out.
  if (now >= t.send_ms) {
    closeTicket(index);
    return;
  }
  for (;;) {
    const ssize_t n = ::send(t.fd, t.frame.data() + t.offset, t.frame_len - t.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // The socket is full. offset keeps the progress, the phase stays sending, and the controller
    // calls again when poll reports room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      closeTicket(index);
      return;
    }
    t.offset += static_cast<std::size_t>(n);
    if (t.offset >= t.frame_len) {
      closeTicket(index);
      return;
    }
  }
}

// Settles the order between updates of one key before this one is validated; it runs once per
// ticket, guarded by announced. Older tickets that are validating or waiting are answered now, so
// the newest update is the one that goes on.
void Broker::announce(std::size_t index) {
  Ticket& t = tickets_[index];
  t.announced = true;
  // admit compares this generation with the entry it finds later, so a proof made for one owner is
  // not applied to its successor.
  if (Entry* e = find(t.request.key)) t.entry_generation = e->owner->identity().generation;
  for (std::size_t j = 0; j < kRegularSlots && j < tickets_.size(); ++j) {
    if (j == index) continue;
    Ticket& o = tickets_[j];
    if (o.generation >= t.generation || o.phase < TicketPhase::reserved || o.request.key != t.request.key) continue;
    if (o.phase == TicketPhase::reserved || o.phase == TicketPhase::sending) {
      // The older reply still has to go out: this one cannot wait behind it.
      choose(index, Error::ProgramReplyCapacity);
      moveReady(index);
      return;
    }
    // An older ticket still in validation never reached an owner and is told so. One that is
    // waiting was already received, so it gets its current mark without a cause.
    const bool superseded = o.phase == TicketPhase::validating && o.request.update.has_value();
    releaseCredit(j);
    choose(j, superseded ? std::optional<Error>(Error::ProgramValidationSuperseded) : std::nullopt);
    // Say the older update waits in slot 0 and this one sits in slot 1 with a credit. The older
    // reply moves to the credit slot and slot 0 is free again. The link is cleared first, so the
    // final releaseCredit cannot touch the moved reply.
    if (t.replacement_ready && tickets_[*t.replacement_ready].phase == TicketPhase::credit) {
      const std::size_t to = *t.replacement_ready;
      t.replacement_ready.reset();
      moveTicket(j, to);
    }
  }
  releaseCredit(index);
}

// Turns a finished proof into a received update. The order of the tests decides which cause the
// peer sees: a changed entry first, then retirement, then the proof's own failure, then the
// instance and the verdict.
void Broker::admit(std::size_t index, std::int64_t now) {
  Ticket& t = tickets_[index];
  const Validation v = std::move(*t.validation);
  t.validation.reset();
  const std::string& key = t.request.key;
  auto refuse = [&](Error e) { choose(index, e); };
  Entry* e = find(key);
  const std::uint64_t g = e ? e->owner->identity().generation : 0;
  // Zero stands for no entry. An entry created, replaced or freed since announce makes the proof
  // out of date.
  if (g != t.entry_generation) return refuse(Error::ProgramValidationSuperseded);
  if (t.retired || v.retired) {
    if (e) retire(*e);
    return refuse(Error::ProgramBackingRetired);
  }
  if (v.cause) return refuse(*v.cause);
  const std::string live = v.instance.value_or(std::string());
  if (e) {
    if (e->owner->durable().instance != live) {
      // The shell was started again: the old status is over.
      retire(*e);
      return refuse(Error::ProgramInstanceMismatch);
    }
    // A retiring entry still holds its key until the removal is on disk. Only after freeEntry can
    // a later update create a new owner for it.
    if (e->retire_requested || e->phase == EntryPhase::retiring) return refuse(Error::ProgramBackingRetired);
  }
  if (live != t.request.instance) return refuse(Error::ProgramInstanceMismatch);
  if (verdictOf(key) != Verdict::materialized) return refuse(Error::ProgramBackingUnverified);
  if (!e) {
    const BaselineState state = baselineState(store::filename(key));
    // Before an owner is created, the broker has to know what is on disk for this key. While that
    // is open, or an earlier table is retained, the update is refused instead of replacing it.
    switch (state) {
      case BaselineState::pending:
      case BaselineState::checking:
      case BaselineState::deferred:
      case BaselineState::retained: return refuse(Error::ProgramBaselineUnavailable);
      case BaselineState::absent:
        // Nothing held and nothing reported: nothing to keep.
        if (t.request.update->records.empty()) return choose(index, std::nullopt);
        break;
      case BaselineState::blocked: break;
    }
    Snapshot empty;
    empty.seq = 0;
    empty.instance = live;
    auto created = newEntry(key, empty, true);
    if (!created) return refuse(created.error());
    e = *created;
    // Only a baseline known to be absent is confirmed at once. After a blocked one the owner
    // starts unconfirmed, and read returns no table until that changes.
    e->owner->setBaselineConfirmed(state == BaselineState::absent);
  }
  // An admitted update also turns an unverified entry into an active one, since its surface has
  // just answered the probe.
  e->phase = EntryPhase::active;
  if (auto r = e->owner->receive(*t.request.update, t.received_ms); !r) return refuse(r.error());
  scheduler_.refresh(e->owner.get());
  (void)now;
  t.phase = TicketPhase::waiting;
}

// ---- controller -----------------------------------------------------------------

void Broker::controlTurn(std::int64_t now) {
  // Retirement comes first so that the steps below already see it: admissions are refused and
  // marks say retired. retire ignores an entry that is already retiring.
  for (Entry& e : entries_)
    if (e.phase != EntryPhase::free && (e.retire_requested || verdictOf(e.owner->key()) == Verdict::retired)) retire(e);
  for (std::size_t i = 0; i < tickets_.size(); ++i) {
    Ticket& t = tickets_[i];
    if (t.phase == TicketPhase::validating || t.phase == TicketPhase::waiting) {
      // Expiry is tested before admission, so a proof that arrives too late is not used. A waiting
      // ticket is answered without a cause, as its update was received and its mark says how far
      // it got. While stopping, both kinds are answered at once.
      if (now >= t.fallback_ms || stopping_) {
        const bool validating = t.phase == TicketPhase::validating;
        choose(i, validating ? std::optional<Error>(Error::ProgramValidationExpired) : std::nullopt);
        moveReady(i);
      }
    } else if (t.phase == TicketPhase::sending && now >= t.send_ms) {
      closeTicket(i);
    }
  }
  for (std::size_t i = 0; i < tickets_.size(); ++i) {
    if (tickets_[i].phase != TicketPhase::validating) continue;
    // A pool slot never goes through validation. A request without an update gets its mark at
    // once, and an update that ended up here is refused for lack of room.
    if (i >= kRegularSlots) {
      const bool update = tickets_[i].request.update.has_value();
      choose(i, update ? std::optional<Error>(Error::ProgramReplyCapacity) : std::nullopt);
      continue;
    }
    if (!tickets_[i].announced) announce(i);
    Ticket& t = tickets_[i];
    if (t.phase != TicketPhase::validating) continue;
    if (!t.request.update) choose(i, std::nullopt);
    else if (t.validation) admit(i, now);
  }
  // Finished work is booked before the waiting tickets are looked at, so a commit is answered in
  // the same turn that learns of it.
  completeWork(now);
  for (std::size_t i = 0; i < tickets_.size(); ++i) {
    Ticket& t = tickets_[i];
    if (t.phase != TicketPhase::waiting) continue;
    const store::ReceiptStatus s = markLocked(t.request.key, t.request.instance, t.request.seq).status;
    if (s == store::ReceiptStatus::committed || s == store::ReceiptStatus::applied || s == store::ReceiptStatus::retired)
      choose(i, std::nullopt);
  }
  // There is one work slot, so a new job is picked only when it is idle. While stopping none is
  // picked, which lets the writer run dry.
  if (!stopping_ && work_.tag == WorkTag::idle) selectWork(now);
}

bool Broker::noReplies() const {
  return std::all_of(tickets_.begin(), tickets_.end(), [](const Ticket& t) { return t.phase == TicketPhase::free; });
}

// Nothing for any thread to do until something arrives: no owner, no
// ticket, no checkpoint work, no wake to hand on. Everything that ends a
// quiet spell (a reservation, an entry, a stop) wakes the controller and
// broadcasts `changed` itself, so a quiet controller need not poll and its
// turns need not wake the other threads.
bool Broker::quietLocked() const {
  return !stopping_ && noReplies() && work_.tag == WorkTag::idle && wakes_.empty() &&
         std::all_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase == EntryPhase::free; });
}

// Returns a delay, not a point in time. With now at 5000 and a fallback at 4990 the difference is
// -10, which becomes 0 and makes poll return at once.
std::int64_t Broker::nextDeadline(std::int64_t now) const {
  std::int64_t at = now + kPollMaxMs;
  for (const Ticket& t : tickets_) {
    if (t.phase == TicketPhase::validating || t.phase == TicketPhase::waiting) at = std::min(at, t.fallback_ms);
    else if (t.phase == TicketPhase::sending) at = std::min(at, t.send_ms);
  }
  // While a job is running the scheduler's due times do not matter, because finishWork wakes the
  // controller when the job ends.
  if (!stopping_ && work_.tag == WorkTag::idle)
    if (auto d = scheduler_.nextDue(now)) at = std::min(at, *d);
  return std::clamp<std::int64_t>(at - now, 0, kPollMaxMs);
}

void Broker::drainWake() {
  std::array<char, 4096> buf{};
  // At most 64 reads of 4096 bytes, 262,144 in all, so steady waking cannot keep the controller
  // from its turn. Interrupted reads are not counted, and bytes left over make the next poll
  // return at once.
  for (std::size_t i = 0; i < kDrainReads;) {
    const ssize_t n = ::read(wake_fds_[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      log.warn("program mailbox drain failed err={}", errorName(errno_error::fromErrno(errno_error::Family::read, errno)));
      return;
    }
    if (n == 0) return;
    ++i;
  }
}

void Broker::controllerMain() {
  std::vector<std::pair<std::string, Snapshot>> wakes;
  WakeSink sink;
  for (;;) {
    // Both wake signals are cleared before the state is looked at. A wake that comes later leaves
    // a byte in the pipe and ends the poll below; clearing after controlTurn could swallow one for
    // a change that turn had not seen.
    controller_wake_.reset();
    drainWake();
    std::size_t n = 0;
    bool done = false;
    bool quiet = false;
    std::int64_t timeout = 0;
    {
      std::lock_guard lock(mu_);
      const std::int64_t now = posix_compat::monotonicMs();
      controlTurn(now);
      done = stopping_ && work_.tag == WorkTag::idle && noReplies();
      // Place 0 is the wake pipe and has no key. The places after it map back to ticket indexes
      // through poll_keys_, since the lock is released during poll.
      polls_[0] = pollfd{wake_fds_[0], POLLIN, 0};
      poll_keys_[0].reset();
      n = 1;
      for (std::size_t i = 0; i < tickets_.size(); ++i)
        if (tickets_[i].phase == TicketPhase::sending) {
          polls_[n] = pollfd{tickets_[i].fd, POLLOUT, 0};
          poll_keys_[n] = i;
          ++n;
        }
      timeout = nextDeadline(now);
      quiet = quietLocked();
      // A negative timeout makes poll wait without limit. In a quiet state no ticket is sending,
      // so the wake pipe is the only descriptor in the set.
      if (quiet) timeout = -1;
      // Wakes and sink are taken under the lock and used after it is released, so the sink may
      // call back into the broker without a deadlock on mu_.
      wakes.swap(wakes_);
      sink = config_.wake;
    }
    if (!quiet) changed_.broadcast();
    for (const auto& [key, snapshot] : wakes)
      if (sink) sink(key, snapshot);
    wakes.clear();
    if (done) return;
    int rc = 0;
    for (;;) {
      rc = ::poll(polls_.data(), n, static_cast<int>(timeout));
      // On Linux poll gives EINVAL when the set is larger than the limit on open descriptors. The
      // wake pipe at place 0 is never dropped, as n stays at least 1.
      if (rc < 0 && errno == EINVAL && n > 1) {
        // Drop the last connection added and try again.
        std::lock_guard lock(mu_);
        const std::size_t i = *poll_keys_[n - 1];
        if (tickets_[i].phase == TicketPhase::sending && tickets_[i].fd == polls_[n - 1].fd) closeTicket(i);
        --n;
        continue;
      }
      break;
    }
    if (rc < 0) {
      // An interrupted poll just starts another turn. Any other error pauses for up to 10 ms, so a
      // lasting failure does not spin the thread.
      if (errno != EINTR) {
        log.warn("program reply poll failed err={}", errorName(errno_error::fromErrno(errno_error::Family::read, errno)));
        (void)controller_wake_.timedWait(ns(kPollPauseMs));
      }
      continue;
    }
    std::lock_guard lock(mu_);
    const std::int64_t now = posix_compat::monotonicMs();
    for (std::size_t k = 1; k < n; ++k) {
      if (polls_[k].revents == 0) continue;
      const std::size_t i = *poll_keys_[k];
      // The lock was free during poll, so the slot may have changed hands; phase and descriptor
      // must still match what was polled. POLLOUT is tried before the error bits, and send itself
      // then reports a broken connection.
      if (tickets_[i].phase != TicketPhase::sending || tickets_[i].fd != polls_[k].fd) continue;
      if (polls_[k].revents & POLLOUT) sendTicket(i, now);
      else if (polls_[k].revents & (POLLERR | POLLHUP | POLLNVAL)) closeTicket(i);
    }
  }
}

// ---- validator ------------------------------------------------------------------

Broker::Validation Broker::validate(std::string_view key, std::int64_t until_ms, bool check_publisher,
                                    std::optional<pid_t> publisher) {
  Validation v;
  {
    std::lock_guard lock(mu_);
    // With no entry and the baseline still being worked out, admit would refuse the update anyway,
    // so the probe is not spent on it.
    if (!find(key)) {
      const BaselineState s = baselineState(store::filename(key));
      if (s == BaselineState::pending || s == BaselineState::checking || s == BaselineState::deferred) {
        v.cause = Error::ProgramBaselineUnavailable;
        return v;
      }
    }
  }
  const Verdict verdict = verdictOf(key);
  if (verdict == Verdict::retired) {
    v.retired = true;
    return v;
  }
  if (verdict != Verdict::materialized) {
    v.cause = Error::ProgramBackingUnverified;
    return v;
  }
  auto path = session_liveness::backingSocketPath(config_.home, key);
  if (!path) {
    v.cause = path.error();
    return v;
  }
  const std::int64_t now = posix_compat::monotonicMs();
  if (now >= until_ms) {
    v.cause = Error::ProgramValidationExpired;
    return v;
  }
  program_status_probe::Nonce nonce{};
  io_ctx::randomBytes(nonce.data(), nonce.size());
  // The probe gets the time left until the ticket's fallback, but no more than kProofMaxMs,
  // because one validator thread serves the tickets in turn.
  const std::int64_t budget = std::min(until_ms - now, kProofMaxMs);
  auto m = program_status_probe::probe(*path, key, instance_, nonce, ipc::Deadline::after(ns(budget)));
  if (!m) {
    v.cause = m.error();
    return v;
  }
  // Whoever can reach the daemon socket may name a live surface and its
  // instance: only the process that answers at the surface's socket may
  // publish for it.
  if (check_publisher && (!publisher || !m->answered_by || *m->answered_by != *publisher)) {
    v.cause = Error::ProgramBackingUnverified;
    return v;
  }
  const std::int64_t left = std::max<std::int64_t>(1, until_ms - posix_compat::monotonicMs());
  // The journal is read after the probe, so a death recorded while the surface was answering still
  // counts. The wait is at least 1 ms even when the probe used up the time.
  auto death = session_liveness::lookupJournaledDeathBy(dod_, key, io_ctx::MonotonicMs::now().plus(left));
  if (!death) {
    v.cause = death.error().error;
    return v;
  }
  if (*death) {
    v.retired = true;
    return v;
  }
  v.last_output_ms = m->last_output_ms;
  v.observed_ms = posix_compat::monotonicMs();
  v.instance = m->instance;
  return v;
}

void Broker::validatorMain() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < tickets_.size(); ++i) {
      const Ticket& t = tickets_[i];
      if (t.phase == TicketPhase::validating && t.announced && t.validation_pending) {
        pick = i;
        break;
      }
    }
    if (!pick) {
      // The scan and the wait happen under the same lock, so a ticket announced in between cannot
      // be missed.
      changed_.wait(mu_);
      continue;
    }
    Ticket& t = tickets_[*pick];
    // Clearing the flag before unlocking keeps the ticket from being picked twice. The fields
    // needed are copied, since the slot can be answered and reused during the probe.
    t.validation_pending = false;
    const std::uint64_t generation = t.generation;
    const std::int64_t deadline = t.fallback_ms;
    const std::string key = t.request.key;
    const std::optional<pid_t> publisher = t.publisher;
    lock.unlock();
    Validation v = validate(key, deadline, true, publisher);
    lock.lock();
    // The retirement counts for the key even if the ticket is gone. The proof itself is stored
    // only when the same generation is still validating; otherwise it is dropped.
    if (v.retired) retirementHint(key);
    Ticket& again = tickets_[*pick];
    if (again.phase == TicketPhase::validating && again.generation == generation) again.validation = std::move(v);
    lock.unlock();
    wake();
    lock.lock();
  }
}

// ---- writer ---------------------------------------------------------------------

void Broker::selectWork(std::int64_t now) {
  // Goes on until a job is set or nothing is due. When a round runs out, take closes it, and begin
  // may open the next one in the same pass if the gap has gone by.
  for (;;) {
    std::optional<batch::Member> m = scheduler_.take();
    if (!m) {
      if (!scheduler_.roundOpen() && scheduler_.begin(now)) continue;
      return;
    }
    store::Owner* owner = m->owner;
    if (m->operation == batch::Operation::remove) {
      work_ = Work{};
      work_.tag = WorkTag::remove;
      work_.member = *m;
      work_.key = owner->key();
      return;
    }
    Entry* e = find(owner->key());
    const bool authoritative = e && e->owner.get() == owner && e->phase == EntryPhase::active && !e->retire_requested &&
                               verdictOf(owner->key()) == Verdict::materialized;
    // An owner that may not be written now is put back. finish gives it a new ticket if it is
    // still dirty, and nextDue respects the retry time, so the controller is not called back for
    // it at once.
    if (!authoritative || owner->phase() != store::PhaseKind::idle || owner->gate() != store::GateKind::open) {
      owner->setRetryMs(now + store::kRetryMinMs);
      scheduler_.finish(*m, now, false);
      continue;
    }
    store::Preparation p = owner->prepare();
    work_ = Work{};
    work_.tag = WorkTag::prepare;
    work_.member = *m;
    work_.token = std::move(p.token);
    // The writer gets its own snapshot together with the token, so the owner can take further
    // updates while this one is being written.
    work_.snapshot = std::move(p.snapshot);
    return;
  }
}

// Books what the writer reported and sets the next step. A normal checkpoint passes through
// prepare, prepared, publish and done, with the controller between the two disk steps; tags for
// jobs still in the writer's hands fall through to the default.
void Broker::completeWork(std::int64_t now) {
  switch (work_.tag) {
    case WorkTag::prepared: {
      store::Owner* owner = work_.member.owner;
      Entry* e = find(owner->key());
      // The surface may have been retired while the temporary was written. This is looked at once
      // more before the owner is asked for a permit; if the owner turns the result down, the
      // temporary is discarded.
      if (e && e->owner.get() == owner && (e->retire_requested || verdictOf(owner->key()) == Verdict::retired))
        retire(*e);
      if (owner->prepared(store::Prepared{work_.token, work_.temporary})) {
        work_.permit = owner->permit();
        work_.tag = WorkTag::publish;
      } else {
        work_.tag = WorkTag::discard;
      }
      changed_.broadcast();
      return;
    }
    // The table was published but it is not certain that it will survive a crash. It counts as
    // neither committed nor failed, and reconcile goes on until the disk confirms it.
    case WorkTag::unknown:
      work_.member.owner->durabilityUnknown(work_.token);
      work_.member.owner->consumePermit();
      work_.tag = WorkTag::reconcile;
      changed_.broadcast();
      return;
    // Seen only while stopping, when the writer gave up on a reconcile. Going back to idle lets
    // the controller finish.
    case WorkTag::abandoned: work_ = Work{}; return;
    case WorkTag::done: break;
    default: return;
  }
  store::Owner* owner = work_.member.owner;
  const std::string key = owner->key();
  bool log_failure = work_.cause.has_value();
  switch (work_.outcome) {
    case Outcome::committed: {
      owner->consumePermit();
      const bool settled = owner->committed(*work_.done_token);
      // evaluate stands before the test for a sink, so the wake state follows the commits even
      // while no sink is set.
      if (Entry* e = find(key); e && settled && !owner->retired()) {
        // The sink is told once the lock is let go.
        if (e->wake_state.evaluate(owner->durable()) && config_.wake) wakes_.emplace_back(key, owner->durable());
      }
      // A remembered state such as absent no longer holds once a table for this key has been
      // committed.
      baselines_.erase(store::filename(key));
      break;
    }
    case Outcome::discarded: owner->discarded(*work_.done_token); break;
    case Outcome::failed:
      // failed has to come first in this expression: with log_failure first, a false value would
      // skip the call and the owner would not learn of the failure.
      if (work_.done_token) log_failure = owner->failed(*work_.done_token, now) && log_failure;
      break;
    case Outcome::removed:
      for (Entry& e : entries_)
        if (e.phase != EntryPhase::free && e.owner.get() == owner) {
          // Retried every 250 ms; said once per streak.
          if (log_failure && e.remove_failing) log_failure = false;
          e.remove_failing = work_.cause.has_value();
        }
      break;
  }
  if (log_failure)
    log.warn("program checkpoint failed key={} err={}", escapedKey(key), errorName(*work_.cause));
  // finish refuses an owner that still holds a writer token, so it has to follow the calls above
  // that report the outcome. Its result says whether the scheduler has let go of the pointer and
  // the entry may be freed.
  const bool released = scheduler_.finish(work_.member, now, !work_.cause);
  if (work_.outcome == Outcome::removed && !work_.cause && released) {
    // Remembering absence lets read answer without an entry and lets admit create a new owner for
    // the same key.
    rememberBaseline(store::filename(key), BaselineState::absent);
    for (Entry& e : entries_)
      if (e.phase != EntryPhase::free && e.owner.get() == owner) freeEntry(e);
  }
  work_ = Work{};
}

// Called by the writer without the lock. The controller needs the wake to handle the result.
void Broker::finishWork(Work result) {
  {
    std::lock_guard lock(mu_);
    work_ = std::move(result);
  }
  changed_.broadcast();
  wake();
}

Broker::Work Broker::perform(const Work& job) {
  // Works on a copy with no lock held. The copy keeps the member, token and temporary, which the
  // controller needs for the next step; each case then sets a tag other than done only if the job
  // is not over.
  Work out = job;
  out.tag = WorkTag::done;
  out.cause.reset();
  switch (job.tag) {
    case WorkTag::prepare: {
      out.done_token = job.token;
      auto tmp = disk_->prepare(job.token, job.snapshot);
      if (!tmp) {
        out.outcome = Outcome::failed;
        out.cause = tmp.error();
        return out;
      }
      out.tag = WorkTag::prepared;
      out.temporary = std::move(*tmp);
      return out;
    }
    case WorkTag::publish: {
      out.done_token = job.token;
      store::Permit permit = job.permit;
      auto r = disk_->publish(store::Prepared{job.token, job.temporary}, permit);
      // This error is kept apart from the others: reporting it as a failure would have the
      // checkpoint treated as not written although it may be in place.
      if (!r && r.error() == Error::StateDurabilityUnknown) {
        out.tag = WorkTag::unknown;
        return out;
      }
      out.outcome = r ? Outcome::committed : Outcome::failed;
      if (!r) out.cause = r.error();
      return out;
    }
    case WorkTag::discard:
      disk_->discard(store::Prepared{job.token, job.temporary});
      out.done_token = job.token;
      out.outcome = Outcome::discarded;
      return out;
    case WorkTag::remove: {
      out.done_token.reset();
      out.outcome = Outcome::removed;
      if (auto r = disk_->remove(job.key); !r) out.cause = r.error();
      return out;
    }
    case WorkTag::reconcile: {
      out.done_token = job.token;
      bool logged = false;
      for (;;) {
        auto r = disk_->reconcile();
        if (r) {
          out.outcome = Outcome::committed;
          return out;
        }
        if (!logged) {
          // Once per streak: the retries go on every 250 ms.
          log.warn("program checkpoint confirmation deferred key={} err={}", escapedKey(job.token.identity.surface_key),
                   errorName(r.error()));
          logged = true;
        }
        // stopping_ is read before the wait too, because the stop broadcast may have come while
        // reconcile ran without the lock. The lock is released at the end of each pass, and any
        // other broadcast just brings the next try sooner.
        std::lock_guard lock(mu_);
        if (stopping_) {
          out.tag = WorkTag::abandoned;
          return out;
        }
        (void)changed_.timedWait(mu_, ns(kReconcileMs));
        if (stopping_) {
          out.tag = WorkTag::abandoned;
          return out;
        }
      }
    }
    default: return out;
  }
}

void Broker::writerMain() {
  std::unique_lock lock(mu_);
  for (;;) {
    const WorkTag tag = work_.tag;
    const bool job = tag == WorkTag::prepare || tag == WorkTag::publish || tag == WorkTag::discard ||
                     tag == WorkTag::remove || tag == WorkTag::reconcile;
    if (!job) {
      // With a prepared or unknown result the writer stays even while stopping. The controller
      // will turn it into another job, and if nobody did that job, work_ would never become idle
      // and the controller would not end.
      if (stopping_ && (tag == WorkTag::idle || tag == WorkTag::done || tag == WorkTag::abandoned)) return;
      changed_.wait(mu_);
      continue;
    }
    // work_ keeps its job tag while the copy is carried out, so the controller neither completes
    // nor replaces it before finishWork.
    const Work copy = work_;
    lock.unlock();
    Work result = perform(copy);
    finishWork(std::move(result));
    lock.lock();
  }
}

// ---- observer -------------------------------------------------------------------

bool Broker::hasTrackedKeys() const {
  for (const Entry& e : entries_)
    if (e.phase != EntryPhase::free) return true;
  for (const Ticket& t : tickets_)
    if (t.phase >= TicketPhase::reserved) return true;
  return false;
}

void Broker::observeDeaths() {
  // The keys are copied so that the journal can be read without holding mu_. The set joins an
  // entry and its tickets into one lookup.
  std::set<std::string, std::less<>> keys;
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_)
      if (e.phase != EntryPhase::free) keys.insert(e.owner->key());
    for (const Ticket& t : tickets_)
      if (t.phase >= TicketPhase::reserved) keys.insert(t.request.key);
  }
  if (keys.empty()) return;
  if (dod_.size() >= session_state::kPathBuffer) {
    log.warn("program retirement directory unavailable err=NoSpaceLeft");
    return;
  }
  std::vector<std::string> dead;
  {
    // The lease lives only in this block and is given back before mu_ is taken again. Waiting for
    // it is limited to 100 ms; after a failure the next period tries again, and the warning is
    // logged once per streak.
    auto lease = lifecycle_journal::acquire(dod_, io_ctx::MonotonicMs::now().plus(kJournalMs),
                                            lifecycle_journal::Access::shared);
    if (!lease) {
      if (!observe_failing_)
        log.warn("program retirement observation deferred err={}", errorName(lease.error()));
      observe_failing_ = true;
      return;
    }
    observe_failing_ = false;
    // Keys that do not parse as a split backing id are skipped, so this path never reports them
    // dead.
    for (const std::string& k : keys)
      if (shell_identity::parseSplitBackingId(k) && lease->death(k)) dead.push_back(k);
  }
  if (dead.empty()) return;
  {
    std::lock_guard lock(mu_);
    for (const std::string& k : dead) retirementHint(k);
  }
  wake();
}

void Broker::observerMain() {
  std::unique_lock lock(mu_);
  std::int64_t next = posix_compat::monotonicMs();
  for (;;) {
    while (!stopping_) {
      // With nothing tracked a check finds nothing: the observer sleeps
      // until a key is tracked (its entry or ticket broadcasts `changed`),
      // then checks at the time the period would have.
      if (!hasTrackedKeys()) {
        changed_.wait(mu_);
        continue;
      }
      const std::int64_t now = posix_compat::monotonicMs();
      if (now >= next) break;
      (void)changed_.timedWait(mu_, ns(std::max<std::int64_t>(1, next - now)));
    }
    const bool stopping = stopping_;
    const bool tracked = hasTrackedKeys();
    lock.unlock();
    if (stopping) return;
    if (tracked) observeDeaths();
    // Counted from the end of the check, so a slow journal does not lead to checks back to back.
    next = posix_compat::monotonicMs() + kObserveMs;
    lock.lock();
  }
}

}  // namespace kel::program_status_broker
