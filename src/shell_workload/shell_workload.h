// The census of a shell's whole workload and the kill failure receipts that
// stand while it cannot be proved gone.
//
// A session host is a child subreaper, so every process its shell started is
// below the host process. Workload walks /proc from the host downwards, holds
// each descendant through a pid-reuse-safe process_birth::Handle, signals them
// leaves first (SIGHUP, then SIGKILL on every look from 500 ms on; it looks
// again within 10 ms, and as soon as a signalled process ends) and refuses
// with a named error when it cannot prove the tree gone. It never signals a
// process whose children it cannot read, nor any ancestor of one.
//
// A kel process below the host is the shell's workload like any other (an
// attach, a watch, any verb typed in the shell), unless it is proved a
// custody root of its own: a session host of another shell, or the daemon
// or watch hub of any home. Such roots hang below this host only because it
// adopts orphans (`kel new --no-attach` typed in the shell, or a verb that
// started a daemon, whose start double-forks). A proved root, and
// everything below it, is never signalled and never waited for, and it may
// stay this host's child when the shell has ended (it is adopted further up
// then). The proof is an executable that carries a kel build record, the
// home's record of that pid (of this boot) together with the kernel's word
// that the process holds the listener on the socket the home names; a
// record alone, which any process of the account could write, is no proof.
// Everything a proof reads on the word of a workload process is read without
// blocking and within a budget; a proof that would overrun it refuses the
// kill instead. The daemons, hubs and hosts kel started are proved first on
// one read of the socket table and of the ledger per walk, looking only at
// each one's own descriptors, and spend nothing of the budget: however many
// of them run below the shell, none is left unproved for the budget's sake.
//
// Receipts, for a shell with backing id <backing>, under <home>/dod/kill-errors/
// (directory 0700, files 0600, text without newline):
//   <backing>.pending      written before any signal: the 41-byte marker
//                          "KillProcessesRemain:inspection-incomplete"; also
//                          the daemon's rename of a final receipt it retries
//   <backing>              the final receipt: a diagnostic
//                            "pid=<failed pid>:<ErrorName>; tracked=<pid>,...;
//                             unproved=<pid>,...[; separate=<pid>:unknown; birth=<start>]
//                            [; census=complete]"
//                          "unproved" lists, for ShellCustodyProofOverBudget,
//                          the kel processes not proved a custody root of
//                          their own; it is empty for every other refusal and
//                          for a complete census
//                          or the bare name of the KillProcessesRemain error
//   .kel-tmp-<16 hex>      the marker before its rename into place, or a
//                          census refresh before its exchange into place
//                          (older kels wrote <backing>.pending.tmp and
//                          <backing>.census.tmp)
// A receipt is 1 to 835,712 bytes; anything else is MalformedKillFailure.
// Every replacement is a rename (or an exchange), so a reader sees either
// file whole, and a host that dies at any instant leaves a file that still
// refuses the destroy. Readers take a missing file as "no receipt".
//
// The census and the host-side receipt writes run in the session host's loop
// thread only; the daemon-side functions run in whichever daemon worker
// handles a destroy. The two sides share no lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/name_refusal.h"
#include "state/process_birth.h"
#include "state/session_liveness.h"

namespace kel::shell_workload {

inline constexpr std::size_t kMaxPids = 4096;
inline constexpr std::size_t kChildrenFileBytes = 49152;
inline constexpr std::size_t kMaxReceiptBytes = 835712;
inline constexpr std::string_view kPendingMarker = "KillProcessesRemain:inspection-incomplete";
// The bare receipt is the refusal's own name.
inline constexpr std::string_view kBareReceipt = errorName(Error::KillProcessesRemain);

using PidBuffer = std::array<std::int32_t, kMaxPids>;

// Thread ids of /proc/<parent>/task, sorted ascending.
Result<std::span<std::int32_t>> listProcessThreads(std::int32_t parent, PidBuffer& out);
// Pids listed in /proc/<parent>/task/<thread>/children.
Result<std::span<std::int32_t>> readThreadChildren(std::int32_t parent, std::int32_t thread,
                                                   PidBuffer& out);
// The pids of a children file's text (decimal pids above 0, separated by
// spaces and line ends) in `out`: InvalidCharacter for any other word,
// ShellProcessLimit for more than `out` holds.
Result<std::span<std::int32_t>> parseChildren(std::string_view text, PidBuffer& out);
// Every child of `parent`, read while its thread set holds still; a parent
// that is gone has none.
Result<std::span<std::int32_t>> childPids(std::int32_t parent, PidBuffer& out);
// Reaps, without blocking, every exited child of this process but `leader`,
// however many children it has (the census's limits do not apply);
// ShellChildrenUnreadable when they cannot be listed.
Result<void> reapOrphans(std::int32_t leader);
// How many threads, children and descendants a process has now, counted
// without the census's limits (descendants up to kDescendantsCountMax), for
// a refusal that names how far past a limit a workload is. A process that
// cannot be read counts as having none.
inline constexpr std::size_t kDescendantsCountMax = 4'194'304;
struct ProcessCount {
  std::size_t threads = 0;
  std::size_t children = 0;
  std::size_t descendants = 0;
};
ProcessCount countProcessesBelow(std::int32_t pid);
// True when the comm file is readable, non-empty and not "kel…" in any case.
bool procCommNonKel(std::string_view path);

enum class DaemonChildrenStatus : std::uint8_t { empty = 0, occupied = 1, unreadable = 2 };
// Whether this process has any child other than `allowed` and those that
// `apart` (when given) says are not this shell's workload.
DaemonChildrenStatus linuxDaemonChildrenStatus(std::int32_t allowed,
                                               const std::function<bool(std::int32_t)>& apart = {});

// What the custody-root proofs of one termination (or one census check) may
// still spend. The files and socket listeners a proof looks at are named by
// the workload's own programs, which can multiply them at will, so the
// proofs stop at a bound and the census refuses (ShellCustodyProofOverBudget)
// rather than spend without end.
struct ProofBudget {
  std::int64_t ms_left = 0;           // time the proofs may still take
  std::uint32_t listener_proofs = 0;  // walks of the kernel's socket table left
};

// Whether `identity` is a custody root of its own: the daemon or the watch
// hub of a home (its pid registration of this boot names it and it listens
// on the home's socket for it), or the session host of a shell other than
// `own_backing` of `own_home` (its root record in this boot's birth ledger
// names it and it listens on that shell's socket). Only a process whose
// executable carries a kel build record can be one, whatever its file is
// called. The homes looked at are `own_home` and the first others the
// process's environment (KEL_HOME) and command line ("--home") name, at most
// four in all; a home another process named is opened without following a
// link at any step, and its files are read only when they are regular files.
// A record alone proves nothing, since any process of the account can write
// one: the kernel's socket table must show the same process holding the
// listener bound at the home's socket path, and the pid must still be that
// process (start time) afterwards. ShellCustodyProofOverBudget when a proof
// was still needed after `budget` ran out.
Result<bool> provenCustodyRoot(const process_birth::Identity& identity, std::string_view own_home,
                               std::string_view own_backing, const io_ctx::Clock& clock, ProofBudget& budget);

// Proof that the census found every process gone; made only by confirmCensus.
struct Census {};

// What the session host lends the termination: its pseudo-terminal checks and
// the hooks of its teardown. Every member must be set.
struct Environment {
  // The recorded shell pid is the leader, at least 2, in this host's session
  // and outside the host's own group and session; PtyGroupUnavailable else.
  std::function<Result<void>()> validatePtyGroup;
  // Drops pending pseudo-terminal output (at most 64 reads of 4,096 bytes).
  std::function<void()> discardPtyOutput;
  // Without reaping: whether the leader has exited (PtyLeaderStillRunning
  // when not); true when its exit status can still be collected.
  std::function<Result<bool>()> leaderExited;
  // Teardown: whether the session socket may be unlinked.
  std::function<void(bool)> allowSocketUnlink;
  // Epilogue events ("epilogue_hangup", "leader_waitable").
  std::function<void(std::string_view)> noteEvent;
};

// Receipt text in memory, at most kMaxReceiptBytes.
class Failure {
 public:
  std::string_view slice() const { return buf_ ? std::string_view(buf_.get(), len_) : std::string_view{}; }
  // OutOfMemory when the buffer cannot be had, NoSpaceLeft past its size.
  Result<void> set(std::string_view text);

 private:
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
};

enum class Outcome : std::uint8_t { completed, refused, receipt_failed };
struct TerminationResult {
  Outcome outcome = Outcome::completed;
  std::optional<Error> error;  // the refusal, or the receipt failure
};

class Workload {
 public:
  enum class LeaderState : std::uint8_t { unobserved = 0, exited = 1, born = 2 };
  enum class RefusalReceipt : std::uint8_t { none = 0, incomplete = 1, confirmed = 2 };

  struct Tracked {
    process_birth::Handle process;
    std::optional<process_birth::Identity> parent_identity;  // none: the host
    bool signal_allowed = true;
    bool protects_root = false;
  };

  // Every wait of the kill (the 500 ms before SIGKILL, the give-up, the
  // retry windows) reads and sleeps on `clock`, the one its caller's loop
  // reads; it outlives the workload.
  explicit Workload(const io_ctx::Clock& clock) : clock_(clock) {}
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  // The whole kill of the tree below this process whose leader is
  // `leader_pid`: checks, SIGHUP, SIGKILL, waits and the custody check.
  Result<void> terminate(std::int32_t leader_pid, const Environment& host);

  // The home and backing of the shell this workload belongs to; from then
  // on the hosts of the home's other shells below this host, and what runs
  // below them, are left out of the census.
  void belongsTo(std::string_view socket_dir, std::string_view session);

  // terminate inside the receipt protocol: the pending marker before any
  // signal, then either no receipt (success) or the final diagnostic.
  // `socket_dir` is "<home>/dod"; `session` the backing id; the workload
  // belongs to that shell from then on (belongsTo).
  TerminationResult terminateWithReceipt(std::int32_t leader_pid, const Environment& host,
                                         std::string_view socket_dir, std::string_view session);

  // True when every process is proved gone; with `settle_unreadable` an
  // unreadable host child list is retried for up to 500 ms.
  std::optional<Census> confirmCensus(bool settle_unreadable);

  // The diagnostic of the last refusal with `cause`.
  Result<std::string> renderDiagnostic(Error cause, std::optional<Census> census) const;

  // Whether this process, once it has reaped what has ended, has no child
  // but `leader` and proved custody roots of their own: nothing of the
  // workload is left, however the last termination ended.
  bool custodyEmpty(std::int32_t leader);

  // Upgrades an incomplete final receipt once the census confirms; true when
  // it rewrote the receipt.
  Result<bool> refreshFailureReceiptIfEmpty(std::string_view socket_dir, std::string_view session,
                                            bool settle_unreadable);

  // One walk of the tree, retried for 500 ms on the transient errors.
  Result<void> observe();
  // Sends `sig` to every signallable entry, last admitted first.
  Result<void> signal(int sig);

  bool terminationStarted() const { return termination_started_; }

 private:
  struct Parent {
    const process_birth::Identity* tracked = nullptr;  // null: the host
    std::int32_t pid() const;
  };

  Result<void> collect();
  Result<void> children(Parent parent);
  Result<void> add(std::int32_t pid, Parent parent);
  void protectAncestors(Parent parent);
  Tracked* find(const process_birth::Identity& identity);
  Result<bool> allExited();
  // The pause between two turns of a termination: the step's length, cut
  // short when a tracked process that was still running ends.
  void pauseTurn();
  std::optional<std::int32_t> leaderCorpse() const;
  // A proved custody root (a daemon, a hub, another shell's host).
  Result<bool> apart(const process_birth::Identity& identity);
  bool isApart(const process_birth::Identity& identity) const;
  Result<bool> apartPid(std::int32_t pid);
  // A fresh budget for the proofs of one termination or census check.
  void beginProofs();
  // kel's own roots, proved on what one read of the socket table and of
  // this boot's ledger shows, without spending the budget.
  struct OwnRootView;
  bool provenOwnRoot(const process_birth::Identity& identity);

  const io_ctx::Clock& clock_;
  std::vector<Tracked> handles_;
  LeaderState leader_ = LeaderState::unobserved;
  std::optional<process_birth::Identity> leader_identity_;
  std::int32_t failed_pid_ = 0;
  std::int32_t leader_pid_ = 0;
  RefusalReceipt refusal_receipt_ = RefusalReceipt::none;
  std::optional<Error> refusal_error_;
  bool termination_started_ = false;
  std::string home_;     // empty: no shell known
  std::string session_;
  std::vector<process_birth::Identity> apart_;  // roots proved, kept for later walks
  std::optional<ProofBudget> budget_;  // made on the first proof when none was begun
  std::shared_ptr<OwnRootView> own_roots_;  // read on the first proof of each walk
  // The kel processes of the last walk not proved a custody root of their
  // own. When the proofs ran out of budget the receipt names them: every
  // one of them costs each walk a proof, so they are what the user ends.
  std::vector<std::int32_t> unproved_;
};

// ---- daemon side ------------------------------------------------------------

// "<home>/dod/kill-errors/<backing>".
std::string failurePath(std::string_view home, std::string_view backing);
// False when the file does not exist; true when it holds a receipt (its text
// copied into `out`); MalformedKillFailure for an empty or oversized file.
name_refusal::Refused<bool> readDiagnostic(std::string_view path, Failure* out);
// Success only when neither the final nor the pending receipt exists;
// KillProcessesRemain with the first receipt's text in `out` otherwise.
name_refusal::Refused<void> requireCompleted(std::string_view home, std::string_view backing, Failure* out);

// What the caller has proved of a host that no longer answers, for retiring
// a lone pending marker (which names no process to check).
struct GoneProof {
  bool host_gone = false;             // the session host process is proved gone
  bool ledger_shows_live = true;      // the birth ledger still shows a live process of it
};
// Retires a final receipt whose complete census names only absent processes,
// and a lone pending marker when `proof` shows the host and its processes
// gone; then requires completion.
name_refusal::Refused<void> releaseGoneWorkloadFailure(std::string_view home, std::string_view backing,
                                                       Failure* out, std::optional<GoneProof> proof = {});
// Renames the final receipt to the pending name; a missing one is fine.
Result<void> retryFailure(std::string_view home, std::string_view backing);
// Deletes every receipt file of the backing, logging instead of failing.
void retireFailureFiles(std::string_view home, std::string_view backing);
bool isFailureReceipt(std::string_view text);
bool receiptIsCompleteCensusOfAbsentProcesses(std::string_view text);
// For a receipt of a kill refused because a custody proof ran past its
// budget: the processes it could not prove (its "unproved" pids, and the pid
// the walk stopped at), in the receipt's order without repeats. None for any
// other receipt.
std::optional<std::vector<std::int32_t>> unprovedOverBudget(std::string_view text);
// For a receipt of a kill refused because the workload outgrew the census
// (ShellProcessLimit): the pid the walk stopped at. None for any other
// receipt.
std::optional<std::int32_t> processLimitPid(std::string_view text);

// The operations above as the table the daemon's destroy path takes
// (session_liveness::WorkloadReceipts), which links below this folder and
// cannot name them. The daemon's assembly builds it once and hands it to the
// daemon, which passes it to every destroy.
session_liveness::WorkloadReceipts daemonReceipts(session_liveness::KeyRecordDiscard discard_key_record);

}  // namespace kel::shell_workload
