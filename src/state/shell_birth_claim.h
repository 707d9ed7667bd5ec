// The shell-birth claim a client sends through the daemon to the home agent
// (method 42, shell_birth) and the reply it gets back: plain values shared by
// the client's request writer and reply reader and the daemon's relay. The
// JSON forms are
//
//   request  {"version":1,"command":{"<kind>":...}}
//            claim      {"identity":I,"agent_opt_out":false,"release_token":"…"}
//                       (release_token left out when absent)
//            no_effect  {"identity":I,"claim":"<16 bytes>","refusal":"<name>"}
//                       (refusal left out when absent)
//            observe    I
//            refusal    I
//            where I = {"backing":"s1.g1","creation_epoch":"…"}
//   reply    {"version":1,"outcome":{"claimed":"<16 bytes>"}}, or "observed"
//            with a birth envelope, "failed" with a text, "refused" with a
//            refusal name.
//
// Pure values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "state/shell_birth_protocol.h"

namespace kel::shell_birth {

// Why SSH-agent access could not be granted to a new shell.
enum class AgentRefusal : std::uint8_t {
  not_forwarded = 0,
  wrong_owner = 1,
  not_sshd = 2,
  insecure_directory = 3,
  endpoint_changed = 4,
  peer_unavailable = 5,
  host_policy = 6,
  self = 7,
  loop = 8,
  no_attached_agent = 9,
  kel_endpoint = 10,
  unresolved = 11,
};

inline constexpr std::string_view kAgentRefusalNames[] = {
    "not_forwarded", "wrong_owner", "not_sshd",  "insecure_directory", "endpoint_changed",  "peer_unavailable",
    "host_policy",   "self",        "loop",      "no_attached_agent",  "kel_endpoint",      "unresolved",
};

// The birth a claim is about: a backing id and its creation epoch.
struct ClaimIdentity {
  std::string backing;
  std::string creation_epoch;
  bool operator==(const ClaimIdentity&) const = default;
};

struct ClaimCommand {
  enum class Kind : std::uint8_t { claim = 0, no_effect = 1, observe = 2, refusal = 3 };
  Kind kind = Kind::observe;
  ClaimIdentity identity;
  std::optional<std::string> release_token;   // claim
  bool agent_opt_out = false;                 // claim
  std::array<std::uint8_t, 16> claim{};       // no_effect
  std::optional<AgentRefusal> refusal;        // no_effect
};

// The outcomes of a claim.
struct ClaimClaimed {
  std::array<std::uint8_t, 16> claim{};
};
struct ClaimObserved {
  shell_birth_protocol::Envelope envelope;
};
struct ClaimFailed {
  std::string text;
};
struct ClaimRefused {
  AgentRefusal refusal = AgentRefusal::unresolved;
};

struct ClaimReply {
  using Claimed = ClaimClaimed;
  using Observed = ClaimObserved;
  using Failed = ClaimFailed;
  using Refused = ClaimRefused;
  std::variant<Claimed, Observed, Failed, Refused> outcome;
  std::uint32_t version = 1;
};

}  // namespace kel::shell_birth
