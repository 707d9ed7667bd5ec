// Ending a session host: clients closed, the shell's process group hung up,
// given a 500 ms grace, then killed; survivors of the group swept; the shell
// reaped and its death reported; the socket closed and deleted.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/io_ctx.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/test_seams.h"
#include "session_host/host_record.h"
#include "session_host/posix.h"

namespace kel::host_record {
namespace {

constexpr std::int64_t kGraceMs = 500;
constexpr int kSliceMs = 10;
constexpr int kDrainReads = 64;

// The process group of pid from /proc/<pid>/stat, or 0.
pid_t processGroupOf(const char* pid_name) {
  std::string path = std::string("/proc/") + pid_name + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* close = std::strrchr(buf, ')');
  if (!close) return 0;
  // After ")": state, ppid, pgrp.
  char* p = close + 1;
  for (int field = 0; field < 3; ++field) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    if (field == 2) break;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
  }
  long v = std::strtol(p, nullptr, 10);
  return v > 0 ? static_cast<pid_t>(v) : 0;
}

enum class Sweep { none, survivor, unreadable };

Sweep scanForSurvivors(pid_t shell) {
  DIR* d = ::opendir("/proc");
  if (!d) return Sweep::unreadable;
  Sweep found = Sweep::none;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    bool digits = *name != 0;
    for (const char* c = name; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
    if (!digits || std::strtol(name, nullptr, 10) == shell) continue;
    if (processGroupOf(name) == shell) {
      found = Sweep::survivor;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Between closing the socket and removing it, connections to the name are
// refused. A test build can hold that moment open to show what a kill that
// meets it (as a loaded machine does by chance) makes of it.
void holdClosedSocket([[maybe_unused]] const io_ctx::Clock& clock) {
#if defined(KEL_TEST_SEAMS)
  if (auto ms = env_vars::getTestSeamNumber(env_vars::TestSeam::host_socket_unlink_delay_ms, 1, 10000)) {
    clock.sleepMs(static_cast<std::uint64_t>(*ms));
  }
#endif
}

void reportDeath(Record& d, std::optional<std::uint32_t> status) {
  if (!d.embedder_hooks.child_reaped) return;
  embedder::ChildReapedContext ctx{*d.cfg, d.session_name, d.pid, status,
                                   d.embedder_hooks.unlink_socket_on_teardown, !d.started_nothing};
  d.embedder_hooks.child_reaped(ctx);
}

}  // namespace

Result<void> Record::proveGroup() const {
  if (pty_child.tag != PtyChild::Tag::active && pty_child.tag != PtyChild::Tag::finished) {
    return fail(Error::PtyGroupUnavailable);
  }
  const auto& g = pty_child.group;
  if (g.leader != pid || g.leader < 2 || g.owner != ::getpid()) return fail(Error::PtyGroupUnavailable);
  KEL_TRY(posix::childExitStatus(g.leader));
  if (!pty_group::callerStandsApartFrom(g.leader)) return fail(Error::PtyGroupUnavailable);
  return {};
}

Result<void> Record::signalPtyGroup(int sig) {
  if (!proveGroup()) return fail(Error::PtyGroupUnavailable);
  if (pty_child.tag != PtyChild::Tag::active) return fail(Error::PtyGroupUnavailable);
  if (!proveGroup()) return fail(Error::PtyGroupUnavailable);
  auto r = posix::kill(-pty_child.group.leader, sig);
  if (!r && r.error() == Error::ProcessNotFound) return {};
  return r;
}

void Record::hangUpProcessGroup() {
  log::default_log.info("sending SIGHUP session={} pid={}", session_name, pid);
  if (auto r = signalPtyGroup(SIGHUP); !r) {
    log::default_log.warn("failed to send SIGHUP to pty child err={}", errorName(r.error()));
  }
}

void Record::killProcessGroup() {
  if (auto r = signalPtyGroup(SIGKILL); !r) {
    log::default_log.warn("failed to send SIGKILL to pty child err={}", errorName(r.error()));
  }
}

Result<std::uint32_t> Record::reapPtyChild() {
  KEL_TRY_VOID(proveGroup());
  auto r = KEL_TRY(posix::waitpid(pty_child.group.leader));
  pty_child = PtyChild{PtyChild::Tag::reaped, {}, r.status};
  return r.status;
}

void Record::awaitTerminalOutput(int master, int ms, const io_ctx::Clock& clock) {
  pollfd p{master, POLLIN, 0};
  int n = ::poll(&p, 1, ms);
  if (n < 0) {
    if (errno == EINTR) return;
    log::default_log.warn("failed to poll pty output err={}", errorName(errno_error::fromErrno(errno, {{ENOMEM, Error::SystemResources}},
                                                                       Error::InvalidArgument)));
    clock.sleepMs(static_cast<std::uint64_t>(ms));
    return;
  }
  if (n > 0 && !(p.revents & POLLIN)) clock.sleepMs(static_cast<std::uint64_t>(ms));
}

void Record::unlinkSocketOnTeardown(bool flag, int dir_fd) {
  if (!flag) return;
  log::default_log.info("deleting socket file session={}", session_name);
  if (::unlinkat(dir_fd, session_name.c_str(), 0) != 0) {
    log::default_log.warn("failed to delete socket file err={}",
                   errorName(errno_error::fromErrno(errno, {{ENOENT, Error::FileNotFound}, {EACCES, Error::AccessDenied}},
                                       Error::Unexpected)));
  }
}

void Record::deinit() {
  pty_write_buf.clear();
  pty_write_buf.shrink_to_fit();
  clients.clear();
  labels.clear();
}

void Record::teardownAfterFork(int dir_fd, int listen_fd, daemonize::PtyInfo& pty, const io_ctx::Clock& clock) {
  const bool unlink_flag = embedder_hooks.unlink_socket_on_teardown;
  auto closeMaster = [&] {
    if (pty.master_fd >= 0) ::close(pty.master_fd);
    pty.master_fd = -1;
  };
  auto finalReap = [&] {
    if (auto r = reapPtyChild(); !r) log::default_log.warn("failed to reap pty child err={}", errorName(r.error()));
    deinit();
  };

  if (pty_child.tag == PtyChild::Tag::finished) {
    log::default_log.info("kill received session={}", session_name);
    if (auto r = reapPtyChild(); !r) {
      log::default_log.warn("failed to reap pty child err={}", errorName(r.error()));
      return;
    }
  }
  if (pty_child.tag == PtyChild::Tag::reaped) {
    shutdown();
    closeMaster();
    reportDeath(*this, pty_child.raw_status);
    ::close(listen_fd);
    holdClosedSocket(clock);
    unlinkSocketOnTeardown(unlink_flag, dir_fd);
    deinit();
    return;
  }
  if (auto proof = proveGroup(); !proof) {
    log::default_log.warn("pty teardown refused err={}", errorName(proof.error()));
    return;
  }

  log::default_log.info("kill received session={}", session_name);
  shutdown();
  hangUpProcessGroup();
  const std::int64_t grace_start = clock.monotonicMs();
  std::optional<std::uint32_t> exited;
  std::int64_t elapsed = 0;
  for (;;) {
    char buf[4096];
    for (int i = 0; i < kDrainReads && pty.master_fd >= 0; ++i) {
      auto n = posix::read(pty.master_fd, buf);
      if (n && *n > 0) continue;
      if (!n && n.error() != Error::InputOutput && n.error() != Error::WouldBlock) {
        log::default_log.warn("failed to discard pty output err={}", errorName(n.error()));
      }
      break;
    }
    elapsed = clock.monotonicMs() - grace_start;
    elapsed = elapsed < 0 ? 0 : elapsed > kGraceMs ? kGraceMs : elapsed;
    // A failed query leaves the shell's state unknown: keep waiting within
    // the grace and kill it after, as for a shell that did not exit.
    if (auto st = posix::childExitStatus(pid); st && *st) {
      exited = **st;
      break;
    }
    if (elapsed >= kGraceMs) break;
    int slice = static_cast<int>(kGraceMs - elapsed);
    awaitTerminalOutput(pty.master_fd, slice < kSliceMs ? slice : kSliceMs, clock);
  }

  if (exited) {
    std::int64_t window = kGraceMs - elapsed;
    if (window < kSliceMs) window = kSliceMs;
    reportDeath(*this, exited);
    ::close(listen_fd);
    holdClosedSocket(clock);
    unlinkSocketOnTeardown(unlink_flag, dir_fd);
    closeMaster();
    if (proveGroup()) {
      std::int64_t counter = 0;
      for (;;) {
        Sweep s = scanForSurvivors(pid);
        if (s == Sweep::none) break;
        if (counter < window) {
          clock.sleepMs(kSliceMs);
          counter += kSliceMs;
          continue;
        }
        if (auto r = signalPtyGroup(SIGKILL); !r && r.error() != Error::ProcessNotFound) {
          log::default_log.warn("failed to send SIGKILL to pty group err={}", errorName(r.error()));
        }
        break;
      }
    }
    finalReap();
    return;
  }

  killProcessGroup();
  closeMaster();
  std::optional<std::uint32_t> status;
  if (auto r = reapPtyChild(); r) {
    status = *r;
  } else {
    log::default_log.err("failed to reap pty child err={}", errorName(r.error()));
  }
  reportDeath(*this, status);
  ::close(listen_fd);
  holdClosedSocket(clock);
  unlinkSocketOnTeardown(unlink_flag, dir_fd);
  deinit();
}

}  // namespace kel::host_record
