// Pane-open timing against real forked hosts: the pane-open record and the
// open-latency lines a host appends to the home's daemon log, what a second
// client changes (nothing), and a missing log file (warned, never created).
#include <sys/stat.h>

#include "session_host/host_loop_fixture.h"
#include "session_host/host_loop_pane.h"

namespace kel::host_loop {
namespace host_loop_pane_test {

using namespace test_fixture;

class PaneOpenTest : public HostLoopTest {
 protected:
  void SetUp() override {
    HostLoopTest::SetUp();
    env_.set("KEL_PANE_OPEN_TIMING", "v1,gui,12,na,1,340");
  }
  std::string daemonLog() const { return readFile(home_.path() + "/daemon-stderr.log"); }
  void createDaemonLog() {
    int fd = ::open((home_.path() + "/daemon-stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  test::EnvGuard timing_{"KEL_PANE_OPEN_TIMING"};
};

TEST_F(PaneOpenTest, OutputBeforeTheFirstClientIsRecordedAtItsInit) {
  createDaemonLog();
  start("s43.g1", {"/bin/sh"});
  // The shell's prompt comes before any client: once the shell sleeps in its
  // terminal read, it has written the prompt.
  ASSERT_TRUE(waitUntil([&] { return info().pid > 0; }));
  const std::string wchan = "/proc/" + std::to_string(info().pid) + "/wchan";
  // (The terminal read sleeps in wait_woken; older kernels name n_tty_read.)
  ASSERT_TRUE(waitUntil([&] {
    const std::string at = readFile(wchan);
    return at == "wait_woken" || at == "n_tty_read";
  })) << readFile(wchan);
  auto c = attach();
  ASSERT_TRUE(waitUntil([&] { return daemonLog().find("pane.open") != std::string::npos; })) << daemonLog();
  std::string l = daemonLog();
  EXPECT_NE(l.find("info (pane): "), std::string::npos) << l;
  EXPECT_NE(l.find(" pane.open backing_id=s43.g1 observer=backing source=gui gui_request_ms=12 rpc_tunnel_verify_ms=na "
                   "rpc_verify_rounds=1 mint_ms=340 attach_client_open_ms=na backing_idle_ms="),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(" first_pty_output_after_client_open_ms=0\n"), std::string::npos) << l;
  const auto attach_at = l.find("phase=first_attach backing_id=s43.g1 time_ms=");
  const auto output_at = l.find("phase=first_output backing_id=s43.g1 time_ms=");
  const auto spawned_at = l.find("phase=backing_spawned backing_id=s43.g1 time_ms=");
  ASSERT_NE(spawned_at, std::string::npos) << l;
  ASSERT_NE(attach_at, std::string::npos) << l;
  ASSERT_NE(output_at, std::string::npos) << l;
  EXPECT_LT(spawned_at, attach_at);
  EXPECT_LT(attach_at, output_at);
  EXPECT_NE(l.find("info (open_latency): "), std::string::npos);

  // A second client changes nothing in either kind of record.
  auto second = attach();
  second->send(ipc::Tag::Input, "echo two\r");
  ASSERT_TRUE(second->readOutput("two\r\n"));
  second.reset();
  c.reset();
  ASSERT_TRUE(waitUntil([&] { return countIn(log(), "attach.client_close") == 2; })) << log();
  l = daemonLog();
  EXPECT_EQ(countIn(l, "pane.open"), 1u) << l;
  EXPECT_EQ(countIn(l, "phase=backing_spawned"), 1u);
  EXPECT_EQ(countIn(l, "phase=first_attach"), 1u);
  EXPECT_EQ(countIn(l, "phase=first_output"), 1u);
}

TEST_F(PaneOpenTest, AMissingDaemonLogIsWarnedAndNotCreated) {
  start("s43.g1", {"/bin/sh"});
  auto c = attach();
  ASSERT_TRUE(waitUntil([&] { return log().find("pane.open append failed backing_id=s43.g1 err=") != std::string::npos; }))
      << log();
  EXPECT_NE(log().find("open_latency append failed phase=first_attach backing_id=s43.g1 err="), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat((home_.path() + "/daemon-stderr.log").c_str(), &st), 0);
}

TEST(PaneOpenRecord, SilenceTimeoutAndLongBackings) {
  const std::uint64_t now_ns = 10'000'000'000ull;
  PaneOpenState s = PaneOpenState::init(std::nullopt, now_ns);
  EXPECT_FALSE(s.pollTimeoutMs(now_ns));  // no client yet
  s.backing_idle_ms = s.elapsedMs(now_ns);
  auto t = s.pollTimeoutMs(now_ns);
  ASSERT_TRUE(t);
  EXPECT_LE(*t, kPaneOpenSilenceMs);
  EXPECT_GT(*t, kPaneOpenSilenceMs - 1000);
  s.backing_idle_ms = 0;
  s.started_ns -= 6'000'000'000ull;
  EXPECT_EQ(s.pollTimeoutMs(now_ns), 0u);
  auto r = formatPaneOpenRecord("b1.g1", s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ends_with(" source=unknown gui_request_ms=na rpc_tunnel_verify_ms=na rpc_verify_rounds=na mint_ms=na "
                           "attach_client_open_ms=na backing_idle_ms=0 first_pty_output_ms=na "
                           "first_pty_output_after_client_open_ms=na"))
      << *r;
  s.first_pty_output_ms = 40;
  s.backing_idle_ms = 100;
  EXPECT_TRUE(formatPaneOpenRecord("b1.g1", s)->ends_with(" first_pty_output_after_client_open_ms=0"));
  EXPECT_FALSE(s.pollTimeoutMs(now_ns));
  EXPECT_FALSE(formatPaneOpenRecord(std::string(400, 'b'), s));
}

}  // namespace
}  // namespace kel::host_loop
