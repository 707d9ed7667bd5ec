/*
 * Checks the I/O context and the primitives beside it: the environment copy, millisecond and
 * deadline arithmetic, clocks, locks and random bytes. The environment tests change the process's
 * real environment through an EnvGuard and then look at what the context or the copy makes of it.
 * The clock tests derive from Clock to fix the time or to count sleeps, and the lock tests bring
 * in further threads wherever exclusion is the point.
 */
#include "base/io_ctx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "support/env_guard.h"

extern char** environ;

namespace kel::io_ctx {
namespace io_ctx_test {

// Copies a null-terminated block into strings, so the result outlives the block. The block itself
// must not be null; one that holds just the terminator gives an empty vector.
std::vector<std::string> entries(char** block) {
  std::vector<std::string> out;
  for (char** e = block; *e; ++e) out.emplace_back(*e);
  return out;
}

TEST(IoCtx, ConcurrentInitReturnsOnlyWhenReadyAndInstallsSignalHandlers) {
  // The test binary may already have built the context: start from scratch.
  deinit();
  constexpr int kThreads = 8;
  // The barrier lets all eight threads go at once, so that several are likely to meet in
  // ensureInit() while the context is still unbuilt.
  std::barrier start(kThreads);
  std::atomic<int> not_ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ensureInit();
      // A thread that lost the race has to wait for the winner: a return while io_state is not yet
      // 2 counts as too early.
      if (detail::io_state.load() != 2) not_ready.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(not_ready.load(), 0);

  for (int sig : {SIGPIPE, SIGIO}) {
    // A null new action makes sigaction a mere query. Neither SIG_DFL nor SIG_IGN means that a
    // real handler is installed; without SA_RESTART, a blocking call that the signal interrupts
    // can fail with EINTR instead of being resumed.
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    EXPECT_NE(sa.sa_handler, SIG_IGN);
    EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
  }
}

TEST(IoCtx, SnapshotOmitsResumeToken) {
  test::EnvGuard env;
  env.set("OSC7577_TOKEN", "secret");
  // A context built earlier could hold a copy from before the token was set, and the check below
  // would then prove nothing.
  deinit();
  auto got = entries(io().environ.value());
  env.unset("OSC7577_TOKEN");
  // rfind from position 0 can match at the start alone, so this is a prefix test; the '=' keeps
  // longer names that begin the same way from counting.
  for (const auto& e : got) EXPECT_NE(e.rfind("OSC7577_TOKEN=", 0), 0u) << e;
}

TEST(EnvironSnapshot, DropsExactNamesKeepsOrderAndCopiesText) {
  std::string a = "A=1", ab = "AB=2", bare = "BARE", lower = "a=3", eq = "E=x=y";
  // AB and a=3 would be lost if A matched by prefix or without regard to case. BARE has no '=', so
  // the whole entry is its name.
  const char* src[] = {a.c_str(), ab.c_str(), bare.c_str(), lower.c_str(), eq.c_str(), nullptr};
  const std::string_view names[] = {"A", "BARE"};
  auto snap = EnvironSnapshot::withoutNames(src, names);
  ASSERT_TRUE(snap.has_value());
  a[0] = 'Z';  // the copy must not alias the source
  EXPECT_EQ(entries(snap->value()), (std::vector<std::string>{"AB=2", "a=3", "E=x=y"}));
  EXPECT_EQ(snap->size(), 3u);

  // A null source counts as an empty environment: the result is still a block, with the terminator
  // as its first entry.
  auto empty = EnvironSnapshot::withoutNames(nullptr, names);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->value()[0], nullptr);
}

TEST(IoCtx, DropEnvironNames) {
  test::EnvGuard env;
  env.set("OSC7577_TOKEN", "t");
  env.unset("IO_CTX_TEST_DROP_ME");
  char** before = environ;
  const std::string_view names[] = {"IO_CTX_TEST_DROP_ME"};
  ASSERT_TRUE(dropEnvironNames(names).has_value());
  EXPECT_EQ(environ, before) << "no name present: the very same block";
  EXPECT_TRUE(env_vars::get(env_vars::Var::OSC7577_TOKEN));

  env.set("IO_CTX_TEST_DROP_ME", "1");
  env.set("IO_CTX_TEST_KEEP_ME", "2");
  ASSERT_TRUE(dropEnvironNames(names).has_value());
  EXPECT_FALSE(env_vars::get(env_vars::Var::IO_CTX_TEST_DROP_ME));
  // The token goes too, although names does not list it: a drop that finds something leaves it out
  // of the new block. The first call found nothing to drop, so the token was still there.
  EXPECT_FALSE(env_vars::get(env_vars::Var::OSC7577_TOKEN));
  EXPECT_EQ(env_vars::get(env_vars::Var::IO_CTX_TEST_KEEP_ME), "2");
  // The libc setters still work on the block we installed.
  env.set("IO_CTX_TEST_KEEP_ME", "3");
  EXPECT_EQ(env_vars::get(env_vars::Var::IO_CTX_TEST_KEEP_ME), "3");
}

TEST(IoCtx, EnvMapHidesTokenAndKeepsValuesWhole) {
  test::EnvGuard env;
  env.set("OSC7577_TOKEN", "t");
  env.set("KEL_IOCTX_EQ", "a=b=c");
  auto map = getEnvMap();
  env.unset("OSC7577_TOKEN");
  env.unset("KEL_IOCTX_EQ");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->count("OSC7577_TOKEN"), 0u);
  // The name ends at the first '=', and what follows is the value, further '=' signs included.
  EXPECT_EQ(map->at("KEL_IOCTX_EQ"), "a=b=c");
}

TEST(MonotonicMs, SaturatingArithmetic) {
  using M = MonotonicMs;
  // Sums clamp at the ends instead of wrapping: kMax - 1 plus 5 is kMax, and kMin + 1 plus -5 is
  // kMin. The last row lands on kMax exactly, with nothing to clamp.
  struct Case {
    M base;
    std::int64_t add;
    M want;
  } cases[] = {
      {M(10), 5, M(15)},
      {M(M::kMax - 1), 5, M(M::kMax)},
      {M(M::kMin + 1), -5, M(M::kMin)},
      {M(0), M::kMax, M(M::kMax)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.base.plus(c.add), c.want) << c.base.value() << "+" << c.add;
  // The full distance between the ends does not fit the result, so it clamps in either direction.
  // An ordinary distance is the argument less the receiver: 10 - 3 = 7.
  EXPECT_EQ(M(M::kMin).msUntil(M(M::kMax)), M::kMax);
  EXPECT_EQ(M(M::kMax).msUntil(M(M::kMin)), M::kMin);
  EXPECT_EQ(M(3).msUntil(M(10)), 7);
  // Reaching is inclusive: an instant equal to the target counts.
  EXPECT_TRUE(M(5).reached(M(5)));
  EXPECT_FALSE(M(4).reached(M(5)));
  EXPECT_EQ(M::min(M(1), M(2)), M(1));
  EXPECT_EQ(M::max(M(1), M(2)), M(2));
}

TEST(Deadline, SaturatesAndNeverReportsZeroRemaining) {
  // The current time plus kMax would overflow. The deadline clamps at kMax, and a later plus()
  // leaves it there.
  auto forever = Deadline::fromNow(MonotonicMs::kMax);
  EXPECT_FALSE(forever.expired());
  EXPECT_EQ(forever.instant, MonotonicMs(MonotonicMs::kMax));
  EXPECT_EQ(forever.plus(1000).instant, MonotonicMs(MonotonicMs::kMax));

  auto d = Deadline::at(MonotonicMs(100));
  // At 99 there is 1 ms left. At 100 the deadline has passed, and the answer is nullopt rather
  // than 0, just as it is long after, at 500.
  EXPECT_EQ(d.remainingMsAt(MonotonicMs(99)), 1);
  EXPECT_EQ(d.remainingMsAt(MonotonicMs(100)), std::nullopt);
  EXPECT_EQ(d.remainingMsAt(MonotonicMs(500)), std::nullopt);
  EXPECT_TRUE(Deadline::fromNow(-1).expired());
  EXPECT_EQ(Deadline::fromNow(0).remainingMs(), std::nullopt);
}

TEST(Clocks, ReadSensibly) {
  EXPECT_GT(systemClock().wallMs(), 1'600'000'000'000);
  // The two readings are taken at different moments and a second may tick over between them, hence
  // the tolerance.
  EXPECT_NEAR(static_cast<double>(systemClock().wallSeconds()), static_cast<double>(systemClock().wallMs() / 1000), 2);
  auto t = Timer::start();
  sleepMs(2);
  // The timer counts nanoseconds, so a sleep of 2 ms reads as 2,000,000 or more.
  EXPECT_GE(t.read(), 2'000'000u);
  EXPECT_EQ(Timer{static_cast<__int128>(1) << 100}.read(), 0u);  // clock behind start
}

// One reading takes both clocks from the Clock it is asked of, and a
// monotonic clock that reads below zero reads as zero.
TEST(Clocks, AReadingTakesBothClocksOfTheClockItIsAskedOf) {
  // Replaces just the two nanosecond sources; the reading derives the rest by cutting, not
  // rounding: 7,250,000,000 ns is 7250 ms, and the wall time loses its last 456,789 ns.
  struct Fixed : Clock {
    std::int64_t mono = 0;
    std::int64_t monotonicNs() const override { return mono; }
    std::int64_t wallNs() const override { return 1'700'000'000'123'456'789; }
  } clock;
  for (std::int64_t mono : {std::int64_t{7'250'000'000}, std::int64_t{-5}}) {
    clock.mono = mono;
    const ClockReading r = clock.reading();
    EXPECT_EQ(r.monotonic_ns, mono > 0 ? static_cast<std::uint64_t>(mono) : 0u);
    EXPECT_EQ(r.monotonicMs(), mono > 0 ? mono / 1'000'000 : 0);
    EXPECT_EQ(r.wall_ms, 1'700'000'000'123);
    EXPECT_EQ(r.wallSeconds(), 1'700'000'000);
  }
}


// The system clock's wait ends once a descriptor turns readable, long
// before its length; a derived clock looks without waiting, then sleeps
// through its own sleepMs, so a test's clock still moves its own time.
TEST(Clocks, AWaitOnDescriptorsEndsWhenOneIsReadable) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The byte may arrive before the wait begins or during it; either way the wait ends with true.
  std::thread writer([&] { EXPECT_EQ(::write(p[1], "x", 1), 1); });
  const int fds[] = {p[0]};
  EXPECT_TRUE(systemClock().sleepUntilReadableMs(fds, 60'000));
  writer.join();

  struct Counting : Clock {
    // Adds up the lengths asked for without sleeping; mutable because sleepMs is const.
    mutable std::uint64_t slept = 0;
    void sleepMs(std::uint64_t ms) const override { slept += ms; }
  } counting;
  EXPECT_TRUE(counting.sleepUntilReadableMs(fds, 10));  // the byte is still there
  EXPECT_EQ(counting.slept, 0u);
  char c;
  ASSERT_EQ(::read(p[0], &c, 1), 1);
  EXPECT_FALSE(counting.sleepUntilReadableMs(fds, 10));
  EXPECT_FALSE(counting.sleepUntilReadableMs({}, 5));
  // The drained pipe added its 10 and the empty list its 5; the wait that found the byte added
  // nothing.
  EXPECT_EQ(counting.slept, 15u);
  EXPECT_FALSE(systemClock().sleepUntilReadableMs(fds, 1));  // nothing to read: the whole length
  ::close(p[0]);
  ::close(p[1]);
}
TEST(Mutex, TimedLockAndExclusion) {
  Mutex m;
  ASSERT_TRUE(m.lockWithin(0).has_value());
  // The tries need another thread, since this one holds the lock.
  std::thread([&] {
    EXPECT_EQ(m.lockWithin(0).error(), Error::Timeout);
    EXPECT_EQ(m.lockWithin(1'000'000).error(), Error::Timeout);
    EXPECT_FALSE(m.tryLock());
  }).join();
  m.unlock();

  // The increment is a plain read and write, so a lock that let two threads in could lose counts;
  // exclusion gives 4 * 20000 = 80000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20000; ++k) {
        std::lock_guard g(m);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(Condition, TimedWaitRetakesMutexAndSignalWakes) {
  Mutex m;
  Condition c;
  m.lock();
  EXPECT_EQ(c.timedWait(m, 1'000'000).error(), Error::Timeout);
  std::thread([&] { EXPECT_FALSE(m.tryLock()) << "held again after Timeout"; }).join();

  bool ready = false;
  // This thread still holds m, so t cannot set ready until timedWait lets go of it: the signal
  // cannot fall between the check and the wait.
  std::thread t([&] {
    std::lock_guard g(m);
    ready = true;
    c.signal();
  });
  while (!ready) ASSERT_TRUE(c.timedWait(m, 10'000'000'000ull).has_value());
  m.unlock();
  t.join();

  // Both variables are guarded by m. A waiter that starts after the broadcast finds go already
  // true and does not wait, so the count reaches 3 in any order.
  int woken = 0;
  bool go = false;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::lock_guard g(m);
      while (!go) c.wait(m);
      ++woken;
    });
  }
  {
    std::lock_guard g(m);
    go = true;
    c.broadcast();
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 3);
}

TEST(ResetEvent, SetWakesTimedWaitTimesOut) {
  ResetEvent e;
  EXPECT_FALSE(e.isSet());
  EXPECT_EQ(e.timedWait(1'000'000).error(), Error::Timeout);
  // The event stays set until reset(), so wait() returns even when set() ran first.
  std::thread t([&] { e.set(); });
  e.wait();
  t.join();
  EXPECT_TRUE(e.isSet());
  EXPECT_TRUE(e.timedWait(0).has_value());
  e.reset();
  EXPECT_FALSE(e.isSet());
}

TEST(RwLock, ReadersShareWritersExclude) {
  RwLock rw;
  {
    // Two readers at once, as the daemon state's readers take it.
    std::shared_lock first(rw);
    // Taken on the same thread: it would block for good if readers shut each other out.
    std::shared_lock second(rw);
  }
  int value = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5000; ++k) {
        std::lock_guard g(rw);
        ++value;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 20000);
}

TEST(Random, FillsAndVaries) {
  EXPECT_NE(randomInt<std::uint64_t>(), randomInt<std::uint64_t>());
  auto wide = randomInt<unsigned __int128>();
  EXPECT_NE(wide, randomInt<unsigned __int128>());
  std::byte buf[64]{};
  randomBytes(buf);
  int zeros = 0;
  for (auto b : buf) zeros += b == std::byte{0};
  // Of 64 random bytes, 64 / 256 = 0.25 are zero on average, while a buffer left a quarter
  // unfilled has at least 16 zeros and fails.
  EXPECT_LT(zeros, 16);
}

}  // namespace
}  // namespace kel::io_ctx
