// The user's terminal for the length of an attach: the record that saves
// standard input's modes, switches it to raw mode and restores it
// afterwards, however the attach ends (its guard puts the terminal back on
// a signal that ends the process too). Owned by the attach verb;
// single-threaded.
#pragma once

#include <string_view>

#include "base/terminal_mode.h"

namespace kel::session {

// The user's terminal in raw mode for the length of an attach.
class InteractiveTerminal {
 public:
  // Back to the main screen (a full reset leaves the alternate screen on in
  // some terminals, tmux among them), a full reset, then the default
  // foreground, background and cursor colours: what the relayed output may
  // have switched on in the outer terminal (alternate screen, mouse,
  // bracketed paste, keypad) goes with it.
  static constexpr std::string_view kLeaveBytes{
      "\x1b[?1049l" "\x1b" "c" "\x1b]110\x1b\\" "\x1b]111\x1b\\" "\x1b]112\x1b\\", 31};

  // What a remote attach's ssh that ended abruptly leaves switched on, put
  // back without the full reset's clearing of the screen, so that ssh's own
  // last words ("Shared connection to … closed.") stay readable: the main
  // screen, mouse reports, bracketed paste, focus reports, cursor keys and
  // keypad back to normal, the cursor shown, the pen and the default colours.
  static constexpr std::string_view kReclaimBytes{
      "\x1b[?1049l" "\x1b[?1000l" "\x1b[?1002l" "\x1b[?1003l" "\x1b[?1005l" "\x1b[?1006l" "\x1b[?1015l"
      "\x1b[?2004l" "\x1b[?1004l" "\x1b[?1l" "\x1b>" "\x1b[?25h" "\x1b[0m" "\x1b]110\x1b\\" "\x1b]111\x1b\\"
      "\x1b]112\x1b\\"};

  // Saves and switches standard input to raw mode when it is a terminal,
  // then clears the screen on standard output.
  static InteractiveTerminal setUp(int stdin_fd, int stdout_fd);
  // Saves the terminal for a child that switches it itself (the ssh of a
  // remote attach), changing nothing.
  static InteractiveTerminal lend(int stdin_fd, int stdout_fd);
  // Restores the saved modes (dropping unread input) and resets the terminal.
  void deinit();
  // After a lent terminal's child ended: put back, with kReclaimBytes, when
  // the child could not have (`abrupt`: it was killed, or lost its
  // connection) or left the modes changed; only the saved modes otherwise.
  void reclaim(bool abrupt);

  terminal_mode::Guard guard;

 private:
  int out_ = -1;
};

}  // namespace kel::session
