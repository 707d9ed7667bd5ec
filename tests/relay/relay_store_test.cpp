// The relay store on real files: its own forms and nothing else, the boot
// adoption, the sweep's limits and expiry, the lock; relay delivery into a
// real host record and terminal, and marker matching against the store.
#include "relay/relay_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/io_ctx.h"
#include "relay/relay_admission.h"
#include "relay/relay_match.h"
#include "session_host/cfg.h"
#include "session_host/host_record.h"
#include "support/temp_home.h"
#include "terminal/terminal_test_util.h"

namespace kel::relay_store {
namespace relay_store_test {

using relay_provenance::Record;
using test::readFile;
using test::writeFile;

const BootId kBoot = *BootId::init("boot-one");

std::uint32_t modeOf(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

Record recordFor(std::uint8_t seed, std::string_view backing, std::int64_t accepted) {
  relay_provenance::Nonce n;
  n.fill(seed);
  Record r;
  r.delivery_id = relay_provenance::deliveryId(n);
  r.target_backing = std::string(backing);
  r.accepted_at_utc_ms = accepted;
  r.body = relay_provenance::digestOf("x");
  r.mark = relay_provenance::MarkOutcome::unmarkedFor(relay_provenance::UnmarkedReason::foreground_other);
  r.framing = relay_provenance::Framing::unframed;
  return r;
}

// A marked delivery still waiting for its prompt; `id` tells many apart.
Record pendingFor(std::uint16_t id, std::string_view backing, std::int64_t accepted) {
  Record r = recordFor(0x5a, backing, accepted);
  r.delivery_id[14] = static_cast<std::uint8_t>(id >> 8);
  r.delivery_id[15] = static_cast<std::uint8_t>(id);
  r.mark = relay_provenance::MarkOutcome::markedFor(relay_provenance::Foreground::claude);
  r.presentations = relay_provenance::Presentations::ofBody("x");
  r.framing = relay_provenance::Framing::fenced;
  return r;
}

class RelayStore : public ::testing::Test {
 protected:
  // Until a file made now has a later change time than `path`, at most 10 s.
  bool clockPassed(const std::string& path) {
    struct stat rec{};
    if (::stat(path.c_str(), &rec) != 0) return false;
    const std::string probe = home.path() + "/clock-probe";
    const std::int64_t deadline = io_ctx::systemClock().monotonicMs() + 10'000;
    for (;;) {
      ::unlink(probe.c_str());
      writeFile(probe, "");
      struct stat st{};
      if (::stat(probe.c_str(), &st) != 0) return false;
      if (st.st_ctim.tv_sec > rec.st_ctim.tv_sec ||
          (st.st_ctim.tv_sec == rec.st_ctim.tv_sec && st.st_ctim.tv_nsec > rec.st_ctim.tv_nsec))
        return true;
      if (io_ctx::systemClock().monotonicMs() >= deadline) return false;
      ::sched_yield();
    }
  }
  std::string root() const { return home.path() + "/relay-v1"; }
  std::string records() const { return root() + "/records"; }
  Store open(const BootId& boot = kBoot) {
    auto s = Store::open(Access::create, home.path(), boot);
    EXPECT_TRUE(s && *s) << (s ? "none" : errorName(s.error()));
    return std::move(**s);
  }
  Error openError() {
    auto s = Store::open(Access::create, home.path(), kBoot);
    return s ? Error::Unexpected : s.error().error;
  }
  name_refusal::Refused<void> sweep(Store& s, std::string_view backing, std::int64_t now) {
    auto l = s.lock(kLockWaitMs);
    if (!l) return std::unexpected(l.error());
    return l->sweepAndReserve(backing, now);
  }
  test::TempHome home;
};

TEST_F(RelayStore, OpensOnlyItsOwnForms) {
  auto none = Store::open(Access::existing, home.path(), kBoot);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_NE(::access(root().c_str(), F_OK), 0);
  { auto s = open(); }
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(records()), 0700u);
  EXPECT_EQ(modeOf(root() + "/lock"), 0600u);
  EXPECT_EQ(readFile(root() + "/lock"), "");
  EXPECT_TRUE(Store::open(Access::existing, home.path(), kBoot).value().has_value());

  ASSERT_EQ(::chmod((root() + "/lock").c_str(), 0644), 0);
  EXPECT_EQ(openError(), Error::StoreInvalid);
  ASSERT_EQ(::chmod((root() + "/lock").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0770), 0);
  EXPECT_EQ(openError(), Error::StoreInvalid);
  ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
  // A root that is a link to a real store is refused.
  test::TempDir elsewhere;
  ASSERT_EQ(::rename(root().c_str(), elsewhere.file("store").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.file("store").c_str(), root().c_str()), 0);
  EXPECT_EQ(openError(), Error::StoreInvalid);
}

TEST_F(RelayStore, WhatLiesAtTheRecordsDirectoryIsNamedAsADirectory) {
  { auto s = open(); }
  test::TempDir elsewhere;
  ASSERT_EQ(::rename(records().c_str(), elsewhere.file("records").c_str()), 0);
  const std::string opening = records() + " is not a directory (NotDir): move it aside and make it again (`mv ";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    if (link) {
      ASSERT_EQ(::symlink(elsewhere.file("records").c_str(), records().c_str()), 0);
    } else {
      test::writeFile(records(), "");
    }
    EXPECT_EQ(openError(), Error::StoreInvalid);
    auto found = relay_store::diagnose(home.path());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->sentence().starts_with(opening)) << found->sentence();
    ASSERT_EQ(::unlink(records().c_str()), 0);
  }
}

TEST_F(RelayStore, ABootChangeEmptiesRecordsAndStrayNamesAreRefused) {
  Store s = open();
  ASSERT_TRUE(sweep(s, "s1.g1", 1000));
  EXPECT_EQ(readFile(root() + "/boot"), "boot-one");
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->publish(recordFor(1, "s1.g1", 1000)));
  }
  writeFile(records() + "/" + stagingName(recordFor(2, "s1.g1", 0).delivery_id), "half");
  Store next = open(*BootId::init("boot-two"));
  ASSERT_TRUE(sweep(next, "s1.g1", 1000));
  EXPECT_TRUE(std::filesystem::is_empty(records()));
  EXPECT_EQ(readFile(root() + "/boot"), "boot-two");
  EXPECT_NE(::access((root() + "/.boot.tmp").c_str(), F_OK), 0);

  // A stale staging file goes; any other name makes the store invalid.
  writeFile(records() + "/" + stagingName(recordFor(3, "s1.g1", 0).delivery_id), "half");
  ASSERT_TRUE(sweep(next, "s1.g1", 1000));
  EXPECT_TRUE(std::filesystem::is_empty(records()));
  writeFile(records() + "/junk", "");
  EXPECT_EQ(sweep(next, "s1.g1", 1000).error(), Error::StoreInvalid);
  ::unlink((records() + "/junk").c_str());
  // A record too long, or named for another id, is invalid too.
  const auto id = recordFor(4, "s1.g1", 0).delivery_id;
  writeFile(records() + "/" + finalName(id), std::string(32769, ' '));
  ::chmod((records() + "/" + finalName(id)).c_str(), 0600);
  EXPECT_EQ(sweep(next, "s1.g1", 1000).error(), Error::StoreInvalid);
  writeFile(records() + "/" + finalName(id), recordFor(5, "s1.g1", 0).encode());
  EXPECT_EQ(sweep(next, "s1.g1", 1000).error(), Error::StoreInvalid);
}

// A link or a pipe at the name of a record being written is a leftover like
// a stale file: the sweep removes it without following it, and the next
// delivery is recorded. A directory there is still refused.
TEST_F(RelayStore, ALeftoverOfAnyKindButADirectoryAtATemporaryNameGoes) {
  Store s = open();
  ASSERT_TRUE(sweep(s, "s1.g1", 1000));
  test::TempDir elsewhere;
  const std::string target = elsewhere.file("target");
  writeFile(target, "untouched");
  const std::string tmp = records() + "/.kel-tmp-00000000000000ab";
  const std::string staging = records() + "/" + stagingName(recordFor(6, "s1.g1", 0).delivery_id);
  for (const std::string& name : {tmp, staging}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
    ASSERT_TRUE(sweep(s, "s1.g1", 1000));
    EXPECT_TRUE(std::filesystem::is_empty(records()));
    EXPECT_EQ(readFile(target), "untouched");
    ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
    ASSERT_TRUE(sweep(s, "s1.g1", 1000));
    EXPECT_TRUE(std::filesystem::is_empty(records()));
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    EXPECT_EQ(sweep(s, "s1.g1", 1000).error(), Error::StoreInvalid);
    ::rmdir(name.c_str());
  }
}

TEST_F(RelayStore, LimitsExpiryAndTheLock) {
  Store s = open();
  ASSERT_TRUE(sweep(s, "s3.g2", 0));  // this boot's store
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    for (std::uint16_t i = 0; i < 64; ++i) ASSERT_TRUE(l->publish(pendingFor(i, "s3.g2", 1'000'000)));
    ASSERT_TRUE(l->publish(recordFor(200, "s4.g1", 1'000'000 - 600'000 + 5)));
  }
  EXPECT_EQ(sweep(s, "s3.g2", 1'000'000).error(), Error::StoreFull);
  EXPECT_TRUE(sweep(s, "s4.g1", 1'000'000));
  // Exactly 600,000 ms after acceptance a record has expired and goes.
  const std::string old = records() + "/" + finalName(recordFor(200, "", 0).delivery_id);
  EXPECT_EQ(::access(old.c_str(), F_OK), 0);
  EXPECT_TRUE(sweep(s, "s4.g1", 1'000'005));
  EXPECT_NE(::access(old.c_str(), F_OK), 0);
  EXPECT_EQ(sweep(s, "s3.g2", 1'599'999).error(), Error::StoreFull);
  EXPECT_TRUE(sweep(s, "s3.g2", 1'600'000));
  EXPECT_TRUE(std::filesystem::is_empty(records()));

  int held = ::open((root() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto timed = s.lock(20);
  EXPECT_FALSE(timed);
  EXPECT_EQ(timed.error(), Error::LockTimeout);
  ::close(held);
  EXPECT_TRUE(s.lock(20));
}

// A full limit gives up the records no prompt can match any more (unmarked
// or consumed), oldest first and only as many as it needs; other shells'
// spent records go only for the store's own limit, and deliveries waiting
// for their prompt never go.
TEST_F(RelayStore, AFullLimitGivesUpSpentRecordsOldestFirst) {
  Store s = open();
  ASSERT_TRUE(sweep(s, "s3.g2", 0));
  auto present = [&](const Record& r) {
    return ::access((records() + "/" + finalName(r.delivery_id)).c_str(), F_OK) == 0;
  };
  const std::int64_t now = 1'000'000;
  const Record oldest = recordFor(0, "s3.g2", now - 3);
  const Record consumed = pendingFor(900, "s3.g2", now - 2).consumedAs(relay_provenance::Consumed{});
  const Record other_spent = recordFor(1, "s5.g1", now - 10);
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->publish(oldest));
    ASSERT_TRUE(l->publish(consumed));
    ASSERT_TRUE(l->publish(other_spent));
    for (std::uint16_t i = 0; i < 62; ++i) ASSERT_TRUE(l->publish(pendingFor(i, "s3.g2", now - 1)));
  }
  // 64 live for s3.g2: the oldest spent one goes, the next stays.
  ASSERT_TRUE(sweep(s, "s3.g2", now));
  EXPECT_FALSE(present(oldest));
  EXPECT_TRUE(present(consumed));
  EXPECT_TRUE(present(other_spent));
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->publish(pendingFor(62, "s3.g2", now)));
  }
  ASSERT_TRUE(sweep(s, "s3.g2", now));
  EXPECT_FALSE(present(consumed));
  EXPECT_TRUE(present(other_spent));  // another shell's, and the store has room
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->publish(pendingFor(63, "s3.g2", now)));
  }
  EXPECT_EQ(sweep(s, "s3.g2", now).error(), Error::StoreFull);  // 64 waiting
  EXPECT_TRUE(sweep(s, "s4.g1", now));

  // The store's limit: 1,024 live gives up any shell's spent record.
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    for (std::uint16_t i = 0; i < kLiveMax - 65; ++i)
      ASSERT_TRUE(l->publish(pendingFor(1000 + i, "s9.g" + std::to_string(i + 1), now)));
  }
  ASSERT_TRUE(sweep(s, "s4.g1", now));
  EXPECT_FALSE(present(other_spent));
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->publish(pendingFor(5000, "s4.g1", now)));
  }
  EXPECT_EQ(sweep(s, "s4.g1", now).error(), Error::StoreFull);
}

// A memo spares the records a sweep already read, yet every change to one
// is seen: a consumed record renamed over it, bytes rewritten in place, a
// mode opened to others. A record younger than two seconds is not kept.
TEST_F(RelayStore, AMemoSkipsOnlyRecordsThatDidNotChange) {
  Store s = open();
  SweepMemo memo;
  const std::int64_t now = io_ctx::systemClock().wallMs();
  auto sweepWith = [&](std::int64_t at) {
    auto l = s.lock(kLockWaitMs);
    if (!l) return name_refusal::Refused<void>(std::unexpected(l.error()));
    return l->sweepAndReserve("s3.g2", at, &memo);
  };
  ASSERT_TRUE(sweepWith(now));
  const Record last = pendingFor(63, "s3.g2", now);
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    for (std::uint16_t i = 0; i < 63; ++i) ASSERT_TRUE(l->publish(pendingFor(i, "s3.g2", now)));
    ASSERT_TRUE(l->publish(last));
  }
  EXPECT_EQ(sweepWith(now).error(), Error::StoreFull);
  EXPECT_EQ(memo.size(), 0u);  // all of them just written
  const std::int64_t later = now + 10'000;
  EXPECT_EQ(sweepWith(later).error(), Error::StoreFull);
  EXPECT_EQ(memo.size(), 64u);
  EXPECT_EQ(sweepWith(later).error(), Error::StoreFull);

  const std::string path = records() + "/" + finalName(last.delivery_id);
  const std::string bytes = readFile(path);
  // The sweeps above were told the time is ten seconds on; the file
  // system's clock must really have moved past the record before it is
  // changed, as it has for any record a real sweep remembers.
  ASSERT_TRUE(clockPassed(path));
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "?", 1, 0), 1);  // same size, no longer a record
    ::close(fd);
  }
  EXPECT_EQ(sweepWith(later).error(), Error::StoreInvalid);
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), 1, 0), 1);
    ::close(fd);
  }
  EXPECT_EQ(sweepWith(later).error(), Error::StoreFull);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(sweepWith(later).error(), Error::StoreInvalid);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(sweepWith(later).error(), Error::StoreFull);

  // Consumed, it is spent: the next sweep gives it up for the new delivery.
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    ASSERT_TRUE(l->replace(last.consumedAs(relay_provenance::Consumed{})));
  }
  EXPECT_TRUE(sweepWith(later));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ(memo.size(), 63u);
  // Expired records leave the memo with their files.
  EXPECT_TRUE(sweepWith(now + relay_provenance::kRecordLifetimeMs));
  EXPECT_TRUE(std::filesystem::is_empty(records()));
  EXPECT_EQ(memo.size(), 0u);
}

// Past a few hundred remembered records a sweep shares their lookups with
// a helper thread; a change to any one of them, wherever it falls among the
// lookups, is still seen by the very next sweep, and so is one renamed over
// or removed.
TEST_F(RelayStore, AMemoOfManyRecordsStillSeesEachChange) {
  Store s = open();
  SweepMemo memo;
  const std::int64_t now = io_ctx::systemClock().wallMs();
  const std::int64_t later = now + 10'000;
  auto sweepWith = [&](std::int64_t at) {
    auto l = s.lock(kLockWaitMs);
    if (!l) return name_refusal::Refused<void>(std::unexpected(l.error()));
    return l->sweepAndReserve("s1.g1", at, &memo);
  };
  ASSERT_TRUE(sweepWith(now));
  const std::size_t count = kHelpedSweepMin * 2 + 7;
  std::vector<Record> all;
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    for (std::size_t i = 0; i < count; ++i) {
      Record r = recordFor(0x33, "s9.g1", now);
      r.delivery_id[14] = static_cast<std::uint8_t>(i >> 8);
      r.delivery_id[15] = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(l->publish(r));
      all.push_back(r);
    }
  }
  ASSERT_TRUE(sweepWith(later));
  ASSERT_EQ(memo.size(), count);
  ASSERT_TRUE(sweepWith(later));
  ASSERT_TRUE(clockPassed(records() + "/" + finalName(all.back().delivery_id)));

  auto pathOf = [&](std::size_t i) { return records() + "/" + finalName(all[i].delivery_id); };
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, count / 3, count / 2, count - 2, count - 1}) {
    SCOPED_TRACE(i);
    const std::string path = pathOf(i);
    const std::string bytes = readFile(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "?", 1, 0), 1);
    EXPECT_EQ(sweepWith(later).error(), Error::StoreInvalid);
    ASSERT_EQ(::pwrite(fd, bytes.data(), 1, 0), 1);
    ::close(fd);
    EXPECT_TRUE(sweepWith(later));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(sweepWith(later).error(), Error::StoreInvalid);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_TRUE(sweepWith(later));
  }
  // Another file renamed over a remembered one is read as the new file: a
  // record for the target shell now, which counts against its limit.
  const std::string moved = home.path() + "/moved";
  Record own = all[count / 2];
  own.target_backing = "s1.g1";
  own.mark = relay_provenance::MarkOutcome::markedFor(relay_provenance::Foreground::claude);
  own.presentations = relay_provenance::Presentations::ofBody("x");
  own.framing = relay_provenance::Framing::fenced;
  {
    auto l = s.lock(kLockWaitMs);
    ASSERT_TRUE(l);
    for (std::uint16_t i = 0; i < kLivePerBackingMax - 1; ++i) ASSERT_TRUE(l->publish(pendingFor(i, "s1.g1", now)));
  }
  EXPECT_TRUE(sweepWith(later));
  writeFile(moved, own.encode());
  ASSERT_EQ(::chmod(moved.c_str(), 0600), 0);
  ASSERT_EQ(::rename(moved.c_str(), pathOf(count / 2).c_str()), 0);
  EXPECT_EQ(sweepWith(later).error(), Error::StoreFull);
  // A removed one leaves the memo with its file.
  ASSERT_EQ(::unlink(pathOf(count / 2).c_str()), 0);
  EXPECT_TRUE(sweepWith(later));
  EXPECT_EQ(memo.size(), count - 1 + kLivePerBackingMax - 1);
}

TEST_F(RelayStore, ARecordReadsBackAndIdsAreFreeUntilUsed) {
  Store s = open();
  auto l = s.lock(kLockWaitMs);
  ASSERT_TRUE(l);
  const Record r = recordFor(9, "s1.g1", 5);
  EXPECT_TRUE(l->idIsFree(r.delivery_id).value());
  EXPECT_FALSE(l->read(r.delivery_id).value());
  ASSERT_TRUE(l->publish(r));
  EXPECT_FALSE(l->idIsFree(r.delivery_id).value());
  EXPECT_EQ(modeOf(records() + "/" + finalName(r.delivery_id)), 0600u);
  EXPECT_EQ(l->read(r.delivery_id).value(), r);
  EXPECT_EQ(parseFinalName(finalName(r.delivery_id)), r.delivery_id);
  EXPECT_EQ(parseStagingName(stagingName(r.delivery_id)), r.delivery_id);
  EXPECT_EQ(finalName(r.delivery_id).size(), 37u);
  EXPECT_EQ(stagingName(r.delivery_id).size(), 45u);
}

// Relay delivery into a host record with no pseudo-terminal (nothing is
// sampled, so nothing is marked).
class RelayDelivery : public ::testing::Test {
 protected:
  RelayDelivery()
      : cfg(*cfg::initCfg(home.path())), d(cfg, "s1.g1"), t(terminal::test::makeTerm(80, 24)), view(d, *t) {}
  relay_admission::Text text(std::string_view body) {
    relay_admission::Text x;
    x.request.body = body;
    x.request.submit = true;
    x.gate = relay_admission::Gate::v1;
    x.policy = relay_provenance::MarkPolicy::auto_;
    x.sender.kind = relay_provenance::Sender::Kind::unknown;
    return x;
  }
  test::TempHome home;
  cfg::Cfg cfg;
  host_record::Record d;
  std::unique_ptr<terminal::Terminal> t;
  // What the loop lends the relay of the host.
  host_record::SendPasteView view;
};

TEST_F(RelayDelivery, RecordsBeforeQueueingAndRollsBackAFailedPublish) {
  auto r = relay_admission::deliver(view, text("hello"));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->v1.kind, relay_wire::Reply::Kind::queued);
  EXPECT_EQ((*r)->v1.mark.reason, relay_provenance::UnmarkedReason::foreground_unsampled);
  EXPECT_EQ(d.pty_write_buf, "hello\r");
  const std::string rec = readFile(home.path() + "/relay-v1/records/" + finalName((*r)->v1.delivery_id));
  EXPECT_NE(rec.find("\"reason\":\"foreground_unsampled\""), std::string::npos) << rec;

  // A publish that cannot write leaves the input byte for byte as it was.
  d.pty_write_buf = "typed before";
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto failed = relay_admission::deliver(view, text("lost"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->v1.kind, relay_wire::Reply::Kind::refused);
  EXPECT_EQ((*failed)->v1.refusal, relay_wire::Refusal::provenance_unavailable);
  EXPECT_EQ(d.pty_write_buf, "typed before");
  // No staging file is left behind.
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path() + "/relay-v1/records")) {
    EXPECT_TRUE(parseFinalName(e.path().filename().string())) << e.path();
    ++n;
  }
  EXPECT_EQ(n, 1u);

  // A legacy sender whose delivery cannot be recorded gets no answer.
  ASSERT_EQ(::chmod((home.path() + "/relay-v1").c_str(), 0770), 0);
  auto legacy = relay_admission::handle(view, std::string("\x01", 1) + "hi");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(*legacy);
  auto v1 = relay_admission::deliver(view, text("x"));
  ASSERT_TRUE(v1 && *v1);
  EXPECT_EQ((*v1)->v1.refusal, relay_wire::Refusal::provenance_unavailable);
  EXPECT_EQ(d.pty_write_buf, "typed before");
}

TEST_F(RelayStore, MatchingStopsEarlyOnStoreTroubleAndBadInput) {
  auto matchWith = [&](std::string_view envelope, Store* store) {
    relay_match::Request req;
    req.envelope = envelope;
    req.store = store;
    req.now_ms = 1000;
    req.lock_wait_ms = 20;
    req.binding = [] { return relay_provenance::Binding{"s1.g1"}; };
    return *relay_match::match(req);
  };
  const std::string n(32, 'a');
  const std::string marked = "{\"prompt\":\"[kel-relay v1 " + n + " begin]\\nx\\n[kel-relay v1 " + n + " end]\"}";
  EXPECT_EQ(matchWith("{\"prompt\":\"plain\"}", nullptr).status, relay_match::Status::silent);
  for (std::string_view bad : {"", "[]", "{\"prompt\":1}", "{\"other\":\"x\"}"}) {
    auto o = matchWith(bad, nullptr);
    EXPECT_EQ(o.status, relay_match::Status::completed);
    EXPECT_NE(o.context.find("(invalid_hook_input)"), std::string::npos) << bad;
  }
  auto no_store = matchWith(marked, nullptr);
  ASSERT_EQ(no_store.results.size(), 1u);
  EXPECT_EQ(no_store.results[0].verdict.kind, relay_provenance::Verdict::Kind::unverified);
  std::string five = "{\"prompt\":\"";
  for (char c : std::string("abcde"))
    five += "[kel-relay v1 " + std::string(32, c) + " begin]\\nx\\n[kel-relay v1 " + std::string(32, c) + " end]\\n";
  five += "\"}";
  EXPECT_NE(matchWith(five, nullptr).context.find("(too_many_markers)"), std::string::npos);

  Store s = open();
  int held = ::open((root() + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto timed = matchWith(marked, &s);
  EXPECT_EQ(timed.status, relay_match::Status::store_failure);
  EXPECT_NE(timed.context.find("(lookup_timeout)"), std::string::npos);
  ::close(held);
  // A record that is a link is no record of the store's.
  ASSERT_TRUE(sweep(s, "s1.g1", 1000));
  relay_provenance::Nonce a;
  a.fill(0xaa);
  const std::string link = records() + "/" + finalName(relay_provenance::deliveryId(a));
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  auto invalid = matchWith(marked, &s);
  EXPECT_EQ(invalid.status, relay_match::Status::store_failure);
  EXPECT_NE(invalid.context.find("(store_invalid)"), std::string::npos) << invalid.context;
}

}  // namespace
}  // namespace kel::relay_store
