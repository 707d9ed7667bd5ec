// The remedy rows whose state no process of this build is in: a session
// host whose screen read or screen check is older than the client's, and a
// daemon whose SSH owner service is older than the method a verb asks for.
// A scripted stand-in (support/scripted_sockets.h) takes the place of that
// process at its socket names in a fresh private home, here or on the
// loopback sshd's account; the sentence is reached through the real kel,
// the command it names is typed once, and what it promised is checked.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/build_hash.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_wire.h"
#include "session_host/ipc.h"
#include "session_host/snapshot.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/earlier_daemon.h"
#include "support/env_guard.h"
#include "support/host_client.h"
#include "support/listed_shells.h"
#include "support/refusal_rows.h"
#include "support/regex.h"
#include "support/remedy_words.h"
#include "support/remote_account.h"
#include "support/scripted_sockets.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::remedy_standin_test {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using test::quotedAfter;
using test::readFile;
using test::RunResult;
using test::ScriptedSockets;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

using Words = vector<string>;

constexpr auto kSendPaste = static_cast<std::uint8_t>(ipc::Tag::SendPaste);
constexpr auto kInspect = static_cast<std::uint8_t>(rpc_wire::MethodId::ssh_owner_inspect);

string hostFrame(ipc::Tag tag, std::string_view payload) {
  const auto h = ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  return string(h.data(), h.size()) + string(payload);
}

string firstLine(string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The screen read and screen check of a host older than this kel: the ways
// its host answers each (`view` empty: it serves no screen endpoint at
// all), and the verb that meets it.
struct OlderHost {
  Words verb;   // after the shell's name
  bool view;    // the screen endpoint answers the version-1 refusal
  string says;  // what the refusal says
};
const string kHistorySays = "ScreenUnavailable: screen expectations are unsupported on this shell.";
const string kSendSays = "cannot validate a screen expectation on this shell; nothing was delivered.";

// The session host of a shell, stood in for at its two socket names of
// `home` (the session socket under dod/ and the screen endpoint under
// peek/view/): Info answered as a host without a shell pid does, each
// SendPaste with the next of `verdicts`, and a screen request, once its
// endpoint is laid, with the refusal of a host that knows only the first
// version of the screen read. The stand-in binds beside the home and its
// sockets are moved over the host's names, so nothing probing them meets
// no socket there; the endpoint is moved in by `layView`.
class OlderHostStandIn {
 public:
  OlderHostStandIn(const string& home, const string& backing, const vector<string>& verdicts,
                   std::optional<ScriptedSockets::Account> account = std::nullopt)
      : home_(home), backing_(backing) {
    ipc::Info info;
    info.cmd = "/bin/sh";
    info.cwd = "/";
    info.created_at = static_cast<std::uint64_t>(std::time(nullptr)) * 1000;
    ScriptedSockets::Socket session{home + "/standin-dod", ScriptedSockets::Framing::host, {}};
    const auto encoded = ipc::encodeInfo(info);
    session.answers[static_cast<std::uint8_t>(ipc::Tag::Info)] = {
        hostFrame(ipc::Tag::Info, {encoded.data(), encoded.size()})};
    for (const auto& v : verdicts) session.answers[kSendPaste].push_back(hostFrame(ipc::Tag::SendResult, v));
    ScriptedSockets::Socket view{home + "/standin-view", ScriptedSockets::Framing::host, {}};
    const auto refusal = snapshot::refusalHeader(snapshot::Status::version, snapshot::Version::plain);
    const auto h = ipc::encodeHeader(snapshot::kTag, static_cast<std::uint32_t>(refusal.size()));
    view.answers[snapshot::kTag] = {string(h.data(), h.size()) + string(refusal.data(), refusal.size())};
    sockets_.emplace(vector<ScriptedSockets::Socket>{session, view}, account);
    // What the host made of its screen evidence goes: an older host made
    // none.
    fs::remove(viewPath());
    fs::remove(home + "/peek/claims/" + backing + ".pin");
    EXPECT_TRUE(sockets_->listening());
    EXPECT_EQ(::rename(session.path.c_str(), (home + "/dod/" + backing).c_str()), 0) << std::strerror(errno);
  }
  void layView() {
    EXPECT_EQ(::rename((home_ + "/standin-view").c_str(), viewPath().c_str()), 0) << std::strerror(errno);
  }
  // Frames of `tag` read at the session socket (0) or the endpoint (1).
  std::optional<std::uint32_t> asked(std::size_t socket, std::uint8_t tag) const {
    return sockets_->asked(socket, tag);
  }
  std::optional<std::uint32_t> strangers(std::size_t socket) const { return sockets_->strangers(socket); }
  void end() { sockets_->end(); }

 private:
  string viewPath() const { return home_ + "/peek/view/" + backing_; }
  string home_, backing_;
  std::optional<ScriptedSockets> sockets_;
};

// Ends, outside kel, the session host of `backing` in the home `home_word`
// names (as its command line shows it) that runs as `uid`.
void killHost(const string& backing, const string& home_word, uid_t uid) {
  const string name_of = "kel shell " + backing + " [" + home_word + "]";
  pid_t host = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != string::npos) continue;
    string words = readFile("/proc/" + name + "/cmdline");
    while (!words.empty() && words.back() == '\0') words.pop_back();
    for (char& c : words) c = c == '\0' ? ' ' : c;
    struct stat st{};
    if (words == name_of && ::stat(e.path().c_str(), &st) == 0 && st.st_uid == uid) host = std::stoi(name);
  }
  ASSERT_GT(host, 0) << name_of;
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return test::exitedWhole(host); }, 30s));
}

// The verbs that meet an older host at `id` (here `host` is empty; on
// another host it is "<host>/"), each run once: each refusal says what the
// row says and asked the stand-in once, and all name one screen read. Then
// the stand-in ends, a new shell is made, the read named is typed for it,
// and a send under the hash it gave is made: `fresh` and `sent`.
void meetOlderHost(OlderHostStandIn& older, const string& host, const string& id,
                   const std::function<RunResult(Words)>& kel, const std::function<string()>& created, string& fresh,
                   RunResult& sent) {
  const string target = host + id, expecting(64, '0');
  const OlderHost rows[] = {
      {{"history", target, "--screen"}, false, kHistorySays},
      {{"history", target, "--screen", "--json"}, true, kHistorySays},
      {{"send", target, "--answer-from-human", "--expect-screen", expecting, "--", "echo x"}, true, kSendSays},
      {{"send", target, "--answer-from-human", "--expect-screen", expecting, "--", "echo x"}, true, kSendSays},
  };
  vector<string> said;
  std::uint32_t reads = 0, checks = 0;
  const auto strangers = older.strangers(0);
  for (const auto& r : rows) {
    SCOPED_TRACE(test::joinedCommand(r.verb));
    if (r.view && reads == 0) older.layView();
    auto refused = kel(r.verb);
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    ASSERT_NE(refused.err.find(r.says), string::npos) << refused.err;
    const bool send = r.verb[0] == "send";
    checks += send ? 1 : 0;
    reads += !send && r.view ? 1 : 0;
    EXPECT_EQ(older.asked(0, kSendPaste), checks);
    EXPECT_EQ(older.asked(1, snapshot::kTag), reads);
    said.push_back(refused.err);
  }
  // Every peer of the stand-in was the account's own.
  EXPECT_EQ(older.strangers(0), strangers);
  older.end();
  // The sentence's order: a normal new shell, then its screen read.
  fresh = created();
  ASSERT_FALSE(fresh.empty());
  const std::pair<std::string_view, std::string_view> fills[] = {{"<new-target>", fresh}};
  vector<Words> named;
  for (const auto& s : said) {
    auto commands = test::remediesIn(s, fills);
    ASSERT_EQ(commands.size(), 1u) << s;
    named.push_back(commands[0]);
  }
  for (const auto& n : named) EXPECT_EQ(n, named[0]);
  EXPECT_EQ(test::joinedCommand(named[0]), "kel history " + host + fresh + " --screen --json");
  auto screen = kel(named[0]);
  ASSERT_EQ(screen.status, 0) << screen.err;
  const string hash = quotedAfter(screen.out, "\"screen_hash\":", '"', '"');
  ASSERT_EQ(hash.size(), 64u) << screen.out;
  sent = kel({"send", host + fresh, "--answer-from-human", "--expect-screen", hash, "--enter", "--", "echo R-$((40+2))"});
}

// ---- this machine: a fresh private home ----

class RemedyStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    test::paneShellEnvironment(env_, account_.path());
    env_.set("TMPDIR", scratch_.path());
  }
  void TearDown() override {
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
    test::killHomeProcesses(home_.path());
  }
  // Each run bounded: a stand-in may answer nothing and keep the
  // connection, and a verb that then waits without a deadline fails here.
  RunResult kel(Words args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY});
    return test::run(args);
  }
  // A detached shell: its backing.
  string created() {
    auto r = kel({"new", "--no-attach"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return firstLine(r.out);
  }
  test::TempHome home_;
  test::TempDir account_, scratch_;
  test::EnvGuard env_;
};

// A shell whose session host is older than this kel: a screen read of it
// (its host serving no screen endpoint, or one that knows only the first
// version of the read) and a screen-checked send to it (its host unable to
// check its screen, or not knowing the check) each say so, nothing was
// delivered, and each names the screen read of a new shell, which, typed
// once a new shell runs, gives the hash a send to that shell is then
// delivered under.
TEST_F(RemedyStandIns, AShellWhoseHostCannotCheckItsScreenNamesTheReadOfANewShell) {
  const string id = created();
  ASSERT_FALSE(id.empty());
  OlderHostStandIn older(home_.path(), id, {"screen_unavailable", "unknown_flags"});
  killHost(id, home_.path(), ::geteuid());
  string fresh;
  RunResult sent;
  meetOlderHost(older, "", id, [&](Words w) { return kel(std::move(w)); }, [&] { return created(); }, fresh, sent);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(test::hostShows(home_.file("dod/" + fresh), "R-42"));
}

// This home's daemon an earlier build whose SSH owner service is older than
// the probe a disconnect or a start on a host opens with: no service at all,
// a service of an earlier capability, or one that refuses the probe's method
// as unsupported. Each says the daemon lacks owner support and names its
// upgrade, the same each time; typed once, it replaces that daemon with
// this build's, whose service the disconnect then uses.
TEST_F(RemedyStandIns, AnOlderDaemonsOwnerServiceIsReplacedByTheStartItNames) {
  writeFile(home_.file("config.json"),
            R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo.invalid","connected":true}]})");
  const auto probe = [](const string& outcome, const string& error, const string& capability) {
    const string reply = R"({"request_id":1,"outcome":")" + outcome + R"(","error_name":)" + error +
                         R"(,"reason":null,"failure_kind":"unknown","capability":)" + capability +
                         R"(,"owner_epoch":7,"acquired":null,"inspection":null})";
    return rpc_client::frameOf(kInspect, reply);
  };
  const struct {
    string form;
    std::optional<string> answer;  // the service's answer to the probe; none: no service
  } rows[] = {
      {"no owner service", std::nullopt},
      {"a service of an earlier capability", probe("unchanged", "null", "3")},
      {"a service without the probe's method", probe("refused", R"("OwnerUnsupported")", "null")},
  };
  // A disconnect, a start there and every verb on a shell there, none of
  // which reaches the host: no ssh ran, so none names an ssh failure.
  const struct {
    Words verb;
    int status;
  } verbs[] = {{{"down", "lo"}, 1},
               {{"new", "--no-attach", "lo"}, 20},
               {{"ls", "lo"}, 1},
               {{"kill", "lo/s0"}, 1},
               {{"kill", "--all", "lo"}, 1},
               {{"history", "lo/s0", "--tail", "1"}, 1},
               {{"send", "lo/s0", "hi"}, 1},
               {{"label", "lo/s0.g1", "k=v"}, 1},
               {{"wait", "lo/s0.g1", "--timeout", "1"}, 1},
               {{"attach", "lo/s0"}, 1}};
  const std::pair<std::string_view, std::string_view> fills[] = {{"<home>", home_.path()}};
  vector<Words> upgrades;
  std::optional<ScriptedSockets> earlier;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.form);
    earlier.reset();
    vector<ScriptedSockets::Socket> sockets = {
        {home_.file("kel.sock"), ScriptedSockets::Framing::rpc, test::earlierBuildAnswers()}};
    if (r.answer) {
      sockets.push_back({home_.file("ssh-owner.sock"), ScriptedSockets::Framing::rpc, {}});
      sockets.back().answers[kInspect] = {*r.answer};
    } else {
      fs::remove(home_.file("ssh-owner.sock"));
    }
    earlier.emplace(sockets);
    ASSERT_TRUE(earlier->listening());
    std::uint32_t probes = 0;
    for (const auto& v : verbs) {
      SCOPED_TRACE(test::joinedCommand(v.verb));
      auto refused = kel(v.verb);
      EXPECT_EQ(refused.status, v.status) << refused.out << refused.err;
      // A listing says it in its row.
      const string said = refused.out + refused.err;
      ASSERT_NE(said.find("OwnerUnsupported: the local daemon lacks SSH owner support."), string::npos) << said;
      EXPECT_EQ(said.find("ssh exited"), string::npos) << said;
      if (r.answer) {
        // The service it met was this one.
        const auto asked = earlier->asked(1, kInspect);
        EXPECT_GT(asked.value_or(0), probes);
        probes = asked.value_or(probes);
      }
      auto named = test::remediesIn(said, fills);
      ASSERT_EQ(named.size(), 1u) << said;
      upgrades.push_back(named[0]);
    }
  }
  for (const auto& u : upgrades) EXPECT_EQ(u, upgrades[0]);
  const pid_t replaced = earlier->pid();
  const auto ours = build_hash::hashFile(KEL_BINARY);
  ASSERT_TRUE(ours);
  const std::size_t logged = readFile(home_.file("daemon-stderr.log")).size();
  auto upgraded = kel(upgrades[0]);
  EXPECT_EQ(upgraded.status, 0) << test::joinedCommand(upgrades[0]) << ": " << upgraded.err;
  EXPECT_FALSE(test::runs(replaced));
  // This build's daemon serves the home, with its owner service, before any
  // verb could have started one.
  EXPECT_NE(readFile(home_.file("daemon-stderr.log")).find("build_hash=" + string(build_hash::text(*ours)), logged),
            string::npos);
  struct stat st{};
  EXPECT_TRUE(::lstat(home_.file("ssh-owner.sock").c_str(), &st) == 0 && S_ISSOCK(st.st_mode));
  auto down = kel({"down", "lo"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  EXPECT_NE(down.out.find("Disconnected lo"), string::npos) << down.out << down.err;
}

// ---- another host: the loopback sshd, its key in a real ssh-agent ----

test::RemoteAccount* remote_account = nullptr;

class RemedyStandInsOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelsi");
    if (remote_account->ready()) remote_account->writeSshConfig("lo");
  }
  static void TearDownTestSuite() {
    delete remote_account;
    remote_account = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    remote_account->clientEnvironment(env_, home_.path(), "~/" + string(kThere));
    writeFile(home_.file("config.json"),
              R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
    ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  }
  void TearDown() override {
    if (::geteuid() != 0 || !remote_account) return;
    if (HasFailure()) std::cerr << "the daemon's log:\n" << readFile(home_.file("daemon-stderr.log"));
    remote_account->endKelHome(there());
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
  }
  RunResult kel(Words args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "60", KEL_BINARY});
    return test::run(args);
  }
  static constexpr std::string_view kThere = ".kel-rs";
  // The remote home as this machine's path.
  static string there() { return remote_account->home() + "/" + string(kThere); }
  // A new shell on lo: its backing there.
  string newThere() {
    auto made = kel({"new", "--no-attach", "lo"});
    test::Match m;
    EXPECT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    return m.empty() ? string() : string(m[1]);
  }
  ScriptedSockets::Account account() const {
    const passwd* a = ::getpwnam(remote_account->user().c_str());
    return a ? ScriptedSockets::Account{a->pw_uid, a->pw_gid} : ScriptedSockets::Account{};
  }

  test::TempHome home_;
  test::EnvGuard env_;
};

// The same on lo: its shell's session host older than this kel. Each
// refusal there names the screen read of a new shell on lo, which, typed
// once a new shell runs there, gives the hash a send to that shell is
// delivered under.
TEST_F(RemedyStandInsOverSsh, AShellThereWhoseHostCannotCheckItsScreenNamesTheReadOfANewShellThere) {
  const string id = newThere();
  ASSERT_FALSE(id.empty());
  OlderHostStandIn older(there(), id, {"screen_unavailable", "unknown_flags"}, account());
  killHost(id, "~/" + string(kThere), account().uid);
  // The stand-in runs as the account: this test's own connection, as root,
  // is another account's and is closed unread.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/dod/%s", there().c_str(), id.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(older.strangers(0), 1u);
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    EXPECT_TRUE(::poll(&p, 1, 30000) == 1 && ::read(fd, &c, 1) == 0);
    ::close(fd);
  }
  string fresh;
  RunResult sent;
  meetOlderHost(older, "lo/", id, [&](Words w) { return kel(std::move(w)); }, [&] { return newThere(); }, fresh, sent);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("sent 17 B to " + fresh), string::npos) << sent.err;
}

// lo's daemon stood in for by one of an earlier build than lo's launcher,
// which lacks every method but the version: a kill there and a create there
// each name lo, the stop typed through the ssh that reaches lo and the start
// from here. Typed, lo is served by its launcher's build again: its shell
// survived, the kill ends it, and the create had started nothing.
TEST_F(RemedyStandInsOverSsh, ADaemonThereOfAnotherBuildIsReplacedAsItsRefusalsSay) {
  const string id = newThere();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(remote_account->as(there() + "/bin/keld daemon --stop", there()).status, 0);
  ScriptedSockets earlier({{there() + "/kel.sock", ScriptedSockets::Framing::rpc, test::earlierBuildAnswers()}},
                          account());
  ASSERT_GT(earlier.pid(), 0);
  const string answered = "the kel daemon on lo answered at " + there() + "/kel.sock from commit " + string(40, 'e');
  const test::RefusalRow rows[] = {
      {{"kill", "lo/" + id}, "DaemonBuildSkew: " + answered + ", but does not support kill."},
      {{"attach", "lo/s7", "--", "/bin/sh"},
       "DaemonBuildSkew: the kel daemon on lo is another build: nothing was started for 'lo/s7'. The daemon answered "
       "at " + there() + "/kel.sock from commit " + string(40, 'e')},
  };
  const auto refusals = test::refusalsOf(rows, [&](const Words& verb) { return kel(verb); });
  ASSERT_EQ(refusals.size(), std::size(rows));
  vector<string> stops;
  vector<Words> starts;
  for (const string& err : refusals) {
    stops.push_back(quotedAfter(err, "/kel.sock", '`', '`'));
    EXPECT_EQ(stops.back().rfind("ssh -F ", 0), 0u) << err;
    auto named = test::remediesIn(err);
    ASSERT_EQ(named.size(), 1u) << err;
    starts.push_back(named[0]);
  }
  EXPECT_EQ(stops[1], stops[0]);
  EXPECT_EQ(starts[0], (Words{"up", "lo", "--no-attach"}));
  EXPECT_EQ(starts[1], starts[0]);
  ASSERT_EQ(test::run({"/bin/sh", "-c", stops[0]}).status, 0) << stops[0];
  auto started = kel(starts[0]);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(::kill(earlier.pid(), 0) != 0 ||
              readFile("/proc/" + std::to_string(earlier.pid()) + "/stat").find(") Z ") != string::npos);
  auto listed = kel({"ls", "lo"});
  EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_TRUE(test::listedByBacking(listed.out, id)) << listed.out;
  EXPECT_FALSE(test::listedByName(listed.out, "lo/s7")) << listed.out;
  auto killed = kel({"kill", "lo/" + id});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
}

// lo's daemon, started again by a kill there once, stopped, and its home
// made one the account cannot write: the start the next kill there makes
// fails at no name of the home (its log says AccessDenied at startup), and
// the refusal names that log on lo and the start from here. The log
// says why; once the home is the account's to write again, the start typed
// brings lo's daemon up and the kill ends the shell.
TEST_F(RemedyStandInsOverSsh, ADaemonThereThatCannotStartNamesItsLogAndTheStartFromHere) {
  const string id = newThere();
  ASSERT_FALSE(id.empty());
  const string other = newThere();
  ASSERT_FALSE(other.empty());
  // A kill there that finds lo's daemon stopped starts it again itself.
  ASSERT_EQ(remote_account->as(there() + "/bin/keld daemon --stop", there()).status, 0);
  auto first = kel({"kill", "lo/" + other});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_EQ(remote_account->as(there() + "/bin/keld daemon --stop", there()).status, 0);
  ASSERT_EQ(::chmod(there().c_str(), 0500), 0);
  auto refused = kel({"kill", "lo/" + id});
  ASSERT_EQ(::chmod(there().c_str(), 0700), 0);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  const string log = there() + "/daemon-stderr.log";
  ASSERT_NE(refused.err.find("DaemonUnreachable: could not ensure or connect to the kel daemon on lo for kill: "
                             "DaemonStartupFailed. Check " + log + " on lo and start that host's daemon from here"),
            string::npos)
      << refused.err;
  EXPECT_NE(readFile(log).find("FATAL startup err=AccessDenied"), string::npos) << readFile(log);
  const auto named = test::remediesIn(refused.err);
  ASSERT_EQ(named.size(), 1u) << refused.err;
  ASSERT_EQ(named[0], (Words{"up", "lo", "--no-attach"}));
  auto started = kel(named[0]);
  EXPECT_EQ(started.status, 0) << started.err;
  auto killed = kel({"kill", "lo/" + id});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_NE(killed.out.find("killed: "), string::npos) << killed.out;
}

}  // namespace kel::remedy_standin_test
