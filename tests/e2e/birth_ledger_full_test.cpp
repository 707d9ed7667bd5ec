// A birth ledger whose table is full of the roots of processes long gone
// (a busy boot of short shells) still lets the real kel start a shell: the
// birth makes room instead of failing. A damaged ledger, or anything but a
// regular file at its name, makes every start refuse at once with one
// sentence that names the file and what to do, and never stalls a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "state/birth_ledger.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel::birth_ledger_full_test {

namespace bl = birth_ledger;

using FullLedgerHome = test::AccountHomeTest;

TEST_F(FullLedgerHome, ANewShellIsBornIntoALedgerFullOfRootsGone) {
  auto store = bl::Store::initIn(account_.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->prepareFork().has_value());
  std::string file(bl::kHeaderBytes, '\0');
  ASSERT_TRUE(bl::encodeHeader(store->epoch, std::span<std::uint8_t, bl::kHeaderBytes>(
                                                 reinterpret_cast<std::uint8_t*>(file.data()), bl::kHeaderBytes))
                  .has_value());
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  const bl::HomeDigest digest = bl::homeDigest(home_.path());
  std::vector<std::string> backings(bl::kMaxRoots);
  for (std::size_t i = 0; i < bl::kMaxRoots; ++i) {
    bl::Root root;
    // Pids above any the kernel hands out: no process has them.
    root.identity = {100 + i, static_cast<std::int32_t>(4'194'400 + i)};
    backings[i] = "s" + std::to_string(i) + ".g1";
    root.backing = backings[i];
    root.facts = bl::LinuxFacts{{}, true};
    root.home = digest;
    auto n = bl::encodeRootFrame(bl::Platform::linux, root, frame);
    ASSERT_TRUE(n.has_value());
    file.append(reinterpret_cast<const char*>(frame.data()), *n);
  }
  const std::string log = store->directory + "/" + std::string(bl::kLogName);
  test::writeFile(log, file);
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);

  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  // The roots gone were dropped; the shell's host (and the daemon that
  // started it) are recorded for this home.
  std::size_t records = 0;
  std::size_t shells = 0;
  auto walked = store->visitRecords([&](const bl::Record& record) {
    ++records;
    const auto* root = std::get_if<bl::Root>(&record);
    if (root && root->role == bl::Role::shell && root->home == digest) ++shells;
  });
  ASSERT_TRUE(walked.has_value()) << errorName(walked.error());
  EXPECT_EQ(shells, 1u);
  EXPECT_LE(records, 3u);
}

// The ledger of this boot, made by a first real start, whose shell is then
// killed so that nothing it records runs.
class DamagedLedgerHome : public FullLedgerHome {
 protected:
  void SetUp() override {
    FullLedgerHome::SetUp();
    ASSERT_EQ(within({"new", "--no-attach", "--exec", "--", "/bin/sh"}).status, 0);
    ASSERT_EQ(within({"kill", "--all", "localhost", "--yes"}).status, 0);
    auto store = bl::Store::initIn(account_.path());
    ASSERT_TRUE(store.has_value());
    log_ = store->directory + "/" + std::string(bl::kLogName);
    sound_ = test::readFile(log_);
    // The daemon's root and the shell's: a byte flipped in the first frame
    // is damage, not a torn tail.
    ASSERT_GT(sound_.size(), bl::kHeaderBytes + 40);
  }
  std::string sentence() const {
    return "kel: the birth ledger " + log_ +
           " is damaged (BirthLedgerDamaged) and kel never repairs it, so no shell of this account can start until "
           "the next boot. To start shells sooner: end the shells of every kel home of this account (`kel kill --all "
           "localhost` with KEL_HOME set to each), then move the file aside; the next start begins a new ledger. "
           "Moving it aside while those shells run would lose their birth records, and kel kill --prove-gone could no "
           "longer tell whether their session hosts still run.\n";
  }

  std::string log_;
  std::string sound_;
};

TEST_F(DamagedLedgerHome, EveryStartRefusesAtOnceNamingTheLedger) {
  const std::string copy = account_.file("ledger.copy");
  test::writeFile(copy, sound_);
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"a flipped byte",
       [&] {
         std::string bytes = sound_;
         bytes[bl::kHeaderBytes + 20] ^= 0x01;
         test::writeFile(log_, bytes);
       }},
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0); }},
      {"a link to a sound copy", [&] { ASSERT_EQ(::symlink(copy.c_str(), log_.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(log_.c_str());
    c.damage();
    for (std::vector<std::string> start : {std::vector<std::string>{"new", "--no-attach"}, {"new"}}) {
      auto refused = within(start);
      EXPECT_EQ(refused.status, 1) << start.size() << refused.err;
      EXPECT_TRUE(refused.err.ends_with(sentence())) << refused.err;
      EXPECT_EQ(refused.err.find("ShellBirthNoEffect"), std::string::npos) << refused.err;
    }
  }
  EXPECT_EQ(test::readFile(copy), sound_);
  // Moved aside once nothing it records runs, the next start begins anew.
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  EXPECT_EQ(within({"new", "--no-attach"}).status, 0);
}

// The real attach child's ledger sentence is the whole failure of a
// detached start only with the record it hands over: the same child run
// with the descriptor's variable removed says the same words, and the start
// then says its own ending after them.
TEST_F(DamagedLedgerHome, TheLedgerSentenceIsTheWholeFailureOnlyWithItsRecord) {
  std::string bytes = sound_;
  bytes[bl::kHeaderBytes + 20] ^= 0x01;
  test::writeFile(log_, bytes);
  const std::string stand_in = account_.file("attach-child.sh");
  for (const bool record : {true, false}) {
    SCOPED_TRACE(record ? "with its record" : "without");
    test::writeFile(stand_in, std::string("#!/bin/sh\n") + (record ? "" : "unset KEL_START_REFUSAL_FD\n") +
                                  "exec /bin/sh -c \"$2\"\n");
    ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
    auto refused = test::run({"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY, "new", "--no-attach"},
                             {"KEL_HOME=" + home_.path(), "KEL_TEST_DETACHED_ATTACH_CHILD=" + stand_in});
    EXPECT_EQ(refused.status, 1) << refused.err;
    const std::size_t at = refused.err.find(sentence());
    ASSERT_NE(at, std::string::npos) << refused.err;
    const std::string after = refused.err.substr(at + sentence().size());
    if (record) {
      EXPECT_EQ(after, "") << refused.err;
    } else {
      EXPECT_TRUE(test::regexMatch(after, test::Regex("kel: detached spawn for s[0-9]+\\.g[0-9]+ exited 1\n"
                                                     "kel: detached create failed: ShellBirthNoEffect\n")))
          << refused.err;
    }
  }
}

// The lock holds nothing, so a pipe, a link, a directory or a second name of
// another file at its name is
// moved aside by the command the refusal shows, typed as it reads.
TEST_F(DamagedLedgerHome, AnythingButAFileAtTheLockIsNamedWithACommandThatClearsIt) {
  const std::string lock = log_.substr(0, log_.rfind('/') + 1) + std::string(bl::kLockName);
  const std::string copy = account_.file("lock.copy");
  test::writeFile(copy, "");
  ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
  struct Case {
    const char* what;
    const char* error;
    std::function<void()> plant;
  } cases[] = {
      {"a named pipe", "PrivateFileNotRegular", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a link to a file of this account", "SymLinkLoop",
       [&] { ASSERT_EQ(::symlink(copy.c_str(), lock.c_str()), 0); }},
      {"a directory", "IsDir", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
      {"a second name of a file of this account", "PrivateFileHardLinked",
       [&] { ASSERT_EQ(::link(copy.c_str(), lock.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (::unlink(lock.c_str()) != 0) {
      ASSERT_EQ(::rmdir(lock.c_str()), 0);
    }
    c.plant();
    const std::string said = "kel: the birth ledger's lock " + lock + " is not a file of this account that kel made (" +
                             c.error +
                             "), so no shell of this account can start. To start shells again, move it aside (`mv " +
                             lock + " " + lock + ".aside`); the next start makes a new lock.\n";
    for (std::vector<std::string> start : {std::vector<std::string>{"new", "--no-attach"}, {"new"}}) {
      auto refused = within(start);
      EXPECT_EQ(refused.status, 1) << start.size() << refused.err;
      EXPECT_TRUE(refused.err.ends_with(said)) << refused.err;
      EXPECT_EQ(refused.err.find("ShellBirthNoEffect"), std::string::npos) << refused.err;
    }
    // The remedy as a user types it.
    const std::string typed = said.substr(said.find("(`") + 2, said.find("`)") - said.find("(`") - 2);
    auto moved = test::run({"/bin/sh", "-c", typed}, {});
    ASSERT_EQ(moved.status, 0) << typed << moved.err;
    EXPECT_EQ(within({"new", "--no-attach"}).status, 0);
    ASSERT_EQ(within({"kill", "--all", "localhost", "--yes"}).status, 0);
    if (::unlink((lock + ".aside").c_str()) != 0) {
      ASSERT_EQ(::rmdir((lock + ".aside").c_str()), 0);
    }
  }
  EXPECT_EQ(test::readFile(copy), "");
}

// Damage that readers pass over but every append refuses: two different
// root frames for one process, and more roots than the table holds. The
// refusal names the ledger and the cause, for either start.
TEST_F(DamagedLedgerHome, DamageOnlyTheAppendSeesIsNamedWithItsCause) {
  auto store = bl::Store::initIn(account_.path());
  ASSERT_TRUE(store.has_value());
  std::string header(bl::kHeaderBytes, '\0');
  ASSERT_TRUE(bl::encodeHeader(store->epoch, std::span<std::uint8_t, bl::kHeaderBytes>(
                                                   reinterpret_cast<std::uint8_t*>(header.data()), bl::kHeaderBytes))
                  .has_value());
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  auto root = [&](std::int32_t pid, std::string_view backing) {
    bl::Root r;
    // Pids above any the kernel hands out: no process has them.
    r.identity = {static_cast<std::uint64_t>(pid), pid};
    r.backing = backing;
    r.facts = bl::LinuxFacts{{}, true};
    auto n = bl::encodeRootFrame(bl::Platform::linux, r, frame);
    EXPECT_TRUE(n.has_value());
    return std::string(reinterpret_cast<const char*>(frame.data()), n.value_or(0));
  };
  std::string doubled = header + root(4'194'400, "s1.g1") + root(4'194'400, "s2.g1");
  std::string crowded = header;
  for (std::size_t i = 0; i <= bl::kMaxRoots; ++i) crowded += root(static_cast<std::int32_t>(4'194'400 + i), "s1.g1");
  struct Case {
    const char* what;
    const std::string* bytes;
    std::string cause;
  } cases[] = {
      {"two records of one process", &doubled, ": it holds two different birth records of one process, which no kel writes"},
      {"more roots than kel keeps", &crowded, ": it holds more process records than the 16384 kel ever keeps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(log_.c_str());
    test::writeFile(log_, *c.bytes);
    ASSERT_EQ(::chmod(log_.c_str(), 0600), 0);
    // A reader walks it whole.
    ASSERT_TRUE(store->visitRecords([](const bl::Record&) {}).has_value());
    std::string said = sentence();
    said.insert(said.find(", so no shell"), c.cause);
    for (std::vector<std::string> start : {std::vector<std::string>{"new", "--no-attach"}, {"new"}}) {
      auto refused = within(start);
      EXPECT_EQ(refused.status, 1) << start.size() << refused.err;
      EXPECT_TRUE(refused.err.ends_with(said)) << refused.err;
      EXPECT_EQ(refused.err.find("ShellBirthNoEffect"), std::string::npos) << refused.err;
    }
    EXPECT_EQ(test::readFile(log_), *c.bytes);
  }
}

// A kill reads the ledger in the shell's host (which of its processes are
// other homes' hosts) and, for --prove-gone, in the daemon: a pipe there is
// refused as damage at once, and both answer.
TEST_F(DamagedLedgerHome, APipeAtTheLedgerStallsNoKill) {
  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string handle = made.out.substr(0, made.out.find('.'));
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  auto killed = within({"kill", handle});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_EQ(killed.out, "killed: " + handle + "\n") << killed.err;

  // A host whose socket is gone while it runs: the daemon must ask the
  // ledger whether it still lives, and cannot.
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  test::writeFile(log_, sound_);
  ASSERT_EQ(::chmod(log_.c_str(), 0600), 0);
  auto second = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string backing = second.out.substr(0, second.out.find('\n'));
  pid_t host = 0;
  auto store = bl::Store::initIn(account_.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->visitRecords([&](const bl::Record& record) {
                     const auto* root = std::get_if<bl::Root>(&record);
                     if (root && root->role == bl::Role::shell && root->backing == backing) host = root->identity.pid;
                   }).has_value());
  ASSERT_GT(host, 0);
  ASSERT_EQ(::unlink(home_.file("dod/" + backing).c_str()), 0);
  ASSERT_EQ(::unlink(log_.c_str()), 0);
  ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
  auto proved = within({"kill", "--prove-gone", backing});
  ::kill(host, SIGKILL);
  EXPECT_EQ(proved.status, 1) << proved.err;
  EXPECT_NE(proved.err.find("kel cannot read this boot's birth ledger (BirthLedgerDamaged)"), std::string::npos)
      << proved.err;
}

}  // namespace kel::birth_ledger_full_test
