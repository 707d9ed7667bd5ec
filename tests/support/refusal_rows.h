// A table of verbs each of which kel must refuse (exit status 1) with a
// given text on its standard error: the remedy tests run such a table
// through the real binary, then follow what each refusal names.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/remedy_words.h"
#include "support/temp_home.h"

namespace kel::test {

struct RefusalRow {
  std::vector<std::string> verb;
  std::string says;
};

// Runs every row through `kel` and returns each refusal's standard error, in
// the order of the rows. A row that is not refused as it says fails the test
// and ends the walk there, so fewer texts than rows come back.
inline std::vector<std::string> refusalsOf(std::span<const RefusalRow> rows,
                                           const std::function<RunResult(const std::vector<std::string>&)>& kel) {
  std::vector<std::string> errs;
  for (const auto& r : rows) {
    SCOPED_TRACE(joinedCommand(r.verb));
    auto refused = kel(r.verb);
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(r.says), std::string::npos) << refused.err;
    if (refused.status != 1 || refused.err.find(r.says) == std::string::npos) break;
    errs.push_back(std::move(refused.err));
  }
  return errs;
}

}  // namespace kel::test
