// The orchestrator's ControlMaster connection against the loopback sshd
// ("box") and the in-process owner service: the target is resolved once,
// the master is leased and reused, and the remote daemon socket path comes
// from the remote account's HOME through the master, once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "remote/orchestrator.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orchestrator_sshd_test {

namespace fs = std::filesystem;
using kel::orchestrator::InitOptions;
using kel::orchestrator::SessionOrchestrator;

class OrchestratorSshd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sshd = new kel::test::LoopbackSshd; }
  static void TearDownTestSuite() {
    delete sshd;
    sshd = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd->ready()) << sshd->error();
    fs::create_directories(home.path() + "/bin");
    fs::copy_file("/usr/bin/ssh", home.path() + "/bin/ssh");
    ::chmod((home.path() + "/bin/ssh").c_str(), 0755);
    env.set("PATH", home.path() + "/bin:/usr/bin:/bin");
    env.set("KEL_SSH_CONFIG", sshd->config());
    env.set("KEL_REMOTE_HOME", "~/.kel-t");
    sshd->useAgent(env);
  }

  static kel::test::LoopbackSshd* sshd;
  kel::test::TempHome home;
  kel::test::EnvGuard env;
};
kel::test::LoopbackSshd* OrchestratorSshd::sshd = nullptr;

TEST_F(OrchestratorSshd, ConnectLeasesTheMasterAndFindsTheRemoteSocket) {
  auto owner = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
  ASSERT_TRUE(owner) << kel::errorName(owner.error().error);
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto built = SessionOrchestrator::init("box", opts);
  ASSERT_TRUE(built) << kel::errorName(built.error());
  SessionOrchestrator& o = **built;
  EXPECT_EQ(o.remote_home, "~/.kel-t");

  kel::test::StderrCapture err;
  auto first = o.connectCapturingWithSelection(nullptr, nullptr);
  auto again = o.connectCapturingWithSelection(nullptr, nullptr);
  err.finish();
  ASSERT_TRUE(first) << kel::errorName(first.error()) << err.text();
  ASSERT_TRUE(again) << kel::errorName(again.error()) << err.text();
  EXPECT_TRUE(o.ssh_connected);
  ASSERT_TRUE(o.resolved_ssh_target);
  EXPECT_EQ(o.resolved_ssh_target->hostname, "127.0.0.1");
  EXPECT_NE(err.text().find("[kel-connect] master state=rebuilt\n"), std::string::npos) << err.text();

  o.recovery_mutex.lock();
  auto sock = o.remoteSockPath();
  o.recovery_mutex.unlock();
  ASSERT_TRUE(sock) << kel::errorName(sock.error()) << o.dupeFailureMessage().value_or("");
  // The remote side's ~ is the account's home from the account database
  // (sshd sets HOME from it), not this process's HOME.
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(*sock, std::string(account->pw_dir) + "/.kel-t/kel.sock");
  EXPECT_EQ(o.remote_sock_path, *sock);
}

TEST_F(OrchestratorSshd, UnresolvableAliasLeavesTheStartFailure) {
  // The owner service is there as a daemon's would be: without one the
  // connect starts the home's daemon from this executable, which in a test
  // is the test binary itself.
  auto owner = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
  ASSERT_TRUE(owner) << kel::errorName(owner.error().error);
  env.set("KEL_SSH_CONFIG", home.path() + "/missing_config");
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto built = SessionOrchestrator::init("box", opts);
  ASSERT_TRUE(built);
  std::optional<kel::ssh_failure::Failure> failure;
  auto connected = (*built)->connectCapturingWithSelection(&failure, nullptr);
  ASSERT_FALSE(connected);
  auto message = (*built)->dupeFailureMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("SSH alias resolution failed for box: ")) << *message;
  EXPECT_EQ((*built)->failureCode(), kel::session_start_error::Code::ssh_connect_failed);
  ASSERT_TRUE(failure);
  EXPECT_EQ(message->substr(std::string("SSH alias resolution failed for box: ").size()), failure->code());
}

}  // namespace
