// What the doctor's shells report asks of each shell's session host beyond
// the daemon's own records: the shell's agent report (what its exported
// agent socket is, where it leads and whether it answers) and the login
// session the host runs in. Those questions belong to the shell side of
// agents, which sits above the daemon; the daemon's assembly builds them
// and hands them to the server with its other services, and the
// doctor_shells handler calls them per shell. Without them no row carries an
// agent report or a login session.
//
// Called on RPC workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "daemon/shells_join.h"

namespace kel::doctor_shell_probes {

struct Probes {
  // The agent report of the shell whose session host listens on
  // `socket_path` and was started with `command`. Fails with HostCrowded
  // when the host refused the question as crowded, Timeout when it did not
  // answer it within its budget (KEL_AGENT_PROBE_MS), else only OutOfMemory.
  Result<shells_join::AgentReport> (*agent)(std::string_view socket_path, std::string_view command,
                                            bool opted_out) = nullptr;
  // The login session the host on `socket_path` reports (the backing id is
  // left for the caller); nothing when its answer is refused, HostCrowded
  // when it refused the question as crowded, Timeout when it did not answer
  // within its budget.
  Result<std::optional<shells_join::SessionInput>> (*login)(std::string_view socket_path) = nullptr;
};

}  // namespace kel::doctor_shell_probes
