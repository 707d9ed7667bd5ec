/*
 * These tests drive attention reports from JSON text to the saved file. parseRequest turns a
 * payload into one alternative of a variant or an error, and applyWithResult folds that update
 * into a Store living in a temporary home. The parse tests need no store; the fixture tests get a
 * new one each, so within a test the order of the applies matters. Effects are checked in the
 * returned ApplyOutcome, in the store's cache, and in the file it writes, which can lag behind the
 * cache for progress.
 */
#include "attention/attention_submit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace kel::attention {
namespace attention_submit_test {

using attention_lifecycle::ApplyResult;

// Passed to parseRequest as the present time, so a report without its own ts gets a predictable
// one.
constexpr std::int64_t kNow = 1'700'000'000;

// Several payloads break more than one rule, and the expected error pins which check runs first. A
// lone tool start is InvalidTool rather than EmptyAttentionUpdate, and a notification beside
// progress is NotificationWithState.
TEST(AttentionRequest, RefusalsAndShapesInTheirOrder) {
  struct Case {
    std::string payload;
    std::optional<Error> error;
    // Index 0 is a state report, 1 progress alone, 2 a clear even with a state beside it, 3 a
    // notification, and 4 a report with a program member, again even with a state.
    std::size_t shape = 0;  // the variant's index when accepted
  };
  const std::string big_key = std::string(257, 'k');
  std::string exact = R"({"surface_key":"s1.g1","state":"working","reason":")";
  // Pads the reason so the payload lands exactly on the size limit: the prefix is 51 bytes, the
  // filler 65483, and the 2 held back are the closing quote and brace. One more space, in the
  // second case, is refused before any parsing outcome matters.
  exact += std::string(65536 - exact.size() - 2, 'r') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  const std::vector<Case> cases = {
      {exact, std::nullopt, 0},
      {exact + " ", Error::PayloadTooLarge},
      {"{", Error::MalformedJson},
      {"[1]", Error::PayloadMustBeObject},
      {R"({"surface_key":""})", Error::MissingSurfaceKey},
      {R"({"surface_key":7})", Error::MissingSurfaceKey},
      {R"({"surface_key":")" + big_key + R"(","state":"working"})", Error::SurfaceKeyTooLong},
      {R"({"surface_key":"k"})", Error::EmptyAttentionUpdate},
      {R"({"surface_key":"k","tool":{"event":"start"}})", Error::InvalidTool},
      {R"({"surface_key":"k","state":"blocked","clear":true})", std::nullopt, 2},
      {R"({"surface_key":"k","clear":true,"tool":{"event":"end"}})", Error::InvalidTool},
      {R"({"surface_key":"k","state":"blocked","program":{"seq":1}})", std::nullopt, 4},
      {R"({"surface_key":"k","notification":{"title":"t"},"progress":{}})", Error::NotificationWithState},
      {R"({"surface_key":"k","notification":{"title":7}})", Error::MalformedNotification},
      {R"({"surface_key":"k","notification":"x"})", Error::MalformedNotification},
      {R"({"surface_key":"k","notification":{"body":null}})", std::nullopt, 3},
      {R"({"surface_key":"k","state":"working","origin":"nope"})", Error::UnknownOrigin},
      {R"({"surface_key":"k","progress":[1]})", Error::ProgressMustBeObject},
      {R"({"surface_key":"k","progress":{"tokens":3}})", std::nullopt, 1},
      {R"({"surface_key":"k","state":"working","native_session":7})", Error::InvalidNativeSession},
      {R"({"surface_key":"k","state":"working","native_session":")" + std::string(300, 'n') + "\"}",
       Error::NativeSessionTooLong},
      {R"({"surface_key":"k","state":"waiting"})", Error::UnknownState},
      {R"({"surface_key":"k","state":"done","tool":{"event":"start"}})", Error::InvalidTool},
  };
  for (const auto& c : cases) {
    auto r = parseRequest(c.payload, kNow);
    // Some payloads are 64 KiB long, so failure messages show just the first 80 bytes.
    const std::string what = c.payload.substr(0, 80);
    if (c.error) {
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), *c.error) << what;
    } else {
      // The streamed operands are evaluated only when the assertion fails, so error() is not asked
      // of an accepted result.
      ASSERT_TRUE(r) << what << " " << errorName(r.error());
      EXPECT_EQ(r->index(), c.shape) << what;
    }
  }
}

TEST(AttentionRequest, MembersAreReadAsTheyAreGiven) {
  auto r = parseRequest(
      R"({"surface_key":"s12","state":"blocked","reason":"needs\u001b approval","agent":{"pid":4242},"ts":77,)"
      R"("native_session":"","tool":{"event":"start","id":"call_7","operator_wait":true}})",
      kNow);
  ASSERT_TRUE(r);
  const auto& u = std::get<LifecycleUpdate>(*r);
  EXPECT_EQ(u.reason, "needs approval");
  EXPECT_EQ(u.agent.pid(), 4242);
  // A pid taken from JSON is a bare claim and gives no owner; the fixture's wait() builds an
  // attested claim by hand for that reason.
  EXPECT_FALSE(u.agent.owner());
  EXPECT_EQ(u.ts, 77);
  // An empty native_session counts as absent, and the null in the next payload is accepted too,
  // while a number is refused in the table above.
  EXPECT_FALSE(u.native_session);
  ASSERT_TRUE(u.tool);
  EXPECT_TRUE(u.tool->operator_wait);
  // A pid below 2 is no claim at all; a missing ts is the daemon's now.
  auto one = parseRequest(R"({"surface_key":"k","state":"working","agent":{"pid":1},"native_session":null})", kNow);
  ASSERT_TRUE(one);
  EXPECT_FALSE(std::get<LifecycleUpdate>(*one).agent.pid());
  EXPECT_EQ(std::get<LifecycleUpdate>(*one).ts, kNow);
}

class AttentionApply : public ::testing::Test {
 protected:
  AttentionApply() : store_(Store::init(home_.path())) {}
  // ASSERT macros need a void function, so failures are recorded with EXPECT, and a refused apply
  // hands back a default outcome that lets the test go on.
  ApplyOutcome apply(const std::string& payload) {
    auto u = parseRequest(payload, kNow);
    EXPECT_TRUE(u) << payload;
    auto r = applyWithResult(*store_, *u);
    EXPECT_TRUE(r) << payload << " " << errorName(r.error());
    return r ? *r : ApplyOutcome{};
  }
  Result<ApplyOutcome> tryApply(const std::string& payload) { return applyWithResult(*store_, *parseRequest(payload, kNow)); }
  // An operator wait of agent `owner` (an attested claim) for call `id`.
  Result<ApplyOutcome> wait(int owner, int id, std::int64_t ts) {
    LifecycleUpdate u;
    u.surface_key = "k";
    u.state = State::blocked;
    u.ts = ts;
    process_birth::Identity agent;
    // The same owner number always gives the same identity, so wait(3, 3, …) and wait(3, 99, …)
    // both come from pid 1003 with start 7.
    agent.pid = 1000 + owner;
    agent.start = 7;
    u.agent = AgentClaim{AgentClaim::Attested{agent}};
    attention_lifecycle::Tool tool;
    tool.id = attention_lifecycle::ToolId{attention_lifecycle::Text<128>::init("c" + std::to_string(id))};
    tool.operator_wait = true;
    u.tool = tool;
    return applyWithResult(*store_, AttentionUpdate{u});
  }
  // Declared before store_ because members are built in order and the store's initializer uses
  // this path; it is also destroyed after the store.
  test::TempHome home_;
  std::unique_ptr<Store> store_;
};

TEST_F(AttentionApply, ABlockedSurfaceInterruptsOncePerChange) {
  // The explicit ts makes the second apply an exact repeat, which must not interrupt again. The
  // later report with ts 101 and no reason is a change, so it does.
  const std::string blocked = R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})";
  auto first = apply(blocked);
  ASSERT_TRUE(first.interrupt);
  EXPECT_EQ(first.interrupt->state, State::blocked);
  EXPECT_EQ(first.interrupt->ts, 100);
  EXPECT_EQ(first.interrupt->reason, "approve?");
  EXPECT_FALSE(apply(blocked).interrupt);
  EXPECT_TRUE(apply(R"({"surface_key":"s1.g1","state":"blocked","ts":101})").interrupt);
  EXPECT_FALSE(apply(R"({"surface_key":"s1.g1","state":"working","ts":102})").interrupt);
  EXPECT_TRUE(apply(R"({"surface_key":"s1.g1","state":"error","ts":103})").interrupt);
  EXPECT_NE(test::readFile(store_->path()).find("\"state\":\"error\""), std::string::npos);
}

TEST_F(AttentionApply, SeventeenOperatorWaitsFillThePlacesOrGoSticky) {
  // Sixteen different agents each take one place on surface k, with pids 1000 to 1015.
  for (int i = 0; i < 16; ++i) {
    auto r = wait(i, i, 10 + i);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->tool_wait, ApplyResult::applied) << i;
  }
  // Agent 16 holds no wait that could absorb this one, so with the places full it is refused
  // instead of pushing another agent's wait out.
  auto full = wait(16, 16, 40);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), Error::ToolWaitsFull);
  // An agent already waiting: its oldest wait loses its id and stands for all.
  EXPECT_EQ(wait(3, 99, 50)->tool_wait, ApplyResult::sticky);
  EXPECT_EQ(wait(3, 100, 51)->tool_wait, ApplyResult::sticky);
  EXPECT_NE(test::readFile(store_->path()).find("\"sticky\":true"), std::string::npos);
  // A held call again changes nothing.
  EXPECT_EQ(wait(5, 5, 60)->tool_wait, ApplyResult::applied);
}

// These payloads carry no agent, so the waits have no owner and are told apart by native_session.
// Seventeen succeed where sixteen places exist because each new session ends the wait of the one
// before.
TEST_F(AttentionApply, UnownedWaitsOfAnotherNamedSessionEnd) {
  auto unowned = [&](int session, int id) {
    return apply(R"({"surface_key":"k","state":"blocked","native_session":"n)" + std::to_string(session) +
                 R"(","tool":{"event":"start","id":"c)" + std::to_string(id) + R"(","operator_wait":true}})");
  };
  for (int i = 0; i < 17; ++i) EXPECT_EQ(unowned(i, i).tool_wait, ApplyResult::applied) << i;
  // Only the newest session's wait is held.
  EXPECT_EQ(store_->cache().map.at("k").lifecycle->oldestWait()->id->text.view(), "c16");
  // Session and call id both match the held wait. The at() below also requires that the entry for
  // k survives the end of its last wait.
  apply(R"({"surface_key":"k","state":"working","native_session":"n16","tool":{"event":"end","id":"c16"}})");
  EXPECT_FALSE(store_->cache().map.at("k").lifecycle->hasWait());
}

TEST_F(AttentionApply, ClearsTakeTheirOwnAndUnownedAttention) {
  apply(R"({"surface_key":"a","state":"blocked"})");
  // The clear claims pid 4242 while the blocked report named no agent, and unowned attention
  // yields to such a clear.
  apply(R"({"surface_key":"a","clear":true,"agent":{"pid":4242}})");
  EXPECT_EQ(store_->cache().map.count("a"), 0u);
  apply(R"({"surface_key":"b","progress":{"tokens":5}})");
  EXPECT_EQ(store_->cache().map.count("b"), 1u);
  apply(R"({"surface_key":"b","clear":true})");
  EXPECT_EQ(store_->cache().map.count("b"), 0u);
  // Clearing a surface nothing names changes nothing.
  apply(R"({"surface_key":"none","clear":true})");
}

TEST_F(AttentionApply, ProgressIsSavedAtMostOncePerDebounce) {
  apply(R"({"surface_key":"p","progress":{"tokens":1}})");
  const std::string first = test::readFile(store_->path());
  EXPECT_NE(first.find("\"tokens\":1"), std::string::npos);
  // Arrives within the debounce of the first save, so it changes the cache but leaves the file
  // byte for byte as it was.
  apply(R"({"surface_key":"p","progress":{"tokens":2}})");
  EXPECT_EQ(test::readFile(store_->path()), first);
  // A lifecycle report saves at once, the pending progress with it.
  apply(R"({"surface_key":"p","state":"working"})");
  EXPECT_NE(test::readFile(store_->path()).find("\"tokens\":2"), std::string::npos);
}

// Reports from many workers at once: each is in the file when it is
// answered, whether its own save wrote it or a save that began after it.
TEST_F(AttentionApply, EachReportIsInTheFileWhenAnsweredWhileOthersSave) {
  constexpr int kThreads = 8, kEach = 15;
  // Workers only count failures here, and the main thread asserts on the totals after joining
  // them.
  std::atomic<int> missing{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "w" + std::to_string(t) + ".g1";
      for (int i = 0; i < kEach; ++i) {
        const std::string reason = "r" + std::to_string(i);
        // The ts rises from 1 to 15 with each report, so every one is newer than the worker's
        // last.
        auto u = parseRequest(R"({"surface_key":")" + key + R"(","state":"blocked","reason":")" + reason +
                                  R"(","ts":)" + std::to_string(i + 1) + "}",
                              kNow);
        if (!u || !applyWithResult(*store_, *u)) {
          ++refused;
          continue;
        }
        // Depends on the writer placing state and then reason directly after the key.
        const std::string entry = "\"" + key + "\":{\"state\":\"blocked\",\"reason\":\"" + reason + "\"";
        // Each worker owns its key and has one report in flight, so a save by another worker must
        // still carry this reason. A read that met a half-written file would count as missing.
        if (test::readFile(store_->path()).find(entry) == std::string::npos) ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  const std::string file = test::readFile(store_->path());
  // r14 is the last reason when kEach is 15, so the two must change together.
  for (int t = 0; t < kThreads; ++t)
    EXPECT_NE(file.find("\"w" + std::to_string(t) + ".g1\":{\"state\":\"blocked\",\"reason\":\"r14\""),
              std::string::npos)
        << file;
}

}  // namespace
}  // namespace kel::attention
