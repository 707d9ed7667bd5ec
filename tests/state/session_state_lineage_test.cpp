/*
 * Checks how a backing id is judged against the slot that now holds its handle, and how a user's
 * target is turned into one backing id or an error. The verdict comes from comparing generations
 * with the holder and its lineage root, or with a completed removal record when no slot is left.
 * Target resolution builds on the same distinctions and also weighs which backings are listed as
 * live. The last test covers stored proof that a backing is gone, which is returned in a new
 * state.
 */
#include <gtest/gtest.h>

#include "state/session_state.h"

namespace kel::session_state {
namespace session_state_lineage_test {

using Tag = LineageResolution::Tag;

// Materialized unless told otherwise; lineage fields are left for the tests to set.
ShellSlot slot(std::string handle, std::string backing, bool materialized = true) {
  ShellSlot s;
  s.handle = std::move(handle);
  s.backing_id = std::move(backing);
  s.materialized = materialized;
  return s;
}

// Root 5 with backing g7 means that generations 5 to 7 form one lineage under s3.
SessionState withRoot5() {
  SessionState state;
  ShellSlot s3 = slot("s3", "s3.g7");
  s3.lineage_root_generation = 5;
  state.shell_slots.push_back(s3);
  return state;
}

// With root 5 and holder 7, generation 6 lies inside the range and resolves to its successor, and
// so does 5, the root itself. Generation 4 is below the root and retired. Generation 8 is newer
// than the holder, so nothing can be concluded, and s3.x has no generation to compare.
TEST(SessionStateLineage, ResolvesGenerationsAgainstTheHolder) {
  SessionState state = withRoot5();
  const std::pair<const char*, Tag> cases[] = {
      {"s3.g7", Tag::current},   {"s3.g6", Tag::successor}, {"s3.g5", Tag::successor},
      {"s3.g4", Tag::retired},   {"s3.g8", Tag::indeterminate}, {"s3.x", Tag::indeterminate},
  };
  for (const auto& [id, tag] : cases) {
    auto r = resolveShellLineage(state, id);
    EXPECT_EQ(r.tag, tag) << id;
    // The slot is read just for the two verdicts that point to a holder.
    if (tag == Tag::current || tag == Tag::successor) {
      EXPECT_EQ(r.slot->backing_id, "s3.g7") << id;
    }
  }

  // resurrected_from names the queried id: successor whatever the generations.
  SessionState res;
  ShellSlot holder = slot("s1", "s1.g2");
  // The predecessor deliberately has a higher generation than the holder, so the link alone must
  // decide.
  holder.resurrected_from = "s1.g9";
  res.shell_slots.push_back(holder);
  EXPECT_EQ(resolveShellLineage(res, "s1.g9").tag, Tag::successor);
  // ...naming another backing without a lineage root: every other generation is open.
  EXPECT_EQ(resolveShellLineage(res, "s1.g1").tag, Tag::indeterminate);
  // A holder proven gone for itself settles nothing.
  ShellSlot gone = slot("s1", "s1.g2");
  gone.gone_proven_backing = "s1.g2";
  res.shell_slots = {gone};
  EXPECT_EQ(resolveShellLineage(res, "s1.g1").tag, Tag::indeterminate);
}

// With no slot for s2, the completed removal covers generations 4 to 9, both ends included. So 6
// and 9 are retired, while 3 and 10 remain open.
TEST(SessionStateLineage, TombstonesRetireCoveredGenerations) {
  SessionState state;
  DestructiveOperation op;
  op.backing_id = "s2.g9";
  op.lineage_root_generation = 4;
  op.phase = DestructiveOperationPhase::completed;
  op.outcome = DestructiveOperationOutcome::removed;
  state.destructive_operations.push_back(op);
  EXPECT_EQ(resolveShellLineage(state, "s2.g6").tag, Tag::retired);
  EXPECT_EQ(resolveShellLineage(state, "s2.g9").tag, Tag::retired);
  EXPECT_EQ(resolveShellLineage(state, "s2.g3").tag, Tag::indeterminate);
  EXPECT_EQ(resolveShellLineage(state, "s2.g10").tag, Tag::indeterminate);
  // The outcome matters as well as the phase: a completed operation that ended in a release
  // retires nothing.
  state.destructive_operations[0].outcome = DestructiveOperationOutcome::released;
  EXPECT_EQ(resolveShellLineage(state, "s2.g6").tag, Tag::indeterminate);
}

// A successor must be newer than the retired id: for g5 that is g9 and not g2, and for g12 there
// is none.
TEST(SessionStateLineage, LiveSuccessorAndRetiredMessage) {
  std::vector<std::string> listed = {"s4.g2", "s4.g9"};
  EXPECT_EQ(liveSuccessorForRetiredBacking(listed, "s4.g5"), std::optional<std::string>("s4.g9"));
  EXPECT_EQ(liveSuccessorForRetiredBacking(listed, "s4.g12"), std::nullopt);
  // The escaped bytes are a UTF-8 dash, which keeps the expected text independent of the source
  // encoding.
  EXPECT_EQ(retiredSlotReoccupiedMessage("s3.g4", "s3", "s3.g7"),
            "generation ended: s3.g4 is retired. Handle s3 is live as s3.g7 \xE2\x80\x94 attach it with "
            "'kel attach s3'");
  EXPECT_EQ(retiredSlotReoccupiedMessage("s3.g4", "s3", std::nullopt),
            "generation ended: s3.g4 is retired; its handle may still be live");
  // An overlong id is replaced by a general phrase, so the message stays short.
  EXPECT_EQ(retiredSlotReoccupiedMessage(std::string(600, 'x'), "s3", std::nullopt),
            "generation ended: the named backing is retired; its handle may still be live");
}

// One row holds the inputs of resolveShellBackingForHandle and the result wanted, either a backing
// id or an error.
struct TargetCase {
  const char* what;
  std::vector<ShellSlot> slots;
  std::vector<std::string> listed;
  const char* target;
  std::optional<std::string_view> expected;
  Result<std::string> want;
};

// The same handle gives different answers depending on the expectation. Expecting s3.g6 follows
// the lineage to s3.g7 if that slot is materialized, and is stale if it is just reserved.
// Expecting s3.g4 is below root 5 and so retired, with a separate error when s3.g7 is listed,
// since the handle is then in use by a newer shell.
TEST(SessionStateLineage, ResolvesTargets) {
  ShellSlot s3 = slot("s3", "s3.g7");
  s3.lineage_root_generation = 5;
  ShellSlot s3_reserved = s3;
  s3_reserved.materialized = false;
  // Resolves by handle although nothing is listed, because it is a reserved successor; a
  // materialized slot that is not listed is reported as not found.
  ShellSlot successor = slot("s3", "s3.g8", false);
  successor.resurrected_from = "s3.g7";
  const TargetCase cases[] = {
      {"listed holder", {s3}, {"s3.g7"}, "s3", std::nullopt, "s3.g7"},
      {"successor materialized", {s3}, {"s3.g7"}, "s3", "s3.g6", "s3.g7"},
      {"successor unmaterialized falls through", {s3_reserved}, {"s3.g7"}, "s3", "s3.g6",
       fail(Error::StaleShellHandle)},
      {"not listed", {s3}, {}, "s3", std::nullopt, fail(Error::ShellHandleNotFound)},
      {"reserved successor", {successor}, {}, "s3", std::nullopt, "s3.g8"},
      {"raw listed with slot", {slot("s5", "s5.g2")}, {"s5.g2"}, "s5.g2", std::nullopt,
       fail(Error::RawBackingIdRequiresExpectation)},
      {"raw listed without slot", {}, {"s5.g2"}, "s5.g2", std::nullopt, "s5.g2"},
      {"expectation of another handle", {s3}, {"s3.g7"}, "s3", "s4.g2", fail(Error::ShellExpectationMismatch)},
      {"retired expectation", {s3}, {}, "s3", "s3.g4", fail(Error::LineageRetired)},
      {"retired with live successor", {s3}, {"s3.g7"}, "s3", "s3.g4", fail(Error::LineageRetiredSlotReoccupied)},
      {"listed id of the handle", {}, {"s6.g3"}, "s6", std::nullopt, "s6.g3"},
      {"expected and listed", {}, {"s6.g3"}, "s6", "s6.g3", "s6.g3"},
  };
  for (const auto& c : cases) {
    SessionState state;
    state.shell_slots = c.slots;
    EXPECT_EQ(resolveShellBackingForHandle(state, c.listed, c.target, c.expected), c.want) << c.what;
  }
}

// The part of the epoch before the tilde identifies the boot. A second proof with boot~b keeps the
// stored boot~a, while next~b belongs to another boot and replaces it.
TEST(SessionStateLineage, GoneProofIsSetOncePerBoot) {
  SessionState state;
  state.shell_slots = {slot("s1", "s1.g1")};
  EXPECT_EQ(persistShellSlotGoneProof(state, "s9.g1", "boot~a").error(), Error::ShellSlotNotFound);
  auto first = persistShellSlotGoneProof(state, "s1.g1", "boot~a");
  ASSERT_TRUE(first);
  EXPECT_FALSE(state.shell_slots[0].gone_proven_epoch);  // the input is unchanged
  EXPECT_EQ(first->shell_slots[0].gone_proven_epoch, std::optional<std::string>("boot~a"));
  EXPECT_EQ(first->shell_slots[0].gone_proven_backing, std::optional<std::string>("s1.g1"));
  auto again = persistShellSlotGoneProof(*first, "s1.g1", "boot~b");
  EXPECT_EQ(again->shell_slots[0].gone_proven_epoch, std::optional<std::string>("boot~a"));
  auto other_boot = persistShellSlotGoneProof(*first, "s1.g1", "next~b");
  EXPECT_EQ(other_boot->shell_slots[0].gone_proven_epoch, std::optional<std::string>("next~b"));
}

}  // namespace
}  // namespace kel::session_state
