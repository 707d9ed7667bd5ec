// What the local deploy road of a session orchestrator needs of the daemon's
// lifecycle: a selected run target opened, proven and copied privately into
// the home (the hand-off copy the ensure runs from), and the home's
// build-order lock for the launcher publication.
//
// Callers: the clients that build an orchestrator for a local entry; any
// thread.
#pragma once

#include "remote/orchestrator.h"

namespace kel::daemon {

orchestrator::LocalServices localRoadServices();

}  // namespace kel::daemon
