#include "agent/agent_path.h"

namespace kel::agent_path {

Result<std::string> agentSockPath(std::string_view home, std::string_view handle) {
  std::string p = std::string(home) + "/agent/" + std::string(handle) + ".sock";
  if (p.size() > kSocketPathMax) return std::unexpected(Error::NameTooLong);
  return p;
}

Result<std::string> recordPath(std::string_view home, std::string_view handle, std::string_view suffix) {
  auto sock = KEL_TRY(agentSockPath(home, handle));
  sock.resize(sock.size() - 5);
  sock += suffix;
  return sock;
}

}  // namespace kel::agent_path
