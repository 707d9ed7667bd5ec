// The relay form of send-paste on the wire: what the host decodes from a
// payload, the canonical replies and what a sender accepts back.
#include "relay/relay_wire.h"

#include <gtest/gtest.h>

namespace kel::relay_wire {
namespace relay_wire_test {

using relay_provenance::MarkPolicy;
using relay_provenance::Sender;
using relay_provenance::UnmarkedReason;
using Kind = ParentRequest::Kind;

std::string meta(std::string_view json) {
  std::string out;
  out.push_back(static_cast<char>(json.size() & 0xFF));
  out.push_back(static_cast<char>(json.size() >> 8));
  out.append(json);
  return out;
}

constexpr std::string_view kMeta = R"({"mark":"auto","sender":{"kind":"outside","host":"box-1"}})";

TEST(RelayWire, DecodesRequestsFirstMatchWins) {
  const std::string hash(32, 'h');
  struct Case {
    std::string payload;
    Kind kind;
  };
  const Case cases[] = {
      {"", Kind::legacy},
      {"\x01hi", Kind::legacy},
      {"\x08", Kind::probe},
      {"\x09", Kind::invalid},
      {"\x0c", Kind::invalid},
      {"\x0d", Kind::invalid},
      {"\x0a" + meta(kMeta) + "x", Kind::invalid},  // keys with the relay form
      {"\x18" + meta(kMeta) + "x", Kind::invalid},  // reserved bit 4
      {"\x08" + meta(""), Kind::invalid},           // metadata length 0
      {std::string("\x08\x01\x60", 3) + std::string(24577, ' '), Kind::invalid},  // 24,577
      {"\x08" + meta(kMeta).substr(0, 10), Kind::invalid},                         // short metadata
      {"\x08" + meta(kMeta), Kind::invalid},                                       // no body, no submit
      {"\x09" + meta(kMeta), Kind::delivery},                                      // just Enter
      {"\x08" + meta(kMeta) + "echo hi", Kind::delivery},
      {"\x0c" + hash.substr(0, 20), Kind::invalid},  // short hash
      {"\x0d" + hash + meta(kMeta), Kind::delivery},
      {"\x08" + meta(R"({"mark":"Auto","sender":{"kind":"outside","host":"b"}})") + "x", Kind::invalid},
      {"\x08" + meta(R"({"mark":"auto","sender":{"kind":"outside","host":"b"},"x":1})") + "x", Kind::invalid},
      {"\x08" + meta(R"({"mark":"auto","sender":{"kind":"outside","host":"a b"}})") + "x", Kind::invalid},
      {"\x08" + meta(R"({"mark":"auto"})") + "x", Kind::invalid},
      {"\x08" + meta("{not json") + "x", Kind::invalid},
  };
  for (const auto& c : cases) {
    auto r = decodeRequest(c.payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind) << "payload of " << c.payload.size() << " bytes, flags "
                               << (c.payload.empty() ? -1 : static_cast<unsigned char>(c.payload[0]));
  }

  const std::string payload = "\x0d" + hash + meta(kMeta) + "ls";
  auto d = decodeRequest(payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request.body, "ls");
  EXPECT_TRUE(d->request.submit);
  EXPECT_FALSE(d->request.keys);
  EXPECT_EQ(d->request.screen.kind, ipc::ScreenExpectation::Kind::assert_hash);
  EXPECT_EQ(d->request.screen.hash[0], 'h');
  EXPECT_EQ(d->metadata.mark, MarkPolicy::auto_);
  EXPECT_EQ(d->metadata.sender.kind, Sender::Kind::outside);
  EXPECT_EQ(d->metadata.sender.host, "box-1");
}

TEST(RelayWire, SenderRoundTripsThroughTheRequest) {
  Sender s;
  s.kind = Sender::Kind::shell;
  s.host = "mac.local";
  s.backing = "s12.g3";
  s.labels = "a=1,b=x=y";
  auto m = encodeMetadata(MarkPolicy::never, s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"mark":"never","sender":{"kind":"shell","host":"mac.local","backing":"s12.g3","labels":"a=1,b=x=y"}})");
  auto p = encodeRequest("/help", false, std::nullopt, *m);
  ASSERT_TRUE(p);
  auto d = decodeRequest(*p);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->kind, Kind::delivery);
  EXPECT_EQ(d->metadata.sender, s);
  EXPECT_EQ(d->metadata.mark, MarkPolicy::never);
  EXPECT_EQ(d->request.body, "/help");

  EXPECT_FALSE(encodeRequest("x", false, std::nullopt, ""));
  EXPECT_FALSE(encodeRequest("x", false, std::nullopt, std::string(kMetadataMax + 1, ' ')));
}

TEST(RelayWire, RepliesAreCanonicalBothWays) {
  EXPECT_EQ(Reply::capable().encode(), R"({"schema":"kel.relay.send-result.v1","result":"capable"})");
  EXPECT_EQ(Reply::capable().encode().size(), 56u);
  relay_provenance::DeliveryId id{};
  id[0] = 0xab;
  id[15] = 0x01;
  const std::string hexid = "ab000000000000000000000000000001";
  auto marked = Reply::queued(id, ReplyMark{true, {}});
  auto unmarked = Reply::queued(id, ReplyMark{false, UnmarkedReason::command_prefix});
  EXPECT_EQ(marked.encode(),
            R"({"schema":"kel.relay.send-result.v1","result":"queued","delivery_id":")" + hexid +
                R"(","mark":"marked"})");
  EXPECT_EQ(unmarked.encode(),
            R"({"schema":"kel.relay.send-result.v1","result":"queued","delivery_id":")" + hexid +
                R"(","mark":"unmarked","unmarked_reason":"command_prefix"})");
  for (const Reply& r : {Reply::capable(), marked, unmarked, Reply::refused(Refusal::provenance_unavailable),
                         Reply::refused(Refusal::unknown_flags)}) {
    auto back = Reply::decode(r.encode());
    ASSERT_TRUE(back) << r.encode();
    EXPECT_EQ(*back, r);
  }
  std::string spaced = unmarked.encode();
  spaced.insert(spaced.find(',') + 1, " ");
  std::string legacy_reason = unmarked.encode();
  legacy_reason.replace(legacy_reason.find("command_prefix"), 14, "legacy_request");
  std::string upper = marked.encode();
  upper.replace(upper.find("ab00"), 2, "AB");
  for (const std::string& bad : {spaced, legacy_reason, upper, std::string("queued "), std::string("{}"),
                                 std::string(R"({"schema":"kel.relay.send-result.v1","result":"capable" })"),
                                 std::string(300, ' ')})
    EXPECT_FALSE(Reply::decode(bad)) << bad;
}

TEST(RelayWire, SenderAcceptsOnlyTheMarkItsRequestAllows) {
  using R = UnmarkedReason;
  struct Case {
    OwnRequest own;
    ReplyMark reply;
    bool admitted;
  };
  const Case cases[] = {
      {{"/help", MarkPolicy::auto_, false}, {false, R::command_prefix}, true},
      {{"/help", MarkPolicy::auto_, false}, {true, {}}, false},
      {{"/help", MarkPolicy::auto_, false}, {false, R::foreground_unsampled}, false},
      {{"hi", MarkPolicy::never, false}, {false, R::human_answer}, true},
      {{"hi", MarkPolicy::auto_, true}, {false, R::human_answer}, true},
      {{"", MarkPolicy::auto_, false}, {false, R::empty_body}, true},
      {{"hi", MarkPolicy::auto_, false}, {true, {}}, true},
      {{"hi", MarkPolicy::auto_, false}, {false, R::foreground_unsampled}, true},
      {{"hi", MarkPolicy::auto_, false}, {false, R::marker_overflow}, true},
      {{"hi", MarkPolicy::auto_, false}, {false, R::human_answer}, false},
      {{"hi", MarkPolicy::auto_, false}, {false, R::legacy_request}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.own.admits(c.reply), c.admitted) << c.own.body;
}

}  // namespace
}  // namespace kel::relay_wire
