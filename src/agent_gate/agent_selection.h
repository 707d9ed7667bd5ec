// The agent posture of a command: whether the user opted the shell out of
// agent use. Read by the ssh command builder to decide its agent words.
//
// Not built yet: agent discovery and selection (the policy of KEL_AGENT
// "discover", well-known candidates, the probing selection with its
// budget and report, the per-shell route resolution, publishing the
// selected socket). Only the posture lives here so far.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kel::agent_selection {

enum class Posture : std::uint8_t {
  ordinary = 0,
  opted_out = 1,  // KEL_AGENT is exactly "none"
};

constexpr Posture postureFromAgentVar(std::optional<std::string_view> kel_agent) {
  return kel_agent && *kel_agent == "none" ? Posture::opted_out : Posture::ordinary;
}

}  // namespace kel::agent_selection
