// The workload census against real process trees below a real subreaper,
// and the receipt files it leaves.
//
// Each tree test forks a helper that makes itself a child subreaper (as a
// session host is), starts the shell tree, runs the receipt-wrapped
// termination and reports one line over a pipe; the test process never
// becomes a subreaper itself.
#include "shell_workload/shell_workload.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix_compat.h"
#include "state/birth_ledger.h"
#include "state/process_birth.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace shell_workload_test {

namespace sw = kel::shell_workload;
using kel::Error;

bool pidExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The SIGHUP bit of the process's ignored-signal mask.
bool ignoresHup(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & 1ULL) != 0;
    }
  }
  return false;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

struct TreeReport {
  std::string outcome;  // completed, refused, receipt_failed
  std::string error;
  long ms = -1;
  bool all_gone = false;
  bool all_alive = false;
  bool has_final = false;
  bool has_pending = false;
  std::string receipt;
  long kel_pid = 0;
  std::string refreshed;  // "-" when not asked, "1", "0" or an error name
  bool has_census_tmp = false;
};

// How a tree run ends: plainly, or refused by a leader check that leaves a
// short-lived child of the host behind (so the census is incomplete at the
// refusal and complete once that child is gone), then refreshed; with
// `refresh_after_delete` the final receipt is removed before the refresh.
enum class Mode { plain, refresh, refresh_after_delete };

// The system's clock moved ahead by each sleep asked of it, until it has
// moved `jump_ms`; later sleeps are real. A kill on this clock reaches its
// SIGKILL without waiting the hangup's grace in real time.
class MovedClock final : public kel::io_ctx::Clock {
 public:
  explicit MovedClock(std::int64_t jump_ms) : jump_ms_(jump_ms) {}
  std::int64_t monotonicNs() const override {
    return kel::io_ctx::systemClock().monotonicNs() + moved_ms_ * 1'000'000;
  }
  void sleepMs(std::uint64_t ms) const override {
    if (moved_ms_ < jump_ms_) moved_ms_ += static_cast<std::int64_t>(ms);
    else kel::io_ctx::systemClock().sleepMs(ms);
  }
  std::int64_t moved() const { return moved_ms_; }

 private:
  std::int64_t jump_ms_;
  mutable std::int64_t moved_ms_ = 0;
};

// Runs `script` under `sh -c` below a forked subreaper and terminates it
// with receipts under `home`. The script prints one pid per line of the
// processes it started, then "ready"; `hup_ignorer` is the index of the
// printed pid that ignores SIGHUP, `kel_index` the one that runs a copy
// named kel (or -1). With `clock` the kill runs on it and the report's ms
// is how far the kill moved it.
TreeReport runTree(const std::string& home, const std::string& script, int hup_ignorer,
                   int kel_index, Mode mode = Mode::plain, bool forge_ledger = false,
                   const MovedClock* clock = nullptr) {
  int report[2];
  EXPECT_EQ(::pipe(report), 0);
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int out[2];
    if (::pipe(out) != 0) ::_exit(90);
    pid_t leader = ::fork();
    if (leader == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::vector<pid_t> pids;
    {
      std::string acc;
      char buf[256];
      while (acc.find("ready\n") == std::string::npos) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) ::_exit(91);
        acc.append(buf, static_cast<std::size_t>(n));
      }
      std::istringstream lines(acc);
      std::string line;
      while (std::getline(lines, line) && line != "ready") pids.push_back(std::stoi(line));
    }
    // The trap and the exec must have happened before the kill starts.
    bool settled = kel::test::waitUntil(
        [&] {
          if (hup_ignorer >= 0 && !ignoresHup(pids[hup_ignorer])) return false;
          if (kel_index >= 0 && !exeOf(pids[kel_index]).ends_with("/kel")) return false;
          return true;
        }, std::chrono::milliseconds(5000));
    if (!settled) ::_exit(92);
    if (forge_ledger) {
      // What any process of the account can write: a ledger record naming
      // the kel process the host of another shell of the home.
      auto id = kel::process_birth::Identity::capture(pids[kel_index]);
      auto store = kel::birth_ledger::Store::init();
      if (!id || !store) ::_exit(93);
      kel::birth_ledger::Root root;
      root.identity = {id->start, id->pid};
      root.backing = "s2.g2";
      root.facts = kel::birth_ledger::LinuxFacts{};
      root.home = kel::birth_ledger::homeDigest(home);
      auto fork_store = store->prepareFork();
      if (!fork_store || !fork_store->append(root)) ::_exit(94);
    }

    std::vector<pid_t> all = pids;
    all.push_back(leader);
    sw::Environment host;
    host.validatePtyGroup = [] { return kel::Result<void>{}; };
    host.discardPtyOutput = [] {};
    host.leaderExited = [leader, mode]() -> kel::Result<bool> {
      if (mode != Mode::plain) {
        if (::fork() == 0) {
          ::usleep(300 * 1000);
          ::_exit(0);
        }
        return kel::fail(Error::PtyLeaderStillRunning);
      }
      siginfo_t info{};
      if (::waitid(P_PID, leader, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return kel::fail(Error::PtyLeaderStillRunning);
      return true;
    };
    host.allowSocketUnlink = [](bool) {};
    host.noteEvent = [](std::string_view) {};

    sw::Workload w(clock ? static_cast<const kel::io_ctx::Clock&>(*clock) : kel::io_ctx::systemClock());
    auto t0 = std::chrono::steady_clock::now();
    auto result = w.terminateWithReceipt(leader, host, home + "/dod", "s1.g1");
    long ms = clock ? static_cast<long>(clock->moved())
                    : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                          .count();
    bool alive_after = true;
    for (pid_t p : all) alive_after = alive_after && pidExists(p);
    std::string dir = home + "/dod/kill-errors/";
    std::string refreshed = "-";
    if (mode != Mode::plain) {
      if (mode == Mode::refresh_after_delete) {
        ::unlink((dir + "s1.g1").c_str());
        kel::test::waitUntil([&] { return w.confirmCensus(false).has_value(); }, std::chrono::milliseconds(3000));
      }
      refreshed = "0";
      kel::test::waitUntil(
          [&] {
            auto r = w.refreshFailureReceiptIfEmpty(home + "/dod", "s1.g1", false);
            refreshed = r ? (*r ? "1" : "0") : std::string(kel::errorName(r.error()));
            return refreshed != "0" || mode == Mode::refresh_after_delete;
          }, std::chrono::milliseconds(3000));
    }
    ::waitpid(leader, nullptr, WNOHANG);
    bool gone = true;
    for (pid_t p : all) gone = gone && !pidExists(p);
    // Leave nothing behind whatever happened.
    for (pid_t p : all) ::kill(p, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }

    std::string receipt = kel::test::readFile(dir + "s1.g1");
    const char* names[] = {"completed", "refused", "receipt_failed"};
    std::string line = std::string(names[static_cast<int>(result.outcome)]) + "\n" +
                       std::string(result.error ? kel::errorName(*result.error) : "-") + "\n" +
                       std::to_string(ms) + "\n" + (gone ? "1" : "0") + "\n" +
                       (alive_after ? "1" : "0") + "\n" +
                       (std::filesystem::exists(dir + "s1.g1") ? "1" : "0") + "\n" +
                       (std::filesystem::exists(dir + "s1.g1.pending") ? "1" : "0") + "\n" +
                       std::to_string(kel_index >= 0 ? pids[kel_index] : 0) + "\n" + refreshed +
                       "\n" + (std::filesystem::exists(dir + "s1.g1.census.tmp") ? "1" : "0") +
                       "\n" + receipt;
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string acc;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    acc.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(helper, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
  TreeReport r;
  std::istringstream in(acc);
  std::string v;
  std::getline(in, r.outcome);
  std::getline(in, r.error);
  std::getline(in, v), r.ms = v.empty() ? -1 : std::stol(v);
  std::getline(in, v), r.all_gone = v == "1";
  std::getline(in, v), r.all_alive = v == "1";
  std::getline(in, v), r.has_final = v == "1";
  std::getline(in, v), r.has_pending = v == "1";
  std::getline(in, v), r.kel_pid = v.empty() ? 0 : std::stol(v);
  std::getline(in, r.refreshed);
  std::getline(in, v), r.has_census_tmp = v == "1";
  std::getline(in, r.receipt, '\0');
  return r;
}

const std::string kTree =
    "sleep 300 & echo $!; (trap '' HUP; sleep 300) & echo $!; echo ready; wait";

TEST(ShellWorkload, EndsTreeWithHangupIgnorerAndLeavesNoReceipt) {
  kel::test::TempDir home;
  TreeReport r = runTree(home.path(), kTree, 1, -1);
  EXPECT_EQ(r.outcome, "completed") << r.error << " " << r.receipt;
  EXPECT_EQ(r.error, "-");
  EXPECT_TRUE(r.all_gone);
  // SIGKILL starts at 500 ms for the process that ignores SIGHUP; a loaded
  // machine may take seconds to see it gone, but a tree that was never
  // killed would run its sleeps' five minutes.
  EXPECT_GE(r.ms, 450);
  EXPECT_LE(r.ms, 20000);
  EXPECT_FALSE(r.has_final);
  EXPECT_FALSE(r.has_pending);
  struct stat st{};
  ASSERT_EQ(::stat((home.path() + "/dod/kill-errors").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The hangup's grace before SIGKILL is counted on the clock the kill is
// given, so a loop's test clock moves it: the process that ignores SIGHUP is
// killed once that clock has moved the grace, not after real waiting.
TEST(ShellWorkload, SigkillEscalationFollowsTheGivenClock) {
  kel::test::TempDir home;
  MovedClock clock(500);
  TreeReport r = runTree(home.path(), kTree, 1, -1, Mode::plain, false, &clock);
  EXPECT_EQ(r.outcome, "completed") << r.error << " " << r.receipt;
  EXPECT_TRUE(r.all_gone);
  EXPECT_GE(r.ms, 400);
  EXPECT_FALSE(r.has_final);
  EXPECT_FALSE(r.has_pending);
}

// A kel process of the shell (a client, any verb) is its workload like any
// other unless it is proved a custody root of its own; a ledger record
// naming it another shell's host, which any process of the account can
// append, proves nothing.
TEST(ShellWorkload, AKelProcessIsWorkloadEvenWithAForgedLedgerRecord) {
  for (bool forged : {false, true}) {
    kel::test::TempDir home;
    kel::test::TempDir bin;
    std::filesystem::copy_file("/bin/sleep", bin.file("kel"));
    ::chmod(bin.file("kel").c_str(), 0755);
    const std::string tree = "sleep 300 & echo $!; " + bin.file("kel") + " 300 & echo $!; echo ready; wait";
    TreeReport r = runTree(home.path(), tree, -1, 1, Mode::plain, forged);
    EXPECT_EQ(r.outcome, "completed") << forged << " " << r.error << " " << r.receipt;
    EXPECT_TRUE(r.all_gone) << forged << ": a process survived the kill";
    EXPECT_FALSE(r.has_final) << r.receipt;
    EXPECT_FALSE(r.has_pending);
  }
}

TEST(ShellWorkload, RefreshUpgradesIncompleteReceiptOnceCensusConfirms) {
  kel::test::TempDir home;
  TreeReport r = runTree(home.path(), kTree, 1, -1, Mode::refresh);
  EXPECT_EQ(r.outcome, "refused");
  EXPECT_EQ(r.error, "PtyLeaderStillRunning");
  EXPECT_EQ(r.refreshed, "1");
  EXPECT_TRUE(r.receipt.starts_with("pid=")) << r.receipt;
  EXPECT_NE(r.receipt.find(":PtyLeaderStillRunning; tracked=; unproved=; census=complete"),
            std::string::npos)
      << r.receipt;
  EXPECT_TRUE(r.receipt.ends_with("; census=complete")) << r.receipt;
  EXPECT_FALSE(r.has_census_tmp);
  EXPECT_FALSE(r.has_pending);
}

TEST(ShellWorkload, RefreshOfDeletedReceiptDoesNothing) {
  kel::test::TempDir home;
  TreeReport r = runTree(home.path(), kTree, 1, -1, Mode::refresh_after_delete);
  EXPECT_EQ(r.outcome, "refused");
  EXPECT_EQ(r.refreshed, "0");
  EXPECT_FALSE(r.has_final);
  EXPECT_FALSE(r.has_census_tmp);
}

// Children that have ended, however many: a forked helper (the test process
// keeps its own children) leaves a leader and `count` children ended, and one
// running, then reaps. Every ended child but the leader is gone, the leader
// is still waitable and the running one untouched. Past the census's 4,096
// children the reaping goes on as below it.
TEST(ShellWorkload, ReapsEveryEndedChildButTheLeaderWhateverTheirNumber) {
  for (int count : {3, 4200}) {
    // The account's process limit binds all but root (as CI runs).
    rlimit nproc{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY &&
        nproc.rlim_cur < static_cast<rlim_t>(count) + 1024) {
      GTEST_SKIP() << "the process limit (" << nproc.rlim_cur << ") cannot hold " << count << " children";
    }
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      // Whether `pid` has ended, looked at without reaping it until it has
      // or the deadline passes.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      auto ended = [&](pid_t pid) {
        for (;;) {
          siginfo_t info{};
          if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
          if (info.si_pid == pid) return true;
          if (std::chrono::steady_clock::now() > deadline) return false;
          ::usleep(1000);
        }
      };
      pid_t leader = ::fork();
      if (leader == 0) ::_exit(0);
      if (leader < 0) ::_exit(90);
      std::vector<pid_t> exited;
      for (int i = 0; i < count; ++i) {
        pid_t p = ::vfork();
        if (p == 0) ::_exit(0);
        if (p < 0) ::_exit(91);
        exited.push_back(p);
      }
      pid_t running = ::fork();
      if (running == 0) {
        ::pause();
        ::_exit(0);
      }
      if (!ended(leader)) ::_exit(92);
      for (pid_t p : exited) {
        if (!ended(p)) ::_exit(92);
      }
      auto r = sw::reapOrphans(leader);
      int code = 0;
      if (!r) code = 93;
      for (pid_t p : exited) {
        if (code == 0 && (::waitpid(p, nullptr, WNOHANG) != -1 || errno != ECHILD)) code = 94;
      }
      if (code == 0 && !ended(leader)) code = 95;
      if (code == 0 && ::kill(running, 0) != 0) code = 96;
      ::kill(running, SIGKILL);
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status)) << count;
    // 92: the children did not end; 93: reaping failed; 94: an ended child
    // was left; 95: the leader was reaped; 96: the running child was.
    EXPECT_EQ(WEXITSTATUS(status), 0) << count << " children";
  }
}

TEST(ShellWorkload, CommNamesThatCountAsForeign) {
  kel::test::TempDir dir;
  const std::pair<const char*, bool> cases[] = {
      {"bash\n", true}, {"sleep", true}, {"ke\n", true}, {"kel\n", false}, {"KELD\n", false},
      {"Kelp", false},   {"\n", false},   {"", false},
  };
  for (auto [text, foreign] : cases) {
    kel::test::writeFile(dir.file("comm"), text);
    EXPECT_EQ(sw::procCommNonKel(dir.file("comm")), foreign) << text;
  }
  EXPECT_FALSE(sw::procCommNonKel(dir.file("missing")));
}

// ---- receipts as the daemon reads them -----------------------------------------

class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir());
  }
  std::string dir() const { return home.path() + "/dod/kill-errors"; }
  std::string final_path() const { return sw::failurePath(home.path(), "s1.g1"); }
  void put(const std::string& path, const std::string& text) { kel::test::writeFile(path, text); }
  // A pid that no process has now: a child that ran and was reaped.
  static pid_t deadPid() {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
  }
  kel::test::TempDir home;
};

TEST_F(Receipts, PathAndRecognisedTexts) {
  EXPECT_EQ(sw::failurePath("/h", "s2.g3"), "/h/dod/kill-errors/s2.g3");
  EXPECT_TRUE(sw::isFailureReceipt("KillProcessesRemain"));
  EXPECT_TRUE(sw::isFailureReceipt("KillProcessesRemain:inspection-incomplete"));
  EXPECT_TRUE(sw::isFailureReceipt("pid=4:ShellProcessStillRunning; tracked=; unproved="));
  EXPECT_FALSE(sw::isFailureReceipt("KillProcessesRemainX"));
  EXPECT_FALSE(sw::isFailureReceipt("ShellProcessStillRunning"));
}

TEST_F(Receipts, LonePendingMarkerRefusesUntilHostAndLedgerProveGone) {
  const std::string pending = final_path() + ".pending";
  put(pending, std::string(sw::kPendingMarker));
  sw::Failure out;
  EXPECT_EQ(sw::requireCompleted(home.path(), "s1.g1", &out).error(), Error::KillProcessesRemain);
  EXPECT_EQ(out.slice(), "KillProcessesRemain:inspection-incomplete");
  EXPECT_TRUE(sw::isFailureReceipt(out.slice()));

  // Without proof, or while the ledger still shows a live process, it stays.
  for (auto proof : {std::optional<sw::GoneProof>{}, std::optional(sw::GoneProof{true, true}),
                     std::optional(sw::GoneProof{false, false})}) {
    EXPECT_EQ(sw::releaseGoneWorkloadFailure(home.path(), "s1.g1", nullptr, proof).error(),
              Error::KillProcessesRemain);
    EXPECT_TRUE(std::filesystem::exists(pending));
  }
  kel::test::LogLevelGuard level(kel::log_sink::Level::info);
  kel::test::StderrCapture err;
  EXPECT_TRUE(sw::releaseGoneWorkloadFailure(home.path(), "s1.g1", nullptr, sw::GoneProof{true, false}));
  err.restore();
  EXPECT_FALSE(std::filesystem::exists(pending));
  EXPECT_NE(err.text().find("lone termination marker retired backing=s1.g1"), std::string::npos)
      << err.text();

  // A pending file holding a diagnostic is not a lone marker: it stays.
  put(pending, "pid=7:ShellProcessStillRunning; tracked=7,; unproved=");
  EXPECT_EQ(sw::releaseGoneWorkloadFailure(home.path(), "s1.g1", nullptr, sw::GoneProof{true, false})
                .error(),
            Error::KillProcessesRemain);
  EXPECT_TRUE(std::filesystem::exists(pending));
}

TEST_F(Receipts, StaleCompleteCensusIsRetiredOthersStay) {
  const std::string dead = std::to_string(deadPid());
  const std::string live = std::to_string(::getpid());
  const std::string stale =
      "pid=" + dead + ":ShellProcessStillRunning; tracked=; unproved=; census=complete";
  {
    put(final_path(), stale);
    kel::test::LogLevelGuard level(kel::log_sink::Level::info);
    kel::test::StderrCapture err;
    EXPECT_TRUE(sw::releaseGoneWorkloadFailure(home.path(), "s1.g1", nullptr));
    err.restore();
    EXPECT_FALSE(std::filesystem::exists(final_path()));
    EXPECT_NE(err.text().find("stale termination receipt retired backing=s1.g1 receipt=" + stale),
              std::string::npos)
        << err.text();
  }
  const std::string staying[] = {
      "pid=" + dead + ":ShellProcessStillRunning; tracked=; unproved=; separate=" + dead +
          ":unknown; birth=12; census=complete",
      "pid=" + dead + ":ShellProcessStillRunning; tracked=; unproved=; census=complete; separate=" +
          dead + ":unknown; birth=12",
      "pid=" + live + ":ShellProcessStillRunning; tracked=; unproved=; census=complete",
      "pid=" + dead + ":ShellProcessStillRunning; tracked=" + dead + "," + live +
          ",; unproved=; census=complete",
      "pid=" + dead + ":ShellProcessStillRunning; tracked=; unproved=",
      "pid=" + dead + ":ShellProcessStillRunning; tracked=; unproved=x; census=complete",
      "pid=" + dead + ": ; tracked=; unproved=; census=partial",
      "pid=" + dead + "; tracked=; unproved=; census=complete",
      "KillProcessesRemain",
  };
  for (const auto& text : staying) {
    EXPECT_FALSE(sw::receiptIsCompleteCensusOfAbsentProcesses(text)) << text;
    put(final_path(), text);
    sw::Failure out;
    EXPECT_EQ(sw::releaseGoneWorkloadFailure(home.path(), "s1.g1", &out).error(),
              Error::KillProcessesRemain)
        << text;
    EXPECT_EQ(out.slice(), text);
    EXPECT_TRUE(std::filesystem::exists(final_path())) << text;
  }
  // A retired final receipt still leaves a pending one refusing.
  put(final_path(), stale);
  put(final_path() + ".pending", "KillProcessesRemain");
  EXPECT_EQ(sw::releaseGoneWorkloadFailure(home.path(), "s1.g1", nullptr).error(),
            Error::KillProcessesRemain);
  EXPECT_FALSE(std::filesystem::exists(final_path()));
}

TEST_F(Receipts, SizeLimitsAndEmptyFile) {
  sw::Failure out;
  EXPECT_EQ(sw::readDiagnostic(final_path(), &out), false);
  EXPECT_TRUE(sw::requireCompleted(home.path(), "s1.g1", nullptr));

  put(final_path(), std::string(835712, 'x'));
  ASSERT_EQ(sw::readDiagnostic(final_path(), &out), true);
  EXPECT_EQ(out.slice().size(), 835712u);

  for (std::size_t size : {std::size_t{835713}, std::size_t{900000}, std::size_t{0}}) {
    put(final_path(), std::string(size, 'x'));
    EXPECT_EQ(sw::readDiagnostic(final_path(), nullptr).error(), Error::MalformedKillFailure) << size;
    EXPECT_EQ(sw::requireCompleted(home.path(), "s1.g1", nullptr).error(),
              Error::MalformedKillFailure)
        << size;
  }
}

TEST_F(Receipts, RetryAndRetireMoveEveryFile) {
  EXPECT_TRUE(sw::retryFailure(home.path(), "s1.g1"));  // nothing to retry
  put(final_path(), "KillProcessesRemain");
  ASSERT_TRUE(sw::retryFailure(home.path(), "s1.g1"));
  EXPECT_FALSE(std::filesystem::exists(final_path()));
  EXPECT_EQ(kel::test::readFile(final_path() + ".pending"), "KillProcessesRemain");

  put(final_path(), "KillProcessesRemain");
  put(final_path() + ".census.tmp", "x");
  sw::retireFailureFiles(home.path(), "s1.g1");
  for (const char* suffix : {"", ".pending", ".census.tmp"})
    EXPECT_FALSE(std::filesystem::exists(final_path() + suffix)) << suffix;
  EXPECT_TRUE(sw::requireCompleted(home.path(), "s1.g1", nullptr));
}

TEST(ShellWorkloadFailure, SetAndLimit) {
  sw::Failure f;
  EXPECT_EQ(f.slice(), "");
  ASSERT_TRUE(f.set("pid=1:X"));
  EXPECT_EQ(f.slice(), "pid=1:X");
  EXPECT_EQ(f.set(std::string(835713, 'y')).error(), Error::NoSpaceLeft);
}

}  // namespace
