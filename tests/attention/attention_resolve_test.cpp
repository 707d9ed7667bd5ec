// The effective lifecycle of a surface's two slots, and the hook failure
// records the send guard reads.
#include <gtest/gtest.h>

#include "attention/attention.h"
#include "attention/attention_doctor.h"

namespace kel::attention {
namespace attention_resolve_test {

// A nullopt state still makes a present slot, one with a time but nothing to report, which is not
// the same as an empty optional.
Lifecycle at(std::int64_t ts, std::optional<State> s) { return Lifecycle{ts, s}; }

// Urgency is weighed before slot: a blocked program at ts 2 beats a working plugin at ts 1. A
// present slot without a state loses even to idle.
TEST(ResolvedLifecycle, MoreUrgentSlotWinsAndPluginWinsTies) {
  struct Case {
    std::optional<Lifecycle> plugin, program, want;
  } cases[] = {
      {at(1, State::working), at(2, State::blocked), at(2, State::blocked)},
      {at(1, State::blocked), at(2, State::done), at(1, State::blocked)},
      {at(1, State::idle), at(2, std::nullopt), at(1, State::idle)},
      {at(1, std::nullopt), at(2, State::idle), at(2, State::idle)},
      {at(1, State::done), at(2, State::done), at(1, State::done)},
      {at(1, State::error), at(2, State::done), at(1, State::error)},
      {std::nullopt, at(2, State::working), at(2, State::working)},
      {at(1, State::working), std::nullopt, at(1, State::working)},
  };
  for (const auto& c : cases) {
    auto r = resolved(LifecycleSlots{c.plugin, c.program});
    ASSERT_TRUE(std::holds_alternative<Lifecycle>(r));
    // The comparison takes in ts, which is what tells the slots apart when both are done: the
    // answer must carry the plugin's 1, not the program's 2.
    EXPECT_EQ(std::get<Lifecycle>(r), *c.want);
  }
  // Two empty slots give Absent, the same answer as no entry, while Unreadable passes through so
  // that a failed read is not taken for a missing entry.
  EXPECT_TRUE(std::holds_alternative<Absent>(resolved(LifecycleSlots{})));
  EXPECT_TRUE(std::holds_alternative<Absent>(resolved(Absent{})));
  EXPECT_TRUE(std::holds_alternative<Unreadable>(resolved(Unreadable{})));
}

TEST(HookFailureRecord, FieldsAndTheirRules) {
  auto r = attention_doctor::parseHookFailureRecord("1700000000\ts1.g2\tstate\t7\tsubmit_failed");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->timestamp_unix, 1700000000);
  EXPECT_EQ(r->surface_key, "s1.g2");
  EXPECT_EQ(r->operation, "state");
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->kind, "submit_failed");
  // The accepted edges: time 0, exit code 255, and a key holding each of the marks : _ - and a
  // dot.
  EXPECT_TRUE(attention_doctor::parseHookFailureRecord("0\ta:b_c-d.e\tprogress\t255\tbin_unresolved"));
  // Each string breaks a valid record in one place, so a wrongly accepted one names the rule that
  // slipped.
  for (const char* bad : {
           "1\ts1\tstate\t7",                          // four fields
           "1\ts1\tstate\t7\tsubmit_failed\textra",    // six fields
           "1\ts1\tstart\t7\tsubmit_failed",           // operation
           "1\ts1\tstate\t7\tfailed",                  // kind
           "1\ts 1\tstate\t7\tsubmit_failed",          // key byte
           "1\t\tstate\t7\tsubmit_failed",             // empty key
           "-1\ts1\tstate\t7\tsubmit_failed",          // negative time
           "1\ts1\tstate\t0\tsubmit_failed",           // exit code 0
           "1\ts1\tstate\t256\tsubmit_failed",         // exit code 256
           "x\ts1\tstate\t7\tsubmit_failed",           // not a number
           "1\ts1\tstate\t7\tsubmit_failed\r",         // trailing byte
       }) {
    EXPECT_FALSE(attention_doctor::parseHookFailureRecord(bad)) << bad;
  }
  // A key may have 128 bytes; one more refuses the record.
  EXPECT_TRUE(attention_doctor::parseHookFailureRecord("1\t" + std::string(128, 'k') + "\tclear\t1\tsubmit_failed"));
  EXPECT_FALSE(attention_doctor::parseHookFailureRecord("1\t" + std::string(129, 'k') + "\tclear\t1\tsubmit_failed"));
}

}  // namespace
}  // namespace kel::attention
