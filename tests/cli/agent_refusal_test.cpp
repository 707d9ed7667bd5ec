// The record of the shells on SSH hosts whose start refused the agent, in a
// real home directory: a handle finds the backing it begins, a backing
// finds only itself, every alias of one account and home finds the same
// refusal and another account's or home's is not its own, names of another
// shape are neither written nor matched, a kill's forget by handle under
// any alias forgets every backing of it, the start's alias keeps refusing,
// and a record older kel kept under the alias alone still refuses.
#include <sys/stat.h>

#include <filesystem>
#include <string>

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
  for (const Case& c : {Case{at("box"), "s3", true}, Case{at("box"), "s3.g7", true},
                        Case{at("box2"), "s3", true}, Case{at("box.example.org", "ann", "BOX.example.org"), "s3.g7", true},
                        Case{at("box"), "s3.g8", false}, Case{at("box"), "s33", false}, Case{at("box"), "s", false},
                        Case{at("box2", "bob"), "s3", false}, Case{at("box2", "ann", "other"), "s3", false},
                        Case{at("box2", "ann", "box.example.org", 2222), "s3", false},
                        Case{at("box2", "ann", "box.example.org", 22, "~/.kel-2"), "s3", false},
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
  EXPECT_FALSE(refused(home, at("box"), "s3"));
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
  EXPECT_TRUE(refused(home, at("box"), "s5"));
  EXPECT_TRUE(refused(home, at("box", "ann", "moved.example.org"), "s5"));
  forget(home, at("box"), "s5.g1");
  EXPECT_TRUE(fs::is_empty(home + "/agent-refusals"));

  const auto h = sha256::hex(sha256::digest(std::string_view("box")));
  const std::string old = home + "/agent-refusals/" + std::string(h.data(), 32) + ".s3.g7";
  test::writeFile(old, "");
  EXPECT_TRUE(refused(home, at("box"), "s3"));
  EXPECT_TRUE(refused(home, at("box", "bob", "elsewhere"), "s3.g7"));
  forget(home, at("box"), "s3");
  EXPECT_TRUE(fs::is_empty(home + "/agent-refusals"));
}

}  // namespace agent_refusal_test
}  // namespace kel::agent_refusal
