// The daemon's outbound wake path to paired phones. Request handlers hand
// the sender small wake events; it copies each into a 32-entry in-memory
// queue, gates notifications (one per second for the daemon, one per five
// seconds per shell), and one worker thread delivers the events one at a
// time through intent posting (push_client): lifecycle wakes (blocked,
// error, done, working, idle) overtake queued notifications, and a device is
// not woken twice for the same shell within five seconds. Nothing is
// persisted. The sender logs counts and error names, never a credential.
//
// Stopping drains what is queued for at most kDrainMs: after that nothing
// more is taken (the rest is dropped and counted) and an exchange still in
// flight is cut off, so a hung gateway cannot hold the daemon's stop.
//
// Threads: any RPC worker submits; the one worker delivers; one mutex guards
// queue, gate and counters, never held across a post. Delivery marks belong
// to the worker.
#pragma once

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "push/push_client.h"
#include "push/push_devices.h"

namespace kel::push_sender {

enum class IntentEvent : std::uint8_t {
  blocked = 0,
  error = 1,
  done = 2,
  working = 3,
  idle = 4,
  notification = 5,
  program_status = 6,
};
std::string_view eventName(IntentEvent event);
// notification and program_status; the other five are lifecycle wakes.
bool isNotification(IntentEvent event);

// Borrowed by submit, which copies it.
struct Event {
  std::string_view intent_id;
  std::string_view reason;
  std::string_view host;
  std::string_view backing;  // also the event's surface key
  std::optional<std::string_view> handle;
  std::int64_t occurred_at_ms = 0;
  IntentEvent event = IntentEvent::blocked;
};

using Gateway = push_client::Gateway;
using PerDevice = push_client::PerDevice;
using Override = push_client::Override;
using Off = push_client::Off;
using Post = push_client::Post;
using Report = push_client::Report;

inline constexpr std::int64_t kDrainMs = 1000;

// What a wake knows of its shell: the slot's handle and the recorded title.
struct ShellWakeMetadata {
  std::string handle;
  std::optional<std::string> title;
};
// Reads the daemon state document (its errors are returned) and the slot's
// "kel-title" (at most 65,536 bytes; missing or empty: no title). Nothing
// when no slot carries the backing.
Result<std::optional<ShellWakeMetadata>> readShellWakeMetadata(std::string_view home, std::string_view backing);
// The recorded machine name when valid, else the OS's, else "this host".
std::string hostLabel(std::optional<std::string_view> recorded, std::optional<std::string_view> os);

struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t dropped_lifecycle = 0;
  std::uint64_t dropped_notification = 0;
  std::uint64_t coalesced_notification = 0;
  std::uint64_t withheld = 0;
  std::uint64_t unreachable_gateway = 0;
};

class Sender {
 public:
  // The wall clock in milliseconds (injected by tests).
  using Clock = std::function<std::int64_t()>;


  Sender(Gateway gateway, std::string home, Post post, Clock clock = {});
  // Marks the sender stopping, lets the worker deliver what is queued for
  // at most kDrainMs, cuts off an exchange still running, joins the worker
  // and frees the rest.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Pushes are on unless the gateway is off.
  bool configured() const;
  // Starts the worker over `store` (16 MiB stack) unless pushes are off or it
  // already runs; SystemResources or Unexpected when it cannot start.
  Result<void> start(push_devices::Store& store);
  // Queues a copy of the event; never fails towards the caller.
  void submit(const Event& event);
  Stats stats() const;
  // Events waiting for the worker.
  std::size_t queued() const;

 private:
  struct Owned {
    std::string intent_id, reason, host, backing;
    std::optional<std::string> handle;
    std::int64_t occurred_at_ms = 0;
    IntentEvent event = IntentEvent::blocked;
  };
  struct DeviceMark {
    std::uint64_t device = 0;
    std::optional<std::int64_t> notification_delivered_ms;
    std::optional<std::int64_t> lifecycle_delivered_ms;
    bool lifecycle_considered_since_notification = false;
  };
  struct SurfaceMarks {
    std::string key;
    std::int64_t touched_ms = 0;
    std::vector<DeviceMark> marks;  // at most 32
  };
  enum class Outcome { sent, withheld };

  static void* threadMain(void* self);
  void run();
  Owned removeAtLocked(std::size_t index);
  std::pair<Outcome, Report> deliver(const Owned& event);
  bool withholds(const std::string& surface, std::uint64_t device, IntentEvent event, std::int64_t now);
  void recordDelivered(const std::string& surface, std::uint64_t device, IntentEvent event, std::int64_t now);
  std::int64_t now() const;

  const Gateway gateway_;
  const std::string home_;
  const Post post_;
  const Clock clock_;
  push_devices::Store* store_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::array<Owned, 32> queue_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  Stats stats_;
  // The enqueue gate: admitted notification keys and times.
  std::vector<std::string> gate_keys_;
  std::vector<std::int64_t> gate_enqueued_ms_;
  std::optional<std::int64_t> host_enqueued_ms_;
  std::optional<pthread_t> thread_;
  bool stopping_ = false;
  bool exited_ = false;
  std::int64_t stop_deadline_ms_ = 0;  // monotonic
  std::condition_variable exited_cv_;
  push_client::Cancel cancel_;

  // The worker's own.
  std::vector<SurfaceMarks> surfaces_;
};

// The device key of delivery marks: Wyhash (seed 0) of the device id.
std::uint64_t deviceKey(std::string_view device_id);

}  // namespace kel::push_sender
