#include "agent_gate/agent_selection.h"

#include "base/env_vars.h"

namespace kel::agent_selection {

Policy policyFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_AGENT);
  if (v && *v == "none") return Policy::disabled;
  if (v && *v == "discover") return Policy::discover;
  return Policy::ordinary;
}

std::string_view sourceName(Source s) {
  switch (s) {
    case Source::env: return "env";
    case Source::well_known: return "well_known";
    case Source::inherited: return "inherited";
  }
  return "env";
}

std::string_view substitutionName(Substitution s) {
  switch (s) {
    case Substitution::env_unset: return "env_unset";
    case Substitution::env_empty: return "env_empty";
    case Substitution::zero_keys: return "zero_keys";
    case Substitution::env_unreachable: return "env_unreachable";
  }
  return "env_unset";
}

std::string_view noneReasonName(NoneReason r) {
  switch (r) {
    case NoneReason::disabled: return "disabled";
    case NoneReason::env_unset: return "env_unset";
    case NoneReason::env_empty: return "env_empty";
    case NoneReason::inherited_none: return "inherited_none";
  }
  return "disabled";
}

std::string_view failedReasonName(FailedReason r) {
  return r == FailedReason::env_unreachable ? "env_unreachable" : "inherited_route_unresolved";
}

Result<std::vector<WellKnown>> wellKnownCandidatesAlloc(std::string_view) { return std::vector<WellKnown>{}; }

Result<Report> selectWithBudget(const Request& request, const std::vector<WellKnown>&, ProbeBudget) {
  Report r;
  if (request.policy == Policy::disabled) {
    r.outcome = Report::Outcome::none;
    r.none_reason = NoneReason::disabled;
    return r;
  }
  if (request.inherited.kind == Inherited::Kind::none) {
    r.none_reason = NoneReason::inherited_none;
    return r;
  }
  if (request.inherited.kind == Inherited::Kind::unresolved) {
    r.outcome = Report::Outcome::failed;
    r.failed = FailedReason::inherited_route_unresolved;
    return r;
  }
  if (request.inherited.kind == Inherited::Kind::declared) {
    r.outcome = Report::Outcome::selected;
    r.selection = {request.inherited.path, std::nullopt, Source::inherited, std::nullopt};
    return r;
  }
  if (!request.env_sock) {
    r.none_reason = NoneReason::env_unset;
    return r;
  }
  if (request.env_sock->empty()) {
    r.none_reason = NoneReason::env_empty;
    return r;
  }
  r.outcome = Report::Outcome::selected;
  r.selection = {*request.env_sock, std::nullopt, Source::env, std::nullopt};
  return r;
}

}  // namespace kel::agent_selection
