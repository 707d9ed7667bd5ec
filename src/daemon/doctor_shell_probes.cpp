/*
 * Keeps the two probe pointers in separate process-wide atomics, null until install runs, so
 * installed can copy them out from any thread.
 */
#include "daemon/doctor_shell_probes.h"

#include <atomic>

namespace kel::doctor_shell_probes {

namespace {
std::atomic<decltype(Probes::agent)> agent_probe{nullptr};
std::atomic<decltype(Probes::login)> login_probe{nullptr};
}  // namespace

void install(const Probes& probes) {
  agent_probe.store(probes.agent);
  login_probe.store(probes.login);
}

Probes installed() { return Probes{agent_probe.load(), login_probe.load()}; }

}  // namespace kel::doctor_shell_probes
