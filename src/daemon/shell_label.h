// Whether a terminal title shown beside a shell says anything beyond where
// the shell is, so a listing can leave such a title out. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace kel::shell_label {

// True for an empty title, the directory, its ~ form under `home`, or its
// last component, after an optional "host:" prefix.
bool titleIsJustTheDirectory(std::string_view title, std::string_view cwd, std::optional<std::string_view> home);

}  // namespace kel::shell_label
