// The daemon's state store: its in-memory copy of <home>/keld-state.json and
// the transactions through which every change of the shell slots is made.
//
// One Store per home, claimed once at daemon start and released at teardown.
// A claimed store holds an exclusive flock on <home>/keld-state.json.lock for
// its whole life, so a second daemon of the same home fails with
// DaemonStateBusy. Changes follow one road: begin a Txn, read a private deep
// copy, let a pure slot operation produce a new state, commit it (the
// document is replaced atomically and the new state swapped in), end.
//
// Threads: any thread of the claiming process. A transaction holds the
// store's write mutex from begin to end, so transactions of one store are
// serialised; readers outside a transaction (snapshotShellSlots,
// programVerdict, programTarget) take only the shared snapshot lock. Lock
// order: the process-wide registry mutex (never held together with a
// transaction), the write mutex, the snapshot lock, the observer mutexes.
// A forked child inherits the store but may not use it: begin and the
// readers refuse with DaemonStateForeignProcess.
//
// <home>/keld-prefix-stamp.json, written once by stampLegacySlotPrefixes:
//   {"version":1,"stamped_at":"YYYY-MM-DDTHH:MM:SSZ","slots_stamped":N}\n
// Once present (or found unreadable) the stamp is never attempted again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "program/program_status_evidence.h"
#include "state/session_state.h"
#include "state/shell_birth.h"

namespace kel::daemon_state {

inline constexpr std::size_t kRegistrySize = 32;
inline constexpr std::string_view kLockName = "keld-state.json.lock";
inline constexpr std::string_view kPrefixStampName = "keld-prefix-stamp.json";

// What the program evidence says of a backing id.
using ProgramVerdict = program_status_evidence::Verdict;

// Told when a program retires; called under the observer's own mutex.
struct ProgramObserver {
  std::function<void(std::string_view key)> retire;
};
// Told after every commit, with the committing transaction's write mutex held.
struct StateObserver {
  std::function<void()> changed;
};

class Store;

// Claims the home's store (registers it, takes the lock file). Errors:
// DaemonStateAlreadyClaimed, DaemonStateRegistryFull, DaemonStateBusy,
// InvalidRosterJson and the file errors of reading keld-state.json; a lock
// file it may not use is refused with its name.
name_refusal::Refused<Store*> claim(std::string_view home);

// Releases the store: unregisters it, unlocks and closes the lock file and
// frees it. The pointer is dangling afterwards.
void release(Store* store);

class Txn {
 public:
  Txn() = default;
  Txn(Txn&& other) noexcept;
  Txn& operator=(Txn&& other) noexcept;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn() { deinit(); }

  // A deep copy of the committed state.
  session_state::SessionState read() const;
  // Retains the newest 2000 retired create-request ids and completed
  // destructive operations, writes the document atomically and swaps the new
  // state in. A write failure leaves memory and disk unchanged and the
  // transaction open. StateDurabilityUnknown (renamed, but the directory sync
  // failed) has taken effect: the new state is in place and the observers
  // have been told; the error is still returned.
  name_refusal::Refused<void> commitWithOps(const session_state::SessionState& state,
                                            const session_state::StateWriteOps& ops);
  name_refusal::Refused<void> commit(const session_state::SessionState& state);
  // The same, taking the state over in place of copying every slot of it:
  // for a caller that has no use for the state afterwards, failed or not.
  name_refusal::Refused<void> commitWithOps(session_state::SessionState&& state,
                                            const session_state::StateWriteOps& ops);
  name_refusal::Refused<void> commit(session_state::SessionState&& state);
  // Ends the transaction; idempotent. An uncommitted one leaves no trace.
  void deinit();

  bool committed() const { return committed_; }
  Store* store() const { return store_; }

 private:
  friend Result<Txn> begin(std::string_view home);
  explicit Txn(Store* store) : store_(store) {}
  name_refusal::Refused<void> commitRetained(std::shared_ptr<const session_state::SessionState> retained,
                                             const session_state::StateWriteOps& ops);
  Store* store_ = nullptr;
  bool committed_ = false;
  bool finished_ = true;
};

// DaemonStateNotClaimed when no store is registered for the home,
// DaemonStateForeignProcess when it was claimed by another process.
Result<Txn> begin(std::string_view home);

// The committed state of the home's store as it stands, shared and never
// changed (a commit swaps in a new one): a reader that needs no transaction
// neither copies it nor waits for one. The errors of begin.
Result<std::shared_ptr<const session_state::SessionState>> committedState(std::string_view home);

// True for the two errors of begin that mean "this process does not own the
// home's state": callers with nothing else to persist treat them as success.
bool isNotOwnerError(Error error);

// Commit outcomes that took effect: success, or StateDurabilityUnknown (logged
// as a warning). Callers use this so nothing that already happened is retried.
name_refusal::Refused<void> commitTookEffect(name_refusal::Refused<void> commit_result, std::string_view what);

class Store {
 public:
  // A deep copy of the committed slots under the shared snapshot lock.
  Result<std::vector<session_state::ShellSlot>> snapshotShellSlots() const;
  ProgramVerdict programVerdict(std::string_view backing_id) const;
  // The backing id a program name (a bare handle or a full backing id) stands
  // for: only a lone, materialized, not-gone slot of that handle qualifies.
  std::optional<std::string> programTarget(std::string_view name) const;
  // Installing an observer while another is installed is a programming error.
  void setStateObserver(std::optional<StateObserver> observer);
  void setProgramObserver(std::optional<ProgramObserver> observer);

  const std::string& home() const;
  pid_t ownerPid() const;

  // The home's tracker of births that wait for the home agent.
  shell_birth::Tracker& births() const;
  // Where the birth a key names stands in the committed state, read under
  // the shared snapshot lock: no slot for the key, a slot without a birth
  // record, a pending birth, or one that has moved on.
  enum class BirthStanding : std::uint8_t { no_slot, no_record, pending, decided };
  BirthStanding birthStanding(const shell_birth::Key& key) const;

  struct Impl;
  explicit Store(Impl* impl) : impl_(impl) {}
  Impl* impl() const { return impl_; }

 private:
  Impl* impl_;
};

// Calls the home's program observer, if a store and an observer exist.
void observeProgramRetirement(std::string_view home, std::string_view key);
// Wakes the home's shell-birth waiters (at shutdown).
void notifyBirthWaiters(std::string_view home);

// ---- the one-time shell-prefix stamp ------------------------------------------

struct PrefixStamp {
  std::uint32_t version = 1;
  std::string stamped_at;
  std::uint64_t slots_stamped = 0;
};
struct PrefixStampRecord {
  enum class Tag : std::uint8_t { absent, recorded, unreadable };
  Tag tag = Tag::absent;
  PrefixStamp stamp;
};

Result<PrefixStampRecord> readPrefixStampRecord(std::string_view home);
// The prefix a lone legacy slug gives: the text after its last "--" and "-",
// or "kel-" without one; none when that text is 256 bytes or longer.
std::optional<std::string> legacySlugPrefix(std::string_view slug);
// Stamps the legacy shell prefix onto slots without one, once per home. The
// caller logs its error and goes on. `now_s` is the wall clock in seconds.
Result<void> stampLegacySlotPrefixes(std::string_view home, std::int64_t now_s);
// Gives every running session host of the home that no slot carries, whose
// handle no slot holds and that no destructive operation names, a
// materialized slot of the live epoch (the counters moved past it), so a
// home whose daemon document was lost, or put back from an older copy,
// keeps its running shells reachable. Hosts that do not answer are left
// alone.
// The count of slots made; the caller logs an error and goes on.
Result<std::size_t> adoptRunningHosts(std::string_view home, std::int64_t now_ms);

}  // namespace kel::daemon_state
