// The push sender against a recording poster: the enqueue gate, the queue's
// order and eviction, delivery marks, and the posts built for a gateway.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "push/push_devices.h"
#include "push/push_sender.h"
#include "support/temp_home.h"

namespace kel::test {
namespace {

using push_sender::IntentEvent;

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Records every post and answers each target "delivered"; while held, the
// next post waits until release().
class Gateway {
 public:
  push_sender::Post poster() {
    return [this](std::string_view, const push_sender::PostRequest& r) -> Result<std::string> {
      std::unique_lock lock(mu_);
      posts_.push_back(r);
      entered_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      if (fail_) return fail(*fail_);
      std::string answer = "{\"results\":[";
      std::size_t targets = count(r.body, "{\"cap\":") + count(r.body, "{\"platform\":");
      for (std::size_t i = 0; i < targets; ++i) answer += std::string(i ? "," : "") + "{\"status\":\"delivered\"}";
      return answer + "]}";
    };
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void failWith(Error e) {
    std::lock_guard lock(mu_);
    fail_ = e;
  }
  std::vector<push_sender::PostRequest> posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }
  std::size_t postCount() {
    std::lock_guard lock(mu_);
    return posts_.size();
  }
  std::vector<std::string> intentIds() {
    std::vector<std::string> out;
    for (const auto& p : posts()) {
      auto at = p.body.find("\"intent_id\":\"") + 13;
      out.push_back(p.body.substr(at, p.body.find('"', at) - at));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, entered_;
  std::vector<push_sender::PostRequest> posts_;
  bool held_ = false;
  std::optional<Error> fail_;
};

struct Fixture {
  TempDir home;
  push_devices::Store store{home.path()};
  Gateway gateway;
  std::atomic<std::int64_t> clock{1'000'000};
  std::unique_ptr<push_sender::Sender> sender;

  explicit Fixture(push_sender::Gateway g = push_sender::Override{"https://gw.example/v1/intent"}) {
    sender = std::make_unique<push_sender::Sender>(std::move(g), home.path(), gateway.poster(),
                                                   [this] { return clock.load(); });
  }
  void start() { ASSERT_TRUE(sender->start(store)); }
  void submit(std::string id, std::string backing, IntentEvent event) {
    push_sender::Event e;
    e.intent_id = id;
    e.reason = "needs you";
    e.host = "box";
    e.backing = backing;
    e.occurred_at_ms = clock.load();
    e.event = event;
    sender->submit(e);
  }
  void addCapability(std::string id, std::string origin) {
    ASSERT_TRUE(store.registerDevice(
        {id, push_devices::Platform::apns, push_devices::Registration{"cap-" + id, origin, 1}}));
  }
  void addToken(std::string id) {
    ASSERT_TRUE(store.registerDevice({id, push_devices::Platform::fcm, push_devices::Token{"tok-" + id}}));
  }
  bool settled(std::uint64_t handled) {
    return waitUntil([&] {
      auto s = sender->stats();
      return s.sent + s.withheld >= handled && sender->queued() == 0;
    });
  }
};

TEST(PushSender, GateCoalescesNotificationsPerShellAndPerDaemon) {
  struct Case {
    const char* second_backing;
    std::int64_t after_ms;
    std::uint64_t coalesced;
  } cases[] = {
      {"s0.g1", 4999, 1},  // the same shell within five seconds
      {"s0.g1", 5000, 0},
      {"s1.g1", 999, 1},  // any shell within a second
      {"s1.g1", 1000, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.start();
    f.submit("a", "s0.g1", IntentEvent::notification);
    f.clock += c.after_ms;
    f.submit("b", c.second_backing, IntentEvent::program_status);
    EXPECT_EQ(f.sender->stats().coalesced_notification, c.coalesced) << c.second_backing << " +" << c.after_ms;
    ASSERT_TRUE(f.settled(2 - c.coalesced));
  }
}

TEST(PushSender, SubmitBeforeStartIsCountedAndOffSenderIgnoresEverything) {
  Fixture f;
  f.submit("a", "s0.g1", IntentEvent::blocked);
  f.submit("b", "s0.g1", IntentEvent::notification);
  auto s = f.sender->stats();
  EXPECT_EQ(s.dropped_lifecycle, 1u);
  EXPECT_EQ(s.dropped_notification, 1u);
  EXPECT_EQ(f.sender->queued(), 0u);

  Fixture off(push_sender::Off{});
  EXPECT_FALSE(off.sender->configured());
  ASSERT_TRUE(off.sender->start(off.store));
  off.submit("a", "s0.g1", IntentEvent::blocked);
  EXPECT_EQ(off.sender->stats().dropped_lifecycle, 0u);
  EXPECT_EQ(off.gateway.postCount(), 0u);
}

TEST(PushSender, LifecycleWakesOvertakeAndEvictNotificationsWhenFull) {
  Fixture f;
  f.start();
  f.gateway.hold();
  f.submit("first", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(waitUntil([&] { return f.gateway.postCount() == 1; }));
  for (int i = 0; i < 3; ++i) {
    f.submit("n" + std::to_string(i), "s" + std::to_string(10 + i) + ".g1", IntentEvent::notification);
    f.clock += 1000;
  }
  for (int i = 0; i < 29; ++i) f.submit("l" + std::to_string(i), "s1.g1", IntentEvent::error);
  ASSERT_EQ(f.sender->queued(), 32u);
  // A notification with 16 or more waiting is refused; a lifecycle wake is
  // queued by evicting the oldest waiting notification.
  f.submit("late", "s20.g1", IntentEvent::notification);
  f.submit("l29", "s1.g1", IntentEvent::done);
  auto s = f.sender->stats();
  EXPECT_EQ(s.dropped_notification, 2u);
  EXPECT_EQ(f.sender->queued(), 32u);
  f.gateway.release();
  ASSERT_TRUE(f.settled(33));

  std::vector<std::string> expected = {"first"};
  for (int i = 0; i < 30; ++i) expected.push_back("l" + std::to_string(i));
  expected.push_back("n1");
  expected.push_back("n2");
  EXPECT_EQ(f.gateway.intentIds(), expected);
}

TEST(PushSender, FullQueueOfLifecycleWakesEvictsTheOldest) {
  Fixture f;
  f.start();
  f.gateway.hold();
  f.submit("first", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(waitUntil([&] { return f.gateway.postCount() == 1; }));
  for (int i = 0; i < 33; ++i) f.submit("l" + std::to_string(i), "s1.g1", IntentEvent::idle);
  EXPECT_EQ(f.sender->stats().dropped_lifecycle, 1u);
  f.gateway.release();
  ASSERT_TRUE(f.settled(33));
  auto ids = f.gateway.intentIds();
  ASSERT_EQ(ids.size(), 33u);
  EXPECT_EQ(ids[1], "l1");
}

TEST(PushSender, DeliveredNotificationSwallowsOneLifecycleWakeWithinFiveSeconds) {
  Fixture f(push_sender::PerDevice{});
  f.addCapability("phone", "https://gw.example");
  f.start();
  f.submit("n", "s0.g1", IntentEvent::notification);
  ASSERT_TRUE(f.settled(1));
  f.clock += 100;
  f.submit("e1", "s0.g1", IntentEvent::error);
  ASSERT_TRUE(f.settled(2));
  EXPECT_EQ(f.sender->stats().withheld, 1u);
  f.submit("e2", "s0.g1", IntentEvent::error);
  ASSERT_TRUE(f.settled(3));
  EXPECT_EQ(f.sender->stats().withheld, 1u);
  // Another shell is not held back by this one's marks.
  f.submit("e3", "s9.g1", IntentEvent::error);
  ASSERT_TRUE(f.settled(4));
  EXPECT_EQ(f.gateway.intentIds(), (std::vector<std::string>{"n", "e2", "e3"}));
}

TEST(PushSender, PostsGroupByRouteInBatchesOfThirtyTwo) {
  Fixture f(push_sender::PerDevice{});
  f.addCapability("a", "https://one.example");
  f.addCapability("b", "https://two.example");
  f.addCapability("c", "https://one.example");
  for (int i = 0; i < 40; ++i) f.addToken("t" + std::to_string(i));
  f.start();
  f.submit("w", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(f.settled(1));
  auto posts = f.gateway.posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].url, "https://one.example/v1/intent");
  EXPECT_EQ(count(posts[0].body, "{\"cap\":"), 2u);
  EXPECT_EQ(posts[1].url, "https://two.example/v1/intent");
  for (int i : {0, 1}) {
    EXPECT_FALSE(posts[i].bearer);
    EXPECT_TRUE(posts[i].registered);
    EXPECT_TRUE(posts[i].body.starts_with("{\"v\":2,\"intent_id\":\"w\",\"tier\":\"interrupt\",\"event\":\"blocked\","
                                          "\"origin\":{\"host\":\"box\",\"backing\":\"s0.g1\"},\"reason\":\"needs you\","))
        << posts[i].body;
  }
  for (int i : {2, 3}) {
    EXPECT_EQ(posts[i].url, std::string(push_sender::kDefaultGatewayOrigin) + "/v1/intent");
    EXPECT_TRUE(posts[i].bearer);
    EXPECT_TRUE(posts[i].body.starts_with("{\"v\":1,"));
  }
  EXPECT_EQ(count(posts[2].body, "{\"platform\":\"fcm\",\"token\":"), 32u);
  EXPECT_EQ(count(posts[3].body, "{\"platform\":\"fcm\",\"token\":"), 8u);
  EXPECT_NE(posts[0].body.find("\"collapse_key\":\"box/s0.g1\",\"targets\":["), std::string::npos);
}

TEST(PushSender, OverrideWithoutDevicesStillPostsAndFailuresAreCounted) {
  Fixture f;
  f.gateway.failWith(Error::PushTransportUnavailable);
  f.start();
  f.submit("w", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(f.settled(1));
  auto posts = f.gateway.posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, "https://gw.example/v1/intent");
  EXPECT_NE(posts[0].body.find("\"targets\":[]}"), std::string::npos);
  EXPECT_EQ(f.sender->stats().unreachable_gateway, 1u);
}

TEST(PushSender, TeardownDeliversWhatIsQueued) {
  Fixture f;
  f.start();
  f.gateway.hold();
  f.submit("a", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(waitUntil([&] { return f.gateway.postCount() == 1; }));
  f.submit("b", "s0.g1", IntentEvent::working);
  f.submit("c", "s0.g1", IntentEvent::done);
  f.gateway.release();
  f.sender.reset();
  EXPECT_EQ(f.gateway.intentIds(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PushSender, UnavailableTransportRefusesEveryPost) {
  auto r = push_sender::unavailablePost("/h", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::PushTransportUnavailable);
}

}  // namespace
}  // namespace kel::test
