// The lifecycle watch through the built kel: `kel daemon --ensure` in a
// temporary KEL_HOME holding real session hosts (/bin/sh under a
// pseudo-terminal), and a small client speaking RPC frames on the daemon's
// socket: the hub the daemon keeps, the shell_watch streams it serves, and
// the client's shell watcher following it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "daemon/rpc_test_client.h"
#include "daemon/shell_home.h"
#include "daemon/shell_watch.h"
#include "state/epoch.h"
#include "state/pid_registration.h"
#include "support/build_paths.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel::test {
namespace watch_daemon_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie has ended.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  return static_cast<pid_t>(std::stol(stat.substr(close + 4)));
}

std::string t(const std::string& frame) { return json::parse(frame).value("t", ""); }

// A home whose daemon was started by `kel daemon --ensure` and is stopped at
// the end, with a live session host for each named materialized slot.
class DaemonHome {
 public:
  explicit DaemonHome(const std::vector<std::string>& shells = {}) {
    if (!shells.empty()) {
      ::mkdir(path("dod").c_str(), 0700);
      writeFile(path("dod/epoch"), homeStamp());
      session_state::SessionState state;
      for (const auto& s : shells) state.shell_slots.push_back(ShellHome::makeSlot(s));
      writeFile(path("keld-state.json"), *session_state::serializeDaemonDoc(state));
      env.set("PS1", "P> ");
      env.unset("ENV");
      env.set("KEL_PERSIST_INTERVAL_MS", "0");
      hosts = std::make_unique<HostSpawner>(home.path(), bareHost);
      for (const auto& s : shells) EXPECT_TRUE(hosts->start(s)) << s;
    }
    auto r = kel({"daemon", "--ensure"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  ~DaemonHome() {
    (void)kel({"daemon", "--stop"});
    for (pid_t pid : shell_pids) ::kill(pid, SIGKILL);
  }
  RunResult kel(std::vector<std::string> args) const {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home.path(), "KEL_LOG_LEVEL=info"});
  }
  std::string path(const std::string& rel) const { return home.path() + "/" + rel; }
  std::string sock() const { return path("kel.sock"); }
  pid_t daemonPid() const { return static_cast<pid_t>(std::stol(trimmed(readFile(path("kel.pid"))))); }
  // The pid "hub.pid" names, or 0.
  pid_t hubPid() const {
    auto reg = pid_registration::read(home.path(), "hub.pid");
    return reg && *reg ? static_cast<pid_t>((*reg)->pid) : 0;
  }
  std::unique_ptr<RpcClient> watch(const std::string& request) const {
    auto c = std::make_unique<RpcClient>(sock());
    c->send(11, request);
    return c;
  }
  // The shell pid the snapshot gives for `name`; ended with the home.
  pid_t shellPid(const std::string& name) {
    auto snapshot = watch(R"({"op":"watch","prefix":"","subscriber":"probe"})")->readUntil("snapshot_end");
    for (const auto& f : snapshot) {
      if (t(f) == "shell" && json::parse(f)["name"] == name) {
        shell_pids.push_back(json::parse(f)["pid"]);
        return shell_pids.back();
      }
    }
    ADD_FAILURE() << "no shell " << name << " in the snapshot";
    return 0;
  }

  EnvGuard env{"PS1", "ENV", "KEL_PERSIST_INTERVAL_MS"};
  TempHome home;
  std::unique_ptr<HostSpawner> hosts;
  std::vector<pid_t> shell_pids;
};

TEST(WatchThroughTheDaemon, TheHubIsTheDaemonsChildAndIsReplacedRetiredAndStopped) {
  DaemonHome d;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(d.path("dod/watch/hub.sock")) && alive(d.hubPid()); }));
  pid_t hub = d.hubPid();
  EXPECT_EQ(parentOf(hub), d.daemonPid());
  EXPECT_EQ(trimmed(readFile("/proc/" + std::to_string(hub) + "/comm")), "kel watch-hub");
  struct stat st {};
  ASSERT_EQ(::stat(d.path("dod/watch/hub.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hub killed outright is replaced for the next subscriber.
  ASSERT_EQ(::kill(hub, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !alive(hub); }));
  auto frames = d.watch(R"({"op":"watch","prefix":"","subscriber":"t"})")->readUntil("snapshot_end");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(t(frames.back()), "snapshot_end");
  pid_t second = d.hubPid();
  EXPECT_NE(second, hub);
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(parentOf(second), d.daemonPid());

  // A hub whose socket file is gone ends. Two ends race here: the hub's own
  // check of its socket retires it with the displacement line, and the
  // daemon's once-a-second upkeep, which cannot reach it any more, ends it and
  // starts another. Either way the old hub is gone and a new one serves; the
  // line is required only when the hub got there first.
  ASSERT_EQ(::unlink(d.path("dod/watch/hub.sock").c_str()), 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(second); }, std::chrono::seconds(45)));
  ASSERT_TRUE(waitUntil([&] { return alive(d.hubPid()) && d.hubPid() != second; }, std::chrono::seconds(30)));
  pid_t third = d.hubPid();
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(d.home.path())) {
    if (e.is_regular_file() && e.path().extension() == ".log") logs += readFile(e.path());
  }
  if (logs.find("watch hub retiring") != std::string::npos) {
    EXPECT_NE(logs.find("is no longer this hub's socket (#284)"), std::string::npos) << logs;
  }

  // Stopping the daemon leaves no hub behind.
  auto stop = d.kel({"daemon", "--stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(waitUntil([&] { return !alive(third); }));
}

// What a backup restore or a permission fixer does to a home: every file's
// change time moves, nothing is replaced. The hub and the daemon each prove
// their socket is still their own and go on serving.
TEST(WatchThroughTheDaemon, AChmodChownOrTouchOfTheHomeLeavesTheDaemonAndTheHubServing) {
  // A sweep every two seconds instead of every thirty.
  EnvGuard sweep{"KEL_TEST_DAEMON_SWEEP_S"};
  sweep.set("KEL_TEST_DAEMON_SWEEP_S", "2");
  DaemonHome d;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(d.path("dod/watch/hub.sock")) && alive(d.hubPid()); }));
  const pid_t daemon = d.daemonPid(), hub = d.hubPid();
  auto logs = [&] { return readFile(d.path("daemon-stderr.log")); };
  auto sweeps = [&] {
    const std::string text = logs();
    std::size_t n = 0;
    for (auto at = text.find("maintenance_sweep count="); at != std::string::npos;
         at = text.find("maintenance_sweep count=", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = sweeps();
  auto chmod = run({"/bin/chmod", "-R", "go-rwx", d.home.path()});
  ASSERT_EQ(chmod.status, 0) << chmod.err;
  timespec past[2] = {{1, 0}, {1, 0}};
  for (const char* sock : {"kel.sock", "dod/watch/hub.sock"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, d.path(sock).c_str(), past, 0), 0) << sock;
    ASSERT_EQ(::chown(d.path(sock).c_str(), ::geteuid(), ::getegid()), 0) << sock;
  }
  // The hub checks its socket on the wake this stream's connection gives it,
  // then serves the stream itself.
  auto frames = d.watch(R"({"op":"watch","prefix":"","subscriber":"t"})")->readUntil("snapshot_end");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(t(frames.back()), "snapshot_end");
  EXPECT_EQ(d.hubPid(), hub);
  EXPECT_TRUE(alive(hub));
  // The daemon checks its socket right after each maintenance sweep.
  ASSERT_TRUE(waitUntil([&] { return sweeps() > before; }, std::chrono::seconds(45))) << logs();
  auto ls = d.kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(alive(daemon));
  EXPECT_EQ(d.daemonPid(), daemon);
  EXPECT_EQ(logs().find("is no longer this"), std::string::npos) << logs();
}

TEST(WatchThroughTheDaemon, ALegacyStreamShowsTheShellAndItsDeathWithItsJournalCursor) {
  const std::string name = "s1.g1";
  DaemonHome d({name});
  ASSERT_GT(d.shellPid(name), 0);
  auto c = d.watch(R"({"op":"watch","prefix":"","subscriber":"t","since":0})");
  auto frames = c->readUntil("snapshot_end");
  ASSERT_GE(frames.size(), 3u);
  auto begin = json::parse(frames[0]);
  EXPECT_EQ(begin["t"], "snapshot_begin");
  EXPECT_TRUE(begin["sub_id"].is_string());
  EXPECT_EQ(begin["journal_schema"], json({{"major", 2}, {"minor", 0}}));
  EXPECT_EQ(begin["live_epoch"], trimmed(readFile(d.path("dod/epoch"))));
  EXPECT_FALSE(begin.contains("high_water"));
  std::vector<std::string> shells;
  pid_t shell_pid = 0;
  for (const auto& f : frames) {
    if (t(f) != "shell") continue;
    shells.push_back(json::parse(f)["name"]);
    shell_pid = json::parse(f)["pid"];
  }
  EXPECT_EQ(shells, std::vector<std::string>{name});
  EXPECT_EQ(t(frames.back()), "snapshot_end");

  // The shell ends; its host journals the death, which reaches the stream
  // in its replay form (this host records no exit code).
  ASSERT_GT(shell_pid, 0);
  ASSERT_EQ(::kill(shell_pid, SIGKILL), 0);
  auto after = c->readUntil("\"shell_died\"");
  ASSERT_FALSE(after.empty());
  const std::string died = after.back();
  EXPECT_TRUE(died.starts_with(R"({"t":"shell_died","name":")" + name + R"(","ts":)")) << died;
  EXPECT_LT(died.find("\"ts\":"), died.find("\"cursor\":")) << died;
  auto cursor = json::parse(died)["cursor"].get<std::uint64_t>();
  std::string journal = readFile(d.path("dod/watch/events.jsonl"));
  EXPECT_NE(journal.find("{\"cursor\":" + std::to_string(cursor) + ",\"event\":{\"t\":\"shell_died\",\"name\":\"" +
                         name + "\""),
            std::string::npos)
      << journal;
}

TEST(WatchThroughTheDaemon, NegotiatedStreamsProbeAndRecordTheAppliedSnapshot) {
  DaemonHome d({"s1.g1"});
  ASSERT_GT(d.shellPid("s1.g1"), 0);
  for (const char* liveness : {"1", "true"}) {
    const std::string sub = std::string("sub-") + liveness;
    auto c = d.watch(R"({"op":"watch","prefix":"","subscriber":")" + sub +
                     R"(","ack_client":"app","since":0,"liveness":)" + liveness + R"(,"bootstrap":"snapshot"})");
    auto frames = c->readUntil("snapshot_end");
    ASSERT_EQ(frames.size(), 3u) << liveness;
    EXPECT_EQ(json::parse(frames[1])["creation_epoch"], homeStamp()) << "the row carries its slot's metadata";
    auto begin = json::parse(frames[0]);
    EXPECT_EQ(begin["start"], "snapshot");
    ASSERT_TRUE(begin["high_water"].is_number_unsigned()) << frames[0];
    auto high = begin["high_water"].get<std::uint64_t>();
    auto probe = c->read();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->payload, R"({"t":"heartbeat","seq":1})");
    c->send(11, R"({"t":"pong","seq":1})");
    c->send(11, R"({"t":"snapshot_applied","cursor":)" + std::to_string(high) + "}");
    std::string record = d.path("dod/watch/acked/" + epoch::ackRecordName("app", sub));
    EXPECT_TRUE(waitUntil([&] { return readFile(record) == std::to_string(high) + "\n"; })) << record;
  }

  struct Case {
    std::string request;
    std::string error;
  };
  for (const Case& k : {
           Case{R"({"op":"watch","prefix":"","subscriber":"t","liveness":2})", "InvalidWatchLiveness"},
           Case{R"({"op":"watch","prefix":"","subscriber":")" + std::string(257, 'x') + "\"}", "InvalidWatchAckClient"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","bootstrap":"x"})", "InvalidWatchBootstrap"},
           Case{R"({"op":"watch","prefix":"","subscriber":"t","since":-1})", "InvalidNumber"},
       }) {
    auto f = d.watch(k.request)->read();
    ASSERT_TRUE(f) << k.request;
    EXPECT_EQ(f->method, 11);
    EXPECT_EQ(f->payload, "{\"error\":\"" + k.error + "\"}") << k.request;
  }
}

TEST(WatchThroughTheDaemon, AProbeLeftUnansweredEndsTheStream) {
  // The answer window is two seconds instead of thirty.
  EnvGuard window{"KEL_TEST_WATCH_PROBE_ACK_MS"};
  window.set("KEL_TEST_WATCH_PROBE_ACK_MS", "2000");
  DaemonHome d;
  auto c = d.watch(R"({"op":"watch","prefix":"","subscriber":"quiet","liveness":1})");
  auto frames = c->readUntil("heartbeat");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), R"({"t":"heartbeat","seq":1})");
  // Nothing answers: after the answer window the daemon says so and hangs up.
  auto logs = [&] {
    std::string text;
    for (const auto& e : fs::directory_iterator(d.home.path())) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += readFile(e.path());
    }
    return text;
  };
  EXPECT_TRUE(waitUntil([&] { return logs().find("watch stream probe unanswered subscriber=quiet seq=1 ack_ms=2000") !=
                                     std::string::npos; },
                        std::chrono::seconds(60)))
      << logs();
  // What was sent before the end is still readable; then the end.
  int left = 16;
  while (c->read() && --left > 0) {
  }
  EXPECT_GT(left, 0) << "the stream has ended";
}

// A hub frame: tag 11, the payload's length (little-endian), three zero bytes.
std::string hubFrame(std::string_view payload) {
  std::string f(1, '\x0b');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  f.append(3, '\0');
  f += payload;
  return f;
}
// The payload of the socket's next hub frame, or none at its end.
std::optional<std::string> nextHubFrame(FrameSocket& s) {
  char h[8];
  if (!s.readExact(h, sizeof h)) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t(std::uint8_t(h[1 + i])) << (8 * i);
  std::string payload(n, '\0');
  if (n != 0 && !s.readExact(payload.data(), n)) return std::nullopt;
  return payload;
}

// The hub of a daemon started with a soft limit of 256 descriptors serves 64
// watchers (a quarter); the next ones are each told why in one frame and
// closed, and a watch stream of the daemon's meets the same bound as its
// error. Once a watcher leaves, a newcomer is served. Before, the hub took
// every watcher until its descriptors ran out, then dropped newcomers
// without a word.
TEST(WatchThroughTheDaemon, TheHubBoundsItsWatchersAndTellsTheNewestWhy) {
  DaemonHome d;
  ASSERT_EQ(d.kel({"daemon", "--stop"}).status, 0);
  auto started = run({"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\" daemon --ensure", KEL_BINARY},
                     {"KEL_HOME=" + d.home.path(), "KEL_LOG_LEVEL=info"});
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string hub = d.path("dod/watch/hub.sock");
  ASSERT_TRUE(waitUntil([&] { return FrameSocket(FrameSocket::dialUnix(hub)).ok(); }));
  const std::string request = hubFrame(R"({"op":"watch","prefix":"","subscriber":"crowd"})");
  constexpr std::size_t kServed = 64, kRefused = 8;
  std::deque<FrameSocket> watchers;
  for (std::size_t i = 0; i < kServed + kRefused; ++i) {
    watchers.emplace_back(FrameSocket::dialUnix(hub));
    ASSERT_TRUE(watchers.back().ok()) << i;
    watchers.back().sendAll(request);
  }
  std::size_t served = 0, refused = 0;
  for (auto& w : watchers) {
    auto first = nextHubFrame(w);
    ASSERT_TRUE(first) << served << " served, " << refused << " refused";
    if (t(*first) == "snapshot_begin") {
      ++served;
      continue;
    }
    ASSERT_EQ(t(*first), "refused") << *first;
    EXPECT_EQ(json::parse(*first)["reason"],
              "this home's watch hub already serves 64 watchers, the most it takes; watch again once one has left");
    EXPECT_FALSE(nextHubFrame(w)) << "the refused connection stays open";
    ++refused;
  }
  EXPECT_EQ(served, kServed);
  EXPECT_EQ(refused, kRefused);

  // A watch stream of the daemon's ends with the hub's bound as its error.
  auto stream = d.watch(R"({"op":"watch","prefix":"","subscriber":"late"})");
  auto reply = stream->read();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->payload.find("WatchHubFull"), std::string::npos) << reply->payload;

  // One leaves; a newcomer is served.
  watchers.pop_front();
  EXPECT_TRUE(waitUntil([&] {
    FrameSocket w(FrameSocket::dialUnix(hub));
    if (!w.ok()) return false;
    w.sendAll(request);
    auto first = nextHubFrame(w);
    return first && t(*first) == "snapshot_begin";
  })) << readFile(d.path("daemon-stderr.log"));
}

TEST(WatchThroughTheDaemon, TheShellWatcherFollowsTheHomeThroughItsLocalTransport) {
  const std::string name = "s1.g1";
  DaemonHome d({name});
  ASSERT_GT(d.shellPid(name), 0);
  std::mutex mu;
  std::condition_variable cond;
  shell_watch::ShellMap live;
  auto status = shell_watch::WatchStatus::reconnecting;
  shell_watch::StateView view;
  view.mutex = &mu;
  view.live_shells = &live;
  view.watch_status = &status;
  view.state_cond = &cond;
  view.backing_authority = [](auto, auto, auto) { return shell_watch::AdmissionVerdict::accept; };
  shell_watch::Watcher w(view, shell_watch::localTransport(d.home.path(), {1, 2, 3, 4, 5, 6, 7, 8}), "e2e");
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return status == shell_watch::WatchStatus::connected && live.contains(name);
  }, std::chrono::seconds(30)));
  pid_t shell_pid = 0;
  {
    std::lock_guard l(mu);
    if (auto it = live.find(name); it != live.end()) shell_pid = it->second.pid;
  }
  ASSERT_GT(shell_pid, 0);
  ASSERT_EQ(::kill(shell_pid, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return !live.contains(name);
  }, std::chrono::seconds(30)));
  // The home's client id was made once, private.
  struct stat st {};
  ASSERT_EQ(::stat(d.path("client-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  w.stop();
}

}  // namespace
}  // namespace kel::test
