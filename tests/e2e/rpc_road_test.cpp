// The shell methods on the real road: the daemon that `kel daemon --ensure`
// starts in a temporary home, reached through the client library's own typed
// calls and, where the reply bytes matter, through a frame-writing client; a
// real session host started by `kel attach --local-only --detached`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"
#include "daemon/rpc_test_client.h"
#include "daemon/shell_rpc.h"
#include "session_host/release_authority.h"
#include "state/shell_birth_claim.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/fake_route.h"
#include "support/json.h"
#include "support/shell_resolve_refusals.h"
#include "support/temp_home.h"

namespace kel {
namespace rpc_road_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::waitUntil;

constexpr std::uint8_t kList = 1, kWorkspaceRead = 4, kCreate = 15, kResolve = 21, kMaterialize = 22, kBirth = 42;

const std::string kRequestId = "0123456789abcdef0123456789abcdef";

std::string err(std::string_view name) { return "{\"error\":\"" + std::string(name) + "\"}"; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool lowerHex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

using test::parentOf;

class RpcRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
    ensure();
  }
  void TearDown() override {
    for (pid_t shell : shells_) {
      test::killGroup(shell);
      ::kill(shell, SIGKILL);
    }
    auto stop = kel({"daemon", "--stop"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(home_.file("kel.pid")); }));
  }

  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  void ensure() {
    const test::RunResult r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string sock() const { return home_.file("kel.sock"); }
  std::string stamp() const { return trimmed(readFile(home_.file("dod/epoch"))); }

  // One request as the first frame of its own connection; the reply payload.
  std::string frame(std::uint8_t method, std::string_view payload) {
    test::RpcClient c(sock());
    EXPECT_TRUE(c.ok());
    c.send(method, payload);
    auto f = c.read();
    EXPECT_TRUE(f.has_value()) << "method " << int(method) << " " << payload;
    if (!f) return {};
    EXPECT_EQ(f->method, method);
    return f->payload;
  }

  // A library client: its first call is pipelined behind the version frame.
  rpc_client::RpcClient client() {
    auto c = rpc_client::RpcClient::connectUnix(sock(), rpc_client::ReadBudget::millis(20'000));
    EXPECT_TRUE(c) << errorName(c.error());
    return c ? std::move(*c) : rpc_client::RpcClient{};
  }

  std::string createRequest(const std::string& id, const std::vector<std::string>& cmd) {
    return json({{"create_request_id", id}, {"cmd", cmd}}).dump();
  }

  // The library's view of a fresh reservation.
  shell_rpc::MintedIdentity create(const std::string& id) {
    auto c = client();
    auto reply = c.sendRequest(kCreate, createRequest(id, {"/bin/sh"}));
    EXPECT_TRUE(reply) << errorName(reply.error());
    auto minted = shell_rpc::parseShellCreateIdentity(reply ? *reply : "");
    EXPECT_TRUE(minted) << (reply ? *reply : "");
    return minted ? std::move(*minted) : shell_rpc::MintedIdentity{};
  }

  json list() {
    auto c = client();
    auto reply = shell_rpc::shellListSnapshot(c);
    EXPECT_TRUE(reply) << errorName(reply.error());
    return json::parse(reply ? *reply : "{}");
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS"};
  test::TempHome home_;
  std::vector<pid_t> shells_;
};

TEST_F(RpcRoad, EmptyHomeListsTheEmptyRosterExactly) {
  const std::string expected =
      "{\"shells\":[],\"shell_reservations\":{},\"shell_create_reservations\":[],\"shell_probe\":{},"
      "\"shell_identity\":{},\"shell_creation_epoch\":{},\"shell_pids\":{},\"attention\":{},\"viewers\":{},"
      "\"host_context\":{\"kel_home\":" +
      json(home_.path()).dump() + "}}";
  EXPECT_EQ(frame(kList, "{}"), expected);
  // The same bytes behind the library's version frame.
  auto c = client();
  auto listed = c.shellList(std::nullopt);
  ASSERT_TRUE(listed) << errorName(listed.error());
  EXPECT_EQ(*listed, expected);
  EXPECT_TRUE(c.handshake_answered);
  EXPECT_TRUE(c.shell_birth_supported);
}

TEST_F(RpcRoad, CreateReservesOnceAndTheReservationOutlivesTheDaemon) {
  const std::string request = createRequest(kRequestId, {"/bin/sh"});
  const std::string reply = frame(kCreate, request);
  auto j = json::parse(reply);
  ASSERT_TRUE(j.contains("backing_id")) << reply;
  const std::string backing = j["backing_id"];
  EXPECT_EQ(j["handle"], "s0");
  EXPECT_EQ(j["backingId"], backing);
  EXPECT_EQ(j["durable_id"], backing);
  const std::string token = j["release_token"];
  EXPECT_TRUE(lowerHex(token, 32)) << token;
  EXPECT_EQ(j["releaseToken"], token);
  EXPECT_EQ(j["creation_epoch"], stamp());
  EXPECT_EQ(j["creationEpoch"], stamp());
  // The home's broker answers that its home agent route does not apply (no
  // source is enrolled): the birth goes on without it.
  EXPECT_NE(reply.find("\"birth\":{\"version\":1,\"state\":\"degraded_reserved\",\"policy\":{\"version\":1,"
                       "\"mode\":\"best_effort\"},\"home_agent\":\"not_applicable\",\"reason\":null}"),
            std::string::npos)
      << reply;

  // The library reads the same reservation and keeps the token.
  auto minted = shell_rpc::parseShellCreateIdentity(reply);
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->backing_id, backing);
  ASSERT_NE(minted->release_token, nullptr);
  EXPECT_EQ(minted->release_token->token(), token);
  ASSERT_TRUE(minted->birth.has_value());
  EXPECT_EQ(minted->birth->state, shell_birth_protocol::State::degraded_reserved);

  EXPECT_EQ(frame(kCreate, request), reply);
  EXPECT_EQ(frame(kCreate, createRequest(kRequestId, {"/bin/bash"})), err("ShellCreateOriginConflict"));
  EXPECT_EQ(frame(kCreate, json({{"create_request_id", std::string(32, 'e')}, {"cmd", json::array()},
                                 {"name", "s7"}})
                               .dump()),
            err("shell_create intent must not include an id"));

  // A new daemon reads the committed reservation: the same request is the same slot.
  auto stop = kel({"daemon", "--stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(home_.file("kel.pid")); }));
  ensure();
  auto again = json::parse(frame(kCreate, request));
  EXPECT_EQ(again["handle"], "s0");
  EXPECT_EQ(again["backing_id"], backing);
  EXPECT_EQ(list()["shell_create_reservations"], json({backing}));
}

// A command the shell's exec would refuse reserves nothing: a word at the
// kernel's single-argument limit is refused, so is a word holding a NUL byte
// (exec would cut it there), and one byte less than the limit is a slot.
TEST_F(RpcRoad, CreateRefusesACommandExecWouldRefuse) {
  for (std::size_t len : {std::size_t{1'000'000}, std::size_t{32 * 4096}}) {
    EXPECT_EQ(frame(kCreate, createRequest(kRequestId, {"/bin/echo", std::string(len, 'w')})),
              err("SpawnArgvTooLarge"))
        << len;
  }
  EXPECT_EQ(frame(kCreate, createRequest(kRequestId, {"sh", "-c", std::string("echo a\0b", 9)})),
            err("'cmd' entries must not contain a NUL byte"));
  EXPECT_EQ(list()["shell_create_reservations"], json::array());
  auto fits = json::parse(frame(kCreate, createRequest(kRequestId, {"/bin/echo", std::string(32 * 4096 - 1, 'w')})));
  EXPECT_EQ(fits["handle"], "s0") << fits.dump().substr(0, 200);
}

TEST_F(RpcRoad, ResolveRefusesBadRequests) {
  for (const auto& c : test::shellResolveRefusals())
    EXPECT_EQ(frame(kResolve, c.payload), c.reply) << c.payload.substr(0, 80);
}

// A workspace request nested past the strict reader's bound is refused
// before its shape is looked at; one level less is read.
TEST_F(RpcRoad, WorkspaceReadRefusesDeepNesting) {
  const std::string invalid = "{\"error\":\"invalid JSON payload\"}";
  EXPECT_EQ(frame(kWorkspaceRead, std::string(100000, '[') + std::string(100000, ']')), invalid);
  std::string deep_object;
  for (int i = 0; i < 50000; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(50000, '}');
  EXPECT_EQ(frame(kWorkspaceRead, deep_object), invalid);
  EXPECT_EQ(frame(kWorkspaceRead, "{\"slug\":\"w\",\"x\":[[[[[[[[]]]]]]]]}"), invalid);
  EXPECT_EQ(frame(kWorkspaceRead, "{\"slug\":\"w\",\"x\":[[[[[[[]]]]]]]}"), "{\"json\":null}");
}

// A reservation through materialization, a real session host, its death and
// the cold slot it leaves, each step seen through resolve and the roster.
TEST_F(RpcRoad, MaterializeProvesARealHostAndResolveFollowsItsLife) {
  auto minted = create(kRequestId);
  const std::string backing = minted.backing_id;
  const std::string handle = minted.handle;
  ASSERT_FALSE(backing.empty());
  ASSERT_NE(minted.release_token, nullptr);
  const std::string token(minted.release_token->token());
  auto wrong = release_authority::ReleaseAuthority::acquire(std::string(32, 'f'));
  ASSERT_TRUE(wrong);

  // Reserved: the disposition compares the token.
  {
    auto c = client();
    auto d = shell_rpc::shellResolveDisposition(c, handle, backing, minted.release_token, nullptr);
    ASSERT_TRUE(d) << errorName(d.error());
    EXPECT_EQ(d->disposition, session_state::ShellDisposition::reserved);
    EXPECT_EQ(d->token, session_state::ReleaseTokenVerdict::match);
  }
  {
    auto c = client();
    auto d = shell_rpc::shellResolveDisposition(c, handle, backing, *wrong, nullptr);
    ASSERT_TRUE(d) << errorName(d.error());
    EXPECT_EQ(d->token, session_state::ReleaseTokenVerdict::mismatch);
  }
  (*wrong)->drop();

  const json proof = {{"backing_id", backing}, {"release_token", token}, {"creation_epoch", stamp()}};
  EXPECT_EQ(frame(kMaterialize, json({{"backing_id", backing}, {"release_token", std::string(32, 'f')}}).dump()),
            err("ShellSlotReleaseTokenMismatch"));
  EXPECT_EQ(frame(kMaterialize, proof.dump()), err("ShellMaterializeUnproven"));

  EXPECT_EQ(list()["shell_create_reservations"], json({backing}));

  // A real session host for the backing under this home: the attach proves
  // the slot through the same method once its host answers, and the proof
  // stands for every later call.
  auto attach = kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle, "--", "/bin/sh"});
  ASSERT_EQ(attach.status, 0) << attach.out << attach.err;
  EXPECT_EQ(frame(kMaterialize, proof.dump()), "{\"ok\":true}");

  json roster;
  ASSERT_TRUE(waitUntil([&] {
    roster = list();
    return roster["shell_pids"].contains(backing);
  })) << roster.dump();
  EXPECT_EQ(roster["shells"], json({backing}));
  EXPECT_TRUE(roster["shell_identity"].contains(backing));
  EXPECT_EQ(roster["shell_create_reservations"], json::array());
  const pid_t shell = roster["shell_pids"][backing].get<pid_t>();
  shells_.push_back(shell);
  {
    auto c = client();
    auto r = shell_rpc::shellResolve(c, handle, backing, nullptr);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->state, shell_rpc::ShellResolution::State::live);
    EXPECT_EQ(r->backing_id, backing);
  }

  // The host is the shell's parent: once it is killed hard its socket refuses.
  const pid_t host = parentOf(shell);
  ASSERT_GT(host, 1);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  test::killGroup(shell);
  ::kill(shell, SIGKILL);
  std::string probe;
  EXPECT_TRUE(waitUntil([&] {
    probe = list()["shell_probe"].value(backing, "");
    return probe == "ConnectionRefused";
  })) << probe;

  // The socket file still stands, so the plain answer (which reads the
  // listing) says live; the disposition probes it and says cold.
  {
    auto c = client();
    auto r = shell_rpc::shellResolve(c, handle, backing, nullptr);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->state, shell_rpc::ShellResolution::State::live);
  }
  {
    auto c = client();
    auto d = shell_rpc::shellResolveDisposition(c, handle, backing, nullptr, nullptr);
    ASSERT_TRUE(d) << errorName(d.error());
    EXPECT_EQ(d->disposition, session_state::ShellDisposition::cold);
    EXPECT_EQ(d->token, session_state::ReleaseTokenVerdict::absent);
  }
  // Without the dead host's socket the plain answer is cold too.
  ASSERT_EQ(::unlink(home_.file("dod/" + backing).c_str()), 0);
  {
    auto c = client();
    auto r = shell_rpc::shellResolve(c, handle, backing, nullptr);
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->state, shell_rpc::ShellResolution::State::cold);
  }
}

TEST_F(RpcRoad, BirthClaimsAreCheckedBothWays) {
  const std::string observe = "{\"observe\":{\"backing\":\"s0.g1\",\"creation_epoch\":\"e1\"}}";
  EXPECT_EQ(frame(kBirth, "{\"version\":2,\"command\":" + observe + "}"), err("UnsupportedShellBirth"));
  EXPECT_EQ(frame(kBirth, "{\"version\":1,\"command\":" + observe + ",\"extra\":1}"), err("InvalidDocument"));

  // A route peer that contradicts itself: "reserved" needs a ready home agent.
  {
    test::FakeRoute route(home_.path(),
                       "{\"version\":1,\"outcome\":{\"observed\":{\"version\":1,\"state\":\"reserved\",\"policy\":{"
                       "\"version\":1,\"mode\":\"best_effort\"},\"home_agent\":\"unavailable\",\"reason\":"
                       "\"unsupported\"}}}");
    EXPECT_EQ(frame(kBirth, "{\"version\":1,\"command\":" + observe + "}"), err("InvalidBirthResult"));
    EXPECT_EQ(route.request(),
              "{\"version\":1,\"command\":{\"birth\":{\"observe\":{\"backing\":\"s0.g1\",\"creation_epoch\":"
              "\"e1\"}}}}");
  }
  // A sound answer reaches the library's typed claim.
  {
    test::FakeRoute route(home_.path(), "{\"version\":1,\"outcome\":{\"refused\":\"not_forwarded\"}}");
    shell_birth::ClaimCommand command;
    command.kind = shell_birth::ClaimCommand::Kind::observe;
    command.identity = {"s0.g1", "e1"};
    auto c = client();
    auto reply = c.shellBirthClaim(command);
    ASSERT_TRUE(reply) << errorName(reply.error());
    auto* refused = std::get_if<shell_birth::ClaimReply::Refused>(&reply->outcome);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->refusal, shell_birth::AgentRefusal::not_forwarded);
  }
}

}  // namespace
}  // namespace kel
