// The input side of the terminal engine (the parser, the OSC parsers and the
// unsupported-sequence log) writes its log lines through this header. Lines
// go to the engine's log (terminal/engine_log.h); a test build can capture
// them instead, to compare the exact texts. Called on the thread that owns
// the terminal.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/fmt_extern.h"

namespace kel::terminal::parser_log {

enum class Level { err, warning, info };

// Receives every line, whatever its level, in place of the engine's log.
using Sink = void (*)(Level level, std::string_view scope, std::string_view message);

// Replaces the capture sink; returns the previous one. nullptr restores the
// engine's log. Defined in test builds only, where tests read the lines.
Sink setSink(Sink sink);

void deliver(Level level, std::string_view scope, std::string_view message);

// Formats into a 4096-byte buffer; a message that does not fit is replaced by
// the fixed overflow text.
void vlog(Level level, std::string_view scope, fmt::string_view format, fmt::format_args args);

template <class... A>
void warn(std::string_view scope, fmt::format_string<A...> format, A&&... args) {
  vlog(Level::warning, scope, format, fmt::make_format_args(args...));
}
template <class... A>
void info(std::string_view scope, fmt::format_string<A...> format, A&&... args) {
  vlog(Level::info, scope, format, fmt::make_format_args(args...));
}
template <class... A>
void error(std::string_view scope, fmt::format_string<A...> format, A&&... args) {
  vlog(Level::err, scope, format, fmt::make_format_args(args...));
}

}  // namespace kel::terminal::parser_log
