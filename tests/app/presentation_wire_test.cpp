// The presentation wire's requests and answers: every op decodes from its
// exact member set and re-encodes to a document that decodes equal; each
// rule of the table refuses with the error the owner turns into its answer.
#include <gtest/gtest.h>

#include <string>

#include "app/presentation_wire.h"

namespace kel::presentation_wire {
namespace presentation_wire_test {

// The four ids share one shape but differ in their letter, so a value that lands in the wrong
// member makes the comparison fail. 32 lowercase characters is the one accepted length: the
// refusal cases below use 31, 33 and an uppercase first letter.
const std::string kI(32, 'a');
const std::string kO(32, 'b');
const std::string kS(32, 'c');
const std::string kV(32, 'd');
// A config revision is twice as long as an id, 64 characters.
const std::string kRev(64, 'e');

// Leaves the object open: the caller appends further members, each led by a comma, and then the
// closing brace. So `head("get") + "}"` is already a whole document.
std::string head(std::string_view op) {
  return R"({"version":1,"daemon_instance_id":")" + kI + R"(","operation_id":")" + kO + R"(","op":")" +
         std::string(op) + "\"";
}
// Goes directly after head(), since it starts with a comma, and it leaves the object open as well.
std::string binder() { return R"(,"subscription_id":")" + kS + R"(","view_id":")" + kV + "\""; }
// Unlike head() and binder(), this is a closed object. The handle has to be the part of the
// backing id before the dot: "s3" fits "s3.g2", while the refusal test passes "s4" with the same
// backing to break that rule.
std::string target(std::string_view backing = "s3.g2", std::string_view handle = "s3") {
  return R"({"daemon_instance_id":")" + kI + R"(","backing_id":")" + std::string(backing) + R"(","handle":")" +
         std::string(handle) + R"("})";
}

// The text lives in the local buffer, yet the decoded request is returned by value and compared
// after the buffer is gone, so this relies on a Request holding its own copies. A failed step is
// recorded by EXPECT and then replaced by an empty value, so no failed result is dereferenced.
Request roundTrip(const Request& r) {
  std::array<char, kDocumentMax> buf;
  auto text = encodeRequest(r, buf);
  EXPECT_TRUE(text);
  auto again = decodeRequest(text ? *text : std::string_view());
  EXPECT_TRUE(again) << (text ? *text : "");
  return again ? *again : Request{};
}

TEST(PresentationWire, EveryOpDecodesAndReencodesToItself) {
  // Both kinds of route and all three result states used here appear, and several values sit on
  // the edge of their range: a host key of 256 characters, a tty rdev of 1, waits of 1 and 1000
  // ms. The refusal test takes the next value outward: 257, 0, 0 and 1001.
  const std::string docs[] = {
      head("prepare") + R"(,"source_backing_id":"s1.g1","source_tty_rdev":34816,"route":{"kind":"source"}})",
      head("prepare") + R"(,"source_backing_id":"s1.g1","source_tty_rdev":1,"route":{"kind":"configured","host_key":")" +
          std::string(256, '~') + R"(","config_revision":")" + kRev + R"("}})",
      head("claim") + binder() + "}",
      head("decline") + binder() + R"(,"reason":"window_closed"})",
      head("present") + R"(,"target":)" + target() + "}",
      head("authorize") + binder() + "}",
      head("finish") + binder() + R"(,"result":{"state":"applied","window_id":")" + kS + R"(","tab_id":")" + kV +
          R"(","reused":false}})",
      head("finish") + binder() + R"(,"result":{"state":"failed","reason":"attach_failed"}})",
      head("finish") + binder() + R"(,"result":{"state":"unknown","reason":"outcome_lost"}})",
      head("cancel") + "}",
      head("get") + "}",
      head("wait") + R"(,"wait_ms":1})",
      head("wait") + R"(,"wait_ms":1000})",
      head("observe") + R"(,"backing_id":"s3.g2","view_id":")" + kV + "\"}",
  };
  for (const auto& doc : docs) {
    auto r = decodeRequest(doc);
    // ASSERT rather than EXPECT, because the lines after it dereference r.
    ASSERT_TRUE(r) << doc << " " << errorName(r.error());
    EXPECT_EQ(r->daemon_instance, kI);
    // Compares the decoded values, not the texts, so the encoder may order or space members
    // differently from the literals above.
    EXPECT_EQ(roundTrip(*r), *r) << doc;
  }
}

TEST(PresentationWire, RequestRulesRefuseWithTheirError) {
  // Only a numeric version other than 1 earns UnsupportedVersion. A version given as the string
  // "1", or left out, is a fault of shape. The last case is still well-formed JSON, because spaces
  // may stand before the closing brace; it differs from the accepted `get` by nothing but 8,192
  // spaces.
  struct Case {
    std::string doc;
    Error error;
  } cases[] = {
      {head("get") + R"(,"wait_ms":5})", Error::InvalidShape},  // a member the op does not have
      {R"({"version":2,"daemon_instance_id":")" + kI + R"(","operation_id":")" + kO + R"(","op":"get"})",
       Error::UnsupportedVersion},
      {R"({"version":"1","daemon_instance_id":")" + kI + R"(","operation_id":")" + kO + R"(","op":"get"})",
       Error::InvalidShape},
      {R"({"daemon_instance_id":")" + kI + R"(","operation_id":")" + kO + R"(","op":"get"})", Error::InvalidShape},
      {R"({"version":1,"daemon_instance_id":")" + std::string(31, 'a') + R"(","operation_id":")" + kO +
           R"(","op":"get"})",
       Error::InvalidShape},
      {R"({"version":1,"daemon_instance_id":")" + std::string(33, 'a') + R"(","operation_id":")" + kO +
           R"(","op":"get"})",
       Error::InvalidShape},
      {R"({"version":1,"daemon_instance_id":"A)" + std::string(31, 'a') + R"(","operation_id":")" + kO +
           R"(","op":"get"})",
       Error::InvalidShape},
      {head("wait") + R"(,"wait_ms":0})", Error::InvalidShape},
      {head("wait") + R"(,"wait_ms":1001})", Error::InvalidShape},
      {head("prepare") + R"(,"source_backing_id":"s1.g1","source_tty_rdev":0,"route":{"kind":"source"}})",
       Error::InvalidShape},
      {head("prepare") + R"(,"source_backing_id":"s1.g1","source_tty_rdev":-3,"route":{"kind":"source"}})",
       Error::InvalidShape},
      {head("prepare") + R"(,"source_backing_id":"s1","source_tty_rdev":1,"route":{"kind":"source"}})",
       Error::InvalidShape},
      {head("prepare") + R"(,"source_backing_id":"s1.g1","source_tty_rdev":1,"route":{"kind":"configured","host_key":")" +
           std::string(257, '~') + R"(","config_revision":")" + kRev + R"("}})",
       Error::InvalidShape},
      {head("prepare") + R"(,"source_backing_id":"s1.g1","source_tty_rdev":1,"route":{"kind":"configured","host_key":"a b","config_revision":")" +
           kRev + R"("}})",
       Error::InvalidShape},
      {head("present") + R"(,"target":)" + target("s3.g2", "s4") + "}", Error::InvalidShape},
      {head("decline") + binder() + R"(,"reason":"expired"})", Error::InvalidShape},
      {head("finish") + binder() + R"(,"result":{"state":"unknown","reason":"expired"}})", Error::InvalidShape},
      {head("finish") + binder() + R"(,"result":{"state":"failed","reason":"capacity"}})", Error::InvalidShape},
      {head("nope") + "}", Error::InvalidShape},
      {std::string("[1]"), Error::InvalidShape},
      {head("get") + std::string(8192, ' ') + "}", Error::InvalidShape},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.doc);
    // The cut at 300 characters keeps the oversized document from flooding the failure message.
    ASSERT_FALSE(r) << c.doc.substr(0, 300);
    EXPECT_EQ(r.error(), c.error) << c.doc.substr(0, 300);
  }
}

TEST(PresentationWire, AnswersWriteEveryMemberAndReadBack) {
  // One buffer serves every reply and refusal below, so each text must be compared or decoded
  // before the next encodeAnswer overwrites it.
  std::array<char, kDocumentMax> buf;
  Reply r;
  r.daemon_instance = kI;
  r.operation = kO;
  r.state = State::unknown;
  auto text = encodeAnswer(r, buf);
  ASSERT_TRUE(text);
  // The exact text pins the member order and shows that unset members are written as null, not
  // left out. remaining_ms has no null form here and appears as 0.
  EXPECT_EQ(*text, R"({"version":1,"daemon_instance_id":")" + kI + R"(","operation_id":")" + kO +
                       R"(","state":"unknown","reason":null,"source_backing_id":null,"source_incarnation_id":null,)"
                       R"("source_connection_id":null,"target":null,"placement":null,"remaining_ms":0})");
  r.state = State::applied;
  r.source_backing = "s1.g1";
  r.target = *Target::of(kI, "s3.g2");
  r.placement = Placement{kS, kV, true};
  // The largest unsigned 32-bit value, which would not survive a trip through a signed 32-bit
  // integer.
  r.remaining_ms = 4294967295u;
  const Answer answers[] = {r, Refusal::conflict(), Refusal::invalidShape(), Observation::absent};
  for (const Answer& a : answers) {
    auto t = encodeAnswer(a, buf);
    ASSERT_TRUE(t);
    auto back = decodeAnswer(*t);
    ASSERT_TRUE(back) << *t;
    EXPECT_EQ(*back, a) << *t;
  }
  EXPECT_EQ(*encodeAnswer(Refusal::staleInstance(), buf),
            R"({"error":"PresentationStaleInstance","reason":"stale_instance"})");
  // A pairing the owner never gives is not an answer.
  EXPECT_FALSE(decodeAnswer(R"({"error":"PresentationConflict","reason":"invalid_shape"})"));
  std::array<char, kCapabilityMax> cap;
  EXPECT_EQ(*encodeCapability(kI, cap), R"({"version":1,"daemon_instance_id":")" + kI + "\"}");
}

// The opt-in a `shell_watch` request carries: exactly the version and one
// app run id.
TEST(PresentationWire, WatchOptInHoldsExactlyVersionOneAndAnAppRun) {
  // The second case swaps the members to show that order is free. An unknown member is refused
  // even when its value is null, and an uppercase id is refused although its length is right.
  const struct {
    std::string object;
    bool valid;
  } cases[] = {
      {R"({"version":1,"app_run_id":")" + kS + "\"}", true},
      {R"({"app_run_id":")" + kS + R"(","version":1})", true},
      {R"({"version":2,"app_run_id":")" + kS + "\"}", false},
      {R"({"version":"1","app_run_id":")" + kS + "\"}", false},
      {R"({"version":1})", false},
      {R"({"version":1,"app_run_id":")" + std::string(31, 'c') + "\"}", false},
      {R"({"version":1,"app_run_id":")" + std::string(32, 'C') + "\"}", false},
      {R"({"version":1,"app_run_id":")" + kS + R"(","extra":null})", false},
  };
  for (const auto& c : cases) {
    // The invalid cases must parse too, so that their refusal comes from decodeWatchOptIn and not
    // from the JSON parser. The document stays in a local while its root is read.
    auto doc = presentation_json::parse(c.object, presentation_json::kPresentationLimits);
    ASSERT_TRUE(doc) << c.object;
    auto run = decodeWatchOptIn(doc->root());
    EXPECT_EQ(run.has_value(), c.valid) << c.object;
    if (c.valid) {
      EXPECT_EQ(*run, kS);
    } else {
      // Version 2 is InvalidShape here, whereas decodeRequest answers the same number with
      // UnsupportedVersion.
      EXPECT_EQ(run.error(), Error::InvalidShape) << c.object;
    }
  }
}

}  // namespace
}  // namespace kel::presentation_wire
