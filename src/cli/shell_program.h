// What this home's daemon says of the program running in a shell (its
// program status slot, read behind the version frame), and how that joins
// the lifecycle the attention store holds for the shell. Read by `watch`
// and by the send guard.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "attention/attention.h"

namespace kel::shell_program {

// What the home daemon says of the program running in a shell.
struct ProgramObservation {
  enum class Kind : std::uint8_t { legacy = 0, unavailable = 1, entry = 2 };
  Kind kind = Kind::legacy;
  std::optional<attention::Lifecycle> lifecycle;  // entry only
};
ProgramObservation readOwnProgram(std::string_view home, std::string_view backing, std::uint32_t budget_ms);
// The daemon's program status reply for `backing` (at most 1024 bytes): its
// entry, with the program's lifecycle when it holds one, or unavailable for
// a reply that is not one (shell_program_reply.cpp).
ProgramObservation readProgramReply(std::string_view backing, std::string_view reply);
attention::StoredLifecycle combineProgramLifecycle(const attention::StoredLifecycle& stored,
                                                   const ProgramObservation& program);
// Whether two paths name the same place once resolved (as given otherwise).
bool samePath(std::string_view a, std::string_view b);

}  // namespace kel::shell_program
