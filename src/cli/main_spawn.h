// Spawn authority on the attach road: one question to the home's daemon
// ("may this backing be started, and why?") turned into a grant to spawn on
// a route, to reconnect without starting anything, or a refusal; and the
// messages of every refusal.
//
// Part of the `main` module of the command line; client process, main thread.
#pragma once

#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "app/attach_refusal.h"
#include "session_host/release_authority.h"
#include "session_host/spawn_authority.h"

namespace kel::main {

struct AttachDisposition;

struct SpawnRequest {
  std::string_view home;
  std::string backing_id;
  std::optional<std::string> expected_backing;
  std::string session_prefix;
  release_authority::ReleaseAuthority* release_token = nullptr;
  bool create_argv = false;
  bool cold_successor = false;
  // The daemon's answer to this attach's own resolution, when it has one.
  // An answer that names this backing live or cold is already the word a
  // second question would get, and is used in its place.
  const AttachDisposition* resolution = nullptr;
};

// Asks the daemon (disposition answers, 5,000 ms), unless the resolution
// already answered, and decides; never fails:
// every failure is a refused grant.
spawn_authority::Grant grantSpawnAuthority(const SpawnRequest& request);

struct StaleSpawnTarget {
  std::string handle;
  std::string backing_id;
};
// The backing that now holds the handle of `name`, if another one does.
std::optional<StaleSpawnTarget> staleSpawnTarget(std::string_view home, std::string_view name);
[[noreturn]] void fatalStaleGeneration(std::string_view name, const StaleSpawnTarget& occupant);

// The command a revived or reserved successor runs: the user's login shell
// with a true-colour terminal and a UTF-8 locale where none is set, outside
// any direnv session, with the home exported.
inline constexpr std::string_view kLoginCommand =
    "export COLORTERM=truecolor LANG=\"${LANG:-C.UTF-8}\" LC_CTYPE=\"${LC_CTYPE:-C.UTF-8}\" TERM_PROGRAM=kel"
    " && unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME"
    " && exec ${SHELL:-/bin/bash} -l";

// The argument vector a spawn runs: the wrapped exec form built into a
// /bin/sh command that exports the shell's agent socket, changes into the
// directory and execs the program; the login command for a reserved
// successor without a create argv; else the create argv as given (none: the
// host's default shell). `cwd` is the attach's directory. Ends the process
// on a program or directory that cannot be used.
std::optional<std::vector<std::string>> attachSpawnPlan(std::string_view home, std::string_view name,
                                                        std::span<const std::string_view> create_argv,
                                                        spawn_authority::Route route, std::string_view cwd);

[[noreturn]] void fatalSpawnRefusal(std::string_view home, std::string_view name,
                                    const spawn_authority::Refusal& refusal, const attach_refusal::Report& report);

}  // namespace kel::main
