/*
 * Builds small session states from shell slots and destructive operations, indexes them, and
 * checks what the index concludes about a backing id such as s5.g7, ordinal 5 and generation 7. A
 * slot with exactly that id gives materialized or reserved. A generation without a slot counts as
 * retired only on evidence: a completed removal whose lineage covers it, or a materialized slot
 * resurrected from it. Lacking that, the verdict is indeterminate. Ranges over one ordinal are
 * checked separately.
 */
#include "program/program_status_evidence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kel::program_status_evidence {
namespace program_status_evidence_test {

using session_state::DestructiveOperation;
using session_state::DestructiveOperationOutcome;
using session_state::DestructiveOperationPhase;
using session_state::SessionState;
using session_state::ShellSlot;

// The handle is the text before the first dot, s1 for s1.g1. Without a dot, substr keeps the whole
// id, so malformed ids like "bogus" still make a slot.
ShellSlot slot(const std::string& id, bool materialized = true, std::optional<std::string> from = std::nullopt) {
  ShellSlot s;
  s.backing_id = id;
  s.handle = id.substr(0, id.find('.'));
  s.materialized = materialized;
  s.resurrected_from = std::move(from);
  return s;
}

DestructiveOperation removal(const std::string& id, std::optional<std::uint64_t> root = std::nullopt,
                             DestructiveOperationPhase phase = DestructiveOperationPhase::completed,
                             DestructiveOperationOutcome outcome = DestructiveOperationOutcome::removed) {
  DestructiveOperation op;
  op.backing_id = id;
  op.lineage_root_generation = root;
  op.phase = phase;
  op.outcome = outcome;
  return op;
}

// EXPECT_TRUE records a failed init and carries on, so an empty Index is returned then; the ASSERT
// macros can't be used in a function that returns a value.
Index indexOf(std::vector<ShellSlot> slots, std::vector<DestructiveOperation> ops = {}) {
  SessionState state;
  state.shell_slots = std::move(slots);
  state.destructive_operations = std::move(ops);
  auto index = Index::init(state);
  EXPECT_TRUE(index);
  return index ? std::move(*index) : Index{};
}

TEST(ProgramEvidence, VerdictsOfSlotsRemovalsAndLineage) {
  struct Case {
    const char* what;
    std::vector<ShellSlot> slots;
    std::vector<DestructiveOperation> ops;
    const char* key;
    Verdict want;
  };
  // A removal of s5.g7 with root 3 covers generations 3 to 7: g5 and g7 are retired, while g2 and
  // g8 fall just outside. With removals spanning 1 to 2 and 4 to 6, g3 lies in the gap and stays
  // indeterminate.
  const std::vector<Case> cases = {
      {"not a backing id", {slot("s1.g1")}, {}, "s1", Verdict::indeterminate},
      {"the live slot", {slot("s1.g1"), slot("s1.g3")}, {}, "s1.g1", Verdict::materialized},
      {"a reserved slot", {slot("s2.g4", false)}, {}, "s2.g4", Verdict::reserved},
      {"inside a removal with a root", {}, {removal("s5.g7", 3)}, "s5.g5", Verdict::retired},
      {"a removal's last generation", {}, {removal("s5.g7", 3)}, "s5.g7", Verdict::retired},
      {"past a removal", {}, {removal("s5.g7", 3)}, "s5.g8", Verdict::indeterminate},
      {"before a removal", {}, {removal("s5.g7", 3)}, "s5.g2", Verdict::indeterminate},
      {"between two removals", {}, {removal("s5.g2", 1), removal("s5.g6", 4)}, "s5.g3", Verdict::indeterminate},
      {"a removal of another ordinal", {}, {removal("s4.g9", 1)}, "s5.g3", Verdict::indeterminate},
      {"a removal not completed", {}, {removal("s5.g7", 3, DestructiveOperationPhase::confirmed)}, "s5.g5",
       Verdict::indeterminate},
      {"a completed release", {},
       {removal("s5.g7", 3, DestructiveOperationPhase::completed, DestructiveOperationOutcome::released)}, "s5.g5",
       Verdict::indeterminate},
      {"two slots of the ordinal, neither the key", {slot("s3.g2"), slot("s3.g5")}, {}, "s3.g4",
       Verdict::indeterminate},
      {"resurrected from the key, materialized", {slot("s6.g2", true, "s6.g1")}, {}, "s6.g1", Verdict::retired},
      {"resurrected from the key, reserved", {slot("s6.g2", false, "s6.g1")}, {}, "s6.g1", Verdict::indeterminate},
      {"a slot whose id does not parse", {slot("s7.gx")}, {}, "s7.gx", Verdict::indeterminate},
  };
  for (const auto& c : cases) EXPECT_EQ(indexOf(c.slots, c.ops).lookup(c.key), c.want) << c.what;
}

TEST(ProgramEvidence, RangeGivesTheSlotsOfOneOrdinalInGenerationOrder) {
  auto index = indexOf({slot("s2.g9"), slot("s1.g1"), slot("s2.g3"), slot("bogus")});
  auto [lo, hi] = index.range(2);
  // Fatal on purpose: the lines below dereference two entries.
  ASSERT_EQ(hi - lo, 2);
  EXPECT_EQ(lo->key, "s2.g3");
  // Position in the input vector, not in the sorted range: s2.g3 was passed third.
  EXPECT_EQ(lo->source_index, 2u);
  EXPECT_EQ(std::next(lo)->key, "s2.g9");
  auto [none_lo, none_hi] = index.range(8);
  EXPECT_EQ(none_lo, none_hi);
}

}  // namespace
}  // namespace kel::program_status_evidence
