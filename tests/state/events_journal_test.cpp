/*
 * Drives the event journal through real files in a temporary home. Lifecycle entries appended to
 * deaths.jsonl are mirrored into events.jsonl, a journal with cursors of its own, which is sealed
 * into segments once it grows past a threshold and can be replayed, folded into a ledger or
 * quarantined. Most tests write journal and cursor files by hand, call one entry point and compare
 * the files afterwards. Hooks are given as lambdas without captures, so their inputs and results
 * pass through globals. Journal state is also cached in the process, so some tests must make it
 * reload before trusting what it reports.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "state/epoch.h"
#include "state/lifecycle_journal.h"
#include "state/watch.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::epoch {
namespace events_journal_test {

using test::readFile;
using test::writeFile;

std::string watchDir(const std::string& home) {
  auto d = ensureWatchDir(home);
  EXPECT_TRUE(d);
  return *d;
}

// Only the name and command vary. The fixed time and numbers make two calls encode to the same
// bytes, which the compaction tests need when they rebuild the expected journal from scratch.
watch::ShellCreated created(std::string name, std::string cmd = "bash") {
  return watch::ShellCreated{watch::ShellMeta{std::move(name), 1700000000000, "/tmp", std::move(cmd), 4242, 0}, {}};
}

// Splits on newlines and drops them, so "a\nb\n" gives "a" and "b". The text must be empty or end
// in a newline, because the position advances from the newline just found.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

struct stat statOf(const std::string& path) {
  // Zeroed first, so that a failed stat shows up as mode 0 in the comparisons instead of as stack
  // garbage.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST(EventsMirror, MirrorsDeathsJournalOnceWithSourceCursors) {
  test::TempHome home;
  std::string sock = home.path() + "/dod";
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(sock, created("a.g1")));
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(
      sock, watch::ShellDied{"a.g1", {}, std::nullopt, watch::ExitCode{watch::ExitCode::Kind::signal, 9}}));
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(sock, created("b.g1")));
  ASSERT_TRUE(mirrorPendingLifecycle(home.path()));
  std::string w = home.path() + "/dod/watch/";
  std::string events = readFile(w + "events.jsonl");
  auto ls = lines(events);
  ASSERT_EQ(ls.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto e = parseJournalLine(ls[i]);
    ASSERT_TRUE(e) << ls[i];
    EXPECT_EQ(e->cursor, i + 1);
  }
  auto died = parseJournalLine(ls[1]);
  // The source cursor is the entry's place in deaths.jsonl, while the cursor of the line is its
  // place in events.jsonl. They agree here because both journals started empty.
  EXPECT_EQ(std::get<ShellDied>(died->event).source_cursor, 2u);
  EXPECT_EQ(std::get<ShellDied>(died->event).exit_code->kind, watch::ExitCode::Kind::signal);
  EXPECT_EQ(std::get<ShellCreated>(parseJournalLine(ls[2])->event).source_cursor, 3u);
  EXPECT_EQ(readFile(w + "events.cursor"), "3\n");
  EXPECT_EQ(readFile(w + "events.deaths.cursor"), "3\n");
  // The second pass finds events.deaths.cursor already at 3, the last source entry, so it must add
  // nothing. Mirroring the entries twice would change the bytes compared next.
  ASSERT_TRUE(mirrorPendingLifecycle(home.path()));
  EXPECT_EQ(readFile(w + "events.jsonl"), events);
  // A load from the files, the process's cached state dropped, agrees.
  invalidateJournalCache(w + "events.jsonl");
  auto meta = cachedJournalState(w + "events.jsonl");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->last_cursor, 3u);
  EXPECT_EQ(meta->mirror_high_water, 3u);
  auto payload = cachedDeathPayloadDup(w + "events.jsonl", 2);
  // There are two layers to test before the double dereference: the call itself can fail, and the
  // value it returns can be empty.
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ(**payload, std::string("{\"t\":\"shell_died\",\"name\":\"a.g1\",\"exit_code\":{\"kind\":\"signal\","
                                   "\"value\":9},\"ts\":") +
                           std::to_string(std::get<ShellDied>(died->event).ts) + ",\"cursor\":2}");
  EXPECT_EQ(cachedDeathPayloadDup(w + "events.jsonl", 9).error(), Error::MirroredDeathNotFound);
}

// One pair for each flush: how many entries it held, and what events.deaths.cursor contained at
// the moment the observer ran.
std::vector<std::pair<std::uint64_t, std::string>> g_flushes;
std::string g_flush_dir;

TEST(EventsMirror, SixHundredPendingEntriesFlushInBatchesOf256) {
  test::TempHome home;
  std::string w = watchDir(home.path());
  std::string text;
  for (std::uint64_t c = 1; c <= 600; ++c) {
    // Odd cursors create a shell and the even cursor after them reports its death: 1 creates s1
    // and 2 ends it, up to 599 and 600 for s599.
    watch::LifecycleEvent ev = c % 2 ? watch::LifecycleEvent(watch::ShellCreated{created("s" + std::to_string(c)).meta, c})
                                     : watch::LifecycleEvent(watch::ShellDied{"s" + std::to_string(c - 1), c, 5, {}});
    text += *watch::encodeLifecycleJournalLine({c, ev}) + "\n";
  }
  writeFile(w + "/deaths.jsonl", text);
  g_flushes.clear();
  g_flush_dir = w;
  setMirrorFlushObserver([](std::uint64_t high, std::size_t count) {
    // Reading the file inside the callback shows that the cursor has already been advanced for
    // this batch when the observer is told, not just at the end of the whole mirror pass.
    g_flushes.emplace_back(count, readFile(g_flush_dir + "/events.deaths.cursor"));
    (void)high;
  });
  auto r = mirrorPendingLifecycle(home.path());
  // Removed before the assertions, since a failing ASSERT returns from the test at once and would
  // leave the observer installed for later tests.
  setMirrorFlushObserver(nullptr);
  ASSERT_TRUE(r) << errorName(r.error());
  ASSERT_EQ(g_flushes.size(), 3u);
  // 600 entries split into 256 + 256 + 88, so the source cursor stands at 256, then 512, then 600.
  EXPECT_EQ(g_flushes[0], (std::pair<std::uint64_t, std::string>{256, "256\n"}));
  EXPECT_EQ(g_flushes[1], (std::pair<std::uint64_t, std::string>{256, "512\n"}));
  EXPECT_EQ(g_flushes[2], (std::pair<std::uint64_t, std::string>{88, "600\n"}));
  EXPECT_EQ(readFile(w + "/events.cursor"), "600\n");
}

TEST(EventsMirror, DeathWithoutTimeTakesTheMirrorsTime) {
  test::TempHome home;
  std::string w = watchDir(home.path());
  writeFile(w + "/deaths.jsonl", R"({"cursor":1,"event":{"t":"shell_died","name":"x","cursor":1}})" "\n");
  ASSERT_TRUE(mirrorPendingLifecycle(home.path()));
  auto e = parseJournalLine(lines(readFile(w + "/events.jsonl"))[0]);
  ASSERT_TRUE(e);
  // The source line has no ts field. The bound lies in the past for a clock in milliseconds, so
  // the current time passes while a ts left at 0 would fail.
  EXPECT_GT(std::get<ShellDied>(e->event).ts, 1700000000000);
}

// Three reconciliations share one stamp file: the first mints a stamp, the second sees the same
// boot id and leaves the file alone, and the third sees another boot id, rewrites the stamp and
// journals the change.
TEST(EpochStamp, ReconcileMintsKeepsAndRecordsBootChanges) {
  test::TempHome home;
  auto boot = readBootId();
  ASSERT_TRUE(boot);
  ASSERT_TRUE(reconcileStampForBootId(home.path(), *boot, 1000));
  std::string path = home.path() + "/dod/epoch";
  std::string stamp = readFile(path);
  // The boot id, a tilde, 32 lowercase hex digits and a newline. With a 36-character boot id that
  // makes 70 bytes.
  ASSERT_EQ(stamp.size(), boot->size() + 1 + 32 + 1);
  EXPECT_EQ(stamp.substr(0, boot->size() + 1), *boot + "~");
  EXPECT_TRUE(std::all_of(stamp.begin() + static_cast<long>(boot->size()) + 1, stamp.end() - 1,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(stamp.back(), '\n');
  auto before = statOf(path);
  auto same = reconcileStampForBootId(home.path(), *boot, 2000);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->journal_cursor);
  auto after = statOf(path);
  // Inode and modification time together show that nothing was written: replacing the file by
  // rename would change the first, and rewriting it in place the second.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  std::string old = stamp.substr(0, stamp.size() - 1);
  auto changed = reconcileStampForBootId(home.path(), "00000000-0000-0000-0000-000000000001", 3000);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->previous_epoch, old);
  EXPECT_EQ(changed->journal_cursor, 1u);
  std::string w = home.path() + "/dod/watch/";
  auto ls = lines(readFile(w + "events.jsonl"));
  ASSERT_EQ(ls.size(), 1u);
  auto e = parseJournalLine(ls[0]);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<EpochChanged>(e->event).prev_epoch, old);
  // Only the boot id part is replaced. The substr skips the old boot id and its tilde, and the
  // remaining 32 digits must carry over, so the home keeps its identity across boots.
  EXPECT_EQ(std::get<EpochChanged>(e->event).epoch, "00000000-0000-0000-0000-000000000001~" + old.substr(boot->size() + 1));
  // Holds the journal cursor of the epoch record just written, which is 1 because the journal was
  // empty until now.
  EXPECT_EQ(readFile(w + "events.epoch.cursor"), "1\n");
  EXPECT_EQ(*readStamp(home.path()), std::get<EpochChanged>(e->event).epoch);
}

TEST(EpochStamp, LegacyStampsMigrateWithoutARecord) {
  test::TempHome home;
  ASSERT_TRUE(ensureWatchDir(home.path()));
  // The part before the tilde is in the older boot time form. It is swapped for the current boot
  // id while "abc" stays, and no epoch change is journalled because the two forms can't be
  // compared as boots.
  writeFile(home.path() + "/dod/epoch", "1700000000.25~abc\n");
  ASSERT_TRUE(reconcileStampForBootId(home.path(), "11111111-2222-3333-4444-555555555555", 1));
  EXPECT_EQ(readFile(home.path() + "/dod/epoch"), "11111111-2222-3333-4444-555555555555~abc\n");
  EXPECT_EQ(readFile(home.path() + "/dod/watch/events.jsonl"), "");
  // The tilde separates the two parts of a stamp, so a boot id that contains one is refused; the
  // stamp could not be split back correctly.
  EXPECT_EQ(reconcileStampForBootId(home.path(), "a~b", 1).error(), Error::MalformedBootId);
  writeFile(home.path() + "/dod/epoch", " \n");
  EXPECT_EQ(readStamp(home.path()).error(), Error::InvalidEpochStamp);
}

// ---- compaction ------------------------------------------------------------

constexpr int kRecords = 140;

// The command alone is 60,000 bytes, so 140 records exceed 8,400,000 bytes while 139 still fit
// under the threshold. Equal cursors give equal bytes.
std::string bigRecord(std::uint64_t cursor) {
  auto obj = encodeShellCreatedEvent(created("s" + std::to_string(cursor), std::string(60000, 'x')).meta, 7,
                                     cursor);
  return *obj;
}

// A journal just below the threshold; the next append crosses it.
void seedJournal(const std::string& home) {
  std::string w = watchDir(home);
  std::string text;
  for (std::uint64_t c = 1; c < kRecords; ++c) text += journalLine(c, bigRecord(c));
  // Pins the premise of the compaction tests: if the seed were already over the threshold, the
  // record added by appendCrossing would not be the one that crosses it.
  ASSERT_LE(text.size(), kCompactionThreshold);
  writeFile(w + "/events.jsonl", text);
  // Matches the last seeded record, 139, so that the next append can use 140 without a gap or a
  // repeat.
  writeFile(w + "/events.cursor", std::to_string(kRecords - 1) + "\n");
}

// Adds record 140 to a journal made by seedJournal. The lock is a local and so stays held until
// the append, and the compaction it sets off, has finished.
Result<void> appendCrossing(const std::string& home) {
  std::string w = home + "/dod/watch";
  auto lock = KEL_TRY_DROP_PATH(JournalLock::take(w, true));
  PendingJournalRecord rec{kRecords, bigRecord(kRecords)};
  return name_refusal::dropPath(appendJournalRecordsLocked(w + "/events.jsonl", w + "/events.cursor", std::span(&rec, 1)));
}

// Names and contents of the files in a watch directory. Modes and times are not part of it, so two
// runs made at different moments can compare equal.
struct Snapshot {
  std::vector<std::pair<std::string, std::string>> files;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshotOf(const std::string& w) {
  Snapshot s;
  DIR* d = ::opendir(w.c_str());
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == "events.lock") continue;
    s.files.emplace_back(n, readFile(w + "/" + n));
  }
  ::closedir(d);
  // readdir promises no order, and the vectors are compared position by position.
  std::sort(s.files.begin(), s.files.end());
  return s;
}

TEST(EventsCompaction, CrossingTheThresholdSealsTheWholeJournal) {
  test::TempHome home;
  seedJournal(home.path());
  std::string w = home.path() + "/dod/watch";
  ASSERT_TRUE(appendCrossing(home.path()));
  std::string full;
  for (std::uint64_t c = 1; c <= kRecords; ++c) full += journalLine(c, bigRecord(c));
  EXPECT_EQ(readFile(w + "/events.jsonl"), "");
  auto index = loadSegmentIndex(w + "/events.segments.index");
  ASSERT_TRUE(index);
  ASSERT_GE(index->size(), 1u);
  // The number of segments is left open; what matters is that, joined in index order, they
  // reproduce the journal byte for byte.
  ASSERT_LE(index->size(), 2u);
  std::string joined;
  for (const auto& s : *index) {
    joined += readFile(w + "/" + s.file_name);
    // Sealed segments are readable by the owner and writable by nobody.
    EXPECT_EQ(statOf(w + "/" + s.file_name).st_mode & 07777, 0400u);
  }
  EXPECT_EQ(joined, full);
  EXPECT_EQ(::access((w + "/events.compaction.intent").c_str(), F_OK), -1);
  // Sealing moves records without dropping them, so the first cursor still available is 1 although
  // the active file is now empty.
  EXPECT_EQ(readFile(w + "/events.start.cursor"), "1\n");
  auto meta = cachedJournalState(w + "/events.jsonl");
  ASSERT_TRUE(meta);
  // The active file has no records left to read a cursor from, yet the last cursor must still be
  // 140; otherwise new records could reuse cursors that are already sealed.
  EXPECT_EQ(meta->last_cursor, static_cast<std::uint64_t>(kRecords));
}

// Set before the fork, so the child inherits the value and the hook can read it without a capture.
int g_kill_at = 0;

// An uninterrupted run gives the reference. Then, for steps 1 to 8, a child is killed right at
// that step and the parent repairs what it left behind; the directory must end up the same
// whichever step was the last.
TEST(EventsCompaction, KilledAfterEachStepRecoversToTheSameState) {
  Snapshot reference;
  {
    test::TempDir dir;
    seedJournal(dir.path());
    ASSERT_TRUE(appendCrossing(dir.path()));
    reference = snapshotOf(dir.path() + "/dod/watch");
  }
  for (int kill_at = 1; kill_at <= 8; ++kill_at) {
    g_kill_at = kill_at;
    int status = 0;
    test::TempDir run;
    seedJournal(run.path());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Installed in the child alone, so the parent's recovery and second compaction run without
      // being killed.
      setCompactionStepHook([](int step) {
        if (step == g_kill_at) ::raise(SIGKILL);
      });
      ::_exit(appendCrossing(run.path()) ? 0 : 1);
    }
    ::waitpid(child, &status, 0);
    // A child that never reached the step would leave through _exit, which is not a signal, so
    // this also fails when compaction has fewer steps than the loop expects.
    ASSERT_TRUE(WIFSIGNALED(status)) << "step " << kill_at;
    ASSERT_EQ(WTERMSIG(status), SIGKILL);
    std::string w = run.path() + "/dod/watch";
    {
      // The surrounding braces limit the lock to recovery and compaction; it is gone before the
      // directory is compared and replayed.
      auto lock = JournalLock::take(w, true);
      ASSERT_TRUE(lock);
      // Recovery has to come before compaction, because it settles the interrupted attempt by
      // finishing or undoing it.
      auto r = recoverCompactionLocked(w, w + "/events.jsonl");
      ASSERT_TRUE(r) << "step " << kill_at << " " << errorName(r.error());
      // An undone compaction runs again on the next append's check.
      auto c = compactJournalLocked(w + "/events.jsonl", w + "/events.start.cursor");
      ASSERT_TRUE(c) << errorName(c.error());
    }
    // Names are compared as well as contents, so a leftover intent or temporary file fails here
    // too.
    EXPECT_EQ(snapshotOf(w), reference) << "step " << kill_at;
    auto replay = loadJournalReplaySinceLimit(run.path(), {}, std::nullopt, std::nullopt);
    ASSERT_TRUE(replay);
    EXPECT_FALSE(replay->corruption);
    ASSERT_EQ(replay->entries.size(), static_cast<std::size_t>(kRecords)) << "step " << kill_at;
    // Cursors must run from 1 to 140 across segments and active file, with no record lost or
    // repeated.
    for (std::size_t i = 0; i < replay->entries.size(); ++i) EXPECT_EQ(replay->entries[i].cursor, i + 1);
  }
}

TEST(EventsMirror, ADeathsJournalRemovedWithItsSideFilesContinuesAboveTheMirror) {
  test::TempHome home;
  std::string sock = home.path() + "/dod";
  std::string w = home.path() + "/dod/watch/";
  for (const char* name : {"a.g1", "b.g1", "c.g1"})
    ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(sock, created(name)));
  ASSERT_TRUE(mirrorPendingLifecycle(home.path()));
  // With the journal and both side files gone, the deaths directory itself holds no trace of the
  // cursors 1 to 3 already given out.
  for (const char* f : {"deaths.jsonl", "deaths.cursor", "deaths.start"}) ::unlink((w + f).c_str());
  auto next = watch::appendLifecycleToJournalWithDurability(sock, created("d.g1"));
  ASSERT_TRUE(next) << errorName(next.error());
  // A restart at 1 would put the new entry at or below the mirror's high water mark of 3, and it
  // would look already mirrored. Numbering goes on at 4 instead.
  EXPECT_EQ(next->cursor, 4u);
  ASSERT_TRUE(mirrorPendingLifecycle(home.path()));
  auto ls = lines(readFile(w + "events.jsonl"));
  ASSERT_EQ(ls.size(), 4u);
  EXPECT_EQ(std::get<ShellCreated>(parseJournalLine(ls[3])->event).source_cursor, 4u);
}

TEST(EventsReplay, AReplayThatFoundCorruptionShortCutsTheCacheUntilTheFileChanges) {
  test::TempHome home;
  std::string w = watchDir(home.path());
  std::string active = w + "/events.jsonl";
  // One valid record followed by a line that does not parse, so the replay has something to return
  // before it meets the corruption.
  writeFile(active, journalLine(1, encodeEpochChangedEvent("a~b", "c~d", 1)) + "garbage\n");
  auto replay = loadJournalReplaySinceLimit(home.path(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(replay);
  // Corruption is reported inside a successful replay, unlike cachedJournalState below, which
  // returns it as an error.
  ASSERT_TRUE(replay->corruption);
  {
    // Known corrupt and unchanged: refused without scanning, so the scan's
    // reason is not logged again.
    test::StderrCapture err;
    auto st = cachedJournalState(active);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::CorruptLifecycleJournal);
    EXPECT_EQ(err.text().find("a record does not parse"), std::string::npos) << err.text();
  }
  // Once the file changes the journal is read again.
  writeFile(active, readFile(active) + "more garbage\n");
  test::StderrCapture err;
  auto st = cachedJournalState(active);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::CorruptLifecycleJournal);
  // The scan's reason appears in the log again, which shows that the changed file was really read
  // and not answered from the cache.
  EXPECT_NE(err.text().find("a record does not parse"), std::string::npos) << err.text();
}

// ---- quarantine ------------------------------------------------------------

TEST(EventsQuarantine, GarbageIsMovedAsideAndCursorsMovePastIt) {
  test::TempHome home;
  std::string w = watchDir(home.path());
  writeFile(w + "/events.jsonl", "garbage\n");
  writeFile(w + "/events.deaths.cursor", "0\n");
  auto readable = checkJournalReadable(home.path());
  ASSERT_FALSE(readable);
  EXPECT_EQ(readable.error(), Error::CorruptLifecycleJournal);
  test::StderrCapture err;
  ASSERT_TRUE(quarantineMalformedJournalAtDaemonStart(home.path()));
  std::string log = err.text();
  auto at = log.find("corrupt bytes moved to ");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("lifecycle journal at " + w + "/events.jsonl has a malformed record at line 1; corrupt bytes "
                     "moved to " + w + "/events.jsonl.corrupt-"),
            std::string::npos)
      << log;
  // 23 is the length of "corrupt bytes moved to ", so the copy's path starts right after it and
  // runs up to the next semicolon.
  std::string copy = log.substr(at + 23, log.find(';', at) - at - 23);
  EXPECT_NE(copy.find("-pid" + std::to_string(::getpid())), std::string::npos);
  EXPECT_EQ(readFile(copy), "garbage\n");
  EXPECT_EQ(readFile(w + "/events.jsonl"), "");
  // The mirror's source cursor is removed along with the bad bytes, since it described a journal
  // that is no longer there.
  EXPECT_EQ(::access((w + "/events.deaths.cursor").c_str(), F_OK), -1);
  auto issued = readCursor(w + "/events.cursor");
  ASSERT_TRUE(issued);
  // The start lies one past the last issued cursor, which describes an empty journal: nothing up
  // to that cursor can be replayed, and readers behind it can tell.
  EXPECT_EQ(*readCursor(w + "/events.start.cursor"), *issued + 1);
  EXPECT_TRUE(checkJournalReadable(home.path()));
}

TEST(EventsQuarantine, RefusesWhenACompactionIsPending) {
  test::TempHome home;
  std::string w = watchDir(home.path());
  // The second record is cut off in the middle, so the journal is malformed and would be a
  // candidate for quarantine if no compaction were pending.
  writeFile(w + "/events.jsonl", journalLine(1, encodeEpochChangedEvent("a~b", "c~d", 1)) + "{\"cursor\":2,\"ev");
  writeFile(w + "/events.compaction.intent", "phase publishing\n");
  std::string before = readFile(w + "/events.jsonl");
  EXPECT_EQ(quarantineMalformedJournalAtDaemonStart(home.path()).error(), Error::CorruptLifecycleJournal);
  // The refusal must leave the active file untouched, because the pending compaction still refers
  // to it.
  EXPECT_EQ(readFile(w + "/events.jsonl"), before);
}

// ---- files and replay --------------------------------------------------------

TEST(EventsFiles, IndexAndCursorFilesFollowTheirGrammar) {
  // The number parser takes a leading plus and underscores between digits, so "+10" is 10 and
  // "2_0" is 20.
  EXPECT_EQ(*segmentEndCursor("events.+10-2_0.jsonl", 10), 20u);
  for (auto bad : {"events.jsonl", "events.10.jsonl", "events.-20.jsonl", "other.10-20.jsonl"})
    EXPECT_FALSE(segmentEndCursor(bad, 10)) << bad;
  test::TempHome home;
  std::string w = watchDir(home.path());
  // Blank lines and a missing final newline are accepted, and an empty index is valid. Rows must
  // ascend, start at 1 or more, not end before they start, name a file without a directory, and
  // use a single space.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"10 events.10-20.jsonl\n\n21 events.21-30.jsonl", true},
      {"21 events.21-30.jsonl\n10 events.10-20.jsonl\n", false},
      {"0 events.0-5.jsonl\n", false},
      {"10 events.10-9.jsonl\n", false},
      {"10 d/events.10-20.jsonl\n", false},
      {"10  events.10-20.jsonl\n", false},
      {"", true},
  };
  for (const auto& c : cases) {
    writeFile(w + "/events.segments.index", c.text);
    EXPECT_EQ(loadSegmentIndex(w + "/events.segments.index").has_value(), c.ok) << c.text;
  }
  // Whitespace around the number is trimmed but not allowed inside it. 18446744073709551616 is
  // 2^64, one more than 64 bits can hold, and must be refused instead of wrapping to 0.
  for (auto [text, want] : {std::pair<std::string, bool>{" 42\r\n", true}, {"", false}, {"\n", false},
                            {"4 2", false}, {"18446744073709551616", false}, {std::string(129, '1'), false}}) {
    writeFile(w + "/c", text);
    EXPECT_EQ(readCursor(w + "/c").has_value(), want) << text;
  }
  ::umask(0277);
  // With the umask at 0277, a file created with mode 0600 would end up as 0400. Finding 0600
  // afterwards shows that the mode is set explicitly and does not depend on the umask.
  ASSERT_TRUE(writeCursorAtomic(w + "/c", 0));
  ::umask(022);
  EXPECT_EQ(readFile(w + "/c"), "0\n");
  EXPECT_EQ(statOf(w + "/c").st_mode & 07777, 0600u);
}

TEST(EventsReplay, ChunksResumeAndSnapshotRequired) {
  test::TempHome home;
  std::string w = watchDir(home.path());
  std::string text;
  for (std::uint64_t c = 101; c <= 110; ++c) text += journalLine(c, encodeEpochChangedEvent("a~b", "c~d", 1));
  writeFile(w + "/events.jsonl", text);
  writeFile(w + "/events.start.cursor", "101\n");
  // 100 is just below the first kept cursor, 101, so nothing was missed and no snapshot is needed.
  // The limit of 3 returns 101 to 103 and leaves the replay incomplete.
  auto chunk = loadJournalReplaySinceLimit(home.path(), {ReplayFrom::Kind::resume_after, 100}, 3, std::nullopt);
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(chunk->snapshot_required);
  EXPECT_FALSE(chunk->complete);
  ASSERT_EQ(chunk->entries.size(), 3u);
  EXPECT_EQ(chunk->entries[0].cursor, 101u);
  // The last argument is an upper bound: after 103 and up to 107 leaves 104 to 107. The replay
  // counts as complete at that bound, although the journal goes on to 110.
  auto rest = loadJournalReplaySinceLimit(home.path(), {ReplayFrom::Kind::continue_after, 103}, std::nullopt, 107);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->entries.size(), 4u);
  EXPECT_TRUE(rest->complete);
  // Cursors 51 to 100 are no longer available, so the reader can't catch up from 50. It is told to
  // take a snapshot, and the replay starts over from 0 with all ten records.
  auto old = loadJournalReplaySinceLimit(home.path(), {ReplayFrom::Kind::resume_after, 50}, std::nullopt, std::nullopt);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->snapshot_required);
  EXPECT_EQ(old->after, 0u);
  EXPECT_EQ(old->entries.size(), 10u);
  auto bounds = readJournalBounds(home.path());
  ASSERT_TRUE(bounds);
  EXPECT_EQ(*bounds, (JournalBounds{110, 101, false}));
  writeFile(w + "/events.jsonl", text + journalLine(110, encodeEpochChangedEvent("a~b", "c~d", 1)));
  auto dup = loadJournalReplaySinceLimit(home.path(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->corruption);
  EXPECT_EQ(dup->corruption->line, 11u);
  EXPECT_EQ(dup->corruption->cause, Error::NonMonotonicJournalCursor);
}

// The boundary is the lowest of the limits present. The epoch cursor counts as one less, so that
// its record survives: min(100 - 1, 120) = 99. A cleanup cursor of 80 lowers it to 80, an
// acknowledgement of 50 to 50, and a degraded marker to 0, which keeps everything.
TEST(EventsFold, AcknowledgementsAndCursorsBoundWhatIsDropped) {
  struct Case {
    std::optional<std::uint64_t> epoch, cleanup, acked;
    bool degraded;
    std::uint64_t boundary;
  } cases[] = {
      {100, 120, {}, false, 99}, {100, 80, {}, false, 80}, {100, 80, 50, false, 50}, {100, 80, {}, true, 0},
  };
  for (const auto& c : cases) {
    // A new directory for each case, because a cursor, acknowledgement or marker file left by one
    // case would limit the next.
    test::TempDir dir;
    std::string w = watchDir(dir.path());
    std::string seg;
    for (std::uint64_t cur = 1; cur <= 130; ++cur) seg += journalLine(cur, encodeEpochChangedEvent("a~b", "c~d", 1));
    writeFile(w + "/" + segmentFileName(1, 130), seg);
    if (c.epoch) writeFile(w + "/events.epoch.cursor", std::to_string(*c.epoch) + "\n");
    if (c.cleanup) writeFile(w + "/events.cleanup.cursor", std::to_string(*c.cleanup) + "\n");
    if (c.acked) {
      ::mkdir((w + "/acked").c_str(), 0700);
      writeFile(w + "/acked/" + ackRecordName("app", "sub"), std::to_string(*c.acked) + "\n");
    }
    // The file is empty; its presence alone is the signal.
    if (c.degraded) writeFile(w + "/ack.degraded", "");
    Segment s{1, 130, segmentFileName(1, 130)};
    auto changed = foldIntoLedgerLocked(w, std::span(&s, 1), 1);
    ASSERT_TRUE(changed);
    auto ledger = lines(readFile(w + "/events.ledger.jsonl"));
    // Every record at or below the boundary goes.
    EXPECT_EQ(ledger.size(), 130 - c.boundary) << c.boundary;
  }
}

}  // namespace
}  // namespace kel::epoch
