// The log sink: the one place where every diagnostic log line of every kel
// process (client, daemon, session host, watch hub, push gateway) is
// written. Callers normally go through the scoped front end in base/log.h.
//
// The line, on standard error:
//
//   <level word> " (" <scope> "): " <YYYY-MM-DDTHH:MM:SSZ> " " <message> "\n"
//
// Level words are "error", "warning" and "info". The message is formatted
// into a 4,096-byte buffer on the caller's stack; a longer one is replaced
// whole by the overflow marker. The line is
// written under the process-wide standard-error lock through a staging
// buffer that holds a whole line of any message within the limit, so the
// line is one write: lines of different threads never interleave, and
// neither do those of another process appending to the same file (an attach
// client logs into its shell's session log beside the session host). A line
// too long for the buffer (an outsized scope) takes several writes. The
// level threshold is checked after the
// lock is taken, so redirectStderr() swaps descriptor 2 and the threshold as
// one pair. Nothing on a logging path allocates. Logging never fails towards
// the caller and never ends the process; a failed write drops the rest of
// the line.
//
// A per-thread mute (Silence) hides everything the thread logs.
//
// Any thread may log. Lock order where logging locks nest: phase-log mutex,
// then recovery-text-log mutex, then the standard-error lock here.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/fmt_extern.h"

namespace kel::log_sink {

enum class Level : std::uint8_t { err = 0, warn = 1, info = 2, debug = 3 };

// Where a record goes: standard error subject to the threshold, standard
// error whatever the threshold, or an installed callback (none exists in
// this system, so such records are dropped).
enum class Destination : std::uint8_t { automatic = 0, standard_error = 1, callback = 2 };

inline constexpr std::size_t max_message_bytes = 4096;
inline constexpr std::size_t timestamp_bytes = 20;
inline constexpr std::size_t max_line_bytes = max_message_bytes + timestamp_bytes + 1;  // 4117
inline constexpr std::size_t staging_bytes = max_line_bytes + 256;
inline constexpr std::uint8_t max_silence_depth = 16;
inline constexpr std::string_view default_scope = "libkel";
inline constexpr std::string_view overflow_marker = "[libkel log: message exceeded format buffer]";

using MessageBuffer = std::array<char, max_message_bytes>;
using LineBuffer = std::array<char, max_line_bytes>;
using TimestampBuffer = std::array<char, timestamp_bytes>;

std::string_view levelWord(Level level);

// The formatted text inside `buffer`, or the overflow marker copied to its
// start when the text does not fit in 4,096 bytes.
template <class... Args>
std::string_view formattedMessage(MessageBuffer& buffer, fmt::format_string<Args...> format,
                                  Args&&... args) {
  auto r = fmt::format_to_n(buffer.data(), buffer.size(), format, std::forward<Args>(args)...);
  if (r.size > buffer.size()) {
    overflow_marker.copy(buffer.data(), overflow_marker.size());
    return {buffer.data(), overflow_marker.size()};
  }
  return {buffer.data(), r.size};
}

// "YYYY-MM-DDTHH:MM:SSZ" in UTC for milliseconds since the epoch (0 and
// negative read as the epoch); empty for years beyond 9999.
std::string_view formatUtcTimestamp(std::int64_t epoch_ms, TimestampBuffer& buffer);

// Timestamp, one space and the message inside `buffer`; when that does not
// fit, the message itself (not copied).
std::string_view timestampedMessage(std::int64_t epoch_ms, std::string_view message,
                                    LineBuffer& buffer);

// Writes one record (see the header comment). Never fails.
void deliver(Level level, std::string_view scope, std::string_view message,
             Destination destination = Destination::automatic);

// The process-wide threshold: a record at level L passes when L <= it.
// `debug` until something sets it.
void setStderrLevel(Level level);
Level stderrLevel();

// The threshold KEL_LOG_LEVEL asks for: `debug` when the value is exactly
// five bytes equal to "debug" with ASCII letters folded to lower case,
// `warn` otherwise (unset, empty, "info", "debug ", ...).
Level levelFromEnvValue(const char* value);
// Reads KEL_LOG_LEVEL and stores the threshold it asks for.
void setStderrLevelFromEnvironment();

// Under the standard-error lock: dup2(fd, 2) and, only if that worked, the
// new threshold. The caller still owns fd.
Result<void> redirectStderr(int fd, Level level);

// Log files are rotated at this size: the file is renamed to its name plus
// ".1" (replacing the one before) and a fresh file takes its name.
inline constexpr std::uint64_t kLogRotateBytes = 2097152;

// Binds standard error to the log file at `path` (absolute, shorter than
// 4,096 bytes; a longer one unbinds): from here on, after a line and at most
// once a second, the sink looks at the file (`keepStderrLog`). Whoever
// rotates a log that several processes write, the others keep writing to
// the live file. `rotate_bytes` 0 only follows; above 0 this process also
// rotates the file once it holds that many bytes.
void bindStderrLog(std::string_view path, std::uint64_t rotate_bytes);
// The look, now: when standard error is the rotated file (`path` + ".1"),
// reopens `path` onto standard error (made afresh when nothing is there);
// when it is the file `path` names and holds `rotate_bytes` or more, rotates
// it. A log that reached its bound and cannot be rotated (a directory at the
// rotated name; a refused name while standard error is the rotated file) is
// emptied in place with one line saying which name could not take it, so it
// stays within its bound whatever lies at its names.
// Nothing when standard error is any other file (one whoever started the
// process chose). A reopen never waits on a pipe and never follows a link
// found at `path`: when the name holds anything but a regular file of this
// account, standard error stays on the file it holds, which gets one line
// saying so (once for that entry), and is not returned as an error. The
// error of a rotation or reopen that failed otherwise.
std::optional<Error> keepStderrLog();

// Opens the log at `path` (absolute) for appending, 0600, made when absent,
// for a process about to be started on it. When the name holds anything kel
// may not write (a pipe, a link, a directory, a hard-linked file or another
// owner's), that entry is moved aside to `path` + ".aside-<epoch ms>" and a
// new file is made at the name, whose first line says so: the process always
// has a log file of its own. The platform's error when neither works.
Result<int> openOwnLog(std::string_view path);

// Mutes everything the calling thread logs while held. At most 16 levels;
// guards must be released in reverse order (a bug otherwise, which aborts).
class Silence {
 public:
  [[nodiscard]] static Silence enter();
  ~Silence();
  Silence(Silence&& o) noexcept : depth_(o.depth_) { o.depth_ = 0; }
  Silence& operator=(Silence&&) = delete;
  Silence(const Silence&) = delete;
  // Keeps the thread muted for good: the guard no longer releases.
  void forget() { depth_ = 0; }

  // The calling thread's depth.
  static std::uint8_t currentDepth();

 private:
  explicit Silence(std::uint8_t depth) : depth_(depth) {}
  std::uint8_t depth_;
};

// The log hook: formats on the stack and delivers to `automatic`.
template <class... Args>
void logFn(Level level, std::string_view scope, fmt::format_string<Args...> format,
           Args&&... args) {
  if (Silence::currentDepth() != 0) return;
  MessageBuffer buf;
  deliver(level, scope, formattedMessage(buf, format, std::forward<Args>(args)...),
          Destination::automatic);
}

// The same, written whatever the threshold.
template <class... Args>
void writeStderr(Level level, std::string_view scope, fmt::format_string<Args...> format,
                 Args&&... args) {
  if (Silence::currentDepth() != 0) return;
  MessageBuffer buf;
  deliver(level, scope, formattedMessage(buf, format, std::forward<Args>(args)...),
          Destination::standard_error);
}

}  // namespace kel::log_sink

// An error value in a log message prints as "error." and its name.
template <>
struct fmt::formatter<kel::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(kel::Error e, Ctx& ctx) const {
    auto out = ctx.out();
    for (char c : std::string_view("error.")) *out++ = c;
    for (char c : kel::errorName(e)) *out++ = c;
    return out;
  }
};
