/*
 * Moves bytes over sockets with a monotonic deadline and a way to cancel from outside. A Waiter
 * owns a pipe and a cancelled flag; each Operation it makes keeps a deadline and a pointer back,
 * so the Waiter must outlive it. Stream's loops alternate between waiting for readiness and one
 * non-blocking transfer until the whole buffer is done.
 */
#include "base/fd_wait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"

namespace kel::fd_wait {
namespace {

// A non-blocking transfer on a descriptor this process owns: a bad one is
// named as such in either direction.
constexpr errno_error::Override kTransferOverrides[] = {{EBADF, Error::BadFileDescriptor}};

}  // namespace

Waiter::~Waiter() {
  if (cancel_read_ >= 0) ::close(cancel_read_);
  if (cancel_write_ >= 0) ::close(cancel_write_);
}

Result<void> Waiter::init() {
  auto p = KEL_TRY(posix_compat::pipeAboveStdio());
  cancel_read_ = p.read;
  cancel_write_ = p.write;
  // Keeps cancel() from blocking when the pipe is full.
  return posix_compat::setNonblocking(cancel_write_);
}

void Waiter::cancel() {
  // The flag is set before the wake-up, so a waiter roused by the pipe finds it set.
  cancelled_.store(true, std::memory_order_release);
  if (cancel_write_ >= 0) posix_compat::wakeNonblockingPipe(cancel_write_);
}

Operation Waiter::untilMilliseconds(std::int64_t deadline_ms) {
  std::int64_t ns;
  // Saturates, so a far deadline stays far instead of wrapping into the past.
  if (__builtin_mul_overflow(deadline_ms, 1'000'000, &ns)) ns = deadline_ms > 0 ? INT64_MAX : INT64_MIN;
  return Operation(ns, this);
}

Result<void> Operation::check() const {
  if (waiter_->cancelled()) return fail(Error::Cancelled);
  if (io_ctx::systemClock().monotonicNs() >= target_ns_) return fail(Error::Timeout);
  return {};
}

Result<void> Operation::systemWait(int fd, short events) const {
  pollfd fds[2] = {{fd, events, 0}, {waiter_->cancellationFd(), POLLIN, 0}};
  while (true) {
    if (waiter_->cancelled()) return fail(Error::Cancelled);
    std::int64_t now = io_ctx::systemClock().monotonicNs();
    if (now >= target_ns_) return fail(Error::Timeout);
    std::int64_t remaining = target_ns_ - now;
    // Rounds up: with 1 ns left this waits 1 ms, where rounding down would make poll return at
    // once and the loop spin.
    std::int64_t ms = remaining / 1'000'000 + (remaining % 1'000'000 != 0);
    auto r = poll::once(fds, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    if (!r) {
      if (r.error() == Error::Interrupted) continue;
      return fail(r.error());
    }
    // Cancellation and the deadline are checked again after the poll and win over a ready
    // descriptor.
    if (waiter_->cancelled()) return fail(Error::Cancelled);
    if (io_ctx::systemClock().monotonicNs() >= target_ns_) return fail(Error::Timeout);
    if (fds[0].revents & POLLNVAL) return fail(Error::BadFileDescriptor);
    // Hang-up and error events count as ready too, leaving the next transfer to report what
    // happened.
    if (*r > 0 && fds[0].revents != 0) return {};
  }
}

Result<void> Operation::waitDescriptor(int fd, short events) const {
  KEL_TRY_VOID(check());
  return systemWait(fd, events);
}

Result<std::size_t> Operation::readDescriptor(int fd, std::span<char> buffer) const {
  KEL_TRY_VOID(check());
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(errno_error::fromErrno(errno_error::Family::read, errno, kTransferOverrides));
  }
}

Result<std::size_t> Operation::writeDescriptor(int fd, std::string_view bytes) const {
  KEL_TRY_VOID(check());
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(errno_error::fromErrno(errno_error::Family::write, errno, kTransferOverrides));
  }
}

Result<void> Stream::readAll(const Operation& operation, std::span<char> buffer) const {
  std::size_t got = 0;
  while (got < buffer.size()) {
    KEL_TRY_VOID(operation.waitDescriptor(descriptor, POLLIN));
    auto n = operation.readDescriptor(descriptor, buffer.subspan(got));
    if (!n) {
      // Readiness can be gone by the time of the transfer, so wait again under the same deadline.
      if (n.error() == Error::WouldBlock) continue;
      return fail(n.error());
    }
    // The peer closed before the buffer was full. An empty buffer never enters the loop and
    // succeeds.
    if (*n == 0) return fail(Error::EndOfStream);
    got += *n;
  }
  return {};
}

Result<void> Stream::writeAll(const Operation& operation, std::string_view bytes) const {
  while (!bytes.empty()) {
    KEL_TRY_VOID(operation.waitDescriptor(descriptor, POLLOUT));
    auto n = operation.writeDescriptor(descriptor, bytes);
    if (!n) {
      if (n.error() == Error::WouldBlock) continue;
      return fail(n.error());
    }
    // A send may take only part of the bytes; the rest goes in the next round.
    bytes.remove_prefix(*n);
  }
  return {};
}

}  // namespace kel::fd_wait
