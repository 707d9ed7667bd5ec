/*
 * Dials Unix and TCP stream sockets within a deadline, resolves host names to addresses and
 * listens on Unix paths. For a dial, startDialing opens a non-blocking socket into a Dialing, the
 * connect is started and, while it is pending, poll waits for the time left; connected() then
 * restores the flags and moves the descriptor into a Stream. A dial that fails earlier leaves the
 * descriptor to Dialing's destructor. Deadlines are absolute monotonic times, so an interrupted
 * wait recomputes what remains instead of starting over. Unix dials also pass requireOwnPeer
 * before the caller gets the stream.
 */
#include "base/net_compat.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"

namespace kel::net_compat {
namespace {

constexpr auto kLog = log::scoped("net_compat");

Error socketError(int e) { return errno_error::fromErrno(errno_error::Family::socket, e); }

// A dial socket in non-blocking mode, with the flags to restore.
struct Dialing {
  // Negative while nothing is owned: before the socket is made, and again once connected() has
  // handed it on.
  int fd = -1;
  int flags = 0;
  ~Dialing() {
    if (fd >= 0) ::close(fd);
  }
  Result<Stream> connected() {
    // The flags go back before ownership moves, so a failure here still leaves the descriptor to
    // the destructor.
    if (!posix_compat::setStatusFlags(fd, flags)) return fail(Error::Unexpected);
    int f = fd;
    // Without this the destructor would close the descriptor the returned Stream now owns.
    fd = -1;
    return Stream(f);
  }
};

Result<void> startDialing(Dialing& d, int family) {
  // Stored in `d` before the flag calls, so that a failure in those is cleaned up by the caller's
  // Dialing.
  d.fd = KEL_TRY(dialSocket(family));
  auto flags = posix_compat::getStatusFlags(d.fd);
  if (!flags || !posix_compat::setStatusFlags(d.fd, *flags | O_NONBLOCK)) return fail(Error::Unexpected);
  d.flags = *flags;
  return {};
}

// poll takes its timeout as an int, so a longer wait is cut to INT_MAX. Callers pass a positive
// remainder, as a negative one would make poll wait without limit.
int clampMs(std::int64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

// Fills `addr` only for a path of 1 to 107 bytes. Zeroing it first supplies the terminating NUL,
// which the length counts: with sun_path at offset 2, the 6 bytes of "/tmp/a" give 2 + 6 + 1 = 9.
Result<void> unixAddress(std::string_view path, sockaddr_un& addr, socklen_t& len) {
  if (path.empty() || path.size() > kUnixPathMax) return fail(Error::NameTooLong);
  addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return {};
}

Error unixConnectError(int e) { return errno_error::fromErrno(errno_error::Family::connect, e); }

Error tcpError(int e) { return errno_error::fromErrno(errno_error::Family::connect, e); }

bool inProgress(int e) { return e == EAGAIN || e == EALREADY || e == EINPROGRESS; }

}  // namespace

// ---- Address ----

Address Address::initIp4(std::array<std::uint8_t, 4> bytes, std::uint16_t port) {
  Ip ip;
  ip.family = Ip::Family::v4;
  std::memcpy(ip.bytes.data(), bytes.data(), 4);
  ip.port = port;
  return addressFromIp(ip);
}

Result<Address> Address::initUnix(std::string_view path) {
  Address a;
  sockaddr_un un{};
  socklen_t len = 0;
  KEL_TRY_VOID(unixAddress(path, un, len));
  std::memcpy(&a.any, &un, sizeof un);
  a.os_socklen = len;
  a.unix_path = std::string(path);
  return a;
}

// Builds the socket address and keeps `ip` beside it. The port is in host order in `ip` and in
// network order in `any`; flowinfo and scope_id are copied unchanged both here and in
// addressFromSockaddr, so the two functions must stay in step.
Address addressFromIp(const Ip& ip) {
  Address a;
  a.ip = ip;
  if (ip.family == Ip::Family::v4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(ip.port);
    std::memcpy(&in.sin_addr, ip.bytes.data(), 4);
    std::memcpy(&a.any, &in, sizeof in);
    a.os_socklen = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(ip.port);
    in6.sin6_flowinfo = ip.flowinfo;
    in6.sin6_scope_id = ip.scope_id;
    std::memcpy(&in6.sin6_addr, ip.bytes.data(), 16);
    std::memcpy(&a.any, &in6, sizeof in6);
    a.os_socklen = sizeof in6;
  }
  return a;
}

std::optional<Address> addressFromSockaddr(const sockaddr* address, socklen_t length) {
  // This bound is what lets the copy of `length` bytes into `a.any` below fit.
  if (!address || length > sizeof(sockaddr_storage)) return std::nullopt;
  Ip ip;
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    // Copied into a local of the right type rather than read through a cast pointer, which needs
    // no alignment from the caller's buffer.
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    ip.family = Ip::Family::v4;
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    ip.port = ntohs(in.sin_port);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    ip.family = Ip::Family::v6;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    ip.port = ntohs(in6.sin6_port);
    ip.flowinfo = in6.sin6_flowinfo;
    ip.scope_id = in6.sin6_scope_id;
  } else {
    return std::nullopt;
  }
  Address a;
  std::memcpy(&a.any, address, length);
  a.os_socklen = length;
  a.ip = ip;
  return a;
}

// ---- Stream ----

Stream& Stream::operator=(Stream&& o) noexcept {
  // Assigning a stream to itself would otherwise close its descriptor and lose it.
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

void Stream::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

// ---- dialing ----

Result<int> dialSocket(int family) {
  io_ctx::ensureInit();
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) return fd;
  // The precise cause goes to the log alone; callers get SystemResources whatever errno said.
  kLog.warn("dial socket failed err={}", socketError(errno));
  return fail(Error::SystemResources);
}

int connectUnixPatiently(int fd, const sockaddr* addr, socklen_t len, std::int64_t deadline_ms) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  // Most listeners have room: one try that does not wait, even past the
  // deadline.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int e = 0;
  // Non-blocking here, so a full accept queue shows as EAGAIN at once instead of holding the
  // caller.
  do e = ::connect(fd, addr, len) == 0 ? 0 : errno;
  while (e == EINTR);
  if (e == EAGAIN) {
    timeval was{};
    socklen_t was_len = sizeof was;
    // The old send timeout is read before anything changes, so it can be put back after the loop;
    // blocking mode is then needed for the kernel to wait for room.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &was, &was_len) != 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      e = errno;
    } else {
      while (true) {
        // Measured again on each turn, so signals that interrupt the connect cannot stretch the
        // wait past the deadline.
        const std::int64_t left_ms = deadline_ms - posix_compat::monotonicMs();
        if (left_ms <= 0) {
          e = EAGAIN;
          break;
        }
        // Never zero, which would wait forever.
        const timeval bound{static_cast<time_t>(left_ms / 1000), static_cast<suseconds_t>((left_ms % 1000) * 1000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
          e = errno;
          break;
        }
        e = ::connect(fd, addr, len) == 0 ? 0 : errno;
        // Only an interruption goes round again. A send timeout that runs out ends the connect
        // with EAGAIN, which is the result reported for a passed deadline.
        if (e != EINTR) break;
      }
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &was, sizeof was);
    }
  }
  // Runs after failures too. An error in restoring the flags is reported only if the connect
  // succeeded, so it never hides the connect's own errno.
  if (::fcntl(fd, F_SETFL, flags) != 0 && e == 0) e = errno;
  return e;
}

Result<void> requireOwnPeer(int fd) {
  auto uid = posix_compat::peerUid(fd);
  if (!uid) return fail(uid.error());
  if (*uid != posix_compat::geteuid()) return fail(Error::PeerUidMismatch);
  return {};
}

namespace {

Result<Stream> dialUnix(std::string_view path, std::int64_t deadline_ms) {
  sockaddr_un addr{};
  socklen_t len = 0;
  KEL_TRY_VOID(unixAddress(path, addr, len));
  Dialing d;
  KEL_TRY_VOID(startDialing(d, AF_UNIX));
  int e = connectUnixPatiently(d.fd, reinterpret_cast<sockaddr*>(&addr), len, deadline_ms);
  if (e == 0) return d.connected();
  // connectUnixPatiently has already waited for room, so EAGAIN here means the deadline passed. It
  // must be tested before inProgress, which also accepts EAGAIN and would send it on to poll.
  if (e == EAGAIN) return fail(Error::ConnectionTimedOut);
  if (!inProgress(e)) return fail(unixConnectError(e));
  while (true) {
    std::int64_t remaining = deadline_ms - posix_compat::monotonicMs();
    if (remaining <= 0) return fail(Error::ConnectionTimedOut);
    pollfd p{d.fd, POLLOUT, 0};
    auto r = poll::once(std::span<pollfd>(&p, 1), clampMs(remaining));
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      return fail(Error::Unexpected);
    }
    if (*r == 0) return fail(Error::ConnectionTimedOut);
    // Checked before success, because poll can report these bits together with POLLOUT.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail(Error::ConnectionRefused);
    return d.connected();
  }
}

}  // namespace

Result<Stream> dialUnixSocketTo(std::string_view path, std::int64_t deadline_ms) {
  // The Stream owns the socket from here, so a failed peer check closes it on return.
  Stream s = KEL_TRY(dialUnix(path, deadline_ms));
  KEL_TRY_VOID(requireOwnPeer(s.handle()));
  return s;
}

Result<Stream> connectUnixSocketWithin(std::string_view path, std::uint32_t timeout_ms) {
  // The mask keeps the low 31 bits: 5000 stays 5000, while 0x80000000 becomes 0 and makes the
  // deadline now, which still allows the one immediate connect.
  return dialUnixSocketTo(path, posix_compat::monotonicMs() + (timeout_ms & 0x7fffffffu));
}

bool unixListenerAt(std::string_view path) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!unixAddress(path, addr, len)) return false;
  Dialing d;
  if (!startDialing(d, AF_UNIX)) return false;
  int e = 0;
  do e = ::connect(d.fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
  while (e == EINTR);
  // A full queue gives no connection whose peer could be asked, so it answers yes by itself.
  if (e == EAGAIN) return true;
  return e == 0 && requireOwnPeer(d.fd).has_value();
}

// Returns the errno as a value, so a replacement `start` can report a result without touching
// errno.
int ConnectStart::systemStart(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length) == 0 ? 0 : errno;
}

Result<Stream> tcpConnectToAddressUntilWithConnect(const Address& address, std::int64_t deadline_ms,
                                                   ConnectStart connect) {
  Dialing d;
  KEL_TRY_VOID(startDialing(d, address.family()));
  // An Address whose os_socklen was never set is passed with length 16; the functions here that
  // build one all set it.
  socklen_t len = address.os_socklen ? address.os_socklen : 16;
  int e = connect.start(d.fd, address.sockaddrPtr(), len);
  if (e == 0) return d.connected();
  if (!inProgress(e)) return fail(tcpError(e));
  while (true) {
    std::int64_t remaining = deadline_ms - posix_compat::monotonicMs();
    if (remaining < 1) return fail(Error::ConnectionTimedOut);
    pollfd p{d.fd, POLLOUT, 0};
    auto r = poll::once(std::span<pollfd>(&p, 1), clampMs(remaining));
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      return fail(Error::Unexpected);
    }
    // Back to the clock rather than straight to a timeout: a wait shortened by clampMs may end
    // with time still left.
    if (*r == 0) continue;
    // A finished connect wakes poll whether it succeeded or failed; SO_ERROR tells which, with 0
    // for success and otherwise the errno to map.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    errno = 0;
    if (!posix_compat::socketOptionsCheck(::getsockopt(d.fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len)))
      return fail(Error::Unexpected);
    if (so_error == 0) return d.connected();
    return fail(tcpError(so_error));
  }
}

Result<Stream> tcpConnectToAddressUntil(const Address& address, std::int64_t deadline_ms) {
  return tcpConnectToAddressUntilWithConnect(address, deadline_ms, ConnectStart{});
}

Result<Stream> tcpConnectToAddressWithin(const Address& address, std::uint32_t timeout_ms) {
  return tcpConnectToAddressUntil(address, posix_compat::monotonicMs() + (timeout_ms & 0x7fffffffu));
}

// ---- resolving ----

namespace {
// Skips answers that addressFromSockaddr cannot represent without spending a slot on them: with
// room for two, an IPv4, an unsupported and an IPv6 answer fill both. Stops once `out` is full.
std::size_t collectResolved(const addrinfo* list, std::span<Address> out) {
  std::size_t n = 0;
  for (const addrinfo* ai = list; ai && n < out.size(); ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    auto a = addressFromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (a) out[n++] = std::move(*a);
  }
  return n;
}
}  // namespace

Result<std::span<Address>> resolveTcp(std::string_view host, std::uint16_t port,
                                      std::span<Address> out) {
  io_ctx::ensureInit();
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  std::string host_z(host);
  char service[8];
  if (std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port)) <= 0)
    return fail(Error::InvalidPort);
  addrinfo hints{};
  // Asking for stream sockets avoids repeated answers for other socket types; the family stays
  // unspecified, so both IPv4 and IPv6 can come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host_z.c_str(), service, &hints, &list) != 0) return fail(Error::NameResolutionFailed);
  // The addresses are copied into `out`, so the list can be freed before the result is used. The
  // returned span views the caller's storage and lives no longer than it.
  std::size_t n = collectResolved(list, out);
  ::freeaddrinfo(list);
  if (n == 0) return fail(Error::NameResolutionFailed);
  return out.first(n);
}

// ---- listening ----

Server::Server(Server&& o) noexcept
    : path_(std::move(o.path_)), listen_address_(std::move(o.listen_address_)), fd_(o.fd_) {
  // Leaves the moved-from server nothing to close in its destructor.
  o.fd_ = -1;
}

// May be called before the destructor or repeatedly, since the descriptor is forgotten once
// closed.
void Server::deinit() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Server::Connection> Server::accept() {
  int fd = KEL_TRY(posix_compat::accept(fd_, SOCK_CLOEXEC));
  // The address is a copy of the one listened on, not the connecting peer's.
  return Connection{listen_address_, Stream(fd)};
}

Result<Server> listenUnix(std::string_view path) {
  // Checked before the socket is made, so a path of bad length fails with nothing to close. Until
  // Server takes the descriptor, each failure below has to close it by hand.
  Address address = KEL_TRY(Address::initUnix(path));
  int fd = KEL_TRY(dialSocket(AF_UNIX));
  auto bound = posix_compat::bindPrivate(fd, address.sockaddrPtr(), address.os_socklen);
  if (!bound) {
    ::close(fd);
    return fail(bound.error());
  }
  if (::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(errno_error::fromErrno(e, {{EADDRINUSE, Error::AddressInUse}}, Error::Unexpected));
  }
  return Server(std::string(path), std::move(address), fd);
}

}  // namespace kel::net_compat

extern "C" int kel_socket_shutdown_both(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) {
    // Reading is still shut down when the write side fails, so a blocked reader wakes; errno is
    // kept across that second call, which may change it.
    int e = errno;
    ::shutdown(fd, SHUT_RD);
    errno = e;
    return -1;
  }
  return ::shutdown(fd, SHUT_RD);
}
