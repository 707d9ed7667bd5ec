// Recognises the program's own login-shell wrapper among launch commands,
// so observers can tell a plain interactive shell from a workload. Pure.
#pragma once

#include <string_view>

namespace kel::shell_defaults {

// "bash -c …exec ${SHELL:-/bin/bash} -l", at least 27 bytes.
bool isCanonicalLoginShellWrapper(std::string_view command);

}  // namespace kel::shell_defaults
