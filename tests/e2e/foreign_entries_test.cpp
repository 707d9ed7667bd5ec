// A used home of this machine in which another process put something else
// at the name of one of kel's files (the kinds, names and checks of
// support/foreign_entries.h): the real kel in a temporary home with one
// shell running that has been sent text, read and had a sibling killed, so
// the files of those verbs are there too.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/rpc_test_client.h"
#include "rpc/rpc_wire.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/foreign_entries.h"
#include "support/listed_shells.h"
#include "support/temp_home.h"

namespace kel {
namespace foreign_entries_test {

namespace fs = std::filesystem;
using test::readFile;
using test::foreign_entries::Kind;
using test::foreign_entries::kindName;

// The names of one home are spread over this many homes of each kind.
constexpr int kShards = 4;

using test::foreign_entries::Param;

// The walk's shards of one process share one used home, kept while they
// pass (support/foreign_entries.h's LocalSide).
class ForeignEntries : public ::testing::TestWithParam<Param> {
 protected:
  static void TearDownTestSuite() { side_.reset(); }
  void SetUp() override {
    if (GetParam().kind == Kind::foreign && (::geteuid() != 0 || ::getpwnam("kel-test") == nullptr)) {
      GTEST_SKIP() << "needs root and the kel-test account";
    }
    if (!side_) side_ = std::make_unique<test::foreign_entries::LocalSide>();
  }
  void TearDown() override {
    if (HasFailure()) side_.reset();
  }
  // This machine's home as the walk takes it: a refusal names the file.
  static test::foreign_entries::Road road() {
    test::foreign_entries::Road r;
    r.root = side_->home.path();
    r.outside = side_->aside.path();
    r.uid = ::geteuid();
    r.gid = ::getegid();
    r.other_uid = side_->other_uid;
    r.other_gid = side_->other_gid;
    r.kel = test::foreign_entries::kelWithin;
    r.stop_daemon = [](int seconds) { return test::foreign_entries::kelWithin({"daemon", "--stop"}, seconds); };
    r.named = [](const std::string& relative) { return fs::path(relative).filename().string(); };
    return r;
  }

  static inline std::unique_ptr<test::foreign_entries::LocalSide> side_;
};

TEST_P(ForeignEntries, AtAnyNameOfAUsedHomeStallNoVerbAndAreNamed) {
  test::foreign_entries::Walk walk(GetParam().kind, road());
  ASSERT_TRUE(walk.makeTarget());
  walk.walkShard("foreign entries", GetParam(), kShards, 40u, side_->used);
}

INSTANTIATE_TEST_SUITE_P(Home, ForeignEntries, ::testing::ValuesIn(test::foreign_entries::params(kShards)),
                         test::foreign_entries::paramName);

// A pipe at the daemon's pid record, with the daemon running and with it
// stopped: every road that reaches or starts the daemon (new, up, the
// daemon verb's three forms, a listing, an attach) tells the refusal once,
// as a sentence of its own: no log line beside it, no escaped line end, no
// second copy in a trace or in the start's details.
class ForeignPidRecord : public test::foreign_entries::LocalHomeTest<> {
 protected:
  void SetUp() override { setUpHome(false); }
};

TEST_F(ForeignPidRecord, EveryRoadThatStartsTheDaemonTellsTheRefusalOnceAndClean) {
  auto made = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pid = home_.file("kel.pid");
  const std::string sentence =
      pid + " is not a regular file of this account that kel may use (PrivateFileNotRegular): move it aside, then retry";
  struct Road {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Road> running = {{{"new", "--no-attach"}, 27}, {{"up", "--no-attach"}, 27},
                                     {{"daemon", "--ensure"}, 1},  {{"daemon", "--stop"}, 0}};
  const std::vector<Road> stopped = {{{"new", "--no-attach"}, 27},        {{"up", "--no-attach"}, 27},
                                     {{"daemon", "--ensure"}, 1},         {{"daemon", "--start-if-absent"}, 1},
                                     {{"ls"}, 1},                         {{"attach", "s0"}, 1},
                                     {{"daemon", "--stop"}, 0}};
  for (bool daemon_runs : {true, false}) {
    SCOPED_TRACE(daemon_runs ? "daemon running" : "daemon stopped");
    if (!daemon_runs) {
      ::unlink(pid.c_str());
      auto stop = kel({"daemon", "--stop"}, 60);
      ASSERT_EQ(stop.status, 0) << stop.err;
    }
    ::unlink(pid.c_str());
    ASSERT_EQ(::mkfifo(pid.c_str(), 0600), 0);
    for (const Road& road : daemon_runs ? running : stopped) {
      std::string line;
      for (const auto& a : road.args) line += a + " ";
      SCOPED_TRACE(line);
      auto r = kel(road.args, 60);
      const std::string said = r.out + r.err;
      EXPECT_EQ(r.status, road.status) << said;
      std::size_t copies = 0;
      for (auto at = said.find(sentence); at != std::string::npos; at = said.find(sentence, at + 1)) ++copies;
      EXPECT_EQ(copies, 1u) << said;
      for (const char* noise : {"warning (", "\\x0a", "\\x0A", "stderr=", "RpcError"}) {
        EXPECT_EQ(said.find(noise), std::string::npos) << noise << " in\n" << said;
      }
    }
  }
  ::unlink(pid.c_str());
}

// What lies at a name the daemon's start reads, met by the client before
// any daemon runs or by the daemon it launched, reaches each road that
// starts the daemon in the refusal itself: the file is named once, in one
// clean line (no log line repeats it). A second name of a pid record that
// leads out of the home is named so too, and the file it leads to is left
// as it was; only the start that reads the record is refused where the
// daemon itself puts a record of its own in place of such a name.
TEST_F(ForeignPidRecord, EveryColdStartNamesWhatLiesAtAStartNameOnce) {
  auto made = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  struct Road {
    std::vector<std::string> args;
    bool always;  // named whatever the row
    bool refuses;  // exits non-zero where it names the file
  };
  const std::vector<Road> roads = {{{"daemon", "--start-if-absent"}, true, true},
                                   {{"daemon", "--ensure"}, false, true},
                                   {{"new", "--no-attach"}, false, true},
                                   {{"ls"}, false, true}};
  enum class Plant { pipe, second_name, garbage };
  struct Row {
    const char* name;
    Plant plant;
    bool every_road;  // every road names it, else only those `always`
    bool named = true;  // some road names it
  } rows[] = {
      {"keld-state.json", Plant::pipe, true},          {"libkel-sessions.json", Plant::pipe, true},
      {"control-plane.lock", Plant::pipe, true},       {"daemon-build-order.lock", Plant::pipe, true},
      {"dod/watch/events.cursor", Plant::pipe, true},  {"dod/watch/events.jsonl", Plant::pipe, true},
      {"kel.pid", Plant::second_name, true},           {"hub.pid", Plant::second_name, false},
      // The daemon's start retires a record it cannot read and puts its
      // own in place; a start that only looks for an owner names it.
      {"kel.pid", Plant::garbage, false},              {"hub.pid", Plant::garbage, false},
      // A boot record with no pid record beside it names no process.
      {"kel.pid.boot", Plant::garbage, false, false},  {"hub.pid.boot", Plant::garbage, false, false},
  };
  const std::string outside = aside_.file("outside");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = home_.file(row.name);
    const std::string moved = aside_.file("aside");
    struct stat st{};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (present) {
      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0) << path;
    }
    std::string sentence = path + " is not a regular file of this account that kel may use (";
    if (row.plant == Plant::garbage) {
      test::writeFile(path, "not a pid\n");
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      sentence = path + " holds no pid record kel can read (OwnerIdentityUnknown";
    } else if (row.plant == Plant::pipe) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      sentence += "PrivateFileNotRegular";
    } else {
      test::writeFile(outside, "not a pid\n");
      ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
      ASSERT_EQ(::link(outside.c_str(), path.c_str()), 0);
      sentence += "PrivateFileHardLinked";
    }
    sentence += "): move it aside, then retry";
    for (const Road& road : roads) {
      SCOPED_TRACE(road.args[0] + (road.args.size() > 1 ? " " + road.args[1] : std::string()));
      const bool named = row.named && (road.always || row.every_road);
      auto r = kel(road.args, 30);
      const std::string said = r.out + r.err;
      EXPECT_NE(r.status, 137) << said;
      EXPECT_EQ(r.status != 0, named && road.refuses) << said;
      std::size_t copies = 0;
      for (auto at = said.find(sentence); at != std::string::npos; at = said.find(sentence, at + 1)) ++copies;
      EXPECT_EQ(copies, named ? 1u : 0u) << said;
      for (const char* noise : {"\\x0a", "\\x0A"}) {
        EXPECT_EQ(said.find(noise), std::string::npos) << noise << " in\n" << said;
      }
    }
    if (row.plant == Plant::second_name) {
      EXPECT_EQ(readFile(outside), "not a pid\n") << "written through the second name";
      ::unlink(outside.c_str());
    }
    ::unlink(path.c_str());
    if (present) {
      ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    }
    // A start the row let through leaves a daemon running.
    ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  }
  auto listed = kel({"ls"}, 60);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(test::listedByBacking(listed.out, made.out.substr(0, made.out.find('\n')))) << listed.out;
}

// A stop that could not reach the watch hub's directory leaves the hub's
// socket behind once the directory is put back, with no record of the hub
// beside it: nothing listens there, so the next start clears it rather than
// refuse every verb.
// Starts made together, of which one launches the daemon and the others
// wait on it: when that daemon dies at a file of the home, each names the
// file at once; none waits out its budget to say the daemon was not ready.
TEST_F(ForeignPidRecord, StartsMadeTogetherEachNameWhatStoppedTheDaemon) {
  auto made = kel({"daemon", "--ensure"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  const std::string epoch = home_.file("dod/epoch");
  ASSERT_EQ(::rename(epoch.c_str(), aside_.file("epoch").c_str()), 0);
  ASSERT_EQ(::mkfifo(epoch.c_str(), 0600), 0);
  const std::string sentence = epoch + " is not a regular file of this account that kel may use "
                                       "(PrivateFileNotRegular): move it aside, then retry";
  constexpr int kStarts = 6;
  std::vector<test::RunResult> said(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] { said[i] = kel({"daemon", "--start-if-absent"}, 60); });
  }
  for (auto& t : starts) t.join();
  for (const test::RunResult& r : said) {
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(sentence), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("DaemonReadyTimeout"), std::string::npos) << r.err;
  }
  ASSERT_EQ(::unlink(epoch.c_str()), 0);
  ASSERT_EQ(::rename(aside_.file("epoch").c_str(), epoch.c_str()), 0);
}

TEST_F(ForeignPidRecord, AHubSocketLeftWithoutItsRecordIsClearedByTheNextStart) {
  auto made = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string watch = home_.file("dod/watch");
  const std::string moved = aside_.file("watch");
  ASSERT_EQ(::rename(watch.c_str(), moved.c_str()), 0);
  auto stop = kel({"daemon", "--stop"}, 60);
  ASSERT_EQ(stop.status, 0) << stop.out << stop.err;
  ASSERT_EQ(::rename(moved.c_str(), watch.c_str()), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls"}, {"new", "--no-attach"}}) {
    SCOPED_TRACE(args[0]);
    auto r = kel(args, 60);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 0) << said;
    EXPECT_EQ(said.find("OwnerIdentityUnknown"), std::string::npos) << said;
  }
  auto listed = kel({"ls"}, 60);
  EXPECT_TRUE(test::listedByBacking(listed.out, made.out.substr(0, made.out.find('\n')))) << listed.out;
}

// A process of this account that listens at the watch hub's socket before
// the daemon starts is no hub kel may end: each road that starts the daemon
// names the socket and that process (its pid and executable) once, with how
// to end it; kel leaves it running, and once the command it gave is typed
// the next start goes through.
TEST_F(ForeignPidRecord, AProcessListeningAtTheHubSocketIsNamedWithItsPid) {
  auto made = kel({"daemon", "--ensure"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  const std::string sock = home_.file("dod/watch/hub.sock");
  ::unlink(sock.c_str());
  // The holder binds, listens and then becomes `sleep`, still listening.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, sock.data(), std::min(sock.size(), sizeof a.sun_path - 1));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) ::_exit(126);
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  test::Reaped reap{holder};
  std::string exe;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/" + std::to_string(holder) + "/exe", ec).string();
    if (exe.ends_with("/sleep") && fs::is_socket(sock, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(exe.ends_with("/sleep") && fs::is_socket(sock)) << exe;
  const std::string pid = std::to_string(holder);
  const std::string remedy = "kill " + pid;
  const std::string sentence = sock + " is held by another process (pid " + pid + ", " + exe +
                               "), not by a watch hub of this home's daemon (ForeignWatchHubPresent): end that "
                               "process (`" + remedy + "`), then retry";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon", "--ensure"}, {"daemon", "--start-if-absent"}, {"ls"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
    auto r = kel(args, 60);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 1) << said;
    std::size_t copies = 0;
    for (auto at = said.find(sentence); at != std::string::npos; at = said.find(sentence, at + 1)) ++copies;
    EXPECT_EQ(copies, 1u) << said;
    EXPECT_EQ(said.find("died at startup"), std::string::npos) << said;
    EXPECT_TRUE(test::runs(holder)) << "kel ended the process holding the socket";
  }
  ASSERT_EQ(std::system(remedy.c_str()), 0);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  reap.pid = 0;
  auto started = kel({"daemon", "--ensure"}, 60);
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  auto listed = kel({"ls"}, 60);
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
}

// A listening socket the test holds at `path` for as long as it lives.
class HeldSocket {
 public:
  // `full`: it never accepts, and its backlog is filled, so a connection
  // to it waits until the caller gives up.
  explicit HeldSocket(const std::string& path, bool full = false)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    ::unlink(path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, full ? 0 : 64) == 0;
    while (ok_ && full) {
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ok_ = c >= 0 && errno == EAGAIN && !filling_.empty();
        if (c >= 0) ::close(c);
        break;
      }
      filling_.push_back(c);
    }
  }
  ~HeldSocket() {
    for (int c : filling_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
  std::vector<int> filling_;
};

// A socket of the home whose holder kel cannot tell, or whose death it
// cannot prove, or something else at a socket's name, stops each verb that
// meets it with the name, what lies there and what to do, once; kel leaves
// it where it is. The holder
// outside kel's view is a socket this test listens on while kel runs in a
// pid namespace of its own, whose peer credentials then name no process;
// the listener table is kept from kel by a mount namespace that hides its
// process's network and namespace entries under /proc; a listener that
// accepts no one has its backlog filled by the test.
TEST_F(ForeignPidRecord, ASocketKelCannotAccountForIsNamedAndLeft) {
  const passwd* other = ::getpwnam("kel-test");
  if (::geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  auto made = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  const std::string hub = home_.file("dod/watch/hub.sock"), sock = home_.file("kel.sock");
  const std::vector<std::string> elsewhere = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
  const std::vector<std::string> blind = {
      "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      "mount --make-rprivate / && mount -t tmpfs none /proc/$$/net && mount -t tmpfs none /proc/$$/ns && "
      "exec \"$@\"",
      "sh"};
  auto deadSocket = [](const std::string& path) {
    HeldSocket s(path);
    return s.ok();
  };
  const std::string kept = " (OwnerIdentityUnknown): move it aside, then retry";
  const std::string blinded =
      " refuses connections, and kel cannot read which sockets listen to prove it dead before removing it";
  // Anything but this account's socket is named as at every socket's name.
  auto notOurs = [&](const char* cause) {
    return hub + " is not a socket of this account that kel may replace (" + cause + "): move it aside (`mv " + hub +
           " " + hub + ".aside-";
  };
  const std::string unseen =
      " is held by a process in another pid namespace, which kel can neither identify nor stop from here (";
  const std::string there = "): run 'kel daemon --stop' where that process runs, then retry";
  const std::string unanswered = " accepts no connection in time, so kel cannot tell which process holds it (";
  const std::string answer = "): stop the process that holds it, or move it aside, then retry";
  struct Road {
    std::vector<std::string> args;
    std::string said;  // the sentence
    int status;
  };
  struct Row {
    const char* what;
    std::string path;
    std::function<bool()> plant;
    std::vector<std::string> wrapper;
    std::vector<Road> roads;
  };
  std::unique_ptr<HeldSocket> held;
  const Row rows[] = {
      {"another account's dead hub socket", hub,
       [&] { return deadSocket(hub) && ::chown(hub.c_str(), other->pw_uid, other->pw_gid) == 0; },
       {},
       {{{"daemon", "--start-if-absent"}, notOurs("PrivateFileNotPrivate"), 1}, {{"ls"}, notOurs("PrivateFileNotPrivate"), 1}}},
      {"a regular file at the hub socket", hub,
       [&] {
         test::writeFile(hub, "not a socket\n");
         return true;
       },
       {},
       {{{"daemon", "--start-if-absent"}, notOurs("PrivateFileNotRegular"), 1},
        {{"ls"}, notOurs("PrivateFileNotRegular"), 1}}},
      {"a directory at the hub socket", hub, [&] { return ::mkdir(hub.c_str(), 0700) == 0; }, {},
       {{{"daemon", "--start-if-absent"}, notOurs("IsDir"), 1},
        {{"daemon", "--ensure"}, notOurs("IsDir"), 1},
        {{"new", "--no-attach"}, notOurs("IsDir"), 27}}},
      {"a dead hub socket with the listener table unreadable", hub, [&] { return deadSocket(hub); }, blind,
       {{{"daemon", "--start-if-absent"}, hub + blinded + kept, 1}}},
      {"a hub socket held outside kel's pid namespace", hub,
       [&] {
         held = std::make_unique<HeldSocket>(hub);
         return held->ok();
       },
       elsewhere, {{{"daemon", "--start-if-absent"}, hub + unseen + "OwnerIdentityUnknown" + there, 1}}},
      {"a daemon socket held outside kel's pid namespace", sock,
       [&] {
         held = std::make_unique<HeldSocket>(sock);
         return held->ok();
       },
       elsewhere,
       {{{"daemon", "--start-if-absent"}, sock + unseen + "OwnerIdentityUnknown" + there, 1},
        {{"daemon", "--ensure"}, sock + unseen + "PeerForeignNamespace" + there, 1},
        {{"daemon", "--stop"}, sock + unseen + "OwnerIdentityUnknown" + there, 1}}},
      {"a daemon socket nobody accepts on", sock,
       [&] {
         held = std::make_unique<HeldSocket>(sock, true);
         return held->ok();
       },
       {},
       {{{"daemon", "--start-if-absent"}, sock + unanswered + "ConnectionTimedOut" + answer, 1},
        {{"daemon", "--stop"}, sock + unanswered + "OwnerIdentityUnknown" + answer, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.plant());
    struct stat before{};
    ASSERT_EQ(::lstat(row.path.c_str(), &before), 0);
    for (const Road& road : row.roads) {
      SCOPED_TRACE(road.args[0] + (road.args.size() > 1 ? " " + road.args[1] : std::string()));
      std::vector<std::string> args = {"/usr/bin/timeout", "-s", "KILL", "30"};
      args.insert(args.end(), row.wrapper.begin(), row.wrapper.end());
      args.push_back(KEL_BINARY);
      args.insert(args.end(), road.args.begin(), road.args.end());
      auto r = test::run(args);
      const std::string said = r.out + r.err;
      EXPECT_EQ(r.status, road.status) << said;
      std::size_t copies = 0;
      for (auto at = said.find(road.said); at != std::string::npos; at = said.find(road.said, at + 1)) ++copies;
      EXPECT_EQ(copies, 1u) << road.said << "\nin\n" << said;
      struct stat after{};
      ASSERT_EQ(::lstat(row.path.c_str(), &after), 0) << "removed";
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    held.reset();
    if (S_ISDIR(before.st_mode)) {
      ASSERT_EQ(::rmdir(row.path.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(row.path.c_str()), 0);
    }
  }
  auto listed = kel({"ls"}, 60);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(test::listedByBacking(listed.out, made.out.substr(0, made.out.find('\n')))) << listed.out;
}

// Whatever keeps a stop from claiming the home is named with what holds it
// and what to do: a daemon kel cannot see from its pid namespace, a process
// holding control-plane.lock that serves no socket, and a watch hub record
// naming a running process that is no hub, which the stop cannot end.
TEST_F(ForeignPidRecord, AStopThatCannotClaimTheHomeNamesWhatHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const test::Stranger running;
  const pid_t stranger = running.pid;
  const std::string lock = home_.file("control-plane.lock"), hub_pid = home_.file("hub.pid");
  const std::string hub = home_.file("dod/watch/hub.sock"), sock = home_.file("kel.sock");
  const std::string p = std::to_string(stranger);
  int lock_fd = -1;
  struct Row {
    const char* what;
    std::function<bool()> plant;
    std::vector<std::string> wrapper;
    std::string said;
    std::function<void()> clear;
  } rows[] = {
      {"a daemon outside kel's pid namespace",
       [&] { return kel({"daemon", "--ensure"}, 60).status == 0; },
       {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"},
       sock + " is held by a process in another pid namespace, which kel can neither identify nor stop from here "
              "(ControlPlaneStillOwned): run 'kel daemon --stop' where that process runs, then retry",
       [&] { EXPECT_EQ(kel({"daemon", "--stop"}, 60).status, 0); }},
      {"control-plane.lock held by a process that serves nothing",
       [&] {
         lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         return lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
       },
       {},
       lock + " is held by pid " + std::to_string(::getpid()) +
           ", which serves no daemon at " + sock + ", so the home could not be claimed (ControlPlaneStillOwned): "
           "stop pid " + std::to_string(::getpid()) + " if it is not a kel start of this home, then retry",
       [&] {
         ::close(lock_fd);
         lock_fd = -1;
       }},
      {"hub.pid naming a running stranger beside a dead hub socket",
       [&] {
         HeldSocket dead(hub);
         test::writeFile(hub_pid, p + "\n");
         return dead.ok() && ::chmod(hub_pid.c_str(), 0600) == 0;
       },
       {},
       hub_pid + " names pid " + p + ", a running process that does not serve this home, so nothing was stopped. If pid " +
           p + " is not this home's kel watch hub, remove " + hub_pid + " and " + hub_pid +
           ".boot, then run 'kel daemon --stop' again (ControlPlaneStillOwned)",
       [&] {
         ::unlink(hub_pid.c_str());
         ::unlink(hub.c_str());
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(row.plant());
    std::vector<std::string> args = {"/usr/bin/timeout", "-s", "KILL", "30"};
    args.insert(args.end(), row.wrapper.begin(), row.wrapper.end());
    args.insert(args.end(), {KEL_BINARY, "daemon", "--stop"});
    auto r = test::run(args);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 1) << said;
    std::size_t copies = 0;
    for (auto at = said.find(row.said); at != std::string::npos; at = said.find(row.said, at + 1)) ++copies;
    EXPECT_EQ(copies, 1u) << row.said << "\nin\n" << said;
    EXPECT_NE(said.find("daemon stop failed: ControlPlaneStillOwned"), std::string::npos) << said;
    row.clear();
  }
  EXPECT_TRUE(::kill(stranger, 0) == 0) << "the stranger was signalled";
}

// The home's launcher link is put in place only over a link or file of this
// account: a pipe, a directory or another account's file at cli/kel stops
// the daemon's start naming it, and is left as it was; once it is moved
// aside the start makes the link again.
TEST_F(ForeignPidRecord, WhatLiesAtTheLauncherLinkIsNamedAndLeft) {
  ASSERT_EQ(kel({"daemon", "--ensure"}, 60).status, 0);
  ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  const std::string link = home_.file("cli/kel");
  const passwd* other = ::getpwnam("kel-test");
  struct Row {
    const char* what;
    const char* cause;
    std::function<bool()> plant;
  } rows[] = {
      {"a pipe", "PrivateFileNotRegular", [&] { return ::mkfifo(link.c_str(), 0600) == 0; }},
      {"a directory", "IsDir", [&] { return ::mkdir(link.c_str(), 0700) == 0; }},
      {"another account's file", "PrivateFileNotPrivate",
       [&] {
         test::writeFile(link, "theirs\n");
         return other != nullptr && ::chown(link.c_str(), other->pw_uid, other->pw_gid) == 0;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (std::string(row.what) == "another account's file" && (::geteuid() != 0 || other == nullptr)) continue;
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_TRUE(row.plant());
    struct stat before{};
    ASSERT_EQ(::lstat(link.c_str(), &before), 0);
    auto r = kel({"daemon", "--ensure"}, 30);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 1) << said;
    const std::string sentence =
        link + " is not a regular file of this account that kel may use (" + row.cause + "): move it aside, then retry";
    EXPECT_NE(said.find(sentence), std::string::npos) << said;
    struct stat after{};
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
    if (S_ISDIR(before.st_mode)) {
      ASSERT_EQ(::rmdir(link.c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(link.c_str()), 0);
    }
    ASSERT_EQ(::symlink("../bin/keld", link.c_str()), 0);
  }
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("/elsewhere/keld", link.c_str()), 0);
  auto mended = kel({"daemon", "--ensure"}, 60);
  EXPECT_EQ(mended.status, 0) << mended.err;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(link, ec), "../bin/keld");
}

// What stops a verb at a name of a used home is named with a remedy that
// works when typed: the `mv …` the refusal gives is run as it is written,
// and the verb it stopped then succeeds (for the screen evidence, which kel
// makes only at a shell's start, on a shell started after it).
class HomeRemedies : public test::foreign_entries::LocalHomeTest<> {
 protected:
  void SetUp() override { setUpHome(false); }
  std::string fresh() {
    auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out.substr(0, made.out.find('\n'));
  }
};

TEST_F(HomeRemedies, TheMoveARefusalGivesLetsTheVerbSucceed) {
  struct Row {
    const char* what;
    const char* spoil;  // a shell command run in the home
    const char* named;
    bool screen;  // history --screen, else send
  } rows[] = {
      {"relay store open to others", "chmod 755 relay-v1", "relay-v1 is a directory other accounts may enter", false},
      {"a pipe at the relay lock", "rm relay-v1/lock && mkfifo relay-v1/lock", "relay-v1/lock", false},
      {"a directory at the relay boot", "rm relay-v1/boot && mkdir relay-v1/boot", "relay-v1/boot", false},
      {"a pipe at the screen evidence owner", "rm peek/owner && mkfifo peek/owner", "peek/owner", true},
      {"a directory at the screen gate", "rm peek/claims/.gate && mkdir peek/claims/.gate", "peek/claims/.gate", true},
      {"a second name of a screen lease", "cp peek/budget/0 \"$HOME/lease\" && rm peek/budget/0 && ln \"$HOME/lease\" peek/budget/0",
       "peek/budget/0", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string shell = fresh();
    ASSERT_FALSE(shell.empty());
    // The store and the evidence exist once a shell was sent text and read.
    ASSERT_EQ(kel({"send", shell, "used"}, 60).status, 0);
    ASSERT_EQ(kel({"history", shell, "--screen"}, 60).status, 0);
    ASSERT_EQ(test::run({"/bin/sh", "-c", "cd \"$KEL_HOME\" && " + std::string(row.spoil)}).status, 0);
    auto stopped = row.screen ? kel({"history", shell, "--screen"}, 30) : kel({"send", shell, "x"}, 30);
    ASSERT_NE(stopped.status, 0) << stopped.out;
    EXPECT_NE(stopped.err.find(home_.file(row.named)), std::string::npos) << stopped.err;
    const auto open = stopped.err.find("(`");
    ASSERT_NE(open, std::string::npos) << "no command to type: " << stopped.err;
    const auto close = stopped.err.find('`', open + 2);
    ASSERT_NE(close, std::string::npos) << stopped.err;
    const std::string typed = stopped.err.substr(open + 2, close - open - 2);
    // A directory of this account open to others is closed, never moved.
    if (std::string_view(row.named).ends_with("may enter")) {
      EXPECT_TRUE(typed.starts_with("chmod 700 ")) << typed;
    }
    auto moved = test::run({"/bin/sh", "-c", typed});
    ASSERT_EQ(moved.status, 0) << typed << ": " << moved.err;
    if (row.screen) {
      // The shell started before the move has no screen evidence; nothing
      // needs updating.
      auto old = kel({"history", shell, "--screen"}, 30);
      if (old.status != 0) {
        EXPECT_EQ(old.err.find("update"), std::string::npos) << old.err;
        EXPECT_NE(old.err.find("a shell started now has screen evidence"), std::string::npos) << old.err;
      }
    }
    const std::string next = row.screen ? fresh() : shell;
    auto again = row.screen ? kel({"history", next, "--screen"}, 30) : kel({"send", next, "y"}, 30);
    EXPECT_EQ(again.status, 0) << "after `" << typed << "`: " << again.err;
    kel({"kill", "--all", "localhost", "--yes"}, 30);
  }
}

// A kill whose shell's host cannot journal its death (something else lies
// at the deaths journal's names) ends the shell and leaves no row behind,
// with the file put back too.
TEST_F(HomeRemedies, AKillTheDeathsJournalCannotTakeLeavesNoRow) {
  for (const char* name : {"dod/watch/deaths.jsonl", "dod/watch/deaths.lock"}) {
    SCOPED_TRACE(name);
    const std::string keep = fresh();
    const std::string victim = fresh();
    ASSERT_FALSE(keep.empty());
    ASSERT_FALSE(victim.empty());
    const std::string path = home_.file(name);
    const std::string aside = path + ".kept";
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto killed = kel({"kill", victim}, 30);
    EXPECT_EQ(killed.status, 0) << killed.err;
    // The daemon's log says which file held back its cleanup.
    kel({"ls"}, 30);
    const std::string log = test::readFile(home_.file("daemon-stderr.log"));
    EXPECT_NE(log.find("attention death GC deferred path=" + path + " err="), std::string::npos) << log;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
    auto listed = kel({"ls"}, 30);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(test::listedByBacking(listed.out, keep)) << listed.out;
    EXPECT_FALSE(test::listedByBacking(listed.out, victim)) << "the killed shell is still listed: " << listed.out;
    kel({"kill", "--all", "localhost", "--yes"}, 30);
  }
}


// What lies at a name the daemon's start, a shell's create, a send's relay
// record or a screen read meets (a pipe, a second name of a file outside
// the home, a directory, another account's file) reaches the verb in the
// refusal of the step that met it: whenever the verb is refused its words
// name that file, for each name and kind.
enum class Road { cold_start, create, send, screen };

struct NamedRow {
  Road road;
  const char* name;
};

constexpr NamedRow kNamedRows[] = {
    {Road::cold_start, "daemon-build-order.lock"},   {Road::cold_start, "daemon-build-order"},
    {Road::cold_start, "libkel-sessions.json.lock"}, {Road::cold_start, "dod/epoch"},
    {Road::cold_start, "dod/watch/events.lock"},     {Road::cold_start, "dod/watch/events.jsonl"},
    {Road::cold_start, "dod/watch/events.cursor"},   {Road::cold_start, "dod/watch/events.cleanup.cursor"},
    {Road::cold_start, "dod/watch/events.deaths.cursor"}, {Road::cold_start, "dod/watch/deaths.lock"},
    {Road::cold_start, "dod/watch/deaths.jsonl"},    {Road::cold_start, "dod/watch/deaths.cursor"},
    {Road::cold_start, "dod/watch/deaths.start"},    {Road::cold_start, "kel.pid"},
    {Road::cold_start, "kel.pid.boot"},              {Road::cold_start, "kel.pid.boot.pid"},
    {Road::cold_start, "hub.pid"},                   {Road::cold_start, "hub.pid.boot"},
    {Road::cold_start, "hub.pid.boot.pid"},          {Road::cold_start, "source-uuid"},
    {Road::cold_start, "home-owner"},
    {Road::create, "keld-state.json.lock"},          {Road::create, "libkel-sessions.json.lock"},
    {Road::create, "dod/epoch"},                     {Road::create, "dod/watch/events.lock"},
    {Road::create, "dod/watch/deaths.lock"},         {Road::create, "dod/watch/deaths.jsonl"},
    {Road::create, "daemon-build-order.lock"},       {Road::create, "keld-state.json"},
    {Road::create, "libkel-sessions.json"},
    {Road::send, "relay-v1/lock"},                   {Road::send, "relay-v1/boot"},
    {Road::screen, "peek/owner"},                    {Road::screen, "peek/claims/.gate"},
    {Road::screen, "peek/budget/0"},
};

struct NamedParam {
  Kind kind;
  Road road;
};

class NamedRefusals : public test::foreign_entries::LocalHomeTest<::testing::TestWithParam<NamedParam>> {
 protected:
  void SetUp() override { setUpHome(GetParam().kind == Kind::foreign); }
  // The foreign entry at `path`, where `original` (maybe empty) held kel's file.
  // Made beside the name and renamed over it: the home's daemon runs, and
  // a file of its that it makes again at the name between the move aside
  // and the plant is replaced, not in the way.
  bool plant(const std::string& path, const std::string& original) {
    const std::string beside = path + ".planted";
    ::unlink(beside.c_str());
    bool made = false;
    switch (GetParam().kind) {
      case Kind::fifo:
        made = ::mkfifo(beside.c_str(), 0600) == 0;
        break;
      case Kind::directory:
        return ::mkdir(path.c_str(), 0700) == 0;
      case Kind::hardlink: {
        // A second name of a copy outside the home.
        const std::string linked = aside_.file("linked");
        ::unlink(linked.c_str());
        test::writeFile(linked, original.empty() ? std::string() : readFile(original));
        made = ::chmod(linked.c_str(), 0600) == 0 && ::link(linked.c_str(), beside.c_str()) == 0;
        break;
      }
      case Kind::foreign:
        test::writeFile(beside, original.empty() ? std::string("another account's\n") : readFile(original));
        made = ::chown(beside.c_str(), other_uid_, other_gid_) == 0 && ::chmod(beside.c_str(), 0600) == 0;
        break;
      default:
        return false;
    }
    return made && ::rename(beside.c_str(), path.c_str()) == 0;
  }
};

TEST_P(NamedRefusals, AVerbRefusedAtANameNamesTheFile) {
  const Road road = GetParam().road;
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  ASSERT_EQ(kel({"send", shell, "used"}, 60).status, 0);
  ASSERT_EQ(kel({"history", shell, "--screen"}, 60).status, 0);
  auto sibling = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(sibling.status, 0) << sibling.err;
  ASSERT_EQ(kel({"kill", sibling.out.substr(0, sibling.out.find('\n'))}, 60).status, 0);
  if (road == Road::cold_start) {
    ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  }
  int refused = 0;
  for (const NamedRow& row : kNamedRows) {
    if (row.road != road) continue;
    // A pid record has a second name of its own: one to a file outside the
    // home is a record that names no process, not a file kel may not use.
    if (GetParam().kind == Kind::hardlink && std::string_view(row.name).ends_with(".pid")) continue;
    SCOPED_TRACE(row.name);
    const std::string path = home_.file(row.name);
    const std::string moved = aside_.file("aside");
    struct stat st{};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (present) {
      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    }
    ASSERT_TRUE(plant(path, present ? moved : std::string()));
    test::RunResult r;
    switch (road) {
      case Road::cold_start: r = kel({"daemon", "--start-if-absent"}, 30); break;
      case Road::create: r = kel({"new", "--no-attach"}, 30); break;
      case Road::send: r = kel({"send", shell, "x"}, 30); break;
      case Road::screen: r = kel({"history", shell, "--screen"}, 30); break;
    }
    EXPECT_NE(r.status, 137) << "no answer within its deadline";
    if (r.status != 0) {
      ++refused;
      EXPECT_NE(r.err.find(path + " is not a regular file of this account that kel may use ("), std::string::npos)
          << "refused without naming the file: " << r.err;
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    if (present) {
      ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    }
    if (road == Road::cold_start && r.status == 0) {
      ASSERT_EQ(kel({"daemon", "--stop"}, 30).status, 0);
    }
    if (road == Road::create && r.status == 0) kel({"kill", r.out.substr(0, r.out.find('\n'))}, 30);
    if (road != Road::cold_start) {
      ASSERT_EQ(kel({"daemon", "--ensure"}, 30).status, 0);
    }
    std::cerr << "[named refusals] " << row.name << ": " << r.status << " " << r.err << "\n";
  }
  EXPECT_GT(refused, 0) << "no name refused its verb";
}

std::string namedParamName(const NamedParam& p) {
  static const char* const kRoads[] = {"ColdStart", "Create", "Send", "Screen"};
  return std::string(kindName(p.kind)) + kRoads[static_cast<int>(p.road)];
}

std::vector<NamedParam> namedParams() {
  std::vector<NamedParam> params;
  for (Kind k : {Kind::fifo, Kind::hardlink, Kind::directory, Kind::foreign}) {
    for (Road r : {Road::cold_start, Road::create, Road::send, Road::screen}) params.push_back({k, r});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Home, NamedRefusals, ::testing::ValuesIn(namedParams()),
                         [](const ::testing::TestParamInfo<NamedParam>& info) { return namedParamName(info.param); });

// Every road a refusal of a file takes from the process that met it to the
// one that prints it (the daemon's reply to a verb, its FATAL start-up line
// read by the start that launched it, the ensure a verb makes before it
// asks) ends in a sentence naming that file: a pipe at one name of the home
// at a time, each verb run once.
class RefusalRoads : public test::foreign_entries::LocalHomeTest<> {
 protected:
  void SetUp() override { setUpHome(false); }
  // A pipe at `name` below the home, what lay there moved aside until
  // unplant() puts it back.
  void plantPipe(const std::string& name) {
    path_ = home_.file(name);
    moved_ = aside_.file("aside");
    struct stat st{};
    present_ = ::lstat(path_.c_str(), &st) == 0;
    if (present_) {
      ASSERT_EQ(::rename(path_.c_str(), moved_.c_str()), 0);
    }
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  void unplant() {
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    if (present_) {
      ASSERT_EQ(::rename(moved_.c_str(), path_.c_str()), 0);
    }
  }
  std::string path_, moved_;
  bool present_ = false;
};

TEST_F(RefusalRoads, EachRoadOfARefusalEndsNamingTheFile) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  const std::string kFile = " is not a regular file of this account that kel may use (PrivateFileNotRegular): move "
                            "it aside, then retry";
  struct Row {
    const char* road;
    std::string name;  // below the home
    bool daemon_stopped;
    std::vector<std::string> verb;
    std::string said;  // what the verb says before the path
  };
  const std::vector<Row> rows = {
      {"the daemon's reply to a label", "dod/state/" + shell + "/kel-labels", false, {"label", shell, "a=b"},
       "kel: label failed: "},
      {"the ensure before a send", "kel.pid", true, {"send", shell, "x"}, "kel: shell_resolve failed: "},
      {"the ensure before a history", "kel.pid", true, {"history", shell, "--screen"}, "kel: shell_resolve failed: "},
      {"the ensure before a kill", "kel.pid", true, {"kill", shell}, "kel: kill failed: "},
      {"the FATAL line to a send", "dod/epoch", true, {"send", shell, "x"}, "kel: shell_resolve failed: "},
      {"the FATAL line to an ensure", "dod/epoch", true, {"daemon", "--ensure"}, "kel: daemon ensure: "},
      {"the listing of a stopped home", "kel.pid", true, {"ls"}, "localhost  "},
      {"the schema an attach's resolution reads", "libkel-sessions.json", false,
       {"attach", shell.substr(0, shell.find('.'))}, "kel: "},
      {"the state document an attach's probe reads", "keld-state.json", false,
       {"attach", shell.substr(0, shell.find('.'))}, "kel: "},
      {"the epoch stamp an attach's probe reads", "dod/epoch", false, {"attach", shell.substr(0, shell.find('.'))},
       "kel: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.road);
    auto settled = kel({"daemon", row.daemon_stopped ? "--stop" : "--ensure"}, 60);
    ASSERT_EQ(settled.status, 0) << settled.err;
    ASSERT_NO_FATAL_FAILURE(plantPipe(row.name));
    const std::string& path = path_;
    auto r = kel(row.verb, 60);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    EXPECT_NE(said.find(row.said + path + kFile), std::string::npos) << said;
    for (const char* vague : {"DaemonUnreachable", "run 'kel daemon --ensure'", "refusal={"}) {
      EXPECT_EQ(said.find(vague), std::string::npos) << vague << " in\n" << said;
    }
    ASSERT_NO_FATAL_FAILURE(unplant());
  }
}

// A cold shell's restart asked of the daemon (as an attach of it asks)
// while something else lies at a name its proof of death reads: the reply
// carries the sentence naming that file and the refusal's fields, which
// the attach words, whichever step of the proof met it.
TEST_F(RefusalRoads, ARestartTheDaemonRefusesAtANameCarriesItInTheReply) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  const std::string kFile =
      " is not a regular file of this account that kel may use (PrivateFileNotRegular): move it aside, then retry";
  // The state document its lineage is read from, and the epoch stamp the
  // backing's probe reads.
  for (const char* name : {"keld-state.json", "dod/epoch"}) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(plantPipe(name));
    test::RpcClient c(home_.file("kel.sock"));
    ASSERT_TRUE(c.ok());
    c.send(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_resurrect),
           R"({"dead_backing_id":")" + shell + R"(","cmd":["bash","-c","exec /bin/sh -l"]})");
    const auto reply = c.read();
    ASSERT_NO_FATAL_FAILURE(unplant());
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_NE(reply->payload.find(R"({"error":")" + path_ + kFile + R"(","refusal":{"error":"PrivateFileNotRegular","path":")" +
                                  path_ + "\""),
              std::string::npos)
        << reply->payload;
  }
}

// A step that reads a directory or file of the home on a verb's behalf
// (the daemon's shells join for the doctor, the pairing's mint, a host's
// doctor's look for a connection to reuse, the claim of a release token)
// tells what lay at its name in the verb's words: a file's sentence, or a
// directory's with the commands that mend it.
TEST_F(RefusalRoads, AStepReadingTheHomeNamesWhatLayThere) {
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c", "exec cat"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string kFile =
      " is not a regular file of this account that kel may use (PrivateFileNotRegular): move it aside, then retry";
  const std::string kDir = " is not a directory (NotDir): move it aside and make it again (`mv ";
  struct Row {
    const char* name;  // below the home
    std::vector<std::string> verb;
    const char* lead;  // what the verb says before the path
    const std::string& after;  // and after it
  } rows[] = {
      {"attention.json", {"doctor"}, "shells join unavailable (", kFile},
      {"dod/state", {"doctor"}, "shells join unavailable (", kDir},
      {"pair", {"pair", "--kel-home", home_.path()}, "kel: pair: mint failed: ", kDir},
      // A host's doctor looks for a session of that host in the client
      // registry before any ssh runs.
      {"libkel-sessions.json", {"doctor", "nohost:/tmp"}, "kel: doctor failed: ", kFile},
      // The attach a client on another host runs here claims the release
      // token it staged in the transfer store.
      {"attach-transfers", {"attach", "s0", "--release-token-file", "0123456789abcdef0123456789abcdef"},
       "kel: attach release token refused: ", kDir},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(plantPipe(row.name));
    auto r = kel(row.verb, 60);
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(row.lead + path_ + row.after), std::string::npos) << said;
    ASSERT_NO_FATAL_FAILURE(unplant());
  }
}

}  // namespace foreign_entries_test
}  // namespace kel
