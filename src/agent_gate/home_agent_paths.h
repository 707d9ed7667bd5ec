// Where a home keeps its home-agent sockets, and the words that forward one
// to another: the directory <home>/a; the broker socket <home>/a/h<32 hex
// digits of the source>.sock a target's broker listens on for its enrolled
// source; the route socket <home>/a/r.sock through which the home's own
// processes reach the broker; on a source, the forward listener
// <home>/a/f<slot>-<master instance>.sock that its SSH master holds for one
// target, and the ssh forwarding argument "<listener>:<broker>" that asks the
// master for it. <home> is the home with its trailing slashes removed, so "/"
// gives /a/....
//
// Called by the home agent's broker, route and runtime (target side) and by
// the home-agent socket forward of the SSH layer (source side). Pure; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent_gate/home_agent_wire.h"
#include "base/error.h"

namespace kel::home_agent_paths {

// A socket path must stay below 108 bytes (the NUL of sun_path).
inline constexpr std::size_t kSocketPathLimit = 108;

// The home without trailing slashes ("/" gives "").
std::string_view trimmed(std::string_view home);
// <home>/a
std::string directory(std::string_view home);
// InvalidMessage when the target does not validate; SocketPathTooLong at 108
// bytes or more.
Result<std::string> broker(const home_agent_wire::SourceId& source, const home_agent_wire::Target& target);
// NameTooLong beyond 108 bytes.
Result<std::string> route(std::string_view home);

inline constexpr std::uint8_t kSlotMax = 63;
// <home>/a/f<slot in decimal>-<the master's 32-byte instance, unpadded
// base64url>.sock. InvalidMessage for a home that is neither "/" nor a valid
// path, or a slot past 63; SocketPathTooLong at 108 bytes or more.
Result<std::string> listener(std::string_view home, std::uint8_t slot, const home_agent_wire::Digest& instance);
// The ssh forwarding argument "<listener>:<broker>", each ":" and "\" inside
// a path preceded by "\". SocketPathTooLong for a path over 107 bytes.
Result<std::string> forwardSpec(std::string_view listener, std::string_view broker);

}  // namespace kel::home_agent_paths
