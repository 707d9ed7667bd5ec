#include "remote/local_preparation.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/build_order.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/socket_name.h"

namespace kel::local_preparation {
namespace {

constexpr auto kLog = log::scoped("local_preparation");
constexpr std::size_t kSocketPathMax = 107;
constexpr std::int64_t kHandOutMs = 250;
constexpr int kHandOutMax = 256;

void unlockGate(const fs_compat::File& gate) {
  if (auto r = posix_compat::flock(gate.handle(), posix_compat::LOCK::UN); !r) {
    kLog.warn("preparation lock release: {}", errorName(r.error()));
  }
}

void removeSocketWarning(std::string_view path) {
  if (auto r = removeSocket(path); !r) kLog.warn("preparation socket cleanup: {}", errorName(r.error()));
}

// Binds and listens on the socket path with a private mode: the socket is
// made 0600 by the bind itself: only this account may connect.
Result<int> listenPrivate(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (!posix_compat::bindPrivate(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr)) {
    const int bind_errno = errno;
    ::close(fd);
    return fail(errno_error::fromErrno(errno_error::Family::connect, bind_errno));
  }
  if (::listen(fd, 256) != 0) {
    removeSocketWarning(path);
    ::close(fd);
    return fail(Error::PreparationListenFailed);
  }
  return fd;
}

}  // namespace

Result<void> removeSocket(std::string_view path_in) {
  std::string path(path_in);
  if (path.empty() || path.front() != '/') return fail(Error::InvalidArgument);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail(Error::PreparationSocketOccupied);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  return {};
}

Result<Receipt> makeReceipt(const build_hash::FileIdentity& identity, const build_hash::Digest& digest,
                            const std::array<std::uint8_t, 32>& bundle, Mode preparation,
                            std::optional<std::string_view> generation) {
  Receipt r{};
  std::memcpy(r.marker.data(), kMarker.data(), kMarker.size());
  r.device = identity.device;
  r.inode = identity.inode;
  std::memcpy(r.digest.data(), digest.data(), digest.size());
  r.bundle = bundle;
  std::string selector;
  if (generation) {
    auto slash = generation->rfind('/');
    selector = std::string(slash == std::string_view::npos ? *generation : generation->substr(slash + 1));
  }
  selector += "/keld";
  if (selector.size() > 127) return fail(Error::NoSpaceLeft);
  std::memcpy(r.selector.data(), selector.data(), selector.size());
  r.foreground = preparation == Mode::foreground ? 1 : 0;
  return r;
}

std::string Election::gatePath(std::string_view home) { return std::string(home) + "/.prepare.lock"; }

Result<Election> Election::open(std::string_view home, fs_compat::File source, std::int64_t deadline_ms,
                                std::array<std::uint8_t, 32> bundle, Mode preparation) {
  Election e;
  e.identity = KEL_TRY(build_hash::fileIdentity(source.handle()));
  e.source = std::move(source);
  const std::string gate_path = gatePath(home);
  // A pipe or a link another program put at the gate's name is refused at
  // once instead of waited on or followed.
  e.gate = fs_compat::File(KEL_TRY(private_file::openOwnedAt(AT_FDCWD, gate_path.c_str(), O_RDWR | O_CREAT)));
  e.socket_path = std::string(home) + "/.p.sock";
  e.deadline_ms = deadline_ms;
  e.bundle = bundle;
  e.preparation = preparation;
  return e;
}

Result<std::optional<Joined>> Election::join(std::int64_t wall_deadline_ms) {
  const std::int64_t left = deadline_ms - io_ctx::systemClock().monotonicMs();
  if (left <= 0) return std::optional<Joined>{};
  // The dial refuses a peer of another uid (PeerUidMismatch): a receipt
  // comes only from this account.
  auto stream = net_compat::dialUnixSocketTo(socket_path, deadline_ms);
  if (!stream) {
    switch (stream.error()) {
      case Error::FileNotFound:
      case Error::ConnectionRefused:
      case Error::ConnectionTimedOut:
      case Error::DeadlineExpired:
      case Error::PeerUidMismatch:
        return std::optional<Joined>{};
      default:
        return fail(stream.error());
    }
  }
  Receipt receipt{};
  auto* bytes = reinterpret_cast<char*>(&receipt);
  std::size_t got = 0;
  while (got < sizeof receipt) {
    auto n = posix_compat::recvUntil(stream->handle(), std::span<char>(bytes + got, sizeof receipt - got),
                                     deadline_ms);
    if (!n) {
      if (n.error() == Error::Timeout || n.error() == Error::ConnectionResetByPeer) return std::optional<Joined>{};
      return fail(n.error());
    }
    if (*n == 0) return std::optional<Joined>{};
    got += *n;
  }
  if (std::string_view(receipt.marker.data(), receipt.marker.size()) != kMarker) return std::optional<Joined>{};
  if (receipt.device != identity.device || receipt.inode != identity.inode) return std::optional<Joined>{};
  if (receipt.bundle != bundle) return std::optional<Joined>{};
  if (preparation == Mode::foreground && receipt.foreground != 1) return std::optional<Joined>{};
  auto inspection = KEL_TRY(build_order::inspectOpenFileUntil(source.handle(), wall_deadline_ms));
  const auto* build = std::get_if<build_order_marker::Build>(&inspection);
  if (build == nullptr) return std::optional<Joined>{};
  Joined joined;
  joined.build = *build;
  joined.digest = receipt.digest;
  joined.selector = receipt.selector;
  return std::optional<Joined>{joined};
}

name_refusal::Refused<Role> Election::run() {
  const bool can_lead = socket_path.size() <= kSocketPathMax;
  for (;;) {
    const std::int64_t now = io_ctx::systemClock().monotonicMs();
    if (now >= deadline_ms) return fail(Error::DaemonReadyTimeout);
    auto locked = posix_compat::flock(gate.handle(), posix_compat::LOCK::EX | posix_compat::LOCK::NB);
    if (locked) {
      if (!can_lead) {
        unlockGate(gate);
        return fail(Error::NameTooLong);
      }
      // Only a socket of this account there is a leader's, stale now that
      // the gate is held; anything else stops the start naming it.
      if (auto free = socket_name::refuseForeign(socket_path); !free) {
        unlockGate(gate);
        name_refusal::Refusal told = std::move(free.error());
        if (!told.path.empty()) told.error = Error::PreparationSocketOccupied;
        return std::unexpected(std::move(told));
      }
      if (auto removed = removeSocket(socket_path); !removed) {
        unlockGate(gate);
        return fail(removed.error());
      }
      auto listener = listenPrivate(socket_path);
      if (!listener) {
        unlockGate(gate);
        return fail(listener.error());
      }
      return Role{Leader(*this, *listener)};
    }
    if (locked.error() != Error::WouldBlock) return fail(locked.error());
    const std::int64_t wall_deadline = io_ctx::systemClock().wallMs() + (deadline_ms - now);
    auto joined = KEL_TRY(join(wall_deadline));
    if (joined) return Role{*joined};
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::clamp<std::int64_t>(deadline_ms - io_ctx::systemClock().monotonicMs(), 0, 10)));
  }
}

Leader::Leader(Leader&& o) noexcept : election_(o.election_), listener_(o.listener_) { o.listener_ = -1; }

Leader::~Leader() {
  if (listener_ < 0) return;
  removeSocketWarning(election_->socket_path);
  ::close(listener_);
  unlockGate(election_->gate);
}

Result<void> Leader::complete(const build_hash::Executable& executable, std::optional<std::string_view> generation) {
  auto identity = KEL_TRY(build_hash::fileIdentity(executable.file().handle()));
  if (identity != election_->identity) return fail(Error::InvalidArgument);
  auto receipt = KEL_TRY(makeReceipt(identity, executable.digest(), election_->bundle, election_->preparation,
                                     generation));
  const auto* bytes = reinterpret_cast<const char*>(&receipt);
  const std::int64_t until = io_ctx::systemClock().monotonicMs() + kHandOutMs;
  for (int served = 0; served < kHandOutMax && io_ctx::systemClock().monotonicMs() < until; ++served) {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return fail(errno_error::fromErrno(errno_error::Family::accept, errno));
    }
    // Only this account's processes get a receipt.
    if (!net_compat::requireOwnPeer(conn)) {
      ::close(conn);
      continue;
    }
    std::size_t sent = 0;
    bool failed = false;
    while (sent < sizeof receipt) {
      ssize_t n = ::send(conn, bytes + sent, sizeof receipt - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const std::int64_t left = until - io_ctx::systemClock().monotonicMs();
        if (left <= 0) break;
        pollfd p{conn, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
        continue;
      }
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) break;
      failed = true;
      break;
    }
    ::close(conn);
    if (failed) return fail(Error::Unexpected);
  }
  return {};
}

}  // namespace kel::local_preparation
