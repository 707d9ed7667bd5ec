// Client calls to a session host within one deadline (see ipc.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "session_host/ipc.h"
#include "session_host/posix.h"

namespace kel::ipc {

std::uint64_t Deadline::nowNs() {
  const std::int64_t ns = io_ctx::systemClock().monotonicNs();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

Deadline Deadline::after(std::uint64_t budget_ns) { return Deadline{nowNs(), budget_ns}; }

std::optional<int> Deadline::remainingMsAt(std::uint64_t now) const {
  std::uint64_t elapsed = now >= start_ns ? now - start_ns : 0;
  if (elapsed >= budget_ns) return std::nullopt;
  std::uint64_t left = budget_ns - elapsed;
  std::uint64_t ms = left / 1000000 + (left % 1000000 != 0 ? 1 : 0);
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) ms = std::numeric_limits<int>::max();
  return static_cast<int>(ms);
}

std::optional<int> Deadline::remainingMs() const { return remainingMsAt(nowNs()); }

Result<short> waitReady(int fd, short events, const Deadline& d) {
  for (;;) {
    auto ms = d.remainingMs();
    if (!ms) return fail(Error::Timeout);
    pollfd p{fd, events, 0};
    auto n = posix::pollInterruptible(&p, *ms);
    if (!n) {
      if (n.error() == Error::SignalInterrupt) continue;
      return fail(Error::Transport);
    }
    if (*n == 0) return fail(Error::Timeout);
    if (p.revents & POLLNVAL) return fail(Error::Transport);
    return p.revents;
  }
}

namespace {

// A peer that closed or reset the connection, as its own error: the callers
// tell it apart from a failing transport.
bool closedByPeer(Error e) { return e == Error::BrokenPipe || e == Error::ConnectionResetByPeer; }

// Whether the bytes waiting in `fd` begin with the goodbye of a host that
// refused the connection as crowded; nothing is taken from the socket.
bool crowdedGoodbyeWaits(int fd) {
  std::array<char, kHeaderSize + 1> b{};
  for (;;) {
    const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(b.size())) return false;
    break;
  }
  auto h = decodeHeader(std::span<const char, kHeaderSize>(b.data(), kHeaderSize), BufferKind::discard);
  return h && h->tag == static_cast<std::uint8_t>(Tag::Goodbye) && h->len == 1 &&
         static_cast<std::uint8_t>(b[kHeaderSize]) == static_cast<std::uint8_t>(GoodbyeCause::crowded);
}

}  // namespace

// A host that refused the connection as crowded has closed it by the time
// a request is written: its goodbye still waits unread, and names the close.
Error closedWriteError(int fd) { return crowdedGoodbyeWaits(fd) ? Error::HostCrowded : Error::Closed; }

Result<void> writeWithin(int fd, std::string_view bytes, const Deadline& d) {
  while (!bytes.empty()) {
    if (!d.remainingMs()) return fail(Error::Timeout);
    auto n = posix::writeInterruptible(fd, bytes);
    if (n) {
      if (*n == 0) return fail(Error::Transport);
      bytes.remove_prefix(*n);
      continue;
    }
    if (n.error() == Error::SignalInterrupt) continue;
    if (closedByPeer(n.error())) return fail(closedWriteError(fd));
    if (n.error() != Error::WouldBlock) return fail(Error::Transport);
    short ev = KEL_TRY(waitReady(fd, POLLOUT, d));
    if (ev & (POLLERR | POLLHUP)) return fail(closedWriteError(fd));
  }
  return {};
}

Result<int> finishConnectWithin(int fd, const Deadline& d) {
  KEL_TRY(waitReady(fd, POLLOUT, d));
  int err = 0;
  socklen_t len = sizeof err;
  for (;;) {
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0) break;
    if (errno == EINTR) continue;
    return fail(Error::Transport);
  }
  if (err == 0) return fd;
  if (err == ENOENT) return fail(Error::SessionAbsent);
  if (err == ECONNREFUSED) return fail(Error::ConnectionRefused);
  return fail(Error::Transport);
}

Result<int> connectWithin(std::string_view path, const Deadline& d) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail(Error::Transport);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::Transport);
  auto result = [&]() -> Result<int> {
    auto remaining = d.remainingMs();
    if (!remaining) return fail(Error::Timeout);
    // A full accept queue is waited out (it leaves nothing in progress, so
    // polling the socket would see a hang-up, not a connection).
    int e = net_compat::connectUnixPatiently(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                                             posix_compat::monotonicMs() + *remaining);
    // A host of another account gets not one byte of ours.
    if (e == 0) {
      KEL_TRY_VOID(net_compat::requireOwnPeer(fd));
      return fd;
    }
    if (e == EAGAIN) return fail(Error::Timeout);
    if (e == EINPROGRESS || e == EALREADY) {
      const int connected = KEL_TRY(finishConnectWithin(fd, d));
      KEL_TRY_VOID(net_compat::requireOwnPeer(connected));
      return connected;
    }
    // A probe tells only absent and refused apart; every other failure is
    // the transport's.
    static constexpr errno_error::Override kProbe[] = {{ENOENT, Error::SessionAbsent},
                                                       {ECONNREFUSED, Error::ConnectionRefused}};
    Error named = errno_error::fromErrno(errno_error::Family::connect, e, kProbe);
    return fail(named == Error::SessionAbsent || named == Error::ConnectionRefused ? named : Error::Transport);
  }();
  if (!result) ::close(fd);
  return result;
}

namespace {

// With `eager`, what the socket already holds is taken before the first
// wait: a frame's body mostly arrives with its header, and a listing reads
// one frame from every host. The read never blocks (MSG_DONTWAIT); anything
// but data goes to the waiting road, which decides as before.
Result<void> readExact(int fd, std::span<char> buf, const Deadline& d, bool eager = false) {
  std::size_t got = 0;
  if (eager && !buf.empty()) {
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) got = static_cast<std::size_t>(n);
      break;
    }
  }
  while (got < buf.size()) {
    short ev = KEL_TRY(waitReady(fd, POLLIN, d));
    if (!(ev & POLLIN)) {
      if (ev & (POLLHUP | POLLERR)) return fail(Error::Closed);
      continue;
    }
    auto n = posix::readInterruptible(fd, buf.subspan(got));
    if (!n) {
      if (n.error() == Error::WouldBlock || n.error() == Error::SignalInterrupt) continue;
      return fail(closedByPeer(n.error()) ? Error::Closed : Error::Transport);
    }
    if (*n == 0) return fail(Error::Closed);
    got += *n;
  }
  return {};
}

}  // namespace

Result<void> readExactWithin(int fd, std::span<char> buf, const Deadline& d) { return readExact(fd, buf, d, false); }

Result<void> takeGoodbyeWithin(int fd, std::uint32_t len, const Deadline& d) {
  if (len > kGoodbyeMax) return fail(Error::Malformed);
  std::array<char, kGoodbyeMax> gb{};
  KEL_TRY_VOID(readExact(fd, std::span<char>(gb.data(), len), d, true));
  auto g = decodeGoodbye(std::string_view(gb.data(), len));
  if (g && g->cause == GoodbyeCause::crowded) return fail(Error::HostCrowded);
  return {};
}

Result<std::span<char>> readFrameWithin(int fd, Tag tag, std::span<char> buf, const Deadline& d) {
  for (;;) {
    std::array<char, kHeaderSize> hb;
    KEL_TRY_VOID(readExact(fd, hb, d));
    // A discarded frame may be as long as the 32-bit field allows, so the
    // 64 MiB receive limit does not apply here; an over-long frame of the
    // expected tag is refused below by the caller's buffer size.
    Header h = KEL_TRY(decodeHeader(hb, BufferKind::discard));
    if (h.tag == static_cast<std::uint8_t>(Tag::Goodbye) && tag != Tag::Goodbye && h.len <= kGoodbyeMax) {
      KEL_TRY_VOID(takeGoodbyeWithin(fd, h.len, d));
      continue;
    }
    if (h.tag == static_cast<std::uint8_t>(tag)) {
      if (h.len > buf.size()) return fail(Error::Malformed);
      auto out = buf.first(h.len);
      KEL_TRY_VOID(readExact(fd, out, d, true));
      return out;
    }
    char scratch[4096];
    std::uint64_t left = h.len;
    while (left > 0) {
      std::size_t chunk = left > sizeof scratch ? sizeof scratch : static_cast<std::size_t>(left);
      KEL_TRY_VOID(readExact(fd, std::span<char>(scratch, chunk), d));
      left -= chunk;
    }
  }
}

void SessionProbeResult::deinit() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

namespace {

// One Info request and its answer on a connected socket; with `last` the
// request ends this side's stream.
Result<Info> askInfo(int fd, bool last, const Deadline& d) {
  auto h = encodeHeader(Tag::Info, 0);
  KEL_TRY_VOID(writeWithin(fd, std::string_view(h.data(), h.size()), d));
  // Failing, it leaves an ordinary exchange, which the host answers alike.
  if (last) (void)::shutdown(fd, SHUT_WR);
  std::array<char, kInfoWithTitleSize> buf;
  auto payload = KEL_TRY(readFrameWithin(fd, Tag::Info, buf, d));
  return decodeInfo(std::string_view(payload.data(), payload.size()));
}

}  // namespace

Result<SessionProbeResult> probeSessionBy(std::string_view path, const Deadline& d) {
  if (!d.remainingMs()) return fail(Error::Timeout);
  int fd = KEL_TRY(connectWithin(path, d));
  auto result = askInfo(fd, false, d);
  if (!result) {
    ::close(fd);
    return fail(result.error());
  }
  SessionProbeResult r;
  r.info = std::move(*result);
  r.fd = fd;
  return r;
}

Result<Info> probeInfoBy(std::string_view path, const Deadline& d) {
  if (!d.remainingMs()) return fail(Error::Timeout);
  int fd = KEL_TRY(connectWithin(path, d));
  auto result = askInfo(fd, true, d);
  ::close(fd);
  return result;
}

Result<ControlAnswer> askAfterInfo(std::string_view path, std::string_view frame, std::span<char> buf,
                                   const Deadline& d) {
  auto probe = KEL_TRY(probeSessionBy(path, d));
  const int fd = probe.fd;
  // The connection stood for the Info: a write that fails now met a host
  // that closed it.
  if (auto w = writeWithin(fd, frame, d); !w) return fail(w.error() == Error::Transport ? Error::Closed : w.error());
  std::size_t got = 0;
  std::optional<std::size_t> want;
  while (!want || got < *want) {
    KEL_TRY(waitReady(fd, POLLIN, d));
    if (got == buf.size()) return fail(Error::Malformed);
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) return fail(Error::Closed);
    if (n < 0) return fail(Error::Transport);
    got += static_cast<std::size_t>(n);
    if (!want && got >= kHeaderSize) {
      auto h = KEL_TRY(decodeHeader(std::span<const char, kHeaderSize>(buf.data(), kHeaderSize), BufferKind::discard));
      if (kHeaderSize + std::uint64_t{h.len} > buf.size()) return fail(Error::Malformed);
      want = kHeaderSize + h.len;
    }
  }
  return ControlAnswer{static_cast<std::uint8_t>(buf[0]), std::string_view(buf.data() + kHeaderSize, *want - kHeaderSize)};
}

}  // namespace kel::ipc
