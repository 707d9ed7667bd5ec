// The agent request filter of restricted agent routes (the host signing
// policy's agent, and the home agent's relays): which SSH agent requests
// may pass, and whether an agent's reply fits the request it answers.
//
// Frames are the SSH agent protocol's: a 32-bit big-endian length, then
// that many bytes whose first byte is the message number; strings inside
// are a 32-bit big-endian length and bytes. Only listing identities,
// signing (with no flag but the RSA SHA-2 ones) and OpenSSH's session-bind
// extension pass; every other request is Forbidden, and the relay answers
// it with a failure itself. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kel::host_agent_protocol {

enum class Request : std::uint8_t { identities = 0, sign = 1, session_bind = 2 };

inline constexpr std::size_t kFrameMax = 65536;
inline constexpr std::string_view kSessionBind = "session-bind@openssh.com";

// The whole frame's size (length field included) once `buffered` holds it,
// nothing while it is incomplete; InvalidFrame for a length of 0 or above
// 65,536.
Result<std::optional<std::size_t>> frameSize(std::string_view buffered);

// The kind of the request whose payload (the frame without its length) is
// `payload`: Forbidden for a request that may not pass, InvalidFrame for
// one that is malformed.
Result<Request> request(std::string_view payload);

// Whether the connection closes after this reply to a request of `kind`;
// InvalidFrame when the reply does not fit the request.
Result<bool> response(Request kind, std::string_view payload);

}  // namespace kel::host_agent_protocol
