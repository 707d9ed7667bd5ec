// The local road as a person walks it, through the built kel in a temporary
// home: what a session host writes to its log, what the daemon start repairs
// and installs, what a crash leaves behind, and the shell a revival runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "session_host/ipc.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel {
namespace road_mends_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::waitUntil;
using test::parentOf;
using test::writeFile;

constexpr std::uint8_t kList = 1, kCreate = 15;
constexpr const char* kTmux = "/usr/bin/tmux";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A home served by the daemon `kel daemon --ensure` starts; shells are
// reserved through shell_create and started by a detached attach, as the
// create road does. Everything it started is ended with it.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PS1", "P> ");
    env_.unset("ENV");
    env_.unset("DOD_SESSION_PREFIX");
    env_.set("KEL_PERSIST_INTERVAL_MS", "0");
  }
  void TearDown() override {
    for (pid_t shell : shells_) {
      test::killGroup(shell);
      ::kill(shell, SIGKILL);
    }
    (void)kel({"daemon", "--stop"});
  }

  test::RunResult kel(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, env);
  }
  void ensure() {
    const test::RunResult r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string path(const std::string& rel) const { return home_.file(rel); }
  pid_t daemonPid() const {
    std::string t = trimmed(readFile(path("kel.pid")));
    return t.empty() ? 0 : static_cast<pid_t>(std::stol(t));
  }

  std::string frame(std::uint8_t method, std::string_view payload) {
    test::RpcClient c(path("kel.sock"));
    EXPECT_TRUE(c.ok());
    c.send(method, payload);
    auto f = c.read();
    EXPECT_TRUE(f.has_value()) << "method " << int(method) << " " << payload;
    return f ? f->payload : std::string();
  }
  json list() { return json::parse(frame(kList, "{}")); }

  struct Shell {
    std::string handle, backing;
    pid_t pid = 0;
  };
  // Reserves a slot running `cmd` and starts it with a detached attach.
  Shell start(const std::vector<std::string>& cmd, const std::string& id = std::string(32, 'a')) {
    json reply = json::parse(frame(kCreate, json({{"create_request_id", id}, {"cmd", cmd}}).dump()));
    Shell s{reply.value("handle", ""), reply.value("backing_id", ""), 0};
    EXPECT_FALSE(s.backing.empty()) << reply.dump();
    std::vector<std::string> args{"attach", "--local-only", "--detached", "--expect-backing", s.backing, s.handle, "--"};
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto attach = kel(args);
    EXPECT_EQ(attach.status, 0) << attach.out << attach.err;
    json roster;
    EXPECT_TRUE(waitUntil([&] {
      roster = list();
      return roster["shell_pids"].contains(s.backing);
    })) << roster.dump();
    if (roster["shell_pids"].contains(s.backing)) s.pid = roster["shell_pids"][s.backing].get<pid_t>();
    if (s.pid > 0) shells_.push_back(s.pid);
    return s;
  }
  // Kills the shell's host and the shell outright, outside kel, and waits
  // until the host is gone.
  void killHostOutright(const Shell& s) {
    ASSERT_GT(s.pid, 0);
    pid_t host = parentOf(s.pid);
    ASSERT_GT(host, 1);
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ::kill(s.pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }, std::chrono::seconds(60)));
  }
  // Revives a handle whose host died with a plain detached attach: the
  // successor's backing id and shell.
  void revive(const Shell& s, Shell& successor) {
    auto revived = kel({"attach", "--local-only", "--detached", s.handle});
    ASSERT_EQ(revived.status, 0) << revived.out << revived.err;
    json roster;
    ASSERT_TRUE(waitUntil([&] {
      roster = list();
      for (auto& [backing, pid] : roster["shell_pids"].items()) {
        if (backing != s.backing) successor.backing = backing;
      }
      return !successor.backing.empty();
    })) << roster.dump();
    successor.handle = s.handle;
    successor.pid = roster["shell_pids"][successor.backing].get<pid_t>();
    shells_.push_back(successor.pid);
  }

  test::EnvGuard env_{"PS1", "ENV", "DOD_SESSION_PREFIX", "KEL_PERSIST_INTERVAL_MS"};
  test::TempHome home_;
  std::vector<pid_t> shells_;
};

// A host started by kel writes its own records to the session log, at the
// level the log exists for, whatever level the attaching client ran at.
TEST_F(Road, SessionHostLogsItsStartToTheSessionLog) {
  ensure();
  auto s = start({"/bin/sh"});
  std::string log;
  EXPECT_TRUE(waitUntil([&] {
    log = readFile(path("dod/logs/" + s.backing + ".log"));
    return log.find("kel daemon started session=" + s.backing) != std::string::npos;
  })) << log;
}

// One malformed line in the deaths journal is moved aside by the next daemon
// start, and the next shell's birth and death are journaled again.
TEST_F(Road, DaemonStartQuarantinesAMalformedDeathsJournal) {
  ensure();
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  std::string journal = path("dod/watch/deaths.jsonl");
  writeFile(journal, readFile(journal) + "{\"cursor\":\n");
  ensure();
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(path("dod/watch"))) {
    if (e.path().filename().string().starts_with("deaths.jsonl.corrupt-")) copies.push_back(e.path());
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(readFile(copies[0]).find("{\"cursor\":\n"), std::string::npos);

  auto s = start({"/bin/sh"});
  ASSERT_GT(s.pid, 0);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(journal).find("\"t\":\"shell_created\",\"name\":\"" + s.backing + "\"") != std::string::npos;
  })) << readFile(journal);
  ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] {
    return readFile(journal).find("\"t\":\"shell_died\",\"name\":\"" + s.backing + "\"") != std::string::npos;
  })) << readFile(journal);
}

// One flipped byte in keld-state.json: the daemon the next verb starts dies
// on it, and each verb that needs the daemon says what the document's own
// refusal says (the file, what is wrong, moving it aside), not advice to run
// the ensure that just failed.
TEST_F(Road, AVerbOnADamagedStateDocumentSaysTheDocumentsRefusal) {
  ensure();
  auto s = start({"/bin/sh"});
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const std::string doc = path("keld-state.json");
  std::string bytes = readFile(doc);
  const std::size_t at = bytes.find("\"version\"");
  ASSERT_NE(at, std::string::npos) << bytes;
  bytes[at + 3] ^= 0x20;
  writeFile(doc, bytes);
  const std::string said = "kel: session state at " + doc + " ";
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
           {"attach", s.handle}, {"kill", s.handle}, {"history", s.handle, "--tail", "1"},
           {"send", s.handle, "--", "x"}}) {
    SCOPED_TRACE(verb[0]);
    auto r = kel(verb);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::size_t line = r.err.rfind("\nkel: ");
    const std::string last = line == std::string::npos ? r.err : r.err.substr(line + 1);
    EXPECT_TRUE(last.starts_with(said)) << r.err;
    EXPECT_NE(last.find("move the file aside and restart the sessions it listed.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Start it with 'kel daemon --ensure'"), std::string::npos) << r.err;
  }
  // A listing names the home's host as unreachable for that reason alone.
  auto ls = kel({"ls", "localhost"});
  EXPECT_EQ(ls.status, 1) << ls.out << ls.err;
  // "unreachable  <host>  <reason>"
  const std::size_t row = ls.out.find("unreachable  ");
  ASSERT_NE(row, std::string::npos) << ls.out << ls.err;
  const std::size_t gap = ls.out.find("  ", row + 13);
  ASSERT_NE(gap, std::string::npos) << ls.out;
  const std::string reason = ls.out.substr(gap + 2, ls.out.find('\n', gap) - gap - 2);
  EXPECT_TRUE(reason.starts_with(said.substr(5))) << ls.out;
  EXPECT_TRUE(reason.ends_with("move the file aside and restart the sessions it listed.")) << ls.out;
  EXPECT_EQ(readFile(doc), bytes);
}

// A verb that cannot build the home's session-host directories says so in
// its own words, after the daemon resolved the shell: the verb runs in a
// mount namespace where <home>/dod is an empty read-only directory, so only
// the verb's own mkdir of dod/logs fails. Only the attach builds them (it
// may start a host); history and send use none of them.
TEST_F(Road, AVerbThatCannotBuildTheSessionHostDirectoriesSaysSo) {
  if (test::run({"/usr/bin/unshare", "-m", "/bin/true"}).status != 0) GTEST_SKIP() << "no mount namespaces here";
  ensure();
  auto s = start({"/bin/sh"});
  const std::string empty = path("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  for (const std::vector<std::string>& verb : std::vector<std::vector<std::string>>{
           {"attach", s.handle}}) {
    SCOPED_TRACE(verb[0]);
    std::string line = "mount --bind " + empty + " " + path("dod") + " && mount -o remount,ro,bind " + path("dod") +
                       " && exec " + KEL_BINARY;
    for (const auto& w : verb) line += " " + w;
    auto r = test::run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", line});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("kel: dod config init failed: "), std::string::npos) << r.err;
  }
}

// The daemon that cannot list its home's session sockets refuses a kill
// with the reply its peers read.
TEST_F(Road, AKillTheDaemonCannotListSocketsForIsRefused) {
  ensure();
  ASSERT_EQ(::rename(path("dod").c_str(), path("dod.aside").c_str()), 0);
  ASSERT_EQ(::symlink("dod", path("dod").c_str()), 0);
  EXPECT_EQ(frame(2, json({{"name", "s0"}, {"expect_backing", "s0.g1"}, {"operation_id", std::string(32, 'b')}}).dump()),
            "{\"error\":\"dod list failed\"}");
  ::unlink(path("dod").c_str());
  ASSERT_EQ(::rename(path("dod.aside").c_str(), path("dod").c_str()), 0);
}

// What `kill -9` of the daemon leaves (a kel.sock nobody listens on, a
// kel.pid whose process is gone) is a vacant home: the next verb's ensure
// starts a daemon there and the verb is answered.
TEST_F(Road, AVerbAfterTheDaemonWasKilledStartsANewOne) {
  ensure();
  auto s = start({"/bin/sh"});
  pid_t old = daemonPid();
  ASSERT_GT(old, 0);
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  // Reaped, not merely dead: a daemon left a zombie is another case.
  ASSERT_TRUE(waitUntil([&] { return ::kill(old, 0) != 0; }, std::chrono::seconds(60)));
  ASSERT_TRUE(fs::exists(path("kel.sock")));
  auto history = kel({"history", s.handle, "--tail", "1"});
  EXPECT_EQ(history.status, 0) << history.out << history.err;
  pid_t now = daemonPid();
  EXPECT_NE(now, old);
  EXPECT_TRUE(test::runs(now));
}

// A host that could not prove its shell's processes gone left a receipt: the
// daemon refuses the kill with the receipt's text and a non-zero exit, and
// an operator's --prove-gone removes the shell and retires the receipt.
TEST_F(Road, AKillFailureReceiptRefusesTheKillUntilProvenGone) {
  ensure();
  auto s = start({"/bin/sh"});
  ASSERT_NO_FATAL_FAILURE(killHostOutright(s));
  ASSERT_TRUE(waitUntil([&] { return ::kill(s.pid, 0) != 0; }, std::chrono::seconds(60)));
  ::mkdir(path("dod/kill-errors").c_str(), 0700);
  const std::string receipt = path("dod/kill-errors/" + s.backing);
  // Longer than the inline refusal token: the message carries it whole.
  const std::string pid = std::to_string(s.pid);
  const std::string text = "pid=" + pid + ":ShellProcessStillRunning; tracked=" + pid + "," + pid + "," + pid + "," +
                           pid + ",; unproved=" + pid + "," + pid;
  writeFile(receipt, text);

  auto refused = kel({"kill", s.handle});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  // The whole receipt, then how to go on with a cold shell.
  ASSERT_GT(text.size(), 64u);
  EXPECT_NE(refused.err.find("kel: kill failed: RpcError " + text +
                             "\n  cold shell: if its processes are gone, remove the row in the app or run: "
                             "kel kill --prove-gone " + s.backing + "\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.out.find("kill accepted"), std::string::npos) << refused.out;
  EXPECT_TRUE(fs::exists(receipt));
  EXPECT_TRUE(list()["shells"].dump().find(s.backing) != std::string::npos) << list().dump();

  auto proven = kel({"kill", s.handle, "--prove-gone"});
  EXPECT_EQ(proven.status, 0) << proven.out << proven.err;
  EXPECT_FALSE(fs::exists(receipt));
  EXPECT_EQ(list()["shells"].dump().find(s.backing), std::string::npos) << list().dump();
}

// A host killed outside kel leaves its handle's agent socket and retained
// key records behind; the kill that proves the shell gone removes them all
// once no slot carries the handle.
TEST_F(Road, AProvenGoneKillRemovesTheHandlesAgentLeftovers) {
  ensure();
  auto s = start({"/bin/sh"});
  ASSERT_NO_FATAL_FAILURE(killHostOutright(s));
  ASSERT_TRUE(waitUntil([&] { return ::kill(s.pid, 0) != 0; }, std::chrono::seconds(60)));
  ::mkdir(path("agent").c_str(), 0700);
  const std::vector<std::string> leftovers{".key", ".key.void", ".key.tmp"};
  for (const auto& suffix : leftovers) writeFile(path("agent/" + s.handle + suffix), "{}");

  auto proven = kel({"kill", s.handle, "--prove-gone"});
  EXPECT_EQ(proven.status, 0) << proven.out << proven.err;
  EXPECT_FALSE(fs::exists(path("agent/" + s.handle + ".sock")));
  for (const auto& suffix : leftovers) EXPECT_FALSE(fs::exists(path("agent/" + s.handle + suffix))) << suffix;
}

// With a pool of one worker a connection that holds the slot (as the
// ensure's own previous connection does until its worker lets go) makes the
// daemon answer "server-busy": that is a daemon that serves, so the ensure
// keeps it, and its verdict is that daemon, not a refusal or a replacement.
TEST_F(Road, EnsureWithAPoolOfOneFollowsTheDaemonsReadiness) {
  const std::vector<std::string> one{"KEL_DAEMON_RPC_POOL_MAX=1"};
  for (int round = 0; round < 3; ++round) {
    auto r = kel({"daemon", "--ensure"}, one);
    ASSERT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  }
  auto r = kel({"daemon", "--ensure"}, one);
  ASSERT_EQ(r.status, 0) << r.err;
  pid_t pid = daemonPid();
  auto holder = std::make_unique<test::RpcClient>(path("kel.sock"));
  ASSERT_TRUE(holder->ok());
  ASSERT_FALSE(holder->call(kList, "{}").payload.empty());
  // Let go once the daemon has turned the ensure away at least once.
  const std::size_t logged = readFile(path("daemon-stderr.log")).size();
  std::thread release([&] {
    waitUntil([&] { return readFile(path("daemon-stderr.log")).find("server-busy", logged) != std::string::npos; });
    holder.reset();
  });
  auto kept = kel({"daemon", "--ensure"}, one);
  release.join();
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(daemonPid(), pid);
  EXPECT_TRUE(test::runs(pid));
}

// A slot created to run bash, its host killed outright, is revived by a
// plain attach: the successor runs the login command its resurrect request
// names (the user's login shell, bash here), not the host's fallback shell.
TEST_F(Road, ARevivedBashSlotRunsBash) {
  env_.set("SHELL", "/bin/bash");
  ensure();
  auto s = start({"/bin/bash"});
  ASSERT_NO_FATAL_FAILURE(killHostOutright(s));
  Shell next;
  ASSERT_NO_FATAL_FAILURE(revive(s, next));
  EXPECT_EQ(trimmed(readFile("/proc/" + std::to_string(next.pid) + "/comm")), "bash");
}

// A backing id names one generation. Once its host died and a plain attach
// revived the handle under the next generation, every verb that takes the
// retired id refuses it, and nothing it carried reaches the successor: the
// send's text never shows on the successor's screen and the kill leaves it
// running.
TEST_F(Road, AVerbNamingARetiredGenerationNeverReachesItsSuccessor) {
  ensure();
  auto s = start({"/bin/sh"});
  ASSERT_NO_FATAL_FAILURE(killHostOutright(s));
  Shell next;
  ASSERT_NO_FATAL_FAILURE(revive(s, next));
  const std::string successor = next.backing;

  const std::string retired = "kel: generation ended: " + s.backing + " is retired. Handle " + s.handle +
                              " is live as " + successor + " \xE2\x80\x94 attach it with 'kel attach " + s.handle +
                              "'\n";
  const std::string gone = "kel: backing gone: " + s.backing + " is no longer running, so its exit code is unavailable\n";
  const std::string no_shell = "kel: no shell '" + s.backing + "' on this host. A shell on another host is addressed as <host>/" +
                               s.backing + "; `kel ls` prints each one that way.\n";
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Row> rows{
      {{"send", s.backing, "RETIRED_NAMED"}, 1, retired},
      {{"send", "--local-only", s.backing, "RETIRED_LOCAL"}, 1, retired},
      {{"send", "--expect-backing", s.backing, s.handle, "RETIRED_EXPECTED"}, 1, retired},
      {{"send", s.backing, "--key", "y"}, 1, retired},
      {{"history", s.backing, "--tail", "5"}, 1, retired},
      {{"history", "--expect-backing", s.backing, s.handle, "--all"}, 1, retired},
      {{"kill", s.backing}, 1, retired},
      {{"wait", s.backing, "--timeout", "30"}, 42, gone},
      {{"label", s.backing}, 1, no_shell},
      {{"label", s.backing, "who=retired"}, 1, no_shell},
  };
  for (const auto& row : rows) {
    auto r = kel(row.args);
    std::string shown;
    for (const auto& a : row.args) shown += a + " ";
    EXPECT_EQ(r.status, row.status) << shown << r.err;
    EXPECT_EQ(r.err, row.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // A dismiss names the program of one backing; the retired one has none.
  auto dismissed = kel({"attention", "dismiss", s.backing});
  EXPECT_EQ(dismissed.status, 1) << dismissed.err;
  EXPECT_EQ(dismissed.err.rfind("kel: dismiss for '" + s.backing + "' failed: ", 0), 0u) << dismissed.err;
  auto watched = kel({"watch", s.backing, "--until", "gone", "--timeout", "30"});
  EXPECT_EQ(watched.status, 0) << watched.err;
  EXPECT_NE(watched.out.find("\"state\":\"gone\""), std::string::npos) << watched.out << watched.err;

  // What reaches the successor shows on its screen; nothing the retired id
  // carried does, and the successor still runs with no label of its own.
  auto own = kel({"send", successor, "--enter", "echo", "SUCCESSOR_OWN"});
  ASSERT_EQ(own.status, 0) << own.err;
  std::string screen;
  ASSERT_TRUE(waitUntil([&] {
    screen = kel({"history", successor, "--all"}).out;
    return screen.find("SUCCESSOR_OWN\n") != std::string::npos;
  })) << screen;
  EXPECT_EQ(screen.find("RETIRED_"), std::string::npos) << screen;
  EXPECT_TRUE(test::runs(next.pid));
  EXPECT_EQ(kel({"label", successor}).out, "");
}

// Peers of kel.sock that send nothing, or half a frame, hold no worker: with
// twice as many of them as the pool has workers, verbs are served at once
// and nobody is told the daemon is busy, while every idle peer still waits
// for its deadline.
TEST_F(Road, IdlePeersHoldNoWorker) {
  const std::vector<std::string> slots{"KEL_DAEMON_RPC_POOL_MAX=4", "KEL_RPC_PIPELINE_WAIT_MS=60000"};
  auto started = kel({"daemon", "--ensure"}, slots);
  ASSERT_EQ(started.status, 0) << started.err;
  auto dial = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string sock = path("kel.sock");
    std::memcpy(a.sun_path, sock.data(), sock.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  auto waiting = [](int fd) {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  };
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(dial());
  ASSERT_EQ(::send(idle[1], "\0\0", 2, MSG_NOSIGNAL), 2);
  const std::size_t logged = readFile(path("daemon-stderr.log")).size();
  const std::string no_shell = "no shell 's9' on this host";
  for (int i = 0; i < 3; ++i) {
    auto served = kel({"history", "s9", "--tail", "1"});
    EXPECT_NE(served.err.find(no_shell), std::string::npos) << served.err;
  }
  EXPECT_EQ(readFile(path("daemon-stderr.log")).find("server-busy", logged), std::string::npos);
  for (std::size_t i = 0; i < idle.size(); ++i) {
    if (i != 1) {
      EXPECT_TRUE(waiting(idle[i])) << i;
    }
    ::close(idle[i]);
  }
}

// A client may report any window; one past the largest grid the terminal
// builds is cut to the rows that fit, and the host and its shell live on
// with the shell told the size the screen really has.
TEST_F(Road, AWindowPastTheLargestGridIsCutAndTheShellLives) {
  ensure();
  auto s = start({"/bin/sh"});
  ASSERT_GT(s.pid, 0);
  pid_t host = parentOf(s.pid);
  ASSERT_GT(host, 1);
  auto probe = ipc::probeSessionBy(path("dod/" + s.backing), ipc::Deadline::after(10'000'000'000ull));
  ASSERT_TRUE(probe);
  const int fd = probe->fd;
  auto say = [&](ipc::Tag tag, std::string_view bytes) { ASSERT_TRUE(ipc::send(fd, tag, bytes)); };
  auto small = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
  say(ipc::Tag::Init, {small.data(), small.size()});
  const ipc::Resize huge{65535, 65535, 65535, 65535};
  auto full = ipc::encodeResize(huge);
  auto brief = ipc::encodeResizeShort(huge);
  say(ipc::Tag::Resize, {full.data(), full.size()});
  say(ipc::Tag::Resize, {brief.data(), brief.size()});
  say(ipc::Tag::Input, "stty size\n");
  std::string raw, shown;
  EXPECT_TRUE(waitUntil([&] {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    while (raw.size() >= 8) {
      std::uint32_t len;
      std::memcpy(&len, raw.data() + 1, 4);
      if (raw.size() < 8 + len) break;
      if (raw[0] == static_cast<char>(ipc::Tag::Output)) shown += raw.substr(8, len);
      raw.erase(0, 8 + len);
    }
    return shown.find("64 65535") != std::string::npos;
  }, std::chrono::seconds(60))) << shown;
  EXPECT_TRUE(test::runs(host));
  EXPECT_TRUE(test::runs(s.pid));
  ::close(fd);
  // The daemon still reaches the host and its shell.
  EXPECT_TRUE(list()["shell_pids"].contains(s.backing));
}

// An attach into a home that does not exist yet is refused and leaves no
// file behind: the zsh wrapper and the session directories are written
// only once the attach goes on.
TEST(RoadHome, AnAttachIntoAMissingHomeLeavesNothingBehind) {
  test::TempDir parent;
  const std::string home = parent.file("missing");
  auto r = test::run({KEL_BINARY, "attach", "s0"}, {"KEL_HOME=" + home});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("zdot"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home)) << r.err;
}

// A reserved slot attached without the create argv that starts it is
// refused as the ordinary reservation it is, not as a shell that is not
// on this host, and nothing is started.
TEST_F(Road, AReservedSlotWithoutItsCreateArgvIsAnOrdinaryReservation) {
  ensure();
  json reply = json::parse(frame(kCreate, json({{"create_request_id", std::string(32, 'b')}, {"cmd", {"/bin/sh"}}}).dump()));
  const std::string handle = reply.value("handle", ""), backing = reply.value("backing_id", "");
  ASSERT_FALSE(backing.empty()) << reply.dump();
  auto r = kel({"attach", "--local-only", "--detached", "--expect-backing", backing, handle});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "kel: shell '" + backing +
                       "' is an ordinary reservation whose create has not completed; only the create attach that "
                       "carries its argv starts it, so nothing was started\n");
  EXPECT_EQ(list()["shell_create_reservations"], json({backing}));
  EXPECT_FALSE(fs::exists(path("dod/" + backing)));
}

// A shell created by an attach in a tmux pane takes the terminal type a
// shell born on this machine prefers, not the pane's TERM: the system's own
// xterm-devivad (installed by the daemon verb), or the configuration file's
// choice for the local host.
class TermPane : public Road {
 protected:
  void TearDown() override {
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    Road::TearDown();
  }
  // Creates a slot, attaches it from a fresh tmux pane and types `echo $TERM`;
  // the pane's text once the answer is there.
  std::string termOfANewShell(const std::string& account_home) {
    json reply = json::parse(frame(kCreate, json({{"create_request_id", std::string(32, 'c')}, {"cmd", {"/bin/sh"}}}).dump()));
    const std::string handle = reply.value("handle", ""), backing = reply.value("backing_id", "");
    EXPECT_FALSE(backing.empty()) << reply.dump();
    std::string cmd = "env HOME=" + account_home + " KEL_HOME=" + home_.path() + " PS1='P> ' " + KEL_BINARY +
                      " attach --expect-backing " + backing + " " + handle + " -- /bin/sh";
    auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30",
                              "-e", "TERM=tmux-256color", cmd});
    EXPECT_EQ(started.status, 0) << started.err;
    std::string screen;
    auto capture = [&] {
      screen = kel::test::paneScreen(tmux_);
      return screen;
    };
    EXPECT_TRUE(waitUntil([&] { return capture().find("P>") != std::string::npos; }, std::chrono::seconds(30)))
        << screen;
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "echo T=$TERM.", "Enter"});
    EXPECT_TRUE(waitUntil([&] { return capture().find("\nT=") != std::string::npos; })) << screen;
    if (auto pid = list()["shell_pids"].value(backing, 0); pid > 0) shells_.push_back(pid);
    return screen;
  }
  const std::string tmux_ = "kel-mends-" + std::to_string(::getpid());
};

TEST_F(TermPane, AShellMadeFromATmuxPaneTakesTheBirthPreference) {
  test::TempDir account;
  ensure();
  auto prepared = kel({"daemon", "--ensure"}, {"HOME=" + account.path(), "KEL_PREPARE_TERMINFO=1"});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  ASSERT_TRUE(fs::exists(account.file(".terminfo")));
  std::string screen = termOfANewShell(account.path());
  EXPECT_NE(screen.find("T=xterm-devivad."), std::string::npos) << screen;
}

TEST_F(TermPane, TheLocalHostsConfiguredTermWins) {
  test::TempDir account;
  fs::create_directories(account.file(".config/kel"));
  writeFile(account.file(".config/kel/config.toml"), "[hosts.local]\nterm = \"xterm-256color\"\n");
  ::chmod(account.file(".config/kel/config.toml").c_str(), 0600);
  ensure();
  std::string screen = termOfANewShell(account.path());
  EXPECT_NE(screen.find("T=xterm-256color."), std::string::npos) << screen;
}

}  // namespace
}  // namespace kel
