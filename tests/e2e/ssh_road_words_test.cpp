// What the verbs aimed at another host say when something on this machine
// stops the road before any ssh runs, or holds it back. The host "lo" is a
// real loopback sshd logged into as a throwaway account, its key in a real
// ssh-agent; "dead" is a port nothing listens on. One home and one shell
// there serve every row of a table.
//
// Files: with the host's masters taken down, a lock of the owner's pool
// (ssh/o2) or of its private pool (ssh/p2) holding a pipe or a directory
// stops every verb: each names the file and its remedy and ends as a
// refusal of a local file does (status 1), never as an ssh failure (255,
// "ssh exited 255"), and with the file back the shell is reached again.
//
// Cool-off: right after connections to "dead" failed, a verb that the gate
// will admit after a short wait says at once that it waits and for how
// long; one whose wait is past the connection's budget says at once that
// it holds back and for how long. A connection that takes its time (a
// port that never answers) says what it waits for while it waits. Root
// only (the account is made here).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/regex.h"
#include "support/remote_account.h"
#include "support/temp_home.h"

namespace kel::ssh_road_words_test {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using Words = vector<string>;

test::RemoteAccount* remote_account = nullptr;

class SshRoadWords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelsw");
    if (!remote_account->ready()) return;
    const string config = remote_account->writeSshConfig("lo");
    // "dead": a port of this machine that refuses at once; "mute": one that
    // takes the connection and never says a word.
    mute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(mute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(mute_, 64) != 0 ||
        ::getsockname(mute_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    auto host = [](const string& name, int port) {
      return "\nHost " + name + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
             "\n  BatchMode yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n";
    };
    test::writeFile(config, test::readFile(config) + host("dead", 1) + host("mute", ntohs(a.sin_port)));
  }
  static void TearDownTestSuite() {
    delete remote_account;
    remote_account = nullptr;
    if (mute_ >= 0) ::close(mute_);
    mute_ = -1;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    remote_account->addKelHome(thereHome());
    fs::create_directories(account_.path() + "/tmp");
    ::chmod((account_.path() + "/tmp").c_str(), 0700);
    outside_ = account_.path() + "/outside";
    fs::create_directories(outside_);
    env_.set("HOME", account_.path());
    env_.set("TMPDIR", account_.path() + "/tmp");
    env_.set("KEL_SSH_CONFIG", remote_account->root() + "/ssh_config");
    env_.set("KEL_REMOTE_HOME", "~/.kel-sw");
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("SHELL", "/bin/sh");
    env_.unset("XDG_RUNTIME_DIR");
    remote_account->sshd().useAgent(env_);
    test::writeFile(home_.file("config.json"),
                    R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true},)"
                    R"({"source_id":"h-2","display_name":"dead","ssh_host":"dead","connected":true},)"
                    R"({"source_id":"h-3","display_name":"mute","ssh_host":"mute","connected":true}]})");
  }
  void TearDown() override {
    if (IsSkipped() || remote_account == nullptr || !remote_account->ready()) return;
    if (HasFailure()) std::cerr << "the daemon's log:\n" << test::readFile(home_.file("daemon-stderr.log"));
    kel({"kill", "--all", "lo", "--yes"}, 60);
    kel({"daemon", "--stop"}, 60);
    remote_account->as("/usr/bin/timeout -s KILL 60 " + thereHome() + "/bin/keld daemon --stop", thereHome());
    std::error_code ec;
    fs::remove_all(thereHome(), ec);
  }
  static string thereHome() { return remote_account->home() + "/.kel-sw"; }

  // `kel args…`, killed after `seconds` (status 137); standard input empty.
  test::RunResult kel(Words args, int seconds = 30) {
    string line = "exec /usr/bin/timeout -s KILL " + std::to_string(seconds) + " " + KEL_BINARY;
    for (const auto& a : args) line += " '" + a + "'";
    return test::run({"/bin/sh", "-c", line + " </dev/null"});
  }
  // Every verb of `verbs`, at once or one after another (the owner service
  // answers acquisitions side by side of a destination that fails with a
  // changed generation now and then); their results in the same order.
  vector<test::RunResult> all(const vector<Words>& verbs, int seconds, bool at_once) {
    vector<std::future<test::RunResult>> running;
    for (const auto& v : verbs) {
      running.push_back(std::async(at_once ? std::launch::async : std::launch::deferred,
                                   [this, v, seconds] { return kel(v, seconds); }));
    }
    vector<test::RunResult> done;
    for (auto& r : running) done.push_back(r.get());
    return done;
  }
  // The verbs aimed at `host`: at its shell `shell` (a backing) and
  // `handle`, its listing, its start and its kill --all.
  static vector<Words> verbsAt(const string& host, const string& shell, const string& handle) {
    const string at = host + "/" + shell;
    return {{"send", at, "--", "echo x"},
            {"label", at, "lane=x"},
            {"kill", host + "/" + handle},
            {"wait", at, "--timeout", "5"},
            {"history", at, "--tail", "5"},
            {"history", at, "--screen"},
            {"watch", at, "--until", "exited", "--timeout", "5"},
            {"attach", host + "/" + handle},
            {"ls", host},
            {"new", host, "--no-attach"},
            {"up", host, "--no-attach"},
            {"kill", "--all", host, "--yes"}};
  }
  static string joined(const Words& w) {
    string out;
    for (const auto& x : w) out += (out.empty() ? "" : " ") + x;
    return out;
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "SHELL", "SSH_AUTH_SOCK",
                     "KEL_AGENT", "TMPDIR", "XDG_RUNTIME_DIR", "KEL_TEST_SSH_ESTABLISH_COLD_MS"};
  static inline int mute_ = -1;
  test::TempDir account_;
  test::TempHome home_;
  string outside_;
};

TEST_F(SshRoadWords, AFileOfThisHomeInTheRoadIsNamedByEveryVerbAsTheLocalRefusalItIs) {
  auto made = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  test::Match m;
  ASSERT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const string handle = m[1], backing = string(m[1]) + "." + string(m[2]);
  // The plain master's digest: the stem of its socket in ssh/o2.
  string digest;
  for (const auto& e : fs::directory_iterator(home_.file("ssh/o2"))) {
    const string name = e.path().filename();
    if (name.ends_with(".sock") && e.is_socket()) digest = name.substr(0, name.size() - 5);
  }
  ASSERT_FALSE(digest.empty());
  // The names a verb's road opens: with the masters taken down, the locks
  // of both pools and the receipt a new master's socket gets; with the
  // master running, its receipt and the private pool's marker of it.
  struct Row {
    string file;
    bool masters_down;
    bool directory;
  };
  const string o2 = "ssh/o2/" + digest, p2 = "ssh/p2/" + digest;
  const Row rows[] = {{o2 + ".lock", true, false},
                      {p2 + ".lock", true, true},
                      {o2 + ".sock.identity", true, false},
                      {o2 + ".sock.identity", false, true},
                      {p2 + ".sock.owner-marker", false, false}};
  const vector<Words> verbs = verbsAt("lo", backing, handle);
  int row = 0;
  for (const Row& at : rows) {
    {
      const bool directory = at.directory;
      const string path = home_.file(at.file);
      SCOPED_TRACE(path + (directory ? " (a directory)" : " (a pipe)") + (at.masters_down ? ", masters down" : ""));
      // With the masters gone a verb needs a new one, whose road opens the
      // locks; with one running, its receipts are read.
      if (at.masters_down) {
        auto down = kel({"down", "lo"});
        ASSERT_EQ(down.status, 0) << down.out << down.err;
      } else {
        auto listed = kel({"ls", "lo"});
        ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
      }
      const string aside = outside_ + "/aside." + std::to_string(++row);
      ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0) << path;
      ASSERT_EQ(directory ? ::mkdir(path.c_str(), 0700) : ::mkfifo(path.c_str(), 0600), 0) << path;
      const auto said = all(verbs, 30, false);
      for (std::size_t i = 0; i < verbs.size(); ++i) {
        const string what = joined(verbs[i]);
        const string text = said[i].out + said[i].err;
        EXPECT_EQ(said[i].status, 1) << what << ": " << text;
        EXPECT_NE(text.find(path + " is not a regular file of this account that kel may use"), string::npos)
            << what << ": " << text;
        EXPECT_NE(text.find("move it aside, then retry"), string::npos) << what << ": " << text;
        EXPECT_EQ(text.find("ssh exited 255"), string::npos) << what << ": " << text;
        EXPECT_EQ(text.find("ControlMaster"), string::npos) << what << ": " << text;
      }
      std::error_code ec;
      fs::remove_all(path, ec);
      ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0) << path;
      auto sent = kel({"send", "lo/" + backing, "--", "back"});
      EXPECT_EQ(sent.status, 0) << "with the file back: " << sent.out << sent.err;
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(SshRoadWords, AVerbInACoolOffSaysAtOnceWhatHoldsItBackAndForHowLong) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  auto failed = kel({"send", "dead/s0", "--", "x"});
  ASSERT_EQ(failed.status, 255) << failed.out << failed.err;
  // The gate's record of the failures of connections to "dead" (the only
  // host that failed here).
  string record;
  for (const auto& e : fs::recursive_directory_iterator(home_.file("agent-gate"))) {
    const string name = e.path().filename();
    if (name.ends_with(".cooloff") && name.find('-') != string::npos) record = e.path();
  }
  ASSERT_FALSE(record.empty());
  // `count` failures, the last `ago_ms` before now.
  auto failedBefore = [&](int count, int ago_ms) {
    test::writeFile(record, std::to_string(count) + "\n");
    const auto at = std::chrono::system_clock::now() - std::chrono::milliseconds(ago_ms);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    const timeval times[2] = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
    ASSERT_EQ(::utimes(record.c_str(), times), 0);
  };
  const vector<Words> verbs = verbsAt("dead", "s0.g1", "s0");
  struct Moment {
    const char* name;
    int count, ago_ms;
    // What the verb says, or the listing's row, when the gate waits and when it refuses.
    bool waits;
  };
  const Moment moments[] = {{"late in a short cool-off: the gate waits 5 s", 3, 3000, true},
                            {"early in a long cool-off: the gate refuses", 6, 0, false}};
  for (const Moment& at : moments) {
    SCOPED_TRACE(at.name);
    failedBefore(at.count, at.ago_ms);
    // The walks (ls, kill --all) never wait for a host: asked beside verbs
    // that do, they may meet the connection those try, so they are asked
    // where the gate refuses.
    vector<Words> asked;
    for (const auto& v : verbs) {
      if (!at.waits || (v[0] != "ls" && v[1] != "--all")) asked.push_back(v);
    }
    // The verbs that wait run side by side (what they say before the wait
    // is what is checked); those refused at once, one after another.
    const auto said = all(asked, 40, at.waits);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      const string what = joined(asked[i]);
      const string text = said[i].out + said[i].err;
      EXPECT_NE(said[i].status, 137) << what << " did not end: " << text;
      if (asked[i][0] == "ls") {
        // A listing's row says why and for how long.
        EXPECT_TRUE(test::regexSearch(text, test::Regex("admission cooloff active for [0-9]+ s more"))) << what << ": " << text;
      } else if (at.waits) {
        EXPECT_TRUE(test::regexSearch(
            text, test::Regex("kel: connections to dead failed a moment ago, so kel waits [1-5] s before it tries again\n")))
            << what << ": " << text;
      } else {
        EXPECT_TRUE(test::regexSearch(text, test::Regex("no connection to dead was tried: connections to it failed a "
                                                        "moment ago, so kel holds new ones back for [0-9]+ s more")))
            << what << ": " << text;
      }
    }
  }
}

TEST_F(SshRoadWords, AConnectionThatTakesItsTimeSaysWhatItWaitsFor) {
  // The connection's budget, short: the verbs end when it passes. ssh's
  // own timeout is a second under it, so a budget of a few seconds could
  // end the connection on a loaded machine before the notice's 2 s.
  env_.set("KEL_TEST_SSH_ESTABLISH_COLD_MS", "10000");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  vector<Words> verbs;
  for (const auto& v : verbsAt("mute", "s0.g1", "s0")) {
    // The walks give a host a few seconds and say so in its row.
    if (v[0] != "ls" && v[1] != "--all") verbs.push_back(v);
  }
  const auto said = all(verbs, 40, true);
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    const string what = joined(verbs[i]);
    const string text = said[i].out + said[i].err;
    EXPECT_NE(said[i].status, 137) << what << " did not end: " << text;
    EXPECT_NE(text.find("kel: waiting for the SSH connection to mute (at most 10 s)\n"), string::npos) << what << ": " << text;
  }
}

}  // namespace kel::ssh_road_words_test
