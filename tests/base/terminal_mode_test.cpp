#include "base/terminal_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace kel::terminal_mode {
namespace terminal_mode_test {

// A pseudo-terminal whose slave end a forked child switches to raw mode
// and non-blocking output under a guard before `sig` reaches it.
struct Ended {
  int status = 0;
  termios after{};
  int flags = 0;
  std::string written;  // what reached the terminal after the switch
};

Ended endUnderGuard(int sig, bool ignored) {
  Ended e;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return e;
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignored) ::signal(sig, SIG_IGN);
    {
      Guard g = Guard::save(slave, slave, "LEAVE");
      termios raw = *g.modes();
      ::cfmakeraw(&raw);
      ::tcsetattr(slave, TCSANOW, &raw);
      ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
      if (::write(slave, "X", 1) != 1) ::_exit(3);
      ::raise(sig);
    }
    // Only a signal the guard left alone gets here; the guard's end put the
    // terminal back without the leave bytes.
    ::_exit(7);
  }
  ::waitpid(child, &e.status, 0);
  ::tcgetattr(slave, &e.after);
  e.flags = ::fcntl(slave, F_GETFL);
  char buf[64];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    e.written.append(buf, static_cast<std::size_t>(n));
  }
  ::close(slave);
  ::close(master);
  return e;
}

TEST(TerminalModeGuard, ASignalThatEndsTheProcessPutsTheTerminalBackFirst) {
  struct Case {
    int sig;
    bool ignored;
  } cases[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGINT, false}, {SIGQUIT, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("signal " + std::to_string(c.sig) + (c.ignored ? " ignored" : ""));
    const Ended e = endUnderGuard(c.sig, c.ignored);
    EXPECT_TRUE(e.after.c_lflag & ICANON);
    EXPECT_TRUE(e.after.c_lflag & ECHO);
    EXPECT_TRUE(e.after.c_oflag & OPOST);
    EXPECT_FALSE(e.flags & O_NONBLOCK);
    if (c.ignored) {
      // An ignored signal stays ignored: the process goes on to its own end.
      ASSERT_TRUE(WIFEXITED(e.status));
      EXPECT_EQ(WEXITSTATUS(e.status), 7);
      EXPECT_EQ(e.written, "X");
    } else {
      // The status is the signal's own, as if nothing had caught it.
      ASSERT_TRUE(WIFSIGNALED(e.status));
      EXPECT_EQ(WTERMSIG(e.status), c.sig);
      EXPECT_EQ(e.written, "XLEAVE");
    }
  }
}

}  // namespace terminal_mode_test
}  // namespace kel::terminal_mode
