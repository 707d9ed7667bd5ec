/*
 * Turns the return codes and errno of Linux system calls into Result values. A failing call takes
 * one of three ways out: numbers that a wrong argument would cause go to badArgument, which does
 * not return, some go through the shared errno tables by family, and the rest are named on the
 * spot. Transfers may be short, so a caller that needs all its bytes loops over the returned
 * count. The wait helpers at the end either reap a child or only look at it, and both give the
 * same raw status layout.
 */
#include "session_host/posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/assert.h"
#include "base/errno_error.h"

namespace kel::posix {
namespace {

// Marked noreturn so that callers can use it as the last statement of a branch; waitpid's loop
// ends in it without a return.
[[noreturn]] void badArgument(const char* call, int e) {
  std::string what = std::string(call) + " errno=" + std::to_string(e);
  ::kel::assertFailed(what.c_str(), __FILE__, __LINE__, call);
}

Error readError(int e) { return errno_error::fromErrno(errno_error::Family::read, e); }

Error writeError(int e) { return errno_error::fromErrno(errno_error::Family::write, e); }

}  // namespace

Result<int> socket(int type_flags) {
  int fd = ::socket(AF_UNIX, type_flags, 0);
  if (fd >= 0) return fd;
  return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
}

// A count of 0 is a success and means end of file, or an empty buffer.
Result<std::size_t> read(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // errno is copied at once, since any later library call may overwrite it.
    int e = errno;
    if (e == EINTR) continue;
    if (e == EFAULT || e == EINVAL) badArgument("read", e);
    return fail(readError(e));
  }
}

Result<std::size_t> pread(int fd, std::span<char> buf, off_t offset) {
  // A longer buffer is served in part: the caller sees a short count and continues at offset plus
  // count.
  std::size_t len = buf.size() > kMaxIo ? kMaxIo : buf.size();
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), len, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EFAULT) badArgument("pread", e);
    // These depend on the file or the offset, such as a pipe, which cannot seek, so they are
    // reported to the caller instead of stopping the process.
    if (e == ENXIO || e == EINVAL || e == ESPIPE || e == EOVERFLOW) return fail(Error::InvalidArgument);
    return fail(readError(e));
  }
}

Result<std::size_t> write(int fd, std::string_view bytes) {
  // An empty write succeeds without touching fd, so it says nothing about whether the descriptor
  // still works.
  if (bytes.empty()) return 0;
  std::size_t len = bytes.size() > kMaxIo ? kMaxIo : bytes.size();
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), len);
    if (n >= 0) return static_cast<std::size_t>(n);
    int e = errno;
    if (e == EINTR) continue;
    if (e == EFAULT || e == EDESTADDRREQ) badArgument("write", e);
    return fail(writeError(e));
  }
}

Result<int> poll(pollfd* fds, nfds_t count, int timeout_ms) {
  // -1 waits without limit and 0 returns at once; anything lower is refused before the call.
  if (timeout_ms < -1) return fail(Error::InvalidArgument);
  for (;;) {
    // A retry starts the full timeout again: interrupted after 900 of 1000 ms, it waits up to 1000
    // more.
    int n = ::poll(fds, count, timeout_ms);
    if (n >= 0) return n;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EFAULT) badArgument("poll", e);
    if (e == ENOMEM) return fail(Error::SystemResources);
    return fail(Error::InvalidArgument);
  }
}

Result<int> fcntl(int fd, int cmd, long arg) {
  for (;;) {
    int r = ::fcntl(fd, cmd, arg);
    if (r >= 0) return r;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EBADF || e == ENOTDIR || e == EINVAL) badArgument("fcntl", e);
    if (e == EPERM) return fail(Error::PermissionDenied);
    // POSIX lets a conflicting record lock report either number, so both mean the same here.
    if (e == EAGAIN || e == EACCES) return fail(Error::WouldBlock);
    if (e == EMFILE) return fail(Error::ProcessFdQuotaExceeded);
    return fail(Error::Unexpected);
  }
}

// The pair is the read end, then the write end.
Result<std::pair<int, int>> pipe2(int flags) {
  int p[2];
  if (::pipe2(p, flags) == 0) return std::pair{p[0], p[1]};
  int e = errno;
  if (e == EFAULT || e == EINVAL) badArgument("pipe2", e);
  if (e == ENFILE) return fail(Error::SystemFdQuotaExceeded);
  if (e == EMFILE) return fail(Error::ProcessFdQuotaExceeded);
  return fail(Error::Unexpected);
}

Result<void> flock(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e == EBADF || e == EINVAL) badArgument("flock", e);
    // Comes up only when op includes LOCK_NB; without it the call blocks until the lock is free.
    if (e == EWOULDBLOCK) return fail(Error::WouldBlock);
    if (e == ENOLCK) return fail(Error::SystemResources);
    return fail(Error::Unexpected);
  }
}

Result<int> accept(int listen_fd) {
  for (;;) {
    // Both flags are set by the accepting call itself, so a fork and exec on another thread finds
    // no moment when the new socket could be inherited.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EBADF || e == EFAULT || e == ENOTSOCK || e == EOPNOTSUPP) badArgument("accept", e);
    return fail(errno_error::fromErrno(errno_error::Family::accept, e));
  }
}

Result<int> dup2(int oldfd, int newfd) {
  for (;;) {
    int r = ::dup2(oldfd, newfd);
    if (r >= 0) return r;
    int e = errno;
    // On Linux EBUSY is a passing race with another thread that is just opening newfd, so trying
    // again is enough.
    if (e == EINTR || e == EBUSY) continue;
    if (e == EBADF || e == EINVAL) badArgument("dup2", e);
    if (e == EMFILE) return fail(Error::ProcessFdQuotaExceeded);
    return fail(Error::Unexpected);
  }
}

Result<void> kill(pid_t pid, int sig) {
  if (::kill(pid, sig) == 0) return {};
  int e = errno;
  if (e == EINVAL) badArgument("kill", e);
  return fail(errno_error::fromErrno(errno_error::Family::process, e));
}

Result<Reaped> waitpid(pid_t pid) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, 0);
    // With no WNOHANG the call returns a pid or -1, so everything past this line is a failure.
    if (r > 0) return Reaped{r, static_cast<std::uint32_t>(st)};
    int e = errno;
    if (e == EINTR) continue;
    if (e == ECHILD) return fail(Error::ChildNotOwned);
    badArgument("waitpid", e);
  }
}

// Packs waitid's separate code and status into the layout that WIFEXITED and its relatives read.
// Exit code 3 becomes 0x300, signal 11 with a core dump 0x8b, and plain signal 9 0x09.
std::uint32_t rawStatusFrom(int code, int status) {
  switch (code) {
    case CLD_EXITED: return static_cast<std::uint32_t>(status & 0xff) << 8;
    case CLD_DUMPED: return static_cast<std::uint32_t>(status & 0x7f) | 0x80;
    default: return static_cast<std::uint32_t>(status & 0x7f);
  }
}

Result<std::optional<std::uint32_t>> childExitStatus(pid_t pid) {
  KEL_ASSERT(pid > 0);
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child unreaped, so its pid stays reserved and a later waitpid still
    // gets the status.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      // waitid also returns 0 when no child has ended; the zeroed si_pid is what tells that case
      // apart.
      if (info.si_pid == 0) return std::optional<std::uint32_t>{};
      KEL_ASSERT(info.si_pid == pid);
      return std::optional<std::uint32_t>{rawStatusFrom(info.si_code, info.si_status)};
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EINVAL) badArgument("waitid", e);
    if (e == ECHILD) return fail(Error::ChildNotOwned);
    return fail(Error::ChildWaitFailed);
  }
}

Result<std::size_t> readInterruptible(int fd, std::span<char> buf) {
  // This 0 looks the same as end of file, so a caller has to know its buffer was not empty.
  if (buf.empty()) return 0;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  int e = errno;
  if (e == EINTR) return fail(Error::SignalInterrupt);
  if (e == EFAULT || e == EINVAL) badArgument("read", e);
  return fail(readError(e));
}

Result<std::size_t> writeInterruptible(int fd, std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::size_t len = bytes.size() > kMaxIo ? kMaxIo : bytes.size();
  // MSG_NOSIGNAL turns a closed peer into EPIPE, where a plain write would raise SIGPIPE.
  ssize_t n = ::send(fd, bytes.data(), len, MSG_NOSIGNAL);
  // A pipe, file or terminal is no socket and takes this second way, where SIGPIPE follows the
  // process's own setting.
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), len);
  if (n >= 0) return static_cast<std::size_t>(n);
  int e = errno;
  if (e == EINTR) return fail(Error::SignalInterrupt);
  if (e == EFAULT || e == EDESTADDRREQ) badArgument("write", e);
  return fail(writeError(e));
}

Result<int> pollInterruptible(pollfd* fd, int timeout_ms) {
  if (timeout_ms < -1) return fail(Error::InvalidArgument);
  // Exactly one entry is polled, so the result is 0 on timeout or 1 when something is ready.
  int n = ::poll(fd, 1, timeout_ms);
  if (n >= 0) return n;
  int e = errno;
  if (e == EINTR) return fail(Error::SignalInterrupt);
  if (e == ENOMEM) return fail(Error::SystemResources);
  if (e == EINVAL) return fail(Error::InvalidArgument);
  return fail(Error::Unexpected);
}

// Runs atexit handlers and static destructors, and the exit code is 1 in every case.
void exit() { std::exit(1); }

}  // namespace kel::posix
