// Whether a shell's backing still lives, and what to do once it does not.
//
// Owns: presence probes of a backing's session socket (<home>/dod/<backing>),
// the gone classification of one exact backing (probe + epoch stamp + the
// slot's gone proof), the refused-socket recheck that turns a refusal into a
// durable gone proof, the observation of a backing's host process through the
// birth ledger, journaled-death look-ups, the walk of <home>/dod into session
// rows, the Kill exchange, and the guarded removal of a destroyed backing's
// leftovers (socket, agent socket, retained agent key record, log, state
// directory).
//
// Callers: the daemon (start walk, shell methods, destroy and sweeps), the
// watch hub (walk), the attach client and the kill verb. Runs on the calling
// thread (a walk also probes on a few helper threads it starts and joins
// before it returns) and takes no lock of its own. Gone proofs are written only inside a
// daemon-state transaction, which exists only in the process that claimed the
// home's state: the daemon installs its transaction road with
// setDaemonStateBegin when it claims the store; every other process is "not
// the owner" and never writes a proof.
//
// No path is built from a backing id that shell_identity::pathComponent
// refuses: such ids fail with InvalidShellIdentity and nothing is touched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "base/io_ctx.h"
#include "session_host/ipc.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace kel::session_liveness {

// The one set of liveness budgets of the system; nothing changes them.
struct ProbeConfig {
  std::uint32_t roster_socket_probe_ms = 1000;
  std::uint32_t kill_session_roundtrip_ms = 1000;
  std::uint32_t kill_confirm_settle_ms = 2000;

  // Connects to the socket and asks for Info within roster_socket_probe_ms.
  Result<ipc::Info> probeSession(std::string_view socket_path) const;
};
inline constexpr ProbeConfig kProbeConfig{};

// ---- the daemon-state road for gone proofs ---------------------------------------

// One open transaction on the home's daemon state, as the owning daemon
// provides it. Ending the object ends the transaction.
class StateTxn {
 public:
  virtual ~StateTxn() = default;
  virtual session_state::SessionState read() = 0;
  // A commit that returns StateDurabilityUnknown has taken effect.
  virtual Result<void> commit(const session_state::SessionState& state) = 0;
  // The same for a caller done with the state: a road that can take it over
  // saves copying every slot.
  virtual Result<void> commit(session_state::SessionState&& state) { return commit(std::as_const(state)); }
};
using StateTxnBegin = Result<std::unique_ptr<StateTxn>> (*)(std::string_view home);
// Installed by the process that claims a home's daemon state. Without one,
// beginning fails with DaemonStateNotClaimed.
void setDaemonStateBegin(StateTxnBegin begin);
Result<std::unique_ptr<StateTxn>> beginDaemonState(std::string_view home);
bool isNotOwnerError(Error error);
// The committed state of a home whose state this process owns, shared and
// never changed; the errors of beginning a transaction otherwise. Installed
// beside the transaction road by the process that claims the state, so the
// lookups that change nothing (is a handle still in the roster, which
// slots does a walk own) read the state it holds in place of parsing the
// document again; every other process parses the document as before.
using CommittedStateRead = Result<std::shared_ptr<const session_state::SessionState>> (*)(std::string_view home);
void setCommittedStateRead(CommittedStateRead read);
// The installed read's answer; DaemonStateNotClaimed when none is installed.
Result<std::shared_ptr<const session_state::SessionState>> readCommittedState(std::string_view home);

// ---- probes and gone proofs ----------------------------------------------------------

enum class RecheckOutcome : std::uint8_t { refused = 0, absent = 1, reachable = 2 };

struct PersistRefusedOutcome {
  enum class Tag : std::uint8_t {
    persisted = 0,
    absent = 1,
    reachable = 2,
    slot_missing = 3,
    unmaterialized = 4,
    unchanged = 5,
    not_owner = 6,
  };
  Tag tag = Tag::unchanged;
  session_state::BackingGoneClass unchanged = session_state::BackingGoneClass::no_proof;
  bool operator==(const PersistRefusedOutcome&) const = default;
};

struct ExactBackingSnapshot {
  std::string live_epoch;
  std::optional<std::string> creation_epoch;
  std::optional<std::string> gone_proven_epoch;
  std::optional<std::string> gone_proven_backing;
};

struct ShellDaemon {
  enum class Tag : std::uint8_t { gone = 0, running = 1, unverifiable = 2 };
  Tag tag = Tag::gone;
  pid_t pid = 0;
  Error cause = Error::Unexpected;  // unverifiable
};

struct JournaledDeath {
  std::optional<watch::ExitCode> exit_code;
};

// <home>/dod/<backing id>, refusing ids that cannot be file names.
Result<std::string> backingSocketPath(std::string_view home, std::string_view backing_id);

Result<session_state::BackingSocketPresence> probeSocketPathWithConfig(std::string_view socket_path,
                                                                       std::uint32_t budget_ms);
// Bounded by the probe budget and, when given, by the outer deadline (an
// expired one fails with Timeout before the socket is touched).
Result<session_state::BackingSocketPresence> probeBackingBy(std::string_view home, std::string_view backing_id,
                                                            const ProbeConfig& config,
                                                            std::optional<ipc::Deadline> outer = std::nullopt);
// The gone classification of recorded facts meeting a probe result.
session_state::BackingGoneClass classifyBackingGone(session_state::BackingSocketPresence presence,
                                                    std::string_view live_epoch,
                                                    std::string_view backing_id,
                                                    const std::optional<std::string>& creation_epoch,
                                                    const std::optional<std::string>& gone_proven_epoch,
                                                    const std::optional<std::string>& gone_proven_backing);
name_refusal::Refused<ExactBackingSnapshot> snapshotExactBackingRow(std::string_view home, std::string_view backing_id);
name_refusal::Refused<session_state::BackingGoneClass> classifyExactBacking(std::string_view home, std::string_view backing_id,
                                                             const ProbeConfig& config);
Result<PersistRefusedOutcome> persistRefusedProofAfterRecheck(
    std::string_view home, std::string_view backing_id, std::string_view socket_path,
    const std::optional<std::string>& expected_creation_epoch, const ProbeConfig& config);
// Records (epoch, backing id) as the slot's gone proof in one transaction.
// Succeeds without writing in a process that does not own the state.
Result<void> persistScopedGoneProof(std::string_view home, std::string_view backing_id,
                                    std::string_view epoch_stamp);
Result<void> recordAttachRefused(std::string_view home, std::string_view backing_id);
// Never fails: every obstacle is `unverifiable` with its error.
ShellDaemon observeShellDaemon(std::string_view home, std::string_view backing_id);

// What of a shell's workload still runs once its session host is gone
// (killed outside kel, say): the processes of this account started after a
// host of that backing was born in this boot whose environment still names
// the backing as its shell (the DOD_SESSION the host gave the shell) and no
// other home, in pid order, at most kSurvivorsMax of them. A daemon or host
// of kel's own image that leads its own session is a custody root of its
// own and not counted; neither is the calling process.
inline constexpr std::size_t kSurvivorsMax = 4096;
struct Survivor {
  std::int32_t pid = 0;
  std::int32_t session = 0;  // its session id
};
std::vector<Survivor> survivingWorkload(std::string_view home, std::string_view backing_id);
// Whether a process environment (NUL-separated words, as /proc gives it)
// names `backing_id` as its shell and names no home but `home` (or its
// socket directory's parent `home_path`); a home's trailing slashes do not
// count.
bool environNamesShellOfHome(std::string_view environ, std::string_view backing_id, std::string_view home_path,
                             std::string_view home);

// The deaths journal of the socket directory (<home>/dod).
name_refusal::Refused<std::optional<JournaledDeath>> lookupJournaledDeathBy(std::string_view socket_dir,
                                                             std::string_view backing_id,
                                                             io_ctx::MonotonicMs deadline);
Result<std::optional<JournaledDeath>> lookupJournaledDeath(std::string_view socket_dir,
                                                           std::string_view backing_id);
// Polls every 1 to 20 ms until a death is journaled or the deadline passes;
// a journal that stays locked ends the wait with no death.
Result<std::optional<JournaledDeath>> waitForJournaledDeathBy(std::string_view socket_dir,
                                                              std::string_view backing_id,
                                                              io_ctx::MonotonicMs deadline);
Result<std::optional<JournaledDeath>> waitForJournaledDeath(std::string_view socket_dir,
                                                            std::string_view backing_id,
                                                            std::uint32_t budget_ms);

// ---- the socket walk ---------------------------------------------------------------------

enum class SocketOwnership : std::uint8_t { unowned = 0, owned = 1, owned_refusal_settled = 2 };

// One socket of <home>/dod: the host's Info and the shell's sidecars, or an
// error row naming why the socket did not answer.
struct SessionEntry {
  std::string name;
  std::optional<std::uint64_t> clients_len;
  std::optional<std::string_view> error_name;  // static text
  std::optional<std::string> cmd;
  std::optional<std::string> cwd;
  std::optional<std::string> observed_cwd;
  std::optional<std::string> foreground;
  std::optional<std::string> title;
  std::optional<std::string> restored_title;
  std::optional<std::string> labels;
  std::uint64_t created_at = 0;
  std::optional<std::int32_t> pid;
  bool is_error = false;
  bool lingering_task = false;
  bool reserved = false;
  bool unsaved = false;  // its host's persist ticks fail
};

struct SocketWalk {
  std::vector<SessionEntry> sessions;  // listing order
  std::vector<bool> advertised;        // parallel to sessions
  std::vector<std::string> materialized;
  std::vector<std::string> reserved;
};

// How many sockets one walk probes side by side. Each probe mostly waits
// for its host's answer, so a few at once hide those waits behind each
// other; a bound keeps a walk of many shells from starting a thread per
// shell or asking every host at the same instant.
inline constexpr std::size_t kWalkProbesAtOnce = 8;

// What a walk reads of a host that answered: its whole row (the Info and
// the shell's sidecar files), or only what says whether it lives (the Info;
// the sidecar fields stay empty) for a caller that keeps nothing else, such
// as the live backing ids a create mints beside. Every other field of a row,
// and every error row, is the same either way.
enum class RowDetail : std::uint8_t { whole = 0, liveness = 1 };

// Walks with the daemon document's slots as the roster; creates <home>/dod.
// What lies in place of one of the shell directories is refused naming it.
name_refusal::Refused<SocketWalk> walkSockets(std::string_view home, const ProbeConfig& config,
                               RowDetail detail = RowDetail::whole);
// The rows come in listing order whatever `probes_at_once` is (1 probes one
// socket after another); each probe has its own budget of
// roster_socket_probe_ms from the moment it starts. Refusals of owned
// sockets are then settled one after another in listing order, so the state
// document sees the same writes as a walk in turn.
Result<SocketWalk> walkSocketsWithRoster(std::string_view home, std::string_view socket_dir,
                                         const ProbeConfig& config,
                                         const std::vector<session_state::ShellSlot>& roster,
                                         std::size_t probes_at_once = kWalkProbesAtOnce,
                                         RowDetail detail = RowDetail::whole);
Result<SessionEntry> reportSocket(std::string_view home, std::string_view name, std::string_view socket_path,
                                  const ProbeConfig& config);
// reportSocket for a socket whose backing the caller has just read in a slot
// of the state: the same row, without reading the state again for it.
Result<SessionEntry> reportSlotSocket(std::string_view home, std::string_view name, std::string_view socket_path,
                                      const ProbeConfig& config);
Result<std::vector<std::string>> listBackingIdsForKelHome(std::string_view home);
Result<std::optional<watch::ShellMeta>> shellMetaFromSessionEntry(const SessionEntry& row);

// ---- kill and leftover cleanup -------------------------------------------------------------

// Info, then one Kill frame on the same connection, within one budget.
// SessionNotFound (no socket), SessionRefused, Timeout, Malformed, Transport.
Result<void> killSessionWithConfig(std::string_view socket_dir, std::string_view backing_id,
                                   std::uint32_t budget_ms);
// One entry of a table that must be filled: built only from a function,
// never empty and never from nullptr, so a table with an entry left out does
// not compile.
template <class F>
class Required {
 public:
  constexpr Required(F* f) : f_(f) {}
  Required(std::nullptr_t) = delete;
  template <class... A>
  decltype(auto) operator()(A&&... a) const {
    return f_(std::forward<A>(a)...);
  }

 private:
  F* f_;
};

// How a handle's retained agent key record is discarded. The record belongs
// to the agent layer above this one: the process that destroys or reclaims
// shells hands its discard down (the daemon's assembly in its receipts, a
// verb of the command line directly). The discard reports its own failures.
using KeyRecordDiscard = Required<void(std::string_view home, std::string_view handle)>;
// Kill, then the three guarded removals; failures are only logged.
void reclaimCancelledBacking(std::string_view home, std::string_view backing_id, std::uint32_t kill_budget_ms,
                             KeyRecordDiscard discard);
void unlinkLeftoverSockets(std::string_view home, std::string_view backing_id, KeyRecordDiscard discard);
// Removes a destroyed shell's log and state directory, on one check of
// whether the backing is still named (and, for the state directory, that
// its host is gone).
void retireDestroyedShellFiles(std::string_view home, std::string_view backing_id);
// True means keep: a slot names the backing (or resurrected from it), its
// socket still exists, or something could not be checked.
bool backingStillNamed(std::string_view home, std::string_view backing_id);

// ---- destroying a backing -----------------------------------------------------------------
//
// A slot is removed only on a proof that its backing is gone: a death
// journaled after the kill, a boot epoch that turned over since its creation,
// a gone proof of this very backing in the live epoch, or an operator's
// assertion that neither the socket nor the birth ledger contradicts. Each
// read-check-write is one daemon-state transaction; probes, kills, sleeps and
// journal look-ups run outside any transaction. The removal and the
// completion of its destructive operation are one commit.


// Kill-failure receipts under <home>/dod/kill-errors/, kept by the workload
// census in a folder above this one. The daemon's assembly builds the table
// once and every destroy takes it; every entry must be given.
struct WorkloadReceipts {
  using Check = name_refusal::Refused<void>(std::string_view home, std::string_view backing, std::string* failure);
  // KillProcessesRemain (receipt text into *failure) while a receipt exists;
  // a refusal naming the receipt's path when something else lies there.
  Required<Check> require_completed;
  Required<Check> require_no_failure;
  Required<Check> release_gone;
  Required<Result<void>(std::string_view home, std::string_view backing)> retry;
  Required<void(std::string_view home, std::string_view backing)> retire;
  // A destroyed shell's leftover cleanup discards its retained agent key.
  KeyRecordDiscard discard_key_record;
};
// Told for every journaled death before its removal (the daemon's program
// observer); optional.
void setProgramRetirementObserver(void (*observe)(std::string_view home, std::string_view key));

struct OperationContext {
  std::string id;
  std::string* failure_out = nullptr;
  session_state::DestructiveOperationKind kind = session_state::DestructiveOperationKind::requested_kill;
  session_state::DestructiveOperationPhase resumed_phase = session_state::DestructiveOperationPhase::intent;
  session_state::GoneAuthority authority = session_state::GoneAuthority::inferred;
};

struct DestructionTicket {
  session_state::DestructiveOperationPhase resumed_phase = session_state::DestructiveOperationPhase::intent;
  bool completed = false;
};

Result<DestructionTicket> prepareDestructionIntent(std::string_view home, std::string_view id,
                                                   std::string_view origin_digest,
                                                   session_state::DestructiveOperationKind kind,
                                                   std::string_view backing_id);
name_refusal::Refused<void> destroyBacking(std::string_view home, std::string_view backing_id, const ProbeConfig& config,
                            const OperationContext& operation, const WorkloadReceipts& receipts);
name_refusal::Refused<void> confirmKilledAndRemove(std::string_view home, std::string_view socket_dir,
                                    std::string_view backing_id, const ProbeConfig& config,
                                    const OperationContext* operation, const WorkloadReceipts& receipts);
Result<void> recordKillRefused(std::string_view home, std::string_view backing_id);

Result<void> removeProvenBacking(std::string_view home, std::string_view backing_id, const OperationContext* operation);
Result<void> removeEpochBoundBacking(std::string_view home, std::string_view backing_id,
                                     const OperationContext* operation);
Result<void> removeUsingCurrentProof(std::string_view home, std::string_view backing_id,
                                     const OperationContext* operation);
Result<void> removeOperatorAssertedGone(std::string_view home, std::string_view backing_id,
                                        const ProbeConfig& config, const OperationContext* operation);
// A backing whose host is gone with no death in the journal, where the
// journal could not have taken one (something else lies at its names, or it
// cannot be read), is removed once its host is proven gone (socket, birth
// record, workload receipt); when it is not, the end names the journal's
// file rather than asking for a proof kel could not get.
name_refusal::Refused<void> removeStoppedBacking(std::string_view home, std::string_view socket_dir,
                                                 std::string_view backing_id, const ProbeConfig& config,
                                                 const OperationContext& operation, bool released_receipt,
                                                 const WorkloadReceipts& receipts);
name_refusal::Refused<void> destroyAfterNotFound(std::string_view home, std::string_view socket_dir,
                                                 std::string_view backing_id, const ProbeConfig& config,
                                                 const OperationContext& operation, bool released_receipt,
                                                 const WorkloadReceipts& receipts);
Result<void> removeJournaledDeath(std::string_view home, std::string_view backing_id, std::uint64_t journal_cursor);
// Folds the events journal's deaths past the cleanup cursor into slot
// removals; `drop_attention` removes each removed backing's attention entry
// (from the caller's store, or from the home's file when it holds none).
using DropAttention = std::function<void(std::string_view key)>;
name_refusal::Refused<void> foldJournaledDeathCleanupWithAttention(std::string_view home,
                                                                    const DropAttention& drop_attention);
Result<std::optional<std::uint8_t>> lookupJournaledDeathExitStatus(std::string_view socket_dir,
                                                                   std::string_view backing_id);
// The derived ids of internal destructive operations: {id, origin digest}.
std::pair<std::string, std::string> journalDeathOperationIdentity(std::uint64_t cursor, std::string_view backing_id);
std::pair<std::string, std::string> lingeringTaskOperationIdentity(std::string_view backing_id);

// ---- housekeeping ----------------------------------------------------------------------------

enum class ReservationSweep : std::uint8_t { daemon_start, tick };
inline constexpr std::int64_t kReservationAgeMs = 1800000;
// `now_ms` is the wall clock, read once by the caller.
Result<void> sweepUnmaterializedReservations(std::string_view home, const ProbeConfig& config,
                                             ReservationSweep mode, std::int64_t now_ms);
Result<void> reapLingeringTasks(std::string_view home, const ProbeConfig& config, const WorkloadReceipts& receipts);

}  // namespace kel::session_liveness
