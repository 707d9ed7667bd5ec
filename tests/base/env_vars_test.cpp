#include "base/env_vars.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <set>

#include "support/env_guard.h"

namespace kel::env_vars {
namespace env_vars_test {

// Each row of the catalogue as the macro spells it: the enumerator's own
// name, the text and the stored value. A table walked by a loop, not four
// expectations expanded per row: that expansion was one function of some
// thousand checks, minutes of one core in the sanitized build.
struct Spelled {
  Var var;
  std::string_view id;
  std::string_view text;
  std::uint16_t value;
};
constexpr Spelled kSpelled[] = {
#define KEL_ENV_SPELLED(id, text, value) {Var::id, #id, text, value},
    KEL_ENV_VARS(KEL_ENV_SPELLED)
#undef KEL_ENV_SPELLED
};

TEST(EnvVars, CatalogueNamesAndValues) {
  std::set<std::uint16_t> values;
  std::set<std::string_view> names;
  for (const Spelled& row : kSpelled) {
    EXPECT_EQ(name(row.var),
              row.id == "kel_mint_forwards" ? std::string_view("kel.mint.forwards") : row.id);
    EXPECT_EQ(static_cast<std::uint16_t>(row.var), row.value) << row.id;
    EXPECT_TRUE(values.insert(row.value).second) << row.id;
    EXPECT_TRUE(names.insert(row.text).second) << row.id;
  }
  EXPECT_EQ(std::size(kSpelled), kCount);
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
