// Agents' attention reports through the real daemon: `kel daemon --ensure`
// in a temporary home, method 13 frames from this process, the saved
// attention.json and the roster's view read back.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/strict_json.h"
#include "daemon/rpc_test_client.h"
#include "state/epoch.h"
#include "state/watch.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel {
namespace attention_road_test {

using test::readFile;

class AttentionRoad : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0); }
  void TearDown() override { (void)kel({"daemon", "--stop"}); }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, {"KEL_HOME=" + home_.path()});
  }
  std::string submit(const std::string& payload) {
    test::RpcClient c(home_.path() + "/kel.sock");
    return c.call(13, payload).payload;
  }
  std::string saved() { return readFile(home_.path() + "/attention.json"); }
  // The saved envelope of `key`, up to the next one.
  std::string envelope(const std::string& key) {
    const std::string all = saved();
    const auto at = all.find("\"" + key + "\":{");
    if (at == std::string::npos) return "";
    return all.substr(at, all.find("},\"", at + key.size() + 4) - at);
  }
  test::TempHome home_;
};

TEST_F(AttentionRoad, AClaimIsAttestedOnlyForAnAncestorOfTheSubmitter) {
  const std::string parent = std::to_string(::getppid());
  EXPECT_EQ(submit(R"({"surface_key":"s1.g1","state":"blocked","reason":"needs approval","agent":{"pid":)" + parent +
                   "}}"),
            R"({"ok":true})");
  EXPECT_NE(envelope("s1.g1").find("\"state\":\"blocked\",\"reason\":\"needs approval\""), std::string::npos) << saved();
  EXPECT_NE(envelope("s1.g1").find("\"agent\":{\"pid\":" + parent + ","), std::string::npos) << saved();
  // The submitter itself is not its own ancestor: the report stands unowned.
  EXPECT_EQ(submit(R"({"surface_key":"s2.g1","state":"working","agent":{"pid":)" + std::to_string(::getpid()) + "}}"),
            R"({"ok":true})");
  EXPECT_NE(envelope("s2.g1").find("\"state\":\"working\""), std::string::npos) << saved();
  EXPECT_EQ(envelope("s2.g1").find("\"agent\""), std::string::npos) << saved();
  // Pid 1 is nobody's agent: the report stands unowned.
  EXPECT_EQ(submit(R"({"surface_key":"s5.g1","state":"blocked","agent":{"pid":1}})"), R"({"ok":true})");
  EXPECT_NE(envelope("s5.g1").find("\"state\":\"blocked\""), std::string::npos) << saved();
  EXPECT_EQ(envelope("s5.g1").find("\"agent\""), std::string::npos) << saved();
  // The roster's view shows both.
  test::RpcClient c(home_.path() + "/kel.sock");
  const std::string list = c.call(1, "{}").payload;
  EXPECT_NE(list.find("\"s1.g1\":{\"state\":\"blocked\""), std::string::npos) << list;
}

// A report is saved as given, its clear empties the file, and every refusal
// (a bad member, or a header announcing more than 65,536 bytes) leaves the
// file as it was.
TEST_F(AttentionRoad, AReportIsSavedWholeAndARefusalLeavesTheFileAsItWas) {
  ASSERT_EQ(submit(R"({"surface_key":"s1.g1","state":"blocked","reason":"approve?","ts":100})"), R"({"ok":true})");
  const std::string blocked =
      R"({"version":1,"envelopes":{"s1.g1":{"state":"blocked","reason":"approve?","ts":100,"last_output":100,)"
      R"("origin":"submit"}}})";
  EXPECT_EQ(saved(), blocked);
  const struct {
    std::string payload;
    std::string error;
  } refusals[] = {
      {R"({"surface_key":"s1.g1"})", "empty attention update"},
      {R"({"surface_key":"","state":"blocked"})", "missing 'surface_key' field"},
      {R"({"surface_key":")" + std::string(257, 'k') + R"(","state":"blocked"})", "surface_key too long"},
      {R"({"surface_key":"k","state":"working","tool":{"event":"stop"}})", "invalid attention tool metadata"},
      {R"({"surface_key":"k","tool":{"event":"start"}})", "invalid attention tool metadata"},
      {R"({"surface_key":"s1.g1","state":"Blocked"})", "unknown state"},
      {R"({"surface_key":"s1.g1","state":"working","origin":"x"})", "unknown origin"},
      {R"({"surface_key":"s1.g1","state":"working","native_session":")" + std::string(300, 'n') + "\"}",
       "native session id too long"},
      {R"({"surface_key":"k","notification":{"title":"t","body":"b"},"progress":{}})",
       "a notification carries no state or progress"},
      {R"({"surface_key":"k","notification":{"title":1}})", "notification must be an object of strings"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(submit(r.payload), "{\"error\":\"" + r.error + "\"}") << r.payload.substr(0, 80);
    EXPECT_EQ(saved(), blocked) << r.payload.substr(0, 80);
  }
  {
    // Refused from the header alone, before any payload is read.
    test::RpcClient c(home_.path() + "/kel.sock");
    c.header(65537 + 1, 13);
    auto f = c.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->method, 13);
    EXPECT_TRUE(regexMatch(f->payload, kel::test::Regex(R"(\{"broker_instance":"[0-9a-f]{32}","status":"error",)"
                                                        R"("staged_seq":0,"applied_seq":0,"committed_seq":0,)"
                                                        R"("err":"MessageTooLarge"\})")))
        << f->payload;
    EXPECT_TRUE(c.atEof());
  }
  EXPECT_EQ(saved(), blocked);
  EXPECT_EQ(submit(R"({"surface_key":"s1.g1","clear":true,"state":"working"})"), R"({"ok":true})");
  EXPECT_EQ(saved(), R"({"version":1,"envelopes":{}})");
}

// Sixteen operator waits of one scope fill its places; the seventeenth makes
// the oldest stand for all of them, and the surface working again ends them.
TEST_F(AttentionRoad, ASeventeenthToolWaitMakesTheScopeStickyUntilTheSurfaceWorks) {
  auto wait = [](int i) {
    return R"({"surface_key":"s1.g1","state":"blocked","tool":{"event":"start","id":"t)" + std::to_string(i) +
           R"(","operator_wait":true},"ts":)" + std::to_string(i) + "}";
  };
  for (int i = 1; i <= 16; ++i) EXPECT_EQ(submit(wait(i)), R"({"ok":true})") << i;
  EXPECT_EQ(submit(wait(17)), R"({"ok":true,"tool_wait":"sticky"})");
  const std::string log = readFile(home_.path() + "/daemon-stderr.log");
  EXPECT_TRUE(regexSearch(log, kel::test::Regex(R"((^|\n)warning \(attention\): \S+ attention tool wait scope is )"
                                                R"(sticky key=s1\.g1\n)")))
      << log;
  const std::string text = saved();  // the tree's strings point into it
  auto tree = strict_json::parseTree(text);
  ASSERT_TRUE(tree) << text;
  const auto* entry = tree->root().find("envelopes")->find("s1.g1");
  ASSERT_NE(entry, nullptr) << saved();
  const auto* waits = entry->find("waits");
  ASSERT_NE(waits, nullptr) << saved();
  ASSERT_EQ(waits->count, 16u) << saved();
  EXPECT_NE(text.find(R"("waits":[{"sticky":true,"ts":1},{"id":"t2","ts":2},)"), std::string::npos) << text;
  EXPECT_EQ(submit(R"({"surface_key":"s1.g1","state":"working"})"), R"({"ok":true})");
  // Only this surface is in the store.
  EXPECT_EQ(saved().find("\"waits\""), std::string::npos) << saved();
  EXPECT_EQ(saved().find("\"base\""), std::string::npos) << saved();
}

// Progress is debounced: two reports within the window replace the file once.
TEST_F(AttentionRoad, TwoProgressReportsReplaceTheFileOnce) {
  auto inode = [&]() -> ino_t {
    struct stat st {};
    return ::stat((home_.path() + "/attention.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t before = inode();
  ASSERT_EQ(submit(R"({"surface_key":"s2.g1","progress":{"tokens":5}})"), R"({"ok":true})");
  const ino_t first = inode();
  EXPECT_NE(first, before);
  ASSERT_EQ(submit(R"({"surface_key":"s2.g1","progress":{"tokens":5}})"), R"({"ok":true})");
  EXPECT_EQ(inode(), first);
}

// A shell runs `kel attention` naming itself as the agent: the claim is
// attested with the shell's birth, and the shell's death, once the client
// has gone, removes the entry.
TEST_F(AttentionRoad, AShellsClaimIsAttestedAndItsDeathRemovesTheEntry) {
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  ASSERT_EQ(test::run({KEL_BINARY, "daemon", "--ensure"}, {"KEL_HOME=" + home_.path(), "KEL_LOG_LEVEL=info"}).status,
            0);
  const std::string answered = home_.path() + "/answered";
  std::vector<std::string> env = {"KEL_HOME=" + home_.path(), "DOD_SESSION=s1.g1", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string script =
      "KEL_ATTENTION_AGENT_PID=$$ \"$0\" attention --state blocked --reason approve?; echo $? > \"$1\"; "
      "exec sleep 600";
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::execle("/bin/sh", "sh", "-c", script.c_str(), KEL_BINARY, answered.c_str(), static_cast<char*>(nullptr),
             envp.data());
    ::_exit(127);
  }
  test::Reaped reap{shell};
  ASSERT_TRUE(test::waitUntil([&] { return readFile(answered) == "0\n"; })) << readFile(answered);
  const std::string p = std::to_string(shell);
  EXPECT_TRUE(regexSearch(saved(), kel::test::Regex(R"("s1\.g1":\{"state":"blocked","reason":"approve\?",.*"agent":\{"pid":)" +
                                                    p + R"(,"start":[0-9]+,"micros":[0-9]+,"boot_id":"[0-9a-f-]{36}"\})")))
      << saved();
  ASSERT_EQ(::kill(shell, SIGKILL), 0);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
  reap.pid = 0;  // reaped
  EXPECT_TRUE(test::waitUntil([&] { return saved().find("\"s1.g1\"") == std::string::npos; })) << saved();
  const std::string log = readFile(home_.path() + "/daemon-stderr.log");
  EXPECT_TRUE(regexSearch(
      log, kel::test::Regex(R"((^|\n)info \(attention\): \S+ attention agent exited key=s1\.g1 pid=)" + p + "\n")))
      << log;
}

TEST_F(AttentionRoad, AnExitedAgentIsRefusedButItsClearStillApplies) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string agent = R"(,"agent":{"pid":)" + std::to_string(gone) + "}}";
  EXPECT_EQ(submit(R"({"surface_key":"s3.g1","state":"working")" + agent), R"({"error":"agent has exited"})");
  EXPECT_EQ(saved().find("\"s3.g1\""), std::string::npos) << saved();
  EXPECT_EQ(submit(R"({"surface_key":"s3.g1","state":"blocked"})"), R"({"ok":true})");
  EXPECT_EQ(submit(R"({"surface_key":"s3.g1","clear":true)" + agent), R"({"ok":true})");
  EXPECT_EQ(saved().find("\"s3.g1\""), std::string::npos) << saved();
  const struct {
    const char* payload;
    const char* reply;
  } refusals[] = {
      {R"({"surface_key":"k"})", R"({"error":"empty attention update"})"},
      {R"({"surface_key":"k","state":"waiting"})", R"({"error":"unknown state"})"},
      {R"({"surface_key":"k","notification":{"title":"t"},"state":"done"})",
       R"({"error":"a notification carries no state or progress"})"},
      {R"({"surface_key":"k","notification":{"title":"Build","body":"done"}})", R"({"ok":true})"},
  };
  for (const auto& r : refusals) EXPECT_EQ(submit(r.payload), r.reply) << r.payload;
}

TEST_F(AttentionRoad, AReportAboutAnEndedBackingRemovesItsEntry) {
  EXPECT_EQ(submit(R"({"surface_key":"s4.g1","state":"blocked"})"), R"({"ok":true})");
  ASSERT_NE(saved().find("\"s4.g1\""), std::string::npos);
  watch::ShellDied died;
  died.name = "s4.g1";
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(home_.path() + "/dod", watch::LifecycleEvent{died}));
  EXPECT_EQ(submit(R"({"surface_key":"s4.g1","state":"working"})"), R"({"error":"backing has exited"})");
  EXPECT_EQ(saved().find("\"s4.g1\""), std::string::npos) << saved();
}

// A death the events journal holds past its cleanup cursor is folded when
// the daemon starts, and the fold drops the dead backing's entry from the
// file, also once the deaths journal no longer names the death (it keeps
// only its newest lines), where no later prune could find it.
TEST_F(AttentionRoad, ADeathFoldedAtDaemonStartDropsItsEntry) {
  EXPECT_EQ(submit(R"({"surface_key":"s5.g1","state":"blocked"})"), R"({"ok":true})");
  EXPECT_EQ(submit(R"({"surface_key":"s6.g1","state":"blocked"})"), R"({"ok":true})");
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  watch::ShellDied died;
  died.name = "s5.g1";
  const std::string dod = home_.path() + "/dod";
  ASSERT_TRUE(watch::appendLifecycleToJournalWithDurability(dod, watch::LifecycleEvent{died}));
  ASSERT_TRUE(epoch::mirrorPendingLifecycle(home_.path()));
  ASSERT_EQ(::unlink((dod + "/watch/deaths.jsonl").c_str()), 0);
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  EXPECT_EQ(saved().find("\"s5.g1\""), std::string::npos) << saved();
  EXPECT_NE(saved().find("\"s6.g1\""), std::string::npos) << saved();
}

TEST_F(AttentionRoad, ReportsFromManyClientsAtOnceLeaveOneWholeFileWithEveryKey) {
  // The daemon's saves share one temporary file: reports arriving at once
  // must still leave a whole file holding every surface, 0666 less the
  // daemon's umask, and no temporary or lock file beside it.
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const mode_t old_mask = ::umask(027);
  const int started = kel({"daemon", "--ensure"}).status;
  ::umask(old_mask);
  ASSERT_EQ(started, 0);
  constexpr int kClients = 8;
  constexpr int kReports = 20;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int n = 0; n < kReports; ++n) {
        const std::string state = n + 1 == kReports ? "blocked" : "working";
        const std::string report = R"({"surface_key":"c)" + std::to_string(i) + R"(.g1","state":")" + state + "\"}";
        // A full worker pool refuses a connection at once; it is sent again.
        std::string reply;
        (void)test::waitUntil([&] { return (reply = submit(report)) != R"({"error":"server-busy"})"; });
        if (reply != R"({"ok":true})") replies[i] = reply;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& r : replies) EXPECT_EQ(r, "");
  const std::string text = saved();
  auto tree = strict_json::parseTree(text);
  ASSERT_TRUE(tree) << text;
  for (int i = 0; i < kClients; ++i)
    EXPECT_NE(envelope("c" + std::to_string(i) + ".g1").find("\"state\":\"blocked\""), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() + "/attention.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
    const std::string name = entry.path().filename();
    EXPECT_FALSE(name.starts_with("attention.json.")) << name;
  }
}

}  // namespace
}  // namespace kel
