// How the observability writers (phase log, recovery text log) put their few
// diagnostic lines through the process log sink: info and warning lines in
// the system's log line format, subject to the sink's threshold and lock.
// Private to the base folder.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "base/line_buffer.h"
#include "base/io_ctx.h"

namespace kel::obs_sink {

namespace detail {
// "YYYY-MM-DDTHH:MM:SSZ" of the current wall clock.
inline void putUtcNow(LineBuffer& out) {
  std::int64_t ms = io_ctx::milliTimestamp();
  std::int64_t secs = ms > 0 ? ms / 1000 : 0;
  std::int64_t days = secs / 86400, sod = secs % 86400;
  int year = 1970;
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  while (days >= (leap(year) ? 366 : 365)) days -= leap(year) ? 366 : 365, ++year;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (true) {
    int len = kDays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < len) break;
    days -= len;
    ++month;
  }
  char buf[32];
  auto r = fmt::format_to_n(buf, sizeof buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1,
                            days + 1, sod / 3600, sod % 3600 / 60, sod % 60);
  out.put(std::string_view(buf, r.size));
}

inline void line(std::string_view level, std::string_view scope, std::string_view message) {
  char storage[4200];
  LineBuffer out(storage);
  out.put(level);
  out.put(" (");
  out.put(scope);
  out.put("): ");
  putUtcNow(out);
  out.put(' ');
  out.put(message);
  out.put('\n');
  writeAll(2, out.view());
}
}  // namespace detail

template <class... Args>
void warn(std::string_view scope, fmt::format_string<Args...> format, Args&&... args) {
  fmt::basic_memory_buffer<char, 1024> msg;
  fmt::format_to(std::back_inserter(msg), format, std::forward<Args>(args)...);
  detail::line("warning", scope, std::string_view(msg.data(), msg.size()));
}

template <class... Args>
void info(std::string_view scope, fmt::format_string<Args...> format, Args&&... args) {
  fmt::basic_memory_buffer<char, 1024> msg;
  fmt::format_to(std::back_inserter(msg), format, std::forward<Args>(args)...);
  detail::line("info", scope, std::string_view(msg.data(), msg.size()));
}

}  // namespace kel::obs_sink
