/*
 * Exercises the store that owns a home's daemon state, against real files in temporary homes. A
 * claim loads the home's document and registers a store for this process. Transactions found by
 * the home's path then read a copy of the state, change it and commit it. Results are checked
 * through the transaction, the shared committed state, the store's snapshots and the file on disk,
 * which have to agree. Files that stand for an earlier run are written before the claim, and
 * observers that capture locals are removed before the test ends.
 */
#include "daemon/daemon_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "daemon/rpc_server.h"
#include "state/epoch.h"
#include "state/session_liveness.h"
#include "state/watch.h"
#include "support/temp_home.h"

namespace kel::daemon_state {
namespace daemon_state_test {

using session_state::DestructiveOperation;
using session_state::DestructiveOperationPhase;
using session_state::SessionState;
using session_state::ShellSlot;
using test::readFile;
using test::TempHome;
using test::writeFile;

// Varies just what the tests tell apart; the epoch is a fixed text. Passing false for materialized
// makes a slot that is reserved but that programTarget does not resolve.
ShellSlot slot(std::string handle, std::string backing, bool materialized = true) {
  ShellSlot s;
  s.handle = std::move(handle);
  s.backing_id = std::move(backing);
  s.creation_epoch = "boot~i";
  s.materialized = materialized;
  return s;
}

// Zero-padded to 32 hex digits, with one byte more for the terminator, so distinct numbers give
// distinct ids of equal length: 9999 ends in 270f and cannot collide with the ids counted up from
// 0.
std::string hex32(std::uint64_t n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032llx", static_cast<unsigned long long>(n));
  return buf;
}

// Claims the home's store for the test's life.
struct Claimed {
  // A constructor cannot use ASSERT, so a failed claim is recorded and leaves the store null;
  // tests that dereference it rely on the claim having worked.
  explicit Claimed(const std::string& home) {
    auto r = claim(home);
    EXPECT_TRUE(r) << errorName(r.error());
    store = r ? *r : nullptr;
  }
  // Each test declares this after its TempHome, so the store is released before the home object is
  // destroyed.
  ~Claimed() { release(store); }
  Store* store = nullptr;
};

TEST(DaemonState, ClaimIsExclusivePerHomeProcessAndRegistry) {
  TempHome home;
  {
    // The inner scope releases this claim before the lock is taken by hand below; otherwise the
    // next refusal would be AlreadyClaimed instead of Busy.
    Claimed first(home.path());
    EXPECT_EQ(claim(home.path()).error(), Error::DaemonStateAlreadyClaimed);
    // The client registry is fenced with an empty document.
    EXPECT_EQ(readFile(home.file("libkel-sessions.json")), R"({"version":5,"sessions":[]})");
  }
  // Another holder of the lock file (another process's open file) makes it busy.
  int fd = ::open(home.file("keld-state.json.lock").c_str(), O_RDWR);
  // Opened without O_CREAT, so this also shows that the lock file is still there after the
  // release.
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so this second open conflicts with a claim
  // even inside the same process. Closing the descriptor drops it again.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(claim(home.path()).error(), Error::DaemonStateBusy);
  ::close(fd);

  std::vector<std::unique_ptr<TempHome>> homes;
  std::vector<Store*> stores;
  // Every place has to be free here: had the two refused claims above kept one, this loop would
  // fail before reaching kRegistrySize.
  for (std::size_t i = 0; i < kRegistrySize; ++i) {
    homes.push_back(std::make_unique<TempHome>());
    auto r = claim(homes.back()->path());
    ASSERT_TRUE(r) << i;
    stores.push_back(*r);
  }
  // This home is unclaimed and its lock is free by now, so the full registry is the one reason
  // left to refuse it.
  EXPECT_EQ(claim(home.path()).error(), Error::DaemonStateRegistryFull);
  for (Store* s : stores) release(s);
  Claimed again(home.path());
  EXPECT_NE(again.store, nullptr);
}

TEST(DaemonState, ClaimSettlesPendingBirthsAndRefusesNonJson) {
  TempHome home;
  writeFile(home.file("keld-state.json"), "{not json");
  // The refusal must leave the unreadable bytes as they were and hold no claim, since the same
  // home is claimed again below once its file is replaced.
  EXPECT_EQ(claim(home.path()).error(), Error::InvalidRosterJson);
  EXPECT_EQ(readFile(home.file("keld-state.json")), "{not json");

  SessionState state;
  ShellSlot pending = slot("s0", "s0.g1", false);
  // A default record on a slot that is not materialized is a birth still under way when the file
  // was last written.
  pending.birth = shell_birth::Record{};
  state.shell_slots.push_back(pending);
  auto bytes = session_state::serializeDaemonDoc(state);
  ASSERT_TRUE(bytes) << errorName(bytes.error());
  writeFile(home.file("keld-state.json"), *bytes);
  Claimed claimed(home.path());
  // Read from the file and not from the store, to show that the claim itself wrote the settled
  // birth back: prepared, with its setup unavailable because the broker restarted.
  auto disk = session_state::readDaemonState(home.path());
  ASSERT_TRUE(disk);
  ASSERT_TRUE(disk->shell_slots[0].birth);
  auto* prepared = std::get_if<shell_birth::Prepared>(&disk->shell_slots[0].birth->phase);
  ASSERT_NE(prepared, nullptr);
  auto* why = std::get_if<shell_birth::Unavailable>(&prepared->setup);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->reason, shell_birth_protocol::Reason::broker_restarted);
}

TEST(DaemonState, TransactionsOnlyForTheOwningProcess) {
  TempHome home;
  EXPECT_EQ(daemon_state::begin(home.path()).error(), Error::DaemonStateNotClaimed);
  EXPECT_EQ(committedState(home.path()).error(), Error::DaemonStateNotClaimed);
  EXPECT_TRUE(isNotOwnerError(Error::DaemonStateNotClaimed));
  Claimed claimed(home.path());
  // The child inherits a copy of the memory, store pointer and claim included, so a process check
  // has to refuse it; the error differs from that of a home nobody claimed.
  pid_t child = ::fork();
  if (child == 0) {
    auto r = daemon_state::begin(home.path());
    bool slots = !claimed.store->snapshotShellSlots() &&
                 claimed.store->snapshotShellSlots().error() == Error::DaemonStateForeignProcess;
    auto held = committedState(home.path());
    slots = slots && !held && held.error() == Error::DaemonStateForeignProcess;
    // The verdict travels as the exit status, because a failed expectation in the child would not
    // reach the parent's test result. _exit also skips destructors, so the child never runs the
    // release in Claimed.
    _exit(!r && r.error() == Error::DaemonStateForeignProcess && isNotOwnerError(r.error()) && slots ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // An uncommitted transaction leaves no trace.
  {
    auto txn = daemon_state::begin(home.path());
    ASSERT_TRUE(txn);
    // This is a copy: pushing a slot into it changes nothing in the store until it is committed.
    auto state = txn->read();
    state.shell_slots.push_back(slot("s0", "s0.g1"));
  }
  EXPECT_TRUE(claimed.store->snapshotShellSlots()->empty());
}

// A reader's committed state is the one it took: a commit swaps in a new
// one (a slot added, then one removed) and leaves it as it was, the next
// read sees each commit, and a released store answers no more.
TEST(DaemonState, CommittedStateIsTheLatestCommitAndStaysAsTaken) {
  TempHome home;
  auto claimed = std::make_unique<Claimed>(home.path());
  auto before = committedState(home.path());
  ASSERT_TRUE(before) << errorName(before.error());
  EXPECT_TRUE((*before)->shell_slots.empty());
  // An ASSERT in here returns from the lambda alone, so the size checks after each call are what
  // stop the test if a commit failed.
  auto commitSlots = [&](std::vector<ShellSlot> slots) {
    auto txn = daemon_state::begin(home.path());
    ASSERT_TRUE(txn);
    SessionState state = txn->read();
    state.shell_slots = std::move(slots);
    ASSERT_TRUE(txn->commit(state));
  };
  commitSlots({slot("s0", "s0.g1"), slot("s1", "s1.g2")});
  EXPECT_TRUE((*before)->shell_slots.empty());
  auto two = committedState(home.path());
  ASSERT_TRUE(two);
  ASSERT_EQ((*two)->shell_slots.size(), 2u);
  commitSlots({slot("s1", "s1.g2")});
  auto one = committedState(home.path());
  ASSERT_TRUE(one);
  ASSERT_EQ((*one)->shell_slots.size(), 1u);
  EXPECT_EQ((*one)->shell_slots[0].backing_id, "s1.g2");
  EXPECT_EQ((*two)->shell_slots.size(), 2u);
  EXPECT_EQ((*one)->shell_slots.size(), claimed->store->snapshotShellSlots()->size());
  // Releases the claim while the home still exists, so the refusal that follows comes from the
  // missing claim and not from a missing directory.
  claimed.reset();
  EXPECT_EQ(committedState(home.path()).error(), Error::DaemonStateNotClaimed);
}

TEST(DaemonState, CommitRetainsTheNewestEntries) {
  TempHome home;
  Claimed claimed(home.path());
  auto txn = daemon_state::begin(home.path());
  ASSERT_TRUE(txn);
  SessionState state = txn->read();
  // One more than the 2000 ids kept, so exactly the oldest, hex32(0), is dropped and hex32(1)
  // becomes the front.
  for (std::uint64_t i = 0; i < 2001; ++i) state.retired_create_request_ids.push_back(hex32(i));
  // Placed ahead of the finished operations, this would be the first to go if trimming went by age
  // alone. An operation still at intent has to survive.
  DestructiveOperation open;
  open.id = hex32(9999);
  open.origin_digest = std::string(64, 'a');
  open.backing_id = "s9.g1";
  open.phase = DestructiveOperationPhase::intent;
  state.destructive_operations.push_back(open);
  for (std::uint64_t i = 0; i < 2001; ++i) {
    DestructiveOperation op;
    op.id = hex32(i);
    op.origin_digest = std::string(64, 'b');
    op.backing_id = "s1.g1";
    op.phase = DestructiveOperationPhase::completed;
    op.outcome = session_state::DestructiveOperationOutcome::removed;
    state.destructive_operations.push_back(op);
  }
  auto committed = txn->commit(state);
  ASSERT_TRUE(committed) << errorName(committed.error());
  EXPECT_TRUE(txn->committed());
  SessionState after = txn->read();
  ASSERT_EQ(after.retired_create_request_ids.size(), 2000u);
  EXPECT_EQ(after.retired_create_request_ids.front(), hex32(1));
  // 2000 finished operations plus the open one, which does not count against the limit; hex32(0)
  // is the one dropped.
  ASSERT_EQ(after.destructive_operations.size(), 2001u);
  EXPECT_EQ(after.destructive_operations[0].id, open.id);
  EXPECT_EQ(after.destructive_operations[1].id, hex32(1));
  txn->deinit();
  txn->deinit();  // idempotent
  auto disk = session_state::readDaemonState(home.path());
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->retired_create_request_ids, after.retired_create_request_ids);
}

// A commit that takes the state over writes the document and keeps the
// state in memory exactly as a commit of a copy does: the same trimming of
// retired ids and finished operations, no client rows.
TEST(DaemonState, TakingTheStateOverCommitsWhatACopyCommits) {
  // Results leave through pointers because ASSERT needs a function that returns void. Each call
  // uses a home of its own, so both ways of committing start from the same empty state.
  auto commitOnce = [](bool take_over, std::string* doc, SessionState* held) {
    TempHome home;
    Claimed claimed(home.path());
    auto txn = daemon_state::begin(home.path());
    ASSERT_TRUE(txn);
    SessionState state = txn->read();
    for (int i = 0; i < 40; ++i) state.shell_slots.push_back(slot("s" + std::to_string(i), "s" + std::to_string(i) + ".g1", i % 3 != 0));
    for (std::uint64_t i = 0; i < 2003; ++i) state.retired_create_request_ids.push_back(hex32(i));
    for (std::uint64_t i = 0; i < 2002; ++i) {
      DestructiveOperation op;
      op.id = hex32(i);
      op.origin_digest = std::string(64, 'b');
      op.backing_id = "s900.g1";
      op.phase = DestructiveOperationPhase::completed;
      op.outcome = session_state::DestructiveOperationOutcome::removed;
      state.destructive_operations.push_back(op);
    }
    DestructiveOperation open;
    open.id = hex32(9999);
    open.origin_digest = std::string(64, 'a');
    open.backing_id = "s9.g1";
    open.phase = DestructiveOperationPhase::intent;
    // In the middle of the finished operations, so trimming has to take the surplus around an
    // entry it must keep, not just cut off the front.
    state.destructive_operations.insert(state.destructive_operations.begin() + 700, open);
    // A client row, which must not reach the committed state; the check on sessions below finds it
    // gone.
    state.sessions.emplace_back();
    state.next_shell_durable_id = 77;
    // After the move the local state is spent, so everything below reads from the transaction or
    // the store.
    auto committed = take_over ? txn->commit(std::move(state)) : txn->commit(state);
    ASSERT_TRUE(committed) << errorName(committed.error());
    EXPECT_TRUE(txn->committed());
    *held = txn->read();
    txn->deinit();
    *doc = readFile(home.file("keld-state.json"));
    auto now = committedState(home.path());
    ASSERT_TRUE(now);
    EXPECT_TRUE((*now)->sessions.empty());
    EXPECT_EQ(**now, *held);
  };
  std::string copied_doc, taken_doc;
  SessionState copied, taken;
  commitOnce(false, &copied_doc, &copied);
  commitOnce(true, &taken_doc, &taken);
  // Had both calls stopped early at an ASSERT, two empty documents would compare equal; this rules
  // that out.
  ASSERT_FALSE(copied_doc.empty());
  EXPECT_EQ(taken_doc, copied_doc);
  EXPECT_EQ(taken, copied);
  EXPECT_EQ(taken.retired_create_request_ids.size(), 2000u);
  EXPECT_EQ(taken.shell_slots.size(), 40u);
}

TEST(DaemonState, FailedWritesChangeNothingAndUnknownDurabilityTakesEffect) {
  TempHome home;
  Claimed claimed(home.path());
  int told = 0;
  // The observer captures a local that is destroyed before the store is, so it is removed before
  // the test ends.
  claimed.store->setStateObserver(StateObserver{[&] { ++told; }});
  auto txn = daemon_state::begin(home.path());
  ASSERT_TRUE(txn);
  SessionState state = txn->read();
  state.shell_slots.push_back(slot("s0", "s0.g1"));

  auto failing = session_state::defaultWriteOps();
  // A failure while syncing the new file comes before it takes effect: memory is unchanged, the
  // observer hears nothing, and the same transaction can commit again.
  failing.sync_file = [](int) -> Result<void> { return fail(Error::NoSpaceLeft); };
  EXPECT_EQ(txn->commitWithOps(state, failing).error(), Error::NoSpaceLeft);
  EXPECT_FALSE(txn->committed());
  EXPECT_TRUE(txn->read().shell_slots.empty());
  EXPECT_EQ(told, 0);

  auto unsynced = session_state::defaultWriteOps();
  // Now just the parent's sync fails. The new document is already in place but might not survive a
  // crash, so commit returns an error and still counts as committed, and the observer is told
  // once.
  unsynced.sync_parent = [](int) -> Result<void> { return fail(Error::InputOutput); };
  auto r = txn->commitWithOps(state, unsynced);
  EXPECT_EQ(r.error(), Error::StateDurabilityUnknown);
  EXPECT_TRUE(commitTookEffect(r, "test"));
  EXPECT_TRUE(txn->committed());
  EXPECT_EQ(txn->read().shell_slots.size(), 1u);
  EXPECT_EQ(told, 1);
  txn->deinit();
  claimed.store->setStateObserver(std::nullopt);
  EXPECT_EQ(session_state::readDaemonState(home.path())->shell_slots.size(), 1u);
}

TEST(DaemonState, ProgramTargetsAndVerdicts) {
  TempHome home;
  Claimed claimed(home.path());
  {
    auto txn = daemon_state::begin(home.path());
    ASSERT_TRUE(txn);
    SessionState state = txn->read();
    // One slot for each outcome: s1 resolves, s2 is only reserved, and s3 is ambiguous because two
    // slots share the handle.
    state.shell_slots = {slot("s1", "s1.g4"), slot("s2", "s2.g5", false), slot("s3", "s3.g6"),
                         slot("s3", "s3.g7")};
    ASSERT_TRUE(txn->commit(state));
  }
  Store& s = *claimed.store;
  EXPECT_EQ(s.programTarget("s1"), std::optional<std::string>("s1.g4"));
  EXPECT_EQ(s.programTarget("s1.g4"), std::optional<std::string>("s1.g4"));
  // In turn: a leading zero, no number, a wrong letter, a backing that s1 no longer has, a
  // reserved slot, the shared handle, a backing under that handle, and empty text.
  for (const char* none : {"s01", "s", "x1", "s1.g3", "s2", "s3", "s3.g7", ""}) {
    EXPECT_EQ(s.programTarget(none), std::nullopt) << none;
  }
  // A dismissal's authority follows the target: the handle's own key
  // passes, another key is the wrong backing, no target no session.
  EXPECT_TRUE((rpc_server::DismissAuthority{&s, "s1"}.validate("s1.g4")));
  EXPECT_EQ((rpc_server::DismissAuthority{&s, "s1"}.validate("s1.g5").error()), Error::WrongBacking);
  // Even the slot's own backing key is refused, because a reserved slot gives no target to compare
  // it with.
  EXPECT_EQ((rpc_server::DismissAuthority{&s, "s2"}.validate("s2.g5").error()), Error::ProgramSessionUnavailable);
  EXPECT_EQ(s.programVerdict("s1.g4"), ProgramVerdict::materialized);
  EXPECT_EQ(s.programVerdict("s2.g5"), ProgramVerdict::reserved);
  // Neither key is in the state: g3 lies below s1's present g4 and is known to be retired, while
  // g9 is above every generation held here, so nothing can be said of it.
  EXPECT_EQ(s.programVerdict("s1.g3"), ProgramVerdict::retired);
  EXPECT_EQ(s.programVerdict("s1.g9"), ProgramVerdict::indeterminate);

  std::string retired;
  s.setProgramObserver(ProgramObserver{[&](std::string_view key) { retired = key; }});
  observeProgramRetirement(home.path(), "s1.g4");
  // No store is claimed for this path, so the observer must not run; if it did, the value checked
  // next would be x.
  observeProgramRetirement("/nowhere", "x");
  EXPECT_EQ(retired, "s1.g4");
  // Folding a journaled death tells the observer, whatever the removal
  // that follows makes of it.
  retired.clear();
  (void)::mkdir((home.path() + "/dod").c_str(), 0700);
  // The death has to be in the journal and then mirrored before the fold, which is the step that
  // reports it to the observer.
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(
      home.path() + "/dod", watch::ShellDied{"s3.g6", {}, 5000, watch::ExitCode{watch::ExitCode::Kind::signal, 9}}));
  ASSERT_TRUE(epoch::mirrorPendingLifecycle(home.path()));
  (void)session_liveness::foldJournaledDeathCleanupWithAttention(home.path(), nullptr);
  EXPECT_EQ(retired, "s3.g6");
  s.setProgramObserver(std::nullopt);
  // Nobody is waiting for a birth here; the call just has to return.
  notifyBirthWaiters(home.path());
}

TEST(DaemonState, LegacySlugPrefixes) {
  // The prefix is what follows the last double dash, plus one dash, so a--b--c gives c-. A slug
  // without a double dash falls back to kel-, and a name of 256 characters gives none.
  EXPECT_EQ(legacySlugPrefix("team--name"), std::optional<std::string>("name-"));
  EXPECT_EQ(legacySlugPrefix("a--b--c"), std::optional<std::string>("c-"));
  EXPECT_EQ(legacySlugPrefix("plain"), std::optional<std::string>("kel-"));
  EXPECT_EQ(legacySlugPrefix("x"), std::optional<std::string>("kel-"));
  EXPECT_EQ(legacySlugPrefix("t--" + std::string(256, 'n')), std::nullopt);
}

// Slugs go into the JSON unescaped, so pass plain ones without quotes or backslashes.
std::string registryWith(std::initializer_list<const char*> slugs) {
  std::string out = R"({"version":5,"sessions":[)";
  bool first = true;
  for (const char* slug : slugs) {
    if (!first) out += ",";
    first = false;
    out += R"({"host":"h","ssh_host":"s","slug":")" + std::string(slug) +
           R"(","control_socket":"","created_at":"t","socks_port":0})";
  }
  return out + "]}";
}

TEST(DaemonState, PrefixStampRunsOnce) {
  struct Case {
    std::string registry;
    std::uint64_t stamped;
    std::optional<std::string> prefix;
  };
  // A single session settles the prefix, team--name giving name-. With two sessions none is
  // chosen: no slot is stamped, yet the record is still written with a count of 0.
  const Case cases[] = {
      {registryWith({"team--name"}), 1, "name-"},
      {registryWith({"one", "two"}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    SessionState state;
    state.shell_slots = {slot("s0", "s0.g1")};
    ShellSlot prefixed = slot("s1", "s1.g2");
    // A slot that already has a prefix is neither overwritten nor counted, so the first case
    // stamps one slot of two.
    prefixed.shell_prefix = "keep-";
    state.shell_slots.push_back(prefixed);
    writeFile(home.file("keld-state.json"), *session_state::serializeDaemonDoc(state));
    writeFile(home.file("libkel-sessions.json"), c.registry);
    Claimed claimed(home.path());
    // The time is passed in, which makes the record's bytes predictable: 1700000000 is
    // 2023-11-14T22:13:20Z.
    auto r = stampLegacySlotPrefixes(home.path(), 1700000000);
    ASSERT_TRUE(r) << errorName(r.error());
    auto record = readPrefixStampRecord(home.path());
    ASSERT_TRUE(record);
    ASSERT_EQ(record->tag, PrefixStampRecord::Tag::recorded);
    EXPECT_EQ(record->stamp.slots_stamped, c.stamped);
    EXPECT_EQ(readFile(home.file("keld-prefix-stamp.json")),
              R"({"version":1,"stamped_at":"2023-11-14T22:13:20Z","slots_stamped":)" +
                  std::to_string(c.stamped) + "}\n");
    auto slots = *claimed.store->snapshotShellSlots();
    EXPECT_EQ(slots[0].shell_prefix, c.prefix);
    EXPECT_EQ(slots[1].shell_prefix, std::optional<std::string>("keep-"));
    // A second start does nothing, even with another slot waiting.
    std::string before = readFile(home.file("keld-prefix-stamp.json"));
    // A later time is passed, so a second stamping would show up as a changed stamped_at in the
    // record.
    ASSERT_TRUE(stampLegacySlotPrefixes(home.path(), 1800000000));
    EXPECT_EQ(readFile(home.file("keld-prefix-stamp.json")), before);
  }
}

}  // namespace
}  // namespace kel::daemon_state
