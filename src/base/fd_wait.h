// Bounded socket I/O that another thread can cancel: a read or write waits
// for readiness until a monotonic deadline, and a Waiter shared by the
// operations of one connection can end every wait at once (the RPC client
// uses it for its bounded frames). Cancelling sets the waiter's flag and
// makes its pipe readable; a waiter stays cancelled for good.
//
// The waits belong to one thread per connection; cancel() may be called
// from any thread.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::fd_wait {

class Operation;

class Waiter {
 public:
  Waiter() = default;
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Makes the cancellation pipe; required before any wait.
  Result<void> init();

  // Ends every current and later wait of this waiter with Cancelled.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  int cancellationFd() const { return cancel_read_; }

  // An operation bounded by the absolute monotonic deadline.
  Operation untilMilliseconds(std::int64_t deadline_ms);

 private:
  int cancel_read_ = -1;
  int cancel_write_ = -1;
  std::atomic<bool> cancelled_{false};
};

class Operation {
 public:
  Operation(std::int64_t target_ns, Waiter* waiter) : target_ns_(target_ns), waiter_(waiter) {}
  std::int64_t targetNs() const { return target_ns_; }

  // Cancelled when the waiter was cancelled, else Timeout once the deadline
  // is reached.
  Result<void> check() const;
  // Waits until fd is ready for `events`, the waiter is cancelled or the
  // deadline passes. A deadline reached at the same moment as readiness
  // wins (Timeout). POLLNVAL → BadFileDescriptor.
  Result<void> systemWait(int fd, short events) const;
  // check(), then systemWait.
  Result<void> waitDescriptor(int fd, short events) const;
  // check(), then one non-blocking receive / send (MSG_NOSIGNAL). EAGAIN →
  // WouldBlock; ECONNRESET → ConnectionResetByPeer; EPIPE → BrokenPipe.
  Result<std::size_t> readDescriptor(int fd, std::span<char> buffer) const;
  Result<std::size_t> writeDescriptor(int fd, std::string_view bytes) const;

 private:
  std::int64_t target_ns_;
  Waiter* waiter_;
};

struct Stream {
  int descriptor = -1;
  // Wait-and-transfer until the whole buffer is done; a peer that closes
  // first is EndOfStream.
  Result<void> readAll(const Operation& operation, std::span<char> buffer) const;
  Result<void> writeAll(const Operation& operation, std::string_view bytes) const;
};

}  // namespace kel::fd_wait
