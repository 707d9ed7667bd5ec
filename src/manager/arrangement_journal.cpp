/*
 * Appends one JSON line per event to a journal that any number of processes may share. The object
 * keeps no descriptor between calls, only its paths and the slug, so each append opens the logs
 * directory afresh and reaches the journal by name through that handle. An append first measures
 * the current journal and moves it aside when it is too big, then opens it a second time for
 * writing, which creates a new one after a move. Rendering touches no file and takes time and
 * process id as arguments. A failure at any step ends in a warning, and the caller gets no result
 * to check.
 */
#include "manager/arrangement_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/observability.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "state/owned_files.h"

namespace kel::arrangement_journal {

namespace {

constexpr auto kLog = log::scoped("arrangement_journal");

std::string_view errnoName(errno_error::Family family, int code) {
  return errorName(errno_error::fromErrno(family, code));
}

// The directory and its parents, private; an existing one is fine and keeps
// its mode.
bool makePath(const std::string& path) {
  // Each prefix that ends before a slash, and then the whole path, is made in turn, parents first.
  // Starting at 1 skips the leading slash: "/a/b" makes "/a" at 2 and "/a/b" at 4. An empty path
  // makes nothing and returns true.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    // EEXIST says only that the name is taken, not that a directory has it; opening something
    // below it is what shows the difference.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The journal's directory, opened as a private one: the journal is written
// and rotated through this handle, so a link at the directory's name is
// refused (and the refusal, naming it, logged), never written through.
std::optional<fs_compat::Dir> openLogs(const std::string& logs) {
  auto dir = owned_files::openPrivateDir(logs);
  if (dir) return std::move(*dir);
  const std::string told = dir.error().sentence();
  // Some errors come without a sentence; those are logged by path and error name instead, so a
  // failed open leaves a warning either way.
  if (!told.empty()) {
    kLog.warn("arrangement journal not written: {}", text_sanitize::escapeControlsForLog(told));
  } else {
    kLog.warn("arrangement journal log dir open failed path={} err={}", text_sanitize::escapeControlsForLog(logs), errorName(dir.error().error));
  }
  return std::nullopt;
}

// These names are relative to the open logs directory and must stay the last components of path_
// and rotated_path_, which the warnings print.
constexpr const char* kJournalName = "arrangement-journal.jsonl";
constexpr const char* kRotatedName = "arrangement-journal.jsonl.1";

}  // namespace

std::string_view operationName(Operation op) {
  // Indexed by the enum's numeric value, so the order must match the declaration of Operation:
  // remove_leaf is 5 and picks the sixth name. A new enumerator needs its name at the same
  // position and a larger array size; with the size alone raised, its name would be empty.
  static constexpr std::array<std::string_view, 18> kNames = {
      "add_tab",       "add_split",      "present_tab",     "remove_tab",   "remove_tab_containing",
      "remove_leaf",   "add_window",     "remove_window",   "archive_window", "restore_window",
      "settle_window", "move_tab",       "reorder_tabs",    "reshape_tab",  "restore_load",
      "adopt_shell",   "reconnect_grace_probe", "materialize_failed",
  };
  return kNames[static_cast<std::size_t>(op)];
}

std::string_view resolutionName(Resolution r) {
  // In the order of Resolution. The third name differs from its enumerator explicit_, whose
  // underscore is there because explicit is a C++ keyword.
  static constexpr std::array<std::string_view, 3> kNames = {"containing_tab", "fallback_new_tab", "explicit"};
  return kNames[static_cast<std::size_t>(r)];
}

std::string_view beliefName(Belief b) {
  static constexpr std::array<std::string_view, 4> kNames = {"live", "unknown", "cold", "exited"};
  return kNames[static_cast<std::size_t>(b)];
}

std::string_view probeOutcomeName(ProbeOutcome p) {
  // In the order of this namespace's ProbeOutcome. The names go into the JSON without escaping, so
  // they must not contain quotes, backslashes or control characters.
  static constexpr std::array<std::string_view, 6> kNames = {
      "present", "absent", "connection_refused", "indeterminate", "daemon_unreachable", "reensure_pending"};
  return kNames[static_cast<std::size_t>(p)];
}

ArrangementJournal ArrangementJournal::init(std::string_view home, std::optional<std::string_view> slug) {
  ArrangementJournal j;
  j.path_ = home_dirs::kHomeLogs.at(home) + "/arrangement-journal.jsonl";
  j.rotated_path_ = j.path_ + ".1";
  if (slug) j.slug_ = std::string(*slug);
  const std::string h(home);
  // Only the home and its parents are made here; the logs directory is left to openLogs. On
  // failure the returned journal still has its paths and slug, so it can be used and a later
  // append tries the directory again.
  if (!makePath(h)) {
    kLog.warn("arrangement journal home mkdir failed path={} err={}", text_sanitize::escapeControlsForLog(h), errnoName(errno_error::Family::open, errno));
    return j;
  }
  const std::string logs = home_dirs::kHomeLogs.at(h);
  // A path of 4096 bytes or more is only reported and not opened here; the journal is returned all
  // the same.
  if (logs.size() >= 4096) {
    kLog.warn("arrangement journal log dir path failed home={} err=NoSpaceLeft", text_sanitize::escapeControlsForLog(h));
  } else {
    (void)openLogs(logs);
  }
  return j;
}

// Builds the line in a fixed member order, leaving out what the entry doesn't have. For a journal
// without a slug, time 5, process 7 and a remove_leaf entry with only window 2, the line is
// {"ts":5,"slug":null,"pid":7,"op":"remove_leaf","window_id":2}.
std::string ArrangementJournal::render(const Entry& entry, std::int64_t ts_ms, std::int64_t pid) const {
  std::string out;
  out.reserve(128);
  out += "{\"ts\":";
  out += std::to_string(ts_ms);
  out += ",\"slug\":";
  if (slug_) log::writeJsonString(out, *slug_);
  else out += "null";
  out += ",\"pid\":";
  out += std::to_string(pid);
  out += ",\"op\":\"";
  out += operationName(entry.op);
  out += '"';
  if (entry.shell) {
    out += ",\"shell\":";
    log::writeJsonString(out, *entry.shell);
  }
  // Absence is decided by the optional, not by the number, so an id of 0 is still written. The
  // generic parameter serves both the 32-bit ids and the size_t count.
  auto number = [&](std::string_view key, auto value) {
    if (!value) return;
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(*value);
  };
  number("window_id", entry.window_id);
  number("from_window_id", entry.from_window_id);
  number("windows_read", entry.windows_read);
  number("next_window_id", entry.next_window_id);
  number("tab_id", entry.tab_id);
  // Writes the value between quotes as it is, so it suits only the fixed names of the tables
  // above; free text such as the shell or the error has to go through writeJsonString.
  auto name = [&](std::string_view key, std::optional<std::string_view> value) {
    if (!value) return;
    out += ",\"";
    out += key;
    out += "\":\"";
    out += *value;
    out += '"';
  };
  name("resolution", entry.resolution ? std::optional(resolutionName(*entry.resolution)) : std::nullopt);
  name("belief", entry.belief ? std::optional(beliefName(*entry.belief)) : std::nullopt);
  name("probe_outcome", entry.probe_outcome ? std::optional(probeOutcomeName(*entry.probe_outcome)) : std::nullopt);
  if (entry.error_name) {
    out += ",\"error\":";
    log::writeJsonString(out, *entry.error_name);
  } else if (entry.probe_outcome) {
    out += ",\"error\":null";
  }
  out += '}';
  return out;
}

void ArrangementJournal::append(const Entry& entry) const {
  // The directory is path_ up to its last slash, the same one init prepared.
  const auto logs = openLogs(path_.substr(0, path_.rfind('/')));
  if (!logs) return;
  const int dir = logs->fd();
  // Rotation: one generation is kept.
  auto sized = private_file::openOwnedAt(dir, kJournalName, O_RDONLY);
  // This descriptor is only for measuring. Writing goes through a second open below, because after
  // a rotation this one still refers to the file that was moved away.
  if (sized) {
    const int fd = *sized;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      kLog.warn("arrangement journal stat failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errnoName(errno_error::Family::open, errno));
    } else if (static_cast<std::uint64_t>(st.st_size) > kRotateAboveBytes) {
      // The limit is exclusive: a journal of exactly 5,242,880 bytes stays, and one byte more
      // moves it. As the size is taken before the new line is added, a journal can end up past the
      // limit by that line. ENOENT is the ordinary case at the first rotation, when no older
      // generation exists.
      if (::unlinkat(dir, kRotatedName, 0) != 0 && errno != ENOENT) {
        kLog.warn("arrangement journal rotate delete failed path={} err={}", text_sanitize::escapeControlsForLog(rotated_path_),
                  errnoName(errno_error::Family::open, errno));
      }
      // ENOENT here means the journal's name vanished after it was opened, for instance because
      // another process has just rotated it; the open below then creates a new one.
      if (::renameat(dir, kJournalName, dir, kRotatedName) != 0 && errno != ENOENT) {
        kLog.warn("arrangement journal rotate failed src={} dst={} err={}", text_sanitize::escapeControlsForLog(path_), text_sanitize::escapeControlsForLog(rotated_path_),
                  errnoName(errno_error::Family::open, errno));
      }
    }
    ::close(fd);
  } else if (sized.error() != Error::FileNotFound) {
    // A missing journal is normal before the first append and is not logged. After any other error
    // the append still goes on to try its own open.
    kLog.warn("arrangement journal stat open failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errorName(sized.error()));
  }

  // The line feed is joined on before writing so that the whole record goes out in one call.
  const std::string line = render(entry, io_ctx::systemClock().wallMs(),
                                  static_cast<std::int64_t>(::getpid())) +
                           "\n";
  auto opened = private_file::openOwnedAt(dir, kJournalName, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) {
    kLog.warn("arrangement journal open failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errorName(opened.error()));
    return;
  }
  const int fd = *opened;
  // Brings a journal that already existed with another mode to 0600 too, as a creation mode has no
  // effect on an existing file. A failure doesn't stop the record.
  if (::fchmod(fd, 0600) != 0) {
    kLog.warn("arrangement journal chmod failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errnoName(errno_error::Family::open, errno));
  }
  // A short write is reported and not resumed: the remainder would be a second write, and another
  // process's line could land between the two halves.
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) {
    kLog.warn("arrangement journal write failed path={} err={}", text_sanitize::escapeControlsForLog(path_), errnoName(errno_error::Family::write, errno));
  } else if (static_cast<std::size_t>(n) != line.size()) {
    kLog.warn("arrangement journal short write path={} wrote={} expected={}", text_sanitize::escapeControlsForLog(path_), n, line.size());
  }
  ::close(fd);
}

}  // namespace kel::arrangement_journal
