// Log lines of the session host framework and its spawning helpers.
//
// Every line goes to standard error as one write: level word, scope in
// parentheses, UTC time, message. In a session host standard error is the
// session's log file once the host's logging hook has run. Any thread; no
// state. This stands in for the process base's log sink until that lands.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace kel::host_log {

enum class Level { error, warning, info };

// Writes one line; never fails the caller. A message over 4,096 bytes is
// replaced by a fixed notice.
void deliver(Level level, std::string_view scope, std::string_view message);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  deliver(Level::info, "libkel", fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  deliver(Level::warning, "libkel", fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  deliver(Level::error, "libkel", fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kel::host_log
