// The daemon's own sockets under connections of the account that send
// nothing and dial again whenever they are dropped, through the real kel in
// a temporary home: kel.sock (its connections still short of a first
// frame), the watch hub's hub.sock (its connections that are no watcher)
// and the SSH owner socket each keep a bounded table where a newcomer takes
// the place of the connection silent the longest, so kel's own verbs, which
// speak at once, are served however large the flood and however many
// connections it makes over the verbs' runs (twenty thousand), and the hub
// holds no more of them than its bound.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/host_flood.h"
#include "support/listed_shells.h"
#include "support/temp_home.h"
#include "support/test_home_source.h"

namespace kel {
namespace connection_tables_test {

using test::readFile;
using test::waitUntil;

class ConnectionTables : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exportHome(env_, account_, home_);
    // The host is never dialled: the remote verb ends at the owner socket.
    test::writeFile(home_.file("ssh_config"), "Host lo\n  HostName 127.0.0.1\n  Port 1\n  BatchMode yes\n");
    env_.set("KEL_SSH_CONFIG", home_.file("ssh_config"));
    env_.unset("KEL_AGENT");
    env_.unset("SSH_AUTH_SOCK");
  }
  void TearDown() override {
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  // Floods `socket` with `count` silent redialling connections until they
  // have dialled `dialed` times, then runs `verb` once.
  void underFlood(const std::string& name, const std::string& socket, int count, std::uint64_t dialed,
                  const std::function<void()>& verb, const std::string& first = {}, bool reads = true) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    test::HostFlood flood(socket, first, count, reads);
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= dialed; }, std::chrono::seconds(120))) << flood.dialed();
    const auto flooded = std::chrono::steady_clock::now();
    verb();
    const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("%s: %llu connections dialed, flood %lld ms, verb %lld ms\n", name.c_str(),
                static_cast<unsigned long long>(flood.dialed()), ms(flooded - started),
                ms(std::chrono::steady_clock::now() - flooded));
  }
  // Floods `socket` with `count` silent redialling connections, and runs
  // `verb` again and again while they make twenty thousand connections
  // over the runs; `verb` returns whether it was served.
  void overTheRun(const std::string& name, const std::string& socket, int count, const std::function<bool()>& verb) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    test::HostFlood flood(socket, std::string(), count);
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= static_cast<std::uint64_t>(count); }, std::chrono::seconds(120)))
        << flood.dialed();
    const auto flooded = std::chrono::steady_clock::now();
    const int runs = flood.runWhileDialing(test::kConnectionsOverTheRun, flooded + std::chrono::seconds(240), verb);
    EXPECT_GE(flood.dialed(), test::kConnectionsOverTheRun) << runs << " runs";
    std::printf("%s: %llu connections dialed over %d runs, flood %lld ms, runs %lld ms\n", name.c_str(),
                static_cast<unsigned long long>(flood.dialed()), runs, test::msSince(started) - test::msSince(flooded),
                test::msSince(flooded));
  }
  test::EnvGuard env_{"KEL_SSH_CONFIG", "KEL_AGENT", "SSH_AUTH_SOCK", "KEL_RPC_PIPELINE_WAIT_MS"};
  test::TempDir account_;
  test::TempHome home_;
};

TEST_F(ConnectionTables, SilentFloodsOfTheDaemonsSocketsLeaveKelsVerbsServed) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = made.out.substr(0, made.out.find('\n'));
  const std::string handle = id.substr(0, id.find('.'));
  const auto listed = [&] {
    auto ls = kel({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(test::listedByName(ls.out, handle)) << ls.out;
  };
  // kel.sock: its table's bound, and four times it dialled twice over.
  underFlood("kel.sock x1024", home_.file("kel.sock"), 1024, 1024, listed);
  underFlood("kel.sock x4096", home_.file("kel.sock"), 4096, 8192, listed);
  {
    const std::string json = "{}";
    const std::uint32_t n = static_cast<std::uint32_t>(json.size()) + 1;
    const std::string version = std::string{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF),
                                            char(n & 0xFF), char(7)} + json;
    underFlood("kel.sock answered x1024", home_.file("kel.sock"), 1024, 2048, listed, version);
    underFlood("kel.sock never reading x1024", home_.file("kel.sock"), 1024, 2048, listed, version, false);
    underFlood("kel.sock one byte x1024", home_.file("kel.sock"), 1024, 2048, listed, std::string(1, '\0'));
  }
  overTheRun("kel.sock x4096 over the run", home_.file("kel.sock"), 4096, [&] {
    auto ls = kel({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_TRUE(test::listedByName(ls.out, handle)) << ls.out;
    return ls.status == 0;
  });
  // hub.sock: four times its bound of connections that are no watcher,
  // which the hub holds no more of than its bound.
  const std::string hub_pid = readFile(home_.file("hub.pid"));
  ASSERT_FALSE(hub_pid.empty());
  const std::string hub_fds = "/proc/" + std::to_string(std::stol(hub_pid)) + "/fd";
  underFlood("hub.sock x1024", home_.file("dod/watch/hub.sock"), 1024, 2048, [&] {
    std::size_t held = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(hub_fds)) ++held;
    EXPECT_LE(held, 256u + 32u);
    // Its first cycle, under the flood on a loaded core, well inside the window.
    auto watched = kel({"watch", "--all", "--json", "--timeout", "6"});
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE(watched.out.find("\"" + id + "\""), std::string::npos) << watched.out;
  });
  overTheRun("hub.sock x1024 over the run", home_.file("dod/watch/hub.sock"), 1024, [&] {
    auto watched = kel({"watch", "--all", "--json", "--timeout", "2"});
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_NE(watched.out.find("\"" + id + "\""), std::string::npos) << watched.out;
    return watched.status == 0;
  });
  // The owner socket: four times its 256 connections.
  underFlood("ssh-owner.sock x1024", home_.file("ssh-owner.sock"), 1024, 2048, [&] {
    auto down = kel({"down", "lo"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "Disconnected lo; shells are still running.\n");
  });
  overTheRun("ssh-owner.sock x1024 over the run", home_.file("ssh-owner.sock"), 1024, [&] {
    auto down = kel({"down", "lo"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "Disconnected lo; shells are still running.\n");
    return down.status == 0;
  });
  {
    // A silent connection of a process that never lost a place keeps it
    // while the flood's own places turn over past it: a redialer's give way
    // first and at once, so the newcomers never wait on the floor for it.
    // Before, the places went oldest first once silent for the floor, and
    // ours was gone before a thousand more of the flood's were taken in.
    SCOPED_TRACE("kel.sock x2048 beside a silent connection of ours");
    // Ours is held past the thousand without the first frame's deadline
    // ending it: the daemon starts again with a longer one.
    env_.set("KEL_RPC_PIPELINE_WAIT_MS", "60000");
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
    listed();
    const auto started = std::chrono::steady_clock::now();
    // Twice the table, so newcomers keep coming; until it turned over.
    test::HostFlood flood(home_.file("kel.sock"), std::string(), 2048);
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= 3072; }, std::chrono::seconds(120))) << flood.dialed();
    const int ours = test::dialUnix(home_.file("kel.sock"));
    ASSERT_GE(ours, 0);
    const auto opened = std::chrono::steady_clock::now();
    const std::uint64_t from = flood.dialed();
    ASSERT_TRUE(waitUntil([&] { return flood.dialed() >= from + 1536; }, std::chrono::seconds(120))) << flood.dialed();
    pollfd p{ours, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "dropped before the flood's own places";
    std::printf("kel.sock x2048 beside ours: %llu dialed after ours, flood %lld ms, ours held %lld ms\n",
                static_cast<unsigned long long>(flood.dialed() - from), test::msSince(started) - test::msSince(opened),
                test::msSince(opened));
    ::close(ours);
  }
}

}  // namespace connection_tables_test
}  // namespace kel
