#include "state/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/private_file.h"
#include "state/pid_registration.h"
#include "support/temp_home.h"

namespace owned_files_test {

namespace of = kel::owned_files;
using kel::Error;
using kel::test::readFile;
using kel::test::writeFile;

// What another process of the account may leave at a name of the home.
struct Foreign {
  const char* what;
  std::function<int(const std::string& name, const std::string& target)> plant;
};

const Foreign kForeign[] = {
    {"a named pipe", [](const std::string& n, const std::string&) { return ::mkfifo(n.c_str(), 0600); }},
    {"a symbolic link", [](const std::string& n, const std::string& t) { return ::symlink(t.c_str(), n.c_str()); }},
    {"a directory", [](const std::string& n, const std::string&) { return ::mkdir(n.c_str(), 0700); }},
};

// Each open is refused at once (a pipe with no writer would stall a plain
// read for good), the refusal names the file, and a link's target keeps its
// bytes whatever kel wrote.
TEST(OwnedFiles, AForeignEntryIsRefusedAtOnceNamingTheFile) {
  for (const auto& f : kForeign) {
    SCOPED_TRACE(f.what);
    kel::test::TempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, "untouched\n");
    const std::string name = dir.file("record");
    ASSERT_EQ(f.plant(name, target), 0);
    struct Op {
      const char* what;
      std::function<of::Refusal()> run;
    } ops[] = {
        {"openRead", [&] { return of::openRead(name).error(); }},
        {"readIfPresent", [&] { return of::readIfPresent(name, 64).error(); }},
        {"readWholeIfPresent", [&] { return of::readWholeIfPresent(name).error(); }},
        {"openOrCreate", [&] { return of::openOrCreate(name).error(); }},
        {"writeReplacing", [&] { return of::writeReplacing(name, "kel\n").error(); }},
        {"beginReplacing", [&] { return of::beginReplacing(name).error(); }},
    };
    for (const auto& op : ops) {
      SCOPED_TRACE(op.what);
      // The refusal carries the name it was met at up to the sentence.
      const of::Refusal r = op.run();
      EXPECT_TRUE(kel::private_file::refusedAsForeign(r.error)) << kel::errorName(r.error);
      EXPECT_EQ(r.path, name);
      EXPECT_NE(r.sentence().find(name), std::string::npos) << r.sentence();
      EXPECT_NE(r.sentence().find("move it aside"), std::string::npos) << r.sentence();
    }
    EXPECT_EQ(readFile(target), "untouched\n");
  }
}

TEST(OwnedFiles, AbsentIsNoneAndARegularFileIsRead) {
  kel::test::TempDir dir;
  const std::string name = dir.file("record");
  auto absent = of::readIfPresent(name, 64);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto missing = of::readAlloc(name, 64);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);
  EXPECT_TRUE(missing.error().sentence().empty()) << "a missing file is no refusal";
  ASSERT_TRUE(of::writeReplacing(name, "12\n"));
  EXPECT_EQ(*of::readIfPresent(name, 64), std::optional<std::string>("12\n"));
  EXPECT_EQ(of::readIfPresent(name, 2).error(), Error::StreamTooLong);
}

// The pid record takes the one rule of every write by rename: whatever but
// a file of this account lies at the name is refused, named, and left as
// it was, and nothing at the temporary names stops it.
TEST(OwnedFiles, APidRecordRefusesAndNamesWhatIsNoFileOfTheAccount) {
  for (const auto& f : kForeign) {
    SCOPED_TRACE(f.what);
    kel::test::TempDir home;
    const std::string target = home.file("target");
    writeFile(target, "untouched\n");
    const std::string name = home.file("kel.pid");
    ASSERT_EQ(f.plant(name, target), 0);
    struct stat before{};
    ASSERT_EQ(::lstat(name.c_str(), &before), 0);
    auto read = kel::pid_registration::read(home.path(), "kel.pid");
    ASSERT_FALSE(read);
    EXPECT_TRUE(kel::private_file::refusedAsForeign(read.error().error)) << kel::errorName(read.error().error);
    auto published = kel::pid_registration::publish(home.path(), "kel.pid", 4242);
    ASSERT_FALSE(published);
    EXPECT_TRUE(kel::private_file::refusedAsForeign(published.error().error)) << kel::errorName(published.error().error);
    EXPECT_EQ(published.error().path, name);
    EXPECT_NE(published.error().sentence().find(name), std::string::npos) << published.error().sentence();
    struct stat after{};
    ASSERT_EQ(::lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(target), "untouched\n");
    // Moved aside, the next publication takes the name.
    ASSERT_EQ(::rename(name.c_str(), (name + ".aside").c_str()), 0);
    ASSERT_TRUE(kel::pid_registration::publish(home.path(), "kel.pid", 4242));
    auto again = kel::pid_registration::read(home.path(), "kel.pid");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->pid, 4242);
  }
}

}  // namespace owned_files_test
