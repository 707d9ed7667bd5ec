/*
 * Streams the output of spawned shell children into a sink and checks the stderr cap, the stall
 * limit, the deadline and a failing sink. Recorder is the receiving end: it gathers stdout chunks,
 * can refuse them after a set number, and keeps the stderr text passed on when a run fails.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "ssh/ssh.h"
#include "support/child_processes.h"
#include "support/ssh_process_support.h"

namespace kel::ssh {
namespace ssh_stream_test {

using test::shChild;

struct Recorder {
  std::string out;
  std::optional<std::string> failure_stderr;
  int fail_after = -1;  // chunks accepted before the sink fails
  int chunks = 0;
  // Both callbacks hold a pointer to this Recorder, so it has to stay in place and outlive the run
  // that uses the sink.
  StreamSink sink() {
    return StreamSink{
        [this](std::string_view c) -> Result<void> {
          // The count is tested before the chunk is taken: 0 refuses the very first chunk, 2 would
          // accept two, and the default of -1 accepts them all.
          if (fail_after >= 0 && chunks >= fail_after) return fail(Error::BrokenPipe);
          ++chunks;
          out.append(c);
          return {};
        },
        [this](std::string_view e) -> Result<void> {
          failure_stderr = std::string(e);
          return {};
        }};
  }
};

constexpr std::uint32_t kStall = 500;

TEST(SshStreamRun, KeepsABoundedStderrAndCountsTheRest) {
  auto child = shChild("head -c 70000 /dev/zero >&2; echo done");
  ASSERT_TRUE(child->spawn());
  Recorder rec;
  auto r = streamSpawnedChild(*child, kStall, std::nullopt, 65536, rec.sink());
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stderr_bytes.size(), 65536u);
  // The excess is counted and not treated as an error: 70000 - 65536 = 4464. Here stdout_bytes is
  // a count as well, the 5 bytes of "done\n".
  EXPECT_EQ(r->stderr_dropped, 4464u);
  EXPECT_EQ(rec.out, "done\n");
  EXPECT_EQ(r->stdout_bytes, 5u);
  EXPECT_EQ(r->term, (Term{Term::Kind::exited, 0}));
  EXPECT_FALSE(child->stdout_fd);
}

TEST(SshStreamRun, OnlyStdoutCountsAsProgress) {
  // Writes to stderr every 0.1 s but never to stdout, so the 500 ms stall limit still runs out.
  auto chatty = shChild("while :; do echo e >&2; sleep 0.1; done");
  ASSERT_TRUE(chatty->spawn());
  Recorder rec;
  auto start = io_ctx::MonotonicMs::now();
  auto r = streamSpawnedChild(*chatty, kStall, std::nullopt, 65536, rec.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::NoProgress);
  EXPECT_GE(start.msUntil(io_ctx::MonotonicMs::now()), kStall);
  ASSERT_TRUE(rec.failure_stderr);
  EXPECT_TRUE(rec.failure_stderr->starts_with("e\n"));
  ASSERT_TRUE(chatty->term);
  EXPECT_EQ(*chatty->term, (Term{Term::Kind::signal, SIGKILL}));

  // Runs for about 1.2 s in total, yet no gap between lines exceeds 0.4 s. It passes because each
  // piece of stdout starts the stall limit anew.
  auto steady = shChild("for i in 1 2 3; do echo $i; sleep 0.4; done");
  ASSERT_TRUE(steady->spawn());
  Recorder rec2;
  auto s = streamSpawnedChild(*steady, kStall, std::nullopt, 65536, rec2.sink());
  ASSERT_TRUE(s) << errorName(s.error());
  EXPECT_EQ(rec2.out, "1\n2\n3\n");
}

TEST(SshStreamRun, SinkFailureKillsAndRelaysStderr) {
  // The pause lets the stderr line arrive before the stdout chunk that makes the sink fail.
  auto child = shChild("echo early >&2; sleep 0.2; echo out; exec sleep 30");
  ASSERT_TRUE(child->spawn());
  Recorder rec;
  rec.fail_after = 0;
  auto r = streamSpawnedChild(*child, 20000, std::nullopt, 65536, rec.sink());
  ASSERT_FALSE(r);
  // The sink's own BrokenPipe is not passed on; the caller sees SinkFailed.
  EXPECT_EQ(r.error(), Error::SinkFailed);
  ASSERT_TRUE(rec.failure_stderr);
  EXPECT_EQ(*rec.failure_stderr, "early\n");
  ASSERT_TRUE(child->term);
  EXPECT_EQ(*child->term, (Term{Term::Kind::signal, SIGKILL}));
}

TEST(SshStreamRun, DeadlineAndBackgroundHolders) {
  auto slow = shChild("while :; do echo x; sleep 0.05; done");
  ASSERT_TRUE(slow->spawn());
  Recorder rec;
  // Output every 50 ms keeps the stall limit away, so only the absolute deadline, 300 ms from now,
  // can end this run.
  auto r = streamSpawnedChild(*slow, 20000, io_ctx::MonotonicMs::now().plus(300).value(), 65536, rec.sink());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::DeadlineExceeded);

  auto bg = shChild("sleep 30 & echo x", false, true);
  ASSERT_TRUE(bg->spawn());
  // Saved before the run collects the shell, because the background sleep that still holds the
  // pipe is killed through this group afterwards.
  pid_t group = bg->id;
  Recorder rec2;
  auto start = io_ctx::MonotonicMs::now();
  auto b = streamSpawnedChild(*bg, 20000, std::nullopt, 65536, rec2.sink());
  kel::test::killGroup(group);
  ASSERT_TRUE(b) << errorName(b.error());
  EXPECT_EQ(rec2.out, "x\n");
  EXPECT_LT(start.msUntil(io_ctx::MonotonicMs::now()), 20000);
}

}  // namespace
}  // namespace kel::ssh
