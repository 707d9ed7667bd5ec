// The target of a home-agent SSH transport, as the master pool carries it:
// which account and home on the far side the transport serves. The pool's
// connection identity and creator intent absorb `account` and `home`;
// `kind` enters neither.
//
// Not built yet: the rest of the home agent's wire (requests, replies and
// their codec); only the plain record lives here so far.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kel::home_agent_wire {

struct Target {
  // The whitespace-free JSON array ["<user>","<hostname>",<port>] of the
  // destination as ssh resolves it.
  std::string account;
  std::string home;
  std::uint8_t kind = 0;
  bool operator==(const Target&) const = default;
};

}  // namespace kel::home_agent_wire
