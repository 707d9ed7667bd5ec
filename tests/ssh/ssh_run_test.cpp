/*
 * Runs shell scripts through the two bounded runners and checks what they collect, which limit
 * stops them and what they leave behind. runBoundedInScope and runSpawnedChildWithInput cover the
 * threaded runner, the second on a child the test has spawned, so that its handle can be examined
 * afterwards; runBoundedChildDetailed covers the polling one. Where a script sleeps for 30 s, a
 * result in under 20 s shows that the runner did not wait for it. The last test checks the
 * environment the children receive.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"

namespace kel::ssh {
namespace ssh_run_test {

using test::processGone;
using test::shChild;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

Result<RunResult> threaded(const std::string& script, std::uint32_t ms, std::size_t cap,
                           ChildScope scope = ChildScope::group) {
  return runBoundedInScope(sh(script), ssh_command::CallerEnv{}, ms, cap, scope);
}

TEST(SshThreadedRun, CollectsUpToTheCapAndKillsPastIt) {
  // The cap holds for each stream separately: stdout fills it exactly with 65536 bytes, and the
  // four bytes on stderr still fit. One byte more on stdout, as in the next run, is an error.
  auto ok = threaded("head -c 65536 /dev/zero; echo err >&2", 20000, 65536);
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(ok->stdout_bytes.size(), 65536u);
  EXPECT_EQ(ok->stderr_bytes, "err\n");
  EXPECT_EQ(ok->term, (Term{Term::Kind::exited, 0}));

  auto start = io_ctx::MonotonicMs::now();
  auto over = threaded("head -c 65537 /dev/zero; sleep 30", 60000, 65536, ChildScope::child);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::StdoutStreamTooLong);
  // Killed, not waited for: far below the 30 s the command would run.
  EXPECT_LT(start.msUntil(io_ctx::MonotonicMs::now()), 20000);

  auto err_over = threaded("head -c 70000 /dev/zero >&2", 20000, 65536);
  ASSERT_FALSE(err_over);
  EXPECT_EQ(err_over.error(), Error::StderrStreamTooLong);
}

TEST(SshThreadedRun, ReturnsAtTheReapWhileABackgroundProcessHoldsThePipe) {
  auto start = io_ctx::MonotonicMs::now();
  // The background sleep inherits stdout, so the pipe would reach end of file only after 30 s. The
  // run has to end when the shell is collected, and still return what the shell had written.
  auto r = threaded("sleep 30 & echo x", 60000, 65536);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "x\n");
  EXPECT_LT(start.msUntil(io_ctx::MonotonicMs::now()), 20000);
}

TEST(SshThreadedRun, DeadlineKillsAndDiscards) {
  // A limit of 0 ms has already passed when the run begins. The caller gets just the error,
  // without any partial output.
  auto r = threaded("echo partial; sleep 1", 0, 65536);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ExecTimeout);

  auto child = shChild("exec sleep 30");
  ASSERT_TRUE(child->spawn());
  // This bound is a point on the monotonic clock, here 200 ms from now, whereas afterSetupMs()
  // takes a duration.
  auto until = io_ctx::MonotonicMs::now().plus(200).value();
  auto t = runSpawnedChildWithInput(*child, ChildBound::untilMonotonicMs(until), 65536, std::nullopt);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), Error::ExecTimeout);
  // After a timeout the child has been collected and its pipes closed. The status is SIGKILL
  // although a plain sleep would obey SIGTERM, so this runner does not try the gentler signal
  // first.
  ASSERT_TRUE(child->term);
  EXPECT_EQ(*child->term, (Term{Term::Kind::signal, SIGKILL}));
  EXPECT_FALSE(child->stdout_fd);
  EXPECT_FALSE(child->stderr_fd);
}

TEST(SshThreadedRun, InputFailuresAreWarningsNotErrors) {
  // One MiB is far more than a pipe holds by default, so the writer still has input left when the
  // script neglects to read it.
  const std::string mib(1 << 20, 'i');
  struct Case {
    const char* script;
    const char* warning;
  };
  // In the first script the shell closes the only read end, so the write is refused with a broken
  // pipe. In the second a reader remains that never reads.
  const Case cases[] = {
      {"exec 0<&-; sleep 0.2; echo done", "remote exec input failed err=BrokenPipe"},
      // A background process keeps the unread pipe open after the shell
      // exits, so the writer is stopped rather than refused.
      {"exec 3<&0; sleep 2 <&3 & sleep 0.2; echo done", "remote exec input failed err=CommandInputIncomplete"},
  };
  for (const auto& c : cases) {
    kel::test::LogLevelGuard level(log_sink::Level::warn);
    kel::test::FdCapture capture(2);
    auto child = shChild(c.script, true, true);
    ASSERT_TRUE(child->spawn());
    // The child leads its own group, so its pid is the group id as well. It is kept because the
    // background sleep outlives the shell and is ended through the group after the run.
    const pid_t group = child->id;
    auto r = runSpawnedChildWithInput(*child, ChildBound::afterSetupMs(20000), 65536, mib);
    kel::test::killGroup(group);
    auto log_text = capture.finish();
    // Input that could not be delivered does not fail the run: the output and the result stand,
    // and only the log tells of it.
    ASSERT_TRUE(r) << errorName(r.error());
    EXPECT_EQ(r->stdout_bytes, "done\n");
    EXPECT_NE(log_text.find(c.warning), std::string::npos) << c.script << ": " << log_text;
    EXPECT_FALSE(child->stdin_fd);
  }
  // The process is still here: a blocked SIGPIPE on the writer thread never
  // reached it.
}

TEST(SshThreadedRun, InputReachesTheChildWhole) {
  auto head = shChild("head -c 5", true);
  ASSERT_TRUE(head->spawn());
  // All 11 bytes fit into the pipe at once, so a reader that takes 5 and leaves does not disturb
  // the write.
  auto h = runSpawnedChildWithInput(*head, ChildBound::afterSetupMs(20000), 65536, std::string_view("hello world"));
  ASSERT_TRUE(h) << errorName(h.error());
  EXPECT_EQ(h->stdout_bytes, "hello");
}

TEST(SshThreadedRun, AChildCollectedElsewhereEndsAsUnknown) {
  auto child = shChild("exit 3");
  ASSERT_TRUE(child->spawn());
  // Collected behind the engine's back before it looks.
  int st = 0;
  // This takes the exit status 3 away, so the runner's own wait finds no such child. It has to
  // report an unknown end instead of an error, and must not sit out its 60 s limit.
  ASSERT_EQ(::waitpid(child->id, &st, 0), child->id);
  auto start = io_ctx::MonotonicMs::now();
  auto r = runSpawnedChildWithInput(*child, ChildBound::afterSetupMs(60000), 65536, std::nullopt);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->term, (Term{Term::Kind::unknown, 0}));
  EXPECT_LT(start.msUntil(io_ctx::MonotonicMs::now()), 20000);
}

struct PollCase {
  const char* script;
  ChildScope scope;
  BoundedKillSignal want;
};

TEST(SshPollingRun, TimeoutsReportHowTheChildEndedAndLeaveNothing) {
  // The first child ignores SIGTERM, also after exec, and needs SIGKILL; the second dies of
  // SIGTERM. With group scope SIGKILL is reported even for a child that SIGTERM would end. The
  // last script adds a background process whose pid is recorded too.
  const PollCase cases[] = {
      {"trap '' TERM; exec sleep 10", ChildScope::child, BoundedKillSignal::kill},
      {"exec sleep 10", ChildScope::child, BoundedKillSignal::term},
      {"exec sleep 10", ChildScope::group, BoundedKillSignal::kill},
      {"sleep 10 & echo $! >> \"$F\"; wait", ChildScope::group, BoundedKillSignal::kill},
  };
  for (const auto& c : cases) {
    auto dir = test::tempDir();
    std::string file = dir + "/pids";
    // The script first records its own pid, then its process group, the fifth field of
    // /proc/<pid>/stat after pid, name, state and parent. An exec keeps the pid, so the first
    // number also stands for the sleep that replaces the shell.
    std::string script = "F='" + file + "'; echo $$ > \"$F\"; read -r a b c d pgid rest < /proc/$$/stat; " +
                         "echo $pgid >> \"$F\"; " + std::string(c.script);
    ssh_command::CallerEnv env;
    env.ssh_config_env = {ssh_command::EnvOverride::Kind::inherit, {}};
    BoundedTimeoutInfo info;
    auto r = runBoundedChildDetailed(sh(script), env, 300, 200, &info, c.scope);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), Error::ProbeDeadline);
    EXPECT_EQ(info.killed_signal, c.want) << c.script;
    EXPECT_GE(info.elapsed_ms, 300u);
    auto ids = test::readNumbers(file);
    ASSERT_GE(ids.size(), 2u) << c.script;
    EXPECT_TRUE(kel::test::waitUntil([&] { return processGone(static_cast<pid_t>(ids[0])); })) << c.script;
    // Numbers from index 2 on are background processes. Only the last case writes one; for the
    // others the loop does not run.
    for (std::size_t i = 2; i < ids.size(); ++i) {
      EXPECT_TRUE(kel::test::waitUntil([&] { return processGone(static_cast<pid_t>(ids[i])); })) << c.script;
    }
    // Only a run with group scope undertakes to clear the whole group, so the recorded group is
    // checked for that scope alone.
    if (c.scope == ChildScope::group) {
      EXPECT_TRUE(kel::test::waitUntil([&] { return test::groupGone(static_cast<pid_t>(ids[1])); })) << c.script;
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(SshPollingRun, CollectsBothStreamsOfANormalExit) {
  auto r = runBoundedChildDetailed(sh("echo out; echo err >&2; exit 4"), ssh_command::CallerEnv{}, 20000, 200,
                                   nullptr, ChildScope::child);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "err\n");
  EXPECT_EQ(r->term, (Term{Term::Kind::exited, 4}));

  // No cap is passed to this runner, so the limit that 65537 bytes exceed is its own.
  auto over = runBoundedChildDetailed(sh("head -c 65537 /dev/zero; exec sleep 30"), ssh_command::CallerEnv{},
                                      20000, 200, nullptr, ChildScope::group);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::StdoutStreamTooLong);

  auto missing = runBoundedChildDetailed(std::vector<std::string>{"/nonexistent/ssh"}, ssh_command::CallerEnv{},
                                         1000, 100, nullptr, ChildScope::child);
  ASSERT_FALSE(missing);
  // A program that cannot be executed is reported as the caller's error and not as a child that
  // exited with a failure code.
  EXPECT_EQ(missing.error(), Error::FileNotFound);
}

TEST(SshCallerEnv, ChildSeesTheRequestedChanges) {
  kel::test::EnvGuard env;
  // Set in the test's own environment before any child starts, so a child sees /inherited unless
  // its CallerEnv says otherwise.
  env.set(env_vars::name(env_vars::Var::KEL_SSH_CONFIG).data(), "/inherited");
  // The shell form ${NAME-unset} prints unset only if the variable is absent, not if it is empty.
  // That shows that a client without a config has the variable removed and not blanked.
  auto removed = runBoundedInScope(sh("echo \"${KEL_SSH_CONFIG-unset}:$PATH\""),
                                   ssh_command::CallerEnv::forClient(std::nullopt, "/p1:/bin:/usr/bin"), 20000,
                                   65536, ChildScope::child);
  auto set = runBoundedInScope(sh("echo \"${KEL_SSH_CONFIG-unset}\""),
                               ssh_command::CallerEnv::forClient("/cfg", std::nullopt), 20000, 65536,
                               ChildScope::child);
  auto inherited = runBoundedInScope(sh("echo \"${KEL_SSH_CONFIG-unset}\""), ssh_command::CallerEnv{}, 20000,
                                     65536, ChildScope::child);
  ASSERT_TRUE(removed && set && inherited);
  EXPECT_EQ(removed->stdout_bytes, "unset:/p1:/bin:/usr/bin\n");
  EXPECT_EQ(set->stdout_bytes, "/cfg\n");
  EXPECT_EQ(inherited->stdout_bytes, "/inherited\n");

  auto e = ssh_command::CallerEnv::forClient(std::nullopt, "/x").prepareChild();
  ASSERT_TRUE(e.map);
  EXPECT_EQ(e.map->size(), 1u);
  EXPECT_EQ(e.remove, std::vector<std::string>{"KEL_SSH_CONFIG"});
  // A CallerEnv without changes yields no map, which is different from an empty one: the child
  // simply inherits the environment.
  EXPECT_FALSE(ssh_command::CallerEnv{}.prepareChild().map);
  EXPECT_TRUE(ssh_command::CallerEnv{}.isInherited());
}

}  // namespace
}  // namespace kel::ssh
