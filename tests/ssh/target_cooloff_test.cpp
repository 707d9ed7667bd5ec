// Target cool-off stamps and the agent gate's count files: the delay ladder,
// deferral re-arming, clearing, the conservative reading of odd files and the
// forgetting horizon.
#include "ssh/target_cooloff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <vector>

#include "base/io_ctx.h"
#include "base/sha256.h"
#include "support/temp_home.h"

namespace kel::target_cooloff {
namespace target_cooloff_test {

const Decide kAlways = [](const TargetRecord&) { return true; };

// Splits milliseconds into the seconds and microseconds that utimes wants: 1500 becomes 1 s and
// 500000 us. Both access and modification time are set. The ASSERT returns only from this helper,
// so the calling test goes on after a failure.
void setMtimeMs(const std::string& path, std::int64_t ms) {
  timeval tv[2];
  for (auto& t : tv) {
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
  }
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// Wall time rather than monotonic time, because the values are compared with file modification
// times.
std::int64_t wallMs() { return io_ctx::systemClock().wallMs(); }

TEST(TargetCooloff, PathModesAndDelayLadder) {
  test::TempDir home;
  auto s = Stamp::init(home.path(), "u@web");
  ASSERT_TRUE(s);
  auto hex = sha256::hex(sha256::digest("u@web"));
  // The file name is the first 32 hex digits of the target's SHA-256, so its length does not
  // depend on the target and characters such as "@" never reach the path.
  EXPECT_EQ(s->path(), home.path() + "/target-cooloff/" + std::string(hex.data(), 32) + ".cooloff");
  struct stat st {};
  ASSERT_EQ(::stat(home.file("target-cooloff").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::int64_t t = wallMs();
  auto d = s->armOrDeferAtIf(t, kAlways);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->kind, Decision::Kind::fire);
  ASSERT_EQ(::stat(s->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The three fields are the failure count, the time the stamp was armed and the time of the last
  // success, with 0 for no success yet. Firing is counted at once, before the outcome of the
  // attempt is known.
  EXPECT_EQ(test::readFile(s->path()), "1 " + std::to_string(t) + " 0\n");
  // The delay starts at 2000 ms and doubles per failure. Five failures give 32000; six would give
  // 64000 and are capped at 60000.
  std::int64_t expected[] = {0, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
  for (std::uint32_t n = 0; n < 9; ++n) EXPECT_EQ(delayMs(n), expected[n]) << n;
}

TEST(TargetCooloff, DeferralRearmsAndFireCounts) {
  test::TempDir home;
  auto s = Stamp::init(home.path(), "h");
  ASSERT_TRUE(s);
  // Twenty seconds in the past, so that the later times used below, up to t + 8000, still lie
  // before the real clock.
  const std::int64_t t = wallMs() - 20'000;
  // Rewrites the whole stamp, so each step starts from a known record instead of the one the
  // previous call left behind.
  auto arm = [&](std::uint32_t count) { test::writeFile(s->path(), std::to_string(count) + " " + std::to_string(t) + " 0\n"); };
  arm(3);
  // Three failures mean a wait of 8000 ms, and this call comes 1 ms too early. The refusal moves
  // the armed time to t + 7999, so the new end is t + 7999 + 8000 = t + 15999. The count stays at
  // 3.
  auto cooling = s->armOrDeferAtIf(t + 7'999, kAlways);
  ASSERT_TRUE(cooling && *cooling);
  EXPECT_EQ((*cooling)->kind, Decision::Kind::cooling);
  EXPECT_EQ((*cooling)->until_ms, t + 15'999);
  EXPECT_EQ(test::readFile(s->path()), "3 " + std::to_string(t + 7'999) + " 0\n");
  arm(3);
  // Exactly 8000 ms after arming is enough to fire, and firing raises the count to 4.
  auto fire = s->armOrDeferAtIf(t + 8'000, kAlways);
  ASSERT_TRUE(fire && *fire);
  EXPECT_EQ((*fire)->kind, Decision::Kind::fire);
  EXPECT_EQ(test::readFile(s->path()), "4 " + std::to_string(t + 8'000) + " 0\n");
  // Six failures cool 60 s per attempt, never longer.
  arm(9);
  auto capped = s->armOrDeferAtIf(t + 1, kAlways);
  EXPECT_EQ((*capped)->until_ms, t + 1 + 60'000);
  // A decision that says no, and a newer success, decide nothing.
  EXPECT_FALSE(*s->armOrDeferAtIf(t + 1, [](const TargetRecord&) { return false; }));
  test::writeFile(s->path(), "0 " + std::to_string(t) + " " + std::to_string(t + 5000) + "\n");
  const std::string before = test::readFile(s->path());
  // The attempt at t + 4000 is older than the success at t + 5000, so there is no decision and the
  // file keeps its exact bytes.
  EXPECT_FALSE(*s->armOrDeferAtIf(t + 4000, kAlways));
  EXPECT_EQ(test::readFile(s->path()), before);
}

TEST(TargetCooloff, ClearNeedsNewerEvidence) {
  test::TempDir home;
  auto s = Stamp::init(home.path(), "h");
  const std::int64_t t = wallMs() - 1000;
  test::writeFile(s->path(), "2 " + std::to_string(t) + " 0\n");
  // Evidence from the same millisecond as the arming does not clear; it has to be strictly later.
  // Comparing with false rather than testing the result keeps an error from passing as a refusal.
  EXPECT_EQ(s->clearIfAt(t, kAlways), false);
  EXPECT_EQ(s->clearIfAt(t + 1, kAlways), true);
  EXPECT_EQ(test::readFile(s->path()), "0 " + std::to_string(t) + " " + std::to_string(t + 1) + "\n");
}

TEST(TargetCooloff, OddStampFilesReadConservatively) {
  test::TempDir home;
  auto s = Stamp::init(home.path(), "h");
  const std::int64_t now = wallMs();
  // Two tokens: six failures armed at the file's modification time.
  test::writeFile(s->path(), "2 5000");
  setMtimeMs(s->path(), now - 1000);
  auto d = s->armOrDeferAtIf(now, kAlways);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->kind, Decision::Kind::cooling);
  // The call lands inside the 60 s wait and re-arms the stamp, so the end counts from now and not
  // from the modification time one second earlier.
  EXPECT_EQ((*d)->until_ms, now + 60'000);
  // Untouched past the horizon: forgotten, the next call fires with count 1.
  test::writeFile(s->path(), "garbage");
  setMtimeMs(s->path(), now - 600'001);
  auto f = s->armOrDeferAtIf(now, kAlways);
  EXPECT_EQ((*f)->kind, Decision::Kind::fire);
  EXPECT_EQ(test::readFile(s->path()), "1 " + std::to_string(now) + " 0\n");
  // From the future, armed without failures, cleared with failures.
  for (const std::string& text : std::vector<std::string>{"1 " + std::to_string(now + 70'000) + " 0", "0 5 0", "3 5 9", "1 2 3 4", "-1 5 0"}) {
    test::writeFile(s->path(), text);
    // The record is read through the locked descriptor, so the lock comes first. The descriptor is
    // closed in each round because a lock still held would block the next one.
    auto fd = lockForUpdate(s->path(), UpdateLockMode::bounded);
    ASSERT_TRUE(fd);
    auto r = readTargetRecord(fd->fd, now);
    ::close(fd->fd);
    EXPECT_EQ(r.failure_count, kConservativeCount) << text;
  }
}

TEST(TargetCooloff, CountFiles) {
  test::TempDir dir;
  const std::string p = dir.file("agent.cooloff");
  const std::int64_t now = wallMs();
  EXPECT_FALSE(read(p, now));
  // A count file holds just a number, and its time comes from the modification time. Surrounding
  // whitespace is dropped. Zero, letters, 33 digits and 4294967296, one above the 32-bit range,
  // all read as 6, while a valid 7 is not lowered to 6.
  struct Case {
    std::string text;
    std::uint32_t count;
  } cases[] = {{"0", 6}, {"ab", 6}, {" 4\n", 4}, {"7", 7}, {std::string(33, '1'), 6}, {"4294967296", 6}};
  for (const auto& c : cases) {
    test::writeFile(p, c.text);
    setMtimeMs(p, now - 2000);
    auto st = read(p, now);
    ASSERT_TRUE(st) << c.text;
    EXPECT_EQ(*st, (State{now - 2000, c.count})) << c.text;
  }
  // One second earlier or later would hide the limit: at an age of 600,001 ms the file is treated
  // as if it did not exist.
  setMtimeMs(p, now - 600'001);
  EXPECT_FALSE(read(p, now));
}

TEST(TargetCooloff, BoundedLockTimesOut) {
  test::TempDir dir;
  const std::string p = dir.file("x.cooloff");
  auto held = lockForUpdate(p, UpdateLockMode::blocking);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->created);
  // The same process asks again while the first descriptor is open, and the bounded mode gives up
  // with an error instead of waiting for good.
  auto again = lockForUpdate(p, UpdateLockMode::bounded);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::StampLockTimeout);
  ::close(held->fd);
  // Closing the first descriptor released the lock but left the file in place, hence created is
  // false this time.
  auto free_now = lockForUpdate(p, UpdateLockMode::bounded);
  ASSERT_TRUE(free_now);
  EXPECT_FALSE(free_now->created);
  ::close(free_now->fd);
}

}  // namespace
}  // namespace kel::target_cooloff
