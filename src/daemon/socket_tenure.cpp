// Judging a bound socket's tenure from its path; see the header.
#include "daemon/socket_tenure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/net_compat.h"
#include "base/posix_compat.h"

namespace kel::socket_tenure {

namespace {

enum class Answer { ours, other, unasked };

// Who listens on `path`: a connection made without waiting, whose peer is
// the process that listens there. A full backlog cannot be asked now; the
// connection is closed at once, which the listener reads as an empty peer.
Answer askListener(std::string_view path) {
  auto stream = net_compat::dialUnixSocketTo(path, posix_compat::monotonicMs());
  if (!stream) return stream.error() == Error::ConnectionTimedOut ? Answer::unasked : Answer::other;
  auto pid = posix_compat::peerPid(stream->handle());
  if (!pid) return Answer::unasked;
  return *pid == ::getpid() ? Answer::ours : Answer::other;
}

}  // namespace

std::optional<BoundSocket> record(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return BoundSocket{st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_ino};
}

Tenure judge(std::string_view path, std::optional<BoundSocket>& bound) {
  if (!bound) return Tenure::undecided;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return errno == ENOENT ? Tenure::displaced : Tenure::undecided;
  if (st.st_ino != bound->inode) return Tenure::displaced;
  if (st.st_ctim.tv_sec == bound->ctime_sec && st.st_ctim.tv_nsec == bound->ctime_nsec) return Tenure::held;
  switch (askListener(path)) {
    case Answer::ours:
      bound->ctime_sec = st.st_ctim.tv_sec;
      bound->ctime_nsec = st.st_ctim.tv_nsec;
      return Tenure::held;
    case Answer::other: return Tenure::displaced;
    case Answer::unasked: return Tenure::undecided;
  }
  return Tenure::undecided;
}

}  // namespace kel::socket_tenure
