#include "state/process_birth.h"
#include "base/errno_error.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/posix_compat.h"
#include "state/epoch.h"

namespace kel::process_birth {
namespace {

// kill(pid, 0): whether the pid answers. ESRCH → ProcessNotFound.
Result<void> probe(std::int32_t pid, int sig) {
  if (::kill(pid, sig) == 0) return {};
  return fail(errno_error::fromErrno(errno_error::Family::process, errno));
}

bool differentBoot(const Identity& id, const std::array<char, kBootIdBytes>& now) {
  return std::memcmp(id.boot_id.data(), now.data(), kBootIdBytes) != 0;
}

Result<void> sameBoot(const Identity& id) {
  auto now = KEL_TRY(currentBootId());
  if (differentBoot(id, now)) return fail(Error::ProcessIdentityMismatch);
  return {};
}

}  // namespace

bool processRuns(std::int32_t pid) {
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  auto p = posix_compat::LinuxPeerProbe::process(pid);
  // An unreadable stat of a pid that answers counts as running.
  return !p || (p->state != 'Z' && p->state != 'X' && p->state != 'x');
}

Result<std::array<char, kBootIdBytes>> currentBootId() {
  auto id = epoch::readBootId();
  if (!id || id->size() != kBootIdBytes) return fail(Error::BootIdUnavailable);
  std::array<char, kBootIdBytes> out{};
  std::memcpy(out.data(), id->data(), kBootIdBytes);
  return out;
}

Result<Identity> Identity::capture(std::int32_t pid) {
  if (pid < 1) return fail(Error::ProcessIdentityUnknown);
  auto boot = KEL_TRY(currentBootId());
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  char buf[4096];
  std::size_t len = 0;
  bool content = false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
    len = got.count;
    // A stat line that fills the buffer is not one we can trust.
    content = got.error == 0 && got.count < sizeof buf;
    ::close(fd);
  }
  if (content) {
    if (auto start = posix_compat::procStartTime({buf, len})) {
      Identity id;
      id.start = *start;
      id.micros = 0;
      id.pid = pid;
      id.boot_id = boot;
      return id;
    }
  }
  auto p = probe(pid, 0);
  if (!p && p.error() == Error::ProcessNotFound) return fail(Error::ProcessNotFound);
  return fail(Error::ProcessIdentityUnknown);
}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    close();
    identity_ = o.identity_;
    fd_ = o.fd_;
    o.fd_.reset();
  }
  return *this;
}

void Handle::close() {
  if (fd_) ::close(*fd_);
  fd_.reset();
}

Result<Handle> Handle::open(const Identity& identity) {
  KEL_TRY_VOID(sameBoot(identity));
  long fd = ::syscall(SYS_pidfd_open, identity.pid, 0);
  if (fd < 0) {
    return fail(errno_error::fromErrno(errno, {{ESRCH, Error::ProcessNotFound}}, Error::ProcessIdentityUnknown));
  }
  // The handle owns the descriptor from here on: every failure below closes it.
  Handle handle(identity, static_cast<int>(fd));
  auto fresh = KEL_TRY(Identity::capture(identity.pid));
  if (!(fresh == identity)) return fail(Error::ProcessIdentityMismatch);
  if (!KEL_TRY(handle.alive())) return fail(Error::ProcessIdentityMismatch);
  return handle;
}

Result<Handle> Handle::openUnreapedChild(std::int32_t pid) {
  const Identity identity = KEL_TRY(Identity::capture(pid));
  long fd = ::syscall(SYS_pidfd_open, identity.pid, 0);
  if (fd < 0) {
    return fail(errno_error::fromErrno(errno, {{ESRCH, Error::ProcessNotFound}}, Error::ProcessIdentityUnknown));
  }
  Handle handle(identity, static_cast<int>(fd));
  // The pidfd was opened after the capture: the same start time proves it
  // names the captured process.
  auto fresh = KEL_TRY(Identity::capture(identity.pid));
  if (!(fresh == identity)) return fail(Error::ProcessIdentityMismatch);
  return handle;
}

Result<bool> Handle::alive() const {
  KEL_TRY_VOID(sameBoot(identity_));
  if (fd_) {
    pollfd p{*fd_, POLLIN, 0};
    for (;;) {
      int n = ::poll(&p, 1, 0);
      if (n >= 0) return n == 0;  // a pidfd turns readable once its process exited
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno, {{ENOMEM, Error::SystemResources}}, Error::Unexpected));
    }
  }
  auto r = probe(identity_.pid, 0);
  if (r) return fail(Error::ProcessIdentityUnsupported);
  if (r.error() == Error::ProcessNotFound) return false;
  return fail(r.error());
}

Result<void> Handle::signal(int sig) const {
  KEL_TRY_VOID(sameBoot(identity_));
  if (fd_) {
    if (::syscall(SYS_pidfd_send_signal, *fd_, sig, nullptr, 0) == 0 || errno == ESRCH) return {};
    return fail(Error::PrivateMasterStopFailed);
  }
  auto fresh = KEL_TRY(Identity::capture(identity_.pid));
  if (!(fresh == identity_)) return fail(Error::ProcessIdentityMismatch);
  return probe(identity_.pid, sig);
}

Result<bool> Handle::waitGone(std::uint32_t budget_ms) const {
  std::int64_t deadline = posix_compat::monotonicMs() + budget_ms;
  bool running = KEL_TRY(alive());
  for (;;) {
    if (!running) return true;
    std::int64_t left = deadline - posix_compat::monotonicMs();
    if (left < 1) return false;
    if (fd_) {
      pollfd p{*fd_, POLLIN, 0};
      int timeout = left > 2147483647 ? 2147483647 : static_cast<int>(left);
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return fail(Error::Unexpected);
    } else {
      ::usleep(10'000);
    }
    running = KEL_TRY(alive());
  }
}

Result<void> Handle::stop(std::uint32_t budget_ms) const {
  if (!KEL_TRY(alive())) return {};
  KEL_TRY_VOID(signal(SIGTERM));
  if (KEL_TRY(waitGone(budget_ms))) return {};
  KEL_TRY_VOID(signal(SIGKILL));
  if (KEL_TRY(waitGone(budget_ms))) return {};
  return fail(Error::PrivateMasterStillRunning);
}

}  // namespace kel::process_birth
