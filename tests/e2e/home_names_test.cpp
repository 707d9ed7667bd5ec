// The names kel acts on in a home besides the files it opens: the sockets
// it binds and the temporary names it writes beside a rename. Another
// program of the account that watches the home and renames a link over a
// socket the moment it appears changes the mode of no file (a socket gets
// its mode at its bind, never through its name afterwards), and whatever
// lies at the fixed temporary names older kels used stops no kill and no
// send (every temporary is made at a fresh name). A link at a directory
// whose entries a start sweeps, or below which a request writes, has
// neither change anything of the directory the link points at.
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/listed_shells.h"
#include "support/socket_racer.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

namespace kel::home_names_test {

class HomeNames : public test::AccountHomeTest {
 protected:
  std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
};

// Every socket a start makes: the daemon's kel.sock and owner service
// socket in the home, the shell's session host socket and the watch hub's
// in dod/, the home broker's route socket in a/. Each is raced at every
// start: a link to a file of mode 0644 is renamed over the socket's name as
// soon as inotify tells of it. The file's mode stays 0644 whatever the
// outcome of the raced verbs.
TEST_F(HomeNames, ALinkRenamedOverASocketAtItsCreationChangesNoModeOfItsTarget) {
  auto first = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The owner service starts the broker once the daemon is up.
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(home_.file("a/r.sock")); },
                              std::chrono::seconds(20)));
  const std::vector<std::string> dirs{home_.path(), home_.file("dod"), home_.file("a")};
  int swaps = 0;
  {
    // The verbs and the processes they start share one CPU with the racer.
    const int cpu = test::lastAllowedCpu();
    test::SocketRacer racer(dirs, account_.path(), cpu);
    ASSERT_TRUE(racer.ready());
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      // A stop and a start make kel.sock, the owner socket and the hub's
      // again; the new shell makes its host's.
      (void)within({"daemon", "--stop"}, cpu);
      (void)within({"new", "--no-attach", "--exec", "--", "/bin/sh"}, cpu);
    }
    // The racer is given time to race the last start's sockets too (not
    // required: a raced start may have made fewer).
    (void)test::waitUntil([&] { return racer.swaps() >= 2 * kRounds; }, std::chrono::seconds(5));
    swaps = racer.swaps();
    // The broker's socket is raced as the others are.
    EXPECT_GT(racer.swaps(home_.file("a")), 0);
    for (const std::string& dir : dirs) {
      EXPECT_EQ(racer.targetMode(dir), 0644u) << racer.target(dir) << " behind a socket of " << dir;
    }
  }
  EXPECT_GT(swaps, 0);
  if (swaps == 0) GTEST_LOG_(INFO) << "the racer renamed no link over a socket";
}

// A directory at each fixed temporary name older kels wrote beside a
// rename: the kill receipt's pending marker, the relay store's boot record.
// `kel kill` ends the shell and `kel send` delivers, each once.
TEST_F(HomeNames, ADirectoryAtAnOldTemporaryNameStopsNoKillAndNoSend) {
  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = firstLine(made.out);
  ASSERT_FALSE(backing.empty());

  // The relay store exists once a first send went through; its boot record
  // is written again when it is missing.
  auto sent = within({"send", backing, "true"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(std::filesystem::exists(home_.file("relay-v1/boot")));
  ASSERT_EQ(::unlink(home_.file("relay-v1/boot").c_str()), 0);
  ASSERT_EQ(::mkdir(home_.file("relay-v1/.boot.tmp").c_str(), 0700), 0);
  auto again = within({"send", backing, "true"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(std::filesystem::exists(home_.file("relay-v1/boot")));
  EXPECT_TRUE(std::filesystem::is_directory(home_.file("relay-v1/.boot.tmp")));

  std::filesystem::create_directories(home_.file("dod/kill-errors"));
  ASSERT_EQ(::mkdir(home_.file("dod/kill-errors/" + backing + ".pending.tmp").c_str(), 0700), 0);
  auto killed = within({"kill", backing});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_EQ(killed.out.find("has not exited yet"), std::string::npos) << killed.out;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        auto listed = within({"ls"});
        return listed.status == 0 && !test::listedByBacking(listed.out, backing);
      },
      std::chrono::seconds(20)));
}

// What lies below a directory, by name: each entry's mode, and a file's
// bytes.
std::map<std::string, std::pair<unsigned, std::string>> contents(const std::string& dir) {
  std::map<std::string, std::pair<unsigned, std::string>> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string().substr(dir.size())] = {st.st_mode & 07777u,
                                                  S_ISREG(st.st_mode) ? test::readFile(e.path()) : std::string()};
  }
  return out;
}

// Every directory of a home that a daemon start sweeps or a request writes
// or removes below by name: the launcher's `cli` (emptied but for its
// link), the shell logs' `dod/logs` (logs of ended shells, past their age),
// the workspace rosters' `workspaces` (temporaries older kels left, a
// roster written or removed) and a shell's state directory (its labels).
// A link at the name to a directory holding files of those names: the
// start, the requests and the verb leave every name, byte and mode there as
// it was, a refused request or verb names the directory, and once the link
// is moved away a start goes on as before.
TEST_F(HomeNames, ALinkAtASweptDirectoryLeavesWhatItPointsAtAsItWas) {
  auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string backing = firstLine(made.out);
  ASSERT_FALSE(backing.empty());
  const std::string log_name = backing + ".log";
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(home_.file("dod/logs/" + log_name)); },
                              std::chrono::seconds(20)));
  auto killed = within({"kill", backing});
  ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
  ASSERT_TRUE(test::waitUntil([&] { return !std::filesystem::exists(home_.file("dod/" + backing)); },
                              std::chrono::seconds(20)));
  // A live shell, whose state directory a label is written in.
  auto live = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(live.status, 0) << live.err;
  const std::string live_backing = firstLine(live.out);
  ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::is_directory(home_.file("dod/state/" + live_backing)); },
                              std::chrono::seconds(20)));

  // A request to the running daemon, as the desktop app makes it; its reply.
  auto request = [&](rpc_wire::MethodId method, const std::string& payload) {
    auto c = rpc_client::RpcClient::connectUnix(home_.file("kel.sock"), rpc_client::ReadBudget::millis(20'000));
    if (!c) return std::string(errorName(c.error()));
    auto reply = c->sendRequest(static_cast<std::uint8_t>(method), payload);
    return reply ? *reply : std::string(errorName(reply.error()));
  };
  struct Row {
    std::string name;                  // below the home
    std::vector<std::string> planted;  // what a sweep or a request would change there
    // Requests made once the daemon runs: each reply must name the directory.
    std::vector<std::pair<rpc_wire::MethodId, std::string>> requests;
    // A verb run then, whose refusal must name the directory.
    std::vector<std::string> verb;
  };
  const std::vector<Row> rows{
      {"cli", {"notes.txt", "sub/inner.txt"}, {}, {}},
      {"dod/logs", {log_name}, {}, {}},
      {"workspaces",
       {".roster-1-2.tmp", "notes.json.tmp-3-4", "roster.json", "notes.json"},
       {{rpc_wire::MethodId::workspace_write, R"({"slug":"roster","json":"{}"})"},
        {rpc_wire::MethodId::workspace_delete, R"({"slug":"notes"})"}},
       {}},
      {"dod/state/" + live_backing, {"kel-labels"}, {}, {"label", live_backing, "k=v"}},
  };
  // A month ago: past the age at which the shell log sweep removes a log.
  const timeval old[2] = {{::time(nullptr) - 30 * 86400, 0}, {::time(nullptr) - 30 * 86400, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    (void)within({"daemon", "--stop"});
    const std::string target = account_.file("pointed-at-" + std::to_string(&row - rows.data()));
    std::filesystem::create_directories(target);
    ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    for (const std::string& f : row.planted) {
      std::filesystem::create_directories(std::filesystem::path(target + "/" + f).parent_path());
      test::writeFile(target + "/" + f, "kept=1\n");
      ASSERT_EQ(::chmod((target + "/" + f).c_str(), 0640), 0);
      ASSERT_EQ(::utimes((target + "/" + f).c_str(), old), 0);
    }
    const auto before = contents(target);
    const std::string name = home_.file(row.name);
    const std::string aside = name + ".aside";
    if (std::filesystem::exists(std::filesystem::symlink_status(name))) std::filesystem::rename(name, aside);
    std::filesystem::create_directory_symlink(target, name);

    (void)within({"daemon", "--ensure"});
    for (const auto& [method, payload] : row.requests) {
      EXPECT_NE(request(method, payload).find(name + " is not a directory (NotDir): move it aside"), std::string::npos)
          << payload;
    }
    if (!row.verb.empty()) {
      auto said = within(row.verb);
      EXPECT_NE(said.status, 0);
      EXPECT_NE(said.err.find("label failed: " + name + " is not a directory (NotDir): move it aside"),
                std::string::npos)
          << said.out << said.err;
    }
    EXPECT_EQ(contents(target), before);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777u, 0750u);

    std::filesystem::remove(name);
    if (std::filesystem::exists(std::filesystem::symlink_status(aside))) std::filesystem::rename(aside, name);
    auto started = within({"daemon", "--ensure"});
    EXPECT_EQ(started.status, 0) << started.out << started.err;
  }
}

// The two names a shell's host binds for its screen at its start (its
// socket under peek/view/ and that socket's pin under peek/claims/): with a
// pipe, a link or a directory put there first, the shell still starts and
// runs, and its screen read names the entry in the way, offers the attach
// that shows the screen, and moves nothing else of the screen evidence.
TEST_F(HomeNames, WhatLiesAtAShellsScreenSocketNameIsNamedByItsScreenRead) {
  test::TempDir outside;
  const std::string target = outside.path() + "/link-target";
  test::writeFile(target, "untouched\n");
  struct Row {
    std::string parent;
    std::string suffix;
    int kind;  // 0 a pipe, 1 a link, 2 a directory
  };
  const std::vector<Row> rows = {{"view", "", 0},        {"view", "", 1},        {"view", "", 2},
                                 {"claims", ".pin", 0},  {"claims", ".pin", 1},  {"claims", ".pin", 2}};
  for (const Row& row : rows) {
    // The next shell takes the handle a killed one freed, at the next
    // generation: the names it binds are known before it starts.
    auto probe = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const std::string probed = firstLine(probe.out);
    const std::string handle = probed.substr(0, probed.find('.'));
    ASSERT_EQ(within({"kill", handle}).status, 0);
    const std::string backing = handle + ".g" + std::to_string(std::stoi(probed.substr(probed.find(".g") + 2)) + 1);
    const std::string path = home_.path() + "/peek/" + row.parent + "/" + backing + row.suffix;
    SCOPED_TRACE(path + " kind " + std::to_string(row.kind));
    const bool planted = row.kind == 0   ? ::mkfifo(path.c_str(), 0600) == 0
                         : row.kind == 1 ? ::symlink(target.c_str(), path.c_str()) == 0
                                         : ::mkdir(path.c_str(), 0700) == 0;
    ASSERT_TRUE(planted);

    auto made = within({"new", "--no-attach", "--exec", "--", "/bin/sh"});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(firstLine(made.out), backing) << "the next shell took another name";
    auto screen = within({"history", backing, "--screen"});
    EXPECT_EQ(screen.status, 1);
    EXPECT_NE(screen.err.find(path + " is not the socket its shell's host made there ("), std::string::npos)
        << screen.err;
    EXPECT_NE(screen.err.find("`kel attach " + handle + "` shows it"), std::string::npos) << screen.err;
    EXPECT_EQ(test::readFile(target), "untouched\n");
    struct stat st{};
    EXPECT_EQ(::lstat((home_.path() + "/peek/owner").c_str(), &st), 0) << "the screen evidence was moved";
    EXPECT_EQ(within({"kill", handle}).status, 0);
  }
}

}  // namespace kel::home_names_test
