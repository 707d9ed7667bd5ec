// What an attach needs of the SSH agent layer before a shell exists: the
// standing a new shell's agent socket starts from, and the upstream agent
// the attaching client declares.
//
// Not built yet: the per-shell agent socket's own service (creation grants,
// retained keys, the agent gate) lives in agent_binding and grows with the
// SSH agent subsystem; nothing here selects or probes an agent. Pure reads
// of the process environment; main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kel::agent_socket {

enum class Standing : std::uint8_t { allowed = 0, denied = 1 };

// denied when KEL_AGENT is "none", else allowed.
Standing standing();

// The upstream agent an attach declares: none when KEL_AGENT is "none";
// otherwise SSH_AUTH_SOCK (none when unset, empty when empty).
std::optional<std::string> attachUpstream();

}  // namespace kel::agent_socket
