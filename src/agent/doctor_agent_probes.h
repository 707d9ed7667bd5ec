// The doctor's per-shell questions to session hosts, in the form the
// daemon's shells join reads: a shell's agent report (its host's agent
// answer, its launch command and an identity probe, agent_state.describe)
// and its host's login session. The daemon's assembly hands probes() to the
// daemon (which sits below this folder and cannot call them itself).
//
// Called on the daemon's RPC worker of a doctor request, one shell after
// another; each host query and probe is bounded by KEL_AGENT_PROBE_MS
// (500 ms unless 50..10000).
#pragma once

#include <optional>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/login_session.h"
#include "base/error.h"
#include "daemon/doctor_shell_probes.h"
#include "daemon/shells_join.h"

namespace kel::doctor_agent_probes {

// The report as the join reads it.
shells_join::AgentReport joinForm(const agent_state::Report& report);
std::optional<shells_join::SessionInput> joinForm(const std::optional<login_session::Answer>& answer);

// The agent report of the shell served on `socket_path`, launched with
// `command`; "~/" in its export stands for HOME. HostCrowded when the host
// refused the question as crowded, Timeout when it did not answer it in
// time (nothing else is asked of it then).
Result<shells_join::AgentReport> agentReport(std::string_view socket_path, std::string_view command, bool opted_out);
// The login session of the host on `socket_path`, when it answers;
// HostCrowded when it refused the question as crowded, Timeout when it did
// not answer in time.
Result<std::optional<shells_join::SessionInput>> loginSession(std::string_view socket_path);

doctor_shell_probes::Probes probes();

}  // namespace kel::doctor_agent_probes
