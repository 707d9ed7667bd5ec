// Events-journal records, lines and files: the line parser and encoders, the
// line reader, segment names, the index, cursor files and the durable write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "base/utf8.h"
#include "session_host/dod_dir.h"
#include "state/epoch.h"
#include "state/owned_files.h"

namespace kel::epoch {

namespace {

// Turns lifecycle events into one-line JSON records and back, and keeps the files that hold them.
// An event encoder builds the object, journalLine wraps it with its cursor, and JournalLineReader
// with parseJournalLine undo that on reading. Segments are named after the cursor range they hold
// and listed in an index, which loadSegmentIndex checks entry by entry. Cursor files and full
// index rewrites go through writeFileAtomicWithDurability, while single index entries are appended
// and synced. The journal and index functions take no lock of their own; JournalLock provides it
// for as long as the object lives.
constexpr auto log = kel::log::scoped("epoch");

// A 64-bit integer needs at most 20 characters, sign included, so the 24-byte buffer cannot run
// out and the error code can be ignored.
void appendNumber(std::string& b, auto v) {
  char tmp[24];
  auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, v);
  (void)ec;
  b.append(tmp, end);
}

void appendKey(std::string& b, std::string_view key, bool first = false) {
  if (!first) b += ',';
  b += '"';
  b += key;
  b += "\":";
}

// Strings in stored events were checked as UTF-8 where they came in.
void appendString(std::string& b, std::string_view key, std::string_view value, bool first = false) {
  appendKey(b, key, first);
  // Quoting goes into a separate string so that a refused value can be replaced before any of it
  // reaches b. A valid empty value still yields two quote characters, so an empty result means
  // refusal.
  std::string quoted;
  (void)watch::appendJsonString(quoted, value);
  if (quoted.empty()) {
    // Bytes that are not UTF-8 never reach the journal from our writers;
    // keep the record well-formed anyway.
    quoted = "\"\"";
  }
  b += quoted;
}

void appendExit(std::string& b, const watch::ExitCode& code) {
  b += ",\"exit_code\":{\"kind\":";
  b += code.kind == watch::ExitCode::Kind::code ? "\"code\"" : "\"signal\"";
  b += ",\"value\":";
  appendNumber(b, code.value);
  b += '}';
}

Result<std::int64_t> signedIntegerField(const watch::Json& object, std::string_view key) {
  const watch::Json* v = object.find(key);
  if (!v) return fail(Error::MissingField);
  if (v->kind != watch::Json::Kind::Integer) return fail(Error::InvalidField);
  return v->integer;
}

Result<std::string> duplicateStringField(const watch::Json& object, std::string_view key) {
  const watch::Json* v = object.find(key);
  if (!v) return fail(Error::MissingField);
  if (v->kind != watch::Json::Kind::String) return fail(Error::InvalidField);
  return v->text;
}

Result<watch::ExitCode> parseExitCodeValue(const watch::Json& v) {
  if (v.kind != watch::Json::Kind::Object) return fail(Error::InvalidExitCode);
  const watch::Json* kind = v.find("kind");
  const watch::Json* value = v.find("value");
  if (!kind || !value || kind->kind != watch::Json::Kind::String || value->kind != watch::Json::Kind::Integer)
    return fail(Error::InvalidExitCode);
  watch::ExitCode code;
  if (kind->text == "code") {
    code.kind = watch::ExitCode::Kind::code;
  } else if (kind->text == "signal") {
    code.kind = watch::ExitCode::Kind::signal;
  } else {
    return fail(Error::InvalidExitCode);
  }
  // Checked before the cast, because narrowing 4294967296 to 32 bits would give 0 and change the
  // exit value.
  if (value->integer < INT32_MIN || value->integer > INT32_MAX) return fail(Error::InvalidExitCode);
  code.value = static_cast<std::int32_t>(value->integer);
  return code;
}

// An absent field succeeds with an empty optional, which lets the caller decide whether that
// matters: shell_died needs the field, shell_created does not.
Result<std::optional<std::uint64_t>> sourceCursorField(const watch::Json& event) {
  const watch::Json* v = event.find("source_cursor");
  if (!v) return std::optional<std::uint64_t>{};
  if (v->kind != watch::Json::Kind::Integer || v->integer < 0) return fail(Error::InvalidSourceCursor);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->integer));
}

}  // namespace

// ---- records -------------------------------------------------------------------

Result<JournalEntry> parseJournalLine(std::string_view line) {
  // The checks run from the outside in, so the error names the first thing missing or malformed.
  // Cursor order is left to the callers, because a single line cannot show it.
  watch::Json doc = KEL_TRY(watch::parseJson(line));
  if (!doc.isObject()) return fail(Error::InvalidJournalEntry);
  const watch::Json* cursor = doc.find("cursor");
  if (!cursor) return fail(Error::MissingCursor);
  if (cursor->kind != watch::Json::Kind::Integer || cursor->integer < 0) return fail(Error::InvalidCursor);
  const watch::Json* event = doc.find("event");
  if (!event) return fail(Error::MissingEvent);
  if (!event->isObject()) return fail(Error::InvalidEvent);
  const watch::Json* t = event->find("t");
  if (!t) return fail(Error::MissingKind);
  if (t->kind != watch::Json::Kind::String) return fail(Error::InvalidKind);
  std::int64_t ts = KEL_TRY(signedIntegerField(*event, "ts"));
  JournalEntry entry;
  entry.cursor = static_cast<std::uint64_t>(cursor->integer);
  if (t->text == "shell_died") {
    ShellDied d;
    d.ts = ts;
    d.name = KEL_TRY(duplicateStringField(*event, "name"));
    auto source = KEL_TRY(sourceCursorField(*event));
    if (!source) return fail(Error::MissingSourceCursor);
    d.source_cursor = *source;
    if (const watch::Json* e = event->find("exit_code")) d.exit_code = KEL_TRY(parseExitCodeValue(*e));
    entry.event = std::move(d);
  } else if (t->text == "shell_created") {
    ShellCreated c;
    c.ts = ts;
    c.name = KEL_TRY(duplicateStringField(*event, "name"));
    c.start_dir = KEL_TRY(duplicateStringField(*event, "start_dir"));
    c.cmd = KEL_TRY(duplicateStringField(*event, "cmd"));
    std::int64_t pid = KEL_TRY(signedIntegerField(*event, "pid"));
    if (pid < INT32_MIN || pid > INT32_MAX) return fail(Error::InvalidField);
    c.pid = static_cast<std::int32_t>(pid);
    std::int64_t clients = KEL_TRY(signedIntegerField(*event, "clients"));
    if (clients < 0 || clients > UINT32_MAX) return fail(Error::InvalidField);
    c.clients = static_cast<std::uint32_t>(clients);
    c.source_cursor = KEL_TRY(sourceCursorField(*event));
    c.created_at = KEL_TRY(signedIntegerField(*event, "created_at"));
    entry.event = std::move(c);
  } else if (t->text == "epoch_changed") {
    EpochChanged e;
    e.ts = ts;
    e.epoch = KEL_TRY(duplicateStringField(*event, "epoch"));
    e.prev_epoch = KEL_TRY(duplicateStringField(*event, "prev_epoch"));
    entry.event = std::move(e);
  } else {
    // An unknown kind gets its own error so that callers can tell a newer schema from damage and
    // refuse to go on.
    return fail(Error::FutureLifecycleJournalSchema);
  }
  return entry;
}

// Builds one flat object with the cursor as its last key and without source_cursor. This is not
// the stored form: parseJournalLine would fail on it with MissingEvent.
std::string encodeJournalEvent(const JournalEntry& entry) {
  std::string b = "{";
  if (const auto* c = std::get_if<ShellCreated>(&entry.event)) {
    appendString(b, "t", "shell_created", true);
    appendString(b, "name", c->name);
    appendKey(b, "pid");
    appendNumber(b, c->pid);
    appendKey(b, "clients");
    appendNumber(b, c->clients);
    appendKey(b, "created_at");
    appendNumber(b, c->created_at);
    appendString(b, "start_dir", c->start_dir);
    appendString(b, "cmd", c->cmd);
    appendKey(b, "ts");
    appendNumber(b, c->ts);
  } else if (const auto* d = std::get_if<ShellDied>(&entry.event)) {
    appendString(b, "t", "shell_died", true);
    appendString(b, "name", d->name);
    if (d->exit_code) appendExit(b, *d->exit_code);
    appendKey(b, "ts");
    appendNumber(b, d->ts);
  } else {
    const auto& e = std::get<EpochChanged>(entry.event);
    appendString(b, "t", "epoch_changed", true);
    appendString(b, "epoch", e.epoch);
    appendString(b, "prev_epoch", e.prev_epoch);
    appendKey(b, "ts");
    appendNumber(b, e.ts);
  }
  appendKey(b, "cursor");
  appendNumber(b, entry.cursor);
  b += '}';
  return b;
}

// Encodes, measures and tries again, because the limit applies to the escaped JSON and not to the
// raw lengths. Only cmd and start_dir are shortened, on local copies; the name is kept whole. If
// both are empty and the object is still too large, it fails.
Result<std::string> encodeShellCreatedEvent(const watch::ShellMeta& meta, std::int64_t ts,
                                            std::optional<std::uint64_t> source_cursor) {
  std::string cmd = meta.cmd, start_dir = meta.start_dir;
  for (;;) {
    std::string b = "{";
    appendString(b, "t", "shell_created", true);
    appendString(b, "name", meta.name);
    appendKey(b, "pid");
    appendNumber(b, meta.pid);
    appendKey(b, "clients");
    appendNumber(b, meta.clients);
    appendKey(b, "created_at");
    appendNumber(b, meta.created_at);
    appendString(b, "start_dir", start_dir);
    appendString(b, "cmd", cmd);
    appendKey(b, "ts");
    appendNumber(b, ts);
    if (source_cursor) {
      appendKey(b, "source_cursor");
      appendNumber(b, *source_cursor);
    }
    b += '}';
    if (b.size() <= kMaxEventObjectBytes) return b;
    if (cmd.empty() && start_dir.empty()) return fail(Error::JournalRecordTooLarge);
    // Halve the longer field, never splitting a UTF-8 character.
    std::string& field = cmd.size() >= start_dir.size() ? cmd : start_dir;
    // With cmd at 3000 bytes and start_dir at 200, cmd drops to at most 1500 and the object is
    // encoded again. The chosen field is not empty here, so each pass shortens it and the loop
    // ends.
    field.resize(utf8::cutAtOrBefore(field, field.size() / 2));
  }
}

Result<std::string> encodeMirroredShellCreated(const watch::ShellCreated& created, std::uint64_t source_cursor) {
  return encodeShellCreatedEvent(created.meta, io_ctx::systemClock().wallMs(), source_cursor);
}

// source_cursor is a required argument here, because parseJournalLine refuses a shell_died without
// it.
std::string encodeMirroredDeath(const watch::ShellDied& died, std::int64_t ts, std::uint64_t source_cursor) {
  std::string b = "{";
  appendString(b, "t", "shell_died", true);
  appendString(b, "name", died.name);
  if (died.exit_code) appendExit(b, *died.exit_code);
  appendKey(b, "ts");
  appendNumber(b, ts);
  appendKey(b, "source_cursor");
  appendNumber(b, source_cursor);
  b += '}';
  return b;
}

std::string encodeEpochChangedEvent(std::string_view epoch, std::string_view prev_epoch, std::int64_t ts) {
  std::string b = "{";
  appendString(b, "t", "epoch_changed", true);
  appendString(b, "epoch", epoch);
  appendString(b, "prev_epoch", prev_epoch);
  appendKey(b, "ts");
  appendNumber(b, ts);
  b += '}';
  return b;
}

// Cursor 7 gives {"cursor":7,"event":...} and a newline. event_json is inserted as it stands, so
// it must be one complete object without a raw newline, or the reader would split the record. The
// final newline marks the record as fully written.
std::string journalLine(std::uint64_t cursor, std::string_view event_json) {
  std::string b = "{\"cursor\":";
  appendNumber(b, cursor);
  b += ",\"event\":";
  b += event_json;
  b += "}\n";
  return b;
}

void futureJournal(std::string_view path) {
  log.err("lifecycle journal at {} uses a newer event schema; run the build that wrote it, or move the file "
          "aside only after recovering its sessions",
          text_sanitize::escapeControlsForLog(path));
}

// Returns one line per call, then an empty optional at the end. The bytes point into buffer_,
// which a later call may shift or reallocate, so use or copy them before asking for the next line.
// searched_ keeps a line that spans several reads from being scanned again from its start.
Result<std::optional<JournalLine>> JournalLineReader::next() {
  for (;;) {
    std::size_t nl = buffer_.find('\n', searched_);
    if (nl != std::string::npos) {
      JournalLine line{std::string_view(buffer_).substr(start_, nl - start_), buffer_offset_ + start_,
                       ++line_number_, true};
      start_ = nl + 1;
      searched_ = start_;
      return std::optional<JournalLine>(line);
    }
    searched_ = buffer_.size();
    // No read is tried after one has returned 0 bytes. Leftover bytes without a newline come out
    // once with terminated false, and the call after that reports the end.
    if (end_of_file_) {
      if (start_ >= buffer_.size()) return std::optional<JournalLine>{};
      JournalLine line{std::string_view(buffer_).substr(start_), buffer_offset_ + start_, ++line_number_, false};
      start_ = buffer_.size();
      searched_ = start_;
      return std::optional<JournalLine>(line);
    }
    // Keep the unread bytes and read on after them.
    buffer_.erase(0, start_);
    // Erasing the consumed prefix moves the buffer's first byte forward in the file, so these
    // positions must change together. Otherwise the reported offsets and the next pread position
    // would drift.
    buffer_offset_ += start_;
    searched_ -= start_;
    start_ = 0;
    std::size_t have = buffer_.size();
    std::size_t want = have + 65536;
    if (buffer_.capacity() < want) buffer_.reserve(want + want / 2 + 128);
    buffer_.resize(want);
    auto n = posix_compat::pread(fd_, std::span<char>(buffer_.data() + have, 65536),
                                 static_cast<std::int64_t>(buffer_offset_ + have));
    if (!n) {
      buffer_.resize(have);
      return fail(n.error());
    }
    buffer_.resize(have + *n);
    if (*n == 0) end_of_file_ = true;
  }
}

// ---- files --------------------------------------------------------------------------

std::string watchDirPath(std::string_view home) { return home_dirs::kWatch.at(home); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return p;
}

// Accepts digits with an optional leading plus and single underscores between them, so 1_000 is
// 1000, while _1, 1_, 1__0 and a lone plus are refused. Blanks are refused too, so readCursor
// trims them first.
std::optional<std::uint64_t> parseJournalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t v = 0;
  bool any = false;
  char prev = 0;
  for (char c : text) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. At v = 1844674407370955161 a digit 5 gives exactly the
    // 64-bit maximum and passes, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
    any = true;
    prev = c;
  }
  if (!any) return std::nullopt;
  return v;
}

std::string segmentFileName(std::uint64_t start, std::uint64_t end) {
  return "events." + std::to_string(start) + "-" + std::to_string(end) + ".jsonl";
}

// The prefix takes 7 characters and the suffix 6, hence the 13: events.41-90.jsonl has 18, which
// leaves 5 for 41-90. An end below the start passes here and is refused by loadSegmentIndex.
Result<std::uint64_t> segmentEndCursor(std::string_view name, std::uint64_t expected_start) {
  if (name.size() < 13 || !name.starts_with("events.") || !name.ends_with(".jsonl"))
    return fail(Error::CorruptJournalSegmentIndex);
  std::string_view middle = name.substr(7, name.size() - 13);
  auto dash = middle.find('-');
  if (dash == std::string_view::npos) return fail(Error::CorruptJournalSegmentIndex);
  auto start = parseJournalInteger(middle.substr(0, dash));
  auto end = parseJournalInteger(middle.substr(dash + 1));
  if (!start || !end || *start != expected_start) return fail(Error::CorruptJournalSegmentIndex);
  return *end;
}

namespace {

// strchr also matches the terminating zero of its set, so the extra test on the character keeps a
// zero byte from counting as blank.
std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) && s.front()) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) && s.back()) s.remove_suffix(1);
  return s;
}

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = KEL_TRY(posix_compat::write(fd, bytes));
    // Treated as a failure, since a write that makes no progress would keep the loop running
    // forever.
    if (n == 0) return fail(Error::WriteFailed);
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace

// A missing index gives an empty list, not an error. Each line holds a start cursor, a space and a
// file name. One bad entry refuses the whole index, so no caller works with part of it.
Result<std::vector<Segment>> loadSegmentIndex(std::string_view index_path) {
  auto text = KEL_TRY_DROP_PATH(owned_files::readWholeIfPresent(index_path));
  std::vector<Segment> list;
  if (!text) return list;
  std::string_view rest = *text;
  std::uint64_t prev_end = 0;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return fail(Error::CorruptJournalSegmentIndex);
    auto start = parseJournalInteger(line.substr(0, sp));
    if (!start) return fail(Error::CorruptJournalSegmentIndex);
    std::string_view name = line.substr(sp + 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return fail(Error::CorruptJournalSegmentIndex);
    std::uint64_t end = KEL_TRY(segmentEndCursor(name, *start));
    // Ranges must rise without overlap: after a segment ending at 40 the next may start at 41 or
    // later. prev_end begins at 0, so a start of 0 is refused.
    if (*start <= prev_end || end < *start) return fail(Error::CorruptJournalSegmentIndex);
    list.push_back(Segment{*start, end, std::string(name)});
    prev_end = end;
  }
  return list;
}

// The entry is not checked here. Its start must lie above the last listed end and match the one in
// the file name, or loadSegmentIndex will refuse the entire index.
Result<void> appendSegmentIndex(std::string_view index_path, std::uint64_t start, std::string_view file_name) {
  std::string line = std::to_string(start) + " " + std::string(file_name) + "\n";
  int fd = KEL_TRY_DROP_PATH(owned_files::openOrCreate(std::string(index_path)));
  // The lambda gathers the outcome of the steps so that the descriptor is closed on every path.
  // Syncing the parent makes the name of a newly created index durable.
  auto r = [&]() -> Result<void> {
    if (::lseek(fd, 0, SEEK_END) < 0) return fail(Error::Unseekable);
    KEL_TRY_VOID(writeAll(fd, line));
    KEL_TRY_VOID(RealDurability::syncFile(fd));
    return RealDurability::syncParent(index_path);
  }();
  posix_compat::close(fd);
  return r;
}

// Makes a repeated append harmless: an entry equal in start, end and name succeeds without
// writing. The same start with another end or name counts as corruption.
Result<void> appendSegmentIndexIfMissing(std::string_view index_path, const Segment& wanted) {
  auto list = KEL_TRY(loadSegmentIndex(index_path));
  for (const auto& s : list) {
    if (s.start_cursor == wanted.start_cursor) {
      if (s.end_cursor == wanted.end_cursor && s.file_name == wanted.file_name) return {};
      return fail(Error::CorruptJournalSegmentIndex);
    }
  }
  return appendSegmentIndex(index_path, wanted.start_cursor, wanted.file_name);
}

Result<void> writeSegmentIndexAtomic(std::string_view index_path, std::span<const Segment> segments) {
  std::string text;
  for (const auto& s : segments) text += std::to_string(s.start_cursor) + " " + s.file_name + "\n";
  KEL_TRY_VOID_DROP_PATH(writeFileAtomicWithDurability(index_path, text));
  return RealDurability::syncParent(index_path);
}

// A segment must be in the index before this runs, or its file is deleted. A corrupt index returns
// before anything is removed, whereas a missing one reads as empty and leaves no segment
// protected. kLedger and kActiveJournal are exempt by name.
Result<void> deleteUnindexedJournalSegments(std::string_view watch_dir, std::string_view index_path) {
  auto list = KEL_TRY(loadSegmentIndex(index_path));
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(watch_dir, {.iterate = true}));
  auto it = dir.iterate();
  for (;;) {
    auto entry = KEL_TRY(it.next());
    if (!entry) break;
    if (entry->kind != fs_compat::Kind::file) continue;
    const std::string& n = entry->name;
    if (n.size() < 7 || n == kLedger || n == kActiveJournal || !n.starts_with("events.") || !n.ends_with(".jsonl"))
      continue;
    bool indexed = false;
    for (const auto& s : list) indexed = indexed || s.file_name == n;
    if (indexed) continue;
    KEL_TRY_VOID(dir.deleteFile(n));
  }
  return {};
}

// A blank file gives InvalidJournalCursor, which callers tell apart from FileNotFound. The newline
// from writeCursorAtomic is trimmed here.
name_refusal::Refused<std::uint64_t> readCursor(std::string_view path) {
  char buf[128];
  std::size_t n = KEL_TRY(owned_files::readInto(path, buf));
  auto text = trimBlank(std::string_view(buf, n));
  if (text.empty()) return fail(Error::InvalidJournalCursor);
  auto v = parseJournalInteger(text);
  if (!v) return fail(Error::InvalidJournalCursor);
  return *v;
}

name_refusal::Refused<void> writeCursorAtomic(std::string_view path, std::uint64_t cursor) {
  return writeFileAtomicWithDurability(path, std::to_string(cursor) + "\n");
}

name_refusal::Refused<void> writeCleanupCursor(std::string_view home, std::uint64_t cursor) {
  std::string dir = KEL_TRY(ensureWatchDir(home));
  return writeCursorAtomic(joinPath(dir, "events.cleanup.cursor"), cursor);
}

Result<void> RealDurability::syncFile(int fd) { return posix_compat::fsync(fd); }

// A create or rename is durable only once its directory is synced. /a/b syncs /a, and /b syncs the
// root; a path without a slash returns success with nothing synced.
Result<void> RealDurability::syncParent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  int fd = KEL_TRY(posix_compat::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  auto r = posix_compat::fsync(fd);
  posix_compat::close(fd);
  return r;
}

// The order matters: content and mode are synced before the replacement is committed to the
// target, so a crash cannot leave the target with half-written bytes. The parent is synced last to
// make the change of name durable.
name_refusal::Refused<void> writeFileAtomicWithDurability(std::string_view target, std::string_view bytes,
                                                          mode_t mode) {
  auto replacement = KEL_TRY(owned_files::beginReplacing(target, mode));
  const int fd = replacement.fd();
  KEL_TRY_VOID(writeAll(fd, bytes));
  // The mode exactly, whatever the umask took from the create.
  KEL_TRY_VOID(posix_compat::fchmod(fd, mode));
  KEL_TRY_VOID(RealDurability::syncFile(fd));
  KEL_TRY_VOID(owned_files::commitReplacing(target, replacement));
  return RealDurability::syncParent(target);
}

name_refusal::Refusal corruptJournalSegment(std::string_view path, std::string_view reason, Error e) {
  log.err("lifecycle journal segment at {} is unreadable: {}", text_sanitize::escapeControlsForLog(path), reason);
  name_refusal::Refusal refused(e);
  refused.detail = "(lifecycle journal segment " + std::string(path) + ": " + std::string(reason) + ")";
  return refused;
}

name_refusal::Refusal corruptJournal(std::string_view path, std::string_view reason, Error e) {
  log.err("lifecycle journal at {} is unreadable: {}", text_sanitize::escapeControlsForLog(path), reason);
  name_refusal::Refusal refused(e);
  refused.detail = "(lifecycle journal " + std::string(path) + ": " + std::string(reason) + ")";
  return refused;
}

// The check for a replaced directory runs first on every call, even when the watch directory
// already exists and nothing has to be created.
Result<std::string> ensureWatchDir(std::string_view home) {
  std::string dir = watchDirPath(home);
  std::string dod = home_dirs::kDod.at(home);
  KEL_TRY_VOID(dod_dir::refuseReplacedDir(dod));
  auto probe = fs_compat::Dir::cwd().statFile(dir);
  if (probe && probe->kind == fs_compat::Kind::directory) return dir;
  for (const std::string& d : {dod, dir}) {
    auto made = fs_compat::makeDirAbsolute(d, 0700);
    // Finding the directory in place is fine: dod may already be there, and another process may
    // have made either one since the probe.
    if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  }
  return dir;
}

// Blocks until the lock is granted. A flock belongs to the open file, not to the process, so
// taking it again here or through JournalRead while holding it exclusively would wait forever.
name_refusal::Refused<JournalLock> JournalLock::take(std::string_view watch_dir, bool exclusive) {
  int fd = KEL_TRY(owned_files::openOrCreate(std::string(joinPath(watch_dir, "events.lock"))));
  for (;;) {
    auto r = posix_compat::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    if (r) break;
    if (r.error() == Error::Interrupted) continue;
    posix_compat::close(fd);
    return fail(r.error());
  }
  return JournalLock(fd);
}

// Unlocks explicitly, since closing alone would leave the lock in place while a forked child still
// has a copy of the descriptor.
JournalLock::~JournalLock() {
  if (fd_ < 0) return;
  (void)posix_compat::flock(fd_, LOCK_UN);
  posix_compat::close(fd_);
}

}  // namespace kel::epoch
