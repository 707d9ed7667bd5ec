// Session names, socket paths, and the session sockets themselves.
//
// A host listens on "<socket_dir>/<session name>". The socket is created
// 0600 inside a 0700 directory and every accepted peer must run under the
// host's own uid (SO_PEERCRED), because the socket accepts input, task runs
// and kills for the user's shell. Callers: host start-up, the verbs, the
// attach client; any thread.
#pragma once

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::socket {

// Longest socket path: the 108-byte address field less its NUL.
inline constexpr std::size_t kMaxSocketPath = 107;

std::string_view getSeshPrefix();
// Prefix + requested name; SessionNameRequired or InvalidSessionName.
Result<std::string> getSeshName(std::string_view requested);
Result<std::string> getSocketPath(std::string_view socket_dir, std::string_view session_name);

// A listening, non-blocking, close-on-exec socket of mode 0600 at path.
Result<int> createSocket(std::string_view path);
// A connected, blocking, close-on-exec socket to a peer of this account
// (PeerUidMismatch otherwise, before a byte is written). A listener whose
// accept queue stays full past `within_ms` is WouldBlock.
inline constexpr std::uint32_t kSessionConnectMs = 5000;
Result<int> sessionConnect(std::string_view path, std::uint32_t within_ms = kSessionConnectMs);
// Deletes a stale socket file inside the open socket directory; logs, never fails.
void cleanupStaleSocket(int dir_fd, std::string_view session_name);

// Accepts one client (non-blocking, close-on-exec). A peer of another uid is
// closed at once and reported as PeerRefused; its line is folded per second,
// as a stream of them repeats it.
Result<int> acceptClient(int listen_fd);
// PeerRefused unless the connected peer has our effective uid.
Result<void> checkPeerUid(int fd);
// The same check, and the peer's process from the same credentials read (0
// when it cannot be told): a server that turns a flood of connections over
// asks the kernel once per connection for both.
Result<pid_t> checkPeerUidHolder(int fd);

struct SessionSocketEntry {
  std::string name;
};
// The names of the Unix sockets in an absolute directory, in directory order.
Result<std::vector<SessionSocketEntry>> listSessionSockets(std::string_view dir);

}  // namespace kel::socket
