// The user's terminal in raw mode for the length of an attach: the record
// that saves standard input's modes, switches it to raw mode and restores it
// afterwards. Owned by the attach verb; single-threaded.
#pragma once

#include <termios.h>

#include <optional>

namespace kel::session {

// The user's terminal in raw mode for the length of an attach.
class InteractiveTerminal {
 public:
  // Saves and switches standard input to raw mode when it is a terminal,
  // then clears the screen on standard output.
  static InteractiveTerminal setUp(int stdin_fd, int stdout_fd);
  // Restores the saved modes (dropping unread input) and resets the terminal.
  void deinit();

  int stdin_fd = 0;
  int stdout_fd = 1;
  std::optional<termios> original_termios;
};

}  // namespace kel::session
