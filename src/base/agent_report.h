// The agent-selection report as plain values: which SSH agent socket the
// selection chose and why, or why it chose none. The selection itself
// (agent_gate/agent_selection) produces it; the phase log records it as the
// agent_select event. It lives here, below both, so that the two read one
// form and no copy has to be kept numbered alike.
//
// The enumerator values are the event's and must not change. Plain data:
// no state, no allocation beyond the selected path; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::agent_report {

enum class Source : std::uint8_t { env = 0, well_known = 1, inherited = 2 };
enum class Substitution : std::uint8_t { env_unset = 0, env_empty = 1, zero_keys = 2, env_unreachable = 3 };
enum class EnvVerdict : std::uint8_t { unset = 0, empty_agent = 1, unreachable = 2, keyed = 3 };
enum class NoneReason : std::uint8_t { disabled = 0, env_unset = 1, env_empty = 2, inherited_none = 3 };
enum class FailedReason : std::uint8_t { env_unreachable = 0, inherited_route_unresolved = 1 };

// Tag names, exactly as the event, the log lines and the doctor print them.
constexpr std::string_view sourceName(Source s) {
  switch (s) {
    case Source::env: return "env";
    case Source::well_known: return "well_known";
    case Source::inherited: return "inherited";
  }
  return "env";
}

constexpr std::string_view substitutionName(Substitution s) {
  switch (s) {
    case Substitution::env_unset: return "env_unset";
    case Substitution::env_empty: return "env_empty";
    case Substitution::zero_keys: return "zero_keys";
    case Substitution::env_unreachable: return "env_unreachable";
  }
  return "env_unset";
}

constexpr std::string_view envVerdictName(EnvVerdict v) {
  switch (v) {
    case EnvVerdict::unset: return "unset";
    case EnvVerdict::empty_agent: return "empty_agent";
    case EnvVerdict::unreachable: return "unreachable";
    case EnvVerdict::keyed: return "keyed";
  }
  return "unset";
}

constexpr std::string_view noneReasonName(NoneReason r) {
  switch (r) {
    case NoneReason::disabled: return "disabled";
    case NoneReason::env_unset: return "env_unset";
    case NoneReason::env_empty: return "env_empty";
    case NoneReason::inherited_none: return "inherited_none";
  }
  return "disabled";
}

constexpr std::string_view failedReasonName(FailedReason r) {
  return r == FailedReason::env_unreachable ? "env_unreachable" : "inherited_route_unresolved";
}

struct Selection {
  std::string path;
  std::optional<std::uint32_t> identity_count;  // absent: not probed
  Source source = Source::env;
  std::optional<Substitution> substituted_for;  // only for well_known
};

struct Report {
  enum class Outcome : std::uint8_t { selected, none, failed };
  Outcome outcome = Outcome::none;
  Selection selection;       // selected
  NoneReason none_reason{};  // none
  FailedReason failed{};     // failed
  std::uint32_t candidates_probed = 0;  // the environment socket's probe included
  EnvVerdict env_verdict = EnvVerdict::unset;
};

}  // namespace kel::agent_report
