// The remote road's settings and children as a person meets them: the built
// kel in a temporary home, the host "lo" a real loopback sshd logged into as
// a throwaway account whose home lies in the test's directory and whose own
// kel home (~/.kel-t) runs its own daemon, the login key in a real ssh-agent
// in SSH_AUTH_SOCK as most users keep it. A relative KEL_SSH_CONFIG works
// from any directory; config.toml's settings of a registered host reach a
// remote attach (a launcher in a second remote home, ~/.kel-f, records what
// it was asked); the start's round-trip probe dials the host's destination;
// a remote verb ended by a signal leaves no process behind. Root only (the
// account is created and removed here).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/listed_shells.h"
#include "support/remote_account.h"
#include "support/regex.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel {
namespace transport_road_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

test::RemoteAccount* remote_account = nullptr;
const std::string* user = nullptr;
const test::LoopbackSshd* sshd = nullptr;

std::string rhome() { return remote_account->home(); }
std::string remoteHome() { return rhome() + "/.kel-t"; }
std::string fakeHome() { return rhome() + "/.kel-f"; }
std::string sshConfig() { return remote_account->root() + "/ssh_config"; }

test::RunResult asUser(const std::string& command) { return remote_account->as(command, remoteHome()); }

// The processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto paren = line.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Whether a process runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

class TransportRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("keltr");
    if (!remote_account->ready()) return;
    user = &remote_account->user();
    sshd = &remote_account->sshd();
    remote_account->addKelHome(remoteHome());
    remote_account->addKelHome(fakeHome(), false);
    // Only "lo" names the server here: any other alias must be dialed
    // through its configured destination.
    remote_account->writeSshConfig("lo");
    auto daemon = asUser(remoteHome() + "/bin/keld daemon --ensure");
    if (daemon.status != 0) ADD_FAILURE() << "remote daemon: " << daemon.err;
  }
  static void TearDownTestSuite() {
    if (remote_account && remote_account->ready()) (void)asUser(remoteHome() + "/bin/keld daemon --stop");
    delete remote_account;
    remote_account = nullptr;
    user = nullptr;
    sshd = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    fs::create_directories(account() + "/.config/kel");
    env_.set("HOME", account());
    env_.set("KEL_SSH_CONFIG", sshConfig());
    env_.set("KEL_REMOTE_HOME", "~/.kel-t");
    env_.set("PATH", "/usr/bin:/bin");
    sshd->useAgent(env_);
    env_.unset("KEL_ADAPTIVE_BUDGETS");
    fs::create_directories(home_.path() + "/tmp");
    ::chmod((home_.path() + "/tmp").c_str(), 0700);
    env_.set("TMPDIR", home_.path() + "/tmp");
    env_.unset("XDG_RUNTIME_DIR");
    writeFile(home_.file("config.json"),
              R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    // A failure on a loaded machine is read from the daemon's log, where
    // the owner service keeps ssh's own words.
    if (HasFailure()) std::cerr << "the daemon's log:\n" << readFile(home_.path() + "/daemon-stderr.log");
    for (const auto& b : created_) (void)asUser(remoteHome() + "/bin/keld kill --local-only " + b);
    (void)kel({"daemon", "--stop"});
  }

  std::string account() const { return home_.path() + "/account"; }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  // A detached shell on the host running `words`, by `kel new`.
  std::string remoteShell(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"new", "--no-attach", "lo", "--exec", "--"};
    args.insert(args.end(), words.begin(), words.end());
    auto made = kel(args);
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    if (m.size() < 2) return {};
    created_.push_back(m[1]);
    return m[1];
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "KEL_AGENT", "SSH_AUTH_SOCK", "TMPDIR",
                     "XDG_RUNTIME_DIR", "KEL_ADAPTIVE_BUDGETS"};
  test::TempHome home_;
  std::vector<std::string> created_;
};

// The daemon is started from one directory and the verbs run from another,
// each naming the configuration by a path relative to where it runs.
TEST_F(TransportRoad, ARelativeSshConfigIsReadWhereTheUserGaveIt) {
  const std::string first = home_.path() + "/first", second = home_.path() + "/second";
  fs::create_directories(first);
  fs::create_directories(second + "/conf");
  fs::copy_file(sshConfig(), second + "/conf/ssh_config");
  auto ensured = test::run({"/bin/sh", "-c", "cd '" + first + "' && exec '" + KEL_BINARY + "' daemon --ensure"});
  ASSERT_EQ(ensured.status, 0) << ensured.err;
  auto inSecond = [&](const std::string& words) {
    return test::run({"/bin/sh", "-c", "cd '" + second + "' && exec '" + KEL_BINARY + "' " + words},
                     {"KEL_SSH_CONFIG=conf/ssh_config"});
  };
  auto up = inSecond("up --no-attach lo");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Host ready: lo"), std::string::npos) << up.out;
  auto ls = inSecond("ls lo");
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  auto down = inSecond("down lo");
  EXPECT_EQ(down.status, 0) << down.out << down.err;
}

// A host in both the registry and config.toml: the file's project root is
// the remote attach's fallback directory and its TERM is the preference. A
// launcher in a second remote home records what the attach asked of it.
TEST_F(TransportRoad, ConfigTomlSettingsOfARegisteredHostReachTheRemoteAttach) {
  env_.set("KEL_REMOTE_HOME", "~/.kel-f");
  const std::string seen = fakeHome() + "/seen";
  const std::string launcher = fakeHome() + "/bin/keld";
  writeFile(launcher, "#!/bin/sh\n[ \"$1\" = attach ] && printf '%s\\n' \"$@\" > " + seen + "\nexit 0\n");
  const passwd* pw = ::getpwnam(user->c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(launcher.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ::chmod(launcher.c_str(), 0755);
  writeFile(account() + "/.config/kel/config.toml",
            "[hosts.lo]\nproject_root = \"/srv/lo project\"\nterm = \"xterm-256color\"\n");
  auto attached = kel({"attach", "--detached", "lo/s9"});
  EXPECT_EQ(attached.status, 0) << attached.out << attached.err;
  EXPECT_EQ(attached.err.find("TERM preference"), std::string::npos) << attached.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(seen); }, 30s)) << attached.err;
  EXPECT_EQ(readFile(seen), "attach\n--local-only\n--fallback-cwd\n/srv/lo project\n--detached\ns9\n");

  // The same file broken is refused on this road as on every other.
  writeFile(account() + "/.config/kel/config.toml", "[hosts.lo\n");
  auto broken = kel({"attach", "--detached", "lo/s9"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "kel: failed to load config\n");
}

// A host the registry and config.toml give different destinations: every
// verb that takes the word dials the registry's, never the file's.
TEST_F(TransportRoad, TheRegistryNamesTheHostForEveryVerb) {
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-2","display_name":"two","ssh_host":"lo","connected":true}]})");
  writeFile(account() + "/.config/kel/config.toml", "[hosts.two]\nssh = \"nowhere.invalid\"\n");
  auto up = kel({"up", "--no-attach", "two"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Host ready: two"), std::string::npos) << up.out;
  auto made = kel({"new", "--no-attach", "two", "--exec", "--", "sleep", "600"});
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^two/(s[0-9]+)\\.g[0-9]+\n$"))) << made.out << made.err;
  const std::string handle = m[1];
  created_.push_back(made.out.substr(4, made.out.size() - 5));
  auto ls = kel({"ls", "two"});
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  EXPECT_TRUE(test::listedByName(ls.out, "two/" + handle)) << ls.out << ls.err;
  auto attached = kel({"attach", "--detached", "two/" + handle});
  EXPECT_EQ(attached.status, 0) << attached.out << attached.err;
  auto down = kel({"down", "two"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  auto killed = kel({"kill", "--all", "two", "--yes"});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  for (const auto& r : {up, made, ls, attached, down, killed}) {
    EXPECT_EQ(r.err.find("nowhere.invalid"), std::string::npos) << r.err;
  }
}

// A configured alias that ssh itself does not know: the probe of the start
// dials its destination.
TEST_F(TransportRoad, TheStartsRoundTripProbeDialsTheDestination) {
  writeFile(account() + "/.config/kel/config.toml", "[hosts.far]\nssh = \"lo\"\n");
  env_.set("KEL_ADAPTIVE_BUDGETS", "1");
  const std::string log = home_.path() + "/up.ndjson";
  auto up = kel({"up", "--no-attach", "--log-file", log, "far"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_EQ(up.err.find("Could not resolve hostname"), std::string::npos) << up.err;
  EXPECT_EQ(up.err.find("rtt probe failed"), std::string::npos) << up.err;
  bool probed = false;
  std::ifstream in(log);
  for (std::string l; std::getline(in, l);) {
    json e = json::parse(l, nullptr, false);
    if (!e.is_object() || e.value("type", "") != "phase_end" || e.value("name", "") != "rtt_probe") continue;
    probed = e.value("outcome", "") == "ok" && e.contains("data") && e["data"].contains("measured_exec_ms");
  }
  EXPECT_TRUE(probed) << readFile(log);
}

// `kel watch` and `kel attach` in a terminal and `kel wait` in a pipe on the
// host, each ended by SIGTERM while its ssh runs: nothing the verb started
// outlives it.
TEST_F(TransportRoad, ASignalledRemoteVerbTakesItsChildrenWithIt) {
  const std::string backing = remoteShell({"sleep", "600"});
  ASSERT_FALSE(backing.empty());
  const std::string tmux = "kel-tr-" + std::to_string(::getpid());
  struct Kill {
    std::string server;
    ~Kill() { (void)test::run({"/usr/bin/tmux", "-L", server, "kill-server"}); }
  } kill_tmux{tmux};
  // The kel a pane's shell runs, or 0.
  auto findVerb = [](pid_t pane) {
    for (pid_t c : childrenOf(pane)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec) == fs::path(KEL_BINARY)) return c;
    }
    return pid_t{0};
  };
  // The verb whose children are watched: its pid, whether it is ours to
  // reap, and the pane whose shell runs it.
  struct Started {
    pid_t verb = 0;
    bool ours = false;
    pid_t pane = 0;
  };
  auto start = [&](const std::vector<std::string>& words, bool terminal) -> Started {
    if (terminal) {
      // The pane's shell stays: a verb that ends leaves no hang-up behind
      // to end its children for it.
      std::string line = "env KEL_HOME=" + home_.path() + " HOME=" + account() + " KEL_SSH_CONFIG=" + sshConfig() +
                         " KEL_REMOTE_HOME='~/.kel-t' TMPDIR=" + home_.path() + "/tmp SSH_AUTH_SOCK=" +
                         sshd->agentSocket() + " " + KEL_BINARY;
      for (const auto& w : words) line += " '" + w + "'";
      auto made = test::run({"/usr/bin/tmux", "-L", tmux, "-f", "/dev/null", "new-session", "-d", "-s", words[0], "-x",
                             "100", "-y", "30", "-P", "-F", "#{pane_pid}",
                             "sh -c \"" + line + "; sleep 600\""});
      EXPECT_EQ(made.status, 0) << made.err;
      const pid_t pane = static_cast<pid_t>(std::atoi(made.out.c_str()));
      pid_t verb = 0;
      EXPECT_TRUE(waitUntil([&] { return (verb = findVerb(pane)) != 0; }, 30s));
      return {verb, false, pane};
    }
    const pid_t verb = ::fork();
    if (verb == 0) {
      std::vector<std::string> argv = {KEL_BINARY};
      argv.insert(argv.end(), words.begin(), words.end());
      std::vector<char*> ptrs;
      for (auto& w : argv) ptrs.push_back(w.data());
      ptrs.push_back(nullptr);
      ::freopen("/dev/null", "r", stdin);
      ::freopen("/dev/null", "w", stdout);
      ::execv(ptrs[0], ptrs.data());
      ::_exit(127);
    }
    return {verb, true, 0};
  };
  const struct {
    std::vector<std::string> words;
    bool terminal;
  } verbs[] = {
      {{"watch", "lo/" + backing, "--until", "gone", "--timeout", "300"}, true},
      {{"attach", "lo/" + backing.substr(0, backing.find('.'))}, true},
      {{"wait", "lo/" + backing, "--timeout", "300"}, false},
  };
  for (const auto& v : verbs) {
    const Started s = start(v.words, v.terminal);
    const pid_t verb = s.verb;
    const bool ours = s.ours;
    ASSERT_GT(verb, 0) << v.words[0];
    // Its ssh (and whatever that starts) while it waits on the host.
    std::set<pid_t> started;
    ASSERT_TRUE(waitUntil([&] {
      for (pid_t c : childrenOf(verb)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec).filename() != "ssh") continue;
        started.insert(c);
        for (pid_t g : childrenOf(c)) started.insert(g);
      }
      return !started.empty();
    }, 30s)) << v.words[0] << (v.terminal ? "\nits pane shows:\n" + test::paneScreen(tmux, {"-t", v.words[0], "-S", "-50"}) : "")
             << "\nthe daemon's log:\n" << readFile(home_.path() + "/daemon-stderr.log");
    ASSERT_EQ(::kill(verb, SIGTERM), 0);
    if (ours) {
      // A verb that outlives its SIGTERM fails the test, never holds it.
      int status = 0;
      const bool reaped = waitUntil([&] { return ::waitpid(verb, &status, WNOHANG) == verb; }, 15s);
      if (!reaped) {
        ::kill(verb, SIGKILL);
        ::waitpid(verb, nullptr, 0);
      }
      ASSERT_TRUE(reaped) << v.words[0] << " outlived its SIGTERM";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << v.words[0] << " " << status;
    }
    EXPECT_TRUE(waitUntil([&] { return !running(verb); }, 15s)) << v.words[0];
    EXPECT_TRUE(waitUntil([&] {
      for (pid_t p : started) {
        if (running(p)) return false;
      }
      return true;
    }, 15s)) << v.words[0] << " left its ssh running";
    for (pid_t p : started) ::kill(p, SIGKILL);
  }
}

}  // namespace transport_road_test
}  // namespace kel
