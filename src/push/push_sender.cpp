#include "push/push_sender.h"

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "base/wyhash.h"
#include "push/push_config.h"
#include "push/push_intent.h"

namespace kel::push_sender {

namespace {

constexpr auto log = kel::log::scoped("push_sender");
constexpr auto client_log = kel::log::scoped("push_client");

constexpr std::size_t kQueue = 32;
constexpr std::size_t kNotificationRoom = 16;
constexpr std::size_t kGateKeys = 256;
constexpr std::size_t kSurfaces = 256;
constexpr std::size_t kMarksPerSurface = 32;
constexpr std::size_t kBatch = 32;
constexpr std::int64_t kHostWindowMs = 1000;
constexpr std::int64_t kBackingWindowMs = 4999;
constexpr std::int64_t kMarkWindowMs = 5000;
constexpr std::size_t kReasonMax = 160;

constexpr std::string_view kEventNames[] = {"blocked", "error",        "done",          "working",
                                            "idle",    "notification", "program_status"};

struct Route {
  std::string url;
  int version = 1;
  bool registered = false;
  bool operator==(const Route&) const = default;
};

Route routeOf(const Gateway& gateway, const push_devices::Device& device) {
  const auto* cap = std::get_if<push_devices::Registration>(&device.credential);
  if (const auto* o = std::get_if<Override>(&gateway)) return Route{o->url, cap ? 2 : 1, false};
  if (cap) return Route{cap->gateway + "/v1/intent", 2, true};
  return Route{std::string(kDefaultGatewayOrigin) + "/v1/intent", 1, false};
}

enum class Status { delivered, retry, drop, throttled };

// The gateway's answer, one status per target in order.
Result<std::vector<Status>> bindResponse(std::string_view body, std::size_t targets) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail(Error::InvalidJson);
  if (!doc.is_object() || !doc.contains("results") || !doc["results"].is_array()) return fail(Error::InvalidSchema);
  const auto& results = doc["results"];
  if (results.size() != targets) return fail(Error::ResultCountMismatch);
  std::vector<Status> out;
  for (const auto& r : results) {
    if (!r.is_object() || !r.contains("status") || !r["status"].is_string()) return fail(Error::InvalidSchema);
    const auto& s = r["status"].get_ref<const std::string&>();
    if (s == "delivered") {
      out.push_back(Status::delivered);
    } else if (s == "retry") {
      out.push_back(Status::retry);
    } else if (s == "drop") {
      out.push_back(Status::drop);
    } else if (s == "throttled") {
      out.push_back(Status::throttled);
    } else {
      return fail(Error::UnknownStatus);
    }
  }
  return out;
}

}  // namespace

std::string_view eventName(IntentEvent event) { return kEventNames[static_cast<std::size_t>(event)]; }

bool isNotification(IntentEvent event) {
  return event == IntentEvent::notification || event == IntentEvent::program_status;
}

std::uint64_t deviceKey(std::string_view device_id) { return wyhash::Wyhash::hash(0, device_id); }

Result<std::string> unavailablePost(std::string_view, const PostRequest&) {
  return fail(Error::PushTransportUnavailable);
}

Sender::Sender(Gateway gateway, std::string home, Post post, Clock clock)
    : gateway_(std::move(gateway)), home_(std::move(home)), post_(std::move(post)), clock_(std::move(clock)) {
  gate_keys_.reserve(kGateKeys);
  gate_enqueued_ms_.reserve(kGateKeys);
  surfaces_.reserve(kSurfaces);
}

Sender::~Sender() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_.notify_all();
  }
  if (thread_) pthread_join(*thread_, nullptr);
}

std::int64_t Sender::now() const { return clock_ ? clock_() : io_ctx::milliTimestamp(); }

bool Sender::configured() const { return !std::holds_alternative<Off>(gateway_); }

Result<void> Sender::start(push_devices::Store& store) {
  if (!configured()) return {};
  std::lock_guard lock(mu_);
  if (thread_) return {};
  store_ = &store;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(Error::SystemResources);
  pthread_attr_setstacksize(&attr, 16 * 1024 * 1024);
  pthread_attr_setguardsize(&attr, 4096);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &Sender::threadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(errno_error::fromErrno(rc, {{EAGAIN, Error::SystemResources}}, Error::Unexpected));
  thread_ = thread;
  return {};
}

Stats Sender::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::size_t Sender::queued() const {
  std::lock_guard lock(mu_);
  return len_;
}

void Sender::submit(const Event& event) {
  if (!configured()) return;
  const bool notification = isNotification(event.event);
  std::lock_guard lock(mu_);
  auto dropped = [&](bool as_notification) {
    ++(as_notification ? stats_.dropped_notification : stats_.dropped_lifecycle);
  };
  if (!thread_) {
    dropped(notification);
    return;
  }
  if (event.backing.size() > 256) {
    // No surface key holds it.
    dropped(notification);
    return;
  }
  if (notification) {
    const std::int64_t t = now();
    if (host_enqueued_ms_ && t - *host_enqueued_ms_ < kHostWindowMs) {
      ++stats_.coalesced_notification;
      return;
    }
    std::optional<std::size_t> slot;
    for (std::size_t i = 0; i < gate_keys_.size(); ++i) {
      if (gate_keys_[i] == event.backing) slot = i;
    }
    if (slot && t - gate_enqueued_ms_[*slot] <= kBackingWindowMs) {
      ++stats_.coalesced_notification;
      return;
    }
    if (len_ >= kNotificationRoom) {
      ++stats_.dropped_notification;
      return;
    }
    host_enqueued_ms_ = t;
    if (!slot) {
      if (gate_keys_.size() < kGateKeys) {
        slot = gate_keys_.size();
        gate_keys_.emplace_back();
        gate_enqueued_ms_.push_back(0);
      } else {
        slot = static_cast<std::size_t>(std::min_element(gate_enqueued_ms_.begin(), gate_enqueued_ms_.end()) -
                                        gate_enqueued_ms_.begin());
      }
    }
    gate_keys_[*slot] = std::string(event.backing);
    gate_enqueued_ms_[*slot] = t;
  } else if (len_ == kQueue) {
    std::size_t victim = 0;
    bool found = false;
    for (std::size_t i = 0; i < len_ && !found; ++i) {
      if (isNotification(queue_[(head_ + i) % kQueue].event)) {
        victim = i;
        found = true;
      }
    }
    Owned evicted = removeAtLocked(victim);
    dropped(isNotification(evicted.event));
    if (found) {
      log.warn("push queue full; dropped the oldest waiting notification");
    } else {
      log.warn("push queue full; dropped the oldest waiting event");
    }
  }
  try {
    Owned copy{std::string(event.intent_id),
               std::string(event.reason),
               std::string(event.host),
               std::string(event.backing),
               event.handle ? std::optional<std::string>(std::string(*event.handle)) : std::nullopt,
               event.occurred_at_ms,
               event.event};
    queue_[(head_ + len_) % kQueue] = std::move(copy);
  } catch (const std::bad_alloc&) {
    dropped(notification);
    log.warn("push event dropped: out of memory copying it off the request path");
    return;
  }
  ++len_;
  work_.notify_one();
}

Sender::Owned Sender::removeAtLocked(std::size_t index) {
  Owned out = std::move(queue_[(head_ + index) % kQueue]);
  for (std::size_t i = index; i + 1 < len_; ++i) {
    queue_[(head_ + i) % kQueue] = std::move(queue_[(head_ + i + 1) % kQueue]);
  }
  queue_[(head_ + len_ - 1) % kQueue] = Owned{};
  --len_;
  return out;
}

void* Sender::threadMain(void* self) {
  static_cast<Sender*>(self)->run();
  return nullptr;
}

void Sender::run() {
  for (;;) {
    Owned event;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return len_ > 0 || stopping_; });
      if (len_ == 0) return;
      std::size_t pick = 0;
      for (std::size_t i = 0; i < len_; ++i) {
        if (!isNotification(queue_[(head_ + i) % kQueue].event)) {
          pick = i;
          break;
        }
      }
      event = removeAtLocked(pick);
    }
    auto [outcome, report] = deliver(event);
    std::lock_guard lock(mu_);
    if (outcome == Outcome::withheld) {
      ++stats_.withheld;
      continue;
    }
    ++stats_.sent;
    stats_.unreachable_gateway += report.failed_posts;
    if (report.failure) log.warn("push send failed posts={}: {}", report.failed_posts, *report.failure);
  }
}

std::pair<Sender::Outcome, Report> Sender::deliver(const Owned& event) {
  if (event.event == IntentEvent::program_status &&
      push_config::terminalNotifications(home_) != push_config::TerminalNotifications::on)
    return {Outcome::withheld, {}};
  std::vector<push_devices::Device> snapshot = store_->snapshot();
  std::int64_t t = now();
  std::vector<push_devices::Device> selected;
  for (auto& d : snapshot) {
    if (!withholds(event.backing, deviceKey(d.device_id), event.event, t)) selected.push_back(std::move(d));
  }
  if (!snapshot.empty() && selected.empty()) return {Outcome::withheld, {}};
  std::vector<bool> delivered(selected.size(), false);
  Report report = send(event, selected, delivered);
  t = now();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (delivered[i]) recordDelivered(event.backing, deviceKey(selected[i].device_id), event.event, t);
  }
  return {Outcome::sent, std::move(report)};
}

Report Sender::send(const Owned& event, const std::vector<push_devices::Device>& devices,
                    std::vector<bool>& delivered) {
  Report report;
  if (!configured()) return report;
  char reason_buf[kReasonMax];
  std::string_view reason = text_sanitize::sanitize(event.reason, reason_buf);
  auto postBatch = [&](const Route& route, const std::vector<std::size_t>& batch) {
    push_intent::Intent intent;
    intent.intent_id = event.intent_id;
    intent.origin.host = event.host;
    if (!event.backing.empty()) intent.origin.backing = event.backing;
    intent.origin.handle = event.handle;
    intent.reason = std::string(reason);
    intent.occurred_at_ms = event.occurred_at_ms;
    static_assert(static_cast<int>(IntentEvent::program_status) == static_cast<int>(push_intent::Event::program_status));
    intent.event = static_cast<push_intent::Event>(event.event);
    if (route.version == 2) {
      std::vector<push_capability::Capability> caps;
      for (std::size_t i : batch) caps.push_back({std::get<push_devices::Registration>(devices[i].credential).capability});
      intent.targets = std::move(caps);
    } else {
      std::vector<push_intent::Target> tokens;
      for (std::size_t i : batch) {
        tokens.push_back({std::get<push_devices::Token>(devices[i].credential), devices[i].platform});
      }
      intent.targets = std::move(tokens);
    }
    std::string body;
    push_intent::build(intent, body);
    ++report.posts;
    PostRequest request{route.url, std::move(body), route.version == 1, route.registered};
    auto answer = post_(home_, request);
    if (!answer) {
      if (answer.error() == Error::PushGatewayAddressForbidden) {
        report.address_forbidden += batch.size();
      } else if (answer.error() == Error::PushGatewayTokenMissing) {
        report.needs_app_update += batch.size();
      } else {
        ++report.failed_posts;
        report.failure = std::string(errorName(answer.error()));
      }
      client_log.info("push intent not delivered to {} device(s), envelope still recorded err={}", batch.size(),
                      errorName(answer.error()));
      return;
    }
    auto statuses = bindResponse(*answer, batch.size());
    if (!statuses) {
      client_log.warn("push gateway answer not applied; every device in it is retry err={}",
                      errorName(statuses.error()));
      ++report.failed_posts;
      report.failure = std::string(errorName(statuses.error()));
      return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) delivered[batch[i]] = (*statuses)[i] == Status::delivered;
  };

  if (devices.empty()) {
    if (const auto* o = std::get_if<Override>(&gateway_)) postBatch(Route{o->url, 1, false}, {});
    return report;
  }
  std::vector<Route> routes;
  for (const auto& d : devices) routes.push_back(routeOf(gateway_, d));
  std::vector<bool> done(devices.size(), false);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (done[i]) continue;
    std::vector<std::size_t> group;
    for (std::size_t j = i; j < devices.size(); ++j) {
      if (!done[j] && routes[j] == routes[i]) {
        group.push_back(j);
        done[j] = true;
      }
    }
    for (std::size_t at = 0; at < group.size(); at += kBatch) {
      std::vector<std::size_t> batch(group.begin() + static_cast<std::ptrdiff_t>(at),
                                     group.begin() + static_cast<std::ptrdiff_t>(std::min(group.size(), at + kBatch)));
      postBatch(routes[i], batch);
    }
  }
  return report;
}

bool Sender::withholds(const std::string& surface, std::uint64_t device, IntentEvent event, std::int64_t t) {
  for (auto& s : surfaces_) {
    if (s.key != surface) continue;
    for (auto& m : s.marks) {
      if (m.device != device) continue;
      if (isNotification(event)) {
        std::optional<std::int64_t> last = m.notification_delivered_ms;
        if (m.lifecycle_delivered_ms && (!last || *m.lifecycle_delivered_ms > *last)) last = m.lifecycle_delivered_ms;
        return last && t - *last < kMarkWindowMs;
      }
      bool swallow = m.notification_delivered_ms && t - *m.notification_delivered_ms < kMarkWindowMs &&
                     !m.lifecycle_considered_since_notification;
      m.lifecycle_considered_since_notification = true;
      return swallow;
    }
    return false;
  }
  return false;
}

void Sender::recordDelivered(const std::string& surface, std::uint64_t device, IntentEvent event, std::int64_t t) {
  SurfaceMarks* marks = nullptr;
  for (auto& s : surfaces_) {
    if (s.key == surface) marks = &s;
  }
  if (!marks) {
    if (surfaces_.size() < kSurfaces) {
      marks = &surfaces_.emplace_back();
    } else {
      marks = &*std::min_element(surfaces_.begin(), surfaces_.end(),
                                 [](const SurfaceMarks& a, const SurfaceMarks& b) { return a.touched_ms < b.touched_ms; });
      marks->marks.clear();
    }
    marks->key = surface;
  }
  marks->touched_ms = t;
  DeviceMark* mark = nullptr;
  for (auto& m : marks->marks) {
    if (m.device == device) mark = &m;
  }
  if (!mark) {
    if (marks->marks.size() < kMarksPerSurface) {
      mark = &marks->marks.emplace_back();
    } else {
      auto later = [](const DeviceMark& m) {
        return std::max(m.notification_delivered_ms.value_or(0), m.lifecycle_delivered_ms.value_or(0));
      };
      mark = &*std::min_element(marks->marks.begin(), marks->marks.end(),
                                [&](const DeviceMark& a, const DeviceMark& b) { return later(a) < later(b); });
    }
    *mark = DeviceMark{device, std::nullopt, std::nullopt, false};
  }
  if (isNotification(event)) {
    mark->notification_delivered_ms = t;
    mark->lifecycle_considered_since_notification = false;
  } else {
    mark->lifecycle_delivered_ms = t;
  }
}

}  // namespace kel::push_sender
