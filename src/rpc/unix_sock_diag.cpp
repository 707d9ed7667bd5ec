#include "rpc/unix_sock_diag.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/errno_error.h"
#include "state/birth_registry.h"

namespace kel::unix_sock_diag {

namespace {

constexpr std::uint8_t kListen = 10;  // TCP_LISTEN, the state a listening Unix socket reports
constexpr std::size_t kDatagramMax = 64 * 1024;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

template <class T>
T fieldAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The name as the text table shows it.
std::string shownName(std::span<const std::uint8_t> name) {
  if (name.empty()) return {};
  std::string out(reinterpret_cast<const char*>(name.data()), name.size());
  if (out[0] != '\0') {
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    return out;
  }
  std::replace(out.begin(), out.end(), '\0', '@');
  return out;
}

// The socket that one SOCK_DIAG_BY_FAMILY message names, when it is a
// listening stream socket bound to a name.
Result<std::optional<Socket>> socketOf(std::span<const std::uint8_t> body) {
  if (body.size() < sizeof(unix_diag_msg)) return fail(Error::RpcListenerInspectionFailed);
  const auto msg = fieldAt<unix_diag_msg>(body, 0);
  std::optional<std::string> name;
  std::size_t at = align4(sizeof(unix_diag_msg));
  while (at + sizeof(nlattr) <= body.size()) {
    const auto attr = fieldAt<nlattr>(body, at);
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > body.size() - at)
      return fail(Error::RpcListenerInspectionFailed);
    if ((attr.nla_type & NLA_TYPE_MASK) == UNIX_DIAG_NAME)
      name = shownName(body.subspan(at + sizeof(nlattr), attr.nla_len - sizeof(nlattr)));
    at += std::min(align4(attr.nla_len), body.size() - at);
  }
  if (msg.udiag_family != AF_UNIX || msg.udiag_type != SOCK_STREAM || msg.udiag_state != kListen || !name ||
      name->empty())
    return std::optional<Socket>{};
  return std::optional<Socket>{Socket{msg.udiag_ino, std::move(*name)}};
}

}  // namespace

Result<Step> decodeReply(std::span<const std::uint8_t> datagram, std::uint32_t seq, std::vector<Socket>& out) {
  std::size_t at = 0;
  while (at < datagram.size()) {
    if (datagram.size() - at < sizeof(nlmsghdr)) return fail(Error::RpcListenerInspectionFailed);
    const auto header = fieldAt<nlmsghdr>(datagram, at);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - at)
      return fail(Error::RpcListenerInspectionFailed);
    if (header.nlmsg_seq != seq) return fail(Error::RpcListenerInspectionFailed);
    const auto body = datagram.subspan(at + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr));
    switch (header.nlmsg_type) {
      case NLMSG_DONE: return Step::done;
      case NLMSG_ERROR: {
        if (body.size() < sizeof(int)) return fail(Error::RpcListenerInspectionFailed);
        const int code = -fieldAt<int>(body, 0);
        // No unix_diag in this kernel, or the query refused here.
        if (code == ENOENT || code == EPERM || code == EACCES || code == EOPNOTSUPP) return Step::unavailable;
        return fail(Error::RpcListenerInspectionFailed);
      }
      case SOCK_DIAG_BY_FAMILY:
        if (auto socket = KEL_TRY(socketOf(body))) {
          if (out.size() >= kMaxSockets) return fail(Error::RpcListenerInspectionTooLarge);
          out.push_back(std::move(*socket));
        }
        break;
      default: return fail(Error::RpcListenerInspectionFailed);
    }
    at += std::min(align4(header.nlmsg_len), datagram.size() - at);
  }
  return Step::more;
}

Result<std::optional<std::vector<Socket>>> listening(std::int64_t deadline) {
  Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) {
    if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT || errno == EPERM || errno == EACCES)
      return std::optional<std::vector<Socket>>{};
    return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  }
  constexpr std::uint32_t seq = 1;
  struct {
    nlmsghdr header;
    unix_diag_req req;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.req.sdiag_family = AF_UNIX;
  request.req.udiag_states = 1u << kListen;
  request.req.udiag_show = UDIAG_SHOW_NAME;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    if (errno == EPERM || errno == EACCES) return std::optional<std::vector<Socket>>{};
    return fail(errno_error::fromErrno(errno_error::Family::write, errno));
  }
  std::vector<Socket> out;
  std::vector<std::uint8_t> buf(kDatagramMax);
  while (true) {
    const std::int64_t left = deadline - birth_registry::nowMs();
    if (left <= 0) return fail(Error::RpcListenerConfirmationTimeout);
    pollfd p{sock.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::poll, errno));
    }
    if (ready == 0) continue;
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(sock.fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    // Only the kernel speaks for the kernel; a cut datagram does not read.
    if (from.nl_pid != 0 || (m.msg_flags & MSG_TRUNC) != 0) return fail(Error::RpcListenerInspectionFailed);
    const auto step = KEL_TRY(decodeReply(std::span(buf.data(), static_cast<std::size_t>(n)), seq, out));
    if (step == Step::unavailable) return std::optional<std::vector<Socket>>{};
    if (step == Step::done) return std::optional<std::vector<Socket>>{std::move(out)};
  }
}

}  // namespace kel::unix_sock_diag
