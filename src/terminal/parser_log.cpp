/*
 * Formats log messages into a fixed buffer and hands them to the installed sink or, without one,
 * to standard error. vlog formats, deliver picks the destination and filters, and writeStderr
 * builds the final line. The sink is atomic, and a mutex keeps lines from different threads apart.
 */
#include "terminal/parser_log.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kel::terminal::parser_log {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::string_view kOverflow = "[libkel log: message exceeded format buffer]";

std::atomic<Sink> g_sink{nullptr};
std::mutex g_stderr_mutex;

bool showInfo() {
  // The environment is read once, on first use, so later changes to the variable have no effect.
  static const bool debug = [] {
    const char* v = std::getenv("KEL_LOG_LEVEL");
    return v != nullptr && strcasecmp(v, "debug") == 0;
  }();
  return debug;
}

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::err: return "error";
    case Level::warning: return "warning";
    case Level::info: return "info";
  }
  return "error";
}

void writeStderr(Level level, std::string_view scope, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = fmt::format("{} ({}): {} {}\n", levelWord(level), scope, stamp, message);
  std::lock_guard lock(g_stderr_mutex);
  std::size_t off = 0;
  // write may accept only part of the line, so the loop goes on from where it stopped. An error
  // drops the rest.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

Sink setSink(Sink sink) { return g_sink.exchange(sink); }

void deliver(Level level, std::string_view scope, std::string_view message) {
  // A test sink sees every level; standard error follows the process level.
  Sink sink = g_sink.load();
  if (sink != nullptr) {
    sink(level, scope, message);
  } else if (level != Level::info || showInfo()) {
    writeStderr(level, scope, message);
  }
}

void vlog(Level level, std::string_view scope, fmt::string_view format, fmt::format_args args) {
  char buf[kBufferSize];
  auto r = fmt::vformat_to_n(buf, sizeof buf, format, args);
  // r.size is the full length the message needed, even when the output was cut. Exactly 4096 bytes
  // still fit.
  if (r.size > sizeof buf) {
    deliver(level, scope, kOverflow);
    return;
  }
  deliver(level, scope, std::string_view(buf, r.size));
}

}  // namespace kel::terminal::parser_log
