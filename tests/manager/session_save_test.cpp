// Save scheduling: the debounce timer's one trailing write after a burst,
// its cancel, the first save written at once, the roster document sent as
// workspace_write, a daemon that refuses the roster (the arrangement and the
// registry still written, a retry two seconds later), and the journal the
// session keeps.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "manager/session_manager.h"
#include "support/fake_rpc_daemon.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel::test {
namespace session_save_test {

using session_manager::DebounceTimer;
using session_manager::SessionManager;
using Clock = std::chrono::steady_clock;

// The RPC method number by which the fake daemon tells a roster write from every other call.
constexpr std::uint8_t kWorkspaceWrite = 5;

TEST(DebounceTimer, OneWriteAfterTheLastOfABurst) {
  DebounceTimer timer;
  // Atomic because the callback runs on the timer's thread while the test polls.
  std::atomic<int> writes{0};
  std::atomic<Clock::rep> written_at{0};
  timer.callback = [&] {
    // Stored before the counter goes up: the test waits on the counter, so once it sees a write
    // the time is already there.
    written_at = Clock::now().time_since_epoch().count();
    ++writes;
  };
  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    if (i > 0) {
      // Doubles as the pause between requests: it waits 100 ms and fails if a write slips out
      // inside the burst. The first round has nothing scheduled yet and skips it.
      ASSERT_FALSE(waitUntil([&] { return writes > 0; }, std::chrono::milliseconds(100)));
    }
    // Taken before schedule(), so the measured wait can only come out longer than the timer's own,
    // and the 2000 ms lower bound holds on a slow machine too.
    last = Clock::now();
    timer.schedule();
  }
  ASSERT_TRUE(waitUntil([&] { return writes > 0; }, std::chrono::seconds(20)));
  const auto waited = Clock::time_point(Clock::duration(written_at.load())) - last;
  EXPECT_GE(waited, std::chrono::milliseconds(2000));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(timer.writeCount(), 1u);

  // A cancel during the wait ends the thread without a write; a schedule
  // after it does nothing.
  timer.schedule();
  timer.cancel();
  timer.schedule();
  EXPECT_EQ(writes, 1);
  DebounceTimer idle;
  idle.cancel();  // never started: returns at once
}

// A gui session that holds the writer claim, talking to a scripted daemon. Member order matters:
// the home exists before the socket is placed in it, the refuse flag before the handler that reads
// it, and the orchestrator before the manager built on it, which is also destroyed first.
struct Session {
  TempHome home;
  std::atomic<bool> refuse{false};
  FakeRpcDaemon daemon{home.path() + "/kel.sock", [this](std::uint8_t method, const std::string&) {
                         if (method == kWorkspaceWrite && refuse) {
                           return std::optional<std::string>(R"({"error":"InvalidWorkspaceSlug"})");
                         }
                         return std::optional<std::string>(R"({"ok":true})");
                       }};
  std::unique_ptr<orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  Session() {
    orchestrator::InitOptions opts;
    opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::nullopt);
    sm->mode = SessionManager::Mode::gui;
    EXPECT_TRUE(sm->ensureWorkspaceWriterClaim());
  }
  std::string arrangement() const { return home.path() + "/arrangements/w-1.json"; }
  // Counts requests received, including the ones the daemon refused.
  std::size_t rosterWrites() { return daemon.payloads(kWorkspaceWrite).size(); }
};

TEST(SessionSave, FirstSaveAtOnceThenDebounced) {
  Session s;
  shell_watch::ShellMeta meta;
  meta.cmd = "make\nall";
  meta.start_dir = "/p";
  meta.created_at = 7;
  meta.pid = 42;
  meta.clients = 1;
  // Inserted as s10 before s2, while the roster must list s2 first: shells are ordered by number,
  // where plain text order would put s10 ahead.
  s.sm->live_shells["s10"] = meta;
  s.sm->live_shells["s2"] = meta;
  {
    // The caller holds the manager's mutex around scheduleSave. The first save has finished when
    // the call returns, so the checks below need no waiting.
    std::unique_lock lock(s.sm->mutex);
    ASSERT_TRUE(s.sm->scheduleSave());
    EXPECT_TRUE(s.sm->has_written_once);
  }
  EXPECT_EQ(::access(s.arrangement().c_str(), F_OK), 0);
  auto writes = s.daemon.payloads(kWorkspaceWrite);
  ASSERT_EQ(writes.size(), 1u);
  auto request = nlohmann::json::parse(writes[0]);
  EXPECT_EQ(request["slug"], "w-1");
  // The roster travels as a string inside the request, so it is compared character for character,
  // key order included. The newline in the command must appear as a backslash and an n.
  EXPECT_EQ(request["json"],
            R"({"version":1,"shellPrefix":"kel-","projectRoot":null,"shells":[)"
            R"({"id":"s2","cmd":"make\nall","cwd":"/p","createdAt":7,"clients":1,"pid":42},)"
            R"({"id":"s10","cmd":"make\nall","cwd":"/p","createdAt":7,"clients":1,"pid":42}]})");
  // The client registry holds the session.
  const std::string registry = readFile(s.home.path() + "/libkel-sessions.json");
  EXPECT_NE(registry.find("\"w-1\""), std::string::npos) << registry;

  // The second request only schedules.
  {
    std::unique_lock lock(s.sm->mutex);
    ASSERT_TRUE(s.sm->scheduleSave());
  }
  EXPECT_EQ(s.rosterWrites(), 1u);
  ASSERT_TRUE(waitUntil([&] { return s.rosterWrites() == 2; }, std::chrono::seconds(20)));
}

TEST(SessionSave, RefusedRosterStillWritesAndRetries) {
  Session s;
  s.refuse = true;
  {
    std::unique_lock lock(s.sm->mutex);
    // Succeeds although the daemon refuses the roster: the arrangement and the registry do not
    // depend on its answer.
    ASSERT_TRUE(s.sm->scheduleSave());
  }
  EXPECT_EQ(::access(s.arrangement().c_str(), F_OK), 0);
  EXPECT_NE(readFile(s.home.path() + "/libkel-sessions.json").find("\"w-1\""), std::string::npos);
  EXPECT_EQ(s.rosterWrites(), 1u);
  // Read after the refused write, so part of the two seconds may already have passed; the bound
  // below is 1900 ms for that reason.
  const auto refused = Clock::now();
  s.refuse = false;
  ASSERT_TRUE(waitUntil([&] { return s.rosterWrites() >= 2; }, std::chrono::seconds(20)));
  EXPECT_GE(Clock::now() - refused, std::chrono::milliseconds(1900));
}

TEST(SessionSave, ExitedOverridesGoOnceSaved) {
  Session s;
  s.sm->surface_beliefs["s3.g1"] = SessionManager::ClientBelief::exited;
  // Held across the save and the check. It is declared after s, so it is released before the
  // manager and its mutex are destroyed.
  std::unique_lock lock(s.sm->mutex);
  ASSERT_TRUE(s.sm->scheduleSave());
  EXPECT_FALSE(s.sm->surface_beliefs.contains("s3.g1"));
}

}  // namespace
}  // namespace kel::test
