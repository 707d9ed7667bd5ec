// The destroy road of a backing, the removals by proof, the journaled-death
// fold and the two housekeeping passes (reservation sweep, lingering tasks).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/fs_compat.h"
#include "base/log.h"
#include "base/sha256.h"
#include "session_host/cfg.h"
#include "session_host/socket.h"
#include "state/epoch.h"
#include "state/lifecycle_journal.h"
#include "state/session_liveness.h"
#include "state/shell_identity.h"

namespace kel::session_liveness {

namespace {

constexpr auto log = kel::log::scoped("session_liveness");

using session_state::BackingGoneClass;
using session_state::BackingSocketPresence;
using session_state::DestructiveOperationKind;
using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;
using session_state::GoneAuthority;
using session_state::SessionState;
using session_state::ShellSlot;

// Holds the observer as a bare function pointer, so it carries no captured state. The fold loads
// it once per run, and null simply means that nobody is told of retired programs.
std::atomic<void (*)(std::string_view, std::string_view)> program_retirement{nullptr};

// The pointer returned points into the caller's vector. It must not be used once that state has
// been changed or moved into commitState, which is why callers finish their slot checks first.
// Null means that no slot carries the id.
const ShellSlot* findSlot(const std::vector<ShellSlot>& slots, std::string_view backing_id) {
  for (const auto& s : slots) {
    if (s.backing_id == backing_id) return &s;
  }
  return nullptr;
}

// True when some slot records this backing as the one it was resurrected from. removeProvenBacking
// asks this when the backing has no slot of its own, to choose the outcome it writes for the
// operation.
bool namedAsPredecessor(const SessionState& state, std::string_view backing_id) {
  return std::any_of(state.shell_slots.begin(), state.shell_slots.end(), [&](const ShellSlot& s) {
    return s.resurrected_from && *s.resurrected_from == backing_id;
  });
}

// Gives a missing stamp file its own error, LivenessEpochMissing, so that "no epoch known" can be
// told from a stamp that failed to read. Other errors keep their code but lose the path they
// carried.
Result<std::string> liveStamp(std::string_view home) {
  auto stamp = epoch::readStamp(home);
  if (!stamp) return fail(stamp.error() == Error::FileNotFound ? Error::LivenessEpochMissing : Error(stamp.error()));
  return name_refusal::dropPath(std::move(stamp));
}

// Commits; StateDurabilityUnknown has taken effect and counts as success. The
// state is the caller's no more: the road takes it over instead of copying it.
Result<void> commitState(StateTxn& txn, SessionState&& state) {
  auto r = txn.commit(std::move(state));
  if (!r && r.error() == Error::StateDurabilityUnknown) {
    log.warn("shell slot state committed without a durable directory sync err={}", r.error());
    return {};
  }
  return r;
}

// Alters just the in-memory state; the completion counts once the caller commits that same state.
// A null operation is a removal nobody tracks, and succeeds without touching anything.
Result<void> completeOperation(SessionState& state, const OperationContext* operation,
                               DestructiveOperationOutcome outcome) {
  if (!operation) return {};
  return session_state::completeDestructiveOperation(state.destructive_operations, operation->id, operation->kind,
                                                     outcome);
}

// Removes the slot and completes the operation in one commit.
Result<void> removeAndComplete(StateTxn& txn, const SessionState& state, std::string_view backing_id,
                               const OperationContext* operation) {
  // Slot removal and operation completion share `next`, so a crash cannot leave the slot gone
  // while its operation is still open, nor the reverse. An error from either step returns before
  // the commit and leaves the stored state as it was.
  auto next = KEL_TRY(session_state::removeShellSlotByBackingId(state, backing_id));
  KEL_TRY_VOID(completeOperation(next, operation, DestructiveOperationOutcome::removed));
  return commitState(txn, std::move(next));
}

// Puts the errors of the snapshot and the classification into the terms of a kill. Without a live
// epoch no proof can be tied to the present, so that case reads as KillNoGoneProof; codes not
// listed here pass unchanged.
Error classificationError(Error e) {
  if (e == Error::LivenessEpochMissing) return Error::KillNoGoneProof;
  if (e == Error::ResurrectUnmaterializedReservation) return Error::KillUnmaterializedReservation;
  return e;
}

// Folds the four ways a round trip can break into KillNotDelivered. endedWhileKilledWaitMs later
// reads that code as a host that may be ending by itself. Answers such as SessionRefused and
// SessionNotFound keep their own code.
Result<void> sendKill(std::string_view socket_dir, std::string_view backing_id, const ProbeConfig& config) {
  auto r = killSessionWithConfig(socket_dir, backing_id, config.kill_session_roundtrip_ms);
  if (!r && (r.error() == Error::Malformed || r.error() == Error::Transport || r.error() == Error::Closed ||
             r.error() == Error::Timeout)) {
    return fail(Error::KillNotDelivered);
  }
  return r;
}

// Keeps the first 32 hex characters, which are the first 16 bytes of the digest.
std::string hex16(const sha256::Digest& d) {
  auto full = sha256::hex(d);
  return std::string(full.data(), 32);
}

// Writes the value low byte first by shifting, so the hash does not depend on the machine's byte
// order. For example, 258 (0x0102) becomes the bytes 2, 1, 0, 0, 0, 0, 0, 0.
void putU64(sha256::Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b, 8);
}

// SHA-256 over the domain (with its terminating zero byte) and the fields.
sha256::Digest derive(std::string_view domain, std::optional<std::uint64_t> cursor, std::string_view backing_id) {
  // The zero byte ends the domain and the length precedes the backing id, so two different inputs
  // cannot run together into the same byte sequence. An absent cursor adds no bytes, while cursor
  // 0 adds eight zero bytes. The results are stored as operation ids: changing the order, the
  // domains or the encoding would keep operations already recorded from being found again.
  sha256::Hasher h;
  h.update(domain.data(), domain.size());
  std::uint8_t zero = 0;
  h.update(&zero, 1);
  if (cursor) putU64(h, *cursor);
  putU64(h, backing_id.size());
  h.update(backing_id.data(), backing_id.size());
  return h.finish();
}

}  // namespace

// Takes effect from the next fold that loads the pointer; a fold already past its load keeps the
// observer it has. Passing null ends the notices.
void setProgramRetirementObserver(void (*observe)(std::string_view, std::string_view)) {
  program_retirement.store(observe);
}

// The same cursor and backing give the same pair on each run, so a fold repeated after a crash
// meets its earlier operation instead of opening a second one. Id and origin are hashed under
// separate domains, and the origin is kept at full length for prepareDestructionIntent to compare
// when the id is already known.
std::pair<std::string, std::string> journalDeathOperationIdentity(std::uint64_t cursor, std::string_view backing_id) {
  auto id = derive("kel.destructive.journal_death_id.v1", cursor, backing_id);
  auto origin = sha256::hex(derive("kel.destructive.journal_death.v1", cursor, backing_id));
  return {hex16(id), std::string(origin.data(), origin.size())};
}

// No cursor goes in, so a backing has one reap identity however often the housekeeping pass comes
// by. A later pass therefore resumes the intent of an earlier one that did not finish.
std::pair<std::string, std::string> lingeringTaskOperationIdentity(std::string_view backing_id) {
  auto id = derive("kel.destructive.lingering_task_id.v1", std::nullopt, backing_id);
  auto origin = sha256::hex(derive("kel.destructive.lingering_task.v1", std::nullopt, backing_id));
  return {hex16(id), std::string(origin.data(), origin.size())};
}

// ---- intents -----------------------------------------------------------------------------------

Result<DestructionTicket> prepareDestructionIntent(std::string_view home, std::string_view id,
                                                   std::string_view origin_digest, DestructiveOperationKind kind,
                                                   std::string_view backing_id) {
  // Opening an operation is repeatable. Under one transaction an unknown id is recorded as an
  // intent and committed before the caller touches the backing, while a known id yields the phase
  // it had reached, which callers hand on as `resumed_phase`.
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  if (auto found = session_state::findDestructiveOperation(state.destructive_operations, id)) {
    // An id may be reused just for the same request. If the kind, the origin digest or the backing
    // differs, the call fails rather than letting one request continue, or count as, another.
    if (found->kind != kind || found->origin_digest != origin_digest || found->backing_id != backing_id) {
      return fail(Error::DestructiveOperationOriginConflict);
    }
    // Nothing is written for an operation already known. `completed` tells the caller that the
    // work is done and must not be started again.
    return DestructionTicket{found->phase, found->phase == DestructiveOperationPhase::completed};
  }
  KEL_TRY(session_state::prepareDestructiveOperation(state, id, origin_digest, backing_id, kind));
  KEL_TRY_VOID(commitState(*txn, std::move(state)));
  return DestructionTicket{DestructiveOperationPhase::intent, false};
}

// Stores a gone proof for this backing bound to the epoch that is live now.
// removeUsingCurrentProof accepts it only while that epoch still holds, so the two are called in
// this order. Without a readable stamp no proof is written.
Result<void> recordKillRefused(std::string_view home, std::string_view backing_id) {
  auto stamp = KEL_TRY(liveStamp(home));
  return persistScopedGoneProof(home, backing_id, stamp);
}

// ---- removals by proof ---------------------------------------------------------------------------

Result<void> removeProvenBacking(std::string_view home, std::string_view backing_id,
                                 const OperationContext* operation) {
  // Checks no proof itself: the caller must already hold one, such as a journaled death. A slot
  // that is already missing counts as success, which makes repeats harmless.
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  if (findSlot(state.shell_slots, backing_id)) return removeAndComplete(*txn, state, backing_id, operation);
  if (!operation) return {};
  // With the slot gone the operation must still be closed, or a repeat would find it open again.
  // The outcome is `unresolvable` if another slot names this backing as its predecessor, and
  // `removed` otherwise.
  auto outcome = namedAsPredecessor(state, backing_id) ? DestructiveOperationOutcome::unresolvable
                                                       : DestructiveOperationOutcome::removed;
  KEL_TRY_VOID(completeOperation(state, operation, outcome));
  return commitState(*txn, std::move(state));
}

Result<void> removeEpochBoundBacking(std::string_view home, std::string_view backing_id,
                                     const OperationContext* operation) {
  // Classification ran before this transaction, so the slot is judged afresh here. The proof is
  // the epoch alone: a slot created in epoch A while B is live is removed, whereas A against A
  // fails with KillNoGoneProof. A slot that records no creation epoch cannot be proven this way
  // and fails too.
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  const ShellSlot* slot = findSlot(state.shell_slots, backing_id);
  if (!slot) return fail(Error::ShellSlotNotFound);
  if (!slot->materialized) return fail(Error::KillUnmaterializedReservation);
  auto live = KEL_TRY_DROP_PATH(epoch::readStamp(home));
  if (!slot->creation_epoch || epoch::sameEpoch(*slot->creation_epoch, live)) return fail(Error::KillNoGoneProof);
  return removeAndComplete(*txn, state, backing_id, operation);
}

Result<void> removeUsingCurrentProof(std::string_view home, std::string_view backing_id,
                                     const OperationContext* operation) {
  auto live = KEL_TRY_DROP_PATH(epoch::readStamp(home));
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  const ShellSlot* slot = findSlot(state.shell_slots, backing_id);
  if (!slot) return fail(Error::ShellSlotNotFound);
  // The proof must exist, belong to the live epoch and name this very backing. A proof left from
  // an earlier epoch says nothing about the present one, so it is refused with NoGoneProof and the
  // slot stays.
  if (!slot->gone_proven_epoch || !slot->gone_proven_backing || !epoch::sameEpoch(*slot->gone_proven_epoch, live) ||
      *slot->gone_proven_backing != backing_id) {
    return fail(Error::NoGoneProof);
  }
  return removeAndComplete(*txn, state, backing_id, operation);
}

Result<void> removeOperatorAssertedGone(std::string_view home, std::string_view backing_id,
                                        const ProbeConfig& config, const OperationContext* operation) {
  // The operator's word is tested before it is acted on: the socket must not be reachable, the
  // host must be neither running nor unverifiable, and no process of its workload may survive.
  // Each finding has its own error, so the operator learns what contradicts the assertion. A probe
  // that fails ends the attempt as well.
  auto presence = KEL_TRY(probeBackingBy(home, backing_id, config));
  if (presence == BackingSocketPresence::reachable) return fail(Error::KillAssertedGoneButReachable);
  auto host = observeShellDaemon(home, backing_id);
  if (host.tag == ShellDaemon::Tag::running) return fail(Error::KillAssertedGoneButDaemonAlive);
  if (host.tag == ShellDaemon::Tag::unverifiable) return fail(Error::KillAssertedGoneDaemonUnverified);
  if (!survivingWorkload(home, backing_id).empty()) return fail(Error::KillAssertedGoneButWorkloadRuns);
  // The assertion is turned into a stored proof first, since removeUsingCurrentProof looks at
  // nothing else. Should the live epoch change between the two calls, the removal is refused.
  KEL_TRY_VOID(recordKillRefused(home, backing_id));
  return removeUsingCurrentProof(home, backing_id, operation);
}

namespace {

// A shell whose host could not journal its death (something else lies at
// the journal's names, or the journal cannot be read) would stay listed as
// a cold shell for good. Its host is proven gone as the operator's
// assertion proves it: the socket answers no more, the process its birth
// record names has ended and its workload receipt is complete. The host
// may still be on its way out: it is looked at again until `deadline`, the
// end of the kill's own budget. Otherwise the kill fails with `why`, which
// names the journal's file when that is what held the death back.
name_refusal::Refused<void> removeWhenHostProvenGone(std::string_view home, std::string_view backing_id,
                                                     const ProbeConfig& config, const OperationContext* operation,
                                                     const WorkloadReceipts& receipts, name_refusal::Refusal why,
                                                     io_ctx::MonotonicMs deadline) {
  std::string* failure = operation ? operation->failure_out : nullptr;
  // Looks first and checks the deadline afterwards, so a host that is already gone is accepted
  // even when the deadline has passed. A probe error counts as "not yet" and is tried again. With
  // a deadline 100 ms away and instant probes, there are about six looks, 20 ms apart.
  for (;;) {
    auto presence = probeBackingBy(home, backing_id, config);
    if (presence && *presence != BackingSocketPresence::reachable &&
        observeShellDaemon(home, backing_id).tag == ShellDaemon::Tag::gone) {
      break;
    }
    if (io_ctx::MonotonicMs::now().reached(deadline)) return fail(std::move(why));
    io_ctx::sleepMs(20);
  }
  // A host that has ended may still leave an incomplete workload receipt, so the slot stays until
  // the receipt is complete. The receipt's own error gives way to `why`, the reason that led here.
  if (!receipts.require_completed(home, backing_id, failure)) return fail(std::move(why));
  KEL_TRY_VOID(recordKillRefused(home, backing_id));
  return removeUsingCurrentProof(home, backing_id, operation);
}

// The refusal that kept a host from journaling its death, when something
// else lies at one of the journal's names; none when the journal could
// take it.
std::optional<name_refusal::Refusal> journalRefusal(std::string_view socket_dir) {
  // The path marks the case that matters: only a refusal that names a file shows that something
  // lies in the journal's way. An error without a path is treated like a journal that could take
  // the death.
  auto refused = lifecycle_journal::appendRefusal(socket_dir);
  if (refused || refused.error().path.empty()) return std::nullopt;
  return std::move(refused.error());
}

// A host found gone with no death journaled: when the journal could not
// have taken one, the row goes once the host is proven gone within a
// settle window; otherwise the kill fails with `otherwise`.
name_refusal::Refused<void> removeUnjournaledGone(std::string_view home, std::string_view socket_dir,
                                                  std::string_view backing_id, const ProbeConfig& config,
                                                  const OperationContext& operation, const WorkloadReceipts& receipts,
                                                  Error otherwise) {
  // Without a journal refusal, a missing death is no sign of a host that was kept from writing it,
  // so the kill fails at once with `otherwise` and no settle window is spent.
  auto refusal = journalRefusal(socket_dir);
  if (!refusal) return fail(otherwise);
  return removeWhenHostProvenGone(home, backing_id, config, &operation, receipts, std::move(*refusal),
                                  io_ctx::MonotonicMs::now().plus(config.kill_confirm_settle_ms));
}

}  // namespace

name_refusal::Refused<void> removeStoppedBacking(std::string_view home, std::string_view socket_dir,
                                                 std::string_view backing_id, const ProbeConfig& config,
                                                 const OperationContext& operation, bool released_receipt,
                                                 const WorkloadReceipts& receipts) {
  // Tries the grounds for removal in a fixed order: a past epoch, a receipt already released, the
  // operator's assertion, and last the death in the journal. The first ground that applies decides
  // the result, and its failure does not fall through to the next.
  auto snap = snapshotExactBackingRow(home, backing_id);
  if (!snap) return fail(classificationError(name_refusal::dropPath(snap.error())));
  if (snap->creation_epoch && !epoch::sameEpoch(*snap->creation_epoch, snap->live_epoch)) {
    return removeEpochBoundBacking(home, backing_id, &operation);
  }
  // destroyBackingOnce released the receipt on the strength of a refused probe or a stored proof,
  // so the current proof in the slot is what must carry the removal. The journal is not consulted.
  if (released_receipt) return removeUsingCurrentProof(home, backing_id, &operation);
  if (operation.authority == GoneAuthority::operator_asserted) {
    return removeOperatorAssertedGone(home, backing_id, config, &operation);
  }
  // The lookup has three ends: an error, a clean answer without a death, and a death. The path on
  // an error separates a journal that cannot be read from other failures, which are returned as
  // they are. The search is limited to 2000 ms.
  auto death = lookupJournaledDeathBy(socket_dir, backing_id, io_ctx::MonotonicMs::now().plus(2000));
  if (!death && !death.error().path.empty()) {
    // The journal cannot be read: no death can be found there.
    return removeWhenHostProvenGone(home, backing_id, config, &operation, receipts, std::move(death.error()),
                                    io_ctx::MonotonicMs::now().plus(config.kill_confirm_settle_ms));
  }
  if (!death) return fail(std::move(death.error()));
  if (*death) return removeProvenBacking(home, backing_id, &operation);
  return removeUnjournaledGone(home, socket_dir, backing_id, config, operation, receipts, Error::KillNoGoneProof);
}

name_refusal::Refused<void> destroyAfterNotFound(std::string_view home, std::string_view socket_dir,
                                                 std::string_view backing_id, const ProbeConfig& config,
                                                 const OperationContext& operation, bool released_receipt,
                                                 const WorkloadReceipts& receipts) {
  // The kill found no session at the socket, which by itself proves nothing about the host. The
  // backing is classified afresh and the class picks the proof that must hold before its row may
  // go.
  auto cls = classifyExactBacking(home, backing_id, config);
  if (!cls) return fail(classificationError(name_refusal::dropPath(cls.error())));
  switch (*cls) {
    case BackingGoneClass::live:
      // The backing answers after all, so it is killed once more. Delivery alone does not remove
      // the row; confirmKilledAndRemove still has to see the death.
      KEL_TRY_VOID(sendKill(socket_dir, backing_id, config));
      return confirmKilledAndRemove(home, socket_dir, backing_id, config, &operation, receipts);
    case BackingGoneClass::probe_refused:
    case BackingGoneClass::persisted_proof:
      return removeStoppedBacking(home, socket_dir, backing_id, config, operation, released_receipt, receipts);
    case BackingGoneClass::epoch_boundary:
      return removeEpochBoundBacking(home, backing_id, &operation);
    case BackingGoneClass::no_proof:
      // With no proof to be had from the state or the socket, an operator's assertion can still
      // supply one. An inferred authority is left with the journal refusal as its one way forward.
      if (operation.authority == GoneAuthority::operator_asserted) {
        return removeOperatorAssertedGone(home, backing_id, config, &operation);
      }
      return removeUnjournaledGone(home, socket_dir, backing_id, config, operation, receipts,
                                   Error::KillNoGoneProof);
  }
  return fail(Error::Unexpected);
}

// ---- confirmation after a kill ----------------------------------------------------------------------

name_refusal::Refused<void> confirmKilledAndRemove(std::string_view home, std::string_view socket_dir, std::string_view backing_id,
                                    const ProbeConfig& config, const OperationContext* operation,
                                    const WorkloadReceipts& receipts) {
  // Shared by reference between the callbacks and `failWith`, and not cleared once set. It is set
  // after a refused connection or refused kill whose receipt was also found complete, so it can
  // back a stored gone proof even when the confirmation fails.
  bool observed_refusal = false;
  std::string* failure = operation ? operation->failure_out : nullptr;
  // The confirmation's own budget: a settle, a second kill and a second
  // settle. A host whose death could not be journaled is looked at until
  // its end, and at least `ms` from now.
  const auto budget_end = io_ctx::MonotonicMs::now().plus(2 * config.kill_confirm_settle_ms +
                                                          config.kill_session_roundtrip_ms);
  // Returns the later of "now plus ms" and the end of the budget. With a settle of 500 and a round
  // trip of 200 the budget ends at 1200: a call at 300 for 500 ms gives 1200, while a call at 1000
  // for 500 ms gives 1500.
  auto untilBudgetEnd = [&](std::uint32_t ms) {
    const auto at = io_ctx::MonotonicMs::now().plus(ms);
    return at.reached(budget_end) ? at : budget_end;
  };
  auto provenGone = [&](name_refusal::Refusal why, std::uint32_t ms) {
    return removeWhenHostProvenGone(home, backing_id, config, operation, receipts, std::move(why),
                                    untilBudgetEnd(ms));
  };
  // The settle logic runs through these callbacks, which capture this function's locals by
  // reference. `ops` must therefore not outlive the call.
  session_state::KillDeathConfirmOps ops;
  ops.kill_confirm_settle_ms = config.kill_confirm_settle_ms;
  // A recorded workload failure ends the wait before the socket is even looked at. A socket that
  // is no longer reachable is reported as such only when the receipt is complete; otherwise the
  // receipt's error goes out, because the shell's processes may outlast its host.
  ops.probe = [&]() -> name_refusal::Refused<BackingSocketPresence> {
    KEL_TRY_VOID(receipts.require_no_failure(home, backing_id, failure));
    auto presence = KEL_TRY(probeBackingBy(home, backing_id, config));
    if (presence != BackingSocketPresence::reachable) {
      KEL_TRY_VOID(receipts.require_completed(home, backing_id, failure));
      if (presence == BackingSocketPresence::connection_refused) observed_refusal = true;
    }
    return presence;
  };
  // A refusal still goes back as an error, but is noted first so that it can be kept as proof. If
  // the receipt is incomplete, its error replaces the refusal and nothing is noted.
  ops.retry_kill = [&]() -> Result<void> {
    auto r = killSessionWithConfig(socket_dir, backing_id, config.kill_session_roundtrip_ms);
    if (!r && r.error() == Error::SessionRefused) {
      KEL_TRY_VOID_DROP_PATH(receipts.require_completed(home, backing_id, failure));
      observed_refusal = true;
    }
    return r;
  };
  // Answers false for "no death yet" and for a busy journal, so that the settle may ask again,
  // while other lookup errors end it. A death that is found counts only with a complete receipt.
  ops.journal_has_death = [&](__int128 deadline_ns) -> name_refusal::Refused<bool> {
    KEL_TRY_VOID(receipts.require_no_failure(home, backing_id, failure));
    __int128 now_ns = static_cast<__int128>(io_ctx::MonotonicMs::now().value()) * 1000000;
    // Converts the remaining time to whole milliseconds, rounding down: 2,500,000 ns left gives 2
    // ms. A deadline already passed gives 0 instead of a negative wait.
    auto left_ms = deadline_ns > now_ns ? static_cast<std::int64_t>((deadline_ns - now_ns) / 1000000) : 0;
    auto death = lookupJournaledDeathBy(socket_dir, backing_id, io_ctx::MonotonicMs::now().plus(left_ms));
    if (!death) {
      if (death.error() == Error::DeathJournalBusy) return false;
      return fail(std::move(death.error()));
    }
    if (!*death) return false;
    KEL_TRY_VOID(receipts.require_completed(home, backing_id, failure));
    return true;
  };
  // Must use the same clock and scale as `journal_has_death`, since deadlines formed from this
  // value are compared there with the millisecond clock times 1,000,000.
  ops.monotonic_now_ns = [] { return static_cast<__int128>(io_ctx::MonotonicMs::now().value()) * 1000000; };
  ops.sleep_ms = [](std::uint32_t ms) { io_ctx::sleepMs(ms); };

  // Every failing end records a refusal seen on the way as a gone proof.
  auto failWith = [&](name_refusal::Refusal e) -> name_refusal::Refused<void> {
    if (observed_refusal) KEL_TRY_VOID(recordKillRefused(home, backing_id));
    return fail(e);
  };

  auto first = session_state::settleForPostKillDeath(ops, false);
  // An error with a path means that the journal itself cannot be read, so waiting on it longer is
  // pointless. The host is then proven gone by its socket, its process and its receipt.
  if (!first && !first.error().path.empty()) return provenGone(first.error(), config.kill_confirm_settle_ms);
  if (!first) return failWith(first.error());
  if (*first != session_state::PostKillSettle::confirmed_dead) {
    // No death after a settle: a journal that could not take it is not
    // waited on again.
    if (auto refusal = journalRefusal(socket_dir)) return provenGone(std::move(*refusal), config.kill_confirm_settle_ms);
  }
  if (*first == session_state::PostKillSettle::refused_without_death) return failWith(Error::KillNoGoneProof);
  // The settle ran out with neither a death nor a refusal, so a second kill is sent. How that kill
  // ends decides whether a second settle is worthwhile.
  if (*first == session_state::PostKillSettle::deadline_expired) {
    bool refused = false;
    auto retried = killSessionWithConfig(socket_dir, backing_id, config.kill_session_roundtrip_ms);
    if (!retried) {
      // A refusal with a complete receipt goes on to the second settle, and a missing session
      // leads to the proof without a journal. Broken round trips become KillNotConfirmed, not
      // KillNotDelivered, because the first kill did arrive; destroyBacking grants that code no
      // further wait for a death.
      Error e = retried.error();
      if (e == Error::SessionRefused) {
        if (auto done = receipts.require_completed(home, backing_id, failure); !done) return failWith(done.error());
        observed_refusal = true;
        refused = true;
      } else if (e == Error::SessionNotFound) {
        // Gone without a death in the journal: its host may have been
        // unable to write it.
        return provenGone(journalRefusal(socket_dir).value_or(Error::KillNotConfirmed), config.kill_confirm_settle_ms);
      } else if (e == Error::Malformed || e == Error::Transport || e == Error::Closed || e == Error::Timeout) {
        return failWith(Error::KillNotConfirmed);
      } else {
        return failWith(e);
      }
    }
    // Runs the same callbacks again, told whether the second kill was refused. Its failures get
    // the shorter round-trip time as their minimum wait, though the look still lasts until the
    // budget's end if that comes later.
    auto second = session_state::settleForPostKillDeath(ops, refused);
    if (!second && !second.error().path.empty()) return provenGone(second.error(), config.kill_session_roundtrip_ms);
    if (!second) return failWith(second.error());
    if (*second != session_state::PostKillSettle::confirmed_dead) {
      if (auto refusal = journalRefusal(socket_dir)) {
        return provenGone(std::move(*refusal), config.kill_session_roundtrip_ms);
      }
    }
    if (*second == session_state::PostKillSettle::refused_without_death) return failWith(Error::KillNoGoneProof);
    if (*second == session_state::PostKillSettle::deadline_expired) return failWith(Error::KillNotConfirmed);
  }
  // Both the refused and the expired ends have returned by now, so the confirmed death is the
  // proof and removeProvenBacking needs no other.
  return removeProvenBacking(home, backing_id, operation);
}

// ---- the destroy road -----------------------------------------------------------------------------------

namespace {

// Marks in the stored state that a kill may have been sent. The operation must have been prepared
// beforehand with the same kind, or the call fails. One already past `intent` is left alone
// without a commit, which makes the call repeatable.
Result<void> persistOperationEffectBoundary(std::string_view home, const OperationContext& operation) {
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  auto it = std::find_if(state.destructive_operations.begin(), state.destructive_operations.end(),
                         [&](const auto& op) { return op.id == operation.id; });
  if (it == state.destructive_operations.end()) return fail(Error::DestructiveOperationNotFound);
  if (it->kind != operation.kind) return fail(Error::InvalidDestructiveOperation);
  if (it->phase != DestructiveOperationPhase::intent) return {};
  it->phase = DestructiveOperationPhase::effect_boundary;
  it->outcome.reset();
  return commitState(*txn, std::move(state));
}

name_refusal::Refused<void> dispatchResumed(std::string_view home, std::string_view socket_dir,
                                            std::string_view backing_id, const ProbeConfig& config,
                                            const OperationContext& operation, bool released,
                                            const WorkloadReceipts& receipts) {
  // An earlier run passed the effect boundary, so its kill may or may not have arrived. This path
  // sends none: a backing that is still live is reported as DestructiveOperationRecoveryPending,
  // and the other classes are removed just on the proof that fits them.
  auto cls = classifyExactBacking(home, backing_id, config);
  if (!cls) return fail(classificationError(name_refusal::dropPath(cls.error())));
  switch (*cls) {
    case BackingGoneClass::live:
      return fail(Error::DestructiveOperationRecoveryPending);
    case BackingGoneClass::probe_refused:
    case BackingGoneClass::persisted_proof:
      return removeStoppedBacking(home, socket_dir, backing_id, config, operation, released, receipts);
    case BackingGoneClass::epoch_boundary:
      return removeEpochBoundBacking(home, backing_id, &operation);
    case BackingGoneClass::no_proof:
      if (operation.authority == GoneAuthority::operator_asserted) {
        return removeOperatorAssertedGone(home, backing_id, config, &operation);
      }
      return removeUnjournaledGone(home, socket_dir, backing_id, config, operation, receipts,
                                   Error::DestructiveOperationRecoveryPending);
  }
  return fail(Error::Unexpected);
}

// Belongs after the slot's removal has been committed. Were it run earlier, a failed kill would
// leave a listed shell without its receipt, sockets and files. It reports no errors to the caller.
void cleanUpAfterDestroy(std::string_view home, std::string_view backing_id, const WorkloadReceipts& receipts) {
  receipts.retire(home, backing_id);
  unlinkLeftoverSockets(home, backing_id, receipts.discard_key_record);
  retireDestroyedShellFiles(home, backing_id);
}

// How long a kill that met a host on its way out waits for the death that
// host journals, by what the kill met: a host that let the kill's
// connection go without an answer is still ending (its death is journaled
// a moment later, before its socket goes), while a socket or a row already
// gone was preceded by its death in the journal. None for any other end.
std::optional<std::uint32_t> endedWhileKilledWaitMs(const name_refusal::Refusal& why, const ProbeConfig& config) {
  // An error that names a file is about that file and not about a host on its way out, so no death
  // is waited for.
  if (!why.path.empty()) return std::nullopt;
  switch (why.error) {
    case Error::KillNotDelivered:
    case Error::SocketProbeClosed:
    case Error::SocketProbeTransport: return config.kill_confirm_settle_ms;
    // Zero is not the same as none: the journal is still asked, but without waiting, as a death
    // would already be there. None skips the question and lets the kill's error stand.
    case Error::KillNoGoneProof:
    case Error::ShellSlotNotFound: return 0;
    default: return std::nullopt;
  }
}

name_refusal::Refused<void> destroyBackingOnce(std::string_view home, std::string_view socket_dir,
                                               std::string_view backing_id, const ProbeConfig& config,
                                               const OperationContext& operation, const WorkloadReceipts& receipts) {
  {
    // A look that changes nothing: the owning daemon reads the state it
    // holds as committed (no copy of every slot, no wait behind a
    // transaction); only a process without it parses the document.
    std::shared_ptr<const SessionState> state;
    // Three cases are kept apart. A committed state is used directly, an error other than "not the
    // owner" ends the kill, and a process that does not own the state, or an owner with nothing
    // committed, reads the document instead.
    if (auto committed = readCommittedState(home); committed && *committed) {
      state = std::move(*committed);
    } else if (!committed && !isNotOwnerError(committed.error())) {
      return fail(committed.error());
    } else {
      state = std::make_shared<const SessionState>(KEL_TRY(session_state::readDaemonStateForMutation(home)));
    }
    // A missing slot is no error at this point, since the operation may still need closing; the
    // later steps decide. A reservation that is not materialized is refused before anything is
    // probed or killed.
    const ShellSlot* slot = findSlot(state->shell_slots, backing_id);
    if (slot && !slot->materialized) return fail(Error::KillUnmaterializedReservation);
  }

  // `released` records that the workload receipt was given up on a gone proof, which later sends
  // the removal to that proof. `skip_to_boundary` records that the receipt was reset for a retry,
  // so a kill must follow.
  bool released = false;
  bool skip_to_boundary = false;
  // These checks come before the boundary is stored, so an assertion that proves false leaves the
  // operation in the phase it had. removeOperatorAssertedGone repeats them, because the situation
  // can change before the row is removed.
  if (operation.authority == GoneAuthority::operator_asserted) {
    auto presence = KEL_TRY(probeBackingBy(home, backing_id, config));
    if (presence == BackingSocketPresence::reachable) return fail(Error::KillAssertedGoneButReachable);
    auto host = observeShellDaemon(home, backing_id);
    if (host.tag == ShellDaemon::Tag::running) return fail(Error::KillAssertedGoneButDaemonAlive);
    if (host.tag == ShellDaemon::Tag::unverifiable) return fail(Error::KillAssertedGoneDaemonUnverified);
    // A host killed outside kel leaves its shell's processes running.
    if (!survivingWorkload(home, backing_id).empty()) return fail(Error::KillAssertedGoneButWorkloadRuns);
  } else if (auto done = receipts.require_completed(home, backing_id, operation.failure_out); !done) {
    // Only KillProcessesRemain can be worked on here. Other receipt errors end the kill before the
    // operation's phase is changed.
    if (done.error() != Error::KillProcessesRemain) return fail(done.error());
    auto presence = KEL_TRY(probeBackingBy(home, backing_id, config));
    if (presence == BackingSocketPresence::reachable) {
      // The host is still up with processes remaining. A run that has not crossed the boundary may
      // reset the receipt and kill; one resumed beyond it reports the remaining processes instead
      // of killing again.
      if (operation.resumed_phase == DestructiveOperationPhase::effect_boundary) {
        return fail(Error::KillProcessesRemain);
      }
      KEL_TRY_VOID(receipts.retry(home, backing_id));
      skip_to_boundary = true;
    } else {
      auto cls = classifyExactBacking(home, backing_id, config);
      if (!cls) return fail(classificationError(name_refusal::dropPath(cls.error())));
      // With the host unreachable, the receipt is released just for a refused probe or a stored
      // proof. In the other classes the remaining processes cannot be set aside, and the kill
      // stops here.
      if (*cls == BackingGoneClass::live || *cls == BackingGoneClass::epoch_boundary ||
          *cls == BackingGoneClass::no_proof) {
        return fail(Error::KillProcessesRemain);
      }
      KEL_TRY_VOID(receipts.release_gone(home, backing_id, operation.failure_out));
      released = true;
    }
  }

  name_refusal::Refused<void> removed;
  // A resumed operation goes by evidence alone, without a new kill. A first run, or one whose
  // receipt was just reset, takes the branch that kills.
  if (!skip_to_boundary && operation.resumed_phase == DestructiveOperationPhase::effect_boundary) {
    removed = dispatchResumed(home, socket_dir, backing_id, config, operation, released, receipts);
  } else {
    // Must be committed before the kill goes out. If the process dies between the two, the next
    // run finds `effect_boundary` and takes the resumed road; with `intent` still stored it would
    // not know that a kill may have been sent.
    KEL_TRY_VOID(persistOperationEffectBoundary(home, operation));
    // A delivered kill is a request and not yet a death, so success still leads to the
    // confirmation. A refusal or a missing session goes to the roads that look for proof, and a
    // broken round trip returns without touching the slot.
    auto kill = killSessionWithConfig(socket_dir, backing_id, config.kill_session_roundtrip_ms);
    if (kill) {
      removed = confirmKilledAndRemove(home, socket_dir, backing_id, config, &operation, receipts);
    } else if (kill.error() == Error::Malformed || kill.error() == Error::Transport || kill.error() == Error::Closed ||
               kill.error() == Error::Timeout) {
      return fail(Error::KillNotDelivered);
    } else if (kill.error() == Error::SessionRefused) {
      // The refusal is stored as a proof for the live epoch first, since removeStoppedBacking
      // relies on that proof when the receipt has been released.
      KEL_TRY_VOID(recordKillRefused(home, backing_id));
      removed = removeStoppedBacking(home, socket_dir, backing_id, config, operation, released, receipts);
    } else if (kill.error() == Error::SessionNotFound) {
      removed = destroyAfterNotFound(home, socket_dir, backing_id, config, operation, released, receipts);
    } else {
      return fail(kill.error());
    }
  }
  // A removal that failed keeps the receipts, sockets and files in place, so that a later attempt
  // still has its evidence.
  if (!removed) return removed;
  cleanUpAfterDestroy(home, backing_id, receipts);
  return {};
}

}  // namespace

name_refusal::Refused<void> destroyBacking(std::string_view home, std::string_view backing_id, const ProbeConfig& config,
                            const OperationContext& operation, const WorkloadReceipts& receipts) {
  // The id becomes part of file names further on, so it must pass as a single path component
  // before any path is built from it.
  KEL_TRY(shell_identity::pathComponent(backing_id));
  auto cfg = KEL_TRY(cfg::shellDirs(home));
  auto destroyed = destroyBackingOnce(home, cfg.socket_dir, backing_id, config, operation, receipts);
  if (destroyed) return destroyed;
  // A shell that ended by itself while it was being killed is an ended
  // shell, not a kill that failed: its journaled death proves it gone, as
  // the daemon's fold of that death would.
  const auto wait_ms = endedWhileKilledWaitMs(destroyed.error(), config);
  if (!wait_ms) return destroyed;
  auto death = waitForJournaledDeathBy(cfg.socket_dir, backing_id, io_ctx::MonotonicMs::now().plus(*wait_ms));
  // When no death turns up, or the journal lookup itself fails, the caller gets the kill's own
  // error and not the lookup's, since that is the one that explains the failed request.
  if (!death || !*death) return destroyed;
  log.info("kill met a shell that ended by itself backing={} err={}", backing_id, destroyed.error().error);
  // Closes the operation along with the slot, and copes with a slot that has meanwhile been
  // removed by another road. The cleanup must be repeated here because destroyBackingOnce returned
  // before reaching its own.
  KEL_TRY_VOID(removeProvenBacking(home, backing_id, &operation));
  cleanUpAfterDestroy(home, backing_id, receipts);
  return {};
}

// ---- journaled deaths ---------------------------------------------------------------------------------------

Result<void> removeJournaledDeath(std::string_view home, std::string_view backing_id, std::uint64_t journal_cursor) {
  // A fresh reservation is its creator's until it is materialized: a task
  // that ends at once may be journaled before its creator's materialize
  // comes, which ends the slot itself on finding the death (an abandoned
  // one is the reservation sweep's).
  {
    // The owner asks the state it holds; only another process parses the
    // document (a fold after a kill at 500 shells parsed every slot).
    std::shared_ptr<const SessionState> state;
    if (auto committed = readCommittedState(home); committed && *committed) {
      state = std::move(*committed);
    } else {
      state = std::make_shared<const SessionState>(KEL_TRY_DROP_PATH(session_state::readDaemonStateForMutation(home)));
    }
    const ShellSlot* slot = findSlot(state->shell_slots, backing_id);
    // Reservations with a predecessor are not left waiting and go on to the removal below. Success
    // is returned for the ones that are, so the fold can move its cursor past this death instead
    // of stopping at it.
    if (slot && !slot->materialized && !slot->resurrected_from) {
      log.info("journaled death left to its creator's materialize backing={}", backing_id);
      return {};
    }
  }
  // The identity comes from the journal cursor and the backing, so folding the same entry twice
  // leads to the same operation. If that operation is complete there is nothing left to do, and an
  // unfinished one is simply carried through.
  auto [id, origin] = journalDeathOperationIdentity(journal_cursor, backing_id);
  auto ticket = KEL_TRY(prepareDestructionIntent(home, id, origin, DestructiveOperationKind::journal_death, backing_id));
  if (ticket.completed) return {};
  OperationContext operation{id, nullptr, DestructiveOperationKind::journal_death, ticket.resumed_phase,
                             GoneAuthority::inferred};
  return removeProvenBacking(home, backing_id, &operation);
}

name_refusal::Refused<void> foldJournaledDeathCleanupWithAttention(std::string_view home,
                                                                    const DropAttention& drop_attention) {
  // Without a stored cursor the fold starts from 0. Replaying entries is harmless for the slots,
  // because removeJournaledDeath recognises operations it has already completed.
  std::uint64_t start = KEL_TRY(epoch::readCleanupCursor(home)).value_or(0);
  auto entries = KEL_TRY(epoch::loadJournalEventsSince(home, start));
  // The whole batch is announced before the first removal. The observer has to bear repeats: when
  // a removal fails, the deaths from that entry on are announced again by the next fold.
  if (auto observe = program_retirement.load()) {
    for (const auto& entry : entries) {
      if (const auto* died = std::get_if<epoch::ShellDied>(&entry.event)) observe(home, died->name);
    }
  }
  // `finished` moves past an entry only after it has been dealt with, and events other than deaths
  // need no work. Starting at 10 with entries 11, 12 and 13, a failed removal at 13 leaves it at
  // 12, so the next fold takes up 13 again.
  std::uint64_t finished = start;
  Result<void> removal_error;
  for (const auto& entry : entries) {
    if (const auto* died = std::get_if<epoch::ShellDied>(&entry.event)) {
      auto removed = removeJournaledDeath(home, died->name, died->source_cursor);
      if (!removed) {
        removal_error = removed;
        break;
      }
      // Comes after the removal succeeded, so attention is not dropped for a death whose fold
      // still has to be repeated. An empty callback is skipped.
      if (drop_attention) drop_attention(died->name);
    }
    finished = entry.cursor;
  }
  // Saved even when a removal failed, so the entries before it need not be folded again. The
  // removal's error is still returned afterwards.
  if (finished > start) KEL_TRY_VOID(epoch::writeCleanupCursor(home, finished));
  return removal_error;
}

Result<std::optional<std::uint8_t>> lookupJournaledDeathExitStatus(std::string_view socket_dir,
                                                                   std::string_view backing_id) {
  // An empty result means that no death is journaled. A death without an exit code is reported as
  // 1, so it cannot be mistaken for a successful end.
  auto death = KEL_TRY(lookupJournaledDeath(socket_dir, backing_id));
  if (!death) return std::nullopt;
  if (!death->exit_code) return std::optional<std::uint8_t>{1};
  const auto& code = *death->exit_code;
  std::int64_t v = code.value;
  // Signals follow the shell's convention: signal 9 gives 137. A negative signal number is set to
  // 256 so that the clamp below turns it into 255.
  if (code.kind == watch::ExitCode::Kind::signal) v = v < 0 ? 256 : 128 + v;
  // Values that do not fit a byte become 255 instead of wrapping: an exit code of 256 would
  // otherwise read as 0, that is, as success.
  if (v < 0 || v > 255) v = 255;
  return std::optional<std::uint8_t>{static_cast<std::uint8_t>(v)};
}

// ---- housekeeping -------------------------------------------------------------------------------------------------

namespace {

// Copies what the sweep needs from a slot, so no state is held while sockets are probed. The copy
// can be out of date by the time it is used, which is why both acting functions look the slot up
// again under a transaction.
struct UnmaterializedReservation {
  std::string backing_id;
  std::optional<std::string> creation_epoch;
  std::int64_t reserved_at_ms = 0;
  bool is_successor = false;
};

// Why a reservation may be released: it was made in another epoch, or it has waited too long. A
// reservation with neither ground is kept.
enum class ReleaseGround : std::uint8_t { prior_epoch, aged };

Result<void> materializeSweptReservation(std::string_view home, const UnmaterializedReservation& r,
                                         const std::optional<std::string>& live_epoch) {
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  const ShellSlot* slot = findSlot(state.shell_slots, r.backing_id);
  // The creator may have materialized the slot, or the slot may have gone, since the snapshot.
  // Either way nothing is left to do, and that counts as success.
  if (!slot || slot->materialized) return {};
  auto next = KEL_TRY(session_state::markShellSlotMaterialized(
      state, r.backing_id, live_epoch ? std::optional<std::string_view>(*live_epoch) : std::nullopt));
  KEL_TRY_VOID(commitState(*txn, std::move(next)));
  log.info("reservation sweep materialized reachable backing={}", r.backing_id);
  return {};
}

Result<void> releaseSweptReservation(std::string_view home, const UnmaterializedReservation& r,
                                     ReleaseGround ground, std::int64_t now_ms) {
  // The directories, the id check and the socket path are settled before the transaction opens, so
  // an error in any of them does not involve the state at all.
  auto cfg = KEL_TRY_DROP_PATH(cfg::shellDirs(home));
  KEL_TRY(shell_identity::pathComponent(r.backing_id));
  auto path = KEL_TRY(socket::getSocketPath(cfg.socket_dir, r.backing_id));
  auto txn = KEL_TRY(beginDaemonState(home));
  SessionState state = txn->read();
  const ShellSlot* slot = findSlot(state.shell_slots, r.backing_id);
  // Repeats the snapshot's conditions on the current slot. A reservation that has meanwhile been
  // removed, materialized or tied to a predecessor is not the sweep's to release.
  if (!slot || slot->materialized || slot->resurrected_from) return {};
  // Looks for the socket once more inside the transaction, because a creator may have brought its
  // host up after the probe said absent. Releasing the slot then would leave a running backing
  // without a row.
  auto present = fs_compat::accessAbsolute(path);
  if (present) {
    log.info("reservation sweep kept backing that appeared backing={}", r.backing_id);
    return {};
  }
  // Only a definite "not found" allows the release. Another error, such as a denied access, leaves
  // it open whether the socket exists, so the reservation stays and the sweep logs the release as
  // deferred.
  if (present.error() != Error::FileNotFound) return fail(present.error());
  std::int64_t age = now_ms - slot->reserved_at_ms;
  auto next = KEL_TRY(session_state::releaseAbandonedCreateReservation(state, r.backing_id));
  KEL_TRY_VOID(commitState(*txn, std::move(next)));
  log.info("reservation sweep released abandoned backing={} ground={} age_ms={}", r.backing_id,
           ground == ReleaseGround::prior_epoch ? "prior_epoch" : "aged", age);
  return {};
}

}  // namespace

Result<void> sweepUnmaterializedReservations(std::string_view home, const ProbeConfig& config, ReservationSweep mode,
                                             std::int64_t now_ms) {
  std::vector<UnmaterializedReservation> snapshot;
  {
    // The state is read once and let go at the end of this block, so the probes that follow, which
    // can take time, run without it.
    auto state = KEL_TRY_DROP_PATH(session_state::readDaemonStateForMutation(home));
    for (const auto& slot : state.shell_slots) {
      if (slot.materialized) continue;
      snapshot.push_back({slot.backing_id, slot.creation_epoch, slot.reserved_at_ms, slot.resurrected_from.has_value()});
    }
  }
  if (snapshot.empty()) return {};
  std::optional<std::string> live_epoch;
  // A missing stamp is tolerated: no reservation can then be shown to come from a prior epoch, but
  // age can still be a ground. Other read errors end the sweep.
  if (auto stamp = epoch::readStamp(home)) {
    live_epoch = std::move(*stamp);
  } else if (stamp.error() != Error::FileNotFound) {
    return fail(name_refusal::dropPath(stamp.error()));
  }
  for (const auto& r : snapshot) {
    std::optional<ReleaseGround> ground;
    // Successors get no ground for release, however old they are. In a tick they are therefore
    // skipped, while the other mode still probes them and may materialize them.
    if (!r.is_successor) {
      // The epoch is tried before the age, so a reservation that meets both is logged as
      // `prior_epoch`. The age must exceed kReservationAgeMs; one exactly that old is still kept.
      if (r.creation_epoch && live_epoch && !epoch::sameEpoch(*r.creation_epoch, *live_epoch)) {
        ground = ReleaseGround::prior_epoch;
      } else if (now_ms - r.reserved_at_ms > kReservationAgeMs) {
        ground = ReleaseGround::aged;
      }
    }
    // Skips the probe for young reservations during a tick, which keeps the regular pass cheap and
    // leaves their creators undisturbed.
    if (mode == ReservationSweep::tick && !ground) continue;
    auto presence = probeBackingBy(home, r.backing_id, config);
    // A probe that failed says nothing about the host, so the reservation is kept whatever its
    // ground. The two branches differ only in how the failure is logged.
    if (!presence) {
      Error e = presence.error();
      if (e == Error::SocketProbeTimeout || e == Error::SocketProbeMalformed || e == Error::SocketProbeTransport ||
          e == Error::SocketProbeClosed || e == Error::HostCrowded) {
        log.warn("reservation sweep probe inconclusive backing={} err={}", r.backing_id, e);
      } else {
        log.warn("reservation sweep probe failed backing={} err={}", r.backing_id, e);
      }
      continue;
    }
    switch (*presence) {
      case BackingSocketPresence::reachable:
        // Something answers at the socket, so the reservation is in use. A tick leaves the slot as
        // it is; the other mode materializes it, and an error there ends the whole sweep.
        if (mode == ReservationSweep::tick) {
          log.info("reservation sweep left reachable backing to its attach backing={}", r.backing_id);
        } else {
          KEL_TRY_VOID(materializeSweptReservation(home, r, live_epoch));
        }
        break;
      case BackingSocketPresence::absent:
        // Absence alone is not enough, since a creator may not have opened its socket yet; a
        // ground is needed as well. A failed release is logged and the sweep goes on, so one
        // reservation cannot hold up the rest.
        if (ground) {
          if (auto released = releaseSweptReservation(home, r, *ground, now_ms); !released) {
            log.warn("reservation sweep release deferred backing={} err={}", r.backing_id, released.error());
          }
        } else {
          log.info("reservation sweep kept unanswered backing={} verdict=absent", r.backing_id);
        }
        break;
      // Kept even when there is a ground for release: a refused connection is not taken as proof
      // that the socket is absent.
      case BackingSocketPresence::connection_refused:
        log.info("reservation sweep kept unanswered backing={} verdict=connection_refused", r.backing_id);
        break;
    }
  }
  return {};
}

Result<void> reapLingeringTasks(std::string_view home, const ProbeConfig& config, const WorkloadReceipts& receipts) {
  std::vector<std::string> backings;
  {
    auto state = KEL_TRY_DROP_PATH(session_state::readDaemonStateForMutation(home));
    for (const auto& slot : state.shell_slots) {
      // Reservations that are not materialized are left out; they belong to the sweep above, and a
      // kill would refuse them anyway.
      if (slot.materialized) backings.push_back(slot.backing_id);
    }
  }
  if (backings.empty()) return {};
  auto cfg = KEL_TRY_DROP_PATH(cfg::shellDirs(home));
  for (const auto& backing : backings) {
    // The lambda gives one backing its own scope for early returns. An error inside it ends the
    // work on that backing, is logged below, and the loop carries on with the next.
    auto reaped = [&]() -> Result<void> {
      KEL_TRY(shell_identity::pathComponent(backing));
      auto path = KEL_TRY(socket::getSocketPath(cfg.socket_dir, backing));
      // The snapshot above names every one of these backings in a slot: a
      // state read for each socket made a pass over many shells quadratic.
      // A refusal is still rechecked against the slot under a transaction.
      auto row = KEL_TRY(reportSlotSocket(home, backing, path, config));
      if (!row.lingering_task) return {};
      auto [id, origin] = lingeringTaskOperationIdentity(backing);
      // The intent is stored before the kill, under the identity that depends on the backing
      // alone. If an earlier pass was cut short, the ticket carries its phase into destroyBacking,
      // which then resumes instead of killing blindly.
      auto ticket = KEL_TRY(prepareDestructionIntent(home, id, origin, DestructiveOperationKind::requested_kill, backing));
      if (ticket.completed) return {};
      log.info("reaping lingering task backing={}", backing);
      OperationContext operation{id, nullptr, DestructiveOperationKind::requested_kill, ticket.resumed_phase,
                                 GoneAuthority::inferred};
      return name_refusal::dropPath(destroyBacking(home, backing, config, operation, receipts));
    }();
    if (!reaped) log.warn("lingering task reap deferred backing={} err={}", backing, reaped.error());
  }
  return {};
}

}  // namespace kel::session_liveness
