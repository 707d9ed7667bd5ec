// The assembly of a session host that this client forks: the event loop with
// every service of this build (identity, lifecycle notices and workload
// termination, relay admission, the client-metadata endpoint, native app
// clients, the agent binding, program status and program resume) and the
// spawn hooks that bind the shell to its home, mint its resume token, record
// its birth and announce its death. Part of the `main` module (declared in
// cli/main_attach.h); client process, main thread, before the host is forked.
#include "agent/agent_binding.h"
#include "app/native_host.h"
#include "cli/main_attach.h"
#include "doctor/host_services.h"
#include "program/program_capture.h"
#include "program/program_resume_launch.h"
#include "program/resume_capture.h"
#include "relay/client_metadata_server.h"
#include "session_host/host_loop.h"
#include "session_host/spawn_hooks.h"

namespace kel::main {

void installSessionHostServices(host_record::Record& d, host_loop::RestartCause cause) {
  host_loop::Services services = host_services::baseServices();
  client_metadata_server::install(services);
  native_host::install(services);
  program_capture::install(services);
  resume_capture::install(services);
  spawn_hooks::Services spawn;
  agent_binding::install(spawn, services);
  // The switch and the shell's command line ride in the birth request the
  // attach hands the pre-spawn hook as its data.
  program_resume_launch::install(spawn, [](const void* data) {
    const auto* birth = static_cast<const agent_binding::BirthRequest*>(data);
    program_resume_launch::SpawnFacts facts;
    facts.resume = birth->program_resume;
    if (birth->command) facts.command = std::span<const std::string>(*birth->command);
    return facts;
  });
  host_services::installSpawnServices(spawn);
  host_loop::installHooks(d, std::move(services), cause);
  spawn_hooks::install(d, std::move(spawn));
}

}  // namespace kel::main
