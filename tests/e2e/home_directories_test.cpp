// A used home in which something other than this account's directory lies
// at the name of one of its directories ("dod", which holds the shells'
// sockets, and within it the logs, the journals, the kill receipts and the
// shells' records; the agent's, the ssh masters', the launcher's, the
// executable's copies, the screen evidence's and the relay's records): a file, a named pipe, a
// symbolic link to a directory elsewhere, or (as root) another account's
// directory. With the directory moved aside and the foreign entry in its
// place, every verb on the home (`ls`, `new --no-attach`, `send`,
// `history --screen` and `--tail`, `kill`, `attach`, `daemon --stop`, a
// cold `ls`) answers within a deadline; each that fails names the
// directory and gives a command that mends it (a verb of a running shell
// that does not use the directory answers as ever); nothing is made
// through the link. Each is then mended, by putting the directory back (the home then
// lists its shell again) or by typing the command the refused start gave
// as it is written (a start then works).
#include <dirent.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/foreign_entries.h"
#include "support/listed_shells.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace kel {
namespace home_directories_test {

enum class Kind { file, fifo, symlink, foreign };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::file: return "File";
    case Kind::fifo: return "Fifo";
    case Kind::symlink: return "Symlink";
    case Kind::foreign: return "OtherAccount";
  }
  return "?";
}

// Entries of a directory other than "." and "..".
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The home's directories, in groups each walked by one instance.
enum class Group { shell, agent, stores };

const char* groupName(Group g) {
  switch (g) {
    case Group::shell: return "Shell";
    case Group::agent: return "Agent";
    case Group::stores: return "Stores";
  }
  return "?";
}

struct Row {
  const char* name;
  // Mended by typing the command the refused start gave, else by putting
  // the directory back. A daemon stopped while its journals' directory
  // was away leaves its watch hub's socket there, which a start put back
  // then meets; the typed command starts that directory afresh.
  bool typed;
};

std::vector<Row> rowsOf(Group g) {
  switch (g) {
    case Group::shell:
      return {{"dod/logs", false}, {"dod/kill-errors", false}, {"dod/state", false}, {"dod/watch", true}, {"dod", true}};
    case Group::agent:
      return {{"agent", true},
              {"a", false},
              {"c", false},
              {"zdot", false},
              {"attention-program/quarantine", false},
              {"attention-program", false},
              {"ssh/o2", false},
              {"ssh", false},
              {"local", false}};
    case Group::stores:
      return {{"cli", false},         {"tmp", true},   {"peek/view", false},       {"peek/budget", false},
              {"peek/claims", false}, {"peek", false}, {"relay-v1/records", false}};
  }
  return {};
}

class HomeDirectories : public test::foreign_entries::LocalHomeTest<::testing::TestWithParam<std::tuple<Kind, Group>>> {
 protected:
  Kind kind() const { return std::get<0>(GetParam()); }
  void SetUp() override { setUpHome(kind() == Kind::foreign); }
  bool plant(const std::string& path) {
    switch (kind()) {
      case Kind::file: test::writeFile(path, "not a directory\n"); return true;
      case Kind::fifo: return ::mkfifo(path.c_str(), 0600) == 0;
      case Kind::symlink: return ::symlink(target_.c_str(), path.c_str()) == 0;
      case Kind::foreign:
        return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), other_uid_, other_gid_) == 0;
    }
    return false;
  }

  std::string target_;
};

TEST_P(HomeDirectories, WhatLiesAtAShellDirectoryIsNamedWithACommandThatMendsIt) {
  target_ = aside_.file("elsewhere");
  ASSERT_EQ(::mkdir(target_.c_str(), 0700), 0);
  test::writeFile(target_ + "/kept", "untouched\n");
  // A used home: a shell sent text and read, a sibling killed.
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  std::string shell = made.out.substr(0, made.out.find('\n'));
  ASSERT_FALSE(shell.empty());
  ASSERT_EQ(kel({"send", shell, "used"}, 60).status, 0);
  ASSERT_EQ(kel({"history", shell, "--screen"}, 60).status, 0);
  auto sibling = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(sibling.status, 0) << sibling.err;
  ASSERT_EQ(kel({"kill", sibling.out.substr(0, sibling.out.find('\n'))}, 60).status, 0);
  std::string handle = shell.substr(0, shell.find('.'));
  // A kill that does not use the directory ends the shell: the walk goes
  // on with a new one, once the directory is mended.
  auto replace = [&](const test::RunResult& started) {
    shell = started.out.substr(0, started.out.find('\n'));
    handle = shell.substr(0, shell.find('.'));
  };

  const std::vector<Row> rows = rowsOf(std::get<1>(GetParam()));
  for (const Row& row : rows) {
    const std::string name = row.name;
    SCOPED_TRACE(name);
    // A shell whose socket went aside with "dod" could no longer be ended
    // through the home: the home's shells end first, and the verbs on the
    // shell are refused for the directory before its name is looked up.
    if (name == "dod") {
      ASSERT_EQ(kel({"kill", "--all", "localhost", "--yes"}, 30).status, 0);
    }
    const std::string path = home_.file(name);
    const std::string kept = aside_.file("kept." + std::to_string(&row - rows.data()));
    // A directory this home has not made yet is met as a start would meet it.
    const bool existed = ::rename(path.c_str(), kept.c_str()) == 0;
    ASSERT_TRUE(existed || errno == ENOENT) << path;
    ASSERT_TRUE(plant(path));
    // Each verb answers; one that fails names the directory and the command
    // that mends it.
    auto judge = [&](const std::string& what, const test::RunResult& r) {
      ASSERT_NE(r.status, 137) << what << " did not answer within its deadline";
      const std::string said = r.out + r.err;
      if (r.status == 0 && said.find("No shells found") == std::string::npos) return;
      EXPECT_NE(said.find(path + " "), std::string::npos) << what << " did not name " << path << ": " << said;
      const bool remedy = said.find("(`mv " + path + " ") != std::string::npos ||
                          said.find("(`chmod u+rwx " + path + "`)") != std::string::npos;
      EXPECT_TRUE(remedy) << what << " gave no command that mends it: " << said;
      for (const char* bare : {"NotDir\n", "(NotDir)\n", ": NotDir", "RpcError"}) {
        EXPECT_EQ(said.find(bare), std::string::npos) << what << " said a bare error: " << said;
      }
    };
    judge("ls", kel({"ls"}, 15));
    auto fresh = kel({"new", "--no-attach"}, 15);
    judge("new --no-attach", fresh);
    judge("send", kel({"send", shell, "x"}, 15));
    judge("history --screen", kel({"history", shell, "--screen"}, 15));
    judge("history --tail", kel({"history", shell, "--tail", "3"}, 15));
    auto killed = kel({"kill", shell}, 15);
    judge("kill", killed);
    judge("attach", kel({"attach", handle}, 15));
    judge("daemon --stop", kel({"daemon", "--stop"}, 15));
    judge("a cold ls", kel({"ls"}, 15));
    EXPECT_EQ(entriesOf(target_), std::vector<std::string>{"kept"}) << "something was made through the link";
    EXPECT_EQ(test::readFile(target_ + "/kept"), "untouched\n");

    if (row.typed) {
      // The command the refused start gave, typed as written, mends it.
      const auto open = fresh.err.find("(`mv ");
      ASSERT_NE(open, std::string::npos) << fresh.err;
      const auto close = fresh.err.find('`', open + 2);
      ASSERT_NE(close, std::string::npos) << fresh.err;
      const std::string typed = fresh.err.substr(open + 2, close - open - 2);
      auto mended = test::run({"/bin/sh", "-c", typed});
      ASSERT_EQ(mended.status, 0) << typed << ": " << mended.err;
      auto started = kel({"new", "--no-attach"}, 60);
      EXPECT_EQ(started.status, 0) << "after `" << typed << "`: " << started.err;
      EXPECT_EQ(entriesOf(target_), std::vector<std::string>{"kept"});
      if (killed.status == 0) replace(started);
      continue;
    }
    ASSERT_EQ(test::run({"/bin/rm", "-rf", path}).status, 0);
    if (existed) {
      ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
    }
    if (killed.status == 0) {
      auto started = kel({"new", "--no-attach"}, 60);
      ASSERT_EQ(started.status, 0) << started.err;
      replace(started);
    }
    auto healed = kel({"ls"}, 30);
    EXPECT_EQ(healed.status, 0) << healed.err;
    EXPECT_TRUE(test::listedByBacking(healed.out, shell)) << "with the directory back: " << healed.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Home, HomeDirectories,
                         ::testing::Combine(::testing::Values(Kind::file, Kind::fifo, Kind::symlink, Kind::foreign),
                                            ::testing::Values(Group::shell, Group::agent, Group::stores)),
                         [](const auto& info) {
                           return std::string(kindName(std::get<0>(info.param))) + groupName(std::get<1>(info.param));
                         });

// A daemon that starts its watch hub again while a link lies at the shell
// directory's name makes the hub's directory nowhere the link points: the
// listing names the link, and once the directory is back the home serves.
class ShellDirectoryLink : public test::foreign_entries::LocalHomeTest<> {
 protected:
  void SetUp() override { setUpHome(false); }
};

TEST_F(ShellDirectoryLink, AHubStartedAgainMakesNothingThroughIt) {
  const std::string target = aside_.file("elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(kel({"kill", "--all", "localhost", "--yes"}, 30).status, 0);
  const pid_t hub = static_cast<pid_t>(std::stol(test::readFile(home_.file("hub.pid"))));
  const std::string dod = home_.file("dod"), kept = aside_.file("dod.kept");
  ASSERT_EQ(::rename(dod.c_str(), kept.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), dod.c_str()), 0);
  ASSERT_EQ(::kill(hub, SIGKILL), 0);
  // The daemon's upkeep starts a hub again by itself: it either refuses for
  // the link, as its log says, or a new hub has written its pid.
  const std::string log = home_.file("daemon-stderr.log");
  ASSERT_TRUE(test::waitUntil([&] {
    return test::readFile(log).find("watch hub upkeep failed err=NotDir") != std::string::npos ||
           (test::readFile(home_.file("hub.pid")).find_first_of("0123456789") == 0 &&
            std::stol(test::readFile(home_.file("hub.pid"))) != hub);
  }, std::chrono::seconds(30))) << test::readFile(log);
  auto listed = kel({"ls"}, 30);
  EXPECT_NE(listed.out.find(dod + " is not a directory (NotDir)"), std::string::npos) << listed.out << listed.err;
  EXPECT_TRUE(entriesOf(target).empty()) << "something was made through the link";
  ASSERT_EQ(::unlink(dod.c_str()), 0);
  ASSERT_EQ(::rename(kept.c_str(), dod.c_str()), 0);
  auto healed = kel({"ls"}, 30);
  EXPECT_EQ(healed.status, 0) << healed.out << healed.err;
  EXPECT_TRUE(entriesOf(target).empty());
}

}  // namespace home_directories_test
}  // namespace kel
