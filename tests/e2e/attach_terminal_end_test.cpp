// Every end of an interactive attach gives the user's terminal back as it
// was: a real tmux pane runs `kel attach` (of a shell of this machine, and
// of one on the host "lo", a real loopback sshd logged into as a throwaway
// account with its key in a real ssh-agent), the attached shell switches
// on what a full-screen program does (alternate screen, mouse reports,
// application cursor keys and keypad), and the attach is ended: by a signal
// (TERM, HUP, and INT and QUIT where nothing else catches them), by its own
// ssh being killed, by the master it rides going away, or by its shell's
// session host being killed. Afterwards the pane's terminal has its line
// discipline again (opost isig icanon echo) and none of those modes, and
// the attach ended with the status its end gives. Remote rows need root
// (the account is created and removed here).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/remote_account.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel {
namespace attach_terminal_end_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitUntil;

enum class Road { local, remote };
enum class End { signal, ssh_killed, master_gone, host_killed };

struct Row {
  const char* name;
  Road road;
  End end;
  int signal = 0;      // for End::signal
  int status = -1;     // the attach's exit status, -1 when any
};

const Row kRows[] = {
    {"LocalTerm", Road::local, End::signal, SIGTERM, 143},
    {"LocalHup", Road::local, End::signal, SIGHUP, 129},
    {"LocalInt", Road::local, End::signal, SIGINT, 130},
    {"LocalQuit", Road::local, End::signal, SIGQUIT, 131},
    {"LocalHostKilled", Road::local, End::host_killed},
    {"RemoteTerm", Road::remote, End::signal, SIGTERM, 143},
    {"RemoteHup", Road::remote, End::signal, SIGHUP, 129},
    {"RemoteSshKilled", Road::remote, End::ssh_killed, 0, 255},
    {"RemoteMasterGone", Road::remote, End::master_gone, 0, 255},
    {"RemoteHostKilled", Road::remote, End::host_killed},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

test::RemoteAccount* remote_account = nullptr;
std::string remoteHome() { return remote_account->home() + "/.kel-t"; }

// The pane's modes a full-screen program switches on, as tmux reports them.
constexpr const char* kModes = "alt=#{alternate_on} mouse=#{mouse_any_flag} keypad=#{keypad_flag} cursor=#{keypad_cursor_flag}";
constexpr const char* kModesOff = "alt=0 mouse=0 keypad=0 cursor=0";
constexpr const char* kModesOn = "alt=1 mouse=1 keypad=1 cursor=1";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The first child of `pid` named `comm`, or -1.
pid_t childNamed(pid_t pid, const std::string& comm) {
  auto r = test::run({"/usr/bin/pgrep", "-P", std::to_string(pid), "-x", comm});
  if (r.status != 0 || r.out.empty()) return -1;
  return std::stoi(r.out);
}

class AttachTerminalEnd : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    remote_account = new test::RemoteAccount("kelte");
    if (!remote_account->ready()) return;
    remote_account->addKelHome(remoteHome());
    remote_account->writeSshConfig("lo");
  }
  static void TearDownTestSuite() {
    if (remote_account && remote_account->ready()) {
      (void)remote_account->as(remoteHome() + "/bin/keld kill --all localhost --yes", remoteHome());
      (void)remote_account->as(remoteHome() + "/bin/keld daemon --stop", remoteHome());
    }
    delete remote_account;
    remote_account = nullptr;
  }

  void SetUp() override {
    const Row& row = GetParam();
    test::exportHome(env_, account_, home_);
    test::paneShellEnvironment(env_, account_.path());
    env_.set("KEL_TEST_BIRTH_LEDGER_HOME", account_.path());
    env_.unset("DOD_NO_DETACH_KEY");
    if (row.road == Road::remote) {
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to create the remote account";
      ASSERT_TRUE(remote_account && remote_account->ready())
          << (remote_account ? remote_account->error() : "no account");
      env_.set("KEL_SSH_CONFIG", remote_account->root() + "/ssh_config");
      env_.set("KEL_REMOTE_HOME", "~/.kel-t");
      env_.set("PATH", "/usr/bin:/bin");
      remote_account->sshd().useAgent(env_);
      fs::create_directories(home_.path() + "/tmp");
      ::chmod((home_.path() + "/tmp").c_str(), 0700);
      env_.set("TMPDIR", home_.path() + "/tmp");
      env_.unset("XDG_RUNTIME_DIR");
      test::writeFile(home_.file("config.json"),
                      R"({"version":1,"hosts":[{"source_id":"h-1","display_name":"lo","ssh_host":"lo","connected":true}]})");
    }
  }
  void TearDown() override {
    if (IsSkipped()) return;
    pane_.end();
    if (GetParam().road == Road::remote) (void)kel({"kill", "--all", "lo", "--yes"});
    (void)kel({"kill", "--all", "localhost", "--yes"});
    (void)kel({"daemon", "--stop"});
  }
  test::RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "90", KEL_BINARY});
    return test::run(args);
  }
  std::string modes() const {
    return trimmed(test::run({test::kTmuxProgram, "-L", server_, "display-message", "-p", kModes}).out);
  }
  std::string tty() const {
    return trimmed(test::run({test::kTmuxProgram, "-L", server_, "display-message", "-p", "#{pane_tty}"}).out);
  }
  pid_t panePid() const {
    auto out = trimmed(test::run({test::kTmuxProgram, "-L", server_, "display-message", "-p", "#{pane_pid}"}).out);
    return out.empty() ? -1 : std::stoi(out);
  }
  // The pane terminal's line discipline: opost isig icanon echo, each "-"
  // when off, as `stty -a` writes them.
  std::string discipline() const {
    const int fd = ::open(tty().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "unreadable";
    termios t{};
    const bool read = ::tcgetattr(fd, &t) == 0;
    ::close(fd);
    if (!read) return "unreadable";
    auto word = [](bool on, const char* name) { return std::string(on ? "" : "-") + name; };
    return word(t.c_oflag & OPOST, "opost") + " " + word(t.c_lflag & ISIG, "isig") + " " +
           word(t.c_lflag & ICANON, "icanon") + " " + word(t.c_lflag & ECHO, "echo");
  }

  test::TempDir account_;
  test::TempHome home_;
  test::EnvGuard env_{"HOME", "SHELL", "KEL_HOME", "PS1", "KEL_PERSIST_INTERVAL_MS", "ENV", "DOD_SESSION",
                      "DOD_SESSION_PREFIX", "SSH_AUTH_SOCK", "KEL_AGENT", "KEL_PROGRAM_RESUME",
                      "KEL_TEST_BIRTH_LEDGER_HOME", "DOD_NO_DETACH_KEY", "KEL_SSH_CONFIG", "KEL_REMOTE_HOME", "PATH",
                      "TMPDIR", "XDG_RUNTIME_DIR"};
  const std::string server_ = "kelte" + std::to_string(::getpid());
  test::TmuxPane pane_{server_};
};

TEST_P(AttachTerminalEnd, TheTerminalIsGivenBackAsItWas) {
  const Row& row = GetParam();
  std::string target = "s0";
  if (row.road == Road::remote) {
    auto made = kel({"new", "lo", "--no-attach"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    ASSERT_TRUE(made.out.starts_with("lo/s0.")) << made.out;
    target = "lo/s0";
  } else {
    auto made = kel({"new", "--no-attach"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }
  ASSERT_EQ(pane_.start(std::string(KEL_BINARY) + " attach " + target + "; echo RC=$?; sleep 600"), 0);
  ASSERT_TRUE(pane_.shellAnswers()) << pane_.screen();
  ASSERT_EQ(modes(), kModesOff);
  // The shell's session host is its parent.
  pane_.type("echo HOST=$PPID");
  std::string screen;
  ASSERT_TRUE(waitUntil([&] {
    screen = pane_.screen();
    const auto at = screen.rfind("HOST=");
    return at != std::string::npos && at + 5 < screen.size() && screen[at + 5] >= '0' && screen[at + 5] <= '9';
  }, 30s)) << screen;
  const auto at = screen.rfind("HOST=");
  const pid_t host = std::stoi(screen.substr(at + 5));
  pane_.type("printf '\\033[?1049h\\033[?1000h\\033[?1h\\033='");
  ASSERT_TRUE(waitUntil([&] { return modes() == kModesOn; }, 30s)) << modes();

  const pid_t attach = childNamed(panePid(), "kel");
  ASSERT_GT(attach, 0);
  switch (row.end) {
    case End::signal: ASSERT_EQ(::kill(attach, row.signal), 0); break;
    case End::ssh_killed: {
      const pid_t ssh = childNamed(attach, "ssh");
      ASSERT_GT(ssh, 0);
      ASSERT_EQ(::kill(ssh, SIGKILL), 0);
      break;
    }
    case End::master_gone: {
      // The master the attach's ssh rides, named by its ControlPath.
      const pid_t ssh = childNamed(attach, "ssh");
      ASSERT_GT(ssh, 0);
      std::string words = test::readFile("/proc/" + std::to_string(ssh) + "/cmdline");
      std::string socket;
      for (std::size_t from = 0; from < words.size();) {
        const std::size_t end = words.find('\0', from);
        std::string word = words.substr(from, end - from);
        if (word.starts_with("ControlPath=")) socket = word.substr(12);
        if (word == "-S" && end != std::string::npos) socket = words.substr(end + 1, words.find('\0', end + 1) - end - 1);
        if (end == std::string::npos) break;
        from = end + 1;
      }
      ASSERT_FALSE(socket.empty()) << words;
      auto exited = test::run({"/usr/bin/ssh", "-F", remote_account->root() + "/ssh_config", "-S", socket, "-O", "exit", "lo"});
      ASSERT_EQ(exited.status, 0) << exited.err;
      break;
    }
    case End::host_killed: ASSERT_EQ(::kill(host, SIGKILL), 0); break;
  }
  ASSERT_TRUE(pane_.shows("RC=", 60s)) << pane_.screen();
  EXPECT_EQ(discipline(), "opost isig icanon echo");
  EXPECT_EQ(modes(), kModesOff);
  if (row.status >= 0) {
    EXPECT_NE(pane_.screen().find("RC=" + std::to_string(row.status)), std::string::npos) << pane_.screen();
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, AttachTerminalEnd, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace attach_terminal_end_test
}  // namespace kel
