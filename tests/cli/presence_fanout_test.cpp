// The presence fan-out with a recording dialer: which registry rows become
// targets (local names folded into one, unusable rows never dialled), the
// result's snapshot and lists, and the names written as JSON.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/presence_fanout.h"
#include "support/temp_home.h"

namespace kel::presence_fanout {
namespace presence_fanout_test {

using presence_lease::SetInput;
using presence_lease::Snapshot;

// Makes one registry entry for the target tests. The name doubles as the source id and has to be
// copied there before the next line moves it away. Pass connected as false for a host that should
// be dialled only when something else marks it live.
host_config::HostEntry row(std::string name, std::string ssh_host, bool connected = true) {
  host_config::HostEntry e;
  e.source_id = name;
  e.display_name = std::move(name);
  e.ssh_host = std::move(ssh_host);
  e.connected = connected;
  return e;
}

// Flattens targets to short strings so that order, names and flags compare in one step: "*" marks
// the local target and "!" an unusable one.
std::vector<std::string> names(const std::vector<FanoutTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.display_name + (t.is_local ? "*" : "") + (t.unusable ? "!" : ""));
  return out;
}

TEST(PresenceFanout, TargetsFromTheRegistry) {
  host_config::Config empty;
  // An empty registry still yields the built-in local target, so a set always has somewhere to go.
  EXPECT_EQ(names(buildTargets(empty, {})), (std::vector<std::string>{"local*"}));

  host_config::Config c;
  c.hosts = {row("lh", "localhost"), row("six", "::1"), row("build", "build.example"),
             row("build-again", "build.example"), row("idle", "idle.example", false),
             row("live", "live.example", false)};
  // localhost and ::1 are both this machine and fold into one target under the first name, "lh".
  // build-again shares a destination with build and is dropped. idle is not connected and is
  // skipped, while live is in the same state but is kept because its destination is in the second
  // argument.
  EXPECT_EQ(names(buildTargets(c, {"live.example"})), (std::vector<std::string>{"lh*", "build", "live"}));

  host_config::Config loop;
  loop.hosts = {row("me", "127.0.0.1"), row("far", "far.example")};
  EXPECT_EQ(names(buildTargets(loop, {})), (std::vector<std::string>{"me*", "far"}));
  EXPECT_EQ(normalizeHost("::1"), "local");
  // Matching is case-sensitive, so the upper-case spelling is left as it is.
  EXPECT_EQ(normalizeHost("LOCALHOST"), "LOCALHOST");
}

// Stands in for the network: it notes each dial and answers by the target's flags and the failing
// set. The mutex guards the record in case dials run on several threads, and the multiset keeps
// repeats, so a target dialled twice shows up.
struct Recorder {
  std::mutex mu;
  std::multiset<std::string> dialled;
  std::set<std::string> failing;
  // Static because the Dialer takes a plain function pointer; the recorder itself travels through
  // ctx.
  static DialOutcome set(void* ctx, const FanoutTarget& t, const SetInput& input, std::uint32_t deadline_ms) {
    auto* self = static_cast<Recorder*>(ctx);
    EXPECT_EQ(deadline_ms, kHostBudgetMs);
    std::lock_guard g(self->mu);
    self->dialled.insert(t.display_name);
    if (t.unusable) return DialOutcome{FailureReason::unusable_entry};
    if (self->failing.count(t.display_name)) return DialOutcome{FailureReason::timeout};
    // The local daemon answers with its own view of the lease.
    if (t.is_local) return DialOutcome{Snapshot{Snapshot::Kind::here_toggle, input.set_at_ms / 1000 + 1}};
    return DialOutcome{Snapshot{Snapshot::Kind::away_toggle, 0}};
  }
};

TEST(PresenceFanout, EveryTargetOnceWithItsOutcome) {
  std::vector<FanoutTarget> targets = {
      {"local", "local", std::nullopt, true, false, false}, {"a", "a", std::nullopt, false, false, false},
      {"b", "b", std::nullopt, false, false, false},        {"bad host", "-oProxy", std::nullopt, false, false, true},
      {"c", "c", std::nullopt, false, false, false},        {"d", "d", std::nullopt, false, false, false},
  };
  Recorder rec;
  rec.failing = {"b"};
  // A here setting made at 1,000,000 ms and lasting 60,000 ms. Its predicted end is second 1060,
  // while the recorder's local answer says 1001, so the two sources of a snapshot cannot be
  // confused.
  const SetInput here{true, 1000000, 60000};
  auto r = executeTargets(targets, here, Dialer{&rec, &Recorder::set});
  EXPECT_EQ(rec.dialled.size(), targets.size());
  for (const auto& t : targets) EXPECT_EQ(rec.dialled.count(t.display_name), 1u) << t.display_name;
  // The lists follow the order of the targets, whichever dial finishes first.
  EXPECT_EQ(r.updated, (std::vector<std::string>{"local", "a", "c", "d"}));
  ASSERT_EQ(r.failed.size(), 2u);
  EXPECT_EQ(r.failed[0].host, "b");
  EXPECT_EQ(r.failed[0].reason, FailureReason::timeout);
  EXPECT_EQ(r.failed[1].host, "bad host");
  EXPECT_EQ(reasonName(r.failed[1].reason), "unusable_entry");
  // The local daemon's answer wins over both the remote answers and the predicted 1060.
  EXPECT_EQ(r.snapshot, (Snapshot{Snapshot::Kind::here_toggle, 1001}));

  // Nobody took it: the snapshot is the one the set predicts.
  Recorder all_fail;
  all_fail.failing = {"local", "a"};
  auto none = executeTargets({targets[0], targets[1]}, here, Dialer{&all_fail, &Recorder::set});
  EXPECT_TRUE(none.updated.empty());
  // With no answer to report, the end is worked out from the input: (1000000 + 60000) / 1000 =
  // 1060 seconds.
  EXPECT_EQ(none.snapshot, (Snapshot{Snapshot::Kind::here_toggle, (1000000 + 60000) / 1000}));
  // An away setting has no end, so its prediction is 0 whatever the set time.
  auto away = executeTargets({targets[1]}, SetInput{false, 5, 0}, Dialer{&all_fail, &Recorder::set});
  EXPECT_EQ(away.snapshot, (Snapshot{Snapshot::Kind::away_toggle, 0}));
}

// Covers the whole path from the home directory to the dialer. The temporary home has no registry
// entries, so only the built-in local target is dialled.
TEST(PresenceFanout, AFreshHomeSetsTheLocalTargetOnly) {
  test::TempHome home;
  Recorder rec;
  auto r = setFleetWith(home.path(), SetTarget{true, 900000}, Dialer{&rec, &Recorder::set});
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.dialled, (std::multiset<std::string>{"local"}));
  EXPECT_EQ(r->updated, (std::vector<std::string>{"local"}));
}

TEST(PresenceFanout, ErrorsMapToReasonsAndNamesAreJson) {
  EXPECT_EQ(reasonFor(Error::Timeout), FailureReason::timeout);
  EXPECT_EQ(reasonFor(Error::DaemonReadyTimeout), FailureReason::timeout);
  EXPECT_EQ(reasonFor(Error::RemoteRefused), FailureReason::refused);
  EXPECT_EQ(reasonFor(Error::InvalidReply), FailureReason::refused);
  EXPECT_EQ(reasonFor(Error::PresenceUnsupported), FailureReason::older_daemon);
  EXPECT_EQ(reasonFor(Error::ConnectionRefused), FailureReason::unreachable);
  std::string out;
  appendJsonString(out, "a\nb\x01\"\xff");
  EXPECT_EQ(out, "\"a\\nb\\u0001\\\"\\u00ff\"");
  // A default snapshot and an explicit away both mean away; the word in parentheses tells whether
  // anyone set it.
  EXPECT_EQ(formatSnapshotPlain(Snapshot{}), "away (default)");
  EXPECT_EQ(formatSnapshotPlain(Snapshot{Snapshot::Kind::away_toggle, 0}), "away (toggle)");
  // The time is in seconds, and this value falls on a leap day, which a calendar conversion with a
  // wrong century rule would miss.
  EXPECT_EQ(formatSnapshotPlain(Snapshot{Snapshot::Kind::here_toggle, 951782400}),
            "here until 2000-02-29T00:00:00Z (toggle)");
}

}  // namespace
}  // namespace kel::presence_fanout
