// The liveness and destroy roads driven from the process that claims the
// home's state, against small session hosts on real sockets.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/daemon_state.h"
#include "state/epoch.h"
#include "state/session_liveness.h"
#include "support/fake_session_host.h"
#include "support/no_kill_receipts.h"
#include "support/temp_home.h"

namespace kel::session_liveness {
namespace slot_ledger_test {

using session_state::SessionState;
using session_state::ShellSlot;
using test::FakeSessionHost;
using test::readFile;
using test::TempHome;
using test::writeFile;

// The kernel's boot id is a 36-character UUID, 32 hex digits and 4 hyphens, followed by a newline
// that the substr drops.
std::string bootId() { return readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }

// A temporary home whose state this process has claimed. The destructor's body runs before the
// members are destroyed, so the store is released while the home directory still exists.
struct ClaimedHome {
  TempHome home;
  std::string stamp = bootId() + "~" + std::string(32, 'a');
  daemon_state::Store* store = nullptr;

  // The epoch stamp and the state document are written before the claim, so the store starts from
  // a home that already has both.
  explicit ClaimedHome(std::vector<ShellSlot> slots) {
    ::mkdir(dod().c_str(), 0700);
    writeFile(dod() + "/epoch", stamp);
    SessionState state;
    state.shell_slots = std::move(slots);
    writeFile(home.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
    auto claimed = daemon_state::claim(home.path());
    EXPECT_TRUE(claimed) << errorName(claimed.error());
    store = claimed ? *claimed : nullptr;
  }
  ~ClaimedHome() { daemon_state::release(store); }
  std::string dod() const { return home.path() + "/dod"; }
  std::string sock(const std::string& id) const { return dod() + "/" + id; }
  // The slot carries the home's own stamp, so it counts as created in the current epoch. Tests
  // about older slots overwrite that field.
  ShellSlot slot(const std::string& id) const {
    ShellSlot s;
    s.backing_id = id;
    s.handle = id.substr(0, id.find('.'));
    s.creation_epoch = stamp;
    s.materialized = true;
    return s;
  }
  std::vector<ShellSlot> slots() const { return *store->snapshotShellSlots(); }
};

TEST(SlotLedgerLiveness, RefusedSocketBecomesAGoneProofInTheOwner) {
  // Starts empty because slot() needs the stamp of an already built home. The slots are then
  // committed in a transaction, whose block ends before the walk begins.
  ClaimedHome h({});
  {
    auto txn = daemon_state::begin(h.home.path());
    ASSERT_TRUE(txn);
    SessionState state = txn->read();
    state.shell_slots = {h.slot("s1.g1")};
    ASSERT_TRUE(txn->commit(state));
  }
  // The socket exists but refuses connections. The descriptor stays open until the end of the
  // test, so the file is there for both the walk and the later classification.
  int refusing = FakeSessionHost::boundOnly(h.sock("s1.g1"));
  auto walk = walkSockets(h.home.path(), kProbeConfig);
  ASSERT_TRUE(walk) << errorName(walk.error());
  EXPECT_EQ(walk->sessions[0].error_name, std::optional<std::string_view>("ConnectionRefused"));
  auto slots = h.slots();
  // The proof is a pair, the epoch it was made in and the backing it is about. The walk must
  // record it in the owner's memory and also on disk, which is read separately below.
  EXPECT_EQ(slots[0].gone_proven_epoch, std::optional<std::string>(h.stamp));
  EXPECT_EQ(slots[0].gone_proven_backing, std::optional<std::string>("s1.g1"));
  auto disk = session_state::readDaemonState(h.home.path());
  EXPECT_EQ(disk->shell_slots[0].gone_proven_backing, std::optional<std::string>("s1.g1"));
  // Now settled: classification needs no recheck.
  EXPECT_EQ(classifyExactBacking(h.home.path(), "s1.g1", kProbeConfig),
            Result<session_state::BackingGoneClass>(session_state::BackingGoneClass::persisted_proof));
  ::close(refusing);
}

TEST(SlotLedgerDestroy, HostIgnoringKillIsNotConfirmedAndKeepsTheSlot) {
  ClaimedHome h({});
  {
    auto txn = daemon_state::begin(h.home.path());
    SessionState state = txn->read();
    state.shell_slots = {h.slot("s2.g3")};
    ASSERT_TRUE(txn->commit(state));
  }
  ipc::Info info;
  info.pid = 4242;
  // This host takes the Kill messages yet never counts as dead, which drives the destroy into its
  // unconfirmed ending.
  FakeSessionHost stubborn(h.sock("s2.g3"), {info, false});
  const std::string id(32, '7');
  const std::string origin(64, '8');
  auto ticket = prepareDestructionIntent(h.home.path(), id, origin, session_state::DestructiveOperationKind::requested_kill,
                                         "s2.g3");
  ASSERT_TRUE(ticket) << errorName(ticket.error());
  EXPECT_FALSE(ticket->completed);
  // The same operation id and origin with another backing must be refused. An id is bound to its
  // first target and cannot be reused to remove something else.
  EXPECT_EQ(prepareDestructionIntent(h.home.path(), id, origin, session_state::DestructiveOperationKind::requested_kill,
                                     "s9.g1")
                .error(),
            Error::DestructiveOperationOriginConflict);
  OperationContext op{id, nullptr, session_state::DestructiveOperationKind::requested_kill, ticket->resumed_phase,
                      session_state::GoneAuthority::inferred};
  EXPECT_EQ(destroyBacking(h.home.path(), "s2.g3", kProbeConfig, op, test::noKillReceipts()).error(),
            Error::KillNotConfirmed);
  // Without a confirmed death the slot must stay, or a living shell would lose its record.
  ASSERT_EQ(h.slots().size(), 1u);
  // Reads the host's received tags afresh on each call, so the count can be compared before and
  // after the retry.
  auto kills = [&] {
    auto tags = stubborn.tags();
    return std::count(tags.begin(), tags.end(), ipc::Tag::Kill);
  };
  EXPECT_EQ(kills(), 2);
  auto disk = session_state::readDaemonState(h.home.path());
  ASSERT_EQ(disk->destructive_operations.size(), 1u);
  // The phase on disk shows that the kill may already have taken effect. A later attempt relies on
  // this to know it must not start over.
  EXPECT_EQ(disk->destructive_operations[0].phase, session_state::DestructiveOperationPhase::effect_boundary);
  // A retry resumes past the effect boundary and never kills again.
  op.resumed_phase = session_state::DestructiveOperationPhase::effect_boundary;
  EXPECT_EQ(destroyBacking(h.home.path(), "s2.g3", kProbeConfig, op, test::noKillReceipts()).error(),
            Error::DestructiveOperationRecoveryPending);
  EXPECT_EQ(kills(), 2);
}

TEST(SlotLedgerDestroy, RemovalsNeedTheirProof) {
  ClaimedHome h({});
  ShellSlot earlier = h.slot("s1.g1");
  // A slot from another epoch can be removed without a gone proof. The same call on s5.g1, from
  // the current epoch and unproven, ends in KillNoGoneProof.
  earlier.creation_epoch = "0ther-boot~" + std::string(32, 'b');
  ShellSlot reserved = h.slot("s2.g1");
  reserved.materialized = false;
  ShellSlot proven = h.slot("s3.g1");
  // Both halves match, the current stamp and this very backing, which is what
  // removeUsingCurrentProof accepts.
  proven.gone_proven_epoch = h.stamp;
  proven.gone_proven_backing = "s3.g1";
  ShellSlot successor = h.slot("s4.g2");
  // s4.g1 has no slot of its own. This link is the only thing in the state that still names it.
  successor.resurrected_from = "s4.g1";
  {
    auto txn = daemon_state::begin(h.home.path());
    SessionState state = txn->read();
    state.shell_slots = {earlier, reserved, proven, h.slot("s5.g1"), successor};
    ASSERT_TRUE(txn->commit(state));
  }
  EXPECT_EQ(removeEpochBoundBacking(h.home.path(), "s2.g1", nullptr).error(), Error::KillUnmaterializedReservation);
  EXPECT_EQ(removeEpochBoundBacking(h.home.path(), "s5.g1", nullptr).error(), Error::KillNoGoneProof);
  EXPECT_EQ(removeUsingCurrentProof(h.home.path(), "s5.g1", nullptr).error(), Error::NoGoneProof);
  EXPECT_TRUE(removeEpochBoundBacking(h.home.path(), "s1.g1", nullptr));
  EXPECT_TRUE(removeUsingCurrentProof(h.home.path(), "s3.g1", nullptr));
  EXPECT_TRUE(removeProvenBacking(h.home.path(), "s9.g9", nullptr));  // nothing to do, nothing written
  std::vector<std::string> left;
  for (const auto& s : h.slots()) left.push_back(s.backing_id);
  EXPECT_EQ(left, (std::vector<std::string>{"s2.g1", "s5.g1", "s4.g2"}));

  // A journaled death of a backing whose successor lives on completes as unresolvable.
  EXPECT_TRUE(removeJournaledDeath(h.home.path(), "s4.g1", 17));
  // The identity is derived from the number and the backing id alone, so repeating the call gives
  // the same operation id, finds the existing record and adds no second one.
  auto [id, origin] = journalDeathOperationIdentity(17, "s4.g1");
  auto disk = session_state::readDaemonState(h.home.path());
  auto op = session_state::findDestructiveOperation(disk->destructive_operations, id);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->outcome, std::optional(session_state::DestructiveOperationOutcome::unresolvable));
  EXPECT_EQ(op->origin_digest, origin);
  EXPECT_TRUE(removeJournaledDeath(h.home.path(), "s4.g1", 17));  // folded once
  EXPECT_EQ(session_state::readDaemonState(h.home.path())->destructive_operations.size(), 1u);
}

TEST(SlotLedgerSweep, ReleasesOnlyProvablyAbandonedReservations) {
  ClaimedHome h({});
  // The sweep is given this fixed time, so the ages below are exact and do not depend on the
  // clock.
  const std::int64_t now = 10'000'000;
  auto reservation = [&](std::string id, std::int64_t age) {
    ShellSlot s = h.slot(id);
    s.materialized = false;
    s.release_token = "t";
    s.reserved_at_ms = now - age;
    return s;
  };
  // Reserved at 1,000,000, so its age is 9,000,000 ms, yet it stays because it succeeds s5.g1.
  ShellSlot successor = reservation("s5.g2", 9'000'000);
  successor.resurrected_from = "s5.g1";
  // Its age is zero, but it was reserved in another epoch, so the sweep drops it at once.
  ShellSlot prior = reservation("s6.g1", 0);
  prior.creation_epoch = "0ther-boot~x";
  {
    auto txn = daemon_state::begin(h.home.path());
    SessionState state = txn->read();
    // The age limit is exclusive: s1.g1 sits exactly on it and stays, while s2.g1 is one
    // millisecond past it and goes. s3.g1 is older still, but a socket exists under its name, so
    // it is kept.
    state.shell_slots = {reservation("s1.g1", kReservationAgeMs), reservation("s2.g1", kReservationAgeMs + 1),
                         reservation("s3.g1", kReservationAgeMs + 5), reservation("s4.g1", 0), successor, prior};
    ASSERT_TRUE(txn->commit(state));
  }
  int refusing = FakeSessionHost::boundOnly(h.sock("s3.g1"));
  FakeSessionHost answering(h.sock("s4.g1"), {ipc::Info{}, false});
  ASSERT_TRUE(sweepUnmaterializedReservations(h.home.path(), kProbeConfig, ReservationSweep::tick, now));
  std::vector<std::string> left;
  for (const auto& s : h.slots()) left.push_back(s.backing_id);
  EXPECT_EQ(left, (std::vector<std::string>{"s1.g1", "s3.g1", "s4.g1", "s5.g2"}));
  EXPECT_TRUE(answering.tags().empty());  // a fresh reservation is not probed on a tick

  // The start-up sweep does probe the fresh reservation. The host at s4.g1 answers, so its slot
  // becomes materialized instead of being released.
  ASSERT_TRUE(sweepUnmaterializedReservations(h.home.path(), kProbeConfig, ReservationSweep::daemon_start, now));
  for (const auto& s : h.slots()) {
    if (s.backing_id == "s4.g1") {
      EXPECT_TRUE(s.materialized);
    }
  }
  ::close(refusing);
}

}  // namespace
}  // namespace kel::session_liveness
