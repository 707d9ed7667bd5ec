#include "agent_gate/home_agent_paths.h"

#include "base/hex.h"

namespace kel::home_agent_paths {

std::string_view trimmed(std::string_view home) {
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  return home;
}

std::string directory(std::string_view home) { return std::string(trimmed(home)) + "/a"; }

Result<std::string> broker(const home_agent_wire::SourceId& source, const home_agent_wire::Target& target) {
  KEL_TRY_VOID(home_agent_wire::Target::validate(target));
  std::string path = directory(target.home) + "/h";
  hex::appendLower(path, source.data(), source.size());
  path += ".sock";
  if (path.size() >= kSocketPathLimit) return fail(Error::SocketPathTooLong);
  return path;
}

Result<std::string> route(std::string_view home) {
  std::string path = directory(home) + "/r.sock";
  if (path.size() > kSocketPathLimit) return fail(Error::NameTooLong);
  return path;
}

}  // namespace kel::home_agent_paths
