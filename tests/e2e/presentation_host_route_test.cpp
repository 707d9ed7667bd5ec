// Native presentation of another host's shell as a person meets it: `kel up
// lo --exec ...` typed into a local shell that a pane of the (fake) desktop
// app shows, the host "lo" a real loopback sshd logged into as a throwaway
// account whose own kel home (~/.kel-t) runs its own daemon, the login key in
// a real ssh-agent. The claim names the host and the revision of its
// configured settings; the shell is minted and started on the host, and the
// tab is asked for only while those settings are still the ones the claim
// named. Root only (the account is created and removed here).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/fake_control_app.h"
#include "support/json.h"
#include "support/remote_account.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel {
namespace presentation_host_route_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::waitUntil;
using test::writeFile;

test::RemoteAccount* remote_account = nullptr;
const test::LoopbackSshd* sshd = nullptr;

std::string rhome() { return remote_account->home(); }
std::string remoteHome() { return rhome() + "/.kel-t"; }
std::string sshConfig() { return remote_account->root() + "/ssh_config"; }

test::RunResult asUser(const std::string& command) { return remote_account->as(command, remoteHome()); }

// An attach run in a terminal, as the app runs one for a native view.
class PaneAttach {
 public:
  explicit PaneAttach(const std::vector<std::string>& args) {
    winsize ws{40, 200, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(KEL_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KEL_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~PaneAttach() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Drops what the attach printed, so it never blocks on a full terminal.
  void drain() {
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && ::read(master_, buf, sizeof buf) > 0) {
    }
  }
  void type(std::string_view keys) {
    drain();
    (void)!::write(master_, keys.data(), keys.size());
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

class PresentationOnAConfiguredHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelpr");
    if (!remote_account->ready()) return;
    sshd = &remote_account->sshd();
    remote_account->addKelHome(remoteHome());
    remote_account->writeSshConfig("lo");
    auto daemon = asUser(remoteHome() + "/bin/keld daemon --ensure");
    if (daemon.status != 0) ADD_FAILURE() << "remote daemon: " << daemon.err;
  }
  static void TearDownTestSuite() {
    if (remote_account && remote_account->ready()) (void)asUser(remoteHome() + "/bin/keld daemon --stop");
    delete remote_account;
    remote_account = nullptr;
    sshd = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
    ASSERT_TRUE(remote_account && remote_account->ready()) << (remote_account ? remote_account->error() : "no account");
    fs::create_directories(account() + "/.config/kel");
    fs::create_directories(home_.path() + "/tmp");
    ::chmod((home_.path() + "/tmp").c_str(), 0700);
    // Every kel here, the one typed into the pane included, runs with these.
    vars_ = {"HOME=" + account(),        "KEL_HOME=" + home_.path(),          "KEL_SSH_CONFIG=" + sshConfig(),
             "KEL_REMOTE_HOME=~/.kel-t", "PATH=/usr/bin:/bin",                "SSH_AUTH_SOCK=" + sshd->agentSocket(),
             "TMPDIR=" + home_.path() + "/tmp", "PS1=P> "};
    for (const auto& v : vars_) {
      const std::string name = v.substr(0, v.find('='));
      if (name != "KEL_HOME") env_.set(name.c_str(), v.substr(v.find('=') + 1));
    }
    env_.unset("KEL_AGENT");
    env_.unset("XDG_RUNTIME_DIR");
    env_.unset("ENV");
    setRegistry("");
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    for (const auto& b : remote_) (void)asUser(remoteHome() + "/bin/keld kill --local-only " + b);
    for (const auto& b : local_) (void)kel({"kill", b});
    (void)kel({"daemon", "--stop"});
  }

  // The host registry with the one entry "lo"; `extra` adds its members.
  void setRegistry(const std::string& extra) {
    writeFile(home_.file("config.json"), R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo",)"
                                         R"("ssh_host":"lo","connected":true)" +
                                             extra + "}]}");
  }
  std::string account() const { return home_.path() + "/account"; }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return test::run(args);
  }
  // The command line that runs `kel` in the pane's shell, its standard
  // output and error into `out` and then its exit status.
  std::string typed(const std::string& words, const std::string& out) const {
    std::string line = "env";
    for (const auto& v : vars_) line += " '" + v + "'";
    return line + " " + KEL_BINARY + " " + words + " >" + out + " 2>&1; echo rc=$? >>" + out + "\r";
  }

  test::EnvGuard env_{"HOME",    "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH", "KEL_AGENT", "SSH_AUTH_SOCK",
                      "TMPDIR",  "XDG_RUNTIME_DIR", "PS1",            "ENV"};
  test::TempHome home_;
  std::vector<std::string> vars_;
  std::vector<std::string> remote_, local_;
};

// The claim names lo at the revision of its settings. While they stay, the
// shell minted on lo is submitted and shown (exit 0); once its port changes
// between the claim and the submission, nothing is submitted, the operation
// is cancelled and the pane reads that the app's settings differ (exit 6).
// A plain `up` then presents a live shell of lo.
TEST_F(PresentationOnAConfiguredHost, TheTabIsAskedForOnlyWhileTheHostsSettingsAreTheClaimed) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  // The pane's shell: a local one the app's view attaches.
  auto made = kel({"new", "--no-attach", "--no-grant-agent", "--exec", "--", "/bin/sh"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string source = made.out.substr(0, made.out.find('\n'));
  ASSERT_NE(source.find('.'), std::string::npos) << made.out;
  local_.push_back(source);
  test::FakeControlApp app(home_.file("kel.sock"));
  const std::string instance = app.presentationInstance();
  ASSERT_TRUE(test::regexMatch(instance, test::Regex("[0-9a-f]{32}"))) << instance;
  ASSERT_TRUE(app.watchPresentation(std::string(32, '5')));
  const std::string view(32, '3');
  PaneAttach pane({"attach", "--kel-internal-presentation-view-v1", view, source.substr(0, source.find('.'))});
  ASSERT_TRUE(waitUntil([&] {
    pane.drain();
    return app.presentation(instance, std::string(32, '1'), "observe",
                            R"(,"backing_id":")" + source + R"(","view_id":")" + view + "\"") ==
           R"({"version":1,"observation":"attached"})";
  }));

  // Runs `kel up lo` in the pane up to the app's claim, after `before_claim`;
  // the operation and the file the run writes.
  int round = 0;
  auto claimed = [&](const std::function<void()>& before_claim,
                     const std::string& words = "up lo --exec -- sleep 600") -> std::pair<std::string, std::string> {
    const std::string out = home_.path() + "/up-" + std::to_string(++round);
    pane.type(typed(words, out));
    auto prepare = app.nextPresentation("presentation_prepare", std::chrono::seconds(30));
    if (!prepare) return {{}, out};
    EXPECT_EQ((*prepare)["source_backing_id"], source) << prepare->dump();
    const json route = (*prepare)["route"];
    EXPECT_EQ(route.value("kind", ""), "configured") << route.dump();
    EXPECT_EQ(route.value("host_key", ""), "lo") << route.dump();
    EXPECT_TRUE(test::regexMatch(route.value("config_revision", ""), test::Regex("[0-9a-f]{64}"))) << route.dump();
    const std::string op = (*prepare)["operation_id"];
    before_claim();
    auto reply = json::parse(app.presentation(instance, op, "claim", app.binder(view)), nullptr, false);
    EXPECT_EQ(reply.value("state", ""), "prepared") << reply.dump();
    return {op, out};
  };
  auto finished = [&](const std::string& out) {
    std::string text;
    EXPECT_TRUE(waitUntil(
        [&] {
          pane.drain();
          text = readFile(out);
          return text.find("rc=") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << text;
    return text;
  };
  // The shell's backing id on lo in the lines of a run.
  auto remoteBacking = [&](const std::string& text) {
    test::Match m;
    if (!test::regexSearch(text, m, test::Regex("--exact-backing lo/(s[0-9]+\\.g[0-9]+)"))) return std::string();
    remote_.push_back(m[1]);
    return std::string(m[1]);
  };

  // Unchanged: the minted shell is submitted, on lo's daemon.
  auto [op, out] = claimed([] {});
  ASSERT_FALSE(op.empty()) << readFile(out);
  auto present = app.nextPresentation("presentation_present", std::chrono::seconds(90));
  ASSERT_TRUE(present) << readFile(out);
  const json target = (*present)["target"];
  const std::string backing = target.value("backing_id", "");
  remote_.push_back(backing);
  EXPECT_NE(target.value("daemon_instance_id", ""), instance) << present->dump();
  ASSERT_EQ(json::parse(app.presentation(instance, op, "authorize", app.binder(view)), nullptr, false)
                .value("state", ""),
            "authorized");
  (void)app.presentation(instance, op, "finish",
                         app.binder(view) + R"(,"result":{"state":"applied","window_id":")" + std::string(32, '7') +
                             R"(","tab_id":")" + std::string(32, '8') + R"(","reused":false})");
  std::string text = finished(out);
  EXPECT_NE(text.find("Opened lo/" + backing.substr(0, backing.find('.')) + " in a new tab.\nrc=0\n"),
            std::string::npos)
      << text;

  // Changed between the claim and the submission.
  auto [op2, out2] = claimed([&] { setRegistry(R"(,"port":2200)"); });
  ASSERT_FALSE(op2.empty()) << readFile(out2);
  text = finished(out2);
  const std::string changed = remoteBacking(text);
  ASSERT_FALSE(changed.empty()) << text;
  EXPECT_NE(text.find("lo/" + changed.substr(0, changed.find('.')) +
                      " is running, but Kel.app did not open it: Kel.app's settings for that host differ from this "
                      "pane's.\nAttach: kel attach --exact-backing lo/" +
                      changed + "\nrc=6\n"),
            std::string::npos)
      << text;
  auto state = json::parse(app.presentation(instance, op2, "get"), nullptr, false);
  EXPECT_EQ(state.value("state", ""), "cancelled") << state.dump();

  // A plain `up` presents the host's first live shell, minting nothing; the
  // app already shows it.
  auto [op3, out3] = claimed([] {}, "up lo");
  ASSERT_FALSE(op3.empty()) << readFile(out3);
  present = app.nextPresentation("presentation_present", std::chrono::seconds(90));
  ASSERT_TRUE(present) << readFile(out3);
  const std::string live = (*present)["target"].value("backing_id", "");
  EXPECT_TRUE(live == backing || live == changed) << present->dump();
  ASSERT_EQ(json::parse(app.presentation(instance, op3, "authorize", app.binder(view)), nullptr, false)
                .value("state", ""),
            "authorized");
  (void)app.presentation(instance, op3, "finish",
                         app.binder(view) + R"(,"result":{"state":"applied","window_id":")" + std::string(32, '7') +
                             R"(","tab_id":")" + std::string(32, '8') + R"(","reused":true})");
  text = finished(out3);
  EXPECT_NE(text.find("Already open in a tab: lo/" + live.substr(0, live.find('.')) + ".\nrc=0\n"), std::string::npos)
      << text;
}

}  // namespace presentation_host_route_test
}  // namespace kel
