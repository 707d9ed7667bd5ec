#include "program/program_resume_launch.h"

namespace kel::program_resume_launch {

std::string evaluatePreSpawn(std::string_view, std::string_view, embedder::SpawnArgv&) { return {}; }

void install(spawn_hooks::Services& spawn) {
  spawn.decideResume = [](std::string_view home, std::string_view session, void*, embedder::SpawnArgv& argv) {
    return evaluatePreSpawn(home, session, argv);
  };
}

}  // namespace kel::program_resume_launch
