// Where a shell's agent socket and its retained key records live in a home:
// "<home>/agent/<handle>.sock", the records beside it with ".sock" replaced
// by their suffix, and the launch-command prefix that exports that socket
// (agent_path_export.cpp). Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::agent_path {

// The longest path a Unix socket address holds, without its terminator.
inline constexpr std::size_t kSocketPathMax = 107;

// NameTooLong when the path does not fit a Unix socket address.
Result<std::string> agentSockPath(std::string_view home, std::string_view handle);
// The socket path with ".sock" replaced by `suffix` (".key", ".key.void").
Result<std::string> recordPath(std::string_view home, std::string_view handle, std::string_view suffix);

// 1..64 bytes of letters, digits, '_' and '-', not beginning with '.'.
bool isSafeAgentHandle(std::string_view handle);
// The shell text a launch command starts with so the shell is born with its
// own agent socket: "export SSH_AUTH_SOCK=<home>/agent/<handle>.sock && ",
// the home written bare when it only holds letters, digits, -, ., /, _ and ~
// without traversal (a leading ~ left for the shell), inside double quotes
// when it is such an absolute path that also holds spaces. InvalidArgument
// for any other home (or one past 2,048 bytes), InvalidShellIdentity for an
// unsafe handle.
Result<std::string> agentExportPrefix(std::string_view home, std::string_view handle);

}  // namespace kel::agent_path
