#include "agent/agent_socket.h"

#include "base/env_vars.h"

namespace kel::agent_socket {

Standing standing() {
  return env_vars::get(env_vars::Var::KEL_AGENT) == std::optional<std::string_view>("none") ? Standing::denied
                                                                                             : Standing::allowed;
}

std::optional<std::string> attachUpstream() {
  if (standing() == Standing::denied) return std::nullopt;
  auto sock = env_vars::get(env_vars::Var::SSH_AUTH_SOCK);
  if (!sock) return std::nullopt;
  return std::string(*sock);
}

}  // namespace kel::agent_socket
