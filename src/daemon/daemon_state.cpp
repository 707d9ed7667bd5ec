/*
 * Keeps the shell slots of each claimed home in step between memory and disk. A process-wide
 * registry leads from a home to its store, and claiming comes first: begin and committedState
 * refuse a home that is not registered. A transaction holds the store's write mutex, and
 * commitRetained writes the document before it swaps in a new immutable state together with the
 * index built from it. Readers copy a shared pointer under the snapshot lock, which a commit holds
 * just for the swap. The later functions build on these transactions to stamp a prefix onto older
 * slots once and to give running hosts without a slot a new one.
 */
#include "daemon/daemon_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "state/epoch.h"
#include "state/owned_files.h"
#include "state/session_liveness.h"
#include "state/session_state_json.h"
#include "state/birth_registry.h"
#include "state/shell_birth.h"
#include "program/program_status_evidence.h"
#include "state/shell_identity.h"

namespace kel::daemon_state {

namespace {

constexpr auto log = kel::log::scoped("daemon_state");

// A pointer to the committed state (or its index) taken under the snapshot
// lock: commits swap the pointers under it exclusively, and a reader keeps
// the object it took alive for as long as it holds its copy.
template <class T>
T sharedRead(io_ctx::RwLock& lock, const T& value) {
  // The returned copy is made before `hold` is destroyed, so a commit cannot swap the pointer
  // halfway through it. `value` must stay a reference: a by-value argument would be read before
  // the lock is taken.
  std::shared_lock hold(lock);
  return value;
}

}  // namespace

// `state` and `program_index` change together under `snapshot_lock`, `refs` changes under
// `registry_mutex`, and each observer has a mutex of its own. `write_mutex` is locked in begin and
// unlocked in Txn::deinit, so it stays held across the caller's own code.
struct Store::Impl {
  std::unique_ptr<shell_birth::Tracker> births = std::make_unique<shell_birth::Tracker>();
  std::string home;
  mutable io_ctx::RwLock snapshot_lock;
  std::shared_ptr<const session_state::SessionState> state;
  // Built from the very SessionState that `state` points at, so the two describe the same commit.
  std::shared_ptr<const program_status_evidence::Index> program_index;
  std::optional<ProgramObserver> program_observer;
  std::optional<StateObserver> state_observer;
  // Transactions begun and not yet ended, including those still waiting for `write_mutex`.
  std::uint32_t refs = 0;
  int lock_fd = -1;
  // The pid at claim time. A forked child gets a different one from getpid, which is how begin and
  // committedState tell it from the owner.
  pid_t owner_pid = 0;
  io_ctx::Mutex write_mutex;
  io_ctx::Mutex program_observer_mu;
  io_ctx::Mutex state_observer_mu;
  // The handle given to callers. It lives inside the Impl it points back to, and the registry
  // stores its address, so it is valid exactly as long as this Impl.
  Store outer{nullptr};
};

namespace {

// Guards `registry` and the `refs` of its stores. claim holds it through the file work of
// claimLocked, so a begin for any home waits until that is done.
io_ctx::Mutex registry_mutex;
// A null entry is free; the others point at the `outer` of a live Impl.
std::array<Store*, kRegistrySize> registry{};

// Call with `registry_mutex` held. Homes are compared byte for byte, so "/a" and "/a/" count as
// two different homes.
Store* findLocked(std::string_view home) {
  for (Store* s : registry) {
    if (s && s->impl()->home == home) return s;
  }
  return nullptr;
}

// Call with `registry_mutex` held. `store` lies inside the Impl, so the entry is cleared and the
// Impl pointer fetched before the delete frees both. A failed unlock is only logged; the
// descriptor is closed all the same.
void releaseLocked(Store* store) {
  for (Store*& s : registry) {
    if (s == store) s = nullptr;
  }
  Store::Impl* impl = store->impl();
  if (auto r = posix_compat::flock(impl->lock_fd, posix_compat::LOCK::UN); !r) {
    log.warn("daemon state unlock failed fd={} err={}", impl->lock_fd, r.error());
  }
  ::close(impl->lock_fd);
  delete impl;
}

// Births left pending by an earlier daemon can never be claimed now.
bool settlePendingBirths(session_state::SessionState& state) {
  bool changed = false;
  for (auto& slot : state.shell_slots) {
    if (slot.birth && std::holds_alternative<shell_birth::Pending>(slot.birth->phase)) {
      slot.birth->phase = shell_birth::Prepared{
          shell_birth::Unavailable{shell_birth_protocol::Reason::broker_restarted}};
      changed = true;
    }
  }
  return changed;
}

// Makes sure the home has a client registry document, writing a fresh state when there is none and
// leaving an existing one untouched.
Result<void> stampSplitFence(std::string_view home) {
  auto path = KEL_TRY(session_state::documentPath(home, session_state::kClientDocName));
  if (::access(path.c_str(), F_OK) == 0) return {};
  auto guard = KEL_TRY(session_state::acquireClientRegistryLock(home));
  // Checked again under the lock: another process may have created the registry since the first
  // look, and writing now would replace its content with a fresh state.
  if (::access(path.c_str(), F_OK) == 0) return {};
  return session_state::writeClientRegistry(home, session_state::freshState());
}

// Call with `registry_mutex` held. The registry is checked before any file is opened, so a home
// already claimed or a full table fails without touching the disk.
name_refusal::Refused<Store*> claimLocked(std::string_view home) {
  if (findLocked(home)) return fail(Error::DaemonStateAlreadyClaimed);
  auto free_entry = std::find(registry.begin(), registry.end(), nullptr);
  if (free_entry == registry.end()) return fail(Error::DaemonStateRegistryFull);

  auto dir = KEL_TRY(session_state::openStateWriteDirectory(home));
  int fd = KEL_TRY(owned_files::openOrCreate(std::string(home) + "/" + std::string(kLockName)));
  // Non-blocking, so a lock held by another daemon is reported at once as DaemonStateBusy instead
  // of stalling every thread that waits for `registry_mutex`.
  if (auto r = posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB); !r) {
    ::close(fd);
    return fail(r.error() == Error::WouldBlock ? Error::DaemonStateBusy : r.error());
  }
  // From here on the file lock is held, so each failing step returns through this to unlock and
  // close `fd`. On success the Impl takes `fd` over and releaseLocked closes it.
  auto unlockOnError = [fd](Error e) -> Result<Store*> {
    (void)posix_compat::flock(fd, posix_compat::LOCK::UN);
    ::close(fd);
    return fail(e);
  };

  auto read = session_state::readDaemonStateForMutation(home);
  if (!read) return unlockOnError(name_refusal::dropPath(read.error()));
  session_state::SessionState state = session_state::dupeDaemonSections(*read);
  if (settlePendingBirths(state)) {
    // Written back only when a birth was settled; a start with nothing pending leaves the document
    // as it is.
    auto bytes = session_state::serializeDaemonDoc(state);
    if (!bytes) return unlockOnError(bytes.error());
    auto written = session_state::writeDocForHome(home, session_state::kDaemonDocName, *bytes,
                                                  session_state::defaultWriteOps());
    // With StateDurabilityUnknown the file has already been replaced and matches `state`, so the
    // claim goes on.
    if (!written && written.error() != Error::StateDurabilityUnknown) {
      return unlockOnError(written.error().error);
    }
  }

  // Must follow settlePendingBirths, so that the index sees the settled births, and precede the
  // move of `state` into the Impl.
  auto index = program_status_evidence::Index::init(state);
  if (!index) return unlockOnError(index.error());
  auto* impl = new Store::Impl();
  impl->home = std::string(home);
  impl->program_index = std::make_shared<const program_status_evidence::Index>(std::move(*index));
  impl->state = std::make_shared<const session_state::SessionState>(std::move(state));
  impl->owner_pid = ::getpid();
  impl->lock_fd = fd;
  impl->outer = Store(impl);
  *free_entry = &impl->outer;
  return &impl->outer;
}

// The store's own copy of a state to commit, bounded by the retention rules.
// Trims `copy` to what a commit keeps (the daemon sections, the newest
// retired ids and operations) in place.
session_state::SessionState retained(session_state::SessionState copy) {
  copy.sessions.clear();
  auto& ids = copy.retired_create_request_ids;
  // The oldest ids are at the front and go first: with a limit of 2000, a list of 2003 loses its
  // first 3. A list at or below the limit is left alone.
  if (ids.size() > session_state::kRetainedEntries) {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(session_state::kRetainedEntries));
  }
  if (auto kept = session_state::retainedDestructiveOperations(copy.destructive_operations)) {
    // `kept` holds pointers to operations, so they are copied into a new vector before the old one
    // is replaced; assigning in place could overwrite entries still to be read.
    std::vector<session_state::DestructiveOperation> ops;
    ops.reserve(kept->size());
    for (const auto* op : *kept) ops.push_back(*op);
    copy.destructive_operations = std::move(ops);
  }
  return copy;
}

session_state::SessionState retainedCopy(const session_state::SessionState& state) {
  return retained(session_state::dupeDaemonSections(state));
}

// The liveness code writes gone proofs through this store's transactions.
class LivenessTxn final : public session_liveness::StateTxn {
 public:
  // Takes over an open transaction. The write mutex stays held for as long as the adapter keeps
  // `txn_`, so liveness code should not hold on to it longer than it needs.
  explicit LivenessTxn(Txn txn) : txn_(std::move(txn)) {}
  session_state::SessionState read() override { return txn_.read(); }
  Result<void> commit(const session_state::SessionState& state) override {
    return name_refusal::dropPath(txn_.commit(state));
  }
  Result<void> commit(session_state::SessionState&& state) override {
    return name_refusal::dropPath(txn_.commit(std::move(state)));
  }

 private:
  Txn txn_;
};

Result<std::unique_ptr<session_liveness::StateTxn>> beginForLiveness(std::string_view home) {
  auto txn = KEL_TRY(daemon_state::begin(home));
  return std::unique_ptr<session_liveness::StateTxn>(std::make_unique<LivenessTxn>(std::move(txn)));
}

}  // namespace

name_refusal::Refused<Store*> claim(std::string_view home) {
  // These hooks are bound to no home: each receives the home as an argument and looks it up in the
  // registry. They are set before the claim is tried, and calling one for an unclaimed home yields
  // DaemonStateNotClaimed.
  session_liveness::setDaemonStateBegin(&beginForLiveness);
  session_liveness::setCommittedStateRead(&committedState);
  // A fold of journaled deaths tells the home's program observer (the
  // program-status broker, once it runs) which surfaces retired.
  session_liveness::setProgramRetirementObserver(&observeProgramRetirement);
  Store* store = nullptr;
  {
    registry_mutex.lock();
    auto claimed = claimLocked(home);
    registry_mutex.unlock();
    if (!claimed) return claimed;
    store = *claimed;
  }
  // Runs after `registry_mutex` is let go, because `release` on the failure path locks it itself.
  // A failure here unregisters the store again, so the home can be claimed anew.
  if (auto fence = stampSplitFence(home); !fence) {
    release(store);
    return fail(fence.error());
  }
  return store;
}

void release(Store* store) {
  if (!store) return;
  registry_mutex.lock();
  releaseLocked(store);
  registry_mutex.unlock();
}

bool isNotOwnerError(Error error) {
  return error == Error::DaemonStateNotClaimed || error == Error::DaemonStateForeignProcess;
}

name_refusal::Refused<void> commitTookEffect(name_refusal::Refused<void> commit_result, std::string_view what) {
  if (!commit_result && commit_result.error() == Error::StateDurabilityUnknown) {
    log.warn("{} committed without a durable directory sync err={}", what, commit_result.error().error);
    return {};
  }
  return commit_result;
}

// ---- transactions -------------------------------------------------------------------

Result<Txn> begin(std::string_view home) {
  registry_mutex.lock();
  Store* store = findLocked(home);
  if (!store) {
    registry_mutex.unlock();
    return fail(Error::DaemonStateNotClaimed);
  }
  if (store->impl()->owner_pid != ::getpid()) {
    registry_mutex.unlock();
    return fail(Error::DaemonStateForeignProcess);
  }
  // Counted while the registry mutex is still held, before the wait for the write mutex below.
  // That wait may last as long as another transaction, and holding the registry mutex through it
  // would block lookups for every home.
  store->impl()->refs += 1;
  registry_mutex.unlock();
  store->impl()->write_mutex.lock();
  Txn txn(store);
  // The constructor leaves `finished_` true. It turns false only now that the write mutex is held,
  // since deinit unlocks that mutex whenever it finds the flag false.
  txn.finished_ = false;
  return txn;
}

Result<std::shared_ptr<const session_state::SessionState>> committedState(std::string_view home) {
  // The registry mutex keeps the store from being released while its
  // current state is taken.
  std::lock_guard hold(registry_mutex);
  Store* store = findLocked(home);
  if (!store) return fail(Error::DaemonStateNotClaimed);
  if (store->impl()->owner_pid != ::getpid()) return fail(Error::DaemonStateForeignProcess);
  auto current = sharedRead(store->impl()->snapshot_lock, store->impl()->state);
  return current;
}

// The source is left finished and without a store, so its destructor does nothing and the write
// mutex is unlocked once, by the new owner.
Txn::Txn(Txn&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      committed_(other.committed_),
      finished_(std::exchange(other.finished_, true)) {}

Txn& Txn::operator=(Txn&& other) noexcept {
  if (this != &other) {
    // Ends the transaction this object already holds; overwriting it instead would leave that
    // store's write mutex locked for good.
    deinit();
    store_ = std::exchange(other.store_, nullptr);
    committed_ = other.committed_;
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

session_state::SessionState Txn::read() const {
  KEL_ASSERT(store_ && !finished_);
  Store::Impl* impl = store_->impl();
  // Taken from the store at each call, so a read after a commit in the same transaction shows what
  // that commit kept, with its lists already trimmed.
  auto current = sharedRead(impl->snapshot_lock, impl->state);
  return session_state::dupeDaemonSections(*current);
}

name_refusal::Refused<void> Txn::commitWithOps(const session_state::SessionState& state,
                                               const session_state::StateWriteOps& ops) {
  KEL_ASSERT(store_ && !finished_);
  return commitRetained(std::make_shared<const session_state::SessionState>(retainedCopy(state)), ops);
}

name_refusal::Refused<void> Txn::commitWithOps(session_state::SessionState&& state,
                                               const session_state::StateWriteOps& ops) {
  KEL_ASSERT(store_ && !finished_);
  return commitRetained(std::make_shared<const session_state::SessionState>(retained(std::move(state))), ops);
}

name_refusal::Refused<void> Txn::commit(session_state::SessionState&& state) {
  return commitWithOps(std::move(state), session_state::defaultWriteOps());
}

name_refusal::Refused<void> Txn::commitRetained(std::shared_ptr<const session_state::SessionState> copy,
                                                const session_state::StateWriteOps& ops) {
  Store::Impl* impl = store_->impl();
  // The index and the bytes are both made before the file is touched, so a state that cannot be
  // indexed or serialized fails with disk and memory unchanged.
  auto index = std::make_shared<const program_status_evidence::Index>(
      KEL_TRY(program_status_evidence::Index::init(*copy)));
  auto bytes = KEL_TRY(session_state::serializeDaemonDoc(*copy));
  auto written = session_state::writeDocForHome(impl->home, session_state::kDaemonDocName, bytes, ops);
  if (!written && written.error() != Error::StateDurabilityUnknown) return written;

  {
    // Both pointers change under one exclusive hold. After the swap `copy` and `index` carry the
    // old objects, which are let go after the lock is released, so freeing a large state does not
    // hold up readers.
    std::lock_guard hold(impl->snapshot_lock);
    std::swap(impl->state, copy);
    std::swap(impl->program_index, index);
  }
  // The transaction stays open: `finished_` is untouched, so the caller may read and commit again
  // until deinit.
  committed_ = true;
  // Comes after the swap, so a waiter that wakes and looks at the committed state finds the new
  // one.
  impl->births->notify();
  impl->state_observer_mu.lock();
  // Runs with the write mutex and `state_observer_mu` held, so the callback must not begin a
  // transaction on this store or call setStateObserver. It may use snapshotShellSlots, as the
  // snapshot lock is free again, and sees the new slots.
  if (impl->state_observer && impl->state_observer->changed) impl->state_observer->changed();
  impl->state_observer_mu.unlock();
  return written;
}

name_refusal::Refused<void> Txn::commit(const session_state::SessionState& state) {
  return commitWithOps(state, session_state::defaultWriteOps());
}

void Txn::deinit() {
  // Default-constructed, moved-from and already ended transactions stop here, which makes an
  // explicit call followed by the destructor harmless.
  if (finished_ || !store_) return;
  finished_ = true;
  Store::Impl* impl = store_->impl();
  // Unlocked before the registry mutex is taken, since the two are not to be held together. `refs`
  // drops last, so the store still counts as in use until the write mutex is free.
  impl->write_mutex.unlock();
  registry_mutex.lock();
  KEL_ASSERT(impl->refs >= 1);
  impl->refs -= 1;
  registry_mutex.unlock();
}

// ---- readers outside a transaction ------------------------------------------------------

Result<std::vector<session_state::ShellSlot>> Store::snapshotShellSlots() const {
  if (impl_->owner_pid != ::getpid()) return fail(Error::DaemonStateForeignProcess);
  auto current = sharedRead(impl_->snapshot_lock, impl_->state);
  return current->shell_slots;
}

ProgramVerdict Store::programVerdict(std::string_view backing_id) const {
  // A snapshot of the index alone. A caller that also reads the slots takes a second snapshot,
  // which may belong to a later commit.
  auto index = sharedRead(impl_->snapshot_lock, impl_->program_index);
  return index->lookup(backing_id);
}

std::optional<std::string> Store::programTarget(std::string_view name) const {
  std::uint64_t ordinal = 0;
  bool full_id = false;
  // A full backing id is tried first and a bare handle second. Both give an ordinal to look up,
  // and only the full id is compared with the slot's key further down.
  if (auto split = shell_identity::parseSplitBackingId(name)) {
    ordinal = split->handle_ordinal;
    full_id = true;
  } else if (auto handle = shell_identity::parseDurableShellOrdinal(name)) {
    ordinal = *handle;
  } else {
    return std::nullopt;
  }
  auto index = sharedRead(impl_->snapshot_lock, impl_->program_index);
  auto [lo, hi] = index->range(ordinal);
  // An empty range means no slot has the ordinal; more than one entry makes the name ambiguous.
  // Either way there is no target, rather than a guess.
  if (lo == hi || std::next(lo) != hi) return std::nullopt;
  if (!lo->materialized || lo->gone || lo->handle.empty()) return std::nullopt;
  // The range was chosen by ordinal alone, so a full id of another generation with the same
  // ordinal gets this far and must be turned away.
  if (full_id && lo->key != name) return std::nullopt;
  return lo->key;
}

void Store::setStateObserver(std::optional<StateObserver> observer) {
  impl_->state_observer_mu.lock();
  // To replace an observer, pass nullopt first and then the new one. Clearing when none is
  // installed is allowed.
  KEL_ASSERT(!(observer && impl_->state_observer));
  impl_->state_observer = std::move(observer);
  impl_->state_observer_mu.unlock();
}

void Store::setProgramObserver(std::optional<ProgramObserver> observer) {
  impl_->program_observer_mu.lock();
  // Replacing is allowed here, unlike for the state observer. The mutex is also held while
  // `retire` runs, so once this returns no call into the old observer is in progress.
  impl_->program_observer = std::move(observer);
  impl_->program_observer_mu.unlock();
}

const std::string& Store::home() const { return impl_->home; }

shell_birth::Tracker& Store::births() const { return *impl_->births; }

Store::BirthStanding Store::birthStanding(const shell_birth::Key& key) const {
  // `slot` points into this state, so the shared pointer must live until the last check below.
  auto current = sharedRead(impl_->snapshot_lock, impl_->state);
  const session_state::ShellSlot* slot = birth_registry::find(current->shell_slots, key);
  if (!slot) return BirthStanding::no_slot;
  if (!slot->birth) return BirthStanding::no_record;
  if (std::holds_alternative<shell_birth::Pending>(slot->birth->phase)) return BirthStanding::pending;
  return BirthStanding::decided;
}
pid_t Store::ownerPid() const { return impl_->owner_pid; }

void observeProgramRetirement(std::string_view home, std::string_view key) {
  registry_mutex.lock();
  if (Store* store = findLocked(home)) {
    Store::Impl* impl = store->impl();
    impl->program_observer_mu.lock();
    // Called with `registry_mutex` and the observer's mutex held. `retire` must therefore not call
    // begin, committedState, release or setProgramObserver, which lock one of them.
    if (impl->program_observer && impl->program_observer->retire) impl->program_observer->retire(key);
    impl->program_observer_mu.unlock();
  }
  registry_mutex.unlock();
}

void notifyBirthWaiters(std::string_view home) {
  registry_mutex.lock();
  if (Store* store = findLocked(home)) store->impl()->births->notify();
  registry_mutex.unlock();
}

// ---- prefix stamp -------------------------------------------------------------------------

namespace {

constexpr std::size_t kStampReadCap = 4096;
constexpr std::size_t kLegacyRegistryCap = 4 * 1024 * 1024;

std::optional<PrefixStamp> parseStamp(std::string_view bytes) {
  auto root = session_state::json::parse(bytes);
  if (!root || !root->isObject()) return std::nullopt;
  const auto* version = root->find("version");
  const auto* at = root->find("stamped_at");
  const auto* count = root->find("slots_stamped");
  // The range is checked before the casts below: a negative number would wrap to a huge one, and a
  // version above UINT32_MAX would be cut to its low 32 bits.
  if (!version || !version->isInteger() || version->integer < 0 || version->integer > UINT32_MAX) {
    return std::nullopt;
  }
  if (!at || !at->isString()) return std::nullopt;
  if (!count || !count->isInteger() || count->integer < 0) return std::nullopt;
  return PrefixStamp{static_cast<std::uint32_t>(version->integer), at->text,
                     static_cast<std::uint64_t>(count->integer)};
}

// `now_s` is cast to unsigned, so it must not be negative. StateDurabilityUnknown counts as
// written, because the record is already in place.
Result<void> recordPrefixStamp(std::string_view home, std::uint64_t count, std::int64_t now_s) {
  std::string out = "{\"version\":1,\"stamped_at\":";
  session_state::writeJsonString(out, session_state::isoTimestampAt(static_cast<std::uint64_t>(now_s)));
  out += ",\"slots_stamped\":" + std::to_string(count) + "}\n";
  return name_refusal::dropPath(daemon_state::commitTookEffect(
      session_state::writeDocForHome(home, kPrefixStampName, out, session_state::defaultWriteOps()),
      "prefix stamp"));
}

// The slug of the registry's only row; none for anything else.
Result<std::optional<std::string>> loneClientRowSlug(std::string_view home) {
  auto bytes = session_state::readDocAlloc(home, session_state::kClientDocName);
  if (!bytes) {
    // Running out of memory says nothing about the registry, so it is an error and the caller
    // writes no stamp record. Other read failures count as "no lone slug", which leads the caller
    // to record a final stamp of zero.
    if (bytes.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return std::optional<std::string>{};
  }
  if (!*bytes || (*bytes)->size() > kLegacyRegistryCap) return std::optional<std::string>{};
  auto root = session_state::json::parse(**bytes);
  if (!root || !root->isObject()) return std::optional<std::string>{};
  const auto* version = root->find("version");
  if (!version || !version->isInteger() || version->integer < 1 || version->integer > 5) {
    return std::optional<std::string>{};
  }
  const auto* sessions = root->find("sessions");
  // With two or more rows there is no telling which slug the older slots belong to, so none is
  // chosen.
  if (!sessions || !sessions->isArray() || sessions->items.size() != 1) return std::optional<std::string>{};
  const auto& row = sessions->items[0];
  const auto* slug = row.isObject() ? row.find("slug") : nullptr;
  if (!slug || !slug->isString() || slug->text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{slug->text};
}

}  // namespace

Result<PrefixStampRecord> readPrefixStampRecord(std::string_view home) {
  auto path = KEL_TRY(session_state::documentPath(home, kPrefixStampName));
  auto opened = owned_files::openRead(path);
  if (!opened) {
    // A missing file is the normal first run and gives a default record, whose tag is `absent`.
    // Other open errors are returned, so a caller does not take them for a home never stamped.
    if (opened.error() == Error::FileNotFound) return PrefixStampRecord{};
    return fail(name_refusal::dropPath(opened.error()));
  }
  int fd = *opened;
  // One byte more than the cap, so an oversized file can be told from one that just fits: 4096
  // bytes are parsed, while a longer file fills 4097 and is marked unreadable.
  std::string bytes(kStampReadCap + 1, '\0');
  const std::size_t got = posix_compat::readUpTo(fd, bytes).count;
  ::close(fd);
  bytes.resize(got);
  PrefixStampRecord record;
  if (got > kStampReadCap) {
    record.tag = PrefixStampRecord::Tag::unreadable;
    return record;
  }
  if (auto stamp = parseStamp(bytes)) {
    record.tag = PrefixStampRecord::Tag::recorded;
    record.stamp = std::move(*stamp);
  } else {
    record.tag = PrefixStampRecord::Tag::unreadable;
  }
  return record;
}

std::optional<std::string> legacySlugPrefix(std::string_view slug) {
  // "work--abc" gives "abc-", "work" gives "kel-", and "work--" has an empty tail and gives "-".
  // The last "--" counts even within a longer run of dashes, so "a---b" gives "b-".
  std::size_t at = slug.size() >= 2 ? slug.rfind("--") : std::string_view::npos;
  if (at == std::string_view::npos) return std::string("kel-");
  std::string_view tail = slug.substr(at + 2);
  // A tail of 255 bytes still passes and makes a prefix of 256 with its dash.
  if (tail.size() >= 256) return std::nullopt;
  return std::string(tail) + "-";
}

Result<void> stampLegacySlotPrefixes(std::string_view home, std::int64_t now_s) {
  auto record = KEL_TRY(readPrefixStampRecord(home));
  if (record.tag == PrefixStampRecord::Tag::recorded) return {};
  if (record.tag == PrefixStampRecord::Tag::unreadable) {
    log.warn("keld-prefix-stamp.json is not a stamp record; treating the stamp as done home={}", text_sanitize::escapeControlsForLog(home));
    return {};
  }
  if (auto registry_bytes = session_state::readDocAlloc(home, session_state::kClientDocName);
      registry_bytes && *registry_bytes) {
    auto version = session_state::peekSchemaVersion(**registry_bytes);
    // Leaves without writing a record, so a later call looks again once the registry has reached
    // version 4. The exits below that record a count of 0 are final.
    if (version && *version < 4) return {};
  }
  auto daemon_doc = KEL_TRY(session_state::documentPath(home, session_state::kDaemonDocName));
  // Without a daemon document there are no slots to stamp, and the record keeps slots made later
  // from being treated as old ones.
  if (::access(daemon_doc.c_str(), F_OK) != 0) return recordPrefixStamp(home, 0, now_s);

  auto slug = KEL_TRY(loneClientRowSlug(home));
  if (!slug) return recordPrefixStamp(home, 0, now_s);
  auto prefix = legacySlugPrefix(*slug);
  if (!prefix) {
    log.warn("legacy slug is too long to form a shell prefix; stamping nothing home={}", text_sanitize::escapeControlsForLog(home));
    return recordPrefixStamp(home, 0, now_s);
  }

  std::uint64_t count = 0;
  {
    // Needs the home claimed by this process; otherwise begin's error is returned and nothing is
    // recorded, so the stamp can be tried again.
    auto txn = KEL_TRY(daemon_state::begin(home));
    auto state = txn.read();
    for (auto& slot : state.shell_slots) {
      // Slots that already have a prefix keep it, which also makes a repeated run harmless. Ids
      // that do not parse as split backing ids are passed over and not counted.
      if (slot.shell_prefix || !shell_identity::parseSplitBackingId(slot.backing_id)) continue;
      slot.shell_prefix = *prefix;
      ++count;
    }
    if (count == 0) return recordPrefixStamp(home, 0, now_s);
    KEL_TRY_VOID_DROP_PATH(commitTookEffect(txn.commit(state), "prefix stamp"));
    log.info("stamped shell_prefix={} on {} slots home={}", *prefix, count, text_sanitize::escapeControlsForLog(home));
  }
  // Written after the slots are committed. If the process stops in between, the next run finds the
  // prefixes in place, counts 0 and records that; the reverse order could mark the work done with
  // no slot stamped. The transaction has ended by now, so other writers do not wait for this file.
  return recordPrefixStamp(home, count, now_s);
}

Result<std::size_t> adoptRunningHosts(std::string_view home, std::int64_t now_ms) {
  auto listed = KEL_TRY(session_liveness::listBackingIdsForKelHome(home));
  std::vector<std::string> answering;
  {
    // A shared view is enough to choose what to probe. It is let go before the transaction, which
    // reads the state afresh.
    auto state = KEL_TRY(committedState(home));
    for (const auto& backing : listed) {
      auto split = shell_identity::parseSplitBackingId(backing);
      if (!split || session_state::findShellSlotByBackingId(state->shell_slots, backing)) continue;
      // A shell the document has an operation on (a kill or release that
      // may still be ending it) is the operation's, not a lost one.
      if (std::any_of(state->destructive_operations.begin(), state->destructive_operations.end(),
                      [&](const session_state::DestructiveOperation& op) { return op.backing_id == backing; }))
        continue;
      // Probed outside the transaction: each may take its whole budget.
      auto presence = session_liveness::probeBackingBy(home, backing, session_liveness::kProbeConfig);
      // A probe that fails, or finds anything but a reachable socket, leaves the host out; a later
      // call can pick it up.
      if (presence && *presence == session_state::BackingSocketPresence::reachable) answering.push_back(backing);
    }
  }
  if (answering.empty()) return std::size_t{0};
  // In the order the shells were made, as their slots were.
  std::sort(answering.begin(), answering.end(), [](const std::string& a, const std::string& b) {
    // Both parse, since only ids that did were added to `answering`. Generation decides before
    // ordinal, so (1, 7) comes before (2, 1).
    auto x = shell_identity::parseSplitBackingId(a), y = shell_identity::parseSplitBackingId(b);
    return std::pair(x->generation, x->handle_ordinal) < std::pair(y->generation, y->handle_ordinal);
  });
  auto stamp = epoch::readStamp(home);
  auto txn = KEL_TRY(begin(home));
  auto state = txn.read();
  std::size_t adopted = 0;
  for (const auto& backing : answering) {
    auto split = shell_identity::parseSplitBackingId(backing);
    // Checked again inside the transaction, because other commits may have added slots while the
    // probes ran. It also catches a backing id listed twice.
    if (session_state::findShellSlotByBackingId(state.shell_slots, backing)) continue;
    // Slots adopted earlier in this loop count too. If two answering hosts share a handle, the one
    // of the lower generation was sorted first and gets it, and the other is left with a warning.
    const bool handle_held = std::any_of(state.shell_slots.begin(), state.shell_slots.end(),
                                         [&](const session_state::ShellSlot& s) { return s.handle == split->handle; });
    if (handle_held) {
      log.warn("running host left without a slot: its handle is held backing={}", backing);
      continue;
    }
    session_state::ShellSlot slot;
    slot.handle = std::string(split->handle);
    slot.backing_id = backing;
    // Without a readable stamp the slot keeps its default epoch and is adopted all the same.
    if (stamp) slot.creation_epoch = *stamp;
    slot.reserved_at_ms = now_ms;
    slot.materialized = true;
    state.shell_slots.push_back(std::move(slot));
    // Moves the counters past the adopted id but never back: with the next id at 5, ordinal 8
    // raises it to 9 and ordinal 3 leaves it at 5. Without this a new shell could be given an id
    // that is already running.
    state.next_shell_durable_id = std::max(state.next_shell_durable_id, split->handle_ordinal + 1);
    state.next_shell_backing_generation = std::max(state.next_shell_backing_generation, split->generation + 1);
    ++adopted;
  }
  // Nothing to commit: the transaction ends unused, with no file written and no observer told.
  if (adopted == 0) return std::size_t{0};
  KEL_TRY_VOID_DROP_PATH(commitTookEffect(txn.commit(state), "running host adoption"));
  log.info("adopted {} running session hosts without a slot home={}", adopted, text_sanitize::escapeControlsForLog(home));
  return adopted;
}

}  // namespace kel::daemon_state
