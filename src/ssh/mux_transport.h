// The guidance shown when a ControlMaster of another context (another SSH
// agent, configuration or PATH) still runs for a host: one line of at most
// 2,048 bytes naming the transport, its control socket, the context that
// owns it, how to release it from there and how to stop it by hand. Long
// aliases, paths and sockets are shortened to a tail and a short hash;
// every shell word is single-quoted.
//
// Used by the owner service's disconnect (as the refusal's "reason") and
// by `kel down`. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::mux_transport {

inline constexpr std::size_t kTextMax = 2048;

enum class State : std::uint8_t { absent = 0, live = 1, unconfirmed = 2 };

struct AgentContext {
  enum class Kind : std::uint8_t { disabled, socket, unset, removed };
  Kind kind = Kind::unset;
  std::string socket;  // socket
  bool eql(const AgentContext& o) const { return kind == o.kind && (kind != Kind::socket || socket == o.socket); }
};

struct Provenance {
  std::optional<std::string> ssh_config;
  AgentContext agent;
  std::optional<std::string> caller_path;
  bool agent_differs = false;
  bool path_differs = false;
  bool multiple_live = false;
};

// SHA-256 of the input, its first 4 bytes as 8 lowercase hex digits.
std::string shortHashHex(std::string_view text);
// "a prior transport for <alias> remains running|recorded (liveness
// unconfirmed) at <socket>; ..." BufferTooSmall when the quoted socket or a
// part does not fit. `state` must be live or unconfirmed.
Result<std::string> remainsText(std::string_view alias, std::string_view exit_host, std::string_view socket,
                                State state, const std::optional<Provenance>& provenance);
// "a transport for <alias> remains running|recorded (liveness unconfirmed)
// at <socket> after its disconnect; stop it with: ssh -S ..." for a master
// of the very context that asked: nothing about another agent or
// configuration. Never fails (the socket is shortened as above).
std::string ownRemainsText(std::string_view alias, std::string_view exit_host, std::string_view socket, State state);
// The text when remainsText fails; never fails.
std::string fallbackRemedyText(std::string_view socket, std::string_view exit_host);

}  // namespace kel::mux_transport
