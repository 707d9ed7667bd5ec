// The remedy rows of a host's launcher older than this client: the launcher
// there refuses a word the client sends it (a verb's --local-only, one of the
// send's guard, answer, provenance and refusal-host options, or, for a verb
// in a terminal, the whole invocation, which only the observer on the host
// sees), and the client names the refresh that replaces it. The host is the
// loopback sshd, its login key in a real ssh-agent; the older launcher is a
// script put in place of the home's launcher there, which answers a
// deploy's version probe as an old build, refuses the one word, and hands
// everything else to the build it replaced. Each sentence is reached
// through the real kel, the refresh it names is typed once, and what it
// promised is checked: the launcher there is this build's again, and the
// refused command now runs. Root only (the account is created and removed
// here).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/regex.h"
#include "support/remedy_words.h"
#include "support/remote_account.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::remedy_launchers_test {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using test::quotedAfter;
using test::readFile;
using test::RunResult;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

using Words = vector<string>;

test::RemoteAccount* remote_account = nullptr;

// The host's name that needs shell quotes, an alias of the loopback sshd in
// its client configuration.
constexpr std::string_view kQuoted = "lo!q";

class RemedyLaunchers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kella");
    if (remote_account->ready()) remote_account->writeSshConfig("lo " + string(kQuoted));
  }
  static void TearDownTestSuite() {
    delete remote_account;
    remote_account = nullptr;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    // Both tests use one home there: its first start deploys this build
    // once. The host is configured under both of its names.
    remote_account->clientEnvironment(env_, home_.path(), "~/" + string(kThere));
    writeFile(home_.file("config.json"),
              R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true},)"
              R"({"source_id":"h-2","display_name":")" + string(kQuoted) + R"(","ssh_host":")" + string(kQuoted) +
                  R"(","connected":true}]})");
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
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  static constexpr std::string_view kThere = ".kel-la";
  // The remote home as this machine's path, and its launcher.
  static string there() { return remote_account->home() + "/" + string(kThere); }
  static string launcher() { return there() + "/bin/keld"; }
  // A new shell on lo: its backing there.
  string newThere() {
    auto made = kel({"new", "--no-attach", "lo"});
    test::Match m;
    EXPECT_TRUE(test::regexMatch(made.out, m, test::Regex("^lo/(s[0-9]+\\.g[0-9]+)\n$"))) << made.out << made.err;
    return m.empty() ? string() : string(m[1]);
  }
  // The launcher there made an older one: it answers a version probe as an
  // old build (one that speaks the launch diagnostics when `diagnostics`),
  // and when the invocation of `verb` carries `word` it runs `refusal` (a
  // shell fragment, in which "$real" is the build it replaces); everything
  // else it hands to that build.
  void olderLauncher(const string& verb, const string& word, const string& refusal, bool diagnostics = false) {
    ASSERT_TRUE(fs::is_symlink(launcher())) << "the launcher there is not a deployed generation";
    const string real = fs::canonical(launcher());
    fs::remove(launcher());
    writeFile(launcher(), "#!/bin/sh\nreal=" + real +
                              "\n[ \"$1 $2\" = 'version --verbose' ] && { echo 'kel v0.0.1 (unknown)'; " +
                              (diagnostics ? "echo 'launcher-diagnostics: 1'; " : "") + "exit 0; }\n"
                              "if [ \"$1\" = " + verb + " ]; then for a; do if [ \"$a\" = " + word + " ]; then " +
                              refusal + "; fi; done; fi\nexec \"$real\" \"$@\"\n");
    const passwd* pw = ::getpwnam(remote_account->user().c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(launcher().c_str(), pw->pw_uid, pw->pw_gid), 0);
    ::chmod(launcher().c_str(), 0755);
  }
  // The refusal an older parser prints for `option` of `verb`: this build's
  // own words for an option it does not know, put in a file there for the
  // launcher to print.
  string unknownOptionRefusal(const string& verb, const string& option) {
    auto refused = kel({verb, "--no-such-option"});
    EXPECT_NE(refused.status, 0) << refused.err;
    string line = refused.err;
    for (auto at = line.find("--no-such-option"); at != string::npos; at = line.find("--no-such-option", at)) {
      line.replace(at, 16, option);
      at += option.size();
    }
    const string file = there() + "/older-refusal";
    writeFile(file, line);
    remote_account->chownToUser(file);
    return "cat " + file + " >&2; exit 1";
  }
  // The refresh `sentence` names, typed once from here: it leaves the
  // launcher there this build's deployed generation again.
  void typeRefresh(const string& sentence, const string& host) {
    auto named = test::remediesIn(sentence);
    ASSERT_FALSE(named.empty()) << sentence;
    ASSERT_EQ(test::joinedCommand(named[0]), "kel up " + host) << sentence;
    auto up = kel(named[0]);
    ASSERT_EQ(up.status, 0) << test::joinedCommand(named[0]) << ": " << up.out << up.err;
    EXPECT_TRUE(fs::is_symlink(launcher())) << up.err;
    EXPECT_EQ(fs::file_size(launcher()), fs::file_size(KEL_BINARY)) << up.err;
  }
  // What the shell `backing` on lo shows.
  string screenThere(const string& backing) { return kel({"history", "lo/" + backing, "--screen"}).out; }
  // Once the shell `backing` on lo shows `marker`, how many times it does.
  std::size_t shownThere(const string& backing, const string& marker) {
    string shown;
    if (!waitUntil([&] { return (shown = screenThere(backing)).find(marker) != string::npos; }, 30s)) return 0;
    std::size_t n = 0;
    for (auto at = shown.find(marker); at != string::npos; at = shown.find(marker, at + 1)) ++n;
    return n;
  }

  test::TempHome home_;
  test::EnvGuard env_;
};

// Each verb an older launcher refuses a word of: the refusal names the
// refresh of that launcher (for the detached attach and the history, the
// launcher that predates --local-only; for the send, each option it
// predates), nothing was delivered, and the refresh, typed once, makes the
// same command do what it asked.
TEST_F(RemedyLaunchers, EachWordAnOlderLauncherRefusesNamesTheRefreshThatTakesIt) {
  const string backing = newThere();
  ASSERT_FALSE(backing.empty());
  const string handle = backing.substr(0, backing.find('.'));
  const string zeros(64, '0');
  struct Row {
    string refusal;  // the sentence's own words
    string verb, option;
    Words command;   // after "kel"
    string marker;   // what a delivered send shows on the shell's screen; empty for no send
  };
  const Row rows[] = {
      {"'s launcher predates this client.", "history", "--local-only", {"history", "lo/" + backing, "--tail", "5"}, ""},
      {"'s launcher predates this client.", "attach", "--local-only", {"attach", "--detached", "lo/" + handle}, ""},
      {"'s launcher predates the send guard.", "send", "--attention-guard",
       {"send", "lo/" + backing, "--enter", "--", "echo G-$((40+1))"}, "G-41"},
      {"'s launcher does not support --answer-from-human", "send", "--answer-from-human",
       {"send", "lo/" + backing, "--answer-from-human", "--expect-screen", zeros, "--enter", "--", "echo H-$((40+2))"},
       "H-42"},
      {"'s launcher predates relay provenance", "send", "--relay-provenance-v1",
       {"send", "lo/" + backing, "--enter", "--", "echo P-$((40+3))"}, "P-43"},
      {"'s launcher predates host-qualified send refusal advice", "send", "--send-refusal-host",
       {"send", "lo/" + handle, "--enter", "--", "echo Q-$((40+4))"}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(test::joinedCommand(r.command));
    olderLauncher(r.verb, r.option, unknownOptionRefusal(r.verb, r.option));
    ASSERT_FALSE(HasFatalFailure());
    auto refused = kel(r.command);
    ASSERT_EQ(refused.status, 1) << refused.out << refused.err;
    const auto at = refused.err.find("kel: lo" + r.refusal);
    ASSERT_NE(at, string::npos) << refused.err;
    const string sentence = refused.err.substr(at);
    EXPECT_TRUE(sentence.ends_with("\n") && sentence.find('\n') == sentence.size() - 1) << refused.err;
    if (!r.marker.empty()) {
      EXPECT_EQ(screenThere(backing).find(r.marker), string::npos);
    }

    typeRefresh(sentence, "lo");
    ASSERT_FALSE(HasFatalFailure());
    Words command = r.command;
    if (r.option == "--answer-from-human") {
      // Its sentence goes on: a normal new shell, whose screen read named
      // gives the hash a send to that shell is delivered under.
      const string fresh = newThere();
      ASSERT_FALSE(fresh.empty());
      const std::pair<std::string_view, std::string_view> fills[] = {{"<new-target>", fresh}};
      auto named = test::remediesIn(sentence, fills);
      ASSERT_EQ(named.size(), 2u) << sentence;
      EXPECT_EQ(test::joinedCommand(named[1]), "kel history lo/" + fresh + " --screen --json") << sentence;
      auto screen = kel(named[1]);
      ASSERT_EQ(screen.status, 0) << screen.err;
      const string hash = quotedAfter(screen.out, "\"screen_hash\":", '"', '"');
      ASSERT_EQ(hash.size(), 64u) << screen.out;
      command = {"send", "lo/" + fresh, "--answer-from-human", "--expect-screen", hash, "--enter", "--",
                 "echo H-$((40+2))"};
      auto sent = kel(command);
      EXPECT_EQ(sent.status, 0) << sent.err;
      EXPECT_EQ(shownThere(fresh, r.marker), 1u) << screenThere(fresh);
      continue;
    }
    auto taken = kel(command);
    EXPECT_EQ(taken.err.find("launcher predates"), string::npos) << taken.err;
    if (r.option == "--send-refusal-host") {
      // The advice the launcher now gives names the shell through lo.
      EXPECT_EQ(taken.status, 1) << taken.err;
      EXPECT_NE(taken.err.find("kel send lo/" + backing), string::npos) << taken.err;
    } else {
      EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
    }
    // Delivered once: the refused send put nothing there.
    if (!r.marker.empty()) {
      EXPECT_EQ(shownThere(backing, r.marker), 1u) << screenThere(backing);
    }
  }
}

// A verb in a terminal whose launcher there refuses its invocation: the
// observer it armed on the host reports the refusal, which names the
// refresh of the launcher (the host's name quoted where it needs quotes);
// typed once from here, the same verb then runs there, the attach in a
// pane of its own until its shell answers.
TEST_F(RemedyLaunchers, AVerbInATerminalThatTheLauncherRejectsNamesTheRefreshThatTakesIt) {
  const string backing = newThere();
  ASSERT_FALSE(backing.empty());
  const string handle = backing.substr(0, backing.find('.'));
  const string quoted = "'" + string(kQuoted) + "'";
  const struct {
    string host;  // as the sentence names it
    string verb;
  } rows[] = {{"lo", "watch"}, {"lo", "attach"}, {quoted, "attach"}};
  int pane_serial = 0;
  for (const auto& r : rows) {
    const string typed_host = r.host == quoted ? string(kQuoted) : r.host;
    // A terminal attach names the handle; a watch, the backing.
    const string target = typed_host + "/" + (r.verb == "attach" ? handle : backing);
    SCOPED_TRACE(r.verb + " " + target);
    // The parser of the build it replaced meets an option it does not know.
    olderLauncher(r.verb, "--local-only", "shift; exec \"$real\" " + r.verb + " --bogus \"$@\"", true);
    ASSERT_FALSE(HasFatalFailure());
    const string sentence = "kel: " + typed_host + "'s launcher rejected '" +
                            r.verb + " --local-only' before the command started.\nRefresh it with `kel up " + r.host +
                            "`, or open a session to it from the updated Kel.app.\n";
    // The verb in a pane's terminal, its standard error and status kept,
    // what the pane showed after it in `shown`.
    string shown;
    auto inTerminal = [&](const string& tag) {
      const string err = home_.path() + "/err-" + tag, status = home_.path() + "/status-" + tag;
      test::TmuxPane pane("kella" + std::to_string(::getpid()) + "-" + tag);
      const string line = "env KEL_HOME=" + home_.path() + " " + KEL_BINARY + " " + r.verb + " '" + target + "'" +
                          (r.verb == "watch" ? " --until gone --timeout 1" : "") + " 2>" + err + "; echo $? >" +
                          status + "; sleep 600";
      EXPECT_EQ(pane.start(line), 0);
      EXPECT_TRUE(waitUntil([&] { return readFile(status).ends_with("\n"); }, 90s)) << pane.screen();
      shown = pane.screen();
      return RunResult{std::atoi(readFile(status).c_str()), "", readFile(err)};
    };
    auto refused = inTerminal(std::to_string(++pane_serial));
    EXPECT_NE(refused.status, 0);
    ASSERT_NE(refused.err.find(sentence), string::npos) << refused.status << ": " << refused.err;
    typeRefresh(sentence.substr(sentence.find('\n') + 1), typed_host);
    ASSERT_FALSE(HasFatalFailure());
    if (r.verb == "watch") {
      auto taken = inTerminal(std::to_string(++pane_serial));
      EXPECT_EQ(taken.err.find("launcher rejected"), string::npos) << taken.err;
      EXPECT_EQ(taken.err.find("--bogus"), string::npos) << taken.err;
      // The watch ran there: its bound ended it with the shell's state.
      EXPECT_NE(shown.find("{\"backing_id\":\"" + backing + "\",\"state\":"), string::npos) << shown;
      continue;
    }
    test::TmuxPane pane("kella" + std::to_string(::getpid()) + "-a" + std::to_string(++pane_serial));
    ASSERT_EQ(pane.start("env KEL_HOME=" + home_.path() + " " + KEL_BINARY + " attach '" + target + "'"), 0);
    EXPECT_TRUE(pane.shellAnswers()) << pane.screen();
  }
}

}  // namespace kel::remedy_launchers_test
