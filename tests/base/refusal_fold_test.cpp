// The refusal fold: the first refusal of a cause is written at once, the
// rest of its interval only counted, and the count goes out with the next
// line of the cause, from a flush, or beside another cause's refusal.
#include "base/refusal_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel {
namespace refusal_fold_test {
namespace {

using refusal_fold::Fold;
using refusal_fold::kCausesMax;

// Fold reports through the plain function below, which carries no state of its own, so its lines
// collect here. Tests clear the list before they use it.
std::vector<std::string> written;

// The text before the slash is the cause with any detail, or the whole line. The number after it
// counts folded refusals, 0 for a plain line.
void record(std::string_view cause, std::uint64_t repeated) {
  written.push_back(std::string(cause) + "/" + std::to_string(repeated));
}

// Times are passed in by the steps, so intervals pass without any waiting. A flush ignores the
// cause.
struct Step {
  enum Kind { note, flush, line } kind;
  std::string cause;
  std::int64_t at_ms;
  std::string detail = {};  // for `line`, the whole line written
};

TEST(RefusalFold, WritesOneLinePerCauseAndIntervalWithItsCount) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  // The interval is 1000 ms from the written line: in the first case the flush at 999 writes
  // nothing and the one at 1000 writes a/2, for the refusals at 10 and 20. A refusal that carries
  // a count is included in it, so those at 500 and 1500 also give a/2.
  const std::vector<Case> cases = {
      {"a burst is one line, then its count at the flush",
       {{Step::note, "a", 0}, {Step::note, "a", 10}, {Step::note, "a", 20}, {Step::flush, "", 999}, {Step::flush, "", 1000}},
       {"a/0", "a/2"}},
      {"the next refusal after the interval carries the count with it",
       {{Step::note, "a", 0}, {Step::note, "a", 500}, {Step::note, "a", 1500}},
       {"a/0", "a/2"}},
      {"a quiet cause starts again with a plain line",
       {{Step::note, "a", 0}, {Step::note, "a", 5000}},
       {"a/0", "a/0"}},
      {"another cause's refusal writes a due count",
       {{Step::note, "a", 0}, {Step::note, "a", 10}, {Step::note, "b", 1200}},
       {"a/0", "a/1", "b/0"}},
      {"causes are counted apart",
       {{Step::note, "a", 0}, {Step::note, "b", 1}, {Step::note, "a", 2}, {Step::note, "b", 3}, {Step::note, "b", 4},
        {Step::flush, "", 2000}},
       {"a/0", "b/0", "a/1", "b/2"}},
      {"a detail that changes with each refusal folds under its cause, the latest one written",
       {{Step::note, "c", 0, " n=1"}, {Step::note, "c", 10, " n=2"}, {Step::note, "c", 20, " n=3"},
        {Step::note, "d", 30, " n=9"}, {Step::flush, "", 1000}, {Step::note, "c", 5000, " n=4"}},
       {"c n=1/0", "d n=9/0", "c n=3/2", "c n=4/0"}},
      {"a whole line folds under its cause, the latest line written with the count",
       {{Step::line, "e", 0, "e fd=4 ms=1"}, {Step::line, "e", 10, "e fd=5 ms=2"}, {Step::line, "f", 20, "f fd=6"},
        {Step::line, "e", 30, "e fd=7 ms=3"}, {Step::flush, "", 1000}, {Step::line, "e", 5000, "e fd=8 ms=4"}},
       {"e fd=4 ms=1/0", "f fd=6/0", "e fd=7 ms=3/2", "e fd=8 ms=4/0"}},
  };
  for (const auto& c : cases) {
    written.clear();
    Fold fold(&record);
    for (const auto& s : c.steps) {
      // note appends the detail to the cause, while noteLine writes its text in place of the
      // cause, which then serves only to group lines.
      if (s.kind == Step::note) fold.note(s.cause, s.at_ms, s.detail);
      else if (s.kind == Step::line) fold.noteLine(s.cause, s.detail, s.at_ms);
      else fold.flush(s.at_ms);
    }
    EXPECT_EQ(written, c.expected) << c.name;
  }
}

TEST(RefusalFold, ForgetsTheOldestCauseWithItsCountPastTheLimit) {
  written.clear();
  Fold fold(&record);
  fold.note("first", 0);
  fold.note("first", 1);
  // Starting at 1 counts "first" as one cause, so the fold is exactly full afterwards.
  for (std::size_t i = 1; i < kCausesMax; ++i) fold.note("c" + std::to_string(i), 2);
  written.clear();
  // Only 3 ms have passed, so first/1 is written because the cause is pushed out, not because its
  // interval ended.
  fold.note("one more", 3);
  EXPECT_EQ(written, (std::vector<std::string>{"first/1", "one more/0"}));
  // The forgotten cause starts over with a plain line.
  written.clear();
  fold.note("first", 4);
  ASSERT_FALSE(written.empty());
  // Only the last line is checked, since taking "first" back needs room again and may push out
  // another cause.
  EXPECT_EQ(written.back(), "first/0");
}

}  // namespace
}  // namespace refusal_fold_test
}  // namespace kel
