/*
 * Builds the path of a shell's agent socket from a checked home and handle, and derives the record
 * paths from it by swapping the suffix.
 */
#include "agent/agent_path.h"
#include "base/home_dirs.h"

namespace kel::agent_path {

Result<std::string> agentSockPath(std::string_view home, std::string_view handle) {
  if (home.empty() || home.size() > kHomeMax) return fail(Error::InvalidRemoteHome);
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  // An empty home at this point consisted only of slashes and stands for the root.
  if (!home.empty() && !isSafeHome(home, false) && !(home.front() == '/' && isSafeHome(home, true))) {
    return fail(Error::InvalidRemoteHome);
  }
  if (!isSafeAgentHandle(handle)) return fail(Error::InvalidShellIdentity);
  std::string p = home_dirs::kAgent.at(home) + "/" + std::string(handle) + ".sock";
  if (p.size() >= kPathBufferMax) return fail(Error::BufferTooSmall);
  return p;
}

Result<std::string> recordPath(std::string_view home, std::string_view handle, std::string_view suffix) {
  auto sock = KEL_TRY(agentSockPath(home, handle));
  // Drops the 5 bytes of ".sock": "/h/agent/s1.sock" with ".key" gives "/h/agent/s1.key".
  sock.resize(sock.size() - 5);
  sock += suffix;
  return sock;
}

}  // namespace kel::agent_path
