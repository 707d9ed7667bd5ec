// The home agent's route: how the processes of a home ask its broker whether
// a shell can reach SSH-agent access through the home agent. The status the
// route answers is the plain value of state/home_route_status.h, which the
// session state already decides shell births from; this header gives it the
// route's names for the code of the home agent.
//
// Not built yet: the route socket <home>/a/r.sock, its requests and frames,
// the dial, the blocking exchange and the non-blocking inspection, and the
// strict JSON reading and writing of a status. Pure; any thread.
#pragma once

#include "state/home_route_status.h"

namespace kel::home_agent_route {

using Outcome = home_route_status::Outcome;
using Reason = home_route_status::Reason;
using Purpose = home_route_status::Purpose;
using Counters = home_route_status::Counters;
using Conflict = home_route_status::Conflict;
using Status = home_route_status::Status;

inline Result<void> validateStatus(const Status& status) { return home_route_status::validate(status); }

}  // namespace kel::home_agent_route
