// One surface's owner (what readers see, what is durable, what is held
// back), the checkpoint batch scheduler and the checkpoint directory's jobs,
// without the broker's threads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "base/private_file.h"
#include "base/strict_json.h"
#include "program/program_status_batch.h"
#include "program/program_status_store.h"
#include "support/temp_home.h"

namespace kel::program_status_store {
namespace program_status_store_test {

using program_status::Snapshot;
using program_status::State;
const std::string kInstance(32, 'b');
const std::string kBroker(32, 'c');

// The record's second time is since + seq, so snap(2, ...) holds 1000 and 1002. Equal arguments
// give equal snapshots, which the identical-repeat check relies on, and a new sequence always
// changes the content.
Snapshot snap(std::uint64_t seq, State state, std::string title = "t", std::int64_t since = 1000) {
  Snapshot s;
  s.seq = seq;
  s.instance = kInstance;
  s.records.push_back(program_status::Record{since, since + static_cast<std::int64_t>(seq), "build", {}, title, {},
                                             {state, {}, {}}});
  return s;
}

// Starts at sequence 1 in state working, so a test's first update is sequence 2. Held by pointer
// because the scheduler is given raw Owner addresses, which must not move.
std::unique_ptr<Owner> owner(const std::string& key = "s1.g1", std::uint64_t generation = 1) {
  return std::make_unique<Owner>(Identity{generation, kBroker, key}, snap(1, State::working));
}

// Runs one checkpoint attempt of `o` to its commit.
void commit(Owner& o) {
  // The token from prepare() ties the three steps together. "tmp" is just a name, no file is made.
  // A failed ASSERT here leaves only this helper, not the calling test.
  const Preparation p = o.prepare();
  ASSERT_TRUE(o.prepared(Prepared{p.token, "tmp"}));
  o.committed(p.token);
}

TEST(ProgramStatusOwner, CosmeticChangesShowAtOnceAndStateChangesOnceDurable) {
  auto o = owner();
  const std::int64_t now = 10'000;
  // A title change: applied at once, written 30 s later.
  auto m = o->receive(snap(2, State::working, "new title"), now);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, ReceiptStatus::applied);
  EXPECT_EQ(o->applied().seq, 2u);
  EXPECT_EQ(o->dirtyDueMs(), now + 30'000);
  EXPECT_FALSE(o->due(now + 29'999));
  EXPECT_TRUE(o->due(now + 30'000));
  // A state change: staged until it commits, due at once.
  m = o->receive(snap(3, State::blocked), now + 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, ReceiptStatus::staged);
  EXPECT_EQ(m->staged_seq, 3u);
  EXPECT_EQ(o->applied().seq, 2u);
  // The staged state change pulls the due time forward from 40,000, set by the title change, to
  // 10,001.
  EXPECT_EQ(o->dirtyDueMs(), now + 1);
  // Same sequence, other content: refused; an identical repeat changes nothing.
  EXPECT_EQ(o->receive(snap(3, State::done), now).error(), Error::ProgramSequenceConflict);
  // The revision is taken before the repeat, to show that accepting the same snapshot again leaves
  // it alone.
  const std::uint64_t revision = o->revision();
  EXPECT_TRUE(o->receive(snap(3, State::blocked), now));
  EXPECT_EQ(o->revision(), revision);
  EXPECT_EQ(o->receive(snap(1, State::idle), now).error(), Error::ProgramSequenceConflict);  // the durable one
  Snapshot other = snap(4, State::blocked);
  other.instance = std::string(32, 'e');
  EXPECT_EQ(o->receive(other, now).error(), Error::ProgramInstanceMismatch);
  commit(*o);
  EXPECT_EQ(o->durable().seq, 3u);
  EXPECT_EQ(o->applied().seq, 3u);
  EXPECT_FALSE(o->dirty());
  // The mark is asked for by instance and sequence; the same sequence under another instance must
  // not be reported as committed.
  EXPECT_EQ(o->mark(kInstance, 3).status, ReceiptStatus::committed);
  EXPECT_EQ(o->mark(std::string(32, 'e'), 3).status, ReceiptStatus::instance_mismatch);
}

TEST(ProgramStatusOwner, UpdatesDuringARenameAreHeldBackAndKeepTheirArrivalTime) {
  auto o = owner();
  ASSERT_TRUE(o->receive(snap(2, State::blocked), 0));
  const Preparation p = o->prepare();
  // Accepting the prepared file moves the gate to publishing. From here the rename may already
  // have happened, so a new snapshot must not replace the one being written.
  ASSERT_TRUE(o->prepared(Prepared{p.token, "tmp"}));
  EXPECT_EQ(o->gate(), GateKind::publishing);
  auto m = o->receive(snap(3, State::done), 5'000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, ReceiptStatus::staged);
  // Sequence 3 sits in received() while latest() stays at 2, the snapshot the attempt is writing.
  ASSERT_TRUE(o->received());
  EXPECT_EQ(o->latest().seq, 2u);
  // The directory sync fails: still held back until a sync confirms it.
  o->durabilityUnknown(p.token);
  EXPECT_EQ(o->gate(), GateKind::durability_unknown);
  EXPECT_FALSE(o->failed(p.token, 6'000));  // a failure does not undo a rename
  EXPECT_EQ(o->gate(), GateKind::durability_unknown);
  // The same token still commits after the unknown result. That makes 2 durable, promotes the
  // held-back 3 to latest and opens the gate.
  o->committed(p.token);
  EXPECT_EQ(o->durable().seq, 2u);
  EXPECT_EQ(o->latest().seq, 3u);
  EXPECT_FALSE(o->received());
  EXPECT_LE(o->dirtyDueMs(), 5'000);  // due no later than when it arrived
  EXPECT_EQ(o->gate(), GateKind::open);
}

TEST(ProgramStatusOwner, AnOvertakenPreparationIsDiscardedAndTheNextIsProtected) {
  auto o = owner();
  ASSERT_TRUE(o->receive(snap(2, State::blocked), 0));
  const Preparation p = o->prepare();
  ASSERT_TRUE(o->receive(snap(3, State::done), 1));  // unprotected: accepted, the claim abandoned
  EXPECT_EQ(o->phase(), PhaseKind::idle);
  EXPECT_FALSE(o->prepared(Prepared{p.token, "tmp"}));
  // Abandoning the claim frees the owner but not the writer, which may still be working on the old
  // attempt. No new one becomes due until discarded() reports that it is finished.
  EXPECT_TRUE(o->writerToken());
  EXPECT_FALSE(o->due(10));  // the writer still holds the old attempt
  o->discarded(p.token);
  EXPECT_FALSE(o->writerToken());
  EXPECT_TRUE(o->due(10));
  // Having been overtaken once, the owner guards the next preparation: sequence 4 is held back
  // rather than cancelling q, so q's token is still accepted below.
  const Preparation q = o->prepare();
  EXPECT_EQ(o->gate(), GateKind::protected_prepare);
  ASSERT_TRUE(o->receive(snap(4, State::error), 2));  // held back now
  EXPECT_TRUE(o->received());
  EXPECT_TRUE(o->prepared(Prepared{q.token, "tmp"}));
}

TEST(ProgramStatusOwner, FailedCheckpointsBackOffTo30sAndStartOneStreak) {
  auto o = owner();
  ASSERT_TRUE(o->receive(snap(2, State::blocked), 0));
  std::vector<std::int64_t> delays;
  std::int64_t now = 0;
  std::vector<bool> first;
  // Nine failures in a row, each at the moment the previous retry falls due. The delay doubles
  // from 250 ms; the eighth would be 32,000 and is cut to 30,000. Only the first failure returns
  // true.
  for (int i = 0; i < 9; ++i) {
    const Preparation p = o->prepare();
    first.push_back(o->failed(p.token, now));
    delays.push_back(o->retryMs() - now);
    now = o->retryMs();
    EXPECT_TRUE(o->due(now));
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(first, (std::vector<bool>{true, false, false, false, false, false, false, false, false}));
  // A successful commit ends the streak, so the next failure counts as a first one again.
  commit(*o);
  ASSERT_TRUE(o->receive(snap(3, State::done), now));
  const Preparation p = o->prepare();
  EXPECT_TRUE(o->failed(p.token, now));  // a new streak, from 250 ms again
  EXPECT_EQ(o->retryMs() - now, 250);
}

TEST(ProgramStatusOwner, RetirementWaitsForARenameInFlight) {
  auto o = owner();
  ASSERT_TRUE(o->receive(snap(2, State::blocked), 0));
  const Preparation p = o->prepare();
  ASSERT_TRUE(o->prepared(Prepared{p.token, "tmp"}));
  // Retiring refuses new snapshots at once but leaves the gate at publishing. The late commit then
  // returns false, yet still opens the gate and clears the writer's token.
  o->retire();
  EXPECT_EQ(o->gate(), GateKind::publishing);
  EXPECT_EQ(o->receive(snap(3, State::done), 0).error(), Error::ProgramBackingRetired);
  EXPECT_EQ(o->mark(kInstance, 2).status, ReceiptStatus::retired);
  EXPECT_FALSE(o->committed(p.token));
  EXPECT_EQ(o->gate(), GateKind::open);
  EXPECT_FALSE(o->writerToken());
}

using program_status_batch::Operation;
using program_status_batch::Scheduler;

TEST(ProgramStatusBatch, BatchesTakeDueOwnersInTicketOrderAndThrottleChattyOnes) {
  Scheduler s;
  std::vector<std::unique_ptr<Owner>> owners;
  // Fills the scheduler to its limit of 256 with keys s1.g1 to s256.g1, so the next new key is
  // refused for capacity.
  for (int i = 0; i < 256; ++i) {
    owners.push_back(owner("s" + std::to_string(i + 1) + ".g1", static_cast<std::uint64_t>(i + 1)));
    ASSERT_TRUE(s.attach(owners.back().get()));
  }
  auto extra = owner("s999.g1", 999);
  EXPECT_EQ(s.attach(extra.get()).error(), Error::ProgramOwnerCapacity);
  // A key already attached is reported as busy even with the scheduler full and a different
  // generation in the identity.
  auto twin = owner("s1.g1", 1000);
  EXPECT_EQ(s.attach(twin.get()).error(), Error::ProgramBackingBusy);

  Owner& a = *owners[0];
  Owner& b = *owners[1];
  ASSERT_TRUE(b.receive(snap(2, State::blocked), 0));
  // The scheduler is told of each change through refresh(). Refreshing b before a gives b the
  // earlier place, although a was attached first and both are due at 0.
  s.refresh(&b);
  ASSERT_TRUE(a.receive(snap(2, State::blocked), 0));
  s.refresh(&a);
  EXPECT_EQ(s.nextDue(0), 0);
  ASSERT_TRUE(s.begin(0));
  auto first = s.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->owner, &b);  // queued first
  EXPECT_EQ(s.nextDue(0), 0);   // the batch is open
  commit(b);
  // finish() returns false for an ordinary write, as the owner stays attached; the removal at the
  // end of this test returns true.
  EXPECT_FALSE(s.finish(*first, 0, true));
  auto second = s.take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->owner, &a);
  commit(a);
  s.finish(*second, 0, true);
  EXPECT_FALSE(s.take());
  EXPECT_FALSE(s.nextDue(0));  // nothing dirty

  // An owner that keeps committing while still dirty sits out every second
  // batch once it has committed four times in a row.
  std::vector<bool> took;
  std::int64_t now = 0;
  std::uint64_t seq = 2;
  // Odd sequences are done and even ones blocked, so each new snapshot is a state change and is
  // due without the 30 s wait of a cosmetic one.
  auto next = [&] {
    ++seq;
    return snap(seq, seq % 2 ? State::done : State::blocked);
  };
  ASSERT_TRUE(a.receive(next(), now));
  s.refresh(&a);
  for (int round = 0; round < 8; ++round) {
    now += 250;
    ASSERT_TRUE(s.begin(now)) << round;
    auto m = s.take();
    took.push_back(m.has_value());
    // A round that is sat out takes no member, so there is nothing to finish. The owner stays
    // dirty and is taken in the next round.
    if (!m) continue;
    const Preparation p = a.prepare();
    ASSERT_TRUE(a.prepared(Prepared{p.token, "tmp"}));
    // Arriving while the rename is in flight, this snapshot survives the commit and leaves the
    // owner dirty again, which is what makes it count as chatty. Rounds 0 to 3 commit, 4 is
    // skipped, 5 commits, 6 is skipped, 7 commits.
    ASSERT_TRUE(a.receive(next(), now));  // held back
    a.committed(p.token);
    s.finish(*m, now, true);
    EXPECT_FALSE(s.take());
  }
  EXPECT_EQ(took, (std::vector<bool>{true, true, true, true, false, true, false, true}));
  EXPECT_TRUE(a.throttled());
  EXPECT_FALSE(s.begin(now + 249));  // at most one batch per 250 ms

  // A retired owner is removed, then released.
  b.retire();
  s.refresh(&b);
  now += 1000;
  ASSERT_TRUE(s.begin(now));
  std::optional<program_status_batch::Member> removal;
  // Owner a is still dirty and may share this batch with b, so the loop drains it all and keeps
  // b's member aside.
  while (auto m = s.take()) {
    if (m->owner == &b) removal = m;
    else s.finish(*m, now, true);
  }
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->operation, Operation::remove);
  EXPECT_TRUE(s.finish(*removal, now, true));
  // The removal also freed a place: the scheduler was full, yet this owner fits.
  auto successor = owner("s2.g1", 2000);  // the released key takes a new owner
  EXPECT_TRUE(s.attach(successor.get()));
}

TEST(ProgramStatusDisk, PreparesPublishesAndDiscardsThroughTemporaryFiles) {
  test::TempHome home;
  auto disk = Disk::init(home.path(), kBroker, session_state::defaultWriteOps());
  ASSERT_TRUE(disk) << errorName(disk.error());
  auto o = owner();
  ASSERT_TRUE(o->receive(snap(2, State::blocked), 0));
  // The owner serves only to make a valid token and snapshot; the disk calls below are made
  // directly and their results are not passed back to it.
  const Preparation p = o->prepare();
  auto tmp = disk->prepare(p.token, p.snapshot);
  ASSERT_TRUE(tmp) << errorName(tmp.error());
  EXPECT_TRUE(private_file::isTemporaryName(*tmp)) << *tmp;
  const std::string dir = home.path() + "/attention-program/";
  struct stat st {};
  ASSERT_EQ(::stat((dir + *tmp).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so the file must
  // be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // publish() sets consumed in the caller's permit, which is why the second publish with the same
  // permit fails.
  Permit permit{p.token, false};
  ASSERT_TRUE(disk->publish(Prepared{p.token, *tmp}, permit));
  EXPECT_TRUE(permit.consumed);
  EXPECT_EQ(::access((dir + *tmp).c_str(), F_OK), -1);
  auto text = test::readFile(dir + filename("s1.g1"));
  auto tree = strict_json::parseTree(text);
  ASSERT_TRUE(tree);
  // Decoding is given the expected key, and the result must equal the snapshot that was prepared,
  // a full round trip through the file.
  auto back = decodeFileValue(tree->root(), std::string_view("s1.g1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->program, p.snapshot);
  // The permit renames once.
  EXPECT_FALSE(disk->publish(Prepared{p.token, *tmp}, permit));
  // Another broker's token is refused; a discarded file is gone.
  Token foreign = p.token;
  foreign.identity.broker_instance = std::string(32, 'd');
  EXPECT_EQ(disk->prepare(foreign, p.snapshot).error(), Error::ProgramBrokerMismatch);
  auto again = disk->prepare(p.token, p.snapshot);
  ASSERT_TRUE(again);
  disk->discard(Prepared{p.token, *again});
  EXPECT_EQ(::access((dir + *again).c_str(), F_OK), -1);
  // A document over 65,536 bytes is never written.
  Snapshot big = p.snapshot;
  // The titles alone come to 64 x 1,100 = 70,400 bytes, over the limit before any other field is
  // counted.
  for (int i = 0; i < 64; ++i)
    big.records.push_back(program_status::Record{1, 1, "r" + std::to_string(i), {}, std::string(1100, 'x'), {}, {}});
  EXPECT_EQ(disk->prepare(p.token, big).error(), Error::ProgramStoreTooLarge);
  // Only the published document may remain: the discarded file and the two refused prepares must
  // leave nothing behind. Counted before the removal below.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
  ASSERT_TRUE(disk->remove("s1.g1"));
  ASSERT_TRUE(disk->remove("s1.g1"));  // already gone is fine
}

}  // namespace
}  // namespace kel::program_status_store
