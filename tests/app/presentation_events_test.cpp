// Presentation events: their encoding and the client's strict reading of
// them, and the owner's subscriptions with their bounded queues and wake
// pipes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/presentation.h"
#include "app/presentation_host.h"
#include "app/presentation_wire.h"

namespace kel::presentation_wire {
namespace presentation_events_test {

// Ids are 32 lowercase hex digits and a config revision is 64. Using a different letter for each
// makes a swapped field show up in the compared text.
const std::string kInstance(32, 'a');
const std::string kSub(32, 'b');
const std::string kOp(32, 'c');
const std::string kRevision(64, 'd');

// Encodes into a buffer of the largest event size and returns a copy, since the buffer ends with
// the call. A failure is recorded and gives an empty string, so the caller's comparison fails too
// and the test goes on.
std::string encoded(const EventFrame& f) {
  std::array<char, kEventMax> buf;
  auto text = encodeEvent(f, buf);
  EXPECT_TRUE(text) << errorName(text.error());
  return text ? std::string(*text) : std::string();
}

TEST(PresentationEvents, EachKindEncodesInOrderAndReadsBack) {
  // The handle is not passed in: Target::of derives it from the backing id, so s3.g2 gives s3.
  auto target = Target::of(kInstance, "s3.g2");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->handle, "s3");
  // The expected texts are compared byte for byte, which fixes the member order and the escaping.
  // The quote inside the host key has to come out as a backslash and a quote.
  struct Case {
    Event event;
    std::string text;
  } cases[] = {
      {Ready{}, R"({"t":"presentation_ready","version":1,"daemon_instance_id":")" + kInstance +
                    R"(","subscription_id":")" + kSub + R"("})"},
      {PrepareEvent{1500, Route{Route::Kind::configured, "box\"1", kRevision}, kOp, "s1.g1"},
       R"({"t":"presentation_prepare","version":1,"daemon_instance_id":")" + kInstance + R"(","subscription_id":")" +
           kSub + R"(","operation_id":")" + kOp +
           R"(","source_backing_id":"s1.g1","route":{"kind":"configured","host_key":"box\"1","config_revision":")" +
           kRevision + R"("},"remaining_ms":1500})"},
      {PresentEvent{0, kOp, "s1.g1", *target},
       R"({"t":"presentation_present","version":1,"daemon_instance_id":")" + kInstance + R"(","subscription_id":")" +
           kSub + R"(","operation_id":")" + kOp + R"(","source_backing_id":"s1.g1","target":{"daemon_instance_id":")" +
           kInstance + R"(","backing_id":"s3.g2","handle":"s3"},"remaining_ms":0})"},
      {CancelEvent{kOp, Reason::subscriber_lost},
       R"({"t":"presentation_cancel","version":1,"daemon_instance_id":")" + kInstance + R"(","subscription_id":")" +
           kSub + R"(","operation_id":")" + kOp + R"(","reason":"subscriber_lost"})"},
  };
  // The same frame is checked both ways: encoding must give the text, and decoding the text must
  // give back the frame with its instance and subscription ids.
  for (const auto& c : cases) {
    EventFrame f{c.event, kInstance, kSub};
    EXPECT_EQ(encoded(f), c.text);
    auto back = decodeEvent(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, f);
  }
  // A source route writes its kind and nothing else; host_key and config_revision belong to
  // configured routes.
  EXPECT_EQ(encoded({PrepareEvent{7, Route{}, kOp, "s1.g1"}, kInstance, kSub}).find(R"("route":{"kind":"source"})") !=
                std::string::npos,
            true);
  // The longest host key still fits the fixed buffer.
  std::array<char, kEventMax> buf;
  // This is a prepare event with 256 characters of host key, a full revision and the largest
  // 32-bit remaining_ms, ten digits long. If an event gains a member, this check shows whether
  // kEventMax still holds it.
  EXPECT_TRUE(encodeEvent({PrepareEvent{0xFFFFFFFFu, Route{Route::Kind::configured, std::string(256, '~'), kRevision},
                                   kOp, "s1.g1"},
                           kInstance, kSub},
                          buf));
}

TEST(PresentationEvents, AnythingButTheExactShapeIsRefused) {
  // Both heads are cut off inside the object, so each case below supplies the rest and its own
  // closing brace.
  const std::string head = R"({"t":"presentation_cancel","version":1,"daemon_instance_id":")" + kInstance +
                           R"(","subscription_id":")" + kSub + R"(","operation_id":")" + kOp + R"(")";
  const std::string present_head = R"({"t":"presentation_present","version":1,"daemon_instance_id":")" + kInstance +
                                   R"(","subscription_id":")" + kSub + R"(","operation_id":")" + kOp +
                                   R"(","source_backing_id":"s1.g1","remaining_ms":1,"target":)";
  // The cases without a note are, in order: an instance id that is not 32 hex digits, an unknown
  // event name, handle s4 on backing s3.g2, a backing id of the wrong form, remaining_ms at
  // 4294967296 where 32 bits end at 4294967295, a host key with a space, and text that is not
  // JSON.
  for (const std::string& bad : {
           head + R"(,"reason":"bored"})",                                    // not a reason
           head + R"(,"reason":"cancelled","extra":1})",                      // a member too many
           head + "}",                                                        // one too few
           R"({"t":"presentation_ready","version":2,"daemon_instance_id":")" + kInstance +
               R"(","subscription_id":")" + kSub + R"("})",                   // another version
           R"({"t":"presentation_ready","version":1,"daemon_instance_id":"ABC","subscription_id":")" + kSub + R"("})",
           R"({"t":"presentation_other","version":1,"daemon_instance_id":")" + kInstance +
               R"(","subscription_id":")" + kSub + R"("})",
           present_head + R"({"daemon_instance_id":")" + kInstance + R"(","backing_id":"s3.g2","handle":"s4"}})",
           present_head + R"({"daemon_instance_id":")" + kInstance + R"(","backing_id":"nope","handle":"nope"}})",
           R"({"t":"presentation_prepare","version":1,"daemon_instance_id":")" + kInstance +
               R"(","subscription_id":")" + kSub + R"(","operation_id":")" + kOp +
               R"(","source_backing_id":"s1.g1","route":{"kind":"source"},"remaining_ms":4294967296})",
           R"({"t":"presentation_prepare","version":1,"daemon_instance_id":")" + kInstance +
               R"(","subscription_id":")" + kSub + R"(","operation_id":")" + kOp +
               R"(","source_backing_id":"s1.g1","route":{"kind":"configured","host_key":"a b","config_revision":")" +
               kRevision + R"("},"remaining_ms":1})",
           std::string("not json"),
       }) {
    auto r = decodeEvent(bad);
    ASSERT_FALSE(r) << bad;
    // All refusals share one error, text that is not JSON included, so a caller cannot tell from
    // the code which rule was broken.
    EXPECT_EQ(r.error(), Error::InvalidEvent) << bad;
  }
}

// Follows one subscription from its ready event to its loss, then counts the slots. The owner is
// reached through a real Host, but no operation is started: the events are enqueued by hand.
TEST(PresentationOwner, SubscriptionsQueueWakeAndAreLostWhenTheyFallBehind) {
  presentation_host::Host host("/nonexistent");
  auto& owner = host.owner();
  int p[2];
  // The read end is non-blocking, so a missing wake makes the read below fail at once and does not
  // hang the test.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  auto sub = host.subscribe(std::string(32, 'e'), p[1]);
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->size(), 32u);
  char byte = 0;
  EXPECT_EQ(::read(p[0], &byte, 1), 1) << "the ready event wakes the stream";
  auto first = owner.nextEvent(*sub);
  ASSERT_EQ(first.kind, presentation::Next::Kind::event);
  EXPECT_TRUE(std::holds_alternative<Ready>(first.frame->event));
  EXPECT_EQ(first.frame->daemon_instance, host.instance());
  EXPECT_EQ(first.frame->subscription, *sub);
  // An open subscription with nothing queued answers empty, which a reader must keep apart from
  // closed: empty means come back later, closed means the stream is over.
  EXPECT_EQ(owner.nextEvent(*sub).kind, presentation::Next::Kind::empty);

  // 32 events fit; the 33rd loses the subscription and everything queued.
  for (int i = 0; i < 32; ++i) owner.enqueue(*sub, CancelEvent{kOp, Reason::expired});
  // Taking one event leaves 31, so the next enqueue fills the queue to 32 again and the one after
  // it is the 33rd. The limit is on what is queued now, not on the total ever sent.
  EXPECT_EQ(owner.nextEvent(*sub).kind, presentation::Next::Kind::event);
  owner.enqueue(*sub, CancelEvent{kOp, Reason::expired});
  owner.enqueue(*sub, CancelEvent{kOp, Reason::expired});
  // Closed comes at once although 32 events were waiting: a lost subscription does not hand out
  // its backlog.
  EXPECT_EQ(owner.nextEvent(*sub).kind, presentation::Next::Kind::closed);

  // Eight slots; a ninth is refused until one is freed.
  owner.unsubscribe(*sub);
  std::vector<std::string> subs;
  for (int i = 0; i < 8; ++i) {
    // All eight pass the same id and still get a slot each, so slots are not shared by that id.
    // The wake descriptor is optional; without one the subscription still works.
    auto s = host.subscribe(std::string(32, 'f'), std::nullopt);
    ASSERT_TRUE(s) << i;
    subs.push_back(*s);
  }
  EXPECT_EQ(host.subscribe(std::string(32, 'f'), std::nullopt).error(), Error::Capacity);
  // One from the middle is freed, so the slot must be reusable wherever it lies. Its old id then
  // reads as closed, as a lost one does.
  owner.unsubscribe(subs[3]);
  EXPECT_EQ(owner.nextEvent(subs[3]).kind, presentation::Next::Kind::closed);
  EXPECT_TRUE(host.subscribe(std::string(32, 'f'), std::nullopt));
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace kel::presentation_wire
