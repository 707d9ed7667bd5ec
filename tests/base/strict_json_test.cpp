#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::strict_json {
namespace strict_json_test {

struct Counters {
  std::uint64_t acquired = 0;
  std::uint64_t released = 0;
  static constexpr auto jsonFields() {
    return std::tuple{field<&Counters::acquired>("acquired"), field<&Counters::released>("released")};
  }
};

enum class Color : std::uint8_t { red = 1, green = 2 };
constexpr std::array<EnumName<Color>, 2> strictJsonEnumNames(Color) {
  return {{{"red", Color::red}, {"green", Color::green}}};
}

struct Empty {
  static constexpr auto jsonFields() { return std::tuple{}; }
};

using Choice = std::variant<Tagged<"none", Empty>, Tagged<"count", std::int32_t>>;

struct Doc {
  std::string name;
  std::optional<std::int8_t> level;                // must be present, may be null
  std::uint16_t port = 22;                         // has a default
  Color color = Color::red;
  std::array<std::uint8_t, 4> id{};
  std::vector<Counters> counters;
  Choice choice;
  static constexpr auto jsonFields() {
    return std::tuple{field<&Doc::name>("name"),
                      field<&Doc::level>("level"),
                      field<&Doc::port>("port", kHasDefault),
                      field<&Doc::color>("color", kHasDefault),
                      field<&Doc::id>("id", kHasDefault),
                      field<&Doc::counters>("counters", kHasDefault),
                      field<&Doc::choice>("choice", kHasDefault)};
  }
};

constexpr Options kStrict{.depth_max = 4, .ignore_unknown_fields = false};
constexpr Options kLoose{.depth_max = 8192, .ignore_unknown_fields = true};

TEST(StrictJson, CountersExactShape) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"acquired":3,"released":4})", true},
      {" {\n\t\"released\" : 4 , \"acquired\":3 } \r\n", true},
      {R"({"acquired":-0,"released":18446744073709551615})", true},
      {R"({"acquired":3.0,"released":4})", false},
      {R"({"acquired":3e0,"released":4})", false},
      {R"({"acquired":"3","released":4})", false},
      {R"({"acquired":null,"released":4})", false},
      {R"({"acquired":-1,"released":4})", false},
      {R"({"acquired":3,"released":18446744073709551616})", false},
      {R"({"acquired":3})", false},
      {R"({"acquired":3,"released":4,"acquired":3})", false},
      {R"({"acquired":3,"released":4,"extra":0})", false},
      {R"({"acquired":3,"released":4} x)", false},
      {R"({"acquired":3,"released":4]})", false},
      {R"({"acquired":03,"released":4})", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    auto r = parse<Counters>(c.text, kStrict);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error(), Error::InvalidDocument) << c.text;
    }
  }
  auto r = parse<Counters>(R"({"acquired":-0,"released":18446744073709551615})", kStrict);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->acquired, 0u);
  EXPECT_EQ(r->released, UINT64_MAX);
}

TEST(StrictJson, MemberKindsAndDefaults) {
  auto r = parse<Doc>(
      R"({"name":"a\"b\u00e9\ud83d\ude00","level":null,"color":"green","id":"wxyz",)"
      R"("counters":[{"acquired":1,"released":2}],"choice":{"count":-7}})",
      kStrict);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->name, "a\"b\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(r->level);
  EXPECT_EQ(r->port, 22);
  EXPECT_EQ(r->color, Color::green);
  EXPECT_EQ(r->id, (std::array<std::uint8_t, 4>{'w', 'x', 'y', 'z'}));
  ASSERT_EQ(r->counters.size(), 1u);
  EXPECT_EQ(r->counters[0].released, 2u);
  ASSERT_EQ(r->choice.index(), 1u);
  EXPECT_EQ(std::get<1>(r->choice).value, -7);

  struct Case {
    const char* text;
    bool strict_ok;
    bool loose_ok;
  };
  const Case cases[] = {
      {R"({"name":"n","level":5,"port":443,"id":[1,2,3,255]})", true, true},
      {R"({"name":"n"})", false, false},                       // optional without default absent
      {R"({"name":"n","level":128})", false, false},          // int8 overflow
      {R"({"name":"n","level":null,"color":1})", false, false},  // enum as number
      {R"({"name":"n","level":null,"color":"blue"})", false, false},
      {R"({"name":"n","level":null,"id":"abc"})", false, false},
      {R"({"name":"n","level":null,"id":"abcde"})", false, false},
      {R"({"name":"n","level":null,"id":[1,2,3,256]})", false, false},
      {R"({"name":"n","level":null,"choice":{}})", false, false},
      {R"({"name":"n","level":null,"choice":{"none":{},"count":1}})", false, false},
      {R"({"name":"n","level":null,"choice":{"none":{"x":1}}})", false, true},
      {R"({"name":"n","level":null,"choice":{"other":{}}})", false, false},
      {R"({"name":"n","level":null,"extra":[1,{"y":2}]})", false, true},
      {R"({"name":"n","level":null,"counters":[{"acquired":1,"released":2,"z":0}]})", false, true},
      {R"({"name":"n","level":null,"extra":1,"extra":2})", false, false},  // unknown duplicate
      {"{\"name\":\"n\",\"level\":null,\"extra\":\"\xc0\xaf\"}", false, false},  // bad UTF-8
      {R"({"name":"n","level":null,"extra":"\ud800"})", false, false},  // lone surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse<Doc>(c.text, kStrict).has_value(), c.strict_ok) << c.text;
    EXPECT_EQ(parse<Doc>(c.text, kLoose).has_value(), c.loose_ok) << c.text;
  }
  // An empty record refuses members unless they are tolerated.
  EXPECT_TRUE(parse<Empty>("{}", kStrict));
  EXPECT_FALSE(parse<Empty>(R"({"a":1})", kStrict));
  EXPECT_TRUE(parse<Empty>(R"({"a":1})", kLoose));
  // Roots that are not records.
  EXPECT_EQ(*parse<Color>(R"("green")", kStrict), Color::green);
  EXPECT_FALSE(parse<Color>("2", kStrict));
  EXPECT_TRUE((parse<std::array<std::uint8_t, 2>>(R"("ab")", kStrict)));
}

TEST(StrictJson, NestingPreScan) {
  struct Case {
    const char* text;
    std::size_t depth_max;
    bool ok;
  };
  const Case cases[] = {
      {"[[[[]]]]", 4, true},
      {"[[[[[]]]]]", 4, false},
      {R"({"a":"[[[[[[\"]]]]"})", 1, true},  // brackets inside strings, escaped quote
      {R"({"a":"never closed})", 4, false},
      {"][", 4, false},
      {"[}", 4, true},  // kinds are matched later by the reader
      {"[[]", 4, false},
      {"", 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded(c.text, c.depth_max), c.ok) << c.text;
  // An extra level inside an unknown (tolerated) member still refuses the document.
  Options four{.depth_max = 4, .ignore_unknown_fields = true};
  EXPECT_TRUE(parse<Empty>(R"({"x":[[[1]]]})", four));
  EXPECT_FALSE(parse<Empty>(R"({"x":[[[[1]]]]})", four));
  EXPECT_FALSE(parse<Counters>("[}", kStrict));
}

std::string nested(std::size_t levels) {
  return "{\"deep\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(StrictJson, DeepNestingUsesNoCallStack) {
  EXPECT_TRUE(parse<Empty>(nested(8192), kLoose));
  EXPECT_FALSE(parse<Empty>(nested(8193), kLoose));
  // Far deeper than any call stack would survive with a recursive reader.
  Options huge{.depth_max = 1u << 20, .ignore_unknown_fields = true};
  EXPECT_TRUE(parse<Empty>(nested(500000), huge));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"k\":";
  objects += "1";
  objects += std::string(100000, '}');
  EXPECT_TRUE(parse<Empty>(objects, huge));
}

TEST(StrictJson, TreeMembersAreFoundOnlyInObjects) {
  struct Case {
    const char* text;
    bool found;
  } cases[] = {
      {R"({"a":1,"b":2})", true}, {R"({"b":2})", false}, {R"(["a","b"])", false},
      {R"([true])", false},       {R"("a")", false},     {"7", false},
  };
  for (const auto& c : cases) {
    auto tree = parseTree(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(tree->root().find("a") != nullptr, c.found) << c.text;
  }
}

// ---- writing strings ----------------------------------------------------------

// One input with a byte of every class a policy decides on, and what each
// named policy writes for it. These bytes are the documents' and peers'
// formats: a change here is a format change.
TEST(StrictJsonWrite, EachPolicyWritesItsBytes) {
  namespace sp = string_policy;
  const std::string_view in = "q\"b\\\b\f\t\n\r\x01\x1f\x7f&<>\xc3\xa9\xc2\x85\xff";
  // The tail after the controls, shared by several rows.
  const std::string raw_high = "\xc3\xa9\xc2\x85\xff";
  struct Case {
    const char* name;
    StringPolicy policy;
    std::string out;
  } cases[] = {
      {"bytes", sp::kBytes, R"(q\"b\\\u0008\u000c\t\n\r\u0001\u001f)" "\x7f&<>" + raw_high},
      {"short forms", sp::kShortForms, R"(q\"b\\\b\f\t\n\r\u0001\u001f)" "\x7f&<>" + raw_high},
      {"no del", sp::kNoDel, R"(q\"b\\\u0008\u000c\t\n\r\u0001\u001f\u007f&<>)" + raw_high},
      {"markup", sp::kMarkup, R"(q\"b\\\u0008\u000c\t\n\r\u0001\u001f\u007f\u0026\u003c\u003e)" + raw_high},
      {"utf8 checked", sp::kUtf8Checked, R"(q\"b\\\u0008\u000c\t\n\r\u0001\u001f)" "\x7f&<>\xc3\xa9\xc2\x85" R"(\u00ff)"},
      {"surrogate escape", sp::kSurrogateEscape,
       R"(q\"b\\\u0008\u000c\t\n\r\u0001\u001f)" "\x7f&<>\xc3\xa9\xc2\x85" R"(\udcff)"},
      {"numeric", sp::kNumeric, R"(q\"b\\\u0008\u000c\u0009\u000a\u000d\u0001\u001f)" "\x7f&<>" + raw_high},
      {"ascii", sp::kAscii, R"(q\"b\\\u0008\u000c\u0009\u000a\u000d\u0001\u001f\u007f&<>?????)"},
      {"printable", sp::kPrintable,
       R"(q\"b\\\u0008\u000c\u0009\u000a\u000d\u0001\u001f\u007f&<>)" "\xc3\xa9" R"(\u0085\\xff)"},
  };
  for (const auto& c : cases) {
    std::string body;
    writeStringBody(body, in, c.policy);
    EXPECT_EQ(body, c.out) << c.name;
    std::string quoted = "x";
    writeString(quoted, in, c.policy);
    EXPECT_EQ(quoted, "x\"" + c.out + "\"") << c.name;
    // Cut anywhere, the pieces are the whole: no escape depends on what a
    // caller wrote before.
    std::string pieces;
    escapeString(in, c.policy, [&](std::string_view p) { pieces.append(p); });
    EXPECT_EQ(pieces, c.out) << c.name;
  }
}

// The checked policies pass a sequence only when it is valid UTF-8 whole.
TEST(StrictJsonWrite, CheckedPoliciesEscapeEveryByteOfABrokenSequence) {
  struct Case {
    std::string_view in, numeric, surrogate;
  } cases[] = {
      {"\xe2\x82", R"(\u00e2\u0082)", R"(\udce2\udc82)"},
      {"\xed\xa0\x80", R"(\u00ed\u00a0\u0080)", R"(\udced\udca0\udc80)"},
      {"\xc0\xaf", R"(\u00c0\u00af)", R"(\udcc0\udcaf)"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xe2\x82\xac\x80z", "a\xe2\x82\xac" R"(\u0080)" "z", "a\xe2\x82\xac" R"(\udc80)" "z"},
  };
  for (const auto& c : cases) {
    std::string n, s;
    writeStringBody(n, c.in, string_policy::kUtf8Checked);
    writeStringBody(s, c.in, string_policy::kSurrogateEscape);
    EXPECT_EQ(n, c.numeric);
    EXPECT_EQ(s, c.surrogate);
  }
}

// Whatever the policy, the strict reader reads back a text that was valid
// UTF-8 as the same bytes.
TEST(StrictJsonWrite, ReaderReadsBackWhatEachPolicyWrote) {
  namespace sp = string_policy;
  std::string every;
  for (int b = 0; b < 0x80; ++b) every.push_back(static_cast<char>(b));
  every += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  for (const StringPolicy& p : {sp::kBytes, sp::kShortForms, sp::kNoDel, sp::kMarkup, sp::kUtf8Checked,
                                sp::kSurrogateEscape, sp::kNumeric}) {
    std::string doc;
    writeString(doc, every, p);
    auto tree = parseTree(doc);
    ASSERT_TRUE(tree.has_value()) << doc;
    EXPECT_EQ(tree->root().text, every);
  }
}

}  // namespace
}  // namespace kel::strict_json
