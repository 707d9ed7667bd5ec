#include "session_host/interactive_terminal.h"

#include <termios.h>
#include <unistd.h>

#include "session_host/posix.h"

namespace kel::session {

InteractiveTerminal InteractiveTerminal::setUp(int in, int out) {
  InteractiveTerminal t;
  t.guard = terminal_mode::Guard::save(in, out, kLeaveBytes);
  if (const auto& modes = t.guard.modes()) {
    termios raw = *modes;
    ::cfmakeraw(&raw);
    raw.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw.c_cc[VLNEXT] = _POSIX_VDISABLE;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(in, TCSANOW, &raw);
  }
  [[maybe_unused]] auto w = posix::write(out, "\x1b[0m\x1b[2J\x1b[H");
  return t;
}

InteractiveTerminal InteractiveTerminal::lend(int in, int out) {
  InteractiveTerminal t;
  t.guard = terminal_mode::Guard::save(in, out, kLeaveBytes);
  t.out_ = out;
  return t;
}

void InteractiveTerminal::deinit() { guard.restore(terminal_mode::Guard::Leave::write); }

void InteractiveTerminal::reclaim(bool abrupt) {
  const bool reset = abrupt || guard.changed();
  guard.restore(terminal_mode::Guard::Leave::keep);
  if (reset && out_ >= 0) [[maybe_unused]] auto w = posix::write(out_, kReclaimBytes);
}

}  // namespace kel::session
