// Program resume through the real kel binary: a program in a real bash
// under a real session host reports itself with OSC 7577, the host is
// killed outright, and the next attach relaunches the program behind the
// supervisor's cancel window; a cancel and the per-device switch decline
// it, and a successor that runs another command leaves it. Root shells get
// no token, so as root the shells run as the unprivileged account
// "kel-test" (scripts/setup makes it). The hidden verbs and `kel config
// program-resume` are also run directly.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/json.h"
#include "support/own_peer.h"
#include "support/regex.h"
#include "support/temp_home.h"

namespace kel {
namespace program_resume_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::readFile;
using test::waitUntil;
using test::writeFile;
using namespace std::chrono_literals;

constexpr std::string_view kLogin =
    "export COLORTERM=truecolor LANG=\"${LANG:-C.UTF-8}\" LC_CTYPE=\"${LC_CTYPE:-C.UTF-8}\" TERM_PROGRAM=kel"
    " && unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME"
    " && exec ${SHELL:-/bin/bash} -l";

// A program that says so when it is continued after a stop; the typed line
// that sets it never shows the word whole.
// It says when its trap is set: a stop that came before would find no trap.
// Its sleeps are background jobs it waits for: a command in the foreground
// dash starts with vfork, and a stop key that lands between the vfork and
// the exec stops the child while dash waits in the kernel for that exec,
// unstoppable, so no process the supervisor can wait for ever stops and
// the program hangs (a login shell at a terminal meets the same).
constexpr std::string_view kContinuing =
    "trap \"echo CONT\"\"INUED\" CONT; echo TRAP\"\"SET; while :; do sleep 1 & wait; done";
std::string continuingCmdline() { return std::string("sh\0-c\0", 6) + std::string(kContinuing) + std::string(1, '\0'); }

// The parent of a process; 0 when it cannot be read.
pid_t parentOf(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 > stat.size()) return 0;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// What a stop key reaches: the stat line and signal masks of the program,
// of its parent and of each of its children, for a failure's message.
std::string jobPicture(pid_t program) {
  auto line = [](const std::string& pid) {
    std::string out = readFile("/proc/" + pid + "/stat");
    const std::string status = readFile("/proc/" + pid + "/status");
    for (std::string_view key : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
      const auto at = status.find(key);
      if (at != std::string::npos) out += std::string(status, at, status.find('\n', at) - at) + ' ';
    }
    return out + '\n';
  };
  std::string out = line(std::to_string(parentOf(program))) + line(std::to_string(program));
  // The terminal's local modes, read through the program's own descriptor.
  if (const int fd = ::open(("/proc/" + std::to_string(program) + "/fd/0").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
      fd >= 0) {
    termios modes{};
    if (::tcgetattr(fd, &modes) == 0) out += "lflag=" + std::to_string(modes.c_lflag) + '\n';
    ::close(fd);
  }
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos && parentOf(std::stoi(name)) == program)
      out += line(name);
  }
  return out;
}

std::string notice(std::string_view text) { return "\x1b[2m[" + std::string(text) + "]\x1b[0m\r\n"; }

// Who the shells run as: ourselves, or "kel-test" when we are root.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;
  void become() const {
    if (!drop) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
  }
};

std::optional<Account> account() {
  if (::geteuid() != 0) return Account{::geteuid(), ::getegid(), false};
  const passwd* pw = ::getpwnam("kel-test");
  if (!pw) return std::nullopt;
  // The account may have no home; its shells record their births there.
  if (pw->pw_dir && pw->pw_dir[0] == '/' && !fs::exists(pw->pw_dir)) {
    std::error_code ec;
    fs::create_directories(pw->pw_dir, ec);
    if (::chown(pw->pw_dir, pw->pw_uid, pw->pw_gid) != 0) return std::nullopt;
    ::chmod(pw->pw_dir, 0700);
  }
  return Account{pw->pw_uid, pw->pw_gid, true};
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One kel verb as the account, to completion within a deadline.
test::RunResult runAs(const Account& a, std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  // Made before the fork: a child of a process with threads that allocated
  // could wait forever for a lock one of them held.
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::setsid();
    a.become();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  test::RunResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int open_fds = 2;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (open_fds > 0) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A kel verb in a pseudo-terminal of its own, as the account; everything it
// writes is kept.
class Pty {
 public:
  Pty(const Account& a, std::vector<std::string> argv, std::vector<std::string> env) {
    winsize ws{30, 100, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      a.become();
      auto args = cStrings(argv);
      auto envp = cStrings(env);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] {
      for (;;) {
        pollfd p{master_, POLLIN, 0};
        if (stop_.load()) return;
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Pty() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    stop_.store(true);
    reader_.join();
    ::close(master_);
    int st;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
  }
  void send(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The output from `from` on contains `text`.
  bool waitFor(std::string_view text, std::size_t from = 0, std::chrono::milliseconds t = 30s) {
    return waitUntil([&] { return output().find(text, from) != std::string::npos; }, t);
  }
  std::optional<kel::test::Match> waitMatch(const kel::test::Regex& re, std::chrono::milliseconds t = 30s) {
    std::optional<kel::test::Match> got;
    waitUntil(
        [&] {
          static thread_local std::string text;
          text = output();
          kel::test::Match m;
          if (!regexSearch(text, m, re)) return false;
          got = m;
          return true;
        },
        t);
    return got;
  }
  void resize(unsigned short rows, unsigned short cols) {
    winsize ws{rows, cols, 0, 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
  std::atomic<bool> stop_{false};
};

// The processes of `uid` running exactly `cmdline` (NUL-separated) whose
// environment names `home` (as HOME or KEL_HOME): only this test's own, so
// another copy of the suite running beside it is left alone.
std::vector<pid_t> processesRunning(uid_t uid, const std::string& home, std::string_view cmdline) {
  const std::string mark = "HOME=" + home + std::string(1, '\0');
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
    if (readFile(e.path().string() + "/cmdline") != cmdline) continue;
    if (readFile(e.path().string() + "/environ").find(mark) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class ProgramResume : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = account();
    if (!a) GTEST_SKIP() << "no unprivileged account kel-test (scripts/setup creates it)";
    acct_ = *a;
    char tmpl[] = "/tmp/kel-resume-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ASSERT_EQ(::chown(home_.c_str(), acct_.uid, acct_.gid), 0);
    ::chmod(home_.c_str(), 0700);
    env_ = {"HOME=" + home_, "KEL_HOME=" + home_, "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin",
            "TERM=xterm-256color", "PS1=$ "};
  }
  void TearDown() override {
    if (home_.empty()) return;
    for (pid_t p : hosts_) ::kill(p, SIGKILL);
    (void)kel({"daemon", "--stop"});
    for (pid_t p : processesRunning(acct_.uid, home_, std::string("sleep\0" "300\0", 10))) ::kill(p, SIGKILL);
    for (pid_t p : processesRunning(acct_.uid, home_, continuingCmdline())) ::kill(p, SIGKILL);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  test::RunResult kel(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), KEL_BINARY);
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return runAs(acct_, args, env);
  }
  std::unique_ptr<Pty> attach(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    args.insert(args.begin(), {KEL_BINARY, "attach"});
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Pty>(acct_, args, env);
  }

  // One request to the daemon, sent by a child that is the account (the
  // daemon serves only its own user); the reply's JSON, or discarded.
  json rpc(std::uint8_t method, const json& request) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      acct_.become();
      const std::string body = request.dump();
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      const std::string path = home_ + "/kel.sock";
      std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !test::peerIsThisAccount(fd)) ::_exit(1);
      const timeval patience{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      const std::uint32_t n = static_cast<std::uint32_t>(body.size() + 1);
      std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
      frame += body;
      (void)!::write(fd, frame.data(), frame.size());
      std::string reply;
      char buf[4096];
      for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) break;
        reply.append(buf, static_cast<std::size_t>(r));
        if (reply.size() >= 5 && reply.size() >= 4 + (std::uint32_t(std::uint8_t(reply[0])) << 24 |
                                                     std::uint32_t(std::uint8_t(reply[1])) << 16 |
                                                     std::uint32_t(std::uint8_t(reply[2])) << 8 |
                                                     std::uint32_t(std::uint8_t(reply[3]))))
          break;
      }
      if (reply.size() > 5) (void)!::write(p[1], reply.data() + 5, reply.size() - 5);
      ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(r));
    ::close(p[0]);
    int st;
    ::waitpid(pid, &st, 0);
    return json::parse(got, nullptr, false);
  }
  // A slot running `cmd` (the canonical login wrapper by default), reserved
  // through the daemon's create method.
  json create(std::vector<std::string> cmd = {}, char request = 'a') {
    if (cmd.empty()) cmd = {"bash", "-c", std::string(kLogin)};
    return rpc(15, {{"create_request_id", std::string(32, request)}, {"cmd", cmd}});
  }

  // The shell's resume token length, host pid and own pid, as it prints them.
  struct ShellIds {
    int token_len = 0;
    pid_t host = 0, shell = 0;
  };
  ShellIds ids(Pty& pty) {
    static int round = 0;
    const std::string tag = "IDS" + std::to_string(++round);
    pty.send("echo " + tag + "=${#OSC7577_TOKEN}:$PPID:$$:\r");
    auto m = pty.waitMatch(kel::test::Regex(tag + "=([0-9]+):([0-9]+):([0-9]+):"));
    if (!m) return {};
    ShellIds out{std::stoi((*m)[1]), std::stoi((*m)[2]), std::stoi((*m)[3])};
    if (out.host <= 1 || out.shell <= 1) return {};  // never a pid that kill() reads as a group or everyone
    hosts_.push_back(out.host);
    return out;
  }
  // A report of `$$` running `argv` (words a POSIX shell expands) in /tmp,
  // signed with the shell's token; octal escapes, which bash's and dash's
  // printf both know.
  static std::string reportOf(std::string_view argv, std::string_view time = "$(date +%s)") {
    return "p=\"pid=$$:time=" + std::string(time) + ":argv=" + std::string(argv) +
           ":cwd=$(printf /tmp|base64)\"; "
           "m=$(printf '%s:%s' \"$p\" \"$OSC7577_TOKEN\"|sha256sum|cut -c1-64); "
           "printf '\\033]7577;%s:mac=%s\\007' \"$p\" \"$m\"\r";
  }
  // The report of the issue's example: `sleep 300`.
  static std::string reportLine(std::string_view time = "$(date +%s)") {
    return reportOf("$(printf sleep|base64),$(printf 300|base64)", time);
  }
  std::optional<std::string> storeFile() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home_ + "/dod/state", ec)) {
      const std::string f = e.path().string() + "/program-resume";
      if (fs::exists(f)) return f;
    }
    return std::nullopt;
  }
  // Kills the host outright and waits until all of it has exited: only then
  // does its socket refuse, which is how the daemon learns the shell died.
  // Attached before that, the daemon's probe is queued on a socket the dying
  // host still holds open and the attach is refused as the backing gone.
  void killHost(pid_t host) {
    ASSERT_EQ(::kill(host, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return test::exitedWhole(host); }, 30s));
  }

  Account acct_;
  std::string home_;
  std::vector<std::string> env_;
  std::vector<pid_t> hosts_;
};

TEST_F(ProgramResume, AReportedProgramIsRelaunchedCancelledOrDeclined) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const json slot = create();
  ASSERT_TRUE(slot.is_object() && slot.contains("backing_id")) << slot.dump();
  const std::string handle = slot["handle"], backing = slot["backing_id"];
  auto pty = attach({"--expect-backing", backing, handle, "--", "bash", "-c", std::string(kLogin)});
  ShellIds s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  EXPECT_EQ(s.token_len, 43);
  pty->send("echo TOKEN=\"$OSC7577_TOKEN\"\r");
  auto tok = pty->waitMatch(kel::test::Regex("TOKEN=([A-Za-z0-9_-]+)\r\n"));
  ASSERT_TRUE(tok);
  EXPECT_EQ((*tok)[1].length(), 43u);

  // A report 61 seconds old and one with a changed MAC write nothing; the
  // signed report of now is stored within moments.
  pty->send(reportLine("$(( $(date +%s) - 61 ))"));
  pty->send("p=\"pid=$$:time=$(date +%s):argv=c2xlZXA=\"; printf '\\e]7577;%s:mac=%064d\\a' \"$p\" 0\r");
  pty->send(reportLine());
  const std::string file = home_ + "/dod/state/" + backing + "/program-resume";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(file); }, 10s)) << pty->output();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = readFile(file);
  EXPECT_TRUE(stored.starts_with(R"({"schema":1,"uid":)" + std::to_string(acct_.uid) + R"(,"records":[{"owner":{"pid":)" +
                                 std::to_string(s.shell) + ","))
      << stored;
  EXPECT_NE(stored.find(R"("argv":["sleep","300"],"cwd":{"path":"/tmp","source":"report"})"), std::string::npos);
  EXPECT_EQ(json::parse(stored)["records"].size(), 1u);
  // Only the shell's processes carry the token: not its host.
  EXPECT_EQ(readFile("/proc/" + std::to_string(s.host) + "/environ").find("OSC7577_TOKEN="), std::string::npos);

  // A clear report withdraws the record and the file goes.
  pty->send("p=\"pid=$$:time=$(date +%s):clear=1\"; m=$(printf '%s:%s' \"$p\" \"$OSC7577_TOKEN\"|sha256sum|cut -c1-64); "
            "printf '\\e]7577;%s:mac=%s\\a' \"$p\" \"$m\"\r");
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(file); }, 10s)) << pty->output();
  // A process in a session of its own knows the token but is refused. Its
  // argument names this shell, so the one found is this test's own and no
  // other sleep of the account (another suite's program) is reported or
  // killed.
  pty->send("setsid -f sleep 100.$$; for i in $(seq 200); do q=$(pgrep -x -u $(id -u) -f \"sleep 100.$$\") && break; "
            "sleep 0.05; done; echo OUTSIDER=$q:; "
            "p=\"pid=$q:time=$(date +%s):argv=c2xlZXA=\"; "
            "m=$(printf '%s:%s' \"$p\" \"$OSC7577_TOKEN\"|sha256sum|cut -c1-64); printf '\\e]7577;%s:mac=%s\\a' \"$p\" \"$m\"\r");
  auto outsider = pty->waitMatch(kel::test::Regex("OUTSIDER=([0-9]+):"));
  ASSERT_TRUE(outsider) << pty->output();
  const std::string refused = "OSC 7577 report refused owner=" + (*outsider)[1] + " err=OwnerWrongTerminal";
  EXPECT_TRUE(waitUntil([&] { return readFile(home_ + "/dod/logs/" + backing + ".log").find(refused) != std::string::npos; }, 10s))
      << readFile(home_ + "/dod/logs/" + backing + ".log");
  ::kill(std::stoi((*outsider)[1]), SIGKILL);
  EXPECT_FALSE(fs::exists(file));
  // A set in the second of the clear would be stale; the next one counts.
  pty->send("sleep 1; " + reportLine());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(file); }, 10s)) << pty->output();

  // The host dies outright; the next attach relaunches the program.
  killHost(s.host);
  pty.reset();
  pty = attach({handle});
  EXPECT_TRUE(pty->waitFor("\xc2\xb7 resuming: sleep 300]")) << pty->output();
  EXPECT_TRUE(pty->waitFor("\x1b[2m[Resuming sleep 300 in 3 s \xc2\xb7 \xe2\x8c\x83" "C to start a plain shell]\x1b[0m"))
      << pty->output();
  std::vector<pid_t> sleeping;
  ASSERT_TRUE(waitUntil([&] {
    sleeping = processesRunning(acct_.uid, home_, std::string("sleep\0" "300\0", 10));
    return sleeping.size() == 1;
  }, 30s)) << pty->output();
  const pid_t program = sleeping[0];
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(program) + "/cwd"), "/tmp");
  const std::string launch_dir = home_ + "/dod/resume-launch";
  ASSERT_EQ(::stat(launch_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(launch_dir));
  // The exec helper re-reported the program with the successor's token.
  std::optional<std::string> successor;
  ASSERT_TRUE(waitUntil([&] {
    successor = storeFile();
    if (!successor) return false;
    const json doc = json::parse(readFile(*successor), nullptr, false);
    return doc.is_object() && doc["records"].size() == 1 && doc["records"][0]["owner"]["pid"] == program;
  }, 10s)) << readFile(successor.value_or("/dev/null"));
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  EXPECT_EQ(pty->output().find("Not resumed"), std::string::npos) << pty->output();

  // A cancel during the window starts a plain shell; the launch file goes.
  // The window is three seconds of wall time, which a loaded machine can
  // spend before the keys below arrive, so this attach asks for a longer one;
  // the banner names the seconds it gives.
  pty->send(reportLine());
  ASSERT_TRUE(waitUntil([&] {
    auto f = storeFile();
    return f && readFile(*f).find("\"pid\":" + std::to_string(s.shell) + ",") != std::string::npos;
  }, 10s));
  killHost(s.host);
  pty.reset();
  pty = attach({handle}, {"KEL_TEST_PROGRAM_RESUME_WINDOW_S=90"});
  // The live banner starts with a carriage return and a line erase; the
  // history the attach shows first holds the earlier one as text only.
  const std::string live = "\r\x1b[2K\x1b[2m[Resuming sleep 300 in 90 s \xc2\xb7 \xe2\x8c\x83" "C to start a plain shell]";
  ASSERT_TRUE(pty->waitFor(live)) << pty->output();
  const std::size_t banner_at = pty->output().find(live);
  pty->send("\x1a\x1c");  // stop and quit keys change nothing
  pty->resize(31, 100);   // a resize redraws the banner on its line
  EXPECT_TRUE(pty->waitFor(live, banner_at + 1, 30s)) << pty->output();
  pty->send("\x03");
  // The shell's terminal reaches the client through the host's screen, so
  // the notice's text is looked for, not its bytes.
  ASSERT_TRUE(pty->waitFor("[Not resumed: cancelled]", banner_at, 30s)) << pty->output();
  s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  EXPECT_TRUE(fs::is_empty(launch_dir));
  EXPECT_TRUE(processesRunning(acct_.uid, home_, std::string("sleep\0" "300\0", 10)).empty());

  // With the switch off the restart declines, draws no banner and drops
  // the record.
  pty->send(reportLine());
  ASSERT_TRUE(waitUntil([&] {
    auto f = storeFile();
    return f && readFile(*f).find("\"pid\":" + std::to_string(s.shell) + ",") != std::string::npos;
  }, 10s));
  auto off = kel({"config", "program-resume", "off"});
  EXPECT_EQ(off.out, "program-resume: off\n") << off.err;
  killHost(s.host);
  pty.reset();
  pty = attach({handle}, {"KEL_PROGRAM_RESUME=bogus"});
  EXPECT_TRUE(pty->waitFor("\xc2\xb7 not resumed: turned off]")) << pty->output();
  s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  const std::size_t declined_at = pty->output().find("not resumed: turned off]");
  EXPECT_EQ(pty->output().find("[Resuming", declined_at), std::string::npos);  // the history shows the old ones
  EXPECT_FALSE(storeFile());
  pty->send("echo COUNT=$(env | grep -c KEL_PROGRAM_RESUME=)\r");
  EXPECT_TRUE(pty->waitFor("COUNT=0")) << pty->output();
  // The attach that started the host said why, on its standard error.
  EXPECT_NE(pty->output().find("invalid KEL_PROGRAM_RESUME value=bogus; treating as off"), std::string::npos);
}

// A stop key in the resumed program stops it only for a moment: the
// supervisor gives it the terminal again and continues it at once.
TEST_F(ProgramResume, AStopInTheResumedProgramIsContinuedAtOnce) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const json slot = create({}, 'c');
  ASSERT_TRUE(slot.is_object() && slot.contains("backing_id")) << slot.dump();
  const std::string handle = slot["handle"], backing = slot["backing_id"];
  auto pty = attach({"--expect-backing", backing, handle, "--", "bash", "-c", std::string(kLogin)});
  ShellIds s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  pty->send("C='" + std::string(kContinuing) + "'\r");
  pty->send(reportOf("$(printf sh|base64 -w0),$(printf %s -c|base64 -w0),$(printf %s \"$C\"|base64 -w0)"));
  const std::string file = home_ + "/dod/state/" + backing + "/program-resume";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(file); }, 10s)) << pty->output();

  killHost(s.host);
  pty.reset();
  pty = attach({handle});
  std::vector<pid_t> running;
  ASSERT_TRUE(waitUntil([&] {
    running = processesRunning(acct_.uid, home_, continuingCmdline());
    return running.size() == 1;
  }, 30s)) << pty->output();
  const pid_t program = running[0];
  ASSERT_TRUE(pty->waitFor("TRAPSET", 0, 30s)) << pty->output();
  // The program is the supervisor's child, and the supervisor the host's.
  if (const pid_t host = parentOf(parentOf(program)); host > 1) hosts_.push_back(host);
  // What must hold is that no stop leaves the program stopped: a press that
  // stopped nothing is pressed again, while a stop that is not continued
  // never prints the word at all.
  const std::size_t before = pty->output().size();
  bool continued = false;
  for (int press = 0; press < 10 && !continued; ++press) {
    pty->send("\x1a");
    continued = pty->waitFor("CONTINUED", before, 3s);
  }
  EXPECT_TRUE(continued) << pty->output() << jobPicture(program);
  EXPECT_EQ(::kill(program, 0), 0);
  const std::string stat = readFile("/proc/" + std::to_string(program) + "/stat");
  EXPECT_EQ(stat.find(") T "), std::string::npos) << stat;
}

// The daemon's resurrect method takes a "cmd" but does not run it: the
// successor runs what the attach that starts it names. One started with
// `-- /bin/sh` is no login wrapper, so the record handed over from the dead
// shell is neither resumed nor declined: only the host's log says why, and
// the record stays for a later restart.
TEST_F(ProgramResume, ASuccessorStartedWithAnotherCommandLeavesTheRecord) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  const json slot = create({}, 'd');
  ASSERT_TRUE(slot.is_object() && slot.contains("backing_id")) << slot.dump();
  const std::string handle = slot["handle"], backing = slot["backing_id"];
  auto pty = attach({"--expect-backing", backing, handle, "--", "bash", "-c", std::string(kLogin)});
  ShellIds s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  pty->send(reportLine());
  ASSERT_TRUE(waitUntil([&] { return fs::exists(home_ + "/dod/state/" + backing + "/program-resume"); }, 10s))
      << pty->output();
  killHost(s.host);
  pty.reset();

  const json revived = rpc(17, {{"dead_backing_id", backing}, {"cmd", json::array({"/bin/sh"})}});
  ASSERT_TRUE(revived.is_object() && revived.contains("backing_id")) << revived.dump();
  const std::string succ = revived["backing_id"];
  EXPECT_EQ(revived["handle"], handle);
  const std::string file = home_ + "/dod/state/" + succ + "/program-resume";
  const std::string stored = readFile(file);
  ASSERT_NE(stored.find(R"("argv":["sleep","300"])"), std::string::npos) << stored;

  pty = attach({"--expect-backing", succ, handle, "--", "/bin/sh"});
  s = ids(*pty);
  ASSERT_GT(s.host, 0) << pty->output();
  EXPECT_EQ(readFile("/proc/" + std::to_string(s.shell) + "/cmdline"), std::string("/bin/sh\0", 8));
  const std::string log = home_ + "/dod/logs/" + succ + ".log";
  const std::string skipped = "program resume skipped: non-canonical wrapper session=" + succ + "\n";
  ASSERT_TRUE(waitUntil([&] { return readFile(log).find(skipped) != std::string::npos; }, 10s)) << readFile(log);
  const std::string logged = readFile(log);
  const std::size_t at = logged.find(skipped);
  EXPECT_EQ(at, logged.rfind(skipped)) << logged;
  const std::size_t line = logged.rfind('\n', at) + 1;  // npos + 1 is the first line
  EXPECT_TRUE(logged.compare(line, 30, "info (program_resume_launch): ") == 0) << logged.substr(line, at - line);

  // The successor shows the restart, with no clause of a resume.
  const std::string out = pty->output();
  kel::test::Match divider;
  ASSERT_TRUE(regexSearch(out, divider, kel::test::Regex("\\[Shell restarted at [^\\]]*\\]"))) << out;
  EXPECT_EQ(divider.str().find("resum"), std::string::npos) << divider.str();
  for (const std::string_view clause : {"[Resum", "resuming:", "not resumed", "Not resumed"})
    EXPECT_EQ(out.find(clause), std::string::npos) << clause << "\n" << out;
  EXPECT_TRUE(processesRunning(acct_.uid, home_, std::string("sleep\0" "300\0", 10)).empty());
  // The record is the one the dead shell stored, untouched.
  EXPECT_EQ(readFile(file), stored);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(home_ + "/dod/resume-launch") || fs::is_empty(home_ + "/dod/resume-launch", ec));

  // Kept for a later restart: a plain attach revives the shell with the
  // login wrapper, and that one resumes the program.
  killHost(s.host);
  pty.reset();
  pty = attach({handle});
  EXPECT_TRUE(pty->waitFor("\xc2\xb7 resuming: sleep 300]")) << pty->output();
  std::vector<pid_t> sleeping;
  ASSERT_TRUE(waitUntil([&] {
    sleeping = processesRunning(acct_.uid, home_, std::string("sleep\0" "300\0", 10));
    return sleeping.size() == 1;
  }, 30s)) << pty->output();
  // The program is the supervisor's child, and the supervisor the host's:
  // the host goes with the test.
  const pid_t host = parentOf(parentOf(sleeping[0]));
  ASSERT_GT(host, 1);
  const std::string title = std::string("kel\0shell\0", 10) + handle + ".g";
  ASSERT_TRUE(readFile("/proc/" + std::to_string(host) + "/cmdline").starts_with(title));
  hosts_.push_back(host);
}

// ---- the hidden verbs and the switch, run directly --------------------------

class ResumeVerbs : public ::testing::Test {
 protected:
  test::RunResult kel(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KEL_BINARY);
    env.push_back("KEL_HOME=" + home_.path());
    return test::run(args, env);
  }
  std::string launchDir() {
    const std::string d = home_.path() + "/dod/resume-launch";
    fs::create_directories(d);
    ::chmod(d.c_str(), 0700);
    return d;
  }
  void launchFile(const std::string& name, const std::string& body, mode_t mode = 0600) {
    const std::string f = launchDir() + "/" + name;
    writeFile(f, body);
    ::chmod(f.c_str(), mode);
  }
  test::TempHome home_;
};

TEST_F(ResumeVerbs, ExecHelperRefusalsAndItsRun) {
  const std::string d = launchDir();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> refusals = {
      {{"_program-resume-exec-v1"}, notice("Not resumed: bad launch arguments"), 1},
      {{"_program-resume-exec-v1", d, "n", "x"}, notice("Not resumed: bad launch arguments"), 1},
      {{"_program-resume-exec-v1", "/tmp/x", "n"}, notice("Not resumed: bad launch directory"), 1},
      {{"_program-resume-exec-v1", d, ".."}, notice("Not resumed: bad launch name"), 1},
      {{"_program-resume-exec-v1", d, "n1"}, notice("Not resumed: bad launch file"), 1},
  };
  for (const Case& c : refusals) {
    auto r = kel(c.args);
    EXPECT_EQ(r.out, c.out) << c.args.size();
    EXPECT_EQ(r.status, c.status);
  }
  const std::string pwd = R"({"schema":1,"argv":["pwd"],"cwd":{"path":"/tmp","source":"report"}})";
  launchFile("n1", pwd);
  auto ran = test::run({"/usr/bin/env", "-u", "OSC7577_TOKEN", KEL_BINARY, "_program-resume-exec-v1", d, "n1"},
                       {"KEL_HOME=" + home_.path()});
  EXPECT_EQ(ran.out, "/tmp\n");
  EXPECT_EQ(ran.status, 0);
  EXPECT_FALSE(fs::exists(d + "/n1"));
  EXPECT_EQ(kel({"_program-resume-exec-v1", d, "n1"}).out, notice("Not resumed: bad launch file"));
  launchFile("n1", pwd, 0644);
  EXPECT_EQ(kel({"_program-resume-exec-v1", d, "n1"}).out, notice("Not resumed: bad launch file"));
  EXPECT_FALSE(fs::exists(d + "/n1"));  // used at most once, even when refused

  launchFile("n2", R"({"schema":1,"argv":["kel-no-such-program"],"cwd":null})");
  auto missing = kel({"_program-resume-exec-v1", d, "n2"});
  EXPECT_EQ(missing.out, notice("Couldn't resume kel-no-such-program: not found on PATH"));
  EXPECT_EQ(missing.status, 127);
  launchFile("n3", R"({"schema":1,"argv":["pwd"],"cwd":{"path":"/nonexistent-dir","source":"report"}})");
  auto gone = kel({"_program-resume-exec-v1", d, "n3"});
  EXPECT_EQ(gone.out, notice("Couldn't resume pwd: /nonexistent-dir no longer exists"));
  EXPECT_EQ(gone.status, 1);

  // With a token and no terminal, the re-report leads standard output.
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  launchFile("n4", pwd);
  auto signed_run = test::run({"/usr/bin/setsid", KEL_BINARY, "_program-resume-exec-v1", d, "n4"},
                              {"KEL_HOME=" + home_.path(), "OSC7577_TOKEN=" + token});
  kel::test::Match m;
  ASSERT_TRUE(regexSearch(signed_run.out, m,
                                kel::test::Regex("^\x1b\\]7577;(pid=[0-9]+:time=([0-9]+):argv=cHdk:cwd=L3RtcA==):mac=([0-9a-f]{64})"
                                           "\x1b\\\\/tmp\n$")))
      << signed_run.out;
  const auto digest = sha256::hex(sha256::digest(m[1] + ":" + token));
  EXPECT_EQ(m[3], std::string(digest.data(), digest.size()));
  EXPECT_LE(std::abs(std::stoll(m[2]) - static_cast<long long>(::time(nullptr))), 5);
}

// An exec that fails after the re-report withdraws it with a clear report
// before the notice.
TEST_F(ResumeVerbs, AFailedExecClearsItsReReport) {
  const std::string d = launchDir();
  const std::string program = home_.file("not-a-program");
  writeFile(program, "\x01\x02 neither an executable format nor a script\n");
  ::chmod(program.c_str(), 0755);
  launchFile("n5", R"({"schema":1,"argv":[")" + program + R"("],"cwd":null})");
  const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
  auto r = test::run({"/usr/bin/setsid", KEL_BINARY, "_program-resume-exec-v1", d, "n5"},
                     {"KEL_HOME=" + home_.path(), "OSC7577_TOKEN=" + token});
  EXPECT_EQ(r.status, 126);
  kel::test::Match m;
  ASSERT_TRUE(regexMatch(r.out, m,
                               kel::test::Regex("\x1b\\]7577;pid=([0-9]+):time=[0-9]+:argv=[A-Za-z0-9+/=]+:mac=[0-9a-f]{64}\x1b\\\\"
                                          "\x1b\\]7577;(pid=([0-9]+):time=[0-9]+:clear=1):mac=([0-9a-f]{64})\x1b\\\\"
                                          "([\\s\\S]*)")))
      << r.out;
  EXPECT_EQ(m[1], m[3]);  // the same process withdraws what it reported
  const auto digest = sha256::hex(sha256::digest(m[2] + ":" + token));
  EXPECT_EQ(m[4], std::string(digest.data(), digest.size()));
  EXPECT_EQ(m[5], notice("Couldn't resume " + program + ": failed to execute"));
}

TEST_F(ResumeVerbs, SupervisorFallsBackToTheLoginShell) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"_program-resume-v1"}, {"_program-resume-v1", "/tmp/elsewhere/s1.00"},
        {"_program-resume-v1", home_.path() + "/dod/resume-launch/s1.00", "extra"}}) {
    auto r = kel(args, {"SHELL=/bin/true"});
    EXPECT_EQ(r.out, notice("Not resumed: bad launch path")) << args.size();
    EXPECT_EQ(r.status, 0);
  }
  // What it ends as is the login shell: $SHELL -l.
  auto echoed = kel({"_program-resume-v1"}, {"SHELL=/bin/echo"});
  EXPECT_EQ(echoed.out, notice("Not resumed: bad launch path") + "-l\n");
  EXPECT_EQ(echoed.status, 0);
}

// Past the launch path checks: an unsupported shell declines at once, and a
// shell whose startup never runs the exec helper leaves the launch file,
// which the supervisor then removes with its notice. The seen cue is there
// already, as a client's first look leaves it.
TEST_F(ResumeVerbs, SupervisorDeclinesAnUnsupportedShellAndNotesAStartupThatDidNotStartIt) {
  const std::string d = launchDir();
  const std::string body = R"({"schema":1,"argv":["sleep","300"],"cwd":null})";
  launchFile("s1.0000000000000001", body);
  launchFile("s1.0000000000000001.seen", "");
  auto unsupported = kel({"_program-resume-v1", d + "/s1.0000000000000001"}, {"SHELL=/bin/true"});
  EXPECT_EQ(unsupported.out, notice("Not resumed: true is not supported"));
  EXPECT_EQ(unsupported.status, 0);
  EXPECT_TRUE(fs::is_empty(d));

  // A POSIX shell by name that runs nothing at all.
  const std::string sh = home_.file("sh");
  fs::create_symlink("/bin/true", sh);
  launchFile("s1.0000000000000002", body);
  launchFile("s1.0000000000000002.seen", "");
  auto idle = kel({"_program-resume-v1", d + "/s1.0000000000000002"}, {"SHELL=" + sh});
  EXPECT_EQ(idle.out, "\r\x1b[2K\x1b[2m[Resuming sleep 300 in 3 s \xc2\xb7 \xe2\x8c\x83" "C to start a plain shell]\x1b[0m\r\n" +
                          notice("Not resumed: the shell's startup did not start it"));
  EXPECT_EQ(idle.status, 0);
  EXPECT_TRUE(fs::is_empty(d));
}

TEST_F(ResumeVerbs, ConfigSwitchReadsAndWritesTheFile) {
  const std::string file = home_.file("program-resume");
  EXPECT_EQ(kel({"config", "program-resume"}).out, "program-resume: on (default)\n");
  EXPECT_EQ(kel({"config", "program-resume", "off"}).out, "program-resume: off\n");
  EXPECT_EQ(readFile(file), "off");
  writeFile(file, "off\n");
  EXPECT_EQ(kel({"config", "program-resume"}).out, "program-resume: off\n");
  for (const std::string bad : {"ON", "\n\n", "12345"}) {
    writeFile(file, bad);
    EXPECT_EQ(kel({"config", "program-resume"}).out, "program-resume: invalid (treated as off)\n") << bad;
  }
  // Anything but a regular file at the switch's name is named, not read.
  const std::string refused = "kel: " + file + " is not a regular file of this account that kel may use (";
  fs::remove(file);
  fs::create_symlink("/dev/null", file);
  auto linked = kel({"config", "program-resume"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.out, "");
  EXPECT_EQ(linked.err, refused + "SymLinkLoop): move it aside, then retry\n");
  auto maybe = kel({"config", "program-resume", "maybe"});
  EXPECT_EQ(maybe.status, 1);
  EXPECT_EQ(maybe.err, "kel: invalid program-resume value. Expected on or off.\n");
  // A switch that cannot be written (a directory in its place, which no
  // rename replaces) says where, why and what to do.
  fs::remove(file);
  fs::create_directories(file + "/kept");
  auto unwritable = kel({"config", "program-resume", "off"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, refused + "IsDir): move it aside, then retry\n");
  EXPECT_EQ(unwritable.out, "");
}

}  // namespace
}  // namespace kel
