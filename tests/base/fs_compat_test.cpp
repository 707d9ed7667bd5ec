#include "base/fs_compat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/private_file.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::fs_compat {
namespace fs_compat_test {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    auto d = openDirAbsolute(tmp_.path(), {.iterate = true});
    ASSERT_TRUE(d.has_value());
    dir_ = std::move(*d);
  }
  void TearDown() override { ::umask(old_umask_); }
  std::string path(const std::string& name) const { return tmp_.file(name); }

  test::TempDir tmp_;
  Dir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FsTest, BoundedWholeReads) {
  struct Case {
    std::size_t size, max;
    bool ok;
  } cases[] = {{0, 10, true},        {10, 10, true},         {11, 10, false},
               {100000, 100000, true}, {100001, 100000, false}, {8192 * 3, SIZE_MAX, true}};
  for (const auto& c : cases) {
    std::string content(c.size, 'x');
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    test::writeFile(path("f"), content);
    auto f = dir_.openFile("f");
    ASSERT_TRUE(f.has_value());
    auto got = f->readToEndAlloc(c.max);
    auto whole = dir_.readFileAlloc("f", c.max);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.size;
      EXPECT_EQ(*got, content);
      EXPECT_EQ(whole.value(), content);
    } else {
      EXPECT_EQ(got.error(), Error::StreamTooLong) << c.size;
      EXPECT_EQ(whole.error(), Error::StreamTooLong) << c.size;
    }
  }
}

// "Absent" is a value, not a failure; anything else that stops the read stays
// an error.
TEST_F(FsTest, ReadFileIfPresentKeepsAbsentApartFromFailed) {
  auto absent = dir_.readFileIfPresent("missing");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  test::writeFile(path("empty"), "");
  test::writeFile(path("doc"), std::string(20000, 'd'));
  EXPECT_EQ(dir_.readFileIfPresent("empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(dir_.readFileIfPresent("doc").value(), std::optional<std::string>(std::string(20000, 'd')));
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  EXPECT_FALSE(dir_.readFileIfPresent("dir").has_value());
  test::writeFile(path("file"), "x");
  EXPECT_FALSE(dir_.readFileIfPresent("file/below").has_value());
}

TEST_F(FsTest, ReadIntoCallerBuffer) {
  test::writeFile(path("f"), "12345");
  char buf[5];
  EXPECT_EQ(readFileUnsizedAbsolute(path("f"), buf).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "12345");
  char small[4];
  EXPECT_EQ(readFileUnsizedAbsolute(path("f"), small).error(), Error::StreamTooLong);
  char big[64];
  EXPECT_EQ(readFileUnsizedAbsolute(path("f"), big).value(), 5u);
  EXPECT_EQ(readFileUnsizedAbsolute(path("none"), big).error(), Error::FileNotFound);
}

TEST_F(FsTest, CreateDirPathMakesOnlyMissingDirectories) {
  ASSERT_EQ(::mkdir(path("a").c_str(), 0755), 0);
  ASSERT_TRUE(createDirPathWithPermissions(dir_, "a/b/c", 0700).has_value());
  EXPECT_EQ(modeOf(path("a")), 0755u);
  EXPECT_EQ(modeOf(path("a/b")), 0700u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
  // Existing all the way: fine, modes untouched.
  ASSERT_TRUE(createDirPathWithPermissions(dir_, "a/b/c/", 0777).has_value());
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
  // Absolute paths through the working directory handle; umask applies.
  ASSERT_TRUE(createDirPathWithPermissions(Dir::cwd(), path("x/y"), 0777).has_value());
  EXPECT_EQ(modeOf(path("x/y")), 0755u);
}

TEST_F(FsTest, CreateDirPathRefusesWhatIsNotARealDirectory) {
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  test::writeFile(path("file"), "");
  struct Case {
    std::string sub;
    std::optional<Error> want;
  } cases[] = {
      {"link", Error::NotDir},        // the entry to create is a link to a directory
      {"link/inner", std::nullopt},   // an earlier link is followed by the kernel
      {"file", Error::NotDir},
      {"file/inner", Error::NotDir},
      {"", Error::BadPathName},
      {"/", Error::BadPathName},
      {"///", Error::BadPathName},
  };
  for (const auto& c : cases) {
    auto r = createDirPathWithPermissions(dir_, c.sub, 0700);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.sub;
      EXPECT_EQ(r.error(), *c.want) << c.sub;
    } else {
      EXPECT_TRUE(r.has_value()) << c.sub << " " << errorName(r.error());
    }
  }
  EXPECT_EQ(modeOf(path("real/inner")), 0700u);
  EXPECT_EQ(requireDirectory(dir_, "link").error(), Error::NotDir);
  EXPECT_TRUE(requireDirectory(dir_, "real").has_value());

  auto opened = createDirPathOpenWithOptions(dir_, "p/q", {.permissions = 0700});
  ASSERT_TRUE(opened.has_value());
  auto inside = opened->createFile("inside");
  ASSERT_TRUE(inside.has_value());
  ASSERT_TRUE(inside->writeAll("1").has_value());
  EXPECT_EQ(test::readFile(path("p/q/inside")), "1");
  ASSERT_TRUE(createDirPathOpenWithOptions(dir_, "m/n", {}).has_value());
  EXPECT_EQ(modeOf(path("m/n")), 0755u);
}

// A private directory is made 0700 through the opened directory: a link at
// the name is refused and leaves its target's mode alone, as does a file.
TEST_F(FsTest, APrivateDirectoryIsNeverChangedThroughALink) {
  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  test::writeFile(path("file"), "");
  struct Case {
    const char* name;
    std::optional<Error> want;
  } cases[] = {
      {"fresh/below", std::nullopt},
      {"open", std::nullopt},
      {"link", Error::NotDir},
      {"file", Error::NotDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = privateDirAbsolute(path(c.name));
    if (c.want) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.want) << errorName(made.error());
    } else {
      ASSERT_TRUE(made.has_value()) << errorName(made.error());
      EXPECT_EQ(modeOf(path(c.name)), 0700u);
    }
  }
  EXPECT_EQ(modeOf(path("target")), 0755u);
  if (::geteuid() != 0) return;
  // Another account's directory is refused, its mode unchanged.
  passwd* other = ::getpwnam("kel-test");
  ASSERT_NE(other, nullptr) << "scripts/setup creates the kel-test account";
  ASSERT_EQ(::mkdir(path("theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown(path("theirs").c_str(), other->pw_uid, other->pw_gid), 0);
  EXPECT_EQ(privateDirAbsolute(path("theirs")).error(), Error::AccessDenied);
  EXPECT_EQ(modeOf(path("theirs")), 0755u);
}

TEST_F(FsTest, RealpathAndIteration) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("d").c_str(), path("l").c_str()), 0);
  auto via_link = openDirAbsolute(path("l"));
  ASSERT_TRUE(via_link.has_value());
  char real[4096];
  ASSERT_NE(::realpath(path("d").c_str(), real), nullptr);
  EXPECT_EQ(via_link->realpath(".").value(), real);
  EXPECT_EQ(via_link->realpath("").value(), real);
  EXPECT_EQ(dir_.realpath("l").value(), real);

  test::writeFile(path("f"), "");
  std::set<std::pair<std::string, Kind>> seen;
  auto it = dir_.iterate();
  while (true) {
    auto e = it.next();
    ASSERT_TRUE(e.has_value());
    if (!*e) break;
    seen.insert({(*e)->name, (*e)->kind});
  }
  EXPECT_EQ(seen, (std::set<std::pair<std::string, Kind>>{
                      {"d", Kind::directory}, {"l", Kind::sym_link}, {"f", Kind::file}}));
}

TEST_F(FsTest, CreateFileIsPrivateAndExclusive) {
  auto f = dir_.createFile("t");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(modeOf(path("t")), 0600u);
  EXPECT_EQ(dir_.createFile("t").error(), Error::PathAlreadyExists);
  auto meta = f->stat();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->kind, Kind::file);
}

TEST_F(FsTest, DeleteTreeStaysInsideAndToleratesAbsence) {
  ASSERT_EQ(::mkdir(path("outside").c_str(), 0700), 0);
  test::writeFile(path("outside/keep"), "k");
  ASSERT_TRUE(createDirPathOpenWithOptions(dir_, "tree/a/b", {}).has_value());
  test::writeFile(path("tree/a/b/f"), "x");
  test::writeFile(path("tree/g"), "y");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/a/out").c_str()), 0);
  ASSERT_TRUE(dir_.deleteTree("tree").has_value());
  EXPECT_NE(::access(path("tree").c_str(), F_OK), 0);
  EXPECT_EQ(test::readFile(path("outside/keep")), "k");
  EXPECT_TRUE(dir_.deleteTree("tree").has_value());
  EXPECT_TRUE(deleteTreeAbsolute(path("outside")).has_value());
  EXPECT_EQ(dir_.deleteDir("nothing").error(), Error::FileNotFound);
}

TEST_F(FsTest, LockOnOpen) {
  test::writeFile(path("lock"), "");
  auto a = dir_.openFile("lock", {.mode = OpenMode::read_write, .lock = Lock::exclusive});
  ASSERT_TRUE(a.has_value());
  auto b = dir_.openFile("lock", {.lock = Lock::shared, .lock_nonblocking = true});
  EXPECT_EQ(b.error(), Error::WouldBlock);
  EXPECT_EQ(dir_.openFile(".", {.allow_directory = false}).error(), Error::IsDir);
}

TEST_F(FsTest, BufferedWriterWritesWholeBuffersAndTheRest) {
  auto f = dir_.createFile("w");
  ASSERT_TRUE(f.has_value());
  BufferedWriter<8> w(f->handle());
  std::string want;
  for (const std::string& piece :
       {std::string("abc"), std::string("defghijklmnop"), std::string(), std::string("q"),
        std::string(20, 'r')}) {
    ASSERT_TRUE(w.write(piece).has_value());
    want += piece;
  }
  ASSERT_EQ(want.size(), 37u);
  EXPECT_EQ(test::readFile(path("w")).size(), 32u) << "only whole buffers before the flush";
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(test::readFile(path("w")), want);
  EXPECT_TRUE(f->isOpen()) << "the writer never closes the descriptor";
}

TEST(FsCompat, SelfExePath) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string want(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(selfExePath().value(), want);
  EXPECT_EQ(selfExeDirPath().value(), want.substr(0, want.rfind('/')));
}

// ---- private files ----

class PrivateFileTest : public FsTest {};

TEST_F(PrivateFileTest, RefusesAnythingButAnOwnedRegular0600File) {
  auto make = [&](const std::string& name, mode_t mode) {
    test::writeFile(path(name), "secret");
    ::chmod(path(name).c_str(), mode);
    return path(name);
  };
  auto good = make("good", 0600);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(good.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::optional<Error> want;
  } cases[] = {
      {good, std::nullopt},
      {make("group", 0640), Error::PrivateFileNotPrivate},
      {make("setuid", 04600), Error::PrivateFileNotPrivate},
      {make("readonly", 0400), Error::PrivateFileNotPrivate},
      {path("dir"), Error::PrivateFileNotRegular},
      {path("fifo"), Error::PrivateFileNotRegular},  // and no hang waiting for a writer
      {path("link"), Error::SymLinkLoop},
      {"relative/path", Error::PrivateFilePathNotAbsolute},
      {"", Error::PrivateFilePathNotAbsolute},
      {path("missing"), Error::FileNotFound},
  };
  for (const auto& c : cases) {
    auto r = private_file::open(c.path);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), *c.want) << c.path << ": " << errorName(r.error());
    } else {
      EXPECT_TRUE(r.has_value()) << c.path;
    }
  }
  EXPECT_EQ(private_file::readAlloc(good, 6).value(), "secret");
  EXPECT_EQ(private_file::readAlloc(good, 5).error(), Error::StreamTooLong);
  char buf[6];
  EXPECT_EQ(private_file::read(good, buf).value(), 6u);
}

// The open every log and ledger goes through: for writing as for reading,
// a pipe (with or without a reader) or a link at the name is refused at
// once and nothing is created through a link; a file comes back blocking.
TEST_F(PrivateFileTest, OpenOwnedRefusesPipesAndLinksForEveryUse) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("absent").c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int append = O_WRONLY | O_CREAT | O_APPEND;
  struct Case {
    const char* name;
    int flags;
    std::optional<Error> want;
  } cases[] = {
      {"fifo", append, Error::PrivateFileNotRegular},  // a reader is there
      {"fifo", O_RDONLY, Error::PrivateFileNotRegular},
      {"fifo", O_RDWR, Error::PrivateFileNotRegular},
      {"dangling", append, Error::SymLinkLoop},
      {"dir", O_RDONLY, Error::PrivateFileNotRegular},
      {"fresh", append, std::nullopt},
      {"fresh", O_RDWR | O_CREAT | O_EXCL, Error::PathAlreadyExists},
  };
  for (const auto& c : cases) {
    auto r = private_file::openOwnedAt(AT_FDCWD, path(c.name).c_str(), c.flags);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << errorName(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << errorName(r.error());
      EXPECT_EQ(::fcntl(*r, F_GETFL) & O_NONBLOCK, 0);
      EXPECT_NE(::fcntl(*r, F_GETFD) & FD_CLOEXEC, 0);
      ::close(*r);
    }
  }
  ::close(reader);
  // No reader now: a write open of the pipe fails at once instead of waiting.
  EXPECT_EQ(private_file::openOwnedAt(AT_FDCWD, path("fifo").c_str(), O_WRONLY).error(), Error::PrivateFileNotRegular);
  EXPECT_NE(::access(path("absent").c_str(), F_OK), 0);
}

TEST_F(PrivateFileTest, RefusesAFileOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  passwd* pw = ::getpwnam("kel-test");
  if (!pw) GTEST_SKIP() << "no kel-test account (scripts/setup creates it)";
  test::writeFile(path("theirs"), "secret");
  ASSERT_EQ(::chmod(path("theirs").c_str(), 0600), 0);
  ASSERT_EQ(::chown(path("theirs").c_str(), pw->pw_uid, pw->pw_gid), 0);
  EXPECT_EQ(private_file::open(path("theirs")).error(), Error::PrivateFileNotPrivate);
  EXPECT_EQ(private_file::openOwnedAt(AT_FDCWD, path("theirs").c_str(), O_WRONLY | O_APPEND).error(),
            Error::PrivateFileNotPrivate);
}


// Every way kel opens a file of its own by name, against everything another
// process of the account can leave at that name. Nothing may block (a pipe
// with no writer or reader would), a link's target and a hard link's other
// name stay as they were, and each refusal is named.
TEST_F(PrivateFileTest, EveryUseAgainstEveryThingAtTheName) {
  passwd* stranger = ::geteuid() == 0 ? ::getpwnam("kel-test") : nullptr;
  enum class Use { read, append, write, lock };
  enum class At { regular, fifo, symlink, dir, hard_link, other_owner, absent };
  struct Expect {
    std::optional<Error> error;  // nullopt: it works
    std::string contents;        // of the name afterwards, when it works
  };
  struct Case {
    At at;
    const char* at_name;
    Expect read, append, write, lock;
  } cases[] = {
      {At::regular, "regular", {{}, "old"}, {{}, "oldnew"}, {{}, "new"}, {{}, "old"}},
      {At::fifo, "fifo", {Error::PrivateFileNotRegular, ""}, {Error::PrivateFileNotRegular, ""},
       {Error::PrivateFileNotRegular, ""}, {Error::PrivateFileNotRegular, ""}},
      {At::symlink, "symlink", {Error::SymLinkLoop, ""}, {Error::SymLinkLoop, ""}, {Error::SymLinkLoop, ""},
       {Error::SymLinkLoop, ""}},
      {At::dir, "dir", {Error::PrivateFileNotRegular, ""}, {Error::IsDir, ""}, {Error::IsDir, ""}, {Error::IsDir, ""}},
      // A read of a hard link is allowed; a write in place never lands in the
      // other name, and a rename gives the name a fresh file.
      {At::hard_link, "hard link", {{}, "old"}, {Error::PrivateFileHardLinked, ""}, {{}, "new"},
       {Error::PrivateFileHardLinked, ""}},
      {At::other_owner, "other owner", {Error::PrivateFileNotPrivate, ""}, {Error::PrivateFileNotPrivate, ""},
       {Error::PrivateFileNotPrivate, ""}, {Error::PrivateFileNotPrivate, ""}},
      {At::absent, "absent", {{}, ""}, {{}, "new"}, {{}, "new"}, {{}, ""}},
  };
  auto contentsOf = [](const std::string& p) -> std::optional<std::string> {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return test::readFile(p);
  };
  int cell = 0;
  for (const auto& c : cases) {
    if (c.at == At::other_owner && !stranger) {
      // Giving a file away needs root; as root the account must be there.
      if (::geteuid() == 0) ADD_FAILURE() << "no kel-test account (scripts/setup creates it)";
      continue;
    }
    for (Use use : {Use::read, Use::append, Use::write, Use::lock}) {
      const std::string dir = path("cell" + std::to_string(cell++));
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      const std::string name = dir + "/name", other = dir + "/other";
      test::writeFile(other, "old");
      switch (c.at) {
        case At::regular: test::writeFile(name, "old"); break;
        case At::fifo: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
        case At::symlink: ASSERT_EQ(::symlink(other.c_str(), name.c_str()), 0); break;
        case At::dir: ASSERT_EQ(::mkdir(name.c_str(), 0700), 0); break;
        case At::hard_link: ASSERT_EQ(::link(other.c_str(), name.c_str()), 0); break;
        case At::other_owner:
          test::writeFile(name, "old");
          ASSERT_EQ(::chown(name.c_str(), stranger->pw_uid, stranger->pw_gid), 0);
          break;
        case At::absent: break;
      }
      struct stat before{};
      const bool was = ::lstat(name.c_str(), &before) == 0;
      const char* use_name = "";
      const Expect* want = nullptr;
      std::optional<Error> got;
      switch (use) {
        case Use::read: {
          use_name = "read";
          want = &c.read;
          auto r = private_file::readOwnedAt(AT_FDCWD, name.c_str(), 64);
          if (!r) {
            got = r.error();
          } else {
            EXPECT_EQ(r->value_or(""), c.read.contents) << c.at_name;
          }
          if (r && c.at == At::absent) {
            EXPECT_FALSE(r->has_value());
          }
          break;
        }
        case Use::append: {
          use_name = "append";
          want = &c.append;
          auto r = private_file::appendOwnedAt(AT_FDCWD, name.c_str());
          if (!r) {
            got = r.error();
          } else {
            EXPECT_EQ(::write(*r, "new", 3), 3);
            ::close(*r);
          }
          break;
        }
        case Use::write: {
          use_name = "write by rename";
          want = &c.write;
          auto r = private_file::writeOwnedAt(AT_FDCWD, name.c_str(), "new");
          if (!r) got = r.error();
          break;
        }
        case Use::lock: {
          use_name = "lock";
          want = &c.lock;
          // The lock files' road: opened as for writing, then flock'ed.
          auto r = private_file::openOwnedAt(AT_FDCWD, name.c_str(), O_RDWR | O_CREAT);
          if (!r) {
            got = r.error();
          } else {
            ASSERT_EQ(::flock(*r, LOCK_EX | LOCK_NB), 0) << c.at_name;
            // Held: a second lock of the name says so at once.
            auto again = private_file::openOwnedAt(AT_FDCWD, name.c_str(), O_RDWR | O_CREAT);
            ASSERT_TRUE(again.has_value()) << c.at_name;
            const int held = ::flock(*again, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
            EXPECT_EQ(held, EWOULDBLOCK);
            ::close(*again);
            ::close(*r);
          }
          break;
        }
      }
      SCOPED_TRACE(std::string(c.at_name) + " / " + use_name);
      if (want->error) {
        ASSERT_TRUE(got.has_value()) << "worked";
        EXPECT_EQ(*got, *want->error) << errorName(*got);
        // Refused: the name holds what it held.
        struct stat after{};
        EXPECT_EQ(was, ::lstat(name.c_str(), &after) == 0);
        if (was) {
          EXPECT_EQ(after.st_ino, before.st_ino);
          EXPECT_EQ(after.st_size, before.st_size);
        }
      } else {
        EXPECT_FALSE(got.has_value()) << errorName(*got);
        if (use != Use::read) {
          EXPECT_EQ(contentsOf(name).value_or("<none>"), want->contents);
        }
      }
      // The link's target, the hard link's other name: never written.
      EXPECT_EQ(contentsOf(other).value_or("<none>"), "old");
      // No temporary file is left beside the name.
      int entries = 0;
      auto d = openDirAbsolute(dir, {.iterate = true}).value();
      auto it = d.iterate();
      while (auto e = it.next().value()) ++entries;
      EXPECT_EQ(entries, (was || !got) && !(c.at == At::absent && use == Use::read) ? 2 : 1);
    }
  }
}

// Past the cap nothing is returned; a rename's temporary file is made in the
// name's directory under a name of its own, so a second writer never shares
// it.
TEST_F(PrivateFileTest, OwnedReadIsCappedAndRenamesLeaveOneFile) {
  test::writeFile(path("doc"), "0123456789");
  EXPECT_EQ(private_file::readOwnedAt(AT_FDCWD, path("doc").c_str(), 10).value().value(), "0123456789");
  EXPECT_EQ(private_file::readOwnedAt(AT_FDCWD, path("doc").c_str(), 9).error(), Error::StreamTooLong);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(private_file::writeOwnedAt(dir_.fd(), "doc", std::to_string(i), 0600, true).has_value());
  EXPECT_EQ(test::readFile(path("doc")), "2");
  EXPECT_EQ(modeOf(path("doc")), 0600u);
  auto it = dir_.iterate();
  std::vector<std::string> names;
  while (auto e = it.next().value()) names.push_back(e->name);
  EXPECT_EQ(names, std::vector<std::string>{"doc"});
}

// The one write by rename: the temporary is made at a fresh name each time
// (so nothing left at a name stops the write), the rule for what lies at
// the name is writeOwnedAt's, and no temporary outlives its replacement.
TEST_F(PrivateFileTest, AReplacementIsWrittenAtAFreshNameAndLeavesOnlyTheName) {
  using private_file::Replacement;
  auto names = [&] {
    std::vector<std::string> out;
    auto it = dir_.iterate();
    while (auto e = it.next().value()) out.push_back(e->name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto write = [](Replacement& r, std::string_view bytes) {
    return ::write(r.fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  };
  // Two at once take two names; the later commit is what the name holds.
  {
    auto a = Replacement::begin(dir_.fd(), "doc");
    auto b = Replacement::begin(dir_.fd(), "doc");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(names().size(), 2u);
    for (const auto& n : names()) EXPECT_TRUE(private_file::isTemporaryName(n)) << n;
    ASSERT_TRUE(write(*a, "a") && write(*b, "b"));
    ASSERT_TRUE(a->commit());
    ASSERT_TRUE(b->commit(/*sync=*/true));
  }
  EXPECT_EQ(test::readFile(path("doc")), "b");
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
  // One never committed leaves nothing.
  { ASSERT_TRUE(Replacement::begin(dir_.fd(), "doc")); }
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
  // commitOpen keeps writing the file at its name.
  {
    auto r = Replacement::begin(dir_.fd(), "doc");
    ASSERT_TRUE(r && write(*r, "kept"));
    fs_compat::File kept(r->commitOpen().value());
    ASSERT_TRUE(kept.writeAll(" on"));
  }
  EXPECT_EQ(test::readFile(path("doc")), "kept on");
  // An exchange replaces only a file still at the name.
  {
    auto r = Replacement::begin(dir_.fd(), "gone");
    ASSERT_TRUE(r && write(*r, "x"));
    EXPECT_EQ(r->exchange().error(), Error::FileNotFound);
    auto e = Replacement::begin(dir_.fd(), "doc");
    ASSERT_TRUE(e && write(*e, "swapped"));
    ASSERT_TRUE(e->exchange());
  }
  EXPECT_EQ(test::readFile(path("doc")), "swapped");
  EXPECT_EQ(names(), std::vector<std::string>{"doc"});
  // A second name is the same file.
  {
    auto r = Replacement::begin(dir_.fd(), "pid");
    ASSERT_TRUE(r && write(*r, "7"));
    ASSERT_TRUE(r->linkOver("pid.second"));
    ASSERT_TRUE(r->commit());
  }
  struct stat one {}, two {};
  ASSERT_EQ(::stat(path("pid").c_str(), &one), 0);
  ASSERT_EQ(::stat(path("pid.second").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(names(), (std::vector<std::string>{"doc", "pid", "pid.second"}));
  // A link at the name is refused and left, and no temporary stays.
  test::writeFile(path("target"), "untouched");
  ASSERT_EQ(::symlink(path("target").c_str(), path("linked").c_str()), 0);
  EXPECT_EQ(Replacement::begin(dir_.fd(), "linked").error(), Error::SymLinkLoop);
  EXPECT_EQ(private_file::writeOwnedAt(dir_.fd(), "linked", "kel").error(), Error::SymLinkLoop);
  EXPECT_EQ(test::readFile(path("target")), "untouched");
  EXPECT_EQ(names(), (std::vector<std::string>{"doc", "linked", "pid", "pid.second", "target"}));
  EXPECT_FALSE(private_file::isTemporaryName(".kel-tmp-0123"));
  EXPECT_FALSE(private_file::isTemporaryName("doc.tmp"));
}

// A directory that takes new names but gives none up (append-only: what an
// administrator's `chattr +a` makes) fails every face of the write by rename
// after its temporary exists, and the temporary then stays: each face tells
// it by its full path, to the writer's own note or to the default warning.
namespace left_behind {
std::vector<std::pair<std::string, Error>> told;
void note(std::string_view temporary, Error e) { told.emplace_back(std::string(temporary), e); }
}  // namespace left_behind

TEST_F(PrivateFileTest, ATemporaryAnAppendOnlyDirectoryKeepsIsToldByItsPath) {
  using private_file::Replacement;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  const std::string held = path("held");
  ASSERT_EQ(::mkdir(held.c_str(), 0700), 0);
  test::writeFile(held + "/doc", "old");
  auto dir = openDirAbsolute(held, {.iterate = true});
  ASSERT_TRUE(dir.has_value());
  auto setAppendOnly = [&](bool on) {
    int flags = 0;
    if (::ioctl(dir->fd(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    return ::ioctl(dir->fd(), FS_IOC_SETFLAGS, &flags) == 0;
  };
  if (!setAppendOnly(true)) GTEST_SKIP() << "the file system takes no append-only flag";
  struct Face {
    const char* name;
    std::function<Result<void>(private_file::LeftBehind)> write;
    // The second name of linkOver stays too, beside the temporary.
    std::size_t stays = 1;
  };
  auto begun = [&](private_file::LeftBehind left, auto then) -> Result<void> {
    auto r = Replacement::begin(dir->fd(), "doc", 0600, left);
    if (!r) return fail(r.error());
    if (auto w = r->writeAll("new"); !w) return w;
    return then(*r);
  };
  const Face faces[] = {
      {"writeOwnedAt", [&](auto left) { return private_file::writeOwnedAt(dir->fd(), "doc", "new", 0600, true, left); }},
      {"commit", [&](auto left) { return begun(left, [](Replacement& r) { return r.commit(); }); }},
      {"commitOpen", [&](auto left) {
         return begun(left, [](Replacement& r) -> Result<void> {
           auto fd = r.commitOpen();
           if (!fd) return fail(fd.error());
           ::close(*fd);
           return {};
         });
       }},
      {"exchange", [&](auto left) { return begun(left, [](Replacement& r) { return r.exchange(); }); }},
      {"linkOver", [&](auto left) { return begun(left, [](Replacement& r) { return r.linkOver("second"); }); }, 2},
      {"replaceLink", [&](auto left) { return Replacement::replaceLink(dir->fd(), "doc", "elsewhere", left); }},
  };
  auto temporaries = [&] {
    std::set<std::string> out;
    auto it = dir->iterate();
    while (auto e = it.next().value()) {
      if (private_file::isTemporaryName(e->name)) out.insert(held + "/" + e->name);
    }
    return out;
  };
  for (const Face& face : faces) {
    for (const bool own_note : {true, false}) {
      SCOPED_TRACE(std::string(face.name) + (own_note ? ", the writer's note" : ", the default note"));
      const auto before = temporaries();
      left_behind::told.clear();
      test::StderrCapture captured;
      const auto written = face.write(own_note ? left_behind::note : nullptr);
      const std::string logged = captured.finish();
      EXPECT_FALSE(written.has_value());
      std::set<std::string> stayed;
      for (const auto& t : temporaries()) {
        if (!before.contains(t)) stayed.insert(t);
      }
      ASSERT_EQ(stayed.size(), face.stays) << logged;
      if (own_note) {
        std::set<std::string> named;
        for (const auto& [temporary, e] : left_behind::told) {
          named.insert(temporary);
          EXPECT_EQ(e, Error::AccessDenied);
        }
        EXPECT_EQ(named, stayed);
        EXPECT_EQ(logged, "");
      } else {
        EXPECT_TRUE(left_behind::told.empty());
        for (const auto& temporary : stayed) {
          EXPECT_NE(logged.find("warning (private_file): "), std::string::npos) << logged;
          EXPECT_NE(logged.find("write temporary retained path=" + temporary + " err=AccessDenied"), std::string::npos)
              << logged;
        }
      }
    }
  }
  EXPECT_EQ(test::readFile(held + "/doc"), "old");
  ASSERT_TRUE(setAppendOnly(false));
}

// A directory made private is exactly 0700 whatever the umask, set on its
// handle; what already lies at the name is left as it is.
TEST_F(FsTest, APrivateDirectoryIsMadeExactlyPrivateOnItsHandle) {
  const mode_t old = ::umask(0277);
  auto made = makePrivateDir(path("fresh"));
  ::umask(old);
  ASSERT_TRUE(made) << errorName(made.error());
  EXPECT_EQ(modeOf(path("fresh")), 0700u);
  ASSERT_EQ(::mkdir(path("target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(makePrivateDir(path("link")).error(), Error::PathAlreadyExists);
  EXPECT_EQ(makePrivateDir(path("fresh")).error(), Error::PathAlreadyExists);
  EXPECT_EQ(modeOf(path("target")), 0755u);
  // privateDir names its caller's refusals.
  EXPECT_EQ(privateDir(path("link"), {.not_dir = Error::InsecureDirectory}).error(), Error::InsecureDirectory);
  EXPECT_EQ(modeOf(path("target")), 0755u);
}

// The general whole-file readers serve names kel does not own: they follow a
// link and read /proc, but a pipe at the name never makes them wait.
TEST_F(FsTest, WholeFileReadersNeverWaitOnAPipe) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  test::writeFile(path("file"), "text");
  ASSERT_EQ(::symlink(path("file").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(dir_.readFileAlloc("fifo", 64).error(), Error::PrivateFileNotRegular);
  EXPECT_EQ(dir_.readFileIfPresent("fifo").error(), Error::PrivateFileNotRegular);
  char buf[16];
  EXPECT_EQ(readFileUnsizedAbsolute(path("fifo"), buf).error(), Error::PrivateFileNotRegular);
  EXPECT_EQ(dir_.readFileAlloc("link", 64).value(), "text");
  EXPECT_NE(Dir::cwd().readFileAlloc("/proc/self/status", 1 << 20).value().find("Pid:"), std::string::npos);
  EXPECT_EQ(readFileUnsizedAbsolute("/dev/null", buf).value(), 0u);
}

}  // namespace
}  // namespace kel::fs_compat
