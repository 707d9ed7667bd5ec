// The marker lines and their inventory, the body presentations, the
// delivery record's one encoding and its strict decoder, classification and
// the provenance statement.
#include <gtest/gtest.h>

#include "relay/relay_provenance.h"

namespace kel::relay_provenance {
namespace relay_record_test {

// Repeats one byte through the nonce, so marker texts and the ids derived from them are the same
// on each run.
Nonce nonceOf(std::uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

// The string is built while the temporary Envelope still exists, so the returned text does not
// depend on it.
std::string begin(const Nonce& n) { return std::string(Envelope::forNonce(n).prefix()); }
std::string end(const Nonce& n) { return std::string(Envelope::forNonce(n).suffix()); }

TEST(RelayMarkers, EnvelopeLinesAndTokens) {
  const Nonce n = nonceOf(0xab);
  const auto e = Envelope::forNonce(n);
  EXPECT_EQ(e.prefix(), "[kel-relay v1 " + hex(n) + " begin]\n");
  EXPECT_EQ(e.suffix(), "\n[kel-relay v1 " + hex(n) + " end]");
  const std::string text = begin(n) + "body" + end(n);
  auto b = parseToken(text, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, Token::Kind::begin);
  // The begin line is 54 bytes: 14 up to the nonce, 32 digits, 7 for the closing word and bracket,
  // and a line feed. Adding 4 for the body and 1 for the line feed that opens the suffix lands on
  // the bracket of the end line.
  auto t = parseToken(text, 54 + 4 + 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, Token::Kind::end);
  // An end line needs a line feed before it; upper-case digits are no nonce.
  const std::string bare_end = "[kel-relay v1 " + hex(n) + " end]";
  EXPECT_FALSE(parseToken(bare_end, 0));
  EXPECT_FALSE(parseToken("x" + bare_end, 1));
  EXPECT_TRUE(parseToken("\n" + bare_end, 1));
  std::string upper = "[kel-relay v1 " + std::string(32, 'A') + " begin]\n";
  EXPECT_FALSE(parseToken(upper, 0));
  // The cut falls inside the 54-byte begin line, and a partial line is no token.
  EXPECT_FALSE(parseToken(text.substr(0, 50), 0));
}

TEST(RelayMarkers, PresentationsAndLineEndings) {
  // Both presentations turn CR LF into a line feed. exact_v1 keeps the tab, while claude_v1 writes
  // it as four spaces, so each tab adds three bytes to its length.
  const auto p = Presentations::ofBody("a\r\nb\tc");
  EXPECT_EQ(p.exact_v1, digestOf("a\nb\tc"));
  EXPECT_EQ(p.claude_v1, digestOf("a\nb    c"));
  EXPECT_EQ(Presentations::ofBody("\r\n\r\n\r\n").exact_v1.len, 3u);
  EXPECT_EQ(Presentations::ofBody("x\ry").exact_v1, digestOf("x\ny"));
  // CR LF is one line end and a lone CR is one too, but LF followed by CR counts as two. By the
  // same rule the text CR CR LF LF below gives three line feeds.
  EXPECT_EQ(normalizeLineEndings("a\r\nb\rc\n\r"), "a\nb\nc\n\n");
  for (const auto& [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"", ""}, {"plain", "plain"}, {"\r\r\n\n", "\n\n\n"}, {"\rx", "\nx"}, {"\n\r", "\n\n"}})
    EXPECT_EQ(normalizeLineEndings(in), out) << in;
}

TEST(RelayMarkers, InventoryCountsPrefixesAndNonces) {
  const Nonce a = nonceOf(1), b = nonceOf(2);
  const std::string text = "x " + begin(a) + "one" + end(a) + "\n" + begin(b) + end(b);
  auto inv = inventory(text);
  ASSERT_EQ(inv.kind, Inventory::Kind::nonces);
  ASSERT_EQ(inv.nonces.size(), 2u);
  EXPECT_EQ(inv.nonces[0].nonce, a);
  EXPECT_TRUE(inv.nonces[0].wellFormed());
  // The inner range leaves out both marker lines, including the line feed that opens the end line.
  // The outer range takes in all of it, so the leading x and the line feed between the two
  // envelopes belong to neither.
  const Span s = inv.nonces[0].span();
  EXPECT_EQ(text.substr(s.inner_start, s.inner_end - s.inner_start), "one");
  EXPECT_EQ(text.substr(s.outer_start, s.outer_end - s.outer_start), begin(a) + "one" + end(a));
  // The begin line's closing line feed and the end line's opening one are separate bytes. Both
  // must be there even with nothing between them.
  EXPECT_TRUE(inv.nonces[1].wellFormed());  // an empty inner text
  EXPECT_EQ(inventory("no markers").kind, Inventory::Kind::none);
  // A marker prefix without a readable nonce still counts as a marker: the kind is nonces with an
  // empty list, not none.
  EXPECT_EQ(inventory("[kel-relay v1 junk").kind, Inventory::Kind::nonces);
  EXPECT_TRUE(inventory("[kel-relay v1 junk").nonces.empty());

  std::string five;
  for (std::uint8_t i = 1; i <= 5; ++i) five += begin(nonceOf(i)) + "t" + end(nonceOf(i)) + "\n";
  EXPECT_EQ(inventory(five).kind, Inventory::Kind::overflow);
  // The limit on prefixes is apart from the one on nonces. These 64 prefixes carry no nonce and
  // are accepted; the 65th overflows.
  std::string many;
  for (int i = 0; i < 64; ++i) many += "[kel-relay v1 ";
  EXPECT_EQ(inventory(many).kind, Inventory::Kind::nonces);
  EXPECT_EQ(inventory(many + "[kel-relay v1 ").kind, Inventory::Kind::overflow);
}

// A record whose fields agree with each other: it is marked, so it has presentations and fenced
// framing, and both digests are of the same body. The decoder test edits the literal values in its
// encoding, so a change here must be carried over there.
Record sample() {
  Record r;
  r.delivery_id = deliveryId(nonceOf(7));
  r.target_backing = "s1.g1";
  r.sender.kind = Sender::Kind::shell;
  r.sender.host = "box";
  r.sender.backing = "s2.g3";
  // The angle brackets let the context test tell the two escapings apart: the statement escapes
  // them, the record keeps them.
  r.sender.labels = "a=<1>,b=2";
  r.accepted_at_utc_ms = 1700000000123;
  r.body = digestOf("hi\tthere");
  r.mark = MarkOutcome::markedFor(Foreground::claude);
  r.presentations = Presentations::ofBody("hi\tthere");
  r.submit = true;
  r.framing = Framing::fenced;
  return r;
}

TEST(RelayRecord, EveryStateMarkAndSubmitRoundTrips) {
  // No value means not consumed yet, and a default Consumed means matched. With the four burn
  // reasons that makes six states.
  std::vector<std::optional<Consumed>> states = {std::nullopt, Consumed{}};
  for (auto b : {BurnReason::content_changed, BurnReason::marker_malformed, BurnReason::markers_overlap,
                 BurnReason::generation_mismatch})
    states.push_back(Consumed::burned(b));
  std::vector<MarkOutcome> marks = {MarkOutcome::markedFor(Foreground::claude),
                                    MarkOutcome::markedFor(Foreground::codex)};
  // Goes through the reasons by number, 0 to 7, so the total checked at the end depends on this
  // bound.
  for (int i = 0; i < 8; ++i) marks.push_back(MarkOutcome::unmarkedFor(static_cast<UnmarkedReason>(i)));
  int checked = 0;
  for (const auto& state : states) {
    for (const auto& mark : marks) {
      for (bool submit : {false, true}) {
        Record r = sample();
        r.consumed = state;
        r.mark = mark;
        r.submit = submit;
        // An unmarked record must not carry presentations, and its framing follows submit:
        // unframed when submitted, fenced when not. Leaving the sample's values in place would
        // make the decoder refuse it.
        if (!mark.marked) {
          r.presentations.reset();
          r.framing = submit ? Framing::unframed : Framing::fenced;
        }
        const std::string text = r.encode();
        auto back = Record::decode(text);
        if (state && !mark.marked) {
          EXPECT_FALSE(back) << text;  // only marked records are consumed
          continue;
        }
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, r) << text;
        EXPECT_EQ(back->encode(), text);
        ++checked;
      }
    }
  }
  // Unconsumed records allow all 10 marks with both submit values, which is 20. The 5 consumed
  // states allow only the 2 marked ones, again with both submit values, which is another 20. The
  // total shows that the loop did not skip more than it should.
  EXPECT_EQ(checked, 10 * 2 + 5 * 2 * 2);
  Record empty = sample();
  empty.body = digestOf("");
  empty.mark = MarkOutcome::unmarkedFor(UnmarkedReason::empty_body);
  empty.presentations.reset();
  empty.framing = Framing::unframed;
  EXPECT_TRUE(Record::decode(empty.encode()));
  // The decoder weighs submit together with the other fields, so turning it off alone makes the
  // record just accepted invalid.
  empty.submit = false;
  EXPECT_FALSE(Record::decode(empty.encode()));
}

TEST(RelayRecord, TheDecoderRefusesWhatTheEncoderWouldNotWrite) {
  const std::string good = sample().encode();
  // Replaces the first occurrence only, so each case differs from a valid record in one place. The
  // search is checked because an edit that found nothing would hand back the valid text.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // Keys may be neither added nor left out, and numbers must be plain integers, so 8.0 is refused.
  // Expiry must be acceptance plus 600,000 ms: 1700000000123 gives 1700000600123, and one more is
  // refused. The body of 8 bytes has one tab, so its claude_v1 length is 8 + 3 = 11; 10 fits no
  // number of tabs.
  const std::string cases[] = {
      edit("\"attestation\":null}", "\"attestation\":null,\"x\":1}"),
      edit(",\"attestation\":null", ""),
      edit("\"expires_at_utc_ms\":1700000600123", "\"expires_at_utc_ms\":1700000600124"),
      edit("\"schema\":\"kel.relay.v1\"", "\"schema\":\"kel.relay.v2\""),
      edit(hex(sample().delivery_id), std::string(32, 'A')),
      edit("\"target_backing\":\"s1.g1\"", "\"target_backing\":\"s1.g\""),
      edit("\"target_backing\":\"s1.g1\"", "\"target_backing\":\"x1.g1\""),
      edit("\"target_backing\":\"s1.g1\"", "\"target_backing\":\"p:s1.g1\""),
      edit("\"framing\":\"fenced\"", "\"framing\":\"unframed\""),
      edit("\"body_len_bytes\":8", "\"body_len_bytes\":8.0"),
      edit("\"body_len_bytes\":8", "\"body_len_bytes\":\"8\""),
      edit("\"submit\":true", "\"submit\":1"),
      edit("\"approval\":{\"kind\":\"none\"}", "\"approval\":{\"kind\":\"operator\"}"),
      edit("\"attestation\":null", "\"attestation\":{}"),
      edit("\"foreground\":\"claude\"", "\"foreground\":\"Claude\""),
      edit("{\"exact_v1\":{\"len\":8", "{\"exact_v1\":{\"len\":9"),     // longer than the body
      edit("\"claude_v1\":{\"len\":11", "\"claude_v1\":{\"len\":10"),   // not a multiple of three more
      edit("\"mark\":{\"state\":\"marked\",\"foreground\":\"claude\"}",
           "\"mark\":{\"state\":\"unmarked\",\"reason\":\"human_answer\"}"),  // presentations of an unmarked one
      edit("\"consumed_outcome\":null", "\"consumed_outcome\":{\"kind\":\"matched\"}"),
      edit("\"sender\":{\"kind\":\"shell\"", "\"sender\":{\"kind\":\"ghost\""),
  };
  for (const auto& c : cases) EXPECT_EQ(Record::decode(c).error(), Error::InvalidRecord) << c;
  // The unedited text decodes, so each refusal above comes from its edit.
  EXPECT_TRUE(Record::decode(good));
}

// Only a matched verdict carries a record. It is the sample whatever n is, so its id does not
// belong to this nonce; that is enough for rendering, but classification needs records made for
// their nonce.
NonceResult resultOf(Verdict::Kind k, std::uint8_t n, UnknownReason why = UnknownReason::content_changed) {
  NonceResult r;
  r.verdict.kind = k;
  r.verdict.reason = why;
  r.nonce = nonceOf(n);
  if (k == Verdict::Kind::matched) r.verdict.record = sample();
  return r;
}

TEST(RelayContext, ParagraphsTimesAndCuts) {
  EXPECT_EQ(renderContext({}), "");
  // The two unknowns share a reason and give one paragraph. It follows the unverified one,
  // although an unknown comes first in the input.
  std::vector<NonceResult> three = {resultOf(Verdict::Kind::unknown, 1), resultOf(Verdict::Kind::unverified, 2),
                                    resultOf(Verdict::Kind::unknown, 3)};
  std::string unverified, unknown;
  writeUnverified(unverified, nonceOf(2));
  writeUnknown(unknown, UnknownReason::content_changed);
  EXPECT_EQ(renderContext(three), unverified + "\n\n" + unknown);
  std::string bound;
  writeUnknown(bound, UnknownReason::binding_unresolved);
  EXPECT_NE(bound.find(" Kel could not tie this prompt to the shell the relay was sent to."), std::string::npos);
  EXPECT_EQ(unknown.find("could not tie"), std::string::npos);

  // Milliseconds are cut off, not rounded: 1999 gives second 1. The second time is the leap day of
  // 2000, a century year that does have one.
  for (auto [ms, text] : {std::pair<std::int64_t, std::string>{1999, "1970-01-01T00:00:01Z"},
                          {951782400000, "2000-02-29T00:00:00Z"},
                          {1700000000123, "2023-11-14T22:13:20Z"}}) {
    std::string out;
    writeUtc(out, ms);
    EXPECT_EQ(out, text);
  }
  // Context escaping in the statement; a record keeps "<".
  auto matched = renderContext(std::vector<NonceResult>{resultOf(Verdict::Kind::matched, 9)});
  EXPECT_NE(matched.find("\"a\":\"\\u003c1\\u003e\""), std::string::npos) << matched;
  EXPECT_NE(sample().encode().find("a=<1>"), std::string::npos);

  // 32 long labels on each of four matched shells: cut to one limit.
  std::string labels;
  // Each label is a 64-byte key, an equals sign and 256 bytes of value, 321 in all. With 31 commas
  // one shell has 32 * 321 + 31 = 10,303 bytes of labels. Starting at 10 keeps the numbers at two
  // digits and the keys in order.
  for (int i = 0; i < 32; ++i) {
    if (i) labels += ',';
    labels += "k" + std::to_string(10 + i) + std::string(61, 'a') + "=" + std::string(256, 'v');
  }
  std::vector<NonceResult> big;
  for (std::uint8_t i = 0; i < 4; ++i) {
    auto r = resultOf(Verdict::Kind::matched, i);
    r.verdict.record->sender.labels = labels;
    // The labels must be valid at full size, so that the cut is made by rendering and not forced
    // by a bad sender.
    ASSERT_TRUE(r.verdict.record->sender.validate());
    big.push_back(r);
  }
  const std::string cut = renderContext(big);
  EXPECT_LE(cut.size(), kContextMax);
  EXPECT_NE(cut.find("\"labels_truncated\":"), std::string::npos);
  std::string hook;
  writeHookOutput(hook, "a\"b");
  EXPECT_EQ(hook, "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":\"a\\\"b\"}}\n");
}

TEST(RelayClassify, EachVerdictAndItsEffect) {
  const Nonce a = nonceOf(1), b = nonceOf(2);
  // One second after the sample was accepted, well inside its 600,000 ms.
  const std::int64_t now = 1700000000123 + 1000;
  // The id, digest and presentations are made anew for this nonce and body, since classification
  // compares them with the text. The target s1.g1, the claude mark and the acceptance time stay
  // those of the sample.
  auto recordFor = [&](const Nonce& n, std::string_view body) {
    Record r = sample();
    r.delivery_id = deliveryId(n);
    r.body = digestOf(body);
    r.presentations = Presentations::ofBody(body);
    return std::optional<Record>(r);
  };
  // The records run parallel to the nonces of the inventory, and no value stands for a nonce
  // without a record. The effect is the consumption to store, or none when the record is to stay
  // as it is.
  struct Case {
    std::string text;
    std::vector<std::optional<Record>> records;
    Binding binding;
    std::int64_t now;
    Verdict::Kind kind;
    UnknownReason reason;
    std::optional<Consumed> effect;
  };
  const std::string one = begin(a) + "body" + end(a);
  // An unresolved binding has no effect, so the delivery can still be matched later, while a
  // binding to another shell burns it. At now + 600000 the record is 601,000 ms old and counts as
  // unverified, the same as having none.
  const Case cases[] = {
      {one, {recordFor(a, "body")}, {"s1.g1"}, now, Verdict::Kind::matched, {}, Consumed{}},
      {one, {std::nullopt}, {"s1.g1"}, now, Verdict::Kind::unverified, {}, std::nullopt},
      {one, {recordFor(a, "body")}, {"s1.g1"}, now + 600000, Verdict::Kind::unverified, {}, std::nullopt},
      {one, {recordFor(a, "body")}, {}, now, Verdict::Kind::unknown, UnknownReason::binding_unresolved, std::nullopt},
      {one, {recordFor(a, "body")}, {"s2.g1"}, now, Verdict::Kind::unknown, UnknownReason::generation_mismatch,
       Consumed::burned(BurnReason::generation_mismatch)},
      {begin(a) + one, {recordFor(a, "body")}, {"s1.g1"}, now, Verdict::Kind::unknown,
       UnknownReason::marker_malformed, Consumed::burned(BurnReason::marker_malformed)},
      {begin(a) + "bodx" + end(a), {recordFor(a, "body")}, {"s1.g1"}, now, Verdict::Kind::unknown,
       UnknownReason::content_changed, Consumed::burned(BurnReason::content_changed)},
      {begin(a) + begin(b) + "x" + end(b) + end(a), {recordFor(a, "x"), recordFor(b, "x")}, {"s1.g1"}, now,
       Verdict::Kind::unknown, UnknownReason::markers_overlap, Consumed::burned(BurnReason::markers_overlap)},
  };
  for (const auto& c : cases) {
    // The spans are offsets into this text, so classify must get the same text the inventory was
    // taken from.
    auto inv = inventory(c.text);
    ASSERT_EQ(inv.kind, Inventory::Kind::nonces);
    auto res = classify(c.text, inv.slice(), c.records, c.binding, c.now);
    ASSERT_EQ(res.size(), inv.nonces.size());
    // Only the first nonce's result is compared; in the overlap row that is a, the outer envelope.
    EXPECT_EQ(res[0].verdict.kind, c.kind) << c.text;
    if (c.kind == Verdict::Kind::unknown) {
      EXPECT_EQ(res[0].verdict.reason, c.reason) << c.text;
    }
    EXPECT_EQ(res[0].effect, c.effect) << c.text;
  }
}

}  // namespace
}  // namespace kel::relay_provenance
