// Where a shell's agent socket and its retained key records live in a home:
// "<home>/agent/<handle>.sock", the records beside it with ".sock" replaced
// by their suffix. Pure; any thread.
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

}  // namespace kel::agent_path
