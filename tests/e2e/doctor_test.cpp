// `kel doctor` through the real binary in a temporary KEL_HOME: the local
// rows with and without a daemon, target refusals, the diagnosis deadline,
// the supervisor's signals, its private homes and their reclamation, the
// bundle (and a failing tar), and remote runs against a loopback sshd: the
// refused remote home, no daemon behind the tunnel, and (as root) a
// throwaway account whose keld answers every remote step.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent_gate/agent_gate.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "doctor/doctor.h"
#include "ssh/ssh_pool.h"
#include "state/session_state.h"
#include "support/build_paths.h"
#include "support/child_words.h"
#include "support/env_guard.h"
#include "support/loopback_sshd.h"
#include "support/real_ssh_agent.h"
#include "support/regex.h"
#include "support/remote_account.h"
#include "support/temp_home.h"

extern char** environ;

namespace kel {
namespace doctor_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct KelRun {
  int status = -1;
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

// A running kel with its output pipes.
struct Spawned {
  pid_t pid = -1;
  int out = -1, err = -1;
  Clock::time_point started;
};

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    // No agent of the developer's session takes part: the agent gate's
    // records below are those of the "no-agent" key.
    if (s.starts_with("KEL_PUSH_GATEWAY") || s.starts_with("KEL_AGENT=") || s.starts_with("SSH_AUTH_SOCK=")) continue;
    env.push_back(s);
  }
  for (const auto& kv : extra) {
    const auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.starts_with(name); });
    env.push_back(kv);
  }
  return env;
}

// `own_session`: kel leads a session of its own, so that every process it or
// its children start can be found afterwards by that session.
Spawned spawnKel(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd = "/",
                 bool own_session = false) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> argv = {KEL_BINARY, "doctor"};
  argv.insert(argv.end(), args.begin(), args.end());
  const test::CStrings a(argv), e(env);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  Spawned s;
  s.started = Clock::now();
  EXPECT_EQ(posix_spawn(&s.pid, a.first(), &fa, &attr, a.data(), e.data()), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  s.out = out[0];
  s.err = err[0];
  return s;
}

// Collects the output and the status, killing the process at the deadline.
KelRun finish(Spawned s, std::chrono::milliseconds limit = 60s) {
  KelRun r;
  const auto deadline = s.started + limit;
  pollfd fds[2] = {{s.out, POLLIN, 0}, {s.err, POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::kill(s.pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.started);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The processes of session `sid`, as "pid command" lines.
std::vector<std::string> sessionProcesses(pid_t sid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::readFile(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(fields >> state >> ppid >> pgrp >> session) || session != sid || state == "Z") continue;
    std::string cmd = test::readFile(e.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    out.push_back(name + " " + cmd);
  }
  return out;
}

KelRun doctor(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd = "/") {
  return finish(spawnKel(args, env, cwd));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto nl = text.find('\n', i);
    out.push_back(text.substr(i, nl - i));
    if (nl == std::string::npos) break;
    i = nl + 1;
  }
  return out;
}

struct Row {
  std::string step, status, summary;
  std::optional<std::string> details, description;
};

std::vector<Row> rowsOf(const std::string& out) {
  std::vector<Row> rows;
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  const std::string text = out.substr(0, out.find('\n'));
  auto tree = strict_json::parseTree(text);
  EXPECT_TRUE(tree) << out;
  if (!tree || tree->root().kind != strict_json::Value::Kind::Array) return rows;
  for (std::size_t i = 0; i < tree->root().count; ++i) {
    const auto& v = tree->root().items[i];
    Row r;
    r.step = std::string(v.find("step")->text);
    r.status = std::string(v.find("status")->text);
    r.summary = std::string(v.find("summary")->text);
    if (const auto* d = v.find("details"); d && d->kind == strict_json::Value::Kind::String) r.details = std::string(d->text);
    if (const auto* d = v.find("description")) r.description = std::string(d->text);
    rows.push_back(r);
  }
  return rows;
}

class DoctorHome : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(home_.file("ssh_config"),
                    "Host deadbox\n  HostName 127.0.0.1\n  Port 1\n  BatchMode yes\nHost dead*\n  User nobody\n");
    // The agent gate's cool-off records live under the runtime directory:
    // one of this test's own, so failed connections of other runs (the
    // gate is per user, machine-wide otherwise) never delay this one.
    ASSERT_EQ(::mkdir(runtimeDir().c_str(), 0700), 0);
  }
  std::string runtimeDir() const { return home_.file("xdg"); }
  // The registry of private homes: in the runtime directory, the test's own.
  std::string privateRoot() const { return runtimeDir() + "/kel-doc"; }
  std::vector<std::string> privateHomes() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(privateRoot(), ec)) {
      if (e.path().filename() != ".cursor") out.push_back(e.path().string());
    }
    return out;
  }
  // Whether the run whose supervisor is `pid` made its private home: the
  // supervisor writes its pid first in the owner record before it forks
  // the worker. A home an earlier run left behind never counts.
  bool hasOwnHome(pid_t pid) const {
    const std::string mark = std::to_string(pid) + "\n";
    for (const auto& h : privateHomes()) {
      if (test::readFile(h + "/owner").starts_with(mark)) return true;
    }
    return false;
  }
  // No process of this test's private homes is left (their masters name
  // the root in their command lines).
  bool noPrivateProcess() const { return test::run({"/usr/bin/pgrep", "-f", privateRoot() + "/"}).status != 0; }
  void TearDown() override {
    if (daemon_) test::run({KEL_BINARY, "daemon", "--stop"}, {"KEL_HOME=" + home_.path()});
  }
  // The test's home, ssh config and runtime directory; `extra` overrides.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = {"KEL_HOME=" + home_.path(), "KEL_SSH_CONFIG=" + home_.file("ssh_config"),
                                    "XDG_RUNTIME_DIR=" + runtimeDir()};
    all.insert(all.end(), extra.begin(), extra.end());
    return environment(all);
  }
  void remoteRunsAgainstADeployedDaemon();
  void coolOffIsWaitedOutOnlyWithinTheDeadline();
  void fullRegistryIsReclaimed();
  // The daemon's owner service keeps its gate records in the test's runtime
  // directory too.
  void ensureDaemon() {
    auto r = test::run({KEL_BINARY, "daemon", "--ensure"},
                       {"KEL_HOME=" + home_.path(), "XDG_RUNTIME_DIR=" + runtimeDir()});
    ASSERT_EQ(r.status, 0) << r.err;
    daemon_ = true;
  }
  test::TempDir home_;
  bool daemon_ = false;
};

TEST_F(DoctorHome, NoDaemonGivesFiveRowsAndFails) {
  KelRun r = doctor({"--json"}, env());
  EXPECT_EQ(r.status, 1) << r.err;
  auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[0].step, "push_config");
  EXPECT_EQ(rows[0].summary, "push: unconfigured gateway=unset source=unset token=absent (local home)");
  EXPECT_FALSE(rows[0].details);
  EXPECT_EQ(rows[1].step, "machine_name");
  EXPECT_TRUE(rows[1].summary.starts_with("machine name: not recorded yet; the daemon records ")) << rows[1].summary;
  EXPECT_TRUE(rows[1].summary.ends_with(" when it starts"));
  EXPECT_EQ(rows[2].summary, "program-resume: on (default)");
  EXPECT_EQ(rows[3].step, "ssh_master");
  EXPECT_EQ(rows[3].summary, "skipped (local target)");
  EXPECT_NE(r.out.find("\"summary\":\"skipped (local target)\",\"details\":null,\"elapsed_ms\":0}"), std::string::npos);
  EXPECT_EQ(rows[4].step, "rpc_tunnel");
  EXPECT_EQ(rows[4].status, "fail");
  EXPECT_EQ(rows[4].summary, "local RPC socket not found");
  EXPECT_EQ(rows[4].details, home_.path() + "/kel.sock; start a local session with `kel up localhost`");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rows[i].status, "pass") << i;

  KelRun human = doctor({}, env());
  EXPECT_EQ(human.status, 1);
  EXPECT_EQ(human.out.find('\x1b'), std::string::npos);
  auto l = lines(human.out);
  ASSERT_GE(l.size(), 6u) << human.out;
  EXPECT_TRUE(regexMatch(l[4], kel::test::Regex("\u2717 local RPC socket not found \\([0-9]+ ms\\)"))) << l[4];
  EXPECT_EQ(l[5], "  " + home_.path() + "/kel.sock; start a local session with `kel up localhost`");
}

TEST_F(DoctorHome, WithADaemonEveryLocalStepReports) {
  ensureDaemon();
  test::TempDir project;
  KelRun r = doctor({"--json"}, env(), project.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 9u) << r.out;
  const char* order[] = {"push_config", "machine_name", "program_resume", "ssh_master", "rpc_tunnel",
                         "watch",       "login_session", "shells",        "project_root"};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(rows[i].step, order[i]);
  const std::string recorded = test::readFile(home_.file("host-name"));
  EXPECT_EQ(rows[1].summary, "machine name: " + recorded.substr(0, recorded.find('\n')));
  EXPECT_EQ(rows[4].summary, "responding (unix socket)");
  EXPECT_EQ(rows[5].summary, "watch: connected");
  // The daemon's shells join: its host line and an empty home's report.
  EXPECT_EQ(rows[6].status, "pass");
  EXPECT_EQ(rows[6].summary,
            "login session (control plane): unsupported; gui domain unavailable (unsupported_platform); not "
            "inherited by listed shells; keychain unprobed; mint_route=unavailable reason=no_app");
  EXPECT_EQ(rows[7].status, "pass");
  EXPECT_EQ(rows[7].summary, "shells join clean (0 backings)");
  EXPECT_EQ(rows[7].details, "no shells");
  // Without an agent the shells row is the same join.
  KelRun none = doctor({"--json"}, env({"KEL_AGENT=none"}), project.path());
  auto none_rows = rowsOf(none.out);
  ASSERT_EQ(none_rows.size(), 9u) << none.out << none.err;
  EXPECT_EQ(none_rows[7].step, "shells");
  EXPECT_EQ(none_rows[7].status, "pass");
  EXPECT_EQ(none_rows[7].summary, "shells join clean (0 backings)");
  EXPECT_EQ(rows[8].status, "pass");
  EXPECT_EQ(rows[8].summary, "exists");
  EXPECT_EQ(rows[8].details, std::filesystem::canonical(project.path()).string());

  test::writeFile(home_.file("program-resume"), "bogus");
  test::TempDir other;
  KelRun bogus = doctor({"--json", "localhost:" + other.path()}, env());
  auto b = rowsOf(bogus.out);
  ASSERT_EQ(b.size(), 9u);
  EXPECT_EQ(b[2].status, "warn");
  EXPECT_EQ(b[2].summary, "program-resume: invalid (treated as off)");
  EXPECT_EQ(b[2].details, home_.path() +
                              "/program-resume holds an unrecognized value; rewrite with 'kel config program-resume on|off'");
  EXPECT_EQ(b[8].details, std::filesystem::canonical(other.path()).string());
}

// A switch file the doctor may not read (a pipe, a link, a directory at its
// name) is named in its row with the remedy that works: the command that
// rewrites the switch is itself refused while the thing lies there.
TEST_F(DoctorHome, ASwitchKelMayNotReadIsNamedWithItsRemedy) {
  struct Name {
    std::string file;
    std::size_t row;
    std::string step;
  };
  const Name names[] = {{"program-resume", 2, "program_resume"}, {"push-terminal-notifications", 0, "push_config"}};
  test::TempDir outside;
  const std::string target = outside.file("target");
  test::writeFile(target, "on");
  struct Kind {
    std::string name;
    std::function<bool(const std::string&)> plant;
    std::string error;
  };
  const Kind kinds[] = {
      {"a pipe", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "PrivateFileNotRegular"},
      {"a link", [&](const std::string& p) { return ::symlink(target.c_str(), p.c_str()) == 0; }, "SymLinkLoop"},
      {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, "PrivateFileNotRegular"},
  };
  for (const Name& n : names) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.name + " at " + n.file);
      const std::string path = home_.file(n.file);
      ASSERT_TRUE(k.plant(path)) << path;
      auto rows = rowsOf(doctor({"--json"}, env()).out);
      ASSERT_EQ(rows.size(), 5u);
      EXPECT_EQ(rows[n.row].step, n.step);
      EXPECT_EQ(rows[n.row].status, "warn");
      EXPECT_EQ(rows[n.row].details, path + " is not a regular file of this account that kel may use (" + k.error +
                                         "): move it aside, then retry");
      std::filesystem::rename(path, outside.file("aside"));
      std::filesystem::remove_all(outside.file("aside"));
      rows = rowsOf(doctor({"--json"}, env()).out);
      ASSERT_EQ(rows.size(), 5u);
      EXPECT_EQ(rows[n.row].status, "pass") << rows[n.row].summary;
    }
  }
}

// A handle is free again once its shell is gone, so one handle names a task
// that ended by itself and then a shell that was killed: each row's
// tombstone is the removal of that backing, not the first of the handle.
TEST_F(DoctorHome, ShellsOfOneHandleEachNameTheirOwnTombstone) {
  ensureDaemon();
  const std::vector<std::string> home = {"KEL_HOME=" + home_.path(), "XDG_RUNTIME_DIR=" + runtimeDir()};
  auto kel = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args, home);
  };
  auto firstLine = [](const std::string& out) { return out.substr(0, out.find('\n')); };
  auto task = kel({"new", "--no-attach", "--exec", "--", "sh", "-c", "exit 7"});
  ASSERT_EQ(task.status, 0) << task.err;
  const std::string ended = firstLine(task.out);
  EXPECT_EQ(kel({"wait", ended, "--timeout", "60"}).status, 7);
  const auto deadline = Clock::now() + 60s;
  while (!kel({"ls", "--backing-ids"}).out.empty()) {
    ASSERT_LT(Clock::now(), deadline) << "the ended task is still listed";
    std::this_thread::sleep_for(50ms);
  }
  auto shell = kel({"new", "--no-attach"});
  ASSERT_EQ(shell.status, 0) << shell.err;
  const std::string killed = firstLine(shell.out);
  ASSERT_EQ(killed.substr(0, killed.find('.')), ended.substr(0, ended.find('.'))) << killed << " " << ended;
  auto k = kel({"kill", killed.substr(0, killed.find('.'))});
  ASSERT_EQ(k.status, 0) << k.out << k.err;

  auto rows = rowsOf(doctor({"--json"}, env()).out);
  ASSERT_EQ(rows.size(), 9u);
  ASSERT_EQ(rows[7].step, "shells");
  const std::string details = rows[7].details.value_or("");
  auto rowOf = [&](const std::string& backing) {
    for (const auto& line : lines(details)) {
      if (line.starts_with(backing + " ")) return line;
    }
    return std::string();
  };
  EXPECT_NE(rowOf(killed).find(" lineage=retired tombstone=requested_kill "), std::string::npos) << details;
  EXPECT_NE(rowOf(ended).find(" tombstone="), std::string::npos) << details;
}

TEST_F(DoctorHome, UnknownTargetsAreRefusedBeforeAnyConnection) {
  const std::string refusal =
      "kel: doctor failed: invalid target. Expected [host:]path, a local name, or omit for localhost:<cwd>\n";
  for (const char* t : {"nosuchname", "box:", "deadbag"}) {
    KelRun r = doctor({t}, env());
    EXPECT_EQ(r.status, 1) << t;
    EXPECT_EQ(r.err, refusal) << t;
    EXPECT_EQ(r.out, "");
  }
  // A home state of a newer build ends a remote run before anything is made.
  test::writeFile(home_.file("libkel-sessions.json"), "{\"version\":99,\"sessions\":[]}");
  KelRun future = doctor({"deadbox:/srv"}, env());
  EXPECT_EQ(future.status, 1);
  EXPECT_NE(future.err.find("kel: doctor failed: libkel-sessions.json is schema 99"), std::string::npos) << future.err;
  EXPECT_EQ(future.err.find("FutureSchema\n"), std::string::npos) << future.err;
  ::unlink(home_.file("libkel-sessions.json").c_str());
  KelRun q = doctor({"deadbox", "--shell", "other/s1"}, env());
  EXPECT_EQ(q.status, 1);
  EXPECT_EQ(q.err,
            "kel: --shell other/s1 names host 'other', but this run targets 'deadbox'. Doctor reports on the target's "
            "shells only; name that host as the target, or drop the qualifier to ask about 'deadbox'.\n");
}

TEST_F(DoctorHome, AnUnansweringDaemonIsBoundByTheDiagnosisDeadline) {
  const std::string sock = home_.file("kel.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::atomic<bool> stop{false};
  std::vector<int> accepted;
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) accepted.push_back(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  // The test build's budget, shorter than a user's 30 s: the whole run
  // still ends within it.
  KelRun r = finish(spawnKel({"--json"}, env({"KEL_TEST_DOCTOR_BUDGET_MS=4000"})), 40s);
  stop = true;
  acceptor.join();
  for (int c : accepted) ::close(c);
  ::close(fd);
  // The daemon never answers and never hangs up, so only a deadline ends
  // the run: it waited out the test budget, said so in the row of the daemon
  // it waited on, and ended by itself before the user's budget would have
  // (how long past the test budget a loaded core keeps it is not the rule).
  EXPECT_GE(r.elapsed, 4s);
  EXPECT_LT(r.elapsed, std::chrono::milliseconds(doctor::kDiagnosisBudgetMs));
  EXPECT_EQ(r.status, 1);
  auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 5u) << r.out;
  EXPECT_EQ(rows[4].status, "fail");
  EXPECT_EQ(rows[4].summary, "Timeout");
  // No kel.pid names the stand-in, so its pid is not said.
  const std::string said = sock + "; this home's daemon did not answer within ";
  EXPECT_EQ(rows[4].details.value_or("").substr(0, said.size()), said) << rows[4].details.value_or("");
}

// A member whose name in the home holds a pipe, a link or a directory that
// another program put there is left out as absent: the bundle neither
// waits on the pipe nor copies what the link leads to.
TEST_F(DoctorHome, BundleLeavesOutWhatIsNoFileOfTheHome) {
  ensureDaemon();
  test::TempDir elsewhere;
  const std::string secret = elsewhere.file("secret");
  test::writeFile(secret, "{\"not-kel\":\"elsewhere-only\"}\n");
  ASSERT_EQ(::mkfifo(home_.file("daemon-stderr.log.1").c_str(), 0600), 0);
  ::unlink(home_.file("config.json").c_str());
  ASSERT_EQ(::symlink(secret.c_str(), home_.file("config.json").c_str()), 0);
  test::TempDir out;
  const std::string archive = out.path() + "/b.tgz";
  KelRun r = finish(spawnKel({"--bundle", archive}, env(), "/"), 30s);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string x = out.path() + "/unpacked";
  std::filesystem::create_directory(x);
  ASSERT_EQ(test::run({"/bin/tar", "xzf", archive, "-C", x}).status, 0);
  const std::string manifest = test::readFile(x + "/MANIFEST.txt");
  const std::string absent = manifest.substr(manifest.find("absent:\n"));
  for (const char* a : {"  daemon-stderr.log.1\n", "  config.json\n"}) {
    EXPECT_NE(absent.find(a), std::string::npos) << a << manifest;
  }
  EXPECT_FALSE(std::filesystem::exists(x + "/config.json"));
  EXPECT_EQ(test::readFile(secret), "{\"not-kel\":\"elsewhere-only\"}\n");
  ::unlink(home_.file("daemon-stderr.log.1").c_str());
  ::unlink(home_.file("config.json").c_str());
}

TEST_F(DoctorHome, BundleIsPrivateRedactedAndComplete) {
  ensureDaemon();
  {
    std::ofstream log(home_.file("daemon-stderr.log"), std::ios::app);
    log << "password=hunter2\nAuthorization: Bearer abc\nKEL_PUSH_GATEWAY_TOKEN=t0k\nGET /x?token=abc&y=1\n"
           "token_present=true\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nAAAA\n"
           "-----END OPENSSH PRIVATE KEY-----\n";
  }
  test::TempDir out;
  const std::string dir = out.path() + "/x";
  const std::string archive = dir + "/b.tgz";
  KelRun r = doctor({"--bundle", archive}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("wrote " + archive + "\n"), std::string::npos) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename(), "b.tgz");
  }
  auto listing = test::run({"/bin/tar", "tvzf", archive});
  for (const auto& l : lines(listing.out)) {
    if (l.empty() || l.starts_with("d")) continue;
    EXPECT_TRUE(l.starts_with("-rw-------")) << l;
  }
  auto names = test::run({"/bin/tar", "tzf", archive});
  for (const char* m : {"./identity.txt", "./identity.json", "./doctor.json", "./reachability.txt",
                        "./daemon-inventory.txt", "./daemon-stderr.log", "./MANIFEST.txt"}) {
    EXPECT_NE(names.out.find(std::string(m) + "\n"), std::string::npos) << m << names.out;
  }
  const std::string x = out.path() + "/unpacked";
  std::filesystem::create_directory(x);
  ASSERT_EQ(test::run({"/bin/tar", "xzf", archive, "-C", x}).status, 0);
  auto version = test::run({KEL_BINARY, "version", "--verbose"});
  auto vl = lines(version.out);
  ASSERT_GE(vl.size(), 10u);
  std::string identity;
  for (int i = 2; i < 10; ++i) identity += vl[i] + (i < 9 ? "\n" : "");
  EXPECT_EQ(test::readFile(x + "/identity.txt"), identity);
  EXPECT_EQ(test::readFile(x + "/reachability.txt"),
            "ssh_master: pass \u2014 skipped (local target)\nrpc_tunnel: pass \u2014 responding (unix socket)\n");
  const std::string inventory = test::readFile(x + "/daemon-inventory.txt");
  for (const char* l : {"kel.sock: present\n", "kel.pid: present\n", "dod/watch/hub.pid: present\n", "shell_slots: 0\n"}) {
    EXPECT_NE(inventory.find(l), std::string::npos) << l << inventory;
  }
  const std::string manifest = test::readFile(x + "/MANIFEST.txt");
  EXPECT_TRUE(manifest.starts_with("kel doctor diagnostic bundle\nRedacted per REQ-DOC-011. Inspect before sending.\n"
                                   "KEL_HOME=" + home_.path() + "\nmembers:\n"))
      << manifest;
  const std::string absent = manifest.substr(manifest.find("absent:\n"));
  for (const char* a : {"  daemon-stderr.log.1\n", "  config.json\n", "  phase.ndjson\n"}) {
    EXPECT_NE(absent.find(a), std::string::npos) << a;
  }
  const std::string log = test::readFile(x + "/daemon-stderr.log");
  for (const char* l : {"\npassword=<redacted>\n", "\nAuthorization: <redacted>\n", "\nKEL_PUSH_GATEWAY_TOKEN=<redacted>\n",
                        "\nGET /x?token=<redacted>\n", "\ntoken_present=true\n",
                        "\n-----BEGIN OPENSSH PRIVATE KEY-----\n<redacted>\n-----END OPENSSH PRIVATE KEY-----\n"}) {
    EXPECT_NE(log.find(l), std::string::npos) << l;
  }
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  const std::string report = test::readFile(x + "/doctor.json");
  const std::string report_line = report.substr(0, report.size() - 1);
  auto tree = strict_json::parseTree(report_line);
  ASSERT_TRUE(tree) << report;
  ASSERT_EQ(tree->root().count, 9u);
  EXPECT_TRUE(tree->root().items[0].find("summary")->text.ends_with("token=<redacted>"));

  // A host registry over 4 MiB: the report, then the bundle's failure.
  test::writeFile(home_.file("config.json"), std::string(5 << 20, ' '));
  const std::string failed = out.path() + "/f.tgz";
  KelRun big = doctor({"--json", "--bundle", failed}, env());
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(rowsOf(big.out).size(), 9u);
  EXPECT_NE(big.err.find("kel: doctor bundle failed: StreamTooLong\n"), std::string::npos) << big.err;
  for (const auto& e : std::filesystem::directory_iterator(out.path())) {
    EXPECT_EQ(e.path().filename().string().find("f.tgz"), std::string::npos) << e.path();
  }
}

TEST_F(DoctorHome, BundleKeepsAHostPathTarget) {
  test::TempDir project;
  test::TempDir cwd;
  KelRun r = doctor({"--bundle", "localhost:" + project.path(), "--json"}, env(), cwd.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(std::filesystem::exists(cwd.path() + "/kel-doctor-bundle.tar.gz")) << r.err;
}

// A tar that fails (status 2, as for an unwritable output directory) fails
// the bundle after the report, and nothing of it is left beside the output.
TEST_F(DoctorHome, BundleFailsCleanlyWhenTarFails) {
  test::TempDir bin;
  test::writeFile(bin.file("tar"), "#!/bin/sh\nexit 2\n");
  ::chmod(bin.file("tar").c_str(), 0755);
  test::TempDir out;
  const std::string archive = out.path() + "/b.tgz";
  KelRun r = doctor({"--json", "--bundle", archive}, env({"PATH=" + bin.path() + ":/usr/bin:/bin"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(rowsOf(r.out).size(), 5u);
  EXPECT_NE(r.err.find("kel: doctor bundle failed: TarFailed\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(DoctorHome, BundleStreamsItsMembers) {
  session_state::SessionState state = session_state::freshState();
  for (int i = 1; i <= 20; ++i) {
    session_state::ShellSlot slot;
    slot.handle = "s" + std::to_string(i);
    slot.backing_id = slot.handle + ".g1";
    state.shell_slots.push_back(slot);
  }
  ASSERT_TRUE(session_state::writeState(home_.path(), state));
  // Freed buffers are reused at once, as they are outside the sanitizer.
  const auto e = env({"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"});
  // A process started from this test inherits its resident size as its high
  // water mark at exec, so the peak is read by time(1), a small parent.
  if (::access("/usr/bin/time", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/time";
  test::TempDir out;
  auto peakKb = [&](const std::string& archive) -> long {
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "peak %M", KEL_BINARY, "doctor", "--bundle", archive};
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    const test::CStrings a(argv), v(e);
    Spawned s;
    s.started = Clock::now();
    EXPECT_EQ(posix_spawn(&s.pid, a.first(), &fa, nullptr, a.data(), v.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    s.out = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.err = err[0];
    KelRun r = finish(s, 120s);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto at = r.err.rfind("peak ");
    return at == std::string::npos ? -1 : std::stol(r.err.substr(at + 5));
  };
  const long before = peakKb(out.file("a.tgz"));
  std::filesystem::create_directories(home_.file("dod/logs"));
  for (int i = 1; i <= 20; ++i) {
    std::string log(4 << 20, 'x');
    for (std::size_t k = 100; k < log.size(); k += 100) log[k] = '\n';
    test::writeFile(home_.file("dod/logs/s" + std::to_string(i) + ".g1.log"), log);
  }
  const long after = peakKb(out.file("b.tgz"));
  auto names = test::run({"/bin/tar", "tzf", out.file("b.tgz")});
  for (int i = 1; i <= 20; ++i) {
    EXPECT_NE(names.out.find("./dod-logs/s" + std::to_string(i) + ".g1.log\n"), std::string::npos) << i;
  }
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 16 * 1024) << before << " -> " << after;
}

// A live session of the user's home to the target, its master held by the
// home daemon's owner service: the ssh_master step probes that master before
// it starts its own, goes on whatever the probe answers (a stopped master
// times out), and leaves the session as it was.
TEST_F(DoctorHome, ALiveOwnerHeldSessionIsProbedFirst) {
  test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  ensureDaemon();
  // This process leases the master as a session's client does, under the
  // environment the doctor runs get, so both name the same destination.
  test::EnvGuard guard;
  guard.set("KEL_HOME", home_.path());
  guard.set("KEL_SSH_CONFIG", sshd.config());
  guard.set("XDG_RUNTIME_DIR", runtimeDir());
  sshd.useAgent(guard);
  ssh::Pool session(ssh::PoolRole::client, home_.path());
  auto leased = session.ensureMasterWithSelection("box");
  ASSERT_TRUE(leased) << errorName(leased.error()) << " "
                      << session.copyEstablishFailure(2048).value_or(ssh::EstablishFailed{}).reason.value_or("");
  const std::string sock = *session.controlSocketPath("box");
  session_state::SessionState state;
  session_state::SessionEntry entry;
  entry.host = entry.ssh_host = entry.slug = "box";
  entry.control_socket = sock;
  entry.created_at = "2026-01-01T00:00:00Z";
  state.sessions.push_back(entry);
  ASSERT_TRUE(session_state::writeClientRegistry(home_.path(), state));
  const std::vector<std::string> check = {"/usr/bin/ssh", "-F", sshd.config(), "-S", sock, "-O", "check", "box"};
  const auto checked = test::run(check);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const auto at = checked.err.find("(pid=");
  ASSERT_NE(at, std::string::npos) << checked.err;
  const pid_t master = std::stoi(checked.err.substr(at + 5));

  const auto run = env({"KEL_SSH_CONFIG=" + sshd.config(), sshd.agentVar(),
                        "KEL_REMOTE_HOME=~/.kel-doctor-absent-" + std::to_string(::getpid())});
  for (bool stopped : {false, true}) {
    if (stopped) {
      ASSERT_EQ(::kill(master, SIGSTOP), 0);
    }
    KelRun r = doctor({"box", "--json"}, run);
    if (stopped) ::kill(master, SIGCONT);
    auto rows = rowsOf(r.out);
    ASSERT_GE(rows.size(), 1u) << r.out << r.err;
    EXPECT_EQ(rows[0].step, "ssh_master");
    EXPECT_EQ(rows[0].status, "pass") << rows[0].summary << "\n" << r.err;
    EXPECT_EQ(rows[0].summary, "healthy (established)");
    // Only the stopped master leaves a trace: its control check ran out.
    EXPECT_EQ(r.err.find("probe_master_timeout host=box stage=control_check") != std::string::npos, stopped)
        << r.err;
    EXPECT_TRUE(noPrivateProcess());
    EXPECT_TRUE(privateHomes().empty());
    EXPECT_EQ(test::run(check).status, 0);
  }
  auto ride = session.exec("box", "true", {});
  ASSERT_TRUE(ride) << errorName(ride.error());
  EXPECT_EQ(ride->term, (ssh::Term{ssh::Term::Kind::exited, 0}));
  session.release("box");
}

// KEL_AGENT=none in the environment of the real binary, with SSH_AUTH_SOCK
// naming a working agent that holds the only key the server takes for
// "agentbox": the selection is disabled, so ssh never gets the agent and
// the login fails, the gate keeps its records under "no-agent", and a host
// whose key is a file shows the disabled selection in the doctor's facts.
// Without KEL_AGENT the same agent is selected and the login succeeds.
TEST_F(DoctorHome, KelAgentNoneKeepsAWorkingAgentFromSsh) {
  // Not the fixture's agent: which agent ssh gets is what this test is about.
  test::LoopbackSshd sshd;
  ASSERT_TRUE(sshd.ready()) << sshd.error();
  test::ShortDir dir;
  test::RealSshAgent agent(dir.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir.file("k")));
  {
    std::ofstream keys(sshd.dir() + "/authorized_keys", std::ios::app);
    keys << test::readFile(dir.file("k.pub"));
  }
  test::writeFile(home_.file("agent_ssh_config"),
                  test::readFile(sshd.config()) + "Host agentbox\n  HostName 127.0.0.1\n  Port " +
                      std::to_string(sshd.port()) + "\n  User " + sshd.user() + "\n  IdentityFile " +
                      dir.file("absent") + "\n  UserKnownHostsFile " + sshd.dir() +
                      "/known_hosts\n  StrictHostKeyChecking no\n  BatchMode yes\n  LogLevel ERROR\n"
                      "  SetEnv SHLVL=1\n");
  const std::string gate = runtimeDir() + "/kel-agent-gate/";
  const std::string agent_key = agent_gate::deriveKey(agent.path());
  const auto lane = [](const char* host) {
    const auto id = agent_gate::hostTarget(host);
    return std::string(id.data(), id.size());
  };
  const auto run = [&](const char* host, bool disabled) {
    std::vector<std::string> extra = {"KEL_SSH_CONFIG=" + home_.file("agent_ssh_config"),
                                      "KEL_REMOTE_HOME=~/.kel-doctor-absent-" + std::to_string(::getpid()),
                                      "SSH_AUTH_SOCK=" + agent.path()};
    if (disabled) extra.push_back("KEL_AGENT=none");
    KelRun r = doctor({host, "--json"}, env(extra));
    EXPECT_EQ(r.status, 1) << r.err;
    auto rows = rowsOf(r.out);
    EXPECT_FALSE(rows.empty()) << r.out << r.err;
    if (!rows.empty()) {
      EXPECT_EQ(rows[0].step, "ssh_master");
    }
    EXPECT_TRUE(noPrivateProcess());
    return rows.empty() ? Row{} : rows[0];
  };

  const Row selected = run("agentbox", false);
  EXPECT_EQ(selected.status, "pass") << selected.summary;
  ASSERT_TRUE(selected.details);
  EXPECT_TRUE(selected.details->starts_with("agent_selected=env path=" + agent.path() + "\n")) << *selected.details;
  EXPECT_TRUE(selected.details->ends_with("\nattach_forwarding=" + agent.path() + "\n")) << *selected.details;
  EXPECT_TRUE(std::filesystem::exists(gate + agent_key + ".warm"));
  EXPECT_FALSE(std::filesystem::exists(gate + "no-agent.warm"));

  const Row file_key = run("box", true);
  EXPECT_EQ(file_key.status, "pass") << file_key.summary;
  // The fixture's config leaves IdentityAgent at its default, as a user's
  // does: the master would follow SSH_AUTH_SOCK, which the opt-out removes.
  EXPECT_EQ(file_key.details,
            "agent_selected=none reason=disabled\nmaster_identity_agent=default effective=none\nattach_forwarding=none\n");
  EXPECT_TRUE(std::filesystem::exists(gate + "no-agent.warm"));

  const Row refused = run("agentbox", true);
  EXPECT_EQ(refused.status, "fail");
  ASSERT_TRUE(refused.details);
  EXPECT_NE(refused.details->find("Permission denied (publickey)"), std::string::npos) << *refused.details;
  EXPECT_EQ(test::readFile(gate + "no-agent-" + lane("agentbox") + ".cooloff"), "1\n");
  EXPECT_FALSE(std::filesystem::exists(gate + agent_key + "-" + lane("agentbox") + ".cooloff"));
}

// The remote daemon's steps over an endpoint that leads to a real daemon,
// and the placeholders after the transport is lost.
TEST_F(DoctorHome, RemoteDaemonStepsAndTransportLoss) {
  ensureDaemon();
  test::TempDir project;
  doctor::RemoteDaemonSteps steps;
  steps.home = home_.path();
  steps.remote_home = home_.path();
  steps.project_root = project.path();
  steps.deadline_mono_ms = io_ctx::systemClock().monotonicMs() + 30000;
  doctor::Rows rows;
  ASSERT_TRUE(doctor::appendRemoteDaemonSteps(rows, doctor::DiagnosticEndpoint{home_.file("kel.sock")}, steps));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].step, doctor::Step::push_config);
  EXPECT_TRUE(rows[0].summary.starts_with("push: ") && rows[0].summary.ends_with(" (remote home)")) << rows[0].summary;
  EXPECT_EQ(rows[1].step, doctor::Step::machine_name);
  const std::string recorded = test::readFile(home_.file("host-name"));
  EXPECT_EQ(rows[1].summary, "machine name: " + recorded.substr(0, recorded.find('\n')) + " (remote home)");
  EXPECT_EQ(rows[2].summary, "watch: connected");
  EXPECT_EQ(rows[3].step, doctor::Step::login_session);
  EXPECT_EQ(rows[4].summary, "shells join clean (0 backings)");
  EXPECT_EQ(rows[5].summary, "exists");

  // A daemon that hangs up on every request.
  const std::string sock = home_.file("gone.sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) ::close(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  doctor::Rows lost;
  ASSERT_TRUE(doctor::appendRemoteDaemonSteps(lost, doctor::DiagnosticEndpoint{sock}, steps));
  stop = true;
  closer.join();
  ::close(fd);
  ASSERT_EQ(lost.size(), 6u);
  EXPECT_EQ(lost[0].status, doctor::Status::fail);
  EXPECT_EQ(lost[0].summary, "transport lost");
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(lost[i].status, doctor::Status::warn);
    EXPECT_EQ(lost[i].summary, "unknown (transport lost)");
    EXPECT_EQ(lost[i].elapsed_ms, 0u);
  }
  EXPECT_EQ(doctor::exitCode(lost), 1);
}

pid_t childOf(pid_t pid) {
  const std::string children = test::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return children.empty() ? -1 : std::stoi(children);
}

// A throwaway account logged into through a loopback sshd, whose home lies
// in a temporary directory and whose own kel home (~/.kel-t) is served by a
// keld of this build: the full remote report through the temporary tunnel,
// then the same run once that daemon stopped. Root only.
void DoctorHome::remoteRunsAgainstADeployedDaemon() {
  test::RemoteAccount account("keldoc");
  ASSERT_TRUE(account.ready()) << account.error();
  const std::string rhome = account.home();
  const std::string khome = rhome + "/.kel-t";
  account.addKelHome(khome);
  auto asUser = [&](const std::string& command) { return account.as(command, khome); };
  // Whatever happens below, the account's daemon is stopped before the
  // account goes.
  struct StopDaemon {
    const test::RemoteAccount& account;
    std::string khome;
    ~StopDaemon() { (void)account.as(khome + "/bin/keld daemon --stop >/dev/null 2>&1", khome); }
  } stop{account, khome};
  const test::LoopbackSshd& sshd = account.sshd();
  auto started = asUser(khome + "/bin/keld daemon --ensure");
  ASSERT_EQ(started.status, 0) << started.err;
  const auto env = this->env({"KEL_SSH_CONFIG=" + sshd.config(), "KEL_REMOTE_HOME=~/.kel-t", sshd.agentVar()});

  KelRun r = doctor({"box", "--json"}, env);
  auto rows = rowsOf(r.out);
  std::vector<std::string> steps;
  for (const auto& row : rows) steps.push_back(row.step);
  EXPECT_EQ(steps, (std::vector<std::string>{"ssh_master", "rpc_tunnel", "push_config", "machine_name", "watch",
                                             "login_session", "shells", "project_root"}))
      << r.out << r.err;
  if (rows.size() == 8) {
    EXPECT_EQ(rows[0].summary, "healthy (established)");
    EXPECT_EQ(rows[1].status, "pass");
    EXPECT_EQ(rows[1].summary, "responding (temporary tunnel)");
    // The daemon's own push_status reply (nulls for what it has none of) is
    // understood.
    EXPECT_EQ(rows[2].status, "pass") << rows[2].summary;
    EXPECT_TRUE(rows[2].summary.ends_with(" (remote home)")) << rows[2].summary;
    const std::string recorded = test::readFile(khome + "/host-name");
    EXPECT_EQ(rows[3].summary, "machine name: " + recorded.substr(0, recorded.find('\n')) + " (remote home)");
    EXPECT_EQ(rows[4].summary, "watch: connected");
    EXPECT_EQ(rows[6].summary, "shells join clean (0 backings)");
    EXPECT_EQ(rows[7].summary, "exists");
    EXPECT_EQ(rows[7].details, rhome);
    for (const auto& row : rows) EXPECT_NE(row.status, "fail") << row.step << ": " << row.summary;
  }
  EXPECT_TRUE(noPrivateProcess());
  EXPECT_TRUE(privateHomes().empty());

  auto stopped = asUser(khome + "/bin/keld daemon --stop");
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  KelRun lost = doctor({"box", "--json"}, env);
  EXPECT_EQ(lost.status, 1) << lost.err;
  auto two = rowsOf(lost.out);
  ASSERT_EQ(two.size(), 2u) << lost.out << lost.err;
  EXPECT_EQ(two[0].step, "ssh_master");
  EXPECT_EQ(two[0].status, "pass");
  EXPECT_EQ(two[1].step, "rpc_tunnel");
  EXPECT_EQ(two[1].status, "fail");
  EXPECT_EQ(two[1].summary, "RpcTransportLost");
  EXPECT_TRUE(noPrivateProcess());
  EXPECT_TRUE(privateHomes().empty());
}

// The agent gate's cool-off for the target host, as failed connections of
// any run of this user leave it: one that ends within the diagnosis deadline
// is waited out and the connection tried; one that outlasts the deadline
// fails the ssh_master row at once instead of being slept out.
void DoctorHome::coolOffIsWaitedOutOnlyWithinTheDeadline() {
  const std::string gate = runtimeDir() + "/kel-agent-gate";
  ::mkdir(gate.c_str(), 0700);
  const auto lane = agent_gate::hostTarget("deadbox");
  const std::string record = gate + "/no-agent-" + std::string(lane.data(), lane.size()) + ".cooloff";
  struct Case {
    const char* failures;  // 1: a 2 s cool-off; 6: a minute
    bool tried;
  };
  for (const Case& c : {Case{"1\n", true}, Case{"6\n", false}}) {
    const auto written = Clock::now();
    test::writeFile(record, c.failures);
    KelRun r = doctor({"deadbox", "--json"}, env());
    const auto took = Clock::now() - written;
    EXPECT_EQ(r.status, 1) << r.err;
    auto rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out << r.err;
    EXPECT_EQ(rows[0].step, "ssh_master");
    EXPECT_EQ(rows[0].status, "fail");
    if (c.tried) {
      EXPECT_EQ(rows[0].description, "SSH connection refused") << rows[0].summary;
      EXPECT_GE(took, 1900ms);
    } else {
      EXPECT_EQ(rows[0].summary, "CooloffActive");
      EXPECT_FALSE(rows[0].description) << *rows[0].description;
      // The minute would outlast the diagnosis deadline (30 s) and the
      // run's own limit here (60 s).
      EXPECT_LT(took, 30s);
    }
    EXPECT_TRUE(privateHomes().empty());
  }
  ::unlink(record.c_str());
}

// A full registry: the supervisor's reclamation worker sweeps one batch and
// the run goes on; the run's own sweeps take two more batches.
void DoctorHome::fullRegistryIsReclaimed() {
  const std::string root = privateRoot();
  ::mkdir(root.c_str(), 0700);
  ASSERT_TRUE(privateHomes().empty());
  for (int i = 0; i < 4096; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "z%05d", i);
    ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0700), 0);
  }
  KelRun r = doctor({"deadbox", "--json"}, env());
  EXPECT_EQ(r.status, 1) << r.err;
  auto rows = rowsOf(r.out);
  ASSERT_EQ(rows.size(), 1u) << r.out << r.err;
  EXPECT_EQ(rows[0].description, "SSH connection refused");
  const std::size_t left = privateHomes().size();
  EXPECT_LE(left, 4096u - 128u);
  EXPECT_GE(left, 4096u - 192u);
  for (const auto& h : privateHomes()) std::filesystem::remove_all(h);
}

// Everything that touches the shared private-home root runs in this one test.
// What another account made at the old shared name /tmp/kel-doc-<uid> (a
// file, a directory of its own, a link) is none of a run's business: the
// private homes live in the runtime directory, else in the home.
TEST_F(DoctorHome, AnotherAccountsTmpEntryDoesNotStopARemoteRun) {
  const passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the kel-test account";
  const std::string planted = "/tmp/kel-doc-" + std::to_string(::geteuid());
  struct ::stat st {};
  const bool made = ::lstat(planted.c_str(), &st) != 0;
  if (made) {
    auto r = test::run({"/usr/bin/setpriv", "--reuid=kel-test", "--regid=kel-test", "--clear-groups", "/bin/sh", "-c",
                        "umask 022 && mkdir " + planted});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct Unplant {
    bool made;
    std::string path;
    ~Unplant() {
      if (made) ::rmdir(path.c_str());
    }
  } unplant{made, planted};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"XDG_RUNTIME_DIR=" + runtimeDir(), privateRoot()},
      {"XDG_RUNTIME_DIR=", home_.file("doctor")},
  };
  for (const auto& [runtime, root] : cases) {
    KelRun r = doctor({"deadbox", "--json"}, env({runtime}));
    EXPECT_EQ(r.err.find("UnsafeDoctorTempRoot"), std::string::npos) << runtime << ": " << r.err;
    auto rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 1u) << runtime << ": " << r.out << r.err;
    EXPECT_EQ(rows[0].step, "ssh_master");
    EXPECT_EQ(rows[0].description, "SSH connection refused");
    ASSERT_EQ(::lstat(root.c_str(), &st), 0) << root;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
}

TEST_F(DoctorHome, RemoteRunsSignalsAndPrivateHomes) {
  // A listener that accepts and never speaks: ssh waits for its banner.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  {
    std::ofstream c(home_.file("ssh_config"), std::ios::app);
    c << "Host hangbox\n  HostName 127.0.0.1\n  Port " << ntohs(a.sin_port) << "\n  ConnectTimeout 60\n  BatchMode yes\n";
    // The same silence behind a ProxyCommand: a child of the master that
    // outlives it unless its whole group is ended.
    c << "Host proxybox\n  HostName 127.0.0.1\n  ProxyCommand /bin/sleep 600\n  ConnectTimeout 60\n"
      << "  BatchMode yes\n";
  }
  {
    // A refused connection is the one ssh_master row.
    KelRun r = doctor({"deadbox", "--json"}, env());
    EXPECT_EQ(r.status, 1) << r.err;
    auto rows = rowsOf(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].step, "ssh_master");
    EXPECT_EQ(rows[0].status, "fail");
    EXPECT_EQ(rows[0].description, "SSH connection refused");
    EXPECT_TRUE(privateHomes().empty());
  }
  {
    // A real sshd: the private master is established, then torn down with
    // its home.
    test::LoopbackSshd sshd;
    if (sshd.ready()) {
      KelRun r = doctor({"box", "--json"}, env({"KEL_SSH_CONFIG=" + sshd.config(), sshd.agentVar()}));
      auto rows = rowsOf(r.out);
      ASSERT_GE(rows.size(), 2u) << r.err;
      EXPECT_EQ(rows[0].step, "ssh_master");
      EXPECT_EQ(rows[0].status, "pass") << r.err;
      EXPECT_EQ(rows[0].summary, "healthy (established)");
      EXPECT_EQ(rows[1].step, "rpc_tunnel");
      EXPECT_TRUE(noPrivateProcess());
      EXPECT_TRUE(privateHomes().empty());
      // No daemon behind the remote home: the tunnel's probe ends the run.
      // A refused remote home ends it before any tunnel, with the refusal.
      const std::vector<std::pair<std::string, std::string>> homes = {
          {"~/.kel-doctor-absent-" + std::to_string(::getpid()), "RpcTransportLost"},
          {"/abs",
           "Host 'box' selected home '/abs' from KEL_REMOTE_HOME: InvalidRemoteHome. Select a valid isolated home "
           "outside the account .kel and the local client home"}};
      for (const auto& [remote_home, summary] : homes) {
        KelRun t = doctor({"box", "--json"},
                          env({"KEL_SSH_CONFIG=" + sshd.config(), sshd.agentVar(), "KEL_REMOTE_HOME=" + remote_home}));
        EXPECT_EQ(t.status, 1) << t.err;
        auto two = rowsOf(t.out);
        ASSERT_EQ(two.size(), 2u) << t.out << t.err;
        EXPECT_EQ(two[0].status, "pass");
        EXPECT_EQ(two[1].step, "rpc_tunnel");
        EXPECT_EQ(two[1].status, "fail");
        EXPECT_EQ(two[1].summary, summary);
        EXPECT_TRUE(noPrivateProcess());
        EXPECT_TRUE(privateHomes().empty());
      }
    } else {
      ADD_FAILURE() << "loopback sshd: " << sshd.error();
    }
  }
  if (::geteuid() == 0) remoteRunsAgainstADeployedDaemon();
  for (int sig : {SIGINT, SIGTERM}) {
    Spawned s = spawnKel({"proxybox"}, env(), "/", true);
    // The worker is running its pipeline once the run's own private home
    // exists (the only child before it is the target's ssh -G, and before
    // the home the signal handler may not be in place yet); its master is
    // waiting for the banner once the ProxyCommand runs.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          if (!hasOwnHome(s.pid) || childOf(s.pid) <= 0) return false;
          for (const auto& p : sessionProcesses(s.pid)) {
            if (p.find("/bin/sleep 600") != std::string::npos) return true;
          }
          return false;
        },
        20s));
    const auto sent = Clock::now();
    ::kill(s.pid, sig);
    KelRun r = finish(s, 60s);
    EXPECT_EQ(r.status, 130) << r.err;
    // Ends on the signal, not at the master's banner wait (the sleep 600)
    // nor at the minute the finish allows: the bound is a loaded machine's.
    EXPECT_LT(Clock::now() - sent, 20s);
    // Nothing the run started outlives it, its private master and the
    // master's ProxyCommand included. The killed group's processes and the
    // group supervisor that ends the master's own may take a moment after
    // the run's exit to end, and more than one on a loaded machine.
    EXPECT_TRUE(test::waitUntil([&] { return noPrivateProcess(); }, 10s));
    std::vector<std::string> left;
    EXPECT_TRUE(test::waitUntil([&] { return (left = sessionProcesses(s.pid)).empty(); }, 10s))
        << ::testing::PrintToString(left);
    for (const auto& h : privateHomes()) {
      // Left only when its teardown failed; then its owner lock is free.
      const int o = ::open((h + "/owner").c_str(), O_RDONLY | O_CLOEXEC);
      if (o < 0) continue;
      EXPECT_EQ(::flock(o, LOCK_EX | LOCK_NB), 0) << h;
      ::close(o);
    }
  }
  {
    // The sanitizer would turn the signal into an exit of its own.
    Spawned s = spawnKel({"hangbox"}, env({"ASAN_OPTIONS=handle_segv=0:detect_leaks=0"}));
    ASSERT_TRUE(test::waitUntil([&] { return hasOwnHome(s.pid) && childOf(s.pid) > 0; }, 20s));
    ::kill(childOf(s.pid), SIGSEGV);
    KelRun r = finish(s, 20s);
    EXPECT_EQ(r.status, 139) << r.err;
  }
  // The next remote run sweeps what the signalled runs left.
  KelRun swept = doctor({"deadbox", "--json"}, env());
  EXPECT_EQ(swept.status, 1);
  EXPECT_TRUE(privateHomes().empty());
  ::close(fd);
  coolOffIsWaitedOutOnlyWithinTheDeadline();
  fullRegistryIsReclaimed();

  // An unsafe root or a foreign entry refuses every remote run; a local run
  // never creates the root.
  const std::string root = privateRoot();
  ::chmod(root.c_str(), 0755);
  KelRun unsafe = doctor({"deadbox"}, env());
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_EQ(unsafe.err, "kel: doctor failed: UnsafeDoctorTempRoot\n");
  ::chmod(root.c_str(), 0700);
  test::writeFile(root + "/x", "");
  KelRun foreign = doctor({"deadbox"}, env());
  EXPECT_EQ(foreign.err, "kel: doctor failed: UnexpectedDoctorRegistryEntry\n");
  ::unlink((root + "/x").c_str());
  std::filesystem::remove_all(root);
  doctor({"--json"}, env());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace kel
