/*
 * Checks that push intents are read from JSON, refused with the expected error, and written back
 * to the same bytes. The helpers build JSON text from one valid document, so a test changes one
 * member and passes the result to parse(). A parsed document gives an intent plus its collapse
 * key, and the kind of target list held decides the version. The later tests call the text helpers
 * with caller-owned buffers, then run build() and compare its output with literal JSON.
 */
#include "push/push_intent.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::push_intent {
namespace push_intent_test {

// A valid document with one member's raw JSON replaced (or the member
// removed when the replacement is empty).
std::string doc(std::string_view member = {}, std::string_view json = {}) {
  // Kept in a vector so the members come out in this order, with "v" first, which v2() relies on.
  std::vector<std::pair<std::string, std::string>> m = {
      {"v", "1"},
      {"intent_id", "\"i1\""},
      {"tier", "\"interrupt\""},
      {"event", "\"blocked\""},
      {"origin", R"({"host":"h","backing":"s1.g1","handle":"s1"})"},
      {"reason", "\"needs you\""},
      {"occurred_at_ms", "1700000000000"},
      {"collapse_key", "\"h/s1.g1\""},
      {"targets", R"([{"platform":"apns","token":"abc"}])"},
  };
  std::string out = "{";
  for (auto& [k, v] : m) {
    std::string value = k == member ? std::string(json) : v;
    if (k == member && json.empty()) continue;
    // A size of 1 means only the opening brace has been written. Testing the size and not an index
    // keeps the commas right even when the first member is left out.
    if (out.size() > 1) out += ',';
    out += "\"" + k + "\":" + value;
  }
  return out + "}";
}

// Repeats one raw JSON element n times, so tests can sit on either side of the target limit; n = 0
// gives "[]".
std::string targets(int n, std::string_view element) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out + "]";
}

std::string v2(std::string_view targets_json) {
  std::string body = doc("targets", targets_json);
  // Swaps the five characters "v":1 for the version 2 form. The first match is the real version
  // member, because it stands ahead of the targets text.
  body.replace(body.find("\"v\":1"), 5, "\"v\":2");
  return body;
}

TEST(PushIntent, ParsesTheDaemonsDocument) {
  auto p = parse(doc());
  ASSERT_TRUE(p) << errorName(p.error());
  const Intent& i = p->intent;
  EXPECT_EQ(i.intent_id, "i1");
  EXPECT_EQ(i.event, Event::blocked);
  EXPECT_EQ(i.origin.host, "h");
  EXPECT_EQ(i.origin.backing, "s1.g1");
  EXPECT_EQ(i.origin.handle, "s1");
  EXPECT_EQ(i.reason, "needs you");
  EXPECT_EQ(i.occurred_at_ms, 1700000000000);
  // The version is asserted first because std::get throws if the target list holds the other
  // alternative.
  ASSERT_EQ(i.version(), Version::token);
  const auto& t = std::get<0>(i.targets);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].token.push_token, "abc");
  EXPECT_EQ(t[0].platform, push_devices::Platform::apns);
  EXPECT_EQ(p->collapse_key, "h/s1.g1");
}

TEST(PushIntent, RefusalsInTheirOrder) {
  struct Case {
    std::string body;
    Error error;
  };
  std::string tier33 = "\"" + std::string(33, 'x') + "\"";
  std::string key64 = "\"" + std::string(64, 'k') + "\"";
  std::string key65 = "\"" + std::string(65, 'k') + "\"";
  // Several rows also fix which check wins. 33 targets that are plain numbers give TooManyTargets,
  // so the count is tested before the elements. A 33-character tier gives FieldTooLong and not
  // UnknownTier. A repeated member gives InvalidJson even though required members are absent too.
  const Case cases[] = {
      {"{", Error::InvalidJson},
      {"[1]", Error::InvalidSchema},
      {doc("v", "1.0"), Error::InvalidSchema},
      {doc("v", "\"1\""), Error::InvalidSchema},
      {doc("v", "3"), Error::UnsupportedVersion},
      {doc("tier", "\"Interrupt\""), Error::UnknownTier},
      {doc("tier", tier33), Error::FieldTooLong},
      {doc("event", "\"Blocked\""), Error::UnknownEvent},
      {doc("origin", "\"h\""), Error::InvalidSchema},
      {doc("collapse_key", key65), Error::CollapseKeyTooLong},
      {doc("occurred_at_ms", "1.5"), Error::InvalidSchema},
      {doc("targets", "{}"), Error::InvalidSchema},
      {doc("targets", targets(33, "7")), Error::TooManyTargets},
      {doc("targets", R"([{"platform":"APNS","token":"a"}])"), Error::UnknownPlatform},
      {doc("targets", R"([{"platform":"apns"}])"), Error::InvalidSchema},
      {doc("origin", R"({"host":"h","backing":null})"), Error::InvalidSchema},
      {doc("intent_id", "\"" + std::string(129, 'i') + "\""), Error::FieldTooLong},
      {R"({"v":1,"event":"done","event":"done"})", Error::InvalidJson},
      {doc("v", "2"), Error::InvalidSchema},  // token objects under version 2
      {v2(R"([{"cap":"klc1.x","more":1}])"), Error::InvalidSchema},
      {v2(R"([{"cap":7}])"), Error::InvalidSchema},
  };
  for (const auto& c : cases) {
    auto p = parse(c.body);
    // Stops the test on an accepted body, since there would be no error to read on the next line.
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error(), c.error) << c.body << " gave " << errorName(p.error());
  }
  // The accepted side of the limits: a 64-byte collapse key and 32 targets pass where 65 and 33
  // fail. Extra members inside the origin or a target are ignored.
  EXPECT_TRUE(parse(doc("collapse_key", key64)));
  EXPECT_TRUE(parse(doc("event", "\"program_status\"")));
  EXPECT_TRUE(parse(doc("origin", R"({"host":"h","extra":[1]})")));
  EXPECT_TRUE(parse(doc("targets", targets(32, R"({"platform":"fcm","token":"t","x":1})"))));
  EXPECT_TRUE(parse(doc("targets", "[]")));
  EXPECT_TRUE(parse(doc("unknown_top", "1")));
}

TEST(PushIntent, CapabilityTargetsAndReasons) {
  auto p = parse(v2(R"([{"cap":"klc1.a"},{"cap":"klc1.b"}])"));
  ASSERT_TRUE(p) << errorName(p.error());
  ASSERT_EQ(p->intent.version(), Version::capability);
  EXPECT_EQ(std::get<1>(p->intent.targets)[1].text, "klc1.b");

  // The controls are JSON escapes, so the document itself is valid. They are stripped from the
  // reason, and an empty result is still accepted.
  auto controls = parse(doc("reason", R"("\u0001\u0007\u001b")"));
  ASSERT_TRUE(controls);
  EXPECT_EQ(controls->intent.reason, "");
  std::string long_reason;
  for (int i = 0; i < 250; ++i) long_reason += "\xC3\xA9";  // 500 bytes of é
  auto cut = parse(doc("reason", "\"" + long_reason + "\""));
  ASSERT_TRUE(cut);
  // An overlong reason is shortened to at most 160 bytes, whereas an overlong intent_id or tier
  // refuses the whole document.
  EXPECT_LE(cut->intent.reason.size(), 160u);
  EXPECT_EQ(cut->intent.reason.size() % 2, 0u);  // never a split character
}

TEST(PushIntent, CollapseKeyAndTerminalReason) {
  char buf[128];
  EXPECT_EQ(collapseKey({"h", "b", std::nullopt}, buf), "h/b");
  std::string host70(70, 'h');
  // Without a backing the key is the host alone, with no slash, cut at 64 bytes. The next case
  // uses a host longer than the buffer itself.
  EXPECT_EQ(collapseKey({host70, std::nullopt, std::nullopt}, buf), std::string(64, 'h'));
  EXPECT_EQ(collapseKey({std::string(200, 'x'), "b", std::nullopt}, buf), std::string(64, 'x'));

  char out[160];
  // The bytes E2 80 94 are a UTF-8 em dash, set between the two parts with a space on each side.
  EXPECT_EQ(composeTerminalReason("build", "done", out), "build \xE2\x80\x94 done");
  EXPECT_EQ(composeTerminalReason("", "done", out), "done");
  // This title holds nothing but terminal escape sequences. It counts as empty once they are
  // removed, so the dash is dropped as well.
  EXPECT_EQ(composeTerminalReason("\x1b[31m\x1b]0;t\x07", "done", out), "done");
  EXPECT_EQ(composeTerminalReason("build", "\x01\x02", out), "build");
  std::string big(300, 'b');
  // 100 bytes of title, 5 of separator and 300 of text make 405, which is cut to fill the 160-byte
  // buffer exactly.
  EXPECT_EQ(composeTerminalReason(std::string(100, 't'), big, out).size(), 160u);
}

TEST(PushIntent, CanonicalUuid) {
  // Upper and lower case hex digits may be mixed. The refusals below are one digit short, one
  // digit long, and a hex letter in place of the first hyphen.
  EXPECT_TRUE(isCanonicalUuid("123E4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(isCanonicalUuid("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(isCanonicalUuid("123e4567-e89b-12d3-a456-4266141740000"));
  EXPECT_FALSE(isCanonicalUuid("123e4567ae89b-12d3-a456-426614174000"));
  EXPECT_FALSE(isCanonicalUuid("i1"));
}

// The document the daemon builds is byte for byte the one the gateway reads.
TEST(PushIntent, BuildWritesTheDaemonsDocument) {
  // This local hides the doc() helper for the rest of the test.
  const std::string doc =
      R"({"v":1,"intent_id":"i1","tier":"interrupt","event":"blocked","origin":{"host":"h","backing":"s1.g1","handle":"s1"},"reason":"needs you","occurred_at_ms":1700000000000,"collapse_key":"h/s1.g1","targets":[{"platform":"apns","token":"abc"}]})";
  auto parsed = parse(doc);
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  std::string out;
  // build() is given only the intent, so it has to derive the collapse key: host "h" and backing
  // "s1.g1" give "h/s1.g1".
  build(parsed->intent, out);
  EXPECT_EQ(out, doc);

  Intent caps;
  caps.intent_id = "id \"q\"";
  caps.origin.host = std::string(70, 'h');
  // Covers escaping: the newline is written as \n, and the lone byte FF, which is not valid UTF-8,
  // becomes the replacement character EF BF BD.
  caps.reason = "r\n\xff";
  caps.occurred_at_ms = -5;
  caps.event = Event::program_status;
  // Holding capabilities instead of tokens is what makes build() write version 2.
  caps.targets = std::vector<push_capability::Capability>{{"klc1.a.x"}, {"klc1.a.y"}};
  out.clear();
  build(caps, out);
  EXPECT_EQ(out, "{\"v\":2,\"intent_id\":\"id \\\"q\\\"\",\"tier\":\"interrupt\",\"event\":\"program_status\","
                 "\"origin\":{\"host\":\"" + std::string(70, 'h') + "\"},\"reason\":\"r\\n\xef\xbf\xbd\","
                 "\"occurred_at_ms\":-5,\"collapse_key\":\"" + std::string(64, 'h') +
                 "\",\"targets\":[{\"cap\":\"klc1.a.x\"},{\"cap\":\"klc1.a.y\"}]}");
  Intent none = parsed->intent;
  none.targets = std::vector<Target>{};
  out.clear();
  build(none, out);
  EXPECT_TRUE(out.ends_with(",\"targets\":[]}")) << out;
  EXPECT_TRUE(parse(out));
}

}  // namespace
}  // namespace kel::push_intent
