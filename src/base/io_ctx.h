// The I/O context: the process-wide handle every process of kel reaches
// files, clocks, sleeping and random numbers through, and the home of the
// process's locks, condition variables and events.
//
// Nobody creates it explicitly: every wrapper of the base layer (posix_compat,
// fs_compat, log_sink, ...) calls ensureInit() first. Building it takes a
// snapshot of the environment without "OSC7577_TOKEN" and installs do-nothing
// handlers for SIGPIPE and SIGIO without SA_RESTART, so a write to a vanished
// reader fails with BrokenPipe instead of killing the process and blocking
// calls may see EINTR. A child calls deinit() right after fork; the next use
// builds a fresh context there.
//
// Clocks: the Clock (systemClock() in the running process) for anything
// recorded and for a loop's one reading per turn (ClockReading), monotonic
// milliseconds for every deadline (MonotonicMs, Deadline), both with
// saturating arithmetic. An unreadable clock reads 0. A module whose time a
// test moves by hand reads a Clock handed to it by whoever assembles it
// (systemClock() in the running process, a derived test clock in a test).
//
// Locks: Mutex, Condition, RwLock and ResetEvent sleep on process-private
// futexes; every timeout is unsigned 64-bit nanoseconds on the monotonic
// clock and the only error of a timed wait is Timeout. Mutex and RwLock meet
// the standard Lockable requirements, so std::lock_guard works with them.
//
// Any thread may use everything here.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace kel::io_ctx {

// ---- environment blocks ---------------------------------------------------

// An environment block in the layout of `environ` and execve: "NAME=value"
// entries ending with a null pointer. The block is one malloc'd region
// (pointer array followed by the text), owned by this object.
class EnvironSnapshot {
 public:
  EnvironSnapshot() = default;
  ~EnvironSnapshot();
  EnvironSnapshot(EnvironSnapshot&& other) noexcept : block_(other.block_), count_(other.count_) {
    other.block_ = nullptr;
    other.count_ = 0;
  }
  EnvironSnapshot& operator=(EnvironSnapshot&& other) noexcept;
  EnvironSnapshot(const EnvironSnapshot&) = delete;
  EnvironSnapshot& operator=(const EnvironSnapshot&) = delete;

  // A copy of `source` (null-terminated; null counts as empty) without the
  // entries whose name equals one of `names` exactly (case-sensitive). The
  // name of an entry is its text before the first '=', or the whole entry.
  // The text is copied, so the result outlives the source. On OutOfMemory
  // nothing is allocated.
  static Result<EnvironSnapshot> withoutNames(const char* const* source,
                                              std::span<const std::string_view> names);

  // The block (never null once made: an empty block is just the terminator).
  char** value() const { return block_; }
  std::size_t size() const { return count_; }

  // Gives up ownership; the caller keeps the block alive (used when the
  // block becomes the process environment, which is never freed).
  char** release() {
    char** b = block_;
    block_ = nullptr;
    count_ = 0;
    return b;
  }

 private:
  char** block_ = nullptr;
  std::size_t count_ = 0;
};

// The name every copy of the environment drops.
inline constexpr std::string_view kOscResumeToken = "OSC7577_TOKEN";

// ---- the context ----------------------------------------------------------

// Settings of the context's platform implementation.
struct Io {
  std::size_t worker_stack_bytes = 16 * 1024 * 1024;
  // Processors − 1, 0 when the count cannot be read.
  unsigned background_tasks_max = 0;
  // The environment of the moment the context was built, without
  // "OSC7577_TOKEN".
  EnvironSnapshot environ;
  // The context this one replaced after a fork (kept, never freed).
  Io* previous = nullptr;
};

namespace detail {
extern std::atomic<std::uint8_t> io_state;  // 0 not initialised, 1 building, 2 ready
void buildContext();
}  // namespace detail

// Makes the context ready; idempotent and safe from any thread. The ready
// path is one atomic byte load.
inline void ensureInit() {
  if (detail::io_state.load(std::memory_order_acquire) == 2) [[likely]]
    return;
  detail::buildContext();
}

// Ensures the context and returns it.
Io& io();

// In a forked child: marks the context unbuilt (releasing nothing), so the
// next use builds it again with the environment of that moment.
void deinit();

// ---- clocks ---------------------------------------------------------------

// The system clock `clock` (CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME)
// in nanoseconds; nullopt when it cannot be read. The only reader of the
// system's clocks: the Clock, the deadlines and every timer of every folder
// read through it.
std::optional<std::int64_t> readClockNs(clockid_t clock);

// The tick of the coarse wall clock that stamps file times: how far such a
// time may lag the wall clock (10 ms when the system does not say).
std::int64_t wallCoarseTickNs();

// Monotonic milliseconds since a point fixed at boot; comparable only within
// one boot.
class MonotonicMs {
 public:
  using Rep = std::int64_t;
  static constexpr Rep kMax = std::numeric_limits<Rep>::max();
  static constexpr Rep kMin = std::numeric_limits<Rep>::min();

  constexpr MonotonicMs() = default;
  constexpr explicit MonotonicMs(Rep ms) : ms_(ms) {}
  constexpr Rep value() const { return ms_; }

  // Monotonic nanoseconds / 1,000,000; 0 when the clock cannot be read.
  static MonotonicMs now();

  // This instant plus ms, saturating at both ends.
  constexpr MonotonicMs plus(Rep ms) const { return MonotonicMs(saturatingAdd(ms_, ms)); }
  // later − this, saturating at the 64-bit limits.
  constexpr Rep msUntil(MonotonicMs later) const { return saturatingSub(later.ms_, ms_); }
  constexpr bool reached(MonotonicMs deadline) const { return ms_ >= deadline.ms_; }
  static constexpr MonotonicMs min(MonotonicMs a, MonotonicMs b) { return a.ms_ <= b.ms_ ? a : b; }
  static constexpr MonotonicMs max(MonotonicMs a, MonotonicMs b) { return a.ms_ >= b.ms_ ? a : b; }

  friend constexpr auto operator<=>(MonotonicMs, MonotonicMs) = default;

  static constexpr Rep saturatingAdd(Rep a, Rep b) {
    Rep r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
  }
  static constexpr Rep saturatingSub(Rep a, Rep b) {
    Rep r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
  }

 private:
  Rep ms_ = 0;
};

// An absolute deadline on the monotonic clock.
struct Deadline {
  MonotonicMs instant;

  static Deadline fromNow(std::int64_t ms) { return {MonotonicMs::now().plus(ms)}; }
  static constexpr Deadline at(MonotonicMs instant) { return {instant}; }
  constexpr Deadline plus(std::int64_t ms) const { return {instant.plus(ms)}; }

  bool expired() const { return expiredAt(MonotonicMs::now()); }
  // Absent once expired, otherwise at least 1.
  std::optional<std::int64_t> remainingMs() const { return remainingMsAt(MonotonicMs::now()); }

  // The same readings against a given "now" (for tests and loops that read
  // the clock once).
  constexpr bool expiredAt(MonotonicMs now) const { return now.reached(instant); }
  constexpr std::optional<std::int64_t> remainingMsAt(MonotonicMs now) const {
    if (expiredAt(now)) return std::nullopt;
    return now.msUntil(instant);
  }
};

// One reading of the monotonic and the wall clock, taken together: a loop
// reads it once per turn and hands it to every pass, so the passes of one
// turn agree on what time it is.
struct ClockReading {
  std::uint64_t monotonic_ns = 0;
  std::int64_t wall_ms = 0;
  std::int64_t monotonicMs() const { return static_cast<std::int64_t>(monotonic_ns / 1'000'000); }
  std::int64_t wallSeconds() const { return wall_ms / 1000; }
};

// The one clock interface: the system's clocks as a module reads them when a
// test may stand in for them. The session host's loop reads it once per turn;
// the answered connect, the push mint, the phase log and the presence lease
// read the one they are given. Every reading defaults to the system's clock
// (0 when unreadable); a test derives from it and overrides what it moves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t monotonicNs() const;
  // Monotonic, and counting while the machine is suspended.
  virtual std::int64_t bootNs() const;
  // Since the Unix epoch.
  virtual std::int64_t wallNs() const;
  // Suspends the calling thread for ms on the monotonic clock.
  virtual void sleepMs(std::uint64_t ms) const;
  // The same sleep, ended early once one of `fds` is readable; true when one
  // was. A derived clock (a test's) sleeps through its own sleepMs after a
  // look that does not wait, so the time it moves stays its own.
  bool sleepUntilReadableMs(std::span<const int> fds, std::uint64_t ms) const;

  std::int64_t monotonicMs() const { return monotonicNs() / 1'000'000; }
  std::int64_t bootMs() const { return bootNs() / 1'000'000; }
  std::int64_t wallMs() const { return wallNs() / 1'000'000; }
  std::int64_t wallSeconds() const { return wallNs() / 1'000'000'000; }
  // Both clocks, read one after the other (a clock that cannot be read
  // reads 0, and a monotonic reading below 0 reads 0).
  ClockReading reading() const;
};

// The system's clock, the one every running process reads.
const Clock& systemClock();

// Elapsed monotonic nanoseconds.
struct Timer {
  __int128 start_ns = 0;
  static Timer start();
  // Nanoseconds since start; 0 when the clock did not advance.
  std::uint64_t read() const;
};

// ---- sleeping -------------------------------------------------------------

// Suspends the calling thread on the monotonic clock; never fails.
void sleep(std::uint64_t ns);
void sleepMs(std::uint64_t ms);

// ---- locks and events -----------------------------------------------------

class Mutex {
 public:
  void lock();
  void unlock();  // unlocking an unlocked mutex aborts
  bool tryLock();
  Result<void> lockWithin(std::uint64_t timeout_ns);

 private:
  friend class Condition;
  // 0 unlocked, 1 locked, 2 locked with sleepers.
  std::atomic<std::uint32_t> word_{0};
};

// A condition variable bound to no mutex; each wait names the mutex, which
// the caller holds and which is held again when the wait returns, also on
// Timeout. Waits may wake spuriously: callers re-check their predicate.
class Condition {
 public:
  void wait(Mutex& mutex);
  Result<void> timedWait(Mutex& mutex, std::uint64_t timeout_ns);
  void signal();
  void broadcast();

 private:
  std::atomic<std::uint32_t> waiters_{0};
  std::atomic<std::uint32_t> seq_{0};
};

// A reader-writer lock that prefers writers (the platform's own).
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  void lock();
  void unlock();
  // Named as the standard's shared locks expect, so std::shared_lock takes it.
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t inner_;
};

class ResetEvent {
 public:
  void set();
  void reset();
  bool isSet() const;
  void wait();
  Result<void> timedWait(std::uint64_t timeout_ns);

 private:
  // 0 unset, 1 unset with sleepers, 2 set.
  std::atomic<std::uint32_t> word_{0};
};

// ---- random numbers -------------------------------------------------------

// Fills the buffer from the kernel's cryptographically strong generator.
void randomBytes(std::span<std::byte> buffer);
void randomBytes(void* data, std::size_t len);

template <class T>
  requires(std::is_unsigned_v<T> || std::is_same_v<T, unsigned __int128>)
T randomInt() {
  T v{};
  randomBytes(&v, sizeof v);
  return v;
}

// ---- environment ----------------------------------------------------------

using EnvMap = std::unordered_map<std::string, std::string>;

// The live process environment (not the snapshot) as a map, without
// "OSC7577_TOKEN". An entry without '=' is a name with an empty value.
Result<EnvMap> getEnvMap();

// Removes the named variables from the live environment. When none is
// present nothing changes (the very same block stays); otherwise the
// environment becomes a fresh copy without them and without
// "OSC7577_TOKEN". Not thread-safe against readers of the environment: call
// it at process start or in a child before exec.
Result<void> dropEnvironNames(std::span<const std::string_view> names);

}  // namespace kel::io_ctx
