#include "agent/agent_path.h"

namespace kel::agent_path {

bool isSafeHome(std::string_view home, bool literal) {
  if (home.empty() || home.size() > kHomeMax || home.back() == '/') return false;
  for (char c : home) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '/' || c == '_' || c == '~';
    if (!plain && !(literal && c == ' ')) return false;
  }
  if (home == ".." || home.starts_with("../") || home.ends_with("/..")) return false;
  return home.find("/../") == std::string_view::npos;
}

bool isSafeAgentHandle(std::string_view handle) {
  if (handle.empty() || handle.size() > 64) return false;
  for (char c : handle) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> agentExportPrefix(std::string_view home, std::string_view handle) {
  if (home.empty() || home.size() > kHomeMax) return fail(Error::InvalidArgument);
  if (!isSafeAgentHandle(handle)) return fail(Error::InvalidShellIdentity);
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  const std::string sock = "/agent/" + std::string(handle) + ".sock";
  if (home.empty()) return "export SSH_AUTH_SOCK=" + sock + " && ";
  if (isSafeHome(home, false)) return "export SSH_AUTH_SOCK=" + std::string(home) + sock + " && ";
  if (home.front() == '/' && isSafeHome(home, true)) {
    return "export SSH_AUTH_SOCK=\"" + std::string(home) + sock + "\" && ";
  }
  return fail(Error::InvalidArgument);
}

}  // namespace kel::agent_path
