// The terminal engine's logging: the engine logs only through this header,
// which hands every line to the process log sink (base/log_sink.h: the line
// format, the 4,096-byte message limit, the threshold and the standard-error
// lock all live there). The engine itself holds no lock. Any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

#include "base/fmt_extern.h"

#include "base/error.h"

namespace kel::terminal::engine_log {

enum class Level { err = 0, warn = 1, info = 2 };

// Whether a line of this level is written: the log sink's threshold
// (log_sink::setStderrLevel) decides.
bool enabled(Level level);

// Writes one formatted line; never fails toward the caller.
void deliver(Level level, std::string_view scope, std::string_view message);

template <class... Args>
void log(Level level, std::string_view scope, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  char buf[4096];
  auto r = fmt::format_to_n(buf, sizeof buf, f, std::forward<Args>(args)...);
  if (r.size > sizeof buf) {
    deliver(level, scope, "[libkel log: message exceeded format buffer]");
    return;
  }
  deliver(level, scope, std::string_view(buf, r.size));
}

// "error.<Name>", the form an error takes after a message ending in "err=".
inline std::string errorText(Error e) { return fmt::format("error.{}", errorName(e)); }

}  // namespace kel::terminal::engine_log
