// Shared shell naming and start-up composition against a scripted daemon on
// the local home's socket: the lowest free index and the mint request, the
// fresh-device default around the newest owned shell, orphans adopted in
// shell identity order, close intents asked about 32 at a time, and the
// adoption line of a stored arrangement.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "manager/session_manager.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace session_startup_test {

using session_manager::LocalArrangement;
using session_manager::SessionManager;
using session_manager::SessionTree;

// RPC method numbers: the first mints a shell, the second asks about a close intent.
constexpr std::uint8_t kCreate = 15, kResolve = 21;
constexpr std::string_view kOwnedCmd = "bash -c export KEL_HOME && exec ${SHELL:-/bin/bash} -l";

// A manager for slug w-1 over a daemon that answers from a table of replies. The handler reads
// that table without a lock, so a test fills it before making any call.
struct Session {
  TempHome home;
  std::map<std::uint8_t, std::string> replies;
  std::atomic<int> minted{0};
  FakeRpcDaemon daemon{home.path() + "/kel.sock", [this](std::uint8_t method, const std::string&) {
                         if (method == kCreate) {
                           // Minted shells are numbered from 5: the first is s5.g1, the next
                           // s6.g1. This keeps them distinct from the low numbers tests give to
                           // live shells.
                           const int n = 5 + minted++;
                           return std::optional<std::string>("{\"handle\":\"s" + std::to_string(n) +
                                                             "\",\"backing_id\":\"s" + std::to_string(n) + ".g1\"}");
                         }
                         // A method without a scripted reply gets an empty object, not an error.
                         auto it = replies.find(method);
                         return std::optional<std::string>(it == replies.end() ? "{}" : it->second);
                       }};
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  Session() {
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::nullopt);
  }
  // Adds a shell to the live roster directly. Any command other than kOwnedCmd also gets a foreign
  // prefix, which makes the shell one this session does not own.
  void live(std::string name, std::int64_t created_at, std::string_view cmd = kOwnedCmd) {
    shell_watch::ShellMeta meta;
    meta.created_at = created_at;
    meta.cmd = std::string(cmd);
    // The daemon records the prefix a backing was created under.
    meta.prefix = cmd == kOwnedCmd ? "kel-" : "other-";
    sm->live_shells[std::move(name)] = meta;
  }
  // Flattens a window to its shell names in tab order, and within a tab in the order its tree
  // gives them, so one comparison checks both content and order.
  std::vector<std::string> tabsOf(const session_manager::WindowState& w) {
    std::vector<std::string> out;
    for (const auto& t : w.tabs) {
      std::vector<std::string_view> names;
      t.tree->collectShellNames(names);
      for (auto n : names) out.emplace_back(n);
    }
    return out;
  }
};

TEST(SharedShellNaming, LowestFreeIndexAndTheMintRequest) {
  Session s;
  const std::uint32_t w = s.sm->tree.addWindow(std::nullopt);
  // Indexes 0, 1 and 3 are taken. "kel-2.g1" does not occupy index 2, because a name with a
  // generation suffix is not a plain index name; the lowest free index is therefore 2.
  for (const char* name : {"kel-0", "kel-1", "kel-3", "kel-2.g1"}) ASSERT_TRUE(s.sm->tree.addTab(w, name));
  s.sm->mutex.lock();
  auto alloc = s.sm->allocateSharedShellNameFromLocked();
  // Released before the assertions, since a failing ASSERT returns from the test and would leave
  // the mutex locked.
  s.sm->mutex.unlock();
  ASSERT_TRUE(alloc) << errorName(alloc.error());
  EXPECT_EQ(alloc->index, 2u);
  // The index is chosen locally but the name is the backing id from the daemon's reply, so the two
  // numbers need not agree.
  EXPECT_EQ(alloc->name, "s5.g1");
  EXPECT_TRUE(alloc->fresh_reservation);
  EXPECT_TRUE(s.sm->create_allowed_shells.contains("s5.g1"));
  auto sent = s.daemon.payloads(kCreate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("shell_prefix":"kel-","cmd":["bash","-c","export TERM=xterm-256color )"),
            std::string::npos)
      << sent[0];
  // The session has no project root, and the request leaves the field out instead of sending an
  // empty one.
  EXPECT_EQ(sent[0].find("project_root"), std::string::npos) << sent[0];
}

TEST(SharedShellNaming, FreshCommandQuotesTheProjectRoot) {
  Session s;
  s.sm->tree.project_root = "/srv/it's";
  auto spec = s.sm->buildFreshShellSpecLocked();
  ASSERT_TRUE(spec);
  // Quoted twice. For the cd, /srv/it's is put in single quotes with its apostrophe written as
  // '"'"'. The whole script then becomes one single-quoted argument, so each single quote already
  // in it is replaced by the same five characters. The start directory below is a plain path and
  // is not quoted.
  EXPECT_EQ(spec->cmd, R"(bash -c 'cd -- '"'"'/srv/it'"'"'"'"'"'"'"'"'s'"'"' && exec ${SHELL:-/bin/bash} -l')");
  EXPECT_EQ(spec->start_dir, "/srv/it's");
}

TEST(StartupTree, FreshDeviceShowsTheNewestOwnedShell) {
  Session s;
  s.sm->tree.project_root = "/p";
  s.live("s1.g1", 10);
  s.live("s2.g1", 30);
  // Created at the same moment as s2.g1; the tie goes to the later shell identity, s3.g1.
  s.live("s3.g1", 30);
  s.live("s4.g1", 50, "sh");  // not this session's shell
  s.sm->mutex.lock();
  auto composed = s.sm->composeStartupTreeLocked(nullptr, false, true);
  s.sm->mutex.unlock();
  ASSERT_TRUE(composed) << errorName(composed.error());
  ASSERT_EQ(s.sm->tree.windows.size(), 1u);
  EXPECT_EQ(s.tabsOf(s.sm->tree.windows[0]), std::vector<std::string>{"s3.g1"});
  // Every live shell that is not shown becomes a close intent, including s4.g1, which is the
  // newest of all but was passed over because it is not owned.
  EXPECT_EQ(s.sm->close_intents, (std::set<std::string>{"s1.g1", "s2.g1", "s4.g1"}));
  EXPECT_TRUE(s.sm->fresh_device_default);
  EXPECT_EQ(s.minted.load(), 0);
}

// With no stored arrangement and no live shell there is nothing to show, so exactly one shell is
// minted and takes the only tab.
TEST(StartupTree, NothingLiveSeedsAFreshShell) {
  Session s;
  s.sm->mutex.lock();
  ASSERT_TRUE(s.sm->composeStartupTreeLocked(nullptr, false, true));
  s.sm->mutex.unlock();
  ASSERT_EQ(s.sm->tree.windows.size(), 1u);
  EXPECT_EQ(s.tabsOf(s.sm->tree.windows[0]), std::vector<std::string>{"s5.g1"});
  EXPECT_EQ(s.minted.load(), 1);
}

// s9.g1 already has a tab in the stored arrangement, so only the other three live shells are
// orphans. Their creation times run against the expected order: s1.g1 is the newest and still
// comes first, because sorting goes by shell number and then generation.
TEST(StartupTree, OrphansJoinOneRecoveredWindowInIdentityOrder) {
  Session s;
  std::optional<LocalArrangement> arrangement(LocalArrangement{SessionTree("kel-", std::nullopt), {}});
  const std::uint32_t w = arrangement->tree.addWindow(std::nullopt);
  ASSERT_TRUE(arrangement->tree.addTab(w, "s9.g1"));
  s.live("s9.g1", 1);
  s.live("s3.g1", 2);
  s.live("s1.g2", 3);
  s.live("s1.g1", 4);
  s.sm->lifecycle_restore_supported = true;
  FdCapture err(2);
  // The adoption line is logged at info level and would not reach the captured stream at a
  // stricter one.
  LogLevelGuard level(log_sink::Level::info);
  s.sm->mutex.lock();
  ASSERT_TRUE(s.sm->composeStartupTreeLocked(&arrangement, false, true));
  s.sm->mutex.unlock();
  const std::string text = err.finish();
  // Composing takes the arrangement over and empties the caller's optional, so it must not be read
  // afterwards.
  EXPECT_FALSE(arrangement);
  ASSERT_EQ(s.sm->tree.windows.size(), 2u);
  EXPECT_EQ(s.sm->tree.windows[1].kind, session_manager::WindowKind::recovered);
  EXPECT_EQ(s.tabsOf(s.sm->tree.windows[1]), (std::vector<std::string>{"s1.g1", "s1.g2", "s3.g1"}));
  // The line describes the stored arrangement alone: one window read, one kept. The recovered
  // window is not counted in it.
  EXPECT_NE(text.find("arrangement adopted slug=w-1 windows_read=1 windows_kept=1 next_window_id=2 close_intents=0"),
            std::string::npos)
      << text;
  EXPECT_EQ(s.minted.load(), 0);
}

TEST(StartupTree, RetiredCloseIntentsAreAskedAboutThirtyTwoAtATime) {
  Session s;
  // Every question gets the answer that the shell's lineage is retired, which lets its close
  // intent be dropped.
  s.replies[kResolve] = R"({"error":"LineageRetired"})";
  std::optional<LocalArrangement> arrangement(LocalArrangement{SessionTree("kel-", std::nullopt), {}});
  const std::uint32_t w = arrangement->tree.addWindow(std::nullopt);
  ASSERT_TRUE(arrangement->tree.addTab(w, "s90.g1"));
  for (int i = 0; i < 40; ++i) arrangement->close_intents.insert("s" + std::to_string(100 + i) + ".g1");
  s.sm->mutex.lock();
  ASSERT_TRUE(s.sm->composeStartupTreeLocked(&arrangement, false, true));
  s.sm->mutex.unlock();
  // One composition asks about a single batch. Of the 40 intents, 32 are asked about and dropped,
  // and the other 8 stay recorded.
  EXPECT_EQ(s.daemon.payloads(kResolve).size(), 32u);
  EXPECT_EQ(s.sm->close_intents.size(), 8u);
}

// The daemon's word recorded before the tree existed, applied to it: a
// resurrect successor takes its predecessor's leaf, an exit seen while the
// stream was degraded takes its leaf and its close intent, and a leaf the
// roster does not list is reported.
TEST(StartupTree, RecordedProofsReachTheComposedTree) {
  Session s;
  std::optional<LocalArrangement> arrangement(LocalArrangement{SessionTree("kel-", std::nullopt), {}});
  const std::uint32_t w = arrangement->tree.addWindow(std::nullopt);
  // Each leaf meets a different fate: s1.g1 is replaced, s2.g1 removed, s3.g1 is live and stays,
  // and s4.g1 stays but is reported because the roster lacks it.
  for (const char* name : {"s1.g1", "s2.g1", "s3.g1", "s4.g1"}) ASSERT_TRUE(arrangement->tree.addTab(w, name));
  arrangement->close_intents.insert("s2.g1");
  s.live("s1.g2", 5);
  s.live("s3.g1", 5);
  s.sm->lifecycle_restore_supported = true;
  // Maps the successor to its predecessor, so s1.g2 takes the place of s1.g1 and is not treated as
  // an orphan.
  s.sm->startup_resurrect_provenance = {{"s1.g2", "s1.g1"}};
  s.sm->deferred_exit_proofs["s2.g1"] = shell_watch::ExitCode{shell_watch::ExitCode::Kind::code, 4};
  FdCapture err(2);
  s.sm->mutex.lock();
  ASSERT_TRUE(s.sm->composeStartupTreeLocked(&arrangement, false, true));
  s.sm->mutex.unlock();
  const std::string text = err.finish();
  ASSERT_EQ(s.sm->tree.windows.size(), 1u);
  EXPECT_EQ(s.tabsOf(s.sm->tree.windows[0]), (std::vector<std::string>{"s1.g2", "s3.g1", "s4.g1"}));
  // Both records are used up once applied, so a later pass cannot apply them again.
  EXPECT_TRUE(s.sm->startup_resurrect_provenance.empty());
  EXPECT_TRUE(s.sm->deferred_exit_proofs.empty());
  EXPECT_FALSE(s.sm->close_intents.contains("s2.g1"));
  EXPECT_EQ(s.sm->effectiveBeliefLocked("s2.g1"), SessionManager::ClientBelief::exited);
  // The tab index is the one after s2.g1 has gone: s4.g1 began at index 3 and is reported at 2, so
  // removals happen before the report.
  EXPECT_NE(text.find(R"(dead_leaf name="s4.g1" window_id=1 tab_index=2)"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"(dead_leaf name="s3.g1")"), std::string::npos) << text;
}

// Nothing recorded is applied while the stream is not connected.
TEST(StartupTree, ProofsWaitForAConnectedStream) {
  Session s;
  s.sm->watch_status = shell_watch::WatchStatus::degraded;
  // An exit without a known code is still proof of an exit, so only the stream's state can hold it
  // back.
  s.sm->deferred_exit_proofs["s2.g1"] = std::nullopt;
  s.sm->mutex.lock();
  ASSERT_TRUE(s.sm->composeStartupTreeLocked(nullptr, false, true));
  s.sm->mutex.unlock();
  // Kept, not dropped, so that it can still be applied once the stream is connected.
  EXPECT_TRUE(s.sm->deferred_exit_proofs.contains("s2.g1"));
}

// A fresh device's tree loses the leaves of shells positively gone by the
// time the daemon's word is in: the newest shell, re-keyed to a successor
// the daemon knows only as cold, goes.
TEST(StartupTree, FreshDevicePrunesGoneLeaves) {
  Session s;
  s.live("s1.g1", 10);
  s.live("s2.g1", 30);
  s.sm->lifecycle_restore_supported = true;
  // s2.g1 is the newest shell and gets the only tab; this entry then renames its leaf to s2.g2.
  s.sm->startup_resurrect_provenance = {{"s2.g2", "s2.g1"}};
  s.sm->surface_beliefs["s2.g2"] = SessionManager::ClientBelief::cold;
  // Set up before composing, since the removal can only be recorded in a journal that already
  // exists.
  s.sm->arrangement_journal.emplace(arrangement_journal::ArrangementJournal::init(s.home.path(), "w-1"));
  s.sm->mutex.lock();
  ASSERT_TRUE(s.sm->composeStartupTreeLocked(nullptr, false, true));
  s.sm->mutex.unlock();
  EXPECT_TRUE(s.sm->fresh_device_default);
  // Neither the old name nor the new one may remain: the leaf was renamed first and then removed,
  // which is why the journal names s2.g2.
  EXPECT_FALSE(s.sm->tree.referencesShell("s2.g2"));
  EXPECT_FALSE(s.sm->tree.referencesShell("s2.g1"));
  const std::string journal = readFile(s.home.path() + "/logs/arrangement-journal.jsonl");
  EXPECT_NE(journal.find(R"("op":"remove_leaf","shell":"s2.g2")"), std::string::npos) << journal;
}

}  // namespace
}  // namespace kel::test
