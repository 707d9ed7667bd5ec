/*
 * Checks how a boot id is read and how epoch stamps are told apart. The readers run against this
 * machine and then against files in a temporary directory; the stamp checks work on plain strings.
 */
#include "state/epoch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_home.h"

namespace kel::epoch {
namespace epoch_test {

TEST(Epoch, ReadsThisMachinesBootId) {
  auto id = readBootId();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(isBootSessionUuid(*id)) << *id;
}

TEST(Epoch, BootIdFileLimits) {
  test::TempDir dir;
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {" \t\r\n", false},
      {"", false},
      {"  abc\n", true},
  };
  for (const auto& c : cases) {
    std::string path = dir.path() + "/boot_id";
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // closed before readBootIdFrom opens the path.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto r = readBootIdFrom(path);
    EXPECT_EQ(r.has_value(), c.ok) << c.content.size();
    if (!c.ok) {
      EXPECT_EQ(r.error(), Error::BootIdUnavailable);
    }
  }
  EXPECT_EQ(readBootIdFrom(dir.path() + "/missing").error(), Error::BootIdUnavailable);
}

TEST(Epoch, StampPredicates) {
  EXPECT_TRUE(isBootSessionUuid("0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d"));
  EXPECT_FALSE(isBootSessionUuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5"));
  EXPECT_FALSE(isBootSessionUuid("0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5dd"));
  // Still 36 characters, but the first dash is at index 7 instead of 8, so a check of length alone
  // would accept it.
  EXPECT_FALSE(isBootSessionUuid("0a1b2c3-d4e5f-6a7b-8c9d-0e1f2a3b4c5d"));
  EXPECT_TRUE(isLegacyBootTimeStamp("1700000000.25"));
  for (auto bad : {".5", "5.", "1.2.3", "1a.2", ""}) EXPECT_FALSE(isLegacyBootTimeStamp(bad)) << bad;
  EXPECT_TRUE(sameEpoch("boot~aaaa", "boot~bbbb"));
  EXPECT_TRUE(sameEpoch("boot", "boot~aaaa"));
  EXPECT_FALSE(sameEpoch("boot1~aaaa", "boot2~aaaa"));
  EXPECT_EQ(homeInstancePart("boot~"), "");
  EXPECT_EQ(homeInstancePart("boot"), "");
  // The split is at the first tilde; later ones belong to the home part.
  EXPECT_EQ(homeInstancePart("b~x~y"), "x~y");
}

}  // namespace
}  // namespace kel::epoch
