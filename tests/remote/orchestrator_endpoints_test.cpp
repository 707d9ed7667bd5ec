// The orchestrator's RPC endpoints for callers: a verified client within a
// timeout (local daemon socket, and a remote daemon through a tunnel the
// call builds on the loopback sshd's master), the client on the installed
// route, captured routes and their checks, and the "[kel-rpc]" traces with
// the budget lowered for the call only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/build_order_marker.h"
#include "base/io_ctx.h"
#include "daemon_ssh/ssh_master_owner.h"
#include "remote/orchestrator.h"
#include "support/answering_daemon.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orchestrator_endpoints_test {

namespace fs = std::filesystem;
using kel::Error;
using kel::live_rpc::Deadline;
using kel::live_rpc::LiveRoute;
using kel::live_rpc::RouteCheck;
using kel::orchestrator::InitOptions;
using kel::orchestrator::SessionOrchestrator;
using Diag = SessionOrchestrator::RpcDiagnostics;

std::string ownVersionReply() {
  return R"({"version":")" + std::string(kel::build_order_marker::ownBuild().versionText()) + R"("})";
}


std::unique_ptr<SessionOrchestrator> build(std::string_view host) {
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto built = SessionOrchestrator::init(host, opts);
  EXPECT_TRUE(built) << (built ? "" : kel::errorName(built.error()));
  return built ? std::move(*built) : nullptr;
}

Deadline inMs(std::int64_t ms) { return {kel::io_ctx::MonotonicMs::now().value() + ms}; }

TEST(AppRpcClient, LocalDaemonIsVerifiedAndTheCallerGetsAFreshClient) {
  kel::test::TempHome home;
  auto o = build("localhost");
  ASSERT_TRUE(o);
  o->setFailureMessageOwned("earlier", kel::session_start_error::Code::generic);
  // A zero timeout touches nothing, not even the stored message.
  EXPECT_EQ(o->appRpcClientWithin(0, Diag::report).error(), Error::RpcDaemonUnreachable);
  EXPECT_EQ(o->dupeFailureMessage(), std::optional<std::string>("earlier"));

  kel::test::AnsweringDaemon daemon(o->local_sock_path, ownVersionReply());
  o->verify_ms = 5000;
  o->rpc_read_ms = 4000;
  kel::test::StderrCapture err;
  auto client = o->appRpcClientWithin(2000, Diag::report);
  err.finish();
  ASSERT_TRUE(client) << kel::errorName(client.error());
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(o->dupeFailureMessage());
  EXPECT_TRUE(o->rpc_client.has_value());
  EXPECT_NE(client->stream, o->rpc_client->stream);
  EXPECT_EQ(client->read_budget.kind, kel::rpc_client::ReadBudget::Kind::caller_controlled);
  client->exchange_deadline_ms = inMs(5000).at_ms;
  auto version = client->version();
  EXPECT_TRUE(version) << kel::errorName(version.error());
  client->close();
  EXPECT_EQ(o->verify_ms, 5000u);
  EXPECT_EQ(o->rpc_read_ms, 4000u);
  EXPECT_EQ(daemon.accepted(), 2);

  // The installed route is the same socket; a local route is always installed.
  auto dialled = o->dialInstalledRpc(1000, kel::rpc_client::ReadBudget::millis(1000));
  ASSERT_TRUE(dialled) << kel::errorName(dialled.error());
  dialled->close();
  auto route = o->captureLiveRoute(inMs(1000));
  ASSERT_TRUE(route) << kel::errorName(route.error());
  EXPECT_EQ(route->kind, LiveRoute::Kind::unix_path);
  EXPECT_EQ(route->unix_path, o->local_sock_path);
  EXPECT_EQ(route->port, 0);
  EXPECT_EQ(o->liveRouteStillInstalled(*route, inMs(-10)), RouteCheck::installed);
  auto over = kel::live_rpc::dial(*route, inMs(2000));
  ASSERT_TRUE(over) << kel::errorName(over.error());
  over->close();
  route->release();
}

TEST(AppRpcClient, LocalFailuresTraceTheLoweredBudgetUnlessQuiet) {
  kel::test::TempHome home;
  auto o = build("localhost");
  ASSERT_TRUE(o);
  o->verify_ms = 5000;
  {
    kel::test::StderrCapture err;
    EXPECT_EQ(o->appRpcClientWithin(300, Diag::report).error(), Error::RpcDaemonUnreachable);
    err.finish();
    EXPECT_EQ(err.text(), "[kel-rpc] FAIL: daemon verify on " + o->local_sock_path + " within 300ms\n");
  }
  EXPECT_EQ(o->verify_ms, 5000u);
  EXPECT_FALSE(o->dupeFailureMessage());
  {
    kel::test::StderrCapture err;
    EXPECT_EQ(o->appRpcClientWithin(300, Diag::quiet).error(), Error::RpcDaemonUnreachable);
    err.finish();
    EXPECT_EQ(err.text(), "");
  }
  kel::test::AnsweringDaemon old(o->local_sock_path, R"({"version":"0.0.1"})");
  kel::test::StderrCapture err;
  EXPECT_EQ(o->appRpcClientWithin(2000, Diag::report).error(), Error::DaemonVersionMismatch);
  err.finish();
  ASSERT_TRUE(o->dupeFailureMessage());
  EXPECT_TRUE(o->dupeFailureMessage()->find("reports version 0.0.1") != std::string::npos);
  EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::daemon_version_mismatch);
}

TEST(AppRpcClient, RemoteWithoutATunnelHasNoInstalledRoute) {
  kel::test::TempHome home;
  auto o = build("box");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->dialInstalledRpc(1000, kel::rpc_client::ReadBudget::millis(1000)).error(), Error::RpcNotConnected);
  EXPECT_EQ(o->captureLiveRoute(inMs(1000)).error(), Error::RouteNotInstalled);
  // A passed deadline is refused before the lock is asked for.
  o->recovery_mutex.lock();
  EXPECT_EQ(o->captureLiveRoute(inMs(0)).error(), Error::Timeout);
  LiveRoute forward;
  forward.unix_path = "/nonexistent";
  forward.kind = LiveRoute::Kind::mux_forward;
  EXPECT_EQ(o->liveRouteStillInstalled(forward, inMs(0)), RouteCheck::timed_out);
  EXPECT_EQ(o->liveRouteStillInstalled(forward, inMs(50)), RouteCheck::timed_out);
  o->recovery_mutex.unlock();
  EXPECT_EQ(o->liveRouteStillInstalled(forward, inMs(1000)), RouteCheck::changed);
  kel::rpc_failure::Failure failure{kel::rpc_failure::Step::rpc_forward,
                                    kel::rpc_failure::Execution{Error::MuxForwardFailed, 2000u}};
  o->recordRpcFailure(Error::RpcTunnelFailed, failure);
  auto message = o->dupeFailureMessage();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->starts_with("RpcTunnelFailed: step=rpc-forward")) << *message;
  kel::test::StderrCapture err;
  o->traceRpcFailure();
  o->clearFailureMessage();
  o->traceRpcFailure();
  err.finish();
  EXPECT_EQ(err.text(), "[kel-rpc] FAIL: " + *message + "\n");
}

// ---- through the loopback sshd ------------------------------------------------

class EndpointsSshd : public ::testing::Test {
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
    auto started = kel::ssh_master_owner::Service::start(home.path(), kel::io_ctx::systemClock());
    ASSERT_TRUE(started) << kel::errorName(started.error().error);
    owner = std::move(*started);
    o = build("box");
    ASSERT_TRUE(o);
    // The "remote" daemon's home lies in this test's directory: the server
    // is this machine, and an absolute home needs no lookup through the master.
    remote = home.path() + "/remote";
    fs::create_directories(remote);
    o->remote_home = remote;
    auto connected = o->connectCapturingWithSelection(nullptr, nullptr);
    ASSERT_TRUE(connected) << kel::errorName(connected.error());
  }
  void TearDown() override {
    if (o) o->detach();
  }
  std::string tunnelPath() {
    o->recovery_mutex.lock();
    std::string path = o->rpc_tunnel ? o->rpc_tunnel->socket_path : "";
    o->recovery_mutex.unlock();
    return path;
  }

  static kel::test::LoopbackSshd* sshd;
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  std::unique_ptr<kel::ssh_master_owner::Service> owner;
  std::unique_ptr<SessionOrchestrator> o;
  std::string remote;
};
kel::test::LoopbackSshd* EndpointsSshd::sshd = nullptr;

TEST_F(EndpointsSshd, BuildsTheTunnelVerifiesThroughItAndCapturesItsRoute) {
  kel::test::AnsweringDaemon daemon(remote + "/kel.sock", ownVersionReply());
  EXPECT_EQ(o->dialInstalledRpc(1000, kel::rpc_client::ReadBudget::millis(1000)).error(), Error::RpcNotConnected);
  kel::test::StderrCapture err;
  auto client = o->appRpcClientWithin(8000, Diag::report);
  err.finish();
  ASSERT_TRUE(client) << kel::errorName(client.error()) << err.text() << o->dupeFailureMessage().value_or("");
  const std::string path = tunnelPath();
  ASSERT_TRUE(path.starts_with(home.path() + "/run/tunnels/s/")) << path;
  EXPECT_EQ(err.text(), "[kel-rpc] tunnel on " + path + "\n[kel-rpc] verifying on " + path +
                            "...\n[kel-rpc] verified on " + path + "\n");
  client->exchange_deadline_ms = inMs(5000).at_ms;
  EXPECT_TRUE(client->version());
  client->close();

  auto route = o->captureLiveRoute(inMs(2000));
  ASSERT_TRUE(route) << kel::errorName(route.error());
  EXPECT_EQ(route->kind, LiveRoute::Kind::mux_forward);
  EXPECT_EQ(route->unix_path, path);
  ASSERT_TRUE(route->forward);
  EXPECT_EQ(o->liveRouteStillInstalled(*route, inMs(2000)), RouteCheck::installed);
  auto over = kel::live_rpc::dial(*route, inMs(3000));
  ASSERT_TRUE(over) << kel::errorName(over.error());
  over->close();
  auto installed = o->dialInstalledRpc(2000, kel::rpc_client::ReadBudget::millis(2000));
  ASSERT_TRUE(installed) << kel::errorName(installed.error());
  installed->close();

  // A tunnel being shut down offers no route; its replacement makes the
  // captured route a changed one.
  o->rpc_tunnel->expected_shutdown.store(true);
  EXPECT_EQ(o->captureLiveRoute(inMs(1000)).error(), Error::RouteNotInstalled);
  EXPECT_EQ(o->liveRouteStillInstalled(*route, inMs(1000)), RouteCheck::changed);
  o->detach();
  kel::test::StderrCapture again;
  auto second = o->appRpcClientWithin(8000, Diag::quiet);
  again.finish();
  ASSERT_TRUE(second) << kel::errorName(second.error()) << again.text();
  second->close();
  EXPECT_NE(tunnelPath(), path);
  EXPECT_EQ(o->liveRouteStillInstalled(*route, inMs(1000)), RouteCheck::changed);
  // The replaced forward's proof no longer holds: nothing is dialled on it.
  EXPECT_FALSE(kel::live_rpc::dial(*route, inMs(2000)));
  route->release();
}

TEST_F(EndpointsSshd, UnansweredRemoteDaemonKeepsTheTunnelAndTracesOnlyWhenReporting) {
  o->verify_ms = 5000;
  kel::test::StderrCapture err;
  EXPECT_EQ(o->appRpcClientWithin(1500, Diag::report).error(), Error::RpcDaemonUnreachable);
  err.finish();
  const std::string path = tunnelPath();
  ASSERT_FALSE(path.empty()) << "the tunnel stays installed after a failed verification";
  EXPECT_EQ(err.text(), "[kel-rpc] tunnel on " + path + "\n[kel-rpc] verifying on " + path +
                            "...\n[kel-rpc] FAIL: daemon verify on " + path + " within 1500ms\n");
  EXPECT_EQ(o->verify_ms, 5000u);

  kel::test::StderrCapture quiet;
  EXPECT_EQ(o->appRpcClientWithin(500, Diag::quiet).error(), Error::RpcDaemonUnreachable);
  quiet.finish();
  EXPECT_EQ(quiet.text(), "[kel-rpc] tunnel on " + path + "\n[kel-rpc] verifying on " + path + "...\n");
  EXPECT_EQ(tunnelPath(), path);
}

}  // namespace
