#include "manager/shell_reconciler.h"

#include <variant>

#include "base/log.h"
#include "base/text_sanitize.h"
#include "manager/session_manager.h"

namespace kel::shell_reconciler {
namespace {

constexpr auto kLog = log::scoped("shell_reconciler");

}  // namespace

std::size_t countDeadLeaves(const session_manager::SurfaceNode& node, const shell_watch::ShellMap& live_shells,
                            std::uint32_t window_id, std::size_t tab_index) {
  if (const auto* split = std::get_if<session_manager::SurfaceNode::Split>(&node.value)) {
    std::size_t n = 0;
    if (split->left) n += countDeadLeaves(*split->left, live_shells, window_id, tab_index);
    if (split->right) n += countDeadLeaves(*split->right, live_shells, window_id, tab_index);
    return n;
  }
  const auto& leaf = std::get<session_manager::SurfaceNode::Leaf>(node.value);
  if (live_shells.contains(leaf.shell_name)) return 0;
  kLog.warn("dead_leaf name=\"{}\" window_id={} tab_index={}", text_sanitize::escapeControlsForLog(leaf.shell_name),
            window_id, tab_index);
  return 1;
}

std::size_t auditDeadLeaves(const session_manager::SessionTree& tree, const shell_watch::ShellMap& live_shells) {
  std::size_t total = 0;
  for (const auto& w : tree.windows) {
    for (std::size_t i = 0; i < w.tabs.size(); ++i) {
      if (w.tabs[i].tree) total += countDeadLeaves(*w.tabs[i].tree, live_shells, w.window_id, i);
    }
  }
  return total;
}

}  // namespace kel::shell_reconciler
