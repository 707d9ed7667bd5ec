#include "terminal/primitives/parser_log.h"

#include <atomic>

#include "terminal/primitives/engine_log.h"

namespace kel::terminal::parser_log {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kOverflow = "[libkel log: message exceeded format buffer]";

std::atomic<Sink> g_sink{nullptr};

}  // namespace

Sink setSink(Sink sink) { return g_sink.exchange(sink); }

void deliver(Level level, std::string_view scope, std::string_view message) {
  // A test sink sees every level; standard error follows the process level.
  Sink sink = g_sink.load();
  if (sink != nullptr) {
    sink(level, scope, message);
  } else {
    const auto l = level == Level::err       ? engine_log::Level::err
                   : level == Level::warning ? engine_log::Level::warn
                                             : engine_log::Level::info;
    if (engine_log::enabled(l)) engine_log::deliver(l, scope, message);
  }
}

void vlog(Level level, std::string_view scope, fmt::string_view format, fmt::format_args args) {
  char buf[kBufferSize];
  auto r = fmt::vformat_to_n(buf, sizeof buf, format, args);
  if (r.size > sizeof buf) {
    deliver(level, scope, kOverflow);
    return;
  }
  deliver(level, scope, std::string_view(buf, r.size));
}

}  // namespace kel::terminal::parser_log
