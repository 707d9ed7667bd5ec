// `kel up` and `kel new` as a person runs them: the real kel in a fresh
// private home with no daemon running at the start (the verbs ensure it), a
// scratch account home, and the attaching roads in a real terminal (a tmux
// pane).
#include <gtest/gtest.h>
#include <pwd.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/slug.h"
#include "daemon/rpc_test_client.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/open_trace.h"
#include "support/regex.h"
#include "support/started_verb.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel {
namespace start_verbs_test {

using test::readFile;
using test::run;
using test::RunResult;
using test::waitUntil;
using test::writeFile;

const kel::test::Regex kBackingLine("^s(0|[1-9][0-9]*)\\.g[1-9][0-9]*\\n$");

class StartVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exportAccount(env_, account_);
  }
  void TearDown() override {
    for (const auto& s : sessions_) {
      (void)std::system(("tmux -L " + s + " kill-server >/dev/null 2>&1").c_str());
    }
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
  }

  RunResult kel(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    env.push_back("KEL_HOME=" + home_.path());
    return run(args, env);
  }
  // The account's config.toml, private as the user's own.
  void writeConfigToml(const std::string& text) {
    ::mkdir((account_.path() + "/.config").c_str(), 0700);
    ::mkdir((account_.path() + "/.config/kel").c_str(), 0700);
    const std::string toml = account_.path() + "/.config/kel/config.toml";
    writeFile(toml, text);
    ::chmod(toml.c_str(), 0600);
  }
  // The plan line of a kill-all that destroys nothing, and its answer.
  void expectNoShells() {
    auto plan = kel({"kill", "--all", "localhost"});
    EXPECT_NE(plan.out.find("  destroys 0 shells"), std::string::npos) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("No shells to kill."), std::string::npos) << plan.out << plan.err;
  }
  std::string newDetached(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args{"new", "--no-attach"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = kel(args, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(regexMatch(r.out, kBackingLine)) << r.out << r.err;
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  }

  std::string pane(const std::string& cmd, std::vector<std::string> env = {}) {
    std::string s = "kelst" + std::to_string(::getpid()) + "x" + std::to_string(sessions_.size());
    sessions_.push_back(s);
    std::string full = "env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh";
    for (const auto& e : env) full += " '" + e + "'";
    full += " " + cmd + "; echo EXIT=\\$?; sleep 600";
    std::string line = "tmux -L " + s + " -f /dev/null new-session -d -x 100 -y 30 \"" + full + "\"";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return s;
  }
  void keys(const std::string& s, const std::string& args) {
    EXPECT_EQ(std::system(("tmux -L " + s + " send-keys " + args).c_str()), 0);
  }
  std::string screen(const std::string& s) { return kel::test::paneScreen(s, {"-S", "-100"}); }
  bool shows(const std::string& s, const std::string& text) {
    return waitUntil([&] { return screen(s).find(text) != std::string::npos; }, std::chrono::seconds(30));
  }
  // A shell prompt on a line of its own ("# " or "$ ").
  bool prompt(const std::string& s) {
    return waitUntil(
        [&] {
          const std::string text = "\n" + screen(s);
          return text.find("\n# ") != std::string::npos || text.find("\n$ ") != std::string::npos ||
                 text.find("\n#\n") != std::string::npos || text.find("\n$\n") != std::string::npos;
        },
        std::chrono::seconds(30));
  }
  // Types a line once the attach holds the pane's terminal; true once the
  // pane shows `expect`.
  bool typeOnceAttached(const std::string& s, const std::string& line, const std::string& expect) {
    if (!kel::test::paneHeldByAttach(s)) return false;
    keys(s, "'" + line + "' Enter");
    return waitUntil([&] { return screen(s).find(expect) != std::string::npos; }, std::chrono::seconds(60));
  }
  // Whether a process of pane `s` (its session, which tmux starts the pane's
  // command in) still runs the command line `kel new`. Other tests run the
  // same command line in panes of their own at the same time.
  bool kelNewRuns(const std::string& s) {
    std::string pid;
    FILE* p = ::popen(("tmux -L " + s + " list-panes -a -F '#{pane_pid}'").c_str(), "r");
    char buf[64];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) pid.append(buf, n);
    if (p) ::pclose(p);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    EXPECT_FALSE(pid.empty()) << "no pane pid for " << s;
    const std::string want = std::string(KEL_BINARY) + std::string(1, '\0') + "new" + std::string(1, '\0');
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      if (readFile(entry.path().string() + "/cmdline") != want) continue;
      // The session id is the sixth field of stat, after the parenthesised
      // command name (which may hold spaces).
      const std::string stat = readFile(entry.path().string() + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state, ppid, pgrp, session;
      fields >> state >> ppid >> pgrp >> session;
      if (session == pid) return true;
    }
    return false;
  }
  // The pane's session id: tmux starts the pane's command as its leader.
  std::string paneSession(const std::string& s) {
    std::string pid;
    FILE* p = ::popen(("tmux -L " + s + " list-panes -a -F '#{pane_pid}'").c_str(), "r");
    char buf[64];
    std::size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) pid.append(buf, n);
    if (p) ::pclose(p);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
  }
  // The launch endpoints ("/tmp/kl-launch-<hex>") whose lock a process of
  // session `session` holds open: those of that terminal's run, whatever
  // other tests run beside it.
  static std::vector<std::string> launchEndpointsOf(const std::string& session) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string stat = readFile(entry.path().string() + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state, ppid, pgrp, sid;
      fields >> state >> ppid >> pgrp >> sid;
      if (sid != session) continue;
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (target.starts_with("/tmp/kl-launch-") && target.ends_with("/lock")) {
          found.push_back(target.substr(0, target.size() - 5));
        }
      }
    }
    return found;
  }
  // The daemon's slots as its state document lists them: they come before
  // its retired request ids and its destructive operations, which name
  // released backings too.
  std::string shellSlots() {
    const std::string state = readFile(home_.file("keld-state.json"));
    const std::size_t slots = state.find("\"shell_slots\":[");
    EXPECT_NE(slots, std::string::npos) << state;
    if (slots == std::string::npos) return {};
    return state.substr(slots, state.find("\"retired_create_request_ids\":") - slots);
  }
  int liveShells() {
    int n = 0;
    auto plan = kel({"kill", "--all", "localhost"});
    kel::test::Match m;
    if (regexSearch(plan.out, m, kel::test::Regex("destroys ([0-9]+) shell"))) n = std::stoi(m[1]);
    return n;
  }

  test::TempHome home_;
  test::TempDir account_;
  test::EnvGuard env_;
  std::vector<std::string> sessions_;
};

TEST_F(StartVerbs, UpNoAttachEnsuresTheHostAndRecordsItOnce) {
  for (int round = 0; round < 2; ++round) {
    auto r = kel({"up", "--no-attach"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Starting local session...\nHost ready: localhost\n");
    struct stat st{};
    EXPECT_EQ(::stat(home_.file("kel.sock").c_str(), &st), 0);
    const std::string config = readFile(home_.file("config.json"));
    std::size_t entries = 0;
    for (auto at = config.find("\"ssh_host\""); at != std::string::npos; at = config.find("\"ssh_host\"", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << config;
    EXPECT_TRUE(regexSearch(config, kel::test::Regex("\"connected\": ?true"))) << config;
  }
}

TEST_F(StartVerbs, NewNoAttachPrintsOnlyTheBackingIdOfALiveShell) {
  const std::string id = newDetached();
  ASSERT_FALSE(id.empty());
  auto history = kel({"history", id, "--tail", "5"});
  EXPECT_EQ(history.status, 0) << history.err;
  // The daemon's shell list names it.
  const std::string list = test::RpcClient(home_.file("kel.sock")).call(1, "{}").payload;
  EXPECT_NE(list.find("\"" + id + "\""), std::string::npos) << list;
  EXPECT_FALSE(newDetached({"--no-grant-agent"}).empty());
  EXPECT_FALSE(newDetached({"--exec", "--", "sleep", "600"}).empty());
  // A command that ends at once was still created: one backing id, exit 0.
  EXPECT_FALSE(newDetached({"--exec", "--", "true"}).empty());
  // Without --no-attach the grammar refuses the grant choice.
  auto grant = kel({"new", "--no-grant-agent"});
  EXPECT_EQ(grant.status, 2);
  EXPECT_EQ(grant.err, "kel: --no-grant-agent requires new --no-attach; creation grants apply only to fresh detached "
                       "shells.\n");
  EXPECT_EQ(grant.out, "");
}

// A start whose host cannot make the shell's log names the log directory,
// what is wrong with it and the command that mends it, and leaves no row
// behind; each start says so again, not "retry this identity". A directory
// made immutable is one this account (root too) cannot write.
TEST_F(StartVerbs, AStartWhoseShellLogCannotBeMadeNamesTheLogDirectory) {
  ASSERT_FALSE(newDetached().empty());
  ASSERT_EQ(kel({"kill", "--all", "localhost", "--yes"}).status, 0);
  const std::string logs = home_.file("dod/logs");
  if (test::run({"/usr/bin/chattr", "+i", logs}).status != 0) GTEST_SKIP() << "chattr +i is not permitted here";
  const std::string sentence = "kel: shell logs directory " + logs +
                               " cannot be written by this account (AccessDenied), so no shell was started. To start "
                               "shells again, move it aside and make it again (`mv " + logs + " " + logs + ".aside-";
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = kel({"new", "--no-attach"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(sentence), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" && mkdir -m 700 " + logs + "`).\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("outcome unknown"), std::string::npos) << r.err;
  }
  auto listed = kel({"ls"});
  (void)test::run({"/usr/bin/chattr", "-i", logs});
  EXPECT_NE(listed.out.find("No shells found.\n"), std::string::npos) << listed.out << listed.err;
  EXPECT_FALSE(newDetached().empty());
}

// Something other than a directory at the shell logs' name stops a start
// before any shell is minted: the start names the directory, says what is
// there and gives the command that mends it; typed, it lets a start work.
TEST_F(StartVerbs, AStartWhoseShellLogsNameIsAFileNamesItAndItsRemedyMendsIt) {
  ASSERT_FALSE(newDetached().empty());
  ASSERT_EQ(kel({"kill", "--all", "localhost", "--yes"}).status, 0);
  const std::string logs = home_.file("dod/logs");
  ASSERT_EQ(test::run({"/bin/rm", "-rf", logs}).status, 0);
  ASSERT_EQ(test::run({"/usr/bin/touch", logs}).status, 0);
  auto r = kel({"new", "--no-attach"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  const std::string sentence = "kel: shell logs directory " + logs +
                               " is not a directory (NotDir), so no shell was started. To start shells again, move "
                               "it aside and make it again (`";
  const auto at = r.err.find(sentence);
  ASSERT_NE(at, std::string::npos) << r.err;
  const auto from = at + sentence.size();
  const auto to = r.err.find("`).\n", from);
  ASSERT_NE(to, std::string::npos) << r.err;
  const std::string remedy = r.err.substr(from, to - from);
  EXPECT_TRUE(remedy.starts_with("mv " + logs + " " + logs + ".aside-")) << remedy;
  EXPECT_TRUE(remedy.ends_with(" && mkdir -m 700 " + logs)) << remedy;
  ASSERT_EQ(test::run({"/bin/sh", "-c", remedy}).status, 0) << remedy;
  EXPECT_FALSE(newDetached().empty());
}

// A home whose path holds a control byte cannot be written into a shell's
// agent export: each start, attached or not, says so of that home (escaped,
// no raw byte reaching the terminal) and leaves no shell behind; the stop
// of its daemon names it escaped too.
TEST_F(StartVerbs, AStartInAHomeItCannotExportSaysSoOfTheHome) {
  const std::string home = account_.file("ho\x01me");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string escaped = account_.file("ho\\x01me");
  const std::string sentence = "agent export home '" + escaped +
                               "' must contain only letters, digits, ~, /, ., _ and - without traversal\n";
  struct Row {
    std::vector<std::string> args;
    const char* says;
  };
  const Row rows[] = {
      {{"new", "--no-attach"}, "kel: detached create failed: "},
      {{"new"}, "kel: build attach command failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    std::vector<std::string> argv{KEL_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    auto r = run(argv, {"KEL_HOME=" + home});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(row.says + sentence), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x01'), std::string::npos) << r.err;
  }
  auto listed = run({KEL_BINARY, "ls"}, {"KEL_HOME=" + home});
  EXPECT_NE(listed.out.find("No shells found.\n"), std::string::npos) << listed.out << listed.err;
  auto stopped = run({KEL_BINARY, "daemon", "--stop"}, {"KEL_HOME=" + home});
  EXPECT_NE(stopped.out.find("stopping the daemon for " + escaped + " (from KEL_HOME)\n"), std::string::npos)
      << stopped.out;
}

// Each start runs its ensure child from a fresh copy of the executable. Once
// the home's launcher is known (the starts before record it), the child
// proves its image by comparing the copy with the launcher: no copy is
// hashed, so none enters the home's digest cache.
// An attaching create of a task that ends before the attach connects ends
// as the task did: a clean exit is a clean end, silently; any other status
// is the shell's end, with its sentence.
TEST_F(StartVerbs, AnAttachingCreateOfATaskThatEndsAtOnceEndsAsTheTaskDid) {
  struct Case {
    const char* script;
    int status;
    const char* sentence;  // after "kel: shell ended: '<backing>' "
  };
  const Case cases[] = {
      {"true", 0, nullptr},
      {"exit 0", 0, nullptr},
      {"exit 3", 42, "exited with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Input that stays open, as a terminal nobody types in: input that ends
    // at once would end the attach there, before or after the task ended.
    test::StartedVerb verb({KEL_BINARY, "new", "--exec", "--", "sh", "-c", c.script}, {"KEL_HOME=" + home_.path()},
                           test::VerbStdin::held_open);
    ASSERT_TRUE(verb.started());
    const RunResult r = verb.finish();
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const auto created = r.out.find("session \"");
    ASSERT_NE(created, std::string::npos) << r.out << r.err;
    const std::string backing = r.out.substr(created + 9, r.out.find('"', created + 9) - created - 9);
    std::vector<std::string> said;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      // A start on a loaded machine may also say that its terminal type
      // lookup timed out; that line says nothing of how the task ended.
      if (line.starts_with("kel: ") && !line.starts_with("kel: TERM requested=")) said.push_back(line);
    }
    if (!c.sentence) {
      EXPECT_TRUE(said.empty()) << r.err;
      continue;
    }
    ASSERT_EQ(said.size(), 1u) << r.err;
    // The host may have told the attach itself, or left it to the journal.
    const std::string line = "kel: shell ended: '" + backing + "' " + c.sentence;
    EXPECT_TRUE(said[0] == line || said[0] == line + " before the attach connected") << said[0];
  }
}

TEST_F(StartVerbs, LaterStartsProveTheirCopyWithoutHashingIt) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(newDetached({"--no-grant-agent"}).empty());
  const std::string cache = home_.file("executable-digests");
  const std::string known = readFile(cache);
  ASSERT_FALSE(known.empty());
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(newDetached({"--no-grant-agent"}).empty());
  EXPECT_EQ(readFile(cache), known);
}

TEST_F(StartVerbs, TheMintedShellSeesOnlyItsDeclaredEnvironment) {
  const std::vector<std::string> caller{"FOO=1", "LC_T=2", "KEL_X=3", "DOD_Y=4", "KEL_PROGRAM_RESUME=on"};
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {{"--env", "E="},
       {"LC_T=2", "KEL_X=3", "DOD_Y=4", "E=", "KEL_HOME=" + home_.path(), "ZDOTDIR="},
       {"FOO=", "KEL_PROGRAM_RESUME=", "KEL_TERM_PREFERENCE="}},
      {{"--inherit", "FOO"}, {"FOO=1"}, {}},
      {{"--inherit", "NOPE"}, {}, {"NOPE="}},
      {{"--env", "TERM=xterm-256color"}, {"TERM=xterm-256color"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = home_.file("env" + std::to_string(n++) + ".txt");
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--exec", "--", "sh", "-c", "env >" + out + ".tmp; mv " + out + ".tmp " + out +
                                                               "; exec sleep 600"});
    SCOPED_TRACE(args.front());
    ASSERT_FALSE(newDetached(args, caller).empty());
    ASSERT_TRUE(waitUntil([&] { return !readFile(out).empty(); }));
    const std::string env = "\n" + readFile(out);
    for (const auto& p : c.present) EXPECT_NE(env.find("\n" + p), std::string::npos) << p << env;
    for (const auto& a : c.absent) EXPECT_EQ(env.find("\n" + a), std::string::npos) << a << env;
  }
}

TEST_F(StartVerbs, BadForwardsAreRefusedBeforeAnythingIsMinted) {
  ASSERT_EQ(kel({"up", "--no-attach"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--env", "1A=b"}, "kel: '1A' is not a variable name a shell can set\n"},
      {{"--env", "A-B=1"}, "kel: 'A-B' is not a variable name a shell can set\n"},
      {{"--inherit", "OSC7577_TOKEN"}, "kel: 'OSC7577_TOKEN' belongs to the pane it was issued to and cannot be forwarded\n"},
      {{"--env", "OSC7577_TOKEN=x"}, "kel: 'OSC7577_TOKEN' belongs to the pane it was issued to and cannot be forwarded\n"},
      {{"--env", "KEL_PROGRAM_RESUME=off"},
       "kel: 'KEL_PROGRAM_RESUME' belongs to the pane it was issued to and cannot be forwarded\n"},
      {{"--inherit", "KEL_PROGRAM_RESUME"},
       "kel: 'KEL_PROGRAM_RESUME' belongs to the pane it was issued to and cannot be forwarded\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"new", "--no-attach"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = kel(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  expectNoShells();
}

TEST_F(StartVerbs, AnAttachingMintThatFailsReleasesItsReservation) {
  auto r = kel({"new", "--env", "1A=b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(regexMatch(r.out, kel::test::Regex("Starting local session\\.\\.\\.\\nAttaching to shell s[0-9]+\\.\\.\\.\\n")))
      << r.out;
  EXPECT_TRUE(r.err.ends_with("\nkel: '1A' is not a variable name a shell can set\n")) << r.err;
  expectNoShells();

  // With the daemon gone before the exit the release cannot be known.
  auto gone = kel({"new", "--env", "1A=b"}, {"KEL_TEST_START_EXIT_DAEMON_STOP=1"});
  EXPECT_EQ(gone.status, 1);
  kel::test::Match m;
  ASSERT_TRUE(regexSearch(gone.out, m, kel::test::Regex("Attaching to shell (s[0-9]+)\\.\\.\\.")));
  EXPECT_TRUE(regexMatch(
      gone.err, kel::test::Regex("([\\s\\S]*\n)?kel: '1A' is not a variable name a shell can set\n"
                           "kel: cleanup pending reservation=" + std::string(m[1]) +
                           "\\.g[0-9]+ cause=[A-Za-z]+; outcome unknown, daemon sweeps unmaterialized reservations\n")))
      << gone.err;
}

// A detached create whose attach child refuses the terminal preference after
// the spawn is judged: its outcome unknown (44), or, when the birth check
// proves the shell never came to be, a plain failure; no shell is left.
TEST_F(StartVerbs, ADetachedCreateThatFailsAfterTheSpawnIsJudged) {
  auto r = kel({"new", "--no-attach", "--env", "TERM=a b"});
  EXPECT_EQ(r.out, "");
  kel::test::Match m;
  if (r.status == 44) {
    EXPECT_TRUE(regexSearch(
        r.err, m, kel::test::Regex("(^|\n)kel: creation outcome unknown for s[0-9]+\\.g[0-9]+ \\([A-Za-z]+\\); retry this identity\n$")))
        << r.err;
  } else {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("kel: detached create failed: ShellBirthNoEffect\n")) << r.err;
  }
  // Its reservation may be left to the daemon's sweep, but nothing runs.
  EXPECT_TRUE(waitUntil([&] { return kel({"ls", "--json"}).out.find("\"shell_count\":0,") != std::string::npos; }))
      << kel({"ls", "--json"}).out;
}

// A detached create whose host starts nothing (its agent socket cannot be
// bound: a directory lies at its name) is refused at birth, and its
// outcome is known: it leaves no reservation behind, so the plan of a
// kill-all lists nothing and the next shell takes the same handle.
TEST_F(StartVerbs, ACreateRefusedAtBirthLeavesNoReservation) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  // The first handle of a fresh home.
  const std::string sock = home_.file("agent") + "/s0.sock";
  ASSERT_TRUE((::mkdir(home_.file("agent").c_str(), 0700) == 0 || errno == EEXIST) && ::mkdir(sock.c_str(), 0700) == 0);
  std::vector<std::string> refused_ids;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--no-grant-agent"}}) {
    std::vector<std::string> args{"new", "--no-attach"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = kel(args);
    SCOPED_TRACE(r.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The directory in the way is named, with the command that moves it.
    EXPECT_NE(r.err.find("kel: " + sock + " is not a socket of this account that kel may replace (IsDir): move it "
                         "aside (`mv " + sock + " "),
              std::string::npos);
    EXPECT_TRUE(r.err.ends_with("`), then retry\n"));
    kel::test::Match m;
    ASSERT_TRUE(regexSearch(r.err, m, kel::test::Regex("agent/(s[0-9]+)\\.sock is not a socket")));
    refused_ids.push_back(m[1]);
    const std::string state = readFile(home_.file("keld-state.json"));
    EXPECT_EQ(state.find("\"materialized\":false"), std::string::npos) << state;
    expectNoShells();
  }
  EXPECT_EQ(refused_ids[0], "s0");
  EXPECT_EQ(refused_ids[0], refused_ids[1]);
  ASSERT_EQ(::rmdir(sock.c_str()), 0);
  const std::string id = newDetached();
  EXPECT_TRUE(id.starts_with(refused_ids[0] + ".")) << id;
}

// The opening of a stand-in for a detached create's attach child: it keeps
// the backing id its attach command names in `seen` and in $id. $1 is -c
// and $2 the attach command; its word before the first -- is the backing id.
std::string backingSeeingStandIn(const std::string& seen) {
  return "#!/bin/sh\n"
         "eval \"set -- $2\"\n"
         "id=\n"
         "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do id=$1; shift; done\n"
         "printf '%s' \"$id\" >'" + seen + "'\n";
}

// The stand-in's lines that hand over a refusal record, as the real child
// does, on the descriptor KEL_START_REFUSAL_FD names (`path` may be "$id").
std::string recordLines(const std::string& what, const std::string& error, const std::string& path) {
  return "path=\"" + path + "\"\n" + "printf 'v1 " + what + " " + error +
         " %s:%s' \"${#path}\" \"$path\" >\"/proc/self/fd/$KEL_START_REFUSAL_FD\"\n";
}

// A detached create whose attach child reports that the daemon refused the
// mint: a stand-in runs in place of the child, gets the attach command the
// real one would run, takes the backing id from it and ends with status 48.
// Only the exact refusal line for that backing is the refusal; the ending
// then leaves no reservation behind. Without the line, or with another
// backing's, the child ended like any other failed one after its dispatch,
// the reservation is its own and the outcome unknown.
TEST_F(StartVerbs, ADetachedChildThatRefusesTheMintIsJudgedByItsLine) {
  ASSERT_EQ(kel({"up", "--no-attach"}).status, 0);
  const std::string seen = account_.file("backing.txt");
  const std::string stand_in = account_.file("attach-child.sh");
  struct Case {
    const char* name;
    const char* line_id;  // the id the line names ("$id": the child's own); null: no line
    bool refused;
  } cases[] = {
      {"its own backing", "$id", true},
      {"no line", nullptr, false},
      {"another backing", "s999999.g1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = backingSeeingStandIn(seen);
    if (c.line_id != nullptr) {
      script += "printf 'kel: mint refused for %s (reservation released, mint-refusal-v1)\\n' \"" +
                std::string(c.line_id) + "\" >&2\n";
      // The real child hands over the same refusal as its record.
      script += recordLines("mint_refused", "MintRouteRefused", c.line_id);
    }
    script += "exit 48\n";
    writeFile(stand_in, script);
    ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
    ::unlink(seen.c_str());

    auto r = kel({"new", "--no-attach"}, {"KEL_TEST_DETACHED_ATTACH_CHILD=" + stand_in});
    const std::string id = readFile(seen);
    ASSERT_TRUE(regexMatch(id, kel::test::Regex("s[0-9]+\\.g[0-9]+"))) << id << r.err;
    EXPECT_EQ(r.out, "");
    // What the child wrote reaches standard error unchanged, after the
    // local deploy's trace lines.
    std::string child;
    if (c.line_id != nullptr) {
      child = "kel: mint refused for " + (c.refused ? id : std::string(c.line_id)) +
              " (reservation released, mint-refusal-v1)\n";
    }
    const std::string slot_list = shellSlots();
    const bool reserved = slot_list.find("\"backing_id\":\"" + id + "\"") != std::string::npos;
    std::string ending;
    if (c.refused) {
      EXPECT_EQ(r.status, 1) << r.err;
      ending = "kel: detached create failed: MintRouteRefused\n";
      EXPECT_FALSE(reserved) << slot_list;
    } else {
      EXPECT_EQ(r.status, 44) << r.err;
      ending = "kel: creation outcome unknown for " + id + " (DetachedChildFailed); retry this identity\n";
      EXPECT_TRUE(reserved) << slot_list;
    }
    const std::size_t traces = r.err.find("kel: ");
    ASSERT_NE(traces, std::string::npos) << r.err;
    EXPECT_TRUE(regexMatch(r.err.substr(0, traces), kel::test::Regex("(\\[kel-deploy\\] [^\\n]*\\n)*"))) << r.err;
    EXPECT_EQ(r.err.substr(traces), child + ending);
  }
}

// A process still there: not gone and not a zombie left for its reaper.
bool runs(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// An attach child that never ends (a stand-in that sleeps, with a second
// sleeper it started beside it) holds a detached create no longer than the
// start's bound, the shell-RPC budget: the child and all its group are
// ended, and the run says that the outcome is unknown, after saying once,
// while it waits, what it waits for and how long at most, and then which
// process did not finish within that bound. The kill of the run at 60 s
// turns a create that waits for ever into a failure.
TEST_F(StartVerbs, AHungDetachedAttachChildEndsAtTheStartsBound) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string seen = account_.file("backing.txt");
  const std::string pids = account_.file("pids.txt");
  const std::string stand_in = account_.file("attach-child.sh");
  writeFile(stand_in, backingSeeingStandIn(seen) + "sleep 100000 &\necho \"$$ $!\" >'" + pids +
                          "'\nexec sleep 100000\n");
  ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
  std::vector<std::string> args{"/usr/bin/timeout", "-s", "KILL", "60", KEL_BINARY, "new", "--no-attach"};
  const auto started = std::chrono::steady_clock::now();
  auto r = run(args, {"KEL_HOME=" + home_.path(), "KEL_SHELL_RPC_MS=5000",
                      "KEL_TEST_DETACHED_ATTACH_CHILD=" + stand_in});
  const auto took = std::chrono::steady_clock::now() - started;
  std::istringstream held(readFile(pids));
  std::string child, sleeper;
  held >> child >> sleeper;
  for (const auto& pid : {child, sleeper}) {
    if (!pid.empty() && runs(pid)) (void)::kill(std::stoi(pid), SIGKILL);
  }
  ASSERT_FALSE(child.empty() || sleeper.empty()) << r.err;
  const std::string id = readFile(seen);
  ASSERT_TRUE(regexMatch(id, kel::test::Regex("s[0-9]+\\.g[0-9]+"))) << id << r.err;
  EXPECT_EQ(r.status, 44) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("kel: creation outcome unknown for " + id + " (Timeout); retry this identity\n"))
      << r.err;
  const std::string attach = "the attach that starts " + id + " \\(pid [0-9]+\\)";
  EXPECT_TRUE(regexSearch(r.err, kel::test::Regex("(^|\n)kel: waiting for " + attach + ", at most 5000 ms in all\n"
                                                  "kel: " + attach + " did not finish within 5000 ms, so it was "
                                                  "ended with what it started\nkel: creation outcome unknown")))
      << r.err;
  EXPECT_GE(took, std::chrono::seconds(5));
  // Reaped, and its sleeper ended with it (init may take a moment to
  // collect the orphan).
  EXPECT_FALSE(runs(child));
  EXPECT_TRUE(waitUntil([&] { return !runs(sleeper); }, std::chrono::seconds(10)));
}

// A detached create decides whether its attach child already said the
// whole failure from the record the child hands over on the descriptor
// KEL_START_REFUSAL_FD names, never from the child's words: a stand-in in
// its place says a line of its own (no sentence of kel's), writes the
// record for the shell the command names and ends as the real child would.
// Each kind: that one line, the right status and nothing after it but the
// mint's own ending; a refused mint or busy daemon leaves no reservation
// (a shell log refusal with no birth proof keeps it, as before). The same
// words without the record, or a record of another shell, get the start's
// own sentence.
TEST_F(StartVerbs, ADetachedChildsRefusalIsJudgedByItsRecord) {
  ASSERT_EQ(kel({"up", "--no-attach"}).status, 0);
  const std::string seen = account_.file("backing.txt");
  const std::string stand_in = account_.file("attach-child.sh");
  const std::string unknown = "kel: creation outcome unknown for $id (DetachedChildFailed); retry this identity\n";
  struct Case {
    const char* what;   // the record's kind; null: no record
    const char* error;  // its error name
    const char* path;   // "$id": the shell the command names
    int child_status;
    int status;
    std::string ending;  // after the child's line; "$id" is the shell
    bool reserved;
  } cases[] = {
      {"mint_refused", "MintRouteRefused", "$id", 48, 1, "kel: detached create failed: MintRouteRefused\n", false},
      {"busy_before_start", "DaemonBusy", "$id", 1, 1, "", false},
      {"shell_log", "AccessDenied", "/nowhere/dod/logs", 1, 1, "", true},
      {nullptr, "", "", 48, 44, unknown, true},
      {"busy_before_start", "DaemonBusy", "s999999.g1", 1, 44, unknown, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what ? c.what : "no record") + " " + c.path);
    std::string script = backingSeeingStandIn(seen) + "echo \"kel: the child's own words\" >&2\n";
    if (c.what != nullptr) script += recordLines(c.what, c.error, c.path);
    script += "exit " + std::to_string(c.child_status) + "\n";
    writeFile(stand_in, script);
    ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
    ::unlink(seen.c_str());

    auto r = kel({"new", "--no-attach"}, {"KEL_TEST_DETACHED_ATTACH_CHILD=" + stand_in});
    const std::string id = readFile(seen);
    ASSERT_TRUE(regexMatch(id, kel::test::Regex("s[0-9]+\\.g[0-9]+"))) << id << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    std::string ending = c.ending;
    if (const auto at = ending.find("$id"); at != std::string::npos) ending.replace(at, 3, id);
    const std::size_t traces = r.err.find("kel: ");
    ASSERT_NE(traces, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(traces), "kel: the child's own words\n" + ending);
    const std::string slot_list = shellSlots();
    EXPECT_EQ(slot_list.find("\"backing_id\":\"" + id + "\"") != std::string::npos, c.reserved) << slot_list;
  }
}

// The real attach child's refusal of what lies at a name of the home (a
// directory at the shell's agent socket) is the whole failure only with its
// record: the same child run with the descriptor's variable removed says
// the same words, and the start then says its own ending after them.
TEST_F(StartVerbs, ARealNameRefusalIsTheWholeFailureOnlyWithItsRecord) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string sock = home_.file("agent") + "/s0.sock";
  ASSERT_TRUE((::mkdir(home_.file("agent").c_str(), 0700) == 0 || errno == EEXIST) && ::mkdir(sock.c_str(), 0700) == 0);
  const std::string stand_in = account_.file("attach-child.sh");
  for (const bool record : {true, false}) {
    SCOPED_TRACE(record ? "with its record" : "without");
    writeFile(stand_in, std::string("#!/bin/sh\n") + (record ? "" : "unset KEL_START_REFUSAL_FD\n") +
                            "exec /bin/sh -c \"$2\"\n");
    ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
    auto r = kel({"new", "--no-attach"}, {"KEL_TEST_DETACHED_ATTACH_CHILD=" + stand_in});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string said = "kel: " + sock + " is not a socket of this account that kel may replace (IsDir)";
    const std::size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string after = r.err.substr(r.err.find('\n', at) + 1);
    if (record) {
      EXPECT_EQ(after, "") << r.err;
    } else {
      EXPECT_TRUE(regexMatch(after, kel::test::Regex("kel: detached spawn for s0\\.g[0-9]+ exited 1\n"
                                                     "kel: detached create failed: ShellBirthNoEffect\n")))
          << r.err;
    }
  }
}

// The attach child a detached create waits for is judged by the shell it
// started, not by its status alone. A stand-in in its place first replaces
// the executable the start runs from (its path now names /bin/true), then
// runs the attach command it was given: the child runs the image the start
// checked, and the shell it starts is there. A stand-in that runs nothing
// and exits 0 started no shell: the create fails, prints no handle and
// leaves no reservation.
TEST_F(StartVerbs, ADetachedCreatePrintsAHandleOnlyForAShellThatWasBorn) {
  ASSERT_EQ(kel({"up", "--no-attach"}).status, 0);
  const std::string exe = account_.file("kel");
  const std::string stand_in = account_.file("attach-child.sh");
  struct Case {
    const char* name;
    std::string script;
    bool born;
  } cases[] = {
      {"the executable replaced before the child runs",
       "cp /bin/true '" + exe + ".new' && mv -f '" + exe + ".new' '" + exe + "' || exit 9\nexec /bin/sh -c \"$2\"\n",
       true},
      {"a child that runs nothing", "exit 0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(KEL_BINARY, exe, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(exe.c_str(), 0700), 0);
    writeFile(stand_in, "#!/bin/sh\n" + c.script);
    ASSERT_EQ(::chmod(stand_in.c_str(), 0700), 0);
    const int before = liveShells();
    auto r = run({exe, "new", "--no-attach"},
                 {"KEL_HOME=" + home_.path(), "KEL_TEST_DETACHED_ATTACH_CHILD=" + stand_in});
    const std::string slot_list = shellSlots();
    if (c.born) {
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(regexMatch(r.out, kBackingLine)) << r.out << r.err;
      const std::string id = r.out.substr(0, r.out.size() - 1);
      auto listed = kel({"ls"});
      EXPECT_NE(listed.out.find(" " + id + " "), std::string::npos) << listed.out << listed.err;
      EXPECT_EQ(slot_list.find("\"materialized\":false"), std::string::npos) << slot_list;
      EXPECT_EQ(liveShells(), before + 1);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, "");
      const std::size_t said = r.err.find("kel: ");
      ASSERT_NE(said, std::string::npos) << r.err;
      EXPECT_EQ(r.err.substr(said), "kel: failed to report detached shell: ShellBirthNoEffect\n"
                                    "kel: detached create failed: ShellBirthNoEffect\n");
      EXPECT_EQ(liveShells(), before);
      EXPECT_EQ(slot_list.find("\"materialized\":false"), std::string::npos) << slot_list;
    }
  }
}

// A start that was killed between making its private copy of the executable
// and removing it left the copy's directory behind; the next start removes
// it, and leaves alone one a live start holds, one made a moment ago and
// whatever else is there.
TEST_F(StartVerbs, AStartRemovesTheCopiesDeadStartsLeft) {
  const std::string tmp = home_.file("tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  auto makeCopyDir = [&](const std::string& name, bool old) {
    const std::string dir = tmp + "/" + name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    writeFile(dir + "/keld", "left behind");
    ::chmod((dir + "/keld").c_str(), 0500);
    writeFile(dir + "/outcome", "");
    if (old) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 600, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
    return dir;
  };
  const std::string dead = makeCopyDir("ensure-dead01", true);
  const std::string held = makeCopyDir("ensure-held01", true);
  const std::string young = makeCopyDir("ensure-young1", false);
  writeFile(tmp + "/ensure-file01", "not a directory");
  // A live start holds its copy's directory locked.
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  auto r = kel({"up", "--no-attach"});
  ::close(lock);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(held + "/keld"));
  EXPECT_TRUE(std::filesystem::exists(young + "/keld"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/ensure-file01"));
  // The start's own copy went with it.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ensure-file01", "ensure-held01", "ensure-young1"}));
}

// With no room for its private copy of the executable, a start whose daemon
// is up and current says that the copy failed, what every start makes it
// for and how much room it needs, not that the daemon could not be started. The start runs in a mount
// namespace of its own where the home's tmp is a 1 MB tmpfs.
TEST_F(StartVerbs, AStartWithNoRoomForItsCopyNamesTheCopy) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  ASSERT_EQ(kel({"up", "--no-attach"}).status, 0);
  const std::string tmp = home_.file("tmp");
  ::mkdir(tmp.c_str(), 0700);
  auto r = run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                "mount -t tmpfs -o size=1m,mode=0700 kel-full \"$0\" || exit 99; exec \"$1\" new --no-attach", tmp,
                KEL_BINARY},
               {"KEL_HOME=" + home_.path()});
  if (r.status == 99) GTEST_SKIP() << "tmpfs mount refused: " << r.err;
  EXPECT_EQ(r.status, 27) << r.err;
  EXPECT_EQ(r.out, "");
  const auto size = std::filesystem::file_size(KEL_BINARY);
  EXPECT_NE(r.err.find("Couldn't copy the kel executable into " + home_.path() + "/tmp (NoSpaceLeft). Every start "
                       "checks this home's daemon, and starts it when none is running, from a private copy made "
                       "there; the copy needs "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(" + std::to_string(size) + " bytes) free there."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Couldn't start local kel daemon"), std::string::npos) << r.err;
  // The daemon it found up is still the one serving the home.
  EXPECT_EQ(kel({"ls"}).status, 0);
}

// With no room for the home's launcher, a start says the same of that copy:
// where it goes, what it is for and how much room it needs, not a bare
// error name. The home's bin is a 1 MB tmpfs in a mount namespace of its own.
TEST_F(StartVerbs, AStartWithNoRoomForTheLauncherNamesTheCopy) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  ASSERT_EQ(kel({"up", "--no-attach"}).status, 0);
  const std::string bin = home_.file("bin");
  auto r = run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                "mount -t tmpfs -o size=1m,mode=0755 kel-full \"$0\" || exit 99; exec \"$1\" new --no-attach", bin,
                KEL_BINARY},
               {"KEL_HOME=" + home_.path()});
  if (r.status == 99) GTEST_SKIP() << "tmpfs mount refused: " << r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const auto size = std::filesystem::file_size(KEL_BINARY);
  EXPECT_NE(r.err.find("kel: session start failed: Couldn't copy the kel executable into " + bin +
                       " (NoSpaceLeft). Every start keeps a copy of this build there as the home's launcher; the "
                       "copy needs "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("(" + std::to_string(size) + " bytes) free there.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("LocalLauncherInstallFailed"), std::string::npos) << r.err;
  // Said once: no warning line of the same failure before the sentence.
  EXPECT_EQ(r.err.find("launcher publication failed"), std::string::npos) << r.err;
  // Outside that namespace the home's launcher is whole and starts go on.
  EXPECT_EQ(kel({"ls"}).status, 0);
}

// A start refused for a cause the user mends says the cause: a
// KEL_ENSURE_DEPTH left in the environment, and a daemon that may open no
// more files.
TEST_F(StartVerbs, ARefusedStartNamesItsCause) {
  for (const char* depth : {"1", "2", "x"}) {
    SCOPED_TRACE(depth);
    auto r = kel({"new", "--no-attach"}, {std::string("KEL_ENSURE_DEPTH=") + depth});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kel: session start failed: Couldn't run the local daemon start: KEL_ENSURE_DEPTH is set in "
                         "this environment, which marks a process that a daemon start launched, and such a process "
                         "runs no daemon start of its own (every session start runs one). Unset KEL_ENSURE_DEPTH and "
                         "run the command again.\n"),
              std::string::npos)
        << r.err;
  }
  // Set to 0 it marks nothing.
  EXPECT_FALSE(newDetached({}, {"KEL_ENSURE_DEPTH=0"}).empty());

  // The daemon may open one file more than it holds: the connection of the
  // next request, and nothing the request needs.
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(home_.file("kel.pid"))));
  // The fewest it holds over some readings: a file it holds for a moment is
  // not room.
  std::size_t open = SIZE_MAX;
  for (int reading = 0; reading < 50; ++reading) {
    std::size_t now = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd"))
      ++now;
    open = std::min(open, now);
  }
  const struct rlimit tight{open + 1, open + 1};
  ASSERT_EQ(::prlimit(daemon, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  auto r = kel({"new", "--no-attach"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("kel: session start failed: kel or this home's daemon may open no more files "
                       "(ProcessFdQuotaExceeded). A daemon keeps the open-file limit of the start that launched it: "
                       "raise the limit (`ulimit -n`; 1024 is ample), stop a daemon started under the low one with "
                       "`kel daemon --stop`, and run the command again.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("RpcError"), std::string::npos) << r.err;
  // The limit cannot be raised again without privilege: the next verb
  // starts a daemon of its own.
  ::kill(daemon, SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return ::kill(daemon, 0) != 0; }));
}

// A start whose ensure meets a plain failure at a file of the home says
// which file and what it met, not a bare "ensure failed": here the starts'
// lock, made immutable (root only), refuses its open.
TEST_F(StartVerbs, AStartWhoseEnsureMetAFileNamesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  ASSERT_EQ(::mkdir(home_.path().c_str(), 0700) == 0 || errno == EEXIST, true);
  const std::string lock = home_.file(".prepare.lock");
  test::writeFile(lock, "");
  auto immutable = [&](bool on) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
  };
  if (!immutable(true)) GTEST_SKIP() << "the file system takes no immutable flag";
  auto r = kel({"new", "--no-attach"});
  immutable(false);
  EXPECT_EQ(r.status, 27) << r.err;
  EXPECT_NE(r.err.find("kel: session start failed: Couldn't start local kel daemon (ensure failed). Details: " + lock +
                       " (AccessDenied)\n"),
            std::string::npos)
      << r.err;
}

TEST_F(StartVerbs, AnEmptyProjectRootFailsTheStart) {
  writeConfigToml("[hosts.localhost]\nproject_root = \"\"\n");
  const std::string line =
      "kel: session start failed: project_root resolution failed: EmptyPath (check kel daemon log for details)\n";
  auto up = kel({"up", "--no-attach"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.out, "Starting local session...\n");
  EXPECT_EQ(up.err, line);
  auto created = kel({"new", "--no-attach"});
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, line);
}

// A start given a directory says on its progress lines how the directory
// was canonicalised into the root its slug comes from, then names an earlier
// session of the same project that an older canonical form filed under
// another slug. A control byte of the directory's name reaches the lines
// escaped; a start without a directory says neither.
TEST_F(StartVerbs, AStartGivenADirectoryTellsItsCanonicalRootAndSlug) {
  const std::string dir = account_.path() + "/proj";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((account_.path() + "/p\x1b[2Jq").c_str(), 0700), 0);
  writeFile(home_.file("libkel-sessions.json"),
            "{\"version\":5,\"sessions\":[{\"host\":\"localhost\",\"ssh_host\":\"localhost\","
            "\"slug\":\"localhost--old\",\"control_socket\":\"\",\"socks_port\":0,\"raw_project_root\":\"" +
                dir + "/sub/..\",\"created_at\":\"2026-01-01T00:00:00Z\"}]}");
  slug::ProjectBuffer project;
  slug::WorkspaceBuffer workspace;
  const std::string slug(slug::projectSlug(dir, project));
  ASSERT_TRUE(slug.starts_with("proj-")) << slug;

  auto up = kel({"up", "~/proj", "--no-attach", "--progress"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.err.find("\n[kel-slug] canonicalized raw=~/proj canonical=" + dir + " slug=" + slug +
                        " source=resolved_remote\n[kel-slug] migration-candidate old=localhost--old new=" +
                        std::string(slug::workspaceSlug("localhost", dir, workspace)) + " raw=" + dir +
                        "/sub/.. reason=canonicalization_drift\n"),
            std::string::npos)
      << up.err;

  auto control = kel({"up", "~/p\x1b[2Jq", "--no-attach", "--progress"});
  ASSERT_EQ(control.status, 0) << control.out << control.err;
  const std::string odd_slug(slug::projectSlug(account_.path() + "/p\x1b[2Jq", project));
  EXPECT_NE(control.err.find("\n[kel-slug] canonicalized raw=~/p\\x1B[2Jq canonical=" + account_.path() +
                             "/p\\x1B[2Jq slug=" + odd_slug + " source=resolved_remote\n"),
            std::string::npos)
      << control.err;
  EXPECT_EQ(control.err.find('\x1b'), std::string::npos) << control.err;
  EXPECT_EQ(control.err.find("migration-candidate"), std::string::npos) << control.err;

  auto bare = kel({"up", "--no-attach", "--progress"});
  ASSERT_EQ(bare.status, 0) << bare.out << bare.err;
  EXPECT_NE(bare.err.find("[kel-deploy]"), std::string::npos) << bare.err;
  EXPECT_EQ(bare.err.find("[kel-slug]"), std::string::npos) << bare.err;
}

// A configuration file that cannot be read stops `up`, `down` and `kill
// --all` before they dial the host, whichever host they name.
TEST_F(StartVerbs, UpAndDownRefuseAConfigFileTheyCannotRead) {
  writeConfigToml("[hosts.lo\nproject_root = 3\n");
  for (const char* host : {"localhost", "lo"}) {
    for (const auto& args : {std::vector<std::string>{"up", host, "--no-attach"},
                             std::vector<std::string>{"down", host},
                             std::vector<std::string>{"kill", "--all", "localhost", "--yes"}}) {
      auto r = kel(args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << host;
      EXPECT_EQ(r.out, "") << args[0] << " " << host;
      EXPECT_EQ(r.err, "kel: failed to load connection settings\n") << args[0] << " " << host;
    }
  }
}

// `new` on a named host starts with the host files it can read: a
// configuration file it cannot read counts as empty, and a registry it
// cannot read as one with no hosts, said once; the damaged files are left
// as they were. `up` and a `new` that needs the registry's default host
// still refuse the registry.
TEST_F(StartVerbs, NewGoesOnWithoutTheHostFilesItCannotRead) {
  const std::string registry = home_.file("config.json");
  const std::string unavailable =
      "host config unavailable (MalformedConfig); using config.toml connection settings";
  const std::string refusal = "kel: " + registry + " is not a config document this Kel can read; fix or move it aside\n";
  struct Case {
    std::string toml, json;
  };
  const std::vector<Case> cases = {
      {"[hosts.lo\nproject_root = 3\n", ""},
      {"", R"({"version":1,"hosts":[)"},
      {"", R"({"vession":1,"hosts":[]})"},
  };
  for (const auto& c : cases) {
    const std::string row = c.toml + c.json;
    writeConfigToml(c.toml);
    if (!c.json.empty()) writeFile(registry, c.json);
    auto r = kel({"new", "--no-attach", "localhost"});
    EXPECT_EQ(r.status, 0) << row << r.err;
    EXPECT_TRUE(regexMatch(r.out, kBackingLine)) << row << r.out << r.err;
    if (c.json.empty()) continue;
    EXPECT_NE(r.err.find("warning (session_manager): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(unavailable), std::string::npos) << r.err;
    EXPECT_EQ(readFile(registry), c.json);
    for (const auto& args : {std::vector<std::string>{"up", "localhost", "--no-attach"},
                             std::vector<std::string>{"new", "--no-attach"}}) {
      auto refused = kel(args);
      EXPECT_EQ(refused.status, 1) << args[0] << " " << row;
      EXPECT_EQ(refused.err, refusal) << args[0] << " " << row;
    }
    ::unlink(registry.c_str());
  }
}

// A destination no connection can use is refused by `up`, `down` and
// `new` naming the place it came from, with a remedy that works there.
TEST_F(StartVerbs, AnUnusableDestinationNamesWhereItCameFrom) {
  const std::string toml = account_.path() + "/.config/kel/config.toml";
  writeConfigToml("[hosts.tb2]\nssh = \"-oProxyCommand=x\"\n");
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"reg","ssh_host":"-oX"}]})");
  const std::string dash = "its ssh destination starts with '-', which ssh reads as an option";
  const std::string blank = "its ssh destination contains whitespace or a control byte";
  struct Case {
    std::string host, refusal;
  };
  const std::vector<Case> cases = {
      {"tb2", "host 'tb2' is never dialed: " + dash + ". Its value comes from [hosts.tb2] in " + toml +
                  "; edit that file"},
      {"t b", "host 't b' is never dialed: " + blank},
      {"t\tb", "host 't\\x09b' is never dialed: " + blank},
  };
  for (const auto& c : cases) {
    for (const auto& args : {std::vector<std::string>{"up", c.host, "--no-attach"},
                             std::vector<std::string>{"down", c.host}}) {
      auto r = kel(args);
      EXPECT_EQ(r.status, 1) << args[0] << " " << c.host;
      EXPECT_EQ(r.err, "kel: " + c.refusal + "\n") << args[0] << " " << c.host;
    }
    auto created = kel({"new", "--no-attach", c.host});
    EXPECT_EQ(created.status, 1) << c.host;
    EXPECT_EQ(created.err, "kel: session start failed: " + c.refusal + "\n") << c.host;
  }
  // A shell on that host is refused the same way.
  for (const auto& args : {std::vector<std::string>{"kill", "tb2/s1"},
                           std::vector<std::string>{"history", "tb2/s1", "--tail", "1"}}) {
    auto r = kel(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "kel: " + cases[0].refusal + "\n") << args[0];
  }
  // A registry entry's remedy is to remove it.
  auto up = kel({"up", "reg", "--no-attach"});
  EXPECT_EQ(up.err, "kel: host 'reg' in " + home_.path() + "/config.json is never dialed (reg: " + dash +
                        "). Run 'kel host rm reg', then connect under a valid name\n");
}

// A registered host that dials this machine starts as this machine does:
// the backends follow where the connection goes. A backend written for the
// host's name still holds, and is refused for that destination.
TEST_F(StartVerbs, ARegisteredNameForThisMachineStarts) {
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"box","ssh_host":"localhost"}]})");
  EXPECT_TRUE(regexMatch(kel({"new", "box", "--no-attach"}).out, kBackingLine));
  auto up = kel({"up", "box", "--no-attach"});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.out.find("Host ready: box\n"), std::string::npos) << up.out << up.err;
  writeFile(home_.file("transport.toml"), "[hosts.box.backend]\nensure = \"ssh-fork\"\n");
  auto written = kel({"new", "box", "--no-attach"});
  EXPECT_EQ(written.status, 1);
  EXPECT_NE(written.err.find("config: backend.ensure = \"ssh-fork\" cannot be used for local target \"localhost\""),
            std::string::npos)
      << written.err;
}

// A verb reads the home's host registry and the configuration file once
// each: the host word is resolved once and every later step takes that.
// Without ssh on PATH a start fails at once, after the reads.
TEST_F(StartVerbs, EachHostVerbReadsEachHostFileOnce) {
  if (!test::haveStrace()) GTEST_SKIP() << "strace is not installed";
  writeConfigToml("[hosts.far]\nssh = \"toml.invalid\"\n");
  writeFile(home_.file("config.json"),
            R"({"version":1,"default_host":"far","hosts":[{"source_id":"h-1","display_name":"far",)"
            R"("ssh_host":"far.invalid","connected":true}]})");
  const std::vector<std::vector<std::string>> verbs{
      {"up", "--no-attach"}, {"up", "--no-attach", "far"}, {"new", "--no-attach", "far"},
      {"ls"},                {"down", "far"},              {"kill", "--all", "far"},
      {"attach", "far/s1", "--detached"}, {"doctor", "far"}};
  const std::string trace = home_.path() + "/opens.trace";
  std::string want, seen;
  for (const auto& verb : verbs) {
    std::vector<std::string> argv{KEL_BINARY};
    argv.insert(argv.end(), verb.begin(), verb.end());
    auto r = test::runTracingOpens(argv, trace, {"KEL_HOME=" + home_.path(), "PATH=/nonexistent"});
    std::string row;
    for (const auto& w : verb) row += w + " ";
    const std::string opens = readFile(trace);
    want += row + "config.toml 1 config.json 1\n";
    seen += row + "config.toml " + std::to_string(test::readsOf(opens, "config.toml")) + " config.json " +
            std::to_string(test::readsOf(opens, "config.json")) + "\n";
  }
  EXPECT_EQ(seen, want);
}

// `kill --all` on this machine starts a stopped daemon, which still knows
// the shells it held, and kills them.
TEST_F(StartVerbs, KillAllStartsAStoppedDaemonFirst) {
  const std::string id = newDetached({"--exec", "--", "sleep", "600"});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  auto killed = kel({"kill", "--all", "localhost", "--yes"});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_NE(killed.out.find("  " + id + "\n"), std::string::npos) << killed.out;
  EXPECT_NE(killed.out.find("Killed: " + id + "\n"), std::string::npos) << killed.out;
  expectNoShells();
}

// The children of `parent` whose command line holds `words` (its arguments
// joined by NULs).
std::vector<pid_t> childrenRunning(pid_t parent, const std::string& words) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    long ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != parent) continue;
    if (state == 'Z' || readFile("/proc/" + name + "/cmdline").find(words) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  ::closedir(d);
  return out;
}

// A local start whose daemon ended after its ensure had found it running
// names this home's daemon and its log, not a forward or a remote daemon.
// The start is held (stopped) once its ensure has run and before it checks
// the daemon, which then ends.
TEST_F(StartVerbs, ALocalStartWhoseDaemonEndsNamesTheLocalDaemon) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string ensure_words = std::string("daemon\0--ensure", 15);
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_words{"KEL_HOME=" + home_.path(), "KEL_VERIFY_MS=1000"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KEL_HOME=", 9) != 0 && std::strncmp(*e, "KEL_VERIFY_MS=", 14) != 0) env_words.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    const char* argv[] = {KEL_BINARY, "new", "--no-attach", nullptr};
    const pid_t start = ::fork();
    ASSERT_GE(start, 0);
    if (start == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execve(KEL_BINARY, const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The start's ensure child, stopped with its parent while it runs, stays
    // unreaped: the start has not looked at the daemon yet.
    std::vector<pid_t> ensure;
    bool held = false;
    int reaped = 0;
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      ensure = childrenRunning(start, ensure_words);
      if (!ensure.empty()) {
        ::kill(start, SIGSTOP);
        // Once the start is stopped, its ensure child is still there only
        // if the start has not reaped it.
        int stopped = 0;
        EXPECT_EQ(::waitpid(start, &stopped, WUNTRACED), start);
        held = WIFSTOPPED(stopped) && !readFile("/proc/" + std::to_string(ensure.front()) + "/stat").empty();
        break;
      }
      if (::waitpid(start, &reaped, WNOHANG) == start) {
        ended = true;
        break;
      }
    }
    std::string said;
    auto finish = [&] {
      ::kill(start, SIGCONT);
      char buf[4096];
      for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
      ::close(out[0]);
      int status = 0;
      ::waitpid(start, &status, 0);
      return status;
    };
    if (!held) {
      // A start this test did not catch ran undisturbed: it must have
      // succeeded, so another try hides nothing a user met.
      int status = finish();
      if (ended) status = reaped;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
      continue;
    }
    // The ensure ends (its parent reaps it once resumed); then the daemon.
    ASSERT_TRUE(waitUntil([&] {
      const std::string stat = readFile("/proc/" + std::to_string(ensure.front()) + "/stat");
      return stat.empty() || stat.find(") Z ") != std::string::npos;
    }, std::chrono::seconds(30)));
    const pid_t daemon = static_cast<pid_t>(std::atol(readFile(home_.file("kel.pid")).c_str()));
    ASSERT_GT(daemon, 1);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return ::kill(daemon, 0) != 0; }, std::chrono::seconds(30)));
    const int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << said;
    EXPECT_NE(said.find("session start failed: the local kel daemon did not respond on its socket (see " +
                        home_.path() + "/daemon-stderr.log)"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("forwarded port"), std::string::npos) << said;
    return;
  }
  FAIL() << "no start was held while its ensure ran";
}

TEST_F(StartVerbs, TheLocalRoadNeedsNoSsh) {
  auto up = kel({"up", "--no-attach"}, {"PATH=/nonexistent"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_EQ(up.out, "Starting local session...\nHost ready: localhost\n");
  auto created = kel({"new", "--no-attach"}, {"PATH=/nonexistent"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(regexMatch(created.out, kBackingLine)) << created.out;
}

TEST_F(StartVerbs, NewAttachesInATerminalAndUpReusesTheFirstLiveShell) {
  // The attach client redraws the pane; the lines before it are checked
  // where no attach follows (AnAttachingMintThatFailsReleasesItsReservation).
  auto s = pane(std::string(KEL_BINARY) + " new");
  ASSERT_TRUE(prompt(s)) << screen(s);
  ASSERT_TRUE(typeOnceAttached(s, "echo \"H=$KEL_HOME\"", "H=" + home_.path())) << screen(s);
  // The process that ran `kel new` replaced its image.
  EXPECT_FALSE(kelNewRuns(s));
  keys(s, "-H 1c");
  ASSERT_TRUE(shows(s, "EXIT=0")) << screen(s);
  ASSERT_EQ(liveShells(), 1);

  auto u = pane(std::string(KEL_BINARY) + " up");
  ASSERT_TRUE(prompt(u)) << screen(u);
  ASSERT_TRUE(typeOnceAttached(u, "echo R-$((40+2))", "R-42")) << screen(u);
  // A terminal that reports keys the kitty way (CSI 92;5u, Ctrl-\) detaches too.
  keys(u, "-H 1b 5b 39 32 3b 35 75");
  ASSERT_TRUE(shows(u, "EXIT=0")) << screen(u);
  EXPECT_EQ(liveShells(), 1);
  // It said which shell it attached to: the one live shell, whose name
  // the daemon's list holds.
  kel::test::Match reused;
  const std::string shown = screen(u);
  ASSERT_TRUE(regexSearch(shown, reused, kel::test::Regex("\nAttaching to shell (s[0-9]+\\.g[0-9]+)\\.\\.\\.\n")))
      << shown;
  const std::string list = test::RpcClient(home_.file("kel.sock")).call(1, "{}").payload;
  EXPECT_NE(list.find("\"" + reused[1] + "\""), std::string::npos) << list;

  // A path or --exec mints another; a path is where the shell starts.
  auto p = pane("sh -c 'cd / && exec " + std::string(KEL_BINARY) + " up /tmp'");
  ASSERT_TRUE(prompt(p)) << screen(p);
  ASSERT_TRUE(typeOnceAttached(p, "echo W-$((40+2)) \"$PWD\"", "W-42 /tmp")) << screen(p);
  // And one that reports it as modifyOtherKeys does (CSI 27;5;92~).
  keys(p, "-H 1b 5b 32 37 3b 35 3b 39 32 7e");
  ASSERT_TRUE(shows(p, "EXIT=0")) << screen(p);
  EXPECT_EQ(liveShells(), 2);
  auto x = pane(std::string(KEL_BINARY) + " up --exec -- sh");
  ASSERT_TRUE(typeOnceAttached(x, "echo X-$((40+2))", "X-42")) << screen(x);
  keys(x, "-H 1c");
  ASSERT_TRUE(shows(x, "EXIT=0")) << screen(x);
  EXPECT_EQ(liveShells(), 3);
}

TEST_F(StartVerbs, UpInsideALiveShellOfThisHomeIsAlreadyThere) {
  const std::string id = newDetached();
  ASSERT_FALSE(id.empty());
  const std::string handle = id.substr(0, id.find('.'));
  auto in = pane(std::string(KEL_BINARY) + " up", {"DOD_SESSION=" + id});
  ASSERT_TRUE(shows(in, "Already in localhost/" + handle + ".")) << screen(in);
  ASSERT_TRUE(shows(in, "EXIT=0")) << screen(in);
  EXPECT_EQ(screen(in).find("Starting local session"), std::string::npos) << screen(in);

  // A value longer than a backing id can be is no pane of this home.
  auto long_id = pane(std::string(KEL_BINARY) + " up", {"DOD_SESSION=" + std::string(129, 's')});
  ASSERT_TRUE(prompt(long_id)) << screen(long_id);
  ASSERT_TRUE(typeOnceAttached(long_id, "echo L-$((40+2))", "L-42")) << screen(long_id);
  EXPECT_EQ(screen(long_id).find("Already in"), std::string::npos) << screen(long_id);
  keys(long_id, "-H 1c");
  ASSERT_TRUE(shows(long_id, "EXIT=0")) << screen(long_id);

  // With a path it mints instead.
  auto path = pane(std::string(KEL_BINARY) + " up /tmp", {"DOD_SESSION=" + id});
  ASSERT_TRUE(prompt(path)) << screen(path);
  ASSERT_TRUE(typeOnceAttached(path, "echo P-$((40+2))", "P-42")) << screen(path);
  EXPECT_EQ(screen(path).find("Already in"), std::string::npos) << screen(path);
  keys(path, "-H 1c");
  ASSERT_TRUE(shows(path, "EXIT=0")) << screen(path);
  EXPECT_EQ(liveShells(), 2);
}

// A terminal that closes under an attaching `up` of a remote host (its tmux
// pane killed: a hang-up) leaves no launch endpoint of that run in /tmp:
// the exec holder that took the launch over settles and removes it.
// A host's home in this account's home, "~/<name>-<pid>" as the host sees
// it: its shells, its daemon and the home itself go with the test.
struct RemoteHome {
  std::string word;
  std::string path;
  explicit RemoteHome(const std::string& name)
      : word("~/" + name + "-" + std::to_string(::getpid())),
        path(std::string(::getpwuid(::geteuid())->pw_dir) + word.substr(1)) {}
  ~RemoteHome() {
    const std::string keld = path + "/bin/keld";
    (void)run({keld, "kill", "--all", "localhost", "--yes"}, {"KEL_HOME=" + path});
    (void)run({keld, "daemon", "--stop"}, {"KEL_HOME=" + path});
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST_F(StartVerbs, AHangUpUnderARemoteUpLeavesNoLaunchEndpoint) {
  test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  const RemoteHome remote_home(".kel-hup");
  const std::string& remote = remote_home.word;
  auto s = pane(std::string(KEL_BINARY) + " up box",
                {"KEL_SSH_CONFIG=" + sshd.config(), "KEL_REMOTE_HOME=" + remote, sshd.agentVar()});
  const std::string session = paneSession(s);
  ASSERT_FALSE(session.empty());
  // `up` has replaced itself with the attach (the pane's shell has no child
  // that still runs it), and the holder it forked serves the launch.
  auto upRuns = [&] {
    const std::string want = std::string(KEL_BINARY) + std::string(1, '\0') + "up" + std::string(1, '\0');
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      if (!readFile(entry.path().string() + "/cmdline").starts_with(want)) continue;
      const std::string stat = readFile(entry.path().string() + "/stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state, ppid;
      fields >> state >> ppid;
      if (ppid == session) return true;
    }
    return false;
  };
  std::vector<std::string> endpoints;
  ASSERT_TRUE(waitUntil([&] {
    if (screen(s).find("Attaching to shell") == std::string::npos || upRuns()) return false;
    endpoints = launchEndpointsOf(session);
    return !endpoints.empty();
  }, std::chrono::seconds(120))) << screen(s);
  (void)std::system(("tmux -L " + s + " kill-server").c_str());
  EXPECT_TRUE(waitUntil([&] {
    return std::none_of(endpoints.begin(), endpoints.end(), [](const std::string& e) { return std::filesystem::exists(e); });
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(launchEndpointsOf(session).empty());
}


// The ssh of a riding detached start that never answers (the host's config
// runs, for that one ssh, a Match exec that never ends: ssh waits on it as
// on a ProxyCommand that never answers) holds `kel new --no-attach` no
// longer than the start's bound, the shell-RPC budget: ssh and what it ran
// are ended, and the run says that the outcome is unknown. It says once,
// while it waits, what it waits for and how long at most, and before the
// outcome which process did not finish within that bound. The kill of the
// run at 90 s turns a create that waits for ever into a failure.
TEST_F(StartVerbs, AHungRidingDetachedStartEndsAtTheStartsBound) {
  test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  const RemoteHome remote_home(".kel-ride");
  const std::vector<std::string> env{"KEL_HOME=" + home_.path(), "KEL_SSH_CONFIG=" + sshd.config(),
                                     "KEL_REMOTE_HOME=" + remote_home.word, sshd.agentVar(), "KEL_SHELL_RPC_MS=5000"};
  auto up = run({KEL_BINARY, "up", "box", "--no-attach"}, env);
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  // Only the riding start's ssh carries the refusal descriptor's name in
  // its command line.
  const std::string sleeper = "sleep 100017";
  writeFile(sshd.config(), readFile(sshd.config()) + "Match exec \"grep -qs KEL_START_REFUSAL_FD /proc/$PPID/cmdline && " +
                               sleeper + "; exit 1\"\n");
  auto sleepers = [&] {
    std::vector<std::string> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      if (readFile(entry.path().string() + "/cmdline") == "sleep" + std::string(1, '\0') + "100017" + '\0' &&
          runs(entry.path().filename().string())) {
        pids.push_back(entry.path().filename().string());
      }
    }
    return pids;
  };
  std::vector<std::string> args{"/usr/bin/timeout", "-s", "KILL", "90", KEL_BINARY, "new", "box", "--no-attach"};
  const auto started = std::chrono::steady_clock::now();
  auto r = run(args, env);
  const auto took = std::chrono::steady_clock::now() - started;
  // Ended with ssh (init may take a moment to collect the orphan); one that
  // outlived it is ended here.
  const bool ended = waitUntil([&] { return sleepers().empty(); }, std::chrono::seconds(10));
  for (const auto& pid : sleepers()) (void)::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(r.status, 44) << r.err;
  EXPECT_EQ(r.out, "");
  const auto said = r.err.rfind("kel: creation outcome unknown for ");
  ASSERT_NE(said, std::string::npos) << r.err;
  EXPECT_TRUE(regexMatch(r.err.substr(said), kel::test::Regex("kel: creation outcome unknown for s[0-9]+\\.g[0-9]+ "
                                                              "\\(Timeout\\); retry this identity\n")))
      << r.err;
  EXPECT_TRUE(regexSearch(r.err, kel::test::Regex(
                                     "kel: waiting for the ssh to box that starts (s[0-9]+\\.g[0-9]+) there \\(pid "
                                     "([0-9]+)\\), at most 5000 ms in all\n"
                                     "kel: the ssh to box that starts \\1 there \\(pid \\2\\) did not finish within "
                                     "5000 ms, so it was ended with what it started\n"
                                     "kel: creation outcome unknown for \\1 \\(Timeout\\); retry this identity\n")))
      << r.err;
  EXPECT_EQ(r.err.find("kel: waiting for"), r.err.rfind("kel: waiting for")) << r.err;
  EXPECT_GE(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kel
