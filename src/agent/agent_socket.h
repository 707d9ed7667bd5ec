// What an attach needs of the SSH agent layer before a shell exists: the
// standing a new shell's agent socket starts from, and the upstream agent
// the attaching client declares. Also the provider agent of a home-agent
// source (HomeSource): where the keys a source home lends its targets live,
// and the one bounded dial that reaches it.
//
// The per-shell socket itself is served by agent_binding; the agent a
// client's ssh runs use is selected and probed in agent_gate's
// agent_selection. standing and attachUpstream are pure reads of the
// process environment, on the calling thread; HomeSource runs on the SSH
// owner service's loop thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net_compat.h"

namespace kel::agent_socket {

enum class Standing : std::uint8_t { allowed = 0, denied = 1 };

// denied when KEL_AGENT is "none", else allowed.
Standing standing();

// The upstream agent an attach declares: none when KEL_AGENT is "none";
// otherwise SSH_AUTH_SOCK (none when unset, empty when empty).
std::optional<std::string> attachUpstream();

inline constexpr std::string_view kProviderSuffix = "/.1password/agent.sock";
inline constexpr std::int64_t kProviderDialMs = 500;

// The provider agent of a home-agent source: the socket the keys are served
// on. Owner service loop thread (the dial blocks for at most 500 ms).
class HomeSource {
 public:
  // The effective user's canonical account home (the account database,
  // never HOME) joined with ".1password/agent.sock": AccountUnavailable,
  // SocketPathTooLong at 108 bytes or more. Test builds take the path
  // KEL_TEST_AGENT_PROVIDER_SOCKET names instead, so no test ever reaches
  // a real provider.
  static Result<HomeSource> select();
  explicit HomeSource(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // Resolves the path (its error), requires a valid path under 108 bytes
  // (InvalidSocket), refuses a link that leads to another agent's socket
  // (RecursiveSocket), requires a socket owned by this account
  // (InvalidSocket), then connects within 500 ms (blocking socket).
  Result<net_compat::Stream> dial() const;

 private:
  std::string path_;
};

}  // namespace kel::agent_socket
