// Network dialing: every connection kel opens goes through here. Unix stream
// sockets to the home daemon, session hosts, the SSH owner service and agent
// sockets; TCP to forwarded remote daemons, the pairing port and the push
// providers. Dials are bounded by a monotonic deadline (absolute
// milliseconds, io_ctx::MonotonicMs) and never block past it, except the two
// plain forms without one. Every failed dial closes the socket it made.
// Sockets are close-on-exec; a returned stream is blocking.
//
// Used by one thread per connection; no state of its own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::net_compat {

// A Unix socket path must leave room for the NUL in the 108-byte field.
inline constexpr std::size_t kUnixPathMax = sizeof(sockaddr_un::sun_path) - 1;  // 107

struct Ip {
  enum class Family : std::uint8_t { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only
};

struct Address {
  sockaddr_storage any{};
  std::optional<std::string> unix_path;
  std::uint32_t os_socklen = 0;
  std::optional<Ip> ip;

  static Address initIp4(std::array<std::uint8_t, 4> bytes, std::uint16_t port);
  // NameTooLong beyond 107 bytes (or empty).
  static Result<Address> initUnix(std::string_view path);
  int family() const { return any.ss_family; }
  const sockaddr* sockaddrPtr() const { return reinterpret_cast<const sockaddr*>(&any); }
};

// A connected stream socket, closed by its destructor or close().
class Stream {
 public:
  Stream() = default;
  explicit Stream(int handle) : handle_(handle) {}
  ~Stream() { close(); }
  Stream(Stream&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  int handle() const { return handle_; }
  int release() {
    int h = handle_;
    handle_ = -1;
    return h;
  }
  void close();

 private:
  int handle_ = -1;
};

// socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0). Any failure logs the
// warning "dial socket failed err=<error>" (scope net_compat) and is
// SystemResources.
Result<int> dialSocket(int family);

// connect(2) on a Unix socket, blocking or not; one try is made even past
// the deadline. A listener whose accept queue is full is a busy server, not
// an absent one: the connect then waits in the kernel for room until the
// deadline (monotonic ms), bounded by the socket's send timeout, and the
// descriptor's flags and send timeout are as they were when it returns. Waiting there, not trying again after a
// pause, is what gets a client in beside peers that redial at once: the
// kernel wakes a waiting connect the moment the server accepts, before a
// redialing flood takes the room. 0 once connected, else the last errno:
// EAGAIN when the deadline passed with the queue still full.
int connectUnixPatiently(int fd, const sockaddr* addr, socklen_t len, std::int64_t deadline_ms);

// Every Unix socket of a home belongs to this account: a client checks the
// peer's uid (SO_PEERCRED) before it writes a byte, as the servers check
// theirs. PeerUidMismatch when the peer runs as another user; the errors of
// posix_compat::peerUid when its credentials cannot be read.
Result<void> requireOwnPeer(int fd);

// Connects before the deadline; a listener whose accept queue is full is
// tried again until then. NameTooLong for an empty path or one of 108 bytes
// or more; AccessDenied; FileNotFound (no socket file); ConnectionRefused
// (nobody listens, or a hang-up while waiting); ConnectionTimedOut;
// PeerUidMismatch (requireOwnPeer); Unexpected.
Result<Stream> dialUnixSocketTo(std::string_view path, std::int64_t deadline_ms);
// Deadline = now + timeout_ms (a 31-bit count).
Result<Stream> connectUnixSocketWithin(std::string_view path, std::uint32_t timeout_ms);
// Whether a listener holds the Unix socket at `path`, looked at without
// waiting: a connect taken at once by a peer of this account, or refused
// for now because its accept queue is full (a busy or stopped listener is
// still there). The connection is closed unused.
bool unixListenerAt(std::string_view path);

// The connect step of a TCP dial: returns 0 or an errno.
struct ConnectStart {
  int (*start)(int fd, const sockaddr* address, socklen_t length) = &systemStart;
  static int systemStart(int fd, const sockaddr* address, socklen_t length);
};

// Connects a TCP socket before the deadline, trusting SO_ERROR.
// AccessDenied; NetworkUnreachable; ConnectionRefused; ConnectionTimedOut;
// Unexpected.
Result<Stream> tcpConnectToAddressUntil(const Address& address, std::int64_t deadline_ms);
Result<Stream> tcpConnectToAddressWithin(const Address& address, std::uint32_t timeout_ms);
Result<Stream> tcpConnectToAddressUntilWithConnect(const Address& address, std::int64_t deadline_ms,
                                                   ConnectStart connect);

// The system resolver's IPv4 and IPv6 answers for host:port, in resolver
// order, into the front of `out` (at most out.size()). NameResolutionFailed
// when nothing usable comes back.
Result<std::span<Address>> resolveTcp(std::string_view host, std::uint16_t port,
                                      std::span<Address> out);
// One resolver answer as an Address; none for other families or sizes.
std::optional<Address> addressFromSockaddr(const sockaddr* address, socklen_t length);
Address addressFromIp(const Ip& ip);

// A listening Unix stream socket (backlog 128). Closing it does not remove
// the socket file.
class Server {
 public:
  struct Connection {
    Address address;
    Stream stream;
  };

  Server(Server&& o) noexcept;
  Server& operator=(Server&&) = delete;
  Server(const Server&) = delete;
  ~Server() { deinit(); }

  const std::optional<std::string>& path() const { return path_; }
  int fd() const { return fd_; }
  // A blocking accept (close-on-exec).
  Result<Connection> accept();
  void deinit();

 private:
  friend Result<Server> listenUnix(std::string_view path);
  Server(std::string path, Address address, int fd)
      : path_(std::move(path)), listen_address_(std::move(address)), fd_(fd) {}
  std::optional<std::string> path_;
  Address listen_address_;
  int fd_ = -1;
};

// Binds and listens; the socket file is made 0600 by the bind itself
// (posix_compat::bindPrivate). The same path limit as dialing (a path that
// could not be dialed is not listened on): NameTooLong. The caller removes a stale
// socket file first where it wants to.
Result<Server> listenUnix(std::string_view path);

}  // namespace kel::net_compat

// Shuts the socket down for writing, then for reading (waking a reader of
// it with end of input). -1 with the first failure's errno if the first
// shutdown failed, else the second's result.
extern "C" int kel_socket_shutdown_both(int fd);
