// The fleet listing: the request shape, the revision counter over the
// registry file's identity, and the reply bytes.
#include "ssh/fleet_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"

namespace kel::fleet_hosts {
namespace fleet_hosts_test {

// The id is required and must be an unsigned integer; unknown or repeated keys refuse the request,
// while a null after_revision is accepted. The largest 64-bit id must survive exactly, which a
// detour through a double would not allow.
TEST(FleetHosts, RequestShape) {
  EXPECT_EQ(decodeRequest("{\"request_id\":7}")->request_id, 7u);
  EXPECT_EQ(decodeRequest("{\"request_id\":18446744073709551615,\"after_revision\":null}")->request_id,
            18446744073709551615ull);
  EXPECT_EQ(decodeRequest("{\"request_id\":1,\"after_revision\":3}")->after_revision, 3u);
  for (const char* bad : {"{}", "{\"request_id\":1,\"x\":2}", "{\"request_id\":1,\"request_id\":1}", "{\"request_id\":-1}",
                          "{\"request_id\":1.5}", "{\"request_id\":\"1\"}", "{\"request_id\":1,\"after_revision\":\"a\"}",
                          "[]", "nope"}) {
    EXPECT_FALSE(decodeRequest(bad)) << bad;
  }
}

// One tracker lives through all the steps, so their order matters: each expected counter builds on
// the file states seen before it.
TEST(FleetHosts, ListingAndRevisions) {
  test::TempDir home;
  Tracker t;
  auto first = listingReply(home.path(), t, 7);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json,
            "{\"request_id\":7,\"listing\":{\"revision\":{\"counter\":0,\"file\":null},\"members\":[],\"skipped\":0},"
            "\"error_name\":null}");
  EXPECT_EQ(listingReply(home.path(), t, 8)->counter, 0u);

  // The first host stays listed with the reason it cannot be used; the second has only a display
  // name and is just counted as skipped.
  test::writeFile(home.file("config.json"),
                  "{\"version\":1,\"hosts\":[{\"source_id\":\"h-1\",\"display_name\":\"evil\",\"ssh_host\":\"-oX=y\"},"
                  "{\"display_name\":\"broken\"}]}");
  auto listed = listingReply(home.path(), t, 8);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->counter, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(home.file("config.json").c_str(), &st), 0);
  // The file's identity is its inode, size and modification time in nanoseconds, so the expected
  // text is built from a stat of the same file.
  const std::string file = "\"file\":{\"inode\":" + std::to_string(st.st_ino) + ",\"size\":" + std::to_string(st.st_size) +
                           ",\"mtime_ns\":" + std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec) + "}";
  EXPECT_NE(listed->json.find("\"revision\":{\"counter\":1," + file + "}"), std::string::npos) << listed->json;
  EXPECT_NE(listed->json.find("\"unusable\":\"its ssh destination starts with '-', which ssh reads as an option\""),
            std::string::npos);
  EXPECT_NE(listed->json.find("\"skipped\":1}"), std::string::npos);
  EXPECT_EQ(listingReply(home.path(), t, 8)->counter, 1u);  // no rewrite, same counter

  // Removal is a change like any other: the counter goes from 1 to 2, not back to 0.
  std::filesystem::remove(home.file("config.json"));
  auto gone = listingReply(home.path(), t, 8);
  EXPECT_EQ(gone->counter, 2u);
  EXPECT_NE(gone->json.find("\"counter\":2,\"file\":null"), std::string::npos);

  // A schema version above the known one gives an error reply with no listing, and the counter
  // stays at 2 although the file is back.
  test::writeFile(home.file("config.json"), "{\"version\":2,\"hosts\":[]}");
  auto newer = listingReply(home.path(), t, 9);
  EXPECT_EQ(newer->json, "{\"request_id\":9,\"listing\":null,\"error_name\":\"FutureSchema\"}");
  EXPECT_EQ(newer->counter, 2u);
  EXPECT_EQ(errorReply(3, "FleetCapacity"), "{\"request_id\":3,\"listing\":null,\"error_name\":\"FleetCapacity\"}");
}

}  // namespace
}  // namespace kel::fleet_hosts
