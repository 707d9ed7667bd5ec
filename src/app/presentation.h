// The presentation owner: the daemon's record of desktop apps subscribed to
// presentation events through their `shell_watch` streams. Each of its 8
// subscription slots holds a bounded ring of 32 event frames; a queue that
// overflows loses its subscription, which then yields what it had and ends.
//
// Used by the presentation host (which owns one) and by the watch streams,
// on their RPC worker threads; every operation takes the owner's mutex.
//
// Not built yet: presentation operations (prepare, claim, present, finish,
// cancel, get), parked waits, and the records a lost subscription seals;
// until they exist the only event queued is the ready event of a new
// subscription.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/presentation_wire.h"
#include "base/error.h"

namespace kel::presentation {

inline constexpr std::size_t kSubscriptions = 8;
inline constexpr std::size_t kQueueLen = 32;

struct Next {
  enum class Kind : std::uint8_t { event, empty, closed } kind = Kind::empty;
  std::optional<presentation_wire::EventFrame> frame;
};

class Owner {
 public:
  // `instance`: this daemon's instance id (32 lowercase hex digits).
  explicit Owner(std::string instance) : instance_(std::move(instance)) {}

  std::string_view instance() const { return instance_; }

  // Takes a free slot for the app run, draws a fresh subscription id and
  // queues the ready event; Capacity when all 8 are taken or the owner stops.
  // One byte is written to `wake_fd` whenever the subscription gains an
  // event or is lost.
  Result<std::string> subscribe(std::string_view app_run, std::optional<int> wake_fd);
  // The next queued frame, empty, or closed (no such subscription, or lost
  // and drained).
  Next nextEvent(std::string_view subscription);
  // Frees the slot and broadcasts the change.
  void unsubscribe(std::string_view subscription);
  // Queues an event for one subscription (nothing for an unknown one).
  void enqueue(std::string_view subscription, presentation_wire::Event event);
  // Marks the owner stopping and wakes every subscription.
  void stop();

  std::mutex& mutex() { return mu_; }
  std::condition_variable& changed() { return changed_; }
  bool stoppingLocked() const { return stopping_; }

 private:
  struct Subscription {
    // Defined out of line, so the optional slots can construct one while
    // this class is still being defined.
    Subscription();
    std::optional<int> wake_fd;
    std::array<std::optional<presentation_wire::EventFrame>, kQueueLen> queue;
    std::string id;
    std::string app_run;
    std::uint8_t head = 0;
    std::uint8_t len = 0;
    bool lost = false;
  };
  Subscription* findLocked(std::string_view id);
  void enqueueLocked(Subscription& s, presentation_wire::Event event);
  void loseLocked(Subscription& s);
  static void wake(const Subscription& s);

  std::string instance_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<std::optional<Subscription>, kSubscriptions> subs_;
  bool stopping_ = false;
};

}  // namespace kel::presentation
