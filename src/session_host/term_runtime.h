// The TERM value a login-shell wrapper froze into a recorded command, so a
// resurrected shell can be started with the terminal type its first host
// saw. Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::term_runtime {

// For exactly "bash" "-c" <script> whose script ends in
// "exec ${SHELL:-/bin/bash} -l": the value after the script's first
// "export TERM=", up to the next space; none otherwise or with no space.
std::optional<std::string_view> frozenTerm(const std::optional<std::vector<std::string>>& command);

}  // namespace kel::term_runtime
