// The remedies of a kill refused for what a shell's workload is, run through
// the real kel in a fresh private home: a shell whose host was killed while
// its jobs, each in a session of its own, run on (so no one session ends
// them), and a shell one of whose processes has more threads than the
// census reads. Each sentence is reached, the command it names outside kel
// is typed as written, and the kel command it names then ends the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/job_gate.h"
#include "support/json.h"
#include "support/listed_shells.h"
#include "support/remedy_words.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::remedy_workload_test {

using std::string;
using std::vector;
using test::readFile;
using test::RunResult;
using test::runs;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

constexpr std::uint8_t kList = 1;

// How many processes run below `root`, from one look at every process's
// parent.
std::size_t descendants(pid_t root) {
  std::map<pid_t, vector<pid_t>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto st = test::procStat(pid); st && st->state != 'Z') children[st->ppid].push_back(pid);
  }
  std::size_t n = 0;
  vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      ++n;
      next.push_back(c);
    }
  }
  return n;
}

class RemedyWorkload : public ::testing::Test {
 protected:
  void SetUp() override { test::paneShellEnvironment(env_, account_.path()); }
  void TearDown() override {
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
    for (pid_t p : jobs_) ::kill(p, SIGKILL);
    test::killHomeProcesses(home_.path());
  }
  RunResult kel(vector<string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  string hostLog() { return readFile(home_.file("dod/logs/" + backing_ + ".log")).substr(0, 4000); }
  // A detached shell running `script` under /bin/sh: its backing, its pid and
  // its host's.
  void start(const string& script) {
    const string file = dir_.file("run");
    writeFile(file, "#!/bin/sh\n" + script);
    ::chmod(file.c_str(), 0755);
    auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", file});
    ASSERT_EQ(made.status, 0) << made.err;
    backing_ = made.out.substr(0, made.out.find('\n'));
    handle_ = backing_.substr(0, backing_.find('.'));
    test::RpcClient c(home_.file("kel.sock"));
    ASSERT_TRUE(c.ok());
    const auto listed = nlohmann::json::parse(c.call(kList, "{}").payload, nullptr, false);
    ASSERT_TRUE(listed.is_object() && listed.contains("shell_pids") && listed["shell_pids"].contains(backing_))
        << listed.dump();
    shell_ = listed["shell_pids"][backing_].get<pid_t>();
    host_ = test::parentOf(shell_);
  }
  // The pid a job of the shell wrote to `file`, once it runs.
  pid_t jobIn(const string& file) {
    pid_t job = 0;
    EXPECT_TRUE(waitUntil([&] {
      job = static_cast<pid_t>(std::atoi(readFile(file).c_str()));
      return job > 0 && runs(job);
    }, 30s)) << file << "\n" << hostLog();
    if (job > 0) jobs_.push_back(job);
    return job;
  }
  bool listed(const string& backing) { return test::listedByBacking(kel({"ls", "--backing-ids"}).out, backing); }
  // Whether the account's process limit (threads count against it) holds
  // `n` more beside what the suite runs; root is not bound by it.
  static bool roomFor(std::size_t n) {
    rlimit nproc{};
    return ::geteuid() == 0 || ::getrlimit(RLIMIT_NPROC, &nproc) != 0 || nproc.rlim_cur == RLIM_INFINITY ||
           nproc.rlim_cur >= n + 1024;
  }

  test::EnvGuard env_;
  test::TempHome home_;
  test::TempDir account_;
  test::TempDir dir_;
  string backing_, handle_;
  pid_t shell_ = 0, host_ = 0;
  vector<pid_t> jobs_;
};

// A session host killed outside kel while two jobs of its shell, each in a
// session of its own, run on: --prove-gone is refused, naming both and the
// `kill` that ends them (no one session holds them both); typed as written it
// ends them, and the --prove-gone it names then removes the shell.
TEST_F(RemedyWorkload, AProveGoneOfAShellWhoseJobsRunInSessionsApartNamesTheKillOfEach) {
  const string a = dir_.file("a"), b = dir_.file("b");
  ASSERT_NO_FATAL_FAILURE(start("setsid sh -c 'echo $$ > " + a + "; exec sleep 600' &\nsetsid sh -c 'echo $$ > " + b +
                                "; exec sleep 600' &\nwait\n"));
  const pid_t first = jobIn(a), second = jobIn(b);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_NE(getsid(first), getsid(second));
  ASSERT_EQ(::kill(host_, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !runs(host_) && !runs(shell_); }, 30s));
  ASSERT_TRUE(runs(first) && runs(second));

  auto refused = kel({"kill", "--prove-gone", backing_});
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("killed"), string::npos) << refused.out;
  ASSERT_TRUE(refused.err.starts_with("kel: kill refused: shell '" + handle_ +
                                      "' has no session host, but processes it started still run (pids "))
      << refused.err;
  const string end = test::quotedAfter(refused.err, "End them ", '(', ')');
  std::istringstream words(end);
  string verb;
  std::set<pid_t> named;
  words >> verb;
  for (pid_t p; words >> p;) named.insert(p);
  EXPECT_EQ(verb, "kill") << refused.err;
  EXPECT_EQ(named, (std::set<pid_t>{first, second})) << refused.err;
  const auto assertion = test::remediesIn(refused.err);
  ASSERT_EQ(assertion.size(), 1u) << refused.err;
  EXPECT_EQ(test::joinedCommand(assertion[0]), "kel kill --prove-gone " + backing_) << refused.err;
  EXPECT_TRUE(listed(backing_));

  // The remedy as written, then the assertion it names.
  auto ended = test::run({"/bin/sh", "-c", end});
  EXPECT_EQ(ended.status, 0) << end << ": " << ended.err;
  ASSERT_TRUE(waitUntil([&] { return !runs(first) && !runs(second); }, 30s)) << end;
  auto removed = kel(assertion[0]);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(removed.out.starts_with("killed: ")) << removed.out << removed.err;
  EXPECT_FALSE(listed(backing_));
}

// A job of the shell with more threads than the census reads of one
// process: the kill is refused, naming that process and the `kill` that ends
// it; typed as written it ends the job, and the kill the sentence names
// then ends the shell, which runs on meanwhile.
TEST_F(RemedyWorkload, AKillPastTheThreadLimitNamesTheKillOfThatProcessAndThenEndsTheShell) {
  constexpr int kThreads = 4300;
  if (!roomFor(kThreads)) GTEST_SKIP() << "the process limit cannot hold " << kThreads << " threads";
  test::JobGate gate(dir_.file("gate"));
  ASSERT_TRUE(gate.held());
  const string crowd = dir_.file("crowd"), ready = dir_.file("ready"), reaped = dir_.file("reaped");
  // The shell waits for the job, then stays as a program the kill ends.
  ASSERT_NO_FATAL_FAILURE(start(string(THREAD_CROWD) + " " + gate.path() + " " + std::to_string(kThreads) + " " + ready +
                                " & echo $! > " + crowd + "\nwait $!\n: > " + reaped + "\nexec sleep 600\n"));
  const pid_t job = jobIn(crowd);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(waitUntil([&] { return ::access(ready.c_str(), F_OK) == 0 || !runs(job); }, 60s));
  ASSERT_TRUE(runs(job)) << "the crowd could not start its threads";

  auto refused = kel({"kill", handle_});
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("killed"), string::npos) << refused.out;
  const string pid = std::to_string(job);
  EXPECT_EQ(refused.err, "kel: kill refused: shell '" + handle_ +
                             "' has more processes than kel can account for, so it ended none of them and the shell "
                             "runs on: process " + pid + " has 4,301 threads, and kel reads at most 4,096 threads of "
                             "one process. End that process (`kill " + pid + "`), then run: kel kill " + handle_ + "\n")
      << hostLog();
  ASSERT_TRUE(runs(shell_));
  const auto retry = test::remediesIn(refused.err);
  ASSERT_EQ(retry.size(), 1u) << refused.err;

  // The remedy as written, then the kill it names.
  const string end = test::quotedAfter(refused.err, "End that process ", '`', '`');
  auto ended = test::run({"/bin/sh", "-c", end});
  EXPECT_EQ(ended.status, 0) << end << ": " << ended.err;
  ASSERT_TRUE(waitUntil([&] { return ::access(reaped.c_str(), F_OK) == 0; }, 30s)) << end << "\n" << hostLog();
  ASSERT_TRUE(runs(shell_));
  auto again = kel(retry[0]);
  EXPECT_EQ(again.status, 0) << again.out << again.err << hostLog();
  EXPECT_EQ(again.out, "killed: " + handle_ + "\n");
  EXPECT_TRUE(waitUntil([&] { return !runs(shell_) && !runs(host_); }, 30s)) << hostLog();
}

// More processes below the shell than the census tracks, under two parents
// none of whose children are past the limit of one process: the kill is
// refused, counting them; once some of them end (every child of the parent
// of most), the kill it names ends the shell and the rest.
TEST_F(RemedyWorkload, AKillPastTheProcessLimitEndsTheShellOnceSomeOfThemEnd) {
  constexpr int kMost = 4000, kRest = 200;
  if (!roomFor(kMost + kRest)) GTEST_SKIP() << "the process limit cannot hold " << kMost + kRest << " jobs";
  test::JobGate gate(dir_.file("gate"));
  ASSERT_TRUE(gate.held());
  const string parent = dir_.file("parent");
  ASSERT_NO_FATAL_FAILURE(start("for n in " + std::to_string(kMost) + " " + std::to_string(kRest) +
                                "; do sh -c 'for i in $(seq 1 '$n'); do flock -s " + gate.path() +
                                " true & done; echo $$ > " + parent + "'$n'; wait' & done\nwait\n"));
  const pid_t first = jobIn(parent + std::to_string(kMost)), second = jobIn(parent + std::to_string(kRest));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_LE(test::childrenOf(first).size(), 4096u);

  auto refused = kel({"kill", handle_});
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_EQ(refused.out.find("killed"), string::npos) << refused.out;
  // Everything below the host: the shell, the two parents and their children.
  const std::size_t below = descendants(host_);
  ASSERT_GT(below, std::size_t{kMost + kRest});
  const string count = std::to_string(below / 1000) + "," + std::to_string(below % 1000 + 1000).substr(1);
  EXPECT_EQ(refused.err, "kel: kill refused: shell '" + handle_ +
                             "' has more processes than kel can account for, so it ended none of them and the shell "
                             "runs on: it runs " + count + " processes, and kel tracks at most 4,096 processes of one "
                             "shell. End some of them, then run: kel kill " + handle_ + "\n")
      << hostLog();
  ASSERT_TRUE(runs(shell_));
  const auto retry = test::remediesIn(refused.err);
  ASSERT_EQ(retry.size(), 1u) << refused.err;

  // Some of them ended, then the kill it names.
  auto ended = test::run({"/bin/sh", "-c", "pkill -P " + std::to_string(first)});
  EXPECT_EQ(ended.status, 0) << ended.err;
  ASSERT_TRUE(waitUntil([&] { return !runs(first); }, 60s)) << test::childrenOf(first).size() << " left";
  auto again = kel(retry[0]);
  EXPECT_EQ(again.status, 0) << again.out << again.err << hostLog();
  EXPECT_EQ(again.out, "killed: " + handle_ + "\n");
  EXPECT_TRUE(waitUntil([&] { return !runs(shell_) && !runs(host_) && !runs(second); }, 60s)) << hostLog();
}

}  // namespace kel::remedy_workload_test
