/*
 * Takes an ssh program through the steps it passes before use: a search path is turned into a
 * file, the file is pinned, and the pin is bound to a registry entry. selectFrom gives a path,
 * Image::capture records the state of the file there, and issue() wraps such an image in a Binding
 * that Registry::verify later compares with its own copy. The tests write small scripts into a
 * Sandbox, which also puts back the working directory, since that is shared by the whole process.
 */
#include "ssh/ssh_executable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>

#include "support/ssh_process_support.h"

namespace kel::ssh_executable {
namespace ssh_executable_test {

namespace fs = std::filesystem;

// old_cwd is read on construction, before a test can change directory. The destructor goes back
// there first and then deletes dir, so the process is not left standing in a removed directory.
struct Sandbox {
  std::string dir = ssh::test::tempDir();
  std::string old_cwd = fs::current_path();
  ~Sandbox() {
    ::chdir(old_cwd.c_str());
    fs::remove_all(dir);
  }
  std::string makeSsh(const std::string& sub, mode_t mode = 0755) {
    fs::create_directories(dir + "/" + sub);
    std::string p = dir + "/" + sub + "/ssh";
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the mode is set. The explicit chmod is needed because a new file gets no execute bits
    // and the umask would cut others.
    std::ofstream(p) << "#!/bin/sh\nexit 0\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST(SshExecutableSelect, SearchOrderAndRelativeEntries) {
  Sandbox s;
  auto a = s.makeSsh("a");
  auto b = s.makeSsh("b");
  auto here = s.makeSsh("cwd");
  ASSERT_EQ(::chdir((s.dir + "/cwd").c_str()), 0);
  // Two colons in a row try the working directory between the two entries.
  auto between = selectFrom(s.dir + "/none::" + s.dir + "/b");
  ASSERT_TRUE(between) << errorName(between.error());
  EXPECT_EQ(between->path, here);
  // A PATH that is set but empty means the working directory, unlike an unset PATH further down.
  auto empty = selectFrom("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, here);
  auto first = selectFrom(s.dir + "/a:" + s.dir + "/b");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, a);
  // A relative entry is taken against the real working directory.
  auto rel = selectFrom("../b");
  ASSERT_TRUE(rel);
  // The entry is joined to the working directory as written; the ".." stays in the result.
  EXPECT_EQ(rel->path, s.dir + "/cwd/../b/ssh");
  // Unusable candidates are skipped.
  s.makeSsh("noexec", 0644);
  fs::create_directories(s.dir + "/dir/ssh");
  fs::create_directories(s.dir + "/dl");
  fs::create_symlink(s.dir + "/missing", s.dir + "/dl/ssh");
  // An executable pipe is skipped at once, never waited on.
  fs::create_directories(s.dir + "/pipe");
  ASSERT_EQ(::mkfifo((s.dir + "/pipe/ssh").c_str(), 0755), 0);
  // Four entries fail for different reasons: no execute bit, a directory, a dangling link and a
  // pipe. Reaching b shows that none of them ends the search.
  auto skip = selectFrom(s.dir + "/noexec:" + s.dir + "/dir:" + s.dir + "/dl:" + s.dir + "/pipe:" + s.dir + "/b");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->path, b);
  // Unset PATH: the default entries in order.
  auto unset = selectFrom(std::nullopt);
  ASSERT_TRUE(unset);
  for (const char* d : {"/usr/local/bin/ssh", "/bin/ssh", "/usr/bin/ssh"}) {
    if (::access(d, X_OK) == 0) {
      EXPECT_EQ(unset->path, d);
      break;
    }
  }
  EXPECT_EQ(selectFrom(s.dir + "/none").error(), Error::SshExecutableNotFound);
}

TEST(SshExecutableSelect, RemovedWorkingDirectoryEndsTheSearch) {
  Sandbox s;
  fs::create_directories(s.dir + "/gone");
  ASSERT_EQ(::chdir((s.dir + "/gone").c_str()), 0);
  // The process still stands in the directory, but it no longer has a path, so "rel" cannot be
  // made absolute.
  fs::remove(s.dir + "/gone");
  auto r = selectFrom("rel:/usr/bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::SshExecutableNotFound);
  // With the order turned round, /usr/bin matches before the relative entry is reached.
  EXPECT_TRUE(selectFrom("/usr/bin:rel"));
}

TEST(SshExecutableImage, PinsAndNoticesChanges) {
  Sandbox s;
  auto p = s.makeSsh("pin");
  auto img = Image::capture(p);
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->check());
  // Only the change time moves.
  ::chmod(p.c_str(), 0700);
  ::chmod(p.c_str(), 0755);
  EXPECT_EQ(img->check().error(), Error::SshExecutableChanged);
  auto again = Image::capture(p);
  ASSERT_TRUE(again);
  // A new capture is needed because img is already stale. Setting both times to now also moves the
  // change time.
  timespec ts[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  EXPECT_EQ(again->check().error(), Error::SshExecutableChanged);
  fs::remove(p);
  EXPECT_EQ(again->check().error(), Error::SshExecutableUnavailable);

  for (const char* bad : {"", "relative/ssh"}) EXPECT_EQ(Image::capture(bad).error(), Error::SshExecutableUnavailable);
  // The slash makes this 4096 bytes, which leaves no room for the ending null within Linux's
  // PATH_MAX.
  EXPECT_EQ(Image::capture("/" + std::string(4095, 'a')).error(), Error::SshExecutableUnavailable);
}

TEST(SshExecutableImage, RefusesFilesOthersMayRewrite) {
  Sandbox s;
  EXPECT_EQ(Image::capture(s.makeSsh("g", 0775)).error(), Error::SshExecutableUnavailable);
  EXPECT_EQ(Image::capture(s.makeSsh("o", 0757)).error(), Error::SshExecutableUnavailable);
  EXPECT_TRUE(Image::capture(s.makeSsh("ok", 0755)));
  if (::geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
  auto root_owned = s.makeSsh("root", 0755);
  ASSERT_EQ(::chown(root_owned.c_str(), 0, 0), 0);
  EXPECT_TRUE(Image::capture(root_owned));
  passwd* other = ::getpwnam("kel-test");
  ASSERT_NE(other, nullptr) << "scripts/setup creates the kel-test account";
  auto foreign = s.makeSsh("foreign", 0755);
  ASSERT_EQ(::chown(foreign.c_str(), other->pw_uid, other->pw_gid), 0);
  // The mode is the accepted 0755, so ownership alone causes the refusal.
  EXPECT_EQ(Image::capture(foreign).error(), Error::SshExecutableUnavailable);
}

// Enters a reservation in the first free slot, as a caller would. The tag makes the intent
// distinct, which matters because retireReservation finds its entry by intent.
Binding issue(Registry& r, const Image& img, std::uint8_t tag, std::int64_t expires) {
  Binding b{img, Token{r.epoch(), r.nextGeneration(), {}}};
  b.token.intent[0] = tag;
  for (auto& e : r.entries()) {
    if (!e) {
      e = Registry::Entry{b, {Registry::Hold::Kind::reserved, expires, expires + 1000}};
      break;
    }
  }
  return b;
}

TEST(SshExecutableRegistry, VerifySweepsAndComparesTheWholeBinding) {
  Sandbox s;
  auto img = Image::capture(s.makeSsh("r"));
  ASSERT_TRUE(img);
  Registry reg(7);
  auto b = issue(reg, *img, 1, 100);
  EXPECT_TRUE(reg.verify(b, 99));
  // At the expiry instant the reservation is swept.
  EXPECT_EQ(reg.verify(b, 100).error(), Error::OwnerGenerationChanged);

  auto c = issue(reg, *img, 2, 1000);
  // c lasts until 1000 and is checked at 0, so expiry cannot explain these failures. Each copy
  // differs from c in one field.
  auto other_epoch = c;
  other_epoch.token.epoch = 8;
  EXPECT_EQ(reg.verify(other_epoch, 0).error(), Error::OwnerGenerationChanged);
  auto other_gen = c;
  other_gen.token.generation += 1;
  EXPECT_EQ(reg.verify(other_gen, 0).error(), Error::OwnerGenerationChanged);
  auto other_inode = c;
  other_inode.image.inode += 1;
  EXPECT_EQ(reg.verify(other_inode, 0).error(), Error::OwnerGenerationChanged);

  // Committed entries survive both the sweep and retirement.
  for (auto& e : reg.entries()) {
    if (e && e->binding == c) e->hold.kind = Registry::Hold::Kind::committed;
  }
  reg.retireReservation(c.token.intent);
  EXPECT_TRUE(reg.verify(c, 1 << 30));
  // d is still a reservation and far from expiry, so its loss comes from the retirement.
  auto d = issue(reg, *img, 3, 1 << 30);
  reg.retireReservation(d.token.intent);
  EXPECT_EQ(reg.verify(d, 0).error(), Error::OwnerGenerationChanged);
}

}  // namespace
}  // namespace kel::ssh_executable
