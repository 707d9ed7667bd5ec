// Value types and form checks the command line shares with the subsystems
// that run its verbs: program ids, pairing
// fingerprints, ssh ride roles, agent grant modes, daemon readiness budgets
// and environment forwards.
//
// Each lives under kel::cli in a namespace named after the module that owns
// it, and goes to that module's own form once the command line reads it from
// there (the transfer reference, the presentation view ids, reasons and
// notices, the history
// page formats and the history and screen requests already have);
// only the pure parsing of each form is here. Called by the option parsers in
// the client process; no state, no allocation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::cli::decimal {
// The system's standard reading of an unsigned decimal into `bits` (8, 16, 32
// or 64) bits: optional leading "+", digits, underscores between digits
// (ignored, never first or last); a leading "-" only when every digit is zero.
std::optional<std::uint64_t> readUnsigned(std::string_view text, unsigned bits);
}  // namespace kel::cli::decimal


namespace kel::cli::program_status {
// Empty (the root), or at most 128 bytes of 1 to 8 "/"-separated segments of
// 1 to 32 bytes from A-Z a-z 0-9 + - . _
bool validId(std::string_view id);
}  // namespace kel::cli::program_status


namespace kel::cli::ssh_command {
enum class Role : std::uint8_t { session = 0, mux_only = 1, control_request = 2 };
// "session" or "mux-only"; anything else is none.
std::optional<Role> parseRideWord(std::string_view word);
}  // namespace kel::cli::ssh_command

namespace kel::cli::daemon {
inline constexpr std::uint32_t kMinBudgetMs = 100;
inline constexpr std::uint32_t kMaxBudgetMs = 600000;
// The text after "--budget-ms=": a 32-bit number in [100, 600000], else none.
std::optional<std::uint32_t> parseBudgetMsArg(std::string_view text);
}  // namespace kel::cli::daemon

namespace kel::cli::mint_env {
// NAME=VALUE with "=" after the first character; the value may be empty.
bool parseEnvAssignment(std::string_view text);
}  // namespace kel::cli::mint_env

namespace kel::cli::snapshot {
using ScreenHash = std::array<std::uint8_t, 32>;
}  // namespace kel::cli::snapshot
