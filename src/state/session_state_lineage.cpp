// Slot lookup and the lineage of a handle: which backing a name stands for.
#include <algorithm>

#include "state/epoch.h"
#include "state/session_state.h"
#include "state/shell_identity.h"

namespace kel::session_state {

namespace {

// The handle of an id: the split handle, the id itself when it holds no ".",
// none when it holds a "." but does not split.
std::optional<std::string_view> handleOfId(std::string_view id) {
  if (auto split = shell_identity::parseSplitBackingId(id)) return split->handle;
  if (id.find('.') == std::string_view::npos) return id;
  return std::nullopt;
}

std::optional<std::uint64_t> generationOf(std::string_view id) {
  return shell_identity::parseBackingGeneration(id);
}

}  // namespace

std::optional<ShellSlot> findShellSlotByBackingId(const std::vector<ShellSlot>& slots,
                                                  std::string_view backing_id) {
  for (const auto& slot : slots) {
    if (slot.backing_id == backing_id) return slot;
  }
  return std::nullopt;
}

std::optional<ShellSlot> findShellSlotByHandle(const std::vector<ShellSlot>& slots,
                                               std::string_view handle) {
  for (const auto& slot : slots) {
    if (slot.handle == handle) return slot;
  }
  return std::nullopt;
}

bool containsBackingId(const std::vector<std::string>& ids, std::string_view backing_id) {
  return std::find(ids.begin(), ids.end(), backing_id) != ids.end();
}

bool tombstoneCovers(const DestructiveOperation& op, std::string_view handle, std::string_view backing_id) {
  if (op.phase != DestructiveOperationPhase::completed || op.outcome != DestructiveOperationOutcome::removed) {
    return false;
  }
  if (op.backing_id == backing_id) return true;
  auto op_handle = handleOfId(op.backing_id);
  if (!op_handle || *op_handle != handle) return false;
  auto queried = generationOf(backing_id);
  auto tomb = generationOf(op.backing_id);
  return queried && tomb && op.lineage_root_generation && *op.lineage_root_generation <= *queried &&
         *queried <= *tomb;
}

bool lineageRemovedByTombstone(const std::vector<DestructiveOperation>& operations,
                               std::string_view handle, std::string_view backing_id) {
  return std::any_of(operations.begin(), operations.end(),
                     [&](const DestructiveOperation& op) { return tombstoneCovers(op, handle, backing_id); });
}

LineageResolution resolveShellLineage(const SessionState& state, std::string_view backing_id) {
  using Tag = LineageResolution::Tag;
  if (auto exact = findShellSlotByBackingId(state.shell_slots, backing_id)) {
    return {Tag::current, std::move(exact)};
  }
  auto handle = handleOfId(backing_id);
  if (!handle) return {Tag::indeterminate, std::nullopt};
  auto holder = findShellSlotByHandle(state.shell_slots, *handle);
  if (!holder) {
    return {lineageRemovedByTombstone(state.destructive_operations, *handle, backing_id) ? Tag::retired
                                                                                        : Tag::indeterminate,
            std::nullopt};
  }
  if (holder->gone_proven_backing && *holder->gone_proven_backing == holder->backing_id) {
    return {Tag::indeterminate, std::nullopt};
  }
  if (holder->resurrected_from && *holder->resurrected_from == backing_id) {
    return {Tag::successor, std::move(holder)};
  }
  auto gq = generationOf(backing_id);
  auto gs = generationOf(holder->backing_id);
  if (!gq || !gs) return {Tag::indeterminate, std::nullopt};
  if (holder->resurrected_from && !holder->lineage_root_generation) return {Tag::indeterminate, std::nullopt};
  if (*gq > *gs) return {Tag::indeterminate, std::nullopt};
  std::uint64_t root = holder->lineage_root_generation.value_or(*gs);
  if (*gq < root) return {Tag::retired, std::nullopt};
  return {Tag::successor, std::move(holder)};
}

std::optional<std::string> liveSuccessorForRetiredBacking(const std::vector<std::string>& listed,
                                                          std::string_view retired) {
  auto handle = handleOfId(retired);
  if (!handle) return std::nullopt;
  auto retired_gen = generationOf(retired);
  for (const auto& id : listed) {
    if (id == retired) continue;
    auto split = shell_identity::parseSplitBackingId(id);
    if (!split || split->handle != *handle) continue;
    if (!retired_gen || split->generation > *retired_gen) return id;
  }
  return std::nullopt;
}

std::string retiredSlotReoccupiedMessage(std::string_view retired, std::string_view handle,
                                         std::optional<std::string_view> live) {
  std::string text = "generation ended: " + std::string(retired);
  if (live) {
    text += " is retired. Handle " + std::string(handle) + " is live as " + std::string(*live) +
            " \xE2\x80\x94 attach it with 'kel attach " + std::string(handle) + "'";
  } else {
    text += " is retired; its handle may still be live";
  }
  if (text.size() > kRetiredMessageMax) {
    return "generation ended: the named backing is retired; its handle may still be live";
  }
  return text;
}

Result<std::string> resolveShellBackingForHandle(const SessionState& state,
                                                 const std::vector<std::string>& listed,
                                                 std::string_view target,
                                                 std::optional<std::string_view> expected) {
  const auto& slots = state.shell_slots;
  auto stale = [&](std::string_view found) -> Result<std::string> {
    if (expected && *expected != found) return fail(Error::StaleShellHandle);
    return std::string(found);
  };

  if (expected) {
    std::string_view unscoped = shell_identity::unscopedHandle(target);
    std::string_view target_handle = unscoped;
    if (auto split = shell_identity::parseSplitBackingId(unscoped)) target_handle = split->handle;
    auto expected_handle = handleOfId(*expected);
    if (!expected_handle || *expected_handle != target_handle) return fail(Error::ShellExpectationMismatch);
    auto lineage = resolveShellLineage(state, *expected);
    switch (lineage.tag) {
      case LineageResolution::Tag::current:
        if (lineage.slot->materialized || containsBackingId(listed, lineage.slot->backing_id) ||
            lineage.slot->resurrected_from) {
          return lineage.slot->backing_id;
        }
        break;
      case LineageResolution::Tag::successor:
        if (lineage.slot->materialized || lineage.slot->resurrected_from) return lineage.slot->backing_id;
        break;
      case LineageResolution::Tag::retired:
        if (liveSuccessorForRetiredBacking(listed, *expected)) {
          return fail(Error::LineageRetiredSlotReoccupied);
        }
        return fail(Error::LineageRetired);
      case LineageResolution::Tag::indeterminate:
        break;
    }
  }

  if (!listed.empty()) {
    for (const auto& slot : slots) {
      if (slot.handle == target && containsBackingId(listed, slot.backing_id)) return stale(slot.backing_id);
    }
  }
  if (auto holder = findShellSlotByHandle(slots, target)) {
    if (holder->materialized || !holder->resurrected_from) return fail(Error::ShellHandleNotFound);
    return stale(holder->backing_id);
  }
  if (expected) {
    auto split = shell_identity::parseSplitBackingId(*expected);
    if (split && split->handle == target && containsBackingId(listed, *expected)) return std::string(*expected);
  }
  if (listed.empty()) return fail(Error::ShellHandleNotFound);
  for (const auto& id : listed) {
    auto split = shell_identity::parseSplitBackingId(id);
    if (split && split->handle == target) return stale(id);
  }
  if (containsBackingId(listed, target)) {
    if (expected) return stale(target);
    if (findShellSlotByBackingId(slots, target)) return fail(Error::RawBackingIdRequiresExpectation);
    return std::string(target);
  }
  return fail(Error::ShellHandleNotFound);
}

Result<SessionState> persistShellSlotGoneProof(const SessionState& state, std::string_view backing_id,
                                               std::string_view epoch_stamp) {
  SessionState copy = state;
  auto it = std::find_if(copy.shell_slots.begin(), copy.shell_slots.end(),
                         [&](const ShellSlot& s) { return s.backing_id == backing_id; });
  if (it == copy.shell_slots.end()) return fail(Error::ShellSlotNotFound);
  if (it->gone_proven_epoch && it->gone_proven_backing && epoch::sameEpoch(*it->gone_proven_epoch, epoch_stamp) &&
      *it->gone_proven_backing == backing_id) {
    return copy;
  }
  it->gone_proven_epoch = std::string(epoch_stamp);
  it->gone_proven_backing = std::string(backing_id);
  return copy;
}

}  // namespace kel::session_state
