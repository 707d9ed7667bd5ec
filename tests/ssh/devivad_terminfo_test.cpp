#include "ssh/devivad_terminfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/temp_home.h"

namespace kel::devivad_terminfo {
namespace devivad_terminfo_test {

// The compiler look-up read from the PATH answers what the shell's own
// `command -v tic` answers whenever it answers at all, and leaves to the
// shell every layout on which shells differ or the working directory counts.
TEST(DevivadTerminfo, CompilerOnPathAgreesWithTheShell) {
  test::TempDir dir;
  const std::string exec = dir.file("exec"), plain = dir.file("plain"), subdir = dir.file("subdir"),
                    empty = dir.file("empty"), link = dir.file("link"), dangling = dir.file("dangling"),
                    missing = dir.file("missing");
  for (const auto& d : {exec, plain, subdir, empty, link, dangling}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  test::writeFile(exec + "/tic", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((exec + "/tic").c_str(), 0755), 0);
  test::writeFile(plain + "/tic", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((plain + "/tic").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((subdir + "/tic").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((exec + "/tic").c_str(), (link + "/tic").c_str()), 0);
  ASSERT_EQ(::symlink((missing + "/tic").c_str(), (dangling + "/tic").c_str()), 0);

  const struct {
    std::string path;
    std::optional<bool> expected;
  } cases[] = {
      {empty, false},
      {empty + "/", false},
      {missing + ":" + empty, false},
      {dangling, false},
      {exec + "/tic", false},  // a file where a directory should be
      {empty + ":" + exec, true},
      {exec + ":" + plain, true},
      {link, true},
      {plain + ":" + exec, std::nullopt},  // dash takes the plain file, bash the executable
      {plain, std::nullopt},
      {subdir, std::nullopt},
      {"", std::nullopt},
      {exec + ":", true},
      {":" + exec, std::nullopt},
      {"bin:" + exec, std::nullopt},
      {exec + "%builtin", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = compilerOnPath(c.path);
    EXPECT_EQ(got, c.expected) << c.path;
    if (!got) continue;
    auto shell = test::run({"/usr/bin/env", "-i", "PATH=" + c.path, "/bin/sh", "-c", "command -v tic >/dev/null 2>&1"});
    EXPECT_EQ(shell.status == 0, *got) << c.path << ": " << shell.err;
  }
}

}  // namespace devivad_terminfo_test
}  // namespace kel::devivad_terminfo
