// Route resolution of an agent socket path: whether it is one of this
// system's per-shell agent sockets ("<home>/agent/<handle>.sock") and, if so,
// where that socket routes. Called by the agent binding's birth step on the
// creator's thread; pure apart from reading the file system.
//
// Not done here yet: the session hosts of a home are not queried for their
// agent state, so a per-shell socket (by its canonical path or reached
// through another name) resolves as unresolved, never as declared, granted,
// standing or no_attached_agent; the alias named by DOD_SESSION/DOD_DIR is
// not recognised.
#pragma once

#include <optional>
#include <string_view>

#include "agent/agent_grant.h"
#include "base/error.h"

namespace kel::agent_route {

struct Location {
  std::string_view home;
  std::string_view handle;
};

// Present only when `path` is exactly the canonical per-shell path of some
// home and handle.
std::optional<Location> perHandleLocation(std::string_view path);

// The route of `path` for a creation grant. `timeout_ms` bounds each query
// of a session host.
agent_grant::Route resolve(std::string_view path, int timeout_ms);

}  // namespace kel::agent_route
