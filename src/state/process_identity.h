// Recognisable names for the system's own long-lived processes, and which
// executable a process runs.
//
// applyIdentity gives the calling process its task name ("kel daemon",
// "kel watch-hub", "kel shell", shown in /proc/<pid>/comm and by `ps -o
// comm`) and, for a session host, rewrites its own argument area so process
// listings read "kel shell <backing id> [<home>]". The argument area is the
// memory [start, end) that /proc/self/stat names in fields 48 and 49; it is
// found at the time of the call, so nothing needs to run at start-up. The
// daemon and the watch hub keep their arguments.
//
// Called once by each of those processes while it starts, on its main
// thread; the path readers are stateless and callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace kel::process_identity {

enum class Role : std::uint8_t { control_plane_daemon = 0, watch_hub = 1, session_shell = 2 };

// The role's label, which is also its task name: "kel daemon", "kel
// watch-hub", "kel shell".
std::string_view label(Role role);
// "control_plane_daemon", "watch_hub", "session_shell".
std::string_view roleName(Role role);

enum class Separator : char { space = ' ', nul = '\0' };

struct Title {
  std::optional<std::string_view> subject;  // a session host's backing id
  std::optional<std::string_view> kel_home;
  Role role = Role::session_shell;
};

struct ArgumentBounds {
  std::size_t start = 0;
  std::size_t end = 0;
};

inline constexpr std::size_t kTitleMax = 96;
inline constexpr std::size_t kPathBufferBytes = 4096;

// Fields 48 and 49 of a /proc/self/stat text; none unless both parse, start
// is not 0 and end is past start.
std::optional<ArgumentBounds> parseArgumentBounds(std::string_view stat_text);

// Composes a session host's title into `slot` (the whole argument area) and
// zero-fills the rest, always leaving at least one NUL at the end. `home_env`
// is the value of HOME, used to abbreviate the home as "~/...". Returns the
// number of title bytes.
std::size_t writeTitleIntoSlot(std::span<char> slot, const Title& title,
                               std::optional<std::string_view> home_env);

// Gives the calling process its title and task name. Never fails: what
// cannot be done is logged as a warning and the process keeps its old name.
void applyIdentity(Role role, std::optional<std::string_view> subject,
                   std::optional<std::string_view> kel_home);

// The target of /proc/<pid>/exe written into `buffer`, as the kernel shows
// it (a replaced image ends in " (deleted)"); none on any failure.
std::optional<std::string_view> executablePathOf(std::int32_t pid,
                                                 std::span<char, kPathBufferBytes> buffer);
// The same, with the failure as an error.
Result<std::string_view> executablePathForQualification(std::int32_t pid,
                                                        std::span<char, kPathBufferBytes> buffer);

}  // namespace kel::process_identity
