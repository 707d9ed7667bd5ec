/*
 * Feeds message texts to parseMessage and checkMembers and compares the outcome with the one error
 * each text should give, so the order in which faults are named is fixed as well. parseMessage
 * takes the text and a depth limit, checkMembers holds the root's members against a list of names
 * and kinds, and integerMember reads numbers from a parsed tree.
 */
#include "base/json_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kel::json_message {
namespace json_message_test {

// A peer's message: each fault has its own name, whatever reader checks it.
TEST(JsonMessage, EveryFaultHasItsName) {
  using K = strict_json::Value::Kind;
  struct Case {
    std::string text;
    std::optional<Error> error;
  } cases[] = {
      {R"({"schema":1,"app":"a","body":{"x":[1]}})", std::nullopt},
      {R"({"schema":1,"app":"a","body":null})", std::nullopt},  // any value
      {R"({"schema":1,"app":"a"})", std::nullopt},              // body optional
      {R"({"app":"a"})", Error::MissingField},
      {R"({"schema":1,"app":"a","extra":0})", Error::UnknownField},
      {R"({"schema":"1","app":"a"})", Error::InvalidFieldType},
      {R"(["schema"])", Error::InvalidFieldType},
      {R"({"schema":1,"schema":1,"app":"a"})", Error::DuplicateField},
      {R"({"schema":1,"app":"a"}x)", Error::SyntaxError},
      {R"({"schema":1,"app":)", Error::SyntaxError},
      {R"({"schema":01})", Error::SyntaxError},
      {R"({"schema":1}})", Error::SyntaxError},
      {R"({"app":"a)", Error::SyntaxError},
      {"", Error::SyntaxError},
      {"{\"app\":\"\xff\"}", Error::InvalidDocument},
      {R"({"schema":1,"app":"a","body":[[[[[]]]]]})", Error::InvalidDocument},  // deeper than 4
      // An unknown member is named before a missing one, a missing one
      // before a wrong kind.
      {R"({"app":1,"x":0})", Error::UnknownField},
      {R"({"app":1})", Error::MissingField},
  };
  for (const auto& c : cases) {
    // A parse error leaves the lambda at once, so checkMembers sees parsed trees alone and both
    // steps end in one result.
    auto check = [&]() -> Result<void> {
      auto tree = KEL_TRY(parseMessage(c.text, 4));
      // nullopt accepts any kind and false makes the member optional; schema and app leave the
      // flag out and are required.
      return checkMembers(tree.root(), {{"schema", K::Number}, {"app", K::String}, {"body", std::nullopt, false}});
    }();
    if (c.error) {
      ASSERT_FALSE(check) << c.text;
      EXPECT_EQ(check.error(), *c.error) << c.text;
    } else {
      EXPECT_TRUE(check) << c.text << " " << errorName(check.error());
    }
  }
  auto tree = parseMessage(R"({"n":-1,"big":4294967296,"f":1.5,"s":"1","ok":7})", 4);
  ASSERT_TRUE(tree);
  EXPECT_EQ(integerMember<std::int32_t>(tree->root(), "n").value(), -1);
  EXPECT_EQ(integerMember<std::uint32_t>(tree->root(), "ok").value(), 7u);
  // big is 2^32, one more than a uint32 can hold. It gets the same error as a fraction, a string
  // and an absent name, so a caller cannot tell these apart.
  for (const char* bad : {"big", "f", "s", "absent"})
    EXPECT_EQ(integerMember<std::uint32_t>(tree->root(), bad).error(), Error::InvalidFieldType) << bad;
}

}  // namespace json_message_test
}  // namespace kel::json_message
