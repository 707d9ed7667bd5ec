// Remedies of states a home of this machine reaches by itself, typed: a
// session state only the daemon upgrades, a birth ledger damaged while its
// shell runs, a bare-handle send while no daemon serves the home, a shell
// whose host and socket went outside kel, and the presentation client's
// outcomes that the app or a silent daemon leave, for a shell here and for
// one of another host (a loopback sshd logged into with the key in a real
// ssh-agent). Each state is made through the real kel in a fresh home
// beside an account of its own, the sentence is read from what kel printed,
// the command it names is typed once (a kill that asks and each attach, in
// a tmux pane), and what it promised is checked through another look: the
// state upgraded and the start taken, the shells ended and a new ledger
// begun, the input in the shell, the row gone, the backing listed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "state/birth_ledger.h"
#include "state/session_state.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/fake_control_app.h"
#include "support/listed_shells.h"
#include "support/remedy_words.h"
#include "support/remote_account.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"
#include "support/wait_until.h"

namespace kel::remedy_states_test {

namespace bl = birth_ledger;
namespace fs = std::filesystem;
using std::string;
using std::vector;
using test::readFile;
using test::RunResult;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

using Words = vector<string>;

// The app's view `view` of the shell `backing` of `home`, attached in the
// pane of tmux server `server`: whether the daemon observes it attached and
// the attach then holds the pane's terminal, so that a line typed there
// reaches the shell.
bool viewAttached(const test::FakeControlApp& app, const string& instance, const test::TmuxPane& pane,
                  const string& server, const string& home, const string& backing, const string& view) {
  if (pane.start("env KEL_HOME=" + home + " " + KEL_BINARY + " attach --kel-internal-presentation-view-v1 " + view +
                 " " + backing.substr(0, backing.find('.'))) != 0) {
    return false;
  }
  const bool observed = waitUntil(
      [&] {
        return app.presentation(instance, string(32, '1'), "observe",
                                R"(,"backing_id":")" + backing + R"(","view_id":")" + view + "\"") ==
               R"({"version":1,"observation":"attached"})";
      },
      30s);
  return observed && test::paneHeldByAttach(server);
}

class RemedyStates : public test::AccountHomeTest {
 protected:
  void TearDown() override {
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    pane_.end();
    remedy_pane_.end();
    for (const string& home : others_) {
      (void)inHome(home, {"kill", "--all", "localhost", "--yes"});
      (void)inHome(home, {"daemon", "--stop"});
    }
    AccountHomeTest::TearDown();
  }
  // `kel args…` with `home` as KEL_HOME, killed after 30 seconds.
  RunResult inHome(const string& home, Words args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY});
    return test::run(args, {"KEL_HOME=" + home});
  }
  // The commands a printed sentence names, each checked to be there.
  vector<Words> named(const string& said, std::size_t count, test::Fills fills = {}) {
    auto commands = test::remediesIn(said, fills);
    EXPECT_EQ(commands.size(), count) << said;
    commands.resize(count);
    return commands;
  }
  // The first line of `text` that holds `marker`, whole.
  static string lineWith(const string& text, const string& marker) {
    const std::size_t at = text.find(marker);
    if (at == string::npos) return {};
    const std::size_t from = text.rfind('\n', at);
    const std::size_t begin = from == string::npos ? 0 : from + 1;
    return text.substr(begin, text.find('\n', at) - begin);
  }
  // The shell's handle and backing a detached start in `home` printed.
  std::pair<string, string> started(const string& home) {
    auto made = inHome(home, {"new", "--no-attach", "--exec", "--", "/bin/sh"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    string backing = made.out;
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    return {backing.substr(0, backing.find('.')), backing};
  }

  // The pid of the session host serving `backing` in this home, once seen.
  pid_t hostOf(const string& backing) {
    const string mark = "kel shell " + backing + " [" + home_.path() + "]";
    pid_t host = 0;
    waitUntil([&] {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != string::npos) continue;
        string words = readFile("/proc/" + name + "/cmdline");
        for (char& c : words) {
          if (c == '\0') c = ' ';
        }
        if (words.find(mark) != string::npos) host = std::stoi(name);
      }
      return host > 0;
    });
    return host;
  }
  // `words` typed after kel, with this home, into the remedy pane.
  void typeInRemedyPane(const Words& words) {
    string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY;
    for (const auto& w : words) line += " '" + w + "'";
    ASSERT_EQ(remedy_pane_.start(line), 0);
  }

  vector<string> others_;
  vector<pid_t> stopped_;
  const string pane_server_ = "kelrs" + std::to_string(::getpid());
  test::TmuxPane pane_{pane_server_};
  test::TmuxPane remedy_pane_{"kelrt" + std::to_string(::getpid())};
};

// A session state of a schema older than any start may claim, in a home a
// kel of this machine owns: the start refuses with the ensure to run, and
// that ensure, typed as the sentence spells it, upgrades the state so the
// retried start is taken. A home whose path holds a byte the printed line
// escapes is not spelled: KEL_HOME set to it by hand does the same, and its
// retried start is no longer refused for its state.
TEST_F(RemedyStates, AStateOnlyTheDaemonUpgradesIsUpgradedByTheEnsureNamed) {
  const string odd = account_.file(string("h\x01ome"));
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  others_.push_back(odd);
  const struct {
    string home;
    bool spelled;
  } homes[] = {{home_.path(), true}, {odd, false}};
  for (const auto& h : homes) {
    SCOPED_TRACE(h.spelled ? "spelled" : "unspelled");
    writeFile(h.home + "/libkel-sessions.json", "{\"version\":4}");
    writeFile(h.home + "/home-owner", "");
    auto refused = inHome(h.home, {"new", "--no-attach", "--exec", "--", "/bin/sh"});
    ASSERT_NE(refused.status, 0) << refused.out << refused.err;
    const string said = lineWith(refused.err, h.spelled ? "needs an upgrade that a session start cannot claim"
                                                        : "Set KEL_HOME to this home and run");
    ASSERT_FALSE(said.empty()) << refused.err;
    const auto ensure = named(said, 1)[0];
    ASSERT_EQ(ensure, (Words{"daemon", "--ensure"})) << said;
    RunResult typed;
    if (h.spelled) {
      // The whole quoted command, environment word included, in a shell
      // that finds kel on its path and has no home of its own set.
      const string marker = "run `";
      const std::size_t at = said.find(marker) + marker.size();
      const string line = said.substr(at, said.find('`', at) - at);
      ASSERT_TRUE(line.starts_with("KEL_HOME=")) << said;
      typed = test::run({"/usr/bin/env", "-u", "KEL_HOME",
                         "PATH=" + fs::path(KEL_BINARY).parent_path().string() + ":/usr/bin:/bin", "/bin/sh", "-c",
                         line});
    } else {
      typed = inHome(h.home, {"daemon", "--ensure"});
    }
    ASSERT_EQ(typed.status, 0) << typed.out << typed.err;
    auto version = session_state::onDiskSchemaVersion(h.home);
    ASSERT_TRUE(version.has_value());
    EXPECT_NE(version->value_or(4), 4u);
    auto served = inHome(h.home, {"ls"});
    EXPECT_EQ(served.status, 0) << served.out << served.err;
    auto retried = inHome(h.home, {"new", "--no-attach", "--exec", "--", "/bin/sh"});
    EXPECT_EQ(retried.err.find("ForeignHomeSchemaUpgrade"), string::npos) << retried.err;
    EXPECT_EQ(retried.err.find(said), string::npos) << retried.err;
    // A shell's agent socket is never made under a home the start cannot
    // spell, so only the spelled home starts one.
    if (!h.spelled) continue;
    EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
    string backing = retried.out;
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    EXPECT_TRUE(test::listedByBacking(inHome(h.home, {"ls", "--backing-ids"}).out, backing)) << backing;
  }
}

// A ledger damaged while a shell it records runs: every start refuses and
// names the kill that ends this home's shells; typed in a terminal and
// assented to, it ends them, and once the file is moved aside the next
// start begins a new ledger and leaves the damaged one as it was.
TEST_F(RemedyStates, ADamagedLedgerIsMovedAsideAfterTheKillNamedAndANewOneBegins) {
  const auto shell = started(home_.path());
  ASSERT_FALSE(shell.second.empty());
  auto store = bl::Store::initIn(account_.path());
  ASSERT_TRUE(store.has_value());
  const string log = store->directory + "/" + string(bl::kLogName);
  string damaged = readFile(log);
  ASSERT_GT(damaged.size(), bl::kHeaderBytes + 40);
  damaged[bl::kHeaderBytes + 20] ^= 0x01;
  writeFile(log, damaged);

  auto refused = within({"new", "--no-attach"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("(BirthLedgerDamaged)"), string::npos) << refused.err;
  const auto kill = named(refused.err, 1)[0];
  ASSERT_EQ(kill, (Words{"kill", "--all", "localhost"})) << refused.err;

  string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY;
  for (const auto& w : kill) line += " '" + w + "'";
  ASSERT_EQ(pane_.start("/bin/sh -c \"" + line + "; echo KILL-EXIT-\\$?; exec sleep 600\""), 0);
  ASSERT_TRUE(pane_.shows("[y/N]")) << pane_.screen();
  pane_.type("y");
  ASSERT_TRUE(pane_.shows("KILL-EXIT-0", 60s)) << pane_.screen();
  EXPECT_FALSE(test::listedByBacking(within({"ls", "--backing-ids"}).out, shell.second));

  const string aside = log + ".aside";
  ASSERT_EQ(::rename(log.c_str(), aside.c_str()), 0);
  const auto next = started(home_.path());
  ASSERT_FALSE(next.second.empty());
  EXPECT_EQ(readFile(aside), damaged);
  std::size_t shells = 0;
  const bl::HomeDigest digest = bl::homeDigest(home_.path());
  auto walked = store->visitRecords([&](const bl::Record& record) {
    const auto* root = std::get_if<bl::Root>(&record);
    if (root && root->role == bl::Role::shell && root->home == digest) ++shells;
  });
  ASSERT_TRUE(walked.has_value()) << errorName(walked.error());
  EXPECT_EQ(shells, 1u);
}

// A bare-handle send while no daemon serves the home, its shell still
// running: no daemon named a backing, so the sentence names the listing and
// the backing's spelling; the listing shows the backing, and the send
// spelled with it takes the input.
TEST_F(RemedyStates, ABareHandleSendNoDaemonNamedNamesTheListingAndTheSpelling) {
  const auto shell = started(home_.path());
  ASSERT_FALSE(shell.second.empty());
  ASSERT_EQ(within({"daemon", "--stop"}).status, 0);
  auto refused = within({"send", shell.first, "--", "echo x"});
  ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("named no backing"), string::npos) << refused.err;
  const string generation = shell.second.substr(shell.second.find(".g") + 2);
  const std::pair<std::string_view, std::string_view> fills[] = {{"<N>", generation}};
  const auto commands = named(refused.err, 2, fills);
  auto listed = within(commands[0]);
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_TRUE(test::listedByBacking(listed.out, shell.second)) << listed.out;
  auto send = commands[1];
  ASSERT_EQ(send, (Words{"send", shell.second})) << refused.err;
  const string mark = account_.file("sent");
  send.insert(send.end(), {"--enter", "--", "echo R-$((40+2)) > " + mark});
  auto sent = within(send);
  EXPECT_EQ(sent.status, 0) << test::joinedCommand(send) << ": " << sent.err;
  EXPECT_TRUE(waitUntil([&] { return readFile(mark) == "R-42\n"; }, 30s)) << readFile(mark);
}

// A shell whose session host was killed outside kel and whose socket went
// with it: an attach of its backing finds no socket and names the asserted
// kill, which reaps the row.
TEST_F(RemedyStates, AnAttachOfAShellWithNoSocketNamesTheKillThatReapsItsRow) {
  const auto shell = started(home_.path());
  ASSERT_FALSE(shell.second.empty());
  const pid_t host = hostOf(shell.second);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return test::exitedWhole(host); }, 30s));
  fs::remove(home_.file("dod/" + shell.second));
  auto refused = within({"attach", "--exact-backing", shell.second});
  ASSERT_NE(refused.status, 0) << refused.out << refused.err;
  ASSERT_NE(refused.err.find("has no socket path"), string::npos) << refused.err;
  const auto reap = named(lineWith(refused.err, "has no socket path"), 1)[0];
  ASSERT_EQ(reap, (Words{"kill", shell.second, "--prove-gone"})) << refused.err;
  auto reaped = within(reap);
  EXPECT_EQ(reaped.status, 0) << reaped.out << reaped.err;
  auto listed = within({"ls", "--backing-ids"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(test::listedByBacking(listed.out, shell.second)) << listed.out;
}

// The presentation client, run in a shell a view of the app shows, asks the
// app to present another shell. Finished as failed by the app, it names the
// attach of that shell's exact backing; left without an answer by a daemon
// that died, it names the listing of backing ids too. The listing shows the
// backing and each attach, typed in a terminal, reaches the shell.
TEST_F(RemedyStates, ThePresentationClientsRecoveriesListAndAttachTheShell) {
  const auto source = started(home_.path());
  const auto target = started(home_.path());
  ASSERT_FALSE(source.second.empty() || target.second.empty());
  const string sock = home_.file("kel.sock");
  test::FakeControlApp app(sock);
  const string instance = app.presentationInstance();
  ASSERT_FALSE(instance.empty());
  ASSERT_TRUE(app.watchPresentation(string(32, '5')));
  const string view(32, '3');
  ASSERT_TRUE(viewAttached(app, instance, pane_, pane_server_, home_.path(), source.second, view)) << pane_.screen();

  // One run of the client in the source shell, the app's claim and the
  // present it asks for; `finish` then ends the operation (given the file
  // the client writes). What the client printed for a user, once printed.
  int round = 0;
  auto presented = [&](const std::function<void(const string& op, const string& out)>& finish) -> string {
    const string out = account_.file("driver-" + std::to_string(++round));
    pane_.type(string(PRESENTATION_DRIVER) + " " + out + " present localhost " + target.second);
    auto prepare = app.nextPresentation("presentation_prepare", 30s);
    if (!prepare) return "no prepare";
    const string op = (*prepare)["operation_id"];
    (void)app.presentation(instance, op, "claim", app.binder(view));
    if (!app.nextPresentation("presentation_present", 30s)) return "no present: " + readFile(out);
    finish(op, out);
    if (!waitUntil([&] { return readFile(out).find("text=\n") != string::npos && readFile(out).ends_with("\n\n"); },
                   30s))
      return "no text: " + readFile(out);
    const string text = readFile(out);
    return text.substr(text.find("text=\n") + 6);
  };
  auto attachesTheTarget = [&](const Words& attach) {
    ASSERT_EQ(attach, (Words{"attach", "--exact-backing", target.second}));
    typeInRemedyPane(attach);
    EXPECT_TRUE(remedy_pane_.shellAnswers()) << remedy_pane_.screen();
    remedy_pane_.end();
  };

  const string failed = presented([&](const string& op, const string&) {
    (void)app.presentation(instance, op, "finish",
                           app.binder(view) + R"(,"result":{"state":"failed","reason":"window_closed"})");
  });
  ASSERT_NE(failed.find("Attach: kel attach --exact-backing " + target.second + "\n"), string::npos) << failed;
  attachesTheTarget(named(failed, 1)[0]);

  // The daemon stops answering until the client has given up on it; the
  // listing, an observer that starts no daemon, is typed once it answers.
  const string unknown = presented([&](const string&, const string& out) {
    const string text = readFile(home_.file("kel.pid"));
    const pid_t daemon = static_cast<pid_t>(std::stol(text.empty() ? "0" : text));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    stopped_.push_back(daemon);
    EXPECT_TRUE(waitUntil([&] { return readFile(out).find("outcome=unknown") != string::npos; },
                          60s));
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  });
  ASSERT_NE(unknown.find("Not known whether Kel.app opened"), string::npos) << unknown;
  const auto commands = named(unknown, 2);
  ASSERT_EQ(commands[0], (Words{"ls", "--backing-ids"})) << unknown;
  auto listed = within(commands[0]);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(test::listedByBacking(listed.out, target.second)) << listed.out;
  attachesTheTarget(commands[1]);
}

// ---- a shell of another host presented from a pane here ----

class RemedyStatesOverSsh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelrs");
    if (!remote_account->ready()) return;
    remote_account->addKelHome(remoteHome());
    remote_account->writeSshConfig("lo");
    auto daemon = asUser(remoteHome() + "/bin/keld daemon --ensure");
    if (daemon.status != 0) ADD_FAILURE() << "remote daemon: " << daemon.err;
  }
  static void TearDownTestSuite() {
    if (remote_account && remote_account->ready()) {
      (void)asUser(remoteHome() + "/bin/keld kill --all localhost --yes");
      (void)asUser(remoteHome() + "/bin/keld daemon --stop");
    }
    delete remote_account;
    remote_account = nullptr;
  }
  static string remoteHome() { return remote_account->home() + "/.kel-t"; }
  static RunResult asUser(const string& command) { return remote_account->as(command, remoteHome()); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    fs::create_directories(account_.path() + "/.config/kel");
    fs::create_directories(home_.path() + "/tmp");
    ::chmod((home_.path() + "/tmp").c_str(), 0700);
    // Every kel here, those typed into the panes included, runs with these.
    vars_ = {"HOME=" + account_.path(),
             "KEL_HOME=" + home_.path(),
             "KEL_SSH_CONFIG=" + remote_account->root() + "/ssh_config",
             "KEL_REMOTE_HOME=~/.kel-t",
             "PATH=/usr/bin:/bin",
             "SSH_AUTH_SOCK=" + remote_account->sshd().agentSocket(),
             "TMPDIR=" + home_.path() + "/tmp",
             "SHELL=/bin/sh",
             "PS1=P> "};
    for (const auto& v : vars_) {
      const string name = v.substr(0, v.find('='));
      if (name != "KEL_HOME") env_.set(name.c_str(), v.substr(v.find('=') + 1));
    }
    for (const char* v : {"KEL_AGENT", "XDG_RUNTIME_DIR", "ENV", "DOD_SESSION", "DOD_SESSION_PREFIX"}) env_.unset(v);
    writeFile(home_.file("config.json"),
              R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
  }
  void TearDown() override {
    if (::geteuid() != 0 || !remote_account) return;
    for (pid_t p : stopped_) ::kill(p, SIGCONT);
    pane_.end();
    remedy_pane_.end();
    for (const auto& b : remote_) (void)asUser(remoteHome() + "/bin/keld kill --local-only " + b);
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
  }
  RunResult kel(Words args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "60", KEL_BINARY});
    return test::run(args);
  }
  // The command line that runs kel `words` in a pane's shell, what it
  // prints into `out` and then its exit status.
  string typed(const string& words, const string& out) const {
    string line = "env";
    for (const auto& v : vars_) line += " '" + v + "'";
    return line + " " + KEL_BINARY + " " + words + " >" + out + " 2>&1; echo rc=$? >>" + out;
  }

  test::EnvGuard env_{"HOME", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "KEL_AGENT", "SSH_AUTH_SOCK", "TMPDIR",
                      "XDG_RUNTIME_DIR", "PS1", "ENV", "SHELL", "DOD_SESSION", "DOD_SESSION_PREFIX"};
  test::TempDir account_;
  test::TempHome home_;
  vector<string> vars_;
  vector<string> remote_;
  vector<pid_t> stopped_;
  const string pane_server_ = "kelrh" + std::to_string(::getpid());
  test::TmuxPane pane_{pane_server_};
  test::TmuxPane remedy_pane_{"kelri" + std::to_string(::getpid())};
  static inline test::RemoteAccount* remote_account = nullptr;
};

// `kel up lo` in a shell a view of the app shows asks the app to present a
// shell it starts on lo. Finished as failed by the app, it names the attach
// of lo's backing; left unanswered by this home's daemon, the listing of
// lo's backing ids too. The listing shows the backing, and the attach,
// typed in a terminal, reaches the shell there.
TEST_F(RemedyStatesOverSsh, ThePresentationClientsRecoveriesOfAShellThereListAndAttachIt) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  auto made = kel({"new", "--no-attach", "--no-grant-agent", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const string source = made.out.substr(0, made.out.find('\n'));
  ASSERT_NE(source.find('.'), string::npos) << made.out;
  test::FakeControlApp app(home_.file("kel.sock"));
  const string instance = app.presentationInstance();
  ASSERT_FALSE(instance.empty());
  ASSERT_TRUE(app.watchPresentation(string(32, '5')));
  const string view(32, '3');
  ASSERT_TRUE(viewAttached(app, instance, pane_, pane_server_, home_.path(), source, view)) << pane_.screen();

  // One `up lo` in the source shell up to the present it asks for, which
  // `finish` then ends (given the file the run writes); what the run
  // printed, once it has ended, and the backing it presented.
  int round = 0;
  auto presented = [&](const std::function<void(const string& op, const string& out)>& finish) {
    const string out = home_.path() + "/up-" + std::to_string(++round);
    pane_.type(typed("up lo --exec -- /bin/sh", out));
    auto prepare = app.nextPresentation("presentation_prepare", 30s);
    if (!prepare) return std::pair<string, string>{"no prepare: " + readFile(out), ""};
    const string op = (*prepare)["operation_id"];
    (void)app.presentation(instance, op, "claim", app.binder(view));
    auto present = app.nextPresentation("presentation_present", 90s);
    if (!present) return std::pair<string, string>{"no present: " + readFile(out), ""};
    const string backing = (*present)["target"].value("backing_id", "");
    remote_.push_back(backing);
    finish(op, out);
    waitUntil([&] { return readFile(out).find("rc=") != string::npos; }, 90s);
    return std::pair<string, string>{readFile(out), backing};
  };
  auto attachesThere = [&](const Words& attach, const string& backing) {
    ASSERT_EQ(attach, (Words{"attach", "--exact-backing", "lo/" + backing}));
    string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY;
    for (const auto& w : attach) line += " '" + w + "'";
    ASSERT_EQ(remedy_pane_.start(line), 0);
    EXPECT_TRUE(remedy_pane_.shellAnswers()) << remedy_pane_.screen();
    remedy_pane_.end();
  };

  const auto [failed, first] = presented([&](const string& op, const string&) {
    (void)app.presentation(instance, op, "finish",
                           app.binder(view) + R"(,"result":{"state":"failed","reason":"window_closed"})");
  });
  ASSERT_FALSE(first.empty()) << failed;
  ASSERT_NE(failed.find("\nAttach: kel attach --exact-backing lo/" + first + "\nrc=6\n"), string::npos) << failed;
  const auto recovery = test::remediesIn(failed);
  ASSERT_EQ(recovery.size(), 1u) << failed;
  attachesThere(recovery[0], first);

  // This home's daemon stops answering until the run has given up on it;
  // the listing, which asks lo's daemon, is typed once it answers again.
  const auto [unknown, second] = presented([&](const string&, const string& out) {
    const string text = readFile(home_.file("kel.pid"));
    const pid_t daemon = static_cast<pid_t>(std::stol(text.empty() ? "0" : text));
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    stopped_.push_back(daemon);
    EXPECT_TRUE(waitUntil([&] { return readFile(out).find("rc=") != string::npos; }, 90s)) << readFile(out);
    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  });
  ASSERT_FALSE(second.empty()) << unknown;
  ASSERT_NE(unknown.find("Not known whether Kel.app opened lo/"), string::npos) << unknown;
  const auto commands = test::remediesIn(unknown);
  ASSERT_EQ(commands.size(), 2u) << unknown;
  // The line is the whole command; the shared reader ends an unquoted one
  // at its first plain word after the verb, here the host.
  const string marker = "Inspect: kel ";
  const std::size_t at = unknown.find(marker) + marker.size();
  Words inspect;
  for (std::size_t from = at, end = unknown.find('\n', at); from < end;) {
    const std::size_t space = std::min(unknown.find(' ', from), end);
    inspect.push_back(unknown.substr(from, space - from));
    from = space + 1;
  }
  ASSERT_EQ(inspect, (Words{"ls", "lo", "--backing-ids"})) << unknown;
  auto listed = kel(inspect);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(test::listedByBacking(listed.out, second)) << listed.out;
  attachesThere(commands[1], second);
}

}  // namespace kel::remedy_states_test
