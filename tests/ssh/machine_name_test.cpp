// The name of the machine that owns a home: the home's own record when it is
// a valid name, else the OS host name.
#include "ssh/machine_name.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace kel::machine_name {
namespace {

TEST(MachineName, OfHomePrefersAValidRecordOverTheOsName) {
  test::TempDir home;
  auto os = fromOs();
  ASSERT_TRUE(os);
  const std::string os_name = os->value_or("");
  struct Case {
    const char* what;
    std::optional<std::string> record;  // none: no file
    std::string expected;
  } cases[] = {
      {"no record", std::nullopt, os_name},
      {"a name and a line feed", std::string("box-7\n"), "box-7"},
      {"a name and CR LF", std::string("box-7\r\n"), "box-7"},
      {"63 bytes", std::string(63, 'm'), std::string(63, 'm')},
      {"64 bytes", std::string(64, 'm'), os_name},
      {"not a name", std::string("two words\n"), os_name},
      {"empty", std::string(), os_name},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home.file("host-name"));
    if (c.record) test::writeFile(home.file("host-name"), *c.record);
    auto got = ofHome(home.path());
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->value_or(""), c.expected) << c.what;
    EXPECT_EQ(homeMachineName(home.path()), c.expected) << c.what;
  }
}

TEST(MachineName, UnreadableRecordFallsBackToTheOsName) {
  test::TempDir home;
  // A directory where the record should be cannot be read as a name.
  ASSERT_EQ(::mkdir(home.file("host-name").c_str(), 0700), 0);
  auto os = fromOs();
  ASSERT_TRUE(os);
  EXPECT_EQ(homeMachineName(home.path()), os->value_or(""));
  EXPECT_EQ(homeMachineName(home.file("missing/home")), os->value_or(""));
}

}  // namespace
}  // namespace kel::machine_name
