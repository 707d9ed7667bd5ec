/*
 * Session names are checked and turned into socket paths, and the sockets at those paths are
 * created, connected, accepted, listed and removed. A name passes through the prefix rule before
 * it is joined to the directory, and the length limit is applied again wherever an address is
 * built. Functions that return a descriptor hand it to the caller to close, and close it
 * themselves on failure. Accepted peers are checked by uid before the caller sees them.
 */
#include "session_host/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/refusal_fold.h"
#include "session_host/posix.h"

namespace kel::socket {
namespace {

// The length check comes before the copy because sun_path has a fixed size. The structure starts
// zeroed, so even a path of 107 bytes is followed by a NUL.
Result<sockaddr_un> address(std::string_view path) {
  sockaddr_un addr{};
  if (path.size() > kMaxSocketPath) return fail(Error::NameTooLong);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

std::string_view getSeshPrefix() { return env_vars::get(env_vars::Var::DOD_SESSION_PREFIX).value_or(""); }

Result<std::string> getSeshName(std::string_view requested) {
  std::string_view prefix = getSeshPrefix();
  if (prefix.empty() && requested.empty()) return fail(Error::SessionNameRequired);
  std::string name = std::string(prefix) + std::string(requested);
  // The joined name is checked, not its parts, so a prefix "." with a request "." is refused as
  // "..". A slash would lead out of the socket directory, and a NUL would cut the name short in
  // system calls.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..") {
    return fail(Error::InvalidSessionName);
  }
  return name;
}

Result<std::string> getSocketPath(std::string_view socket_dir, std::string_view session_name) {
  std::string p = std::string(socket_dir) + "/" + std::string(session_name);
  // A directory of 100 bytes leaves room for a name of 6, as the slash makes 107; a name of 7 is
  // refused.
  if (p.size() > kMaxSocketPath) return fail(Error::NameTooLong);
  return p;
}

Result<int> createSocket(std::string_view path) {
  int fd = KEL_TRY(posix::socket(SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC));
  // Failures after the socket exists leave through this lambda, so the single close below covers
  // them.
  auto r = [&]() -> Result<int> {
    sockaddr_un addr = KEL_TRY(address(path));
    // Made 0600 by the bind itself: only the owner may talk to a host, and
    // nothing is changed through the name afterwards.
    if (!posix_compat::bindPrivate(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
      return fail(errno_error::fromErrno(errno_error::Family::connect, errno));
    }
    std::string z(path);
    if (::listen(fd, 128) != 0) {
      // The bind has already created the name, so a failed listen removes it again. The error is
      // saved first because unlink may overwrite errno.
      int e = errno;
      ::unlink(z.c_str());
      if (e == EADDRINUSE) return fail(Error::AddressInUse);
      return fail(Error::Unexpected);
    }
    return fd;
  }();
  if (!r) ::close(fd);
  return r;
}

Result<int> sessionConnect(std::string_view path, std::uint32_t within_ms) {
  if (path.size() > kMaxSocketPath) return fail(Error::NameTooLong);
  // A host whose accept queue stays full (stopped, or crowded past its
  // backlog) is waited for until the deadline, never longer.
  auto s = net_compat::connectUnixSocketWithin(path, within_ms);
  // Only the timeout is renamed; other errors reach the caller as they are.
  if (!s) return fail(s.error() == Error::ConnectionTimedOut ? Error::WouldBlock : s.error());
  return s->release();
}

// Deleting relative to the open directory keeps the removal in that directory even if its path has
// since been renamed.
void cleanupStaleSocket(int dir_fd, std::string_view session_name) {
  log::default_log.warn("stale socket found, cleaning up session={}", session_name);
  std::string z(session_name);
  if (::unlinkat(dir_fd, z.c_str(), 0) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::open, errno);
    log::default_log.warn("failed to delete stale socket err={}", errorName(e));
  }
}

Result<void> checkPeerUid(int fd) {
  if (auto holder = checkPeerUidHolder(fd); !holder) return fail(holder.error());
  return {};
}

Result<pid_t> checkPeerUidHolder(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Failing to read the credentials refuses the peer just as a foreign uid does, so an
  // unidentified peer is not let through.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::PeerRefused);
  if (cred.uid != ::geteuid()) return fail(Error::PeerRefused);
  return cred.pid > 0 ? cred.pid : 0;
}

Result<int> acceptClient(int listen_fd) {
  // Any thread that accepts shares the one fold.
  static refusal_fold::Fold refusals{&refusal_fold::warnDefaultLog};
  // A failed accept, including one with no client waiting, returns here and is not counted as a
  // refusal.
  int fd = KEL_TRY(posix::accept(listen_fd));
  if (auto ok = checkPeerUid(fd); !ok) {
    refusals.noteLine("refused client of another uid", fmt::format("refused client of another uid fd={}", fd),
                      io_ctx::systemClock().monotonicMs());
    ::close(fd);
    return fail(ok.error());
  }
  return fd;
}

Result<std::vector<SessionSocketEntry>> listSessionSockets(std::string_view dir) {
  if (dir.empty() || dir[0] != '/') return fail(Error::BadPathName);
  std::string z(dir);
  DIR* d = ::opendir(z.c_str());
  if (!d) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  std::vector<SessionSocketEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) {
        ::closedir(d);
        return fail(Error::Unexpected);
      }
      break;
    }
    unsigned char type = e->d_type;
    // Some filesystems do not report entry types, so the entry itself is examined. Links are not
    // followed: a link to a socket is not listed, the same as when the type is known.
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) type = DT_SOCK;
    }
    if (type == DT_SOCK) {
      // Capacity is requested in steps of half again plus 8, so from 0 it asks for 8 and from 8
      // for 20.
      if (out.size() == out.capacity()) out.reserve(out.capacity() + out.capacity() / 2 + 8);
      out.push_back({e->d_name});
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace kel::socket
