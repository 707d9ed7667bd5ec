// A gui-mode session as a host program embeds it: `start` in gui mode for
// this machine against a real daemon in a temporary home. A corrupt
// arrangement is set aside (or left in place when earlier evidence exists)
// and a fresh document written; a saved arrangement is read and composed
// with what the daemon says of its shells: a death journaled before the
// start and a death seen on the watch stream during it take their leaves,
// a leaf whose shell the daemon does not list is reported; a daemon whose
// watch never answers makes the start go on degraded. The teardown hands a
// saved session's writer claim back only while the registry lists it, a
// shell adopted while the session runs is on disk at once, stopping the
// watch fences the session's recovery, and a watch without its tunnel asks
// for a repair.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/slug.h"
#include "daemon/daemon_local_road.h"
#include "manager/session_manager.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/regex.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace gui_start_test {

namespace fs = std::filesystem;
using session_manager::SessionManager;

// The harness a host program would be: `start` in gui mode.
class GuiHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", user_.path());
    env_.set("KEL_BINARY_PATH", KEL_BINARY);
    for (const char* v : {"KEL_VERIFY_MS", "KEL_RTT_MULTIPLIER", "KEL_ADAPTIVE_BUDGETS", "KEL_BACKEND_DEPLOY",
                          "KEL_BACKEND_ENSURE", "KEL_BACKEND_FORWARD", "KEL_BACKEND_ATTACH", "KEL_BACKEND_RPC"}) {
      env_.unset(v);
    }
    slug_ = std::string(slug::workspaceSlug("localhost", std::nullopt, slug_buf_));
  }
  void TearDown() override {
    result_.reset();
    // The shells a test made outlive the daemon unless they are killed.
    (void)run({KEL_BINARY, "kill", "--all", "localhost", "--yes"});
    (void)run({KEL_BINARY, "daemon", "--stop"});
    test::killHomeProcesses(home_.path());
  }
  Result<std::unique_ptr<session_manager::InitResult>> start(std::function<void(SessionManager&)> before_compose = {}) {
    session_manager::InitOpts opts;
    opts.mode = SessionManager::Mode::gui;
    opts.self_identity = orchestrator::SelfIdentitySource{orchestrator::SelfIdentitySource::Kind::none, {}};
    opts.local_services = &services_;
    opts.before_compose = std::move(before_compose);
    return session_manager::start("localhost", std::nullopt, opts);
  }
  std::string arrangements() const { return home_.path() + "/arrangements"; }
  std::string arrangementPath() const { return arrangements() + "/" + slug_ + ".json"; }
  // A shell of the home's daemon running `script`: its backing id.
  std::string newShell(const std::string& script) {
    auto made = run({KEL_BINARY, "new", "--no-attach", "--exec", "--", "/bin/sh", "-c", script});
    EXPECT_EQ(made.status, 0) << made.err;
    Match m;
    EXPECT_TRUE(regexSearch(made.out, m, Regex("(s[0-9]+\\.g[0-9]+)\n$"))) << made.out;
    return m.size() > 1 ? std::string(m[1]) : std::string();
  }
  std::vector<std::string> leaves(SessionManager& sm) {
    std::lock_guard lock(sm.mutex);
    std::vector<std::string> out;
    for (const auto& w : sm.tree.windows) {
      for (const auto& t : w.tabs) {
        std::vector<std::string_view> names;
        t.tree->collectShellNames(names);
        for (auto n : names) out.emplace_back(n);
      }
    }
    return out;
  }

  TempHome home_;
  TempDir user_;
  EnvGuard env_;
  orchestrator::LocalServices services_ = daemon::localRoadServices();
  slug::WorkspaceBuffer slug_buf_{};
  std::string slug_;
  std::unique_ptr<session_manager::InitResult> result_;
};

TEST_F(GuiHarness, CorruptArrangementIsSetAsideAndAFreshOneWritten) {
  const std::string quarantine = arrangements() + "/" + slug_ + ".rejected-corrupt.json";
  fs::create_directories(arrangements());
  writeFile(arrangementPath(), "{");
  FdCapture err(2);
  auto started = start();
  const std::string text = err.finish();
  ASSERT_TRUE(started) << errorName(started.error()) << "\n" << text;
  result_ = std::move(*started);
  auto& sm = *result_->sm;
  EXPECT_NE(text.find("local arrangement rejected reason=corrupt; preserved at " + quarantine), std::string::npos)
      << text;
  EXPECT_EQ(readFile(quarantine), "{");
  const std::string fresh = readFile(arrangementPath());
  EXPECT_TRUE(fresh.starts_with("{\"version\":2,")) << fresh;
  EXPECT_EQ(sm.watch_status, shell_watch::WatchStatus::connected);
  EXPECT_TRUE(sm.watcher != nullptr);
  EXPECT_TRUE(sm.lifecycle_thread.has_value());
  EXPECT_TRUE(sm.has_written_once);
  // The daemon's first answer is the evidence the host's cool-off is
  // cleared with.
  EXPECT_TRUE(sm.startup_last_rpc_evidence_ms.has_value());
  // The daemon holds the roster and the registry the session.
  EXPECT_EQ(::access((home_.path() + "/workspaces/" + slug_ + ".json").c_str(), F_OK), 0);
  EXPECT_NE(readFile(home_.path() + "/libkel-sessions.json").find(slug_), std::string::npos);
  // The host is recorded as connected, as a verb's start records it.
  const std::string config = readFile(home_.path() + "/config.json");
  EXPECT_NE(config.find(R"("localhost")"), std::string::npos) << config;
  // The fresh shell's window and tab are journaled with their ids.
  const std::string journal = readFile(home_.path() + "/logs/arrangement-journal.jsonl");
  EXPECT_NE(journal.find(R"("op":"add_window","window_id":1})"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"(","window_id":1,"tab_id":1})"), std::string::npos) << journal;
}

TEST_F(GuiHarness, EarlierEvidenceIsKept) {
  const std::string quarantine = arrangements() + "/" + slug_ + ".rejected-corrupt.json";
  fs::create_directories(arrangements());
  writeFile(quarantine, "older");
  writeFile(arrangementPath(), "{");
  FdCapture err(2);
  auto started = start();
  const std::string text = err.finish();
  ASSERT_TRUE(started) << errorName(started.error()) << "\n" << text;
  result_ = std::move(*started);
  EXPECT_NE(text.find("local arrangement rejected reason=corrupt; earlier evidence kept at " + quarantine),
            std::string::npos)
      << text;
  EXPECT_EQ(readFile(quarantine), "older");
  // The bad file was not moved; the first write replaced it.
  EXPECT_TRUE(readFile(arrangementPath()).starts_with("{\"version\":2,"));
}

// The saved tree names four shells: one alive, one that ended before the
// start (the daemon's answer for it arrives while the start still holds the
// saved names, and is applied once the tree is composed), one that ends
// while the start waits for the daemon (its death arrives on the watch
// stream before there is a tree to take it from), and one the daemon never
// had.
TEST_F(GuiHarness, SavedArrangementIsComposedWithTheDaemonsWord) {
  ASSERT_EQ(run({KEL_BINARY, "daemon", "--ensure"}).status, 0);
  const std::string flag = home_.path() + "/die-now";
  const std::string alive = newShell("sleep 300");
  const std::string dying = newShell("while [ ! -e " + flag + " ]; do sleep 0.05; done; exit 5");
  // Last, so that no later shell takes its slot.
  const std::string ended = newShell("exit 3");
  const std::string never = "s99.g1";
  ASSERT_FALSE(alive.empty() || ended.empty() || dying.empty());
  ASSERT_TRUE(waitUntil([&] { return run({KEL_BINARY, "ls", "--json"}).out.find(ended) == std::string::npos; },
                        std::chrono::seconds(30)));
  fs::create_directories(arrangements());
  auto tab = [](const std::string& name) {
    return R"({"tree":{"type":"leaf","shell":")" + name + R"("},"title":"t","userTitle":"t"})";
  };
  writeFile(arrangementPath(), R"({"version":2,"tree":{"shellPrefix":"kel-","windows":[{"id":1,"kind":null,"tabs":[)" +
                                   tab(alive) + "," + tab(ended) + "," + tab(never) + "," + tab(dying) +
                                   R"(]}]},"closeIntents":[],"borrowedShells":[]})");
  bool seen_dying = false;
  FdCapture err(2);
  bool answer_held = false;
  auto started = start([&](SessionManager& sm) {
    {
      // The daemon's answer for the saved names waits for the tree.
      std::lock_guard lock(sm.mutex);
      answer_held = !sm.deferred_lifecycle.empty() && !sm.lifecycle_parks.contains(ended);
    }
    writeFile(flag, "");
    // The stream reports the end as a death or, after a resubscription, as
    // the shell missing from a new roster; the consumer's death hook is how
    // it hands on a death either way.
    seen_dying = waitUntil([&] {
      std::lock_guard lock(sm.mutex);
      return !sm.live_shells.contains(dying);
    }, std::chrono::seconds(30));
    std::lock_guard lock(sm.mutex);
    if (sm.effectiveBeliefLocked(dying) != SessionManager::ClientBelief::exited) {
      EXPECT_TRUE(sm.reclaimLeafForDiedShellHook(dying, shell_watch::ExitCode{shell_watch::ExitCode::Kind::code, 5}, 0));
    }
  });
  const std::string text = err.finish();
  ASSERT_TRUE(started) << errorName(started.error()) << "\n" << text;
  result_ = std::move(*started);
  auto& sm = *result_->sm;
  ASSERT_TRUE(seen_dying) << "the watch stream never reported the end\n" << text;
  EXPECT_EQ(sm.watch_status, shell_watch::WatchStatus::connected);
  EXPECT_TRUE(sm.lifecycle_thread.has_value());
  EXPECT_TRUE(answer_held);
  // The ended shell's lineage is retired: its leaf stays, reported dead;
  // the one that died during the start lost its leaf.
  EXPECT_EQ(leaves(sm), (std::vector<std::string>{alive, ended, never})) << text;
  {
    std::lock_guard lock(sm.mutex);
    auto park = sm.lifecycle_parks.find(ended);
    ASSERT_NE(park, sm.lifecycle_parks.end());
    EXPECT_EQ(park->second.kind, session_manager::LifecyclePark::Kind::retired);
    EXPECT_TRUE(sm.deferred_lifecycle.empty());
  }
  EXPECT_NE(text.find("arrangement adopted slug=" + slug_ + " windows_read=1"), std::string::npos) << text;
  EXPECT_NE(text.find("dead_leaf name=\"" + ended + "\" window_id=1 tab_index=1"), std::string::npos) << text;
  EXPECT_NE(text.find("dead_leaf name=\"" + never + "\" window_id=1 tab_index=2"), std::string::npos) << text;
  EXPECT_EQ(text.find("dead_leaf name=\"" + alive), std::string::npos) << text;
  const std::string journal = readFile(home_.path() + "/logs/arrangement-journal.jsonl");
  const std::string restored = journal.substr(journal.find(R"("op":"restore_load")"));
  EXPECT_NE(restored.find(R"("op":"remove_leaf","shell":")" + dying + R"(","window_id":1)"), std::string::npos)
      << journal;
  // What the session wrote back holds only what is left.
  const std::string saved = readFile(arrangementPath());
  EXPECT_NE(saved.find(alive), std::string::npos) << saved;
  EXPECT_EQ(saved.find(dying), std::string::npos) << saved;
}

// A saved session whose registry entry is gone when it goes to write it
// fails its start, and the teardown leaves the workspace writer claim as it
// is (whoever removed the entry owns the workspace now); the claim of a
// session the registry lists is handed back.
TEST_F(GuiHarness, TheWriterClaimOfASavedSessionGoesBackOnlyWhileTheRegistryListsIt) {
  ASSERT_EQ(run({KEL_BINARY, "daemon", "--ensure"}).status, 0);
  const std::string claim = home_.path() + "/workspace-writers/" + slug_ + ".writer";
  std::string held;
  auto started = start([&](SessionManager& sm) {
    sm.saved_restore = true;
    held = readFile(claim);
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), Error::SavedSessionNotFound);
  ASSERT_EQ(held.size(), 33u) << held;
  EXPECT_EQ(readFile(claim), held);

  // Listed: the claim this session took over from that one goes back.
  auto listed = start();
  ASSERT_TRUE(listed) << errorName(listed.error());
  result_ = std::move(*listed);
  EXPECT_NE(readFile(home_.path() + "/libkel-sessions.json").find(slug_), std::string::npos);
  SessionManager& sm = *result_->sm;
  sm.saved_restore = true;
  EXPECT_NE(readFile(claim), held);
  EXPECT_EQ(sm.destroyWithoutStop(), 0u);
  EXPECT_EQ(readFile(claim), held);
  EXPECT_TRUE(sm.attach_exit_queue.stopping());
}

// A shell of the session that appears while it runs is adopted into a
// recovered window, and the window is written to the arrangement at once,
// not at the next debounced save.
TEST_F(GuiHarness, AnAdoptedOrphanIsWrittenAtOnce) {
  ASSERT_EQ(run({KEL_BINARY, "daemon", "--ensure"}).status, 0);
  auto started = start([](SessionManager& sm) { sm.debounce.delay_ns = 3'600'000'000'000ull; });
  ASSERT_TRUE(started) << errorName(started.error());
  result_ = std::move(*started);
  auto& sm = *result_->sm;
  const std::string orphan = newShell("sleep 300");
  ASSERT_FALSE(orphan.empty());
  ASSERT_TRUE(waitUntil([&] {
    const auto names = leaves(sm);
    return std::find(names.begin(), names.end(), orphan) != names.end();
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitUntil([&] { return readFile(arrangementPath()).find(orphan) != std::string::npos; },
                        std::chrono::seconds(10)))
      << readFile(arrangementPath());
}

// Stopping the session's watch fences its orchestrator's recovery: a
// repair asked afterwards refuses at once rather than dialling again.
TEST_F(GuiHarness, StoppingTheWatchFencesTheOrchestratorsRecovery) {
  ASSERT_EQ(run({KEL_BINARY, "daemon", "--ensure"}).status, 0);
  auto started = start();
  ASSERT_TRUE(started) << errorName(started.error());
  result_ = std::move(*started);
  auto& sm = *result_->sm;
  ASSERT_TRUE(sm.watcher != nullptr);
  EXPECT_TRUE(sm.orch->allowsRecovery());
  sm.watcher->stop();
  EXPECT_FALSE(sm.orch->allowsRecovery());
  EXPECT_FALSE(sm.orch->recoverConnection());
}

// A manager built over a scripted daemon (no deploy to verify), finished
// as start() finishes it.
TEST(GuiStartDegraded, AWatchThatNeverConnectsGoesOnDegraded) {
  TempHome home;
  constexpr std::uint8_t kCreate = 15;
  std::atomic<int> minted{0};
  // Answers everything but the watch subscription, which it hangs up on.
  FakeRpcDaemon daemon{home.path() + "/kel.sock", [&](std::uint8_t method, const std::string&) {
                         if (method == 11) return std::optional<std::string>();
                         if (method == kCreate) {
                           const int n = 5 + minted++;
                           return std::optional<std::string>("{\"handle\":\"s" + std::to_string(n) +
                                                             "\",\"backing_id\":\"s" + std::to_string(n) + ".g1\"}");
                         }
                         if (method == 4) return std::optional<std::string>(R"({"json":null})");
                         return std::optional<std::string>(R"({"ok":true,"shells":[]})");
                       }};
  orchestrator::InitOptions opts;
  opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
  auto orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
  auto sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::nullopt);
  sm->mode = SessionManager::Mode::gui;
  sm->watch_status = shell_watch::WatchStatus::reconnecting;
  const auto t0 = std::chrono::steady_clock::now();
  auto started = sm->finishStart();
  ASSERT_TRUE(started) << errorName(started.error());
  EXPECT_EQ(sm->watch_status, shell_watch::WatchStatus::degraded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(readFile(home.path() + "/arrangements/w-1.json").starts_with("{\"version\":2,"));
  sm.reset();
}

// A session whose tunnel is gone: the watch's refresh before it subscribes
// finds no route and, with the owner's reachability observer installed,
// asks the orchestration for a repair (which fails here: the host does not
// resolve), and the watch goes on reconnecting.
TEST(GuiStartDegraded, AWatchWithoutItsTunnelAsksForARepair) {
  TempHome home;
  EnvGuard env;
  env.set("KEL_SSH_CONFIG", home.path() + "/missing_config");
  orchestrator::InitOptions opts;
  opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
  auto built = orchestrator::SessionOrchestrator::init("box", opts);
  ASSERT_TRUE(built) << errorName(built.error());
  auto orch = std::move(*built);
  ASSERT_FALSE(orch->is_local);
  auto sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::nullopt);
  sm->mode = SessionManager::Mode::gui;
  sm->watch_status = shell_watch::WatchStatus::reconnecting;
  orch->setChannelReachabilityObserver(
      [](void*, orchestrator::ChannelReachabilityEvent, orchestrator::ChannelReachabilityOrigin) {}, nullptr);
  auto runs = [&] {
    std::lock_guard lock(orch->recovery_gate_mutex);
    return orch->recovery_runs_finished;
  };
  ASSERT_EQ(runs(), 0u);
  ASSERT_TRUE(sm->ensureWatchStarted());
  EXPECT_TRUE(waitUntil([&] { return runs() >= 1; }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(sm->mutex);
    EXPECT_NE(sm->watch_status, shell_watch::WatchStatus::connected);
  }
  sm->watcher->stop();
  orch->clearChannelReachabilityObserver();
  sm.reset();
}

}  // namespace
}  // namespace kel::test
