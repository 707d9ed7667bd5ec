// The record of the shells on SSH hosts whose start refused the agent, in a
// real home directory: a backing finds only itself and a handle finds
// nothing (only the host knows which backing of it lives), every alias of
// one account and home finds the same refusal and another account's or
// home's is not its own, names of another shape are neither written nor
// matched, a kill's forget by handle under any alias forgets every backing
// of it, the start's alias keeps refusing, a record older kel kept under the
// alias alone still refuses, a later backing of the handle supersedes the
// earlier ones' records, a link at a record's name is never written
// through, and a link at the records' directory has a forget remove none of
// the records of the directory it points at.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "cli/agent_refusal.h"
#include "support/temp_home.h"

namespace kel::agent_refusal {
namespace agent_refusal_test {

namespace fs = std::filesystem;

Place at(std::string alias, std::string user = "ann", std::string hostname = "box.example.org",
         std::uint16_t port = 22, std::string remote_home = "~/.kel") {
  return Place{std::move(alias), std::move(user), std::move(hostname), port, std::move(remote_home)};
}

TEST(AgentRefusal, EveryAliasOfTheShellsPlaceFindsItsRefusalAndNoOtherPlaceDoes) {
  test::TempDir dir;
  const std::string home = dir.path();
  EXPECT_FALSE(refused(home, at("box"), "s3"));
  ASSERT_TRUE(record(home, at("box"), "s3.g7"));
  struct Case {
    Place place;
    const char* name;
    bool refused;
  };
  for (const Case& c : {Case{at("box"), "s3", false}, Case{at("box"), "s3.g7", true},
                        Case{at("box2"), "s3.g7", true}, Case{at("box2"), "s3", false},
                        Case{at("box.example.org", "ann", "BOX.example.org"), "s3.g7", true},
                        Case{at("box"), "s3.g8", false}, Case{at("box"), "s33", false}, Case{at("box"), "s", false},
                        Case{at("box2", "bob"), "s3.g7", false}, Case{at("box2", "ann", "other"), "s3.g7", false},
                        Case{at("box2", "ann", "box.example.org", 2222), "s3.g7", false},
                        Case{at("box2", "ann", "box.example.org", 22, "~/.kel-2"), "s3.g7", false},
                        Case{at("box"), "s3.g7/../x", false}, Case{at("box"), "", false}}) {
    SCOPED_TRACE(c.place.alias + " " + c.place.user + "@" + c.place.hostname + ":" + std::to_string(c.place.port) +
                 " " + c.place.remote_home + " " + c.name);
    EXPECT_EQ(refused(home, c.place, c.name), c.refused);
  }
  struct stat st {};
  ASSERT_EQ(::stat((home + "/agent-refusals").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const char* bad : {"s3", "s3.g", "../s3.g7", "s3.g7;x", "x3.g7"}) {
    EXPECT_FALSE(record(home, at("box"), bad)) << bad;
  }
  ASSERT_TRUE(record(home, at("box"), "s3.g9"));
  ASSERT_TRUE(record(home, at("box3", "bob"), "s3.g7"));
  // A kill under another alias forgets the shell's records, its start's
  // alias included, and no other place's.
  forget(home, at("box2"), "s3");
  EXPECT_FALSE(refused(home, at("box"), "s3.g9"));
  EXPECT_TRUE(refused(home, at("box3", "bob"), "s3.g7"));
  forget(home, at("box3", "bob"), "s3.g7");
  EXPECT_TRUE(fs::is_empty(home + "/agent-refusals"));
}

// The alias a start dialed refuses its shell though the place is spelled
// another way when dialed again (a home named by its absolute path, or an
// alias moved to another host), and a kill under it forgets both records;
// a record older kel kept under the alias alone refuses under that alias
// and goes with a kill under it.
TEST(AgentRefusal, TheStartsAliasStillRefusesAndAnOlderRecordStillHolds) {
  test::TempDir dir;
  const std::string home = dir.path();
  ASSERT_TRUE(record(home, at("box", "ann", "box.example.org", 22, "/home/ann/.kel"), "s5.g1"));
  EXPECT_TRUE(refused(home, at("box"), "s5.g1"));
  EXPECT_TRUE(refused(home, at("box", "ann", "moved.example.org"), "s5.g1"));
  forget(home, at("box"), "s5.g1");
  EXPECT_TRUE(fs::is_empty(home + "/agent-refusals"));

  const auto h = sha256::hex(sha256::digest(std::string_view("box")));
  const std::string old = home + "/agent-refusals/" + std::string(h.data(), 32) + ".s3.g7";
  test::writeFile(old, "");
  EXPECT_TRUE(refused(home, at("box"), "s3.g7"));
  EXPECT_TRUE(refused(home, at("box", "bob", "elsewhere"), "s3.g7"));
  forget(home, at("box"), "s3");
  EXPECT_TRUE(fs::is_empty(home + "/agent-refusals"));
}

// A backing started at a place ends the records of the earlier backings of
// its handle there (under its alias too, and their pairs), whatever the new
// one chose; another handle's and another place's stay.
TEST(AgentRefusal, ALaterBackingOfTheHandleSupersedesTheEarlierRecords) {
  test::TempDir dir;
  const std::string home = dir.path();
  ASSERT_TRUE(record(home, at("box"), "s0.g16"));
  ASSERT_TRUE(record(home, at("box"), "s1.g2"));
  ASSERT_TRUE(record(home, at("other", "ann", "other.example.org"), "s0.g3"));
  supersede(home, at("box2"), "s0.g17");
  EXPECT_FALSE(refused(home, at("box"), "s0.g16"));
  EXPECT_TRUE(refused(home, at("box"), "s1.g2"));
  EXPECT_TRUE(refused(home, at("other", "ann", "other.example.org"), "s0.g3"));
  // A refused start records its own backing and drops the earlier one's.
  ASSERT_TRUE(record(home, at("box"), "s1.g3"));
  EXPECT_FALSE(refused(home, at("box"), "s1.g2"));
  EXPECT_TRUE(refused(home, at("box"), "s1.g3"));
}

// A hard link another process of the account put at a record's name is
// replaced by the record, and a symbolic link there refuses the record:
// either way the file it names keeps its bytes and its mode.
TEST(AgentRefusal, ALinkAtARecordsNameIsNeverWrittenThrough) {
  test::TempDir dir;
  const std::string home = dir.path();
  const std::string precious = home + "/precious";
  test::writeFile(precious, "keep me\n");
  ASSERT_EQ(::chmod(precious.c_str(), 0644), 0);
  ASSERT_TRUE(record(home, at("box"), "s2.g1"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home + "/agent-refusals")) names.push_back(e.path().string());
  ASSERT_EQ(names.size(), 2u);
  auto untouched = [&] {
    EXPECT_EQ(test::readFile(precious), "keep me\n");
    struct stat st {};
    ASSERT_EQ(::stat(precious.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  };

  for (const auto& name : names) {
    fs::remove(name);
    fs::create_hard_link(precious, name);
  }
  ASSERT_TRUE(record(home, at("box"), "s2.g1"));
  untouched();
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::file_size(name), 32u);
  }
  EXPECT_TRUE(refused(home, at("box2"), "s2.g1"));

  fs::remove(names[0]);
  fs::create_symlink(precious, names[0]);
  EXPECT_FALSE(record(home, at("box"), "s2.g1"));
  untouched();
  EXPECT_TRUE(fs::is_symlink(names[0]));
}

TEST(AgentRefusal, AForgetRemovesNoRecordThroughALinkAtTheRecordsDirectory) {
  test::TempDir dir;
  const std::string home = dir.path() + "/home", other = dir.path() + "/other";
  fs::create_directories(home);
  fs::create_directories(other);
  ASSERT_TRUE(record(other, at("box"), "s4.g1"));
  fs::create_directory_symlink(other + "/agent-refusals", home + "/agent-refusals");
  forget(home, at("box"), "s4");
  EXPECT_TRUE(refused(other, at("box"), "s4.g1"));
}

}  // namespace agent_refusal_test
}  // namespace kel::agent_refusal
