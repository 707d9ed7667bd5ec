// The names this machine's home keeps for its road to a host: the ssh
// owner's pool and master records (ssh/o2, ssh/p2), the agent gate's locks,
// the tunnels' records, the target cool-offs, the home's owner record and
// the doctor's cursor. The host "lo" is a real loopback sshd logged into as
// a throwaway account, with the login key held by a real ssh-agent. The
// road is used first (a shell started on lo, sent text, the host taken down
// and listed again), so the names of every stage are there. For each name
// the home then holds, with the file moved aside and something else put at
// its name (the kinds of support/foreign_entries.h), `kel ls`, `kel send`
// and `kel down lo` answer within their deadline, and a verb that fails
// names the file. With the file put back, the very next `kel ls` lists the
// host's shell and `kel send` reaches it: nothing kel met there outlives
// it. Root only (the account is created and removed here).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
namespace ssh_owner_names_test {

namespace fs = std::filesystem;
using test::foreign_entries::Kind;
using test::foreign_entries::Param;
using test::foreign_entries::Shell;

// The names of each kind are spread over this many homes.
constexpr int kShards = 3;

// The directories and files of the home that the road to a host keeps.
constexpr const char* kRoadNames[] = {"ssh",           "agent-gate", "run/tunnels", "target-cooloff",
                                      "home-owner",    "doctor/.cursor"};

test::RemoteAccount* remote_account = nullptr;

class SshOwnerNames : public ::testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelsn");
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
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    remote_account->addKelHome(remoteHome());
    outside_ = account_.path() + "/outside";
    fs::create_directories(outside_);
    fs::create_directories(account_.path() + "/tmp");
    ::chmod((account_.path() + "/tmp").c_str(), 0700);
    env_.set("HOME", account_.path());
    env_.set("KEL_SSH_CONFIG", remote_account->root() + "/ssh_config");
    env_.set("KEL_REMOTE_HOME", "~/.kel-sn");
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("SHELL", "/bin/sh");
    env_.set("TMPDIR", account_.path() + "/tmp");
    env_.unset("XDG_RUNTIME_DIR");
    remote_account->sshd().useAgent(env_);
    test::writeFile(home_.file("config.json"),
                    R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");

    road_.root = home_.path();
    road_.outside = outside_;
    road_.uid = ::geteuid();
    road_.gid = ::getegid();
    road_.other_uid = other->pw_uid;
    road_.other_gid = other->pw_gid;
    road_.host = "lo";
    road_.kel = [this](std::vector<std::string> args, int seconds) { return kel(std::move(args), seconds); };
    road_.named = [this](const std::string& relative) { return home_.path() + "/" + relative; };
  }
  void TearDown() override {
    if (IsSkipped() || remote_account == nullptr || !remote_account->ready()) return;
    if (HasFailure()) std::cerr << "the daemon's log:\n" << test::readFile(home_.file("daemon-stderr.log"));
    kel({"kill", "--all", "lo", "--yes"}, 60);
    kel({"daemon", "--stop"}, 60);
    remote_account->as("/usr/bin/timeout -s KILL 60 " + remoteHome() + "/bin/keld daemon --stop", remoteHome());
    std::error_code ec;
    fs::remove_all(remoteHome(), ec);
  }

  static std::string remoteHome() { return remote_account->home() + "/.kel-sn"; }

  test::RunResult kel(std::vector<std::string> args, int seconds) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), KEL_BINARY});
    return test::run(args);
  }

  // Uses the road to lo: a shell there sent text, the host taken down and
  // listed again. Returns that shell; empty names (with a failure) when a
  // step failed.
  Shell useRoad() {
    auto made = kel({"new", "lo", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
    const Shell shell = made.status == 0 ? test::foreign_entries::shellOf(made.out) : Shell{};
    if (shell.target.empty()) {
      ADD_FAILURE() << "new: " << made.out << made.err;
      return {};
    }
    for (const auto& verb : std::vector<std::vector<std::string>>{
             {"send", shell.target, "used"}, {"ls"}, {"down", "lo"}, {"ls"}, {"send", shell.target, "again"}}) {
      auto r = kel(verb, 60);
      if (r.status != 0) {
        ADD_FAILURE() << verb[0] << ": " << r.out << r.err;
        return {};
      }
    }
    return shell;
  }

  // Every regular file under the road's names, relative to the home.
  std::vector<std::string> roadNames() const {
    std::vector<std::string> names;
    for (const char* top : kRoadNames) {
      const std::string at = home_.file(top);
      std::error_code ec;
      if (fs::is_regular_file(fs::symlink_status(at, ec))) {
        names.push_back(top);
        continue;
      }
      for (auto it = fs::recursive_directory_iterator(at, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
          names.push_back(fs::relative(it->path(), home_.path()).string());
        }
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "SHELL", "SSH_AUTH_SOCK",
                     "KEL_AGENT", "TMPDIR", "XDG_RUNTIME_DIR"};
  test::TempDir account_;
  test::TempHome home_;
  std::string outside_;
  test::foreign_entries::Road road_;
};

TEST_P(SshOwnerNames, WhatLiesAtARoadNameStallsNoVerbIsNamedAndGoesWithIt) {
  const Kind kind = GetParam().kind;
  test::foreign_entries::Walk walk(kind, road_);
  ASSERT_TRUE(walk.makeTarget());
  const Shell shell = useRoad();
  if (shell.target.empty()) return;
  const auto names = roadNames();
  ASSERT_GT(names.size(), 3u) << "a used road keeps many names";
  const int t = 20;
  int index = 0;
  for (const std::string& name : names) {
    if (index++ % kShards != GetParam().shard) continue;
    SCOPED_TRACE(name);
    const std::string path = home_.file(name);
    const std::string moved = outside_ + "/aside." + std::to_string(index);
    struct stat st{};
    // A file some step of the road removed or renamed since the listing.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0) << path;
    ASSERT_TRUE(walk.plant(path, moved)) << path;
    const std::string named = home_.file(name);
    // An answer, or words that name the file: a listing in the row of the
    // host it could not list, every other verb in its refusal.
    auto judge = [&](const std::string& what, const test::RunResult& r) {
      EXPECT_NE(r.status, 137) << what << " did not answer within its deadline";
      const std::string said = r.out + r.err;
      const bool failed = what == "ls" ? !test::foreign_entries::lists(r.out, shell) : r.status != 0;
      if (failed && r.status != 137) {
        EXPECT_NE(said.find(named), std::string::npos) << what << " failed without naming " << named << ": " << said;
      }
    };
    judge("ls", kel({"ls"}, t));
    judge("send", kel({"send", shell.target, "x"}, t));
    judge("down lo", kel({"down", "lo"}, t));
    walk.expectTargetUntouched();

    // Put the file back; kel may have made one of its own at the name.
    std::error_code ec;
    fs::remove_all(path, ec);
    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0) << path;
    auto healed = kel({"ls"}, 30);
    EXPECT_EQ(healed.status, 0) << "with the file back: " << healed.err;
    EXPECT_TRUE(test::foreign_entries::lists(healed.out, shell)) << "with the file back: " << healed.out << healed.err;
    auto sent = kel({"send", shell.target, "back"}, 30);
    EXPECT_EQ(sent.status, 0) << "with the file back: " << sent.out << sent.err;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Road, SshOwnerNames, ::testing::ValuesIn(test::foreign_entries::params(kShards)),
                         test::foreign_entries::paramName);

}  // namespace ssh_owner_names_test
}  // namespace kel
