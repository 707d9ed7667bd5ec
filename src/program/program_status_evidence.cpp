/*
 * Turns one roster state into two sorted tables, slots and completed removals, and answers from
 * them what is known of a backing id. init parses, filters and sorts once; lookup then depends on
 * that order for its binary searches. A key goes first to the slot with its exact ordinal and
 * generation, then to the removals if its ordinal has no slot, and last, when the ordinal has a
 * single slot, to the roster's own lineage rules. Whatever these steps cannot settle comes out as
 * indeterminate.
 */
#include "program/program_status_evidence.h"

#include <algorithm>
#include <tuple>

#include "state/shell_identity.h"

namespace kel::program_status_evidence {

namespace {

using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;

}  // namespace

Result<Index> Index::init(const session_state::SessionState& state) {
  Index index;
  index.slots_.reserve(state.shell_slots.size());
  for (std::size_t i = 0; i < state.shell_slots.size(); ++i) {
    const auto& s = state.shell_slots[i];
    auto split = shell_identity::parseSplitBackingId(s.backing_id);
    if (!split) continue;
    if (s.backing_id.size() > kKeyMax) return fail(Error::ProgramTextTooLong);
    Slot slot;
    slot.ordinal = split->handle_ordinal;
    slot.generation = split->generation;
    slot.source_index = i;
    slot.root = s.lineage_root_generation;
    slot.key = s.backing_id;
    // A handle that differs from the handle part of the backing id is not kept: the slot's handle
    // stays empty while the slot itself remains.
    if (s.handle == split->handle) {
      if (s.handle.size() > kHandleMax) return fail(Error::ProgramTextTooLong);
      slot.handle = s.handle;
    }
    slot.has_predecessor = s.resurrected_from.has_value();
    // A predecessor that is too long or does not parse is dropped here, but has_predecessor still
    // records that there was one, which lookup needs.
    if (s.resurrected_from && s.resurrected_from->size() <= kKeyMax &&
        shell_identity::parseSplitBackingId(*s.resurrected_from))
      slot.predecessor = *s.resurrected_from;
    slot.materialized = s.materialized;
    slot.gone = s.gone_proven_backing && *s.gone_proven_backing == s.backing_id;
    index.slots_.push_back(std::move(slot));
  }
  for (const auto& op : state.destructive_operations) {
    if (op.phase != DestructiveOperationPhase::completed || op.outcome != DestructiveOperationOutcome::removed)
      continue;
    auto split = shell_identity::parseSplitBackingId(op.backing_id);
    if (!split) continue;
    const std::uint64_t g = split->generation;
    // The removal covers the lineage from its root generation to the removed one. Taking the
    // smaller of root and g keeps start at or below end, and without a root the range is g alone.
    const std::uint64_t start = op.lineage_root_generation ? std::min(*op.lineage_root_generation, g) : g;
    index.removals_.push_back(Removal{split->handle_ordinal, start, g, g});
  }
  std::sort(index.slots_.begin(), index.slots_.end(), [](const Slot& a, const Slot& b) {
    return std::tie(a.ordinal, a.generation, a.source_index) < std::tie(b.ordinal, b.generation, b.source_index);
  });
  std::stable_sort(index.removals_.begin(), index.removals_.end(), [](const Removal& a, const Removal& b) {
    return std::tie(a.ordinal, a.start) < std::tie(b.ordinal, b.start);
  });
  // Carries the largest end forward within an ordinal, since sorting by start leaves the ends
  // unordered. Ranges 1..9 and 3..4 of one ordinal both get prefix_end 9.
  for (std::size_t i = 1; i < index.removals_.size(); ++i) {
    auto& r = index.removals_[i];
    const auto& before = index.removals_[i - 1];
    if (r.ordinal == before.ordinal) r.prefix_end = std::max(r.end, before.prefix_end);
  }
  index.slots_.shrink_to_fit();
  index.removals_.shrink_to_fit();
  return index;
}

std::pair<std::vector<Index::Slot>::const_iterator, std::vector<Index::Slot>::const_iterator> Index::range(
    std::uint64_t ordinal) const {
  auto lo = std::lower_bound(slots_.begin(), slots_.end(), ordinal,
                             [](const Slot& s, std::uint64_t o) { return s.ordinal < o; });
  auto hi = std::upper_bound(lo, slots_.end(), ordinal, [](std::uint64_t o, const Slot& s) { return o < s.ordinal; });
  return {lo, hi};
}

Verdict Index::lookup(std::string_view key) const {
  auto split = shell_identity::parseSplitBackingId(key);
  if (!split) return Verdict::indeterminate;
  const std::uint64_t n = split->handle_ordinal;
  const std::uint64_t g = split->generation;
  // If two slots share ordinal and generation, source_index sorted them, so the one earlier in the
  // roster answers.
  auto exact = std::lower_bound(slots_.begin(), slots_.end(), std::pair{n, g}, [](const Slot& s, std::pair<std::uint64_t, std::uint64_t> k) {
    return std::tie(s.ordinal, s.generation) < std::tie(k.first, k.second);
  });
  if (exact != slots_.end() && exact->ordinal == n && exact->generation == g)
    return exact->materialized ? Verdict::materialized : Verdict::reserved;
  auto [lo, hi] = range(n);
  if (lo == hi) {
    // Inside a removed range of this ordinal, or unknown.
    auto after = std::upper_bound(removals_.begin(), removals_.end(), std::pair{n, g},
                                  [](std::pair<std::uint64_t, std::uint64_t> k, const Removal& r) {
                                    return std::tie(k.first, k.second) < std::tie(r.ordinal, r.start);
                                  });
    // The entry before `after` is the last one starting at or below g. With ranges 1..9 and 3..4,
    // generation 7 lands on 3..4, whose prefix_end 9 still proves it retired.
    if (after == removals_.begin()) return Verdict::indeterminate;
    const Removal& last = *std::prev(after);
    return last.ordinal == n && last.prefix_end >= g ? Verdict::retired : Verdict::indeterminate;
  }
  if (std::next(lo) != hi) return Verdict::indeterminate;
  // One slot of this ordinal: the roster's own lineage rules decide, asked
  // of a roster holding that slot alone.
  const Slot& s = *lo;
  session_state::SessionState view;
  session_state::ShellSlot only;
  only.handle = s.handle;
  only.backing_id = s.key;
  if (s.predecessor) {
    only.resurrected_from = *s.predecessor;
  } else if (s.has_predecessor) {
    // Stands in for the predecessor init dropped, so the slot does not look like one that never
    // had any.
    only.resurrected_from = "unknown";
  }
  only.lineage_root_generation = s.root;
  if (s.gone) only.gone_proven_backing = s.key;
  only.materialized = s.materialized;
  view.shell_slots.push_back(std::move(only));
  using Tag = session_state::LineageResolution::Tag;
  switch (session_state::resolveShellLineage(view, key).tag) {
    case Tag::current: return s.materialized ? Verdict::materialized : Verdict::reserved;
    // A successor that is only reserved does not yet prove that the asked backing ended.
    case Tag::successor: return s.materialized ? Verdict::retired : Verdict::indeterminate;
    case Tag::retired: return Verdict::retired;
    case Tag::indeterminate: return Verdict::indeterminate;
  }
  return Verdict::indeterminate;
}

}  // namespace kel::program_status_evidence
