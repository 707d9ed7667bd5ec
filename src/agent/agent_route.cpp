#include "agent/agent_route.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent_path.h"
#include "base/log.h"

namespace kel::agent_route {

namespace {
constexpr auto log = log::scoped("agent_route");
using Tag = agent_grant::Route::Tag;
}  // namespace

std::optional<Location> perHandleLocation(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view last = path.substr(slash + 1);
  if (last.size() <= 5 || last.substr(last.size() - 5) != ".sock") return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  auto dslash = dir.rfind('/');
  if (dslash == std::string_view::npos || dir.substr(dslash + 1) != "agent") return std::nullopt;
  Location loc{dir.substr(0, dslash), last.substr(0, last.size() - 5)};
  auto canonical = agent_path::agentSockPath(loc.home, loc.handle);
  if (!canonical || *canonical != path || !agent_path::isSafeAgentHandle(loc.handle)) return std::nullopt;
  return loc;
}

agent_grant::Route resolve(std::string_view path, int timeout_ms) {
  (void)timeout_ms;
  if (path.empty()) return {};
  const std::string p(path);
  struct stat st {};
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr), &::free);
  if (::stat(p.c_str(), &st) != 0 || !real) {
    if (perHandleLocation(path)) {
      log.info("agent route unresolved path={} reason=socket_unavailable", path);
      return {Tag::unresolved, {}, {}};
    }
    return {};
  }
  auto loc = perHandleLocation(real.get());
  if (!loc) return {};
  log.info("agent route unresolved handle={} reason=no_answering_daemon", loc->handle);
  return {Tag::unresolved, {}, {}};
}

}  // namespace kel::agent_route
