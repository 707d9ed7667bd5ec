// The daemon's shell-slot ledger: minting, materializing, releasing,
// resurrecting, collapsing duplicate handles, destructive-operation records
// and dispositions. Every operation is a pure function of the state it gets.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/assert.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::session_state {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t generationOrZero(std::string_view id) {
  return shell_identity::parseBackingGeneration(id).value_or(0);
}

bool isLive(const std::vector<std::string>& live, std::string_view id) { return containsBackingId(live, id); }

std::vector<ShellSlot>::const_iterator slotByBacking(const SessionState& state, std::string_view backing_id) {
  return std::find_if(state.shell_slots.begin(), state.shell_slots.end(),
                      [&](const ShellSlot& s) { return s.backing_id == backing_id; });
}

bool birthStarting(const ShellSlot& slot) {
  return slot.birth && std::holds_alternative<shell_birth::Starting>(slot.birth->phase);
}

std::optional<std::string> optCopy(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

// ---- minting ---------------------------------------------------------------------------------

std::string createReleaseToken() {
  io_ctx::ensureInit();
  unsigned char bytes[16];
  io_ctx::randomBytes(bytes, sizeof bytes);
  std::string token(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    token[2 * i] = hex::kLowerDigits[bytes[i] >> 4];
    token[2 * i + 1] = hex::kLowerDigits[bytes[i] & 0xf];
  }
  return token;
}

Result<std::uint64_t> nextBackingGeneration(const SessionState& state, const std::vector<std::string>& live) {
  auto onePastLargest = [](auto begin, auto end, auto idOf) -> Result<std::uint64_t> {
    bool any = false;
    std::uint64_t largest = 0;
    for (auto it = begin; it != end; ++it) {
      any = true;
      largest = std::max(largest, generationOrZero(idOf(*it)));
    }
    if (!any) return std::uint64_t{1};
    if (largest == kU64Max) return fail(Error::DurableShellIdExhausted);
    return largest + 1;
  };
  auto from_live = KEL_TRY(onePastLargest(live.begin(), live.end(), [](const std::string& s) -> std::string_view { return s; }));
  auto from_ops = KEL_TRY(onePastLargest(state.destructive_operations.begin(), state.destructive_operations.end(),
                                         [](const DestructiveOperation& op) -> std::string_view { return op.backing_id; }));
  std::uint64_t g = std::max({state.next_shell_durable_id, state.next_shell_backing_generation, from_live, from_ops});
  if (g == kU64Max) return fail(Error::DurableShellIdExhausted);
  return g;
}

Result<MintShellSlotResult> mintShellSlotAtOpts(const SessionState& state, const std::vector<std::string>& live,
                                                std::int64_t now_ms, std::optional<std::string_view> shell_prefix,
                                                std::optional<std::string_view> creation_epoch,
                                                const std::optional<ShellCreateReplayRecord>& replay) {
  SessionState next = collapseDuplicateHandleSlots(state, live).state;
  // A live host keeps its handle even when no slot names it (its slot was
  // lost with the state document): a new shell never takes it.
  auto served = [&](std::string_view handle) {
    return std::any_of(live.begin(), live.end(), [&](const std::string& id) {
      auto split = shell_identity::parseSplitBackingId(id);
      return split && split->handle == handle;
    });
  };
  std::string handle;
  for (std::uint64_t k = 0;; ++k) {
    handle = "s" + std::to_string(k);
    if (!findShellSlotByHandle(next.shell_slots, handle) && !served(handle)) break;
  }
  std::uint64_t g = KEL_TRY(nextBackingGeneration(next, live));
  ShellSlot slot;
  slot.handle = handle;
  slot.backing_id = handle + ".g" + std::to_string(g);
  slot.creation_epoch = optCopy(creation_epoch);
  slot.shell_prefix = optCopy(shell_prefix);
  slot.release_token = createReleaseToken();
  slot.reserved_at_ms = now_ms;
  if (replay) {
    slot.birth = replay->birth;
    slot.cwd = replay->cwd;
    slot.create_request_id = replay->create_request_id;
    slot.create_origin_digest = replay->create_origin_digest;
    slot.create_origin_version = replay->origin_version;
  }
  MintShellSlotResult result;
  result.identity.handle = slot.handle;
  result.identity.backing_id = slot.backing_id;
  result.identity.release_token = slot.release_token;
  result.generation = g;
  next.shell_slots.push_back(std::move(slot));
  next.next_shell_durable_id = g + 1;
  next.next_shell_backing_generation = g + 1;
  result.state = std::move(next);
  return result;
}

// ---- materializing and releasing -----------------------------------------------------------------

Result<SessionState> markShellSlotMaterialized(const SessionState& state, std::string_view backing_id,
                                               std::optional<std::string_view> creation_epoch) {
  SessionState next = state;
  auto it = std::find_if(next.shell_slots.begin(), next.shell_slots.end(),
                         [&](const ShellSlot& s) { return s.backing_id == backing_id; });
  if (it == next.shell_slots.end()) return fail(Error::ShellSlotNotFound);
  ShellSlot& slot = *it;
  if (slot.birth) {
    if (!slot.creation_epoch) return fail(Error::InvalidBirthIdentity);
    if (!creation_epoch || *creation_epoch != *slot.creation_epoch) return fail(Error::ShellMaterializeEpochChanged);
    if (auto* starting = std::get_if<shell_birth::Starting>(&slot.birth->phase)) {
      slot.birth->phase = shell_birth::Materialized{starting->setup};
    } else if (!std::holds_alternative<shell_birth::Materialized>(slot.birth->phase)) {
      return fail(Error::ShellBirthNotStarting);
    }
  }
  slot.materialized = true;
  slot.predecessor_epoch = PredecessorEpoch{};
  if (creation_epoch) slot.creation_epoch = std::string(*creation_epoch);
  if (slot.pending_shell_prefix) slot.shell_prefix = std::exchange(slot.pending_shell_prefix, std::nullopt);
  if (slot.pending_cwd) slot.cwd = std::exchange(slot.pending_cwd, std::nullopt);
  slot.release_token.reset();
  slot.gone_proven_epoch.reset();
  slot.gone_proven_backing.reset();
  return next;
}

Result<std::vector<std::string>> retireCreateRequestId(const std::vector<std::string>& retired,
                                                       std::optional<std::string_view> id) {
  std::vector<std::string> out;
  out.reserve(retired.size() + 1);
  for (const auto& old : retired) {
    if (!isValidCreateRequestId(old)) return fail(Error::InvalidShellSlot);
    if (std::find(out.begin(), out.end(), old) == out.end()) out.push_back(old);
  }
  if (id) {
    if (!isValidCreateRequestId(*id)) return fail(Error::InvalidShellSlot);
    if (std::find(out.begin(), out.end(), *id) == out.end()) out.emplace_back(*id);
  }
  return out;
}

Result<SessionState> dropCreateReservation(const SessionState& state, std::size_t index) {
  KEL_ASSERT(index < state.shell_slots.size());
  const ShellSlot& victim = state.shell_slots[index];
  KEL_ASSERT(!victim.materialized && !victim.resurrected_from);
  SessionState next;
  next.next_shell_durable_id = state.next_shell_durable_id;
  next.next_shell_backing_generation = state.next_shell_backing_generation;
  next.version = state.version;
  next.sessions = state.sessions;
  next.destructive_operations = state.destructive_operations;
  next.retired_create_request_ids = KEL_TRY(retireCreateRequestId(
      state.retired_create_request_ids,
      victim.create_request_id ? std::optional<std::string_view>(*victim.create_request_id) : std::nullopt));
  for (std::size_t i = 0; i < state.shell_slots.size(); ++i) {
    if (i != index) next.shell_slots.push_back(state.shell_slots[i]);
  }
  return next;
}

Result<SessionState> releaseUnmaterializedShellSlot(const SessionState& state, std::string_view backing_id,
                                                    std::string_view release_token,
                                                    const std::vector<std::string>& live) {
  auto it = slotByBacking(state, backing_id);
  if (it == state.shell_slots.end()) return fail(Error::ShellSlotNotFound);
  if (it->materialized) return fail(Error::ShellSlotMaterialized);
  if (birthStarting(*it)) return fail(Error::ShellBirthMaterializing);
  if (!it->release_token || *it->release_token != release_token) return fail(Error::ShellSlotReleaseTokenMismatch);
  if (isLive(live, backing_id)) return fail(Error::ShellSlotMaterialized);
  auto index = static_cast<std::size_t>(it - state.shell_slots.begin());
  if (!it->resurrected_from) return dropCreateReservation(state, index);

  SessionState next = state;
  next.retired_create_request_ids = KEL_TRY(retireCreateRequestId(
      state.retired_create_request_ids,
      it->create_request_id ? std::optional<std::string_view>(*it->create_request_id) : std::nullopt));
  ShellSlot& slot = next.shell_slots[index];
  slot.backing_id = *slot.resurrected_from;
  slot.birth.reset();
  slot.create_request_id.reset();
  slot.create_origin_digest.reset();
  slot.create_origin_version = shell_birth::OriginVersion::v1;
  slot.predecessor_epoch = slot.predecessor_epoch.tag == PredecessorEpoch::Tag::known
                               ? PredecessorEpoch{}
                               : PredecessorEpoch{PredecessorEpoch::Tag::missing, {}};
  slot.resurrected_from.reset();
  slot.release_token.reset();
  slot.pending_shell_prefix.reset();
  slot.pending_cwd.reset();
  slot.materialized = true;
  return next;
}

Result<SessionState> releaseAbandonedCreateReservation(const SessionState& state, std::string_view backing_id) {
  auto it = slotByBacking(state, backing_id);
  if (it == state.shell_slots.end()) return fail(Error::ShellSlotNotFound);
  if (it->materialized) return fail(Error::ShellSlotMaterialized);
  if (birthStarting(*it)) return fail(Error::ShellBirthMaterializing);
  if (it->resurrected_from) return fail(Error::ShellSlotReservedSuccessor);
  return dropCreateReservation(state, static_cast<std::size_t>(it - state.shell_slots.begin()));
}

Result<void> completeExplicitRelease(std::vector<DestructiveOperation>& operations, std::string_view id) {
  auto it = std::find_if(operations.begin(), operations.end(), [&](const auto& op) { return op.id == id; });
  if (it == operations.end()) return fail(Error::DestructiveOperationNotFound);
  if (it->kind != DestructiveOperationKind::explicit_release || it->phase != DestructiveOperationPhase::intent) {
    return fail(Error::InvalidDestructiveOperation);
  }
  it->phase = DestructiveOperationPhase::completed;
  it->outcome = DestructiveOperationOutcome::released;
  return {};
}

// ---- resurrection -------------------------------------------------------------------------------

Result<ResurrectShellSlotResult> resurrectShellSlot(const SessionState& state, std::string_view backing_id,
                                                    const std::vector<std::string>& live,
                                                    std::optional<std::string_view> shell_prefix,
                                                    std::optional<std::string_view> cwd,
                                                    std::string_view creation_epoch) {
  for (const auto& slot : state.shell_slots) {
    if (!slot.resurrected_from || *slot.resurrected_from != backing_id) continue;
    if (slot.materialized) return fail(Error::ResurrectAlreadyMaterialized);
    if (!slot.release_token) return fail(Error::InvalidShellSlot);
    ResurrectShellSlotResult reused;
    reused.state = state;
    reused.identity.handle = slot.handle;
    reused.identity.backing_id = slot.backing_id;
    reused.identity.release_token = slot.release_token;
    reused.identity.creation_epoch = std::string(creation_epoch);
    reused.reused = true;
    return reused;
  }
  auto it = slotByBacking(state, backing_id);
  if (it == state.shell_slots.end()) return fail(Error::ResurrectUnknownBacking);
  std::uint64_t g = KEL_TRY(nextBackingGeneration(state, live));
  auto old_gen = shell_identity::parseBackingGeneration(backing_id);
  if (old_gen && g <= *old_gen) return fail(Error::NonMonotonicBackingGeneration);

  SessionState next = state;
  next.retired_create_request_ids = KEL_TRY(retireCreateRequestId(
      state.retired_create_request_ids,
      it->create_request_id ? std::optional<std::string_view>(*it->create_request_id) : std::nullopt));
  ShellSlot& slot = next.shell_slots[static_cast<std::size_t>(it - state.shell_slots.begin())];
  std::string old_id = slot.backing_id;
  slot.backing_id = slot.handle + ".g" + std::to_string(g);
  if (slot.creation_epoch) {
    slot.predecessor_epoch = slot.predecessor_epoch.tag == PredecessorEpoch::Tag::missing
                                 ? PredecessorEpoch{PredecessorEpoch::Tag::missing, {}}
                                 : PredecessorEpoch{PredecessorEpoch::Tag::known, *slot.creation_epoch};
  } else {
    slot.creation_epoch = std::string(creation_epoch);
    slot.predecessor_epoch = PredecessorEpoch{PredecessorEpoch::Tag::missing, {}};
  }
  slot.pending_shell_prefix = optCopy(shell_prefix);
  slot.pending_cwd = optCopy(cwd);
  slot.release_token = createReleaseToken();
  slot.resurrected_from = old_id;
  if (!slot.lineage_root_generation) slot.lineage_root_generation = old_gen;
  slot.gone_proven_epoch = std::string(creation_epoch);
  slot.gone_proven_backing = old_id;
  slot.materialized = false;
  slot.birth.reset();
  slot.create_request_id.reset();
  slot.create_origin_digest.reset();
  slot.create_origin_version = shell_birth::OriginVersion::v1;
  next.next_shell_durable_id = g + 1;
  next.next_shell_backing_generation = g + 1;

  ResurrectShellSlotResult result;
  result.identity.handle = slot.handle;
  result.identity.backing_id = slot.backing_id;
  result.identity.release_token = slot.release_token;
  result.identity.creation_epoch = std::string(creation_epoch);
  result.state = std::move(next);
  return result;
}

// ---- duplicate handles ----------------------------------------------------------------------------

CollapseResult collapseDuplicateHandleSlots(const SessionState& state, const std::vector<std::string>& live) {
  const auto& slots = state.shell_slots;
  std::unordered_map<std::string_view, std::size_t> winner;
  auto held = [](const ShellSlot& s) { return !s.materialized && s.release_token.has_value(); };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    auto [pos, fresh] = winner.try_emplace(slots[i].handle, i);
    if (fresh) continue;
    const ShellSlot& cur = slots[pos->second];
    const ShellSlot& cand = slots[i];
    bool cand_live = isLive(live, cand.backing_id);
    bool cur_live = isLive(live, cur.backing_id);
    bool replace;
    if (cand_live != cur_live) {
      replace = cand_live;
    } else if (held(cand) != held(cur)) {
      replace = held(cand);
    } else {
      auto cur_gen = shell_identity::parseBackingGeneration(cur.backing_id);
      std::uint64_t cand_gen = generationOrZero(cand.backing_id);
      replace = !cur_gen || cand_gen >= *cur_gen;
    }
    if (replace) pos->second = i;
  }
  CollapseResult result;
  if (winner.size() == slots.size()) {
    result.state = state;
    return result;
  }
  std::vector<bool> keep(slots.size(), false);
  for (const auto& [handle, index] : winner) keep[index] = true;
  result.state = state;
  result.state.shell_slots.clear();
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (keep[i]) {
      result.state.shell_slots.push_back(slots[i]);
    } else {
      ++result.dropped;
    }
  }
  return result;
}

// ---- destructive operations -----------------------------------------------------------------------

Result<DestructiveOperationPhase> prepareDestructiveOperation(SessionState& state, std::string_view id,
                                                              std::string_view origin_digest,
                                                              std::string_view backing_id,
                                                              DestructiveOperationKind kind) {
  if (!isValidCreateRequestId(id) || !isLowerHex64(origin_digest) || backing_id.empty()) {
    return fail(Error::InvalidDestructiveOperation);
  }
  if (auto found = findDestructiveOperation(state.destructive_operations, id)) {
    if (found->kind == kind && found->origin_digest == origin_digest && found->backing_id == backing_id) {
      return found->phase;
    }
    return fail(Error::DestructiveOperationOriginConflict);
  }
  DestructiveOperation op;
  op.id = std::string(id);
  op.origin_digest = std::string(origin_digest);
  op.backing_id = std::string(backing_id);
  op.kind = kind;
  op.phase = DestructiveOperationPhase::intent;
  if (auto slot = findShellSlotByBackingId(state.shell_slots, backing_id)) {
    op.lineage_root_generation = slot->lineage_root_generation
                                     ? slot->lineage_root_generation
                                     : shell_identity::parseBackingGeneration(slot->backing_id);
  }
  state.destructive_operations.push_back(std::move(op));
  return DestructiveOperationPhase::intent;
}

std::optional<DestructiveOperation> findDestructiveOperation(const std::vector<DestructiveOperation>& operations,
                                                             std::string_view id) {
  for (const auto& op : operations) {
    if (op.id == id) return op;
  }
  return std::nullopt;
}

Result<void> completeDestructiveOperation(std::vector<DestructiveOperation>& operations, std::string_view id,
                                          DestructiveOperationKind kind, DestructiveOperationOutcome outcome) {
  auto it = std::find_if(operations.begin(), operations.end(), [&](const auto& op) { return op.id == id; });
  if (it == operations.end()) return fail(Error::DestructiveOperationNotFound);
  if (it->kind != kind || it->phase == DestructiveOperationPhase::completed) {
    return fail(Error::InvalidDestructiveOperation);
  }
  it->phase = DestructiveOperationPhase::completed;
  it->outcome = outcome;
  return {};
}

Result<SessionState> removeShellSlotByBackingId(const SessionState& state, std::string_view backing_id) {
  auto it = slotByBacking(state, backing_id);
  if (it == state.shell_slots.end()) return fail(Error::ShellSlotNotFound);
  SessionState next = state;
  next.retired_create_request_ids = KEL_TRY(retireCreateRequestId(
      state.retired_create_request_ids,
      it->create_request_id ? std::optional<std::string_view>(*it->create_request_id) : std::nullopt));
  std::erase_if(next.shell_slots, [&](const ShellSlot& s) { return s.backing_id == backing_id; });
  return next;
}

Result<std::string> resolveShellBackingForDestroy(const SessionState& state,
                                                  const std::vector<std::string>& live,
                                                  std::string_view target,
                                                  std::optional<std::string_view> expected) {
  auto resolved = resolveShellBackingForHandle(state, live, target, expected);
  if (resolved) {
    if (expected && *expected != *resolved) return fail(Error::LineageRetiredSlotReoccupied);
    return resolved;
  }
  if (resolved.error() != Error::ShellHandleNotFound) return resolved;
  if (auto by_handle = findShellSlotByHandle(state.shell_slots, target)) {
    if (!expected || *expected == by_handle->backing_id) return by_handle->backing_id;
    return fail(Error::StaleShellHandle);
  }
  if (auto by_backing = findShellSlotByBackingId(state.shell_slots, target)) {
    if (!expected) return fail(Error::RawBackingIdRequiresExpectation);
    if (*expected == by_backing->backing_id) return by_backing->backing_id;
    return fail(Error::StaleShellHandle);
  }
  return fail(Error::ShellHandleNotFound);
}

name_refusal::Refused<PostKillSettle> settleForPostKillDeath(const KillDeathConfirmOps& ops, bool refusal_seen) {
  const __int128 deadline = ops.monotonic_now_ns() + static_cast<__int128>(ops.kill_confirm_settle_ms) * 1000000;
  bool refused = refusal_seen;
  // A killed host is usually gone within a few milliseconds: the first looks
  // come soon after the kill and the pause doubles up to its 4 ms cap, so a
  // death is seen within a few milliseconds of being journaled (a look is a
  // failed connect and a read of the deaths journal, far cheaper than the
  // wait it saves a kill).
  std::uint32_t pause_ms = 1;
  for (;;) {
    auto presence = ops.probe();
    if (presence) {
      if (*presence == BackingSocketPresence::connection_refused) refused = true;
    } else if (presence.error() != Error::SocketProbeTimeout && presence.error() != Error::SocketProbeMalformed &&
               presence.error() != Error::SocketProbeTransport && presence.error() != Error::SocketProbeClosed &&
               presence.error() != Error::HostCrowded) {
      return fail(presence.error());
    }
    bool dead = KEL_TRY(ops.journal_has_death(deadline));
    if (dead) return PostKillSettle::confirmed_dead;
    __int128 now = ops.monotonic_now_ns();
    if (now >= deadline) return refused ? PostKillSettle::refused_without_death : PostKillSettle::deadline_expired;
    __int128 left_ms = (deadline - now + 999999) / 1000000;
    ops.sleep_ms(static_cast<std::uint32_t>(std::min<__int128>(pause_ms, left_ms)));
    pause_ms = std::min<std::uint32_t>(4, pause_ms * 2);
  }
}

// ---- dispositions -----------------------------------------------------------------------------------

std::string_view dispositionName(ShellDisposition d) {
  static constexpr std::string_view kNames[] = {"reserved", "reserved_successor", "live",    "cold",
                                                "retired",  "released",           "stale",   "unknown",
                                                "unowned_socket", "legacy_unmanaged"};
  return kNames[static_cast<std::size_t>(d)];
}

namespace {

DispositionAnswer dispositionForSlot(const ShellSlot& slot, const std::vector<std::string>& live) {
  DispositionAnswer a;
  a.backing_id = slot.backing_id;
  if (!slot.materialized) {
    a.disposition = slot.resurrected_from ? ShellDisposition::reserved_successor : ShellDisposition::reserved;
  } else {
    a.disposition = isLive(live, slot.backing_id) ? ShellDisposition::live : ShellDisposition::cold;
  }
  return a;
}

bool spelledLikeShellId(std::string_view name) {
  if (shell_identity::parseDurableShellOrdinal(name)) return true;
  return shell_identity::parseBackingGeneration(name).has_value();
}

}  // namespace

ShellDisposition rowlessDisposition(const SessionState& state, std::string_view backing_id) {
  auto split = shell_identity::parseSplitBackingId(backing_id);
  if (!split) return ShellDisposition::unknown;
  auto lineage = resolveShellLineage(state, backing_id);
  if (lineage.tag == LineageResolution::Tag::successor) return ShellDisposition::stale;
  if (lineage.tag == LineageResolution::Tag::retired) return ShellDisposition::retired;
  if (findShellSlotByHandle(state.shell_slots, split->handle)) return ShellDisposition::stale;
  if (split->generation >= state.next_shell_backing_generation) return ShellDisposition::unknown;
  return ShellDisposition::released;
}

DispositionAnswer dispositionForBacking(const SessionState& state, const std::vector<std::string>& live,
                                        std::string_view backing_id) {
  if (auto slot = findShellSlotByBackingId(state.shell_slots, backing_id)) return dispositionForSlot(*slot, live);
  KEL_ASSERT(isLive(live, backing_id));
  DispositionAnswer a;
  a.backing_id = std::string(backing_id);
  a.disposition = rowlessDisposition(state, backing_id);
  if (a.disposition == ShellDisposition::unknown) a.disposition = ShellDisposition::unowned_socket;
  return a;
}

Result<DispositionAnswer> classifyShellDisposition(const SessionState& state, const std::vector<std::string>& live,
                                                   std::string_view name,
                                                   std::optional<std::string_view> expected) {
  auto resolved = resolveShellBackingForHandle(state, live, name, expected);
  if (!expected && !name.empty() && name.find('/') == std::string_view::npos && !spelledLikeShellId(name) &&
      !findShellSlotByBackingId(state.shell_slots, name) && !findShellSlotByHandle(state.shell_slots, name)) {
    DispositionAnswer a;
    a.disposition = ShellDisposition::legacy_unmanaged;
    if (resolved) {
      a.backing_id = *resolved;
      a.legacy_resolved = true;
    } else {
      a.legacy_refusal = errorName(resolved.error());
    }
    return a;
  }
  if (resolved) {
    DispositionAnswer a = dispositionForBacking(state, live, *resolved);
    a.legacy_resolved = true;
    return a;
  }
  Error e = resolved.error();
  DispositionAnswer a;
  switch (e) {
    case Error::RawBackingIdRequiresExpectation:
      a = dispositionForBacking(state, live, name);
      break;
    case Error::LineageRetiredSlotReoccupied:
    case Error::LineageRetired:
      a.disposition = ShellDisposition::retired;
      break;
    case Error::StaleShellHandle:
      a.disposition = ShellDisposition::stale;
      break;
    case Error::ShellHandleNotFound: {
      std::string_view looked = expected ? *expected : name;
      if (auto slot = findShellSlotByBackingId(state.shell_slots, looked)) {
        a = dispositionForSlot(*slot, live);
      } else if (auto by_handle = findShellSlotByHandle(state.shell_slots, looked)) {
        a = dispositionForSlot(*by_handle, live);
      } else {
        a.disposition = rowlessDisposition(state, looked);
      }
      break;
    }
    default:
      return fail(e);
  }
  a.legacy_refusal = errorName(e);
  a.legacy_resolved = false;
  return a;
}

}  // namespace kel::session_state
