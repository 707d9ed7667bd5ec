/*
 * Plays a host against the client side of a session: a socket pair stands in for the connection
 * and a pipe for standard output. Bytes written at the host's end are read into the session,
 * dispatched frame by frame, and come out as printed text, replies queued for the host, or a
 * result that ends the session. The drain tests check what is still accepted at that end and what
 * bounds the wait, with a clock that steps at each reading where timing must be exact. Goodbye
 * states, terminal size and raw mode are checked without the pair.
 */
#include "session_host/host_record.h"
#include "session_host/interactive_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/io_ctx.h"

namespace kel::host_record {
namespace client_session_test {

std::string frame(ipc::Tag tag, std::string_view payload) {
  std::string out;
  (void)ipc::appendMessage(out, tag, payload);
  return out;
}

TEST(GoodbyeReceiverStates, Transitions) {
  // The length is explicit because the payload ends in a zero byte, which a plain literal would
  // lose.
  std::string ended("\x02\x01\x00", 3);
  GoodbyeReceiver a;
  a.take(ended);
  // The same goodbye twice is still one goodbye; anything malformed spoils the receiver, and a
  // good payload afterwards does not repair it.
  a.take(ended);
  EXPECT_EQ(a.state, GoodbyeReceiver::State::received);
  a.take("\x04");
  EXPECT_EQ(a.state, GoodbyeReceiver::State::spoiled);
  a.take(ended);
  EXPECT_EQ(a.state, GoodbyeReceiver::State::spoiled);
  GoodbyeReceiver b;
  b.take(std::string("\x03\x02\x00", 3));  // killed by signal 0: malformed
  EXPECT_EQ(b.state, GoodbyeReceiver::State::spoiled);
}

class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    ::fcntl(sv_[0], F_SETFL, O_NONBLOCK);
    // Non-blocking, so printed() returns an empty string when nothing was written instead of
    // hanging the test.
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC | O_NONBLOCK), 0);
    ClientIo io;
    io.socket_fd = sv_[0];
    io.stdout_fd = out_[1];
    session_ = std::make_unique<ClientSession>(io);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, so descriptors never opened are still
    // -1 and are skipped.
    for (int fd : {sv_[0], sv_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void hostSends(const std::string& bytes) { ASSERT_EQ(::write(sv_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // Takes the bytes out of the pipe: a second call sees only what was printed since.
  std::string printed() {
    char buf[4096];
    ssize_t n = ::read(out_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  int sv_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::unique_ptr<ClientSession> session_;
};

TEST_F(SessionPair, DispatchAppliesFramesAndStopsAtSwitch) {
  hostSends(frame(ipc::Tag::Output, "hi") + frame(ipc::Tag::Resize, "") + frame(ipc::Tag::Switch, "next\n/tmp/d") +
            frame(ipc::Tag::Output, "later"));
  ASSERT_TRUE(session_->read_buf.read(sv_[0]));
  auto r = session_->dispatchFrames(true);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->kind, ClientResult::Kind::switch_session);
  EXPECT_EQ((*r)->session_name, "next");
  EXPECT_EQ((*r)->cwd, "/tmp/d");
  // Dispatch only queues the output; nothing has been written to the pipe yet.
  EXPECT_EQ(session_->stdout_buf.view(), "hi");
  // A size request is answered with the 8-byte form, then the 4-byte form.
  ASSERT_EQ(session_->sock_write_buf.size(), 2 * ipc::kHeaderSize + 8 + 4);
  EXPECT_EQ(session_->sock_write_buf[0], static_cast<char>(ipc::Tag::Resize));
  EXPECT_EQ(session_->sock_write_buf[1], 8);
  // The first reply is an 8-byte header and 8 bytes of payload, so the second starts at byte 16.
  EXPECT_EQ(session_->sock_write_buf[16], static_cast<char>(ipc::Tag::Resize));
  EXPECT_EQ(session_->sock_write_buf[17], 4);
  // The frame behind the switch stays unread: its header and the 5 bytes of "later".
  EXPECT_EQ(session_->read_buf.pending(), ipc::kHeaderSize + 5);

  struct SwitchCase {
    std::string payload, name;
    std::optional<std::string> cwd;
  };
  // No line end, or nothing after it, both mean that no directory was given, not an empty one.
  for (const auto& c : {SwitchCase{"only", "only", std::nullopt}, SwitchCase{"only\n", "only", std::nullopt}}) {
    ClientSession s(session_->fds);
    ASSERT_TRUE(s.read_buf.feed(frame(ipc::Tag::Switch, c.payload)));
    auto sw = s.dispatchFrames(true);
    ASSERT_TRUE(sw && *sw);
    EXPECT_EQ((*sw)->session_name, c.name);
    EXPECT_EQ((*sw)->cwd, c.cwd);
  }
}

TEST_F(SessionPair, DrainCollectsLastOutputAndGoodbye) {
  // Neither these queued bytes nor an answer to the size request below may remain after the drain.
  session_->sock_write_buf = "pending";
  hostSends(frame(ipc::Tag::Output, "bye") + frame(ipc::Tag::Resize, "") +
            frame(ipc::Tag::Goodbye, std::string("\x02\x01\x05", 3)));
  ::close(sv_[1]);
  // Keeps TearDown from closing the same descriptor number twice.
  sv_[1] = -1;
  auto r = session_->terminalDrain();
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->kind, ClientResult::Kind::server_closed);
  ASSERT_TRUE(r->goodbye);
  EXPECT_EQ(r->goodbye->cause, ipc::GoodbyeCause::shell_ended);
  EXPECT_EQ(r->goodbye->status->value, 5);
  EXPECT_EQ(printed(), "bye");
  EXPECT_TRUE(session_->sock_write_buf.empty());  // nothing more goes to the host
}

TEST_F(SessionPair, LocalDetachEndsWithinTheBound) {
  // The host's end stays open, so no end of file arrives and the drain has to stop by its own time
  // limit.
  session_->detach_latched_at = 1;
  hostSends(frame(ipc::Tag::Output, "late"));
  auto start = std::chrono::steady_clock::now();
  auto r = session_->terminalDrain();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, ClientResult::Kind::local_detach);
  EXPECT_FALSE(r->goodbye);
  EXPECT_EQ(printed(), "late");
  EXPECT_LT(took, std::chrono::seconds(20));  // generous: only "it ends", not how fast
}

// The drain's bound is read from the session's clock: with the budget spent
// at the first look, a frame already waiting is left unread, and a clock
// that moves in steps ends the drain once the steps pass the budget even
// though the host never closes.
class SteppingClock : public io_ctx::Clock {
 public:
  SteppingClock(std::int64_t start, std::int64_t step) : now_(start), step_(step) {}
  // Returns the value before the step, so the first reading is exactly the start. The field is
  // mutable because reading the clock is const.
  std::int64_t monotonicNs() const override { return now_.fetch_add(step_); }

 private:
  mutable std::atomic<std::int64_t> now_;
  std::int64_t step_;
};

TEST_F(SessionPair, DrainBoundFollowsTheSessionClock) {
  {
    const SteppingClock clock(1'000'000'000, kTerminalDrainBudgetNs);  // spent at the first reading
    ClientSession session(session_->fds, clock);
    hostSends(frame(ipc::Tag::Output, "unread"));
    auto r = session.terminalDrain();
    ASSERT_TRUE(r);
    // Running out of time reports the same kind as a closed host, though the host's end is still
    // open here.
    EXPECT_EQ(r->kind, ClientResult::Kind::server_closed);
    EXPECT_EQ(printed(), "");
  }
  {
    const SteppingClock clock(5'000'000'000, kTerminalDrainBudgetNs / 4);  // four looks, host stays silent
    // Sends nothing itself: the frame left in the socket by the block above is what this session
    // prints, so the two blocks must stay in this order.
    ClientSession session(session_->fds, clock);
    auto r = session.terminalDrain();
    ASSERT_TRUE(r);
    EXPECT_EQ(printed(), "unread");  // read on the looks before the budget ran out
  }
}

TEST(TerminalSize, FromAPseudoTerminalOrTheDefault) {
  int master, slave;
  winsize ws{33, 101, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  EXPECT_EQ(ipc::getTerminalSize(slave), (ipc::Resize{33, 101, 0, 0}));
  // Not a terminal, so the size query fails and the default is used; only its being positive is
  // promised.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto fallback = ipc::getTerminalSize(null);
  EXPECT_GT(fallback.rows, 0);
  EXPECT_GT(fallback.cols, 0);
  ::close(null);

  // Raw mode and back.
  auto t = session::InteractiveTerminal::setUp(slave, slave);
  ASSERT_TRUE(t.guard.modes());
  termios now{};
  ::tcgetattr(slave, &now);
  // Raw mode turns off line-by-line input, which is on in a new pseudo-terminal; deinit must bring
  // it back.
  EXPECT_FALSE(now.c_lflag & ICANON);
  t.deinit();
  ::tcgetattr(slave, &now);
  EXPECT_TRUE(now.c_lflag & ICANON);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace kel::host_record
