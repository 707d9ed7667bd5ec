// The operator's presence lease (here or away) held in memory by the home
// daemon, and its host: the parked `presence` waits with their wake thread,
// and the handler of RPC method 43.
//
// Nothing is persisted: a daemon starts with the operator away by default. A
// "here" is always a lease with an expiry on both the boot clock (which
// counts suspended time) and the wall clock, so presence falls back to away
// unless renewed.
//
// Requests (one strict JSON object of at most 4096 bytes):
//   {"op":"get"}
//   {"op":"set","state":"here"|"away","source":"toggle","set_at_ms":N[,"ttl_ms":N]}
//   {"op":"wait","target":"here","timeout_ms":N}
// Replies (byte-exact):
//   {"state":"away","source":"default"}            (+ ,"applied":b / ,"timeout":b)
//   {"state":"away","source":"toggle"}
//   {"state":"here","source":"toggle","until":"YYYY-MM-DDTHH:MM:SSZ"}
//   {"error":"<name>"} for every refusal.
//
// Threads: RPC workers call Host::handle; a wait that must park hands its
// connection to the host, whose wake thread (started at the first parked
// wait) answers it with one RPC frame within 100 ms of the moment it is
// decided (here, timed out) and closes it, or closes it unanswered when the
// client goes away or the host stops. One mutex guards the lease and the
// waiters; no socket I/O happens under it. The wake pipe is the only signal
// from handlers to the thread.
#pragma once

#include <pthread.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io_ctx.h"

namespace kel::presence_lease {

inline constexpr std::size_t kMaxWaiters = 64;
inline constexpr std::size_t kRequestMax = 4096;
inline constexpr std::uint8_t kMethod = 43;
inline constexpr std::int64_t kDeliveryMs = 100;
inline constexpr std::uint32_t kTtlMin = 1000;
inline constexpr std::uint32_t kTtlMax = 86400000;

struct Snapshot {
  enum class Kind : std::uint8_t { away_default = 0, away_toggle = 1, here_toggle = 2 };
  Kind kind = Kind::away_default;
  std::uint64_t until_epoch_s = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct SetInput {
  bool here = false;
  std::uint64_t set_at_ms = 0;
  std::uint32_t ttl_ms = 0;
};

struct WireRequest {
  enum class Op : std::uint8_t { get = 0, set = 1, wait = 2 };
  Op op = Op::get;
  SetInput set;
  std::uint32_t timeout_ms = 0;
};

struct SetResult {
  Snapshot snapshot;
  bool applied = false;
};

// Clock readings in nanoseconds (boot clock, wall clock).
struct Now {
  std::int64_t boot_ns = 0;
  std::int64_t real_ns = 0;
};

struct PresenceLease {
  Snapshot::Kind kind = Snapshot::Kind::away_default;
  std::int64_t deadline_boot_ns = 0;
  std::int64_t until_real_ns = 0;
  std::uint64_t until_epoch_s = 0;
  std::uint64_t last_set_at_ms = 0;
  std::uint32_t last_here_ttl_ms = 0;
  bool last_set_was_away = false;

  // A here reads as here only while both clocks are before its end.
  Snapshot readAt(Now now) const;
  // SetTimestampTooFarAhead for a here more than 60 s ahead of the wall clock.
  Result<SetResult> applySet(const SetInput& input, Now now);
};

// A non-empty run of ASCII digits that fits u32; InvalidNumber otherwise.
Result<std::uint32_t> parseStrictUnsigned(std::string_view text);
// The refusal names of the request table (InvalidJson, UnknownField, ...).
Result<WireRequest> decodeRequest(std::string_view payload);

// "1970-01-01T00:00:00Z" form of whole epoch seconds; a year past 9999
// gives that fixed text itself.
std::string formatUntilUtc(std::uint64_t epoch_s);
std::string encodeSnapshot(const Snapshot& s);
std::string encodeSetReply(const SetResult& r);
std::string encodeWaitReply(const Snapshot& s, bool timed_out);
std::string encodeError(Error e);

// ---- the client's side of the exchange ------------------------------------------

inline constexpr std::size_t kReplyMax = 4096;

// The request documents a client sends: {"op":"get"}, the two sets and
// {"op":"wait","target":"here","timeout_ms":N}, compact, numbers in decimal.
std::string encodeRequest(const WireRequest& request);

// Which reply shape the decoder expects.
enum class ReplyKind : std::uint8_t { get = 0, set = 1, wait = 2 };
struct DecodedReply {
  Snapshot snapshot;
  std::optional<bool> applied;    // set replies
  std::optional<bool> timed_out;  // wait replies
};

// One reply: PayloadTooLarge over 4096 bytes; InvalidReply for anything but
// one object of the kind's members ("state", "source", "until" strings,
// "applied" only in a set reply and required there, "timeout" only in a
// wait reply and required there, or a lone "error" string); an error reply is
// PresenceWaitersFull, SetTimestampTooFarAhead, PresenceUnsupported (the
// daemon's UnknownMethod) or RemoteRefused.
Result<DecodedReply> decodeReplyCommon(ReplyKind kind, std::string_view reply);

// Exactly `count` (2, 3 or 4) ASCII digits as a number; InvalidTimestamp.
Result<std::uint32_t> parseFixedDigits(std::string_view bytes, std::size_t count);
// "YYYY-MM-DDTHH:MM:SSZ" (UTC, a real calendar date from 1970 on) as epoch
// seconds; InvalidTimestamp otherwise.
Result<std::uint64_t> parseUntilUtc(std::string_view text);

struct Outcome {
  // The reply; absent when the wait parked and the connection now belongs
  // to the host.
  std::optional<std::string> response;
  bool parked() const { return !response.has_value(); }
};

class Host {
 public:
  // The wake pipe (both ends above the standard descriptors, non-blocking)
  // and a lease that is away by default.
  static Result<std::unique_ptr<Host>> create();
  // Stops the wake thread (closing every parked connection unanswered),
  // closes what remains and the pipe.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // One request. `connection` is the caller's socket, or none for callers
  // that cannot hand a connection over (a wait then gets
  // PresenceRequiresConnection). Handler errors (thread start) are returned.
  Result<Outcome> handle(std::string_view payload, std::optional<int> connection);

  // Defined in test builds only, where tests read it.
  std::size_t waiterCount();

 private:
  struct ParkedWaiter {
    std::int64_t deadline_boot_ns = 0;
    std::uint64_t generation = 0;
    int fd = -1;
  };
  struct WaitReply {
    Snapshot snapshot;
    bool timed_out = false;
  };
  struct PendingDelivery {
    std::optional<WaitReply> reply;
    int fd = -1;
  };

  Host() = default;
  Now nowLocked() const;
  Result<void> ensureWakeThreadLocked();
  static void* threadMain(void* arg);
  void wakeLoop();
  void publishWakeLocked(const Snapshot& s);
  static void deliverParked(const PendingDelivery& d);
  void drainWakePipe();
  static bool peerClosedOrSpurious(int fd, short revents);

  PresenceLease lease_;
  std::array<std::optional<ParkedWaiter>, kMaxWaiters> waiters_{};
  std::size_t waiter_count_ = 0;
  std::uint64_t wake_generation_ = 0;
  std::optional<Snapshot> wake_snapshot_;
  std::optional<pthread_t> wake_thread_;
  std::mutex mutex_;
  int wake_pipe_[2] = {-1, -1};
  bool stopping_ = false;
  const io_ctx::Clock* clock_ = &io_ctx::systemClock();
};

}  // namespace kel::presence_lease
