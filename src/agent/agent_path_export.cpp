/*
 * Checks a home and a handle and builds the export text for a launch command; agentSockPath() uses
 * the same two tests, so loosening one affects both shell text and file paths.
 */
#include "agent/agent_path.h"

#include "rpc/shell_escape.h"
#include "base/home_dirs.h"

namespace kel::agent_path {

// One rule for homes written bare into shell commands, shared with the
// remote deploy road below this layer.
bool isSafeHome(std::string_view home, bool literal) { return shell_escape::isSafeHome(home, literal); }

// With neither "/" nor "." allowed, a handle cannot leave the agent directory, and it needs no
// quoting.
bool isSafeAgentHandle(std::string_view handle) {
  if (handle.empty() || handle.size() > 64) return false;
  for (char c : handle) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> agentExportPrefix(std::string_view home, std::string_view handle) {
  if (home.empty() || home.size() > kHomeMax) return fail(Error::InvalidRemoteHome);
  if (!isSafeAgentHandle(handle)) return fail(Error::InvalidShellIdentity);
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  const std::string sock = home_dirs::kAgent.at("") + "/" + std::string(handle) + ".sock";
  if (home.empty()) return "export SSH_AUTH_SOCK=" + sock + " && ";
  if (isSafeHome(home, false)) return "export SSH_AUTH_SOCK=" + std::string(home) + sock + " && ";
  // Quotes would stop the shell from expanding "~", so a home with spaces must be absolute: "/a b"
  // is quoted, "~/a b" refused.
  if (home.front() == '/' && isSafeHome(home, true)) {
    return "export SSH_AUTH_SOCK=\"" + std::string(home) + sock + "\" && ";
  }
  return fail(Error::InvalidRemoteHome);
}

}  // namespace kel::agent_path
