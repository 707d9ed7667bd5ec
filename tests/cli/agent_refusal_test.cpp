// The record of the shells on SSH hosts whose start refused the agent, in a
// real home directory: a handle finds the backing it begins, a backing
// finds only itself, another host's refusal is not this host's, names of
// another shape are neither written nor matched, and a kill's forget by
// handle forgets every backing of it.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/agent_refusal.h"
#include "support/temp_home.h"

namespace kel::agent_refusal {
namespace agent_refusal_test {

namespace fs = std::filesystem;

TEST(AgentRefusal, AHandleOrItsBackingFindsTheRefusalOfItsOwnHostOnly) {
  test::TempDir dir;
  const std::string home = dir.path();
  EXPECT_FALSE(refused(home, "box", "s3"));
  ASSERT_TRUE(record(home, "box", "s3.g7"));
  struct Case {
    const char* destination;
    const char* name;
    bool refused;
  };
  for (const Case& c : {Case{"box", "s3", true}, Case{"box", "s3.g7", true}, Case{"box", "s3.g8", false},
                        Case{"box", "s33", false}, Case{"box", "s", false}, Case{"other", "s3", false},
                        Case{"box", "s3.g7/../x", false}, Case{"box", "", false}}) {
    SCOPED_TRACE(std::string(c.destination) + " " + c.name);
    EXPECT_EQ(refused(home, c.destination, c.name), c.refused);
  }
  struct stat st {};
  ASSERT_EQ(::stat((home + "/agent-refusals").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const char* bad : {"s3", "s3.g", "../s3.g7", "s3.g7;x", "x3.g7"}) {
    EXPECT_FALSE(record(home, "box", bad)) << bad;
  }
  ASSERT_TRUE(record(home, "box", "s3.g9"));
  ASSERT_TRUE(record(home, "other", "s3.g7"));
  forget(home, "box", "s3");
  EXPECT_FALSE(refused(home, "box", "s3"));
  EXPECT_TRUE(refused(home, "other", "s3.g7"));
  forget(home, "other", "s3.g7");
  EXPECT_TRUE(fs::is_empty(home + "/agent-refusals"));
}

}  // namespace agent_refusal_test
}  // namespace kel::agent_refusal
