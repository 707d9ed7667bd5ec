// Spawn authority on the attach road: one question to the home's daemon
// ("may this backing be started, and why?") turned into a grant to spawn on
// a route, to reconnect without starting anything, or a refusal; and the
// messages of every refusal.
//
// Part of the `main` module of the command line; client process, main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/attach_refusal.h"
#include "session_host/release_authority.h"
#include "session_host/spawn_authority.h"

namespace kel::main {

struct SpawnRequest {
  std::string_view home;
  std::string backing_id;
  std::optional<std::string> expected_backing;
  std::string session_prefix;
  release_authority::ReleaseAuthority* release_token = nullptr;
  bool create_argv = false;
  bool cold_successor = false;
};

// Asks the daemon (disposition answers, 5,000 ms) and decides; never fails:
// every failure is a refused grant.
spawn_authority::Grant grantSpawnAuthority(const SpawnRequest& request);

struct StaleSpawnTarget {
  std::string handle;
  std::string backing_id;
};
// The backing that now holds the handle of `name`, if another one does.
std::optional<StaleSpawnTarget> staleSpawnTarget(std::string_view home, std::string_view name);
[[noreturn]] void fatalStaleGeneration(std::string_view name, const StaleSpawnTarget& occupant);

[[noreturn]] void fatalSpawnRefusal(std::string_view home, std::string_view name,
                                    const spawn_authority::Refusal& refusal, const attach_refusal::Report& report);

}  // namespace kel::main
