// The inventory's reader of a daemon's shell_list reply: the roster rows of
// `ls` and `completions`, this machine's sorted rows, and their text and
// JSON renderings. Invariants: no text line carries a control byte but its
// separators (a hostile daemon cannot reach the terminal), every JSON line
// parses, and this machine's rows come out sorted by backing id.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "cli/shell_inventory.h"
#include "fuzz_support.h"

namespace cli_verbs = kel::cli_verbs;
namespace shell_inventory = kel::shell_inventory;
using fuzz_support::require;

namespace {

bool terminalClean(const std::string& text, std::string_view allowed) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c == 0x7f) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

void checkRows(const std::vector<shell_inventory::SurfaceRosterEntry>& rows) {
  for (const auto& row : rows) {
    const std::string status = shell_inventory::surfaceRosterStatus(rows, row);
    require(terminalClean(shell_inventory::surfaceRosterLine(row, shell_inventory::LsIdentity::handle_and_backing, status), "\n"),
            "a text row holds no control byte");
    require(terminalClean(shell_inventory::completionLine(row), "\t\n"), "a completion holds no control byte");
  }
  shell_inventory::DaemonRoster roster;
  roster.entries = rows;
  roster.hosts_selected = 1;
  if (auto json = shell_inventory::renderLsJsonAnswer(roster, std::nullopt)) {
    std::string_view rest = *json;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      require(end != std::string_view::npos, "every JSON line ends");
      require(kel::strict_json::parseTree(rest.substr(0, end)).has_value(), "every JSON line parses");
      rest.remove_prefix(end + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz_support::text(data, size);
  cli_verbs::HostRoute route;
  route.target.name = "box";
  route.target.endpoint =
      kel::ssh_endpoint::OwnedEndpoint::init({"box", "box.example", kel::ssh_endpoint::Endpoint::Source::config_toml, "config.toml"});
  std::vector<shell_inventory::SurfaceRosterEntry> rows;
  if (shell_inventory::appendDaemonRosterRows(rows, route, in)) checkRows(rows);
  else require(rows.empty(), "a refused reply appends no row");
  if (auto local = shell_inventory::localRosterFromSnapshot(in)) {
    for (std::size_t i = 1; i < local->size(); ++i) {
      require((*local)[i - 1].durable_id <= (*local)[i].durable_id, "this machine's rows are sorted");
    }
    checkRows(*local);
  }
  return 0;
}
