// A birth ledger whose table is full of the roots of processes long gone
// (a busy boot of short shells) still lets the real kel start a shell: the
// birth makes room instead of failing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "state/birth_ledger.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::birth_ledger_full_test {

namespace bl = birth_ledger;

class FullLedgerHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", account_.path());
    env_.set("SHELL", "/bin/sh");
    env_.set("KEL_TEST_BIRTH_LEDGER_HOME", account_.path());
  }
  void TearDown() override {
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home_.path()});
  }

  test::TempDir account_;
  test::EnvGuard env_;
  test::TempHome home_;
};

TEST_F(FullLedgerHome, ANewShellIsBornIntoALedgerFullOfRootsGone) {
  auto store = bl::Store::initIn(account_.path());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->prepareFork().has_value());
  std::string file(bl::kHeaderBytes, '\0');
  ASSERT_TRUE(bl::encodeHeader(store->epoch, std::span<std::uint8_t, bl::kHeaderBytes>(
                                                 reinterpret_cast<std::uint8_t*>(file.data()), bl::kHeaderBytes))
                  .has_value());
  std::vector<std::uint8_t> frame(bl::kMaxFrame);
  const bl::HomeDigest digest = bl::homeDigest(home_.path());
  std::vector<std::string> backings(bl::kMaxRoots);
  for (std::size_t i = 0; i < bl::kMaxRoots; ++i) {
    bl::Root root;
    // Pids above any the kernel hands out: no process has them.
    root.identity = {100 + i, static_cast<std::int32_t>(4'194'400 + i)};
    backings[i] = "s" + std::to_string(i) + ".g1";
    root.backing = backings[i];
    root.facts = bl::LinuxFacts{{}, true};
    root.home = digest;
    auto n = bl::encodeRootFrame(bl::Platform::linux, root, frame);
    ASSERT_TRUE(n.has_value());
    file.append(reinterpret_cast<const char*>(frame.data()), *n);
  }
  const std::string log = store->directory + "/" + std::string(bl::kLogName);
  test::writeFile(log, file);
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);

  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  // The roots gone were dropped; the shell's host (and the daemon that
  // started it) are recorded for this home.
  std::size_t records = 0;
  std::size_t shells = 0;
  auto walked = store->visitRecords([&](const bl::Record& record) {
    ++records;
    const auto* root = std::get_if<bl::Root>(&record);
    if (root && root->role == bl::Role::shell && root->home == digest) ++shells;
  });
  ASSERT_TRUE(walked.has_value()) << errorName(walked.error());
  EXPECT_EQ(shells, 1u);
  EXPECT_LE(records, 3u);
}

}  // namespace kel::birth_ledger_full_test
