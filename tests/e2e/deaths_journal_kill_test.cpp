// A kill whose shell's host cannot journal its death, because something
// else lies at a name of the deaths journal (`dod/watch/deaths.jsonl` or
// `deaths.lock`: a pipe, a symbolic link, a second name of a file outside
// the home, a directory, another account's file), through the real kel in
// a temporary home. Three roads end a shell: `kel kill` of a live shell,
// `kel kill` of a shell whose host already ended, and `kel kill --all`.
// Each either removes the shell's row (its host is proven gone) or fails
// naming the journal's file with what to do; never the bare "no positive
// gone proof" that tells the user to assert what kel could have proven.
// With the file put back, a shell the verb said it killed is listed no more.
//
// The session hosts of these homes wait a moment between closing their
// socket and removing it (a test build's seam), so every kill meets the
// socket that refuses connections which a loaded machine shows a kill by
// chance: the kill's judgement must not hang on that moment.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/foreign_entries.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace kel {
namespace deaths_journal_kill_test {

namespace fs = std::filesystem;
using test::foreign_entries::Kind;
using test::foreign_entries::kindName;

enum class Verb { kill_live, kill_ended, kill_all };

struct Param {
  const char* name;
  Kind kind;
  Verb verb;
};

std::vector<Param> params() {
  std::vector<Param> all;
  for (const char* name : {"dod/watch/deaths.jsonl", "dod/watch/deaths.lock"}) {
    for (Kind k : test::foreign_entries::kKinds) {
      for (Verb v : {Verb::kill_live, Verb::kill_ended, Verb::kill_all}) all.push_back({name, k, v});
    }
  }
  return all;
}

std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  static const char* const kVerbs[] = {"KillLive", "KillEnded", "KillAll"};
  const std::string file = fs::path(info.param.name).filename().string() == "deaths.lock" ? "Lock" : "Journal";
  return file + kindName(info.param.kind) + kVerbs[static_cast<int>(info.param.verb)];
}

class DeathsJournalKill : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (GetParam().kind == Kind::foreign) {
      passwd* pw = ::getpwnam("kel-test");
      if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
      other_uid_ = pw->pw_uid;
      other_gid_ = pw->pw_gid;
    }
    test::exportHome(env_, account_, home_);
    env_.set("KEL_TEST_HOST_SOCKET_UNLINK_DELAY_MS", "400");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    std::error_code ec;
    if (!moved_.empty() && fs::exists(moved_, ec)) putBack();
    kel({"kill", "--all", "localhost", "--yes"}, 30);
    kel({"daemon", "--stop"}, 30);
  }
  test::RunResult kel(std::vector<std::string> args, int seconds) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), KEL_BINARY});
    return test::run(args);
  }
  std::string started(std::vector<std::string> exec) {
    std::vector<std::string> args = {"new", "--no-attach", "--exec", "--"};
    args.insert(args.end(), exec.begin(), exec.end());
    auto made = kel(args, 60);
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out.substr(0, made.out.find('\n'));
  }
  // Moves the journal's file aside and puts the foreign entry in its place.
  ::testing::AssertionResult plant() {
    const Kind kind = GetParam().kind;
    path_ = home_.file(GetParam().name);
    moved_ = aside_.file("kel-made");
    if (::rename(path_.c_str(), moved_.c_str()) != 0) return ::testing::AssertionFailure() << "no " << path_;
    bool planted = false;
    switch (kind) {
      case Kind::fifo: planted = ::mkfifo(path_.c_str(), 0600) == 0; break;
      case Kind::symlink:
        test::writeFile(aside_.file("target"), "untouched\n");
        planted = ::symlink(aside_.file("target").c_str(), path_.c_str()) == 0;
        break;
      case Kind::hardlink: {
        // A second name of a copy of what kel wrote, outside the home: only
        // its being linked is foreign.
        const std::string linked = aside_.file("linked");
        test::writeFile(linked, test::readFile(moved_));
        planted = ::chmod(linked.c_str(), 0600) == 0 && ::link(linked.c_str(), path_.c_str()) == 0;
        break;
      }
      case Kind::directory: planted = ::mkdir(path_.c_str(), 0700) == 0; break;
      case Kind::foreign:
        test::writeFile(path_, test::readFile(moved_));
        planted = ::chown(path_.c_str(), other_uid_, other_gid_) == 0 && ::chmod(path_.c_str(), 0600) == 0;
        break;
    }
    if (!planted) return ::testing::AssertionFailure() << "cannot plant at " << path_;
    return ::testing::AssertionSuccess();
  }
  void putBack() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    ASSERT_EQ(::rename(moved_.c_str(), path_.c_str()), 0) << path_;
    moved_.clear();
  }
  static bool lists(const std::string& out, const std::string& backing) {
    return out.find("  " + backing + "  ") != std::string::npos;
  }

  test::EnvGuard env_;
  test::TempDir account_;
  test::TempDir aside_;
  test::TempHome home_;
  uid_t other_uid_ = 0;
  gid_t other_gid_ = 0;
  std::string path_;
  std::string moved_;
};

TEST_P(DeathsJournalKill, EndsTheRowOrNamesTheJournal) {
  // A shell killed first leaves the journal's files in the home.
  const std::string first = started({"/bin/sh", "-c", "exec cat"});
  ASSERT_FALSE(first.empty());
  auto ended = kel({"kill", first}, 60);
  ASSERT_EQ(ended.status, 0) << ended.err;
  const std::string go = aside_.file("go");
  const std::string victim = GetParam().verb == Verb::kill_ended
                                 ? started({"/bin/sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.05; done"})
                                 : started({"/bin/sh", "-c", "exec cat"});
  ASSERT_FALSE(victim.empty());
  ASSERT_TRUE(plant());

  if (GetParam().verb == Verb::kill_ended) {
    // The shell ends by itself; its host cannot journal the death and ends.
    test::writeFile(go, "");
    const std::string socket = home_.file("dod/" + victim);
    struct stat st{};
    ASSERT_TRUE(test::waitUntil([&] { return ::lstat(socket.c_str(), &st) != 0; }, std::chrono::seconds(20)))
        << "the host of " << victim << " did not end";
  }
  const auto began = std::chrono::steady_clock::now();
  auto r = GetParam().verb == Verb::kill_all ? kel({"kill", "--all", "localhost", "--yes"}, 30)
                                             : kel({"kill", victim}, 30);
  const auto took = std::chrono::steady_clock::now() - began;
  std::cerr << "[deaths journal kill] " << r.status << " in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms: " << r.out << r.err;
  EXPECT_NE(r.status, 137) << "no answer within its deadline";
  const std::string said = r.out + r.err;
  EXPECT_EQ(said.find("no positive gone proof"), std::string::npos) << said;
  EXPECT_EQ(said.find("--prove-gone"), std::string::npos) << said;
  if (r.status != 0) {
    EXPECT_NE(r.err.find(path_), std::string::npos) << "refused without naming the journal's file: " << said;
    EXPECT_NE(r.err.find("move it aside"), std::string::npos) << "refused without a remedy: " << said;
  }

  putBack();
  auto listed = kel({"ls"}, 30);
  EXPECT_NE(listed.status, 137);
  if (r.status == 0) {
    // A record kel could not write leaves no row behind its shell.
    EXPECT_FALSE(lists(listed.out, victim)) << "the killed shell is still listed: " << listed.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Home, DeathsJournalKill, ::testing::ValuesIn(params()), paramName);

// A host that is still ending when the kill's budget runs out is not
// proven gone: the kill and `kill --all` fail, and their words name the
// journal's file that held its death back, with what to do.
class DeathsJournalKillUnproven : public DeathsJournalKill {};

TEST_P(DeathsJournalKillUnproven, NamesTheJournalWhenTheHostOutlastsTheKill) {
  // Longer than the kill's settles and second kill.
  env_.set("KEL_TEST_HOST_SOCKET_UNLINK_DELAY_MS", "7000");
  const std::string first = started({"/bin/sh", "-c", "exec cat"});
  ASSERT_FALSE(first.empty());
  const std::string second = started({"/bin/sh", "-c", "exec cat"});
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(plant());
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all ? "kill --all" : "kill");
    auto r = all ? kel({"kill", "--all", "localhost", "--yes"}, 30) : kel({"kill", first}, 30);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 137) << "no answer within its deadline";
    EXPECT_NE(r.status, 0) << said;
    EXPECT_NE(said.find(path_ + " is not a regular file of this account that kel may use ("), std::string::npos)
        << said;
    EXPECT_NE(said.find("move it aside, then retry"), std::string::npos) << said;
    EXPECT_EQ(said.find("--prove-gone"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Home, DeathsJournalKillUnproven,
                         ::testing::Values(Param{"dod/watch/deaths.jsonl", Kind::fifo, Verb::kill_live},
                                           Param{"dod/watch/deaths.lock", Kind::hardlink, Verb::kill_live}),
                         paramName);

}  // namespace deaths_journal_kill_test
}  // namespace kel
