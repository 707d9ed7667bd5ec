// Handing a home's daemon to a selected executable: opening and checking the
// selection, the private verified copy, and running a target with its
// outcome read back, driven with the real kel binary and small scripts as
// run targets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/build_order.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "daemon/daemon_internal.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace daemon_handoff_test {

using namespace kel;
namespace fs = std::filesystem;

// The daemon calls below take a wall-clock deadline in milliseconds, not a duration, so a test's
// allowance is added to the current time here.
std::int64_t inMs(std::int64_t ms) { return io_ctx::systemClock().wallMs() + ms; }

// Uses lstat, so a symbolic link would be judged by its own mode and not by its target's. A path
// that can't be read gives 0, which matches neither mode expected below. The 07777 mask keeps the
// set-id and sticky bits, so comparing with 0700 also proves those are clear.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string script(const test::TempHome& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  test::writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

// Lists whatever lies in the home's tmp directory, not just names starting with ensure-. The error
// code keeps a missing directory from throwing, so an empty result means that tmp is either absent
// or empty.
std::vector<std::string> ensureDirs(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home + "/tmp", ec)) out.push_back(e.path().filename());
  return out;
}

TEST(RunTargetOutcome, TheFirstRecognisedRefusalDecides) {
  // In the second row the conflict stands on the earlier line, yet the downgrade refusal on the
  // later line is expected, so coming first in the text does not decide. The fifth row lacks the
  // leading "kel: " and therefore counts as no refusal at all, like empty text.
  struct Case {
    std::string text;
    Error error;
  } cases[] = {
      {"kel: daemon ensure: DaemonBuildConflict: selected x", Error::DaemonBuildConflict},
      {"kel: daemon ensure: DaemonBuildConflict\nkel: daemon ensure: DeployDowngradeRefused", Error::DeployDowngradeRefused},
      {"kel: daemon ensure: DaemonOldInstallConflict", Error::DaemonOldInstallConflict},
      {"kel: daemon ensure: DaemonBuildOrderUnreadable", Error::DaemonBuildOrderUnreadable},
      {"daemon ensure: DaemonBuildConflict", Error::DaemonStartupFailed},
      {"", Error::DaemonStartupFailed},
  };
  for (const auto& c : cases) EXPECT_EQ(daemon::childOutcome(c.text), c.error) << c.text;
}

TEST(RunTargetArguments, BudgetIsCappedAndForeignHomeOnlyForDeployed) {
  using V = std::vector<std::string>;
  // A budget of 900000 ms is cut to 600000, while the 1234 below passes unchanged. The owner's
  // command line carries no --foreign-home.
  EXPECT_EQ(daemon::runTargetArguments("/t/keld", "/h", daemon::SchemaAuthority::owner, 900000),
            (V{"/t/keld", "daemon", "--ensure", "--home", "/h", "--budget-ms=600000"}));
  EXPECT_EQ(daemon::runTargetArguments("/t/keld", "/h", daemon::SchemaAuthority::deployed, 1234),
            (V{"/t/keld", "daemon", "--ensure", "--home", "/h", "--foreign-home", "--budget-ms=1234"}));
}

TEST(RunTargetSpawn, OutcomesOfTheChild) {
  test::TempHome dir;
  std::string seen = dir.file("seen");
  // Records both environment variables and all the arguments on one line, so a single read of the
  // file shows everything the child was given.
  std::string record = script(dir, "record", "echo \"$KEL_HOME $KEL_BINARY_PATH $*\" > " + seen + "; exit 0");
  std::string conflict =
      script(dir, "conflict", "echo 'kel: daemon ensure: DaemonBuildConflict: selected a' >&2; exit 1");
  // Prints a refusal but exits with 0. The row below expects success, so the text matters just
  // when the status is a failure.
  std::string lucky = script(dir, "lucky", "echo 'kel: daemon ensure: DaemonBuildConflict' >&2; exit 0");
  std::string broken = script(dir, "broken", "exit 3");
  // O_EXCL fails on an existing file, so the previous one is unlinked first. Every case thus
  // starts with an empty outcome file and can't pick up the text of the case before it. The
  // descriptor stays the test's to close.
  auto outcomeFile = [&] {
    std::string p = dir.file("outcome");
    ::unlink(p.c_str());
    return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  };

  ASSERT_TRUE(daemon::spawnRunTargetDaemon(record, "/some/home", daemon::SchemaAuthority::deployed, inMs(20000),
                                           std::nullopt));
  std::string line = test::readFile(seen);
  // Compares just the start of the line, because the number after --budget-ms= depends on how much
  // of the 20 seconds is left when the child is started. KEL_BINARY_PATH has to name the target
  // itself.
  EXPECT_EQ(line.rfind("/some/home " + record + " daemon --ensure --home /some/home --foreign-home --budget-ms=", 0),
            0u)
      << line;

  struct Case {
    std::string target;
    std::optional<Error> error;
  } cases[] = {{conflict, Error::DaemonBuildConflict}, {lucky, std::nullopt}, {broken, Error::DaemonStartupFailed}};
  for (const auto& c : cases) {
    int fd = outcomeFile();
    auto r = daemon::spawnRunTargetDaemon(c.target, dir.path(), daemon::SchemaAuthority::owner, inMs(20000), fd);
    ::close(fd);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.target;
    } else {
      EXPECT_TRUE(r) << c.target;
    }
  }
  // Without an outcome file only the status counts.
  EXPECT_EQ(daemon::spawnRunTargetDaemon(conflict, dir.path(), daemon::SchemaAuthority::owner, inMs(20000),
                                         std::nullopt)
                .error(),
            Error::DaemonStartupFailed);

  ::unlink(seen.c_str());
  // The earlier successful run left its record in the file, so it is removed first; after that,
  // the file's absence proves that the script did not run.
  EXPECT_EQ(daemon::spawnRunTargetDaemon(record, dir.path(), daemon::SchemaAuthority::owner, inMs(99), std::nullopt)
                .error(),
            Error::DaemonReadyTimeout);
  EXPECT_FALSE(fs::exists(seen)) << "a child started with less than 100 ms left";
  // A target that isn't there gets an error of its own, distinct from DaemonStartupFailed for a
  // child that ran and failed.
  EXPECT_EQ(daemon::spawnRunTargetDaemon(dir.file("missing"), dir.path(), daemon::SchemaAuthority::owner, inMs(20000),
                                         std::nullopt)
                .error(),
            Error::RunTargetUnreadable);
}

TEST(SelectedImage, AFileWithoutABuildRecordIsRefusedNamingIt) {
  test::TempHome dir;
  std::string path = script(dir, "keld", "exit 0");
  // Filled by the call next to the returned error. The message has to carry the error's name, the
  // word "local" and the path, so a user can tell which file was refused.
  build_order::Refusal refusal;
  auto r = daemon::SelectedImage::openRetainedWithRefusal(path, std::nullopt, inMs(20000), &refusal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::DaemonBuildOrderUnreadable);
  std::string text(refusal.message());
  EXPECT_NE(text.find("DaemonBuildOrderUnreadable"), std::string::npos) << text;
  EXPECT_NE(text.find("local"), std::string::npos) << text;
  EXPECT_NE(text.find(path), std::string::npos) << text;
}

TEST(HandoffCopy, APrivateVerifiedCopyThatGoesAwayAfterwards) {
  test::TempHome home;
  auto selected = daemon::SelectedImage::openRetainedWithRefusal(KEL_BINARY, std::nullopt, inMs(60000), nullptr);
  ASSERT_TRUE(selected) << errorName(selected.error());
  // Declared outside the block because the copy removes its directory when it is destroyed; the
  // names must outlive it for the checks that follow.
  std::string dir, path;
  {
    auto copy = daemon::HandoffCopy::prepare(selected->executable, home.path(), inMs(60000));
    ASSERT_TRUE(copy) << errorName(copy.error());
    dir = copy->directory();
    path = copy->path();
    EXPECT_EQ(path, dir + "/keld");
    EXPECT_EQ(dir.rfind(home.path() + "/tmp/ensure-", 0), 0u) << dir;
    // Together with the prefix check this fixes the form of the name: ensure- followed by exactly
    // six characters, directly under the home's tmp.
    EXPECT_EQ(dir.size(), home.path().size() + std::string("/tmp/ensure-XXXXXX").size());
    EXPECT_EQ(modeOf(dir), 0700u);
    // Mode 0500 lets the owner read and run the copy but not write it.
    EXPECT_EQ(modeOf(path), 0500u);
    EXPECT_EQ(*build_hash::hashFile(path), selected->executable.digest());
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(ensureDirs(home.path()).empty());
}

TEST(HandoffCopy, ASelectionChangedAfterItsCheckLeavesNothingBehind) {
  test::TempHome home;
  std::string source = home.file("keld");
  fs::copy_file(KEL_BINARY, source);
  auto selected = daemon::SelectedImage::openRetainedWithRefusal(source, std::nullopt, inMs(60000), nullptr);
  ASSERT_TRUE(selected) << errorName(selected.error());
  {
    // Appending keeps the same inode, so the file opened by the selection now has seven more bytes
    // than when its digest was taken. Replacing the file by a rename would leave the opened one
    // unchanged and would not exercise the mismatch.
    std::ofstream grow(source, std::ios::app | std::ios::binary);
    grow << "changed";
  }
  auto copy = daemon::HandoffCopy::prepare(selected->executable, home.path(), inMs(60000));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), Error::HandoffDigestMismatch);
  EXPECT_TRUE(ensureDirs(home.path()).empty());

  // The selection is still the changed one, but with a deadline one millisecond in the past the
  // timeout is reported and not the mismatch: an expired deadline takes precedence.
  auto late = daemon::HandoffCopy::prepare(selected->executable, home.path(), io_ctx::systemClock().wallMs() - 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Error::DaemonReadyTimeout);
  EXPECT_TRUE(ensureDirs(home.path()).empty());
}

}  // namespace
