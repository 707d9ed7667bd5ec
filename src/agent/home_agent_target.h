// The home agent as the SSH owner service of a home daemon runs it: the
// source side (the source configuration and the lifecycle control on
// method 205, which runs the source runtime while the configuration is
// enabled; a finished work of the runtime writes to the loop's wake pipe)
// and the target side: target control (the enrollment registry and method 204) and,
// while the registry is open, the home broker, which is reconciled before
// every 204 reply goes out (so a source reading the reply finds the broker
// already serving the new revision) and before every turn. The owner
// service registers the store's state observer, so every committed change
// runs a turn: a new shell's demand and pending birth are seen at once.
//
// Built by the owner service's start through the maker the executable
// installs in the daemon; used by the owner service's loop thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/daemon_state.h"
#include "daemon_ssh/ssh_master_owner.h"

namespace kel::home_agent_target {

std::unique_ptr<ssh_master_owner::HomeAgentTarget> make(daemon_state::Store& store, std::uint64_t epoch,
                                                        ssh_master_owner::HomeServices& services);

}  // namespace kel::home_agent_target
