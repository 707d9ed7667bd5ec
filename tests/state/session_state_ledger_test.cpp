/*
 * Checks the state transitions behind shell slots: minting a reservation, releasing or
 * materializing it, resurrecting a dead backing under a new generation, collapsing duplicates and
 * recording destructive operations. Slot transitions take a SessionState and return a changed
 * copy, so the tests chain calls by passing one result's state into the next and branch by reusing
 * an earlier one. The prepare and complete calls for destructive operations instead change the
 * caller's records in place. A backing id such as s2.g5 joins a handle to a generation, and most
 * expectations turn on how those generations compare. The settle test runs its wait loop against
 * callbacks and a fake clock, so it takes no real time.
 */
#include <gtest/gtest.h>

#include <set>

#include "state/session_state.h"

namespace kel::session_state {
namespace session_state_ledger_test {

// The slot starts out materialized, with no release token, birth, epoch or lineage set here. Tests
// that need a reservation pass false and add the other fields by hand. Handle and backing id are
// stored as given, with no check that they agree.
ShellSlot slot(std::string handle, std::string backing, bool materialized = true) {
  ShellSlot s;
  s.handle = std::move(handle);
  s.backing_id = std::move(backing);
  s.materialized = materialized;
  return s;
}

// The id and digest have the 32 and 64 lowercase hex shape that prepareDestructiveOperation
// accepts below; the mint test needs just the backing id.
DestructiveOperation op(std::string backing) {
  DestructiveOperation o;
  o.id = std::string(32, 'c');
  o.origin_digest = std::string(64, 'd');
  o.backing_id = std::move(backing);
  return o;
}

const std::string kReq = "0123456789abcdef0123456789abcdef";

// The new generation must lie above the counters and above generations seen in live ids and
// destructive operations, and both counters then move to one past it. With counters at 7 and a
// recorded operation on s0.g12, the mint yields s0.g13 and leaves 14. The handle is chosen
// separately, as the lowest free one, so a gap at s1 is filled with generation 3.
TEST(SessionStateLedger, MintTakesTheLowestHandleAndANewGeneration) {
  struct Case {
    const char* what;
    SessionState state;
    std::vector<std::string> live;
    std::string backing;
    std::uint64_t counters_after;
  };
  SessionState gap;
  gap.shell_slots = {slot("s0", "s0.g1"), slot("s2", "s2.g2")};
  gap.next_shell_durable_id = gap.next_shell_backing_generation = 3;
  SessionState removed;
  removed.next_shell_durable_id = removed.next_shell_backing_generation = 7;
  removed.destructive_operations = {op("s0.g12")};
  SessionState zero;
  zero.next_shell_durable_id = zero.next_shell_backing_generation = 0;
  // In the unparsable row, s4 has no generation and g07 has a leading zero, so neither raises the
  // result above g1. Zero counters still yield generation 1, not 0.
  const Case cases[] = {
      {"empty", SessionState{}, {}, "s0.g1", 2},
      {"gap", gap, {}, "s1.g3", 4},
      {"after a removal", removed, {}, "s0.g13", 14},
      {"live socket", SessionState{}, {"s4.g40"}, "s0.g41", 42},
      {"unparsable live ids", SessionState{}, {"s4", "s4.g07"}, "s0.g1", 2},
      {"zero counters", zero, {}, "s0.g1", 2},
  };
  for (const auto& c : cases) {
    auto r = mintShellSlotAtOpts(c.state, c.live, 1234, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->identity.backing_id, c.backing) << c.what;
    EXPECT_EQ(r->state.next_shell_durable_id, c.counters_after) << c.what;
    EXPECT_EQ(r->state.next_shell_backing_generation, c.counters_after) << c.what;
    // The new slot goes at the end even when its handle fills a gap, so back() finds it in each
    // row.
    const ShellSlot& minted = r->state.shell_slots.back();
    // A mint is just a reservation; it counts as a running shell after markShellSlotMaterialized.
    // The token returned in the identity must equal the stored one, or the caller could not
    // release the reservation.
    EXPECT_FALSE(minted.materialized);
    EXPECT_EQ(minted.reserved_at_ms, 1234);
    EXPECT_FALSE(minted.birth || minted.cwd || minted.create_request_id);
    EXPECT_EQ(minted.release_token, r->identity.release_token);
  }
  // After s1 is taken the next one is s3.
  auto first = mintShellSlotAtOpts(gap, {}, 0, std::nullopt, std::nullopt, std::nullopt);
  // Starts from first->state because minting leaves gap itself unchanged; using gap again would
  // give s1 a second time.
  auto second = mintShellSlotAtOpts(first->state, {}, 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(second->identity.handle, "s3");

  SessionState exhausted;
  // The counter has to end one past the generation handed out, which does not fit here, so the
  // mint fails instead of wrapping to zero and reusing old generations.
  exhausted.next_shell_backing_generation = UINT64_MAX;
  EXPECT_EQ(mintShellSlotAtOpts(exhausted, {}, 0, std::nullopt, std::nullopt, std::nullopt).error(),
            Error::DurableShellIdExhausted);
}

// Thirty-two hex digits carry 128 bits, so among 64 random tokens a repeat is practically
// impossible, and a smaller set would mean the generator repeats itself.
TEST(SessionStateLedger, ReleaseTokensAreRandomLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string t = createReleaseToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Follows s0.g1 along two branches from the same reservation: one releases it, the other
// materializes it, resurrects it and then releases the successor.
TEST(SessionStateLedger, ReleasesDropFreshReservationsAndRollBackSuccessors) {
  SessionState state;
  // The replay record ties kReq to the slot, so that the release below can be seen moving it to
  // the retired ids.
  auto minted = mintShellSlotAtOpts(state, {}, 0, std::nullopt, "e1",
                                    ShellCreateReplayRecord{std::nullopt, kReq, std::string(64, 'a'), "/w",
                                                            shell_birth::OriginVersion::v2});
  ASSERT_TRUE(minted);
  const std::string id = minted->identity.backing_id;
  // Copied now because materializing clears the token from the slot, and the late release attempt
  // further down still has to present it.
  const std::string token = *minted->identity.release_token;
  EXPECT_EQ(releaseUnmaterializedShellSlot(minted->state, id, "wrong", {}).error(),
            Error::ShellSlotReleaseTokenMismatch);
  // A live socket outranks the slot's own flag: the slot is still unmaterialized and the token is
  // right, yet the release is refused because the id is in the live list.
  EXPECT_EQ(releaseUnmaterializedShellSlot(minted->state, id, token, {id}).error(), Error::ShellSlotMaterialized);
  auto released = releaseUnmaterializedShellSlot(minted->state, id, token, {});
  ASSERT_TRUE(released);
  EXPECT_TRUE(released->shell_slots.empty());
  EXPECT_EQ(released->retired_create_request_ids, std::vector<std::string>{kReq});
  // The handle is free again but the generation is not reused, because the release keeps the
  // counters at 2. A stale s0.g1 therefore cannot name the new shell.
  auto again = mintShellSlotAtOpts(*released, {}, 0, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(again->identity.backing_id, "s0.g2");

  // Goes back to minted->state, which the release above did not alter.
  auto up = markShellSlotMaterialized(minted->state, id, "e1");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->shell_slots[0].materialized);
  EXPECT_FALSE(up->shell_slots[0].release_token);
  // Even the original token no longer helps once the slot is materialized, and the error says so
  // rather than reporting a token mismatch.
  EXPECT_EQ(releaseUnmaterializedShellSlot(*up, id, token, {}).error(), Error::ShellSlotMaterialized);

  // A successor falls back to its predecessor.
  auto successor = resurrectShellSlot(*up, id, {}, "p-", "/new", "e2");
  ASSERT_TRUE(successor);
  // Releasing s0.g2 does not empty the list as it did for a fresh reservation. Since the slot was
  // resurrected from s0.g1, it goes back to that backing and is marked materialized.
  auto back = releaseUnmaterializedShellSlot(successor->state, successor->identity.backing_id,
                                             *successor->identity.release_token, {});
  ASSERT_TRUE(back);
  const ShellSlot& restored = back->shell_slots[0];
  EXPECT_EQ(restored.backing_id, id);
  EXPECT_TRUE(restored.materialized);
  // The fields that described the successor must go, or the restored slot would still look like a
  // pending resurrection.
  EXPECT_FALSE(restored.release_token || restored.birth || restored.resurrected_from || restored.pending_cwd);
  EXPECT_EQ(restored.predecessor_epoch.tag, PredecessorEpoch::Tag::unrecorded);

  // Births must be starting to materialize.
  SessionState born;
  // Built by hand so that the test can choose the birth phase directly.
  ShellSlot b = slot("s0", "s0.g1", false);
  b.creation_epoch = "e1";
  b.birth = shell_birth::Record{};
  b.birth->phase = shell_birth::Prepared{};
  born.shell_slots = {b};
  EXPECT_EQ(markShellSlotMaterialized(born, "s0.g1", "e1").error(), Error::ShellBirthNotStarting);
  // Both the epoch and the phase are wrong here, and the epoch error is the one reported, so the
  // epoch is checked first.
  EXPECT_EQ(markShellSlotMaterialized(born, "s0.g1", "e2").error(), Error::ShellMaterializeEpochChanged);
  born.shell_slots[0].birth->phase = shell_birth::Starting{};
  auto started = markShellSlotMaterialized(born, "s0.g1", "e1");
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::holds_alternative<shell_birth::Materialized>(started->shell_slots[0].birth->phase));
  // born is still in the Starting phase, since marking returned a copy. A reservation in that
  // phase cannot be dropped as abandoned.
  EXPECT_EQ(releaseAbandonedCreateReservation(born, "s0.g1").error(), Error::ShellBirthMaterializing);
}

// Resurrection keeps the handle and gives it the next generation, while recording which backing it
// replaced and where the lineage began.
TEST(SessionStateLedger, ResurrectionMovesTheLineageForward) {
  SessionState state;
  // The counter decides the new generation: s2.g5 becomes s2.g9. The stored slot s1.g50 does not
  // raise it, which the non-monotonic case below depends on.
  state.next_shell_durable_id = state.next_shell_backing_generation = 9;
  ShellSlot old = slot("s2", "s2.g5");
  old.creation_epoch = "E";
  old.create_request_id = kReq;
  state.shell_slots = {old, slot("s1", "s1.g50")};
  auto r = resurrectShellSlot(state, "s2.g5", {}, "p-", "/cwd", "NOW");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reused);
  // The successor takes over the old slot's position instead of being appended.
  const ShellSlot& s = r->state.shell_slots[0];
  EXPECT_EQ(s.backing_id, "s2.g9");
  EXPECT_EQ(s.resurrected_from, std::optional<std::string>("s2.g5"));
  // The old slot had no root of its own, so its generation, 5, becomes the root.
  EXPECT_EQ(s.lineage_root_generation, std::optional<std::uint64_t>(5));
  EXPECT_EQ(s.predecessor_epoch, (PredecessorEpoch{PredecessorEpoch::Tag::known, "E"}));
  // The directory stays pending and cwd stays empty while the successor is a mere reservation.
  EXPECT_EQ(s.pending_cwd, std::optional<std::string>("/cwd"));
  EXPECT_FALSE(s.cwd);
  EXPECT_EQ(r->state.next_shell_durable_id, 10u);
  // The old slot's request id is retired, not carried over to the successor.
  EXPECT_EQ(r->state.retired_create_request_ids, std::vector<std::string>{kReq});

  // Asking again for the same dead backing is idempotent while the successor is unmaterialized:
  // same id, same token, no generation used up. The stored /cwd also survives, although this call
  // passes none.
  auto again = resurrectShellSlot(r->state, "s2.g5", {}, std::nullopt, std::nullopt, "NOW");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->identity.backing_id, "s2.g9");
  EXPECT_EQ(again->identity.release_token, r->identity.release_token);
  EXPECT_EQ(again->state, r->state);

  // The counter offers 9, which is not above 50, so the call is refused. With s7.g60 live, the
  // next call can use 61 and succeeds.
  EXPECT_EQ(resurrectShellSlot(state, "s1.g50", {}, std::nullopt, std::nullopt, "NOW").error(),
            Error::NonMonotonicBackingGeneration);
  EXPECT_TRUE(resurrectShellSlot(state, "s1.g50", {"s7.g60"}, std::nullopt, std::nullopt, "NOW"));
  EXPECT_EQ(resurrectShellSlot(state, "s8.g1", {}, std::nullopt, std::nullopt, "NOW").error(),
            Error::ResurrectUnknownBacking);
  // Once s2.g9 is materialized the reservation can no longer be handed out again, so a repeat
  // request for s2.g5 becomes an error.
  auto up = markShellSlotMaterialized(r->state, "s2.g9", std::nullopt);
  EXPECT_EQ(resurrectShellSlot(*up, "s2.g5", {}, std::nullopt, std::nullopt, "NOW").error(),
            Error::ResurrectAlreadyMaterialized);
  // The lineage root survives a chain; a slot without an epoch takes the current one.
  auto chained = resurrectShellSlot(*up, "s2.g9", {}, std::nullopt, std::nullopt, "NOW");
  // s2.g9 is the direct predecessor here, yet the root stays 5 instead of moving to 9.
  EXPECT_EQ(chained->state.shell_slots[0].lineage_root_generation, std::optional<std::uint64_t>(5));
  SessionState bare;
  bare.shell_slots = {slot("s0", "s0.g3")};
  // Needed so that the new generation exceeds 3, because a slot's own id does not raise the
  // counter.
  bare.next_shell_backing_generation = 4;
  auto fresh = resurrectShellSlot(bare, "s0.g3", {}, std::nullopt, std::nullopt, "NOW");
  EXPECT_EQ(fresh->state.shell_slots[0].creation_epoch, std::optional<std::string>("NOW"));
  EXPECT_EQ(fresh->state.shell_slots[0].predecessor_epoch.tag, PredecessorEpoch::Tag::missing);
}

// Among slots with one handle the order of preference is a live backing, then an unmaterialized
// slot that holds a release token, then the higher generation, then the later position. So a live
// s1.g4 beats s1.g6, and the reserved s2.g1 beats a materialized s2.g9.
TEST(SessionStateLedger, CollapseKeepsTheMostAuthoritativeSlot) {
  struct Case {
    const char* what;
    std::vector<ShellSlot> slots;
    std::vector<std::string> live;
    std::vector<std::string> kept;
  };
  ShellSlot held = slot("s2", "s2.g1", false);
  // The token is what makes this unmaterialized slot count as held.
  held.release_token = "t";
  const Case cases[] = {
      {"live wins", {slot("s1", "s1.g4"), slot("s1", "s1.g6")}, {"s1.g4"}, {"s1.g4"}},
      {"held reservation wins", {slot("s2", "s2.g9"), held}, {}, {"s2.g1"}},
      {"higher generation", {slot("s3", "s3.g8"), slot("s3", "s3.g2")}, {}, {"s3.g8"}},
      {"equal: later wins", {slot("s5", "s5.g2"), slot("s5", "s5.g2")}, {}, {"s5.g2"}},
      {"no duplicates", {slot("s1", "s1.g1"), slot("s2", "s2.g2")}, {}, {"s1.g1", "s2.g2"}},
  };
  for (const auto& c : cases) {
    SessionState state;
    state.shell_slots = c.slots;
    auto r = collapseDuplicateHandleSlots(state, c.live);
    std::vector<std::string> kept;
    for (const auto& s : r.state.shell_slots) kept.push_back(s.backing_id);
    EXPECT_EQ(kept, c.kept) << c.what;
    EXPECT_EQ(r.dropped, c.slots.size() - c.kept.size()) << c.what;
  }
  // Minting collapses first.
  SessionState dup;
  dup.shell_slots = {slot("s0", "s0.g1"), slot("s0", "s0.g2")};
  auto minted = mintShellSlotAtOpts(dup, {}, 0, std::nullopt, std::nullopt, std::nullopt);
  // The two s0 entries shrink to one before s1 is appended, giving two slots and not three.
  ASSERT_EQ(minted->state.shell_slots.size(), 2u);
  EXPECT_EQ(minted->state.shell_slots[0].backing_id, "s0.g2");
  EXPECT_EQ(minted->identity.handle, "s1");
}

// An operation is recorded as an intent, passes the effect boundary and is completed once. Its id
// makes retries safe to recognize, as long as the other details match.
TEST(SessionStateLedger, DestructiveOperationRecords) {
  SessionState state;
  ShellSlot s = slot("s1", "s1.g4");
  s.create_request_id = kReq;
  // The same backing is listed twice so that the removal at the end has to drop both entries.
  state.shell_slots = {s, slot("s1", "s1.g4")};
  const std::string id(32, 'e');
  const std::string digest(64, 'f');
  auto kill = DestructiveOperationKind::requested_kill;
  EXPECT_EQ(prepareDestructiveOperation(state, id, digest, "s1.g4", kill),
            Result<DestructiveOperationPhase>(DestructiveOperationPhase::intent));
  // The slot has no lineage root, so the record takes the generation from s1.g4.
  EXPECT_EQ(state.destructive_operations[0].lineage_root_generation, std::optional<std::uint64_t>(4));
  // Moved by hand to imitate progress between two attempts. Preparing again returns the recorded
  // phase, so a retry learns how far the first attempt got, and no second record is added.
  state.destructive_operations[0].phase = DestructiveOperationPhase::effect_boundary;
  EXPECT_EQ(prepareDestructiveOperation(state, id, digest, "s1.g4", kill),
            Result<DestructiveOperationPhase>(DestructiveOperationPhase::effect_boundary));
  EXPECT_EQ(state.destructive_operations.size(), 1u);
  // A known id with a different backing is a conflict, not a retry.
  EXPECT_EQ(prepareDestructiveOperation(state, id, digest, "s2.g1", kill).error(),
            Error::DestructiveOperationOriginConflict);
  // The digest has the right length but uses an uppercase F, which is rejected.
  EXPECT_EQ(prepareDestructiveOperation(state, std::string(32, 'a'), std::string(64, 'F'), "s1.g4", kill).error(),
            Error::InvalidDestructiveOperation);
  // A reference into state, so completions change the same record that prepare wrote.
  auto& ops = state.destructive_operations;
  EXPECT_EQ(completeDestructiveOperation(ops, id, DestructiveOperationKind::journal_death,
                                         DestructiveOperationOutcome::removed).error(),
            Error::InvalidDestructiveOperation);
  EXPECT_TRUE(completeDestructiveOperation(ops, id, kill, DestructiveOperationOutcome::removed));
  // Completing twice is an error even with the same kind and outcome.
  EXPECT_EQ(completeDestructiveOperation(ops, id, kill, DestructiveOperationOutcome::removed).error(),
            Error::InvalidDestructiveOperation);
  EXPECT_EQ(completeDestructiveOperation(ops, std::string(32, '0'), kill, DestructiveOperationOutcome::removed).error(),
            Error::DestructiveOperationNotFound);

  auto removed = removeShellSlotByBackingId(state, "s1.g4");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->shell_slots.empty());
  EXPECT_EQ(removed->retired_create_request_ids, std::vector<std::string>{kReq});
  // Existing duplicates and the added id all collapse into one entry. The next check shows that
  // the stored list is validated even when there is nothing to add.
  EXPECT_EQ(*retireCreateRequestId({kReq, kReq}, kReq), std::vector<std::string>{kReq});
  EXPECT_EQ(retireCreateRequestId({"bad"}, std::nullopt).error(), Error::InvalidShellSlot);
}

// Destroying needs a target that cannot hit the wrong shell. s3 now belongs to g9, so a caller
// expecting g2 is refused, and a raw backing id needs an explicit expectation. A plain handle
// resolves through its slot even when nothing is live.
TEST(SessionStateLedger, DestroyTargets) {
  SessionState state;
  ShellSlot moved = slot("s3", "s3.g9");
  state.shell_slots = {moved, slot("s4", "s4.g2")};
  EXPECT_EQ(resolveShellBackingForDestroy(state, {"s3.g9"}, "s3", "s3.g2").error(),
            Error::LineageRetiredSlotReoccupied);
  EXPECT_EQ(resolveShellBackingForDestroy(state, {}, "s4.g2", std::nullopt).error(),
            Error::RawBackingIdRequiresExpectation);
  EXPECT_EQ(resolveShellBackingForDestroy(state, {}, "s4", std::nullopt), Result<std::string>("s4.g2"));
  EXPECT_EQ(resolveShellBackingForDestroy(state, {}, "s9", std::nullopt).error(), Error::ShellHandleNotFound);
}

// A fake clock: sleeping moves it, nothing else does.
struct FakeClock {
  // Nanoseconds, starting above zero so that the deadline has to be computed relative to the first
  // reading.
  __int128 now = 1000;
  std::vector<std::uint32_t> sleeps;
};

// A probe timeout is retried until the deadline, while another probe error ends the wait at once.
// A refusal, seen earlier or now, changes the outcome when no death is journaled.
TEST(SessionStateLedger, SettleWaitsInBoundedStepsOnAnInjectedClock) {
  struct Case {
    const char* what;
    Result<BackingSocketPresence> probe;
    bool refusal_seen;
    int death_after_passes;  // -1: never
    Result<PostKillSettle> want;
  };
  const Case cases[] = {
      {"timeouts until the deadline", fail(Error::SocketProbeTimeout), false, -1, PostKillSettle::deadline_expired},
      {"refusal seen earlier", BackingSocketPresence::absent, true, -1, PostKillSettle::refused_without_death},
      {"refusing now", BackingSocketPresence::connection_refused, false, -1, PostKillSettle::refused_without_death},
      {"death journaled", BackingSocketPresence::absent, false, 3, PostKillSettle::confirmed_dead},
      {"other probe errors end it", fail(Error::AccessDenied), false, -1, fail(Error::AccessDenied)},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    int passes = 0;
    KillDeathConfirmOps ops;
    ops.probe = [&] { return c.probe; };
    ops.retry_kill = [] { return Result<void>{}; };
    // The counter is compared before it is incremented, so a value of 3 reports the death on the
    // fourth call, and -1 matches no call.
    ops.journal_has_death = [&](__int128) -> name_refusal::Refused<bool> { return c.death_after_passes == passes++; };
    ops.monotonic_now_ns = [&] { return clock.now; };
    ops.sleep_ms = [&](std::uint32_t ms) {
      clock.sleeps.push_back(ms);
      // A 20 ms sleep advances the clock by 19.7 ms, so code that summed its requested sleeps
      // would stop too soon. A sleep of 0 would move the clock backwards.
      clock.now += static_cast<__int128>(ms) * 1000000 - 300000;  // a sleep may wake a bit early
    };
    ops.kill_confirm_settle_ms = 2000;
    EXPECT_EQ(settleForPostKillDeath(ops, c.refusal_seen), c.want) << c.what;
    for (auto ms : clock.sleeps) EXPECT_LE(ms, 20u) << c.what;
    if (c.want == Result<PostKillSettle>(PostKillSettle::deadline_expired)) {
      EXPECT_GE(clock.now, __int128{1000} + __int128{2000} * 1000000) << c.what;
      // At 19.7 ms a step, 2000 ms takes at least 102 sleeps, so this bound follows from the 20 ms
      // cap.
      EXPECT_GT(clock.sleeps.size(), 100u) << c.what;
    }
  }
}

TEST(SessionStateLedger, Dispositions) {
  SessionState state;
  // This counter separates the two socket cases below: s9.g40 lies beyond it and is unowned, while
  // s9.g4 lies under it and counts as released.
  state.next_shell_backing_generation = 12;
  ShellSlot successor = slot("s2", "s2.g3", false);
  successor.resurrected_from = "s2.g1";
  state.shell_slots = {slot("s3", "s3.g7"), successor};
  // Dereferences the result directly, so it suits just those names that classify without an error.
  auto d = [&](std::vector<std::string> live, std::string name) {
    return classifyShellDisposition(state, live, name, std::nullopt)->disposition;
  };
  EXPECT_EQ(d({"s3.g7"}, "s3"), ShellDisposition::live);
  EXPECT_EQ(d({}, "s3"), ShellDisposition::cold);
  // s2 is not live, but its unmaterialized slot names a predecessor, which makes it a reserved
  // successor instead of cold.
  EXPECT_EQ(d({}, "s2"), ShellDisposition::reserved_successor);
  EXPECT_EQ(dispositionForBacking(state, {"s9.g40"}, "s9.g40").disposition, ShellDisposition::unowned_socket);
  EXPECT_EQ(dispositionForBacking(state, {"s9.g4"}, "s9.g4").disposition, ShellDisposition::released);
  // A plain name outside the handle pattern is treated as legacy and carries its refusal as text;
  // a name with a slash does not qualify.
  auto legacy = classifyShellDisposition(state, {}, "build", std::nullopt);
  EXPECT_EQ(legacy->disposition, ShellDisposition::legacy_unmanaged);
  EXPECT_EQ(legacy->legacy_refusal, std::optional<std::string_view>("ShellHandleNotFound"));
  EXPECT_NE(classifyShellDisposition(state, {}, "team/build", std::nullopt)->disposition,
            ShellDisposition::legacy_unmanaged);
  EXPECT_EQ(dispositionName(ShellDisposition::unowned_socket), "unowned_socket");
}

}  // namespace
}  // namespace kel::session_state
