// The kernel side of the socket peer proof (see posix_compat.h).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/io_ctx.h"
#include "base/posix_compat.h"

#ifndef SO_PEERPIDFD
// Headers that lack the name still build; whether the option works is decided by the running
// kernel, and peerPidfd turns a refusal into PeerIdentityUnsupported.
#define SO_PEERPIDFD 77
#endif

namespace kel::posix_compat {

// Succeeds only once a read returns 0 with room left in the buffer, so a caller never parses a
// cut-off file. A 1024-byte buffer therefore takes at most 1023 bytes, and an empty one fails
// without reading.
Result<std::size_t> readProcFile(std::string_view path, std::span<char> buffer) {
  auto fd = openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return fail(Error::PeerIdentityUnavailable);
  std::size_t got = 0;
  // Starts as the failure, so a full buffer and a read error both leave the loop with it and still
  // reach the close.
  Result<std::size_t> out = fail(Error::PeerIdentityUnavailable);
  while (true) {
    if (got == buffer.size()) break;  // filled: too long to be what we expect
    auto n = read(*fd, buffer.subspan(got));
    if (!n) break;
    if (*n == 0) {
      out = got;
      break;
    }
    got += *n;
  }
  close(*fd);
  return out;
}

// Takes the number from the first line that begins with "Pid:", so "pos:\t0\nPid:\t412\n" gives
// 412 while a line starting "NSpid:" is passed over. A negative number is returned as it stands;
// pidfdPid judges it.
std::optional<std::int32_t> procPid(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    if (line.starts_with("Pid:")) {
      line.remove_prefix(4);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
      std::int32_t v = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
      // The number must fill the whole trimmed line: "12x" stops the parse before the end and
      // gives nullopt, with no search for a later match.
      if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return std::nullopt;
      return v;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// On success the caller owns the descriptor and has to close it.
Result<int> LinuxPeerProbe::peerPidfd(int sock) {
  io_ctx::ensureInit();
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  errno = 0;
  auto r = socketOptionsCheck(::getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len));
  if (!r) {
    switch (r.error()) {
      case Error::AccessDenied: return fail(Error::PeerSocketAttestationDenied);
      case Error::BadFileDescriptor: return fail(Error::BadFileDescriptor);
      case Error::InvalidArgument:
      case Error::SocketNotConnected: return fail(Error::PeerIdentityUnavailable);
      case Error::OptionUnsupported: return fail(Error::PeerIdentityUnsupported);
      default: return fail(Error::Unexpected);
    }
  }
  // The kernel updates len to the size it wrote. On a mismatch, pidfd's starting value of -1 tells
  // whether there is a descriptor to close.
  if (len != sizeof pidfd) {
    if (pidfd >= 0) ::close(pidfd);
    return fail(Error::PeerIdentityUnavailable);
  }
  if (pidfd < 0) return fail(Error::PeerIdentityUnavailable);
  return pidfd;
}

Result<pid_t> LinuxPeerProbe::pidfdPid(int pidfd) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  char buf[1024];
  std::size_t n = KEL_TRY(readProcFile(path, buf));
  auto pid = procPid(std::string_view(buf, n));
  if (!pid || *pid < 0) return fail(Error::PeerIdentityUnavailable);
  // The kernel prints 0 when the process has no number in the pid namespace of this /proc, and -1
  // once it has been reaped, which the line above refuses.
  if (*pid == 0) return fail(Error::PeerForeignNamespace);
  return *pid;
}

Result<pid_t> LinuxPeerProbe::credentialPid(int sock) {
  auto pid = peerPid(sock);
  if (!pid) {
    if (pid.error() == Error::PeerForeignNamespace) return fail(Error::PeerForeignNamespace);
    return fail(Error::PeerIdentityUnavailable);
  }
  return *pid;
}

// Has three outcomes: a descriptor the caller owns, a success holding nullopt when pidfds can't be
// used here, and an error. Test the inner optional before using it.
Result<std::optional<int>> LinuxPeerProbe::openPidfd(pid_t pid) {
  io_ctx::ensureInit();
  long fd = ::syscall(SYS_pidfd_open, pid, 0u);
  if (fd >= 0) {
    // pidfds are close-on-exec by the kernel's own rule.
    return std::optional<int>(static_cast<int>(fd));
  }
  // Not an errno table: these say whether pidfds exist here at all (no:
  // absent) or whether this process is gone (the peer's identity is).
  int e = errno;
  if (e == EPERM || e == ENODEV || e == ENOSYS) return std::optional<int>();
  if (e == ESRCH || e == EINVAL) return fail(Error::PeerIdentityUnavailable);
  return fail(Error::Unexpected);
}

Result<bool> LinuxPeerProbe::pidfdAlive(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  auto r = poll::once(std::span<pollfd>(&p, 1), 0);
  if (!r) return fail(Error::Unexpected);
  // A pidfd turns readable when its process exits, so zero ready descriptors means it still runs.
  // An unreaped zombie counts as not alive.
  return *r == 0;
}

void LinuxPeerProbe::closePidfd(int pidfd) { ::close(pidfd); }

Result<ProcIdentity> LinuxPeerProbe::process(pid_t pid) {
  char path[48];
  if (std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid)) <= 0) {
    return fail(Error::Unexpected);
  }
  char buf[1024];
  std::size_t n = KEL_TRY(readProcFile(path, buf));
  std::string_view text(buf, n);
  auto start = procStartTime(text);
  if (!start) return fail(Error::PeerIdentityUnavailable);
  // The command name sits in parentheses and may itself hold spaces or ')', so the search runs
  // from the end: "412 (a) b) S 1" leaves "S 1", and the state is 'S'.
  std::string_view rest = text.substr(text.rfind(')') + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 2 || rest[1] != ' ') return fail(Error::PeerIdentityUnavailable);
  return ProcIdentity{*start, static_cast<std::uint8_t>(rest[0])};
}

Result<ProcessIdentity> linuxPeerProcess(int sock) {
  auto proof = KEL_TRY(LinuxPeerProof<LinuxPeerProbe>::open(sock));
  return proof.identity();
}

Result<ProcessIdentity> peerProcess(int sock) { return linuxPeerProcess(sock); }

}  // namespace kel::posix_compat
