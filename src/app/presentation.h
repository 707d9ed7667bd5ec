// The presentation owner: the home daemon's table of native-presentation
// operations (showing one source shell in a native tab of the desktop app),
// the app subscriptions that receive presentation events on their
// `shell_watch` streams, and the `wait` requests parked until an operation
// changes.
//
// One operation goes: the command-line client in the pane prepares it; the
// app claims (or declines) it; the client presents the target shell; the app
// authorizes the placement, opens the tab and finishes with a result. Live
// operations (pending, prepared, placing, authorized) sit in 32 slots;
// sealed ones stay in 256 retained slots for 300 s, so that a repeated
// request gets the same answer. A live operation is swept at its deadline
// (1 s after prepare, 30 s after a claim). Free retained slots always
// outnumber live operations, so sealing never fails.
//
// Each of the 8 subscription slots holds a ring of 32 event frames; the
// 33rd undrained event loses the subscription, and every operation won
// through it fails (or becomes unknown) with subscriber_lost. Up to 8 waits
// park; the timer thread (runTimer) answers each exactly once, when its
// operation changes, its time is up, the operation disappears or the owner
// stops.
//
// Threads: RPC workers call handle; watch-stream threads subscribe, pull and
// unsubscribe; the host's timer thread runs runTimer. One mutex guards
// everything; the environment's membership reads, roster look-ups and late
// answers are always called with it released. A subscriber's wake descriptor
// is the write end of a non-blocking pipe: the owner writes it under the
// mutex, and a full pipe already means "woken".
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presentation_wire.h"
#include "base/error.h"
#include "state/presentation_membership.h"

namespace kel::presentation {

inline constexpr std::size_t kSubscriptions = 8;
inline constexpr std::size_t kQueueLen = 32;
inline constexpr std::size_t kLive = 32;
inline constexpr std::size_t kRetained = 256;
inline constexpr std::size_t kParked = 8;
inline constexpr std::size_t kPendingPerSource = 4;
inline constexpr std::int64_t kPrepareNs = 1'000'000'000;
inline constexpr std::int64_t kClaimedNs = 30'000'000'000;
inline constexpr std::int64_t kRetentionNs = 300'000'000'000;
inline constexpr std::int64_t kObserveNs = 1'000'000'000;

// The RPC connection a request came on; the owner only keeps it for a
// parked wait.
using Connection = std::int32_t;

// What the daemon lends the owner. Every callback is called without the
// owner's mutex and never fails as a call.
struct Environment {
  // Monotonic nanoseconds; every deadline uses it.
  std::function<std::int64_t()> now_ns;
  // The membership of a backing's session host before the deadline, or a
  // membership carrying the failure.
  std::function<presentation_membership::Membership(const presentation_membership::Query&, std::int64_t deadline_ns)>
      read_membership;
  // Whether the roster holds the backing as a live shell.
  std::function<bool(std::string_view backing)> backing_live;
  // Delivers a parked wait's answer; the connection is the host's to close.
  std::function<void(Connection, const presentation_wire::Answer&)> answer_parked;
};

// An answer now, or none: parked, answered later through answer_parked.
struct Outcome {
  std::optional<presentation_wire::Answer> answer;
  bool parked() const { return !answer; }
};

struct Next {
  enum class Kind : std::uint8_t { event, empty, closed } kind = Kind::empty;
  std::optional<presentation_wire::EventFrame> frame;
};

class Owner {
 public:
  // `instance`: this daemon's instance id (32 lowercase hex digits).
  Owner(Environment env, std::string instance);

  std::string_view instance() const { return instance_; }

  // Decodes and serves one request of method 41.
  Outcome handle(std::string_view request, Connection connection);
  Outcome serve(const presentation_wire::Request& request, Connection connection);

  // Takes a free slot for the app run, draws a fresh subscription id and
  // queues the ready event; Capacity when all 8 are taken or the owner stops.
  Result<std::string> subscribe(std::string_view app_run, std::optional<int> wake_fd);
  // The next queued frame, empty, or closed (no such subscription, or lost
  // and drained).
  Next nextEvent(std::string_view subscription);
  // Loses the subscription and frees its slot.
  void unsubscribe(std::string_view subscription);
  // Queues an event for one subscription (nothing for an unknown one).
  void enqueue(std::string_view subscription, presentation_wire::Event event);
  // Marks the owner stopping and wakes every subscription; the timer then
  // answers every parked wait and ends.
  void stop();
  // The timer thread's body; returns after stop once every wait is answered.
  void runTimer();

 private:
  using Reply = presentation_wire::Reply;
  using Answer = presentation_wire::Answer;
  using State = presentation_wire::State;
  using Reason = presentation_wire::Reason;

  struct Record {
    // Defined out of line, as Subscription's is: clang does not count a
    // nested record with member defaults constructible inside this class.
    Record();
    std::int64_t deadline_ns = 0;
    std::int64_t sealed_at_ns = 0;
    presentation_wire::Prepare prepare;
    std::string id;
    State state = State::pending;
    std::optional<Reason> reason;
    std::optional<presentation_wire::Binder> winner;
    std::optional<presentation_membership::Sole> pinned;
    std::optional<presentation_wire::Target> target;
    std::optional<presentation_wire::FinishResult> result;
    std::optional<presentation_wire::Binder> decliner;
    bool ownedBy(const presentation_wire::Binder& b) const { return winner && *winner == b; }
  };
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
  struct Parked {
    std::int64_t until_ns = 0;
    Connection connection = -1;
    std::string operation;
    State observed = State::pending;
  };
  struct Due {
    Connection connection = -1;
    Answer answer;
  };

  Record* findLocked(std::string_view id);
  void sweepLocked(std::int64_t now);
  Answer sealLocked(Record& record, State state, std::optional<Reason> reason, std::int64_t now);
  Answer declineNewLocked(std::string_view id, const presentation_wire::Prepare& prepare, std::int64_t deadline,
                          Reason reason, std::int64_t now);
  Answer transientDecline(std::string_view id, const presentation_wire::Prepare& prepare, Reason reason) const;
  bool capacityRefusedLocked(const presentation_wire::Prepare& prepare) const;
  std::size_t liveCountLocked() const;
  std::size_t freeRetainedLocked() const;
  Reply replyFor(const Record& record, std::int64_t now) const;
  Reply unknownReply(std::string_view id) const;
  Answer replayPrepare(const Record& record, const presentation_wire::Prepare& prepare, std::int64_t now) const;
  bool hasReadySubscriberLocked() const;

  Outcome prepare(const presentation_wire::Request& r, const presentation_wire::op::Prepare& p);
  Outcome claim(const presentation_wire::Request& r, const presentation_wire::Binder& b);
  Outcome decline(const presentation_wire::Request& r, const presentation_wire::op::Decline& d);
  Outcome present(const presentation_wire::Request& r, const presentation_wire::Target& t);
  Outcome authorize(const presentation_wire::Request& r, const presentation_wire::Binder& b);
  Outcome finish(const presentation_wire::Request& r, const presentation_wire::op::Finish& f);
  Outcome cancel(const presentation_wire::Request& r);
  Outcome get(const presentation_wire::Request& r);
  Outcome wait(const presentation_wire::Request& r, std::uint16_t ms, Connection connection);
  Outcome observe(const presentation_wire::op::Observe& o);

  Subscription* subscriptionAnyLocked(std::string_view id);
  Subscription* subscriptionLocked(std::string_view id);
  void enqueueLocked(Subscription& s, presentation_wire::Event event);
  void enqueueToLocked(std::string_view subscription, presentation_wire::Event event);
  void loseLocked(std::string_view subscription, std::int64_t now);
  void wake(const Subscription& s);
  std::vector<Due> takeDueLocked(std::int64_t now, std::optional<std::int64_t>& wake_at);

  Environment env_;
  std::string instance_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<std::optional<Record>, kLive> live_;
  std::array<std::optional<Record>, kRetained> retained_;
  std::array<std::optional<Parked>, kParked> parked_;
  std::array<std::optional<Subscription>, kSubscriptions> subs_;
  bool stopping_ = false;
};

}  // namespace kel::presentation
