// A socket file nobody listens on, as a host that ended leaves behind: bound
// at a path of the test's choosing, then its descriptor closed.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kel::test {

inline bool bindStale(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

}  // namespace kel::test
