// The phone wakes of the server in this process: attention reports and the
// program-status broker's wake sink, posted by the server's own push sender
// to a recording loopback gateway, each wake read back as the intent the
// gateway received.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "daemon/rpc_server.h"
#include "program/program_status.h"
#include "rpc_test_client.h"
#include "support/env_guard.h"
#include "support/fake_gateway.h"
#include "support/json.h"
#include "support/temp_home.h"

extern char** environ;

namespace kel::rpc_server {
namespace rpc_wake_test {

using nlohmann::json;

constexpr std::uint8_t kAttentionSubmit = 13, kPushRegister = 19;

std::string delivered() {
  const auto d = sha256::digest("T1");
  return test::httpOk(R"({"results":[{"platform":"apns","token_fp":")" + hex::lower(d.data(), 4) +
                      R"(","status":"delivered"}]})");
}

// A served home whose push gateway setting is `gateway` (the recording
// gateway when empty) with one phone registered.
struct WakeHome {
  explicit WakeHome(std::optional<std::string> gateway = std::nullopt)
      : recorder([](const std::string&) { return delivered(); }) {
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("KEL_PUSH_")) env.unset(std::string(v.substr(0, v.find('='))).c_str());
    }
    env.set("KEL_PUSH_GATEWAY", gateway.value_or(recorder.url()));
    env.set("KEL_PUSH_GATEWAY_TOKEN", "t0k");
    served = std::make_unique<test::ServedHome>(home.path());
    EXPECT_EQ(served->call(kPushRegister, R"({"device_id":"d1","platform":"apns","push_token":"T1"})"),
              R"({"ok":true,"outcome":"added","wake":"capability-v1"})");
  }
  RpcServer& server() { return served->server(); }
  std::string submit(const std::string& payload) { return served->call(kAttentionSubmit, payload); }
  // The intent of the gateway's n-th request (from 0), once it has come.
  json intent(std::size_t n) {
    if (!recorder.waitFor(n + 1)) return json();
    return json::parse(test::requestBody(recorder.requests()[n]), nullptr, false);
  }
  // The host a wake names: this server's machine name as it observed it.
  std::string hostLabel() {
    const auto& m = server().machine();
    return push_sender::hostLabel(m.reported(), m.os ? std::optional<std::string_view>(*m.os) : std::nullopt);
  }

  test::EnvGuard env;
  test::TempHome home;
  test::FakeGateway recorder;
  std::unique_ptr<test::ServedHome> served;
};

program_status::Snapshot blockedProgram(std::string instance, std::uint64_t seq) {
  program_status::Snapshot s;
  s.instance = std::move(instance);
  s.seq = seq;
  s.records.push_back(program_status::Record{1000, 1000, "deploy", {}, "deploy", "approve it?",
                                             {program_status::State::blocked, {}, {}}});
  return s;
}

// The broker's wake for surface k, instance i, sequence 7: its id names all
// three, it carries the program's reason and no shell handle, and it is a
// program_status event.
TEST(RpcWake, AProgramWakeNamesItsSurfaceInstanceAndSequence) {
  WakeHome h;
  // The broker start starts the sender before installing the sink; here
  // the first attention interrupt does.
  ASSERT_EQ(h.submit(R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})"), R"({"ok":true})");
  const json first = h.intent(0);
  EXPECT_EQ(first["intent_id"], "s1.g1@100") << first.dump();
  const auto snapshot = blockedProgram("i", 7);
  h.server().enqueueProgramWake("k", snapshot);
  const json wake = h.intent(1);
  ASSERT_TRUE(wake.is_object()) << wake.dump();
  EXPECT_EQ(wake["intent_id"], "program:k:i:7");
  EXPECT_EQ(wake["event"], "program_status");
  EXPECT_EQ(wake["origin"], json({{"host", h.hostLabel()}, {"backing", "k"}})) << wake.dump();
  EXPECT_EQ(wake["reason"], "deploy \u2014 approve it?");
  EXPECT_EQ(wake["reason"], snapshot.reason().value_or(""));
}

// A machine with no name of its own (no record in the home, and an OS host
// name that reduces to none): both kinds of wake say "this host". The
// server is built in a UTS namespace of its own whose host name is
// "localhost"; the test's thread goes back to the machine's at once.
TEST(RpcWake, WithoutAMachineNameTheHostIsThisHost) {
  const int machine = ::open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(machine, 0) << std::strerror(errno);
  if (::unshare(CLONE_NEWUTS) != 0) {
    ::close(machine);
    GTEST_SKIP() << "no UTS namespace can be made here: " << std::strerror(errno);
  }
  const bool named = ::sethostname("localhost", 9) == 0;
  std::unique_ptr<WakeHome> h;
  if (named) h = std::make_unique<WakeHome>();
  ASSERT_EQ(::setns(machine, CLONE_NEWUTS), 0) << std::strerror(errno);
  ::close(machine);
  ASSERT_TRUE(named) << std::strerror(errno);
  ASSERT_FALSE(h->server().machine().reported());
  ASSERT_FALSE(h->server().machine().os);

  ASSERT_EQ(h->submit(R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})"), R"({"ok":true})");
  const json shell = h->intent(0);
  EXPECT_EQ(shell["origin"], json({{"host", "this host"}, {"backing", "s1.g1"}})) << shell.dump();
  h->server().enqueueProgramWake("k", blockedProgram("i", 7));
  const json program = h->intent(1);
  EXPECT_EQ(program["origin"], json({{"host", "this host"}, {"backing", "k"}})) << program.dump();
}

// The same reports that wake the phone with the gateway on reach nothing
// with it off: the sender is handed no event, so it neither posts nor
// counts a drop.
TEST(RpcWake, WithTheGatewayOffNoReportReachesTheSender) {
  const char* reports[] = {
      R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})",
      R"({"surface_key":"s2.g1","state":"error","ts":101})",
      R"({"surface_key":"s3.g1","notification":{"title":"build","body":"done"},"ts":102})",
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    WakeHome h(on ? std::nullopt : std::optional<std::string>("off"));
    for (const char* r : reports) EXPECT_EQ(h.submit(r), R"({"ok":true})") << r;
    auto& sender = h.server().pushSender();
    if (on) {
      ASSERT_TRUE(h.intent(2).is_object());
      std::vector<std::string> events;
      for (std::size_t i = 0; i < 3; ++i) events.push_back(h.intent(i).value("event", ""));
      EXPECT_EQ(events, (std::vector<std::string>{"blocked", "error", "notification"}));
      EXPECT_TRUE(test::waitUntil([&] { return sender.stats().sent == 3; })) << sender.stats().sent;
      continue;
    }
    const auto stats = sender.stats();
    EXPECT_EQ(stats.sent + stats.dropped_lifecycle + stats.dropped_notification + stats.coalesced_notification +
                  stats.withheld,
              0u);
    EXPECT_EQ(sender.queued(), 0u);
    EXPECT_TRUE(h.recorder.requests().empty());
  }
}

}  // namespace rpc_wake_test
}  // namespace kel::rpc_server
