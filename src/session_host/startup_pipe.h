// The startup pipe from a new session host to its creator. The event loop
// writes 1 (ready) once it serves; a host whose shell's birth was refused
// writes 2 on its way out, then the length of the birth writer's refusal
// (two bytes, low first; 0 when it told none) and its bytes; a host that
// could not set up its shell's log writes 3 and that error (two bytes, low
// first); any other early end closes the pipe without a byte. Each is one
// write. Host side only; single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace kel::startup_pipe {

enum class Outcome : std::uint8_t { ready = 1, no_effect = 2, log_refused = 3 };

struct Child {
  enum class Status : std::uint8_t { clean = 0, failed = 1, birth_refused = 2, log_refused = 3 };

  // The write end, present while the host still owes the creator a byte.
  std::optional<int> fd;
  // Why the shell's log could not be set up, told with log_refused.
  Error log_error = Error::Unexpected;
  // What the birth writer said of a refused birth, told with birth_refused.
  std::span<const char> birth_refusal;

  // Takes the write end and writes the ready byte, logging a failure.
  void signalReady();
  // Ends the host process at once: exit code 0 for clean, 1 otherwise.
  [[noreturn]] void exit(Status status);
};

}  // namespace kel::startup_pipe
