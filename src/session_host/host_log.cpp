/*
 * Builds one UTC-stamped line in memory and pushes it to descriptor 2, resuming after short writes
 * and leaving the caller's errno unchanged.
 */
#include "session_host/host_log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace kel::host_log {

void deliver(Level level, std::string_view scope, std::string_view message) {
  int saved = errno;
  if (message.size() > 4096) message = "[libkel log: message exceeded format buffer]";
  const char* word = level == Level::error ? "error" : level == Level::warning ? "warning" : "info";
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm utc{};
  ::gmtime_r(&ts.tv_sec, &utc);
  char stamp[40];
  size_t n = ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  stamp[n] = 0;
  // Whole milliseconds, zero-padded: 7,000,000 ns prints as .007.
  std::string line = fmt::format("{}({}) {}.{:03}Z {}\n", word, scope, stamp, ts.tv_nsec / 1000000, message);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w < 0 && errno == EINTR) continue;
    // Any other error, or a zero-byte write, drops the rest of the line instead of retrying
    // forever.
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  errno = saved;
}

}  // namespace kel::host_log
