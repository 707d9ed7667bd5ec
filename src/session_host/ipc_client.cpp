// Client calls to a session host within one deadline (see ipc.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <memory>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "session_host/ipc.h"
#include "session_host/posix.h"

namespace kel::ipc {

std::uint64_t Deadline::nowNs() { return io_ctx::exchangeClockNs(); }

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
    if (n.error() != Error::WouldBlock) return fail(Error::Transport);
    short ev = KEL_TRY(waitReady(fd, POLLOUT, d));
    if (ev & (POLLERR | POLLHUP)) return fail(Error::Transport);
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

// Reads exactly buf.size() bytes, waiting between reads. With `eager`, what
// the socket already holds is taken before the first wait: a frame's body
// mostly arrives with its header, and a listing reads one frame from every
// host. The read never blocks (MSG_DONTWAIT); anything but data goes to the
// waiting road, which decides as before.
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
    if (ev & POLLERR) return fail(Error::Transport);
    if (!(ev & POLLIN)) {
      if (ev & POLLHUP) return fail(Error::Transport);
      continue;
    }
    auto n = posix::readInterruptible(fd, buf.subspan(got));
    if (!n) {
      if (n.error() == Error::WouldBlock || n.error() == Error::SignalInterrupt) continue;
      return fail(Error::Transport);
    }
    if (*n == 0) return fail(Error::Transport);
    got += *n;
  }
  return {};
}

}  // namespace

Result<std::span<char>> readFrameWithin(int fd, Tag tag, std::span<char> buf, const Deadline& d) {
  for (;;) {
    std::array<char, kHeaderSize> hb;
    KEL_TRY_VOID(readExact(fd, hb, d));
    // A discarded frame may be as long as the 32-bit field allows, so the
    // 64 MiB receive limit does not apply here; an over-long frame of the
    // expected tag is refused below by the caller's buffer size.
    Header h = KEL_TRY(decodeHeader(hb, BufferKind::discard));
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

Result<SessionProbeResult> probeSessionBy(std::string_view path, const Deadline& d) {
  if (!d.remainingMs()) return fail(Error::Timeout);
  int fd = KEL_TRY(connectWithin(path, d));
  auto result = [&]() -> Result<Info> {
    auto h = encodeHeader(Tag::Info, 0);
    KEL_TRY_VOID(writeWithin(fd, std::string_view(h.data(), h.size()), d));
    std::array<char, kInfoWithTitleSize> buf;
    auto payload = KEL_TRY(readFrameWithin(fd, Tag::Info, buf, d));
    return decodeInfo(std::string_view(payload.data(), payload.size()));
  }();
  if (!result) {
    ::close(fd);
    return fail(result.error());
  }
  SessionProbeResult r;
  r.info = std::move(*result);
  r.fd = fd;
  return r;
}

namespace {

// One probe of probeSessionsWithin: its socket, its own deadline, the request
// bytes still to send and the reply read so far (frames of other tags are
// counted off as readFrameWithin discards them).
struct BatchProbe {
  int fd = -1;
  Deadline deadline;
  std::size_t sent = 0;
  bool done = false;
  bool fallback = false;  // probed alone after the others
  std::array<char, kHeaderSize> header{};
  std::size_t header_got = 0;
  bool in_frame = false;
  bool keep = false;  // the frame is the Info reply
  std::uint32_t frame_len = 0;
  std::uint32_t frame_got = 0;
  std::array<char, kInfoWithTitleSize> body{};
};

void finishProbe(BatchProbe& p, Result<Info>& out, Result<Info> value) {
  out = std::move(value);
  p.done = true;
  if (p.fd >= 0) ::close(p.fd);
  p.fd = -1;
}

// Takes the received bytes into the reply; true once the probe has its answer.
bool feedProbe(BatchProbe& p, Result<Info>& out, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!p.in_frame) {
      const std::size_t take = std::min(bytes.size(), kHeaderSize - p.header_got);
      std::memcpy(p.header.data() + p.header_got, bytes.data(), take);
      p.header_got += take;
      bytes.remove_prefix(take);
      if (p.header_got < kHeaderSize) return false;
      p.header_got = 0;
      auto h = decodeHeader(p.header, BufferKind::discard);
      if (!h) {
        finishProbe(p, out, fail(h.error()));
        return true;
      }
      p.keep = h->tag == static_cast<std::uint8_t>(Tag::Info);
      if (p.keep && h->len > p.body.size()) {
        finishProbe(p, out, fail(Error::Malformed));
        return true;
      }
      p.in_frame = true;
      p.frame_len = h->len;
      p.frame_got = 0;
    }
    const std::size_t take = std::min<std::size_t>(bytes.size(), p.frame_len - p.frame_got);
    if (p.keep) std::memcpy(p.body.data() + p.frame_got, bytes.data(), take);
    p.frame_got += static_cast<std::uint32_t>(take);
    bytes.remove_prefix(take);
    if (p.frame_got < p.frame_len) return false;
    p.in_frame = false;
    if (p.keep) {
      finishProbe(p, out, decodeInfo(std::string_view(p.body.data(), p.frame_len)));
      return true;
    }
  }
  return false;
}

// Reads what the socket holds without waiting; true once the probe is over.
bool drainProbe(BatchProbe& p, Result<Info>& out) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      if (feedProbe(p, out, std::string_view(chunk, static_cast<std::size_t>(n)))) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    finishProbe(p, out, fail(Error::Transport));
    return true;
  }
}

// Sends what is left of the request without waiting; false on a failure,
// which ends the probe.
bool sendProbe(BatchProbe& p, Result<Info>& out, std::string_view request) {
  while (p.sent < request.size()) {
    const ssize_t n = ::send(p.fd, request.data() + p.sent, request.size() - p.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      p.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    finishProbe(p, out, fail(Error::Transport));
    return false;
  }
  // Nothing follows the request: the host meets the end of the stream as it
  // answers and closes its side then, instead of sleeping until our close
  // wakes it once more. A failed shutdown changes nothing the probe reads.
  (void)::shutdown(p.fd, SHUT_WR);
  return true;
}

// Connects without waiting: the socket, or none with the probe ended (or
// marked to be probed alone when the listener's queue is full).
void startProbe(BatchProbe& p, Result<Info>& out, std::string_view path, std::uint32_t own_uid) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return finishProbe(p, out, fail(Error::Transport));
  if (!p.deadline.remainingMs()) return finishProbe(p, out, fail(Error::Timeout));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (p.fd < 0) return finishProbe(p, out, fail(Error::Transport));
  int e = 0;
  while (::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    e = errno;
    if (e != EINTR) break;
    e = 0;
  }
  if (e == EAGAIN || e == EINPROGRESS || e == EALREADY) {
    ::close(p.fd);
    p.fd = -1;
    p.fallback = true;
    return;
  }
  if (e != 0) {
    static constexpr errno_error::Override kProbe[] = {{ENOENT, Error::SessionAbsent},
                                                       {ECONNREFUSED, Error::ConnectionRefused}};
    Error named = errno_error::fromErrno(errno_error::Family::connect, e, kProbe);
    return finishProbe(p, out,
                       fail(named == Error::SessionAbsent || named == Error::ConnectionRefused ? named
                                                                                                : Error::Transport));
  }
  // A host of another account gets not one byte of ours.
  auto uid = posix_compat::peerUid(p.fd);
  if (!uid) return finishProbe(p, out, fail(uid.error()));
  if (*uid != own_uid) return finishProbe(p, out, fail(Error::PeerUidMismatch));
}

}  // namespace

std::vector<Result<Info>> probeSessionsWithin(std::span<const std::string> paths, std::uint64_t budget_ns,
                                              void (*meanwhile)(void*), void* arg) {
  std::vector<Result<Info>> out(paths.size(), Result<Info>(fail(Error::Timeout)));
  if (paths.empty()) return out;
  auto probes = std::make_unique<BatchProbe[]>(paths.size());
  const auto request = encodeHeader(Tag::Info, 0);
  const std::string_view request_bytes(request.data(), request.size());
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const std::uint32_t own_uid = posix_compat::geteuid();
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    BatchProbe& p = probes[i];
    p.deadline = Deadline::after(budget_ns);
    if (ep < 0) {
      p.fallback = true;
      continue;
    }
    startProbe(p, out[i], paths[i], own_uid);
    if (p.done || p.fallback) continue;
    if (!sendProbe(p, out[i], request_bytes)) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | (p.sent < request_bytes.size() ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev) != 0) {
      finishProbe(p, out[i], fail(Error::Transport));
      continue;
    }
    ++waiting;
  }
  if (meanwhile) meanwhile(arg);
  std::array<epoll_event, 64> events;
  while (waiting > 0) {
    // The earliest deadline bounds the wait; a probe past its own is read
    // once more and judged.
    const std::uint64_t now = Deadline::nowNs();
    int timeout = std::numeric_limits<int>::max();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      BatchProbe& p = probes[i];
      if (p.done || p.fallback) continue;
      auto left = p.deadline.remainingMsAt(now);
      if (!left) {
        if (p.sent == request_bytes.size() && drainProbe(p, out[i])) {
          --waiting;
          continue;
        }
        finishProbe(p, out[i], fail(Error::Timeout));
        --waiting;
        continue;
      }
      timeout = std::min(timeout, *left);
    }
    if (waiting == 0) break;
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!probes[i].done && !probes[i].fallback) finishProbe(probes[i], out[i], fail(Error::Transport));
      }
      break;
    }
    for (int k = 0; k < n; ++k) {
      const std::size_t i = static_cast<std::size_t>(events[k].data.u64);
      BatchProbe& p = probes[i];
      if (p.done) continue;
      const std::uint32_t ev = events[k].events;
      if (ev & EPOLLERR) {
        finishProbe(p, out[i], fail(Error::Transport));
        --waiting;
        continue;
      }
      if (p.sent < request_bytes.size()) {
        if (!sendProbe(p, out[i], request_bytes)) {
          --waiting;
          continue;
        }
        if (p.sent < request_bytes.size()) {
          if (ev & EPOLLHUP) {
            finishProbe(p, out[i], fail(Error::Transport));
            --waiting;
          }
          continue;
        }
        epoll_event in{};
        in.events = EPOLLIN;
        in.data.u64 = i;
        if (::epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &in) != 0) {
          finishProbe(p, out[i], fail(Error::Transport));
          --waiting;
          continue;
        }
      }
      if ((ev & (EPOLLIN | EPOLLHUP)) && drainProbe(p, out[i])) --waiting;
    }
  }
  if (ep >= 0) ::close(ep);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    BatchProbe& p = probes[i];
    if (!p.fallback) continue;
    // The remaining budget runs from this probe's own start.
    auto alone = probeSessionBy(paths[i], p.deadline);
    if (alone) out[i] = std::move(alone->info);
    else out[i] = fail(alone.error());
  }
  return out;
}

}  // namespace kel::ipc
