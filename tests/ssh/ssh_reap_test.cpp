/*
 * Starts real child processes and checks how they are ended and collected in three ways: by TERM
 * then KILL on an owned handle, by bare pid once the process behind it has been identified, and by
 * detached reapers limited in number. CopiedSleep supplies processes whose executable has a chosen
 * file name, which the pid checks look at. The detached reaper test reads shared counters, so it
 * needs to begin with no live reaper and waits for the count to return to zero before it ends.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "ssh/ssh.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"

namespace kel::ssh {
namespace ssh_reap_test {

namespace fs = std::filesystem;

using test::processGone;
using test::shChild;

TEST(SshReapChild, TermThenKillThenReport) {
  auto plain = shChild("exec sleep 30");
  ASSERT_TRUE(plain->spawn());
  // A plain sleep dies of the first SIGTERM, far inside the 10 s bound. Kind::exited therefore
  // means that the child was collected with a status, even when that status names a signal.
  auto a = reapChildBounded(*plain, 10000);
  EXPECT_EQ(a.kind, ReapOutcome::Kind::exited);
  EXPECT_EQ(decodeStatus(a.status), (Term{Term::Kind::signal, SIGTERM}));
  EXPECT_FALSE(plain->stderr_fd);

  // An ignored signal stays ignored across exec, so the sleep itself also ignores SIGTERM. The
  // ready line is written after the trap is set; without waiting for it, SIGTERM could arrive
  // while the default action still applied.
  auto stubborn = shChild("trap '' TERM; echo ready; exec sleep 30");
  ASSERT_TRUE(stubborn->spawn());
  ASSERT_TRUE(test::waitReady(*stubborn));
  auto b = reapChildBounded(*stubborn, 600);
  EXPECT_EQ(b.kind, ReapOutcome::Kind::signaled);

  // One millisecond: SIGKILL follows SIGTERM at once.
  auto quick = shChild("trap '' TERM; echo ready; exec sleep 30");
  ASSERT_TRUE(quick->spawn());
  ASSERT_TRUE(test::waitReady(*quick));
  pid_t pid = quick->id;
  auto c = reapChildBounded(*quick, 1);
  EXPECT_NE(c.kind, ReapOutcome::Kind::exited);
  // Signal 0 only asks whether the pid exists, and an uncollected zombie still does. The wait
  // therefore ends only once the killed child has been collected.
  EXPECT_TRUE(kel::test::waitUntil([&] { return ::kill(pid, 0) != 0; }));
}

// Runs a copy of a program under a chosen name in its own temporary directory, so that
// /proc/<pid>/exe ends in that name. The object owns both the child and the directory.
struct CopiedSleep {
  std::string dir;
  std::unique_ptr<process_compat::Child> child;
  CopiedSleep(const std::string& name, std::vector<std::string> args, const char* program = "/bin/sleep") {
    dir = test::tempDir();
    std::string path = dir + "/" + name;
    fs::copy_file(program, path);
    ::chmod(path.c_str(), 0755);
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    child = std::make_unique<process_compat::Child>(argv);
    child->stdin_behavior = child->stdout_behavior = child->stderr_behavior = process_compat::StdIo::Ignore;
  }
  // Spawn returns once exec has begun; /proc/<pid>/exe reads only after the
  // kernel finished installing the new image.
  bool start() {
    if (!child->spawn()) return false;
    return kel::test::waitUntil([&] {
      std::error_code ec;
      auto target = fs::read_symlink("/proc/" + std::to_string(child->id) + "/exe", ec);
      return !ec && target.string().starts_with(dir);
    });
  }
  ~CopiedSleep() {
    // Members are destroyed only after this body has run, so the child is dropped by hand to go
    // before its executable's directory does.
    child.reset();
    fs::remove_all(dir);
  }
};

TEST(SshReapPid, VerifiesBeforeAnySignal) {
  auto dead = shChild("exit 0");
  ASSERT_TRUE(dead->spawn());
  pid_t dead_pid = dead->id;
  // Collecting the child first frees its pid, so the call below finds no process and reports
  // exited with status 0.
  ASSERT_TRUE(dead->wait());
  auto gone = reapPidBounded(dead_pid, 1000, "");
  EXPECT_EQ(gone.kind, ReapOutcome::Kind::exited);
  EXPECT_EQ(gone.status, 0);

  // Both names contain "ssh" and even begin with it, so a check by prefix or substring would
  // accept them. Only the exact file name may pass.
  for (const char* name : {"sshd", "ssh2"}) {
    CopiedSleep s(name, {"30"});
    ASSERT_TRUE(s.start());
    kel::test::LogLevelGuard level(log_sink::Level::warn);
    kel::test::FdCapture capture(2);
    auto r = reapPidBounded(s.child->id, 1000, "");
    auto text = capture.finish();
    EXPECT_EQ(r.kind, ReapOutcome::Kind::abandoned) << name;
    EXPECT_NE(text.find("ssh_pool reap_pid_exe_mismatch pid=" + std::to_string(s.child->id)), std::string::npos)
        << text;
    EXPECT_EQ(::kill(s.child->id, 0), 0) << name;
  }

  // A shell named ssh that stays itself (no exec), with the two arguments.
  CopiedSleep ssh("ssh", {"-c", "while :; do sleep 1; done", "a", "b"}, "/bin/sh");
  ASSERT_TRUE(ssh.start());
  kel::test::LogLevelGuard level(log_sink::Level::warn);
  kel::test::FdCapture capture(2);
  // The executable name passes here, so the arguments decide. The process has a and b as two
  // separate arguments while the expected text is "a b"; comparing a space-joined command line
  // would wrongly find it.
  auto r = reapPidBounded(ssh.child->id, 1000, "a b");
  auto text = capture.finish();
  EXPECT_EQ(r.kind, ReapOutcome::Kind::abandoned);
  EXPECT_NE(text.find("ssh_pool reap_pid_argv_mismatch pid=" + std::to_string(ssh.child->id) + " expected=a b"),
            std::string::npos)
      << text;
  EXPECT_EQ(::kill(ssh.child->id, 0), 0);
}

TEST(SshDetachedReaper, CapsLiveReapersAtSixtyFour) {
  // The counters are shared by the whole process: a reaper left over from another test would shift
  // the counts below.
  ASSERT_EQ(reaperCounters().live, 0u);
  std::vector<std::unique_ptr<process_compat::Child>> children;
  for (std::uint32_t i = 0; i < kDetachedReaperCap; ++i) {
    auto c = shChild("trap '' TERM; exec sleep 60");
    c->stdout_behavior = c->stderr_behavior = process_compat::StdIo::Ignore;
    ASSERT_TRUE(c->spawn());
    spawnDetachedReaper(c->id);
    children.push_back(std::move(c));
  }
  EXPECT_EQ(reaperCounters().live, kDetachedReaperCap);

  auto extra = shChild("exec sleep 60");
  extra->stdout_behavior = extra->stderr_behavior = process_compat::StdIo::Ignore;
  ASSERT_TRUE(extra->spawn());
  {
    kel::test::LogLevelGuard level(log_sink::Level::warn);
    kel::test::FdCapture capture(2);
    // With 64 reapers live this is the 65th hand-over. It is refused, the child stays with the
    // caller, and the refusal is counted; refused_total=1 also relies on no earlier refusal in
    // this process.
    spawnDetachedReaper(extra->id);
    auto text = capture.finish();
    EXPECT_NE(text.find("ssh_pool detached_reaper_refused pid=" + std::to_string(extra->id) +
                        " live=64 cap=64 refused_total=1"),
              std::string::npos)
        << text;
  }
  // One child dies: its reaper collects it and the next hand-over fits.
  ::kill(children[0]->id, SIGKILL);
  // The reaper collects its child in its own time, so the count is polled. It goes from 64 to 63,
  // and the extra child then brings it back to 64.
  EXPECT_TRUE(kel::test::waitUntil([] { return reaperCounters().live == kDetachedReaperCap - 1; }));
  spawnDetachedReaper(extra->id);
  EXPECT_EQ(reaperCounters().live, kDetachedReaperCap);

  for (auto& c : children) ::kill(c->id, SIGKILL);
  ::kill(extra->id, SIGKILL);
  EXPECT_TRUE(kel::test::waitUntil([] { return reaperCounters().live == 0; }));
  // The reapers have already collected these pids and the kernel may reuse them, so the handles
  // give them up before they are destroyed.
  for (auto& c : children) c->forgetReaped();
  extra->forgetReaped();
}

}  // namespace
}  // namespace kel::ssh
