#include "session_host/interactive_terminal.h"

#include <termios.h>
#include <unistd.h>

#include <string_view>

#include "session_host/posix.h"

namespace kel::session {

InteractiveTerminal InteractiveTerminal::setUp(int in, int out) {
  InteractiveTerminal t;
  t.stdin_fd = in;
  t.stdout_fd = out;
  termios modes{};
  if (::tcgetattr(in, &modes) == 0) {
    t.original_termios = modes;
    termios raw = modes;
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

void InteractiveTerminal::deinit() {
  if (original_termios) {
    ::tcsetattr(stdin_fd, TCSANOW, &*original_termios);
    ::tcflush(stdin_fd, TCIFLUSH);
    original_termios.reset();
  }
  // Back to the main screen first: a full reset leaves the alternate screen
  // on in some terminals (tmux among them), so the screen a full-screen
  // program left on would stay after the attach.
  static constexpr char kReset[] =
      "\x1b[?1049l" "\x1b" "c" "\x1b]110\x1b\\" "\x1b]111\x1b\\" "\x1b]112\x1b\\";
  static_assert(sizeof kReset - 1 == 31);
  [[maybe_unused]] auto w = posix::write(stdout_fd, std::string_view(kReset, sizeof kReset - 1));
}

}  // namespace kel::session
