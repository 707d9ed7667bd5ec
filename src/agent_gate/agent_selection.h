// The agent posture of a command: whether the user opted the shell out of
// agent use. Read by the ssh command builder to decide its agent words.
//
// Also the least form of agent selection the master pool asks for: the
// policy read from KEL_AGENT, and a selection that takes the SSH_AUTH_SOCK
// socket when it is set and non-empty (its identity count unknown) and
// otherwise names why there is none.
//
// Not built yet: discovery of well-known agent sockets (the candidate list
// is always empty), probing a socket for its keys, substitutions, the
// per-shell route resolution (an inherited route is always `not_kel`), the
// `app_launchd` mode's rules.
//
// Pure apart from reading KEL_AGENT; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::agent_selection {

enum class Posture : std::uint8_t {
  ordinary = 0,
  opted_out = 1,  // KEL_AGENT is exactly "none"
};

constexpr Posture postureFromAgentVar(std::optional<std::string_view> kel_agent) {
  return kel_agent && *kel_agent == "none" ? Posture::opted_out : Posture::ordinary;
}

enum class Policy : std::uint8_t { ordinary = 0, discover = 1, disabled = 2 };
// KEL_AGENT exactly "none": disabled; exactly "discover": discover; else
// (unset included) ordinary.
Policy policyFromEnv();

enum class Mode : std::uint8_t { cli = 0, app_launchd = 1 };

struct Inherited {
  enum class Kind : std::uint8_t { not_kel, declared, none, unresolved };
  Kind kind = Kind::not_kel;
  std::string path;  // declared
};

struct Request {
  std::optional<std::string> env_sock;
  Inherited inherited;
  Mode mode = Mode::cli;
  Policy policy = Policy::ordinary;
};

struct ProbeBudget {
  std::optional<std::int64_t> deadline_ms;  // monotonic
  std::uint32_t phase_ms = 500;
};

struct WellKnown {
  std::string path;
};

enum class Source : std::uint8_t { env, well_known, inherited };
enum class Substitution : std::uint8_t { env_unset, env_empty, zero_keys, env_unreachable };
enum class NoneReason : std::uint8_t { disabled, env_unset, env_empty, inherited_none };
enum class FailedReason : std::uint8_t { env_unreachable, inherited_route_unresolved };
std::string_view sourceName(Source s);
std::string_view substitutionName(Substitution s);
std::string_view noneReasonName(NoneReason r);
std::string_view failedReasonName(FailedReason r);

struct Selection {
  std::string path;
  std::optional<std::uint32_t> identity_count;
  Source source = Source::env;
  std::optional<Substitution> substituted_for;
};

struct Report {
  enum class Outcome : std::uint8_t { selected, none, failed };
  Outcome outcome = Outcome::none;
  Selection selection;       // selected
  NoneReason none_reason{};  // none
  FailedReason failed{};     // failed
  std::uint32_t candidates_probed = 0;
};

// The well-known agent sockets of an account's home: none yet.
Result<std::vector<WellKnown>> wellKnownCandidatesAlloc(std::string_view home);
Result<Report> selectWithBudget(const Request& request, const std::vector<WellKnown>& candidates,
                                ProbeBudget budget);

}  // namespace kel::agent_selection
