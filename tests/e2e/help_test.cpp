#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace {

TEST(KelBinary, HelpStartsWithUsage) {
  kel::test::TempHome home;
  auto r = kel::test::run({KEL_BINARY, "help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: kel <command> [options]\n", 0), 0u) << r.out;
}

}  // namespace
