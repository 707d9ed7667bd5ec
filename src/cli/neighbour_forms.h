// Value types and form checks the command line shares with subsystems
// that do not own a form for them yet: daemon readiness budgets,
// environment forwards and the screen hash as the send verb writes it.
//
// Each lives under kel::cli in a namespace named after the module whose form
// it is; the forms whose owners hold them (program ids, ssh ride roles,
// transfer references, presentation ids, history requests) are read from
// there. Only the pure
// parsing of each form is here. Called by the option parsers in the client
// process; no state, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

// The daemon ensure's readiness budget as an option spells it.
namespace kel::cli::daemon {
// The text after the budget option: a 32-bit number inside the range of
// base/keld_launcher.h, else none.
std::optional<std::uint32_t> parseBudgetMsArg(std::string_view text);
}  // namespace kel::cli::daemon

// An environment forward of a shell creation as an option spells it.
namespace kel::cli::mint_env {
// NAME=VALUE with "=" after the first character; the value may be empty.
bool parseEnvAssignment(std::string_view text);
}  // namespace kel::cli::mint_env

// The screen hash as the send verb writes it: the 32 bytes the session
// host's snapshot records wrap in a record of their own.
namespace kel::cli::snapshot {
using ScreenHash = std::array<std::uint8_t, 32>;
}  // namespace kel::cli::snapshot
