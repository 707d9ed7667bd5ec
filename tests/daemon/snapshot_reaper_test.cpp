// The maintenance reaper over a real snapshot storage: a claim whose session
// host died is retired, a live host's claim stays, a held gate defers the
// candidate to a later scan, and every step reads a bounded number of
// entries, the view directory first and then the claims directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "daemon/snapshot_reaper.h"
#include "session_host/snapshot_ownership.h"
#include "session_host/snapshot_server.h"
#include "session_host/snapshot_storage.h"
#include "support/temp_home.h"

namespace kel {
namespace snapshot_reaper_test {

bool present(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

class ReaperHome : public ::testing::Test {
 protected:
  ReaperHome() {
    dod = home.path() + "/dod";
    ::mkdir(dod.c_str(), 0700);
    auto root = snapshot_storage::provision(home.path(), dod, "/nonexistent-ns/dod-test");
    EXPECT_TRUE(root.has_value()) << (root ? "" : errorName(root.error()));
    peek = root.value_or("");
  }
  // A session host that installs its claim for `backing` and is then killed,
  // leaving the claim behind.
  void abandonClaim(const std::string& backing) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      snapshot_server::Server s;
      char ok = s.init(dod, peek, backing) ? 1 : 0;
      (void)!::write(p[1], &ok, 1);
      for (;;) ::pause();
    }
    char ok = 0;
    ASSERT_EQ(::read(p[0], &ok, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_EQ(ok, 1);
  }
  std::vector<std::string> claimFiles(const std::string& b) const {
    return {peek + "/view/" + b, peek + "/claims/" + b + ".record", peek + "/claims/" + b + ".pin",
            peek + "/claims/" + b + ".lock"};
  }
  // Steps a requested scan to its end; the number of steps it took.
  int scanToEnd(snapshot_reaper::Reaper& reaper) {
    reaper.request();
    int steps = 0;
    do {
      EXPECT_LE(reaper.step(), snapshot_reaper::kEntriesPerStep);
      ++steps;
    } while (reaper.scanning() && steps < 1000);
    return steps;
  }

  test::TempHome home;
  std::string dod;
  std::string peek;
};

TEST_F(ReaperHome, RetiresAbandonedClaimsOnlyAndInBoundedSteps) {
  abandonClaim("s9.g1");
  snapshot_server::Server live;
  ASSERT_TRUE(live.init(dod, peek, "s2.g1"));
  // Entries that are no backing id are read and passed over.
  for (int i = 0; i < 150; ++i) {
    test::writeFile(peek + "/view/junk-" + std::to_string(i), "");
  }
  snapshot_reaper::Reaper reaper(home.path());
  EXPECT_EQ(reaper.step(), 0u) << "nothing was requested";
  EXPECT_FALSE(reaper.scanning());

  {
    // A gate held elsewhere defers every candidate of this scan.
    char real[PATH_MAX];
    ASSERT_TRUE(::realpath(dod.c_str(), real));
    auto storage = snapshot_ownership::Storage::open(peek, real);
    ASSERT_TRUE(storage);
    auto gate = storage->gate();
    ASSERT_TRUE(gate);
    EXPECT_GE(scanToEnd(reaper), 3);  // 150 junk entries need three steps
    for (const auto& f : claimFiles("s9.g1")) EXPECT_TRUE(present(f)) << f;
  }

  scanToEnd(reaper);
  for (const auto& f : claimFiles("s9.g1")) EXPECT_FALSE(present(f)) << f;
  for (const auto& f : claimFiles("s2.g1")) EXPECT_TRUE(present(f)) << f;
}

TEST_F(ReaperHome, AHomeWithoutStorageStartsNoScan) {
  test::TempHome bare;
  snapshot_reaper::Reaper reaper(bare.path());
  reaper.request();
  EXPECT_EQ(reaper.step(), 0u);
  EXPECT_FALSE(reaper.scanning());
}

}  // namespace
}  // namespace kel
