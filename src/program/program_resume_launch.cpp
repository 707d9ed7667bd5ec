#include "program/program_resume_launch.h"

#include <utility>

namespace kel::program_resume_launch {

std::string evaluatePreSpawn(std::string_view, std::string_view, program_resume_switch::Switch, embedder::SpawnArgv&) {
  return {};
}

void install(spawn_hooks::Services& spawn, SwitchOf switch_of) {
  spawn.decideResume = [switch_of = std::move(switch_of)](std::string_view home, std::string_view session,
                                                          void* data, embedder::SpawnArgv& argv) {
    const auto resume = switch_of && data ? switch_of(data) : program_resume_switch::Switch::on;
    return evaluatePreSpawn(home, session, resume, argv);
  };
}

}  // namespace kel::program_resume_launch
