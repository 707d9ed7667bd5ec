// The client role against the in-process test owner and the loopback sshd
// ("box"): leasing, remote execs over a leased master, the owner's
// absence, revoked and full lease sets, and giving a lease back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ssh/ssh_pool.h"
#include "scripted_socket.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"
#include "support/test_owner.h"

namespace kel::ssh {
namespace ssh_lease_test {

namespace fs = std::filesystem;

class LeaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd = new kel::test::LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    home = test::tempDir();
    fs::create_directories(home + "/bin");
    fs::copy_file("/usr/bin/ssh", home + "/bin/ssh");
    ::chmod((home + "/bin/ssh").c_str(), 0755);
    env.set("PATH", home + "/bin:/usr/bin:/bin");
    sshd->useAgent(env);
  }
  void TearDown() override { fs::remove_all(home); }
  std::unique_ptr<Pool> clientPool() {
    auto p = std::make_unique<Pool>(PoolRole::client, home);
    p->ssh_config = sshd->config();
    return p;
  }

  static kel::test::LoopbackSshd* sshd;
  kel::test::PrivateRuntimeDir runtime;  // the agent gate's records are this test's own
  kel::test::EnvGuard env;
  std::string home;
};
kel::test::LoopbackSshd* LeaseTest::sshd = nullptr;

TEST_F(LeaseTest, LeaseAndRideTheOwnersMaster) {
  auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(owner) << errorName(owner.error());
  auto pool = clientPool();
  auto first = pool->ensureMasterWithSelection("box");
  ASSERT_TRUE(first) << errorName(first.error()) << " "
                     << pool->copyEstablishFailure(2048).value_or(EstablishFailed{}).reason.value_or("");
  EXPECT_EQ(*first, PoolEnsureResult::rebuilt);
  auto second = pool->ensureMasterWithSelection("box");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, PoolEnsureResult::reused_adopted);
  // The pinned creator is the one the owner issued.
  auto b = pool->creatorFor("box");
  ASSERT_TRUE(b) << errorName(b.error());
  EXPECT_EQ(b->token.epoch, (*owner)->epoch());
  EXPECT_EQ(b->image.path, home + "/bin/ssh");
  // The client names the socket of the master the owner spawned.
  const std::string owned = *pool->controlSocketPath("box");
  EXPECT_TRUE(owned.starts_with(home + "/ssh/o2/")) << owned;
  struct stat st {};
  ASSERT_EQ(::lstat(owned.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  auto r = pool->exec("box", "printf 'a\\n\\n'", {});
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "a\n\n");
  EXPECT_EQ(r->term, (Term{Term::Kind::exited, 0}));
  pool->recordUse("box");
  {
    std::lock_guard l(pool->mutex);
    EXPECT_GT(pool->leases.at("box").last_use_ms, 0);
  }

  // The tunnel identity of the verified master, after the hint reached
  // the owner; none once the receipt no longer proves that master.
  Digest instance;
  {
    std::lock_guard l(pool->mutex);
    instance = *pool->leases.at("box").socket_identity;
  }
  auto id = pool->rpcTunnelIdentity("box", "rh");
  ASSERT_TRUE(id);
  std::string input = std::string("rh") + '\0' + std::string(reinterpret_cast<const char*>(instance.data()), 32);
  EXPECT_EQ(*id, sha256::digest(input));
  const std::string s = *pool->controlSocketPath("box");
  ASSERT_TRUE(writeFileAtomic(s + ".identity", "not a receipt"));
  EXPECT_FALSE(pool->rpcTunnelIdentity("box", "rh"));

  pool->release("box");
  std::lock_guard l(pool->mutex);
  EXPECT_FALSE(pool->leases.contains("box"));
}

// Remote commands over a leased master keep their bounds: at its time-out
// the remote command's whole group dies with the local ssh, an operation
// deadline bounds a command, and with KEL_CHANNEL_LOCK_MS=100 a channel
// lock another process holds is given up after 100 ms (waited out whole;
// the upper bound is left loose for a loaded machine).
TEST_F(LeaseTest, ExecsOverALeasedMasterKeepTheirBounds) {
  auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(owner) << errorName(owner.error());
  env.set("KEL_CHANNEL_LOCK_MS", "100");
  auto pool = clientPool();
  EXPECT_EQ(pool->budgets.channel_lock_ms, 100u);
  ASSERT_TRUE(pool->ensureMasterWithSelection("box"));
  auto c = pool->execRaw("box", "cat", {});
  ASSERT_TRUE(c) << errorName(c.error());
  EXPECT_EQ(c->stdout_bytes, "");
  auto status = pool->exec("box", "exit 3", {});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->term, (Term{Term::Kind::exited, 3}));

  const std::string marker = "sleep 4" + std::to_string(::getpid() % 1000) + "42";
  auto start = io_ctx::MonotonicMs::now();
  auto t = pool->exec("box", marker + " & sleep 30", ExecOptions{65536, 1000});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), Error::ExecTimeout);
  EXPECT_LT(start.msUntil(io_ctx::MonotonicMs::now()), 20000);
  EXPECT_TRUE(kel::test::waitUntil(
      [&] { return std::system(("pgrep -f '^" + marker + "$' >/dev/null").c_str()) != 0; }, std::chrono::milliseconds(3000)));

  pool->operation_deadline = io_ctx::MonotonicMs::now().plus(2000);
  start = io_ctx::MonotonicMs::now();
  EXPECT_EQ(pool->exec("box", "sleep 60", {}).error(), Error::ExecTimeout);
  auto took = start.msUntil(io_ctx::MonotonicMs::now());
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 20000);
  pool->operation_deadline.reset();

  auto path = pool->controlChannelLockPath("box");
  ASSERT_TRUE(path) << errorName(path.error());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  start = io_ctx::MonotonicMs::now();
  auto locked = pool->exec("box", "true", {});
  took = start.msUntil(io_ctx::MonotonicMs::now());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), Error::ChannelLockTimeout);
  // Refused once the lock's own wait is out, long before the exec's: the
  // upper bound is a loaded machine's, far below a wait for the lock's end.
  EXPECT_GE(took, 100);
  EXPECT_LT(took, 15000);
  // Free again, the same pool rides at once.
  EXPECT_TRUE(pool->exec("box", "true", {}));
}

TEST_F(LeaseTest, NoOwnerGivesTheUpgradeAdvice) {
  // A daemon answers on kel.sock but serves no owner socket: too old.
  test::ScriptedSocket daemon(home + "/kel.sock");
  ASSERT_TRUE(daemon.ok());
  auto pool = clientPool();
  kel::test::FdCapture err(2);
  auto r = pool->ensureMasterWithSelection("box");
  err.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OwnerUnsupported);
  EXPECT_NE(err.text().find("SSH owner context refused host=box cause=OwnerUnsupported"), std::string::npos)
      << err.text();
  EXPECT_EQ(pool->copyEstablishFailure(2048)->reason,
            "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure --home " +
                home);
}

TEST_F(LeaseTest, LeaseSetRevokedAndFull) {
  auto owner = ssh_master_owner::Service::start(home, io_ctx::systemClock());
  ASSERT_TRUE(owner) << errorName(owner.error());
  ssh_owner_client::LeaseSet set;
  auto pool = clientPool();
  pool->lease_set = &set;
  auto digest = pool->connectionIdentity("box");
  ASSERT_TRUE(digest) << errorName(digest.error());
  auto entry = set.entryFor("box", *digest);
  ASSERT_TRUE(entry);
  (*entry)->revoked = true;
  kel::test::FdCapture err(2);
  auto revoked = pool->ensureMasterWithSelection("box");
  err.finish();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error(), Error::OwnerDisconnected);
  EXPECT_EQ(err.text().find("warning"), std::string::npos) << err.text();

  ssh_owner_client::LeaseSet full;
  for (int i = 0; i < 64; ++i) {
    Digest d{};
    d[0] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(full.entryFor("h" + std::to_string(i), d));
  }
  auto other = clientPool();
  other->lease_set = &full;
  std::optional<ssh_failure::Failure> code;
  auto r = other->ensureMasterWithSelection("box", &code);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::MasterUnhealthy);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code(), "OwnerCapacity");
}

TEST_F(LeaseTest, ReleaseThatTheOwnerNeverAnswers) {
  kel::test::TestOwner owner(home);
  auto pool = clientPool();
  ASSERT_TRUE(pool->ensureMasterWithSelection("box"));
  owner.hang_release = true;
  kel::test::FdCapture err(2);
  pool->release("box");
  err.finish();
  EXPECT_NE(err.text().find("owner lease release failed host=box err="), std::string::npos) << err.text();
  std::lock_guard l(pool->mutex);
  EXPECT_FALSE(pool->leases.contains("box"));
}

}  // namespace
}  // namespace kel::ssh
