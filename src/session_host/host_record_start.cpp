// Creating or reusing a session host (creator side) and the host's life from
// the fork to its exit.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/assert.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/private_file.h"
#include "base/socket_name.h"
#include "session_host/dod_dir.h"
#include "session_host/host_record.h"
#include "session_host/posix.h"
#include "session_host/socket.h"
#include "session_host/startup_pipe.h"
#include "session_host/util.h"

namespace kel::startup_pipe {

void Child::signalReady() {
  if (!fd) return;
  int w = *fd;
  fd.reset();
  auto n = posix::write(w, "\x01");
  if (!n) log::default_log.warn("startup acknowledgement undelivered err={}", errorName(n.error()));
  else if (*n != 1) log::default_log.warn("startup acknowledgement undelivered bytes={}", *n);
  ::close(w);
}

void Child::exit(Status status) {
  if (status == Status::birth_refused && fd) {
    char told[3 + sizeof(embedder::BirthRefusal::bytes)];
    const std::size_t n = std::min(birth_refusal.size(), sizeof told - 3);
    told[0] = static_cast<char>(Outcome::no_effect);
    told[1] = static_cast<char>(n & 0xff);
    told[2] = static_cast<char>(n >> 8);
    if (n > 0) std::memcpy(told + 3, birth_refusal.data(), n);
    [[maybe_unused]] auto w = ::write(*fd, told, 3 + n);
  }
  if (status == Status::log_refused && fd) {
    const auto e = static_cast<std::uint16_t>(log_error);
    const char told[3] = {static_cast<char>(Outcome::log_refused), static_cast<char>(e & 0xff), static_cast<char>(e >> 8)};
    [[maybe_unused]] auto w = ::write(*fd, told, sizeof told);
  }
  ::_exit(status == Status::clean ? 0 : 1);
}

}  // namespace kel::startup_pipe

namespace kel::host_record {
namespace {

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// The shell's program and arguments: the pre-spawn step's list, else the
// record's command, else the login form of `shell` ("-sh").
Result<daemonize::Cmd> chooseCommand(const Record& d, const std::optional<embedder::PreSpawnResult>& pre) {
  daemonize::Cmd cmd;
  if (pre && pre->spawn_argv.argc > 0) {
    const auto& sa = pre->spawn_argv;
    if (sa.len > embedder::kSpawnArgvBytes) return fail(Error::InvalidSpawnArgv);
    std::string_view used(sa.bytes.data(), sa.len);
    for (int i = 0; i < sa.argc; ++i) {
      auto nul = used.find('\0');
      if (nul == std::string_view::npos) return fail(Error::InvalidSpawnArgv);
      cmd.argv.emplace_back(used.substr(0, nul));
      used.remove_prefix(nul + 1);
    }
    if (!used.empty()) return fail(Error::InvalidSpawnArgv);
    cmd.file = cmd.argv[0];
  } else if (d.command && !d.command->empty()) {
    cmd.argv = *d.command;
    cmd.file = cmd.argv[0];
  } else {
    cmd.file = d.shell;
    cmd.argv = {util::loginArgv0(d.shell)};
  }
  return cmd;
}

}  // namespace

Record::Record(const cfg::Cfg& c, std::string name) : session_name(std::move(name)), cfg(&c) {
  created_at = static_cast<std::uint64_t>(io_ctx::systemClock().wallSeconds());
  if (auto p = socket::getSocketPath(c.socket_dir, session_name)) socket_path = *p;
}

Record::~Record() = default;

// Everything the forked host needs, then its life until exit.
struct HostRun {
  Record& d;
  int dir_fd;
  int listen_fd;
  std::optional<embedder::PreSpawnResult> pre;
  startup_pipe::Child startup;
  embedder::BirthChain* birth;
  daemonize::Cmd cmd;

  [[noreturn]] void run() {
    io_ctx::deinit();
#if defined(__GLIBC__)
    // The creator's heap came along with the fork: the documents and
    // replies it read and freed before forking (a state document of a home
    // with many shells is hundreds of KiB) left dirty free pages, and its
    // large frees raised the allocator's threshold for giving a block its
    // own mapping. The host's own large buffers, reserved below and mostly
    // never touched, would then be carved from those dirty pages and stay
    // resident for the host's whole life. Handing the free pages back first
    // leaves such a buffer on untouched memory, as in a host whose creator
    // read little.
    ::malloc_trim(0);
#endif
    auto spawned = prepare();
    startup_pipe::Child::Status status = runSessionChild(spawned);
    startup.exit(status);
  }

  Result<daemonize::PtyInfo> prepare() {
    if (::setsid() < 0) return fail(errno_error::fromErrno(errno_error::Family::process, errno));
    ipc::Resize size = ipc::getTerminalSize(1);
    std::vector<int> kept{listen_fd, dir_fd};
    if (pre && pre->listener_fd >= 0) kept.push_back(pre->listener_fd);
    if (startup.fd) kept.push_back(*startup.fd);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
      log::default_log.warn("failed to open /dev/null: {}", errorName(openError(errno)));
    } else {
      for (int target = 0; target < 3; ++target) {
        if (auto r = posix::dup2(null, target); !r) {
          log::default_log.warn("dup2 /dev/null -> {}: {}", target, errorName(r.error()));
        }
      }
      bool is_kept = false;
      for (int k : kept) is_kept = is_kept || k == null;
      if (null > 2 && !is_kept) ::close(null);
    }
    daemonize::closeInheritedFds(kept);
    // The shell's agent is its own agent socket, whatever agent the creator
    // had: the host serves that socket for the shell's whole life.
    if (pre && pre->listener_fd >= 0 && pre->unlink_len != 0 && pre->unlink_len < pre->unlink_path.size()) {
      const std::string agent_sock(pre->unlink_path.data(), pre->unlink_len);
      if (::setenv(env_vars::name(env_vars::Var::SSH_AUTH_SOCK).data(), agent_sock.c_str(), 1) != 0)
        return fail(Error::ChildEnvFailed);
    }
    if (birth->recorded) {
      if (!birth->write || !birth->write(birth->bytes, birth->refusal)) {
        startup.birth_refusal = birth->refusal.told();
        return fail(Error::BirthRecordFailed);
      }
    }
    embedder::ChildEnv env;
    if (d.embedder_hooks.child_env) {
      auto r = d.embedder_hooks.child_env(env);
      if (!r || env.len >= env.entry.size() || env.entry[env.len] != '\0') return fail(Error::ChildEnvFailed);
    }
    child_env_ = env;
    if (d.embedder_hooks.retain_orphan_children) ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::vector<int> close_list;
    if (pre && pre->listener_fd >= 0) close_list.push_back(pre->listener_fd);
    if (startup.fd) close_list.push_back(*startup.fd);
    return daemonize::spawnPtyClosing(d.session_name, cmd, size, close_list, env);
  }

  startup_pipe::Child::Status runSessionChild(Result<daemonize::PtyInfo>& spawned) {
    using Status = startup_pipe::Child::Status;
    if (!spawned) {
      if (pre) pre->abort();
      ::close(listen_fd);
      ::unlink(d.socket_path.c_str());
      ::close(dir_fd);
      Error e = spawned.error();
      return e == Error::BirthRecordFailed || e == Error::ChildEnvFailed ? Status::birth_refused : Status::failed;
    }
    daemonize::PtyInfo& pty = *spawned;
    d.pid = pty.pid;
    d.pty_child = PtyChild{PtyChild::Tag::active, *pty.group, 0};
    d.embedder_hooks.pre_spawn_data = nullptr;
    io_ctx::ensureInit();

    Status status;
    embedder::PostForkLogContext log_ctx{d.cfg->log_dir, d.session_name, d.cfg->log_mode};
    auto logged = d.embedder_hooks.post_fork_log ? d.embedder_hooks.post_fork_log(log_ctx)
                                                 : Result<void>(fail(Error::InvalidArgument));
    if (!logged) {
      std::string line = fmt::format("daemon log setup failed session={} err={}\n", d.session_name,
                                     errorName(logged.error()));
      if (line.size() > 512) line = "daemon log setup failed\n";
      std::string path = d.cfg->log_dir + "/" + d.session_name + ".log";
      auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, d.cfg->log_mode);
      const int fd = opened ? *opened : -1;
      bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      if (fd >= 0) ::close(fd);
      if (!written) {
        [[maybe_unused]] auto w = ::write(2, line.data(), line.size());
      }
      if (pre) pre->abort();
      d.started_nothing = true;
      d.teardownAfterFork(dir_fd, listen_fd, pty);
      startup.log_error = logged.error();
      status = Status::log_refused;
    } else {
      embedder::DaemonLoopContext ctx;
      ctx.daemon = &d;
      ctx.startup = startup.fd ? &startup : nullptr;
      ctx.child_env = d.embedder_hooks.child_env ? &child_env_ : nullptr;
      ctx.server_socket_fd = listen_fd;
      ctx.pty_fd = pty.master_fd;
      ctx.pre_spawn = pre;
      auto looped = d.embedder_hooks.daemon_loop(ctx);
      if (!looped) {
        log::default_log.err("daemon loop failed session={} err={}", d.session_name, errorName(looped.error()));
        d.teardownAfterFork(dir_fd, listen_fd, pty);
        status = Status::failed;
      } else {
        d.teardownAfterFork(dir_fd, listen_fd, pty);
        log::default_log.info("daemon loop shutdown");
        status = Status::clean;
      }
    }
    ::close(dir_fd);
    return status;
  }

  embedder::ChildEnv child_env_;
};

Result<void> Record::ensureSession() {
  // Every failure up to the fork leaves nothing running.
  started_nothing = true;
  // Refused before any path is built from it: the host later deletes its
  // socket and state under this name.
  KEL_TRY_VOID(dod_dir::checkSessionName(session_name));
  log::default_log.info("ensure session session={}", session_name);
  const std::string& dir = cfg->socket_dir;
  if (dir.empty() || dir[0] != '/') return fail(Error::BadPathName);
  if (socket_path.empty()) KEL_TRY(socket::getSocketPath(dir, session_name));
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(openError(errno));
  auto closeDir = [&] { ::close(dir_fd); };

  // Only a socket of this account at the host's name is a host's, live or
  // stale; anything else there is named, and nothing is started.
  if (auto free = socket_name::refuseForeign(socket_path); !free) {
    closeDir();
    if (free.error().path.empty()) return fail(free.error().error);
    start_refusal = std::move(free.error());
    start_refusal->error = Error::ShellBirthNoEffect;
    return fail(Error::ShellBirthNoEffect);
  }
  struct stat st{};
  if (::fstatat(dir_fd, session_name.c_str(), &st, 0) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      closeDir();
      return fail(Error::FileNotUnixSocket);
    }
    auto probe = socket::sessionConnect(socket_path);
    if (probe) {
      ::close(*probe);
      // A host answers under this name: not one this call started, but one
      // that runs.
      started_nothing = false;
      if (command) log::default_log.warn("session already exists, ignoring command session={}", session_name);
      closeDir();
      if (embedder_hooks.require_fresh) return fail(Error::BackingAlreadyExists);
      return {};
    }
    if (probe.error() == Error::ConnectionRefused) {
      socket::cleanupStaleSocket(dir_fd, session_name);
    } else if (probe.error() != Error::FileNotFound) {
      // Not a stale socket and not a live host: say so and stop rather than
      // pretend a host is there.
      log::default_log.warn("connect failed ({}), not attaching session={}", errorName(probe.error()), session_name);
      closeDir();
      return fail(probe.error());
    }
  } else if (errno != ENOENT) {
    Error e = openError(errno);
    closeDir();
    return fail(e);
  }

  log::default_log.info("creating session={}", session_name);
  auto listened = socket::createSocket(socket_path);
  if (!listened) {
    closeDir();
    return fail(listened.error());
  }
  int listen_fd = *listened;
  auto dropSocket = [&] {
    ::close(listen_fd);
    ::unlinkat(dir_fd, session_name.c_str(), 0);
  };

  std::optional<embedder::PreSpawnResult> pre;
  if (embedder_hooks.pre_spawn) {
    embedder::PreSpawnContext pctx{*cfg, session_name, embedder_hooks.pre_spawn_data};
    auto r = embedder_hooks.pre_spawn(pctx);
    if (!r) {
      dropSocket();
      closeDir();
      if (!r.error().path.empty()) start_refusal = r.error();
      return fail(r.error().error);
    }
    pre = std::move(*r);
  }
  std::optional<std::pair<int, int>> pipe;
  if (pre && pre->startup_timeout_ms) {
    auto p = posix::pipe2(O_CLOEXEC);
    if (!p) {
      pre->abort();
      dropSocket();
      closeDir();
      return fail(p.error());
    }
    pipe = *p;
  }
  auto fullCleanup = [&](Error e) -> Result<void> {
    if (pipe) {
      ::close(pipe->first);
      ::close(pipe->second);
    }
    if (pre) pre->abort();
    dropSocket();
    closeDir();
    return fail(e);
  };

  auto cmd = chooseCommand(*this, pre);
  if (!cmd) return fullCleanup(cmd.error());

  log::default_log.info("checking pwd={} path={}", text_sanitize::escapeControlsForLog(cwd), text_sanitize::escapeControlsForLog(cwd_path));
  if (!cwd_path.empty()) {
    int cwd_fd = ::open(cwd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd_fd < 0) {
      log::default_log.warn("failed to open dir={} err={}", text_sanitize::escapeControlsForLog(cwd_path), errorName(openError(errno)));
    } else {
      log::default_log.info("set directory dir={}", text_sanitize::escapeControlsForLog(cwd_path));
      int rc = ::fchdir(cwd_fd);
      int e = errno;
      ::close(cwd_fd);
      if (rc != 0) return fullCleanup(openError(e));
    }
  }

  auto birth = std::make_unique<embedder::BirthChain>();
  if (embedder_hooks.capture_birth) {
    embedder::PreSpawnContext bctx{*cfg, session_name, nullptr};
    embedder_hooks.capture_birth(bctx, *birth);
  }

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t child = ::fork();
  if (child < 0) return fullCleanup(errno_error::fromErrno(errno, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}}, Error::Unexpected));
  started_nothing = false;
  if (child == 0) {
    if (pipe) ::close(pipe->first);
    HostRun host{*this, dir_fd, listen_fd, pre, {}, birth.get(), std::move(*cmd), {}};
    if (pipe) host.startup.fd = pipe->second;
    host.run();
  }

  // A host that acknowledges its start-up is waited for on the pipe below;
  // only a host that sends nothing gets a moment before the caller goes on.
  if (!pipe) io_ctx::sleepMs(10);
  if (pre && pre->listener_fd >= 0) ::close(pre->listener_fd);
  ::close(listen_fd);
  if (pipe) {
    ::close(pipe->second);
    int rd = pipe->first;
    auto outcome = [&]() -> Result<void> {
      pollfd p{rd, POLLIN, 0};
      int n = KEL_TRY(posix::poll(&p, 1, static_cast<int>(*pre->startup_timeout_ms)));
      if (n == 0) return fail(Error::StartupUncertain);
      char b = 0;
      std::size_t got = KEL_TRY(posix::read(rd, std::span<char>(&b, 1)));
      if (got == 0) return fail(Error::StartupFailed);
      if (b == static_cast<char>(startup_pipe::Outcome::no_effect)) {
        // The host wrote the refusal with the byte, in one write, and then
        // ended: read to its end, each read within the start-up's time.
        std::string told;
        char buf[4096];
        for (;;) {
          pollfd more{rd, POLLIN, 0};
          auto ready = posix::poll(&more, 1, static_cast<int>(*pre->startup_timeout_ms));
          if (!ready || *ready == 0) break;
          auto got_more = posix::read(rd, std::span<char>(buf, sizeof buf));
          if (!got_more || *got_more == 0) break;
          told.append(buf, *got_more);
          if (told.size() > 2 + sizeof(embedder::BirthRefusal::bytes)) break;
        }
        if (told.size() >= 2) {
          const std::size_t len = static_cast<unsigned char>(told[0]) | (static_cast<unsigned char>(told[1]) << 8);
          if (len > 0 && told.size() == 2 + len) birth_refusal = told.substr(2);
        }
        started_nothing = true;
        return fail(Error::ShellBirthNoEffect);
      }
      if (b == static_cast<char>(startup_pipe::Outcome::log_refused)) {
        // The host wrote its error with the byte, in one write.
        unsigned char e[2] = {0, 0};
        auto more = posix::read(rd, std::span<char>(reinterpret_cast<char*>(e), 2));
        const std::uint16_t told = static_cast<std::uint16_t>(e[0] | (e[1] << 8));
        log_refusal = more && *more == 2 && told < kErrorCount ? static_cast<Error>(told) : Error::Unexpected;
        // The host sends this after tearing its shell down, and then ends.
        started_nothing = true;
        return fail(Error::ShellLogUnavailable);
      }
      if (b != static_cast<char>(startup_pipe::Outcome::ready)) return fail(Error::StartupFailed);
      return {};
    }();
    ::close(rd);
    if (!outcome) {
      closeDir();
      return outcome;
    }
  }
  if (!quiet) {
    std::string line = fmt::format("session \"{}\" created\n", session_name);
    if (line.size() > 2048) line.resize(2048);
    auto w = posix::write(1, line);
    if (!w) {
      closeDir();
      return fail(w.error());
    }
  }
  closeDir();
  return {};
}

}  // namespace kel::host_record
