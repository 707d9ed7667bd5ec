// Whether a shell being spawned resumes the program its predecessor ran:
// the decision the spawn hooks take before the spawn and hand to the loop.
// Creator's thread.
//
// Not done here yet: no program-resume record is ever read, so the decision
// is always none (no supervisor command line, no launch file, no divider
// clause); the resume token, the resume capture and the store writer do not
// exist either, so the loop runs without them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <functional>

#include "program/program_resume_switch.h"
#include "session_host/embedder.h"
#include "session_host/spawn_hooks.h"

namespace kel::program_resume_launch {

// The decision as the start-up payload carries it: empty for none.
// `resume` is the switch the attaching client settled on.
std::string evaluatePreSpawn(std::string_view home, std::string_view backing, program_resume_switch::Switch resume,
                             embedder::SpawnArgv& spawn_argv);

// Reads the switch out of the spawn's pre-spawn data (whose type the
// assembler of the host knows); without one, or without pre-spawn data, the
// switch is on.
using SwitchOf = std::function<program_resume_switch::Switch(const void* pre_spawn_data)>;

// Fills the resume step of the spawn hooks.
void install(spawn_hooks::Services& spawn, SwitchOf switch_of = nullptr);

}  // namespace kel::program_resume_launch
