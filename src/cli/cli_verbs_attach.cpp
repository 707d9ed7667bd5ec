// The attach entry of the local road: before the driver runs, the user's
// upstream SSH agent would be linked into the process environment, and an
// attach that may create a shell without naming a directory gets the
// project root configured for this machine as its fallback directory.
//
// Not built yet: the SSH client pool that selects and probes the upstream
// agent; until it exists the environment keeps the agent the caller's
// terminal offers.
#include "agent/agent_socket.h"
#include "base/env_vars.h"
#include "cli/cli_verbs.h"
#include "cli/io_bridge.h"
#include "ssh/host_config.h"

namespace kel::cli_verbs {

namespace {

using std::string;
using std::string_view;

// The project root of the first configured route that dials this machine;
// else the configuration file's entries for this machine's names.
std::optional<string> localProjectRoot(string_view home) {
  // Only a default is looked up: an unreadable registry is left out.
  HostTable table = loadHostTable(home, RegistryFault::skip);
  for (const auto& r : table.routes) {
    if (!host_config::isLocalName(r.dial)) continue;
    return r.project_root;
  }
  if (!table.file) return std::nullopt;
  for (string_view key : {"local", "localhost", "127.0.0.1", "::1"}) {
    auto it = table.file->hosts.find(key);
    if (it == table.file->hosts.end()) continue;
    string_view dial = it->second.ssh ? string_view(*it->second.ssh) : key;
    if (host_config::isLocalName(dial) && it->second.project_root) return it->second.project_root;
  }
  return std::nullopt;
}

void linkUpstreamAgent(const command::AttachRequest& r) {
  if (r.local_only || io_bridge::env(env_vars::Var::SSH_CONNECTION)) return;
  auto upstream = agent_socket::attachUpstream();
  if (!upstream || upstream->empty()) return;
  // The selection of the pool would go here; the environment stays as the
  // caller's terminal set it.
}

}  // namespace

void attachInDaemonExtent(string_view home, command::AttachRequest r,
                          void (*attach)(string_view home, const command::AttachRequest& r)) {
  linkUpstreamAgent(r);
  std::optional<string> fallback;
  if (!r.fallback_cwd && r.release_token.kind == command::ReleaseTokenSource::Kind::none && !r.no_create &&
      r.expect_backing.kind == command::TargetExpectation::Kind::none && r.create_cmd.empty()) {
    fallback = localProjectRoot(home);
    if (fallback) r.fallback_cwd = *fallback;
  }
  attach(home, r);
}

}  // namespace kel::cli_verbs
