// The process-base services the command line reaches through one seam: I/O
// context start-up, environment reads and removal, the standard-error log
// threshold, home admission with its refusal sentence and
// the compiled-in build identity, each served by its base module.
//
// Client process, main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env_vars.h"

namespace kel::io_bridge {

// Once per process: handlers that do nothing for SIGPIPE and SIGIO, installed
// without SA_RESTART, so a write to a vanished reader fails instead of killing
// the process.
void ensureInit();

// Writes all of `bytes` to `fd`, retrying short writes and EINTR; errors are
// ignored (the callers are the last words of a process).
void writeAll(int fd, std::string_view bytes);

// Removes a name from the process environment.
void dropEnvironName(env_vars::Var var);

// The value of an environment variable; unset gives none.
std::optional<std::string_view> env(env_vars::Var var);

// Standard-error log level: debug when KEL_LOG_LEVEL is "debug" in any ASCII
// case, otherwise warning.
void setStderrLevelFromEnv();
bool stderrDebug();
// One log line in the system's format: "<level> (<scope>): <UTC time> <message>".
void logInfo(std::string_view scope, std::string_view message);

// Home admission from KEL_HOME; on refusal the sentence the fatal line quotes.
struct HomeOutcome {
  std::optional<std::string> path;  // admitted home
  std::string refusal;              // the refusal sentence when path is empty
};
HomeOutcome resolveKelHome();

// The build identity compiled into this executable.
std::string_view version();
std::string_view commitHash();

}  // namespace kel::io_bridge
