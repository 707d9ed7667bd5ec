#include "program/program_resume_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/test_seams.h"
#include "base/text_sanitize.h"
#include "program/program_resume.h"
#include "program/program_resume_launch.h"
#include "simd/base64.h"
#include "ssh/exec_command.h"

namespace kel::program_resume_exec {
namespace {

namespace pr = program_resume;
namespace launch = program_resume_launch;

constexpr std::string_view kLaunchSuffix = "/dod/resume-launch";
constexpr std::string_view kFallbackShell = "/bin/bash";

std::atomic<bool> g_sigint{false};
std::atomic<bool> g_sigwinch{false};

void handleSigint(int) { g_sigint.store(true); }
void handleSigwinch(int) { g_sigwinch.store(true); }

void writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writeRaw(std::string_view bytes) { writeAllFd(STDOUT_FILENO, bytes); }

void writeNotice(std::string_view text) {
  std::array<char, 512> buf;
  if (auto n = formatNotice(text, buf)) writeRaw(*n);
}

// The terminal the process runs in, else standard output.
void writeToTtyOrStdout(std::string_view bytes) {
  const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    writeRaw(bytes);
    return;
  }
  writeAllFd(fd, bytes);
  ::close(fd);
}

void setAction(int sig, void (*handler)(int), struct sigaction* old = nullptr) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(sig, &sa, old);
}

void ignoreSignal(int sig) { setAction(sig, SIG_IGN); }

void resetJobSignalsAndMask() {
  for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) setAction(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::optional<std::string_view> env(env_vars::Var v) { return env_vars::get(v); }

std::string_view basenameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The sanitized form of `text`, at most `max` bytes, in `buf`.
std::string_view sanitized(std::string_view text, std::span<char> buf, std::size_t max) {
  return text_sanitize::sanitize(text, buf.first(std::min(max, buf.size())));
}

// Writes head + middle + tail as a notice when it fits `limit`, else the
// fallback.
void noticeAround(std::string_view head, std::string_view middle, std::string_view tail, std::size_t limit,
                  std::string_view fallback) {
  std::string text = std::string(head) + std::string(middle) + std::string(tail);
  writeNotice(text.size() <= limit ? std::string_view(text) : fallback);
}

// ---- the supervisor ---------------------------------------------------------

struct Tty {
  bool present = false;
  termios saved{};
};

[[noreturn]] void execLoginShell(const char* shell, const Tty& tty, int dir, std::optional<std::string_view> leftover,
                                 bool report) {
  if (tty.present) {
    ignoreSignal(SIGTTOU);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    ::tcsetattr(STDIN_FILENO, TCSANOW, &tty.saved);
  }
  if (dir >= 0) {
    if (leftover) {
      const std::string n(*leftover);
      if (::unlinkat(dir, n.c_str(), 0) == 0 && report) writeNotice("Not resumed: the shell's startup did not start it");
    }
    ::close(dir);
  }
  resetJobSignalsAndMask();
  char* const args[] = {const_cast<char*>(shell), const_cast<char*>("-l"), nullptr};
  ::execv(shell, args);
  char* const fallback[] = {const_cast<char*>(kFallbackShell.data()), const_cast<char*>("-l"), nullptr};
  ::execv(kFallbackShell.data(), fallback);
  ::_exit(127);
}

struct SplitLaunchPath {
  std::string_view dir;
  std::string_view name;
};

std::optional<SplitLaunchPath> validateLaunchPath(std::string_view path) {
  const auto home = env(env_vars::Var::KEL_HOME);
  if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
  const std::string prefix = std::string(*home) + std::string(kLaunchSuffix) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view name = path.substr(prefix.size());
  if (!launch::LaunchName::isValidComponent(name)) return std::nullopt;
  const std::string_view dir = path.substr(0, prefix.size() - 1);
  if (dir.size() > 4096 || name.size() > 127) return std::nullopt;
  return SplitLaunchPath{dir, name};
}

void waitForSeenCue(int dir, const std::string& seen) {
  while (::faccessat(dir, seen.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    timespec ts{0, kSeenPollNs};
    ::nanosleep(&ts, nullptr);
  }
  ::unlinkat(dir, seen.c_str(), 0);
}

// The seconds the banner gives to cancel. Test builds may lengthen them: the
// test that cancels has to land its keys inside the window, and a machine
// loaded to twice its cores can spend three seconds before they arrive.
std::int64_t cancelWindowSeconds() {
  std::int64_t seconds = kCancelWindowNs / 1'000'000'000;
#if defined(KEL_TEST_SEAMS)
  if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::program_resume_window_s, seconds + 1, 120))
    seconds = *v;
#endif
  return seconds;
}

bool runCancelWindow(std::string_view banner, std::int64_t window_ns) {
  g_sigint.store(false);
  g_sigwinch.store(false);
  ignoreSignal(SIGQUIT);
  ignoreSignal(SIGTSTP);
  // Both signals stay blocked except inside the wait: one that came between
  // the look at the flags and the wait would otherwise leave the wait to run
  // out the window, and a resize then redraws the banner only as it goes.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGWINCH);
  sigset_t outside;
  ::sigprocmask(SIG_BLOCK, &watched, &outside);
  sigset_t waiting = outside;
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGWINCH);
  struct sigaction old_winch {};
  setAction(SIGINT, handleSigint);
  setAction(SIGWINCH, handleSigwinch, &old_winch);
  writeRaw(banner);
  const std::int64_t start = io_ctx::systemClock().monotonicNs();
  bool cancelled = false;
  if (start >= 0) {
    const std::int64_t deadline = start + window_ns;
    for (;;) {
      if (g_sigint.load()) {
        cancelled = true;
        break;
      }
      if (g_sigwinch.exchange(false)) writeRaw(banner);
      const std::int64_t now = io_ctx::systemClock().monotonicNs();
      if (now < 0 || now >= deadline) break;
      const std::int64_t left = deadline - now;
      timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      ::ppoll(nullptr, 0, &ts, &waiting);
    }
  }
  ignoreSignal(SIGINT);
  ::sigaction(SIGWINCH, &old_winch, nullptr);
  ::sigprocmask(SIG_SETMASK, &outside, nullptr);
  return cancelled;
}

std::string buildBanner(const pr::Command& command, std::int64_t window_s) {
  std::array<char, 200> shown{};
  const std::string_view display = pr::formatDisplayCommand(command, shown);
  const std::string tail = " in " + std::to_string(window_s) +
                           " s \xc2\xb7 \xe2\x8c\x83"
                           "C to start a plain shell]\x1b[0m";
  std::string banner = "\r\x1b[2K\x1b[2m[Resuming " + std::string(display) + tail;
  if (banner.size() > 320) banner = "\r\x1b[2K\x1b[2m[Resuming program" + tail;
  return banner;
}

}  // namespace

std::optional<std::string_view> formatNotice(std::string_view text, std::span<char> out) {
  constexpr std::string_view kHead = "\x1b[2m[";
  constexpr std::string_view kTail = "]\x1b[0m\r\n";
  const std::size_t need = kHead.size() + text.size() + kTail.size();
  if (need > out.size()) return std::nullopt;
  std::memcpy(out.data(), kHead.data(), kHead.size());
  std::memcpy(out.data() + kHead.size(), text.data(), text.size());
  std::memcpy(out.data() + kHead.size() + text.size(), kTail.data(), kTail.size());
  return std::string_view(out.data(), need);
}

void runSupervisor(std::optional<std::string_view> launch_path, std::optional<std::string_view> extra) {
  ignoreSignal(SIGINT);
  ignoreSignal(SIGQUIT);
  ignoreSignal(SIGTSTP);
  static std::array<char, 4097> shell_buf{};
  {
    const auto s = env(env_vars::Var::SHELL);
    const std::string_view chosen = s && !s->empty() && s->size() < shell_buf.size() ? *s : kFallbackShell;
    std::memcpy(shell_buf.data(), chosen.data(), chosen.size());
    shell_buf[chosen.size()] = '\0';
  }
  const char* shell = shell_buf.data();
  Tty tty;
  tty.present = ::tcgetattr(STDIN_FILENO, &tty.saved) == 0;
  if (!launch_path || extra) {
    writeNotice("Not resumed: bad launch path");
    execLoginShell(shell, tty, -1, std::nullopt, false);
  }
  const auto split = validateLaunchPath(*launch_path);
  if (!split) {
    writeNotice("Not resumed: bad launch path");
    execLoginShell(shell, tty, -1, std::nullopt, false);
  }
  const std::string dir_path(split->dir);
  const int dir = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 || !launch::isOwnedPrivateDir(dir, ::geteuid())) {
    if (dir >= 0) ::close(dir);
    writeNotice("Not resumed: bad launch file");
    execLoginShell(shell, tty, -1, std::nullopt, false);
  }
  const std::string name(split->name);
  const std::string seen = name + ".seen";
  if (seen.size() > 127) {
    writeNotice("Not resumed: bad launch path");
    execLoginShell(shell, tty, dir, std::nullopt, false);
  }
  waitForSeenCue(dir, seen);

  auto file = std::make_unique<launch::Bytes16k>();
  auto decoded = std::make_unique<launch::DecodedLaunch>();
  if (!launch::readPrivateLaunchFile(dir, name, *file) || !launch::decodeLaunchFileFixed(file->view(), *decoded)) {
    writeNotice("Not resumed: bad launch file");
    execLoginShell(shell, tty, dir, std::nullopt, false);
  }
  const launch::ShellFamily family = launch::classifyShell(shell);
  if (family == launch::ShellFamily::unsupported) {
    ::unlinkat(dir, name.c_str(), 0);
    std::array<char, 256> clean{};
    noticeAround("Not resumed: ", sanitized(basenameOf(shell), clean, 256), " is not supported", 256,
                 "Not resumed: shell is not supported");
    execLoginShell(shell, tty, dir, std::nullopt, false);
  }
  const std::int64_t window_s = cancelWindowSeconds();
  const std::string banner = buildBanner(decoded->command, window_s);
  if (tty.present) {
    termios t = tty.saved;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // A stop or quit key changes nothing in the window: without NOFLSH the
    // terminal would also throw away output not yet read, such as the
    // banner redrawn for a resize.
    t.c_lflag |= ICANON | ISIG | NOFLSH;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  const bool cancelled = runCancelWindow(banner, window_s * 1'000'000'000);
  if (tty.present) ::tcsetattr(STDIN_FILENO, TCSANOW, &tty.saved);
  if (cancelled) {
    ::unlinkat(dir, name.c_str(), 0);
    writeRaw("\r\n");
    writeNotice("Not resumed: cancelled");
    execLoginShell(shell, tty, dir, std::nullopt, false);
  }
  writeRaw("\r\n");
  std::array<char, 4097> exe{};
  const ssize_t exe_len = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  int pipe_fds[2] = {-1, -1};
  if (exe_len <= 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) execLoginShell(shell, tty, dir, split->name, true);
  exe[static_cast<std::size_t>(exe_len)] = '\0';
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    execLoginShell(shell, tty, dir, split->name, true);
  }
  if (child == 0) {
    ::close(pipe_fds[1]);
    ::setpgid(0, 0);
    char go = 0;
    while (::read(pipe_fds[0], &go, 1) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    ::close(dir);
    resetJobSignalsAndMask();
    const std::string dir_arg(split->dir);
    if (family == launch::ShellFamily::posix) {
      const char* args[] = {shell, "-l", "-i", "-c", "'exec' \"$1\" _program-resume-exec-v1 \"$2\" \"$3\"",
                            "kel-resume", exe.data(), dir_arg.c_str(), name.c_str(), nullptr};
      ::execv(shell, const_cast<char* const*>(args));
    } else {
      const char* args[] = {shell, "-l", "-i", "-c", "exec $argv[1] _program-resume-exec-v1 $argv[2] $argv[3]",
                            exe.data(), dir_arg.c_str(), name.c_str(), nullptr};
      ::execv(shell, const_cast<char* const*>(args));
    }
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  ::setpgid(child, child);
  if (tty.present) {
    ignoreSignal(SIGTTOU);
    ::tcsetpgrp(STDIN_FILENO, child);
  }
  writeAllFd(pipe_fds[1], "g");
  ::close(pipe_fds[1]);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r == child && WIFSTOPPED(status)) {
      // A stop key inside the program: it keeps the terminal and runs on.
      if (tty.present) {
        ignoreSignal(SIGTTOU);
        ::tcsetpgrp(STDIN_FILENO, child);
      }
      ::kill(-child, SIGCONT);
      continue;
    }
    break;
  }
  execLoginShell(shell, tty, dir, split->name, true);
}

// ---- the exec helper --------------------------------------------------------

namespace {

[[noreturn]] void failWith(std::string_view notice, int code) {
  if (!notice.empty()) writeNotice(notice);
  ::_exit(code);
}

void emitReReport(const pr::Token& token, const pr::Command& command, bool with_cwd, std::string_view cwd) {
  std::string payload = "pid=" + std::to_string(::getpid()) + ":time=" + std::to_string(io_ctx::systemClock().wallSeconds()) + ":argv=";
  for (std::size_t i = 0; i < command.argc; ++i) {
    if (i) payload += ',';
    const std::string_view a = command.arg(i);
    payload += simd::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                                    simd::base64::Alphabet::standard, true);
  }
  if (with_cwd) {
    payload += ":cwd=";
    payload += simd::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(cwd.data()), cwd.size()),
                                    simd::base64::Alphabet::standard, true);
  }
  if (payload.size() > pr::kBodyMax) return;
  std::array<char, 4112> out;
  if (auto osc = token.signOsc(payload, out)) writeToTtyOrStdout(*osc);
  ::explicit_bzero(out.data(), out.size());
}

void emitClearReport(const pr::Token& token) {
  const std::string payload = "pid=" + std::to_string(::getpid()) + ":time=" + std::to_string(io_ctx::systemClock().wallSeconds()) +
                              ":clear=1";
  std::array<char, 256> out;
  if (auto osc = token.signOsc(payload, out)) writeToTtyOrStdout(*osc);
}

[[noreturn]] void chdirFallbackAndExec(const launch::DecodedLaunch& decoded, std::string_view program,
                                       std::string_view display) {
  std::array<char, 4097> cwd_buf{};
  const char* got = ::getcwd(cwd_buf.data(), 4096);
  const std::string_view cwd = got ? std::string_view(got) : std::string_view("/");
  const auto path_env = env(env_vars::Var::PATH);
  const std::string_view search = path_env ? *path_env : kDefaultSearchPath;
  std::array<char, 4097> resolved{};
  auto path = exec_command::resolvePathInto(program, search, cwd, resolved);
  if (!path) {
    noticeAround("Couldn't resume ", display, ": not found on PATH", 256, "Couldn't resume: not found on PATH");
    ::_exit(127);
  }
  std::optional<pr::Token> token;
  if (auto t = env(env_vars::Var::OSC7577_TOKEN)) token = pr::Token::parse(*t);
  if (token) {
    const bool reported = decoded.cwd_source == pr::CwdSource::report;
    emitReReport(*token, decoded.command, reported, reported ? *decoded.cwd() : std::string_view());
  }
  std::array<char, 4352> block{};
  std::array<char*, pr::kMaxArgs + 1> args{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < decoded.command.argc; ++i) {
    const std::string_view a = decoded.command.arg(i);
    if (a.size() + 1 > block.size() - at) failWith("", 126);
    std::memcpy(block.data() + at, a.data(), a.size());
    block[at + a.size()] = '\0';
    args[i] = block.data() + at;
    at += a.size() + 1;
  }
  args[decoded.command.argc] = nullptr;
  ::execv(resolved.data(), args.data());
  if (token) emitClearReport(*token);
  noticeAround("Couldn't resume ", display, ": failed to execute", 256, "Couldn't resume: failed to execute");
  ::_exit(126);
}

}  // namespace

void runExecHelper(std::optional<std::string_view> dir, std::optional<std::string_view> name,
                   std::optional<std::string_view> extra) {
  if (!dir || !name || extra) failWith("Not resumed: bad launch arguments", 1);
  if (!dir->starts_with('/') || !dir->ends_with(kLaunchSuffix) || dir->size() <= kLaunchSuffix.size())
    failWith("Not resumed: bad launch directory", 1);
  if (!launch::LaunchName::isValidComponent(*name)) failWith("Not resumed: bad launch name", 1);
  if (dir->size() > 4096) failWith("", 1);
  const std::string dir_path(*dir);
  const int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0 || !launch::isOwnedPrivateDir(dfd, ::geteuid())) {
    if (dfd >= 0) ::close(dfd);
    failWith("Not resumed: bad launch directory", 1);
  }
  auto file = std::make_unique<launch::Bytes16k>();
  const bool read = launch::readPrivateLaunchFile(dfd, *name, *file);
  // A launch file is used at most once, whatever it held.
  ::unlinkat(dfd, std::string(*name).c_str(), 0);
  ::close(dfd);
  auto decoded = std::make_unique<launch::DecodedLaunch>();
  const bool ok = read && launch::decodeLaunchFileFixed(file->view(), *decoded).has_value();
  ::explicit_bzero(file->bytes.data(), file->bytes.size());
  if (!ok) failWith("Not resumed: bad launch file", 1);
  const std::string_view program = decoded->command.arg(0);
  std::array<char, 128> shown{};
  const std::string_view display = sanitized(program, shown, 128);
  if (const auto cwd = decoded->cwd()) {
    const bool reported = decoded->cwd_source == pr::CwdSource::report;
    if (cwd->size() > 4096) {
      if (reported) failWith("Couldn't resume: directory path too long", 1);
    } else if (::chdir(std::string(*cwd).c_str()) != 0 && reported) {
      std::array<char, 192> where{};
      noticeAround("Couldn't resume " + std::string(display) + ": ", sanitized(*cwd, where, 192), " no longer exists",
                   384, "Couldn't resume: directory no longer exists");
      ::_exit(1);
    }
  }
  chdirFallbackAndExec(*decoded, program, display);
}

void maybeDispatchEarly(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return;
  auto arg = [&](int i) -> std::optional<std::string_view> {
    if (i >= argc || argv[i] == nullptr) return std::nullopt;
    return std::string_view(argv[i]);
  };
  const std::string_view verb = argv[1];
  if (verb == kSupervisorVerb) runSupervisor(arg(2), arg(3));
  if (verb == kExecHelperVerb) runExecHelper(arg(2), arg(3), arg(4));
}

}  // namespace kel::program_resume_exec
