// `kel completions`: the walk over the configured hosts when any is
// connected, else this home's daemon listing alone, one candidate a shell.
//
// Client process, main thread.
#include "cli/completions_verb.h"

#include <string>
#include <vector>

#include "cli/cli_verbs.h"
#include "cli/ls_verb.h"
#include "cli/shell_inventory.h"

namespace kel::completions_verb {

using cli_verbs::HostTable;
using cli_verbs::loadHostTable;
using ls_verb::emit;
using ls_verb::kDefaultDeadlineMs;
using namespace shell_inventory;
using std::string;
using std::string_view;

void runCompletions(string_view home, const command::CompletionsArgs& args) {
  const std::uint32_t deadline_ms = args.deadline_ms.value_or(kDefaultDeadlineMs);
  std::vector<SurfaceRosterEntry> rows;
  const HostTable table = loadHostTable(home);
  if (!selectWalkTargets(table.registryRoutes(), std::nullopt).empty()) {
    rows = collectDaemonRoster(home, table, std::nullopt, deadline_ms, InventoryCapability::observe).entries;
  } else if (auto reply = localShellListSnapshot(home, deadline_ms, nullptr)) {
    if (auto local = localRosterFromSnapshot(*reply)) rows = std::move(*local);
  }
  string out;
  for (const auto& row : rows) out += completionLine(row);
  emit(out, "render completion candidates");
}

}  // namespace kel::completions_verb
