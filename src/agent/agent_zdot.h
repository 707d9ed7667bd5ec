// The zsh start-up wrapper of a home: the directory "<home>/zdot" every
// shell gets as ZDOTDIR, and the text of the ".zshenv" the attach client
// writes there. zsh reads it first; it runs the user's own ~/.zshenv and
// then, once the user's other start-up files have run (a login or
// interactive shell: from a DEBUG trap at the first command that does not
// come from a sourced file), restores SSH_AUTH_SOCK to the value the shell
// was born with and puts "$KEL_HOME/cli" back at the front of PATH when the
// start-up files took it out (a login shell's /etc/profile sets PATH
// again), so that `kel` typed in the shell is the home's. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::agent_zdot {

// "<home>/zdot"; BufferTooSmall when that is 4,096 bytes or more.
Result<std::string> zdotPath(std::string_view home);

// The ".zshenv" text. Every builtin is called as a quoted word so that no
// alias or function of the user's can stand in for it.
std::string_view zshenvText();

}  // namespace kel::agent_zdot
