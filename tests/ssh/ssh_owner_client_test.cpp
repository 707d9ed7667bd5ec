// The owner client against a scripted server and the real daemon, and the
// prior-transport guidance texts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/io_ctx.h"
#include "scripted_socket.h"
#include "ssh/mux_transport.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_owner_wire.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/ssh_process_support.h"
#include "support/test_owner.h"

namespace kel::ssh {
namespace ssh_owner_client_test {

namespace fs = std::filesystem;
using ssh_owner_client::Client;

constexpr std::string_view kProbe =
    R"({"request_id":1,"outcome":"unchanged","error_name":null,"reason":null,"failure_kind":"unknown","capability":4,"owner_epoch":9,"acquired":null,"inspection":null})";

std::string refusal(std::uint64_t id, std::string_view name) {
  return fmt::format(
      R"({{"request_id":{},"outcome":"refused","error_name":"{}","reason":null,"failure_kind":"unknown","capability":null,"owner_epoch":null,"acquired":null,"inspection":null}})",
      id, name);
}

std::int64_t soon() { return io_ctx::MonotonicMs::now().plus(10000).value(); }

class OwnerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = test::tempDir();
    ::chmod(home.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(home); }
  std::string home;
};

// Other clients of the account may keep the service's table full: a
// connection refused for capacity is made again until the deadline, and a
// request whose connection the service shed while it sat idle goes again on
// a new one.
TEST_F(OwnerClientTest, ACapacityRefusalOrAShedConnectionCostsOnlyTime) {
  kel::test::TestOwner owner(home);
  ASSERT_TRUE(owner.ok());
  owner.refuse_capacity = 5;
  auto c = Client::connectWithSelection(home, soon());
  ASSERT_TRUE(c) << errorName(c.error());
  EXPECT_EQ(owner.accepted.load(), 6);
  // A capacity refusal past the deadline is the client's answer.
  owner.refuse_capacity = 1000000;
  auto refused = Client::connectWithSelection(home, io_ctx::MonotonicMs::now().plus(300).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::OwnerCapacity);
  owner.refuse_capacity = 0;

  owner.shed_after_answer = 2;
  auto shed = Client::connectWithSelection(home, soon());
  ASSERT_TRUE(shed);
  // The service closes it after that answer, whether or not the next
  // request is already on its way: that request is never read there.
  const std::string probe = "\"context\":null,\"lease\":null,\"expected\":null,\"hint_only\":true,\"recover\":null";
  auto answered = shed->call(203, probe, soon());
  EXPECT_TRUE(answered) << errorName(answered.error());
}

TEST_F(OwnerClientTest, ADaemonWithoutAnOwnerSocketIsTooOld) {
  test::ScriptedSocket daemon(home + "/kel.sock");
  auto c = Client::connectWithSelection(home, soon());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), Error::OwnerUnsupported);
  EXPECT_FALSE(fs::exists(home + "/kel.pid"));
  EXPECT_EQ(ssh_owner_wire::FailureText::connectionError("/tmp/h1", Error::OwnerUnsupported).text,
            "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure --home "
            "/tmp/h1");
  EXPECT_EQ(ssh_owner_wire::FailureText::connectionError("/tmp/a b", Error::OwnerUnsupported).text,
            "OwnerUnsupported: the local daemon lacks SSH owner support. Upgrade it with kel daemon --ensure --home "
            "'/tmp/a b'");
}

TEST_F(OwnerClientTest, AFreshHomeStartsItsDaemon) {
  kel::test::EnvGuard env;
  env.set("KEL_BINARY_PATH", KEL_BINARY);
  env.set("KEL_HOME", home);
  auto c = Client::connectWithSelection(home, io_ctx::MonotonicMs::now().plus(30000).value());
  ASSERT_TRUE(c) << errorName(c.error());
  EXPECT_NE(c->ownerEpoch(), 0u);
  EXPECT_TRUE(fs::exists(home + "/ssh-owner.sock"));
  auto second = Client::connectWithSelection(home, soon());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->connectionId(), c->connectionId() + 1);
  EXPECT_EQ(second->ownerEpoch(), c->ownerEpoch());
  EXPECT_EQ(std::system((std::string(KEL_BINARY) + " daemon --stop >/dev/null 2>&1").c_str()), 0);
}

TEST_F(OwnerClientTest, RepliesAreCheckedAgainstTheirRequest) {
  struct Case {
    std::string reply;
    Error error;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"request_id":0,"outcome":"refused","error_name":"OwnerCapacity"})", Error::OwnerCapacity, true},
      {refusal(0, "OwnerDisconnected"), Error::OwnerReplyMismatch, false},
      {refusal(2, std::string(129, 'E')), Error::OwnerReplyMalformed, true},
      {refusal(2, "Owner-Gone"), Error::OwnerReplyMalformed, true},
      {refusal(2, "MasterUnhealthy"), Error::OwnerFailed, true},
      {refusal(2, "OwnerDisconnected"), Error::OwnerDisconnected, true},
      {R"({"request_id":2,"outcome":"unchanged","x":1})", Error::UnknownField, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reply);
    const std::string path = home + "/ssh-owner.sock";
    test::ScriptedSocket owner(path, {std::string(kProbe), k.reply, refusal(3, "OwnerDisconnected")});
    auto c = Client::connectWithSelection(home, soon());
    ASSERT_TRUE(c) << errorName(c.error());
    auto r = c->call(203, R"("hint_only":true)", soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), k.error);
    auto next = c->call(203, R"("hint_only":true)", soon());
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error() == Error::OwnerDisconnected, k.kept) << errorName(next.error());
  }
}

TEST_F(OwnerClientTest, AnOversizedRequestIsNotSent) {
  test::ScriptedSocket owner(home + "/ssh-owner.sock", {std::string(kProbe)});
  auto c = Client::connectWithSelection(home, soon());
  ASSERT_TRUE(c);
  // {"request_id":2, + members + } is 32,769 bytes.
  const std::string members = "\"p\":\"" + std::string(32769 - 17 - 6, 'x') + "\"";
  auto r = c->call(203, members, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OwnerRequestTooLarge);
  EXPECT_EQ(c->failure(), "OwnerRequestTooLarge: serialized owner request (32769 bytes) exceeds 32768-byte wire limit");
  EXPECT_EQ(owner.requests().size(), 1u);
}

TEST_F(OwnerClientTest, TheLeaseSetHoldsSixtyFourDestinations) {
  ssh_owner_client::LeaseSet set;
  for (int i = 0; i < 64; ++i) {
    Digest d{};
    d[0] = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(set.entryFor("h" + std::to_string(i), d));
  }
  Digest again{};
  again[0] = 1;
  EXPECT_TRUE(set.entryFor("h0", again));
  Digest extra{};
  extra[0] = 200;
  auto full = set.entryFor("h64", extra);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::OwnerCapacity);
}

TEST(PriorTransportGuidance, Texts) {
  using mux_transport::State;
  EXPECT_EQ(*mux_transport::remainsText("web", "web", "/h/ssh/o2/ab.sock", State::live, std::nullopt),
            "a prior transport for web remains running at /h/ssh/o2/ab.sock; the current SSH agent/config does not "
            "match. Restore the previous SSH_AUTH_SOCK/config and retry down, or stop that transport with: ssh -S "
            "'/h/ssh/o2/ab.sock' -O exit 'web'");
  mux_transport::Provenance o;
  o.agent.kind = mux_transport::AgentContext::Kind::disabled;
  EXPECT_EQ(*mux_transport::remainsText("web", "web", "/h/ssh/o2/ab.sock", State::live, o),
            "a prior transport for web remains running at /h/ssh/o2/ab.sock; the current SSH agent/config does not "
            "match. It belongs to the context with the default SSH config, KEL_AGENT=none; release it from there with: "
            "env -u KEL_SSH_CONFIG KEL_AGENT=none kel down 'web', or restore the previous SSH_AUTH_SOCK/config and "
            "retry down. If that configuration changed and cannot be restored, wait for the owner to retire the "
            "transport after 60 s idle, or stop that transport with: ssh -S '/h/ssh/o2/ab.sock' -O exit 'web'");
  auto unconfirmed = mux_transport::remainsText("web", "web", "/s", State::unconfirmed, std::nullopt);
  EXPECT_NE(unconfirmed->find("remains recorded (liveness unconfirmed) at /s;"), std::string::npos);

  const std::string a64(64, 'a'), a65(65, 'a');
  EXPECT_NE(mux_transport::remainsText(a64, "w", "/s", State::live, std::nullopt)->find("for " + a64 + " remains"),
            std::string::npos);
  auto long_alias = *mux_transport::remainsText(a65, "w", "/s", State::live, std::nullopt);
  EXPECT_NE(long_alias.find("for \u2026" + std::string(32, 'a') + " (hash " + mux_transport::shortHashHex(a65) +
                            ") remains"),
            std::string::npos)
      << long_alias;
  const std::string s120 = "/" + std::string(112, 'd') + "/x.sock";
  const std::string s121 = "/" + std::string(113, 'd') + "/x.sock";
  ASSERT_EQ(s120.size(), 120u);
  EXPECT_NE(mux_transport::remainsText("w", "w", s120, State::live, std::nullopt)->find(" at " + s120 + ";"),
            std::string::npos);
  EXPECT_NE(mux_transport::remainsText("w", "w", s121, State::live, std::nullopt)
                ->find(" at \u2026/x.sock (hash " + mux_transport::shortHashHex(s121) + ");"),
            std::string::npos);
  const std::string host(320, 'h');
  EXPECT_NE(mux_transport::remainsText("w", host, "/s", State::live, std::nullopt)->find("ssh -F none -S '/s' -O exit kel-mux"),
            std::string::npos);
  EXPECT_EQ(mux_transport::fallbackRemedyText("/s", "web"),
            "a prior transport remains running; wait 60 s idle and retry down, or stop that transport with: ssh -S "
            "'/s' -O exit 'web'");
}

}  // namespace
}  // namespace kel::ssh
