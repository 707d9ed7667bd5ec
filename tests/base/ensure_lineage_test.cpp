// A process's place in a chain of daemon ensures, read from KEL_ENSURE_DEPTH,
// and what it may start: a damaged value only ever stops a chain, and this
// test program is not the kel command.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/ensure_lineage.h"
#include "support/env_guard.h"

namespace ensure_lineage_test {

using namespace kel;
using ensure_lineage::Child;

TEST(EnsureLineage, DepthAndWhatItMayStart) {
  struct Case {
    std::optional<std::string> value;  // none: unset
    std::uint32_t depth;
    bool start;    // may run a session start's ensure
    bool handoff;  // may hand the home on
  } cases[] = {
      {std::nullopt, 0, true, true}, {"0", 0, true, true},   {"1", 1, false, true}, {"2", 2, false, false},
      {"3", 2, false, false},        {"", 2, false, false},  {"x", 2, false, false}, {"-1", 2, false, false},
      {"99999999999", 2, false, false},
  };
  test::EnvGuard env;
  for (const auto& c : cases) {
    const std::string shown = c.value.value_or("(unset)");
    if (c.value) {
      env.set("KEL_ENSURE_DEPTH", *c.value);
    } else {
      env.unset("KEL_ENSURE_DEPTH");
    }
    EXPECT_EQ(ensure_lineage::depth(), c.depth) << shown;
    auto start = ensure_lineage::childDepth(Child::start);
    auto handoff = ensure_lineage::childDepth(Child::handoff);
    EXPECT_EQ(start.has_value(), c.start) << shown;
    EXPECT_EQ(handoff.has_value(), c.handoff) << shown;
    EXPECT_EQ(start.value_or("none"), c.start ? "1" : "none") << shown;
    EXPECT_EQ(handoff.value_or("none"), c.handoff ? "2" : "none") << shown;
    EXPECT_EQ((start ? Error::Unexpected : start.error()), c.start ? Error::Unexpected : Error::EnsureDepthExceeded) << shown;
  }
}

TEST(EnsureLineage, OnlyTheMarkedProgramIsTheKelCommand) { EXPECT_FALSE(ensure_lineage::isKelCommand()); }

}  // namespace ensure_lineage_test
