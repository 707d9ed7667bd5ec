#include "daemon/daemon_lines.h"

#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/io_ctx.h"
#include "base/text_sanitize.h"

namespace kel::daemon {
namespace {

std::string stampedLine(std::string_view tag, std::string_view text) {
  char stamp[32];
  time_t now = static_cast<time_t>(io_ctx::systemClock().wallSeconds());
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  std::size_t n = ::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line(stamp, n);
  line += ' ';
  line += tag;
  line += text;
  line += '\n';
  return line;
}

void writeAll(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<std::size_t>(w);
  }
}

void writeLine(std::string_view tag, std::string_view text) { writeAll(stampedLine(tag, text)); }

}  // namespace

std::optional<std::string> startupRecovery(Error e, std::string_view home) {
  std::string h(home);
  switch (e) {
    case Error::FutureSchema:
    case Error::StateRootNotObject:
    case Error::InvalidJson:
    case Error::InvalidShellSlot:
    case Error::InvalidDestructiveOperation:
    case Error::SyntaxError:
    case Error::UnexpectedEndOfInput:
    case Error::InvalidRosterJson:
    case Error::InvalidRoster:
      return std::string("recovery: the file the refusal above names -- " + h + "/libkel-sessions.json or " + h +
                    "/keld-state.json -- is one this Kel will not read and will not repair: it upgrades only the "
                    "schemas it knows, and it never empties a document that holds this home's shells. Run the "
                    "version that wrote it, or move the file aside and restart the sessions it listed.");
    case Error::AmbiguousDaemonSections:
      return std::string(
          "recovery: this home holds two copies of the daemon's state and at least one handle is claimed in "
          "both, on different shells -- the refusal above names each one. Do NOT move either document aside: "
          "whichever one goes takes the shells it names with it. Reach each backing directly with `kel attach "
          "<handle> --no-create --expect-backing <backing-id>`, end the one you are finished with from inside it "
          "(`exit`), then run `kel daemon --ensure` again -- the next start retires the ended side and keeps the "
          "survivor.");
    case Error::CorruptLifecycleJournal:
    case Error::CorruptLifecycleJournalSegment:
    case Error::JournalCursorAhead:
      return std::string(
          "recovery: the unreadable file is named above. Moving it aside lets the daemon rebuild an empty "
          "journal, at the cost of every shell death it had not yet folded -- those shells stay in the roster "
          "until cleared by hand.");
    default:
      return std::nullopt;
  }
}

void logDaemonLine(std::string_view text) { writeLine("[kel-daemon] ", text); }
void logWatchHubLine(std::string_view text) { writeLine("[kel-watch-hub] ", text); }

void logStartingLine(const build_hash::CurrentImage& image, std::int32_t pid, std::string_view home) {
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  std::string path = n > 0 && static_cast<std::size_t>(n) < sizeof exe ? std::string(exe, static_cast<std::size_t>(n))
                                                                         : std::string("<unreadable>");
  logDaemonLine("starting pid=" + std::to_string(pid) + " kel_home=" + text_sanitize::escapeControlsForLog(home) + " exe=" + text_sanitize::escapeControlsForLog(path) +
                " build_hash=" + std::string(build_hash::text(image.digest())));
}

void logStartupFailure(std::optional<std::string_view> fatal, Error error, std::string_view home) {
  std::string lines;
  if (fatal) lines += stampedLine("[kel-daemon] ", *fatal);
  if (auto hint = startupRecovery(error, home)) lines += stampedLine("[kel-daemon] ", *hint);
  writeAll(lines);
}

}  // namespace kel::daemon
