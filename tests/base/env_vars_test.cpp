#include "base/env_vars.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "support/env_guard.h"

namespace kel::env_vars {
namespace {

TEST(EnvVars, CatalogueNamesAndValues) {
  std::set<std::uint16_t> values;
  std::set<std::string_view> names;
#define KEL_ENV_CHECK(id, text, value)                                        \
  EXPECT_EQ(name(Var::id), std::string_view(#id) == "kel_mint_forwards"       \
                               ? std::string_view("kel.mint.forwards")        \
                               : std::string_view(#id));                      \
  EXPECT_EQ(static_cast<std::uint16_t>(Var::id), value);                      \
  EXPECT_TRUE(values.insert(value).second) << #id;                            \
  EXPECT_TRUE(names.insert(text).second) << #id;
  KEL_ENV_VARS(KEL_ENV_CHECK)
#undef KEL_ENV_CHECK
  for (const auto& row : kCatalogue) EXPECT_EQ(name(row.var), row.name);
}

TEST(EnvVars, ReadingTheEnvironmentAndMaps) {
  test::EnvGuard vars;
  vars.set("KEL_TEST_SEED", "");
  ASSERT_TRUE(get(Var::KEL_TEST_SEED));
  EXPECT_EQ(*get(Var::KEL_TEST_SEED), "");
  vars.set("KEL_TEST_SEED", "42");
  EXPECT_EQ(*getNamed<"KEL_TEST_SEED">(), "42");
  vars.unset("KEL_TEST_SEED");
  EXPECT_FALSE(get(Var::KEL_TEST_SEED));

  std::map<std::string, std::string> env{{"kel_home", "/x"}, {"kel.mint.forwards", "3"}};
  EXPECT_FALSE(getFromMap(env, Var::KEL_HOME));
  EXPECT_EQ(*getFromMap(env, Var::kel_mint_forwards), "3");
}

}  // namespace
}  // namespace kel::env_vars
