// The daemon's lifecycle through the built kel in a temporary KEL_HOME:
// ensure starts and keeps a daemon, stop and SIGTERM end it cleanly,
// start-if-absent, the continuation's refusals, a taken-over socket, a
// downgrade refusal, the epoch and log sweep at start, and check-home.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/build_hash.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace daemon_lifecycle_test {

namespace fs = std::filesystem;
using kel::test::readFile;
using kel::test::run;
using kel::test::RunResult;
using kel::test::waitUntil;

RunResult kel(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{KEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, env);
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string bootId() { return trimmed(readFile("/proc/sys/kernel/random/boot_id")); }

bool isLowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isUuidV4(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  std::string hex;
  for (char c : s) {
    if (c != '-') hex += c;
  }
  return isLowerHex(hex, 32) && s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The live processes started as a daemon continuation for `home` (a launch
// that lost a race may still be starting when its ensure has returned).
std::vector<pid_t> continuationsFor(const std::string& home) {
  std::vector<pid_t> out;
  std::string needle = std::string("_daemon-continue-v1") + '\0' + "daemon" + '\0' + "--home" + '\0' + home + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(e.path().string() + "/cmdline");
    std::string stat = readFile(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    if (!zombie && cmdline.find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A home whose daemon is stopped at the end, after every launch for it has
// settled (anything left is killed), so no daemon outlives its home.
class DaemonHome : public ::testing::Test {
 protected:
  ~DaemonHome() override {
    waitUntil([&] { return continuationsFor(home_.path()).size() <= (alive(pidFile()) ? 1u : 0u); });
    kel({"daemon", "--stop"});
    waitUntil([&] { return continuationsFor(home_.path()).empty(); }, std::chrono::seconds(5));
    for (pid_t pid : continuationsFor(home_.path())) ::kill(pid, SIGKILL);
  }
  std::string path(const std::string& name) const { return home_.file(name); }
  pid_t pidFile() const {
    std::string text = trimmed(readFile(path("kel.pid")));
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  std::string log() const { return readFile(path("daemon-stderr.log")); }
  mode_t mode(const std::string& name) const {
    struct stat st{};
    return ::lstat(path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  void ensureOk() {
    auto r = kel({"daemon", "--ensure"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  kel::test::TempHome home_;
};

TEST_F(DaemonHome, EnsureStartsOneDaemonAndKeepsIt) {
  ensureOk();
  pid_t pid = pidFile();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(mode("kel.sock"), 0600u) << std::oct << mode("kel.sock");
  EXPECT_EQ(trimmed(readFile("/proc/" + std::to_string(pid) + "/comm")), "kel daemon");
  EXPECT_EQ(mode("daemon-stderr.log"), 0600u);

  std::string text = log();
  std::string started = "[kel-daemon] started pid=" + std::to_string(pid) + " kel_home=" + home_.path();
  EXPECT_EQ(countOf(text, started), 1) << text;
  std::string starting = "[kel-daemon] starting pid=" + std::to_string(pid) + " kel_home=" + home_.path() + " exe=";
  auto at = text.find(starting);
  ASSERT_NE(at, std::string::npos) << text;
  auto hash_at = text.find(" build_hash=", at);
  ASSERT_NE(hash_at, std::string::npos);
  EXPECT_TRUE(isLowerHex(std::string_view(text).substr(hash_at + 12, 64), 64));
  EXPECT_EQ(text[hash_at + 12 + 64], '\n');
  EXPECT_LT(at, text.find(started));

  EXPECT_TRUE(readFile(path("daemon-build-order")).starts_with("kel-build-order/1 "));
  std::string stamp = trimmed(readFile(path("dod/epoch")));
  EXPECT_TRUE(stamp.starts_with(bootId() + "~") && isLowerHex(stamp.substr(bootId().size() + 1), 32)) << stamp;
  EXPECT_TRUE(isUuidV4(trimmed(readFile(path("source-uuid"))))) << readFile(path("source-uuid"));
  EXPECT_EQ(mode("source-uuid"), 0600u);

  // A second ensure keeps the daemon it finds.
  ensureOk();
  EXPECT_EQ(pidFile(), pid);
  EXPECT_EQ(countOf(log(), "[kel-daemon] started pid="), 1);
}

char stateOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// A crashed daemon nobody has reaped yet (an init that reaps slowly, or a
// container without one) owns nothing: the next ensure starts a daemon while
// the old one is still a zombie. The test process is the daemon's reaper.
TEST_F(DaemonHome, EnsureStartsWhileTheCrashedDaemonIsAZombie) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reaper {
    ~Reaper() {
      ::prctl(PR_SET_CHILD_SUBREAPER, 0);
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } reaper;
  ensureOk();
  const pid_t crashed = pidFile();
  ASSERT_GT(crashed, 0);
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return stateOf(crashed) == 'Z'; })) << stateOf(crashed);
  ensureOk();
  const pid_t fresh = pidFile();
  EXPECT_NE(fresh, crashed);
  EXPECT_NE(stateOf(fresh), 'Z');
  EXPECT_NE(stateOf(fresh), '?');
  EXPECT_EQ(stateOf(crashed), 'Z');
  EXPECT_EQ(::waitpid(crashed, nullptr, 0), crashed);
  auto stop = kel({"daemon", "--stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(waitUntil([&] { return continuationsFor(home_.path()).empty(); }));
}

// A kel.pid naming a running process that is not this home's daemon:
// nothing is signalled, and the refusal names the file, the pid and how
// to clear it.
TEST_F(DaemonHome, PidFileNamingAStrangerNamesThePidAndTheFix) {
  for (const std::string name : {"kel.pid"}) {
    const pid_t stranger = ::fork();
    if (stranger == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(stranger, 0);
    kel::test::writeFile(path(name), std::to_string(stranger) + "\n");
    auto r = kel({"daemon", "--ensure", "--budget-ms=20000"});
    EXPECT_EQ(r.status, 1) << name;
    const std::string pid = std::to_string(stranger);
    EXPECT_NE(r.err.find(path(name) + " names pid " + pid + ", a running process"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("remove " + path(name) + " and " + path(name) + ".boot"), std::string::npos) << r.err;
    EXPECT_EQ(stateOf(stranger), 'S') << name;
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    fs::remove(path(name));
  }
}

// A home that is not this account's alone is refused by every verb before
// anything is started or written in it, with the path and the fix.
TEST(HomeAdmission, AHomeThatIsNotPrivateIsRefusedByTheVerbs) {
  struct Case {
    mode_t mode;
    bool foreign_owner;
    std::string says;
  } cases[] = {{0777, false, "is writable by group or others (mode 0777)"},
               {01777, false, "is writable by group or others (mode 1777)"},
               {0700, true, "is owned by uid 65534, not by this account"}};
  for (const Case& c : cases) {
    if (c.foreign_owner && ::geteuid() != 0) continue;
    kel::test::TempDir dir;
    const std::string home = dir.file("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    }
    for (std::vector<std::string> verb : {std::vector<std::string>{"daemon", "--ensure"},
                                          std::vector<std::string>{"history", "s0", "--tail", "1"},
                                          std::vector<std::string>{"attach", "--detached", "s0"}}) {
      auto r = kel(verb, {"KEL_HOME=" + home});
      SCOPED_TRACE(verb[0] + " " + c.says);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err.find("kel: the home " + home + " " + c.says), 0u) << r.err;
      EXPECT_NE(r.err.find("'chmod 700 " + home + "'"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("(KelHomeStateNotIsolated)"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(fs::is_empty(home));
    ::chown(home.c_str(), 0, 0);
  }
}

// A home below a directory another account may change is refused by the
// verbs as a home that is not private is, naming the directory and its
// owner; a new home is made private to this account.
TEST(HomeAdmission, AHomeBelowAnotherAccountsDirectoryIsRefusedAndANewHomeIsPrivate) {
  kel::test::TempDir dir;
  if (::geteuid() == 0) {
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    const std::string home = shared + "/sub";
    for (std::vector<std::string> verb :
         {std::vector<std::string>{"ls"}, std::vector<std::string>{"new", "--no-attach", "--exec", "--", "true"}}) {
      auto r = kel(verb, {"KEL_HOME=" + home});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_EQ(r.err.find("kel: the home " + home + " is inside " + shared + ", which uid 65534 owns (mode 0777)"),
                0u)
          << r.err;
      EXPECT_NE(r.err.find("(KelHomeStateNotIsolated)"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home));
  }
  const std::string fresh = dir.file("new/home");
  auto listed = kel({"ls"}, {"KEL_HOME=" + fresh});
  EXPECT_EQ(listed.status, 0) << listed.err;
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  (void)kel({"daemon", "--stop"}, {"KEL_HOME=" + fresh});
}

TEST_F(DaemonHome, StopEndsTheDaemonAndClearsTheHome) {
  ensureOk();
  pid_t pid = pidFile();
  // Leftovers of a watch hub are cleared too.
  fs::create_directories(path("dod/watch"));
  kel::test::writeFile(path("hub.pid"), "999999999\n");
  auto r = kel({"daemon", "--stop"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stopping the daemon for " + home_.path() + " (from KEL_HOME)\n");
  EXPECT_TRUE(waitUntil([&] { return !alive(pid); }));
  for (const char* f : {"kel.sock", "kel.pid", "hub.pid", "dod/watch/hub.sock"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(f)))) << f;
  }
  EXPECT_EQ(log().find("FATAL"), std::string::npos) << log();
}

TEST_F(DaemonHome, StartIfAbsentStartsThenFindsTheDaemon) {
  auto first = kel({"daemon", "--start-if-absent", "--budget-ms=60000"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "started\n");
  pid_t pid = pidFile();
  EXPECT_TRUE(alive(pid));
  auto second = kel({"daemon", "--start-if-absent", "--budget-ms=60000"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "existing\n");
  EXPECT_EQ(pidFile(), pid);
}

// The bounds are the ones a deploying kel clamps its remote ensure to; a
// budget past them is refused with the range, before any daemon starts.
TEST_F(DaemonHome, ABudgetOutsideItsRangeIsRefusedWithTheRange) {
  for (const char* action : {"--ensure", "--start-if-absent"}) {
    for (const char* budget : {"99", "600001", "5s"}) {
      auto r = kel({"daemon", action, std::string("--budget-ms=") + budget});
      EXPECT_EQ(r.status, 2) << action << " " << budget << ": " << r.err;
      EXPECT_EQ(r.err, std::string("kel: --budget-ms out of range [100, 600000]: ") + budget + "\n");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_FALSE(fs::exists(path("kel.pid")));
  EXPECT_FALSE(fs::exists(path("kel.sock")));
  auto at_the_bound = kel({"daemon", "--start-if-absent", "--budget-ms=600000"});
  EXPECT_EQ(at_the_bound.status, 0) << at_the_bound.err;
  EXPECT_EQ(at_the_bound.out, "started\n");
}

TEST_F(DaemonHome, SigtermEndsTheDaemonInOrder) {
  ensureOk();
  pid_t pid = pidFile();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, std::chrono::seconds(5)));
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(path("kel.pid")) && !fs::exists(path("kel.sock")); }));
  EXPECT_EQ(log().find("FATAL"), std::string::npos) << log();
}

TEST_F(DaemonHome, ContinuationWordsAreRefused) {
  const std::string image = "1:2:" + std::string(64, 'a');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"daemon", "--home"},
      {"daemon", "-home", home_.path()},
      {"daemon", "--home", home_.path(), "--home", home_.path()},
      {"shell", "--home", home_.path(), "--image", image},
      {"daemon", "--home", home_.path(), "--image", "1:2:3:" + std::string(64, 'a'), "--schema", "owner", "--start",
       "replace", "--birth-fd", "3"},
      {"daemon", "--home", home_.path(), "--image", image, "--schema", "owner", "--start", "replace", "--lock-fd",
       "3", "--birth-fd", "3"},
      {"daemon", "--home", home_.path(), "--image", image, "--schema", "owner", "--start", "absent-only",
       "--birth-fd", "3"},
      {"daemon", "--home", home_.path(), "--image", image, "--schema", "owner", "--start", "replace", "--birth-fd",
       "2"},
      {"daemon", "--home", home_.path(), "--image", image, "--schema", "owner", "--start", "replace", "--birth-fd",
       "3", "--lifeline-fd", "4"},
      {"daemon", "--home", home_.path(), "--image", image, "--schema", "owner", "--start", "replace", "--birth-fd",
       "3", "--log-rotation-failed", "Bad_Name"},
  };
  for (const auto& words : cases) {
    std::vector<std::string> args{"_daemon-continue-v1"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = kel(args);
    EXPECT_EQ(r.status, 64) << r.err;
    EXPECT_NE(r.err.find(" [kel-daemon] FATAL startup err=DaemonContinuationInvalid\n"), std::string::npos) << r.err;
  }
  auto hub = kel({"_daemon-continue-v1", "watch-hub", "--home", home_.path(), "--image", image, "--birth-fd", "3"});
  EXPECT_EQ(hub.status, 64);
  EXPECT_NE(hub.err.find(" [kel-watch-hub] FATAL startup err=DaemonContinuationInvalid\n"), std::string::npos)
      << hub.err;
}

TEST_F(DaemonHome, DaemonRetiresWhenItsSocketIsTakenOver) {
  // The sweep that finds the socket gone runs every 30 s; every 2 s in the
  // test build here.
  kel::test::EnvGuard sweep{"KEL_TEST_DAEMON_SWEEP_S"};
  sweep.set("KEL_TEST_DAEMON_SWEEP_S", "2");
  ensureOk();
  pid_t pid = pidFile();
  fs::rename(path("kel.sock"), path("kel.sock.moved"));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = path("kel.sock");
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(waitUntil([&] { return !alive(pid); }, std::chrono::seconds(45)));
  std::string expected = "retiring: " + sock + " is no longer this daemon's socket, so nothing can reach it (#284)";
  EXPECT_NE(log().find(expected), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(sock));
  ::close(fd);
  ::unlink(sock.c_str());
  ::unlink(path("kel.pid").c_str());
}

TEST_F(DaemonHome, NewerBuildOrderRefusesTheStart) {
  kel::test::writeFile(path("daemon-build-order"),
                       "kel-build-order/1 9.0.0 1700000000 1700000000 0123456789abcdef0123456789abcdef01234567\n");
  auto r = kel({"daemon", "--ensure"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kel: daemon ensure: DeployDowngradeRefused: selected "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Update Kel, or run `kel daemon --stop --home <home>` and delete daemon-build-order in that "
                       "home to hand it over."),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(path("kel.sock")));
}

TEST_F(DaemonHome, StartReconcilesTheEpochAndSweepsOldLogs) {
  fs::create_directories(path("dod/logs"));
  kel::test::writeFile(path("dod/epoch"), "00000000-0000-0000-0000-000000000000~abc\n");
  auto aged = [&](const std::string& name, int days) {
    std::string p = path("dod/logs/" + name);
    kel::test::writeFile(p, "log\n");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  aged("s4.g9.log", 15);
  aged("s5.g9.log", 13);
  ensureOk();
  EXPECT_EQ(trimmed(readFile(path("dod/epoch"))), bootId() + "~abc");
  EXPECT_EQ(countOf(readFile(path("dod/watch/events.jsonl")), "\"t\":\"epoch_changed\""), 1)
      << readFile(path("dod/watch/events.jsonl"));
  EXPECT_FALSE(fs::exists(path("dod/logs/s4.g9.log")));
  EXPECT_TRUE(fs::exists(path("dod/logs/s5.g9.log")));
}

TEST_F(DaemonHome, CheckHomeFailsOnAMalformedJournalUntilTheStartQuarantinesIt) {
  fs::create_directories(path("dod/watch"));
  kel::test::writeFile(path("dod/watch/events.jsonl"), "not a journal line\n");
  EXPECT_EQ(kel({"daemon", "--check-home"}).status, 1);
  // Ensuring launches without the start guards on an empty home, and the
  // daemon's own start moves the malformed journal aside.
  auto started = kel({"daemon", "--ensure"});
  EXPECT_EQ(started.status, 0) << started.err << log();
  EXPECT_EQ(kel({"daemon", "--check-home"}).status, 0);
}

// A damaged state document stops the start, and the refusal line names the
// file and what is wrong with it before the recovery line that points at it.
TEST_F(DaemonHome, DamagedStateDocumentIsNamedByTheRefusal) {
  const std::string doc = path("keld-state.json");
  kel::test::writeFile(doc, "{\"schema_version\":5,\"shell_slots\":[");
  auto r = kel({"daemon", "--ensure", "--budget-ms=20000"});
  EXPECT_EQ(r.status, 1);
  const std::string text = r.err + log();
  const std::string refusal = "FATAL startup err=UnexpectedEndOfInput " + doc + " is cut short";
  const auto at = text.find(refusal);
  ASSERT_NE(at, std::string::npos) << r.err << log();
  EXPECT_LT(at, text.find("[kel-daemon] recovery: the file the refusal above names", at)) << text;
  // Refused, never repaired: the document is left as it was.
  EXPECT_EQ(readFile(doc), "{\"schema_version\":5,\"shell_slots\":[");
}

// A source-uuid that links to nothing is a record gone missing, not a home
// without one: the start fails rather than mint a new identity in its place.
TEST_F(DaemonHome, ADanglingSourceUuidLinkFailsTheStartAndMintsNothing) {
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("source-uuid").c_str()), 0);
  auto r = kel({"daemon", "--ensure", "--budget-ms=20000"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.err + log()).find("DanglingSourceUuid"), std::string::npos) << r.err << log();
  EXPECT_NE(log().find("operator source-uuid is a dangling symlink path=" + path("source-uuid") +
                       "; not minting a source identity"),
            std::string::npos)
      << log();
  EXPECT_TRUE(fs::is_symlink(path("source-uuid")));
  EXPECT_FALSE(fs::exists(path("nowhere")));
}

// A copy of kel that differs from it in bytes only: one letter of its
// compiler note changed, so it carries the same build record.
std::string otherImageOfThisBuild(const std::string& path) {
  fs::copy_file(KEL_BINARY, path);
  std::string bytes = readFile(path);
  auto at = bytes.find("GCC: (");
  if (at == std::string::npos) return {};
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.put('g');
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

// The home is served by the executable KEL_BINARY_PATH selects: the same
// bytes under another name serve in process, a file without a build record
// is refused naming it, and other bytes of this build run from a private
// copy that is gone afterwards.
TEST_F(DaemonHome, EnsureHandsTheHomeToTheSelectedExecutable) {
  kel::test::TempDir side;
  std::string same = side.path() + "/kel-same";
  fs::copy_file(KEL_BINARY, same);
  auto kept = kel({"daemon", "--ensure"}, {"KEL_BINARY_PATH=" + same});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(log().find("build_hash=" + std::string(kel::build_hash::text(*kel::build_hash::hashFile(KEL_BINARY)))),
            std::string::npos)
      << log();
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);

  std::string script = side.path() + "/keld-script";
  kel::test::writeFile(script, "#!/bin/sh\nexit 0\n");
  ::chmod(script.c_str(), 0700);
  auto refused = kel({"daemon", "--ensure"}, {"KEL_BINARY_PATH=" + script});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("kel: daemon ensure: DaemonBuildOrderUnreadable"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(script), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(path("kel.sock")));

  std::string other = otherImageOfThisBuild(side.path() + "/keld-other");
  ASSERT_FALSE(other.empty());
  auto other_hash = kel::build_hash::hashFile(other);
  ASSERT_TRUE(other_hash);
  // The copy and its checks read the whole executable several times over
  // (a sanitized build is large): the budget is the largest one.
  auto handed = kel({"daemon", "--ensure", "--budget-ms=600000"}, {"KEL_BINARY_PATH=" + other});
  ASSERT_EQ(handed.status, 0) << handed.err << log();
  EXPECT_TRUE(alive(pidFile()));
  EXPECT_NE(log().find("build_hash=" + std::string(kel::build_hash::text(*other_hash))), std::string::npos) << log();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(path("tmp"))) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(mode("tmp"), 0700u);
}

// A foreign start on a home of an older schema that its owner has claimed:
// the refusal names the machine the home records as its owner.
TEST_F(DaemonHome, ForeignStartNamesTheHomesMachine) {
  kel::test::writeFile(path("libkel-sessions.json"), "{\"version\":4}");
  kel::test::writeFile(path("home-owner"), "");
  std::string sentence =
      "session state at this home is schema 4 and this binary writes schema 5. This home belongs to the Kel that "
      "runs on buildbox-7, and only that Kel upgrades it -- an attach or a deploy never does: start Kel on "
      "buildbox-7, then reconnect.";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"daemon", "--check-home", "--foreign-home"}, sentence + "\n"},
      {{"daemon", "--ensure", "--foreign-home"}, "kel: daemon ensure: " + sentence + " (ForeignHomeSchemaUpgrade)\n"},
  };
  kel::test::writeFile(path("host-name"), "buildbox-7\n");
  for (const auto& c : cases) {
    auto r = kel(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  fs::remove(path("host-name"));
  // Without a record the home's machine name is this system's own name.
  char os_name[256] = {};
  ASSERT_EQ(::gethostname(os_name, sizeof os_name - 1), 0);
  const std::string owner = os_name[0] != 0 ? std::string(os_name) : std::string("the machine this home is on");
  auto unnamed = kel({"daemon", "--check-home", "--foreign-home"});
  EXPECT_NE(unnamed.err.find("runs on " + owner + ","), std::string::npos) << unnamed.err;
  EXPECT_FALSE(fs::exists(path("kel.sock")));
}

TEST_F(DaemonHome, VerbRefusalsComeBeforeAnyAction) {
  auto other = kel({"daemon", "--ensure", "--home", home_.path() + "/"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "kel: --home " + home_.path() + "/ is not the home this process resolved: " + home_.path() +
                           " (from KEL_HOME). Nothing was done.\n");
  auto budget = kel({"daemon", "--ensure", "--budget-ms=5"});
  EXPECT_EQ(budget.status, 2);
  EXPECT_EQ(budget.err, "kel: --budget-ms out of range [100, 600000]: 5\n");
  auto help = kel({"daemon", "--help"}, {"KEL_HOME=relative/home"});
  EXPECT_EQ(help.status, 1) << help.out;
  EXPECT_FALSE(fs::exists(path("kel.sock")));
}

TEST_F(DaemonHome, EnsurePreparesTheTerminalDescription) {
  kel::test::TempDir account;
  const std::string db = account.path() + "/.terminfo";
  const std::vector<std::string> env{"HOME=" + account.path(), "KEL_PREPARE_TERMINFO=1", "KEL_LOG_LEVEL=debug"};
  auto first = kel({"daemon", "--ensure"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("Devivad terminfo preparation: installed"), std::string::npos) << first.err;
  const std::string entry = db + "/x/xterm-devivad";
  ASSERT_TRUE(fs::exists(entry)) << first.err;
  auto info = run({"/bin/sh", "-c", "TERMINFO=\"$1\" infocmp xterm-devivad", "sh", db});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("xterm-devivad|devivad|Devivad,"), std::string::npos);
  std::string sidecar = trimmed(readFile(path("terminfo-xterm-devivad.version")));
  EXPECT_TRUE(isLowerHex(sidecar, 64)) << sidecar;

  auto entry_time = fs::last_write_time(entry);
  auto sidecar_time = fs::last_write_time(path("terminfo-xterm-devivad.version"));
  auto second = kel({"daemon", "--ensure"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("usable digest match"), std::string::npos) << second.err;
  EXPECT_EQ(fs::last_write_time(entry), entry_time);
  EXPECT_EQ(fs::last_write_time(path("terminfo-xterm-devivad.version")), sidecar_time);
}

TEST_F(DaemonHome, TerminalDescriptionWithoutTicTouchesNothing) {
  kel::test::TempDir account, bin;
  auto r = kel({"daemon", "--ensure"}, {"HOME=" + account.path(), "KEL_PREPARE_TERMINFO=1", "PATH=" + bin.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Devivad terminfo preparation: tic unavailable; existing entries remain usable"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(account.path() + "/.terminfo"));
  EXPECT_FALSE(fs::exists(path("terminfo-xterm-devivad.version")));
}

TEST_F(DaemonHome, RacingEnsuresLeaveOneDaemon) {
  std::vector<std::thread> racers;
  std::vector<int> statuses(4, -1);
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&, i] { statuses[i] = kel({"daemon", "--ensure"}).status; });
  }
  for (auto& t : racers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 0) << log();
  pid_t pid = pidFile();
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(countOf(log(), "[kel-daemon] started pid="), 1) << log();
  // Every losing launch finds the home owned and leaves.
  EXPECT_TRUE(waitUntil([&] { return continuationsFor(home_.path()) == std::vector<pid_t>{pid}; })) << log();
  EXPECT_EQ(countOf(log(), "[kel-daemon] starting pid="), countOf(log(), "[kel-daemon] home already owned") + 1);
}

// A home's path is the user's word and may hold any byte but "/" and NUL:
// the daemon's log names it, and its exe, escaped, so no control byte of
// it reaches whoever reads the log on a terminal.
TEST(DaemonLog, AHomeWhosePathHoldsControlBytesIsNamedEscaped) {
  kel::test::TempDir account;
  const std::string home = account.file("h\x01\x1b[31mome");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::vector<std::string> env{"KEL_HOME=" + home};
  auto ensured = kel({"daemon", "--ensure"}, env);
  ASSERT_EQ(ensured.status, 0) << ensured.err;
  (void)kel({"daemon", "--stop"}, env);
  const std::string text = readFile(home + "/daemon-stderr.log");
  ASSERT_NE(text.find("kel_home=" + account.path() + "/h\\x01\\x1b[31mome"), std::string::npos) << text;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f) << "a raw byte " << int(b) << " in:\n" << text;
  }
}

TEST_F(DaemonHome, SameBuildWithoutItsPidFileIsRelaunched) {
  ensureOk();
  pid_t first = pidFile();
  for (const char* f : {"kel.pid", "kel.pid.boot", "kel.pid.boot.pid"}) ::unlink(path(f).c_str());
  ensureOk();
  pid_t second = pidFile();
  EXPECT_NE(second, first);
  EXPECT_TRUE(alive(second));
  EXPECT_TRUE(waitUntil([&] { return !alive(first); }));
}

}  // namespace
