#include "support/temp_home.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "support/child_words.h"

namespace kel::test {
namespace temp_home {

std::string makeTempDir() {
  auto tmp = env_vars::get(env_vars::Var::TMPDIR);
  std::string tmpl = std::string(tmp && !tmp->empty() ? *tmp : "/tmp") + "/kel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(buf.data(), 0700);
  return std::string(buf.data());
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Make everything writable first so a test that dropped permissions
  // cannot leave its tree behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path, ec);
}

}  // namespace
using namespace temp_home;

// A catalogue name is a literal, so its data() is zero-terminated.
const char* const kKelHome = env_vars::name(env_vars::Var::KEL_HOME).data();
const char* const kRuntimeDir = env_vars::name(env_vars::Var::XDG_RUNTIME_DIR).data();

PrivateRuntimeDir::PrivateRuntimeDir() : path_(makeTempDir()) {
  if (auto old = env_vars::get(env_vars::Var::XDG_RUNTIME_DIR)) saved_ = std::string(*old);
  ::setenv(kRuntimeDir, path_.c_str(), 1);
}

PrivateRuntimeDir::~PrivateRuntimeDir() {
  if (saved_) {
    ::setenv(kRuntimeDir, saved_->c_str(), 1);
  } else {
    ::unsetenv(kRuntimeDir);
  }
  removeTree(path_);
}

TempHome::TempHome() : path_(makeTempDir()) {
  if (auto old = env_vars::get(env_vars::Var::KEL_HOME)) saved_ = std::string(*old);
  ::setenv(kKelHome, path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (saved_) {
    ::setenv(kKelHome, saved_->c_str(), 1);
  } else {
    ::unsetenv(kKelHome);
  }
  removeTree(path_);
}

TempDir::TempDir() : path_(makeTempDir()) {}
TempDir::~TempDir() { removeTree(path_); }

// What the file holds, or what could be read of it: a file of a process
// that exits mid-read (/proc/<pid>/...) ends early instead of throwing.
std::string readFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return out;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

  const CStrings envp(environmentWith(extra_env));
  const CStrings args(argv);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, args.first(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.status = 127;
    return r;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  // Bounded: a child that never ends is killed at kRunMax, and once it has
  // ended a process it left holding its output (a daemon that kept the
  // pipe) is read for at most kHeldAfterExit more, so no run waits forever.
  constexpr auto kRunMax = std::chrono::minutes(10);
  constexpr auto kHeldAfterExit = std::chrono::seconds(60);
  const auto started = std::chrono::steady_clock::now();
  std::optional<int> ended;
  std::chrono::steady_clock::time_point ended_at;
  auto reap = [&] {
    if (ended) return;
    int st = 0;
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      ended = st;
      ended_at = std::chrono::steady_clock::now();
    }
  };
  while (open_count > 0) {
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    reap();
    const auto now = std::chrono::steady_clock::now();
    if (!ended && now - started > kRunMax) ::kill(pid, SIGKILL);
    if (ended && now - ended_at > kHeldAfterExit) break;
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Its output closed, the child is about to end; one that stays is killed
  // at the same bound.
  while (!ended) {
    reap();
    if (ended) break;
    if (std::chrono::steady_clock::now() - started > kRunMax) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int status = *ended;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string withoutConnectionWaits(const std::string& err) {
  static constexpr std::string_view kHead = "kel: waiting for the SSH connection to ";
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    const std::string_view line(err.data() + at, end - at);
    const bool wait = line.starts_with(kHead) && line.ends_with(" s)\n") && line.find(" (at most ") != std::string_view::npos;
    if (!wait) out.append(line);
    at = end;
  }
  return out;
}

}  // namespace kel::test
