// Launching the attach relay on the process's standard streams.
//
// Terminal: the relay's own standard streams while it runs: a terminal among
// them is switched to raw mode so that nothing the line discipline does can
// alter the packet stream, and both are put back as they were afterwards,
// whatever ended the relay.
//
// attachExact: the native attach of one exact backing whose session host is
// already running: connects to its socket under the home, relays, and ends
// the process with the outcome's status. It does not resolve, create or
// resurrect shells yet, nor probe a silent close: the attach verb grows that.
//
// Relay process, main thread.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::native_launch {

class Terminal {
 public:
  struct Slot {
    int fd = -1;
    int flags = 0;
    std::optional<termios> settings;  // saved when fd is a terminal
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

// The window size the attach was given, rows, cols, xpixel, ypixel.
struct WindowSize {
  std::uint16_t rows = 0, cols = 0, xpixel = 0, ypixel = 0;
};
[[noreturn]] void attachExact(std::string_view home, std::string_view backing, std::optional<WindowSize> size,
                              bool active);

}  // namespace kel::native_launch
