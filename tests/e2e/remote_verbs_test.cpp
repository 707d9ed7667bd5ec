// The shell verbs on another host as a person runs them: the built kel in a
// temporary home, the host "lo" a real loopback sshd logged into as a
// throwaway account whose home lies in the test's directory, with the login
// key held by a real ssh-agent in SSH_AUTH_SOCK (one case runs without an
// agent, one with agents switched off), and that
// account's own kel home (~/.kel-t) served by its own daemon, with the
// shells created there by its own kel. `kel send|history|label|kill|wait
// lo/<shell>` ride the master the local daemon's owner service holds; fake
// launchers in a second remote home (~/.kel-f) show the exit-status rules,
// the launcher remedy, the run bound and a damaged history reply; `kel up
// lo` and `kel new lo` start shells there, detached or attached, and a shell
// there gets the user's agent only when its start forwards it. Root only
// (the account is created and removed here).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_gate/agent_gate.h"
#include "base/env_vars.h"
#include "base/sha256.h"
#include "base/slug.h"
#include "daemon/rpc_test_client.h"
#include "program/program_status_store.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/json.h"
#include "support/listed_shells.h"
#include "support/open_trace.h"
#include "support/remote_account.h"
#include "support/regex.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel {
namespace remote_verbs_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

constexpr std::uint8_t kCreate = 15;
constexpr std::uint8_t kShellsList = 18;
constexpr const char* kTmux = "/usr/bin/tmux";

test::RemoteAccount* remote_account = nullptr;
const std::string* user = nullptr;
const test::LoopbackSshd* sshd = nullptr;

std::string rhome() { return remote_account->home(); }
std::string remoteHome() { return rhome() + "/.kel-t"; }
std::string fakeHome() { return rhome() + "/.kel-f"; }
std::string sshConfig() { return remote_account->root() + "/ssh_config"; }

// A command run as the remote account, with its own kel home.
test::RunResult asUser(const std::string& command, const std::string& home = remoteHome()) {
  return remote_account->as(command, home);
}

class RemoteVerbs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelrv");
    if (!remote_account->ready()) return;
    user = &remote_account->user();
    sshd = &remote_account->sshd();
    remote_account->addKelHome(remoteHome());
    remote_account->addKelHome(fakeHome(), false);
    // The fixture names its server "box"; these tests call it "lo".
    remote_account->writeSshConfig("box loop lo");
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
    fs::create_directories(home_.path() + "/account");
    env_.set("HOME", home_.path() + "/account");
    env_.set("KEL_SSH_CONFIG", sshConfig());
    env_.set("KEL_REMOTE_HOME", "~/.kel-t");
    env_.set("PATH", "/usr/bin:/bin");
    sshd->useAgent(env_);
    // The agent gate's outcome files are the test's own: a failure another
    // test (or another run on this machine) armed there would defer this
    // test's walks ("admission cooloff active").
    fs::create_directories(home_.path() + "/tmp");
    ::chmod((home_.path() + "/tmp").c_str(), 0700);
    env_.set("TMPDIR", home_.path() + "/tmp");
    env_.unset("XDG_RUNTIME_DIR");
    writeFile(home_.file("config.json"),
              R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
    auto ensured = kel({"daemon", "--ensure"});
    ASSERT_EQ(ensured.status, 0) << ensured.err;
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    // A failure on a loaded machine is read from the daemon's log, where
    // the owner service keeps ssh's own words.
    if (HasFailure()) std::cerr << "the daemon's log:\n" << readFile(home_.path() + "/daemon-stderr.log");
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    for (const auto& b : created_) (void)asUser(remoteHome() + "/bin/keld kill --local-only " + b);
    (void)kel({"daemon", "--stop"});
  }

  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    auto r = test::run(args);
    r.err = test::withoutConnectionWaits(r.err);
    return r;
  }

  // From here on every ssh this home's processes start goes through a
  // wrapper first on PATH that writes its words down (sshRuns reads them);
  // the daemon is stopped, to start again with that PATH. The PATH set.
  std::string recordSshRuns() {
    env_.set("KEL_BINARY_PATH", KEL_BINARY);
    (void)kel({"daemon", "--stop"});
    const std::string bin = home_.path() + "/ssh-bin";
    fs::create_directories(bin);
    // One write a run, so that runs started together (doctor's sessions)
    // cannot interleave their words.
    writeFile(bin + "/ssh", "#!/bin/sh\nr='--- ssh'\nfor a; do r=\"$r\n$a\"; done\nprintf '%s\\n' \"$r\" >> " +
                                sshWords() + "\nexec /usr/bin/ssh \"$@\"\n");
    ::chmod((bin + "/ssh").c_str(), 0755);
    const std::string path = bin + ":/usr/bin:/bin";
    env_.set("PATH", path);
    return path;
  }
  std::string sshWords() const { return home_.path() + "/ssh-words"; }
  // The words of each ssh run the wrapper wrote down, in order.
  std::vector<std::vector<std::string>> sshRuns() const {
    std::vector<std::vector<std::string>> runs;
    std::istringstream in(readFile(sshWords()));
    for (std::string line; std::getline(in, line);) {
      if (line == "--- ssh") runs.emplace_back();
      else if (!runs.empty()) runs.back().push_back(line);
    }
    std::erase_if(runs, [](const auto& run) { return run.empty(); });
    return runs;
  }
  // Points kel at an ssh config in which "lofa" names the host too, with
  // `ForwardAgent yes`; with `others`, the config's other names stay. Its path.
  std::string forwardingSshConfig(bool others) {
    const std::string base = readFile(sshConfig());
    std::string forwarding = base;
    forwarding.replace(forwarding.find("Host box loop lo"), 16, "Host lofa\n  ForwardAgent yes");
    const std::string config = home_.path() + "/forwarding_ssh_config";
    writeFile(config, others ? base + forwarding : forwarding);
    env_.set("KEL_SSH_CONFIG", config);
    return config;
  }

  struct Shell {
    std::string handle, backing;
  };
  // The host's daemon's answer to a create of `cmd`, asked on its socket as
  // the account.
  std::string createOnHost(const std::vector<std::string>& cmd) {
    static unsigned serial = 0;
    char tag[17];
    std::snprintf(tag, sizeof tag, "%08x%08x", static_cast<unsigned>(::getpid()), ++serial);
    const std::string id = std::string(16, 'a') + tag;
    return askHost(kCreate, json({{"create_request_id", id}, {"cmd", cmd}}));
  }
  // The host's daemon's answer to one request, asked on its socket as the
  // account.
  std::string askHost(std::uint8_t method, const json& body) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const passwd* pw = ::getpwnam(user->c_str());
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(p[0]);
      if (::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) ::_exit(2);
      test::RpcClient c(remoteHome() + "/kel.sock");
      if (!c.ok()) ::_exit(3);
      c.send(method, body.dump());
      auto f = c.read();
      if (!f) ::_exit(4);
      ssize_t ignored = ::write(p[1], f->payload.data(), f->payload.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(p[1]);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) reply.append(buf, std::size_t(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status, 0) << reply;
    return reply;
  }

  // A shell of the remote home running `cmd`, reserved through its daemon
  // and started by the remote kel's own detached attach.
  Shell remoteShell(const std::vector<std::string>& cmd) {
    const std::string reply = createOnHost(cmd);
    json j = json::parse(reply, nullptr, false);
    Shell s{j.is_object() ? j.value("handle", "") : "", j.is_object() ? j.value("backing_id", "") : ""};
    EXPECT_FALSE(s.backing.empty()) << reply;
    std::string words;
    for (const auto& w : cmd) words += " '" + w + "'";
    auto started = asUser(remoteHome() + "/bin/keld attach --local-only --detached --expect-backing " + s.backing +
                          " " + s.handle + " --" + words);
    EXPECT_EQ(started.status, 0) << started.out << started.err;
    created_.push_back(s.backing);
    return s;
  }

  // The shell `kel new --no-attach <flag> <host>` started (kept in
  // created_); empty names when it did not start as it should.
  Shell detachedShell(const std::string& host, const std::string& flag) {
    auto made = kel({"new", "--no-attach", flag, host});
    kel::test::Match m;
    if (!regexMatch(made.out, m, kel::test::Regex("^" + host + "/(s[0-9]+)\\.(g[0-9]+)\n$"))) {
      ADD_FAILURE() << made.out << made.err;
      return {};
    }
    created_.push_back(m[1] + "." + m[2]);
    return Shell{m[1], created_.back()};
  }

  // A fake launcher in the second remote home.
  void fakeLauncher(const std::string& body) {
    const std::string path = fakeHome() + "/bin/keld";
    writeFile(path, "#!/bin/sh\n" + body);
    const passwd* pw = ::getpwnam(user->c_str());
    ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ::chmod(path.c_str(), 0755);
  }

  // The agent gate's name for the user's agent.
  static std::string agentKey() {
    const auto d = sha256::hex(sha256::digest(sshd->agentSocket()));
    return std::string(d.data(), 32);
  }
  // The login key as `ssh-add -l` lists it: "SHA256:...".
  static std::string loginKeyFingerprint() {
    const std::string line = test::run({"/usr/bin/ssh-keygen", "-lf", sshd->dir() + "/client_key.pub"}).out;
    const auto at = line.find("SHA256:");
    return at == std::string::npos ? std::string("?") : line.substr(at, line.find(' ', at) - at);
  }
  // The pids of the masters the local daemon holds, from their own `-O check`.
  std::vector<long> masterPids(const std::string& of = {}) {
    std::vector<long> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator((of.empty() ? home_.path() : of) + "/ssh/o2", ec)) {
      if (e.path().extension() != ".sock") continue;
      auto check = test::run({"/usr/bin/ssh", "-F", sshConfig(), "-S", e.path(), "-O", "check", "lo"});
      const std::string said = check.out + check.err;
      if (auto at = said.find("pid="); at != std::string::npos) pids.push_back(std::atol(said.c_str() + at + 4));
    }
    return pids;
  }

  // Those of them that forward the agent (run with -A).
  std::vector<long> forwardingMasterPids(const std::string& of = {}) {
    std::vector<long> pids;
    for (long pid : masterPids(of)) {
      const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.find(std::string("\0-A\0", 4)) != std::string::npos) pids.push_back(pid);
    }
    return pids;
  }

  std::string screen() { return kel::test::paneScreen(tmux_, {"-J"}); }
  // Whether the host's shells listing shows an attached shell whose agent
  // answers with keys, and no declaration pending anywhere: an agent an
  // attach declares serves once the host's probe of it ended, and while one
  // is pending the host admits no agent to the shell's connections. The
  // attach declares in its first frame, so a row with no client yet has not
  // heard it: a shell with a creation grant lists its keys through the grant
  // until the declaration comes and holds it up.
  bool attachedAgentServesWithNonePending() {
    const json reply = json::parse(askHost(kShellsList, json::object()), nullptr, false);
    if (!reply.is_object() || !reply.contains("rows")) return false;
    // A member the row leaves null or out reads as none.
    const auto number = [](const json& o, const char* key) {
      const auto it = o.find(key);
      return it != o.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
    };
    const auto text = [](const json& o, const char* key) {
      const auto it = o.find(key);
      return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    bool keyed = false;
    for (const auto& row : reply["rows"]) {
      if (!row.contains("agent") || !row["agent"].is_object()) continue;
      const json& a = row["agent"];
      if (!text(a, "agent_admission_reason").empty() || number(a, "agent_pending_declarations") > 0) return false;
      keyed = keyed ||
              (text(a, "state") == "keyed" && number(a, "identities") > 0 && number(a, "agent_clients") > 0);
    }
    return keyed;
  }
  // Whether `ssh-add -l`, typed once the attach holds the pane's terminal,
  // lists the login key. While the host still probes the agent the attach
  // declared, the shell's connections get no agent by design, so the line is
  // typed once the host's listing shows an attached shell's agent serving and
  // none pending.
  bool paneListsTheLoginKey() {
    const std::string fingerprint = loginKeyFingerprint();
    if (!kel::test::paneHeldByAttach(tmux_)) return false;
    if (!waitUntil([&] { return attachedAgentServesWithNonePending(); }, 60s)) {
      ADD_FAILURE() << "no attached shell's agent serves with none pending: " << askHost(kShellsList, json::object());
      return false;
    }
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "ssh-add -l"});
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
    return waitUntil([&] { return screen().find(fingerprint) != std::string::npos; }, 60s);
  }
  // Whether `ssh-add -l` typed as above answered, whatever it listed
  // ("rc=<status>" shows).
  bool paneAnswersSshAdd() {
    if (!kel::test::paneHeldByAttach(tmux_)) return false;
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "ssh-add -l; echo rc=$?"});
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
    return waitUntil([&] { return kel::test::regexSearch(screen(), kel::test::Regex("rc=[0-9]")); }, 60s);
  }
  bool shows(const std::string& needle) {
    return waitUntil([&] { return screen().find(needle) != std::string::npos; }, 30s);
  }
  // Runs `command` in the only pane of a fresh tmux server `width` columns
  // wide, its exit status shown after it as "EXIT=<n>". The server of an
  // earlier pane may still be going away on the same socket, so a start tmux
  // refuses is tried again for up to ten seconds.
  ::testing::AssertionResult freshPane(const std::string& command, const std::string& width = "200") {
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    test::RunResult started;
    if (waitUntil(
            [&] {
              started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", width, "-y", "30",
                                   command + "; echo EXIT=$?; sleep 600"});
              return started.status == 0;
            },
            10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << started.err;
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "KEL_AGENT", "SSH_AUTH_SOCK", "TMPDIR",
                     "XDG_RUNTIME_DIR"};
  test::TempHome home_;
  std::vector<std::string> created_;
  const std::string tmux_ = "kel-rv-" + std::to_string(::getpid());
};

TEST_F(RemoteVerbs, SendHistoryLabelAndKillRunOnTheHost) {
  Shell s = remoteShell({"/bin/sh"});
  const std::string target = "lo/" + s.backing;
  // The quote survives the quoting on its way; the lines after it push it
  // into the scrollback that a tail read shows.
  auto sent = kel({"send", target, "--enter", "--", "echo it's; seq 1 400; echo it's"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err.find("[kel-"), std::string::npos) << sent.err;
  // The host records who sent the text: this process, outside any shell,
  // as the claim the client passed on.
  std::string record;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(remoteHome() + "/relay-v1/records", ec)) {
    const std::string r = readFile(e.path());
    if (r.find("\"target_backing\":\"" + s.backing + "\"") != std::string::npos) record = r;
  }
  EXPECT_NE(record.find("\"sender\":{\"kind\":\"forwarded\",\"verified\":false"), std::string::npos) << record;
  EXPECT_NE(record.find("{\"kind\":\"outside\",\"host\":"), std::string::npos) << record;
  EXPECT_EQ(record.find("legacy_sender"), std::string::npos) << record;
  // The tail read is staged and checked before it is shown. (A shell
  // started detached has no scrollback yet: the remote says so on its
  // standard error, and that reaches ours escaped.)
  auto tail = kel({"history", target, "--tail", "200"});
  EXPECT_EQ(tail.status, 0) << tail.err;
  EXPECT_TRUE(tail.out.find("it's\n") != std::string::npos || tail.err.find("no scrollback") != std::string::npos)
      << tail.out << tail.err;

  // The screen, staged and checked here, is the remote's own answer.
  // The host's own read shows the shell done printing (the closing line
  // after the count); ours, read once, then gives the same screen.
  const std::string theirs_read = remoteHome() + "/bin/keld history --local-only " + s.backing + " --screen --json";
  test::RunResult theirs;
  EXPECT_TRUE(waitUntil([&] {
    theirs = asUser(theirs_read);
    const auto count_end = theirs.out.find("400");
    return theirs.status == 0 && count_end != std::string::npos && theirs.out.find("it's", count_end) != std::string::npos;
  }, 20s)) << theirs.err << "\n" << theirs.out;
  test::RunResult mine = kel({"history", target, "--screen", "--json"});
  EXPECT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(mine.out, asUser(theirs_read).out) << mine.err;
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_NE(mine.out.find("\"" + s.backing + "\""), std::string::npos) << mine.out;
  auto plain = kel({"history", target, "--screen"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("400"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("it's"), std::string::npos) << plain.out;

  auto set = kel({"label", target, "lane=review"});
  EXPECT_EQ(set.status, 0) << set.err;
  auto read = kel({"label", target});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find("lane=review"), std::string::npos) << read.out;

  auto killed = kel({"kill", target});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_TRUE(waitUntil([&] { return kel({"history", target, "--tail", "1"}).status != 0; }, 20s));
}

// The pids of /proc, read with readdir (a process that ends while a
// directory iterator walks /proc ends its walk).
std::vector<pid_t> processIds() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  ::closedir(d);
  return out;
}

// The session host of a backing of the remote home, from its command line
// (the words "kel shell <backing> [<home>]", the home as its account's ~
// spells it), or 0.
pid_t remoteSessionHost(const std::string& backing) {
  const std::string want = std::string("kel\0shell\0", 10) + backing + std::string("\0[~/.kel-t]\0", 12);
  const passwd* pw = ::getpwnam(user->c_str());
  for (pid_t pid : processIds()) {
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || pw == nullptr || st.st_uid != pw->pw_uid) continue;
    if (readFile(dir + "/cmdline").find(want) == 0) return pid;
  }
  return 0;
}

// The pids whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t pid : processIds()) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    long ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) out.push_back(pid);
  }
  return out;
}

// What another host's kel says of its shells names them as this side types
// them: a kill of a retired generation names its live successor's attach
// with the host in front, a wait for a login shell mints its task there,
// and the no-shell refusal of a send, a history read, a label or a wait
// names the host's shell, not "this host".
TEST_F(RemoteVerbs, RefusalsRelayedFromTheHostNameItsShellsThroughTheHost) {
  Shell s = remoteShell({"/bin/sh"});
  ASSERT_FALSE(s.handle.empty());
  // Its session host and shell end without a goodbye; the host's attach
  // brings the shell back under its next generation.
  pid_t host = 0;
  ASSERT_TRUE(waitUntil([&] { return (host = remoteSessionHost(s.backing)) > 0; }, 20s)) << s.backing;
  const std::vector<pid_t> shells = childrenOf(host);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  for (pid_t p : shells) ::kill(p, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return remoteSessionHost(s.backing) == 0; }, 20s));
  auto split = s.backing.substr(s.backing.find(".g") + 2);
  const std::string successor = s.handle + ".g" + std::to_string(std::stoul(split) + 1);
  created_.push_back(successor);
  auto revived = asUser(remoteHome() + "/bin/keld attach --local-only --detached " + s.handle);
  ASSERT_EQ(revived.status, 0) << revived.out << revived.err;

  // Every verb that names the retired generation there is refused, and
  // nothing it carried reaches the successor.
  const std::string live_as =
      "is live as " + successor + " \xE2\x80\x94 attach it with 'kel attach lo/" + s.handle + "'";
  using Words = std::vector<std::string>;
  struct Row {
    Words verb;
    int status;
    std::string says;
  };
  for (const Row& row : {Row{{"send", "lo/" + s.backing, "--", "RETIRED_TEXT"}, 1, live_as},
                         Row{{"send", "lo/" + s.handle, "--expect-backing", s.backing, "--", "RETIRED_TEXT"}, 1, live_as},
                         Row{{"history", "lo/" + s.backing, "--tail", "1"}, 1, live_as},
                         Row{{"kill", "lo/" + s.backing}, 1, live_as},
                         Row{{"wait", "lo/" + s.backing, "--timeout", "30"}, 42, "backing gone: "},
                         Row{{"label", "lo/" + s.backing, "lane=retired"}, 1, "no shell 'lo/" + s.backing + "'"}}) {
    SCOPED_TRACE(row.verb[0]);
    auto r = kel(row.verb);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sent "), std::string::npos) << r.err;
  }
  // The successor was left alone, and the named command's target is it.
  auto read = kel({"history", "lo/" + s.handle, "--screen", "--json"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.out.find(successor), std::string::npos) << read.out;
  EXPECT_EQ(read.out.find("RETIRED_TEXT"), std::string::npos) << read.out;
  EXPECT_EQ(kel({"label", "lo/" + successor}).out, "");

  // A wait for a login shell there mints the task there.
  Shell login = detachedShell("lo", "--no-forward-agent");
  ASSERT_FALSE(login.backing.empty());
  auto waited = kel({"wait", "lo/" + login.backing, "--timeout", "5"});
  EXPECT_NE(waited.status, 0);
  EXPECT_NE(waited.err.find("Mint a task with 'kel new lo --no-attach --exec -- <argv>'"), std::string::npos)
      << waited.err;

  for (const Words& verb : {Words{"send", "lo/s99.g1", "--", "x"}, Words{"history", "lo/s99", "--tail", "1"},
                            Words{"label", "lo/s99.g1", "lane=x"}, Words{"wait", "lo/s99.g1", "--timeout", "5"}}) {
    SCOPED_TRACE(verb[0]);
    auto r = kel(verb);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("on this host"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("no shell 'lo/s99"), std::string::npos) << r.err;
  }
}

// The pids a thread's children file lists.
std::vector<pid_t> listedChildren(pid_t pid) {
  std::vector<pid_t> out;
  std::istringstream words(readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t p; words >> p;) out.push_back(p);
  return out;
}

// A shell there whose jobs outnumber what the census holds: the host's
// refusal, relayed, names the shell as this side types it and says that
// the processes to end run there.
TEST_F(RemoteVerbs, AKillPastTheCensusLimitThereNamesTheHost) {
  constexpr std::size_t kJobs = 4300;
  const std::string spawned = rhome() + "/census-spawned";
  ::unlink(spawned.c_str());
  Shell s = remoteShell({"/bin/sh", "-c",
                         "for i in $(seq 1 " + std::to_string(kJobs) + "); do sleep 900 & done; : > " + spawned +
                             "; wait"});
  ASSERT_FALSE(s.handle.empty());
  pid_t host = 0, shell = 0;
  std::vector<pid_t> jobs;
  ASSERT_TRUE(waitUntil([&] { return (host = remoteSessionHost(s.backing)) > 0; }, 20s)) << s.backing;
  const bool started = waitUntil([&] {
    const auto kids = listedChildren(host);
    shell = kids.size() == 1 ? kids[0] : 0;
    jobs = shell ? listedChildren(shell) : std::vector<pid_t>{};
    return ::access(spawned.c_str(), F_OK) == 0 && jobs.size() >= kJobs;
  }, 180s);
  auto killed = started ? kel({"kill", "lo/" + s.handle}) : test::RunResult{};
  for (pid_t p : shell ? listedChildren(shell) : jobs) ::kill(p, SIGKILL);
  ASSERT_TRUE(started) << jobs.size() << " started";
  EXPECT_NE(killed.status, 0) << killed.out << killed.err;
  EXPECT_EQ(killed.out.find("killed"), std::string::npos) << killed.out;
  const std::string pid = std::to_string(shell);
  const std::string opening = "kel: kill refused: shell 'lo/" + s.handle +
                              "' has more processes than kel can account for, so it ended none of them and the "
                              "shell runs on: process " + pid + " has 4,300 children, and kel follows at most "
                              "4,096 children of one process. End some of them (`ssh -F " + sshConfig() +
                              " lo pkill -P " + pid +
                              "` ends every child of process " + pid + "), then run: kel kill lo/";
  ASSERT_TRUE(killed.err.starts_with(opening)) << killed.err;
  const std::string retry = killed.err.substr(opening.size());
  EXPECT_TRUE(retry == s.handle + "\n" || retry == s.backing + "\n") << killed.err;
}

// (With agents switched off.)
TEST_F(RemoteVerbs, WaitEndsWithTheRemoteTasksExitStatus) {
  env_.set("KEL_AGENT", "none");
  Shell s = remoteShell({"/bin/sh", "-c", "sleep 1; exit 3"});
  auto waited = kel({"wait", "lo/" + s.backing, "--timeout", "30"});
  EXPECT_EQ(waited.status, 3) << waited.err;
}

// An attach over ssh ends as the host's shell did: the host's attach says
// how the shell ended, and its status and line come through the ssh road.
TEST_F(RemoteVerbs, AnAttachEndsAsTheHostsShellDid) {
  env_.set("KEL_AGENT", "none");
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' KEL_AGENT=none ";
  struct Case {
    const char* end;
    const char* status;
    const char* said;  // after "shell ended: '...' ", none for a clean end
  } cases[] = {
      {"exit 0", "EXIT=0", nullptr},
      {"exit 3", "EXIT=42", "exited with status 3"},
      {"kill -KILL $$", "EXIT=42", "was killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    Shell s = remoteShell({"/bin/sh", "-c", std::string("read x; ") + c.end});
    ASSERT_FALSE(s.backing.empty());
    created_.push_back(s.backing);
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    test::RunResult started;
    ASSERT_TRUE(waitUntil(
        [&] {
          started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                               env + KEL_BINARY + " attach lo/" + s.handle + "; echo EXIT=$?; sleep 600"});
          return started.status == 0;
        },
        10s))
        << started.err;
    // The shell reads one line and ends; the line is typed once the attach
    // holds the terminal.
    ASSERT_TRUE(test::paneHeldByAttach(tmux_)) << screen();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "go", "Enter"});
    ASSERT_TRUE(waitUntil([&] { return screen().find("EXIT=") != std::string::npos; }, 30s)) << screen();
    EXPECT_NE(screen().find(c.status), std::string::npos) << screen();
    if (c.said) {
      EXPECT_NE(screen().find(std::string("' ") + c.said), std::string::npos) << screen();
    } else {
      EXPECT_EQ(screen().find("kel: "), std::string::npos) << screen();
    }
  }
}

TEST_F(RemoteVerbs, AMasterTakenAwayIsSshsOwnFailure) {
  Shell s = remoteShell({"/bin/sh", "-c", "sleep 120"});
  test::RunResult waited;
  std::thread waiter([&] { waited = kel({"wait", "lo/" + s.backing, "--timeout", "30"}); });
  const bool running = waitUntil(
      [&] { return test::run({"/usr/bin/pgrep", "-u", *user, "-f", "keld wait --local-only"}).status == 0; }, 30s);
  std::string sock;
  for (const auto& e : fs::directory_iterator(home_.path() + "/ssh/o2")) {
    if (e.path().extension() == ".sock") sock = e.path();
  }
  EXPECT_TRUE(running);
  EXPECT_FALSE(sock.empty());
  (void)test::run({"/usr/bin/ssh", "-F", sshConfig(), "-S", sock, "-O", "exit", "lo"});
  waiter.join();
  EXPECT_EQ(waited.status, 255) << waited.err;
  EXPECT_EQ(waited.err.rfind("kel: '" + s.backing + "' on lo: "), waited.err.find("kel: '" + s.backing + "' on lo: "))
      << waited.err;
  EXPECT_TRUE(waited.err.ends_with(" (ssh exited 255)\n")) << waited.err;
}

// A verb whose host cannot be reached says why: ssh's own words follow the
// kind of failure, so a refusal nobody can classify still names its cause.
TEST_F(RemoteVerbs, AVerbThatCannotReachItsHostNamesTheCause) {
  // A bound socket that never listens refuses every connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  const std::string config = home_.path() + "/shut_config";
  writeFile(config, readFile(sshConfig()) + "\nHost shut\n  HostName 127.0.0.1\n  Port " + std::to_string(port) + "\n");
  env_.set("KEL_SSH_CONFIG", config);
  writeFile(home_.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-2","display_name":"shut",)"
                                       R"("ssh_host":"shut","connected":true}]})");
  auto sent = kel({"send", "shut/s1", "--", "true"});
  ::close(fd);
  EXPECT_EQ(sent.status, 255) << sent.err;
  EXPECT_EQ(sent.err, "kel: 's1' on shut: SSH connection refused (ssh exited 255): ssh: connect to host 127.0.0.1 port " +
                          std::to_string(port) + ": Connection refused\n");
}

// A host whose last connections failed is held back by the agent gate's
// cool-off, and no ssh connection runs then: every verb on it, and a start,
// says so with the wait left, naming the target as typed, and none reads as
// a failed ssh. The record still counts the failures it counted (a
// connection that ran and failed would have counted one more).
TEST_F(RemoteVerbs, AVerbTheCoolOffHoldsBackSaysHowLongToWaitAndNamesItsTarget) {
  const std::string config = home_.path() + "/cool_config";
  writeFile(config, readFile(sshConfig()) + "\nHost cool\n  HostName 127.0.0.1\n  Port 9\n");
  env_.set("KEL_SSH_CONFIG", config);
  writeFile(home_.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-2","display_name":"cool",)"
                                       R"("ssh_host":"cool","connected":true}]})");
  // Without a runtime directory the gate lives in the home.
  const std::string gate = home_.path() + "/agent-gate";
  fs::create_directories(gate);
  ::chmod(gate.c_str(), 0700);
  const auto lane = agent_gate::hostTarget("cool");
  const std::string record = gate + "/" + agentKey() + "-" + std::string(lane.data(), lane.size()) + ".cooloff";
  writeFile(record, "6\n");  // six failures: a minute
  ::chmod(record.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string typed;
  };
  const Case cases[] = {
      {{"send", "cool/s0.g1", "--", "true"}, "cool/s0.g1"},
      {{"history", "cool/s0", "--tail", "1"}, "cool/s0"},
      {{"kill", "cool/s3.g2"}, "cool/s3.g2"},
      {{"attach", "--exact-backing", "cool/s1.g4"}, "cool/s1.g4"},
      {{"attach", "cool/s1"}, "cool/s1"},
      {{"new", "--no-attach", "cool"}, "cool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.typed);
    const auto r = kel(c.args);
    EXPECT_NE(r.status, 0) << r.err;
    kel::test::Match m;
    EXPECT_TRUE(kel::test::regexSearch(
        r.err, m,
        kel::test::Regex("(^|\n)kel: (session start failed: )?'" + c.typed +
                         "': no connection to cool was tried: connections to it failed a moment ago, so kel holds "
                         "new ones back for ([0-9]+) s more; run the command again after that\n$")))
        << r.err;
    if (m.size() > 3) {
      EXPECT_GE(std::stoi(m[3]), 30) << r.err;
      EXPECT_LE(std::stoi(m[3]), 60) << r.err;
    }
    EXPECT_EQ(r.err.find("ssh exited"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(record), "6\n");
  }
}

TEST_F(RemoteVerbs, FakeLaunchersShowTheExitRules) {
  env_.set("KEL_REMOTE_HOME", "~/.kel-f");
  // The remote's own 255 passes silently.
  fakeLauncher("exit 255\n");
  auto silent = kel({"wait", "lo/s9.g1", "--timeout", "5"});
  EXPECT_EQ(silent.status, 255);
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");

  // An older launcher that rejects --local-only gets the remedy.
  auto local = kel({"wait", "--no-such-option", "x.g1"});
  std::string line = local.err;
  line.replace(line.find("--no-such-option"), 16, "--local-only");
  fakeLauncher("printf '%s' \"" + line + "\" >&2\nexit 1\n");
  auto old = kel({"wait", "lo/s9.g1", "--timeout", "5"});
  EXPECT_EQ(old.status, 1);
  EXPECT_TRUE(old.err.ends_with("kel: lo's launcher predates this client. Refresh it with `kel up lo`, or by opening "
                                "a session to it from the updated Kel.app\n"))
      << old.err;
  EXPECT_NE(old.err.find(line), std::string::npos) << old.err;

  // A tail read that lacks its last line feed shows nothing.
  fakeLauncher("printf 'one\\ntwo'\nexit 0\n");
  auto damaged = kel({"history", "lo/s9.g1", "--tail", "5"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err, "kel: 's9' on lo failed: InvalidHistoryOutput\n");

  // A screen one byte past --max-bytes is refused.
  fakeLauncher("head -c 1025 /dev/zero | tr '\\0' a\nexit 0\n");
  auto big = kel({"history", "lo/s9.g1", "--screen", "--max-bytes", "1024"});
  EXPECT_EQ(big.status, 1);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, "kel: ScreenLimit: remote screen output exceeds --max-bytes 1024\n");

  // A remote that never answers is killed at its verb's bound, (1 + 30) s
  // for this wait, a minute for a kill, what --timeout gives a read: each
  // verb says which host's kel did not finish within how long, then what
  // its end leaves uncertain. They wait side by side.
  fakeLauncher("exec sleep 70\n");
  struct Row {
    std::vector<std::string> words;
    std::string shown;
    std::string ran_out;  // "did not finish within N" or "sent nothing for N"
    const char* uncertain;
    test::RunResult r;
  };
  std::vector<Row> rows{
      {{"wait", "lo/s9.g1", "--timeout", "1"}, "wait", "did not finish within 31000",
       "wait timed out; the remote did not answer", {}},
      {{"label", "lo/s9.g1", "k=v"}, "label", "did not finish within 30000", "label timed out; the remote did not answer",
       {}},
      {{"send", "lo/s9.g1", "--", "hi"}, "send", "did not finish within 5000",
       "send timed out; delivery is indeterminate and was not retried", {}},
      {{"attention", "dismiss", "lo/s9"}, "attention dismiss", "did not finish within 10000",
       "dismiss transport lost; inspect the exact target before issuing a fresh command", {}},
      {{"history", "lo/s9.g1", "--tail", "5"}, "history", "did not finish within 10000",
       "ReadUnavailable: remote history command did not finish within 10 s", {}},
      {{"history", "lo/s9.g1", "--all"}, "history", "sent nothing for 10000",
       "ReadUnavailable: remote history made no progress for 10 s", {}},
      {{"history", "lo/s9.g1", "--screen"}, "history", "did not finish within 10000",
       "ScreenTimeout: remote screen command exceeded 10 s", {}},
      {{"history", "lo/s9.g1", "--all", "--timeout", "2"}, "history", "did not finish within 2000",
       "ReadUnavailable: remote history read did not finish within --timeout 2 s; the pages read are on stdout", {}},
      {{"kill", "lo/s9"}, "kill", "did not finish within 60000",
       "kill timed out; the remote did not answer, so the shell may still be running", {}},
      {{"watch", "lo/s9.g1", "--until", "gone", "--timeout", "1"}, "watch", "did not finish within 31000",
       "watch timed out; the remote did not answer", {}},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> verbs;
  for (Row& row : rows) verbs.emplace_back([&] { row.r = kel(row.words); });
  for (auto& t : verbs) t.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 31s);
  for (const Row& row : rows) {
    EXPECT_EQ(row.r.status, 1) << row.shown;
    EXPECT_EQ(row.r.err, "the remote `kel " + row.shown + "` on lo " + row.ran_out +
                             " ms, so kel closed its ssh session\nkel: " + row.uncertain + "\n");
  }
}

// What a host's kel prints about a shell of its own, on either stream, is
// shown naming the host: a kill's note on its standard output, a failed
// kill's receipt, and the last line a verb prints after what it saw of the
// host's daemon. Each host line is the host's own words for that event.
TEST_F(RemoteVerbs, AHostsLastWordsOnAShellNameTheHost) {
  env_.set("KEL_REMOTE_HOME", "~/.kel-f");
  const std::string cold =
      "  cold shell: if its processes are gone, remove the row in the app or run: kel kill --prove-gone ";
  fakeLauncher(
      "case \"$1 $3\" in\n"
      "'kill s7') cat <<'E'\n"
      "kill accepted: shell 's7' received the kill and has not exited yet; it may be finishing a durable write. "
      "`kel ls` lists it until it exits.\nE\nexit 0;;\n"
      "'kill s8') cat <<'E'\n"
      "killed: s8\nnote: the disk under " + fakeHome() + " is full, so kel could not record the kill of shell 's8'; "
      "its processes have ended. Free some space: `kel ls` then drops it once its end is recorded, and `kel kill "
      "--prove-gone s8` removes a row that stays.\nE\nexit 0;;\n"
      "'kill s9') cat >&2 <<'E'\n"
      "kel: kill failed: RpcError KillProcessesRemain:inspection-incomplete\n" + cold + "<host>/s9.g1\nE\nexit 1;;\n"
      "'label '*) cat >&2 <<'E'\nkel: label daemon refused backing 's9.g1': Timeout \nE\nexit 1;;\n"
      "'attention '*) cat >&2 <<'E'\n"
      "kel: dismiss for 's9' failed: Timeout; no retry was made. Inspect `kel ls --json` before a fresh command\n"
      "E\nexit 1;;\n"
      "'wait '*) cat >&2 <<'E'\n"
      "kel: wait timed out after 1s: the daemon that owns s9.g1 did not answer (Timeout), so its exit receipt could "
      "not be read\nE\nexit 3;;\n"
      "esac\nexit 99\n");
  struct Row {
    std::vector<std::string> words;
    int status;
    std::string out, err;
    test::RunResult r;
  };
  std::vector<Row> rows{
      {{"kill", "lo/s7"},
       0,
       "kill accepted: shell 'lo/s7' received the kill and has not exited yet; it may be finishing a durable write. "
       "`kel ls` lists it until it exits.\n",
       "",
       {}},
      {{"kill", "lo/s8"},
       0,
       "killed: lo/s8\nnote: the disk under " + fakeHome() + " on lo is full, so kel could not record the kill of shell "
       "'lo/s8'; its processes have ended. Free some space on lo: `kel ls` then drops it once its end is recorded, "
       "and `kel kill --prove-gone lo/s8` removes a row that stays.\n",
       "",
       {}},
      {{"kill", "lo/s9"},
       1,
       "",
       "kel: kill failed on lo: RpcError KillProcessesRemain:inspection-incomplete\n" + cold + "lo/s9.g1\n",
       {}},
      {{"label", "lo/s9.g1"}, 1, "", "kel: label daemon refused backing 'lo/s9.g1': Timeout \n", {}},
      {{"attention", "dismiss", "lo/s9"},
       1,
       "",
       "kel: dismiss for 'lo/s9' failed: Timeout; no retry was made. Inspect `kel ls --json` before a fresh command\n",
       {}},
      {{"wait", "lo/s9.g1", "--timeout", "1"},
       3,
       "",
       "kel: wait timed out after 1s: the daemon that owns lo/s9.g1 did not answer (Timeout), so its exit receipt "
       "could not be read\n",
       {}},
  };
  std::vector<std::thread> verbs;
  for (Row& row : rows) verbs.emplace_back([&] { row.r = kel(row.words); });
  for (auto& t : verbs) t.join();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words[0] + " " + row.words[1]);
    EXPECT_EQ(row.r.status, row.status) << row.r.err;
    EXPECT_EQ(row.r.out, row.out);
    EXPECT_EQ(row.r.err, row.err);
  }
}

// A kill there whose end the host's deaths journal could not take says so
// on its standard output naming the shell and the file as typed from here;
// the move it names, typed, takes the thing at the journal's name away.
TEST_F(RemoteVerbs, AKillThereWhoseEndIsNotJournaledNamesTheHostsFile) {
  Shell s = remoteShell({"/bin/sh"});
  ASSERT_FALSE(s.handle.empty());
  const std::string journal = remoteHome() + "/dod/watch/deaths.jsonl";
  ASSERT_EQ(::rename(journal.c_str(), (journal + ".kept").c_str()), 0);
  struct Restore {
    std::string journal;
    ~Restore() {
      ::unlink(journal.c_str());
      ::rename((journal + ".kept").c_str(), journal.c_str());
    }
  } restore{journal};
  ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
  const passwd* pw = ::getpwnam(user->c_str());
  ASSERT_EQ(::lchown(journal.c_str(), pw->pw_uid, pw->pw_gid), 0);
  auto killed = kel({"kill", "lo/" + s.handle});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  const std::string ssh = "ssh -F " + sshConfig() + " lo";
  const std::string note = "note: kel could not journal the end of shell 'lo/" + s.handle +
                           "', so no wait or watch learns of it: on lo, " + journal +
                           " is not a regular file of this account that kel may use (";
  const std::size_t at = killed.out.find(note);
  ASSERT_NE(at, std::string::npos) << killed.out;
  EXPECT_TRUE(killed.out.starts_with("killed: lo/" + s.handle + "\n")) << killed.out;
  const std::size_t open = killed.out.find("(`", at);
  ASSERT_NE(open, std::string::npos) << killed.out;
  const std::string typed = killed.out.substr(open + 2, killed.out.find('`', open + 2) - open - 2);
  EXPECT_TRUE(typed.starts_with(ssh + " mv " + journal + " ")) << typed;
  auto ran = test::run({"/usr/bin/timeout", "-s", "KILL", "30", "/bin/sh", "-c", typed});
  EXPECT_EQ(ran.status, 0) << typed << ": " << ran.err;
  struct stat st{};
  EXPECT_NE(::lstat(journal.c_str(), &st), 0) << typed;
  for (const auto& e : fs::directory_iterator(remoteHome() + "/dod/watch"))
    if (e.path().filename().string().starts_with("deaths.jsonl.aside-")) fs::remove(e.path());
}

// An attach of a shell there that the host refuses names the shell as a
// verb here takes it, piped and in a terminal, where the host's words reach
// the user unread; a kill of the same target says the same.
TEST_F(RemoteVerbs, AnAttachRefusedThereNamesTheShellThroughTheHost) {
  Shell s = remoteShell({"/bin/sh"});
  ASSERT_FALSE(s.handle.empty());
  const std::string later =
      s.handle + ".g" + std::to_string(std::stoul(s.backing.substr(s.backing.find(".g") + 2)) + 5);
  const std::string stale = "kel: stale shell handle: lo/" + s.handle + "\n";
  auto piped = kel({"attach", "--expect-backing", later, "lo/" + s.handle});
  EXPECT_EQ(piped.status, 1);
  EXPECT_TRUE(piped.err.ends_with(stale)) << piped.err;
  auto killed = kel({"kill", "lo/" + later});
  EXPECT_EQ(killed.status, 1);
  EXPECT_EQ(killed.err, stale);
  auto raw = kel({"attach", "lo/" + later});
  EXPECT_EQ(raw.status, 1);
  EXPECT_TRUE(raw.err.ends_with("kel: raw backing id requires --expect-backing: lo/" + later + "\n")) << raw.err;
  ASSERT_TRUE(freshPane(std::string(KEL_BINARY) + " attach --expect-backing " + later + " lo/" + s.handle));
  EXPECT_TRUE(shows("EXIT=1")) << screen();
  EXPECT_NE(screen().find(stale.substr(0, stale.size() - 1)), std::string::npos) << screen();
}

// A send or a history read of a host whose daemon is stopped says at once
// what the host saw, naming the host and the resume typed through the ssh
// that reaches it, not the bound it would otherwise run out; resumed as it
// says, each does what it was asked. A kill --all of that host, which waits
// on the daemon through the host's connection, says its daemon did not
// answer within how long, where it printed the bare error name alone.
TEST_F(RemoteVerbs, ASendToAHostWhoseDaemonIsStoppedNamesTheResumeThere) {
  Shell s = remoteShell({"/bin/sh"});
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(remoteHome() + "/kel.pid")));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume_at_end{daemon};
  env_.set("KEL_SHELL_RPC_MS", "5000");
  test::RunResult all;
  std::thread killing([&] { all = kel({"kill", "--all", "lo", "--yes"}); });
  const std::string pid = std::to_string(daemon);
  const std::string resume = "ssh -F " + sshConfig() + " lo kill -CONT " + pid;
  const std::vector<std::vector<std::string>> verbs = {{"send", "lo/" + s.backing, "--", "hi"},
                                                       {"history", "lo/" + s.backing, "--tail", "1"}};
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb[0]);
    auto refused = kel(verb);
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("kel: DaemonUnreachable: could not ensure or connect to the kel daemon on lo "
                                        "for shell_resolve: the kel daemon on lo (pid " + pid + ") is stopped"))
        << refused.err;
    EXPECT_NE(refused.err.find("Resume it with `" + resume + "`; no shell was started or input delivered\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("did not finish within"), std::string::npos) << refused.err;
  }
  killing.join();
  EXPECT_EQ(all.status, 1) << all.err;
  // Which host's daemon did not answer within how long, and no resume: the
  // pid is another host's.
  EXPECT_NE(all.err.find("\nThe daemon of lo did not answer within "), std::string::npos) << all.err;
  EXPECT_TRUE(all.err.ends_with(" ms\nkel: kill-all daemon for lo unreachable: ExecTimeout\n")) << all.err;
  EXPECT_EQ(all.err.find("kill -CONT"), std::string::npos) << all.err;
  ASSERT_EQ(test::run({"/bin/sh", "-c", resume}).status, 0) << resume;
  const std::string stat = readFile("/proc/" + pid + "/stat");
  EXPECT_NE(stat.substr(stat.rfind(')') + 2, 1), "T") << stat;
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb[0]);
    auto done = kel(verb);
    EXPECT_EQ(done.status, 0) << done.err;
  }
}

// A remote watch arms an observer on the host before it starts: the
// launcher there reports through it whether it took the invocation, so a
// refusal that the terminal would hide still reaches the user as the
// launcher's refusal.
TEST_F(RemoteVerbs, AWatchsObserverOnTheHostReportsTheLaunchersVerdict) {
  env_.set("KEL_REMOTE_HOME", "~/.kel-f");
  const std::string real = remoteHome() + "/bin/keld";
  // The host's launcher passes every invocation on unchanged...
  fakeLauncher("exec " + real + " \"$@\"\n");
  auto taken = kel({"watch", "lo/s9.g1", "--until", "gone", "--timeout", "1"});
  EXPECT_EQ(taken.err.find("launcher rejected"), std::string::npos) << taken.err;
  // ...the observer it armed ran there and went, leaving its slot's lock.
  EXPECT_TRUE(fs::exists(fakeHome() + "/launch-diagnostics/0.lock")) << taken.err;
  EXPECT_FALSE(fs::exists(fakeHome() + "/launch-diagnostics/0.sock"));

  // ...or its parser refuses what the client sent.
  fakeLauncher("if [ \"$1\" = watch ]; then shift; exec " + real + " watch --bogus \"$@\"; fi\nexec " + real +
               " \"$@\"\n");
  // The observer is armed within a setup budget of 2 s, several ssh runs
  // over the master, and a run that could not arm it in time says nothing
  // about the launcher (the parser's own words reach the terminal). A
  // machine loaded to its limits can miss that budget, so the refusal is
  // asked for up to three times; it must then carry the sentence, and no
  // run may carry another.
  const std::string sentence =
      "kel: lo's launcher rejected 'watch --local-only' before the command started.\n"
      "Refresh it with `kel up lo`, or open a session to it from the updated Kel.app.\n";
  const test::RunResult refused = kel({"watch", "lo/s9.g1", "--until", "gone", "--timeout", "1"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find(sentence), std::string::npos) << refused.err;
  (void)asUser(real + " daemon --stop", fakeHome());
}

// A finished program's entry in a shell on the host is dismissed there; the
// remote's own answers and exit statuses come back unchanged.
TEST_F(RemoteVerbs, AttentionDismissRunsOnTheHost) {
  Shell s = remoteShell({"/bin/sh"});
  auto sent = kel({"send", "lo/" + s.backing, "--enter", "--", "printf '\\033]7501;state=done:id=a\\007'"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // Until the host has the report, a dismiss changes nothing: its home
  // checkpoints the program's state once it has it, and the one dismiss
  // then changes it.
  const std::string checkpoint = remoteHome() + "/attention-program/" + program_status_store::filename(s.backing);
  EXPECT_TRUE(waitUntil([&] { return readFile(checkpoint).find("\"state\":\"done\"") != std::string::npos; }, 30s))
      << readFile(checkpoint);
  test::RunResult first = kel({"attention", "dismiss", "lo/" + s.handle});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Dismiss accepted for " + s.backing + " (changed=true, seq=")) << first.out;
  EXPECT_TRUE(first.out.ends_with("); publication pending\n")) << first.out;

  auto again = kel({"attention", "dismiss", "lo/" + s.handle, "--json"});
  EXPECT_EQ(again.status, 0) << again.err;
  json j = json::parse(again.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << again.out;
  EXPECT_EQ(j.value("changed", true), false);
  EXPECT_EQ(j.value("surface_key", ""), s.backing);

  // The host's own refusal of a handle no shell answers to, naming the
  // shell as typed from here.
  auto refused = kel({"attention", "dismiss", "lo/s99"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("kel: dismiss for 'lo/s99' failed: ProgramDismissRefused; no retry was made"),
            std::string::npos)
      << refused.err;

  auto watched = kel({"watch", "lo/" + s.backing, "--until", "gone", "--timeout", "0"});
  EXPECT_EQ(watched.status, 3) << watched.out << watched.err;
  EXPECT_NE(watched.out.find("\"timeout\":true"), std::string::npos) << watched.out;
}

// `ls` starts the host's absent daemon through its master and lists its
// shells; an answered walk clears the host's failure cool-off; a host with
// no daemon installed is reported with the start command's own reason.
TEST_F(RemoteVerbs, LsStartsTheHostsAbsentDaemonAndClearsItsCooloff) {
  Shell s = remoteShell({"/bin/sh"});
  auto warm = kel({"ls"});
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_NE(warm.out.find("lo/" + s.handle + "  " + s.backing + "  live"), std::string::npos) << warm.out;

  // A failure streak armed before the walk's answer is cleared by it.
  const auto digest = sha256::hex(sha256::digest("lo"));
  const std::string stamp = home_.path() + "/target-cooloff/" + std::string(digest.data(), 32) + ".cooloff";
  fs::create_directories(home_.path() + "/target-cooloff");
  const auto armed = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - 1000;
  writeFile(stamp, "3 " + std::to_string(armed) + " 0\n");

  ASSERT_EQ(asUser(remoteHome() + "/bin/keld daemon --stop").status, 0);
  auto started = kel({"ls"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.err.find("kel ls: started absent daemon on lo\n"), std::string::npos) << started.err;
  EXPECT_NE(started.out.find("lo/" + s.handle + "  " + s.backing + "  live"), std::string::npos) << started.out;
  EXPECT_TRUE(readFile(stamp).starts_with("0 " + std::to_string(armed) + " ")) << readFile(stamp);
  auto json_ls = kel({"ls", "--json"});
  EXPECT_NE(json_ls.out.find("\"hosts_answered\":1,\"shell_count\":1,\"has_more\":false,\"daemons_started\":0}"),
            std::string::npos)
      << json_ls.out;

  env_.set("KEL_REMOTE_HOME", "~/.kel-none");
  auto missing = kel({"ls", "--json"});
  EXPECT_NE(missing.out.find("{\"kind\":\"unreachable\",\"slug\":\"lo\",\"host\":\"lo\",\"reason\":"
                             "\"NoInstalledDaemon: this host's home has no kel installed; run `kel up lo --no-attach` to install it\""),
            std::string::npos)
      << missing.out << missing.err;
}

// An attach to a host whose launcher was removed after its daemon started
// says what a listing says of that host, not the remote shell's own "No such
// file or directory" and its 127; so does one that hands the host a release
// token first (as a reconnecting app does), whose stage runs there before
// the attach.
TEST_F(RemoteVerbs, AnAttachToAHostWithoutItsLauncherSaysWhatLsSays) {
  Shell s = remoteShell({"/bin/sh"});
  const std::string keld = remoteHome() + "/bin/keld";
  ASSERT_EQ(::rename(keld.c_str(), (keld + ".away").c_str()), 0);
  auto r = kel({"attach", "lo/" + s.handle});
  auto staged = test::run({"/bin/sh", "-c",
                           "printf %s kel-test-release-token | exec /usr/bin/timeout -s KILL 60 " +
                               std::string(KEL_BINARY) + " attach --release-token-fd 3 lo/" + s.handle + " 3<&0"});
  ASSERT_EQ(::rename((keld + ".away").c_str(), keld.c_str()), 0);
  const std::string sentence =
      "NoInstalledDaemon: this host's home has no kel installed; run `kel up lo --no-attach` to install it\n";
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(sentence), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("No such file or directory"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(staged.status, 1) << staged.out << staged.err;
  EXPECT_NE(staged.err.find(sentence), std::string::npos) << staged.err;
  EXPECT_EQ((staged.out + staged.err).find("No such file or directory"), std::string::npos) << staged.out << staged.err;
}

// `watch --all` keeps the host's connection from one cycle to the next: one
// forward to the remote daemon serves every walk, and it is withdrawn when
// the watch ends.
TEST_F(RemoteVerbs, WatchAllKeepsTheHostsConnectionFromCycleToCycle) {
  Shell s = remoteShell({"/bin/sh"});
  auto pending = std::async(std::launch::async, [&] { return kel({"watch", "--all", "--json", "--timeout", "12"}); });
  // The forward's socket, as long as the watch runs: one and the same file
  // through every cycle (a forward made again each cycle is a new file).
  const std::string dir = home_.path() + "/run/tunnels/s";
  std::set<ino_t> seen;
  while (pending.wait_for(20ms) != std::future_status::ready) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      struct stat st {};
      if (e.path().extension() == ".sock" && ::stat(e.path().c_str(), &st) == 0) seen.insert(st.st_ino);
    }
  }
  auto watched = pending.get();
  EXPECT_EQ(watched.status, 0) << watched.err;
  EXPECT_TRUE(watched.out.starts_with("{\"kind\":\"host\",\"host\":\"lo\",\"status\":\"connected\""))
      << watched.out;
  EXPECT_NE(watched.out.find("\"backing_id\":\"" + s.backing + "\""), std::string::npos) << watched.out;
  EXPECT_EQ(seen.size(), 1u) << watched.err;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    EXPECT_NE(e.path().extension(), ".sock") << e.path() << watched.err;
  }
}

// The attach run on the host carries this device's program-resume switch,
// so a shell restarted there follows the switch of the machine it is used
// from.
TEST_F(RemoteVerbs, AnAttachCarriesThisDevicesProgramResumeSwitch) {
  env_.set("KEL_REMOTE_HOME", "~/.kel-f");
  const std::string seen = fakeHome() + "/seen";
  fakeLauncher("[ \"$1\" = attach ] && printf '%s' \"${KEL_PROGRAM_RESUME-unset}\" > " + seen + "\nexit 0\n");
  for (const std::string want : {"on", "off"}) {
    if (want == "off") {
      ASSERT_EQ(kel({"config", "program-resume", "off"}).status, 0);
    }
    std::error_code ec;
    fs::remove(seen, ec);
    auto r = kel({"attach", "--detached", "lo/s9"});
    EXPECT_TRUE(waitUntil([&] { return fs::exists(seen); }, 30s)) << r.status << r.out << r.err;
    EXPECT_EQ(readFile(seen), want) << r.err;
  }
}

// (For a user without an agent.)
TEST_F(RemoteVerbs, KillAllKillsOnlyTheHostsShells) {
  env_.unset("SSH_AUTH_SOCK");
  Shell s = remoteShell({"/bin/sh"});
  auto killed = kel({"kill", "--all", "lo", "--yes"});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_NE(killed.out.find("  host lo\n"), std::string::npos) << killed.out;
  EXPECT_NE(killed.out.find("Killed: lo/" + s.backing + "\n"), std::string::npos) << killed.out;
}

TEST_F(RemoteVerbs, AttachUnderATerminalDetachesWithCtrlBackslash) {
  Shell s = remoteShell({"/bin/sh"});
  const std::string cmd = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' " + KEL_BINARY + " attach lo/" + s.handle +
                          "; echo EXIT=$?; sleep 600";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "30", cmd});
  ASSERT_EQ(started.status, 0) << started.err;
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "echo remote-$((6*7))"});
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
  EXPECT_TRUE(shows("remote-42")) << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  EXPECT_TRUE(shows("EXIT=0")) << screen();
}

// The stage verb a remote attach's token is handed to: the token read from
// standard input stays in the home's transfer store, only its reference is
// printed; a token outside the rule is refused and leaves nothing.
TEST(ReleaseTransferStage, TheTokenStaysInTheStoreAndOnlyItsReferenceIsPrinted) {
  test::TempHome home;
  auto stage = [&](const std::string& token_printf) {
    return test::run({"/bin/sh", "-c",
                      "printf '" + token_printf + "' | KEL_HOME=" + home.path() + " " + KEL_BINARY +
                          " _release-transfer-stage-v1 --expect-backing s1.g1 s1"});
  };
  auto staged = stage(std::string(512, 't'));
  ASSERT_EQ(staged.status, 0) << staged.err;
  ASSERT_TRUE(regexMatch(staged.out, kel::test::Regex("^[0-9a-f]{32}\n$"))) << staged.out;
  const std::string ready = home.path() + "/attach-transfers/ready-" + staged.out.substr(0, 32);
  EXPECT_TRUE(fs::exists(ready)) << ready;

  struct Case {
    std::string token;
    std::string error;
  } refusals[] = {
      {std::string(513, 't'), "ReleaseTokenTooLarge"},
      {"a\\tb", "ReleaseTokenByteDomainInvalid"},
      {"", "ReleaseTokenEmpty"},
  };
  for (const auto& r : refusals) {
    auto refused = stage(r.token);
    EXPECT_EQ(refused.status, 1) << r.error;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "kel: release transfer refused: " + r.error + "\n");
  }
  std::size_t records = 0;
  for (const auto& e : fs::directory_iterator(home.path() + "/attach-transfers")) {
    if (e.path().filename().string().starts_with("ready-")) ++records;
  }
  EXPECT_EQ(records, 1u);
}

// A store directory other accounts may open is refused with its name and
// the chmod that closes it; typed as it says, the next stage goes through.
TEST(ReleaseTransferStage, AStoreOpenToOtherAccountsIsNamedWithTheChmodThatClosesIt) {
  test::TempHome home;
  const std::string store = fs::canonical(home.path()).string() + "/attach-transfers";
  ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(store.c_str(), 0755), 0);
  auto stage = [&] {
    return test::run({"/bin/sh", "-c",
                      "printf kel-test-release-token | KEL_HOME=" + home.path() + " " + KEL_BINARY +
                          " _release-transfer-stage-v1 s1"});
  };
  auto refused = stage();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  const std::string command = "chmod go= " + store;
  // The hidden verb's line closes with the refusal's fields for the kel
  // that runs it over ssh.
  const std::size_t fields = refused.err.find(" refusal={");
  ASSERT_NE(fields, std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.substr(0, fields), "kel: " + store + " is a directory other accounts may open "
                                           "(InsecureDirectory): close it to them (`" + command + "`), then retry");
  auto typed = test::run({"/bin/sh", "-c", command});
  ASSERT_EQ(typed.status, 0) << typed.err;
  auto staged = stage();
  EXPECT_EQ(staged.status, 0) << staged.err;
  EXPECT_EQ(staged.out.size(), 33u) << staged.out;
}

// `kel up` and `kel new` on the host: the host made ready, shells created
// detached and printed under the host's name, listed across hosts, and an
// exec's exit status seen by a remote wait.
// A home on the host that the desktop app binds (its app-binding entry) is
// the app's: `up` uploads nothing there, and an app serving a newer build
// than this client ends the start with the remedy that says so.
TEST_F(RemoteVerbs, AHomeTheAppBindsTakesNoUploadAndServesOnlyTheAppsBuild) {
  const std::string app_home = rhome() + "/.kel-a";
  fs::create_directories(app_home + "/bin");
  writeFile(app_home + "/app-binding", "{}\n");
  writeFile(app_home + "/bin/keld",
            "#!/bin/sh\necho 'kel v9.0.0 (abcdef0)'\necho 'kel-build-order/1 9.0.0 1 1 abcdef0'\n");
  ::chmod((app_home + "/bin/keld").c_str(), 0755);
  std::system(("chown -R " + *user + " " + app_home).c_str());
  ::chmod(app_home.c_str(), 0700);
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  env_.set("KEL_REMOTE_HOME", "~/.kel-a");
  auto up = kel({"up", "--no-attach", "lo"});
  EXPECT_NE(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.err.find("Couldn't deploy kel daemon to lo at ~/.kel-a: DeployDowngradeRefused: "), std::string::npos)
      << up.err;
  EXPECT_NE(up.err.find("This home belongs to Kel.app, which serves a newer build. Update this client to the build "
                        "Kel.app serves on that host, then reconnect."),
            std::string::npos)
      << up.err;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(app_home + "/bin")) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"keld"});
  fs::remove_all(app_home);
}

// A start given a directory of the host says how the host's daemon
// canonicalised it (against the host account's home) into the root its slug
// comes from.
TEST_F(RemoteVerbs, AStartGivenADirectoryOfTheHostTellsItsCanonicalRoot) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string dir = rhome() + "/proj";
  ASSERT_EQ(asUser("mkdir -p " + dir).status, 0);
  slug::ProjectBuffer project;
  auto up = kel({"up", "lo", "~/proj", "--no-attach", "--progress"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.err.find("\n[kel-slug] canonicalized raw=~/proj canonical=" + dir +
                        " slug=" + std::string(slug::projectSlug(dir, project)) + " source=resolved_remote\n"),
            std::string::npos)
      << up.err;
}

TEST_F(RemoteVerbs, UpAndNewWithoutAttachingStartShellsOnTheHost) {
  // The build deployed to the host is this one.
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  auto up = kel({"up", "--no-attach", "lo"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  // The loopback host is this machine: the notice may come between the two.
  const std::string notice =
      "Note: lo is this machine. Using its own remote home ~/.kel-t, so a local session's daemon stays untouched.\n";
  EXPECT_TRUE(up.out == "Starting session for lo...\nHost ready: lo\n" ||
              up.out == "Starting session for lo...\n" + notice + "Host ready: lo\n")
      << up.out;
  // The start published its RPC forward for the home's later processes: one
  // record for the master, naming a tunnel socket that still reaches the
  // host's daemon now that the start has ended.
  auto records = [&] {
    std::vector<std::string> found;
    const fs::path dir = home_.path() + "/run/tunnels/2";
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".json") found.push_back(readFile(e.path().string()));
    }
    return found;
  };
  auto published = records();
  ASSERT_EQ(published.size(), 1u);
  const json record = json::parse(published[0], nullptr, false);
  ASSERT_TRUE(record.is_object()) << published[0];
  const std::string tunnel = record.value("rpc_tunnel_socket", "");
  EXPECT_TRUE(tunnel.starts_with(home_.path() + "/run/tunnels/s/")) << published[0];
  {
    test::RpcClient through(tunnel);
    ASSERT_TRUE(through.ok()) << tunnel;
    auto listed = through.call(1, "{}");
    EXPECT_TRUE(json::parse(listed.payload, nullptr, false).is_object()) << listed.payload;
  }

  const kel::test::Regex line("^lo/(s[0-9]+\\.g[0-9]+)\n$");
  auto made = kel({"new", "--no-attach", "lo"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, line)) << made.out << made.err;
  const std::string backing = m[1];
  created_.push_back(backing);
  const std::string handle = backing.substr(0, backing.find('.'));
  // The host's own daemon holds it.
  EXPECT_TRUE(test::listedByBacking(asUser(remoteHome() + "/bin/keld ls --backing-ids").out, backing));

  // Listed across hosts under the host's name.
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(test::listedByName(ls.out, "lo/" + handle)) << ls.out << ls.err;
  EXPECT_TRUE(test::listedByBacking(ls.out, backing)) << ls.out;
  auto only = kel({"ls", "lo"});
  EXPECT_NE(only.out.find("lo/" + handle), std::string::npos) << only.out << only.err;
  // Later starts found the record kept: still one, still the first forward.
  published = records();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(json::parse(published[0], nullptr, false).value("rpc_tunnel_socket", ""), tunnel);
  // The later start rode that very forward instead of opening its own (a
  // forward of its own is a fresh socket name), and left it serving.
  EXPECT_NE(made.err.find("[kel-deploy] tunnel on " + tunnel + "\n"), std::string::npos) << made.err;
  {
    test::RpcClient through(tunnel);
    EXPECT_TRUE(through.ok()) << tunnel;
  }

  // With adaptive budgets a start times one command over the master before
  // it deploys, and its event stream says so in the log file it was given.
  env_.set("KEL_ADAPTIVE_BUDGETS", "1");
  const std::string log = home_.path() + "/up.ndjson";
  auto logged = kel({"up", "--no-attach", "--log-file", log, "lo"});
  env_.unset("KEL_ADAPTIVE_BUDGETS");
  ASSERT_EQ(logged.status, 0) << logged.out << logged.err;
  EXPECT_NE(logged.err.find("[kel-deploy] tunnel on " + tunnel + "\n"), std::string::npos) << logged.err;
  struct stat log_st {};
  ASSERT_EQ(::stat(log.c_str(), &log_st), 0);
  EXPECT_EQ(log_st.st_mode & 0777, 0600u);
  std::vector<json> events;
  {
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) events.push_back(json::parse(l, nullptr, false));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].value("type", ""), "resolved_config") << events[0].dump();
  EXPECT_EQ(events[0]["config"].value("host", ""), "lo") << events[0].dump();
  bool probed = false, deployed = false;
  int agent_selections = 0;
  for (const auto& e : events) {
    ASSERT_TRUE(e.is_object());
    // The pool's agent selection is told once, in the session's own log.
    if (e.value("type", "") == "agent_select") ++agent_selections;
    if (e.value("type", "") != "phase_end") continue;
    if (e.value("name", "") == "rtt_probe") {
      EXPECT_EQ(e.value("outcome", ""), "ok") << e.dump();
      probed = e.contains("data") && e["data"].contains("measured_exec_ms") && e["data"].contains("verify_ms");
    }
    if (e.value("name", "") == "rpc_forward") deployed = e.value("outcome", "") == "ok";
  }
  EXPECT_TRUE(probed) << readFile(log);
  EXPECT_TRUE(deployed) << readFile(log);
  EXPECT_EQ(agent_selections, 1) << readFile(log);

  // An exec ends with its own status, which a remote wait returns.
  auto three = kel({"new", "--no-attach", "lo", "--exec", "--", "sh", "-c", "sleep 1; exit 3"});
  ASSERT_EQ(three.status, 0) << three.out << three.err;
  ASSERT_TRUE(regexMatch(three.out, m, line)) << three.out;
  const std::string exiting = m[1];
  created_.push_back(exiting);
  auto waited = kel({"wait", "lo/" + exiting, "--timeout", "30"});
  EXPECT_EQ(waited.status, 3) << waited.out << waited.err;

  // A command that ends at once was created all the same. The start read
  // each host file once: the qualifier it printed came from the registry
  // as recording the host left it.
  const std::vector<std::string> args{"new", "--no-attach", "lo", "--exec", "--", "true"};
  const std::string trace = home_.path() + "/new.trace";
  std::vector<std::string> argv{KEL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  auto quick = test::haveStrace() ? test::runTracingOpens(argv, trace) : kel(args);
  EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
  EXPECT_TRUE(regexMatch(quick.out, m, line)) << quick.out;
  if (quick.status == 0) created_.push_back(m[1]);
  if (test::haveStrace()) {
    const std::string opens = readFile(trace);
    EXPECT_EQ(test::readsOf(opens, "config.toml"), 1) << opens;
    EXPECT_EQ(test::readsOf(opens, "config.json"), 1) << opens;
  }

  // A host the registry does not hold yet is printed under the name the
  // start recorded it by.
  auto first = kel({"new", "--no-attach", "loop", "--exec", "--", "true"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(regexMatch(first.out, m, kel::test::Regex("^loop/(s[0-9]+\\.g[0-9]+)\n$"))) << first.out << first.err;
  if (first.status == 0) created_.push_back(m[1]);
}

// The home a start makes on the host is private to the account there, as a
// local one is.
TEST_F(RemoteVerbs, TheHomeAStartMakesOnTheHostIsPrivate) {
  const std::string made = rhome() + "/.kel-u";
  struct Gone {
    std::string home;
    ~Gone() {
      (void)asUser(home + "/bin/keld daemon --stop", home);
      std::error_code ec;
      fs::remove_all(home, ec);
    }
  } gone{made};
  std::error_code ec;
  fs::remove_all(made, ec);
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  env_.set("KEL_REMOTE_HOME", "~/.kel-u");
  auto up = kel({"up", "--no-attach", "lo"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  for (const std::string& dir : {made, made + "/bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

// `kel new lo` and `kel up lo` attach the terminal to a shell on the host
// in a terminal session of its own, its authentication admitted by the
// agent gate and settled by the exec holder once the start has become the
// launch: `new` mints one, `up` then reuses the first live one; Ctrl-\ (a
// detach) ends each.
TEST_F(RemoteVerbs, NewAndUpAttachToAShellOnTheHostUnderATerminal) {
  // The gate of the starts (not of the daemon, which keeps its own) lives
  // here.
  const std::string runtime = home_.path() + "/xdg";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::string gate = runtime + "/kel-agent-gate";
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' KEL_BINARY_PATH=" + KEL_BINARY +
                          " XDG_RUNTIME_DIR=" + runtime + " PATH=/usr/bin:/bin ";
  auto ids = [&] { return asUser(remoteHome() + "/bin/keld ls --backing-ids").out; };
  // The holder recorded the launch's authentication through the user's
  // agent and removed its evidence.
  const std::string warm = gate + "/" + agentKey() + ".warm";
  auto settled = [&] {
    return fs::exists(warm) && fs::exists(gate + "/evidence") && fs::is_empty(gate + "/evidence");
  };
  // A line is typed once, after the attach holds the terminal.
  auto typeUntil = [&](const std::string& line, const std::string& expect) {
    if (!test::paneHeldByAttach(tmux_)) return false;
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", line});
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
    return waitUntil([&] { return screen().find(expect) != std::string::npos; }, 30s);
  };
  const std::string before = ids();
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                            env + KEL_BINARY + " new lo; echo EXIT=$?; sleep 600"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(shows("Attaching to shell ")) << screen();
  ASSERT_TRUE(typeUntil("echo remote-$KEL_HOME", "remote-" + remoteHome())) << screen();
  EXPECT_TRUE(waitUntil(settled, 10s));
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  const std::string minted = ids();
  const kel::test::Regex id_pattern("s[0-9]+\\.g[0-9]+");
  for (const auto& id : regexSearchAll(minted, id_pattern)) {
    if (before.find(id.str()) == std::string::npos) created_.push_back(id.str());
  }
  ASSERT_EQ(created_.size(), 1u) << before << minted;

  // `up` reuses the live shell: no other one appears on the host.
  (void)test::run({kTmux, "-L", tmux_, "kill-server"});
  fs::remove(warm);
  // The old server may still be going away on the same socket.
  ASSERT_TRUE(freshPane(env + KEL_BINARY + " up lo"));
  ASSERT_TRUE(shows("Attaching to shell ")) << screen();
  ASSERT_TRUE(typeUntil("echo again-$((6*7))", "again-42")) << screen();
  EXPECT_TRUE(waitUntil(settled, 10s));
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  EXPECT_TRUE(shows("EXIT=0")) << screen();
  EXPECT_EQ(ids(), minted);
}

// Whatever lies at the host's shell logs name stops a start there before
// anything starts, on either road: the user reads the host's path, what is
// there and the remedy, the host named, and the remedy typed there (through
// ssh) lets the next start work.
TEST_F(RemoteVerbs, AStartMeetingSomethingAtTheHostsShellLogsNameNamesItAndItsRemedyMendsIt) {
  const std::string logs = remoteHome() + "/dod/logs";
  const passwd* pw = ::getpwnam(user->c_str());
  ASSERT_NE(pw, nullptr);
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' KEL_BINARY_PATH=" + KEL_BINARY +
                          " TMPDIR=" + home_.path() + "/tmp PATH=/usr/bin:/bin SSH_AUTH_SOCK=" +
                          sshd->agentSocket() + " ";
  const std::string elsewhere = rhome() + "/logs-elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), pw->pw_uid, pw->pw_gid), 0);
  // Only a start makes the logs directory; verbs before this one may have
  // made none.
  if (!fs::exists(logs)) {
    fs::create_directories(logs);
    ASSERT_EQ(::chown(logs.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  struct Kind {
    const char* name;
    std::function<bool()> plant;
    std::string what;
  };
  const std::vector<Kind> kinds = {
      {"file", [&] { writeFile(logs, "x"); return ::lchown(logs.c_str(), pw->pw_uid, pw->pw_gid) == 0; },
       " is not a directory (NotDir): move it aside and make it again (`"},
      {"pipe", [&] { return ::mkfifo(logs.c_str(), 0600) == 0 && ::lchown(logs.c_str(), pw->pw_uid, pw->pw_gid) == 0; },
       " is not a directory (NotDir): move it aside and make it again (`"},
      {"symlink",
       [&] { return ::symlink(elsewhere.c_str(), logs.c_str()) == 0 && ::lchown(logs.c_str(), pw->pw_uid, pw->pw_gid) == 0; },
       " is not a directory (NotDir): move it aside and make it again (`"},
      {"another account's directory", [&] { return ::mkdir(logs.c_str(), 0700) == 0; },
       " is a directory of another account (PrivateFileNotPrivate): move it aside and make it again (`"},
  };
  const std::string opening = "kel: session start failed: on lo, " + logs;
  for (const Kind& kind : kinds) {
    for (const bool attached : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (attached ? ", attached" : ", detached"));
      ASSERT_EQ(::rename(logs.c_str(), (logs + ".kept").c_str()), 0) << logs;
      ASSERT_TRUE(kind.plant());
      std::string said;
      if (attached) {
        ASSERT_TRUE(freshPane(env + KEL_BINARY + " new lo", "400"));
        ASSERT_TRUE(shows("EXIT=")) << screen();
        said = screen();
        EXPECT_EQ(said.find("EXIT=0"), std::string::npos) << said;
        EXPECT_EQ(said.find("Attaching to shell "), std::string::npos) << said;
      } else {
        auto made = kel({"new", "--no-attach", "lo"});
        EXPECT_NE(made.status, 0) << made.err;
        EXPECT_EQ(made.out, "");
        said = made.err;
        // A create the host's daemon is asked for answers the same sentence.
        const json answer = json::parse(createOnHost({"/bin/true"}), nullptr, false);
        const std::string refused = answer.is_object() ? answer.value("error", "") : "";
        EXPECT_TRUE(refused.starts_with(logs + kind.what)) << answer.dump();
      }
      const std::size_t at = said.find(opening + kind.what);
      ASSERT_NE(at, std::string::npos) << said;
      const std::size_t from = at + opening.size() + kind.what.size();
      const std::size_t to = said.find("`), then retry", from);
      ASSERT_NE(to, std::string::npos) << said;
      const std::string remedy = said.substr(from, to - from);
      EXPECT_TRUE(remedy.starts_with("ssh -F " + sshConfig() + " lo mv " + logs + " " + logs + ".aside-")) << remedy;
      // The remedy, typed here as it reads, mends it on the host: the next
      // start there works.
      auto typed = test::run({"/bin/sh", "-c", remedy});
      ASSERT_EQ(typed.status, 0) << remedy << ": " << typed.err;
      Shell s = detachedShell("lo", "--no-forward-agent");
      EXPECT_FALSE(s.backing.empty());
      fs::remove_all(logs);
      ASSERT_EQ(::rename((logs + ".kept").c_str(), logs.c_str()), 0);
    }
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(remoteHome() + "/dod", ec)) {
    if (e.path().filename().string().starts_with("logs.aside-")) fs::remove_all(e.path(), ec);
  }
  fs::remove_all(elsewhere, ec);
}

// The road of a user whose login key is in their agent: the host made
// ready, a shell there that forwards the agent (a program in it sees the
// key) beside a shell here, both listed; a master killed under an attach
// ends the attach and the next verb brings a new one up; kill, doctor and
// down.
TEST_F(RemoteVerbs, AForwardedAgentsShellSeesTheKeyAndOutlivesItsMaster) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  // The first start spawns the master, forwarding as it asks.
  kel::test::Match m;
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const std::string handle = m[1], backing = m[1] + "." + m[2];
  created_.push_back(backing);
  // (A shell here is offered no agent: this console agent was declared by no
  // attached client.)
  auto here = kel({"new", "--no-attach", "--no-grant-agent"});
  ASSERT_EQ(here.status, 0) << here.out << here.err;
  ASSERT_TRUE(regexMatch(here.out, m, kel::test::Regex("^(s[0-9]+\\.g[0-9]+)\n$"))) << here.out;
  const std::string local = m[1];
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(test::listedByName(ls.out, "lo/" + handle)) << ls.out;
  EXPECT_TRUE(test::listedByBacking(ls.out, local)) << ls.out;

  const std::string cmd = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " " +
                          KEL_BINARY + " attach lo/" + handle + "; echo EXIT=$?; sleep 600";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "30", cmd});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(paneListsTheLoginKey()) << loginKeyFingerprint() << "\n" << screen();

  // The master goes under the attach: the attach ends, and the next verb
  // leases a new one.
  const auto masters = masterPids();
  ASSERT_FALSE(masters.empty());
  for (long pid : masters) ::kill(static_cast<pid_t>(pid), SIGKILL);
  EXPECT_TRUE(shows("EXIT=")) << screen();
  auto screened = kel({"history", "lo/" + backing, "--screen"});
  EXPECT_EQ(screened.status, 0) << screened.err;
  EXPECT_NE(screened.out.find(loginKeyFingerprint()), std::string::npos) << screened.out;
  EXPECT_NE(masterPids(), masters);

  // The doctor finds the master healthy, riding the user's agent. (Notes on
  // the shell's agent may make it warn; nothing fails.)
  auto doctor = kel({"doctor", "lo"});
  EXPECT_NE(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("\u2713 healthy"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("agent_selected=env path=" + sshd->agentSocket() + "\n"), std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("attach_forwarding=" + sshd->agentSocket() + "\n"), std::string::npos) << doctor.out;
  auto killed = kel({"kill", "lo/" + backing});
  EXPECT_EQ(killed.status, 0) << killed.err;
  // The forwarding master was killed under the attach and left its socket;
  // a start that forwards takes its place again before the disconnect.
  auto again = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  ASSERT_TRUE(regexMatch(again.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << again.out;
  created_.push_back(m[1]);
  EXPECT_EQ(kel({"kill", "lo/" + std::string(m[1])}).status, 0);
  auto down = kel({"down", "lo"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(down.out, "Disconnected lo; shells are still running.\n");
  EXPECT_TRUE(masterPids().empty());
  (void)kel({"kill", local});
}

// A shell gets the user's agent only when its start asked to forward it: a
// start that asks rides a master of its own that forwards, so a master of
// the host opened without forwarding stops it not, and a start that did not
// ask rides the plain master, whose sessions sshd gives no agent.
TEST_F(RemoteVerbs, OnlyAShellWhoseStartForwardsTheAgentGetsIt) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string fingerprint = loginKeyFingerprint();
  const std::vector<std::string> listing{"--exec", "--", "sh", "-c", "ssh-add -l; echo rc=$?; sleep 300"};
  // A listing task started with `flags`; what its screen shows once the
  // listing ended.
  auto listed = [&](std::vector<std::string> flags) {
    std::vector<std::string> args{"new", "--no-attach"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("lo");
    args.insert(args.end(), listing.begin(), listing.end());
    auto made = kel(args);
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    kel::test::Match m;
    if (!regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) {
      ADD_FAILURE() << made.out << made.err;
      return std::string();
    }
    created_.push_back(m[1]);
    std::string shown;
    EXPECT_TRUE(waitUntil([&] {
      shown = kel({"history", "lo/" + std::string(m[1]), "--screen"}).out;
      return shown.find("rc=") != std::string::npos;
    }, 30s)) << shown;
    return shown;
  };

  // A master opened without forwarding.
  auto up = kel({"up", "--no-attach", "lo"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const std::string forwarded = listed({"--forward-agent"});
  EXPECT_NE(forwarded.find(fingerprint), std::string::npos) << forwarded;

  // Later starts that did not ask ride the plain master and list no
  // identity (1: the shell's own socket serves none; 2: no agent at all).
  // With neither flag the host's stated setting is the last start's.
  for (const auto& flags : {std::vector<std::string>{"--no-forward-agent"}, std::vector<std::string>{}}) {
    const std::string shown = listed(flags);
    EXPECT_EQ(shown.find(fingerprint), std::string::npos) << shown;
    EXPECT_TRUE(shown.find("rc=1") != std::string::npos || shown.find("rc=2") != std::string::npos) << shown;
  }
}

// An attach of a shell whose host forwards the agent rides the host's
// forwarding master as a start does: a master of the host opened without
// forwarding does not keep the attached shell from the key.
TEST_F(RemoteVerbs, AnAttachThatForwardsRidesAForwardingMaster) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  kel::test::Match m;
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  const std::string handle = m[1];
  created_.push_back(m[1] + "." + m[2]);
  // The connection reopened without forwarding, while the host still says
  // it forwards.
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
  auto up = kel({"up", "--no-attach", "--no-forward-agent", "lo"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  writeFile(home_.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo",)"
                                       R"("ssh_host":"lo","connected":true,"forward_agent":true}]})");

  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  auto attachIn = [&](const std::string& session) {
    return test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-s", session, "-x", "200", "-y",
                      "30", env + KEL_BINARY + " attach lo/" + handle + "; echo EXIT=$?; sleep 600"});
  };
  ASSERT_EQ(attachIn("listed").status, 0);
  EXPECT_TRUE(paneListsTheLoginKey()) << loginKeyFingerprint() << "\n" << screen();
}

// The line a start prints when its stated flag changed the host's setting.
std::string settingLine(bool on) {
  return std::string("kel: lo's forward_agent setting is now ") + (on ? "on" : "off") +
         ": starts and attaches that state neither --forward-agent nor --no-forward-agent " +
         (on ? "forward" : "do not forward") + " your SSH agent";
}

// A stated --forward-agent or --no-forward-agent becomes the host's setting
// on the detached road and on the attached one alike, and the start that
// changes it says so in one line; a start that repeats the setting says
// nothing.
TEST_F(RemoteVerbs, AStatedAgentChoiceBecomesTheHostsSettingOnEitherRoad) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  auto setting = [&]() -> std::optional<bool> {
    json j = json::parse(readFile(home_.file("config.json")), nullptr, false);
    if (!j.is_object() || !j["hosts"].is_array() || j["hosts"].size() != 1) return std::nullopt;
    return j["hosts"][0].value("forward_agent", false);
  };
  auto detached = [&](const std::string& flag) {
    auto made = kel({"new", "--no-attach", flag, "lo"});
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    if (!m.empty()) created_.push_back(m[1]);
    return made.err;
  };
  std::string said = detached("--forward-agent");
  EXPECT_EQ(setting(), true);
  EXPECT_NE(said.find(settingLine(true) + "\n"), std::string::npos) << said;
  said = detached("--forward-agent");
  EXPECT_EQ(said.find("forward_agent setting"), std::string::npos) << said;
  said = detached("--no-forward-agent");
  EXPECT_EQ(setting(), false);
  EXPECT_NE(said.find(settingLine(false) + "\n"), std::string::npos) << said;

  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' KEL_BINARY_PATH=" + KEL_BINARY +
                          " SSH_AUTH_SOCK=" + sshd->agentSocket() + " PATH=/usr/bin:/bin ";
  auto ids = [&] { return asUser(remoteHome() + "/bin/keld ls --backing-ids").out; };
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "--forward-agent attached" : "--no-forward-agent attached");
    const std::string before = ids();
    ASSERT_TRUE(
        freshPane(env + KEL_BINARY + " new " + (forward ? "--forward-agent" : "--no-forward-agent") + " lo", "240"));
    ASSERT_TRUE(shows("Attaching to shell ")) << screen();
    for (const auto& id : regexSearchAll(ids(), kel::test::Regex("s[0-9]+\\.g[0-9]+"))) {
      if (before.find(id.str()) == std::string::npos) created_.push_back(id.str());
    }
    EXPECT_EQ(setting(), forward);
    // The line comes before the attach takes the terminal over, whose
    // first screen may already have pushed it into the pane's history.
    const std::string shown = kel::test::paneScreen(tmux_, {"-J", "-S", "-200"});
    EXPECT_NE(shown.find(settingLine(forward)), std::string::npos) << shown;
    // The detach key goes once the shell answers a line typed once the
    // attach holds the terminal.
    ASSERT_TRUE(test::paneHeldByAttach(tmux_)) << screen();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "echo in-$((6*7))"});
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
    ASSERT_TRUE(waitUntil([&] { return screen().find("in-42") != std::string::npos; }, 30s)) << screen();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
    EXPECT_TRUE(shows("EXIT=0")) << screen();
  }
}

// A shell whose start stated --no-forward-agent gets the agent from no
// attach, though a later start made the host forward it; its kill forgets
// the refusal.
TEST_F(RemoteVerbs, AShellWhoseStartRefusedTheAgentGetsItFromNoAttach) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string fingerprint = loginKeyFingerprint();
  const Shell refusing = detachedShell("lo", "--no-forward-agent");
  ASSERT_FALSE(refusing.backing.empty());
  const std::string handle = refusing.handle, backing = refusing.backing;
  ASSERT_FALSE(detachedShell("lo", "--forward-agent").backing.empty());

  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                            env + KEL_BINARY + " attach lo/" + handle + "; echo EXIT=$?; sleep 600"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(paneAnswersSshAdd()) << screen();
  EXPECT_EQ(screen().find(fingerprint), std::string::npos) << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  EXPECT_TRUE(shows("EXIT=0")) << screen();

  // A forwarding `kel up lo` that would take the refusing shell, the only
  // one live on the host, stops and names the attach that takes it; that
  // command, typed, attaches the shell, still without the agent.
  ASSERT_EQ(kel({"kill", "lo/" + created_.back()}).status, 0);
  const std::string live = asUser(remoteHome() + "/bin/keld ls --backing-ids").out;
  for (const auto& id : regexSearchAll(live, kel::test::Regex("s[0-9]+\\.g[0-9]+"))) {
    if (id.str() != backing) (void)asUser(remoteHome() + "/bin/keld kill --local-only " + id.str());
  }
  ASSERT_TRUE(freshPane(env + "KEL_BINARY_PATH=" + KEL_BINARY + " " + KEL_BINARY + " up lo", "240"));
  EXPECT_TRUE(shows("kel: lo/" + backing + " refused the SSH agent at its start and gets it from no attach; attach "
                    "it without the agent with `kel attach --exact-backing lo/" + backing + "`"))
      << screen();
  ASSERT_TRUE(shows("EXIT=1")) << screen();
  kel::test::Match named;
  const std::string stopped = screen();
  ASSERT_TRUE(kel::test::regexSearch(stopped, named, kel::test::Regex("with `(kel [^`]*)`"))) << stopped;
  const std::string remedy = named[1];
  ASSERT_TRUE(freshPane(env + "PATH=" + fs::path(KEL_BINARY).parent_path().string() + ":$PATH " + remedy));
  ASSERT_TRUE(test::paneHeldByAttach(tmux_)) << remedy << "\n" << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "echo in-$((6*7)); ssh-add -l; echo rc=$?"});
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
  ASSERT_TRUE(waitUntil([&] { return kel::test::regexSearch(screen(), kel::test::Regex("in-42[\\s\\S]*rc=[0-9]")); },
                        30s))
      << remedy << "\n" << screen();
  EXPECT_EQ(screen().find(fingerprint), std::string::npos) << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  EXPECT_TRUE(shows("EXIT=0")) << screen();

  ASSERT_EQ(kel({"kill", "lo/" + backing}).status, 0);
  EXPECT_TRUE(fs::is_empty(home_.path() + "/agent-refusals"));
}

// Two aliases of one host and account ("lo" and "loop") name the same
// shells: a shell whose start refused the agent under one gets it from no
// attach under the other, though that alias's setting forwards (an attach
// of its forwarding shell there lists the key), and a kill under the other
// alias forgets the refusal.
TEST_F(RemoteVerbs, AShellWhoseStartRefusedTheAgentGetsItUnderNoAliasOfItsHost) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string fingerprint = loginKeyFingerprint();
  const Shell forwarding = detachedShell("loop", "--forward-agent");
  const Shell refusing = detachedShell("lo", "--no-forward-agent");
  ASSERT_FALSE(forwarding.backing.empty() || refusing.backing.empty());
  const std::string handle = refusing.handle, backing = refusing.backing, forwarding_handle = forwarding.handle;

  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                            env + KEL_BINARY + " attach loop/" + handle + "; echo EXIT=$?; " + KEL_BINARY +
                                " attach loop/" + forwarding_handle + "; echo EXIT2=$?; sleep 600"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(paneAnswersSshAdd()) << screen();
  EXPECT_EQ(screen().find(fingerprint), std::string::npos) << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  EXPECT_TRUE(paneListsTheLoginKey()) << fingerprint << "\n" << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  EXPECT_TRUE(shows("EXIT2=0")) << screen();

  ASSERT_EQ(kel({"kill", "loop/" + backing}).status, 0);
  EXPECT_TRUE(fs::is_empty(home_.path() + "/agent-refusals"));
}

// One host under three names that ssh resolves apart ("loop" dials
// 127.0.0.1, "loopn" localhost, "lo" the first again): a shell started
// forwarding under one and a shell whose start refused the agent under
// another, each attached under every name in turn (the forwarding shell
// first, so that a forwarding connection stands). The first always lists
// the key; the second never does, though "loopn" forwards, nor from a
// client home that keeps no record of it: its host keeps the refusal.
TEST_F(RemoteVerbs, AForwardingAndARefusedShellKeepTheirChoiceUnderEveryNameOfTheirHost) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string base = readFile(sshConfig());
  std::string named = base;
  named.replace(named.find("Host box loop lo"), 16, "Host loopn");
  named.replace(named.find("HostName 127.0.0.1"), 18, "HostName localhost");
  const std::string config = home_.path() + "/names_ssh_config";
  writeFile(config, base + named);
  env_.set("KEL_SSH_CONFIG", config);
  (void)kel({"daemon", "--stop"});
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  const Shell forwarding = detachedShell("loopn", "--forward-agent");
  const Shell refusing = detachedShell("loop", "--no-forward-agent");
  ASSERT_FALSE(forwarding.backing.empty() || refusing.backing.empty());

  std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" + config +
                    " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  // `words` attached in a fresh pane, and whether the detach key ended it.
  auto attached = [&](const std::string& words, const std::function<void()>& check) {
    SCOPED_TRACE("kel attach " + words);
    ASSERT_TRUE(freshPane(env + KEL_BINARY + " attach " + words));
    check();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
    EXPECT_TRUE(shows("EXIT=0")) << screen();
  };
  for (const std::string host : {"loopn", "loop", "lo"}) {
    attached(host + "/" + forwarding.handle, [&] { EXPECT_TRUE(paneListsTheLoginKey()) << screen(); });
    for (const std::string& words :
         {host + "/" + refusing.handle, "--exact-backing " + host + "/" + refusing.backing}) {
      attached(words, [&] {
        ASSERT_TRUE(paneAnswersSshAdd()) << screen();
        EXPECT_EQ(screen().find(fingerprint), std::string::npos) << screen();
      });
    }
  }

  // From another client home, which keeps no record of the refusal and
  // whose setting for "loopn" forwards, the same.
  test::TempHome other;
  fs::create_directories(other.path() + "/account");
  writeFile(other.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"loopn",)"
                                       R"("ssh_host":"loopn","connected":true,"forward_agent":true}]})");
  env = "env KEL_HOME=" + other.path() + " HOME=" + other.path() + "/account KEL_SSH_CONFIG=" + config +
        " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " KEL_BINARY_PATH=" + KEL_BINARY + " ";
  // The other home's daemon goes with the test, however it ends.
  struct DaemonStop {
    std::string command;
    ~DaemonStop() { (void)test::run({"/bin/sh", "-c", command}); }
  } stop{env + KEL_BINARY + " daemon --stop"};
  attached("loopn/" + forwarding.handle, [&] { EXPECT_TRUE(paneListsTheLoginKey()) << screen(); });
  attached("loopn/" + refusing.handle, [&] {
    ASSERT_TRUE(paneAnswersSshAdd()) << screen();
    EXPECT_EQ(screen().find(fingerprint), std::string::npos) << screen();
  });
}

// The host decides, before a connection is chosen: a shell whose start
// refused the agent, on a host whose setting forwards (another shell was
// started forwarding, and has ended with its forwarding connection), is
// attached in every form of the command, under a second alias and from a
// client home that keeps no record of it. No attach opens a forwarding
// connection, and while it is attached no agent socket of the host's
// account reaches the key.
TEST_F(RemoteVerbs, AnAttachOfARefusedShellOpensNoForwardingConnectionInAnyForm) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true},)"
            R"({"source_id":"h-2","display_name":"loop","ssh_host":"loop","connected":true,"forward_agent":true}]})");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  auto start = [&](const std::string& flag) {
    auto made = kel({"new", "--no-attach", flag, "lo"});
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
    if (m.empty()) return Shell{};
    created_.push_back(m[1] + "." + m[2]);
    return Shell{m[1], created_.back()};
  };
  const Shell refusing = start("--no-forward-agent");
  ASSERT_FALSE(refusing.backing.empty());
  // The host's setting forwards from this start on; its shell and then its
  // forwarding connection go.
  const Shell forwarding = start("--forward-agent");
  ASSERT_FALSE(forwarding.backing.empty());
  // Every agent socket of the host's account, as any program there could
  // try it: the forwarding shell's connection reaches the key.
  const std::string script = rhome() + "/agent-sockets.sh";
  writeFile(script, "for s in /tmp/ssh-*/agent.*; do [ -O \"$s\" ] && SSH_AUTH_SOCK=$s ssh-add -l; done; true\n");
  ::chmod(script.c_str(), 0755);
  const std::string sockets = "/bin/sh " + script;
  ASSERT_TRUE(waitUntil([&] { return asUser(sockets).out.find(fingerprint) != std::string::npos; }, 30s))
      << asUser(sockets).out << asUser(sockets).err;
  auto killed = kel({"kill", "lo/" + forwarding.backing});
  ASSERT_EQ(killed.status, 0) << killed.err;
  ASSERT_TRUE(waitUntil([&] { return forwardingMasterPids().empty(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return asUser(sockets).out.find(fingerprint) == std::string::npos; }, 30s));

  auto attachFrom = [&](const std::string& home, const std::string& words) {
    SCOPED_TRACE("kel attach " + words + " from " + home);
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    const std::string env = "env KEL_HOME=" + home + " HOME=" + home + "/account KEL_SSH_CONFIG=" + sshConfig() +
                            " KEL_REMOTE_HOME='~/.kel-t' KEL_BINARY_PATH=" + KEL_BINARY +
                            " KEL_TEST_OWNER_IDLE_MS=1500 SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
    ASSERT_TRUE(freshPane(env + KEL_BINARY + " attach " + words));
    ASSERT_TRUE(paneAnswersSshAdd()) << screen();
    EXPECT_EQ(screen().find(fingerprint), std::string::npos) << screen();
    EXPECT_TRUE(forwardingMasterPids(home).empty()) << screen();
    const std::string reached = asUser(sockets).out;
    EXPECT_EQ(reached.find(fingerprint), std::string::npos) << reached;
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
    EXPECT_TRUE(shows("EXIT=0")) << screen();
  };
  for (const std::string& words : {"lo/" + refusing.handle, "--exact-backing lo/" + refusing.backing,
                                   "--expect-backing " + refusing.backing + " lo/" + refusing.handle,
                                   "loop/" + refusing.handle}) {
    attachFrom(home_.path(), words);
  }

  // Another client home, whose setting for the host forwards and which has
  // no record of the refusal.
  test::TempHome other;
  fs::create_directories(other.path() + "/account");
  writeFile(other.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo",)"
                                       R"("ssh_host":"lo","connected":true,"forward_agent":true}]})");
  struct DaemonStop {
    std::string command;
    ~DaemonStop() { (void)test::run({"/bin/sh", "-c", command}); }
  } stop{"env KEL_HOME=" + other.path() + " " + KEL_BINARY + " daemon --stop"};
  attachFrom(other.path(), "lo/" + refusing.handle);
  EXPECT_FALSE(fs::exists(other.path() + "/agent-refusals") && fs::is_empty(other.path() + "/agent-refusals"));
}

// Every road of the client that reaches a shell of a host whose setting
// forwards, for a shell whose start refused the agent: none runs an ssh
// with -A (the verbs' own connections included, in a terminal session or
// riding the master), and no socket of the host's account reaches the key
// while or after it runs. Every ssh this home's processes start goes
// through a wrapper on PATH that writes its words down. `kel up`, which
// reaches the host before it knows which shell it takes, may open the
// host's forwarding master; no session asks it for the agent, and it
// refuses to attach the refused shell. A host whose answer is lost is
// never taken to consent.
TEST_F(RemoteVerbs, NoRoadToARefusedShellRunsAnSshThatForwardsTheAgent) {
  (void)recordSshRuns();
  const std::string words = sshWords();
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  // "lofa" is the host again, under a name the user's ssh config forwards
  // the agent for; this home's setting for it does not.
  forwardingSshConfig(true);
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true},)"
            R"({"source_id":"h-2","display_name":"loop","ssh_host":"loop","connected":true,"forward_agent":true},)"
            R"({"source_id":"h-3","display_name":"lofa","ssh_host":"lofa","connected":true}]})");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  const Shell refusing = detachedShell("lo", "--no-forward-agent");
  ASSERT_FALSE(refusing.backing.empty());
  // The host's setting forwards from this start on; its shell and then its
  // forwarding master go.
  const Shell forwarding = detachedShell("lo", "--forward-agent");
  ASSERT_FALSE(forwarding.backing.empty());
  const std::string script = rhome() + "/agent-sockets.sh";
  writeFile(script, "for s in /tmp/ssh-*/agent.*; do [ -O \"$s\" ] && SSH_AUTH_SOCK=$s ssh-add -l; done; true\n");
  ::chmod(script.c_str(), 0755);
  auto reached = [&] { return asUser("/bin/sh " + script).out.find(fingerprint) != std::string::npos; };
  ASSERT_TRUE(waitUntil(reached, 30s));
  auto killed = kel({"kill", "lo/" + forwarding.backing});
  ASSERT_EQ(killed.status, 0) << killed.err;
  ASSERT_TRUE(waitUntil([&] { return forwardingMasterPids().empty(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return !reached(); }, 30s));
  // The wrapper saw the forwarding start's -A: it is on the road.
  ASSERT_NE(readFile(words).find("\n-A\n"), std::string::npos) << readFile(words);

  // One ssh run per "--- ssh" block; whether any block has -A, and whether
  // that block is a master's (-M).
  struct Forwarding {
    bool session = false, master = false;
    // Whether an attach's session ran, and whether every one withheld the
    // agent (-a), as the user's ssh config may forward it otherwise.
    bool attach = false, attach_withheld = true;
    std::string shown, attaches;
  };
  auto forwardingRuns = [&] {
    Forwarding f;
    for (const auto& run : sshRuns()) {
      const bool a = std::ranges::find(run, "-A") != run.end(), m = std::ranges::find(run, "-M") != run.end();
      if (std::ranges::any_of(run, [](const std::string& w) { return w.find("attach --local-only") != w.npos; })) {
        f.attach = true;
        f.attach_withheld = f.attach_withheld && std::ranges::find(run, "-a") != run.end();
        for (const auto& w : run) f.attaches += w + " ";
        f.attaches += "\n";
      }
      if (a) {
        (m ? f.master : f.session) = true;
        for (const auto& w : run) f.shown += w + " ";
        f.shown += "\n";
      }
    }
    return f;
  };

  struct Road {
    std::vector<std::string> args;
    int status;                 // the verb's exit status (-1: any)
    bool may_open_master;       // reaches the host before it knows the shell
    std::string says;           // a part of its standard error
    std::vector<std::string> env = {};
    bool uncached = false;      // this home keeps no record of the refusal
  };
  // The host's answer to the agent question lost, as an older launcher or
  // a shell that does not answer in time loses it.
  const std::vector<std::string> unanswered{"KEL_TEST_AGENT_CHOICE_UNANSWERED=1"};
  const std::string b = "lo/" + refusing.backing, h = "lo/" + refusing.handle;
  const std::vector<Road> roads{
      {{"attach", "--detached", h}, 0, false, ""},
      {{"attach", "--detached", "--expect-backing", refusing.backing, "loop/" + refusing.handle}, 0, false, ""},
      {{"send", b, "--enter", "--", "true"}, 0, false, ""},
      {{"history", b, "--screen"}, 0, false, ""},
      {{"label", b, "road=table"}, 0, false, ""},
      {{"wait", b, "--timeout", "1"}, -1, false, ""},
      {{"watch", b, "--until", "exited", "--timeout", "3"}, -1, false, ""},
      {{"ls", "lo"}, 0, false, ""},
      {{"up", "lo"}, 1, true, "refused the SSH agent at its start"},
      {{"attach", "--detached", h}, 0, false, "", unanswered},
      {{"up", "lo"}, -1, true, "", unanswered, true},
      // Under the name the user's ssh config forwards for.
      {{"attach", "--detached", "lofa/" + refusing.handle}, 0, false, ""},
      {{"attach", "--detached", "--expect-backing", refusing.backing, "lofa/" + refusing.handle}, 0, false, ""},
      {{"attach", "--detached", "lofa/" + refusing.handle}, 0, false, "", {}, true},
      {{"kill", b}, 0, false, ""},
  };
  for (const Road& road : roads) {
    std::string typed;
    for (const auto& w : road.args) typed += " " + w;
    SCOPED_TRACE("kel" + typed + (road.env.empty() ? "" : " with " + road.env[0]));
    std::filesystem::remove(words);
    if (road.uncached) std::filesystem::remove_all(home_.path() + "/agent-refusals");
    // A verb that stays a while (a watch) is looked at while it runs too.
    std::vector<std::string> args = road.args;
    args.insert(args.begin(), KEL_BINARY);
    test::RunResult ran;
    std::atomic<bool> done{false};
    std::thread verb([&] {
      ran = test::run(args, road.env);
      done = true;
    });
    bool reached_while = false;
    while (!done && !reached_while) reached_while = reached();
    verb.join();
    if (road.status >= 0) {
      EXPECT_EQ(ran.status, road.status) << ran.out << ran.err;
    }
    EXPECT_NE(ran.err.find(road.says), std::string::npos) << ran.err;
    const Forwarding f = forwardingRuns();
    EXPECT_FALSE(f.session) << f.shown;
    if (road.args[0] == "attach") {
      EXPECT_TRUE(f.attach);
      EXPECT_TRUE(f.attach_withheld) << f.attaches;
    }
    if (!road.may_open_master) {
      EXPECT_FALSE(f.master) << f.shown;
    }
    EXPECT_FALSE(reached_while);
    EXPECT_FALSE(reached());
  }

  // A shell that did not refuse, on a host whose setting does not forward,
  // gets no agent from the user's ssh config either: its attach under the
  // forwarding name withholds it too.
  auto plain = kel({"new", "--no-attach", "lofa"});
  kel::test::Match pm;
  ASSERT_TRUE(regexMatch(plain.out, pm, kel::test::Regex("^lofa/(s[0-9]+)\\.(g[0-9]+)\n$"))) << plain.out << plain.err;
  created_.push_back(pm[1] + "." + pm[2]);
  std::filesystem::remove(words);
  auto attached = kel({"attach", "--detached", "lofa/" + std::string(pm[1])});
  EXPECT_EQ(attached.status, 0) << attached.err;
  const Forwarding f = forwardingRuns();
  EXPECT_TRUE(f.attach && f.attach_withheld) << f.attaches;
}

// Under a host name whose ssh config says `ForwardAgent yes`, and whose
// setting here does not forward, every verb and road of the client that
// opens an ssh session (a fresh host made ready, the verbs on a shell
// there, starts detached and attached, `up` taking a live shell whose start
// refused the agent, attaches in a terminal, kill and doctor) runs no ssh
// that forwards the agent: none has -A, and every one that opens a session
// withholds it (-a), as ssh would forward it otherwise. No socket of the
// host's account reaches the key while a road runs or after it. Every ssh
// goes through a wrapper on PATH that writes its words down.
TEST_F(RemoteVerbs, NoSessionOfAHostWhoseSshConfigForwardsCarriesTheAgentUnasked) {
  const std::string path = recordSshRuns(), words = sshWords();
  const std::string config = forwardingSshConfig(false);
  // A remote home no kel has made yet: the first road makes the host ready.
  const std::string fresh = rhome() + "/.kel-w";
  struct Gone {
    std::string home;
    ~Gone() {
      auto ids = remote_account->as(home + "/bin/keld ls --backing-ids", home).out;
      for (const auto& id : regexSearchAll(ids, kel::test::Regex("s[0-9]+\\.g[0-9]+"))) {
        (void)remote_account->as(home + "/bin/keld kill --local-only " + id.str(), home);
      }
      (void)remote_account->as(home + "/bin/keld daemon --stop", home);
      std::error_code ec;
      fs::remove_all(home, ec);
    }
  } gone{fresh};
  env_.set("KEL_REMOTE_HOME", "~/.kel-w");
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lofa","ssh_host":"lofa","connected":true}]})");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  const std::string script = rhome() + "/agent-sockets.sh";
  writeFile(script, "for s in /tmp/ssh-*/agent.*; do [ -O \"$s\" ] && SSH_AUTH_SOCK=$s ssh-add -l; done; true\n");
  ::chmod(script.c_str(), 0755);
  auto reached = [&] { return asUser("/bin/sh " + script).out.find(fingerprint) != std::string::npos; };
  ASSERT_FALSE(reached());

  // The ssh runs the wrapper saw since the last look: how many, and those
  // that forward (-A) or open a session without withholding the agent (a
  // run that resolves, asks a master or is one opens no session).
  struct Runs {
    int count = 0;
    std::string forwarding;
  };
  auto runs = [&] {
    Runs r;
    for (const auto& run : sshRuns()) {
      ++r.count;
      auto has = [&](const char* w) { return std::ranges::find(run, w) != run.end(); };
      const bool session = !has("-N") && !has("-O") && !has("-G") && !has("-V");
      if (has("-A") || (session && !has("-a"))) {
        for (const auto& w : run) r.forwarding += w + " ";
        r.forwarding += "\n";
      }
    }
    std::filesystem::remove(words);
    return r;
  };
  auto check = [&](bool while_running) {
    const Runs r = runs();
    EXPECT_GT(r.count, 0);
    EXPECT_EQ(r.forwarding, "");
    EXPECT_FALSE(while_running);
    EXPECT_FALSE(reached());
  };
  // A verb run to its end, the host's sockets looked at while it runs.
  auto verb = [&](std::vector<std::string> args, int status) {
    std::string typed;
    for (const auto& w : args) typed += " " + w;
    SCOPED_TRACE("kel" + typed);
    args.insert(args.begin(), KEL_BINARY);
    test::RunResult ran;
    std::atomic<bool> done{false};
    std::thread t([&] {
      ran = test::run(args);
      done = true;
    });
    bool reached_while = false;
    while (!done && !reached_while) reached_while = reached();
    t.join();
    if (status >= 0) {
      EXPECT_EQ(ran.status, status) << ran.out << ran.err;
    }
    check(reached_while);
    return ran.out;
  };
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          config + " KEL_REMOTE_HOME='~/.kel-w' KEL_BINARY_PATH=" + KEL_BINARY +
                          " SSH_AUTH_SOCK=" + sshd->agentSocket() + " PATH=" + path + " ";
  // A verb in a terminal, looked at once it holds the terminal (and the
  // shell answers there), then detached.
  auto pane = [&](const std::string& typed, const std::string& shows_first) {
    SCOPED_TRACE("kel " + typed + " in a terminal");
    ASSERT_TRUE(freshPane(env + KEL_BINARY + " " + typed, "240"));
    // The line comes before the attach takes the terminal over, whose first
    // screen may already have pushed it into the pane's history.
    ASSERT_TRUE(kel::test::paneShows(tmux_, shows_first, 30s, {"-J", "-S", "-200"}))
        << kel::test::paneScreen(tmux_, {"-J", "-S", "-200"});
    ASSERT_TRUE(test::paneHeldByAttach(tmux_)) << screen();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "echo in-$((6*7))"});
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
    ASSERT_TRUE(waitUntil([&] { return screen().find("in-42") != std::string::npos; }, 30s)) << screen();
    const bool reached_attached = reached();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
    EXPECT_TRUE(shows("EXIT=0")) << screen();
    check(reached_attached);
  };
  auto shellOf = [](const std::string& out) {
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(out, m, kel::test::Regex("^lofa/(s[0-9]+\\.g[0-9]+)\n$"))) << out;
    return m.empty() ? std::string() : std::string(m[1]);
  };

  (void)verb({"up", "--no-attach", "lofa"}, 0);
  ASSERT_TRUE(fs::exists(fresh + "/bin"));
  const std::string refused = shellOf(verb({"new", "--no-attach", "--no-forward-agent", "lofa"}, 0));
  ASSERT_FALSE(refused.empty());
  (void)verb({"ls", "lofa"}, 0);
  (void)verb({"send", "lofa/" + refused, "--enter", "--", "true"}, 0);
  (void)verb({"history", "lofa/" + refused, "--screen"}, 0);
  // `up` takes the live shell, which refused the agent at its start.
  pane("up lofa", "Attaching to shell " + refused + "...");
  pane("new --no-forward-agent lofa", "Attaching to shell ");
  const std::string plain = shellOf(verb({"new", "--no-attach", "lofa"}, 0));
  ASSERT_FALSE(plain.empty());
  pane("attach lofa/" + plain.substr(0, plain.find('.')), "");
  (void)verb({"kill", "lofa/" + refused}, 0);
  (void)verb({"doctor", "lofa"}, -1);
  EXPECT_FALSE(reached());
}

// A refusal ends with the shell it was made for, though that shell ended by
// its own `exit` rather than a kill: a later shell of the same handle,
// started forwarding without a creation grant, gets the agent from an
// attach by its handle and by its exact backing, and no record of the
// ended shell is left.
TEST_F(RemoteVerbs, ARefusalEndsWithItsShellThoughTheShellExitedByItself) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string fingerprint = loginKeyFingerprint();
  const Shell refusing = detachedShell("lo", "--no-forward-agent");
  ASSERT_FALSE(refusing.backing.empty());
  auto live = [&] { return asUser(remoteHome() + "/bin/keld ls --backing-ids").out; };
  ASSERT_NE(live().find(refusing.backing), std::string::npos);
  auto sent = kel({"send", "lo/" + refusing.backing, "--enter", "--", "exit"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(waitUntil([&] { return live().find(refusing.backing) == std::string::npos; }, 30s)) << live();

  auto made = kel({"new", "--no-attach", "--forward-agent", "--no-grant-agent", "lo"});
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out << made.err;
  created_.push_back(m[1] + "." + m[2]);
  const std::string backing = created_.back();
  // The handle the exited shell left is the one the next start takes.
  ASSERT_EQ(std::string(m[1]), refusing.handle) << backing;
  EXPECT_TRUE(fs::is_empty(home_.path() + "/agent-refusals"));

  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  for (const std::string& words : {"lo/" + refusing.handle, "--exact-backing lo/" + backing}) {
    SCOPED_TRACE("kel attach " + words);
    ASSERT_TRUE(freshPane(env + KEL_BINARY + " attach " + words));
    EXPECT_TRUE(paneListsTheLoginKey()) << fingerprint << "\n" << screen();
    (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
    EXPECT_TRUE(shows("EXIT=0")) << screen();
  }
}

// Every shell of the host runs as one account, so a shell that does not
// forward can reach the agent while another shell does; once the last shell
// that forwards is gone, and with it its attach, no forwarded socket of the
// host answers any more, though a plain attach still holds the host's
// connection.
TEST_F(RemoteVerbs, AForwardedAgentLeavesTheHostWithItsLastForwardingShell) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  auto started = [&](std::vector<std::string> args) {
    auto made = kel(args);
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    created_.push_back(m.empty() ? std::string() : std::string(m[1]));
    return created_.back();
  };
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  auto attachIn = [&](const std::string& session, const std::string& shell) {
    return test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-s", session, "-x", "200", "-y",
                      "30", env + KEL_BINARY + " attach lo/" + shell.substr(0, shell.find('.')) + "; sleep 600"});
  };
  const std::string forwarding =
      started({"new", "--no-attach", "--forward-agent", "lo", "--exec", "--", "sleep", "600"});
  ASSERT_EQ(attachIn("forwarding", forwarding).status, 0);
  // What every socket the account can read answers, written whole.
  const std::string probe = rhome() + "/agent-probe";
  const std::string loop = "while :; do k=0; for s in /tmp/ssh-*/agent.*; do SSH_AUTH_SOCK=$s ssh-add -l 2>/dev/null "
                           "| grep -q " + fingerprint + " && k=1; done; echo key=$k > " + probe + ".new; mv " +
                           probe + ".new " + probe + "; sleep 0.2; done";
  const std::string plain =
      started({"new", "--no-attach", "--no-forward-agent", "lo", "--exec", "--", "sh", "-c", loop});
  ASSERT_EQ(attachIn("plain", plain).status, 0);
  auto says = [&](const std::string& word, std::chrono::seconds within) {
    return waitUntil([&] { return readFile(probe) == word + "\n"; }, within);
  };
  EXPECT_TRUE(says("key=1", 30s)) << readFile(probe);

  auto killed = kel({"kill", "lo/" + forwarding});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_TRUE(says("key=0", 20s)) << readFile(probe);
}

// A detached shell that forwards the agent holds its forwarding master for
// its life: the agent stays while nothing rides that master, past the
// owner's idle. Once the shell ends without a kill, the owner's look at the
// host drops the hold and the master goes.
TEST_F(RemoteVerbs, ADetachedForwardingShellKeepsItsAgentUntilItEnds) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  const std::string backing = m[1];
  created_.push_back(backing);
  const std::string out = rhome() + "/agent-listed";
  auto listed = [&] {
    std::error_code ec;
    fs::remove(out, ec);
    auto sent = kel({"send", "lo/" + backing, "--enter", "--", "ssh-add -l > " + out + ".new 2>&1; mv " + out +
                                                                    ".new " + out});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(waitUntil([&] { return fs::exists(out); }, 20s));
    return readFile(out);
  };
  EXPECT_NE(listed().find(fingerprint), std::string::npos);
  // The owner's idle passes: the plain master the send rode retires, and
  // the forwarding one, idle at least as long, stands.
  EXPECT_TRUE(waitUntil([&] { return masterPids().size() <= 1; }, 30s));
  const std::string after = listed();
  EXPECT_NE(after.find(fingerprint), std::string::npos) << after;

  ASSERT_EQ(kel({"send", "lo/" + backing, "--enter", "--", "exit"}).status, 0);
  EXPECT_TRUE(waitUntil([&] { return masterPids().empty(); }, 30s));
}

// The agent a start forwards stays with its shell however the start ran:
// `kel new lo --forward-agent` in a terminal lists the key, and once it
// is detached (and the owner's idle has passed, so only a connection kept
// for the shell stands) a program of the shell still signs with it, as
// one of a shell started --no-attach does.
TEST_F(RemoteVerbs, AForwardingShellStartedAttachedKeepsItsAgentOnceDetached) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' KEL_BINARY_PATH=" + KEL_BINARY +
                          " KEL_TEST_OWNER_IDLE_MS=1500 SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                            env + KEL_BINARY + " new lo --forward-agent; echo EXIT=$?; sleep 600"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(shows("Attaching to shell ")) << screen();
  kel::test::Match m;
  ASSERT_TRUE(kel::test::regexSearch(screen(), m, kel::test::Regex("Attaching to shell (s[0-9]+)\\.\\.\\."))) << screen();
  const std::string handle = m[1];
  ASSERT_TRUE(paneListsTheLoginKey()) << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  const std::string live = asUser(remoteHome() + "/bin/keld ls --backing-ids").out;
  ASSERT_TRUE(kel::test::regexSearch(live, m, kel::test::Regex("(" + handle + "\\.g[0-9]+)"))) << live;
  created_.push_back(m[1]);
  // Past the owner's idle nothing but the kept connection stands.
  ASSERT_TRUE(waitUntil([&] { return masterPids().size() <= 1; }, 30s));
  const std::string out = rhome() + "/agent-listed";
  auto sent = kel({"send", "lo/" + created_.back(), "--enter", "--", "ssh-add -l > " + out + ".new 2>&1; mv " + out +
                                                                  ".new " + out});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(out); }, 20s));
  EXPECT_NE(readFile(out).find(fingerprint), std::string::npos) << readFile(out);
}

// A shell of the host's account started by that account's own kel from an
// `ssh -A` login has its creation grant to that login's agent, and once the
// login ends, no agent: a second `ssh -A` login that attaches to it and
// detaches, and stays logged in, leaves its agent with nobody, so no
// program of the detached shell signs with it.
TEST_F(RemoteVerbs, ASecondLoginThatAttachesAndLeavesLeavesTheShellNoAgent) {
  const std::string fingerprint = loginKeyFingerprint();
  const std::string own = "KEL_HOME=" + remoteHome() + " " + remoteHome() + "/bin/keld";
  auto login = [&](const std::string& command) {
    return test::run({"/usr/bin/ssh", "-F", sshConfig(), "-A", "-o", "BatchMode=yes", "lo", command});
  };
  // The first login's agent is forwarded, and the shell's start takes it.
  auto made = login("ssh-add -l; " + own + " new --no-attach");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  kel::test::Match m;
  ASSERT_TRUE(kel::test::regexSearch(made.out, m, kel::test::Regex("(s[0-9]+)\\.(g[0-9]+)\n$"))) << made.out;
  ASSERT_NE(made.out.find(fingerprint), std::string::npos) << made.out;
  const std::string handle = m[1], backing = m[1] + "." + m[2];
  created_.push_back(backing);
  const std::string out = rhome() + "/agent-listed";
  auto listed = [&] {
    std::error_code ec;
    fs::remove(out, ec);
    auto sent = asUser(own + " send " + backing + " --enter -- 'ssh-add -l > " + out + ".new 2>&1; mv " + out +
                       ".new " + out + "'");
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_TRUE(waitUntil([&] { return fs::exists(out); }, 20s));
    return readFile(out);
  };

  // The second login attaches in a terminal, detaches and stays.
  const std::string cmd = "env SSH_AUTH_SOCK=" + sshd->agentSocket() + " /usr/bin/ssh -F " + sshConfig() +
                          " -A -tt lo '" + own + " attach " + handle + "; echo EXIT=$?; sleep 600'";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30", cmd});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(paneListsTheLoginKey()) << screen();
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  ASSERT_TRUE(shows("EXIT=0")) << screen();
  const std::string after = listed();
  EXPECT_EQ(after.find(fingerprint), std::string::npos) << after;
  std::string logs;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(remoteHome() + "/dod/logs", ec)) {
    if (e.is_regular_file()) logs += readFile(e.path());
  }
  EXPECT_EQ(logs.find("agent grant renewed handle=" + handle), std::string::npos) << logs;
}

// A forwarding master killed under its shell leaves its socket behind: a
// later `kel down` in the same agent and configuration disconnects the
// host all the same, plain master included, and leaves no master and no
// record of the dead one.
TEST_F(RemoteVerbs, DownAfterAKilledForwardingMasterDisconnectsEveryMaster) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  ASSERT_EQ(kel({"up", "--no-attach", "lo"}).status, 0);
  kel::test::Match m;
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  const std::string backing = m[1];
  created_.push_back(backing);
  // The forwarding master: the one whose socket a plain `-O check` of the
  // plain destination does not name. Both stand; kill the one that
  // forwards (its command line says -A).
  const auto masters = masterPids();
  ASSERT_EQ(masters.size(), 2u);
  long forwarding = 0;
  for (long pid : masters) {
    const std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(std::string("-A\0")) != std::string::npos) forwarding = pid;
  }
  ASSERT_NE(forwarding, 0);
  ::kill(static_cast<pid_t>(forwarding), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return masterPids().size() == 1; }, 10s));
  auto screened = kel({"history", "lo/" + backing, "--screen"});
  EXPECT_EQ(screened.status, 0) << screened.err;
  EXPECT_EQ(kel({"kill", "lo/" + backing}).status, 0);

  auto down = kel({"down", "lo"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_EQ(down.out, "Disconnected lo; shells are still running.\n");
  EXPECT_EQ(down.err.find("does not match"), std::string::npos) << down.err;
  EXPECT_TRUE(masterPids().empty());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_.path() + "/ssh/o2", ec)) {
    EXPECT_NE(e.path().extension(), ".sock") << e.path();
  }
  // Disconnected for good: a second down has nothing left to do.
  auto again = kel({"down", "lo"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// Clients of the account on the home's owner socket that never let go:
// each one, dropped, connects again at once. `one_byte` clients send the
// first byte of a frame and nothing more; `answered` ones make one
// inspection, read its answer and sit idle.
// One request frame of the owner socket: length, method and JSON.
std::string ownerFrame(std::uint8_t method, const std::string& json) {
  const auto n = static_cast<std::uint32_t>(json.size()) + 1;
  std::string f{char(n >> 24), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF), char(method)};
  return f + json;
}

// One owner inspection frame, as a client makes it: answered, it asks
// nothing more of the service.
std::string ownerInspectionFrame() {
  return ownerFrame(203,
                    R"({"request_id":1,"context":null,"lease":null,"expected":null,"hint_only":true,"recover":null})");
}

class OwnerFlood {
 public:
  enum class Kind { one_byte, answered };
  OwnerFlood(std::string path, std::size_t clients, Kind kind)
      : path_(std::move(path)), fds_(clients, -1), got_(clients), kind_(kind) {
    thread_ = std::thread([this] { run(); });
  }
  ~OwnerFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Connections the service closed on the flood so far.
  std::size_t dropped() const { return dropped_.load(); }

 private:
  int dial() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    const std::string f = kind_ == Kind::one_byte ? ownerInspectionFrame().substr(0, 1) : ownerInspectionFrame();
    (void)::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    return fd;
  }
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.clear();
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0) fds_[i] = dial();
        fds.push_back({fds_[i], POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;  // the answer: read, and then idle
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::close(fds_[i]);
        fds_[i] = -1;
        dropped_ += 1;
      }
    }
  }
  std::string path_;
  std::vector<int> fds_;
  std::vector<std::string> got_;
  Kind kind_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

// Clients that hold more owner connections than the service has, and come
// back whenever they are dropped, cost the verbs time and nothing else:
// `ls`, `new` and `down` of the host still work, whether the clients sit on
// a first byte or idle after an answer.
TEST_F(RemoteVerbs, ClientsThatHoldTheOwnerSocketLeaveTheVerbsWorking) {
  for (auto [kind, clients] : {std::pair{OwnerFlood::Kind::one_byte, std::size_t{300}},
                               std::pair{OwnerFlood::Kind::answered, std::size_t{1000}}}) {
    SCOPED_TRACE(kind == OwnerFlood::Kind::one_byte ? "one byte" : "answered");
    OwnerFlood flood(home_.file("ssh-owner.sock"), clients, kind);
    // The service's table is full and turning over.
    ASSERT_TRUE(waitUntil([&] { return flood.dropped() > 300; }, 60s)) << flood.dropped();
    auto ls = kel({"ls", "lo"});
    EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
    kel::test::Match m;
    auto made = kel({"new", "--no-attach", "lo"});
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    if (!m.empty()) created_.push_back(m[1]);
    for (int round = 0; round < 2; ++round) {
      auto down = kel({"down", "lo"});
      EXPECT_EQ(down.status, 0) << down.out << down.err;
      EXPECT_EQ(down.out, "Disconnected lo; shells are still running.\n");
    }
  }
}

// The same clients, one process each: every peer of the service holds one
// connection, as a verb's process does, and comes back whenever it is
// dropped. Each is a forked child that makes one inspection, reads its
// answer and sits idle; all of them end with the flood.
class OwnerFloodProcesses {
 public:
  OwnerFloodProcesses(const std::string& path, std::size_t processes) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    dropped_ = new (shared) std::atomic<std::size_t>(0);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const std::string frame = ownerInspectionFrame();
    for (std::size_t i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) holdOne(addr, frame);
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~OwnerFloodProcesses() {
    if (stop_[1] >= 0) ::close(stop_[1]);
    for (pid_t pid : children_) ::kill(pid, SIGKILL);
    for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (dropped_) ::munmap(dropped_, sizeof *dropped_);
  }
  OwnerFloodProcesses(const OwnerFloodProcesses&) = delete;
  OwnerFloodProcesses& operator=(const OwnerFloodProcesses&) = delete;
  std::size_t processes() const { return children_.size(); }
  // Connections the service closed on the flood so far.
  std::size_t dropped() const { return dropped_ ? dropped_->load() : 0; }

 private:
  // The child: only system calls from here on, until the stop pipe closes
  // (or the test process dies).
  [[noreturn]] void holdOne(const sockaddr_un& addr, const std::string& frame) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(stop_[1]);
    int fd = -1;
    for (;;) {
      if (fd < 0) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        } else {
          ::close(fd);
          fd = -1;
        }
      }
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents != 0) ::_exit(0);
      if (fds[1].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      ::close(fd);
      fd = -1;
      dropped_->fetch_add(1);
    }
  }
  int stop_[2] = {-1, -1};
  std::atomic<std::size_t>* dropped_ = nullptr;
  std::vector<pid_t> children_;
};

// More processes than the service has connections, each holding one idle
// connection and coming back whenever it is dropped: `ls`, `new` and `kill`
// of the host cost time and still work, since no verb's connection between
// two of its requests is the one a newcomer takes.
TEST_F(RemoteVerbs, ProcessesThatEachHoldAnOwnerConnectionLeaveTheVerbsWorking) {
  OwnerFloodProcesses flood(home_.file("ssh-owner.sock"), 300);
  ASSERT_EQ(flood.processes(), 300u);
  // The service's table is full and turning over.
  ASSERT_TRUE(waitUntil([&] { return flood.dropped() > 300; }, 60s)) << flood.dropped();
  auto ls = kel({"ls", "lo"});
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  kel::test::Match m;
  auto made = kel({"new", "--no-attach", "lo"});
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  created_.push_back(m[1]);
  auto killed = kel({"kill", "lo/" + std::string(m[1])});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
}

// Holds for shells the host does not have, filling the owner's table and
// sent again after a look: the look ends every one of them, and when they
// come back they are the first to give their place, so a real forwarding
// start's hold is still taken.
TEST_F(RemoteVerbs, HoldsTheHostDoesNotListLeaveRoomForARealStartsHold) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  auto start = [&] {
    auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    created_.push_back(m.empty() ? std::string() : std::string(m[1]));
    return made;
  };
  // A disconnect leaves each destination's marker, named by its digest.
  (void)start();
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
  std::vector<std::string> digests;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_.path() + "/ssh/o2", ec)) {
    if (e.path().extension() == ".revoked") digests.push_back(e.path().stem());
  }
  ASSERT_FALSE(digests.empty());
  (void)start();

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, home_.file("ssh-owner.sock").c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const timeval budget{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &budget, sizeof budget);
  std::uint64_t serial = 0;
  // 1,023 holds on each destination, for shells of a home the host has
  // not: the held ones, with the real start's, fill the table.
  auto holdAll = [&] {
    std::size_t held = 0;
    for (const std::string& digest : digests) {
      for (int i = 0; i < 1023; ++i) {
        const std::string body = "{\"request_id\":" + std::to_string(++serial) + ",\"hold\":{\"destination\":\"" +
                                 digest + "\",\"backing\":\"s" + std::to_string(900000 + i) +
                                 ".g1\",\"home\":\"~/.kel-t\"}}";
        const std::string frame = ownerFrame(208, body);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return held;
        char head[5];
        if (::recv(fd, head, 5, MSG_WAITALL) != 5) return held;
        std::uint32_t len = 0;
        for (int b = 0; b < 4; ++b) len = (len << 8) | std::uint8_t(head[b]);
        if (len == 0 || len > 65536) return held;
        std::string reply(len - 1, '\0');
        if (::recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) return held;
        held += reply.find("\"unchanged\"") != std::string::npos;
      }
    }
    return held;
  };
  ASSERT_EQ(holdAll(), 1023u);
  // The owner's look at the host ends them all.
  const std::string log = home_.path() + "/daemon-stderr.log";
  EXPECT_TRUE(
      waitUntil([&] { return readFile(log).find("shell holds dropped count=1023") != std::string::npos; }, 60s));
  EXPECT_EQ(holdAll(), 1023u);
  auto made = start();
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err.find("will not stay"), std::string::npos) << made.err;
  ::close(fd);
}

// The full digests of the destinations this home has had masters of, from
// the markers a disconnect leaves.
std::vector<std::string> revokedDigests(const std::string& home) {
  std::vector<std::string> digests;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home + "/ssh/o2", ec)) {
    if (e.path().extension() == ".revoked") digests.push_back(e.path().stem());
  }
  return digests;
}

// The owner's answer to a hold of `backing` of the remote home `home` on
// the destination `digest`: the error it names, or "taken".
std::string ownerHold(const std::string& socket, const std::string& digest, const std::string& backing,
                      const std::string& home) {
  test::RpcClient c(socket);
  const json request = {{"request_id", 1}, {"hold", {{"destination", digest}, {"backing", backing}, {"home", home}}}};
  auto reply = json::parse(c.call(208, request.dump()).payload, nullptr, false);
  if (reply.is_discarded()) return "unreadable";
  if (reply.contains("error_name") && reply["error_name"].is_string()) return reply["error_name"];
  return reply.value("outcome", "") == "unchanged" ? "taken" : reply.dump();
}

// The holds the owner's looks dropped because a listing lacked their
// shells, summed over its log lines.
std::size_t unlistedDrops(const std::string& log) {
  std::size_t n = 0;
  for (const auto& m : kel::test::regexSearchAll(log, kel::test::Regex("shell holds dropped count=([0-9]+)\n"))) {
    n += std::stoul(std::string(m[1]));
  }
  return n;
}

// The host's launcher gone for the forwarding shell's first look: a look
// that could not run says nothing of the shell, so the hold, the master and
// the shell's agent all stay.
TEST_F(RemoteVerbs, AHostThatMissesALookLeavesTheForwardingShellItsAgent) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  const std::string backing = m[1];
  created_.push_back(backing);
  ASSERT_EQ(made.err.find("will not stay"), std::string::npos) << made.err;

  const std::string keld = remoteHome() + "/bin/keld";
  fs::rename(keld, keld + ".away");
  const std::string log = home_.path() + "/daemon-stderr.log";
  const bool looked = waitUntil(
      [&] {
        const std::string said = readFile(log);
        return said.find("shell hold look failed") != std::string::npos ||
               said.find("shell holds dropped") != std::string::npos;
      },
      30s);
  fs::rename(keld + ".away", keld);
  ASSERT_TRUE(looked) << readFile(log);
  EXPECT_EQ(readFile(log).find("shell holds dropped"), std::string::npos) << readFile(log);

  const std::string out = rhome() + "/agent-after-a-missed-look";
  std::error_code ec;
  fs::remove(out, ec);
  auto sent = kel({"send", "lo/" + backing, "--enter", "--", "ssh-add -l > " + out + ".new 2>&1; mv " + out +
                                                                  ".new " + out});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(out); }, 20s));
  EXPECT_NE(readFile(out).find(fingerprint), std::string::npos) << readFile(out);
  // The plain master the send rode retires; the forwarding one stands.
  EXPECT_TRUE(waitUntil([&] { return masterPids().size() <= 1; }, 30s));
  EXPECT_EQ(forwardingMasterPids().size(), 1u);
}

// A forwarding shell whose host could not be looked at four times in a
// row loses its hold, and with its master its agent. Its next attach says
// so in one line, forwards the agent again and holds its master again: the
// master stands after that attach ends.
TEST_F(RemoteVerbs, AnAttachTellsOfALostAgentAndHoldsItAgain) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  const std::string backing = m[1];
  created_.push_back(backing);

  const std::string keld = remoteHome() + "/bin/keld";
  fs::rename(keld, keld + ".away");
  const std::string log = home_.path() + "/daemon-stderr.log";
  const bool lost = waitUntil(
      [&] { return readFile(log).find("shell holds dropped count=1 after 4 failed looks") != std::string::npos; },
      60s);
  fs::rename(keld + ".away", keld);
  ASSERT_TRUE(lost) << readFile(log);
  ASSERT_TRUE(waitUntil([&] { return forwardingMasterPids().empty(); }, 30s));

  const std::string handle = backing.substr(0, backing.find('.'));
  const std::string said = home_.path() + "/attach-stderr";
  const std::string env = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          sshConfig() + " KEL_REMOTE_HOME='~/.kel-t' KEL_BINARY_PATH=" + KEL_BINARY +
                          " SSH_AUTH_SOCK=" + sshd->agentSocket() + " ";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                            env + KEL_BINARY + " attach lo/" + handle + " 2>" + said + "; echo EXIT=$?; sleep 600"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(paneListsTheLoginKey()) << screen() << readFile(said);
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "C-\\"});
  EXPECT_TRUE(shows("EXIT=0")) << screen();
  const std::string line = "kel: lo/" + handle +
                           " lost its SSH agent while detached (its host could not be looked at 4 times in a row); "
                           "this attach forwards it again\n";
  EXPECT_NE(readFile(said).find(line), std::string::npos) << readFile(said);

  // The attach is gone and its master stands for the shell's hold, past
  // the idle the plain master goes on.
  EXPECT_TRUE(waitUntil([&] { return masterPids().size() <= 1; }, 30s));
  EXPECT_EQ(forwardingMasterPids().size(), 1u);

  // The detached shell has the agent that master forwards, as a shell
  // whose hold was never lost has its start's.
  auto sent = kel({"send", "lo/" + backing, "--enter", "--", "clear; ssh-add -l; echo AGENT-$((6*7))"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  std::string shown;
  EXPECT_TRUE(waitUntil(
      [&] {
        shown = kel({"history", "lo/" + backing, "--screen"}).out;
        return shown.find("AGENT-42") != std::string::npos;
      },
      30s))
      << shown;
  EXPECT_NE(shown.find(fingerprint), std::string::npos) << shown << asUser("grep -rIh 'agent_binding' " + remoteHome() + " 2>/dev/null | tail -20").out;
}

// Holds sent ahead for the backing ids the next shells will get are dropped
// at the first look; the real forwarding shell that then gets one of those
// ids has its hold taken, and keeps its agent once the other forwarding
// shell is gone.
TEST_F(RemoteVerbs, HoldsSentAheadLeaveTheRealShellThatGetsTheIdItsAgent) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const std::string fingerprint = loginKeyFingerprint();
  auto start = [&] {
    auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s([0-9]+)\\.g([0-9]+))\n$"))) << made.out << made.err;
    created_.push_back(m.empty() ? std::string() : std::string(m[1]));
    return std::pair{made, m.empty() ? std::pair{0, 0} : std::pair{std::stoi(std::string(m[2])), std::stoi(std::string(m[3]))}};
  };
  (void)start();
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
  const std::vector<std::string> digests = revokedDigests(home_.path());
  ASSERT_FALSE(digests.empty());
  const auto [first, ids] = start();
  const std::string other = created_.back();
  ASSERT_EQ(first.err.find("will not stay"), std::string::npos) << first.err;

  // Every id the next start could be given.
  std::vector<std::string> ahead;
  for (int s = 1; s <= ids.first + 4; ++s) {
    for (int g = ids.second + 1; g <= ids.second + 4; ++g) ahead.push_back("s" + std::to_string(s) + ".g" + std::to_string(g));
  }
  std::size_t taken = 0;
  for (const std::string& digest : digests) {
    for (const std::string& backing : ahead) {
      taken += ownerHold(home_.file("ssh-owner.sock"), digest, backing, "~/.kel-t") == "taken";
    }
  }
  ASSERT_EQ(taken, ahead.size());
  const std::string log = home_.path() + "/daemon-stderr.log";
  ASSERT_TRUE(waitUntil([&] { return unlistedDrops(readFile(log)) >= taken; }, 60s)) << readFile(log);

  const auto [made, next] = start();
  const std::string backing = created_.back();
  ASSERT_NE(std::ranges::find(ahead, backing), ahead.end()) << backing << " was not sent ahead";
  EXPECT_EQ(made.err.find("will not stay"), std::string::npos) << made.err;
  ASSERT_EQ(kel({"kill", "lo/" + other}).status, 0);

  // The plain master the verbs rode retires; the forwarding one stands for
  // the real shell alone, whose agent still answers.
  EXPECT_TRUE(waitUntil([&] { return masterPids().size() <= 1; }, 30s));
  const std::string out = rhome() + "/agent-of-the-shell-sent-ahead";
  std::error_code ec;
  fs::remove(out, ec);
  auto sent = kel({"send", "lo/" + backing, "--enter", "--", "ssh-add -l > " + out + ".new 2>&1; mv " + out +
                                                                  ".new " + out});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(waitUntil([&] { return fs::exists(out); }, 20s));
  EXPECT_NE(readFile(out).find(fingerprint), std::string::npos) << readFile(out);
}

// A hold for a remote home no start or `up` of this home deployed to on
// that destination is refused by name, and the owner's looks never run a
// program of it.
TEST_F(RemoteVerbs, AHoldForAHomeKelNeverDeployedIsRefusedAndNeverLookedAt) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  (void)kel({"daemon", "--stop"});
  env_.set("KEL_TEST_OWNER_IDLE_MS", "1500");
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  created_.push_back(m[1]);
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
  const std::vector<std::string> digests = revokedDigests(home_.path());
  ASSERT_FALSE(digests.empty());
  made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  created_.push_back(m[1]);

  // A launcher kel never put there, that says it runs every shell.
  const std::string ran = rhome() + "/never-deployed-launcher-ran";
  fakeLauncher("touch " + ran + "\nprintf 's4242.g1\\n'\n");
  const std::string socket = home_.file("ssh-owner.sock");
  for (const std::string& home : std::vector<std::string>{"~/.kel-f", fakeHome(), "~/.kel-t/../.kel-f"}) {
    std::set<std::string> said;
    for (const std::string& digest : digests) said.insert(ownerHold(socket, digest, "s4242.g1", home));
    EXPECT_TRUE(said.contains("RemoteHomeNotDeployed")) << home << ": " << json(said).dump();
    EXPECT_FALSE(said.contains("taken")) << home << ": " << json(said).dump();
  }
  // A look at the deployed home runs and drops a shell it lacks; the other
  // home's program never ran.
  std::size_t taken = 0;
  for (const std::string& digest : digests) taken += ownerHold(socket, digest, "s4243.g1", "~/.kel-t") == "taken";
  ASSERT_EQ(taken, 1u);
  const std::string log = home_.path() + "/daemon-stderr.log";
  ASSERT_TRUE(waitUntil([&] { return unlistedDrops(readFile(log)) >= 1; }, 60s)) << readFile(log);
  EXPECT_FALSE(fs::exists(ran));
}

// The ssh on PATH replaced by an identical copy (a new file, as a package
// upgrade makes it) while a forwarding shell holds its master: every verb
// that cannot go on names the cause and its remedy, a kill of the shell
// still works, and after the remedy the host answers again.
TEST_F(RemoteVerbs, AReplacedSshIsNamedWithItsRemedyAndAKillStillWorks) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  const std::string bin = home_.path() + "/sshbin";
  fs::create_directories(bin);
  fs::copy_file("/usr/bin/ssh", bin + "/ssh");
  env_.set("PATH", bin + ":/usr/bin:/bin");
  ASSERT_EQ(kel({"up", "--no-attach", "lo"}).status, 0);
  kel::test::Match m;
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  const std::string backing = m[1];
  created_.push_back(backing);
  fs::copy_file(bin + "/ssh", bin + "/ssh.new");
  fs::rename(bin + "/ssh.new", bin + "/ssh");

  const std::string remedy = "run kel down lo, then retry";
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"ls", "lo"}, std::vector<std::string>{"history", "lo/" + backing, "--screen"},
        std::vector<std::string>{"send", "lo/" + backing, "--", "x"}}) {
    auto r = kel(verb);
    SCOPED_TRACE(verb[0]);
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find(remedy), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("SshExecutableChanged"), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("alias resolution"), std::string::npos) << r.out << r.err;
  }
  auto killed = kel({"kill", "lo/" + backing});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_NE(killed.err.find("has been replaced; that connection was closed"), std::string::npos) << killed.err;
  // A kill of every shell of the host, on masters of a replaced ssh, works
  // as the single kill does.
  auto again = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_TRUE(regexMatch(again.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << again.out << again.err;
  const std::string second = m[1];
  created_.push_back(second);
  fs::copy_file(bin + "/ssh", bin + "/ssh.new");
  fs::rename(bin + "/ssh.new", bin + "/ssh");
  auto all = kel({"kill", "--all", "lo", "--yes"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_NE(all.err.find("has been replaced; that connection was closed"), std::string::npos) << all.err;
  EXPECT_NE(all.out.find(second), std::string::npos) << all.out;
  auto down = kel({"down", "lo"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  auto ls = kel({"ls", "lo"});
  EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
  EXPECT_FALSE(test::listedByBacking(ls.out, backing)) << ls.out;
  (void)kel({"down", "lo"});
}

// The doctor of a host works from a home of the longest length every other
// verb accepts (57 bytes), keeps its private master out of the shared
// temporary directory, and reports the host's forwarding master, which
// carries the agent, beside the plain one.
TEST_F(RemoteVerbs, TheDoctorOfAHostWorksFromTheLongestHome) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  std::string home = home_.path() + "/";
  home += std::string(57 - home.size(), 'h');
  ASSERT_EQ(home.size(), 57u);
  fs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  fs::copy_file(home_.file("config.json"), home + "/config.json");
  const std::string kept = home_.path();
  ::setenv(std::string(env_vars::name(env_vars::Var::KEL_HOME)).c_str(), home.c_str(), 1);
  struct Restore {
    std::string home;
    ~Restore() { ::setenv(std::string(env_vars::name(env_vars::Var::KEL_HOME)).c_str(), home.c_str(), 1); }
  } restore{kept};
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  kel::test::Match m;
  auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
  ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
  created_.push_back(m[1]);
  auto socketFiles = [&] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home + "/ssh/p2", ec)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = socketFiles();
  auto doctor = kel({"doctor", "lo"});
  EXPECT_NE(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_EQ((doctor.out + doctor.err).find("too long"), std::string::npos) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("\u2713 healthy"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("forwarding_master=healthy"), std::string::npos) << doctor.out;
  // Nothing of the run stays in the user's socket directory.
  EXPECT_EQ(socketFiles(), before);
  EXPECT_EQ(kel({"kill", "lo/" + std::string(m[1])}).status, 0);
  (void)kel({"down", "lo"});
  (void)kel({"daemon", "--stop"});

  // One byte more is a home every verb refuses; the doctor says why as
  // they do, not as a full disk.
  const std::string longer = home + "x";
  fs::create_directories(longer);
  ::chmod(longer.c_str(), 0700);
  fs::copy_file(home_.file("config.json"), longer + "/config.json");
  ::setenv(std::string(env_vars::name(env_vars::Var::KEL_HOME)).c_str(), longer.c_str(), 1);
  auto refused = kel({"doctor", "lo"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("SocketPathTooLong"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("set it to a shorter path"), std::string::npos) << refused.err;
  (void)kel({"daemon", "--stop"});
}

// `kel kill --all lo` ends the holds of the shells it killed: the
// forwarding master goes on its short idle, not at the next look.
TEST_F(RemoteVerbs, KillAllOfAHostLeavesNoForwardingMasterStanding) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  for (int i = 0; i < 2; ++i) {
    auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
    kel::test::Match m;
    ASSERT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    created_.push_back(m[1]);
  }
  ASSERT_FALSE(forwardingMasterPids().empty());
  auto killed = kel({"kill", "--all", "lo", "--yes"});
  ASSERT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_TRUE(waitUntil([&] { return forwardingMasterPids().empty(); }, 10s));
}

// A detached forwarding shell's agent came through the master its start
// rode; once that master is gone, no later master brings it back to the
// shell, so the shell holds none: the next start's master goes when that
// start's own shell is killed.
TEST_F(RemoteVerbs, AHeldShellKeepsNoMasterStandingOnceItsOwnIsGone) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  auto start = [&] {
    auto made = kel({"new", "--no-attach", "--forward-agent", "lo"});
    kel::test::Match m;
    EXPECT_TRUE(regexMatch(made.out, m, kel::test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    created_.push_back(m.empty() ? std::string() : std::string(m[1]));
    return created_.back();
  };
  (void)start();
  const auto first = forwardingMasterPids();
  ASSERT_EQ(first.size(), 1u);
  ::kill(static_cast<pid_t>(first[0]), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return forwardingMasterPids().empty(); }, 10s));
  const std::string second = start();
  ASSERT_EQ(forwardingMasterPids().size(), 1u);
  ASSERT_EQ(kel({"kill", "lo/" + second}).status, 0);
  EXPECT_TRUE(waitUntil([&] { return forwardingMasterPids().empty(); }, 30s));
}

// The agent gate's directory, opened to other accounts under a running
// daemon, is no longer trusted with the authentications it records: a start
// that needs a new master says so and names the directory, and goes again
// once the directory is gone (the gate makes it again, private). Without a
// runtime directory the gate lives in the home, so a name another account
// made first in the shared temporary directory stops no start.
TEST_F(RemoteVerbs, AGateDirectoryOpenToOthersIsNamedInTheStartsFailure) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  // What a neighbour could make of a shared name: a directory of its own,
  // open to all.
  const std::string planted = home_.path() + "/tmp/kel-agent-gate-" + std::to_string(::getuid());
  fs::create_directories(planted);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  auto up = kel({"up", "--no-attach", "lo"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  const std::string gate = home_.path() + "/agent-gate";
  ASSERT_TRUE(fs::is_directory(gate));
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
  ASSERT_EQ(::chmod(gate.c_str(), 0777), 0);
  auto refused = kel({"up", "--no-attach", "lo"});
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(refused.err.ends_with(
      "\nkel: session start failed: could not bring up the SSH ControlMaster for lo (MasterUnhealthy: "
      "GateDirUntrusted: the agent gate directory " + gate + " is not private to this account (mode 0777), so kel no "
      "longer trusts the authentications recorded in it; remove it (kel makes it again) and run the command again)\n"))
      << refused.err;
  // The remedy it names.
  fs::remove_all(gate);
  auto again = kel({"up", "--no-attach", "lo"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  // A runtime directory's gate that another account made first, found as a
  // daemon makes its gate: the refusal names the directory and its owner.
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const std::string runtime = home_.path() + "/xdg";
  fs::create_directories(runtime + "/kel-agent-gate");
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown((runtime + "/kel-agent-gate").c_str(), 65534, 65534), 0);
  env_.set("XDG_RUNTIME_DIR", runtime);
  auto foreign = kel({"up", "--no-attach", "lo"});
  EXPECT_NE(foreign.status, 0);
  EXPECT_NE(foreign.err.find("the agent gate directory " + runtime + "/kel-agent-gate is not private to this "
                             "account (owned by uid 65534)"),
            std::string::npos)
      << foreign.err;
  fs::remove_all(runtime + "/kel-agent-gate");
  auto mended = kel({"up", "--no-attach", "lo"});
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  ASSERT_EQ(kel({"down", "lo"}).status, 0);
}

// With LogLevel DEBUG3 ssh writes tens of kilobytes before it gives up; the
// reason a refused start names is ssh's own last line, whole.
TEST_F(RemoteVerbs, ARefusalUnderDebugLoggingNamesSshsLastLine) {
  const std::string config = home_.path() + "/debug_config";
  writeFile(config, readFile(sshConfig()) + "Host dbg2\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd->port()) +
                        "\n  User root\n  IdentityFile " + sshd->dir() + "/client_key\n  IdentitiesOnly yes\n" +
                        "  UserKnownHostsFile " + sshd->dir() + "/known_hosts\n  StrictHostKeyChecking no\n" +
                        "  BatchMode yes\n  LogLevel DEBUG3\n");
  env_.set("KEL_SSH_CONFIG", config);
  auto up = kel({"up", "--no-attach", "dbg2"});
  EXPECT_NE(up.status, 0);
  // The server admits only the test's account: root is refused its key.
  EXPECT_NE(up.err.find("could not reach dbg2 over SSH: root@127.0.0.1: Permission denied (publickey). (try 'ssh -F " +
                        config + " dbg2 true')"),
            std::string::npos)
      << up.err;
}

// A master that goes takes its tunnels with it: after `down`, after a
// daemon killed with SIGKILL and a new up and down, and after a down that
// could only retire by creator intent (the ssh it was started with has
// changed), no tunnel socket and no tunnel record is left.
TEST_F(RemoteVerbs, TunnelsOfAGoneMasterLeaveWithIt) {
  env_.set("KEL_BINARY_PATH", KEL_BINARY);
  auto tunnels = [&] {
    std::vector<std::string> found;
    for (const char* dir : {"/run/tunnels/2", "/run/tunnels/s"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(home_.path() + dir, ec)) {
        if (e.path().filename() != ".lock") found.push_back(e.path().string());
      }
    }
    return found;
  };
  auto up = [&] {
    auto r = kel({"up", "--no-attach", "lo"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(tunnels().size(), 2u) << ::testing::PrintToString(tunnels());
  };
  auto down = [&] {
    auto r = kel({"down", "lo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Disconnected lo; shells are still running.\n") << r.err;
    EXPECT_EQ(tunnels(), std::vector<std::string>{}) << readFile(home_.path() + "/daemon-stderr.log");
  };
  up();
  down();

  up();
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(home_.path() + "/kel.pid")));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(waitUntil([&] { return ::kill(daemon, 0) != 0; }, 30s));
  up();
  down();

  // The ssh every start ran is replaced: no binding can be had for it any
  // more, and `down` retires by the creator intent.
  const std::string bin = home_.path() + "/wbin";
  fs::create_directories(bin);
  writeFile(bin + "/ssh", "#!/bin/sh\nexec /usr/bin/ssh \"$@\"\n");
  ::chmod((bin + "/ssh").c_str(), 0755);
  env_.set("PATH", bin + ":/usr/bin:/bin");
  up();
  writeFile(bin + "/ssh.new", "#!/bin/sh\n# upgraded\nexec /usr/bin/ssh \"$@\"\n");
  ::chmod((bin + "/ssh.new").c_str(), 0755);
  fs::rename(bin + "/ssh.new", bin + "/ssh");
  down();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home_.path() + "/ssh/o2", ec)) {
    EXPECT_NE(e.path().extension(), ".sock") << e.path();
  }
}

// A host whose platform no local payload serves: the start lists every
// place it looked, in its order.
TEST_F(RemoteVerbs, APlatformWithoutAPayloadListsThePlacesSearched) {
  // The host reports itself as an arm64 Linux.
  const std::string fake = rhome() + "/fake-uname";
  fs::create_directories(fake);
  writeFile(fake + "/uname", "#!/bin/sh\necho Linux aarch64\n");
  ::chmod((fake + "/uname").c_str(), 0755);
  const std::string environment = rhome() + "/.ssh/environment";
  const std::string kept = readFile(environment);
  writeFile(environment, "PATH=" + fake + ":/usr/bin:/bin\n");
  auto up = kel({"up", "--no-attach", "lo"});
  writeFile(environment, kept);
  EXPECT_NE(up.status, 0);
  const std::string name = "keld-linux-aarch64";
  const auto resources = env_vars::get(env_vars::Var::KEL_APP_RESOURCES);
  const std::string report =
      "[kel-deploy] FAIL: no local " + name + " binary; searched:\n" + "[kel-deploy]   KEL_BINARY_PATH: (unset)\n" +
      (resources && !resources->empty() ? "[kel-deploy]   " + std::string(*resources) + "/" + name + "\n"
                                        : "[kel-deploy]   $KEL_APP_RESOURCES/" + name + " (unset)\n") +
      "[kel-deploy]   " + fs::canonical(KEL_BINARY).parent_path().string() + "/" + name + "\n" + "[kel-deploy]   " +
      fs::current_path().string() + "/build/bin/" + name + "\n" + "[kel-deploy]   " + home_.path() + "/bin/" + name +
      "\n";
  EXPECT_NE(up.err.find(report), std::string::npos) << up.err;
  // Only a Linux x86_64 host is served by this executable itself.
  EXPECT_EQ(up.err.find("this portable standalone kel executable"), std::string::npos) << up.err;
}

// An attach whose master is taken away leaves as a failed SSH connection
// (20), and ssh's parting line reaches the terminal without its CR shown.
TEST_F(RemoteVerbs, AnAttachThatLosesItsMasterIsAFailedConnection) {
  Shell s = remoteShell({"/bin/sh"});
  // At the INFO level ssh says goodbye ("Shared connection to ... closed.",
  // CR LF while the terminal is raw).
  std::string config = readFile(sshConfig());
  const auto level = config.find("LogLevel ERROR");
  ASSERT_NE(level, std::string::npos);
  config.replace(level, 14, "LogLevel INFO");
  writeFile(home_.path() + "/info_config", config);
  const std::string cmd = "env KEL_HOME=" + home_.path() + " HOME=" + home_.path() + "/account KEL_SSH_CONFIG=" +
                          home_.path() + "/info_config KEL_REMOTE_HOME='~/.kel-t' " + KEL_BINARY + " attach lo/" +
                          s.handle + "; echo EXIT=$?; sleep 600";
  auto started = test::run({kTmux, "-L", tmux_, "-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "30", cmd});
  ASSERT_EQ(started.status, 0) << started.err;
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "-l", "echo remote-$((6*7))"});
  (void)test::run({kTmux, "-L", tmux_, "send-keys", "Enter"});
  ASSERT_TRUE(shows("remote-42")) << screen();
  std::string sock;
  for (const auto& e : fs::directory_iterator(home_.path() + "/ssh/o2")) {
    if (e.path().extension() == ".sock") sock = e.path();
  }
  ASSERT_FALSE(sock.empty());
  (void)test::run({"/usr/bin/ssh", "-F", home_.path() + "/info_config", "-S", sock, "-O", "exit", "lo"});
  EXPECT_TRUE(shows("EXIT=255")) << screen();
  const std::string shown = screen();
  EXPECT_NE(shown.find("kel: attach for '" + s.handle + "': lost SSH connection (ssh exited 255)"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Shared connection to 127.0.0.1 closed.\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\\x0d"), std::string::npos) << shown;
}

// A file of this home that keeps its daemon from starting stops only what
// runs through that daemon: the local row names the file, and each remote
// row, which reaches its host through the local daemon's SSH owner, says it
// was not asked and why, instead of reading as a failed SSH resolution; the
// listing does not claim there are no shells while a host was not asked.
// A verb on a shell there says the same, not that ssh failed.
TEST_F(RemoteVerbs, AHomeFileThatStopsTheLocalDaemonLeavesRemoteRowsNotAsked) {
  constexpr std::string_view kNotStarted = "this machine's kel daemon did not start (`kel daemon --ensure` says why)";
  Shell s = remoteShell({"/bin/sh"});
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-0","display_name":"local","ssh_host":"local","connected":true},)"
            R"({"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
  for (const char* name : {"control-plane.lock", "daemon-build-order.lock", "dod/epoch"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
    const std::string path = home_.file(name);
    const std::string moved = path + ".kept";
    const bool had = ::rename(path.c_str(), moved.c_str()) == 0;
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto listed = kel({"ls"});
    auto sent = kel({"send", "lo/" + s.handle, "--", "true"});
    auto attached = kel({"attach", "lo/" + s.handle});
    auto created = kel({"new", "lo", "--no-attach"});
    auto killed = kel({"kill", "--all", "lo", "--yes"});
    // In a terminal too, where the attach's ssh would be spawned.
    std::string env = "env";
    for (const char* var : {"KEL_HOME", "HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "XDG_RUNTIME_DIR", "PATH",
                            "SSH_AUTH_SOCK", "KEL_AGENT", "TMPDIR"}) {
      if (const char* v = ::getenv(var)) env += std::string(" ") + var + "='" + v + "'";
    }
    ASSERT_TRUE(freshPane(env + " " + KEL_BINARY + " attach lo/" + s.handle, "400"));
    const bool ended = shows("EXIT=");
    const std::string pane = screen();
    (void)test::run({kTmux, "-L", tmux_, "kill-server"});
    ::unlink(path.c_str());
    ASSERT_TRUE(ended) << pane;
    EXPECT_NE(pane.find("not asked: " + std::string(kNotStarted)), std::string::npos) << pane;
    EXPECT_EQ(pane.find("ssh exited"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("EXIT=0"), std::string::npos) << pane;
    if (had) {
      ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    }
    const std::string said = listed.out + listed.err;
    EXPECT_EQ(listed.status, 1) << said;
    EXPECT_NE(said.find(path + " is not a regular file of this account that kel may use (PrivateFileNotRegular): "
                               "move it aside, then retry"),
              std::string::npos)
        << said;
    EXPECT_NE(listed.out.find("unreachable  lo  not asked: this machine's kel daemon did not start (`kel daemon "
                              "--ensure` says why)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("SSH alias resolution failed"), std::string::npos) << said;
    EXPECT_TRUE(listed.out.ends_with("Shells not listed: 1 host was not asked.\n")) << said;
    // No ssh ran, so none is said to have failed.
    EXPECT_EQ(sent.err, "kel: '" + s.handle + "' on lo: not asked: this machine's kel daemon did not start (`kel "
                        "daemon --ensure` says why)\n");
    EXPECT_EQ(sent.status, 1);
    for (const auto* r : {&attached, &created, &killed}) {
      EXPECT_NE(r->err.find("not asked: " + std::string(kNotStarted)), std::string::npos) << r->out << r->err;
      EXPECT_EQ(r->err.find("ssh exited"), std::string::npos) << r->err;
      EXPECT_NE(r->status, 0) << r->err;
    }
  }
  auto back = kel({"ls"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("lo/" + s.handle + "  " + s.backing + "  live"), std::string::npos) << back.out << back.err;
}

}  // namespace
}  // namespace kel
