// The host verb: `kel host ls` lists the home's host registry and
// `kel host rm <name>` removes an entry under the registry's writer lock.
// Client process, main thread.
#include <unistd.h>

#include "base/fs_compat.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/host_verb.h"
#include "cli/io_bridge.h"
#include "ssh/host_config.h"

namespace kel::host_verb {

using cli_verbs::fatalHostConfig;
using command::terminalSafe;

namespace {

using std::string;
using std::string_view;

string hostLine(const host_config::Config& c, const host_config::HostEntry& e) {
  // Stored words are quoted terminal-safe: a registry is outside input.
  string line = terminalSafe(e.display_name) + "\t" + terminalSafe(e.ssh_host);
  if (e.forward_agent) line += "\tforward_agent";
  if (e.term) line += "\tterm=" + terminalSafe(*e.term);
  if (c.default_host && *c.default_host == e.display_name) line += "\tdefault";
  if (!e.connected) line += "\tnot_connected";
  if (auto u = host_config::unusableShape(e.display_name, e.ssh_host)) line += "\tunusable: " + string(u->sentence());
  return line + "\n";
}

void writeOrFatal(string_view bytes, string_view what) {
  fs_compat::File out(STDOUT_FILENO);
  auto r = out.writeAll(bytes);
  out.release();
  if (!r) command::fatalWithError("failed to write " + string(what), r.error());
}

}  // namespace

std::string noConfiguredHostSentence(std::string_view name) {
  return "no configured host '" + terminalSafe(name) + "'. Run 'kel host ls' for the list.";
}

void runHost(string_view home, const command::HostArgs& args) {
  if (args.action == command::HostArgs::Action::ls) {
    auto c = host_config::load(home);
    if (!c) fatalHostConfig(home, c.error());
    string out;
    if (c->hosts.empty()) out = std::string(kNoHostsLine);
    for (const auto& e : c->hosts) out += hostLine(*c, e);
    writeOrFatal(out, "host list");
    return;
  }
  const string name(*args.name);
  auto removed = host_config::remove(home, name);
  if (!removed) fatalHostConfig(home, removed.error());
  if (!*removed) command::fatal(noConfiguredHostSentence(name));
  writeOrFatal("Removed " + terminalSafe(name) + " from " + string(home) + "/" + string(host_config::kFilename) + ".\n",
               "host list");
}

}  // namespace kel::host_verb
