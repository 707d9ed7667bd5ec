// The inventory's reader of a daemon's shell_list reply: the roster rows of
// `ls` and `completions`, this machine's sorted rows, and their text and
// JSON renderings. Invariants: no text line carries a control byte but its
// separators (a hostile daemon cannot reach the terminal), every JSON line
// parses, and this machine's rows come out sorted by backing id.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "cli/cli_verbs.h"
#include "fuzz_support.h"

namespace cli_verbs = kel::cli_verbs;
using fuzz_support::require;

namespace {

bool terminalClean(const std::string& text, std::string_view allowed) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c == 0x7f) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

void checkRows(const std::vector<cli_verbs::SurfaceRosterEntry>& rows) {
  for (const auto& row : rows) {
    const std::string status = cli_verbs::surfaceRosterStatus(rows, row);
    require(terminalClean(cli_verbs::surfaceRosterLine(row, cli_verbs::LsIdentity::handle_and_backing, status), "\n"),
            "a text row holds no control byte");
    require(terminalClean(cli_verbs::completionLine(row), "\t\n"), "a completion holds no control byte");
  }
  cli_verbs::DaemonRoster roster;
  roster.entries = rows;
  roster.hosts_selected = 1;
  if (auto json = cli_verbs::renderLsJsonAnswer(roster, std::nullopt)) {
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
  route.alias = "box";
  route.dial = "box.example";
  std::vector<cli_verbs::SurfaceRosterEntry> rows;
  if (cli_verbs::appendDaemonRosterRows(rows, route, in)) checkRows(rows);
  else require(rows.empty(), "a refused reply appends no row");
  if (auto local = cli_verbs::localRosterFromSnapshot(in)) {
    for (std::size_t i = 1; i < local->size(); ++i) {
      require((*local)[i - 1].durable_id <= (*local)[i].durable_id, "this machine's rows are sorted");
    }
    checkRows(*local);
  }
  return 0;
}
