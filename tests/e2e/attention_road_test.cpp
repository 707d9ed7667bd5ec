// Agents' attention reports through the real daemon: `kel daemon --ensure`
// in a temporary home, method 13 frames from this process, the saved
// attention.json and the roster's view read back.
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
#include "state/watch.h"
#include "support/build_paths.h"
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
  // The roster's view shows both.
  test::RpcClient c(home_.path() + "/kel.sock");
  const std::string list = c.call(1, "{}").payload;
  EXPECT_NE(list.find("\"s1.g1\":{\"state\":\"blocked\""), std::string::npos) << list;
}

TEST_F(AttentionRoad, AnExitedAgentIsRefusedButItsClearStillApplies) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string agent = R"(,"agent":{"pid":)" + std::to_string(gone) + "}}";
  EXPECT_EQ(submit(R"({"surface_key":"s3.g1","state":"working")" + agent), R"({"error":"agent has exited"})");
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
