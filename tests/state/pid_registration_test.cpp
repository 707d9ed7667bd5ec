/*
 * Checks how a process registration is published, read back and retired through three names in a
 * home: the pid file, a boot record beside it and a hard link to the pid file. The record repeats
 * the pid together with the pid file's inode and the kernel's boot id, which lets a read tell a
 * registration of another boot from a current one. Several tests publish a whole registration and
 * then alter one part before they read or retire it. The plain read accepts a bare pid file, while
 * the read through a directory handle names a pid only for a whole registration of this boot.
 */
#include "state/pid_registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pid_registration_test {

namespace pr = kel::pid_registration;
using kel::Error;
using kel::test::readFile;
using kel::test::writeFile;

// A boot id is 36 characters of UUID text; the cut drops the newline that the kernel puts after
// it.
std::string bootId() { return readFile("/proc/sys/kernel/random/boot_id").substr(0, 36); }

// The word struct is needed in the return type because the function stat() hides the type of the
// same name.
struct stat statOf(const std::string& p) {
  struct stat st{};
  // EXPECT and not ASSERT, since a failing ASSERT returns without a value and does not compile in
  // a function that returns one. After a failure the caller gets the zeroed struct.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(PidRegistration, PublishWritesThePidTheBootRecordAndTheLink) {
  kel::test::TempDir home;
  ASSERT_TRUE(pr::publish(home.path(), "kel.pid", 4242).has_value());
  auto pid_st = statOf(home.file("kel.pid"));
  EXPECT_EQ(readFile(home.file("kel.pid")), "4242\n");
  EXPECT_EQ(readFile(home.file("kel.pid.boot")),
            "4242 " + std::to_string(pid_st.st_ino) + " " + bootId() + "\n");
  auto link_st = statOf(home.file("kel.pid.boot.pid"));
  // The shared inode and a link count of 2 prove a hard link; a copy would have an inode of its
  // own and a count of 1.
  EXPECT_EQ(link_st.st_ino, pid_st.st_ino);
  EXPECT_EQ(link_st.st_nlink, 2u);
  EXPECT_EQ(pid_st.st_mode & 0777, 0600u);
  EXPECT_EQ(statOf(home.file("kel.pid.boot")).st_mode & 0777, 0600u);
  // Nothing temporary is left beside them.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 3);

  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{4242, false}));
  auto rec = pr::readRecord(home.path(), "kel.pid");
  EXPECT_EQ((*rec)->inode, pid_st.st_ino);

  // The same files in another boot: stale, without any write.
  std::string other = bootId();
  // Changing one hex digit keeps the id well formed and makes it differ from the running boot
  // whatever its value. The pid and inode written below still match, so the boot id alone makes
  // the registration stale.
  other[0] = other[0] == '0' ? '1' : '0';
  writeFile(home.file("kel.pid.boot"), "4242 " + std::to_string(pid_st.st_ino) + " " + other + "\n");
  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{4242, true}));
  // The recorded id in upper case is the same boot.
  std::string upper = bootId();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The tab between the fields and the missing final newline are accepted as well.
  writeFile(home.file("kel.pid.boot"), "4242 " + std::to_string(pid_st.st_ino) + "\t" + upper);
  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{4242, false}));
}

TEST(PidRegistration, RetireRemovesOnlyItsOwnRegistration) {
  kel::test::TempDir home;
  ASSERT_TRUE(pr::publish(home.path(), "hub.pid", 4242).has_value());
  // The file holds 4242, not the 4243 given here, so all three names must stay: a process may not
  // take away the registration of another.
  pr::retire(home.path(), "hub.pid", 4243);
  for (const char* f : {"hub.pid", "hub.pid.boot", "hub.pid.boot.pid"})
    EXPECT_TRUE(std::filesystem::exists(home.file(f))) << f;
  pr::retire(home.path(), "hub.pid", 4242);
  for (const char* f : {"hub.pid", "hub.pid.boot", "hub.pid.boot.pid"})
    EXPECT_FALSE(std::filesystem::exists(home.file(f))) << f;
  // Having no registration is a successful read without a value, not an error.
  EXPECT_FALSE(pr::read(home.path(), "hub.pid")->has_value());
}

TEST(PidRegistration, AReplacedPidFileIsNotStaleAndRetiresAlone) {
  kel::test::TempDir home;
  ASSERT_TRUE(pr::publish(home.path(), "kel.pid", 4242).has_value());
  std::string other = bootId();
  other[0] = other[0] == '0' ? '1' : '0';
  auto ino = statOf(home.file("kel.pid")).st_ino;
  writeFile(home.file("kel.pid.boot"), "4242 " + std::to_string(ino) + " " + other + "\n");
  // A new file with the same pid (a new inode) does not match the boot record.
  std::filesystem::remove(home.file("kel.pid"));
  writeFile(home.file("kel.pid"), "4242\n");
  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{4242, false}));
  // The pid matches, so the pid file goes. The record and the link belong to the old inode and are
  // left alone.
  pr::retire(home.path(), "kel.pid", 4242);
  EXPECT_FALSE(std::filesystem::exists(home.file("kel.pid")));
  EXPECT_TRUE(std::filesystem::exists(home.file("kel.pid.boot")));
  EXPECT_TRUE(std::filesystem::exists(home.file("kel.pid.boot.pid")));
}

TEST(PidRegistration, PidZeroWritesNothing) {
  kel::test::TempDir home;
  EXPECT_EQ(pr::publish(home.path(), "kel.pid", 0).error(), Error::InvalidCharacter);
  EXPECT_EQ(pr::publish(home.path(), "kel.pid", -3).error(), Error::InvalidCharacter);
  // An empty home shows that the pid is checked before any file is created, so a refused publish
  // has nothing to clean up.
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(PidRegistration, PidFileForms) {
  kel::test::TempDir home;
  // 99999999999 is all digits but above the 32-bit maximum of 2147483647, hence Overflow. The 32
  // ones are out of range too and still report InvalidCharacter, so the order of the checks in
  // read() shows in the error.
  const std::pair<std::string, Error> bad[] = {
      {"", Error::InvalidCharacter},        {"0\n", Error::InvalidCharacter},
      {"-4\n", Error::InvalidCharacter},    {std::string(32, '1'), Error::InvalidCharacter},
      {"12a\n", Error::InvalidCharacter},   {"99999999999\n", Error::Overflow},
  };
  for (const auto& [text, err] : bad) {
    writeFile(home.file("kel.pid"), text);
    EXPECT_EQ(pr::read(home.path(), "kel.pid").error(), err) << text;
  }
  writeFile(home.file("kel.pid"), "  4242\n \t");
  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{4242, false}));
  // A malformed pid file is removed whatever pid was expected.
  writeFile(home.file("kel.pid"), "garbage");
  pr::retire(home.path(), "kel.pid", 1);
  EXPECT_FALSE(std::filesystem::exists(home.file("kel.pid")));
}

TEST(PidRegistration, BootRecordForms) {
  kel::test::TempDir home;
  ASSERT_TRUE(pr::publish(home.path(), "kel.pid", 77).has_value());
  auto ino = std::to_string(statOf(home.file("kel.pid")).st_ino);
  // The first five each break one thing in an otherwise valid record: a fourth field, a pid of
  // zero, a letter in the inode, a boot id of 35 characters and no boot id. The last is nothing
  // but blanks.
  const std::string bad[] = {
      "77 " + ino + " " + bootId() + " extra\n",
      "0 " + ino + " " + bootId() + "\n",
      "77 x" + ino + " " + bootId() + "\n",
      "77 " + ino + " " + bootId().substr(1) + "\n",
      "77 " + ino + "\n",
      std::string(128, ' '),
  };
  for (const auto& text : bad) {
    writeFile(home.file("kel.pid.boot"), text);
    // A malformed record fails the whole read although the pid file is good, whereas a missing
    // record, as at the end of this test, does not.
    EXPECT_EQ(pr::read(home.path(), "kel.pid").error(), Error::BootIdentityInvalid) << text;
  }
  // Another pid in the record, or no link: not an error and not stale.
  writeFile(home.file("kel.pid.boot"), "78 " + ino + " " + bootId() + "\n");
  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{77, false}));
  std::filesystem::remove(home.file("kel.pid.boot"));
  EXPECT_EQ(pr::read(home.path(), "kel.pid")->value(), (pr::Registration{77, false}));
}


// A home some other process named: only a whole registration of this boot
// names a pid, and no file is read through a link, as anything but a
// regular file, or by an open that waits (a FIFO with no writer).
TEST(PidRegistration, ReadThisBootAtNamesOnlyAWholeRegistrationOfThisBoot) {
  struct Case {
    const char* what;
    // Alters a freshly published home; the second directory is a place outside it to move files
    // to.
    std::function<void(const kel::test::TempDir&, const kel::test::TempDir&)> mend;
    // No value means that the read succeeds and names no pid, which is different from an error.
    std::optional<std::int32_t> pid;
  };
  auto other_boot = [](const kel::test::TempDir& h, const kel::test::TempDir&) {
    std::string other = bootId();
    other[0] = other[0] == '0' ? '1' : '0';
    writeFile(h.file("kel.pid.boot"), "4242 " + std::to_string(statOf(h.file("kel.pid")).st_ino) + " " + other + "\n");
  };
  auto fifo = [](const char* name) {
    // The name is captured by value because the returned lambda outlives the call that made it.
    return [name](const kel::test::TempDir& h, const kel::test::TempDir&) {
      std::filesystem::remove(h.file(name));
      // A failed ASSERT_EQ leaves only this inner lambda, and the loop over the cases goes on.
      ASSERT_EQ(::mkfifo(h.file(name).c_str(), 0600), 0);
    };
  };
  // The file moved elsewhere and a link left in its place.
  auto linked = [](const char* name) {
    return [name](const kel::test::TempDir& h, const kel::test::TempDir& elsewhere) {
      // A rename keeps the inode, so the pid, inode number and boot id all still match when read
      // through the link. Being a link is then the one reason left to name no pid.
      std::filesystem::rename(h.file(name), elsewhere.file(name));
      std::filesystem::create_symlink(elsewhere.file(name), h.file(name));
    };
  };
  const Case cases[] = {
      {"whole", [](auto&, auto&) {}, 4242},
      {"bare pid file", [](const auto& h, auto&) {
         for (const char* f : {"kel.pid.boot", "kel.pid.boot.pid"}) std::filesystem::remove(h.file(f));
       }, std::nullopt},
      {"no link", [](const auto& h, auto&) { std::filesystem::remove(h.file("kel.pid.boot.pid")); }, std::nullopt},
      {"another boot", other_boot, std::nullopt},
      {"pid file a FIFO", fifo("kel.pid"), std::nullopt},
      {"boot record a FIFO", fifo("kel.pid.boot"), std::nullopt},
      {"pid file a link", linked("kel.pid"), std::nullopt},
      {"boot record a link", linked("kel.pid.boot"), std::nullopt},
      {"extra link a link", linked("kel.pid.boot.pid"), std::nullopt},
      {"pid file too long", [](const auto& h, auto&) { writeFile(h.file("kel.pid"), std::string(4096, '4')); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case gets new directories, since what a case alters is never put back.
    kel::test::TempDir home, elsewhere;
    ASSERT_TRUE(pr::publish(home.path(), "kel.pid", 4242).has_value());
    c.mend(home, elsewhere);
    // O_PATH yields a handle that cannot read the directory but serves as the base for opening
    // names in it. It stays the caller's, and it is closed before the assertions so that a failing
    // one does not leak it.
    const int dir = ::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    auto got = pr::readThisBootAt(dir, "kel.pid");
    ::close(dir);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << kel::errorName(got.error());
    EXPECT_EQ(*got, c.pid) << c.what;
  }
}

}  // namespace
