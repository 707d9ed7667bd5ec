// The terminal engine's input side writes its log lines through this header:
// one line per event on standard error, "<level> (<scope>): <UTC time> <msg>".
// The parser, the OSC parsers, the text scan glue and the unsupported-sequence
// log call it on the thread that owns the terminal; the line is written in one
// call under a process-wide lock. Tests install a capture sink.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace kel::terminal::parser_log {

enum class Level { err, warning, info };

// Receives every line that passes the level filter (the default sink writes
// the standard line to standard error).
using Sink = void (*)(Level level, std::string_view scope, std::string_view message);

// Replaces the sink; returns the previous one. nullptr restores the default.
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
