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
//
// The same for the kel processes a shell runs: a client of the shell
// (a watch, an attach of another shell) is its workload and ends with it
// however it ends, while a daemon and hub a verb in it started (of its home
// or of another) and the shells it started run on and serve.
//
// And for the programs of a shell that name homes, pid files and sockets
// of their own making: a FIFO where a pid file should be, thousands of
// homes, an interpreter copied under kel's name with a socket of its own,
// records of this boot that call a client other shells' host. Each ends
// with the shell, or is refused by name within the proofs' budget; nothing
// of it is left running.
//
// And for a shell whose jobs outnumber what the census can hold: the kill
// is refused, yet once the shell has exited and its jobs have ended, its
// host reaps them all and ends with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "state/birth_ledger.h"
#include "state/process_birth.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/fake_rpc_daemon.h"
#include "support/job_gate.h"
#include "support/json.h"
#include "support/listed_shells.h"
#include "support/own_peer.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::test {
namespace shell_custody_test {

constexpr std::uint8_t kList = 1;
constexpr std::uint8_t kKillBatch = 3;

// A home with its daemon and a tmux pane whose shell the test types into.
class PaneHome : public ::testing::Test {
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
  RunResult kel(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, env);
  }
  void ensureDaemon() {
    const RunResult ensured = kel({"daemon", "--ensure"});
    ASSERT_EQ(ensured.status, 0) << ensured.err;
  }
  // The pane's shell, attached through `kel new`.
  void startPane() {
    const std::string cmd =
        "env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " + KEL_BINARY + " new";
    ASSERT_EQ(pane_.start(cmd), 0);
    ASSERT_TRUE(pane_.shellAnswers()) << pane_.screen();
  }
  std::string hostLog(const std::string& backing) { return readFile(home_.file("dod/logs/" + backing + ".log")); }
  // The host has ended with its shell, reaped every job, and left no row
  // and no receipt.
  void expectEndedClean(const std::string& backing, pid_t shell, pid_t host, const std::vector<pid_t>& jobs) {
    const auto zombie = [](pid_t p) {
      auto st = procStat(p);
      return st && st->state == 'Z';
    };
    std::size_t zombies = 0;
    EXPECT_TRUE(waitUntil([&] {
      zombies = static_cast<std::size_t>(std::count_if(jobs.begin(), jobs.end(), zombie));
      return zombies == 0 && !runs(shell) && !runs(host);
    }, std::chrono::seconds(90))) << zombies << " zombies, host " << (runs(host) ? "runs" : "ended") << "\n"
                                  << hostLog(backing).substr(0, 4000);
    EXPECT_TRUE(waitUntil([&] { return !shellPids().contains(backing); }, std::chrono::seconds(30)))
        << shellPids().dump();
    EXPECT_NE(::access(home_.file("dod/kill-errors/" + backing).c_str(), F_OK), 0)
        << readFile(home_.file("dod/kill-errors/" + backing));
  }
  // The pane goes, and the shell's host sees its client hang up.
  void hangUp(const std::string& backing) {
    pane_.end();
    ASSERT_TRUE(waitUntil([&] { return hostLog(backing).find("attach.client_close") != std::string::npos; },
                          std::chrono::seconds(30)))
        << hostLog(backing);
  }
  // `kel kill` of the shell, or of every shell of the home.
  void killByName(const std::string& backing) {
    auto killed = kel({"kill", backing});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(backing);
    EXPECT_TRUE(killed.out.starts_with("killed: ")) << killed.out << killed.err;
  }
  void killAll(const std::string& backing) {
    auto killed = kel({"kill", "--all", "localhost", "--yes"});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(backing);
  }
  nlohmann::json shellPids(const std::string& home) {
    RpcClient c(home + "/kel.sock");
    if (!c.ok()) return nlohmann::json::object();
    c.send(kList, "{}");
    auto f = c.read();
    auto doc = f ? nlohmann::json::parse(f->payload, nullptr, false) : nlohmann::json();
    return doc.is_object() && doc.contains("shell_pids") ? doc["shell_pids"] : nlohmann::json::object();
  }
  nlohmann::json shellPids() { return shellPids(home_.path()); }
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

enum class Road;

class ShellCustody : public PaneHome, public ::testing::WithParamInterface<Road> {};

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
  ASSERT_NO_FATAL_FAILURE(ensureDaemon());
  ASSERT_NO_FATAL_FAILURE(startPane());
  auto screen = [&] { return pane_.screen(); };
  auto type = [&](const std::string& line) { pane_.type(line); };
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
    ASSERT_NO_FATAL_FAILURE(hangUp(outer));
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
    case Road::detached:
      killAll(outer);
      break;
    case Road::shell_exits:
      type("exit");
      break;
    case Road::by_name:
    case Road::hung_up:
      killByName(outer);
      break;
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

// ---- a workload past the census's limit ------------------------------------

// The pids a thread's children file lists.
std::vector<pid_t> listedChildren(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream words(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t p; words >> p;) out.push_back(p);
  return out;
}

// When the jobs of a shell whose kill was refused end.
enum class JobsEnd {
  after_exit,  // the shell exits first and its host adopts them
  before_exit  // they end while it runs, and then it exits
};

class CensusLimit : public PaneHome, public ::testing::WithParamInterface<JobsEnd> {};

// A shell whose background jobs outnumber what the census holds: 4,200, past
// its 4,096 children of one process (fewer would not reach the limit, more
// only take longer to start). Each job waits for a lock the test holds, so
// they all run until the test lets them end, and they end by themselves if
// the test stops early. The kill is refused by the limit, which stays. The
// host keeps what it adopts while it runs; once the shell has exited and
// its jobs have ended, in either order, the host reaps every one and ends
// with its shell, leaving no receipt.
TEST_P(CensusLimit, AHostWhoseKillWasRefusedReapsItsJobsAndEndsWithItsShell) {
  constexpr std::size_t kJobs = 4200;
  // The account's process limit binds all but root (as CI runs).
  rlimit nproc{};
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY &&
      nproc.rlim_cur < kJobs + 1024) {
    GTEST_SKIP() << "the process limit (" << nproc.rlim_cur << ") cannot hold " << kJobs << " jobs";
  }
  const std::string gate = dir_.file("gate");
  writeFile(gate, "");
  int held = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  struct Release {
    int& fd;
    ~Release() {
      if (fd >= 0) ::close(fd);
    }
  } release{held};
  const auto letThemEnd = [&] {
    ::close(held);
    held = -1;
  };

  ASSERT_NO_FATAL_FAILURE(ensureDaemon());
  ASSERT_NO_FATAL_FAILURE(startPane());
  const nlohmann::json before = shellPids();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string outer = before.begin().key();
  const pid_t shell = before.begin().value().get<pid_t>();
  const pid_t host = parentOf(shell);
  const std::string spawned = dir_.file("spawned");
  pane_.type("for i in $(seq 1 " + std::to_string(kJobs) + "); do flock -s " + gate + " true & done; : > " + spawned);
  std::vector<pid_t> jobs;
  ASSERT_TRUE(waitUntil([&] {
    jobs = listedChildren(shell);
    return ::access(spawned.c_str(), F_OK) == 0 && jobs.size() >= kJobs;
  }, std::chrono::seconds(120))) << jobs.size() << " started\n" << pane_.screen();

  auto killed = kel({"kill", outer});
  EXPECT_NE(killed.status, 0) << killed.out << killed.err;
  EXPECT_NE(killed.err.find("has more processes than kel can account for"), std::string::npos)
      << killed.err << hostLog(outer);
  ASSERT_TRUE(runs(shell)) << hostLog(outer);

  if (GetParam() == JobsEnd::after_exit) {
    pane_.type("exit");
    std::vector<pid_t> adopted;
    ASSERT_TRUE(waitUntil([&] {
      adopted = listedChildren(host);
      return !runs(shell) && adopted.size() >= kJobs + 1;  // the shell's corpse too
    }, std::chrono::seconds(60))) << adopted.size() << " adopted\n" << hostLog(outer);
    EXPECT_TRUE(runs(host));
    EXPECT_TRUE(shellPids().contains(outer)) << shellPids().dump();
    letThemEnd();
  } else {
    letThemEnd();
    ASSERT_TRUE(waitUntil([&] { return std::none_of(jobs.begin(), jobs.end(), runs); }, std::chrono::seconds(60)))
        << hostLog(outer);
    pane_.type("exit");
  }

  ASSERT_NO_FATAL_FAILURE(expectEndedClean(outer, shell, host, jobs));
  // No row of the listing names it.
  const auto listed = kel({"ls"});
  const std::string handle = outer.substr(0, outer.find('.'));
  std::istringstream rows(listed.out);
  for (std::string row; std::getline(rows, row);) EXPECT_FALSE(row.starts_with(handle + " ")) << listed.out;
  EXPECT_EQ(hostLog(outer).find("orphan reap deferred"), std::string::npos) << hostLog(outer).substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Pane, CensusLimit, ::testing::Values(JobsEnd::after_exit, JobsEnd::before_exit),
                         [](const auto& info) { return info.param == JobsEnd::after_exit ? "AfterExit" : "BeforeExit"; });

class CensusLimitRoads : public PaneHome {
 protected:
  static constexpr std::size_t kJobs = 4300;
  void SetUp() override {
    PaneHome::SetUp();
    rlimit nproc{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY &&
        nproc.rlim_cur < kJobs + 1024) {
      GTEST_SKIP() << "the process limit (" << nproc.rlim_cur << ") cannot hold " << kJobs << " jobs";
    }
  }
  // The pane's shell, its backing, its pid and its host's.
  void startShell() {
    ASSERT_NO_FATAL_FAILURE(ensureDaemon());
    ASSERT_NO_FATAL_FAILURE(startPane());
    const nlohmann::json before = shellPids();
    ASSERT_EQ(before.size(), 1u) << before.dump();
    backing_ = before.begin().key();
    handle_ = backing_.substr(0, backing_.find('.'));
    shell_ = before.begin().value().get<pid_t>();
    host_ = parentOf(shell_);
  }
  std::string backing_, handle_;
  pid_t shell_ = 0, host_ = 0;
};

// A shell that starts more jobs than the census holds and then exits by
// itself: its host cannot end the jobs, and keeps them rather than leave
// them to init, where no verb of kel could see them. While they run, no
// kill says the shell is gone: --prove-gone is refused because the host
// answers, and a plain kill says which limit holds, how many processes the
// host keeps and how they end. Once they have ended the host ends too.
TEST_F(CensusLimitRoads, AShellThatExitsPastTheLimitKeepsItsHostWhileItsJobsRun) {
  JobGate gate(dir_.file("gate"));
  ASSERT_TRUE(gate.held());
  ASSERT_NO_FATAL_FAILURE(startShell());
  const std::string spawned = dir_.file("spawned");
  pane_.type(gate.start(kJobs, spawned) + "; exit");
  // The host tries to end the exited shell's jobs for ten seconds, then
  // says what it does with them.
  std::string log;
  ASSERT_TRUE(waitUntil([&] {
    log = hostLog(backing_);
    return log.find("natural_exit_unfinished") != std::string::npos;
  }, std::chrono::seconds(180))) << log.substr(0, 4000);
  EXPECT_NE(log.find("keeping custody of its workload"), std::string::npos) << log.substr(0, 4000);
  ASSERT_TRUE(runs(host_)) << log.substr(0, 4000);
  std::vector<pid_t> jobs = listedChildren(host_);
  EXPECT_GE(jobs.size(), kJobs) << "the host's children";

  auto asserted = kel({"kill", "--prove-gone", backing_});
  EXPECT_NE(asserted.status, 0) << asserted.out << asserted.err;
  EXPECT_EQ(asserted.out.find("killed"), std::string::npos) << asserted.out;
  EXPECT_NE(asserted.err.find("answered its socket, so --prove-gone does not apply"), std::string::npos)
      << asserted.err;

  auto killed = kel({"kill", handle_});
  EXPECT_NE(killed.status, 0) << killed.out << killed.err;
  EXPECT_EQ(killed.out.find("killed"), std::string::npos) << killed.out;
  const std::string pid = std::to_string(host_);
  EXPECT_NE(killed.err.find("kel: kill refused: shell '" + handle_ +
                            "' has more processes than kel can account for, so it ended none of them: its shell "
                            "has exited, and its session host (pid " + pid + ") holds the "),
            std::string::npos)
      << killed.err;
  EXPECT_NE(killed.err.find("more than the 4,096 children of one process kel follows. The host ends when they have "
                            "ended: end them yourself (`pkill -P " + pid + "` ends every child of process " + pid +
                            ") or let them finish."),
            std::string::npos)
      << killed.err;
  EXPECT_EQ(killed.err.find("RpcError"), std::string::npos) << killed.err;
  EXPECT_TRUE(shellPids().contains(backing_)) << shellPids().dump();
  ASSERT_TRUE(runs(host_));

  gate.release();
  ASSERT_NO_FATAL_FAILURE(expectEndedClean(backing_, shell_, host_, jobs));
}

// The same kill while the shell runs: the refusal names the process whose
// children outnumber the census and how many there are; its remedy, typed
// as written, ends them, and the kill it names then ends the shell.
TEST_F(CensusLimitRoads, AKillPastTheLimitSaysWhichLimitAndItsRemedyEndsTheShell) {
  JobGate gate(dir_.file("gate"));
  ASSERT_TRUE(gate.held());
  ASSERT_NO_FATAL_FAILURE(startShell());
  const std::string spawned = dir_.file("spawned");
  pane_.type(gate.start(kJobs, spawned));
  std::vector<pid_t> jobs;
  ASSERT_TRUE(waitUntil([&] {
    jobs = listedChildren(shell_);
    return ::access(spawned.c_str(), F_OK) == 0 && jobs.size() >= kJobs;
  }, std::chrono::seconds(180))) << jobs.size() << " started\n" << pane_.screen();

  auto killed = kel({"kill", handle_});
  EXPECT_NE(killed.status, 0) << killed.out << killed.err;
  const std::string pid = std::to_string(shell_);
  const std::string sentence = "kel: kill refused: shell '" + handle_ +
                               "' has more processes than kel can account for, so it ended none of them and the "
                               "shell runs on: process " + pid + " has 4,300 children, and kel follows at most "
                               "4,096 children of one process. End some of them (`pkill -P " + pid +
                               "` ends every child of process " + pid + "), then run: kel kill " + handle_ + "\n";
  EXPECT_EQ(killed.err, sentence) << hostLog(backing_).substr(0, 4000);
  ASSERT_TRUE(runs(shell_));

  // The remedy as written, then the kill it names.
  auto ended = run({"/bin/sh", "-c", "pkill -P " + pid});
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_TRUE(waitUntil([&] { return std::none_of(jobs.begin(), jobs.end(), runs); }, std::chrono::seconds(90)))
      << std::count_if(jobs.begin(), jobs.end(), runs) << " still run";
  // The shell reaps its ended jobs as it shows its next prompt.
  pane_.type(":");
  ASSERT_TRUE(waitUntil([&] { return listedChildren(shell_).empty(); }, std::chrono::seconds(90)))
      << listedChildren(shell_).size() << " left\n" << pane_.screen();
  auto again = kel({"kill", handle_});
  EXPECT_EQ(again.status, 0) << again.out << again.err << hostLog(backing_).substr(0, 4000);
  EXPECT_EQ(again.out, "killed: " + handle_ + "\n");
  gate.release();
  ASSERT_NO_FATAL_FAILURE(expectEndedClean(backing_, shell_, host_, jobs));
}

// ---- a host killed outside kel ------------------------------------------------

// A session host killed outside kel while its shell's job runs: the job
// lives on without it, so --prove-gone refuses and says what runs; its
// remedy, typed as written, ends the job, and the --prove-gone it names
// then removes the shell.
TEST_F(PaneHome, AProveGoneOfAShellWhoseHostWasKilledRefusesWhileItsJobRuns) {
  ASSERT_NO_FATAL_FAILURE(ensureDaemon());
  const std::string job_file = dir_.file("job");
  const std::string script = dir_.file("run");
  writeFile(script, "#!/bin/sh\n(trap '' HUP; exec sleep 600) & echo $! > " + job_file + "\nwait\n");
  ::chmod(script.c_str(), 0755);
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", script});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(shellPids().contains(backing)) << made.out << shellPids().dump();
  const pid_t shell = shellPids()[backing].get<pid_t>();
  const pid_t host = parentOf(shell);
  pid_t job = 0;
  ASSERT_TRUE(waitUntil([&] {
    job = static_cast<pid_t>(std::atoi(readFile(job_file).c_str()));
    return job > 0 && runs(job);
  }, std::chrono::seconds(30))) << hostLog(backing);
  std::istringstream stat(readFile("/proc/" + std::to_string(job) + "/stat").substr(
      readFile("/proc/" + std::to_string(job) + "/stat").rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  ASSERT_TRUE(stat >> state >> ppid >> pgrp >> session);

  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !runs(host) && !runs(shell); }, std::chrono::seconds(30)));
  ASSERT_TRUE(runs(job));

  auto asserted = kel({"kill", "--prove-gone", backing});
  EXPECT_NE(asserted.status, 0) << asserted.out << asserted.err;
  EXPECT_EQ(asserted.out.find("killed"), std::string::npos) << asserted.out;
  const std::string sid = std::to_string(session);
  const std::string handle = backing.substr(0, backing.find('.'));
  EXPECT_EQ(asserted.err, "kel: kill refused: shell '" + handle + "' has no session host, but a process it started "
                          "still runs (pid " + std::to_string(job) + "), so --prove-gone does not apply. End it "
                          "(`pkill -s " + sid + "` ends every process of session " + sid +
                          "), then assert it: kel kill --prove-gone " + backing + "\n");
  EXPECT_TRUE(shellPids().contains(backing) || listedByBacking(kel({"ls", "--backing-ids"}).out, backing));

  // The remedy as written, then the assertion it names.
  auto ended = run({"/bin/sh", "-c", "pkill -s " + sid});
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_TRUE(waitUntil([&] { return !runs(job); }, std::chrono::seconds(30)));
  auto again = kel({"kill", "--prove-gone", backing});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(again.out.starts_with("killed: ")) << again.out << again.err;
  EXPECT_FALSE(listedByBacking(kel({"ls", "--backing-ids"}).out, backing));
}

// ---- kel clients and daemons started from a shell ---------------------------

// What runs in the outer shell when it ends.
enum class Layout {
  watch_foreground,    // `kel watch --all --json` in the foreground
  watch_background,    // the same in the background
  attach_other,        // `kel attach` of another shell of the home
  started_daemon,      // a verb that started the home's absent daemon
  started_other_home,  // `kel new --no-attach` in another home: its daemon, hub and shell
  inner_shell,         // `kel new --no-attach` in the same home
  forged_root          // a program named kel that a ledger record it wrote calls another shell's host
};
// How the outer shell ends.
enum class End {
  by_name,      // `kel kill` of it
  kill_all,     // `kel kill --all`
  shell_exits,  // its shell's own exit (a shell held by a foreground client: its leader dies)
  hung_up       // the pane goes first, then `kel kill` of it
};

class ShellClients : public PaneHome, public ::testing::WithParamInterface<std::tuple<Layout, End>> {
 protected:
  void TearDown() override {
    (void)kel({"daemon", "--stop"}, {"KEL_HOME=" + other_.path()});
    killHomeProcesses(other_.path());
    PaneHome::TearDown();
  }
  // Every process below `root`, leaving out the subtrees of `apart`.
  static void below(pid_t root, const std::vector<pid_t>& apart, std::vector<pid_t>& out) {
    for (pid_t child : childrenOf(root)) {
      if (std::find(apart.begin(), apart.end(), child) != apart.end()) continue;
      out.push_back(child);
      below(child, apart, out);
    }
  }
  static std::string cmdline(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  }
  static pid_t registered(const std::string& home, const char* name) {
    return static_cast<pid_t>(std::atoi(readFile(home + "/" + name).c_str()));
  }
  // A listener of this account answers on the socket.
  static bool answers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && peerIsThisAccount(fd);
    ::close(fd);
    return ok;
  }

  TempDir other_;  // the other home
};

TEST_P(ShellClients, AShellEndsWithItsClientsAndLeavesDaemonsAndShellsItStarted) {
  const auto [layout, end] = GetParam();
  ::chmod(other_.path().c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(ensureDaemon());
  std::string shown;  // the shell the outer one attaches to
  if (layout == Layout::attach_other) {
    auto made = kel({"new", "--no-attach"});
    ASSERT_EQ(made.status, 0) << made.err;
    shown = made.out.substr(0, made.out.find('.'));  // the shell's short name
  }
  const nlohmann::json before = shellPids();
  ASSERT_NO_FATAL_FAILURE(startPane());
  std::string outer;
  const nlohmann::json started = shellPids();
  for (auto& [name, pid] : started.items())
    if (!before.contains(name)) outer = name;
  ASSERT_FALSE(outer.empty()) << shellPids().dump();
  const pid_t outer_shell = shellPids()[outer].get<pid_t>();
  const pid_t outer_host = parentOf(outer_shell);
  const std::string k = KEL_BINARY;
  const std::string out = dir_.file("out");
  auto finished = [&] {
    return waitUntil([&] { return readFile(out).find("rc=") != std::string::npos; }, std::chrono::seconds(30));
  };

  std::string client;  // a word of the client's command line
  switch (layout) {
    case Layout::watch_foreground:
      pane_.type(k + " watch --all --json > " + out + " 2>&1");
      client = "watch";
      break;
    case Layout::watch_background:
      pane_.type(k + " watch --all --json > " + out + " 2>&1 &");
      client = "watch";
      break;
    case Layout::attach_other:
      pane_.type(k + " attach " + shown);
      client = "attach";
      break;
    case Layout::started_daemon: {
      const pid_t old = registered(home_.path(), "kel.pid");
      ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
      ASSERT_TRUE(waitUntil([&] { return !runs(old); }, std::chrono::seconds(20)));
      pane_.type(k + " ls > " + out + " 2>&1; echo rc=$? >> " + out);
      ASSERT_TRUE(finished()) << pane_.screen();
      ASSERT_NE(readFile(out).find("started absent daemon"), std::string::npos) << readFile(out);
      break;
    }
    case Layout::started_other_home:
      pane_.type("KEL_HOME=" + other_.path() + " " + k + " new --no-attach > " + out + " 2>&1; echo rc=$? >> " + out);
      ASSERT_TRUE(finished()) << pane_.screen();
      break;
    case Layout::inner_shell:
      pane_.type(k + " new --no-attach > " + out + " 2>&1; echo rc=$? >> " + out);
      ASSERT_TRUE(finished()) << pane_.screen();
      break;
    case Layout::forged_root: {
      const std::string fake = dir_.file("kel");
      std::filesystem::copy_file("/bin/sleep", fake);
      ::chmod(fake.c_str(), 0755);
      pane_.type(fake + " 600 & echo $! > " + out + ".pid; echo rc=0 >> " + out);
      ASSERT_TRUE(finished()) << pane_.screen();
      const pid_t forged = static_cast<pid_t>(std::atoi(readFile(out + ".pid").c_str()));
      std::optional<process_birth::Identity> id;
      ASSERT_TRUE(waitUntil([&] {
        std::error_code ec;
        if (!std::filesystem::read_symlink("/proc/" + std::to_string(forged) + "/exe", ec).string().ends_with("/kel"))
          return false;
        auto now = process_birth::Identity::capture(forged);
        if (now) id = *now;
        return now.has_value();
      })) << readFile(out + ".pid");
      // What any process of the account can write: a birth ledger record.
      birth_ledger::Root root;
      root.identity = {id->start, id->pid};
      root.backing = "s9.g9";
      root.facts = birth_ledger::LinuxFacts{};
      root.home = birth_ledger::homeDigest(home_.path());
      auto store = birth_ledger::Store::init();
      ASSERT_TRUE(store.has_value());
      auto fork_store = store->prepareFork();
      ASSERT_TRUE(fork_store.has_value());
      ASSERT_TRUE(fork_store->append(root).has_value());
      break;
    }
  }
  if (!client.empty()) {
    ASSERT_TRUE(waitUntil([&] {
      std::vector<pid_t> all;
      below(outer_host, {}, all);
      return std::any_of(all.begin(), all.end(), [&](pid_t p) { return cmdline(p).find(" " + client) != std::string::npos; });
    }, std::chrono::seconds(30))) << pane_.screen();
  }
  ASSERT_EQ(readFile(out).find("rc=") == std::string::npos || readFile(out).find("rc=0") != std::string::npos, true)
      << readFile(out);

  // The custody roots: both homes' daemons and hubs and every other shell's host.
  struct Root {
    pid_t pid;
    std::string socket;
    bool ends_with_kill_all;  // a shell of this home
  };
  std::vector<Root> roots;
  for (const std::string& home : {home_.path(), other_.path()}) {
    if (registered(home, "kel.pid") > 0) roots.push_back({registered(home, "kel.pid"), home + "/kel.sock", false});
    if (registered(home, "hub.pid") > 0)
      roots.push_back({registered(home, "hub.pid"), home + "/dod/watch/hub.sock", false});
    const nlohmann::json shells = shellPids(home);
    for (auto& [name, pid] : shells.items()) {
      if (home == home_.path() && name == outer) continue;
      roots.push_back({parentOf(pid.get<pid_t>()), home + "/dod/" + name, home == home_.path()});
    }
  }
  const std::size_t expected_roots = 2 + (layout == Layout::started_other_home ? 3 : 0) +
                                     (layout == Layout::attach_other || layout == Layout::inner_shell ? 1 : 0);
  ASSERT_EQ(roots.size(), expected_roots) << shellPids().dump() << shellPids(other_.path()).dump();
  std::vector<pid_t> apart;
  for (const Root& r : roots) apart.push_back(r.pid);
  std::vector<pid_t> workload{outer_shell};
  below(outer_host, apart, workload);
  std::sort(workload.begin(), workload.end());
  workload.erase(std::unique(workload.begin(), workload.end()), workload.end());
  if (layout == Layout::started_daemon || layout == Layout::started_other_home) {
    // The daemon a verb started hangs below the outer host, which adopted it.
    EXPECT_TRUE(std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return parentOf(r.pid) == outer_host; }));
  }

  if (end == End::hung_up) {
    ASSERT_NO_FATAL_FAILURE(hangUp(outer));
  }
  switch (end) {
    case End::by_name:
    case End::hung_up:
      killByName(outer);
      break;
    case End::kill_all:
      killAll(outer);
      break;
    case End::shell_exits:
      if (layout == Layout::watch_foreground || layout == Layout::attach_other) ::kill(outer_shell, SIGKILL);
      else pane_.type("exit");
      break;
  }

  // The outer shell is gone with every process of its own, clients
  // included, and leaves no receipt.
  EXPECT_TRUE(waitUntil([&] { return !shellPids().contains(outer); }, std::chrono::seconds(30)))
      << shellPids().dump() << hostLog(outer);
  std::vector<pid_t> left;
  EXPECT_TRUE(waitUntil([&] {
    left.clear();
    for (pid_t p : workload)
      if (runs(p)) left.push_back(p);
    return left.empty();
  }, std::chrono::seconds(20))) << left.size() << " left, first " << (left.empty() ? "" : cmdline(left[0]))
                                << hostLog(outer);
  EXPECT_TRUE(waitUntil([&] { return !runs(outer_host); }, std::chrono::seconds(20))) << hostLog(outer);
  EXPECT_NE(::access(home_.file("dod/kill-errors/" + outer).c_str(), F_OK), 0)
      << readFile(home_.file("dod/kill-errors/" + outer));
  // Every daemon, hub and other shell runs on and serves.
  for (const Root& r : roots) {
    if (end == End::kill_all && r.ends_with_kill_all) continue;
    EXPECT_TRUE(runs(r.pid)) << r.socket;
    EXPECT_TRUE(answers(r.socket)) << r.socket;
  }
  EXPECT_EQ(kel({"ls"}).status, 0);
  if (layout == Layout::started_other_home) {
    auto listed = kel({"ls"}, {"KEL_HOME=" + other_.path()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(shellPids(other_.path()).size(), 1u);
  }
}

std::string clientCaseName(const ::testing::TestParamInfo<std::tuple<Layout, End>>& info) {
  static constexpr const char* kLayouts[] = {"WatchForeground", "WatchBackground", "AttachOther", "StartedDaemon",
                                             "StartedOtherHome", "InnerShell",      "ForgedRoot"};
  static constexpr const char* kEnds[] = {"ByName", "KillAll", "ShellExits", "HungUp"};
  return std::string(kLayouts[static_cast<int>(std::get<0>(info.param))]) +
         kEnds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Pane, ShellClients,
    ::testing::Combine(::testing::Values(Layout::watch_foreground, Layout::watch_background, Layout::attach_other,
                                         Layout::started_daemon, Layout::started_other_home, Layout::inner_shell,
                                         Layout::forged_root),
                       ::testing::Values(End::by_name, End::kill_all, End::shell_exits, End::hung_up)),
    clientCaseName);

// ---- more of kel's own roots than the proofs' budget holds ------------------

// A shell in which 32 shells of another home were started: that home's
// daemon, its hub and the 32 hosts hang below the outer shell's host, more
// than the proofs' budget proves one by one. Each is proved on the kernel's
// word without spending the budget, so the outer shell's kill ends it alone
// and names none of them unproved; they all run on and serve.
TEST_F(PaneHome, AShellThatStartedMoreShellsThanTheBudgetProvesEndsAloneAndTheyRunOn) {
  constexpr std::size_t kInner = 32;
  TempDir other;
  ::chmod(other.path().c_str(), 0700);
  // The other home goes whatever the outcome.
  struct Sweep {
    std::function<void()> run;
    ~Sweep() { run(); }
  } sweep{[&] {
    (void)kel({"kill", "--all", "localhost", "--yes"}, {"KEL_HOME=" + other.path()});
    (void)kel({"daemon", "--stop"}, {"KEL_HOME=" + other.path()});
    killHomeProcesses(other.path());
  }};
  ASSERT_NO_FATAL_FAILURE(ensureDaemon());
  ASSERT_NO_FATAL_FAILURE(startPane());
  const nlohmann::json before = shellPids();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  const std::string outer = before.begin().key();
  const std::string handle = outer.substr(0, outer.find('.'));
  const pid_t outer_shell = before.begin().value().get<pid_t>();
  const pid_t outer_host = parentOf(outer_shell);
  const std::string out = dir_.file("out");
  pane_.type("i=0; while [ $i -lt " + std::to_string(kInner) + " ]; do i=$((i+1)); KEL_HOME=" + other.path() + " " +
             KEL_BINARY + " new --no-attach >> " + out + " 2>&1 || break; done; echo rc=$? >> " + out);
  ASSERT_TRUE(waitUntil([&] { return readFile(out).find("rc=") != std::string::npos; }, std::chrono::seconds(300)))
      << pane_.screen();
  ASSERT_NE(readFile(out).find("rc=0"), std::string::npos) << readFile(out);

  std::vector<pid_t> roots;
  for (const char* name : {"kel.pid", "hub.pid"}) {
    std::istringstream words(readFile(other.file(name)));
    pid_t p = 0;
    if (words >> p && p > 0) roots.push_back(p);
  }
  const nlohmann::json inner = shellPids(other.path());
  ASSERT_EQ(inner.size(), kInner) << inner.dump();
  for (auto& [name, pid] : inner.items()) roots.push_back(parentOf(pid.get<pid_t>()));
  const auto below = std::count_if(roots.begin(), roots.end(), [&](pid_t p) { return parentOf(p) == outer_host; });
  ASSERT_GT(below, 32) << "roots below the outer host";

  auto killed = kel({"kill", handle});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(outer).substr(0, 4000);
  EXPECT_EQ(killed.out, "killed: " + handle + "\n") << killed.err;
  EXPECT_TRUE(waitUntil([&] { return !shellPids().contains(outer) && !runs(outer_host); }, std::chrono::seconds(30)))
      << shellPids().dump() << hostLog(outer).substr(0, 4000);
  for (pid_t p : roots) EXPECT_TRUE(runs(p)) << p;
  EXPECT_EQ(shellPids(other.path()).size(), kInner) << shellPids(other.path()).dump();
}

// ---- what a shell's own programs name -----------------------------------------

// A program of the shell that names homes, pid files and sockets of its own
// choosing, so that the census's proof of custody roots reads what it wrote.
enum class Program {
  fifo_copy,         // a copy of sleep named kel whose KEL_HOME holds a FIFO at kel.pid
  fifo_kel,          // the real kel in such a home, waiting on the home's daemon, which never answers
  many_homes,        // a shell copy named kel with 2,400 --home words, each a home with bare pid files naming it
  named_interpreter, // a perl copy named kel that shrugs off the hang-up, its own home with a bare kel.pid and
                     // the socket it bound at kel.sock
  forged_records     // 40 of the real kel in such a home, each waiting on its daemon, that records of this boot
                     // call other shells' hosts
};

class ShellPrograms : public PaneHome, public ::testing::WithParamInterface<Program> {
 protected:
  void TearDown() override {
    // Safety only: a host blocked on a FIFO is freed, and the program's
    // processes (of another home) go, their held requests let go.
    for (const std::string& fifo : fifos_) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    for (pid_t pid : program_) ::kill(pid, SIGKILL);
    letGo();
    mute_.reset();
    PaneHome::TearDown();
  }
  static void below(pid_t root, std::vector<pid_t>& out) {
    for (pid_t child : childrenOf(root)) {
      out.push_back(child);
      below(child, out);
    }
  }
  std::string privateDir(const std::string& name) {
    const std::string d = dir_.file(name);
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), 0700);
    return d;
  }
  std::string copyAsKel(const std::string& from) {
    const std::string to = privateDir("bin") + "/kel";
    std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
    return to;
  }
  std::string fifoIn(const std::string& dir) {
    const std::string f = dir + "/kel.pid";
    EXPECT_EQ(::mkfifo(f.c_str(), 0600), 0);
    fifos_.push_back(f);
    return f;
  }

  // The daemon of home `dir`, served by the test: it answers the version
  // handshake with the version the client expects and holds every other
  // request unanswered until the test lets go. A `kel kill --all` of that
  // home waits on its shell list for the shell-RPC budget the environment
  // sets, so the program's kel processes are the real binary, alive for
  // the test's life, and end once let go.
  void muteDaemonIn(const std::string& dir) {
    mute_ = std::make_unique<FakeRpcDaemon>(
        dir + "/kel.sock", FakeRpcDaemon::EveryFrame{[this](const FakeRpcDaemon::Request& r)
                                                          -> std::optional<FakeRpcDaemon::Answer> {
          if (r.method == kVersion) {
            auto asked = nlohmann::json::parse(r.payload, nullptr, false);
            if (!asked.is_object() || !asked["expected_version"].is_string()) return std::nullopt;
            return FakeRpcDaemon::Answer{nlohmann::json{{"version", asked["expected_version"]}}.dump(), std::nullopt,
                                         false};
          }
          std::unique_lock g(held_mutex_);
          ++held_;
          held_changed_.notify_all();
          held_changed_.wait_for(g, kHeldMs, [&] { return let_go_; });
          return std::nullopt;
        }});
    ASSERT_TRUE(mute_->bound());
  }
  std::string waitingKel(const std::string& home) {
    return "KEL_HOME=" + home + " KEL_SHELL_RPC_MS=" + std::to_string(kHeldMs.count()) + " " +
           std::string(KEL_BINARY) + " kill --all localhost --yes";
  }
  int held() {
    std::lock_guard g(held_mutex_);
    return held_;
  }
  void letGo() {
    std::lock_guard g(held_mutex_);
    let_go_ = true;
    held_changed_.notify_all();
  }

  static constexpr std::uint8_t kVersion = 7;
  static constexpr int kForged = 40;
  // The longest shell-RPC budget a client takes: longer than any test.
  static constexpr std::chrono::milliseconds kHeldMs{600000};
  std::vector<std::string> fifos_;
  std::vector<pid_t> program_;
  std::mutex held_mutex_;
  std::condition_variable held_changed_;
  int held_ = 0;
  bool let_go_ = false;
  std::unique_ptr<FakeRpcDaemon> mute_;
};

TEST_P(ShellPrograms, AShellEndsWithWhatItsProgramsNameOrRefusesWithinTheBudget) {
  const Program program = GetParam();
  ASSERT_NO_FATAL_FAILURE(ensureDaemon());
  const std::string d = dir_.path();
  const std::string pid_file = dir_.file("program.pid");
  std::string body;   // the program, exec'd by the script the shell runs
  std::string ready;  // a file the program makes once it is set up
  switch (program) {
    case Program::fifo_copy: {
      const std::string x = privateDir("x");
      fifoIn(x);
      body = "KEL_HOME=" + x + " exec " + copyAsKel("/bin/sleep") + " 600";
      break;
    }
    case Program::fifo_kel: {
      const std::string x = privateDir("x");
      fifoIn(x);
      ASSERT_NO_FATAL_FAILURE(muteDaemonIn(x));
      body = "exec env " + waitingKel(x);
      break;
    }
    case Program::many_homes: {
      std::string homes;
      for (int i = 1; i <= 2400; ++i) {
        std::filesystem::create_directories(d + "/h/" + std::to_string(i));
        homes += " --home " + d + "/h/" + std::to_string(i);
      }
      ready = d + "/h/2400/hub.pid";
      body = "exec " + copyAsKel("/bin/sh") +
             " -c 'for a; do [ \"$a\" = --home ] || { echo $$ > \"$a/kel.pid\"; echo $$ > \"$a/hub.pid\"; }; done; "
             "sleep 600; :' kel" + homes;
      break;
    }
    case Program::named_interpreter: {
      const std::string own = privateDir("own");
      ready = own + "/ready";
      body = "KEL_HOME=" + own + " exec " + copyAsKel("/usr/bin/perl") +
             " -e '$SIG{HUP} = \"IGNORE\"; use Socket; my $d = $ARGV[0]; socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die; "
             "bind($s, pack_sockaddr_un(\"$d/kel.sock\")) or die; listen($s, 5) or die; "
             "open(my $f, \">\", \"$d/kel.pid\") or die; print $f \"$$\\n\"; close $f; "
             "if (fork() == 0) { exec \"sleep\", \"600\"; } open(my $r, \">\", \"$d/ready\"); close $r; sleep 600;' " +
             own;
      break;
    }
    case Program::forged_records: {
      const std::string x = privateDir("x");
      fifoIn(x);
      ASSERT_NO_FATAL_FAILURE(muteDaemonIn(x));
      ready = dir_.file("forged.done");
      // The shell outlives the processes the refusal names, as a shell
      // typed into does, so that it is the next kill that ends it (a shell
      // with nothing left of it would end with them).
      body = "i=0; while [ $i -lt " + std::to_string(kForged) + " ]; do i=$((i+1)); " + waitingKel(x) + " & echo $! >> " +
             dir_.file("forged.pids") + "; done; : > " + ready + "; wait; exec sleep 600";
      break;
    }
  }
  const std::string script = dir_.file("run");
  writeFile(script, "#!/bin/sh\necho $$ > " + pid_file + "\n" + body + "\n");
  ::chmod(script.c_str(), 0755);
  auto made = kel({"new", "--no-attach", "--exec", "--", "sh", "-c", script + " & wait"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = made.out.substr(0, made.out.find('\n'));
  ASSERT_TRUE(shellPids().contains(backing)) << made.out << shellPids().dump();
  const pid_t shell = shellPids()[backing].get<pid_t>();

  // The program is set up, each of its kel processes running its own
  // image (the exec is through).
  auto runsKel = [](pid_t p) {
    std::error_code ec;
    return p > 0 && std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename() == "kel";
  };
  // The real kel processes wait on their home's daemon once it holds a
  // request of each.
  const int waiting = program == Program::fifo_kel ? 1 : program == Program::forged_records ? kForged : 0;
  pid_t pid = 0;
  std::vector<pid_t> kels;
  ASSERT_TRUE(waitUntil([&] {
    pid = static_cast<pid_t>(std::atoi(readFile(pid_file).c_str()));
    kels.clear();
    if (program != Program::forged_records) kels.push_back(pid);
    std::istringstream pids(readFile(dir_.file("forged.pids")));
    for (pid_t p; pids >> p;) kels.push_back(p);
    return pid > 0 && (ready.empty() || ::access(ready.c_str(), F_OK) == 0) && std::all_of(kels.begin(), kels.end(), runsKel) &&
           held() >= waiting;
  }, std::chrono::seconds(30))) << readFile(pid_file) << held() << " held" << hostLog(backing);
  if (program == Program::forged_records) {
    // What any process of the account can write: a root record of this
    // boot for each, naming it the host of a shell of the home.
    auto store = birth_ledger::Store::init();
    ASSERT_TRUE(store.has_value());
    auto fork_store = store->prepareFork();
    ASSERT_TRUE(fork_store.has_value());
    for (pid_t p : kels) {
      auto id = process_birth::Identity::capture(p);
      ASSERT_TRUE(id.has_value());
      birth_ledger::Root root;
      root.identity = {id->start, id->pid};
      root.backing = "f" + std::to_string(p) + ".g1";
      root.facts = birth_ledger::LinuxFacts{};
      root.home = birth_ledger::homeDigest(home_.path());
      ASSERT_TRUE(fork_store->append(root).has_value()) << p;
    }
  }
  std::vector<pid_t> workload{shell, pid};
  below(pid, workload);
  program_ = workload;

  auto killed = kel({"kill", backing});
  if (program == Program::forged_records) {
    // More proofs than the budget allows: no signal sent, and a refusal
    // that names every kel process it could not prove and says how to end
    // them; done as it says, the next kill ends the shell.
    EXPECT_NE(killed.status, 0) << killed.out << killed.err;
    const std::string handle = backing.substr(0, backing.find('.'));
    const std::string opening = "kel: kill refused: within its budget, kel could not prove which kel processes in "
                                "shell '" + handle + "' are other homes' daemons, so it did not end the shell. Not proved: pids ";
    ASSERT_TRUE(killed.err.starts_with(opening)) << killed.err;
    const std::string rest = killed.err.substr(opening.size());
    const std::string list = rest.substr(0, rest.find('.'));
    EXPECT_EQ(rest, list + ". They may be the daemons or session hosts of kel homes started inside this shell: "
                           "ending one ends every shell of its home. If that is meant, end them (kill " +
                        list + "), then end the shell: kel kill " + handle + "\n");
    // Every forged process is named, with the kel processes they started.
    std::vector<pid_t> named;
    std::istringstream words(list);
    for (pid_t p; words >> p;) named.push_back(p);
    EXPECT_TRUE(std::ranges::is_sorted(named)) << list;
    for (pid_t p : kels) EXPECT_TRUE(std::ranges::binary_search(named, p)) << p << " not in " << list;
    EXPECT_TRUE(runs(shell));
    for (pid_t p : named) ::kill(p, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return std::none_of(named.begin(), named.end(), runs); }, std::chrono::seconds(20)));
    killed = kel({"kill", backing});
  }
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err << hostLog(backing);
  EXPECT_TRUE(killed.out.starts_with("killed: ")) << killed.out << killed.err;
  EXPECT_TRUE(waitUntil([&] { return !shellPids().contains(backing); }, std::chrono::seconds(30)))
      << shellPids().dump() << hostLog(backing);
  std::vector<pid_t> left;
  EXPECT_TRUE(waitUntil([&] {
    left.clear();
    for (pid_t p : workload)
      if (runs(p)) left.push_back(p);
    return left.empty();
  }, std::chrono::seconds(20))) << left.size() << " left" << hostLog(backing);
  EXPECT_EQ(kel({"ls"}).status, 0);
  (void)kel({"daemon", "--stop"});
  EXPECT_TRUE(waitUntil([&] { return running().empty(); }, std::chrono::seconds(20))) << hostLog(backing);
}

std::string programCaseName(const ::testing::TestParamInfo<Program>& info) {
  static constexpr const char* kNames[] = {"FifoCopy", "FifoKel", "ManyHomes", "NamedInterpreter", "ForgedRecords"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Exec, ShellPrograms,
                         ::testing::Values(Program::fifo_copy, Program::fifo_kel, Program::many_homes,
                                           Program::named_interpreter, Program::forged_records),
                         programCaseName);

}  // namespace shell_custody_test
}  // namespace kel::test
