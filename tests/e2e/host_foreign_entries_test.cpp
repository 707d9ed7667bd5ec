// A used home on a host in which another process of the host's account put
// something else at the name of one of kel's files (the kinds and checks of
// support/foreign_entries.h), walked from this machine: the host "lo" a real
// loopback sshd logged into as a throwaway account whose home lies in the
// test's directory, with the login key held by a real ssh-agent, and the
// account's own kel home (~/.kel-t) served by its own daemon. The host home
// is used first: a shell started there from here was sent text and read, a
// sibling killed, the host's daemon stopped and started again, so the files
// of those verbs are there. For each name the host home's listing finds,
// `kel ls`, `kel new lo --no-attach`, `kel send` and `kel history --screen`
// run here together, then `kel kill`, the host's own `kel daemon --stop`
// and a cold `kel ls`: each answers within its deadline or refuses naming
// the host's file. Root only (the account is created and removed here).
//
// The same host home then meets something else at the two names the walk
// cannot plant at: its launcher bin/keld (a link kel makes) and its
// attach-transfers directory. Every road that publishes the launcher or
// stages a shell's release token there refuses with the words that name
// the host's file and say what to do. Every verb that relays the host's
// refusal of a file of its home names the host and types the remedy there.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "state/birth_ledger.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/foreign_entries.h"
#include "support/listed_shells.h"
#include "support/regex.h"
#include "support/remote_account.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"
#include "support/wait_until.h"

namespace kel {
namespace host_foreign_entries_test {

namespace fs = std::filesystem;
using test::foreign_entries::Kind;

// The names of one host home are spread over this many homes of each kind.
constexpr int kShards = 4;

using test::foreign_entries::Param;

test::RemoteAccount* remote_account = nullptr;

std::string remoteHome() { return remote_account->home() + "/.kel-t"; }

// A used host home reached from this machine: the account, its sshd and
// agent made once per suite, this machine's home and the host's made fresh
// for each test.
template <class P>
class HostHome : public ::testing::TestWithParam<P> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelhw");
    if (remote_account->ready()) remote_account->writeSshConfig("lo");
  }
  static void TearDownTestSuite() {
    delete remote_account;
    remote_account = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    const passwd* other = ::getpwnam("kel-test");
    if (other == nullptr) GTEST_SKIP() << "needs the kel-test account";
    road_.other_uid = other->pw_uid;
    road_.other_gid = other->pw_gid;
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    const passwd* pw = ::getpwnam(remote_account->user().c_str());
    ASSERT_NE(pw, nullptr);
    remote_account->addKelHome(remoteHome());
    // Outside the host home, where the host's account reaches it.
    outside_ = remote_account->root() + "/outside";
    fs::create_directories(outside_);
    ::chmod(outside_.c_str(), 0755);

    fs::create_directories(home_.path() + "/account");
    env_.set("HOME", home_.path() + "/account");
    env_.set("KEL_SSH_CONFIG", remote_account->root() + "/ssh_config");
    env_.set("KEL_REMOTE_HOME", "~/.kel-t");
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("SHELL", "/bin/sh");
    remote_account->sshd().useAgent(env_);
    // The agent gate's records are the test's own.
    fs::create_directories(home_.path() + "/tmp");
    ::chmod((home_.path() + "/tmp").c_str(), 0700);
    env_.set("TMPDIR", home_.path() + "/tmp");
    env_.unset("XDG_RUNTIME_DIR");
    test::writeFile(home_.file("config.json"),
                    R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");

    road_.root = remoteHome();
    road_.outside = outside_;
    road_.uid = pw->pw_uid;
    road_.gid = pw->pw_gid;
    road_.host = "lo";
    road_.kel = [this](std::vector<std::string> args, int seconds) { return kel(std::move(args), seconds); };
    road_.stop_daemon = [](int seconds) { return keld("daemon --stop", seconds); };
    road_.named = [](const std::string& relative) { return remoteHome() + "/" + relative; };
    road_.seconds = 20;
  }
  void TearDown() override {
    if (this->IsSkipped() || remote_account == nullptr || !remote_account->ready()) return;
    if (this->HasFailure()) std::cerr << "the daemon's log:\n" << test::readFile(home_.file("daemon-stderr.log"));
    kel({"kill", "--all", "lo", "--yes"}, 60);
    keld("daemon --stop", 60);
    kel({"daemon", "--stop"}, 60);
    std::error_code ec;
    fs::remove_all(remoteHome(), ec);
    fs::remove_all(outside_, ec);
  }
  // `kel args…` here, cut at `seconds`: a verb killed there shows as 137.
  test::RunResult kel(std::vector<std::string> args, int seconds) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), KEL_BINARY});
    return test::run(args);
  }
  // The host's own kel in its home, as its account, cut at `seconds`.
  // What `kel words…` run in a terminal (a tmux pane) showed once it ended,
  // lines the pane wrapped joined, with "RC=<status>" after it.
  // `foreground`: the verb runs in the terminal's foreground process group,
  // as typed at a prompt, so that it may set the terminal's modes (timeout
  // otherwise runs it in a group of its own, stopped when it tries).
  std::string inTerminal(const std::string& words, int seconds, const std::string& env = "", bool foreground = false) {
    // A server of its own each time: one just killed may still hold the name.
    const std::string server = "kelhr" + std::to_string(::getpid()) + "-" + std::to_string(++terminals_);
    test::TmuxPane pane(server);
    const std::string line = "env " + env + " /usr/bin/timeout " + (foreground ? "--foreground " : "") + "-s KILL " +
                             std::to_string(seconds) + " " + KEL_BINARY + " " + words + "; echo RC=$?; sleep 600";
    if (pane.start(line) != 0) return "tmux did not start";
    if (!pane.shows("RC=", std::chrono::seconds(seconds + 10))) return "no end: " + pane.screen();
    return test::paneScreen(server, {"-J", "-S", "-50"});
  }
  static test::RunResult keld(const std::string& words, int seconds) {
    return remote_account->as("/usr/bin/timeout -s KILL " + std::to_string(seconds) + " " + remoteHome() +
                                  "/bin/keld " + words,
                              remoteHome());
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "SHELL", "SSH_AUTH_SOCK", "KEL_AGENT",
                     "TMPDIR", "XDG_RUNTIME_DIR"};
  test::TempHome home_;
  int terminals_ = 0;
  std::string outside_;
  test::foreign_entries::Road road_;
};

class HostForeignEntries : public HostHome<Param> {};

// Each shard uses a host home of its own: kept for the next shards, a host
// home four shards had walked was refused by its daemon's next start after
// the walk of its lifecycle journal ("persisted cursor is ahead of the
// journal"), which a home used once never meets.
TEST_P(HostForeignEntries, AtAnyNameOfAUsedHostHomeStallNoVerbAndAreNamed) {
  test::foreign_entries::Walk walk(GetParam().kind, road_);
  ASSERT_TRUE(walk.makeTarget());
  test::foreign_entries::UsedHome used;
  walk.walkShard("host foreign entries", GetParam(), kShards, 30u, used);
}

INSTANTIATE_TEST_SUITE_P(Host, HostForeignEntries, ::testing::ValuesIn(test::foreign_entries::params(kShards)),
                         test::foreign_entries::paramName);

// What lies at the host's name instead of kel's.
// `foreign_copy` is another account's copy of kel that this account cannot read.
enum class Planted { file, fifo, symlink, directory, foreign_file, foreign_copy, foreign_directory };

// How the user meets it: the launcher's publication by the host's own verb
// (the command line a deploy runs over SSH after the upload), the detached
// create, and the creates in a terminal: `new` forwarding the login's agent
// (its attach rides the host's master) and with agents turned off (a
// terminal session of its own), `up` on a home with no shell yet, and an
// attach that hands the host a shell's release token it was given (as a
// reconnecting app does), riding the host's master; and a send and a
// screen read of a running shell whose host's daemon was stopped, which
// the host's kel starts again before it asks.
enum class Verb {
  publish_launcher,
  detached_create,
  new_in_terminal,
  new_without_agent,
  up,
  attach_with_token,
  send_to_stopped,
  screen_of_stopped
};

struct Refusal {
  const char* name;
  Verb verb;
  const char* relative;
  Planted planted;
  // The words that must follow the host's path.
  const char* told;
  // What the verb's own words say before the sentence.
  const char* before;
};

const char* kNotRegular = " is not a regular file of this account that kel may use (";
const char* kNotDir = " is not a directory (NotDir): move it aside and make it again (`mv ";
const char* kForeignDir = " is a directory of another account (PrivateFileNotPrivate): move it aside and make it again";
const char* kLaunchRanNothing = "kel: ssh launch ran nothing: ";

const Refusal kRefusals[] = {
    {"LauncherFifo", Verb::publish_launcher, "bin/keld", Planted::fifo, kNotRegular, "kel: "},
    {"LauncherDirectory", Verb::publish_launcher, "bin/keld", Planted::directory, kNotRegular, "kel: "},
    {"LauncherOtherAccount", Verb::publish_launcher, "bin/keld", Planted::foreign_file, kNotRegular, "kel: "},
    {"LauncherOtherAccountsCopyDeploy", Verb::detached_create, "bin/keld", Planted::foreign_copy, kNotRegular,
     "remote install failed. Details: kel: "},
    {"TransfersFileDetached", Verb::detached_create, "attach-transfers", Planted::file, kNotDir,
     "kel: detached create failed: "},
    {"TransfersFifoDetached", Verb::detached_create, "attach-transfers", Planted::fifo, kNotDir,
     "kel: detached create failed: "},
    {"TransfersSymlinkDetached", Verb::detached_create, "attach-transfers", Planted::symlink, kNotDir,
     "kel: detached create failed: "},
    {"TransfersOtherAccountDetached", Verb::detached_create, "attach-transfers", Planted::foreign_directory,
     kForeignDir, "kel: detached create failed: "},
    {"TransfersFileNewInTerminal", Verb::new_in_terminal, "attach-transfers", Planted::file, kNotDir,
     "kel: build attach command failed: "},
    {"TransfersFifoNewWithoutAgent", Verb::new_without_agent, "attach-transfers", Planted::fifo, kNotDir,
     kLaunchRanNothing},
    {"TransfersOtherAccountNewWithoutAgent", Verb::new_without_agent, "attach-transfers",
     Planted::foreign_directory, kForeignDir, kLaunchRanNothing},
    {"TransfersSymlinkUp", Verb::up, "attach-transfers", Planted::symlink, kNotDir, kLaunchRanNothing},
    {"TransfersFifoAttachWithToken", Verb::attach_with_token, "attach-transfers", Planted::fifo, kNotDir,
     "kel: failed to build attach command for 's0': "},
    {"DaemonPidFifoSend", Verb::send_to_stopped, "kel.pid", Planted::fifo, kNotRegular,
     "kel: shell_resolve failed: on lo, "},
    {"DaemonPidFifoScreen", Verb::screen_of_stopped, "kel.pid", Planted::fifo, kNotRegular,
     "kel: shell_resolve failed: on lo, "},
};

class HostRefusals : public HostHome<Refusal> {
 protected:
  // Puts `planted` at the host home's `relative`, owned by its account
  // unless it is another account's.
  ::testing::AssertionResult plant(const std::string& relative, Planted planted) {
    const std::string path = remoteHome() + "/" + relative;
    std::error_code ec;
    fs::remove_all(path, ec);
    uid_t uid = road_.uid;
    gid_t gid = road_.gid;
    bool made = false;
    switch (planted) {
      case Planted::file:
        test::writeFile(path, "not kel's\n");
        made = ::chmod(path.c_str(), 0600) == 0;
        break;
      case Planted::fifo:
        made = ::mkfifo(path.c_str(), 0600) == 0;
        break;
      case Planted::symlink: {
        const std::string target = outside_ + "/elsewhere";
        made = ::mkdir(target.c_str(), 0700) == 0 && ::chown(target.c_str(), uid, gid) == 0 &&
               ::symlink(target.c_str(), path.c_str()) == 0;
        break;
      }
      case Planted::directory:
        made = ::mkdir(path.c_str(), 0700) == 0;
        break;
      case Planted::foreign_file:
        test::writeFile(path, "another account's\n");
        made = ::chmod(path.c_str(), 0755) == 0;
        uid = road_.other_uid;
        gid = road_.other_gid;
        break;
      case Planted::foreign_copy:
        made = fs::copy_file(KEL_BINARY, path, ec) && ::chmod(path.c_str(), 0700) == 0;
        uid = road_.other_uid;
        gid = road_.other_gid;
        break;
      case Planted::foreign_directory:
        made = ::mkdir(path.c_str(), 0700) == 0;
        uid = road_.other_uid;
        gid = road_.other_gid;
        break;
    }
    if (!made || ::lchown(path.c_str(), uid, gid) != 0) return ::testing::AssertionFailure() << "cannot plant at " << path;
    return ::testing::AssertionSuccess();
  }

};

TEST_P(HostRefusals, WhatLiesAtAHostNameIsToldWithWhatToDo) {
  const Refusal& c = GetParam();
  std::string shell;
  if (c.verb != Verb::up) {
    // A used home: kel deployed there and a shell of it running.
    auto made = kel({"new", "lo", "--no-attach"}, 90);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_TRUE(made.out.starts_with("lo/s0.")) << made.out;
    shell = made.out.substr(0, made.out.find('\n'));
  }
  if (c.verb == Verb::send_to_stopped || c.verb == Verb::screen_of_stopped) {
    auto stopped = remote_account->as("/usr/bin/timeout -s KILL 60 " + remoteHome() + "/bin/keld daemon --stop",
                                      remoteHome());
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    ::unlink((remoteHome() + "/" + c.relative).c_str());
  }
  ASSERT_TRUE(plant(c.relative, c.planted));
  const std::string path = remoteHome() + "/" + c.relative;
  std::string said;
  switch (c.verb) {
    case Verb::publish_launcher: {
      // An uploaded stage, proved and published by the host's own kel.
      const std::string stage = remoteHome() + "/bin/.keld.0123456789abcdef0123456789abcdef.tmp";
      fs::copy_file(KEL_BINARY, stage);
      ::chmod(stage.c_str(), 0700);
      remote_account->chownToUser(stage);
      auto r = remote_account->as("/usr/bin/timeout -s KILL 60 " + stage + " daemon --publish-launcher --from " + stage,
                                  remoteHome());
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.status, 137) << "no answer within its deadline";
      EXPECT_FALSE(fs::exists(stage)) << "the stage is left behind";
      said = r.err;
      break;
    }
    case Verb::detached_create: {
      auto r = kel({"new", "lo", "--no-attach"}, 90);
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.status, 137) << "no answer within its deadline";
      said = r.err;
      break;
    }
    case Verb::new_in_terminal: said = this->inTerminal("new lo --forward-agent", 90); break;
    case Verb::new_without_agent: said = this->inTerminal("new lo", 90, "KEL_AGENT=none"); break;
    case Verb::up: said = this->inTerminal("up lo", 90); break;
    case Verb::attach_with_token: {
      auto r = test::run({"/bin/sh", "-c",
                          "printf %s kel-test-release-token | exec /usr/bin/timeout -s KILL 90 " +
                              std::string(KEL_BINARY) + " attach --release-token-fd 3 lo/s0 3<&0"});
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.status, 137) << "no answer within its deadline";
      said = r.err;
      break;
    }
    case Verb::send_to_stopped:
    case Verb::screen_of_stopped: {
      auto r = c.verb == Verb::send_to_stopped ? kel({"send", shell, "x"}, 90) : kel({"history", shell, "--screen"}, 90);
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.status, 137) << "no answer within its deadline";
      EXPECT_EQ(r.err.find("run 'kel daemon --ensure'"), std::string::npos) << r.err;
      said = r.err;
      ::unlink(path.c_str());
      break;
    }
  }
  EXPECT_NE(said.find(c.before + path + c.told), std::string::npos) << said;
  if (std::string(c.relative) == "bin/keld") {
    // The host's daemon is stopped through its launcher afterwards.
    fs::remove_all(path);
    remote_account->addKelHome(remoteHome());
  }
  EXPECT_EQ(said.find("RC=137"), std::string::npos) << "no answer within its deadline";
}

INSTANTIATE_TEST_SUITE_P(Host, HostRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A file of a used host home that stops a verb aimed at a shell there, for
// each verb that relays the host's refusal: the sentence names the host and
// the remedy it gives is typed through the ssh that reaches the host from
// here; typed as it says, it moves the file aside there (and makes a
// directory again where one belongs). A task runs there; the label and wait
// rows meet a file their verbs read beside the running daemon, the kill and
// history rows a directory the verb checks before it asks the daemon, the
// others the daemon's pid record once it was stopped; an attach meets it
// in a terminal too, where the host's words reach the user unread.
class HostFileSentences : public HostHome<int> {};

TEST_P(HostFileSentences, NameTheHostAndTypeTheRemedyThere) {
  auto made = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  const std::string backing = shell.substr(shell.find('/') + 1);
  const std::string handle = shell.substr(0, shell.find('.'));
  struct Row {
    std::vector<std::string> verb;
    std::string relative;
    bool daemon_stopped;
    std::string lead;
    bool directory = false;
    // Run in a terminal, where the host's words reach it unread.
    bool terminal = false;
  };
  const Row rows[] = {
      {{"kill", handle}, "dod/kill-errors", false, "kel: ", true},
      {{"history", shell, "--tail", "5"}, "peek/budget", false, "kel: ", true},
      {{"label", shell, "lane=x"}, "dod/state/" + backing + "/kel-labels", false, "kel: label failed: "},
      {{"wait", shell, "--timeout", "20"}, "dod/watch/deaths.jsonl", false, "kel: wait failed: "},
      {{"send", shell, "x"}, "kel.pid", true, "kel: shell_resolve failed: "},
      {{"history", shell, "--tail", "5"}, "kel.pid", true, "kel: shell_resolve failed: "},
      {{"history", shell, "--screen"}, "kel.pid", true, "kel: shell_resolve failed: "},
      {{"history", shell, "--all"}, "kel.pid", true, "kel: shell_resolve failed: "},
      {{"kill", handle}, "kel.pid", true, "kel: kill failed: "},
      {{"attach", handle}, "kel.pid", true, "kel: "},
      {{"attach", handle}, "kel.pid", true, "kel: ", false, true},
  };
  const std::string ssh = "ssh -F " + remote_account->root() + "/ssh_config lo";
  bool stopped = false;
  for (const Row& row : rows) {
    std::string words;
    for (const auto& w : row.verb) words += " " + w;
    SCOPED_TRACE(words + " with a pipe at " + row.relative + (row.terminal ? " in a terminal" : ""));
    if (row.daemon_stopped && !stopped) {
      auto down = keld("daemon --stop", 60);
      ASSERT_EQ(down.status, 0) << down.out << down.err;
      stopped = true;
    }
    const std::string path = remoteHome() + "/" + row.relative;
    const std::string kept = path + ".kept";
    const bool was = ::rename(path.c_str(), kept.c_str()) == 0;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), road_.uid, road_.gid), 0);
    std::string said;
    if (row.terminal) {
      said = inTerminal(words.substr(1), 60, "", true);
      EXPECT_NE(said.find("RC=1\n"), std::string::npos) << said;
    } else {
      auto r = kel(row.verb, 60);
      said = r.out + r.err;
      EXPECT_EQ(r.status, 1) << said;
    }
    const std::string told =
        row.lead + "on lo, " + path +
        (row.directory ? " is not a directory (NotDir): move it aside and make it again (`"
                       : " is not a regular file of this account that kel may use (PrivateFileNotRegular): move it "
                         "aside (`") +
        ssh + " mv " + path + " " + path + ".aside-";
    const std::size_t at = said.find(told);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find("refusal={"), std::string::npos) << said;
    if (at != std::string::npos) {
      // The remedy, typed as the sentence gives it, moves the pipe aside there.
      const std::size_t open = said.find("(`", at) + 1;
      const std::string typed = said.substr(open + 1, said.find('`', open + 1) - open - 1);
      auto ran = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", typed});
      EXPECT_EQ(ran.status, 0) << typed << ": " << ran.err;
      struct stat st{};
      if (row.directory) {
        EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << typed;
      } else {
        EXPECT_NE(::lstat(path.c_str(), &st), 0) << typed;
      }
    }
    const fs::path planted(path);
    for (const auto& e : fs::directory_iterator(planted.parent_path()))
      if (e.path().filename().string().starts_with(planted.filename().string() + ".aside-")) fs::remove(e.path());
    if (row.directory) ::rmdir(path.c_str());
    ::unlink(path.c_str());
    if (was) {
      ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Host, HostFileSentences, ::testing::Values(0));

// A detached start whose host's attach refuses to start the shell says the
// host's sentence once and nothing after it, and it knows that sentence
// was the whole failure only from the record the host hands back over the
// connection: a host kel with the same words that sends none (as one not
// yet updated) gets the start's own ending after them. The host home is
// used first (a shell started and killed), so its ledger and logs are
// there; each row puts one thing in the attach's way and takes it away.
class HostStartRefusals : public HostHome<int> {};

TEST_P(HostStartRefusals, AreTheWholeFailureOnlyWithTheHostsRecord) {
  auto made = kel({"new", "lo", "--no-attach"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  auto killed = kel({"kill", "--all", "lo", "--yes"}, 60);
  ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
  const std::string logs = remoteHome() + "/dod/logs";
  std::string ledger;
  for (const auto& e : fs::recursive_directory_iterator(remote_account->home() + "/" +
                                                        std::string(birth_ledger::kRelativeParent))) {
    if (e.path().filename() == birth_ledger::kLogName) ledger = e.path().string();
  }
  ASSERT_FALSE(ledger.empty());
  const std::string sound = test::readFile(ledger);
  ASSERT_GT(sound.size(), birth_ledger::kHeaderBytes + 40);
  const std::string agent = remoteHome() + "/agent";
  struct Row {
    const char* name;
    std::function<bool()> plant;
    std::function<void()> clear;
    // What the host's line says, from "kel: " on.
    std::string said;
    // The start's own ending after it, and its status, without a record.
    const char* ending;
    int status;
    // The line names the host ("kel: on lo, ").
    bool names_host;
  };
  const char* kNoEffect = "kel: detached spawn for s[0-9]+\\.g[0-9]+ exited 1\n"
                          "kel: detached create failed: ShellBirthNoEffect\n";
  const Row rows[] = {
      {"a directory at the shell's agent socket",
       [&] {
         // The handle the next start takes is the host's to choose.
         bool planted = (::mkdir(agent.c_str(), 0700) == 0 || errno == EEXIST) &&
                        ::lchown(agent.c_str(), road_.uid, road_.gid) == 0;
         for (int n = 0; n < 8; ++n) {
           const std::string sock = agent + "/s" + std::to_string(n) + ".sock";
           planted = planted && (::mkdir(sock.c_str(), 0700) == 0 || errno == EEXIST) &&
                     ::lchown(sock.c_str(), road_.uid, road_.gid) == 0;
         }
         return planted;
       },
       [&] {
         for (int n = 0; n < 8; ++n) ::rmdir((agent + "/s" + std::to_string(n) + ".sock").c_str());
       },
       ".sock is not a socket of this account that kel may replace (IsDir): move it aside (`ssh -F " +
           remote_account->root() + "/ssh_config lo mv ",
       kNoEffect, 1, true},
      {"a damaged birth ledger",
       [&] {
         std::string bytes = sound;
         bytes[birth_ledger::kHeaderBytes + 20] ^= 0x01;
         test::writeFile(ledger, bytes);
         return ::lchown(ledger.c_str(), road_.uid, road_.gid) == 0;
       },
       [&] {
         test::writeFile(ledger, sound);
         (void)::lchown(ledger.c_str(), road_.uid, road_.gid);
       },
       "kel: on lo, the birth ledger " + ledger + " is damaged (BirthLedgerDamaged) and kel never repairs it",
       kNoEffect, 1, true},
      {"a shell logs directory no one may write",
       [&] { return test::run({"/usr/bin/chattr", "+i", logs}).status == 0; },
       [&] { (void)test::run({"/usr/bin/chattr", "-i", logs}); },
       "kel: on lo, shell logs directory " + logs +
           " cannot be written by this account (AccessDenied), so no shell was started.",
       // Its host tore its shell down before serving it, so the birth is
       // handed back as having had no effect.
       kNoEffect, 1, true},
  };
  const std::string environment = remote_account->home() + "/.ssh/environment";
  const std::string kept = test::readFile(environment);
  for (const Row& row : rows) {
    ASSERT_TRUE(row.plant()) << row.name;
    for (const bool record : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (record ? ", with its record" : ", from a host that sends none"));
      test::writeFile(environment, record ? kept : kept + "KEL_TEST_START_REFUSAL_UNTOLD=1\n");
      auto r = kel({"new", "lo", "--no-attach"}, 90);
      EXPECT_EQ(r.status, record ? 1 : row.status) << r.err;
      EXPECT_EQ(r.out, "");
      const std::size_t at = r.err.find(row.said);
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(row.said, at + 1), std::string::npos) << "said twice: " << r.err;
      const std::size_t line_end = r.err.find('\n', at);
      ASSERT_NE(line_end, std::string::npos) << r.err;
      if (row.names_host) {
        const std::size_t line_start = r.err.rfind('\n', at) == std::string::npos ? 0 : r.err.rfind('\n', at) + 1;
        EXPECT_TRUE(r.err.substr(line_start).starts_with("kel: on lo, ")) << r.err;
      }
      EXPECT_EQ(r.err.find("refusal={"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("ledger={"), std::string::npos) << r.err;
      const std::string after = r.err.substr(line_end + 1);
      if (record) {
        EXPECT_EQ(after, "") << r.err;
      } else {
        EXPECT_TRUE(test::regexMatch(after, test::Regex(row.ending))) << r.err;
      }
    }
    test::writeFile(environment, kept);
    row.clear();
  }
}

INSTANTIATE_TEST_SUITE_P(Host, HostStartRefusals, ::testing::Values(0));

// A cold shell on a host whose shell logs directory its account cannot
// write: the host's attach that would restart it refuses, and the sentence
// the user reads names the host and types each command of the remedy
// through the ssh that reaches it, whichever way the attach runs: worded
// here from its fields for an attach, detached or not, whose standard error
// this side reads, worded there from the ssh words this side handed over
// for one in a terminal; no field reaches the user.
class HostShellLogs : public HostHome<int> {};

TEST_P(HostShellLogs, ARestartRefusedThereNamesTheHostAndTypesTheRemedyThere) {
  // One cold shell for each form that restarts it: an attach and a detached
  // one with their standard error read here, and an attach in a terminal,
  // whose host's words reach it unread. A refused restart leaves its shell's
  // next birth pending, so no form meets another's shell.
  enum class Form { attach, detached, in_terminal };
  const Form forms[] = {Form::attach, Form::detached, Form::in_terminal};
  std::vector<std::string> handles;
  std::vector<pid_t> hosts;
  for (std::size_t n = 0; n < std::size(forms); ++n) {
    auto made = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 90);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string shell = made.out.substr(0, made.out.find('\n'));
    const std::string backing = shell.substr(shell.find('/') + 1);
    handles.push_back(shell.substr(0, shell.find('.')));
    // Its session host ends as a crash would end it: the shell goes cold.
    auto ps = test::run({"/bin/ps", "-o", "pid=,args=", "-u", remote_account->user()});
    std::istringstream lines(ps.out);
    std::vector<pid_t> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("kel shell " + backing + " [") != std::string::npos) found.push_back(std::stoi(line));
    }
    ASSERT_EQ(found.size(), 1u) << ps.out;
    hosts.push_back(found[0]);
  }
  // Immutable, so no account may write it, before anything could start the
  // shells again.
  const std::string logs = remoteHome() + "/dod/logs";
  if (test::run({"/usr/bin/chattr", "+i", logs}).status != 0) GTEST_SKIP() << "chattr +i is not permitted here";
  struct Mutable {
    std::string dir;
    ~Mutable() { (void)test::run({"/usr/bin/chattr", "-i", dir}); }
  } made_mutable{logs};
  for (const pid_t host : hosts) ASSERT_EQ(::kill(host, SIGKILL), 0);
  for (const pid_t host : hosts) {
    ASSERT_TRUE(test::waitUntil([&] { return ::kill(host, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(20)));
  }
  const std::string ssh = "ssh -F " + remote_account->root() + "/ssh_config lo";
  const std::string told = "kel: on lo, shell logs directory " + logs +
                           " cannot be written by this account (AccessDenied), so no shell was started. To start "
                           "shells again, move it aside and make it again (`" +
                           ssh + " mv " + logs + " " + logs + ".aside-";
  const std::string closing = " && " + ssh + " mkdir -m 700 " + logs + "`).";
  for (std::size_t n = 0; n < std::size(forms); ++n) {
    const Form form = forms[n];
    SCOPED_TRACE(form == Form::attach ? "an attach" : form == Form::detached ? "a detached attach" : "an attach in a terminal");
    std::string said;
    if (form == Form::in_terminal) {
      said = inTerminal("attach " + handles[n], 60, "", true);
      EXPECT_NE(said.find("RC=1\n"), std::string::npos) << said;
    } else {
      auto r = form == Form::attach ? kel({"attach", handles[n]}, 60) : kel({"attach", "--detached", handles[n]}, 60);
      EXPECT_EQ(r.status, 1) << r.err;
      said = r.err;
    }
    const std::size_t at = said.find(told);
    EXPECT_NE(at, std::string::npos) << said;
    if (at != std::string::npos) {
      EXPECT_NE(said.find(closing, at), std::string::npos) << said;
    }
    EXPECT_EQ(said.find("refusal={"), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Host, HostShellLogs, ::testing::Values(0));

// The host's attach-transfers directory of this account, only open to other
// accounts: refused with its name and the chmod that closes it typed through
// the ssh that reaches the host from here; typed as it says, the next
// detached create there goes through.
class HostTransfersOpenToOthers : public HostHome<int> {};

TEST_P(HostTransfersOpenToOthers, AreRefusedWithTheChmodThatClosesThemTypedThroughSsh) {
  auto made = kel({"new", "lo", "--no-attach"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string store = remoteHome() + "/attach-transfers";
  ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
  auto refused = kel({"new", "lo", "--no-attach"}, 90);
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_NE(refused.status, 137) << "no answer within its deadline";
  const std::string command = "ssh -F " + remote_account->root() + "/ssh_config lo chmod go= " + store;
  EXPECT_NE(refused.err.find("kel: detached create failed: " + store +
                             " is a directory other accounts may open (InsecureDirectory): close it to them (`" +
                             command + "`), then retry"),
            std::string::npos)
      << refused.err;
  auto typed = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", command});
  ASSERT_EQ(typed.status, 0) << typed.err;
  auto again = kel({"new", "lo", "--no-attach"}, 90);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("lo/s")) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Host, HostTransfersOpenToOthers, ::testing::Values(0));

// A host's process that does not answer because it is stopped there (the
// shell's session host, the home's daemon), met by the verbs that read or
// write a shell of that host: each refusal names the shell as a verb here
// takes it and the `kill -CONT` that resumes it typed through the ssh that
// reaches the host; typed once as it says, the same verb then works. No
// field reaches the user.
class HostStoppedProcesses : public HostHome<int> {};

TEST_P(HostStoppedProcesses, AreNamedForTheHostAndResumedThroughSsh) {
  auto made = kel({"new", "lo", "--no-attach"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));  // lo/s0.g1
  const std::string handle = shell.substr(0, shell.find('.'));        // lo/s0
  const std::string backing = shell.substr(shell.find('/') + 1);
  auto pidOf = [&](const std::string& marker) -> pid_t {
    auto ps = test::run({"/bin/ps", "-o", "pid=,args=", "-u", remote_account->user()});
    std::istringstream lines(ps.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(marker) != std::string::npos) return std::stoi(line);
    }
    return 0;
  };
  const pid_t session_host = pidOf("kel shell " + backing + " [");
  ASSERT_GT(session_host, 0);
  const std::string daemon_pid = test::readFile(remoteHome() + "/kel.pid");
  ASSERT_FALSE(daemon_pid.empty());
  const pid_t daemon = std::stoi(daemon_pid);
  const std::string ssh = "ssh -F " + remote_account->root() + "/ssh_config lo";
  struct Row {
    const char* name;
    std::vector<std::string> verb;
    bool daemon;     // the host's daemon is stopped, else the shell's session host
    std::string said;  // what the refusal opens with, "kel: " included
  };
  const std::vector<Row> rows = {
      {"history --tail", {"history", handle, "--tail", "5"}, false,
       "kel: ReadUnavailable: shell '" + handle + "' sent no history reply: its session host (pid "},
      {"history --all", {"history", handle, "--all"}, false,
       "kel: ReadUnavailable: shell '" + handle + "' sent no history page: its session host (pid "},
      {"history --screen", {"history", shell, "--screen"}, false,
       "kel: ScreenTimeout: screen exchange for '" + shell + "' exceeded 5 s: its session host (pid "},
      {"send", {"send", shell, "true"}, false, "kel: send refused: " + shell + "'s foreground could not be sampled: its session host (pid "},
      {"history --tail, its daemon", {"history", handle, "--tail", "5"}, true, "kel: "},
      {"history --all, its daemon", {"history", handle, "--all"}, true, "kel: "},
      {"kill, its daemon", {"kill", handle}, true, "kel: "},
      {"kill", {"kill", handle}, false, "kel: kill not delivered: shell '"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t stopped = row.daemon ? daemon : session_host;
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    struct Resumed {
      pid_t pid;
      ~Resumed() { ::kill(pid, SIGCONT); }
    } resumed{stopped};
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const std::string stat = test::readFile("/proc/" + std::to_string(stopped) + "/stat");
          const std::size_t close = stat.rfind(')');
          return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
        },
        std::chrono::seconds(10)));
    auto r = kel(row.verb, 60);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.status, 137) << "no answer within its deadline";
    EXPECT_TRUE(r.err.starts_with(row.said)) << r.err;
    const std::string resume = "`" + ssh + " kill -CONT " + std::to_string(stopped) + "`";
    EXPECT_NE(r.err.find(resume), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("`kill -CONT"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("silence={"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("refusal={"), std::string::npos) << r.err;
    // Typed once where it says, the process runs again and the verb works.
    auto typed = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", resume.substr(1, resume.size() - 2)});
    ASSERT_EQ(typed.status, 0) << typed.err;
    // The last row's kill, typed again, ends the shell the rows share.
    if (row.verb[0] == "kill" && row.daemon) continue;
    auto again = kel(row.verb, 60);
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Host, HostStoppedProcesses, ::testing::Values(0));

// A host whose birth ledger is damaged, met by every form that starts a
// shell there: detached, piped and in a terminal (where the host's words
// reach the user unread). Each says the ledger is the host's and gives the
// remedy typed from here: `kel kill --all lo` ends that home's shells and
// the ssh that reaches the host moves the file aside there. Typed once as
// it says, the next start begins a new ledger. An asserted kill of a cold
// shell there, which reads the ledger, is refused naming the host until
// the file is moved aside.
class HostDamagedLedger : public HostHome<int> {};

TEST_P(HostDamagedLedger, EveryStartThereNamesTheHostAndTypesTheRemedyFromHere) {
  auto made = kel({"new", "lo", "--no-attach"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // A shell there gone cold, as a crash of its session host leaves it.
  auto cold = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 90);
  ASSERT_EQ(cold.status, 0) << cold.out << cold.err;
  const std::string cold_shell = cold.out.substr(0, cold.out.find('\n'));
  {
    const std::string backing = cold_shell.substr(cold_shell.find('/') + 1);
    auto ps = test::run({"/bin/ps", "-o", "pid=,args=", "-u", remote_account->user()});
    std::istringstream lines(ps.out);
    pid_t host = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("kel shell " + backing + " [") != std::string::npos) host = std::stoi(line);
    }
    ASSERT_GT(host, 0) << ps.out;
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(test::waitUntil([&] { return ::kill(host, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(20)));
  }
  std::string ledger;
  for (const auto& e : fs::recursive_directory_iterator(remote_account->home() + "/" +
                                                        std::string(birth_ledger::kRelativeParent))) {
    if (e.path().filename() == birth_ledger::kLogName) ledger = e.path().string();
  }
  ASSERT_FALSE(ledger.empty());
  std::string bytes = test::readFile(ledger);
  ASSERT_GT(bytes.size(), birth_ledger::kHeaderBytes + 40);
  bytes[birth_ledger::kHeaderBytes + 20] ^= 0x01;
  test::writeFile(ledger, bytes);
  ASSERT_EQ(::lchown(ledger.c_str(), road_.uid, road_.gid), 0);
  // An asserted kill of the cold shell reads the ledger: refused, naming
  // the host, nothing removed; with the file moved aside there, the same
  // kill removes the row. The damaged file is put back for the starts below.
  const std::string ssh = "ssh -F " + remote_account->root() + "/ssh_config lo";
  const std::string cold_backing = cold_shell.substr(cold_shell.find('/') + 1);
  const std::string cold_handle = cold_backing.substr(0, cold_backing.find('.'));
  auto refused = kel({"kill", "--prove-gone", cold_shell}, 60);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kel: kill refused: kel cannot read this boot's birth ledger (BirthLedgerDamaged), so it "
                         "cannot tell whether shell 'lo/" + cold_handle + "' still has a running daemon, and "
                         "--prove-gone does not apply. Nothing was removed. The ledger is under "
                         "~/.local/state/kel/birth-ledger/ on lo.\n");
  ASSERT_EQ(test::run({"/bin/sh", "-c", ssh + " mv " + ledger + " " + ledger + ".aside"}).status, 0);
  auto proved = kel({"kill", "--prove-gone", cold_shell}, 60);
  ASSERT_EQ(test::run({"/bin/sh", "-c", ssh + " mv " + ledger + ".aside " + ledger}).status, 0);
  EXPECT_EQ(proved.status, 0) << proved.err;
  EXPECT_EQ(proved.out, "killed: lo/" + cold_handle + "\n");
  // The verbs that start nothing there do not use it.
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  auto sent = kel({"send", shell, "x"}, 60);
  EXPECT_EQ(sent.status, 0) << sent.err;
  auto listed = kel({"ls", "lo"}, 60);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(test::listedByBacking(listed.out, shell.substr(shell.find('/') + 1))) << listed.out;
  // An up there attaches a shell it finds rather than starting one.
  auto killed = kel({"kill", shell.substr(0, shell.find('.'))}, 60);
  ASSERT_EQ(killed.status, 0) << killed.err;
  const std::string told = "kel: on lo, the birth ledger " + ledger +
                           " is damaged (BirthLedgerDamaged) and kel never repairs it, so no shell of this account can "
                           "start until the next boot. To start shells sooner: end the shells of every kel home of "
                           "this account (`kel kill --all lo` for the one kel reaches there from here), then move the "
                           "file aside (`" + ssh + " mv " + ledger + " " + ledger + ".aside`); the next start begins a new ledger.";
  // The host's attach that starts the shell runs detached, piped or in a
  // terminal.
  enum class Form { new_detached, new_in_terminal, up_in_terminal };
  struct Row {
    const char* name;
    Form form;
  };
  const Row rows[] = {
      {"new, detached", Form::new_detached},
      {"new in a terminal", Form::new_in_terminal},
      {"up in a terminal", Form::up_in_terminal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string said;
    switch (row.form) {
      case Form::new_detached: {
        auto r = kel({"new", "lo", "--no-attach"}, 90);
        EXPECT_EQ(r.status, 1) << r.err;
        said = r.err;
        break;
      }
      case Form::new_in_terminal: said = inTerminal("new lo", 90, "", true); break;
      case Form::up_in_terminal: said = inTerminal("up lo", 90, "", true); break;
    }
    const std::size_t at = said.find(told);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(told, at + 1), std::string::npos) << "said twice: " << said;
    EXPECT_EQ(said.find("ledger={"), std::string::npos) << said;
    EXPECT_EQ(said.find("refusal={"), std::string::npos) << said;
    EXPECT_EQ(said.find("RC=137"), std::string::npos) << "no answer within its deadline";
  }
  // Typed once as the sentence gives them: the kill here, in a terminal
  // for its question, then the move through ssh.
  test::TmuxPane pane("kelhl" + std::to_string(::getpid()));
  ASSERT_EQ(pane.start("/bin/sh -c \"" + std::string(KEL_BINARY) + " kill --all lo; echo KILL-EXIT-\\$?; exec sleep 600\""),
            0);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const std::string screen = pane.screen();
        return screen.find("[y/N]") != std::string::npos || screen.find("KILL-EXIT-") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << pane.screen();
  if (pane.screen().find("[y/N]") != std::string::npos) pane.type("y");
  ASSERT_TRUE(pane.shows("KILL-EXIT-0", std::chrono::seconds(60))) << pane.screen();
  const std::string move = ssh + " mv " + ledger + " " + ledger + ".aside";
  auto moved = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", move});
  ASSERT_EQ(moved.status, 0) << moved.err;
  auto again = kel({"new", "lo", "--no-attach"}, 90);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("lo/s")) << again.out;
  EXPECT_EQ(test::readFile(ledger + ".aside"), bytes);
  EXPECT_TRUE(fs::exists(ledger)) << "no new ledger";
}

INSTANTIATE_TEST_SUITE_P(Host, HostDamagedLedger, ::testing::Values(0));

// The host's attach refusals that are told in its own words, met by every
// form that attaches or starts there: piped, detached and in a terminal,
// where the host's words reach the user unread. A shell the host does not
// have is named as a verb here takes it, and the listing named shows the
// host's shells; asked with a create argv, the start it names runs that
// argv there. Something else at the name of a directory the attach
// settles before it asks the host's daemon (its zdot directory) names the
// host and types the move and the mkdir through the ssh that reaches it;
// typed as it says, a directory of the account is there again. So is a
// directory at the agent socket a start in a terminal would bind, moved
// aside there as it says.
class HostAttachWords : public HostHome<int> {};

TEST_P(HostAttachWords, NameTheHostInEveryFormAndTheirRemediesWorkThere) {
  auto made = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  const std::string handle = shell.substr(0, shell.find('.'));
  const std::string no_shell = "kel: no shell 'lo/s9'. `kel ls` lists each host's shells.";
  auto piped = kel({"attach", "lo/s9"}, 60);
  EXPECT_EQ(piped.status, 1) << piped.err;
  EXPECT_NE(piped.err.find(no_shell), std::string::npos) << piped.err;
  const std::string in_terminal = inTerminal("attach lo/s9", 60, "", true);
  EXPECT_NE(in_terminal.find(no_shell), std::string::npos) << in_terminal;
  EXPECT_NE(in_terminal.find("RC=1\n"), std::string::npos) << in_terminal;
  auto listed = kel({"ls"}, 60);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(handle + "  " + shell.substr(shell.find('/') + 1)), std::string::npos) << listed.out;
  // With a create argv it names the start that makes the shell there.
  auto with_argv = kel({"attach", "lo/s9", "--", "/bin/sh"}, 60);
  EXPECT_EQ(with_argv.status, 1) << with_argv.err;
  EXPECT_NE(with_argv.err.find("kel: no shell 'lo/s9'. `kel ls` lists each host's shells. A create argv after `--`"),
            std::string::npos)
      << with_argv.err;
  EXPECT_NE(with_argv.err.find("Create one with 'kel new lo --exec -- <argv>'"), std::string::npos) << with_argv.err;
  // Typed with an argv in a terminal, that argv runs there.
  const std::string mark = remote_account->home() + "/started";
  const std::string started =
      inTerminal("new lo --exec -- /bin/sh -c 'echo R-$((40+2)) > " + mark + "'", 30, "", true);
  EXPECT_NE(started.find("RC=0\n"), std::string::npos) << started;
  EXPECT_TRUE(test::waitUntil([&] { return test::readFile(mark) == "R-42\n"; }, std::chrono::seconds(20))) << started;
  const std::string path = remoteHome() + "/zdot";
  const std::string ssh = "ssh -F " + remote_account->root() + "/ssh_config lo";
  enum class Form { attach, detached, attach_in_terminal, new_in_terminal, up_in_terminal };
  struct Row {
    const char* name;
    Form form;
  };
  const Row rows[] = {
      {"attach", Form::attach},
      {"new, detached", Form::detached},
      {"attach in a terminal", Form::attach_in_terminal},
      {"new in a terminal", Form::new_in_terminal},
      {"up in a terminal", Form::up_in_terminal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(path, ec);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), road_.uid, road_.gid), 0);
    std::string said;
    switch (row.form) {
      case Form::attach:
      case Form::detached: {
        auto r = row.form == Form::attach ? kel({"attach", handle}, 60) : kel({"new", "lo", "--no-attach"}, 90);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.status, 137) << "no answer within its deadline";
        said = r.err;
        break;
      }
      case Form::attach_in_terminal: said = inTerminal("attach " + handle, 60, "", true); break;
      case Form::new_in_terminal: said = inTerminal("new lo", 90, "", true); break;
      case Form::up_in_terminal: said = inTerminal("up lo", 90, "", true); break;
    }
    const std::string told = "on lo, " + path + " is not a directory (NotDir): move it aside and make it again (`" +
                             ssh + " mv " + path + " " + path + ".aside-";
    const std::size_t at = said.find(told);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find("refusal={"), std::string::npos) << said;
    EXPECT_EQ(said.find("RC=137"), std::string::npos) << "no answer within its deadline";
    if (at == std::string::npos) continue;
    const std::size_t open = said.find("(`", at) + 1;
    const std::string typed = said.substr(open + 1, said.find('`', open + 1) - open - 1);
    EXPECT_NE(typed.find(" && " + ssh + " mkdir -m 700 " + path), std::string::npos) << typed;
    auto ran = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", typed});
    EXPECT_EQ(ran.status, 0) << typed << ": " << ran.err;
    struct stat st{};
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == road_.uid) << typed;
    for (const auto& e : fs::directory_iterator(remoteHome()))
      if (e.path().filename().string().starts_with("zdot.aside-")) fs::remove(e.path());
  }
  // A directory at the agent socket of the shell a start in a terminal
  // would begin (the handle is the host's to choose): the host's attach
  // refuses it naming the host, and the move typed there takes it away.
  const std::string agent = remoteHome() + "/agent";
  ASSERT_TRUE(::mkdir(agent.c_str(), 0700) == 0 || errno == EEXIST);
  ASSERT_EQ(::lchown(agent.c_str(), road_.uid, road_.gid), 0);
  for (int n = 0; n < 8; ++n) {
    const std::string sock = agent + "/s" + std::to_string(n) + ".sock";
    ASSERT_TRUE(::mkdir(sock.c_str(), 0700) == 0 || errno == EEXIST) << sock;
    ASSERT_EQ(::lchown(sock.c_str(), road_.uid, road_.gid), 0);
  }
  const std::string said = inTerminal("new lo", 90, "", true);
  EXPECT_NE(said.find("RC=1\n"), std::string::npos) << said;
  const std::string told = ".sock is not a socket of this account that kel may replace (IsDir): move it aside (`" +
                           ssh + " mv " + agent + "/s";
  const std::size_t at = said.find(told);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_NE(said.rfind("kel: on lo, " + agent + "/s", at), std::string::npos) << said;
  EXPECT_EQ(said.find("refusal={"), std::string::npos) << said;
  const std::size_t open = said.find("(`", at) + 1;
  const std::string typed = said.substr(open + 1, said.find('`', open + 1) - open - 1);
  const std::string sock = typed.substr(ssh.size() + 4, typed.find(' ', ssh.size() + 4) - ssh.size() - 4);
  auto ran = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", typed});
  EXPECT_EQ(ran.status, 0) << typed << ": " << ran.err;
  struct stat st{};
  EXPECT_NE(::lstat(sock.c_str(), &st), 0) << typed;
  for (int n = 0; n < 8; ++n) ::rmdir((agent + "/s" + std::to_string(n) + ".sock").c_str());
}

INSTANTIATE_TEST_SUITE_P(Host, HostAttachWords, ::testing::Values(0));

// `kel watch` of a shell there, which runs in a terminal session of its
// own, in a terminal and piped: a shell the host does not have is named as
// a verb here takes it, and a file the watch reads there, in the way, is
// named for the host with its move typed through the ssh that reaches it;
// typed as it says, the watch then watches.
class HostWatch : public HostHome<int> {};

TEST_P(HostWatch, NamesTheHostsShellsAndFilesAsAVerbHereTakesThem) {
  auto made = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  const std::string ssh = "ssh -F " + remote_account->root() + "/ssh_config lo";
  // A shell the host does not have.
  const std::string none = inTerminal("watch lo/s9.g1 --until done --timeout 20", 60, "", true);
  EXPECT_NE(none.find("kel: no shell 'lo/s9.g1'. `kel ls` lists each host's shells."), std::string::npos) << none;
  EXPECT_NE(none.find("RC=1\n"), std::string::npos) << none;
  // A pipe at the deaths journal it reads there.
  const std::string path = remoteHome() + "/dod/watch/deaths.jsonl";
  const std::string kept = path + ".kept";
  const bool was = ::rename(path.c_str(), kept.c_str()) == 0;
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "in a terminal" : "piped");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), road_.uid, road_.gid), 0);
    std::string said;
    if (terminal) {
      said = inTerminal("watch " + shell + " --until exited --timeout 20", 60, "", true);
      EXPECT_NE(said.find("RC=1\n"), std::string::npos) << said;
    } else {
      // Its terminal session there shows the host's words on standard output.
      auto r = kel({"watch", shell, "--until", "exited", "--timeout", "20"}, 60);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      said = r.out + r.err;
    }
    const std::string told = "kel: watch failed: on lo, " + path +
                             " is not a regular file of this account that kel may use (PrivateFileNotRegular): move "
                             "it aside (`" + ssh + " mv " + path + " " + path + ".aside-";
    const std::size_t at = said.find(told);
    EXPECT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find("refusal={"), std::string::npos) << said;
    if (at == std::string::npos) continue;
    const std::size_t open = said.find("(`", at) + 1;
    const std::string typed = said.substr(open + 1, said.find('`', open + 1) - open - 1);
    auto ran = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", typed});
    EXPECT_EQ(ran.status, 0) << typed << ": " << ran.err;
    struct stat st{};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << typed;
    // Retried, the watch watches the running shell to its deadline.
    auto again = kel({"watch", shell, "--until", "exited", "--timeout", "2"}, 60);
    EXPECT_EQ(again.status, 3) << again.out << again.err;
    EXPECT_NE(again.out.find("\"state\":\"working\""), std::string::npos) << again.out;
    for (const auto& e : fs::directory_iterator(remoteHome() + "/dod/watch"))
      if (e.path().filename().string().starts_with("deaths.jsonl.aside-")) fs::remove(e.path());
    ::unlink(path.c_str());
  }
  if (was) {
    ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Host, HostWatch, ::testing::Values(0));

// The gate this machine's home keeps for each of its connections to a host
// (a lock beside the connection's records), with something else at its
// name: a start that opens a channel there, on a plain connection or on
// one that forwards the agent, refuses naming that file whichever step met
// it, and with the lock put back the same verb goes through.
class HostChannelGate : public HostHome<int> {};

TEST_P(HostChannelGate, AVerbRefusedAtTheGateNamesIt) {
  auto made = kel({"new", "lo", "--no-attach"}, 90);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // The gates of this home's connections to lo, one a connection.
  auto gates = [this] {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.file("ssh"), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().ends_with(".channel.lock")) found.push_back(it->path().string());
    }
    return found;
  };
  ASSERT_EQ(gates().size(), 1u) << "no channel gate under " << home_.file("ssh");
  const std::string plain = gates()[0];
  const std::string kept = outside_ + "/gate";
  struct Row {
    const char* road;
    std::function<void()> before;  // what the road needs
    std::vector<std::string> verb;
    bool forwarding;  // the gate of the connection that forwards the agent
  };
  const std::string launcher = remoteHome() + "/bin/keld";
  const std::string launcher_kept = outside_ + "/keld";
  const Row rows[] = {
      {"the platform look of an install", [&] {
         keld("daemon --stop", 60);
         ASSERT_EQ(::rename(launcher.c_str(), launcher_kept.c_str()), 0);
       }, {"up", "lo", "--no-attach"}, false},
      {"the platform look of a start that forwards the agent", [&] {
         auto first = kel({"new", "--no-attach", "--forward-agent", "lo"}, 90);
         ASSERT_EQ(first.status, 0) << first.out << first.err;
       }, {"new", "--no-attach", "--forward-agent", "lo"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.road);
    ASSERT_NO_FATAL_FAILURE(row.before());
    std::string gate = plain;
    if (row.forwarding) {
      for (const std::string& g : gates())
        if (g != plain) gate = g;
      ASSERT_NE(gate, plain) << "no gate of a forwarding connection";
    }
    ASSERT_EQ(::rename(gate.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::mkfifo((gate + ".planted").c_str(), 0600), 0);
    ASSERT_EQ(::rename((gate + ".planted").c_str(), gate.c_str()), 0);
    auto r = kel(row.verb, 60);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 137) << "no answer within its deadline";
    EXPECT_NE(said.find(gate + " is not a regular file of this account that kel may use (PrivateFileNotRegular): "
                               "move it aside"),
              std::string::npos)
        << said;
    ASSERT_EQ(::unlink(gate.c_str()), 0);
    ASSERT_EQ(::rename(kept.c_str(), gate.c_str()), 0);
    if (::access(launcher_kept.c_str(), F_OK) == 0) {
      std::error_code ec;
      fs::remove(launcher, ec);
      ASSERT_EQ(::rename(launcher_kept.c_str(), launcher.c_str()), 0);
    }
    auto again = kel(row.verb, 90);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Host, HostChannelGate, ::testing::Values(0));

}  // namespace host_foreign_entries_test
}  // namespace kel
