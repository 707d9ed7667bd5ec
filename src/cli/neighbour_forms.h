// Value types and form checks the command line shares with subsystems
// that do not own a form for them yet: the standard decimal reading, daemon
// readiness budgets, environment forwards and the screen hash as the send
// verb writes it.
//
// Each lives under kel::cli in a namespace named after the module that will
// own it, and goes to that module once the module holds the form; the forms
// whose owners exist (program ids, ssh ride roles, transfer references,
// presentation ids, history requests) are read from there. Only the pure
// parsing of each form is here. Called by the option parsers in the client
// process; no state, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

// Future home: src/base, beside the other readers of untrusted text.
namespace kel::cli::decimal {
// The system's standard reading of an unsigned decimal into `bits` (8, 16, 32
// or 64) bits: optional leading "+", digits, underscores between digits
// (ignored, never first or last); a leading "-" only when every digit is zero.
std::optional<std::uint64_t> readUnsigned(std::string_view text, unsigned bits);
}  // namespace kel::cli::decimal

// Future home: src/daemon, with the ensure that reads the budget.
namespace kel::cli::daemon {
inline constexpr std::uint32_t kMinBudgetMs = 100;
inline constexpr std::uint32_t kMaxBudgetMs = 600000;
// The text after "--budget-ms=": a 32-bit number in [100, 600000], else none.
std::optional<std::uint32_t> parseBudgetMsArg(std::string_view text);
}  // namespace kel::cli::daemon

// Future home: src/daemon, with the shell creation that takes the forwards.
namespace kel::cli::mint_env {
// NAME=VALUE with "=" after the first character; the value may be empty.
bool parseEnvAssignment(std::string_view text);
}  // namespace kel::cli::mint_env

// Future home: src/session_host/snapshot, whose ScreenHash wraps the same
// 32 bytes in a record of its own.
namespace kel::cli::snapshot {
using ScreenHash = std::array<std::uint8_t, 32>;
}  // namespace kel::cli::snapshot
