#include "session_host/daemonize.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "session_host/posix.h"

extern char** environ;

namespace kel::pty_group {

bool callerStandsApartFrom(pid_t leader) {
  const pid_t pgrp = ::getpgrp();
  const pid_t sid = ::getsid(0);
  return leader > 0 && pgrp >= 0 && sid >= 0 && pgrp != leader && sid != leader;
}

}  // namespace kel::pty_group

namespace kel::daemonize {
namespace {

Error execError(int e) { return errno_error::fromErrno(errno_error::Family::exec, e); }

}  // namespace

Error execvpeZ(const std::string& file, char* const* argv, char* const* envp) {
  if (file.find('/') != std::string::npos) {
    ::execve(file.c_str(), argv, envp);
    return execError(errno);
  }
  std::string_view path = env_vars::get(env_vars::Var::PATH).value_or("/usr/local/bin:/bin/:/usr/bin");
  bool denied = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) continue;
    if (dir.size() + 1 + file.size() >= 4096) return Error::NameTooLong;
    std::string cand = std::string(dir) + "/" + file;
    ::execve(cand.c_str(), argv, envp);
    Error e = execError(errno);
    if (e == Error::FileNotFound || e == Error::NotDir) continue;
    if (e == Error::AccessDenied) {
      denied = true;
      continue;
    }
    return e;
  }
  return denied ? Error::AccessDenied : Error::FileNotFound;
}

Error exec(std::string_view session_name, const Cmd& cmd, const embedder::ChildEnv& child_env) {
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) {
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  std::string session(session_name);
  if (::setenv(env_vars::name(env_vars::Var::DOD_SESSION).data(), session.c_str(), 1) != 0) return Error::OutOfMemory;
  if (child_env.len != 0) {
    std::string_view e = child_env.view();
    auto eq = e.find('=');
    if (eq != std::string_view::npos) {
      ::setenv(std::string(e.substr(0, eq)).c_str(), std::string(e.substr(eq + 1)).c_str(), 1);
    }
  }
  auto term = env_vars::get(env_vars::Var::TERM);
  if (!term || *term == "dumb") ::setenv(env_vars::name(env_vars::Var::TERM).data(), "xterm-256color", 1);
  std::vector<std::string> args = cmd.argv;
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  Error e = execvpeZ(cmd.file, ptrs.data(), environ);
  log::default_log.err("execvpe failed: cmd={} err={}", cmd.file, errorName(e));
  ::_exit(1);
}

void closeInheritedFds(std::span<const int> kept) {
  // One close_range over the gaps between the kept descriptors, so nothing
  // survives however high it is numbered and however high the limit.
  posix_compat::closeInheritedFdsExcept(kept);
}

Result<PtyInfo> spawnPtyClosing(std::string_view session_name, const Cmd& cmd, const ipc::Resize& size,
                                std::span<const int> close_list, const embedder::ChildEnv& child_env) {
  auto ready = KEL_TRY(posix::pipe2(O_CLOEXEC));
  auto go = posix::pipe2(O_CLOEXEC);
  if (!go) {
    ::close(ready.first);
    ::close(ready.second);
    return fail(go.error());
  }
  winsize ws{size.rows, size.cols, size.xpixel, size.ypixel};
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    ::close(ready.first);
    ::close(ready.second);
    ::close(go->first);
    ::close(go->second);
    return fail(Error::ForkPtyFailed);
  }
  if (pid == 0) {
    ::close(ready.first);
    ::close(go->second);
    if (::write(ready.second, "r", 1) != 1) ::_exit(1);
    ::close(ready.second);
    char g = 0;
    ssize_t n;
    while ((n = ::read(go->first, &g, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(1);
    ::close(go->first);
    for (int fd : close_list) ::close(fd);
    Error e = exec(session_name, cmd, child_env);
    log::default_log.err("child setup failed: {}", errorName(e));
    ::_exit(1);
  }

  ::close(ready.second);
  ::close(go->first);
  int go_wr = go->second;
  int ready_rd = ready.first;
  auto host = [&]() -> Result<PtyInfo> {
    pollfd p{ready_rd, POLLIN, 0};
    int n = ::poll(&p, 1, 500);
    if (n < 0) return fail(errno_error::fromErrno(errno, {{EINTR, Error::SignalInterrupt}}, Error::Unexpected));
    if (n == 0) return fail(Error::PtyGroupUnavailable);
    char r = 0;
    std::size_t got = KEL_TRY(posix::read(ready_rd, std::span<char>(&r, 1)));
    if (got == 0) return fail(Error::PtyGroupUnavailable);
    // Prove the group before anything may run in it.
    if (pid == 1) return fail(Error::PtyGroupUnavailable);
    KEL_TRY(posix::childExitStatus(pid));
    if (!pty_group::callerStandsApartFrom(pid)) return fail(Error::PtyGroupUnavailable);
    if (::getpgid(pid) != pid || ::getsid(pid) != pid) return fail(Error::PtyGroupUnavailable);
    log::default_log.info("pty spawned session={} pid={}", session_name, pid);
    int fl = KEL_TRY(posix::fcntl(master, F_GETFL, 0));
    KEL_TRY(posix::fcntl(master, F_SETFL, fl | O_NONBLOCK));
    std::size_t w = KEL_TRY(posix::write(go_wr, "g"));
    if (w != 1) return fail(Error::PtyGroupUnavailable);
    PtyInfo info;
    info.master_fd = master;
    info.pid = pid;
    info.group = pty_group::Group{pid, ::getpid()};
    info.child_env = child_env;
    return info;
  }();
  ::close(go_wr);
  ::close(ready_rd);
  if (!host) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
  }
  return host;
}

}  // namespace kel::daemonize
