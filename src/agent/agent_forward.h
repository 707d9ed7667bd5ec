// Recognising the agent export a launch command starts with: the socket a
// stored command exported ("bash -c" or "/bin/sh -c", optionally inside one
// pair of single quotes, then the prefix agent_path::agentExportPrefix
// writes or the legacy "~/.kel/agent.sock" one), and the user's own command
// behind it ("cd -- <dir> && " optional, then "exec <command>").
//
// Used by the session host's restart divider (through its loop services)
// and by the doctor's shell report. The recognisers never fail: anything
// that is not exactly one of these forms gives nothing. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kel::agent_forward {

// The legacy socket older launch commands exported.
inline constexpr std::string_view kLegacyPath = "~/.kel/agent.sock";

struct ExportRange {
  std::size_t start = 0;  // offset of "export" in the command
  std::size_t end = 0;    // offset just past the prefix's " && "
  std::string_view path;  // the exported socket path, inside the command
};

std::optional<ExportRange> findAgentExportRange(std::string_view command);
std::optional<std::string_view> agentExportPath(std::string_view command);
std::optional<std::string_view> wrappedUserCommand(std::string_view command);

}  // namespace kel::agent_forward
