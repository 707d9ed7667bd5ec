/*
 * Builds the process-wide context once behind an atomic state byte, and implements the clocks,
 * sleeps, locks, random bytes and environment copies on Linux system calls. Every clock reading
 * goes through readClockNs(). A timed wait turns its relative timeout into one absolute deadline
 * and recomputes what is left before each futex sleep, so early wake-ups do not stretch it.
 * Environment edits build a filtered copy in a single block and never alter the entries in place.
 * Here only io() calls ensureInit(); the other functions work without the context.
 */
#include "base/io_ctx.h"

#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>
#include <vector>

#include "base/assert.h"
#include "base/out_of_memory.h"

extern char** environ;

namespace kel::io_ctx {

namespace detail {
std::atomic<std::uint8_t> io_state{0};
}  // namespace detail

// The one place the process reads a system clock: every other reading goes
// through here, so a test clock has one point to stand in for them all.
std::optional<std::int64_t> readClockNs(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// These three turn a failed reading into 0, which their callers cannot tell from a real 0. sleep()
// calls readClockNs() itself because it has to know the difference.
static std::int64_t monotonicNowNs() { return readClockNs(CLOCK_MONOTONIC).value_or(0); }
static std::int64_t bootNowNs() { return readClockNs(CLOCK_BOOTTIME).value_or(0); }
static std::int64_t wallNowNs() { return readClockNs(CLOCK_REALTIME).value_or(0); }
std::int64_t wallCoarseTickNs() {
  struct timespec res{};
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return 10'000'000;
  return std::int64_t(res.tv_sec) * 1'000'000'000 + res.tv_nsec;
}

namespace {

// Never goes back to null: deinit() leaves the old pointer here so that the next buildContext()
// can link it as previous.
std::atomic<Io*> g_io{nullptr};

// A real handler instead of SIG_IGN: an ignored signal would not interrupt a blocking call, and
// ignoring is inherited through execve, while a handler is reset to the default there.
void noopHandler(int) {}

// ---- futex ----

// Sleeps while *word == expected, at most `timeout_ns` when given. Returns
// false when the timeout lapsed; wake-ups, EINTR and a changed word all
// return true (callers re-check).
bool futexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               const std::uint64_t* timeout_ns) {
  timespec ts{};
  timespec* tp = nullptr;
  if (timeout_ns) {
    // FUTEX_WAIT takes a relative time in seconds and nanoseconds: 2,500,000,000 ns becomes 2 s
    // and 500,000,000 ns.
    std::uint64_t secs = *timeout_ns / 1'000'000'000ull;
    ts.tv_sec = secs > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(secs);
    ts.tv_nsec = static_cast<long>(*timeout_ns % 1'000'000'000ull);
    tp = &ts;
  }
  // The kernel compares the word with `expected` and goes to sleep as one step. If the word
  // changed after the caller loaded it, the call returns at once, so the wake belonging to that
  // change is not missed.
  long rc = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE,
                      expected, tp, nullptr, 0);
  return !(rc == -1 && errno == ETIMEDOUT);
}

// `count` is 1 for a single sleeper and INT_MAX for all. The private form has to match the one in
// futexWait(), or the sleepers are not found.
void futexWake(std::atomic<std::uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

// Signed 128 bits hold any clock reading plus any 64-bit timeout, so deadline sums need no
// overflow check.
__int128 monotonicNs() { return readClockNs(CLOCK_MONOTONIC).value_or(0); }

// Deadline arithmetic in nanoseconds: a timeout too large to add saturates.
__int128 deadlineNs(std::uint64_t timeout_ns) { return monotonicNs() + timeout_ns; }

// A deadline reached exactly counts as lapsed, so a returned value is at least 1 ns.
std::optional<std::uint64_t> remainingNs(__int128 deadline) {
  __int128 now = monotonicNs();
  if (now >= deadline) return std::nullopt;
  return static_cast<std::uint64_t>(deadline - now);
}

// Lengths are compared first, so a mere prefix does not match: "OSC7577_TOKEN=x" has a name of 13
// bytes and matches kOscResumeToken, "OSC7577_TOKEN2=x" has 14 and does not.
bool entryNameIs(const char* entry, std::string_view name) {
  const char* eq = std::strchr(entry, '=');
  std::size_t len = eq ? static_cast<std::size_t>(eq - entry) : std::strlen(entry);
  return len == name.size() && std::memcmp(entry, name.data(), len) == 0;
}

bool nameListed(const char* entry, std::span<const std::string_view> names) {
  for (auto n : names) {
    if (entryNameIs(entry, n)) return true;
  }
  return false;
}

}  // namespace

// ---- EnvironSnapshot ----

EnvironSnapshot::~EnvironSnapshot() { std::free(block_); }

EnvironSnapshot& EnvironSnapshot::operator=(EnvironSnapshot&& other) noexcept {
  // Without this check a self-assignment would free the block and then keep pointing at it.
  if (this != &other) {
    std::free(block_);
    block_ = other.block_;
    count_ = other.count_;
    other.block_ = nullptr;
    other.count_ = 0;
  }
  return *this;
}

// Runs over the source twice, first to size and then to copy, with the same filter. The source
// must not change in between, since the second pass trusts the sizes of the first.
Result<EnvironSnapshot> EnvironSnapshot::withoutNames(const char* const* source,
                                                      std::span<const std::string_view> names) {
  std::size_t kept = 0;
  std::size_t text = 0;
  if (source) {
    for (const char* const* e = source; *e; ++e) {
      if (nameListed(*e, names)) continue;
      ++kept;
      text += std::strlen(*e) + 1;
    }
  }
  // The pointers come first because they need malloc's alignment and the text needs none. Keeping
  // "PATH=/bin" and "A=1" takes 3 pointers (24 bytes, terminator included) and 10 + 4 bytes of
  // text, so the text starts at offset 24 of 38.
  std::size_t ptr_bytes = (kept + 1) * sizeof(char*);
  auto* mem = static_cast<char*>(std::malloc(ptr_bytes + text));
  if (!mem) return fail(Error::OutOfMemory);
  auto** ptrs = reinterpret_cast<char**>(mem);
  char* out = mem + ptr_bytes;
  std::size_t i = 0;
  if (source) {
    for (const char* const* e = source; *e; ++e) {
      if (nameListed(*e, names)) continue;
      std::size_t len = std::strlen(*e) + 1;
      std::memcpy(out, *e, len);
      ptrs[i++] = out;
      out += len;
    }
  }
  ptrs[i] = nullptr;
  EnvironSnapshot snap;
  snap.block_ = ptrs;
  snap.count_ = kept;
  return snap;
}

// ---- context ----

void detail::buildContext() {
  // One thread wins the step from 0 to 1 and builds. A failed exchange leaves the state it met in
  // `expected`: 2 means ready, otherwise the thread spins until the winner is done, because its
  // caller will use the context right after.
  std::uint8_t expected = 0;
  if (!io_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    if (expected == 2) return;
    while (io_state.load(std::memory_order_acquire) != 2) __builtin_ia32_pause();
    return;
  }
  // A context dropped by deinit() in a forked child is kept, not freed.
  auto* io = new (std::nothrow) Io();
  // ensureInit() returns nothing and io() returns a reference, so a failure in here has no way to
  // be reported to the caller.
  KEL_ASSERT(io != nullptr);
  io->previous = g_io.load(std::memory_order_acquire);
  const std::string_view drop[] = {kOscResumeToken};
  auto snap = EnvironSnapshot::withoutNames(environ, drop);
  KEL_ASSERT(snap.has_value());
  io->environ = std::move(*snap);
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  io->background_tasks_max = cpus > 0 ? static_cast<unsigned>(cpus - 1) : 0;

  struct sigaction sa {};
  sa.sa_handler = noopHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking calls see EINTR
  KEL_ASSERT(::sigaction(SIGPIPE, &sa, nullptr) == 0);
  KEL_ASSERT(::sigaction(SIGIO, &sa, nullptr) == 0);

  // The pointer is stored before the state. A thread that loads 2 with acquire therefore also sees
  // the finished Io; in the other order it could read null or the replaced context.
  g_io.store(io, std::memory_order_release);
  io_state.store(2, std::memory_order_release);
}

Io& io() {
  ensureInit();
  return *g_io.load(std::memory_order_acquire);
}

void deinit() {
  std::uint8_t expected = 2;
  detail::io_state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

// ---- clocks ----

MonotonicMs MonotonicMs::now() { return MonotonicMs(static_cast<Rep>(monotonicNs() / 1'000'000)); }

Timer Timer::start() { return Timer{monotonicNs()}; }

std::int64_t Clock::monotonicNs() const { return monotonicNowNs(); }
std::int64_t Clock::bootNs() const { return bootNowNs(); }
std::int64_t Clock::wallNs() const { return wallNowNs(); }
// The qualifier is needed: a plain sleepMs here would find the member and call itself.
void Clock::sleepMs(std::uint64_t ms) const { io_ctx::sleepMs(ms); }
bool Clock::sleepUntilReadableMs(std::span<const int> fds, std::uint64_t ms) const {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  // typeid sees the dynamic type, so every derived clock takes this branch: one poll with timeout
  // 0, then its own virtual sleepMs for the whole time. An empty list comes here too and is a
  // plain sleep.
  if (typeid(*this) != typeid(Clock) || polled.empty()) {
    int n;
    do {
      n = polled.empty() ? 0 : ::poll(polled.data(), polled.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return true;
    sleepMs(ms);
    return false;
  }
  const std::int64_t end = monotonicNowNs() + static_cast<std::int64_t>(ms) * 1'000'000;
  for (;;) {
    const std::int64_t left_ns = end - monotonicNowNs();
    if (left_ns <= 0) return false;
    // Rounds up, since 300,000 ns cut down to 0 ms would make the loop spin; it polls for 1 ms
    // instead. A wait beyond INT_MAX ms is done in several polls.
    const int timeout_ms = static_cast<int>(std::min<std::int64_t>((left_ns + 999'999) / 1'000'000, INT_MAX));
    const int n = ::poll(polled.data(), polled.size(), timeout_ms);
    if (n > 0) return true;
    if (n == 0) continue;  // the rounding up may leave a sliver
    // On any other poll error the remaining time is slept out, so a caller's loop keeps its pace.
    // This is io_ctx::sleep, which takes nanoseconds.
    if (errno != EINTR) {
      sleep(static_cast<std::uint64_t>(left_ns));
      return false;
    }
  }
}
ClockReading Clock::reading() const {
  const std::int64_t mono = monotonicNs();
  // A negative reading from a derived clock would turn into a huge unsigned number, hence the 0.
  return ClockReading{mono > 0 ? static_cast<std::uint64_t>(mono) : 0, wallMs()};
}

const Clock& systemClock() {
  // Never destroyed: threads still running while the process exits read it.
  static const Clock* const clock = new Clock;
  return *clock;
}


std::uint64_t Timer::read() const {
  __int128 now = monotonicNs();
  if (now <= start_ns) return 0;
  __int128 d = now - start_ns;
  return d > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(d);
}

// ---- sleeping ----

void sleep(std::uint64_t ns) {
  const std::optional<std::int64_t> now_ns = readClockNs(CLOCK_MONOTONIC);
  if (!now_ns) return;
  const timespec now{static_cast<time_t>(*now_ns / 1'000'000'000), static_cast<long>(*now_ns % 1'000'000'000)};
  // Sleep to an absolute instant so EINTR (SIGPIPE/SIGIO have no restart)
  // neither shortens nor lengthens the sleep.
  std::uint64_t secs = ns / 1'000'000'000ull;
  // Both parts are below one second, so the sum carries at most 1 s, which the limit below leaves
  // room for. At 5.6 s, a sleep of 1.7 s gives 1,300,000,000 here and an end at 7 s and
  // 300,000,000 ns.
  long nsec = static_cast<long>(ns % 1'000'000'000ull) + now.tv_nsec;
  timespec until{};
  if (secs > static_cast<std::uint64_t>(LONG_MAX - now.tv_sec - 1)) {
    until.tv_sec = LONG_MAX;
    until.tv_nsec = 0;
  } else {
    until.tv_sec = now.tv_sec + static_cast<long>(secs) + nsec / 1'000'000'000;
    until.tv_nsec = nsec % 1'000'000'000;
  }
  // clock_nanosleep returns the error number itself and does not set errno. Any result other than
  // EINTR ends the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void sleepMs(std::uint64_t ms) {
  std::uint64_t ns;
  // A wrapped product would turn a very long sleep into a short one.
  if (__builtin_mul_overflow(ms, 1'000'000ull, &ns)) ns = UINT64_MAX;
  sleep(ns);
}

// ---- Mutex ----

bool Mutex::tryLock() {
  std::uint32_t expected = 0;
  return word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

// Past the fast path the lock is always taken as 2, even when it was free: a woken thread cannot
// know whether others still sleep. That costs at most a needless wake, while taking it as 1 would
// let unlock() skip a wake that a sleeper depends on.
void Mutex::lock() {
  if (tryLock()) [[likely]]
    return;
  while (word_.exchange(2, std::memory_order_acquire) != 0) futexWait(&word_, 2, nullptr);
}

// The lock is tried before the time is checked, so even a timeout of 0 gets a second attempt. An
// uncontended call never reads the clock.
Result<void> Mutex::lockWithin(std::uint64_t timeout_ns) {
  if (tryLock()) return {};
  __int128 deadline = deadlineNs(timeout_ns);
  while (true) {
    if (word_.exchange(2, std::memory_order_acquire) == 0) return {};
    auto rem = remainingNs(deadline);
    if (!rem) return fail(Error::Timeout);
    futexWait(&word_, 2, &*rem);
  }
}

void Mutex::unlock() {
  // Waking one sleeper is enough: it retakes the lock as 2, so its own unlock() wakes the next. An
  // uncontended unlock makes no system call.
  std::uint32_t old = word_.exchange(0, std::memory_order_release);
  KEL_ASSERT(old != 0);
  if (old == 2) futexWake(&word_, 1);
}

// ---- Condition ----

void Condition::wait(Mutex& mutex) {
  // The count and the sequence are both taken while the mutex is held. A signal arriving between
  // the unlock and the sleep changes seq_, so futexWait() returns at once instead of missing it.
  waiters_.fetch_add(1, std::memory_order_relaxed);
  std::uint32_t seq = seq_.load(std::memory_order_acquire);
  mutex.unlock();
  futexWait(&seq_, seq, nullptr);
  mutex.lock();
  waiters_.fetch_sub(1, std::memory_order_relaxed);
}

Result<void> Condition::timedWait(Mutex& mutex, std::uint64_t timeout_ns) {
  __int128 deadline = deadlineNs(timeout_ns);
  waiters_.fetch_add(1, std::memory_order_relaxed);
  std::uint32_t seq = seq_.load(std::memory_order_acquire);
  mutex.unlock();
  bool signalled = false;
  while (true) {
    // The sequence decides, not the wake-up, so an interrupted sleep resumes. It is checked before
    // the time, so a signal that arrives with the deadline still counts.
    if (seq_.load(std::memory_order_acquire) != seq) {
      signalled = true;
      break;
    }
    auto rem = remainingNs(deadline);
    if (!rem) break;
    futexWait(&seq_, seq, &*rem);
  }
  // Taking the mutex back is not bounded by the timeout, so the call can return later than the
  // deadline.
  mutex.lock();
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  if (!signalled) return fail(Error::Timeout);
  return {};
}

void Condition::signal() {
  // Skipping the wake relies on the predicate being changed under the mutex: a waiter is then
  // either counted already or sees the new value before it sleeps.
  if (waiters_.load(std::memory_order_relaxed) == 0) return;
  seq_.fetch_add(1, std::memory_order_release);
  futexWake(&seq_, 1);
}

void Condition::broadcast() {
  if (waiters_.load(std::memory_order_relaxed) == 0) return;
  seq_.fetch_add(1, std::memory_order_release);
  futexWake(&seq_, INT_MAX);
}

// ---- RwLock ----

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Readers queue behind a waiting writer, so a thread holding the shared lock must not take it
  // again: with a writer waiting in between, both would block forever.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&inner_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
RwLock::~RwLock() { pthread_rwlock_destroy(&inner_); }
void RwLock::lock() { KEL_ASSERT(pthread_rwlock_wrlock(&inner_) == 0); }
void RwLock::unlock() { KEL_ASSERT(pthread_rwlock_unlock(&inner_) == 0); }
void RwLock::lock_shared() { KEL_ASSERT(pthread_rwlock_rdlock(&inner_) == 0); }
void RwLock::unlock_shared() { KEL_ASSERT(pthread_rwlock_unlock(&inner_) == 0); }

// ---- ResetEvent ----

void ResetEvent::set() {
  // Only a previous value of 1 means someone may be asleep, so setting an event twice costs no
  // second wake. The release order makes writes done before set() visible to a thread that sees 2.
  if (word_.exchange(2, std::memory_order_release) == 1) futexWake(&word_, INT_MAX);
}

void ResetEvent::reset() { word_.store(0, std::memory_order_relaxed); }

bool ResetEvent::isSet() const { return word_.load(std::memory_order_acquire) == 2; }

void ResetEvent::wait() {
  while (true) {
    std::uint32_t v = word_.load(std::memory_order_acquire);
    if (v == 2) return;
    // The mark 1 tells set() that a wake is needed. If the exchange fails, the word is read
    // afresh; if set() comes after it, the word is 2 and futexWait(1) returns at once.
    if (v == 0 && !word_.compare_exchange_weak(v, 1, std::memory_order_acquire)) continue;
    futexWait(&word_, 1, nullptr);
  }
}

Result<void> ResetEvent::timedWait(std::uint64_t timeout_ns) {
  __int128 deadline = deadlineNs(timeout_ns);
  while (true) {
    std::uint32_t v = word_.load(std::memory_order_acquire);
    // Checked before the time, so an event already set succeeds even with a timeout of 0.
    if (v == 2) return {};
    auto rem = remainingNs(deadline);
    if (!rem) return fail(Error::Timeout);
    if (v == 0 && !word_.compare_exchange_weak(v, 1, std::memory_order_acquire)) continue;
    futexWait(&word_, 1, &*rem);
  }
}

// ---- random ----

void randomBytes(void* data, std::size_t len) {
  auto* p = static_cast<unsigned char*>(data);
  while (len > 0) {
    // A large request may be cut short by a signal, so the loop continues behind the bytes already
    // filled. A length of 0 makes no call.
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      KEL_ASSERT(errno == EINTR);
      continue;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

void randomBytes(std::span<std::byte> buffer) { randomBytes(buffer.data(), buffer.size()); }

// ---- environment ----

Result<EnvMap> getEnvMap() {
  const std::string_view drop[] = {kOscResumeToken};
  auto copy = KEL_TRY(EnvironSnapshot::withoutNames(environ, drop));
  return out_of_memory::attempt([&]() -> Result<EnvMap> {
    EnvMap map;
    for (char** e = copy.value(); *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) {
        map.insert_or_assign(std::string(entry), std::string());
      } else {
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c". When a name
        // occurs twice, the later entry wins.
        map.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
      }
    }
    return map;
  });
}

Result<void> dropEnvironNames(std::span<const std::string_view> names) {
  bool any = false;
  if (environ) {
    for (char** e = environ; *e && !any; ++e) any = nameListed(*e, names);
  }
  // Only `names` decides: an environment that holds kOscResumeToken but none of them returns here
  // with the token still in it.
  if (!any) return {};
  const std::string_view drop[] = {kOscResumeToken};
  auto first = KEL_TRY(EnvironSnapshot::withoutNames(environ, drop));
  auto second = KEL_TRY(EnvironSnapshot::withoutNames(first.value(), names));
  // The replaced block is not freed: it may be the one the loader gave us or
  // one an earlier call installed, and pointers into it may still be held.
  // They stay listed here, so they are still reachable.
  static auto* installed = new std::vector<char**>();
  // The room is reserved before anything changes, so the push_back below cannot fail. On an error
  // here `second` still owns its block and frees it, and environ is untouched.
  if (!out_of_memory::attempt([&] {
    installed->reserve(installed->size() + 1);
  })) {
    return fail(Error::OutOfMemory);
  }
  // Recorded before release(), which clears the snapshot's pointer.
  installed->push_back(second.value());
  environ = second.release();
  return {};
}

}  // namespace kel::io_ctx
