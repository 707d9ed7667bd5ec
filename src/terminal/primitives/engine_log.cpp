/*
 * Maps the engine's levels to the sink's and passes lines on, unless the sink's silence depth is
 * non-zero.
 */
#include "terminal/primitives/engine_log.h"

#include "base/log_sink.h"

namespace kel::terminal::engine_log {
namespace {

log_sink::Level sinkLevel(Level l) {
  switch (l) {
    case Level::err: return log_sink::Level::err;
    case Level::warn: return log_sink::Level::warn;
    case Level::info: return log_sink::Level::info;
  }
  return log_sink::Level::info;
}

}  // namespace

bool enabled(Level level) {
  return log_sink::Silence::currentDepth() == 0 &&
         static_cast<int>(sinkLevel(level)) <= static_cast<int>(log_sink::stderrLevel());
}

// Tests silence again for direct callers, but not the threshold, which log() has already checked
// through enabled().
void deliver(Level level, std::string_view scope, std::string_view message) {
  if (log_sink::Silence::currentDepth() != 0) return;
  log_sink::deliver(sinkLevel(level), scope, message);
}

}  // namespace kel::terminal::engine_log
