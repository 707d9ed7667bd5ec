// The push sender against a recording poster: the enqueue gate, the queue's
// order and eviction, delivery marks, and the posts built for a gateway.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "push/push_devices.h"
#include "base/io_ctx.h"
#include "push/push_config.h"
#include "push/push_sender.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace push_sender_test {

using push_sender::IntentEvent;

// Tries every start position, so overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Posted {
  std::string url, body;
  bool bearer = false;
  bool registered = false;
};

// Records every post and answers each target "delivered" (or as answer_
// says); while held, the next post waits until release() or its cancel.
class Gateway {
 public:
  // The returned function captures this, so the gateway must outlive the sender that holds it.
  push_sender::Post poster() {
    return [this](std::string_view, const push_client::Request& r) -> Result<std::string> {
      std::unique_lock lock(mu_);
      // Recorded before any wait or failure, so a post count of 1 tells a test that the post is in
      // flight, and failed or cancelled posts are counted too.
      posts_.push_back({std::string(r.url), std::string(r.body), r.auth == push_client::Auth::bearer,
                        r.destination == push_client::Destination::registered});
      entered_.notify_all();
      while (held_) {
        // Cancelling does not notify cv_, so the wait wakes every 10 ms to look. wait_for gives up
        // mu_ meanwhile, which lets hold(), release() and posts() in.
        if (r.cancel && r.cancel->cancelled()) return fail(Error::Cancelled);
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      if (fail_) return fail(*fail_);
      // Parsing shows that the sender's body is a readable intent and yields the targets to answer
      // for. answer_ runs with mu_ held, so it must not call back into this gateway.
      auto parsed = push_intent::parse(r.body);
      if (!parsed) return fail(parsed.error());
      if (answer_) return answer_(parsed->intent);
      return answerAll(parsed->intent, "delivered");
    };
  }
  // Builds one result per target, in target order, because bindResponse() matches answers by
  // position. Token results carry platform and token_fp, capability results cap_fp; with no
  // targets the list is empty.
  static std::string answerAll(const push_intent::Intent& intent, std::string_view status) {
    std::string answer = "{\"results\":[";
    bool first = true;
    auto sep = [&] { answer += first ? "" : ","; first = false; };
    if (const auto* tokens = std::get_if<std::vector<push_intent::Target>>(&intent.targets)) {
      for (const auto& t : *tokens) {
        sep();
        answer += "{\"platform\":\"" + std::string(push_devices::platformName(t.platform)) + "\",\"token_fp\":\"" +
                  t.token.fingerprint() + "\",\"status\":\"" + std::string(status) + "\"}";
      }
    } else {
      for (const auto& c : std::get<std::vector<push_capability::Capability>>(intent.targets)) {
        sep();
        answer += "{\"cap_fp\":\"" + c.fingerprint() + "\",\"status\":\"" + std::string(status) + "\"}";
      }
    }
    return answer + "]}";
  }
  void answerWith(std::function<std::string(const push_intent::Intent&)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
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
  std::vector<Posted> posts() {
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
      // 13 is the length of the searched text, so at points to the first character of the id,
      // which ends at the next quote. Each recorded body must contain the field.
      auto at = p.body.find("\"intent_id\":\"") + 13;
      out.push_back(p.body.substr(at, p.body.find('"', at) - at));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, entered_;
  std::vector<Posted> posts_;
  bool held_ = false;
  std::optional<Error> fail_;
  std::function<std::string(const push_intent::Intent&)> answer_;
};

// Wires a sender to a temporary home, a device store, a recording gateway and a clock that moves
// only when a test moves it. sender is declared last so that it is destroyed first: its teardown
// can still post through gateway, which must exist until then.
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
    ASSERT_TRUE(store.registerDevice(id, push_devices::Registration{"cap-" + id, origin, 1},
                                     push_devices::Platform::apns, 1));
  }
  void addToken(std::string id) {
    ASSERT_TRUE(store.registerDevice(id, push_devices::Token{"tok-" + id}, push_devices::Platform::fcm, 1));
  }
  // Waits until the total of sent and withheld events since the start reaches handled and the
  // queue is empty. Callers leave coalesced and dropped events out of the number; an event whose
  // post failed still counts.
  bool settled(std::uint64_t handled) {
    return waitUntil([&] {
      auto s = sender->stats();
      return s.sent + s.withheld >= handled && sender->queued() == 0;
    });
  }
};

TEST(PushSender, GateCoalescesNotificationsPerShellAndPerDaemon) {
  // Two limits apply: 5,000 ms per shell and 1,000 ms over all shells. Each pair stands one
  // millisecond apart at a limit, and the later moment passes. The second event is a program
  // status, so both kinds share the gate.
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
    // Each case needs a new fixture, or the times noted in the last one would gate the next.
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
  // Turned off, the sender does not even count what it ignores.
  EXPECT_EQ(off.sender->stats().dropped_lifecycle, 0u);
  EXPECT_EQ(off.gateway.postCount(), 0u);
}

TEST(PushSender, LifecycleWakesOvertakeAndEvictNotificationsWhenFull) {
  Fixture f;
  f.start();
  f.gateway.hold();
  f.submit("first", "s0.g1", IntentEvent::blocked);
  // The first event must be with the poster before more are added, because an event in flight is
  // no longer in the queue; otherwise the queue counts below could be off by one.
  ASSERT_TRUE(waitUntil([&] { return f.gateway.postCount() == 1; }));
  for (int i = 0; i < 3; ++i) {
    // Separate shells and a second between them get these notifications past the gate. With the 29
    // lifecycle wakes they fill the 32 places.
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
  // One drop is late, refused on arrival; the other is n0, evicted for l29.
  EXPECT_EQ(s.dropped_notification, 2u);
  EXPECT_EQ(f.sender->queued(), 32u);
  f.gateway.release();
  ASSERT_TRUE(f.settled(33));

  // first was already out; then come the lifecycle wakes in order and the two notifications left:
  // 1 + 30 + 2 = 33.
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
  // Repeats for one shell all queue, since the gate holds back notifications and not lifecycle
  // wakes. 33 wakes for 32 places push out l0, so l1 follows first.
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
  // A withheld event counts as handled, so e1 settles without a post. It uses up the mark that n
  // left, and e2 goes out at the same clock time.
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
  EnvGuard env;
  // 3 capabilities and 40 tokens make 43 devices, so the limit is set above that before the store
  // is made.
  env.set("KEL_PUSH_DEVICES_MAX", "64");
  Fixture f(push_sender::PerDevice{});
  f.addCapability("a", "https://one.example");
  f.addCapability("b", "https://two.example");
  f.addCapability("c", "https://one.example");
  for (int i = 0; i < 40; ++i) f.addToken("t" + std::to_string(i));
  f.start();
  f.submit("w", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(f.settled(1));
  auto posts = f.gateway.posts();
  // Capabilities a and c share an origin and one post, b has its own, and the 40 tokens split into
  // 32 and 8: four posts.
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].url, "https://one.example/v1/intent");
  EXPECT_EQ(count(posts[0].body, "{\"cap\":"), 2u);
  EXPECT_EQ(posts[1].url, "https://two.example/v1/intent");
  // Posts to origins named by devices go without the bearer and use body version 2; token posts go
  // to the default gateway with the bearer and version 1.
  for (int i : {0, 1}) {
    EXPECT_FALSE(posts[i].bearer);
    EXPECT_TRUE(posts[i].registered);
    EXPECT_TRUE(posts[i].body.starts_with("{\"v\":2,\"intent_id\":\"w\",\"tier\":\"interrupt\",\"event\":\"blocked\","
                                          "\"origin\":{\"host\":\"box\",\"backing\":\"s0.g1\"},\"reason\":\"needs you\","))
        << posts[i].body;
  }
  for (int i : {2, 3}) {
    EXPECT_EQ(posts[i].url, std::string(push_client::kDefaultGatewayOrigin) + "/v1/intent");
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
  // An override gateway is called even when the store is empty, so the target list is empty too.
  // The failed post still settles the event.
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
  // Destroying the sender must finish the queue before it returns, so b and c are checked without
  // waiting.
  f.sender.reset();
  EXPECT_EQ(f.gateway.intentIds(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PushSender, TeardownCutsOffAHungGatewayAfterTheDrainTime) {
  Fixture f;
  f.start();
  f.gateway.hold();
  f.submit("a", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(waitUntil([&] { return f.gateway.postCount() == 1; }));
  // These five must not be posted: once the drain time ends, the held post is cancelled and the
  // queue given up.
  for (int i = 0; i < 5; ++i) f.submit("l" + std::to_string(i), "s0.g1", IntentEvent::error);
  // Measured on the real clock, as the fixture's clock stands still. The 50 ms allow for timer
  // slack, and the upper limit fails if each of the six events got a drain time of its own.
  auto started = io_ctx::systemClock().monotonicMs();
  f.sender.reset();
  auto took = io_ctx::systemClock().monotonicMs() - started;
  EXPECT_GE(took, push_sender::kDrainMs - 50);
  EXPECT_LT(took, 3 * push_sender::kDrainMs);
  EXPECT_EQ(f.gateway.postCount(), 1u);
}

TEST(PushSender, GatewayAnswersAreAppliedToTheStore) {
  Fixture f;
  f.addToken("dead");
  f.addToken("live");
  f.gateway.answerWith([](const push_intent::Intent& intent) {
    auto answer = Gateway::answerAll(intent, "delivered");
    // Changes only the first result, which belongs to the device registered first; 9 is the length
    // of "delivered".
    auto at = answer.find("delivered");
    return answer.replace(at, 9, "drop");
  });
  f.start();
  LogLevelGuard level(log_sink::Level::info);
  FdCapture capture(STDERR_FILENO);
  f.submit("w", "s0.g1", IntentEvent::blocked);
  ASSERT_TRUE(f.settled(1));
  auto devices = f.store.snapshot();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, "live");
  // One result for two targets: nothing applied, the warning says why.
  f.addToken("again");
  f.gateway.answerWith([](const push_intent::Intent&) {
    return std::string("{\"results\":[{\"status\":\"drop\"}]}");
  });
  f.clock += 6000;
  f.submit("x", "s1.g1", IntentEvent::blocked);
  ASSERT_TRUE(f.settled(2));
  // An answer that does not fit is refused whole: live and again both stay, though the single
  // result says drop.
  EXPECT_EQ(f.store.snapshot().size(), 2u);
  EXPECT_EQ(f.sender->stats().unreachable_gateway, 1u);
  std::string err = capture.finish();
  EXPECT_NE(err.find("push credential reported dead, device unregistered " + push_devices::Token{"tok-dead"}.fingerprint()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("push gateway answer not applied; every device in it is retry err=ResultCountMismatch"),
            std::string::npos);
  EXPECT_NE(err.find("push send failed posts=1: ResultCountMismatch"), std::string::npos);
  // The log names a token by its fingerprint; the raw text must not appear anywhere in the output.
  EXPECT_EQ(err.find("tok-"), std::string::npos);
}

TEST(PushSender, ProgramStatusWaitsForTerminalNotifications) {
  Fixture f;
  f.addToken("p");
  ASSERT_TRUE(push_config::saveTerminalNotifications(f.home.path(), false));
  f.start();
  f.submit("program:k", "s0.g1", IntentEvent::program_status);
  ASSERT_TRUE(f.settled(1));
  EXPECT_EQ(f.sender->stats().withheld, 1u);
  // With terminal notifications off the event is withheld, not dropped: it counts as handled but
  // nothing is posted.
  EXPECT_EQ(f.gateway.postCount(), 0u);
}

TEST(PushSender, BindingNamesEveryTarget) {
  push_intent::Targets tokens = std::vector<push_intent::Target>{{push_devices::Token{"T1"}, push_devices::Platform::apns}};
  push_intent::Targets caps = std::vector<push_capability::Capability>{{"c1"}, {"c2"}};
  std::string fp = push_devices::Token{"T1"}.fingerprint();
  std::string c1 = push_capability::Capability{"c1"}.fingerprint(), c2 = push_capability::Capability{"c2"}.fingerprint();
  // Results are bound by position: two swapped fingerprints give ResultTargetMismatch although
  // both are known. An unknown field such as x is ignored, a missing token_fp or a wrong type is
  // InvalidSchema, and a wrong number of results has its own error. The list 7,7 has the right
  // count, so it is the element type that fails.
  struct Case {
    const push_intent::Targets* targets;
    std::string body;
    std::optional<Error> error = std::nullopt;
  } cases[] = {
      {&tokens, "{\"results\":[{\"platform\":\"apns\",\"token_fp\":\"" + fp + "\",\"status\":\"throttled\",\"x\":1}]}"},
      {&tokens, "{\"results\":[{\"platform\":\"fcm\",\"token_fp\":\"" + fp + "\",\"status\":\"drop\"}]}",
       Error::ResultTargetMismatch},
      {&tokens, "{\"results\":[{\"platform\":\"apns\",\"status\":\"drop\"}]}", Error::InvalidSchema},
      {&tokens, "{\"results\":[{\"platform\":\"apns\",\"token_fp\":\"" + fp + "\",\"status\":\"gone\"}]}",
       Error::UnknownStatus},
      {&tokens, "{\"results\":[]}", Error::ResultCountMismatch},
      {&tokens, "{\"results\":{}}", Error::InvalidSchema},
      {&tokens, "[", Error::InvalidJson},
      {&caps, "{\"results\":[{\"cap_fp\":\"" + c1 + "\",\"status\":\"retry\"},{\"cap_fp\":\"" + c2 +
                  "\",\"status\":\"delivered\"}]}"},
      {&caps, "{\"results\":[{\"cap_fp\":\"" + c2 + "\",\"status\":\"retry\"},{\"cap_fp\":\"" + c1 +
                  "\",\"status\":\"delivered\"}]}",
       Error::ResultTargetMismatch},
      {&caps, "{\"results\":[7,7]}", Error::InvalidSchema},
  };
  for (const auto& c : cases) {
    auto r = push_client::bindResponse(c.body, *c.targets);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.body;
    } else {
      EXPECT_TRUE(r) << c.body;
    }
  }
}

}  // namespace
}  // namespace kel::test
