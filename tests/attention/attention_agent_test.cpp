// The agent watch against real processes: a `sleep 60` child owns an entry
// and is killed with SIGKILL; pruning at start treats a reused pid (same pid,
// another start time) as exited and keeps live owners.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "attention/attention.h"
#include "attention/attention_agent.h"
#include "attention/attention_lifecycle.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::attention_agent {
namespace attention_agent_test {

using process_birth::Identity;
using test::readFile;
using test::TempHome;

// Gives the bare identity object, to be spliced in as the value of an envelope's "agent" member.
std::string agentJson(const Identity& id) {
  std::string out;
  attention::appendIdentityJson(out, id);
  return out;
}

// Owns one child process from fork to reaping, so a test that stops early on an ASSERT leaves
// neither a running sleep nor a zombie behind.
class SleepChild {
 public:
  SleepChild() {
    pid_ = ::fork();
    // The child must never return from here, or a second copy of the test program would run on. If
    // exec fails, _exit ends it without running the parent's exit handlers.
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SleepChild() {
    // A failed fork leaves -1 in pid_, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Kills without reaping. The child stays a zombie until the destructor waits for it, so its pid
  // cannot be reused meanwhile and the destructor's second kill still means the same process.
  // There is no pid check here, so the child must have started.
  void kill9() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
};

void writeStore(const TempHome& home, const std::string& envelopes) {
  test::writeFile(home.file("attention.json"), "{\"version\":1,\"envelopes\":{" + envelopes + "}}");
}

TEST(AttentionAgentWatch, EntryClearedWhenItsAgentIsKilled) {
  TempHome home;
  SleepChild child;
  ASSERT_GT(child.pid(), 0);
  // The identity once exec has replaced the forked image.
  std::optional<Identity> id;
  ASSERT_TRUE(test::waitUntil([&] {
    auto c = Identity::capture(child.pid());
    // Until exec takes effect, comm still holds the test program's name; the kernel ends the name
    // with a newline.
    if (!c || test::readFile("/proc/" + std::to_string(child.pid()) + "/comm") != "sleep\n") return false;
    id = *c;
    return true;
  }));
  // The second entry has no agent, so it must outlast the first one's removal.
  writeStore(home, "\"s1.g1\":{\"state\":\"blocked\",\"ts\":10,\"agent\":" + agentJson(*id) +
                       "},\"s2.g1\":{\"state\":\"done\",\"ts\":11}");
  auto store = attention::Store::init(home.path());
  store->load();

  // The level and the capture must be in place before the watch starts, or the exit line looked
  // for below could be missed.
  test::LogLevelGuard level(log_sink::Level::info);
  test::FdCapture err(2);
  auto watch = Watch::start(*store);
  ASSERT_NE(watch, nullptr);
  // Waits until the watch holds the identity. Without this the kill could come first, and the test
  // would no longer show a running owner's exit being noticed.
  ASSERT_TRUE(test::waitUntil([&] { return watch->published() == std::vector<Identity>{*id}; }));
  EXPECT_NE(readFile(home.file("attention.json")).find("s1.g1"), std::string::npos);

  child.kill9();
  // The child is not yet reaped at this point, so the entry has to go while its pid still exists
  // as a zombie.
  ASSERT_TRUE(test::waitUntil([&] { return readFile(home.file("attention.json")).find("s1.g1") == std::string::npos; }));
  EXPECT_NE(readFile(home.file("attention.json")).find("s2.g1"), std::string::npos);
  EXPECT_NE(err.text().find("attention agent exited key=s1.g1 pid=" + std::to_string(child.pid())), std::string::npos)
      << err.text();
  EXPECT_TRUE(test::waitUntil([&] { return watch->published().empty(); }));
  // Stops the watch before the capture is finished, so that whatever it logs while stopping is
  // searched for warnings as well.
  watch.reset();
  EXPECT_TRUE(err.finish().find("warning") == std::string::npos);
}

TEST(AttentionAgentWatch, NewOwnersAreArmedAfterTheObserverFires) {
  TempHome home;
  writeStore(home, "");
  auto store = attention::Store::init(home.path());
  store->load();
  auto watch = Watch::start(*store);
  ASSERT_NE(watch, nullptr);
  SleepChild child;
  std::optional<Identity> id;
  ASSERT_TRUE(test::waitUntil([&] {
    auto c = Identity::capture(child.pid());
    if (!c || test::readFile("/proc/" + std::to_string(child.pid()) + "/comm") != "sleep\n") return false;
    id = *c;
    return true;
  }));
  // The child started after the watch did, and its entry is only on disk until the next load.
  writeStore(home, "\"s3.g1\":{\"state\":\"working\",\"ts\":1,\"agent\":" + agentJson(*id) + "}");
  store->load();  // a load tells the observer
  ASSERT_TRUE(test::waitUntil([&] { return watch->published() == std::vector<Identity>{*id}; }));
  child.kill9();
  EXPECT_TRUE(test::waitUntil([&] { return store->owners().empty(); }));
}

TEST(AttentionAgentWatch, PruneAtStartClearsReusedPidsAndKeepsLiveOwners) {
  TempHome home;
  auto self = Identity::capture(::getpid());
  ASSERT_TRUE(self);
  // Built from this very process, so its pid is certainly alive and only the start time can tell
  // the entry is stale.
  Identity reused = *self;
  reused.start += 1;  // the same pid with another start time
  writeStore(home, "\"live.g1\":{\"state\":\"working\",\"ts\":1,\"agent\":" + agentJson(*self) +
                       "},\"reused.g1\":{\"state\":\"blocked\",\"ts\":2,\"agent\":" + agentJson(reused) + "}");
  auto store = attention::Store::init(home.path());
  store->load();
  ASSERT_TRUE(pruneExitedOwners(*store));
  std::vector<std::string> keys;
  // The pruned entry must be gone from the cache in memory as well as from the file, which is read
  // further down.
  for (const auto& [k, e] : store->cache().map) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"live.g1"});
  EXPECT_EQ(readFile(home.file("attention.json")).find("reused.g1"), std::string::npos);
}

}  // namespace
}  // namespace kel::attention_agent
