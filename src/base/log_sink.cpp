#include "base/log_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ascii.h"
#include "base/assert.h"
#include "base/civil_date.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"

namespace kel::log_sink {
namespace {

std::atomic<std::uint8_t> g_stderr_level{static_cast<std::uint8_t>(Level::debug)};
// Reserved for an installed log callback; nothing installs one.
[[maybe_unused]] std::atomic<std::uintptr_t> g_callback_raw{0};
thread_local std::uint8_t t_silence_depth = 0;

// The process-wide standard-error lock (static storage, constant-initialised).
io_ctx::Mutex g_stderr_lock;

// Stages a line and writes it to descriptor 2 in one write when it fits;
// after the first failed write everything else is dropped.
class StagedWriter {
 public:
  bool put(std::string_view s) {
    while (!s.empty()) {
      if (len_ == sizeof buf_ && !flush()) return false;
      std::size_t n = std::min(s.size(), sizeof buf_ - len_);
      std::memcpy(buf_ + len_, s.data(), n);
      len_ += n;
      s.remove_prefix(n);
    }
    return true;
  }
  bool flush() {
    std::string_view pending(buf_, len_);
    while (!pending.empty()) {
      auto n = posix_compat::write(2, pending);
      if (!n || *n == 0) {
        len_ = 0;
        return false;
      }
      pending.remove_prefix(*n);
    }
    len_ = 0;
    return true;
  }

 private:
  char buf_[staging_bytes];
  std::size_t len_ = 0;
};

// The bound log (under the standard-error lock). Fixed buffers: nothing on
// a logging path allocates.
constexpr std::size_t kLogPathMax = 4096;
char g_log_path[kLogPathMax];
char g_rotated_path[kLogPathMax + 2];
bool g_log_bound = false;
std::uint64_t g_rotate_bytes = 0;
std::int64_t g_log_checked_ms = 0;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the bound name held when a reopen onto it was last refused: the same
// entry is neither opened again nor reported twice. An inode number freed
// by a removed entry may come back at once for the next one, so the kind
// and the change time are compared too.
struct stat g_refused{};
bool g_refused_known = false;
Error g_refused_error = Error::PrivateFileNotRegular;

bool sameEntry(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Writes one line of the sink's own onto descriptor 2, under the lock (the
// caller holds it; logging through deliver() would take it again). Control
// bytes of the path are written as '?'.
void noteRefusedReopenLocked(Error e) {
  TimestampBuffer ts_buf;
  StagedWriter w;
  bool ok = w.put("warning (log): ") && w.put(formatUtcTimestamp(io_ctx::systemClock().wallMs(), ts_buf)) &&
            w.put(" log ");
  for (const char* p = g_log_path; ok && *p != '\0'; ++p) {
    const char c = static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
    ok = w.put({&c, 1});
  }
  ok = ok && w.put(" is not a regular file of this account (") && w.put(errorName(e)) &&
       w.put("): it is not reopened, and this process goes on writing to the file it holds\n");
  if (ok) w.flush();
}

// Writes a path, control bytes as '?'.
bool putPath(StagedWriter& w, const char* p) {
  bool ok = true;
  for (; ok && *p != '\0'; ++p) {
    const char c = static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
    ok = w.put({&c, 1});
  }
  return ok;
}

// The held log reached its bound and could not be rotated: it is emptied in
// place (writes append, so the next line lands at its start) and says why.
void emptyHeldLocked(const char* held_name, const char* other, std::string_view which, Error e) {
  if (::ftruncate(2, 0) != 0) return;
  TimestampBuffer ts_buf;
  StagedWriter w;
  bool ok = w.put("warning (log): ") && w.put(formatUtcTimestamp(io_ctx::systemClock().wallMs(), ts_buf)) &&
            w.put(" log ") && putPath(w, held_name) && w.put(" was emptied to stay within its bound, since ") &&
            putPath(w, other) && w.put(" could not take the ") && w.put(which) && w.put(" log (") &&
            w.put(errorName(e)) && w.put(")\n");
  if (ok) w.flush();
}

// Moves standard error onto the file the bound name holds, never blocking
// on a pipe and never following a link planted there. A refused name
// leaves standard error where it was (the file this process already holds)
// with one line saying so there, once per entry found at the name.
std::optional<Error> reopenLogLocked(int extra_flags) {
  auto fd = private_file::openOwnedAt(AT_FDCWD, g_log_path, O_WRONLY | O_APPEND | extra_flags, 0600);
  if (!fd) {
    if (private_file::refusedAsForeign(fd.error())) {
      g_refused_error = fd.error();
      struct stat named{};
      const bool seen = ::lstat(g_log_path, &named) == 0;
      if (!seen || !g_refused_known || !sameEntry(named, g_refused)) noteRefusedReopenLocked(fd.error());
      g_refused_known = seen;
      if (seen) g_refused = named;
      // Said in that line: not a failure for the caller to report again.
      return std::nullopt;
    }
    return fd.error();
  }
  g_refused_known = false;
  auto moved = posix_compat::dup2(*fd, 2);
  ::close(*fd);
  if (!moved) return moved.error();
  return std::nullopt;
}

std::optional<Error> keepLogLocked() {
  if (!g_log_bound) return std::nullopt;
  struct stat held{};
  if (::fstat(2, &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
  // The name itself, not what a link there points at.
  struct stat named{};
  const bool named_ok = ::lstat(g_log_path, &named) == 0;
  const bool over = g_rotate_bytes != 0 && static_cast<std::uint64_t>(held.st_size) >= g_rotate_bytes;
  if (named_ok && sameFile(named, held)) {
    if (!over) return std::nullopt;
    if (::rename(g_log_path, g_rotated_path) != 0) {
      // Something the rename cannot replace (a directory) lies at the
      // rotated name: the log still keeps its bound.
      const Error e = errno_error::fromErrno(errno_error::Family::open, errno);
      emptyHeldLocked(g_log_path, g_rotated_path, "rotated", e);
      return e;
    }
    return reopenLogLocked(O_CREAT);
  }
  // Standard error is the rotated file (another process rotated the log, or
  // the file was moved there): follow onto the name, making a fresh file
  // when nothing is there. Any other held file is not this log.
  struct stat rotated{};
  if (::lstat(g_rotated_path, &rotated) != 0 || !sameFile(rotated, held)) return std::nullopt;
  // An entry whose reopen was refused already is not opened again.
  if (!(named_ok && g_refused_known && sameEntry(named, g_refused))) {
    if (auto failed = reopenLogLocked(O_CREAT)) return failed;
    struct stat now{};
    if (::fstat(2, &now) == 0 && !sameFile(now, held)) return std::nullopt;
  }
  // Still on the rotated file while the name is refused: it keeps the bound.
  if (over) emptyHeldLocked(g_rotated_path, g_log_path, "new", g_refused_error);
  return std::nullopt;
}

void two(char* out, unsigned v) {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::err: return "error";
    case Level::warn: return "warning";
    case Level::info: return "info";
    case Level::debug: return "debug";
  }
  return "error";
}

std::string_view formatUtcTimestamp(std::int64_t epoch_ms, TimestampBuffer& buffer) {
  std::int64_t secs = epoch_ms <= 0 ? 0 : epoch_ms / 1000;
  std::int64_t days = secs / 86400;
  auto sod = static_cast<unsigned>(secs % 86400);
  const civil_date::Date date = civil_date::fromDays(days);
  const std::int64_t year = date.year;
  const unsigned month = date.month, day = date.day;
  if (year > 9999) return {};
  char* o = buffer.data();
  auto y = static_cast<unsigned>(year);
  o[0] = static_cast<char>('0' + y / 1000);
  o[1] = static_cast<char>('0' + y / 100 % 10);
  o[2] = static_cast<char>('0' + y / 10 % 10);
  o[3] = static_cast<char>('0' + y % 10);
  o[4] = '-';
  two(o + 5, month);
  o[7] = '-';
  two(o + 8, day);
  o[10] = 'T';
  two(o + 11, sod / 3600);
  o[13] = ':';
  two(o + 14, sod % 3600 / 60);
  o[16] = ':';
  two(o + 17, sod % 60);
  o[19] = 'Z';
  return {o, timestamp_bytes};
}

std::string_view timestampedMessage(std::int64_t epoch_ms, std::string_view message,
                                    LineBuffer& buffer) {
  TimestampBuffer ts_buf;
  std::string_view ts = formatUtcTimestamp(epoch_ms, ts_buf);
  if (ts.size() + 1 + message.size() > buffer.size()) return message;
  char* o = buffer.data();
  ts.copy(o, ts.size());
  o[ts.size()] = ' ';
  message.copy(o + ts.size() + 1, message.size());
  return {o, ts.size() + 1 + message.size()};
}

void deliver(Level level, std::string_view scope, std::string_view message,
             Destination destination) {
  if (t_silence_depth != 0) return;
  LineBuffer line;
  std::string_view stamped = timestampedMessage(io_ctx::systemClock().wallMs(), message, line);
  if (destination == Destination::callback) return;

  g_stderr_lock.lock();
  bool pass = destination == Destination::standard_error ||
              static_cast<std::uint8_t>(level) <= g_stderr_level.load(std::memory_order_relaxed);
  if (pass) {
    // Before the line, so that a line after a rotation goes to the live file.
    if (g_log_bound) {
      const std::int64_t now = posix_compat::monotonicMs();
      if (now - g_log_checked_ms >= 1000) {
        g_log_checked_ms = now;
        (void)keepLogLocked();
      }
    }
    StagedWriter w;
    bool ok = w.put(levelWord(level)) && w.put(" (") && w.put(scope) && w.put("): ") &&
              w.put(stamped) && w.put("\n");
    if (ok) w.flush();
  }
  g_stderr_lock.unlock();
}

void setStderrLevel(Level level) {
  g_stderr_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level stderrLevel() { return static_cast<Level>(g_stderr_level.load(std::memory_order_relaxed)); }

Level levelFromEnvValue(const char* value) {
  return value && ascii::equalsIgnoringCase(value, "debug") ? Level::debug : Level::warn;
}

void setStderrLevelFromEnvironment() {
  // A value from the live environment is a view of a zero-terminated entry.
  auto value = env_vars::get(env_vars::Var::KEL_LOG_LEVEL);
  setStderrLevel(levelFromEnvValue(value ? value->data() : nullptr));
}

Result<void> redirectStderr(int fd, Level level) {
  g_stderr_lock.lock();
  auto r = posix_compat::dup2(fd, 2);
  if (r) setStderrLevel(level);
  g_stderr_lock.unlock();
  return r;
}

void bindStderrLog(std::string_view path, std::uint64_t rotate_bytes) {
  g_stderr_lock.lock();
  const bool rebound = g_log_bound && path == std::string_view(g_log_path);
  g_log_bound = !path.empty() && path.size() < kLogPathMax && path.front() == '/' &&
                path.find('\0') == std::string_view::npos;
  // The daemon binds its log again on every look; an entry already refused
  // at the same name stays refused.
  if (!rebound) g_refused_known = false;
  if (g_log_bound) {
    path.copy(g_log_path, path.size());
    g_log_path[path.size()] = '\0';
    path.copy(g_rotated_path, path.size());
    std::memcpy(g_rotated_path + path.size(), ".1", 3);
    g_rotate_bytes = rotate_bytes;
  }
  g_stderr_lock.unlock();
}

Result<int> openOwnLog(std::string_view path) {
  const std::string named(path);
  auto fd = private_file::appendOwnedAt(AT_FDCWD, named.c_str(), 0600);
  if (fd || !private_file::refusedAsForeign(fd.error())) return fd;
  const Error found = fd.error();
  const std::int64_t now_ms = io_ctx::systemClock().wallMs();
  std::string aside;
  for (int attempt = 0;; ++attempt) {
    aside = named + ".aside-" + std::to_string(now_ms) + (attempt ? "-" + std::to_string(attempt) : "");
    if (::renameat2(AT_FDCWD, named.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || attempt == 8) return fail(found);
  }
  const int made = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND));
  TimestampBuffer ts_buf;
  const std::string line = std::string("warning (log): ") + std::string(formatUtcTimestamp(now_ms, ts_buf)) +
                           " log " + named + " was not a regular file of this account (" +
                           std::string(errorName(found)) + "): it was moved to " + aside +
                           ", and this is a new log\n";
  std::string shown;
  for (char c : line) shown += static_cast<unsigned char>(c) < 0x20 && c != '\n' ? '?' : c == 0x7f ? '?' : c;
  [[maybe_unused]] auto w = ::write(made, shown.data(), shown.size());
  return made;
}

std::optional<Error> keepStderrLog() {
  g_stderr_lock.lock();
  g_log_checked_ms = posix_compat::monotonicMs();
  auto r = keepLogLocked();
  g_stderr_lock.unlock();
  return r;
}

Silence Silence::enter() {
  KEL_ASSERT(t_silence_depth < max_silence_depth);
  return Silence(++t_silence_depth);
}

Silence::~Silence() {
  if (depth_ == 0) return;
  KEL_ASSERT(t_silence_depth == depth_);
  --t_silence_depth;
}

std::uint8_t Silence::currentDepth() { return t_silence_depth; }

}  // namespace kel::log_sink
