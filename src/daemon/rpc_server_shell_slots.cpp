// The shell-slot methods that end or confirm one reservation or shell:
// shell_kill, shell_release_unmaterialized and shell_materialize. Each reads
// its request, decides inside one daemon-state transaction and runs probes
// and kills outside it. Destructive requests are recorded under their
// operation id before any effect, so a repeat replays or resumes them.
// Runs on the RPC worker threads.
#include <algorithm>
#include <string>

#include "base/home_dirs.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "session_host/cfg.h"
#include "session_host/dod_dir.h"
#include "state/epoch.h"
#include "state/shell_identity.h"

namespace kel::rpc_server {

namespace {

constexpr auto log = kel::log::scoped("rpc");
// How long a materialize waits for a finished host's death to be journaled.
constexpr std::uint32_t kBornAndGoneWaitMs = 1000;

using Kind = strict_json::Value::Kind;
using session_state::DestructiveOperationKind;
using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;
using session_state::ShellSlot;

std::string ok() { return "{\"ok\":true}"; }
std::string named(Error e) { return jsonError(errorName(e)); }

// A name spelled as a bare handle: "s" and a decimal ordinal.
bool isBareHandle(std::string_view name) { return shell_identity::parseDurableShellOrdinal(name).has_value(); }

// The snake member, else the camel one; null counts as absent.
const strict_json::Value* snakeThenCamel(const strict_json::Value& root, std::string_view snake,
                                         std::string_view camel) {
  const auto* v = root.find(snake);
  if (!v) v = root.find(camel);
  if (v && v->kind == Kind::Null) return nullptr;
  return v;
}

// The request's operation id, or the refusal reply.
Result<std::string_view> operationId(const strict_json::Value& root, std::string& refusal) {
  auto id = strictStringAlias(root, "operation_id", "operationId");
  if (!id) {
    refusal = jsonError(aliasRefusal("operation_id"));
    return fail(id.error());
  }
  if (!*id) {
    refusal = jsonError("missing 'operation_id' field");
    return fail(Error::MissingField);
  }
  if (!session_state::isValidCreateRequestId(**id)) {
    refusal = jsonError("'operation_id' must be 32 lowercase hex characters");
    return fail(Error::InvalidValue);
  }
  return **id;
}

std::string_view destroyRefusal(Error e) {
  switch (e) {
    case Error::RawBackingIdRequiresExpectation: return "raw backing id requires expected backing";
    case Error::LineageRetiredSlotReoccupied: return "generation ended; handle reoccupied";
    case Error::ShellHandleNotFound: return "shell handle not found";
    case Error::StaleShellHandle: return "stale shell handle";
    case Error::ShellExpectationMismatch: return "shell expectation mismatch";
    case Error::LineageRetired: return "lineage retired";
    default: return errorName(e);
  }
}

}  // namespace

Error RpcServer::endShellUnrecorded(std::string_view backing, Error cause) const {
  log.warn("shell kill could not record its operation backing={} err={}; ending the shell unrecorded", backing,
           cause);
  const auto& config = session_liveness::kProbeConfig;
  auto cfg = cfg::shellDirs(kel_home_);
  if (!cfg) return cause;
  auto kill = session_liveness::killSessionWithConfig(cfg->socket_dir, backing, config.kill_session_roundtrip_ms);
  if (!kill && kill.error() != Error::SessionNotFound && kill.error() != Error::SessionRefused) {
    return Error::KillNotDelivered;
  }
  const auto deadline = io_ctx::MonotonicMs::now().plus(config.kill_confirm_settle_ms);
  while (true) {
    auto presence = session_liveness::probeBackingBy(kel_home_, backing, config);
    if (presence && *presence != session_state::BackingSocketPresence::reachable) return Error::KillNotRecorded;
    if (io_ctx::MonotonicMs::now().reached(deadline)) return Error::KillNotConfirmed;
    io_ctx::sleepMs(20);
  }
}

name_refusal::Refused<std::string> RpcServer::handleShellKill(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return jsonError("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return jsonError("payload must be a JSON object");
  const auto* name_v = root.find("name");
  if (!name_v) return jsonError("missing 'name' field");
  if (name_v->kind != Kind::String) return jsonError("'name' must be a string");
  std::string name(name_v->text);
  std::optional<std::string> expected;
  if (const auto* e = snakeThenCamel(root, "expect_backing", "expectBacking")) {
    if (e->kind != Kind::String) return jsonError("'expect_backing' must be a string");
    expected = std::string(e->text);
  }
  if (!expected && isBareHandle(name)) return jsonError("expected backing required");
  std::string refusal;
  auto id_v = operationId(root, refusal);
  if (!id_v) return refusal;
  std::string id(*id_v);
  bool prove_gone = false;
  if (const auto* p = snakeThenCamel(root, "prove_gone", "proveGone")) {
    if (p->kind != Kind::Bool) return jsonError("'prove_gone' must be a boolean");
    prove_gone = p->boolean;
  }
  std::optional<std::string_view> expectation =
      expected ? std::optional<std::string_view>(*expected) : std::nullopt;
  const std::string digest = killOriginDigest(name, expectation);

  auto listed = listBackingIdsNonMutating(kel_home_);
  if (!listed) return jsonError("dod list failed");

  auto txn = daemon_state::begin(kel_home_);
  if (!txn) return named(txn.error());
  session_state::SessionState state = txn->read();

  std::string backing;
  DestructiveOperationPhase phase = DestructiveOperationPhase::intent;
  if (auto found = session_state::findDestructiveOperation(state.destructive_operations, id)) {
    if (found->kind != DestructiveOperationKind::requested_kill || found->origin_digest != digest)
      return named(Error::DestructiveOperationOriginConflict);
    if (found->phase == DestructiveOperationPhase::completed) return ok();
    backing = found->backing_id;
    phase = found->phase;
  } else if (auto successor = reservedSuccessorPresentedAs(state.shell_slots, name, expectation)) {
    // A successor whose host may already run is not dropped on a guess: it
    // is refused as a release of it would be.
    auto slot = session_state::findShellSlotByBackingId(state.shell_slots, *successor);
    if (slot && slot->birth && std::holds_alternative<shell_birth::Starting>(slot->birth->phase))
      return named(Error::ShellBirthMaterializing);
    if (session_state::containsBackingId(*listed, *successor)) return named(Error::ShellSlotMaterialized);
    auto next = session_state::removeShellSlotByBackingId(state, *successor);
    if (!next) return named(next.error());
    if (auto r = session_state::prepareDestructiveOperation(*next, id, digest, *successor,
                                                            DestructiveOperationKind::requested_kill);
        !r)
      return named(r.error());
    KEL_TRY_VOID(session_state::completeDestructiveOperation(next->destructive_operations, id,
                                                             DestructiveOperationKind::requested_kill,
                                                             DestructiveOperationOutcome::removed));
    KEL_TRY_VOID(daemon_state::commitTookEffect(txn->commit(std::move(*next)), "shell_kill successor removal"));
    txn->deinit();
    if (expected) dropShellAttention(*expected);
    if (!expected || *expected != name) dropShellAttention(name);
    return ok();
  } else {
    auto resolved = session_state::resolveShellBackingForDestroy(state, *listed, name, expectation);
    if (!resolved) return jsonError(destroyRefusal(resolved.error()));
    backing = *resolved;
    if (auto r = session_state::prepareDestructiveOperation(state, id, digest, backing,
                                                            DestructiveOperationKind::requested_kill);
        !r)
      return named(r.error());
    if (auto committed = daemon_state::commitTookEffect(txn->commit(std::move(state)), "shell_kill intent"); !committed) {
      if (!diskFull(committed.error().error)) return fail(committed.error());
      txn->deinit();
      return named(endShellUnrecorded(backing, committed.error().error));
    }
  }
  txn->deinit();

  std::string failure;
  session_liveness::OperationContext op;
  op.id = id;
  op.failure_out = &failure;
  op.kind = DestructiveOperationKind::requested_kill;
  op.resumed_phase = phase;
  op.authority = prove_gone ? session_state::GoneAuthority::operator_asserted : session_state::GoneAuthority::inferred;
  auto destroyed = destroyShell(backing, op);
  if (!destroyed) {
    if (diskFull(destroyed.error().error)) return named(endShellUnrecorded(backing, destroyed.error().error));
    if (destroyed.error() == Error::KillProcessesRemain)
      return jsonError(failure.empty() ? errorName(Error::KillProcessesRemain) : std::string_view(failure));
    // A refusal of what lay at one of the home's names goes on whole: the
    // reply names the file.
    if (!destroyed.error().path.empty()) return fail(std::move(destroyed.error()));
    return named(destroyed.error().error);
  }
  dropShellAttention(backing);
  if (backing != name) dropShellAttention(name);
  return ok();
}

Result<std::string> RpcServer::handleShellReleaseUnmaterialized(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return jsonError("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return jsonError("payload must be a JSON object");
  auto backing_v = strictStringAlias(root, "backing_id", "backingId");
  if (!backing_v) return jsonError(aliasRefusal("backing_id"));
  if (!*backing_v) return jsonError("missing 'backing_id' field");
  auto token_v = strictStringAlias(root, "release_token", "releaseToken");
  if (!token_v) return jsonError(aliasRefusal("release_token"));
  if (!*token_v) return jsonError("missing 'release_token' field");
  std::string refusal;
  auto id_v = operationId(root, refusal);
  if (!id_v) return refusal;
  const std::string backing(**backing_v);
  const std::string token(**token_v);
  const std::string id(*id_v);
  const std::string digest = releaseOriginDigest(backing, token);

  auto live = KEL_TRY(liveBackingIds(kel_home_));

  std::optional<std::string> predecessor;
  {
    auto txn = KEL_TRY(daemon_state::begin(kel_home_));
    session_state::SessionState state = txn.read();
    const bool recorded = session_state::findDestructiveOperation(state.destructive_operations, id).has_value();
    auto phase = session_state::prepareDestructiveOperation(state, id, digest, backing,
                                                            DestructiveOperationKind::explicit_release);
    if (!phase) return named(phase.error());
    if (*phase == DestructiveOperationPhase::completed) return ok();
    auto slot = session_state::findShellSlotByBackingId(state.shell_slots, backing);
    if (slot) predecessor = slot->resurrected_from;
    if (!slot && recorded) {
      // An earlier attempt released the slot and stopped before completing:
      // a reverted successor left its handle's slot on the predecessor.
      if (auto split = shell_identity::parseSplitBackingId(backing)) {
        auto same = session_state::findShellSlotByHandle(state.shell_slots, split->handle);
        if (same && same->backing_id != backing) predecessor = same->backing_id;
      }
    } else {
      auto next = session_state::releaseUnmaterializedShellSlot(state, backing, token, live);
      if (!next) {
        switch (next.error()) {
          case Error::ShellSlotNotFound: return jsonError("shell slot not found");
          case Error::ShellSlotMaterialized: return jsonError("shell slot materialized");
          case Error::ShellSlotReleaseTokenMismatch: return jsonError("shell slot release token mismatch");
          default: return named(next.error());
        }
      }
      KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn.commit(*next), "shell_release_unmaterialized"));
    }
  }

  if (predecessor) {
    if (auto reverted = dod_dir::revertResurrectSnapshot(kel_home_, *predecessor, backing); !reverted) {
      log.warn("resurrect snapshot revert incomplete pred={} succ={} err={}", *predecessor, backing,
               errorName(reverted.error()));
      return named(Error::ResurrectRevertIncomplete);
    }
  }

  // The completion is its own transaction: the release above is already on
  // disk, so a failure here leaves a record that a retry completes.
  auto txn = KEL_TRY(daemon_state::begin(kel_home_));
  session_state::SessionState state = txn.read();
  auto found = session_state::findDestructiveOperation(state.destructive_operations, id);
  if (found && found->phase == DestructiveOperationPhase::completed) return ok();
  KEL_TRY_VOID(session_state::completeExplicitRelease(state.destructive_operations, id));
  KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn.commit(state), "shell_release_unmaterialized completion"));
  return ok();
}

bool RpcServer::backingAnswersUnderThisHome(std::string_view backing_id) const {
  auto presence = session_liveness::probeBackingBy(kel_home_, backing_id, session_liveness::kProbeConfig);
  if (!presence) {
    log.warn("materialize proof inconclusive backing={} err={}", backing_id, errorName(presence.error()));
    return false;
  }
  return *presence == session_state::BackingSocketPresence::reachable;
}

Result<std::string> RpcServer::handleShellMaterialize(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree || tree->root().kind != Kind::Object) return jsonError("invalid JSON payload");
  const auto& root = tree->root();
  auto backing_v = strictStringAlias(root, "backing_id", "backingId");
  if (!backing_v) return jsonError(aliasRefusal("backing_id"));
  if (!*backing_v) return jsonError("missing 'backing_id' field");
  auto token_v = strictStringAlias(root, "release_token", "releaseToken");
  if (!token_v) return jsonError(aliasRefusal("release_token"));
  auto epoch_v = strictStringAlias(root, "creation_epoch", "creationEpoch");
  if (!epoch_v) return jsonError(aliasRefusal("creation_epoch"));
  const std::string backing(**backing_v);
  const std::optional<std::string> token = *token_v ? std::optional<std::string>(**token_v) : std::nullopt;
  const std::optional<std::string> epoch_req = *epoch_v ? std::optional<std::string>(**epoch_v) : std::nullopt;
  std::optional<shell_birth::Bytes16> claim;
  if (root.find("birth_claim")) {
    // The claim reader works on the state documents' tree.
    auto doc = session_state::json::parse(payload);
    const session_state::json::Value* v = doc ? doc->find("birth_claim") : nullptr;
    auto read = v ? shell_birth::fromValue(*v) : Result<shell_birth::Bytes16>(fail(Error::InvalidDocument));
    if (!read) return named(Error::InvalidBirthClaim);
    claim = *read;
  }

  std::optional<std::string> current;
  if (auto stamp = epoch::readStamp(kel_home_)) {
    current = *stamp;
  } else if (stamp.error() != Error::FileNotFound) {
    return fail(name_refusal::dropPath(stamp.error()));
  }

  bool proven = false;
  {
    // The committed state this daemon holds, as the transaction below reads
    // it: parsing the document here cost a parse of every slot per create.
    std::shared_ptr<const session_state::SessionState> pre;
    if (auto committed = daemon_state::committedState(kel_home_); committed && *committed) {
      pre = std::move(*committed);
    } else {
      pre = std::make_shared<const session_state::SessionState>(
          KEL_TRY_DROP_PATH(session_state::readDaemonStateForMutation(kel_home_)));
    }
    auto slot = session_state::findShellSlotByBackingId(pre->shell_slots, backing);
    bool has_birth_ok = slot && slot->birth && (!token || slot->release_token == token);
    // Only a backing a slot carries is probed: no path is built from an id
    // the roster does not hold.
    if (slot && !claim && (!token || has_birth_ok)) proven = backingAnswersUnderThisHome(backing);
    // A host that already ran its command to the end no longer answers; for
    // the holder of the reservation's token, the home's deaths journal
    // recording that backing's death proves it was born here just as well.
    if (slot && !claim && token && has_birth_ok && !proven) {
      auto death = session_liveness::waitForJournaledDeath(home_dirs::kDod.at(kel_home_), backing, kBornAndGoneWaitMs);
      proven = death && death->has_value();
    }
  }

  std::optional<std::string> predecessor;
  {
    auto txn = KEL_TRY(daemon_state::begin(kel_home_));
    session_state::SessionState state = txn.read();
    auto slot = session_state::findShellSlotByBackingId(state.shell_slots, backing);
    if (!slot) return named(Error::ShellSlotNotFound);
    predecessor = slot->resurrected_from;
    if (!slot->materialized) {
      if (token) {
        if (!slot->release_token) return named(Error::InvalidShellSlot);
        if (!constantTimeEqual(*slot->release_token, *token)) return named(Error::ShellSlotReleaseTokenMismatch);
      } else if (!proven && (!slot->birth || !claim)) {
        return named(Error::ShellMaterializeUnproven);
      }
      if (epoch_req && (!current || !epoch::sameEpoch(*epoch_req, *current)))
        return named(Error::ShellMaterializeEpochChanged);
      if (slot->birth) {
        if (claim) {
          const auto* starting = std::get_if<shell_birth::Starting>(&slot->birth->phase);
          if (!starting || !constantTimeEqual(std::string_view(reinterpret_cast<const char*>(starting->claim.data()), 16),
                                              std::string_view(reinterpret_cast<const char*>(claim->data()), 16)))
            return named(Error::ShellBirthClaimMismatch);
        } else if (!proven) {
          return named(Error::ShellMaterializeUnproven);
        }
      }
      if (!claim && proven) {
        // The host already answers under this home without a claimed birth
        // (no home agent took part): its prepared birth is over as it stands.
        if (auto* prepared = std::get_if<shell_birth::Prepared>(&slot->birth->phase)) {
          auto& live_slot = *std::find_if(state.shell_slots.begin(), state.shell_slots.end(),
                                          [&](const ShellSlot& s) { return s.backing_id == backing; });
          live_slot.birth->phase = shell_birth::Materialized{prepared->setup};
        }
      }
      // A fresh shell whose death is journaled was born and is gone: the
      // fold of deaths leaves such a reservation to its creator, so it ends
      // here, as the fold would have ended the materialized slot.
      bool gone = false;
      if (!slot->resurrected_from) {
        auto death = session_liveness::lookupJournaledDeath(home_dirs::kDod.at(kel_home_), backing);
        gone = death && death->has_value();
      }
      auto next = gone ? session_state::removeShellSlotByBackingId(state, backing)
                       : session_state::markShellSlotMaterialized(
                             state, backing, current ? std::optional<std::string_view>(*current) : std::nullopt);
      if (!next) return named(next.error());
      KEL_TRY_VOID_DROP_PATH(daemon_state::commitTookEffect(txn.commit(std::move(*next)), "shell_materialize"));
    }
  }

  if (predecessor) {
    dropShellAttention(*predecessor);
    session_liveness::unlinkLeftoverSockets(kel_home_, *predecessor, services_.receipts.discard_key_record);
  }
  return ok();
}

}  // namespace kel::rpc_server
