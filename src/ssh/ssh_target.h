// Where an alias really goes, as OpenSSH itself resolves it: the `ssh -G`
// command line for a query, and the parse of what it prints (one lower-case
// key, a space and the value per line). This system never reads the user's
// OpenSSH configuration itself. Values are kept exactly as printed: no
// tilde or token expansion, no unquoting ("none" stays "none").
//
// Pure transformations apart from the executable re-check; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ssh/ssh_command.h"
#include "agent_gate/agent_selection.h"
#include "ssh/ssh_executable.h"

namespace kel::ssh_target {

struct ResolvedTarget {
  std::string hostname;
  std::string user;
  std::vector<std::string> identity_files;
  std::optional<std::string> identity_agent;
  std::optional<std::string> proxy_jump;
  std::optional<std::string> proxy_command;
  std::uint16_t port = 0;
  bool identities_only = false;
  bool operator==(const ResolvedTarget&) const = default;
};

// MissingHostname, MissingUser, MissingPort (in that order) or InvalidPort
// (at the first unparsable "port" line).
Result<ResolvedTarget> parseSshG(std::string_view output);
// The first "connecttimeout" line's seconds; none for "none", 0, an
// unparsable value or no such line.
std::optional<std::uint32_t> parseConnectTimeoutSec(std::string_view output);

// What to resolve.
struct ConfigQuery {
  std::optional<ssh_executable::Image> executable;
  std::string alias;
  std::optional<std::string> config_path;
  ssh_command::AgentEnv agent_env;
  ssh_command::CallerEnv caller_env;
  agent_selection::Posture agent_posture = agent_selection::Posture::ordinary;
  bool verbose = false;
};

struct Command {
  std::vector<std::string> argv;
  ssh_command::CallerEnv caller_env;
};

// The executable words, ["-vvv"], "-G", ["-F" path], "--", alias.
// UnusableDestination (before anything else), the executable words' errors.
Result<Command> resolveCommandAlloc(const ConfigQuery& query);

}  // namespace kel::ssh_target
