/*
 * Drives persistAuthFailed and persistAuthOk against files in a temporary directory and checks
 * what they leave on disk. A cooloff record keeps its failure count as the file's text and its
 * time as the file's mtime, so the tests pass explicit times and move mtimes instead of sleeping.
 * The two sets of paths, a and b, differ only in their target lane and share the agent cooloff,
 * last-failure and warm files, which is how a failure of one host can affect the other. Some
 * outcomes are written in forked children, so nothing but the files carries state between them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_gate/agent_gate.h"
#include "base/io_ctx.h"
#include "support/real_ssh_agent.h"
#include "support/temp_home.h"

namespace kel::agent_gate {
namespace gate_outcome_test {

namespace fs = std::filesystem;

void setMtimeMs(const std::string& p, std::int64_t ms) {
  timespec t[2];
  t[0].tv_sec = ms / 1000;
  // The remainder becomes nanoseconds: 1500 ms gives 1 s and 500,000,000 ns. A negative time would
  // give a negative tv_nsec, which utimensat refuses.
  t[0].tv_nsec = (ms % 1000) * 1'000'000;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

class OutcomeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base = dir.path() + "/k";
    // The first 16 characters of the host's digest name its lane file, and the last-failure file
    // is later expected to hold the same 16.
    a = {TargetLane{base + "-" + std::string(hostTarget("A").data(), 16) + ".cooloff", hostTarget("A")},
         base + ".cooloff", base + ".failtarget", base + ".warm"};
    b = a;
    b.target = TargetLane{base + "-" + std::string(hostTarget("B").data(), 16) + ".cooloff", hostTarget("B")};
  }
  // Each outcome written by a process of its own, as gates of several
  // processes do.
  void inChild(const std::function<void()>& body) {
    pid_t pid = ::fork();
    // The child has its own copy of memory, so its failed checks reach the parent only through the
    // exit status. _exit skips destructors, which keeps the child from running the fixture's
    // cleanup of the shared directory.
    if (pid == 0) {
      body();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  test::ShortDir dir;
  OutcomeFiles a, b;
};

TEST_F(OutcomeFilesTest, FailuresAgainstOneHostCoolItsLaneOnly) {
  const auto now = io_ctx::systemClock().wallMs();
  std::ofstream(a.warm_path).close();
  setMtimeMs(a.warm_path, now - 1000);
  // The remembered count passed is 0 each time, so reaching 3 proves that each process read the
  // count from the file.
  for (int i = 0; i < 3; ++i) {
    inChild([&] {
      auto r = persistAuthFailed(a, now + i, 0);
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->agent_bumped);
    });
  }
  EXPECT_EQ(kel::test::readFile(a.target->cooloff_path), "3\n");
  EXPECT_FALSE(fs::exists(a.agent_cooloff_path));
  EXPECT_EQ(kel::test::readFile(a.last_failure_path), std::string(hostTarget("A").data(), 16));
  struct stat st {};
  ASSERT_EQ(::stat(a.warm_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, (now - 1000) / 1000);  // untouched
  // The lane's time is the last failure's.
  EXPECT_EQ(cooloff_record::remainingMs(a.target->cooloff_path, now + 2), 8000);
}

TEST_F(OutcomeFilesTest, AnotherHostWithinTenMinutesCoolsTheAgent) {
  const auto now = io_ctx::systemClock().wallMs();
  std::ofstream(a.warm_path).close();
  ASSERT_TRUE(persistAuthFailed(a, now, 0));
  inChild([&] {
    auto r = persistAuthFailed(b, now + 5, 0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->agent_bumped);
    EXPECT_EQ(r->agent_count, 1u);
  });
  EXPECT_EQ(kel::test::readFile(a.agent_cooloff_path), "1\n");
  EXPECT_EQ(cooloff_record::remainingMs(a.agent_cooloff_path, now + 5), 2000);
  EXPECT_FALSE(fs::exists(a.warm_path));

  // A failure without a known host is always the agent's; a remembered
  // in-process count raises it.
  OutcomeFiles no_host = a;
  no_host.target.reset();
  // The agent file holds 1 here, so the file alone would give 2; the remembered 4 makes it 5.
  auto r = persistAuthFailed(no_host, now + 6, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->agent_count, 5u);
  EXPECT_FALSE(fs::exists(a.last_failure_path));
}

TEST_F(OutcomeFilesTest, AStaleLastFailureIsIgnored) {
  const auto now = io_ctx::systemClock().wallMs();
  ASSERT_TRUE(persistAuthFailed(a, now - 700'000, 0));
  // The window is 600,000 ms, so this age lies one millisecond outside it.
  setMtimeMs(a.last_failure_path, now - 600'001);
  auto r = persistAuthFailed(b, now, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->agent_bumped);
  EXPECT_FALSE(fs::exists(a.agent_cooloff_path));
  EXPECT_EQ(kel::test::readFile(b.target->cooloff_path), "1\n");
}

TEST_F(OutcomeFilesTest, DamagedRecordsReadAsSixFailuresUntilStale) {
  const auto now = io_ctx::systemClock().wallMs();
  for (const char* text : {"0", "abc", "", "12345678901234567890123456789012345"}) {
    std::ofstream(a.agent_cooloff_path) << text;
    setMtimeMs(a.agent_cooloff_path, now);
    auto s = cooloff_record::read(a.agent_cooloff_path, now);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->fail_count, 6u) << text;
    EXPECT_EQ(cooloff_record::remainingMs(a.agent_cooloff_path, now), 60'000) << text;
    setMtimeMs(a.agent_cooloff_path, now - 600'001);
    EXPECT_FALSE(cooloff_record::read(a.agent_cooloff_path, now)) << text;
  }
  // A time in the future counts as now.
  std::ofstream(a.agent_cooloff_path) << " 2\n";
  // The full 4000 ms for two failures remain, not 104,000. The leading space in the text does not
  // make the record damaged.
  setMtimeMs(a.agent_cooloff_path, now + 100'000);
  EXPECT_EQ(cooloff_record::remainingMs(a.agent_cooloff_path, now), 4000);
  // The delay doubles from 2000 ms: five failures give 32,000, six would give 64,000 and are
  // capped at 60,000.
  struct Delay {
    std::uint32_t count;
    std::int64_t ms;
  } delays[] = {{0, 0}, {1, 2000}, {2, 4000}, {3, 8000}, {5, 32000}, {6, 60000}, {100, 60000}};
  for (auto d : delays) EXPECT_EQ(cooloffDelayMs(d.count), d.ms) << d.count;
}

TEST_F(OutcomeFilesTest, SuccessClearsRecordsAndStampsWarm) {
  const auto now = io_ctx::systemClock().wallMs();
  // Failures of two hosts 5 ms apart create the agent record that the success must clear.
  ASSERT_TRUE(persistAuthFailed(a, now - 10, 0));
  ASSERT_TRUE(persistAuthFailed(b, now - 5, 0));
  ASSERT_TRUE(fs::exists(a.agent_cooloff_path));
  inChild([&] { ASSERT_TRUE(persistAuthOk(b, now)); });
  EXPECT_FALSE(fs::exists(a.agent_cooloff_path));
  EXPECT_FALSE(fs::exists(b.target->cooloff_path));
  EXPECT_FALSE(fs::exists(a.last_failure_path));
  EXPECT_TRUE(fs::exists(a.target->cooloff_path));  // another lane stays
  struct stat st {};
  ASSERT_EQ(::stat(a.warm_path.c_str(), &st), 0);
  // The warm file's mtime is the time passed in, to the millisecond, not the moment of writing.
  EXPECT_EQ(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000, now);
}

TEST_F(OutcomeFilesTest, CountSaturates) {
  const auto now = io_ctx::systemClock().wallMs();
  // This is the largest 32-bit count; one more would wrap to 0, which reads as a damaged record.
  std::ofstream(a.target->cooloff_path) << "4294967295\n";
  ASSERT_TRUE(persistAuthFailed(a, now, 0));
  EXPECT_EQ(kel::test::readFile(a.target->cooloff_path), "4294967295\n");
}

}  // namespace
}  // namespace kel::agent_gate
