// The dim line a host writes into a resurrected shell's terminal between
// the old output and the new shell's: when the shell restarted, why, and
// what it was running. Composed once at start-up on the loop thread.
//
// "\r\n\x1b[0m\x1b[2m[Shell restarted at <time> · <cause>[ · was running: <command>| · <clause>]]\x1b[0m\r\n"
//
// The recorded command comes from a file anyone who can run the shell could
// have written, and the divider is replayed to every later client, so its
// controls (C0, DEL, C1) are dropped and it is cut to kMaxShownCommand bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::restart_divider {

enum class RestartCause : std::uint8_t { host_restart = 0, session_daemon_ended = 1, unknown = 2 };
std::string_view label(RestartCause c);

inline constexpr std::string_view kOpening = "\r\n\x1b[0m\x1b[2m[Shell restarted at ";
inline constexpr std::string_view kSeparator = " \xC2\xB7 ";
inline constexpr std::string_view kCommandLeadIn = " \xC2\xB7 was running: ";
inline constexpr std::string_view kClosing = "]\x1b[0m\r\n";
inline constexpr std::string_view kFallback =
    "\r\n\x1b[0m\x1b[2m[Shell restarted \xC2\xB7 details unavailable]\x1b[0m\r\n";
static_assert(kFallback.size() == 56);
inline constexpr std::size_t kMaxShownCommand = 1024;

// "Mon D, YYYY HH:MM:SS UTC" in `buf`, or "unknown" before 1970.
std::string_view formatUtcTimestampForDivider(std::span<char, 64> buf, std::int64_t epoch_s);

// The command as the divider shows it: controls dropped, cut on a UTF-8
// boundary at kMaxShownCommand bytes.
std::string sanitizeCommand(std::string_view command);

// One of the three forms; a clause takes the command's place.
std::string formatEpochDividerWithClause(std::string_view timestamp, std::string_view command, RestartCause cause,
                                         std::optional<std::string_view> clause);

// Recognises an agent-forwarding wrapper and returns the user's command in it.
using WrappedUserCommand = std::function<std::optional<std::string>(std::string_view)>;

// "bash -c <unquoted>" of a single-quoted wrapper, when `wrapped` knows it.
std::optional<std::string> decodeQuotedDividerCommand(std::string_view command, const WrappedUserCommand& wrapped);
// The system's own login-shell launch, which the divider does not show.
bool isCanonicalLoginShellWrapper(std::string_view command, const WrappedUserCommand& wrapped);

// The divider for a start with the marker, from a clause or the
// "kel-command" sidecar of `state_dir`, at `now_s`.
std::string composeResurrectDividerWithResume(std::string_view state_dir, RestartCause cause,
                                              std::optional<std::string_view> clause, std::int64_t now_s,
                                              const WrappedUserCommand& wrapped);

}  // namespace kel::restart_divider
