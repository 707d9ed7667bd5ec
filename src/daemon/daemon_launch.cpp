// Launching a home daemon: everything is prepared before the first fork (log,
// birth record in a memory file, argument and environment lists, exec-error
// pipe), then the child execs this very image through the descriptor the
// client holds on it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "base/ensure_lineage.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/log_sink.h"
#include "daemon/daemon.h"
#include "daemon/daemon_internal.h"
#include "daemon/daemon_exec.h"
#include "state/birth_writer.h"

namespace kel::daemon {
namespace {

constexpr auto log = log::scoped("daemon");

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A descriptor moved to 3 or above, close-on-exec; -1 on failure.
int aboveStdio(int fd) {
  if (fd < 0) return -1;
  auto moved = posix_compat::normalizeOwnedFd(fd);
  if (!moved) {
    ::close(fd);
    return -1;
  }
  return *moved;
}


struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::string errnoSymbol(int e) {
  const char* name = ::strerrorname_np(e);
  if (!name) return std::to_string(e);
  std::string_view n(name);
  if (n.starts_with("E")) n.remove_prefix(1);
  return std::string(n);
}

std::optional<NativeProcess> nativeProcess(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[4096];
  // No allocation: this runs in the intermediate child of a fork too.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  auto start = posix_compat::procStartTime(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!start) return std::nullopt;
  return NativeProcess{pid, *start, 0};
}

Result<int> waitPidUntil(std::int32_t pid, std::int64_t deadline_ms) {
  auto reaped = [&]() -> std::optional<Result<int>> {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Result<int>(status);
    if (r < 0 && errno != EINTR) return Result<int>(fail(Error::DaemonStartupFailed));
    return std::nullopt;
  };
  for (;;) {
    if (auto r = reaped()) return *r;
    if (io_ctx::systemClock().wallMs() >= deadline_ms) break;
    sleepMs(20);
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 10; ++i) {
    if (auto r = reaped(); r && *r) return fail(Error::DaemonReadyTimeout);
    sleepMs(10);
  }
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 20; ++i) {
    if (auto r = reaped(); r && *r) break;
    sleepMs(10);
  }
  return fail(Error::DaemonReadyTimeout);
}

DaemonLog openDaemonLog(std::string_view home) {
  DaemonLog out;
  std::string path = std::string(home) + "/daemon-stderr.log";
  if (path.size() + 1 > 4096) return out;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) out.rotation_failure = std::string(errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
  } else if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= kDaemonLogRotateBytes) {
    std::string rotated = path + ".1";
    if (rotated.size() + 1 > 4096) {
      out.rotation_failure = std::string(errorName(rotated.size() == 4096 ? Error::NameTooLong : Error::NoSpaceLeft));
    } else if (::rename(path.c_str(), rotated.c_str()) != 0) {
      out.rotation_failure = std::string(errorName(errno_error::fromErrno(errno_error::Family::open, errno)));
    }
  }
  // The log is private to the home's owner. A name holding anything but a
  // regular file of this account kel made (a pipe, a link, a hard link) is
  // moved aside for a new log, rather than waited on or written through.
  auto opened = log_sink::openOwnLog(path);
  out.fd = aboveStdio(opened ? *opened : -1);
  if (out.fd < 0) out.rotation_failure.reset();
  return out;
}

void keepDaemonLogBounded(std::string_view home) {
  // Only the home's own log is rotated, never a file standard error was
  // pointed at by whoever started this process (the sink checks that).
  log_sink::bindStderrLog(std::string(home) + "/daemon-stderr.log", kDaemonLogRotateBytes);
  if (auto failed = log_sink::keepStderrLog()) log.warn("daemon log rotation failed err={}", errorName(*failed));
}

Result<NativeProcess> launchDaemon(std::string_view home, const LaunchRequest& request,
                                   const build_hash::CurrentImage& image, std::int64_t deadline_ms) {
  // Only the kel command serves a home: a test or a tool that links the
  // daemon's library would, exec'd as a daemon, run itself again instead.
  if (!ensure_lineage::isKelCommand()) {
    log.err("this program is not the kel command; no daemon is started from it");
    return fail(Error::NotTheKelCommand);
  }
  // The held image must still be the file that was hashed.
  int image_fd = image.file().handle();
  auto held = build_hash::fileIdentity(image_fd);
  if (!held || !(*held == image.identity())) return fail(Error::DaemonImageUnavailable);

  Fd null_fd(aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (null_fd.fd < 0) return fail(Error::DescriptorDupFailed);
  DaemonLog dlog = openDaemonLog(home);
  Fd log_fd(dlog.fd);

  auto prepared = birth_writer::LinuxPrepared::init(birth_ledger::Role::rpc_daemon, home, "");
  Fd birth_fd(aboveStdio(::memfd_create("kel-birth", MFD_CLOEXEC)));
  if (birth_fd.fd < 0) return fail(Error::BirthRecordUnavailable);
  {
    auto wire = daemon_exec::encodeBirthWire(prepared);
    std::size_t done = 0;
    while (done < wire.size()) {
      ssize_t n = ::pwrite(birth_fd.fd, wire.data() + done, wire.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(Error::BirthRecordUnavailable);
      done += static_cast<std::size_t>(n);
    }
  }

  char exe[4096];
  ssize_t exe_len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string argv0 = exe_len > 0 ? std::string(exe, static_cast<std::size_t>(exe_len)) : std::string("keld");

  daemon_exec::Daemon cont;
  cont.home = std::string(home);
  cont.image.identity = image.identity();
  cont.image.digest = image.digest();
  if (log_fd.fd >= 0) cont.log_rotation_failed = dlog.rotation_failure;
  cont.start = request.absent_only ? daemon_exec::Start::absentOnly(request.lock_fd) : daemon_exec::Start::replace();
  cont.birth_fd = birth_fd.fd;
  cont.schema = request.authority == SchemaAuthority::owner ? daemon_exec::Schema::owner : daemon_exec::Schema::deployed;

  daemon_exec::Launch launch;
  KEL_TRY_VOID(launch.init(image_fd, daemon_exec::argvWords(argv0, cont),
                           {null_fd.fd, null_fd.fd, log_fd.fd >= 0 ? log_fd.fd : null_fd.fd}));
  launch.handOn(birth_fd.fd);
  if (request.absent_only) launch.handOn(request.lock_fd);

  auto awaitServing = [&]() -> Result<void> {
    int err = 0;
    if (launch.awaitExec(deadline_ms, err) == daemon_exec::Launch::ExecResult::failed) {
      log.warn("daemon exec failed errno={}", errnoSymbol(err));
      return fail(Error::DaemonStartupFailed);
    }
    return {};
  };

  if (request.absent_only) {
    auto pid = posix_compat::fork();
    if (!pid) return fail(pid.error() == Error::SystemResources ? Error::SystemResources : Error::Unexpected);
    if (*pid == 0) {
      if (::setsid() < 0) ::_exit(1);
      launch.enterChildAndExec();
    }
    ::close(request.lock_fd);
    launch.closeWriter();
    KEL_TRY_VOID(awaitServing());
    auto id = nativeProcess(*pid);
    return id ? *id : NativeProcess{*pid, 0, 0};
  }

  auto report = KEL_TRY(posix_compat::pipeAboveStdio());
  daemon_exec::BirthWire scratch{};
  auto pid = posix_compat::fork();
  if (!pid) {
    ::close(report.read);
    ::close(report.write);
    return fail(pid.error() == Error::SystemResources ? Error::SystemResources : Error::Unexpected);
  }
  if (*pid == 0) {
    ::close(report.read);
    if (::setsid() < 0) ::_exit(1);
    daemon_exec::descendBirthWire(birth_fd.fd, scratch);
    pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(1);
    if (grandchild == 0) {
      ::close(report.write);
      launch.enterChildAndExec();
    }
    auto id = nativeProcess(grandchild);
    if (!id) ::_exit(1);
    char bytes[24] = {};
    std::memcpy(bytes, &id->pid, 4);
    std::memcpy(bytes + 8, &id->started_seconds, 8);
    std::memcpy(bytes + 16, &id->started_fraction, 8);
    ::_exit(::write(report.write, bytes, 24) == 24 ? 0 : 1);
  }
  ::close(report.write);
  launch.closeWriter();
  Fd report_read(report.read);
  auto status = waitPidUntil(*pid, deadline_ms);
  if (!status) return fail(status.error());
  if (*status != 0) return fail(Error::DaemonNotRunning);
  char bytes[24];
  const posix_compat::Filled got = posix_compat::readUpTo(report_read.fd, bytes);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error));
  if (got.count < 24) return fail(Error::DaemonStartupFailed);
  NativeProcess id;
  std::memcpy(&id.pid, bytes, 4);
  std::memcpy(&id.started_seconds, bytes + 8, 8);
  std::memcpy(&id.started_fraction, bytes + 16, 8);
  KEL_TRY_VOID(awaitServing());
  return id;
}

}  // namespace kel::daemon
