// The desktop app methods through the real server on a temporary home: a
// fake app peer of this test registers after the version exchange and then
// answers the requests that command-line clients send through the daemon.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "support/temp_home.h"
#include "rpc_test_client.h"

namespace kel::rpc_server {
namespace rpc_app_test {

using test::RpcClient;
using test::TempHome;

constexpr std::uint8_t kVersion = 7;
constexpr std::uint8_t kRegister = 24;
constexpr std::uint8_t kList = 25;
constexpr std::uint8_t kRequest = 26;

std::string registration(const std::string& home, const std::string& id, const std::string& hash) {
  return "{\"app\":\"" + id + "\",\"build_hash\":\"" + hash +
         "\",\"bundle_id\":\"dev.kel.app\",\"display_name\":\"Kel\",\"home\":\"" + home +
         "\",\"actions\":[\"inspect\"],\"schema\":1,\"pid\":" + std::to_string(::getpid()) + "}";
}

std::string idFor(int n) { return "00000000-0000-4000-8000-00000000000" + std::to_string(n); }

std::uint64_t numberAfter(const std::string& text, std::string_view key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

// Connects, exchanges versions and registers; the reply frame.
test::RpcFrame registerApp(RpcClient& app, const std::string& payload) {
  EXPECT_EQ(app.call(kVersion, "{}").method, kVersion);
  return app.call(kRegister, payload);
}

TEST(RpcApp, ARegisteredAppAnswersRequestsForwardedByTheDaemon) {
  TempHome home;
  test::ServedHome served(home.path());
  const std::string hash(64, 'a');
  const std::string& canonical = served.server().home();

  RpcClient app(served.sock());
  auto reply = registerApp(app, registration(canonical, idFor(1), hash));
  EXPECT_EQ(reply.method, kRegister);
  EXPECT_TRUE(reply.payload.starts_with("{\"schema\":1,\"kind\":\"registered\",\"app\":\"" + idFor(1) +
                                        "\",\"generation\":1,\"home\":\"" + canonical + "\""))
      << reply.payload;

  // The channel is published once its reply is written, so that no request
  // reaches the app before the reply: a listing may come in between.
  std::string listed;
  EXPECT_TRUE(test::waitUntil([&] {
    listed = served.call(kList, "{\"schema\":1}");
    return listed.find("\"apps\":[{\"app\":\"" + idFor(1) + "\",\"generation\":1,") != std::string::npos;
  })) << listed;

  auto answered = std::async(std::launch::async, [&] {
    auto f = app.read();
    if (!f) return std::string();
    std::string envelope =
        "{\"schema\":1,\"generation\":1,\"request_id\":" + std::to_string(numberAfter(f->payload, "\"request_id\":")) +
        ",\"app\":\"" + idFor(1) + "\",\"kind\":\"reply\",\"body\":{\"panes\":[]}}";
    app.send(kRequest, envelope);
    return f->payload;
  });
  // A request that finds the broker's mutex held (another worker or a
  // channel's reader inside it) is refused AppBusy before it reaches any
  // app, and its caller sends it again. A forwarded request ends its
  // connection, so each try of one (`via` null) has a connection of its own.
  auto request = [&](RpcClient* via, const std::string& payload) {
    const std::string busy = "{\"schema\":1,\"kind\":\"error\",\"reason\":\"AppBusy\"}";
    std::string reply;
    EXPECT_TRUE(test::waitUntil([&] {
      reply = via ? via->call(kRequest, payload).payload : served.call(kRequest, payload);
      return reply != busy;
    })) << reply;
    return reply;
  };
  EXPECT_EQ(request(nullptr, "{\"app\":\"" + idFor(1) + "\",\"body\":{\"op\":\"inspect\"},\"schema\":1}"),
            "{\"panes\":[]}");
  EXPECT_NE(answered.get().find("\"kind\":\"request\",\"body\":{\"op\":\"inspect\"}"), std::string::npos);

  // Refusals are the app-control error document, the connection goes on.
  RpcClient cli(served.sock());
  EXPECT_EQ(request(&cli, "{\"app\":\"" + idFor(2) + "\",\"body\":{\"op\":\"inspect\"},\"schema\":1}"),
            "{\"schema\":1,\"kind\":\"error\",\"reason\":\"AppUnavailable\"}");
  EXPECT_EQ(cli.call(kList, "{}").payload, "{\"schema\":1,\"kind\":\"error\",\"reason\":\"MissingField\"}");
}

TEST(RpcApp, RefusedRegistrationsAreAnsweredThenClosed) {
  TempHome home;
  test::ServedHome served(home.path());
  RpcClient app(served.sock());
  auto reply = registerApp(app, registration(served.server().home() + "/other", idFor(1), std::string(64, 'a')));
  EXPECT_EQ(reply.method, kRegister);
  EXPECT_EQ(reply.payload, "{\"schema\":1,\"kind\":\"error\",\"reason\":\"AppControlWrongHome\"}");
  EXPECT_TRUE(app.atEof());
}

TEST(RpcApp, SimultaneousFirstRegistrationsShareOneBroker) {
  TempHome home;
  test::ServedHome served(home.path());
  std::vector<std::future<std::string>> regs;
  std::vector<std::unique_ptr<RpcClient>> apps;
  for (int i = 0; i < 4; ++i) apps.push_back(std::make_unique<RpcClient>(served.sock()));
  for (int i = 0; i < 4; ++i) {
    regs.push_back(std::async(std::launch::async, [&, i] {
      return registerApp(*apps[i], registration(served.server().home(), idFor(i + 1), std::string(64, 'a'))).payload;
    }));
  }
  std::set<std::uint64_t> generations;
  int accepted = 0;
  for (auto& r : regs) {
    std::string payload = r.get();
    if (payload.find("\"kind\":\"registered\"") != std::string::npos) {
      ++accepted;
      generations.insert(numberAfter(payload, "\"generation\":"));
    } else {
      // Another registration was in progress at that moment.
      EXPECT_EQ(payload, "{\"schema\":1,\"kind\":\"error\",\"reason\":\"AppBusy\"}");
    }
  }
  EXPECT_GE(accepted, 1);
  EXPECT_EQ(generations.size(), static_cast<std::size_t>(accepted)) << "one broker hands out each generation once";
}

}  // namespace
}  // namespace kel::rpc_server
