/*
 * Turns shell events into JSON and back, keeps a journal of creations and deaths numbered by
 * rising cursors, and sends events to a hub socket. publishBestEffort appends such an event to the
 * journal first, which gives it its cursor, and then sends that numbered form. An append holds an
 * exclusive lease while it cuts a torn tail, takes the next cursor, writes, syncs and compacts;
 * only then does it bring the side files in line. Those files matter again when the journal holds
 * no line, as numbering then continues above them. quarantineMalformedDeathsJournal rebuilds a
 * damaged journal under the same kind of lease.
 */
#include "state/watch.h"
#include "base/errno_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>

#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "session_host/dod_dir.h"
#include "state/lifecycle_journal.h"
#include "state/owned_files.h"

namespace kel::watch {

namespace {

constexpr kel::log::Scope log("libkel");

// A journal's, cursor's or copy's temporary that stays after a failed
// rewrite, named in full.
void replacementLeftBehind(std::string_view temporary, Error e) {
  log.warn("watch replacement cleanup failed err={} path={}", errorName(e), text_sanitize::escapeControlsForLog(temporary));
}

// ---- writing helpers ---------------------------------------------------------

void appendRawJsonString(std::string& buffer, std::string_view bytes) {
  strict_json::writeString(buffer, bytes, strict_json::string_policy::kShortForms);
}

// Refuses a value that is not UTF-8 before it touches b, so not even the comma is left behind. The
// key is not checked; callers pass literals. `first` drops the comma and belongs to the opening
// field of an object.
Result<void> fieldString(std::string& b, std::string_view key, std::string_view value, bool first) {
  if (!strict_json::validUtf8(value)) return fail(Error::InvalidUtf8LifecycleString);
  if (!first) b += ',';
  appendRawJsonString(b, key);
  b += ':';
  appendRawJsonString(b, value);
  return {};
}

// The comma is written unconditionally, so a number cannot be the first field of an object.
template <class T>
void fieldNumber(std::string& b, std::string_view key, T value) {
  b += ',';
  appendRawJsonString(b, key);
  b += ':';
  // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run out
  // of room and its error code can be ignored.
  char tmp[24];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, value);
  (void)ec;
  b.append(tmp, end);
}

// Writes the object form that parseExitCode reads back: signal 9 becomes
// "exit_code":{"kind":"signal","value":9} after a comma, so some field must stand before it.
void fieldExitCode(std::string& b, const ExitCode& code) {
  b += ",\"exit_code\":{\"kind\":";
  b += code.kind == ExitCode::Kind::code ? "\"code\"" : "\"signal\"";
  fieldNumber(b, "value", code.value);
  b += '}';
}

// Serves both a snapshot's shell and shell_created, which differ in `t` and in the cursor added
// afterwards. When a later string is refused, b holds part of an object; the encoders return the
// error and drop their buffer.
Result<void> shellEvent(std::string& b, std::string_view t, const ShellMeta& meta) {
  KEL_TRY_VOID(fieldString(b, "t", t, true));
  KEL_TRY_VOID(fieldString(b, "name", meta.name, false));
  fieldNumber(b, "pid", meta.pid);
  fieldNumber(b, "clients", meta.clients);
  fieldNumber(b, "created_at", meta.created_at);
  KEL_TRY_VOID(fieldString(b, "start_dir", meta.start_dir, false));
  KEL_TRY_VOID(fieldString(b, "cmd", meta.cmd, false));
  return {};
}

// An absent optional is left out, not written as null; parseShellDied likewise takes a missing
// member as unset. Callers write `t` first, since each field here starts with a comma.
Result<void> diedMembers(std::string& b, const ShellDied& d) {
  KEL_TRY_VOID(fieldString(b, "name", d.name, false));
  if (d.cursor) fieldNumber(b, "cursor", *d.cursor);
  if (d.exit_code) fieldExitCode(b, *d.exit_code);
  if (d.ts) fieldNumber(b, "ts", *d.ts);
  return {};
}

Result<void> eventBody(std::string& b, const Event& event) {
  // The case numbers are the positions of the alternatives in Event, so reordering that variant
  // would change what is written. An index above 6 is written as overflow.
  switch (event.index()) {
    case 0:
      KEL_TRY_VOID(fieldString(b, "t", "snapshot_begin", true));
      return fieldString(b, "sub_id", std::get<0>(event).sub_id, false);
    case 1: return shellEvent(b, "shell", std::get<1>(event));
    case 2:
      KEL_TRY_VOID(fieldString(b, "t", "snapshot_end", true));
      return fieldString(b, "sub_id", std::get<2>(event).sub_id, false);
    case 3: {
      const auto& c = std::get<3>(event);
      KEL_TRY_VOID(shellEvent(b, "shell_created", c.meta));
      if (c.cursor) fieldNumber(b, "cursor", *c.cursor);
      return {};
    }
    case 4:
      KEL_TRY_VOID(fieldString(b, "t", "shell_died", true));
      return diedMembers(b, std::get<4>(event));
    case 5: {
      const auto& c = std::get<5>(event);
      KEL_TRY_VOID(fieldString(b, "t", "shell_clients_changed", true));
      KEL_TRY_VOID(fieldString(b, "name", c.name, false));
      fieldNumber(b, "clients", c.clients);
      return {};
    }
    case 6: {
      const auto& d = std::get<6>(event);
      KEL_TRY_VOID(fieldString(b, "t", "shell_detached", true));
      KEL_TRY_VOID(fieldString(b, "name", d.name, false));
      if (d.ts) fieldNumber(b, "ts", *d.ts);
      return {};
    }
    default: return fieldString(b, "t", "overflow", true);
  }
}

// ---- reading helpers ---------------------------------------------------------

template <class T>
Result<T> integerField(const Json& object, std::string_view key, Error missing) {
  const Json* v = object.find(key);
  if (!v) return fail(missing);
  if (v->kind != Json::Kind::Integer) return fail(Error::InvalidFieldType);
  // Limits are compared as signed 64-bit values. For uint32, -1 and 4294967296 are both refused.
  // For uint64 the upper check has to be skipped: its maximum cast to int64 is -1, and each valid
  // cursor would then look too large. The lower check still refuses negatives.
  if (v->integer < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (std::numeric_limits<T>::max() < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
       v->integer > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
    return fail(Error::InvalidNumber);
  return static_cast<T>(v->integer);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // Repeated keys are refused because a line with two cursors would have no single number. The
  // depth bound limits how far nested input can drive the parser.
  return session_state::json::parse(text, {.refuse_duplicates = true, .text_strings = true, .depth_max = 128});
}

Result<std::string> dupeString(const Json& object, std::string_view key) {
  const Json* v = object.find(key);
  if (!v) return fail(Error::MissingField);
  if (v->kind != Json::Kind::String) return fail(Error::InvalidFieldType);
  return v->text;
}

// Takes two forms: a bare integer, which leaves the default kind in place, and the object with
// "kind" and "value". Any kind word other than "code" or "signal" is an error, so a new kind must
// be added here and in fieldExitCode together.
Result<ExitCode> parseExitCode(const Json& v) {
  ExitCode code;
  if (v.kind == Json::Kind::Integer) {
    if (v.integer < std::numeric_limits<std::int32_t>::min() || v.integer > std::numeric_limits<std::int32_t>::max())
      return fail(Error::InvalidNumber);
    code.value = static_cast<std::int32_t>(v.integer);
    return code;
  }
  if (v.kind != Json::Kind::Object) return fail(Error::InvalidFieldType);
  const Json* kind = v.find("kind");
  if (!kind) return fail(Error::MissingField);
  if (kind->kind != Json::Kind::String) return fail(Error::InvalidFieldType);
  if (kind->text == "code") {
    code.kind = ExitCode::Kind::code;
  } else if (kind->text == "signal") {
    code.kind = ExitCode::Kind::signal;
  } else {
    return fail(Error::InvalidFieldType);
  }
  code.value = KEL_TRY(integerField<std::int32_t>(v, "value", Error::MissingField));
  return code;
}

// Each of the six fields is required, and the first one missing or of the wrong type ends the
// parse. Other members are ignored, which lets `t` and `cursor` sit in the same object.
Result<ShellMeta> parseShellMeta(const Json& object) {
  ShellMeta m;
  m.name = KEL_TRY(dupeString(object, "name"));
  m.pid = KEL_TRY(integerField<std::int32_t>(object, "pid", Error::MissingPid));
  m.clients = KEL_TRY(integerField<std::uint32_t>(object, "clients", Error::MissingClients));
  m.created_at = KEL_TRY(integerField<std::int64_t>(object, "created_at", Error::MissingCreatedAt));
  m.start_dir = KEL_TRY(dupeString(object, "start_dir"));
  m.cmd = KEL_TRY(dupeString(object, "cmd"));
  return m;
}

Result<ShellDied> parseShellDied(const Json& object) {
  ShellDied d;
  d.name = KEL_TRY(dupeString(object, "name"));
  if (const Json* e = object.find("exit_code")) d.exit_code = KEL_TRY(parseExitCode(*e));
  // Looked up first because integerField treats absence as an error, while here a missing cursor
  // is allowed; a journal line's stricter rule is applied by parseLifecycleJournalLine.
  if (object.find("cursor")) {
    d.cursor = KEL_TRY(integerField<std::uint64_t>(object, "cursor", Error::MissingCursor));
  }
  if (object.find("ts")) d.ts = KEL_TRY(integerField<std::int64_t>(object, "ts", Error::MissingField));
  return d;
}

namespace {
Result<std::uint64_t> topCursor(const Json& doc) {
  if (!doc.isObject()) return fail(Error::InvalidLifecycleJournalEntry);
  return integerField<std::uint64_t>(doc, "cursor", Error::MissingCursor);
}
}  // namespace

// Needs only a valid object with a top-level cursor, so it can tell the number of a line whose
// event is unusable. Quarantine relies on that to find the highest cursor used. A cursor of 0 is
// returned as it is.
Result<std::uint64_t> lifecycleJournalLineCursor(std::string_view line) {
  Json doc = KEL_TRY(parseJson(line));
  return topCursor(doc);
}

Result<LifecycleJournalEntry> parseLifecycleJournalLine(std::string_view line) {
  Json doc = KEL_TRY(parseJson(line));
  std::uint64_t cursor = KEL_TRY(topCursor(doc));
  // Numbering starts at 1, since nextCursor adds one to a last value of 0, so no append writes a
  // 0.
  if (cursor == 0) return fail(Error::InvalidLifecycleJournalCursor);
  const Json* event = doc.find("event");
  if (!event) return fail(Error::MissingEvent);
  if (!event->isObject()) return fail(Error::InvalidLifecycleJournalEntry);
  const Json* t = event->find("t");
  if (!t) return fail(Error::MissingType);
  if (t->kind != Json::Kind::String) return fail(Error::InvalidType);
  // The ShellCreated is a placeholder; each branch below replaces it or returns an error.
  LifecycleJournalEntry entry{cursor, ShellCreated{}};
  if (t->text == "shell_created") {
    ShellCreated c;
    c.meta = KEL_TRY(parseShellMeta(*event));
    // A line carries its cursor twice, around the event and within it, and the two must agree.
    // Code that renumbers an entry has to change both.
    std::uint64_t inner = KEL_TRY(integerField<std::uint64_t>(*event, "cursor", Error::MissingCursor));
    if (inner != cursor) return fail(Error::JournalCursorMismatch);
    c.cursor = inner;
    entry.event = std::move(c);
  } else if (t->text == "shell_died") {
    ShellDied d = KEL_TRY(parseShellDied(*event));
    if (!d.cursor) return fail(Error::MissingCursor);
    if (*d.cursor != cursor) return fail(Error::JournalCursorMismatch);
    entry.event = std::move(d);
  } else {
    return fail(Error::UnknownLifecycleJournalKind);
  }
  return entry;
}

Result<void> appendJsonString(std::string& buffer, std::string_view bytes) {
  if (!strict_json::validUtf8(bytes)) return fail(Error::InvalidUtf8LifecycleString);
  appendRawJsonString(buffer, bytes);
  return {};
}

Result<std::string> encodeEvent(const Event& event) {
  std::string b;
  b.reserve(129);
  b += '{';
  KEL_TRY_VOID(eventBody(b, event));
  b += '}';
  b.shrink_to_fit();
  return b;
}

Result<std::string> encodeLifecycleJournalLine(const LifecycleJournalEntry& entry) {
  std::string b;
  b.reserve(162);
  b += "{\"cursor\":";
  char tmp[24];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, entry.cursor);
  (void)ec;
  b.append(tmp, end);
  b += ",\"event\":{";
  // Wrapped in Event so that eventBody picks the matching case: 3 for a creation, 4 for a death.
  // The finished line looks like {"cursor":5,"event":{"t":"shell_died","name":"a","cursor":5}},
  // without a newline, which the writer adds.
  if (entry.event.index() == 0) {
    KEL_TRY_VOID(eventBody(b, Event(std::get<0>(entry.event))));
  } else {
    KEL_TRY_VOID(eventBody(b, Event(std::get<1>(entry.event))));
  }
  b += "}}";
  b.shrink_to_fit();
  return b;
}

Result<std::string> encodePublishRequest(const PublishRequest& request) {
  std::string b;
  b.reserve(160);
  b += "{\"op\":\"publish\"";
  // The member order after "op" is that of the event objects.
  std::string body;
  switch (request.index()) {
    case 0: KEL_TRY_VOID(eventBody(body, Event(std::get<0>(request)))); break;
    case 1: KEL_TRY_VOID(eventBody(body, Event(std::get<1>(request)))); break;
    case 2: KEL_TRY_VOID(eventBody(body, Event(std::get<2>(request)))); break;
    default: KEL_TRY_VOID(eventBody(body, Event(std::get<3>(request)))); break;
  }
  // eventBody writes members without braces, so they can follow "op" in the same object.
  b += ',';
  b += body;
  b += '}';
  return b;
}

// The given cursor replaces any the event had. A death without a time gets timestamp_ms and one
// with a time keeps it; for a creation the timestamp is not used.
LifecycleEvent cloneLifecycleEvent(const LifecycleEvent& event, std::uint64_t cursor,
                                   std::int64_t timestamp_ms) {
  if (event.index() == 0) {
    ShellCreated c = std::get<0>(event);
    c.cursor = cursor;
    return c;
  }
  ShellDied d = std::get<1>(event);
  d.cursor = cursor;
  if (!d.ts) d.ts = timestamp_ms;
  return d;
}

Result<void> validateLifecycleEventUtf8(const LifecycleEvent& event) {
  if (event.index() == 0) {
    const auto& m = std::get<0>(event).meta;
    if (!strict_json::validUtf8(m.name) || !strict_json::validUtf8(m.start_dir) ||
        !strict_json::validUtf8(m.cmd))
      return fail(Error::InvalidUtf8LifecycleString);
    return {};
  }
  if (!strict_json::validUtf8(std::get<1>(event).name)) return fail(Error::InvalidUtf8LifecycleString);
  return {};
}

// ---- the deaths journal ------------------------------------------------------

namespace {

std::string watchDir(std::string_view socket_dir) {
  return std::string(socket_dir) + "/" + std::string(home_dirs::kWatch.leaf());
}

// fdatasync also flushes a changed file size, without which appended bytes could not be read back
// after a crash; it may skip the file's times.
Result<void> dataSync(int fd) {
  if (::fdatasync(fd) == 0) return {};
  return fail(errno_error::fromErrno(errno_error::Family::write, errno));
}

// A created or renamed entry is sure to survive a crash only once its directory is synced. The
// descriptor is closed before the result is returned, so a failed sync does not leak it.
Result<void> syncDirectory(std::string_view path, DurabilityCheckpoint checkpoint, const DurabilityOps& ops) {
  int fd = KEL_TRY(posix_compat::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  auto r = ops.sync(ops.context, checkpoint, fd);
  posix_compat::close(fd);
  return r;
}

Result<void> writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = KEL_TRY(posix_compat::write(fd, bytes));
    // A short write continues with the rest, but a write of zero bytes makes no progress and would
    // loop forever.
    if (n == 0) return fail(Error::WriteFailed);
    bytes.remove_prefix(n);
  }
  return {};
}

Result<std::uint64_t> fdSize(int fd) {
  struct stat st = KEL_TRY(posix_compat::fstat(fd));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> readRangeExact(int fd, std::span<char> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::size_t n = KEL_TRY(posix_compat::pread(fd, buf.subspan(got), static_cast<std::int64_t>(offset + got)));
    // Zero bytes means the file ended inside the range, so it is shorter than the size measured
    // before.
    if (n == 0) return fail(Error::JournalTailReadFailed);
    got += n;
  }
  return {};
}

// Cuts an incomplete last line left by an append that died.
Result<void> repairTornJournalTail(int fd) {
  std::uint64_t size = KEL_TRY(fdSize(fd));
  if (size == 0) return {};
  char last = 0;
  std::size_t n = KEL_TRY(posix_compat::pread(fd, std::span<char>(&last, 1), static_cast<std::int64_t>(size - 1)));
  if (n != 1) return fail(Error::JournalTailReadFailed);
  if (last == '\n') return {};
  std::uint64_t end = size;
  char chunk[4096];
  while (end > 0) {
    std::uint64_t len = end < sizeof chunk ? end : sizeof chunk;
    std::uint64_t start = end - len;
    KEL_TRY_VOID(readRangeExact(fd, std::span<char>(chunk, len), start));
    for (std::uint64_t i = len; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        // i is one past the newline, so the newline is kept. With 10000 bytes and the last newline
        // at offset 5000, the first chunk covers 5904 to 9999 and finds none; the second starts at
        // 1808, finds it with i = 3193, and the file is cut to 5001 bytes.
        if (::ftruncate(fd, static_cast<off_t>(start + i)) != 0) return fail(Error::InputOutput);
        return {};
      }
    }
    end = start;
  }
  // No newline anywhere means the file is one unfinished line, so nothing of it is kept.
  if (::ftruncate(fd, 0) != 0) return fail(Error::InputOutput);
  return {};
}

Result<void> ensureWatchDirectory(std::string_view socket_dir, const DurabilityOps& ops) {
  KEL_TRY_VOID(dod_dir::refuseReplacedDir(socket_dir));
  std::string dir = watchDir(socket_dir);
  auto probe = posix_compat::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (probe) {
    posix_compat::close(*probe);
  } else if (probe.error() == Error::FileNotFound) {
    // The socket directory and the watch directory, which holds the
    // journals, are both private.
    auto made = fs_compat::makeDirAbsolute(socket_dir, home_dirs::kDod.mode);
    // Another process may create the directory between the probe and this call, so finding it
    // there counts as success. The socket directory comes first because the watch directory lies
    // inside it.
    if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
    made = fs_compat::makeDirAbsolute(dir, home_dirs::kWatch.mode);
    if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  } else {
    return fail(probe.error());
  }
  // Synced even when the directory was already there: the process that made it may have ended
  // before its own sync.
  return syncDirectory(socket_dir, DurabilityCheckpoint::socket_directory, ops);
}

// Checks every retained line: parses and rises by exactly one.
Result<void> checkRetainedLines(std::string_view text) {
  std::optional<std::uint64_t> prev;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // An empty line, as two newlines in a row make, is damage and not a separator.
    if (line.empty()) return fail(Error::InvalidLifecycleJournalEntry);
    auto entry = KEL_TRY(parseLifecycleJournalLine(line));
    // The first line may have any cursor, as compaction drops older ones. After that 7, 8, 9
    // passes, while 7, 8, 10 fails at 10.
    if (prev && entry.cursor != *prev + 1) return fail(Error::NonContiguousJournalCursor);
    prev = entry.cursor;
  }
  return {};
}

// Once the journal is longer than kDeathRewriteThreshold, replaces it with its newest whole lines.
// The caller must hold the exclusive lease: reading and replacing are separate steps, and a line
// appended between them would be lost. A missing or short journal is left alone and counts as
// success.
Result<void> compactLifecycleJournal(std::string_view socket_dir, const DurabilityOps& ops) {
  std::string path = getDeathJournalPath(socket_dir);
  auto opened = owned_files::openRead(std::string(path));
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return {};
    return fail(name_refusal::dropPath(opened.error()));
  }
  int fd = *opened;
  auto size = fdSize(fd);
  if (!size) {
    posix_compat::close(fd);
    return fail(size.error());
  }
  if (*size <= kDeathRewriteThreshold) {
    posix_compat::close(fd);
    return {};
  }
  std::string content;
  content.resize(*size < kDeathRewriteReadLimit ? *size : kDeathRewriteReadLimit);
  auto got = fs_compat::readAllFd(fd, content);
  posix_compat::close(fd);
  if (!got) return fail(got.error());
  content.resize(*got);
  if (content.size() <= kDeathRewriteThreshold) return {};
  // The last line: bytes after the last newline before the final byte.
  std::size_t before = content.size() >= 2 ? content.rfind('\n', content.size() - 2) : std::string::npos;
  // For "ab\ncd\n" the search starts at index 4, finds the newline at 2 and gives 6 - 2 - 1 = 3
  // bytes, "cd" with its newline.
  std::size_t last_len = before == std::string::npos ? content.size() : content.size() - before - 1;
  if (last_len > kLargestDeathLine) return fail(Error::JournalRecordExceedsRetention);
  // The last line is kept whole even when it is longer than the retained size. The subtraction
  // below needs kDeathRetainedSize to be no larger than kDeathRewriteThreshold, which the content
  // is known to exceed.
  std::size_t keep = std::max<std::size_t>(kDeathRetainedSize, last_len);
  std::size_t cut = content.size() - keep;
  std::size_t start = cut;
  // A cut inside a line moves forward to the next line's start, so less than `keep` may remain.
  // With 100 bytes and keep 40 the cut is at 60; if the next newline is at 72, the text starts at
  // 73 and 27 bytes stay.
  if (cut > 0 && content[cut - 1] != '\n') {
    std::size_t nl = content.find('\n', cut);
    if (nl == std::string::npos) return fail(Error::UnterminatedJournal);
    start = nl + 1;
  }
  std::string_view retained = std::string_view(content).substr(start);
  std::string_view body = retained;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // Checked before a replacement is begun, so damage among the retained lines leaves the journal
  // as it was.
  KEL_TRY_VOID(checkRetainedLines(body));
  auto replacement = KEL_TRY_DROP_PATH(owned_files::beginReplacing(path, 0600, replacementLeftBehind));
  const int tfd = replacement.fd();
  fs_compat::BufferedWriter<4096> writer(tfd);
  KEL_TRY_VOID(writer.write(retained));
  KEL_TRY_VOID(writer.flush());
  // The new content is synced before it takes the journal's name, and the directory after, so that
  // a crash does not leave the name on unwritten data.
  KEL_TRY_VOID(ops.sync(ops.context, DurabilityCheckpoint::journal_file, tfd));
  KEL_TRY_VOID(ops.replace_journal(ops.context, replacement, path));
  return syncDirectory(watchDir(socket_dir), DurabilityCheckpoint::watch_directory, ops);
}

Result<void> reconcileSideFile(std::string_view path, std::uint64_t value) {
  auto current = readDeathCursorFile(path);
  // A file that already holds the value is not rewritten, which spares a replacement and its sync.
  if (current && *current == value) return {};
  if (!current) {
    Error e = current.error();
    // A missing, oversized or unparsable side file can be rebuilt from the journal and is
    // overwritten. Other errors, such as a refused read, are returned.
    if (e != Error::FileNotFound && e != Error::FileTooBig && e != Error::StreamTooLong &&
        e != Error::InvalidDeathJournalCursor)
      return fail(e);
  }
  return writeDeathCursorFileWithDurability(path, value);
}

// A journal holding no line continues above what was published: its own
// side file, and the events journal's record of how far it mirrored this
// journal. The second keeps a journal that was removed together with its side
// files from starting again at 1 below cursors the mirror already took.
std::optional<std::uint64_t> cursorFloor(std::string_view socket_dir) {
  std::optional<std::uint64_t> floor;
  for (const std::string& path : {getDeathJournalCursorPath(socket_dir), watchDir(socket_dir) + "/events.deaths.cursor"}) {
    // A file that cannot be read is passed over, so the result is empty only when neither gives a
    // number.
    auto v = readDeathCursorFile(path);
    if (v && (!floor || *v > *floor)) floor = *v;
  }
  return floor;
}

// The cursor the next line takes: after the last accepted line, or above the
// published cursors when the journal holds no line.
Result<std::uint64_t> nextCursor(const lifecycle_journal::Lease& lease, std::string_view socket_dir) {
  auto bounds = KEL_TRY(lease.bounds());
  std::uint64_t last = bounds.last;
  // The floor counts only when the journal has no line. With 41 in its own side file and 43 in the
  // mirror's, the next cursor is 44; with no floor either, it is 1.
  if (!bounds.first && last == 0) {
    if (auto floor = cursorFloor(socket_dir)) last = *floor;
  }
  // Adding one to the maximum would wrap to 0, a cursor the parser refuses.
  if (last == std::numeric_limits<std::uint64_t>::max()) return fail(Error::DeathJournalCursorExhausted);
  return last + 1;
}

}  // namespace

std::optional<std::uint64_t> deathJournalCursorFloor(std::string_view socket_dir) { return cursorFloor(socket_dir); }

Result<void> syncDurabilityCheckpoint(void*, DurabilityCheckpoint checkpoint, int fd) {
  if (checkpoint == DurabilityCheckpoint::journal_file || checkpoint == DurabilityCheckpoint::cursor_file)
    return dataSync(fd);
  if (::fsync(fd) != 0) return fail(Error::DirectorySyncFailed);
  return {};
}

Result<void> renameJournalAbsolute(void*, private_file::Replacement& replacement, std::string_view path) {
  return name_refusal::dropPath(owned_files::commitReplacing(path, replacement));
}

// The context is null because neither default function reads it.
DurabilityOps defaultDurability() { return DurabilityOps{nullptr, syncDurabilityCheckpoint, renameJournalAbsolute}; }

std::string getDeathJournalPath(std::string_view socket_dir) { return watchDir(socket_dir) + "/deaths.jsonl"; }
std::string getDeathJournalCursorPath(std::string_view socket_dir) { return watchDir(socket_dir) + "/deaths.cursor"; }
std::string getDeathJournalStartCursorPath(std::string_view socket_dir) {
  return watchDir(socket_dir) + "/deaths.start";
}

Result<std::uint64_t> readDeathCursorFile(std::string_view path) {
  char buf[128];
  auto n = owned_files::readInto(path, buf);
  if (!n) return fail(name_refusal::dropPath(n.error()));
  std::string_view text(buf, *n);
  // Not strchr: it finds a NUL byte too (the set's terminator), and zeros
  // padding a damaged file would be trimmed off a cursor.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole trimmed text: "12x", "-1", "1 2" and a value too large for 64
  // bits are all refused.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size())
    return fail(Error::InvalidDeathJournalCursor);
  return v;
}

// The number goes to a temporary that is synced before it replaces the target, so a failure on the
// way leaves the old cursor in place. The newline is trimmed off again by readDeathCursorFile.
Result<void> writeDeathCursorFileWithDurability(std::string_view path, std::uint64_t cursor) {
  auto replacement = KEL_TRY_DROP_PATH(owned_files::beginReplacing(path, 0600, replacementLeftBehind));
  KEL_TRY_VOID(writeAllFd(replacement.fd(), std::to_string(cursor) + "\n"));
  KEL_TRY_VOID(dataSync(replacement.fd()));
  return name_refusal::dropPath(owned_files::commitReplacing(path, replacement));
}

Result<LifecycleJournalEntry> appendLifecycleToJournalWithDurability(std::string_view socket_dir,
                                                                     const LifecycleEvent& event) {
  return appendLifecycleToJournalWithDurability(socket_dir, event, defaultDurability());
}

Result<LifecycleJournalEntry> appendLifecycleToJournalWithDurability(std::string_view socket_dir,
                                                                     const LifecycleEvent& event,
                                                                     const DurabilityOps& ops) {
  // Taken once, before waiting on a lease, so a death without its own time is stamped with when
  // the append was asked for, and the preflight measures the same timestamp that is written.
  const std::int64_t timestamp_ms = io_ctx::systemClock().wallMs();
  KEL_TRY_VOID(validateLifecycleEventUtf8(event));
  // Preflight under a shared lease: a record that would be refused fails
  // without the exclusive lock and without creating anything.
  {
    auto lease = KEL_TRY_DROP_PATH(lifecycle_journal::borrow(
        socket_dir, io_ctx::MonotonicMs::now().plus(kDeathLeaseDeadlineMs)));
    // This cursor is provisional: another process may append before the exclusive lease is held,
    // so the number is worked out again there. The block's end drops the shared lease before the
    // exclusive one is asked for.
    std::uint64_t cursor = KEL_TRY(nextCursor(lease, socket_dir));
    std::string line = KEL_TRY(encodeLifecycleJournalLine({cursor, cloneLifecycleEvent(event, cursor, timestamp_ms)}));
    if (line.size() + 1 > kLargestDeathLine) return fail(Error::JournalRecordExceedsRetention);
  }
  KEL_TRY_VOID(ensureWatchDirectory(socket_dir, ops));
  auto lease = KEL_TRY_DROP_PATH(lifecycle_journal::borrowExclusive(
      socket_dir, io_ctx::MonotonicMs::now().plus(kDeathLeaseDeadlineMs)));
  std::string path = getDeathJournalPath(socket_dir);
  int fd = KEL_TRY_DROP_PATH(owned_files::openOrCreate(std::string(path)));
  fs_compat::File owner(fd);  // closes it on every return
  KEL_TRY_VOID(repairTornJournalTail(fd));
  // Measured after the repair, so undoing a failed append returns to the end of the last whole
  // line and not to the torn tail.
  const std::uint64_t noted = KEL_TRY(fdSize(fd));
  LifecycleJournalEntry written;
  auto committed = [&]() -> Result<void> {
    // The lease must see the journal as it is after the repair above; otherwise the cursor below
    // could come from an older view.
    KEL_TRY_VOID_DROP_PATH(lease.refresh());
    std::uint64_t cursor = KEL_TRY(nextCursor(lease, socket_dir));
    written = LifecycleJournalEntry{cursor, cloneLifecycleEvent(event, cursor, timestamp_ms)};
    std::string line = KEL_TRY(encodeLifecycleJournalLine(written));
    // Checked again because the cursor may have grown since the preflight: going from 9 to 10 adds
    // a digit in both places where a line carries it.
    if (line.size() + 1 > kLargestDeathLine) return fail(Error::JournalRecordExceedsRetention);
    // The positioned reads of the repair do not move the file offset, so without this seek the
    // line could land on top of existing ones.
    if (::lseek(fd, 0, SEEK_END) < 0) return fail(Error::Unseekable);
    line += '\n';
    KEL_TRY_VOID(writeAllFd(fd, line));
    KEL_TRY_VOID(ops.sync(ops.context, DurabilityCheckpoint::journal_file, fd));
    return syncDirectory(watchDir(socket_dir), DurabilityCheckpoint::watch_directory, ops);
  }();
  if (!committed) {
    // A refused append leaves no trace.
    if (::ftruncate(fd, static_cast<off_t>(noted)) != 0) {
      log.warn("watch death journal truncate failed err={}", errorName(Error::InputOutput));
    }
    return fail(committed.error());
  }
  // The new line is durable by now, and an error from here on does not take it back. Compaction
  // may put another file under the path, so fd must not be used for writing any more.
  KEL_TRY_VOID(compactLifecycleJournal(socket_dir, ops));
  KEL_TRY_VOID_DROP_PATH(lease.refresh());
  auto bounds = KEL_TRY(lease.bounds());
  // Written only after the line is durable, so the side file does not run ahead of the journal.
  // The start cursor follows because compaction may have dropped the oldest lines.
  KEL_TRY_VOID(reconcileSideFile(getDeathJournalCursorPath(socket_dir), bounds.last));
  if (bounds.first) KEL_TRY_VOID(reconcileSideFile(getDeathJournalStartCursorPath(socket_dir), *bounds.first));
  return written;
}

// Returns false when the journal is missing or whole, and true after rewriting it. The exclusive
// lease is held from the look to the replacement, so no append that takes the lease can fall
// between them. The old bytes are copied aside before anything is changed.
name_refusal::Refused<bool> quarantineMalformedDeathsJournal(std::string_view socket_dir) {
  auto lease = KEL_TRY(lifecycle_journal::borrowExclusive(
      socket_dir, io_ctx::MonotonicMs::now().plus(kDeathLeaseDeadlineMs)));
  std::string path = getDeathJournalPath(socket_dir);
  auto meta = fs_compat::Dir::cwd().statFile(path);
  if (!meta) {
    if (meta.error() == Error::FileNotFound) return false;
    return fail(meta.error());
  }
  std::string content = KEL_TRY(owned_files::readAlloc(path, meta->size + 1));
  // Only complete lines count; a torn tail is the appender's to cut.
  std::size_t complete = content.rfind('\n');
  complete = complete == std::string::npos ? 0 : complete + 1;
  // Every whole line the reader accepts is a record kept: cursors rising,
  // the line parsing. The first refused line or gap is what the log names.
  std::vector<LifecycleJournalEntry> kept;
  std::vector<std::string_view> kept_lines;
  std::size_t pos = 0, line_no = 0;
  std::uint64_t prev = 0, highest = 0;
  bool bad = false, gap = false;
  std::size_t bad_line = 0;
  while (pos < complete) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line(content.data() + pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    auto cursor = lifecycleJournalLineCursor(line);
    // A refused line still raises this when its cursor can be read, since that number has been
    // used and must not be given out again.
    if (cursor) highest = std::max(highest, *cursor);
    // A cursor that repeats or falls is refused: in 5, 5, 6 the second 5 is dropped and 6 follows
    // the first without a gap.
    auto entry = line.empty() || !cursor || *cursor == 0 || *cursor <= prev
                     ? Result<LifecycleJournalEntry>(fail(Error::InvalidLifecycleJournalEntry))
                     : parseLifecycleJournalLine(line);
    if (!entry) {
      if (!bad_line) bad_line = line_no;
      bad = true;
      continue;
    }
    // The line after a gap is still kept. In 3, 5 both stay and `gap` only forces the renumbering
    // below. The first kept line may have any cursor.
    if (prev != 0 && *cursor != prev + 1) {
      if (!bad_line) bad_line = line_no;
      gap = true;
    }
    prev = *cursor;
    kept.push_back(std::move(*entry));
    kept_lines.push_back(line);
  }
  // Side files are written only after a line is durable, so one above the
  // last whole line means lines were lost from the end: numbering must go on
  // above them, or new records would take cursors already mirrored.
  std::optional<std::uint64_t> recorded = cursorFloor(socket_dir);
  // An empty journal below the recorded cursor is not damage, hence prev > 0: nextCursor already
  // continues above the floor in that case.
  bool cut = !bad && !gap && prev > 0 && recorded && *recorded > prev;
  if (!bad && !gap && !cut) return false;
  if (recorded) highest = std::max(highest, *recorded);
  log_sink::TimestampBuffer stamp_buf;
  std::string stamp(log_sink::formatUtcTimestamp(io_ctx::systemClock().wallMs(), stamp_buf));
  // Colons are replaced to keep the name plain, and the pid keeps copies made by two processes at
  // the same instant apart.
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  std::string copy = path + ".corrupt-" + stamp + "-pid" + std::to_string(::getpid());
  auto write_whole = [](const std::string& target, std::string_view bytes) -> Result<void> {
    auto replacement = KEL_TRY_DROP_PATH(owned_files::beginReplacing(target, 0600, replacementLeftBehind));
    KEL_TRY_VOID(writeAllFd(replacement.fd(), bytes));
    KEL_TRY_VOID(dataSync(replacement.fd()));
    return name_refusal::dropPath(owned_files::commitReplacing(target, replacement));
  };
  // The copy must be complete before the journal is replaced; if it fails, the function returns
  // with the journal untouched.
  KEL_TRY_VOID(write_whole(copy, content));
  std::uint64_t floor = std::max(highest, prev);
  // The kept records stay, in their order. When they already run without a
  // gap up to the highest cursor ever written they keep their bytes;
  // otherwise they are numbered again so that they run without a gap (which
  // would wedge the reader) and end at that cursor (so the next append
  // numbers above every cursor ever handed out). A record's name, exit code
  // and times are what readers look up; the copy keeps the old bytes.
  std::string text;
  if (!gap && prev == floor) {
    for (std::string_view line : kept_lines) (text += line) += '\n';
  } else {
    // Kept cursors 3, 5, 6 with floor 6 start from 6 - 3 = 3 and become 4, 5, 6. The subtraction
    // cannot go below zero, as kept cursors rise from at least 1 and the floor is no lower than
    // the last of them.
    std::uint64_t cursor = floor - kept.size();
    for (LifecycleJournalEntry& entry : kept) {
      entry.cursor = ++cursor;
      std::visit([&](auto& event) { event.cursor = cursor; }, entry.event);
      text += KEL_TRY(encodeLifecycleJournalLine(entry));
      text += '\n';
    }
  }
  // Written before the journal, so stopping between the two leaves the damaged journal in place
  // for the next call to find again. When no record was kept, this number is what keeps later
  // cursors above the old ones.
  KEL_TRY_VOID(writeDeathCursorFileWithDurability(getDeathJournalCursorPath(socket_dir), floor));
  KEL_TRY_VOID(write_whole(path, text));
  KEL_TRY_VOID(syncDirectory(watchDir(socket_dir), DurabilityCheckpoint::watch_directory, defaultDurability()));
  // A cut journal has no refused line to name, so bad_line is still 0 and the message gives the
  // two cursors instead.
  if (cut) {
    kel::log::Scope("lifecycle_journal")
        .warn("lifecycle journal at {} ends at cursor {} though cursor {} was written; its bytes moved to {}", text_sanitize::escapeControlsForLog(path),
              prev, floor, text_sanitize::escapeControlsForLog(copy));
  } else {
    kel::log::Scope("lifecycle_journal")
        .warn("lifecycle journal at {} has a malformed record at line {}; corrupt bytes moved to {}", text_sanitize::escapeControlsForLog(path),
              bad_line, text_sanitize::escapeControlsForLog(copy));
  }
  KEL_TRY_VOID(lease.refresh());
  return true;
}

// ---- publishing --------------------------------------------------------------

void publishBestEffort(std::string_view socket_dir, const PublishRequest& publish) {
  // Holds the event as the journal wrote it, with its cursor and any time filled in, so that the
  // hub is sent the same record.
  std::optional<PublishRequest> journaled;
  // True only during the dial, so a missing file or refused connection is taken as an absent hub
  // there, while the same error from the journal is still logged.
  bool connecting = false;
  auto run = [&]() -> Result<void> {
    if (publish.index() == 0 || publish.index() == 1) {
      LifecycleEvent event = publish.index() == 0 ? LifecycleEvent(ShellCreated{std::get<0>(publish).meta, {}})
                                                  : LifecycleEvent(std::get<1>(publish));
      auto entry = appendLifecycleToJournalWithDurability(socket_dir, event);
      if (!entry) {
        log.err("watch death journal append failed err={}", errorName(entry.error()));
        // A creation or death that could not be journaled is not sent, or watchers would see an
        // event without a journaled cursor.
        return fail(entry.error());
      }
      if (entry->event.index() == 0) {
        journaled = std::get<0>(entry->event);
      } else {
        journaled = std::get<1>(entry->event);
      }
    }
    std::string payload = KEL_TRY(encodePublishRequest(journaled ? *journaled : publish));
    // One deadline covers both the dial and the send, and it starts after the append, so a slow
    // journal does not use it up.
    std::int64_t deadline = io_ctx::MonotonicMs::now().plus(kPublishDeadlineMs).value();
    std::string sock = watchDir(socket_dir) + "/hub.sock";
    connecting = true;
    auto stream = net_compat::dialUnixSocketTo(sock, deadline);
    if (!stream) return fail(stream.error());
    connecting = false;
    std::string frame;
    frame.reserve(8 + payload.size());
    // The header is eight bytes: the tag, the payload length with its lowest byte first, and three
    // zeros. A payload of 300 bytes (0x12C) gives the length bytes 2C 01 00 00.
    frame += static_cast<char>(kHubFrameTag);
    std::uint32_t len = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((len >> (8 * i)) & 0xFF);
    frame.append(3, '\0');
    frame += payload;
    std::string_view rest = frame;
    while (!rest.empty()) {
      auto n = posix_compat::sendUntil(stream->handle(), rest, deadline);
      if (!n) return fail(n.error() == Error::Timeout ? Error::Timeout : Error::Transport);
      // Zero bytes sent is treated as a timeout, since trying again would make no progress.
      if (*n == 0) return fail(Error::Timeout);
      rest.remove_prefix(*n);
    }
    return {};
  };
  auto r = run();
  // The caller gets no result; a failure ends in the log, and a journaled event stays in the
  // journal even when the hub did not receive it.
  if (!r) {
    Error e = r.error();
    // A home without a running hub is normal.
    if (connecting && (e == Error::FileNotFound || e == Error::ConnectionRefused)) return;
    log.warn("watch publish control transport failed err={}", errorName(e));
  }
}

}  // namespace kel::watch
