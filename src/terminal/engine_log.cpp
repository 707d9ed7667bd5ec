/*
 * Formats log messages as single lines stamped with UTC time and writes them to standard error.
 * deliver does not test the level, so filtering rests on a caller asking enabled first.
 */
#include "terminal/engine_log.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace kel::terminal::engine_log {
namespace {

std::atomic<int> current_level{static_cast<int>(Level::info)};
std::mutex stderr_lock;

std::string_view levelWord(Level l) {
  switch (l) {
    case Level::err: return "error";
    case Level::warn: return "warning";
    case Level::info: return "info";
  }
  return "info";
}

}  // namespace

void setLevel(Level level) { current_level.store(static_cast<int>(level)); }
bool enabled(Level level) { return static_cast<int>(level) <= current_level.load(); }

void deliver(Level level, std::string_view scope, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  // A four-digit year gives 20 characters; n leaves out the terminating null.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = fmt::format("{} ({}): {} {}\n", levelWord(level), scope,
                                 std::string_view(stamp, n), message);
  // Held across the whole loop, so a line needing several writes is not interleaved with another
  // thread's.
  std::lock_guard<std::mutex> g(stderr_lock);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(2, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

}  // namespace kel::terminal::engine_log
