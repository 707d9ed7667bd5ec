// Send-paste through a real host: the relay form with its sender metadata
// and canonical replies, next to the plain form, from an accept edge and
// from an attached client.
#include "host_loop_fixture.h"
#include "relay/relay_wire.h"

namespace kel::host_loop::test_fixture {
namespace host_loop_send_test {

std::string relayDelivery(std::string_view body, bool submit, relay_provenance::MarkPolicy mark) {
  relay_provenance::Sender s;
  s.kind = relay_provenance::Sender::Kind::outside;
  s.host = "box";
  auto meta = relay_wire::encodeMetadata(mark, s);
  EXPECT_TRUE(meta);
  auto p = relay_wire::encodeRequest(body, submit, std::nullopt, meta.value_or(""));
  EXPECT_TRUE(p);
  return p.value_or("");
}

std::string answerOn(Conn& c, std::string_view payload) {
  c.frames.clear();
  c.send(ipc::Tag::SendPaste, payload);
  EXPECT_TRUE(c.readFrame(ipc::Tag::SendResult));
  return c.frame(ipc::Tag::SendResult).value_or("<none>");
}

TEST_F(HostLoopTest, RelayFormSendPasteIsQueuedWithADeliveryId) {
  start("s1.g1", {"/bin/sh"});
  auto a = attach();
  ASSERT_TRUE(a->readOutput("P> "));

  // From an accept edge: the probe, malformed relay forms and plain forms.
  struct Case {
    std::string payload;
    std::string answer;
  } cases[] = {
      {"\x08", std::string(relay_wire::Reply::capable().encode())},
      {"\x09", "unknown_flags"},
      {"\x0c", "unknown_flags"},
      {"\x0d", "unknown_flags"},
      {std::string("\x09\x00\x00", 3), "unknown_flags"},
      {"", "queued"},
      {std::string(1, '\x10'), "unknown_flags"},
      {std::string("\x05", 1) + "short", "unknown_flags"},
  };
  for (const auto& k : cases) {
    Conn q(path());
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(answerOn(q, k.payload), k.answer) << "flags " << (k.payload.empty() ? -1 : k.payload[0]);
  }

  Conn q(path());
  ASSERT_TRUE(q.ok());
  auto reply = relay_wire::Reply::decode(answerOn(q, relayDelivery("echo relayed-$((6*7))", true,
                                                                   relay_provenance::MarkPolicy::auto_)));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, relay_wire::Reply::Kind::queued);
  relay_wire::OwnRequest own{"echo relayed-$((6*7))", relay_provenance::MarkPolicy::auto_, false};
  EXPECT_TRUE(own.admits(reply->mark));
  EXPECT_TRUE(a->readOutput("relayed-42"));

  // The sender's own exchange: probe, then deliver on one connection.
  {
    Conn w(path());
    ASSERT_TRUE(w.ok());
    const auto deadline = ipc::Deadline::after(10'000'000'000ull);
    auto capable = relay_wire::probeWithin(w.fd(), deadline);
    ASSERT_TRUE(capable);
    EXPECT_TRUE(*capable);
    relay_provenance::Sender s;
    auto meta = relay_wire::encodeMetadata(relay_provenance::MarkPolicy::never, s);
    ASSERT_TRUE(meta);
    auto delivered = relay_wire::deliverWithin(w.fd(), deadline, "echo sent-$((3*3))", true, std::nullopt, *meta);
    ASSERT_TRUE(delivered) << errorName(delivered.error());
    EXPECT_EQ(delivered->kind, relay_wire::Reply::Kind::queued);
    EXPECT_EQ(delivered->mark, (relay_wire::ReplyMark{false, relay_provenance::UnmarkedReason::human_answer}));
    EXPECT_TRUE(a->readOutput("sent-9"));
  }

  // From the attached client itself, answered on its own connection; a
  // second delivery has a different id, and a plain text still says "queued".
  auto second = relay_wire::Reply::decode(answerOn(*a, relayDelivery("/x", false, relay_provenance::MarkPolicy::auto_)));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->kind, relay_wire::Reply::Kind::queued);
  EXPECT_NE(second->delivery_id, reply->delivery_id);
  EXPECT_EQ(second->mark, (relay_wire::ReplyMark{false, relay_provenance::UnmarkedReason::command_prefix}));
  EXPECT_EQ(answerOn(*a, std::string("\x01", 1) + "; echo plain-$((2+3))"), "queued");
  EXPECT_TRUE(a->readOutput("plain-5"));
}

}  // namespace
}  // namespace kel::host_loop::test_fixture
