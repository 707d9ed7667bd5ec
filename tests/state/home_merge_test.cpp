/*
 * Plants a home that holds the daemon's slots twice, once in the daemon's own document and once in
 * a version 3 registry, and checks what a strict read makes of a handle claimed in both. The
 * fixture writes both files before the read; a journaled death, a fake host at a backing's path or
 * a lineage then tells the claimants apart. A conflict that can be settled keeps one slot for the
 * handle, and one that cannot refuses the home and leaves both files byte for byte as they were.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "state/session_state.h"
#include "state/watch.h"
#include "support/fake_session_host.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::session_state {
namespace home_merge_test {

using test::FakeSessionHost;
using test::readFile;
using test::TempHome;
using test::writeFile;

ShellSlot slot(std::string handle, std::string backing, std::int64_t reserved_at_ms) {
  ShellSlot s;
  s.handle = std::move(handle);
  s.backing_id = std::move(backing);
  s.reserved_at_ms = reserved_at_ms;
  s.materialized = true;
  return s;
}

// A schema-3 registry that still carries its own copy of the daemon's slots.
std::string legacyRegistry(const std::vector<ShellSlot>& slots, std::uint64_t durable, std::uint64_t generation) {
  SessionState s;
  s.shell_slots = slots;
  std::string doc = *serializeDaemonDoc(s);
  // Cuts the slots out of a serialized daemon document, so they keep the serializer's exact form
  // behind the hand-written version 3 head. The tail runs to the end of the document and brings
  // the closing brace with it, which is why none is added below.
  auto at = doc.find("\"shell_slots\"");
  std::string tail = doc.substr(at);
  return R"({"version":3,"sessions":[],"next_shell_durable_id":)" + std::to_string(durable) +
         R"(,"next_shell_backing_generation":)" + std::to_string(generation) + "," + tail;
}

struct Fork {
  TempHome home;
  // Must stay declared after home, because its initializer calls home.path() and members are
  // initialized in declaration order.
  std::string dod = home.path() + "/dod";
  Fork(std::vector<ShellSlot> daemon_slots, std::vector<ShellSlot> client_slots) {
    ::mkdir(dod.c_str(), 0700);
    SessionState d;
    d.shell_slots = std::move(daemon_slots);
    // The generation counters differ on purpose, 10 here and 12 in the registry, so a merged value
    // below 12 shows that the registry's copy was passed over.
    d.next_shell_durable_id = 5;
    d.next_shell_backing_generation = 10;
    writeFile(home.file("keld-state.json"), *serializeDaemonDoc(d));
    writeFile(home.file("libkel-sessions.json"), legacyRegistry(client_slots, 5, 12));
  }
  Result<SessionState> read() {
    return name_refusal::dropPath(readHomeState(home.path(), ClientRegistryReadMode::strict));
  }
};

TEST(HomeMerge, FinishedClaimantGivesWayToTheLiveOne) {
  Fork f({slot("s4", "s4.g3", 1000)}, {slot("s4", "s4.g9", 2000)});
  // Only s4.g3 has a journaled death and only s4.g9 has a host at its path. Both must be in place
  // before the read, which settles the claim from them.
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(
      f.dod, watch::ShellDied{"s4.g3", std::nullopt, std::int64_t{5000}, std::nullopt}));
  FakeSessionHost live(f.dod + "/s4.g9", {ipc::Info{}, false});
  test::LogLevelGuard level(log_sink::Level::warn);
  test::FdCapture capture(2);
  auto merged = f.read();
  std::string err = capture.finish();
  ASSERT_TRUE(merged) << errorName(merged.error());
  ASSERT_EQ(merged->shell_slots.size(), 1u);
  EXPECT_EQ(merged->shell_slots[0].backing_id, "s4.g9");
  EXPECT_NE(err.find(": handle s4 was claimed in both copies of the daemon's state; backing s4.g3 is finished (its "
                     "death is journaled here or a successor superseded it), so the surviving shell keeps the handle."),
            std::string::npos)
      << err;
  // Counters pass both copies and every generation either one used.
  EXPECT_GE(merged->next_shell_backing_generation, 12u);
  EXPECT_GE(merged->next_shell_durable_id, 5u);
}

TEST(HomeMerge, BothClaimantsAliveRefusesTheHomeAndTouchesNothing) {
  Fork f({slot("s4", "s4.g3", 1000)}, {slot("s4", "s4.g9", 2000)});
  FakeSessionHost a(f.dod + "/s4.g3", {ipc::Info{}, false});
  FakeSessionHost b(f.dod + "/s4.g9", {ipc::Info{}, false});
  std::string daemon_before = readFile(f.home.file("keld-state.json"));
  std::string client_before = readFile(f.home.file("libkel-sessions.json"));
  test::LogLevelGuard level(log_sink::Level::warn);
  test::FdCapture capture(2);
  EXPECT_EQ(f.read().error(), Error::AmbiguousDaemonSections);
  std::string err = capture.finish();
  EXPECT_NE(err.find("handle s4 is claimed in both copies of the daemon's state, on s4.g3 and on s4.g9."),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("this home holds two copies of the daemon's state and 1 handle(s) above are claimed in both."),
            std::string::npos);
  EXPECT_EQ(readFile(f.home.file("keld-state.json")), daemon_before);
  EXPECT_EQ(readFile(f.home.file("libkel-sessions.json")), client_before);
}

TEST(HomeMerge, UnprovenClaimantSupersededByALaterGenerationOfItsLineage) {
  ShellSlot successor = slot("s2", "s2.g7", 3000);
  successor.lineage_root_generation = 5;  // the lineage s2.g5 began
  // No host runs and no death is journaled here: s2.g7 takes the handle because its lineage root,
  // 5, is the generation of s2.g5. The unrelated s9.g31 pushes the counters past the stored 5 and
  // 12, to at least 9 + 1 = 10 for the durable id and 31 + 1 = 32 for the generation.
  Fork f({slot("s2", "s2.g5", 1000)}, {successor, slot("s9", "s9.g31", 1)});
  auto merged = f.read();
  ASSERT_TRUE(merged) << errorName(merged.error());
  std::vector<std::string> ids;
  for (const auto& s : merged->shell_slots) ids.push_back(s.backing_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s2.g7", "s9.g31"}));
  EXPECT_GE(merged->next_shell_durable_id, 10u);
  EXPECT_GE(merged->next_shell_backing_generation, 32u);
}

}  // namespace
}  // namespace kel::session_state
