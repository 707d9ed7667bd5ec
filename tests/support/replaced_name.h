// What another program of the account may leave at a name kel replaces by
// a rename, and what must hold once a writer met it: a pipe, a link, a
// directory or another account's file is refused and left as it was (the
// file a link leads to untouched, no temporary left beside it); a second
// name of some other file is either replaced by a file of kel's own (the
// other name keeping its bytes) or, for a writer that only ever creates the
// name or reads it first, left as it was.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/private_file.h"
#include "support/foreign_entries.h"
#include "support/temp_home.h"

namespace kel::test::replaced_name {

// The five kinds of the walks over a home's names.
using Kind = foreign_entries::Kind;
using foreign_entries::kindName;
using foreign_entries::kKinds;

// Another account's file needs root to be made (CI runs as root).
inline bool canPlant(Kind k) { return k != Kind::foreign || ::geteuid() == 0; }

// What was planted, to be compared after the writer ran.
struct Planted {
  Kind kind;
  std::string path;
  std::string elsewhere;  // the link's target, the hard link's other name
  std::string elsewhere_bytes;
  struct stat before{};
};

// Plants `kind` at `path`. `elsewhere` is a file outside the writer's
// directory holding `bytes` (what a file kel wrote at the name may hold, so
// that a writer that reads first finds nothing wrong with the bytes).
inline Planted plant(Kind kind, const std::string& path, const std::string& elsewhere, const std::string& bytes) {
  Planted p{kind, path, elsewhere, bytes, {}};
  writeFile(elsewhere, bytes);
  ::chmod(elsewhere.c_str(), 0644);
  int made = -1;
  switch (kind) {
    case Kind::fifo: made = ::mkfifo(path.c_str(), 0600); break;
    case Kind::symlink: made = ::symlink(elsewhere.c_str(), path.c_str()); break;
    case Kind::directory:
      made = ::mkdir(path.c_str(), 0700);
      if (made == 0) writeFile(path + "/inside", "inside");
      break;
    case Kind::foreign:
      writeFile(path, bytes);
      made = ::chown(path.c_str(), 65534, 65534) == 0 ? ::chmod(path.c_str(), 0600) : -1;
      break;
    case Kind::hardlink: made = ::link(elsewhere.c_str(), path.c_str()); break;
  }
  EXPECT_EQ(made, 0) << kindName(kind) << " at " << path << ": " << std::strerror(errno);
  EXPECT_EQ(::lstat(path.c_str(), &p.before), 0);
  return p;
}

// Whether a file of private_file's temporary names is in `dir`.
inline bool holdsTemporary(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) found = found || private_file::isTemporaryName(e->d_name);
  ::closedir(d);
  return found;
}

// Checks what a writer that ran over `p` left. `wrote` is whether it
// reported success; `replaces` whether it replaces a file of two names (a
// writer that only creates the name, or reads what is there first and
// keeps it, leaves it).
inline void expectLeftOrReplaced(const Planted& p, bool wrote, bool replaces) {
  SCOPED_TRACE(kindName(p.kind));
  struct stat now{};
  ASSERT_EQ(::lstat(p.path.c_str(), &now), 0) << "nothing left at " << p.path;
  EXPECT_EQ(readFile(p.elsewhere), p.elsewhere_bytes) << "written through the name";
  struct stat other{};
  ASSERT_EQ(::stat(p.elsewhere.c_str(), &other), 0);
  EXPECT_EQ(other.st_mode & 07777, 0644u) << "the other file's mode changed";
  const std::string dir = p.path.substr(0, p.path.rfind('/'));
  EXPECT_FALSE(holdsTemporary(dir)) << "a temporary was left in " << dir;
  const bool same = now.st_ino == p.before.st_ino && now.st_dev == p.before.st_dev;
  if (p.kind == Kind::hardlink && replaces) {
    EXPECT_TRUE(wrote) << "a second name stopped the write";
    EXPECT_FALSE(same) << "the second name was written through, not replaced";
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_nlink, 1u);
    return;
  }
  if (p.kind != Kind::hardlink) {
    EXPECT_FALSE(wrote) << "the write was reported done";
  }
  EXPECT_TRUE(same) << "what lay at the name was replaced";
  EXPECT_EQ(now.st_mode, p.before.st_mode);
  EXPECT_EQ(now.st_uid, p.before.st_uid);
}

}  // namespace kel::test::replaced_name
