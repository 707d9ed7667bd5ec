// The one environment catalogue as a binary that links the process base and
// the session host sees it: every variable reads as itself.
#include "base/env_vars.h"

#include <gtest/gtest.h>

#include <string>

#include "session_host/socket.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::env_vars {
namespace env_vars_test {

TEST(EnvVarsBesideSessionHost, KelHomeReadsItsOwnValue) {
  test::EnvGuard env;
  env.set("DOD_SESSION", "not-the-home");
  env.set("DOD_SESSION_PREFIX", "pre-");
  test::TempHome home;
  EXPECT_EQ(get(Var::KEL_HOME), home.path());
  EXPECT_EQ(get(Var::DOD_SESSION), "not-the-home");
  // The session host's own reads go through the same catalogue.
  EXPECT_EQ(socket::getSeshPrefix(), "pre-");
}

TEST(EnvVarsBesideSessionHost, EveryVariableReadsAsItself) {
  test::EnvGuard env;
  std::size_t i = 0;
  for (const auto& row : kCatalogue) env.set(std::string(row.name).c_str(), "value-" + std::to_string(i++));
  i = 0;
  for (const auto& row : kCatalogue) {
    EXPECT_EQ(get(row.var), "value-" + std::to_string(i++)) << row.name;
  }
}

}  // namespace
}  // namespace kel::env_vars
