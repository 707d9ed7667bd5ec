// The daemon's outbound wake path to paired phones. Request handlers hand
// the sender small wake events; it copies each into a 32-entry in-memory
// queue, gates notifications (one per second for the daemon, one per five
// seconds per shell), and one worker thread delivers the events one at a
// time: lifecycle wakes (blocked, error, done, working, idle) overtake queued
// notifications, and a device is not woken twice for the same shell within
// five seconds. Delivery turns an event into intent posts, grouped by route
// and at most 32 devices per post, through the poster it was built with:
//
//   {"v":1|2,"intent_id":..,"tier":"interrupt","event":..,
//    "origin":{"host":..[,"backing":..][,"handle":..]},"reason":..,
//    "occurred_at_ms":N,"collapse_key":..,"targets":[..]}
//
// and reads the gateway's {"results":[{"status":..},..]}, one per target.
// Nothing is persisted. Credentials travel only in post bodies; the sender
// logs counts and error names, never a token or a capability.
//
// Threads: any RPC worker submits; the one worker delivers; one mutex guards
// queue, gate and counters, never held across a post. Delivery marks belong
// to the worker.
//
// Not built yet: the wake producers (attention and program-status wakes),
// the shell metadata and host label they attach, the terminal-notification
// reason, fingerprint checks of the gateway's answer and the send notes and
// dead-credential removal it implies; and the HTTPS transport to real
// gateways, which is not available on this machine (unavailablePost).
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

struct PerDevice {};
struct Override {
  std::string url;
};
struct Off {};
// Each device's own gateway, one URL for all, or pushes disabled.
using Gateway = std::variant<PerDevice, Override, Off>;

// Where token devices go when no override is set.
inline constexpr std::string_view kDefaultGatewayOrigin = "https://push.kel.invalid";

struct PostRequest {
  std::string url;
  std::string body;
  bool bearer = false;      // the transport adds the gateway token
  bool registered = false;  // the address came from a device's registration
};
// One POST: the answer body, or an error. PushGatewayAddressForbidden and
// PushGatewayTokenMissing mark every device of the post.
using Post = std::function<Result<std::string>(std::string_view home, const PostRequest& request)>;
// The transport of a machine without one: every post fails
// PushTransportUnavailable.
Result<std::string> unavailablePost(std::string_view home, const PostRequest& request);

struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t dropped_lifecycle = 0;
  std::uint64_t dropped_notification = 0;
  std::uint64_t coalesced_notification = 0;
  std::uint64_t withheld = 0;
  std::uint64_t unreachable_gateway = 0;
};

// What one delivery did.
struct Report {
  std::uint64_t posts = 0;
  std::uint64_t failed_posts = 0;
  std::uint64_t needs_app_update = 0;
  std::uint64_t address_forbidden = 0;
  std::optional<std::string> failure;
};

class Sender {
 public:
  // The wall clock in milliseconds (injected by tests).
  using Clock = std::function<std::int64_t()>;

  Sender(Gateway gateway, std::string home, Post post, Clock clock = {});
  // Marks the sender stopping, lets the worker deliver what is queued, joins
  // it and frees the rest.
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
  Report send(const Owned& event, const std::vector<push_devices::Device>& devices,
              std::vector<bool>& delivered);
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

  // The worker's own.
  std::vector<SurfaceMarks> surfaces_;
};

// The device key of delivery marks: Wyhash (seed 0) of the device id.
std::uint64_t deviceKey(std::string_view device_id);

}  // namespace kel::push_sender
