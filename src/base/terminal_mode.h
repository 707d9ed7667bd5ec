// The modes of a user's terminal that a client process changes (or lets a
// child change), put back however the process ends. A Guard saves the
// terminal modes of its input and the file-status flags of its input and
// output before anything changes them, puts them back when it is restored
// or destroyed, and leaves a copy in a fixed slot that a signal handler can
// read. While a guard holds its slot, the signals that end a process (HUP,
// INT, QUIT, TERM, and ABRT for a broken invariant) are caught where they
// would have ended it: the handler writes each guard's leave bytes to its
// output (a reset of what the relayed output may have switched on in the
// outer terminal: alternate screen, mouse, bracketed paste, keypad), puts
// its modes and flags back, and lets the signal end the process as it would
// have, with the status its parent expects. A signal the process ignores or
// handles itself is left to that.
//
// Used by the attach client's terminal (local, native and the ssh road of a
// remote attach); main thread of the client process; the handler makes
// async-signal-safe calls only.
#pragma once

#include <termios.h>

#include <optional>
#include <string_view>

namespace kel::terminal_mode {

class Guard {
 public:
  Guard() = default;
  // Saves the modes of `in` (when it is a terminal) and the status flags of
  // both. `leave` (static storage) is written to `out` when a signal ends
  // the process while the guard holds its slot; Guard::restore writes it
  // only when asked.
  static Guard save(int in, int out, std::string_view leave);
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { restore(Leave::keep); }

  // The saved modes; none when the input is not a terminal.
  const std::optional<termios>& modes() const { return modes_; }
  // Whether the input's modes are other than the saved ones now (a child
  // that took the terminal and did not put it back).
  bool changed() const;

  enum class Leave { keep, write };
  // Puts back the saved modes (dropping unread input) and flags, writes
  // the leave bytes when asked, and gives up the slot; idempotent.
  void restore(Leave leave);
  // Gives up the slot without touching the terminal: for an owner that put
  // it back itself.
  void dismiss();

 private:
  int slot_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<termios> modes_;
  std::string_view leave_;
};

}  // namespace kel::terminal_mode
