// A used home on a host in which another process of the host's account put
// something else at the name of one of kel's files (the kinds and checks of
// support/foreign_entries.h), walked from this machine: the host "lo" a real
// loopback sshd logged into as a throwaway account whose home lies in the
// test's directory, with the login key held by a real ssh-agent, and the
// account's own kel home (~/.kel-t) served by its own daemon. The host home
// is used first: a shell started there from here was sent text and read, a
// sibling killed, the host's daemon stopped and started again, so the files
// of those verbs are there. For each name the host home's listing finds,
// `kel ls`, `kel new lo --no-attach`, `kel send`, `kel history --screen` and
// `kel kill` run here, then the host's own `kel daemon --stop` and a cold
// `kel ls`: each answers within its deadline or refuses naming the host's
// file. Root only (the account is created and removed here).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/foreign_entries.h"
#include "support/remote_account.h"
#include "support/temp_home.h"

namespace kel {
namespace host_foreign_entries_test {

namespace fs = std::filesystem;
using test::foreign_entries::Kind;

// The names of one host home are spread over this many homes of each kind.
constexpr int kShards = 4;

using test::foreign_entries::Param;

test::RemoteAccount* remote_account = nullptr;

std::string remoteHome() { return remote_account->home() + "/.kel-t"; }

class HostForeignEntries : public ::testing::TestWithParam<Param> {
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
    if (IsSkipped() || remote_account == nullptr || !remote_account->ready()) return;
    if (HasFailure()) std::cerr << "the daemon's log:\n" << test::readFile(home_.file("daemon-stderr.log"));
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
  static test::RunResult keld(const std::string& words, int seconds) {
    return remote_account->as("/usr/bin/timeout -s KILL " + std::to_string(seconds) + " " + remoteHome() +
                                  "/bin/keld " + words,
                              remoteHome());
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "SHELL", "SSH_AUTH_SOCK", "KEL_AGENT",
                     "TMPDIR", "XDG_RUNTIME_DIR"};
  test::TempHome home_;
  std::string outside_;
  test::foreign_entries::Road road_;
};

TEST_P(HostForeignEntries, AtAnyNameOfAUsedHostHomeStallNoVerbAndAreNamed) {
  test::foreign_entries::Walk walk(GetParam().kind, road_);
  ASSERT_TRUE(walk.makeTarget());
  walk.walkShard("host foreign entries", GetParam(), kShards, 30u);
}

INSTANTIATE_TEST_SUITE_P(Host, HostForeignEntries, ::testing::ValuesIn(test::foreign_entries::params(kShards)),
                         test::foreign_entries::paramName);

}  // namespace host_foreign_entries_test
}  // namespace kel
