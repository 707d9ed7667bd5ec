// The session host's terminal-notification forwarder: desktop notifications
// that programs in the shell raise (OSC 777 "notify" and its kin) go to the
// home daemon as an attention submission, RPC 13:
//   {"surface_key":K,"notification":{"title":T,"body":B},"ts":<Unix s>}
// One thread sends at most one per second; a burst between sends collapses
// into its newest notification; one identical to the last sent (same title
// and body) within 5 s is dropped. A notification that fails is logged and
// not retried. Texts keep their complete valid UTF-8 sequences, at most
// 1024 bytes each.
//
// A read of the shell's output hands over at most one: its Capture keeps
// the newest the flood filter accepts and offers it once the read is
// settled.
//
// Offered on the session host's loop thread; the send runs on the
// forwarder's own thread without the lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_start.h"

namespace kel::terminal_notify {

inline constexpr std::size_t kPartMax = 1024;
inline constexpr std::int64_t kIntervalMs = 1000;
inline constexpr std::int64_t kIdenticalSuppressMs = 5000;

// The complete valid UTF-8 sequences of `src`, in order, stopping before
// the first that would pass `max` bytes.
std::string copyValidUtf8(std::string_view src, std::size_t max = kPartMax);

struct Notification {
  std::string title;
  std::string body;
  static Notification of(std::string_view title, std::string_view body);
  std::uint64_t digest() const;
};

// When to send what; wall-clock ms. Pure: the thread drives it.
struct Flood {
  std::optional<Notification> pending;
  std::optional<std::int64_t> last_submit_ms;
  std::uint64_t last_digest = 0;

  bool accepts(const Notification& n, std::int64_t now_ms) const;
  void offer(Notification n, std::int64_t now_ms);
  // None: nothing pending; else how long until the pending one may go.
  std::optional<std::int64_t> waitMs(std::int64_t now_ms) const;
  Notification take(std::int64_t now_ms);
};

// The request body; MissingSurfaceKey or SurfaceKeyTooLong.
Result<std::string> requestBody(std::string_view surface_key, const Notification& n, std::int64_t now_s);

using Submit = std::function<Result<void>(std::string_view socket_path, std::string_view body)>;
// One method-13 exchange with the daemon; a reply naming an error is RpcError.
Result<void> submitOverSocket(std::string_view socket_path, std::string_view body);

class Forwarder {
 public:
  Forwarder(std::string_view socket_path, std::string_view surface_key, Submit submit = submitOverSocket,
            std::function<std::int64_t()> clock = nullptr);
  ~Forwarder();  // stops and joins; a pending notification is lost
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  Result<void> start();
  void offer(std::string_view title, std::string_view body);
  void offer(Notification n);
  // Whether the flood filter would take `n` now.
  bool accepts(const Notification& n) const;

  std::uint64_t submitted() const;
  std::uint64_t failed() const;

 private:
  void run();
  std::int64_t now() const;

  std::string socket_path_;
  std::string surface_key_;
  Submit submit_;
  std::function<std::int64_t()> clock_;
  Flood flood_;
  std::uint64_t submitted_ = 0;
  std::uint64_t failed_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  thread_start::Thread thread_;
};

// The notification one read raised, for one forwarder. Loop thread only.
class Capture {
 public:
  // Keeps the notification when the forwarder's filter accepts it,
  // replacing one kept earlier in the same read.
  void offer(const Forwarder& forwarder, std::string_view title, std::string_view body);
  // Hands the kept notification, if any, to the forwarder and empties.
  void publish(Forwarder& forwarder);

 private:
  std::optional<Notification> pending_;
};

}  // namespace kel::terminal_notify
