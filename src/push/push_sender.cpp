/*
 * Takes shell events from callers and pushes them to devices from one worker thread. submit()
 * throttles notifications, finds room in a fixed ring queue and wakes the worker; run() takes
 * lifecycle events ahead of notifications and hands each to deliver(), which filters devices
 * through withholds(), posts through push_client and notes successes with recordDelivered(). mu_
 * guards queue, gates, counters and stop flags; the surface marks are used by the worker without
 * it. submit() queues nothing until start() has created the thread, and the destructor allows a
 * limited time for draining.
 */
#include "push/push_sender.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/env_vars.h"
#include "base/private_file.h"
#include "base/test_seams.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/text_sanitize.h"
#include "base/thread_start.h"
#include "base/wyhash.h"
#include "push/push_config.h"
#include "push/push_intent.h"
#include "session_host/dod_dir.h"
#include "state/session_state.h"

namespace kel::push_sender {

namespace {

constexpr auto log = kel::log::scoped("push_sender");

constexpr std::size_t kQueue = 32;
// A notification is refused once 16 events of either kind wait, which keeps the other half of the
// queue for lifecycle events.
constexpr std::size_t kNotificationRoom = 16;
constexpr std::size_t kGateKeys = 256;
constexpr std::size_t kSurfaces = 256;
constexpr std::size_t kMarksPerSurface = 32;
constexpr std::int64_t kHostWindowMs = 1000;
// Compared with <=, while the mark window uses <, so both end at the same point: 4,999 ms is
// inside, 5,000 ms is outside.
constexpr std::int64_t kBackingWindowMs = 4999;
constexpr std::int64_t kMarkWindowMs = 5000;
// Must stay 160: composeTerminalReason() is given the buffer as a span of exactly that extent.
constexpr std::size_t kReasonMax = 160;

// Indexed by the enum's numeric value, so the order must follow IntentEvent.
constexpr std::string_view kEventNames[] = {"blocked", "error",        "done",          "working",
                                            "idle",    "notification", "program_status"};

}  // namespace

std::string_view eventName(IntentEvent event) { return kEventNames[static_cast<std::size_t>(event)]; }

// Decides which rules an event falls under: what passes here is throttled and may be evicted
// first, the rest counts as lifecycle.
bool isNotification(IntentEvent event) {
  return event == IntentEvent::notification || event == IntentEvent::program_status;
}

std::uint64_t deviceKey(std::string_view device_id) { return wyhash::Wyhash::hash(0, device_id); }

std::string hostLabel(std::optional<std::string_view> recorded, std::optional<std::string_view> os) {
  if (recorded && !recorded->empty()) return std::string(*recorded);
  if (os && !os->empty()) return std::string(*os);
  return "this host";
}

// Yields nothing when no slot has this backing, and metadata without a title when the title is
// missing, empty or not the host's own. Other failures to read are returned as errors.
Result<std::optional<ShellWakeMetadata>> readShellWakeMetadata(std::string_view home, std::string_view backing) {
  auto state = KEL_TRY_DROP_PATH(session_state::readDaemonState(home));
  const session_state::ShellSlot* slot = nullptr;
  for (const auto& s : state.shell_slots) {
    if (s.backing_id == backing) slot = &s;
  }
  if (!slot) return std::optional<ShellWakeMetadata>();
  ShellWakeMetadata meta{slot->handle, std::nullopt};
  std::string dir = KEL_TRY(dod_dir::shellStateDirPath(home, slot->backing_id));
  // Leaves room for the terminating zero within 4,096 bytes.
  if ((dir + "/kel-title").size() >= 4096) return fail(Error::NameTooLong);
  auto opened = fs_compat::openDirAbsolute(dir);
  if (!opened) {
    // A shell without a state directory still has its handle from the daemon state, which is worth
    // sending.
    if (opened.error() == Error::FileNotFound) return std::optional<ShellWakeMetadata>(std::move(meta));
    return fail(opened.error());
  }
  // The host's own file, opened as one: a pipe or a link another program
  // put at its name is refused at once.
  auto title = [&]() -> Result<std::string> {
    fs_compat::File file(KEL_TRY(private_file::openOwnedAt(opened->fd(), "kel-title", O_RDONLY)));
    return file.readToEndAlloc(65536);
  }();
  if (title) {
    if (!title->empty()) meta.title = std::move(*title);
  } else if (title.error() != Error::FileNotFound && !private_file::refusedAsForeign(title.error())) {
    return fail(title.error());
  }
  return std::optional<ShellWakeMetadata>(std::move(meta));
}

// The three vectors are capped at these counts further down, so their own storage does not grow
// after construction.
Sender::Sender(Gateway gateway, std::string home, Post post, Clock clock)
    : gateway_(std::move(gateway)), home_(std::move(home)), post_(std::move(post)), clock_(std::move(clock)) {
  gate_keys_.reserve(kGateKeys);
  gate_enqueued_ms_.reserve(kGateKeys);
  surfaces_.reserve(kSurfaces);
}

Sender::~Sender() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  // Taken from the system's monotonic clock, not from now(), so a wall clock change cannot stretch
  // or cut the drain time.
  stop_deadline_ms_ = io_ctx::systemClock().monotonicMs() + kDrainMs;
  work_.notify_all();
  if (!thread_) return;
  // The worker takes nothing once the drain time has passed; an exchange it
  // is still in is cut off at that time.
  bool ended = exited_cv_.wait_for(lock, std::chrono::milliseconds(kDrainMs), [&] { return exited_; });
  lock.unlock();
  // Interrupts a send still in progress, so the join below is not left waiting on a slow gateway.
  // The join comes last because the worker uses this object's members until it returns.
  if (!ended) cancel_.cancel();
  pthread_join(*thread_, nullptr);
}

std::int64_t Sender::now() const { return clock_ ? clock_() : io_ctx::systemClock().wallMs(); }

bool Sender::configured() const { return !std::holds_alternative<Off>(gateway_); }

// Does nothing when the gateway is off or the worker already runs. The store is kept by pointer
// and must outlive the sender.
Result<void> Sender::start(push_devices::Store& store) {
#if defined(KEL_TEST_SEAMS)
  // Tests of the daemon's start: a sender whose worker cannot be started.
  if (env_vars::getTestSeam(env_vars::TestSeam::push_sender_start_refused)) return fail(Error::SystemResources);
#endif
  if (!configured()) return {};
  std::lock_guard lock(mu_);
  if (thread_) return {};
  // Set before the thread exists, since deliver() reads it without the lock.
  store_ = &store;
  auto thread = thread_start::start(16 * 1024 * 1024, 4096, &Sender::threadMain, this);
  if (!thread) return fail(thread.error() == Error::SystemResources ? Error::SystemResources : Error::Unexpected);
  thread_ = *thread;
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

// Returns without waiting for any delivery. An event that is throttled or dropped shows up in the
// counters, not to the caller.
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
    // One notification per second for the whole host, whichever shell it comes from: after one at
    // 10,000 ms, another at 10,600 ms is coalesced.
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
    // Tested before the stamps below are written, so a notification refused for lack of room does
    // not start a window that would hold back the next one.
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
        // Accepted notifications are at least a second apart, so with 256 gates taken the oldest
        // stamp is 256 seconds old or more. Its window is long over and reusing the slot lets
        // nothing through early.
        slot = static_cast<std::size_t>(std::min_element(gate_enqueued_ms_.begin(), gate_enqueued_ms_.end()) -
                                        gate_enqueued_ms_.begin());
      }
    }
    gate_keys_[*slot] = std::string(event.backing);
    gate_enqueued_ms_[*slot] = t;
  } else if (len_ == kQueue) {
    // Reached by lifecycle events alone, as notifications stop at 16. The oldest notification
    // gives way; if none waits, victim stays 0 and the oldest event goes.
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
  // The event's texts are views, so they are copied before the caller returns. len_ grows after
  // the copy succeeds; running out of memory therefore leaves the queue's length as it was.
  if (!out_of_memory::attempt([&] {
    Owned copy{std::string(event.intent_id),
               std::string(event.reason),
               std::string(event.host),
               std::string(event.backing),
               event.handle ? std::optional<std::string>(std::string(*event.handle)) : std::nullopt,
               event.occurred_at_ms,
               event.event};
    queue_[(head_ + len_) % kQueue] = std::move(copy);
  })) {
    dropped(notification);
    log.warn("push event dropped: out of memory copying it off the request path");
    return;
  }
  ++len_;
  work_.notify_one();
}

// The caller holds mu_ and index is below len_. Later entries move up one place to keep arrival
// order: with four queued and index 1, positions 2 and 3 move to 1 and 2, and position 3 is
// cleared.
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
      // A stop does not end the loop while events remain and the deadline lies ahead. Past it,
      // whatever is left is counted as dropped.
      if (stopping_ && (len_ == 0 || io_ctx::systemClock().monotonicMs() >= stop_deadline_ms_)) {
        while (len_ > 0) {
          Owned rest = removeAtLocked(0);
          ++(isNotification(rest.event) ? stats_.dropped_notification : stats_.dropped_lifecycle);
        }
        exited_ = true;
        exited_cv_.notify_all();
        return;
      }
      // The oldest lifecycle event wins even when notifications arrived before it; with none
      // queued, pick stays 0, the oldest notification.
      std::size_t pick = 0;
      for (std::size_t i = 0; i < len_; ++i) {
        if (!isNotification(queue_[(head_ + i) % kQueue].event)) {
          pick = i;
          break;
        }
      }
      event = removeAtLocked(pick);
    }
    // Runs without mu_, so submit() is not held up by file reads or the network.
    auto [outcome, report] = deliver(event);
    std::lock_guard lock(mu_);
    if (outcome == Outcome::withheld) {
      ++stats_.withheld;
      continue;
    }
    // Counts events handed to the push client, including those whose posts failed; the failures
    // are added separately.
    ++stats_.sent;
    stats_.unreachable_gateway += report.failed_posts;
    if (report.failure) log.warn("push send failed posts={}: {}", report.failed_posts, *report.failure);
  }
}

std::pair<Sender::Outcome, Report> Sender::deliver(const Owned& event) {
  std::optional<ShellWakeMetadata> meta;
  // The setting and the shell metadata are consulted for program_status alone. If the metadata
  // cannot be read, the event goes out with the handle and reason it came with.
  if (event.event == IntentEvent::program_status) {
    if (push_config::terminalNotifications(home_) != push_config::TerminalNotifications::on)
      return {Outcome::withheld, {}};
    auto read = readShellWakeMetadata(home_, event.backing);
    if (read) {
      meta = std::move(*read);
    } else {
      log.warn("wake metadata unavailable; submitting backing only err={}", errorName(read.error()));
    }
  }
  push_intent::Intent intent;
  intent.intent_id = event.intent_id;
  intent.origin.host = event.host;
  intent.origin.backing = event.backing;
  intent.origin.handle = event.handle;
  char reason_buf[kReasonMax];
  if (meta) {
    intent.reason = std::string(
        push_intent::composeTerminalReason(meta->title.value_or(""), event.reason, std::span<char, 160>(reason_buf)));
    intent.origin.handle = meta->handle;
  } else {
    intent.reason = std::string(text_sanitize::sanitize(event.reason, reason_buf));
  }
  intent.occurred_at_ms = event.occurred_at_ms;
  // The cast below relies on both enums having the same order; this checks their program_status
  // values.
  static_assert(static_cast<int>(IntentEvent::program_status) == static_cast<int>(push_intent::Event::program_status));
  intent.event = static_cast<push_intent::Event>(event.event);

  std::vector<push_devices::Device> snapshot = store_->snapshot();
  std::int64_t t = now();
  std::vector<push_devices::Device> selected;
  for (auto& d : snapshot) {
    if (!withholds(event.backing, deviceKey(d.device_id), event.event, t)) selected.push_back(std::move(d));
  }
  // Withheld means that devices exist and each one was filtered out. With no devices at all the
  // event still goes to the push client.
  if (!snapshot.empty() && selected.empty()) return {Outcome::withheld, {}};
  // Preset to retry, so a device the client reports nothing for is not marked as delivered.
  std::vector<push_devices::DeviceResult> results(selected.size(), push_devices::DeviceResult::retry);
  Report report = push_client::send(*store_, gateway_, home_, intent, selected, post_, results, &cancel_);
  // Read again because sending takes time: the mark window runs from the delivery, not from the
  // moment the devices were selected.
  t = now();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (results[i] == push_devices::DeviceResult::delivered)
      recordDelivered(event.backing, deviceKey(selected[i].device_id), event.event, t);
  }
  return {Outcome::sent, std::move(report)};
}

// Ask once per event and device: for a lifecycle event the call changes the mark, so a second call
// could answer differently. A surface or device without a mark is not withheld.
bool Sender::withholds(const std::string& surface, std::uint64_t device, IntentEvent event, std::int64_t t) {
  for (auto& s : surfaces_) {
    if (s.key != surface) continue;
    for (auto& m : s.marks) {
      if (m.device != device) continue;
      if (isNotification(event)) {
        // Either kind of delivery silences a notification, counted from the later one: with a
        // notification at 1,000 ms and a lifecycle event at 4,000 ms, one at 7,000 ms is withheld,
        // as 3,000 is below 5,000.
        std::optional<std::int64_t> last = m.notification_delivered_ms;
        if (m.lifecycle_delivered_ms && (!last || *m.lifecycle_delivered_ms > *last)) last = m.lifecycle_delivered_ms;
        return last && t - *last < kMarkWindowMs;
      }
      // A notification swallows at most the first lifecycle event after it: delivered at 1,000 ms,
      // it withholds one at 3,000 ms and lets the next at 3,500 ms through.
      bool swallow = m.notification_delivered_ms && t - *m.notification_delivered_ms < kMarkWindowMs &&
                     !m.lifecycle_considered_since_notification;
      // Set whether or not the event was withheld; a later delivered notification clears it again.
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
      // The surface with the oldest delivery gives up its place. Its marks are cleared so that the
      // new surface does not inherit them.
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
      // Ranks a mark by its latest delivery of either kind, a missing time counting as 0, so the
      // device silent for longest is replaced.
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
    // Lets this notification swallow one lifecycle event of its own.
    mark->lifecycle_considered_since_notification = false;
  } else {
    mark->lifecycle_delivered_ms = t;
  }
}

}  // namespace kel::push_sender
