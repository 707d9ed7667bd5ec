// Launching the attach relay on the process's standard streams.
//
// Terminal: the relay's own standard streams while it runs: a terminal among
// them is switched to raw mode so that nothing the line discipline does can
// alter the packet stream, and both are put back as they were afterwards,
// whatever ended the relay, a signal that ends the process included.
//
// Relay process, main thread.
#pragma once

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/terminal_mode.h"

namespace kel::native_launch {

class Terminal {
 public:
  struct Slot {
    int fd = -1;
    int flags = 0;
    std::optional<termios> settings;  // saved when fd is a terminal
    // Puts the terminal back if a signal the relay does not handle itself
    // ends the process.
    std::shared_ptr<terminal_mode::Guard> guard;
  };

  // Standard input, then standard output (or the descriptors given).
  Result<void> begin(int input = 0, int output = 1);
  // Puts back settings and status flags of both; TerminalRestoreFailed if any
  // step failed (logged as "native terminal restore: " and the error).
  Result<void> restore();

  const std::optional<Slot>& input() const { return slots_[0]; }
  const std::optional<Slot>& output() const { return slots_[1]; }

 private:
  std::optional<Slot> slots_[2];
};

}  // namespace kel::native_launch
