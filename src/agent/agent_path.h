// Where a shell's agent socket and its retained key records live in a home:
// "<home>/agent/<handle>.sock", the records beside it with ".sock" replaced
// by their suffix, the character rules that make a home and a handle safe
// to embed in that path, and the launch-command prefix that exports the
// socket (agent_path_export.cpp). Used by the shell birth, leftover-socket
// cleanup, the retained key record, the export prefix and route resolution.
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::agent_path {

// The longest path a Unix socket address holds, without its terminator.
inline constexpr std::size_t kSocketPathMax = 107;
inline constexpr std::size_t kHomeMax = 2048;
inline constexpr std::size_t kPathBufferMax = 4096;

// "<home>/agent/<handle>.sock". InvalidRemoteHome for a home of 0 or more
// than 2,048 bytes, or one that (trailing "/" removed) is neither a plain
// safe home nor an absolute safe home with spaces; a home of only "/" gives
// "/agent/<handle>.sock". InvalidShellIdentity for an unsafe handle. The
// path may be longer than a socket address: binding it is the caller's test.
Result<std::string> agentSockPath(std::string_view home, std::string_view handle);
// The socket path with ".sock" replaced by `suffix` (".key", ".key.void").
Result<std::string> recordPath(std::string_view home, std::string_view handle, std::string_view suffix);

// 1..64 bytes of ASCII letters, digits, '_' and '-'.
bool isSafeAgentHandle(std::string_view handle);
// 1..2,048 bytes, no trailing "/", not "..", no leading "../", trailing "/.."
// or inner "/../"; only ASCII letters, digits, "-", ".", "/", "_", "~" and,
// when `literal`, the space.
bool isSafeHome(std::string_view home, bool literal);
// The shell text a launch command starts with so the shell is born with its
// own agent socket: "export SSH_AUTH_SOCK=<home>/agent/<handle>.sock && ",
// the home written bare when it only holds letters, digits, -, ., /, _ and ~
// without traversal (a leading ~ left for the shell), inside double quotes
// when it is such an absolute path that also holds spaces. InvalidRemoteHome
// for any other home (or one past 2,048 bytes), InvalidShellIdentity for an
// unsafe handle.
Result<std::string> agentExportPrefix(std::string_view home, std::string_view handle);

}  // namespace kel::agent_path
