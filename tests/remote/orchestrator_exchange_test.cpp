// The daemon exchanges of a session orchestrator against a scripted daemon
// on the local home's socket: minting (request bytes, refusals), the roster
// read and store, the conflict check with its orphan adoption, the project
// root resolution and its identity, releases and the bounded shell list.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "remote/orchestrator.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orchestrator_exchange_test {

using kel::Error;
using kel::orchestrator::ConflictStatus;
using kel::orchestrator::InitOptions;
using kel::orchestrator::SessionOrchestrator;
using kel::orchestrator::WorkspaceWriteIntent;
using kel::test::FakeRpcDaemon;

constexpr std::uint8_t kShellList = 1, kRead = 4, kWrite = 5, kResolve = 10, kCreate = 15;

// The test's reading of a shell list: {"names":[...]} filtered by prefix.
kel::Result<std::vector<std::string>> names(std::string_view reply, std::string_view prefix) {
  auto tree = KEL_TRY(kel::strict_json::parseTree(reply));
  const auto* list = tree.root().find("names");
  if (list == nullptr) return kel::fail(Error::InvalidShellListResponse);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list->count; ++i) {
    if (list->items[i].text.starts_with(prefix)) out.emplace_back(list->items[i].text);
  }
  return out;
}

struct Local {
  kel::test::TempHome home;
  std::map<std::uint8_t, std::string> replies;
  FakeRpcDaemon daemon{home.path() + "/kel.sock", [this](std::uint8_t method, const std::string&) {
                         auto it = replies.find(method);
                         return std::optional<std::string>(it == replies.end() ? "{}" : it->second);
                       }};
  std::unique_ptr<SessionOrchestrator> orch;
  explicit Local(std::optional<std::string_view> raw_root = std::nullopt) {
    replies[kWrite] = R"({"ok":true})";
    replies[16] = R"({"ok":true})";
    InitOptions opts;
    opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
    opts.session.value = kel::orchestrator::SessionContext::Starting{"localhost", raw_root};
    auto built = SessionOrchestrator::init("localhost", opts);
    EXPECT_TRUE(built);
    orch = std::move(*built);
    orch->daemon_codecs.shell_list_names = names;
  }
};

TEST(OrchestratorExchange, MintRequestBytesAndRefusals) {
  Local l;
  SessionOrchestrator::MintArgs args;
  args.create_request_id = std::string(32, 'a');
  args.cmd = {"bash", "-l"};
  l.replies[kCreate] = R"({"handle":"s1"})";
  auto minted = l.orch->shellCreateIdentityWithAgentMode(args, nullptr);
  ASSERT_TRUE(minted) << kel::errorName(minted.error());
  EXPECT_EQ(*minted, R"({"handle":"s1"})");
  ASSERT_EQ(l.daemon.payloads(kCreate).size(), 1u);
  EXPECT_EQ(l.daemon.payloads(kCreate)[0], R"({"create_request_id":")" + std::string(32, 'a') +
                                               R"(","cmd":["bash","-l"]})");

  args.project_root = "/srv/a\"b\\c";
  args.cwd = "/srv";
  args.shell_prefix = "kel-";
  args.cmd.clear();
  EXPECT_EQ(SessionOrchestrator::mintRequestJson(args),
            R"({"create_request_id":")" + std::string(32, 'a') +
                R"(","project_root":"/srv/a\"b\\c","cwd":"/srv","shell_prefix":"kel-","cmd":[]})");

  struct MintRefusal {
    const char* reply;
    Error err;
    const char* refusal;
  } cases[] = {
      {R"({"error":"ShellCwdUnavailable"})", Error::ShellCwdUnavailable, "ShellCwdUnavailable"},
      {R"({"error":"no room"})", Error::ShellCreateRefused, "no room"},
      {R"({"error":7})", Error::RpcError, ""},
      {R"([1])", Error::ShellCreateResponseMustBeObject, ""},
  };
  for (const auto& c : cases) {
    l.replies[kCreate] = c.reply;
    std::string refusal;
    auto refused = l.orch->shellCreateIdentityWithAgentMode(args, &refusal);
    ASSERT_FALSE(refused) << c.reply;
    EXPECT_EQ(refused.error(), c.err) << c.reply;
    EXPECT_EQ(refusal, c.refusal) << c.reply;
  }
  // A daemon refusal is an answer: nothing was sent twice.
  EXPECT_EQ(l.daemon.payloads(kCreate).size(), 1u + std::size(cases));
}

TEST(OrchestratorExchange, AutomaticAgentNeedsDetachedGrants) {
  Local l;
  SessionOrchestrator::MintArgs args;
  args.create_request_id = std::string(32, 'b');
  args.creation_agent = SessionOrchestrator::CreationAgent::automatic;
  auto refused = l.orch->shellCreateIdentityWithAgentMode(args, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::DetachedAgentGrantUnsupported);
  EXPECT_TRUE(l.daemon.payloads(kCreate).empty());
}

TEST(OrchestratorExchange, RosterReadsAndConflictStatus) {
  struct RosterCase {
    const char* roster_reply;
    const char* list_reply;
    kel::Result<ConflictStatus> status;
    std::uint32_t count;
    std::optional<std::string> roster;
  } cases[] = {
      {R"({"json":null})", R"({"names":["kel-1"]})", ConflictStatus::none, 1, std::nullopt},
      {R"({})", R"({"names":[]})", ConflictStatus::none, 0, std::nullopt},
      {R"({"json":"R"})", R"({"names":[]})", ConflictStatus::stale, 0, "R"},
      {R"({"json":"R"})", R"({"names":["kel-1","kel-2","kel-3","other-1"]})", ConflictStatus::reattach, 3, "R"},
      // The roster cannot be read, but the daemon still lists the session's shells.
      {R"({"error":"nope"})", R"({"names":["kel-1","kel-2"]})", ConflictStatus::reattach, 2, std::nullopt},
      {R"({"json":{}})", R"({"names":[]})", kel::fail(Error::WorkspaceReadJsonMustBeStringOrNull), 0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Local l;
    l.replies[kRead] = c.roster_reply;
    l.replies[kShellList] = c.list_reply;
    auto check = l.orch->checkConflict("proj-1a2b", "kel-");
    ASSERT_EQ(check.has_value(), c.status.has_value()) << c.roster_reply;
    EXPECT_EQ(l.daemon.payloads(kRead).size(), 1u) << c.roster_reply;
    EXPECT_EQ(l.daemon.payloads(kRead)[0], R"({"slug":"proj-1a2b"})");
    if (!check) {
      EXPECT_EQ(check.error(), c.status.error());
      continue;
    }
    EXPECT_EQ(check->status, *c.status) << c.roster_reply;
    EXPECT_EQ(check->live_shell_count, c.count) << c.roster_reply;
    EXPECT_EQ(check->workspace_json, c.roster) << c.roster_reply;
    EXPECT_EQ(l.daemon.payloads(kShellList).back(), R"({"prefix":"kel-"})");
  }
}

TEST(OrchestratorExchange, RosterStoreAndRefusedWrites) {
  Local l;
  ASSERT_TRUE(l.orch->workspaceWrite("w-1", "{\"a\":\"\\n\"}", {}));
  EXPECT_EQ(l.daemon.payloads(kWrite)[0], R"({"slug":"w-1","json":"{\"a\":\"\\n\"}"})");
  // A slug outside the expected alphabet is escaped, never trusted into the payload.
  ASSERT_TRUE(l.orch->workspaceWrite("x\",\"y", "j", {}));
  EXPECT_EQ(l.daemon.payloads(kWrite)[1], R"({"slug":"x\",\"y","json":"j"})");

  l.replies[kWrite] = R"({"error":"refused"})";
  int retries = 0;
  WorkspaceWriteIntent implicit{WorkspaceWriteIntent::Kind::implicit, [&] { ++retries; }};
  kel::test::FdCapture err(2);
  EXPECT_TRUE(l.orch->workspaceWrite("w-1", "{}", implicit));
  const std::string text = err.finish();
  EXPECT_EQ(retries, 1);
  EXPECT_NE(text.find("implicit workspace write refused slug=w-1; scheduling retry"), std::string::npos) << text;
  auto explicit_save = l.orch->workspaceWrite("w-1", "{}", {});
  ASSERT_FALSE(explicit_save);
  EXPECT_EQ(explicit_save.error(), Error::RpcError);
  EXPECT_EQ(retries, 1);
}

TEST(OrchestratorExchange, ProjectRootResolvesOnceAndNamesRefusals) {
  {
    Local l("rel/dir");
    l.orch->raw_project_root = "rel/dir";
    l.replies[kResolve] = R"({"error":"NotAbsolute","raw":"rel/dir","resolved":"/home/u/rel/dir"})";
    kel::test::FdCapture err(2);
    auto resolved = l.orch->resolveProjectRootForSession();
    const std::string text = err.finish();
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), Error::ProjectRootNotAbsolute);
    EXPECT_NE(text.find("project_root resolution failed: code=NotAbsolute raw=rel/dir resolved=/home/u/rel/dir\n"),
              std::string::npos)
        << text;
    // Every failure ends the start phase of the recovery log.
    EXPECT_EQ(l.orch->recovery_text->state(), kel::recovery_log::TextLog::State::attempt);
  }
  Local l("~/p");
  l.orch->raw_project_root = "~/p";
  l.replies[kResolve] = R"({"resolved":"/home/u/p"})";
  ASSERT_TRUE(l.orch->resolveProjectRootForSession());
  EXPECT_EQ(l.orch->resolved_project_root, "/home/u/p");
  EXPECT_EQ(l.orch->recovery_text->state(), kel::recovery_log::TextLog::State::session);
  ASSERT_TRUE(l.orch->resolveProjectRootForSession());
  EXPECT_EQ(l.daemon.payloads(kResolve), std::vector<std::string>{R"({"raw_project_root":"~/p"})"});
}

TEST(OrchestratorExchange, BoundedListAndRelease) {
  Local l;
  l.replies[kShellList] = R"({"shells":[]})";
  auto listed = l.orch->shellListSnapshotBounded();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, R"({"shells":[]})");

  struct ReleaseCase {
    const char* reply;
    kel::Result<kel::orchestrator::ReleaseOutcome> outcome;
  } cases[] = {
      {R"({"ok":true})", kel::orchestrator::ReleaseOutcome::released},
      {R"({"error":"shell slot materialized"})", kel::orchestrator::ReleaseOutcome::materialized},
      {R"({"error":"shell slot not found"})", kel::orchestrator::ReleaseOutcome::absent},
      {R"({"error":"shell slot release token mismatch"})", kel::fail(Error::ShellSlotReleaseTokenMismatch)},
  };
  for (const auto& c : cases) {
    l.replies[16] = c.reply;
    auto authority = kel::release_authority::ReleaseAuthority::create("tok");
    ASSERT_TRUE(authority);
    auto released = l.orch->shellReleaseUnmaterialized("s1.g1", **authority);
    (*authority)->drop();
    ASSERT_EQ(released.has_value(), c.outcome.has_value()) << c.reply;
    if (released) {
      EXPECT_EQ(*released, *c.outcome) << c.reply;
    } else {
      EXPECT_EQ(released.error(), c.outcome.error()) << c.reply;
    }
  }
}

TEST(OrchestratorExchange, InventoryTickSaturatesTheForwardsCancelDeadline) {
  kel::test::TempHome home;
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  auto orch = std::move(*SessionOrchestrator::init("h", opts));
  auto tunnel = std::make_unique<kel::orchestrator::Tunnel>();
  tunnel->mux_forward.emplace(kel::tunnel::MuxLocalForward::init({}, "", 0, std::nullopt));
  orch->rpc_tunnel = std::move(tunnel);
  orch->tick_budgets.verify_ms = 1234;
  orch->setFailureMessageOwned("old", kel::session_start_error::Code::generic);
  orch->beginInventoryTick(std::numeric_limits<std::int64_t>::max() - 10);
  EXPECT_EQ(orch->rpc_tunnel->mux_forward->cancel_deadline, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(orch->verify_ms, 1234u);
  EXPECT_FALSE(orch->dupeFailureMessage());
  orch->rpc_tunnel->mux_forward->release();
  orch->rpc_tunnel->mux_forward.reset();
  orch->rpc_tunnel.reset();
}

}  // namespace
