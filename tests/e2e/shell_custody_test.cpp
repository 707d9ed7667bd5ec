// A shell that started other kel shells, through the built kel in a
// temporary home: a shell attached in a tmux pane runs `kel new --no-attach`
// twice, so the two session hosts it starts hang below its own host (which
// reaps its shell's orphans). That host refuses to end the shell while they
// run, since they are another shell's custody. One `kel kill --all`, which
// meets the outer shell first, still ends all three, with the pane attached
// or gone; a shell that exits while they run ends by itself once they are
// killed, and `kel kill` of it, refused while they run, ends it once they
// are killed. Nothing of the home is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::test {
namespace shell_custody_test {

constexpr std::uint8_t kList = 1;

enum class Road;

class ShellCustody : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    paneShellEnvironment(env_, account_.path());
  }
  void TearDown() override {
    pane_.end();
    (void)kel({"daemon", "--stop"});
    // Safety only: the test has already required that nothing is left.
    killHomeProcesses(home_.path());
  }
  RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args);
  }
  std::string hostLog(const std::string& backing) { return readFile(home_.file("dod/logs/" + backing + ".log")); }
  nlohmann::json shellPids() {
    RpcClient c(home_.file("kel.sock"));
    EXPECT_TRUE(c.ok());
    c.send(kList, "{}");
    auto f = c.read();
    auto doc = f ? nlohmann::json::parse(f->payload, nullptr, false) : nlohmann::json();
    return doc.is_object() && doc.contains("shell_pids") ? doc["shell_pids"] : nlohmann::json::object();
  }
  std::vector<pid_t> running() {
    std::vector<pid_t> out;
    for (pid_t pid : homeProcesses(home_.path()))
      if (runs(pid)) out.push_back(pid);
    return out;
  }

  EnvGuard env_;
  TempHome home_;
  TempDir account_;
  TempDir dir_;
  const TmuxPane pane_{"kel-cus-" + std::to_string(::getpid())};
};

// How the outer shell's end comes about.
enum class Road {
  attached,    // `kel kill --all` while its pane is attached
  detached,    // the pane goes first (its client hangs up), then `kel kill --all`
  shell_exits,  // its shell exits while the hosts below run; they are killed by name
  by_name       // `kel kill` of it is refused while they run, and kills it once they are killed
};

TEST_P(ShellCustody, AShellThatStartedShellsIsKilledOnceTheyAreGone) {
  const Road road = GetParam();
  RunResult ensured;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ensured = kel({"daemon", "--ensure"});
    if (ensured.status == 0 || ensured.err.find("DaemonReadyTimeout") == std::string::npos) break;
  }
  ASSERT_EQ(ensured.status, 0) << ensured.err;
  const std::string cmd =
      "env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " + KEL_BINARY + " new";
  ASSERT_EQ(pane_.start(cmd), 0);
  auto screen = [&] { return pane_.screen(); };
  auto type = [&](const std::string& line) { pane_.type(line); };
  ASSERT_TRUE(pane_.shellAnswers()) << screen();
  const nlohmann::json before = shellPids();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string outer = before.begin().key();

  const std::string out = dir_.file("inner");
  type(std::string(KEL_BINARY) + " new --no-attach > " + out + " 2> " + out + ".err && " + KEL_BINARY +
       " new --no-attach >> " + out + " 2>> " + out + ".err; echo rc=$? >> " + out);
  std::string created;
  ASSERT_TRUE(waitUntil([&] {
    created = readFile(out);
    return created.find("rc=") != std::string::npos;
  }, std::chrono::seconds(30))) << screen();
  ASSERT_NE(created.find("rc=0"), std::string::npos) << created << readFile(out + ".err");
  std::vector<std::string> inner;  // the two backing ids, one a line
  std::istringstream lines(created);
  for (std::string line; std::getline(lines, line) && line.rfind("rc=", 0) != 0;) inner.push_back(line);
  ASSERT_EQ(inner.size(), 2u) << created;
  ASSERT_EQ(shellPids().size(), 3u) << shellPids().dump();
  const std::string receipt = home_.file("dod/kill-errors/" + outer);

  if (road == Road::detached) {
    pane_.end();
    ASSERT_TRUE(waitUntil([&] { return hostLog(outer).find("attach.client_close") != std::string::npos; },
                          std::chrono::seconds(30)))
        << hostLog(outer);
  }
  if (road == Road::shell_exits) {
    // The shell's end is refused while the two hosts below it run, since
    // they are another shell's custody, and retried until they are gone.
    type("exit");
    ASSERT_TRUE(waitUntil([&] { return readFile(receipt).find("ShellSeparateCustodyRoot") != std::string::npos; },
                          std::chrono::seconds(30)))
        << hostLog(outer);
    EXPECT_TRUE(waitUntil([&] {
      return hostLog(outer).find("natural_exit_retry_scheduled session=" + outer) != std::string::npos;
    })) << hostLog(outer);
    for (const std::string& name : inner) {
      auto killed = kel({"kill", name});
      EXPECT_EQ(killed.status, 0) << name << ": " << killed.out << killed.err;
    }
    EXPECT_TRUE(waitUntil([&] {
      return hostLog(outer).find("natural_exit_retry_completed session=" + outer) != std::string::npos;
    }, std::chrono::seconds(30))) << hostLog(outer);
    // Its end is journaled, and the daemon no longer lists it.
    EXPECT_TRUE(waitUntil([&] { return !shellPids().contains(outer); })) << shellPids().dump() << hostLog(outer);
  }

  if (road == Road::by_name) {
    auto refused = kel({"kill", outer});
    EXPECT_NE(refused.status, 0) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find("ShellSeparateCustodyRoot"), std::string::npos)
        << refused.out << refused.err;
    EXPECT_NE(readFile(receipt).find("ShellSeparateCustodyRoot"), std::string::npos) << hostLog(outer);
    for (const std::string& name : inner) {
      auto killed = kel({"kill", name});
      EXPECT_EQ(killed.status, 0) << name << ": " << killed.out << killed.err;
    }
    // Its host is asked again and takes a fresh census.
    auto killed = kel({"kill", outer});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(outer);
  }

  auto killed = kel({"kill", "--all", "localhost", "--yes"});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(outer);
  EXPECT_EQ(shellPids().size(), 0u) << shellPids().dump();
  EXPECT_NE(::access(receipt.c_str(), F_OK), 0) << readFile(receipt);
  (void)kel({"daemon", "--stop"});
  std::vector<pid_t> left;
  EXPECT_TRUE(waitUntil([&] {
    left = running();
    return left.empty();
  }, std::chrono::seconds(20))) << left.size() << " left\n" << hostLog(outer);
  // Nothing of the outer shell writes into the home after its end.
  EXPECT_NE(::access(home_.file("dod/state/" + outer).c_str(), F_OK), 0) << hostLog(outer);
}

INSTANTIATE_TEST_SUITE_P(Pane, ShellCustody, ::testing::Values(Road::attached, Road::detached, Road::shell_exits, Road::by_name),
                         [](const auto& info) {
                           switch (info.param) {
                             case Road::attached: return "Attached";
                             case Road::detached: return "Detached";
                             case Road::shell_exits: return "ShellExits";
                             case Road::by_name: return "ByName";
                           }
                           return "";
                         });

}  // namespace shell_custody_test
}  // namespace kel::test
