#include "agent/doctor_agent_probes.h"

#include <array>
#include <string>
#include <variant>

#include "agent/agent_grant.h"
#include "agent_gate/home_agent_route.h"
#include "agent/host_signing_policy.h"
#include "agent_gate/agent_selection.h"
#include "base/env_vars.h"
#include "base/hex.h"
#include "daemon/doctor_shell_probes.h"

namespace kel::doctor_agent_probes {

namespace {

constexpr std::array<std::string_view, 4> kGrantStates{"active", "displaced", "pending", "revoked"};
constexpr std::array<std::string_view, 4> kRevocations{"gone", "replaced", "wrong_owner", "loop"};
constexpr std::array<std::string_view, 4> kOutcomes{"not_applicable", "unavailable", "ready", "admitted"};
constexpr std::array<std::string_view, 8> kReasons{"disabled",       "opted_out", "unsupported", "unknown_backing",
                                                   "transport_lost", "capacity",  "stale",       "denied"};

// The two folders name the same values in the same order.
static_assert(static_cast<int>(agent_state::Source::none) == static_cast<int>(shells_join::AdmissionSource::none));
static_assert(static_cast<int>(agent_state::State::unknown) == static_cast<int>(shells_join::AgentState::unknown));
static_assert(static_cast<int>(agent_state::Owner::inherited) == static_cast<int>(shells_join::Owner::inherited));
static_assert(static_cast<int>(agent_state::TargetKind::none) == static_cast<int>(shells_join::TargetKind::none));

shells_join::AgentHome homeForm(const agent_state::Home& home) {
  shells_join::AgentHome h;
  if (std::holds_alternative<agent_state::HomeUnsupported>(home)) return h;
  if (std::holds_alternative<agent_state::HomeUnavailable>(home)) {
    h.kind = shells_join::AgentHome::Kind::unavailable;
    return h;
  }
  const auto& status = std::get<home_agent_route::Status>(home);
  h.kind = shells_join::AgentHome::Kind::inspected;
  h.outcome = std::string(kOutcomes[static_cast<std::size_t>(status.outcome)]);
  if (status.reason) h.reason = std::string(kReasons[static_cast<std::size_t>(*status.reason)]);
  if (status.source) h.source_hex = hex::lower(status.source->data(), status.source->size());
  h.status_json = home_agent_route::encodeStatus(status);
  return h;
}

shells_join::AgentCapability capabilityForm(const agent_state::Capability& c) {
  shells_join::AgentCapability out;
  if (c.policy_error)
    out.policy_error = std::string(
        host_signing_policy::failureName(static_cast<host_signing_policy::Failure>(*c.policy_error)));
  out.policy = std::string(
      host_signing_policy::statusName(static_cast<host_signing_policy::Snapshot::Status>(c.policy)));
  out.home = c.home;
  out.socket = c.socket;
  out.consent = c.consent;
  if (c.key_record) out.key_record = std::string(*c.key_record == agent_state::KeyRecord::published ? "published" : "stale");
  if (const auto& g = c.creator_grant) {
    shells_join::AgentGrant grant;
    grant.state = std::string(kGrantStates[static_cast<std::size_t>(g->state)]);
    grant.path = g->path;
    grant.origin = std::string(agent_grant::originName(g->origin));
    if (g->reason) grant.reason = std::string(kRevocations[static_cast<std::size_t>(*g->reason)]);
    if (g->anchor) grant.anchor = std::string(agent_grant::anchorName(*g->anchor));
    grant.restored_from = g->restored_from;
    out.creator_grant = std::move(grant);
  }
  if (c.home_agent) out.home_agent = homeForm(*c.home_agent);
  out.provider_path = c.provider_path;
  out.provider = c.provider.has_value();
  out.declarers = c.declarers;
  out.clients = c.clients;
  out.retained_declared_relays = c.retained_declared_relays;
  out.pending_declarations = c.pending_declarations;
  out.retained_host_relays = c.retained_host_relays;
  out.retained_grant_relays = c.retained_grant_relays;
  out.retained_home_relays = c.retained_home_relays;
  out.source = static_cast<shells_join::AdmissionSource>(c.source);
  out.opted_out = c.opted_out;
  return out;
}

}  // namespace

shells_join::AgentReport joinForm(const agent_state::Report& r) {
  shells_join::AgentReport out;
  out.exported = r.exported;
  out.path = r.path;
  out.target = r.target;
  out.upstream = r.upstream;
  if (r.well_known_name) out.well_known_name = std::string(*r.well_known_name);
  if (r.capability) out.capability = capabilityForm(*r.capability);
  out.target_kind = static_cast<shells_join::TargetKind>(r.target_kind);
  out.approval_gated = r.approval_gated;
  out.identities = r.identities;
  out.owner = static_cast<shells_join::Owner>(r.owner);
  out.state = static_cast<shells_join::AgentState>(r.state);
  out.opted_out = r.opted_out;
  return out;
}

std::optional<shells_join::SessionInput> joinForm(const std::optional<login_session::Answer>& answer) {
  if (!answer) return std::nullopt;
  shells_join::SessionInput in;
  using K = login_session::Session::Kind;
  switch (answer->session.kind) {
    case K::observed: in.session.kind = shells_join::Session::Kind::observed; break;
    case K::unsupported: in.session.kind = shells_join::Session::Kind::unsupported; break;
    case K::unavailable: in.session.kind = shells_join::Session::Kind::unavailable; break;
  }
  in.session.flags = answer->session.flags;
  in.session.asid = answer->session.asid;
  in.session.errno_value = answer->session.errno_value;
  in.responsible.name = answer->responsible.name;
  in.responsible.pid = answer->responsible.pid;
  in.responsible.known = answer->responsible.state == responsible::State::known;
  return in;
}

Result<shells_join::AgentReport> agentReport(std::string_view socket_path, std::string_view command, bool opted_out) {
  const std::uint32_t budget = agent_selection::probeMsFromEnv();
  auto answer = KEL_TRY(agent_state::queryDaemon(socket_path, budget));
  const std::string_view home = env_vars::get(env_vars::Var::HOME).value_or("");
  return joinForm(agent_state::describe(home, command, answer, opted_out, budget));
}

Result<std::optional<shells_join::SessionInput>> loginSession(std::string_view socket_path) {
  auto answer = KEL_TRY(login_session::queryDaemon(socket_path, agent_selection::probeMsFromEnv()));
  return joinForm(answer);
}

doctor_shell_probes::Probes probes() { return {&agentReport, &loginSession}; }

}  // namespace kel::doctor_agent_probes
