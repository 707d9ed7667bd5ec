/*
 * Tests the strict JSON reader and the id type used with it. A table runs parse against size,
 * string, member and depth limits, then the typed accessors are read from parsed documents. Most
 * refusals share InvalidShape; a well-formed but different version number has its own error. Ids
 * are checked for exact length and alphabet and for a round trip through text.
 */
#include "app/presentation_json.h"

#include <gtest/gtest.h>

#include "app/presentation_id.h"

namespace kel {
namespace presentation_json_test {

namespace pj = presentation_json;

TEST(PresentationJson, BudgetTable) {
  // The limits are, in order, document bytes, string bytes, members and depth. They are small so a
  // short text can reach one of them while staying under the others: the nine-member case is only
  // 55 bytes long.
  const pj::Limits small{64, 16, 8, 3};
  struct Case {
    std::string name;
    std::string text;
    pj::Limits limits;
    bool ok;
  };
  // A document of exactly bytes_max bytes, and one byte more.
  std::string at_max = R"({"k":")" + std::string(8191 - 8, 'v') + R"("})";
  // The wrapper around the value takes 8 bytes, so 8183 letters make exactly 8191. The string
  // budget of 9000 is out of reach here, which leaves the byte limit as the only one that can
  // refuse.
  const pj::Limits big_strings{8191, 9000, 32, 4};
  std::vector<Case> cases = {
      {"exactly bytes_max", at_max, big_strings, true},
      {"bytes_max + 1", R"({"k":")" + std::string(8191 - 7, 'v') + R"("})", big_strings, false},
      {"escaped NUL in a value", R"({"a":"x\u0000"})", pj::kPresentationLimits, false},
      {"escaped NUL in a name", R"({"a\u0000":1})", pj::kPresentationLimits, false},
      {"fraction", R"({"a":1.5})", pj::kPresentationLimits, false},
      {"exponent", R"({"a":1e3})", pj::kPresentationLimits, false},
      {"negative", R"({"a":-7})", pj::kPresentationLimits, true},
      {"beyond 64 bits", R"({"a":9223372036854775808})", pj::kPresentationLimits, false},
      {"root array", R"([1])", pj::kPresentationLimits, false},
      {"root string", R"("x")", pj::kPresentationLimits, false},
      {"duplicate names", R"({"a":1,"a":2})", pj::kPresentationLimits, false},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", pj::kPresentationLimits, false},
      {"syntax", R"({"a":)", pj::kPresentationLimits, false},
      // members count over the whole document
      {"9 members in two objects", R"({"a":1,"b":2,"c":3,"d":4,"e":{"f":1,"g":2,"h":3,"i":4}})", small, false},
      {"8 members in two objects", R"({"a":1,"b":2,"c":3,"d":{"f":1,"g":2,"h":3,"i":4}})", small, true},
      // string bytes count names and values together
      {"16 string bytes", R"({"abcd":"efghijklmnop"})", small, true},
      {"17 string bytes", R"({"abcd":"efghijklmnopq"})", small, false},
      // depth: root 1, nested object 2, array 3; a fourth level is too deep at 3
      {"depth 3", R"({"a":{"b":[1]}})", small, true},
      {"depth 4", R"({"a":{"b":[[1]]}})", small, false},
      {"depth 4 allowed", R"({"a":{"b":[[1]]}})", pj::kPresentationLimits, true},
  };
  for (const Case& c : cases) {
    auto r = pj::parse(c.text, c.limits);
    if (c.ok) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << errorName(r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), Error::InvalidShape) << c.name;
    }
  }
}

TEST(PresentationJson, TypedAccessors) {
  auto doc = pj::parse(R"({"version":1,"op":"claim","n":5,"b":true,"o":{"x":null},"s":null,"big":2})",
                       pj::kPresentationLimits);
  ASSERT_TRUE(doc);
  pj::Object root = doc->root();
  EXPECT_EQ(*root.string("op"), "claim");
  // A member of the wrong type and a missing member give the same error.
  EXPECT_EQ(root.string("n").error(), Error::InvalidShape);
  EXPECT_EQ(root.string("missing").error(), Error::InvalidShape);
  EXPECT_EQ(*root.integer("n"), 5);
  EXPECT_TRUE(*root.boolean("b"));
  EXPECT_TRUE(*root.object("o")->isNull("x"));
  // Null is a success holding no string, while a missing member is an error. The two must stay
  // distinct for callers that require the name to be present.
  EXPECT_FALSE(*root.nullableString("s"));
  EXPECT_EQ(root.nullableString("missing").error(), Error::InvalidShape);
  EXPECT_EQ(root.nullableObject("op").error(), Error::InvalidShape);
  // Both bounds are inclusive: 5 passes for 1 to 5 and fails for 6 to 9.
  EXPECT_EQ(*root.bounded("n", 1, 5), 5);
  EXPECT_EQ(root.bounded("n", 6, 9).error(), Error::InvalidShape);
  EXPECT_TRUE(root.requireVersion());
  // The document holds both names but also others, and an extra member is enough to refuse it.
  EXPECT_EQ(root.requireExactly({"version", "op"}).error(), Error::InvalidShape);

  auto two = pj::parse(R"({"version":2,"op":"x"})", pj::kPresentationLimits);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->root().requireVersion().error(), Error::UnsupportedVersion);
  // Order does not matter, only the set of names.
  EXPECT_TRUE(two->root().requireExactly({"op", "version"}));
  auto lacks = pj::parse(R"({"version":"1","other":1})", pj::kPresentationLimits);
  ASSERT_TRUE(lacks);
  // A version of the wrong type is a broken shape, not an unsupported version. The document also
  // has two members as requireExactly asks, but one has another name, so counting alone would not
  // do.
  EXPECT_EQ(lacks->root().requireVersion().error(), Error::InvalidShape);
  EXPECT_EQ(lacks->root().requireExactly({"version", "op"}).error(), Error::InvalidShape);
}

TEST(PresentationId, ParseAndWrite) {
  using presentation_id::ViewId;
  const std::string lower = "0123456789abcdef0123456789abcdef";
  auto id = ViewId::parse(lower);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), lower);
  EXPECT_EQ(id->json(), "\"" + lower + "\"");
  // Upper case, one digit short, one digit long, a letter past f, and empty.
  const char* refused[] = {"0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                           "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg", ""};
  for (const char* t : refused) EXPECT_EQ(ViewId::parse(t).error(), Error::InvalidId) << t;
  const auto text_a = presentation_id::randomText(), text_b = presentation_id::randomText();
  EXPECT_TRUE(presentation_id::wellFormed({text_a.data(), text_a.size()}));
  auto a = ViewId::parse({text_a.data(), text_a.size()}), b = ViewId::parse({text_b.data(), text_b.size()});
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(ViewId::eql(*a, *b));
  EXPECT_TRUE(ViewId::eql(*ViewId::parse(a->text()), *a));
}

}  // namespace
}  // namespace kel
