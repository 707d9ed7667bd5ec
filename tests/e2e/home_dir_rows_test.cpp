// The home's directory rows against what the real kel makes: a fresh home's
// first start, a send and a kill make the home's private directories, and
// each one has its row's mode and this account as its owner, as its maker
// left it. Every directory found beside a row is a row too, so a maker that
// adds a directory the rows do not name is caught.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/home_dirs.h"
#include "base/keld_launcher.h"
#include "support/foreign_entries.h"

namespace kel {
namespace home_dir_rows_test {

class HomeDirRows : public test::foreign_entries::LocalHomeTest<> {
 protected:
  void SetUp() override { setUpHome(false); }
};

bool isRow(std::string_view name) {
  for (const home_dirs::Dir& d : home_dirs::kDirs) {
    if (d.name == name) return true;
  }
  return false;
}

TEST_F(HomeDirRows, AFreshStartMakesEachDirectoryWithItsRowsMode) {
  auto made = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  auto sent = kel({"send", shell, "x"}, 30);
  ASSERT_EQ(sent.status, 0) << sent.err;
  auto killed = kel({"kill", shell}, 30);
  ASSERT_EQ(killed.status, 0) << killed.err;

  for (const home_dirs::Dir& d : home_dirs::kDirs) {
    SCOPED_TRACE(std::string(d.name));
    struct stat st{};
    if (::lstat(d.at(home_.path()).c_str(), &st) != 0) {
      // Only a private ssh master (a host's road) and an attach's hand-off
      // make these; this road makes every other row.
      EXPECT_TRUE(d.name == home_dirs::kSshPrivate.name || d.name == home_dirs::kAttachTransfers.name)
          << "not made by a start, a send and a kill";
      continue;
    }
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, d.mode);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  // Inside the home and inside each row that has rows below it, every
  // directory is a row; the launcher's directory is readable on purpose
  // and is no row.
  const std::string_view launcher_dir = keld_launcher::kMember.substr(0, keld_launcher::kMember.find('/'));
  auto walk = [&](std::string_view parent) {
    const std::string dir = parent.empty() ? home_.path() : home_.file(std::string(parent));
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = ::readdir(d)) {
      const std::string leaf = e->d_name;
      struct stat st{};
      if (leaf == "." || leaf == ".." || ::lstat((dir + "/" + leaf).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        continue;
      }
      const std::string name = parent.empty() ? leaf : std::string(parent) + "/" + leaf;
      if (name == launcher_dir) continue;
      EXPECT_TRUE(isRow(name)) << name << " is made but is no row";
    }
    ::closedir(d);
  };
  std::set<std::string_view> parents{""};
  for (const home_dirs::Dir& d : home_dirs::kDirs) {
    const std::size_t slash = d.name.rfind('/');
    if (slash != std::string_view::npos) parents.insert(d.name.substr(0, slash));
  }
  for (std::string_view parent : parents) walk(parent);
}

}  // namespace home_dir_rows_test
}  // namespace kel
