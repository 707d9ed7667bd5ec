// Whether the peer of a connected Unix socket runs as this process's
// effective uid (SO_PEERCRED), for the tests' stand-ins of kel's processes
// and the tests' own clients of kel's sockets: every Unix socket of a home
// belongs to one account, so a stand-in closes another account's connection
// before it reads a byte of it, as kel's servers do, and a client trusts an
// answer only from a peer of its own account. Header only and free of
// GoogleTest, so the fuzz targets and benchmarks use it too. It makes one
// system call and nothing else (posix_compat::peerUid first sets up kel's
// process state, which a forked child of a threaded test must not touch), so
// the stand-ins that serve from such a child call it too.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kel::test {

// Whose listener a test client takes: only this account's, as kel's
// clients do, or anyone's, for a test that plays another account against
// kel's server so that only the server's own check of its peer stands.
enum class Peer : bool { own, any };

// False too when the peer's credentials cannot be read.
inline bool peerIsThisAccount(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// For a connection just accepted: when its peer is another account (or
// cannot be told) it is closed unread and true returned, and the caller
// goes on to the next connection.
inline bool closedAsStranger(int fd) {
  if (peerIsThisAccount(fd)) return false;
  ::close(fd);
  return true;
}

// Bounds every blocking read and write of an accepted connection, so a
// stand-in whose client stops mid-exchange goes on (and its owner can join
// it) instead of waiting for good.
inline void boundIo(int fd, int seconds = 120) {
  const timeval t{seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

}  // namespace kel::test
