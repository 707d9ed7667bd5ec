// The sender value's grammar, its compact JSON form and the mark decision.
#include "relay/relay_provenance.h"

#include <gtest/gtest.h>

namespace kel::relay_provenance {
namespace relay_provenance_test {

// A success comes back as Error::Unexpected, so a parse that should have failed shows up as a
// failed comparison, and error() is read only when there is one.
template <class T>
Error errorOf(const Result<T>& r) {
  return r ? Error::Unexpected : r.error();
}

TEST(RelayProvenance, LabelsBackingsAndHosts) {
  auto two = decodeLabels("a=1,b=2");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].second, "2");
  // Only the first equals sign splits a label, so k=a=b has the value a=b. An empty value is
  // accepted, an empty key is not.
  auto eq = decodeLabels("k=a=b,l=");
  ASSERT_TRUE(eq);
  EXPECT_EQ((*eq)[0].second, "a=b");
  EXPECT_EQ((*eq)[1].second, "");
  EXPECT_TRUE(decodeLabels("") && decodeLabels("")->empty());
  EXPECT_TRUE(decodeLabels("a=1,ab=2"));  // a prefix sorts first
  for (std::string_view bad : {"b=2,a=1", "a=1,a=2", "a=1,", "a", ",a=1", "a=x y", "=1"})
    EXPECT_EQ(errorOf(decodeLabels(bad)), Error::MalformedWire) << bad;
  // These are 33 labels, k10 to k42. Two-digit numbers keep the keys in ascending order, so the
  // count is refused and not the order.
  std::string many;
  for (int i = 10; i < 43; ++i) many += (i > 10 ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(errorOf(decodeLabels(many)), Error::TooManyLabels);

  for (std::string_view good : {"s1.g1", "s12.g345"}) EXPECT_TRUE(validBacking(good)) << good;
  for (std::string_view bad : {"s.g1", "s1.g", "s1g1", "x1.g1", "s1.g1.g2", "s1.gx"})
    EXPECT_FALSE(validBacking(bad)) << bad;
  // The shape is right, but 4 + 61 = 65 characters is too long.
  EXPECT_FALSE(validBacking("s1.g" + std::string(61, '1')));
  EXPECT_TRUE(validHost(std::string(255, 'h')));
  EXPECT_FALSE(validHost(std::string(256, 'h')));
  EXPECT_FALSE(validHost("a b"));
}

TEST(RelayProvenance, SenderEnvelopesRoundTripAndRefuseOtherShapes) {
  // Each kind fills only the fields it carries, so comparing the whole Sender also shows that
  // parsing leaves the others empty.
  Sender shell{Sender::Kind::shell, "h", "s1.g2", "a=1", {}};
  Sender outside{Sender::Kind::outside, "h.example", "", "", {}};
  Sender unknown{Sender::Kind::unknown, "", "", "", UnknownSenderReason::host_unavailable};
  for (const Sender& s : {shell, outside, unknown}) {
    std::string text;
    writeSenderEnvelope(text, s);
    auto back = parseSenderEnvelope(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, s);
  }
  // Labels out of order give InvalidSender here, not the MalformedWire that decodeLabels reports
  // by itself.
  for (std::string_view bad : {
           R"({"kind":"shell","host":"h","backing":"s1.g2"})",
           R"({"kind":"shell","host":"h","backing":"s1.g2","labels":"b=1,a=1"})",
           R"({"kind":"outside","host":"h","extra":1})",
           R"({"kind":"unknown","reason":"because"})",
           R"({"kind":"robot"})",
           R"(["kind"])",
           "",
       })
    EXPECT_EQ(errorOf(parseSenderEnvelope(bad)), Error::InvalidSender) << bad;
  EXPECT_EQ(errorOf(parseSenderEnvelope(std::string(kEnvelopeMax + 1, ' '))),
            Error::InvalidSender);
}

TEST(RelayProvenance, JsonStringEscapes) {
  std::string s;
  // The length 8 counts the bytes after escapes. The lone 0xc3 is not complete UTF-8 and passes
  // through unchanged, while 0x7f is escaped like a control character.
  writeJsonString(s, std::string_view("a\t\"\\<\x1f\x7f\xc3", 8));
  EXPECT_EQ(s, "\"a\\t\\\"\\\\<\\u001f\\u007f\xc3\"");
  s.clear();
  writeJsonString(s, "<&>", Escaping::context);
  EXPECT_EQ(s, "\"\\u003c\\u0026\\u003e\"");
}

TEST(RelayProvenance, MarkDecisionFirstMatchWins) {
  using R = UnmarkedReason;
  struct Case {
    MarkGate gate;
    bool marked;
    R reason;
  };
  // Fills the gate's third field with false; the legacy row sets it to true and would otherwise be
  // marked, as the later hi and claude row is.
  auto v1 = [](std::string_view body, std::optional<std::string_view> fg, MarkPolicy p = MarkPolicy::auto_,
               bool screen = false) { return MarkGate{body, fg, false, p, screen}; };
  const Case cases[] = {
      {MarkGate{"hi", "claude", true, MarkPolicy::auto_, false}, false, R::legacy_request},
      {v1("hi", "claude", MarkPolicy::never), false, R::human_answer},
      {v1("hi", "claude", MarkPolicy::auto_, true), false, R::human_answer},
      {v1("", "claude"), false, R::empty_body},
      {v1("/help", "claude"), false, R::command_prefix},
      {v1("hi", std::nullopt), false, R::foreground_unsampled},
      {v1("hi", "claude"), true, {}},
      {v1("hi", "codex"), true, {}},
      {v1("hi", "Claude"), false, R::foreground_other},
      {v1("hi", "claude-code"), false, R::foreground_other},
  };
  for (const auto& c : cases) {
    auto o = c.gate.decide();
    EXPECT_EQ(o.marked, c.marked) << c.gate.body;
    // A reason has meaning only for an unmarked outcome, so the empty one in the marked rows is
    // not compared.
    if (!c.marked) {
      EXPECT_EQ(o.reason, c.reason) << c.gate.body << " " << unmarkedReasonName(o.reason);
    }
  }
}

TEST(RelayProvenance, DeliveryIdsAndHex) {
  Nonce a = drawNonce(), b = drawNonce();
  EXPECT_NE(a, b);
  EXPECT_EQ(deliveryId(a), deliveryId(a));
  // The id is derived from the nonce and repeatable, yet differs from it, so a record that stores
  // the id does not spell out the nonce.
  EXPECT_NE(deliveryId(a), a);
  auto text = hex(deliveryId(a));
  EXPECT_EQ(text.size(), 32u);
  EXPECT_EQ(parseLowerHex(text), deliveryId(a));
  EXPECT_FALSE(parseLowerHex("AB000000000000000000000000000000"));
  // Dropping one digit leaves 31, which cannot spell 16 bytes.
  EXPECT_FALSE(parseLowerHex(text.substr(1)));
}

}  // namespace
}  // namespace kel::relay_provenance
