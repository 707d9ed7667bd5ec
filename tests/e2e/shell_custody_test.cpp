// A shell that started other kel shells, through the built kel in a
// temporary home: a shell attached in a tmux pane runs `kel new --no-attach`
// twice, so the two session hosts it starts hang below its own host (which
// reaps its shell's orphans), and leaves a program of its own running in
// the background. Those hosts are the other shells' custody, not the outer
// shell's workload: the outer shell ends by `kel kill` of it (with its pane
// attached or hung up), by its own exit, or by one kill batch, which a
// repeat under the same operation id answers as it did the first time; its
// own program goes with it, and the two inner shells run on until they are
// killed themselves. Nothing of the home is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
constexpr std::uint8_t kKillBatch = 3;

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
  batch,        // one kill batch over RPC, sent twice under one operation id
  detached,     // the pane goes first (its client hangs up), then `kel kill --all`
  shell_exits,  // its shell exits while the hosts below run
  by_name,      // `kel kill` of it while its pane is attached
  hung_up       // the pane goes first, then `kel kill` of it
};

TEST_P(ShellCustody, AShellThatStartedShellsEndsAloneAndTheyRunOn) {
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
  const pid_t outer_shell = before.begin().value().get<pid_t>();

  // A program of the outer shell's own, which shrugs off the hang-up.
  const std::string own = dir_.file("own");
  const std::string out = dir_.file("inner");
  type("(trap '' HUP; exec sleep 600) & echo $! > " + own + "; " + std::string(KEL_BINARY) + " new --no-attach > " +
       out + " 2> " + out + ".err && " + KEL_BINARY + " new --no-attach >> " + out + " 2>> " + out +
       ".err; echo rc=$? >> " + out);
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
  const pid_t own_pid = std::atoi(readFile(own).c_str());
  ASSERT_TRUE(runs(own_pid)) << readFile(own);
  const nlohmann::json three = shellPids();
  ASSERT_EQ(three.size(), 3u) << three.dump();
  const std::string receipt = home_.file("dod/kill-errors/" + outer);

  if (road == Road::detached || road == Road::hung_up) {
    pane_.end();
    ASSERT_TRUE(waitUntil([&] { return hostLog(outer).find("attach.client_close") != std::string::npos; },
                          std::chrono::seconds(30)))
        << hostLog(outer);
  }
  const bool inner_left = road == Road::shell_exits || road == Road::by_name || road == Road::hung_up;
  switch (road) {
    case Road::batch: {
      // Every name ends in the first answer, and the same request again
      // answers the same, from what the first recorded.
      std::string request = "{\"names\":[\"" + outer + "\",\"" + inner[0] + "\",\"" + inner[1] +
                            "\"],\"operation_id\":\"0123456789abcdef0123456789abcdef\",\"cancel_reservations\":true,"
                            "\"report_cause\":true}";
      std::string first, again;
      {
        RpcClient c(home_.file("kel.sock"));
        ASSERT_TRUE(c.ok());
        first = c.call(kKillBatch, request).payload;
      }
      EXPECT_EQ(first, "{\"ok\":true}") << hostLog(outer);
      {
        RpcClient c(home_.file("kel.sock"));
        ASSERT_TRUE(c.ok());
        again = c.call(kKillBatch, request).payload;
      }
      EXPECT_EQ(again, first);
      const std::string state = readFile(home_.file("keld-state.json"));
      EXPECT_EQ(state.find("effect_boundary"), std::string::npos) << state;
      break;
    }
    case Road::detached: {
      auto killed = kel({"kill", "--all", "localhost", "--yes"});
      EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(outer);
      break;
    }
    case Road::shell_exits:
      type("exit");
      break;
    case Road::by_name:
    case Road::hung_up: {
      auto killed = kel({"kill", outer});
      EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(outer);
      EXPECT_TRUE(killed.out.starts_with("killed: ")) << killed.out << killed.err;
      break;
    }
  }

  // The outer shell is gone with everything it ran itself; its end is
  // journaled and leaves no receipt.
  EXPECT_TRUE(waitUntil([&] { return !shellPids().contains(outer); }, std::chrono::seconds(30)))
      << shellPids().dump() << hostLog(outer);
  EXPECT_TRUE(waitUntil([&] { return !runs(own_pid) && !runs(outer_shell); })) << hostLog(outer);
  EXPECT_NE(::access(receipt.c_str(), F_OK), 0) << readFile(receipt);
  if (inner_left) {
    // The shells it started run on, each until it is killed by name.
    const nlohmann::json now = shellPids();
    for (const std::string& name : inner) {
      ASSERT_TRUE(now.contains(name)) << name << " " << now.dump() << hostLog(outer);
      EXPECT_TRUE(runs(now[name].get<pid_t>())) << name;
      auto killed = kel({"kill", name});
      EXPECT_EQ(killed.status, 0) << name << ": " << killed.out << killed.err;
    }
  }

  EXPECT_EQ(shellPids().size(), 0u) << shellPids().dump();
  (void)kel({"daemon", "--stop"});
  std::vector<pid_t> left;
  EXPECT_TRUE(waitUntil([&] {
    left = running();
    return left.empty();
  }, std::chrono::seconds(20))) << left.size() << " left\n" << hostLog(outer);
  // Nothing of the outer shell writes into the home after its end.
  EXPECT_NE(::access(home_.file("dod/state/" + outer).c_str(), F_OK), 0) << hostLog(outer);
}

INSTANTIATE_TEST_SUITE_P(Pane, ShellCustody,
                         ::testing::Values(Road::batch, Road::detached, Road::shell_exits, Road::by_name,
                                           Road::hung_up),
                         [](const auto& info) {
                           switch (info.param) {
                             case Road::batch: return "Batch";
                             case Road::detached: return "Detached";
                             case Road::shell_exits: return "ShellExits";
                             case Road::by_name: return "ByName";
                             case Road::hung_up: return "HungUp";
                           }
                           return "";
                         });

}  // namespace shell_custody_test
}  // namespace kel::test
