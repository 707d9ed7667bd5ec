// A gui-mode session as a host program embeds it: the harness constructs the
// manager for this machine against a real daemon in a temporary home,
// installs a backing-state receiver, and runs the gui start. A corrupt
// arrangement is set aside (or left in place when earlier evidence exists)
// and a fresh document written; the watch stream connects and the
// lifecycle thread runs; a daemon whose watch never answers makes the start
// go on degraded.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/daemon_local_road.h"
#include "manager/session_manager.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace gui_start_test {

namespace fs = std::filesystem;
using session_manager::SessionManager;

// The harness a host program would be: a manager in gui mode and its
// backing-state receiver. The receiver runs under the manager's mutex and
// must not call back into the manager.
class GuiHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", user_.path());
    env_.set("KEL_BINARY_PATH", KEL_BINARY);
    for (const char* v : {"KEL_VERIFY_MS", "KEL_RTT_MULTIPLIER", "KEL_ADAPTIVE_BUDGETS", "KEL_BACKEND_DEPLOY",
                          "KEL_BACKEND_ENSURE", "KEL_BACKEND_FORWARD", "KEL_BACKEND_ATTACH", "KEL_BACKEND_RPC"}) {
      env_.unset(v);
    }
  }
  void TearDown() override {
    result_.reset();
    (void)run({KEL_BINARY, "daemon", "--stop"});
  }
  SessionManager& construct() {
    session_manager::InitOpts opts;
    opts.mode = SessionManager::Mode::gui;
    opts.self_identity = orchestrator::SelfIdentitySource{orchestrator::SelfIdentitySource::Kind::none, {}};
    opts.local_services = &services_;
    auto r = session_manager::initResources("localhost", std::nullopt, opts);
    EXPECT_TRUE(r) << errorName(r.error());
    result_ = std::move(*r);
    auto& sm = *result_->sm;
    sm.backing_state_userdata = &events_;
    sm.backing_state_callback = [](std::uint32_t, const session_manager::BackingStateEvent*, void* events) {
      ++*static_cast<int*>(events);
    };
    return sm;
  }
  std::string arrangements() const { return home_.path() + "/arrangements"; }

  TempHome home_;
  TempDir user_;
  EnvGuard env_;
  orchestrator::LocalServices services_ = daemon::localRoadServices();
  std::unique_ptr<session_manager::InitResult> result_;
  int events_ = 0;
};

TEST_F(GuiHarness, CorruptArrangementIsSetAsideAndAFreshOneWritten) {
  auto& sm = construct();
  const std::string path = arrangements() + "/" + sm.workspace_slug + ".json";
  const std::string quarantine = arrangements() + "/" + sm.workspace_slug + ".rejected-corrupt.json";
  fs::create_directories(arrangements());
  writeFile(path, "{");
  FdCapture err(2);
  auto started = sm.finishStartGui();
  const std::string text = err.finish();
  ASSERT_TRUE(started) << errorName(started.error()) << "\n" << text;
  EXPECT_NE(text.find("local arrangement rejected reason=corrupt; preserved at " + quarantine), std::string::npos)
      << text;
  EXPECT_EQ(readFile(quarantine), "{");
  const std::string fresh = readFile(path);
  EXPECT_TRUE(fresh.starts_with("{\"version\":2,")) << fresh;
  EXPECT_EQ(sm.watch_status, shell_watch::WatchStatus::connected);
  EXPECT_TRUE(sm.lifecycle_thread.has_value());
  EXPECT_TRUE(sm.has_written_once);
  // The daemon holds the roster and the registry the session.
  EXPECT_EQ(::access((home_.path() + "/workspaces/" + sm.workspace_slug + ".json").c_str(), F_OK), 0);
  EXPECT_NE(readFile(home_.path() + "/libkel-sessions.json").find(sm.workspace_slug), std::string::npos);
  // The host is recorded as connected, as a verb's start records it.
  const std::string config = readFile(home_.path() + "/config.json");
  EXPECT_NE(config.find(R"("localhost")"), std::string::npos) << config;
  // The fresh shell's window and tab are journaled with their ids.
  const std::string journal = readFile(home_.path() + "/logs/arrangement-journal.jsonl");
  EXPECT_NE(journal.find(R"("op":"add_window","window_id":1})"), std::string::npos) << journal;
  EXPECT_NE(journal.find(R"(","window_id":1,"tab_id":1})"), std::string::npos) << journal;
}

TEST_F(GuiHarness, EarlierEvidenceIsKept) {
  auto& sm = construct();
  const std::string path = arrangements() + "/" + sm.workspace_slug + ".json";
  const std::string quarantine = arrangements() + "/" + sm.workspace_slug + ".rejected-corrupt.json";
  fs::create_directories(arrangements());
  writeFile(quarantine, "older");
  writeFile(path, "{");
  FdCapture err(2);
  auto started = sm.finishStartGui();
  const std::string text = err.finish();
  ASSERT_TRUE(started) << errorName(started.error()) << "\n" << text;
  EXPECT_NE(text.find("local arrangement rejected reason=corrupt; earlier evidence kept at " + quarantine),
            std::string::npos)
      << text;
  EXPECT_EQ(readFile(quarantine), "older");
  // The bad file was not moved; the first write replaced it.
  EXPECT_TRUE(readFile(path).starts_with("{\"version\":2,"));
}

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
  auto started = sm->finishStartGui();
  ASSERT_TRUE(started) << errorName(started.error());
  EXPECT_EQ(sm->watch_status, shell_watch::WatchStatus::degraded);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(readFile(home.path() + "/arrangements/w-1.json").starts_with("{\"version\":2,"));
  sm.reset();
}

}  // namespace
}  // namespace kel::test
