/*
 * Moves framed bytes over a socket against absolute monotonic deadlines, and checks who owns a
 * home's socket and who may reach it. Socket calls never block; waiting happens in poll, before
 * each send but only after a receive that found nothing queued. The reader keeps its position
 * between calls, so a call that ends on the idle deadline loses nothing. The endpoint check
 * examines first the directory, then the socket in it, and words each unsafe finding with a
 * remedy.
 */
#include "app/app_control_transport.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

#include "base/errno_error.h"
#include "base/home_admission.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"

namespace kel::app_control_transport {

namespace {

// Milliseconds left until the deadline, for one poll; 0 once it has passed.
int pollWindow(std::int64_t deadline_ms) {
  std::int64_t left = deadline_ms - posix_compat::monotonicMs();
  if (left <= 0) return 0;
  // The cap keeps the value within an int. It is about 12 days, and waitFor simply polls again if
  // a longer wait is cut short by it.
  return static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
}

// Waits for `events` until the deadline: true when ready, false when the
// deadline passed.
Result<bool> waitFor(int fd, short events, std::int64_t deadline_ms, short& revents) {
  for (;;) {
    // The clock is read before every poll, so a deadline already passed gives false even if the
    // descriptor is ready.
    if (posix_compat::monotonicMs() >= deadline_ms) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, pollWindow(deadline_ms));
    if (n < 0) {
      // The window is computed anew on each turn, so repeated signals cannot stretch the deadline.
      if (errno == EINTR) continue;
      return fail(Error::AppSocketPollFailed);
    }
    if (n == 0) continue;
    // poll may report POLLERR or POLLHUP unasked, so true means that something happened, not that
    // `events` did. The caller's next send or recv brings out the actual error.
    revents = p.revents;
    return true;
  }
}

}  // namespace

Result<void> writeAll(int fd, std::string_view bytes, std::int64_t deadline_ms) {
  std::size_t done = 0;
  // An empty buffer succeeds at once, without a look at the deadline or the descriptor.
  while (done < bytes.size()) {
    short revents = 0;
    if (!KEL_TRY(waitFor(fd, POLLOUT, deadline_ms, revents))) return fail(Error::AppControlTimeout);
    if (revents & POLLNVAL) return fail(Error::AppChannelClosed);
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, which by default ends the
    // process. MSG_DONTWAIT keeps a large send from blocking past the deadline when only part of
    // it fits.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE || errno == ECONNRESET) return fail(Error::AppChannelClosed);
      return fail(Error::Unexpected);
    }
    if (n == 0) return fail(Error::AppChannelClosed);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> writeFrame(int fd, std::uint8_t method, std::string_view payload, std::int64_t deadline_ms) {
  if (payload.size() >= kMaxFrameLen) return fail(Error::MessageTooLarge);
  // The length counts the method byte. A payload of 300 bytes gives 301, sent as 00 00 01 2D; the
  // largest accepted payload, 1048575 bytes, gives exactly kMaxFrameLen.
  auto n = static_cast<std::uint32_t>(payload.size() + 1);
  const char header[5] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n), static_cast<char>(method)};
  // Header and payload share one absolute deadline, so a slow header leaves less time for the
  // payload.
  KEL_TRY_VOID(writeAll(fd, std::string_view(header, 5), deadline_ms));
  return writeAll(fd, payload, deadline_ms);
}

Result<EndpointStat> endpointStat(const std::string& path) {
  struct statx st {};
  constexpr unsigned kWant = STATX_TYPE | STATX_MODE | STATX_UID;
  for (;;) {
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kWant, &st) == 0) break;
    if (errno == EINTR) continue;
    return fail(errno_error::fromErrno(
        errno, {{ENOENT, Error::FileNotFound}, {EACCES, Error::AccessDenied}, {ELOOP, Error::UnsafeAppEndpoint}},
        Error::Unexpected));
  }
  // statx can succeed without supplying every field asked for. Without this test an absent owner
  // would read as uid 0.
  if ((st.stx_mask & kWant) != kWant) return fail(Error::UnsafeAppEndpoint);
  EndpointStat out;
  out.uid = st.stx_uid;
  out.mode = st.stx_mode;
  out.is_dir = (out.mode & 0xF000) == 0x4000;
  out.is_sock = (out.mode & 0xF000) == 0xC000;
  return out;
}

namespace {

// Shows the nine permission bits as three digits after a leading zero: for 0755 the shifts 6, 3
// and 0 give 7, 5 and 5. Type and set-id bits are left out.
std::string octal(std::uint32_t mode) {
  std::string out = "0";
  for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

// What lies at a name that is not what the endpoint needs, as a user reads
// it.
std::string_view kindOf(std::uint32_t mode) {
  switch (mode & 0xF000) {
    case 0xA000: return "a symbolic link";
    case 0x4000: return "a directory";
    case 0x8000: return "a regular file";
    case 0x1000: return "a named pipe";
    case 0xC000: return "a socket";
    default: return "a device or another special file";
  }
}

// `path` as a sentence shows it: terminal-safe, and typed into a command
// only when a shell would take it as it is.
std::string shown(std::string_view path) { return text_sanitize::escapeControlsForLog(path); }

// The refusal of what is unsafe at `path`, in the words `what` and with the
// remedy `remedy` (a command, or none when the path cannot be typed safely).
name_refusal::Refusal unsafe(const std::string& path, std::string_view what, std::optional<std::string> command,
                             std::string_view remedy, std::string_view plain_remedy) {
  // `what` follows the path directly and so has to begin with its own space. `remedy` is used only
  // together with a command, `plain_remedy` only without one.
  std::string told = shown(path) + std::string(what) + ": ";
  told += command ? std::string(remedy) + " (`" + *command + "`)" : std::string(plain_remedy);
  told += ", then retry";
  return name_refusal::worded(Error::UnsafeAppEndpoint, path, std::move(told));
}

}  // namespace

name_refusal::Refused<std::string> validateEndpoint(std::string_view home) {
  if (home.empty() || home.front() != '/') return fail(Error::AppControlHomeNotAbsolute);
  auto admitted = KEL_TRY(home_admission::resolve(home));
  char resolved[PATH_MAX];
  // Resolving links first means that the checks below, and the socket path built from the result,
  // concern the real directory and not a link to it.
  if (::realpath(admitted.path().c_str(), resolved) == nullptr)
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  std::string canonical(resolved);
  const std::uint32_t me = ::geteuid();
  const auto typed_home = name_refusal::typedPath(canonical);
  auto dir = KEL_TRY(endpointStat(canonical));
  if (!dir.is_dir) {
    return fail(unsafe(canonical, " is " + std::string(kindOf(dir.mode)) + ", not a directory (UnsafeAppEndpoint)",
                  std::nullopt, "", "give --home the directory of a kel home of this account"));
  }
  if (dir.uid != me) {
    return fail(unsafe(canonical, " is a directory of another account (UnsafeAppEndpoint)", std::nullopt, "",
                  "give --home a kel home of this account"));
  }
  // Any group or other bit is enough: 0750 leaves 050 and is refused, 0700 leaves 0.
  if ((dir.mode & 077) != 0) {
    return fail(unsafe(canonical, " is open to other accounts (mode " + octal(dir.mode) + ", UnsafeAppEndpoint)",
                  typed_home ? std::optional<std::string>("chmod go= " + *typed_home) : std::nullopt, "close it",
                  "close it to other accounts"));
  }
  const std::string sock_path = canonical + "/kel.sock";
  auto sock = KEL_TRY(endpointStat(sock_path));
  const auto typed_sock = name_refusal::typedPath(sock_path);
  if (!sock.is_sock || sock.uid != me) {
    // kel's daemon makes its socket anew at its start, replacing what it
    // finds at the name (a link is removed, never followed).
    const std::string what = sock.is_sock ? std::string(" is a socket of another account")
                                          : " is " + std::string(kindOf(sock.mode)) + ", not the daemon's socket";
    std::optional<std::string> command;
    // The remedy acts on the home, so it depends on whether the home's path can be typed, not the
    // socket's.
    if (typed_home) {
      command = "KEL_HOME=" + *typed_home + " kel daemon --stop && KEL_HOME=" + *typed_home + " kel daemon --ensure";
    }
    return fail(unsafe(sock_path, what + " (UnsafeAppEndpoint)", command,
                       "restart the home's daemon, which makes its socket anew", "restart the home's daemon"));
  }
  // The mask drops the file type, so a socket's full mode of 0140600 compares as 0600.
  if ((sock.mode & 0777) != 0600) {
    return fail(unsafe(sock_path, " is a socket open to other accounts (mode " + octal(sock.mode) + ", UnsafeAppEndpoint)",
                  typed_sock ? std::optional<std::string>("chmod 600 " + *typed_sock) : std::nullopt, "close it",
                  "close it to other accounts"));
  }
  return canonical;
}

Result<void> prepareSocket(int fd) { return posix_compat::setNonblocking(fd); }

// Only shuts the connection down; the descriptor stays open and its owner still has to close it.
void interrupt(int fd) {
  int rc = ::shutdown(fd, SHUT_WR);
  // Saved at once, because the second shutdown may overwrite errno.
  int first_errno = rc == 0 ? 0 : errno;
  (void)::shutdown(fd, SHUT_RD);
  if (first_errno == 0 || first_errno == ENOTCONN) return;
  Error e = Error::Unexpected;
  if (first_errno == EBADF || first_errno == ENOTSOCK) e = Error::FileDescriptorNotASocket;
  if (first_errno == EINVAL) e = Error::InvalidArgument;
  log::default_log.warn("app channel shutdown failed fd={} cause={}", fd, errorName(e));
}

// Runs through idle, header and payload, and back to idle when a frame is complete. have_ counts
// header and payload bytes together, so a frame is whole at 5 + payload_len_, which for an empty
// payload is as soon as its header is accepted.
Result<Frame> FrameReader::read(int fd, std::int64_t idle_deadline_ms,
                                std::optional<std::int64_t> channel_deadline_ms) {
  for (;;) {
    if (state_ == State::payload && have_ == 5 + payload_len_) {
      // Checked before completing too: an empty payload is also late once
      // its frame's deadline passed.
      if (posix_compat::monotonicMs() >= frame_deadline_ms_) return fail(Error::AppControlTimeout);
      state_ = State::idle;
      have_ = 0;
      // The payload is a view of storage_, which the next frame overwrites; use or copy it before
      // reading again.
      return Frame{method_, std::span<const char>(storage_.data(), payload_len_)};
    }
    // An accepted header moves straight on to payload, so five bytes in this state mean that the
    // header was refused. This is what makes the fault stick.
    if (state_ == State::header && have_ == 5) return fail(header_fault_);
    // Taken before the receive and kept through it, so that the code below can still tell a
    // frame's first bytes from later ones.
    const bool idle = state_ == State::idle;
    // A frame that has begun is late only at its own deadline; what is queued
    // is read even when the idle deadline has passed.
    if (!idle && posix_compat::monotonicMs() >= frame_deadline_ms_) return fail(Error::AppControlTimeout);

    char* into = nullptr;
    std::size_t want = 0;
    if (have_ < 5) {
      into = header_ + have_;
      want = 5 - have_;
    } else {
      into = storage_.data() + (have_ - 5);
      // Asks for the current part only, so bytes of a following frame stay in the socket. With a
      // payload of 10 and have_ at 8, 3 payload bytes are in and 7 are wanted. The amount is never
      // 0 here, so a receive of 0 means that the peer closed.
      want = 5 + payload_len_ - have_;
    }
    ssize_t n = ::recv(fd, into, want, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET || errno == EPIPE) return fail(Error::AppChannelClosed);
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_error::fromErrno(errno_error::Family::read, errno));
      short revents = 0;
      const std::int64_t deadline = idle ? idle_deadline_ms : frame_deadline_ms_;
      if (!KEL_TRY(waitFor(fd, POLLIN, deadline, revents)))
        return fail(idle ? Error::AppChannelIdle : Error::AppControlTimeout);
      if (revents & POLLNVAL) return fail(Error::AppChannelClosed);
      continue;
    }
    if (n == 0) return fail(idle ? Error::AppChannelClosed : Error::TruncatedAppFrame);
    if (idle) {
      state_ = State::header;
      std::int64_t bound = posix_compat::monotonicMs() + kFrameCompletionMs;
      // Set once per frame; a channel deadline passed by a later call does not move it. With a
      // first byte at 10000 and a channel deadline of 11500, the frame must end by 11500, not
      // 12000.
      frame_deadline_ms_ = channel_deadline_ms ? std::min(*channel_deadline_ms, bound) : bound;
    }
    have_ += static_cast<std::size_t>(n);
    if (state_ == State::header && have_ == 5) {
      const auto* h = reinterpret_cast<const unsigned char*>(header_);
      // The bytes are read as unsigned, since a signed one of 0x80 or more would spread its sign
      // over the higher bits.
      std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
      std::optional<Error> fault;
      if (len == 0) {
        fault = Error::InvalidMessage;
      } else if (len > kMaxFrameLen) {
        fault = Error::MessageTooLarge;
      } else if (!known_ || !known_(h[4])) {
        // A reader without a method table refuses every method.
        fault = Error::UnknownMethod;
      } else if (len - 1 > storage_.size()) {
        // The subtraction cannot wrap, because a length of 0 was caught by the first branch.
        fault = Error::AppControlSizeLimit;
      }
      if (fault) {
        header_fault_ = *fault;
        return fail(*fault);
      }
      method_ = h[4];
      payload_len_ = len - 1;
      state_ = State::payload;
    }
  }
}

}  // namespace kel::app_control_transport
