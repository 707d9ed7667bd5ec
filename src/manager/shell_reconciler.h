// Read-only walks of a session's pane trees that start-up composition runs
// against the live roster: the leaves whose shell the daemon no longer
// lists. Each one is logged as a warning (scope "shell_reconciler"); the
// tree is not changed. Client process, under the session manager's mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/shell_watch.h"

namespace kel::session_manager {
struct SurfaceNode;
class SessionTree;
}  // namespace kel::session_manager

namespace kel::shell_reconciler {

// The leaves of `node` (left subtree, then right) whose name is not a key of
// `live_shells`, each logged as
//   dead_leaf name="<name>" window_id=<window_id> tab_index=<tab_index>
// The window id and tab index are only for the log.
std::size_t countDeadLeaves(const session_manager::SurfaceNode& node, const shell_watch::ShellMap& live_shells,
                            std::uint32_t window_id, std::size_t tab_index);
// countDeadLeaves over every tab of every open window; the total.
std::size_t auditDeadLeaves(const session_manager::SessionTree& tree, const shell_watch::ShellMap& live_shells);

}  // namespace kel::shell_reconciler
