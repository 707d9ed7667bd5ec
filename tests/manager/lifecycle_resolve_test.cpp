// The lifecycle thread's walk against a scripted daemon on the home's
// socket: owed targets asked 64 at a time in byte order on a connection
// each, vetted replies (order, count, cursors, limits), replies below the
// manager's high water dropped, the back-off schedule, and the watch
// stream's generations.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/session_manager.h"
#include "support/fake_rpc_daemon.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel::test {
namespace lifecycle_resolve_test {

using session_manager::SessionManager;

constexpr std::uint8_t kResolve = 44;

// Builds the scripted reply: one live answer for each target, in the order asked. Each flag breaks
// one rule: reverse turns the order round and short_one drops the last answer, which needs at
// least one target.
std::string answers(const nlohmann::json& targets, bool reverse = false, bool short_one = false,
                    std::uint64_t high_water = 10) {
  nlohmann::json list = nlohmann::json::array();
  // The extra key is in accepted replies too, so the passing cases also show that an unknown field
  // does not spoil an answer.
  for (const auto& t : targets) list.push_back({{"id", t}, {"disposition", "live"}, {"extra", 1}});
  if (reverse) std::reverse(list.begin(), list.end());
  if (short_one) list.erase(list.end() - 1);
  return nlohmann::json{{"high_water", high_water}, {"live_epoch", "e"}, {"answers", list}, {"journal", "complete"}}
      .dump();
}

struct Session {
  TempHome home;
  std::atomic<int> mode{0};  // 0 fine, 1 the second request reversed, 2 low high water
  FakeRpcDaemon daemon{home.path() + "/kel.sock",
                       [this](std::uint8_t method, const std::string& payload) -> std::optional<std::string> {
                         if (method != kResolve) return std::string("{}");
                         const auto targets = nlohmann::json::parse(payload)["targets"];
                         // The count already includes the request being answered, so n == 2 means
                         // the second batch of the walk.
                         const auto n = daemon.payloads(kResolve).size();
                         if (mode == 1 && n == 2) return answers(targets, true);
                         if (mode == 2) return answers(targets, false, false, 3);
                         return answers(targets);
                       },
                       R"({"version":"0.0.0","lifecycle_restore_v1":true})"};
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  Session() {
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::nullopt);
    // Both fields are set directly, so a test can call lifecycleTick without first bringing up a
    // watch stream.
    sm->watch_status = shell_watch::WatchStatus::connected;
    sm->lifecycle_restore_supported = true;
    // 130 targets make two full batches and a remainder: 64 + 64 + 2.
    for (int i = 0; i < 130; ++i) sm->close_intents.insert("s" + std::to_string(i) + ".g1");
  }
};

TEST(LifecycleResolve, OwedTargetsInBatchesOfSixtyFour) {
  Session s;
  s.sm->lifecycleTick();
  const auto requests = s.daemon.requests();
  std::vector<std::vector<std::string>> batches;
  std::vector<int> connections;
  for (const auto& r : requests) {
    if (r.method != kResolve) continue;
    batches.push_back(nlohmann::json::parse(r.payload)["targets"].get<std::vector<std::string>>());
    connections.push_back(r.connection);
  }
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 64u);
  EXPECT_EQ(batches[1].size(), 64u);
  EXPECT_EQ(batches[2].size(), 2u);
  EXPECT_NE(connections[0], connections[1]);
  EXPECT_NE(connections[1], connections[2]);
  std::vector<std::string> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), "s0.g1");
  EXPECT_EQ(all[1], "s1.g1");
  // In byte order '.' comes before '0', so s1.g1 precedes s10.g1, and s10.g1 precedes s2.g1. A
  // numeric order would put s2.g1 here.
  EXPECT_EQ(all[2], "s10.g1");
  // Every target was answered live.
  EXPECT_EQ(s.sm->lifecycle_answered.size(), 130u);
  EXPECT_EQ(s.sm->surface_beliefs.at("s5.g1"), SessionManager::ClientBelief::live);
  // Nothing is owed any more: the next attempt asks nothing.
  s.sm->lifecycle_retry_after_ms = 0;
  s.sm->lifecycleTick();
  EXPECT_EQ(s.daemon.payloads(kResolve).size(), 3u);
}

TEST(LifecycleResolve, BadRepliesEndTheWalkEarlierBatchesKept) {
  Session s;
  s.mode = 1;
  s.sm->lifecycleTick();
  EXPECT_EQ(s.daemon.payloads(kResolve).size(), 2u);
  // The reversed second reply is rejected whole and ends the walk before the third batch is asked.
  // The first 64 answers stay; the other 130 - 64 = 66 targets remain unanswered.
  EXPECT_EQ(s.sm->lifecycle_answered.size(), 64u);

  std::vector<std::string> two = {"s1.g1", "s2.g1"};
  const nlohmann::json targets = two;
  EXPECT_TRUE(session_manager::parseLifecycleResolveReply(answers(targets), two));
  // In order: answers reversed, last answer missing, a live answer with an exit cursor of 0, the
  // disposition "gone", and an empty answer list with text after the JSON.
  for (const std::string& bad :
       {answers(targets, true), answers(targets, false, true),
        std::string(R"({"high_water":5,"live_epoch":"e","journal":"complete","answers":[)"
                    R"({"id":"s1.g1","disposition":"live","exit":{"cursor":0}},{"id":"s2.g1","disposition":0}]})"),
        std::string(R"({"high_water":5,"live_epoch":"e","journal":"complete","answers":[)"
                    R"({"id":"s1.g1","disposition":"gone"},{"id":"s2.g1","disposition":0}]})"),
        std::string(R"({"high_water":5,"live_epoch":"e","journal":"complete","answers":[]} x)")}) {
    EXPECT_FALSE(session_manager::parseLifecycleResolveReply(bad, two)) << bad;
  }
  // The accepted edges: an exit cursor equal to the high water (5 and 5), a null exit code that
  // parses as no code, a disposition given as a number, and a "prefix" journal, which sets
  // journal_prefix.
  auto edge = session_manager::parseLifecycleResolveReply(
      R"({"high_water":5,"live_epoch":"e","journal":"prefix","answers":[)"
      R"({"id":"s1.g1","disposition":"retired","exit":{"cursor":5,"code":null}},{"id":"s2.g1","disposition":10}]})",
      two);
  ASSERT_TRUE(edge);
  EXPECT_TRUE(edge->journal_prefix);
  EXPECT_EQ(edge->answers[0].exit->cursor, 5u);
  EXPECT_FALSE(edge->answers[0].exit->code);
}

TEST(LifecycleResolve, ReplyBelowTheHighWaterIsDropped) {
  Session s;
  s.mode = 2;
  s.sm->lifecycle_high_water = 4;
  s.sm->lifecycleTick();
  // The reply claims 3 while the manager already stands at 4, so none of its answers are taken.
  // The walk stops there: one request instead of the three that 130 targets would need.
  EXPECT_EQ(s.daemon.payloads(kResolve).size(), 1u);
  EXPECT_TRUE(s.sm->lifecycle_answered.empty());
}

TEST(LifecycleResolve, BackoffDoublesToFifteenSecondsAndANewGenerationResets) {
  Session s;
  s.mode = 2;  // never answered, so targets stay owed
  s.sm->lifecycle_high_water = 4;
  std::vector<std::uint32_t> delays;
  for (int i = 0; i < 9; ++i) {
    s.sm->lifecycle_retry_after_ms = 0;
    // The delay is read before the tick that raises it, so the list starts with the initial 250.
    // Zeroing lifecycle_retry_after_ms lets each tick try at once instead of waiting out the
    // delay.
    delays.push_back(s.sm->lifecycle_retry_delay_ms);
    s.sm->lifecycleTick();
  }
  // Five doublings take 250 to 8000; the next would give 16000 and is capped at 15000.
  EXPECT_EQ(delays, (std::vector<std::uint32_t>{250, 500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}));
  // Only a new generation starts over.
  {
    // The calls ending in Locked leave the locking to their caller, so the mutex is held for the
    // whole block.
    std::lock_guard lock(s.sm->mutex);
    shell_watch::SnapshotStart start;
    start.kind = shell_watch::SnapshotStart::Kind::resume;
    s.sm->commitWatchLifecycleLocked(start, nullptr);
    EXPECT_EQ(s.sm->lifecycle_retry_delay_ms, 15000u);  // restore support was already on
    start.kind = shell_watch::SnapshotStart::Kind::snapshot;
    start.high_water = 120;
    // Unlike the resume above, a snapshot start puts the delay back to 250 and takes over its own
    // high water, here 120 in place of 4.
    s.sm->commitWatchLifecycleLocked(start, nullptr);
    EXPECT_EQ(s.sm->lifecycle_retry_delay_ms, 250u);
    EXPECT_EQ(s.sm->lifecycle_high_water, 120u);
    EXPECT_FALSE(s.sm->watchSnapshotAppliedLocked(120));  // targets still owed
    EXPECT_FALSE(s.sm->watchSnapshotAppliedLocked(119));
    s.sm->close_intents.clear();
    // Cursor 120 was refused above while targets were owed. With close_intents empty it is
    // accepted, and it is refused again once the watch is no longer connected.
    EXPECT_TRUE(s.sm->watchSnapshotAppliedLocked(120));
    s.sm->watch_status = shell_watch::WatchStatus::reconnecting;
    EXPECT_FALSE(s.sm->watchSnapshotAppliedLocked(120));
  }
}

}  // namespace
}  // namespace kel::test
