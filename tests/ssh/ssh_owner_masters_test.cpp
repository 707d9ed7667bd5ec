// Owned masters against the real daemon (`kel daemon --ensure` in a
// temporary home) and the loopback sshd ("box"): a client pool leases the
// master the daemon spawned as its child, the lease is shared and renewed,
// and `kel down` retires it; `kel daemon --stop` removes the socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "ssh/ssh_pool.h"
#include "ssh_process_support.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"

namespace kel::ssh {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

Ran runKel(const std::string& args) {
  Ran r;
  FILE* p = ::popen((std::string(KEL_BINARY) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

long parentOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  long ppid = -1;
  char state;
  std::sscanf(all.c_str() + close + 2, "%c %ld", &state, &ppid);
  return ppid;
}

class OwnerMastersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd = new kel::test::LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    home = test::tempDir();
    ::chmod(home.c_str(), 0700);
    env.set("KEL_HOME", home);
    env.set("KEL_SSH_CONFIG", sshd->config());
    env.unset("KEL_AGENT");
    env.unset("SSH_AUTH_SOCK");
    auto up = runKel("daemon --ensure");
    ASSERT_EQ(up.status, 0) << up.out;
  }
  void TearDown() override {
    runKel("daemon --stop");
    fs::remove_all(home);
  }
  long daemonPid() const { return test::readNumbers(home + "/kel.pid").empty() ? -1 : test::readNumbers(home + "/kel.pid")[0]; }

  static kel::test::LoopbackSshd* sshd;
  kel::test::EnvGuard env;
  std::string home;
};
kel::test::LoopbackSshd* OwnerMastersTest::sshd = nullptr;

TEST_F(OwnerMastersTest, TheDaemonOwnsTheMasterAndDownRetiresIt) {
  struct stat st {};
  ASSERT_EQ(::lstat((home + "/ssh-owner.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Pool pool(PoolRole::client, home);
  auto first = pool.ensureMasterWithSelection("box", false);
  ASSERT_TRUE(first) << errorName(first.error()) << " "
                     << pool.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("");
  EXPECT_EQ(*first, PoolEnsureResult::rebuilt);
  const std::string socket = *pool.controlSocketPath("box");
  EXPECT_TRUE(socket.starts_with(home + "/ssh/o2/")) << socket;
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The master answers and is the daemon's child.
  FILE* p = ::popen(("ssh -F " + sshd->config() + " -S " + socket + " -O check box 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  std::string said(buf, std::fread(buf, 1, sizeof buf - 1, p));
  EXPECT_EQ(WEXITSTATUS(::pclose(p)), 0) << said;
  long master = -1;
  if (auto at = said.find("pid="); at != std::string::npos) master = std::atol(said.c_str() + at + 4);
  ASSERT_GT(master, 0) << said;
  EXPECT_EQ(parentOf(master), daemonPid());

  // A second acquisition renews the same master.
  auto second = pool.ensureMasterWithSelection("box", false);
  ASSERT_TRUE(second) << errorName(second.error());
  EXPECT_EQ(*second, PoolEnsureResult::reused_adopted);
  auto r = pool.exec("box", "printf ok", {});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "ok");

  auto down = runKel("down box");
  EXPECT_EQ(down.status, 0) << down.out;
  EXPECT_EQ(down.out, "Disconnected box; shells are still running.\n");
  EXPECT_TRUE(test::eventually([&] { return ::kill(master, 0) != 0; }));
  EXPECT_FALSE(fs::exists(socket));
  // The revocation outlives the master: the old lease is refused.
  auto again = pool.ensureMasterWithSelection("box", false);
  EXPECT_FALSE(again);

  auto local = runKel("down localhost");
  EXPECT_EQ(local.status, 0) << local.out;
  EXPECT_EQ(local.out, "Disconnected localhost; shells are still running.\n");
}

TEST_F(OwnerMastersTest, StoppingTheDaemonRetiresItsMasters) {
  Pool pool(PoolRole::client, home);
  ASSERT_TRUE(pool.ensureMasterWithSelection("box", false));
  const std::string socket = *pool.controlSocketPath("box");
  ASSERT_TRUE(fs::exists(socket));
  auto stop = runKel("daemon --stop");
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_FALSE(fs::exists(home + "/ssh-owner.sock"));
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(socket); }));
}

TEST_F(OwnerMastersTest, AnotherContextsMasterOfTheHostIsNamed) {
  // The same alias through another configuration file is another
  // destination with its own master.
  const std::string other = home + "/other_config";
  {
    std::ifstream in(sshd->config());
    std::ofstream out(other);
    out << "Host box\n  ServerAliveInterval 17\n" << in.rdbuf();
  }
  Pool mine(PoolRole::client, home);
  ASSERT_TRUE(mine.ensureMasterWithSelection("box", false));
  Pool theirs(PoolRole::client, home);
  theirs.ssh_config = other;
  auto second = theirs.ensureMasterWithSelection("box", false);
  ASSERT_TRUE(second) << errorName(second.error()) << " "
                      << theirs.copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("");
  ASSERT_NE(*mine.controlSocketPath("box"), *theirs.controlSocketPath("box"));

  auto down = runKel("down box");
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_TRUE(down.out.starts_with("disconnect failed for box: a prior transport for box remains running at " + home +
                                   "/ssh/o2/"))
      << down.out;
  EXPECT_NE(down.out.find("; the current SSH agent/config does not match. It belongs to the context with "),
            std::string::npos)
      << down.out;
  EXPECT_TRUE(fs::exists(*mine.controlSocketPath("box")));
  EXPECT_TRUE(fs::exists(*theirs.controlSocketPath("box")));
}

}  // namespace
}  // namespace kel::ssh
