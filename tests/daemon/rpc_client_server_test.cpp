// The RPC client against the real in-process RPC server on a temporary home.
#include <poll.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "daemon/rpc_server.h"
#include "base/io_ctx.h"
#include "rpc/rpc_client.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"
#include "rpc_test_client.h"

namespace kel::rpc_client {
namespace rpc_client_server_test {

using test::TempHome;

using Served = test::ServedHome;

// A connection that holds a worker: a payload still being sent.
std::unique_ptr<test::RpcClient> holdAWorker(Served& served) {
  auto holder = std::make_unique<test::RpcClient>(served.sock());
  holder->header(static_cast<std::uint32_t>(rpc_server::FirstFrame::kPrefetchMax + 2), 9);
  holder->sendAll(std::string(rpc_server::FirstFrame::kPrefetchMax, ' '));
  return holder;
}

// Whether `refused` holds for a probe given a short window while a worker
// is held. A worker may give its slot back only after its last reply is
// read, so a holder that came first is answered busy (readable at once) and
// is replaced until one holds the worker.
bool refusedWhileAWorkerIsHeld(Served& served, const std::function<bool(RpcClient&)>& refused) {
  std::unique_ptr<test::RpcClient> stuck;
  return test::waitUntil([&] {
    pollfd answered{stuck ? stuck->fd() : -1, POLLIN, 0};
    if (!stuck || ::poll(&answered, 1, 0) != 0) stuck = holdAWorker(served);
    auto probe = RpcClient::connectUnix(served.sock(), ReadBudget::millis(30000));
    if (!probe) return false;
    probe->exchange_deadline_ms = io_ctx::systemClock().monotonicMs() + 200;
    return refused(*probe);
  });
}

// A home served by one worker, held until the server logs a busy refusal
// naming `token` and then let go; `call` runs on a client allowed a minute
// for its exchange, so it is refused busy first and then reaches the freed
// worker.
struct BusyUntilRefused {
  explicit BusyUntilRefused(std::string token)
      : holder(holdAWorker(served)), refused([this, token] { return err.text().find(token) != std::string::npos; }) {
    release = std::thread([this] {
      test::waitUntil(refused, std::chrono::seconds(60));
      holder.reset();
    });
  }
  ~BusyUntilRefused() {
    if (release.joinable()) release.join();
  }
  template <class F>
  auto call(F&& f) -> decltype(f(std::declval<RpcClient&>())) {
    auto connected = RpcClient::connectUnix(served.sock(), ReadBudget::millis(30000));
    EXPECT_TRUE(connected);
    if (!connected) return fail(connected.error());
    client = std::move(*connected);
    client->exchange_deadline_ms = io_ctx::systemClock().monotonicMs() + 60000;
    auto r = f(*client);
    release.join();
    return r;
  }
  TempHome home;
  test::StderrCapture err;
  Served served{home.path(), 1, 30000};
  std::unique_ptr<test::RpcClient> holder;
  std::function<bool()> refused;
  std::thread release;
  std::optional<RpcClient> client;
};

TEST(RpcClientServer, HandshakeAndTypedCallsAgainstTheDaemon) {
  TempHome home;
  Served served(home.path());
  auto c = RpcClient::connectUnixAnswered(served.sock(), 5000, 5000, ReadBudget::millis(5000));
  ASSERT_TRUE(c) << errorName(c.error());
  EXPECT_TRUE(c->handshake_answered);
  EXPECT_TRUE(c->shell_birth_supported);
  EXPECT_EQ(c->detached_agent_grant, DetachedAgentGrant::supported);
  EXPECT_FALSE(c->peerGitSha().empty());
  auto status = c->sendRequest(8, "{}");
  ASSERT_TRUE(status) << errorName(status.error());
  EXPECT_NE(status->find("\"pid\":"), std::string::npos);

  // A fresh connection pipelines its first request behind the version frame.
  auto fresh = RpcClient::connectUnix(served.sock(), ReadBudget::millis(5000));
  ASSERT_TRUE(fresh);
  auto root = fresh->resolveProjectRoot(home.path());
  ASSERT_TRUE(root) << errorName(root.error());
  EXPECT_FALSE(fresh->first_request_pending);
  EXPECT_TRUE(fresh->handshake_answered);
  auto again = RpcClient::connectUnix(served.sock(), ReadBudget::millis(5000));
  ASSERT_TRUE(again);
  auto name = again->sendRequest(28, "{}");
  ASSERT_TRUE(name) << errorName(name.error());
  EXPECT_FALSE(responseHasError(*name) && name->find("UnknownMethod") != std::string::npos);

  auto other = RpcClient::connectUnix(served.sock(), ReadBudget::millis(5000));
  ASSERT_TRUE(other);
  other->expected_version = "0.0.0-not-this-build";
  EXPECT_EQ(other->version().error(), Error::VersionMismatch);
  EXPECT_FALSE(other->isOpen());
}

// A first request answered "server-busy" is sent again on a new connection
// until a worker takes it, within the busy window; past the window the
// busy answer is the call's.
TEST(RpcClientServer, ABusyFirstRequestIsSentAgainUntilAWorkerTakesIt) {
  BusyUntilRefused busy("token=server-busy");
  auto status = busy.call([](RpcClient& c) { return c.sendRequest(8, "{}"); });
  ASSERT_TRUE(status) << errorName(status.error());
  EXPECT_NE(status->find("\"pid\":"), std::string::npos) << *status;
  EXPECT_TRUE(busy.refused());

  EXPECT_TRUE(refusedWhileAWorkerIsHeld(busy.served, [](RpcClient& probe) {
    auto r = probe.sendRequest(8, "{}");
    return !r && r.error() == Error::ServerBusy;
  }));
}

// A version check answered "server-busy" is asked again on a new connection
// within the busy window, as a pipelined first request is: a verb that
// checks the version on its own does not give up on a daemon that is only
// busy. Past the window the busy answer is the check's.
TEST(RpcClientServer, ABusyVersionCheckIsAskedAgainUntilAWorkerTakesIt) {
  BusyUntilRefused busy("method=version token=server-busy");
  auto checked = busy.call([](RpcClient& c) { return c.version(); });
  ASSERT_TRUE(checked) << errorName(checked.error());
  EXPECT_TRUE(busy.client->handshake_answered);
  EXPECT_TRUE(busy.refused());

  // Held to the end of a short window, the check is refused busy.
  EXPECT_TRUE(refusedWhileAWorkerIsHeld(busy.served, [](RpcClient& probe) {
    auto r = probe.version();
    return !r && r.error() == Error::ServerBusy && !probe.isOpen();
  }));
}

}  // namespace
}  // namespace kel::rpc_client
