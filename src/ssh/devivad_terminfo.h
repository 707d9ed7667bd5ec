// Installing the xterm-devivad terminal description into the account's own
// terminfo database ($HOME/.terminfo) of this machine, and recording the
// installed version in <home>/terminfo-xterm-devivad.version, so later runs
// end at the version check. Advisory throughout: it only logs, never fails
// its caller, and leaves existing entries usable when it cannot install.
//
// Called by the daemon verb after a successful ensure when asked to prepare
// the terminal description. Client process, calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::devivad_terminfo {

// The embedded terminfo source and its version tag (SHA-256, 64 hex).
std::string_view source();
std::string versionTag();

// `deadline_ms` is on the monotonic clock; at most 2000 ms of it are used.
void prepare(std::string_view home, std::int64_t deadline_ms);

// Whether `command -v tic` succeeds in a non-interactive sh whose PATH is
// `path`, when a search of the directories settles it; nothing when only the
// shell can say.
std::optional<bool> compilerOnPath(std::string_view path);

}  // namespace kel::devivad_terminfo
