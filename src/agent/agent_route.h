// Route resolution of an agent socket path: whether it is one of this
// system's per-shell agent sockets ("<home>/agent/<handle>.sock") and, if so,
// where that socket routes, as the session host of the shell that owns it
// answers (agent_state.queryDaemon). A host's answer is believed only when
// the socket it says it serves has the same device and inode as the one
// being resolved. A route left unresolved because a host refused the
// question as crowded or did not answer it in time names that host's shell
// (Route.unasked), so the user reads what the host did. Callers: the agent binding's birth step (on the creator's
// thread) and, through agent_selection's route resolver (inheritedFor, which
// the command line hands the pools it builds), the client's SSH master pool
// choosing its agent.
//
// At most 4,096 entries of "<home>/dod" are read and 8 session hosts asked,
// each within the caller's timeout; every path buffer is 4,096 bytes. The
// only log lines are three info lines of scope agent_route. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_grant.h"
#include "agent_gate/agent_selection.h"
#include "base/error.h"
#include "base/posix_compat.h"

namespace kel::agent_route {

struct Location {
  std::string_view home;
  std::string_view handle;
};

using Resolved = agent_grant::Route;

inline constexpr std::size_t kPathBuffer = 4096;
inline constexpr std::size_t kEntriesMax = 4096;
inline constexpr std::size_t kQueriesMax = 8;

// Present only when `path` is exactly the canonical per-shell path of some
// home and handle (a doubled or trailing "/", an unsafe character or any
// other spelling gives nothing). Slices of `path`.
std::optional<Location> perHandleLocation(std::string_view path);
// Inside a shell (DOD_SESSION and DOD_DIR set, DOD_DIR ending in "dod"):
// the shell's own canonical socket when it exists with `identity`, built
// into `buffer`.
std::optional<Location> sessionAlias(std::string& buffer, posix_compat::FileIdentity identity);
// The path, or its real parent joined with its last component, names a
// per-shell socket.
bool namesPerHandle(std::string_view path);
// For a path that does not exist or resolve: unresolved when it names a
// per-shell socket (directly or as a link's target), else not_kel.
Resolved unavailable(std::string_view path);
// Where `path` routes. OutOfMemory is the only error.
Result<Resolved> resolveAlloc(std::string_view path, std::uint32_t timeout_ms);

// The same, read as the master pool's inherited route: the resolver the
// command line hands the pools it builds.
agent_selection::Inherited inheritedFor(std::string_view path, std::uint32_t timeout_ms);

// The route of `path` for a creation grant (unresolved when even that
// fails).
agent_grant::Route resolve(std::string_view path, int timeout_ms);

}  // namespace kel::agent_route
