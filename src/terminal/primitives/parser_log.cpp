/*
 * Formats a parser log line into a stack buffer and passes it to deliver, which hands it to the
 * test sink if one is installed and otherwise to the engine's log, subject to that log's level.
 */
#include "terminal/primitives/parser_log.h"

#include <atomic>

#include "terminal/primitives/engine_log.h"

namespace kel::terminal::parser_log {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kOverflow = "[libkel log: message exceeded format buffer]";

#if defined(KEL_TEST_SEAMS)
std::atomic<Sink> g_sink{nullptr};
#endif

}  // namespace

#if defined(KEL_TEST_SEAMS)
// Swaps atomically and returns the old sink, so a test can put it back afterwards.
Sink setSink(Sink sink) { return g_sink.exchange(sink); }
#endif

void deliver(Level level, std::string_view scope, std::string_view message) {
#if defined(KEL_TEST_SEAMS)
  // A test's sink sees every level; the engine's log follows the process level.
  if (Sink sink = g_sink.load()) {
    sink(level, scope, message);
    return;
  }
#endif
  const auto l = level == Level::err       ? engine_log::Level::err
                 : level == Level::warning ? engine_log::Level::warn
                                           : engine_log::Level::info;
  if (engine_log::enabled(l)) engine_log::deliver(l, scope, message);
}

void vlog(Level level, std::string_view scope, fmt::string_view format, fmt::format_args args) {
  char buf[kBufferSize];
  auto r = fmt::vformat_to_n(buf, sizeof buf, format, args);
  // vformat_to_n reports the untruncated length, so exactly 4096 bytes still fit and 4097 do not;
  // no terminator is written or needed.
  if (r.size > sizeof buf) {
    deliver(level, scope, kOverflow);
    return;
  }
  deliver(level, scope, std::string_view(buf, r.size));
}

}  // namespace kel::terminal::parser_log
