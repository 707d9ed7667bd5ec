// The per-process cached journal state, the durable append and the mirror of
// the deaths journal into the events journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "state/epoch.h"
#include "state/lifecycle_journal.h"
#include "state/owned_files.h"
#include "state/watch.h"

namespace kel::epoch {

// Keeps, for each active journal path, the cursors and death records learned by scanning the
// ledger, the compacted segments and the active file, so that repeated lookups need not read them
// again. A lookup compares file identities: unchanged files are served from memory, growth is
// scanned from the old end, and a changed segment index forces a full load. Appends make records
// durable before the cursor that names them and then update the cached entry in step. The mirror
// builds on both: it reads where it stopped, converts later deaths-journal events into batches,
// and flushes each batch through the append. The cached map is shared state reached under
// g_cache_mutex.
struct CachedJournalState {
  FileIdentity active;
  FileIdentity index;
  std::uint64_t last_cursor = 0;
  std::uint64_t mirror_high_water = 0;
  std::uint64_t last_mirror_journal_cursor = 0;
  std::map<std::uint64_t, std::string> death_payloads;
};

namespace {

constexpr auto log = kel::log::scoped("epoch");

// The pid records which process filled the map, so a mismatch with getpid() marks the entries as
// inherited through a fork.
struct Cache {
  pid_t pid = 0;
  std::map<std::string, CachedJournalState, std::less<>>* entries = nullptr;
};
// Functions here ending in CacheLocked, StateLocked, ProcessLocked or AppendsLocked expect this
// mutex to be held already. appendJournalRecordsLocked differs: it takes the mutex itself, so its
// caller must not hold it.
io_ctx::Mutex g_cache_mutex;
Cache g_cache;
#if defined(KEL_TEST_SEAMS)
void (*g_flush_observer)(std::uint64_t, std::size_t) = nullptr;
#endif

// Must run before any use of g_cache.entries, because the pointer starts null and a forked child
// must start with an empty map of its own.
void ensureJournalCacheProcessLocked() {
  pid_t pid = ::getpid();
  if (g_cache.pid == pid && g_cache.entries) return;
  // A forked child abandons the parent's entries.
  g_cache.pid = pid;
  g_cache.entries = new std::map<std::string, CachedJournalState, std::less<>>();
}

// Returns an empty string both for a bare name and for a file directly under the root: "/a/b"
// gives "/a", while "/b" and "b" give "". Callers treat the empty result as an invalid journal
// path.
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash));
}

// Tracks the highest source cursor and the journal cursor of the record that carried it. With a
// mark of 7, a record at cursor 120 with source 9 moves the pair to 9 and 120; a later source 8
// changes nothing. Creations without a source cursor are ignored.
void noteMirror(JournalFileScan& scan, const JournalEntry& e) {
  std::optional<std::uint64_t> source;
  if (const auto* c = std::get_if<ShellCreated>(&e.event)) source = c->source_cursor;
  if (const auto* d = std::get_if<ShellDied>(&e.event)) source = d->source_cursor;
  if (source && *source > scan.mirror_high_water) {
    scan.mirror_high_water = *source;
    scan.last_mirror_journal_cursor = e.cursor;
  }
}

// The first record seen for a source cursor wins. The contains check also avoids encoding an event
// whose payload would be discarded.
void indexDeath(std::map<std::uint64_t, std::string>& payloads, const JournalEntry& e) {
  if (const auto* d = std::get_if<ShellDied>(&e.event)) {
    if (!payloads.contains(d->source_cursor)) payloads.emplace(d->source_cursor, encodeJournalEvent(e));
  }
}

// Scans bytes of whole lines; `payloads` collects death replay forms.
name_refusal::Refused<JournalFileScan> scanBytes(std::string_view path, std::string_view text, std::uint64_t after,
                                                 std::map<std::uint64_t, std::string>* payloads,
                                                 std::string_view parse_reason, std::string_view order_reason) {
  // The `after` argument is the last cursor already accepted, and zero means there is none, so the
  // first record may then carry any cursor. Passing the cached cursor lets a suffix be checked as
  // a continuation of what was scanned earlier.
  JournalFileScan scan;
  std::uint64_t prev = after;
  bool have_prev = after != 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A last line without a newline is still parsed; pos then becomes size + 1, which ends the
    // loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    auto e = parseJournalLine(line);
    if (!e) {
      // Running out of memory and meeting a newer schema are kept apart from corruption, since
      // neither shows that the stored bytes are damaged.
      if (e.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      if (e.error() == Error::FutureLifecycleJournalSchema) {
        futureJournal(path);
        return fail(Error::FutureLifecycleJournalSchema);
      }
      return fail(corruptJournal(path, parse_reason));
    }
    // Equality is refused too, so a repeated cursor counts as corruption. Gaps are accepted: 5
    // followed by 9 passes, 5 followed by 5 does not.
    if (have_prev && e->cursor <= prev) {
      return fail(corruptJournal(path, order_reason));
    }
    if (scan.first_cursor == 0 && scan.last_cursor == 0) scan.first_cursor = e->cursor;
    noteMirror(scan, *e);
    scan.last_cursor = e->cursor;
    prev = e->cursor;
    have_prev = true;
    if (payloads) indexDeath(*payloads, *e);
  }
  return scan;
}


// A missing file is not an error but an empty scan. Callers that need the file to exist must
// notice this from the cursors, as the segment range check does.
name_refusal::Refused<JournalFileScan> scanFile(std::string_view path, std::map<std::uint64_t, std::string>* payloads) {
  auto text = KEL_TRY(owned_files::readWholeIfPresent(path));
  if (!text) return JournalFileScan{};
  return scanBytes(path, *text, 0, payloads, "a record does not parse", "cursors are not strictly increasing");
}

// Reads oldest to newest: ledger, segments in index order, then the active file. The overlap
// checks depend on that order, because each part must begin above the last cursor of what came
// before it.
name_refusal::Refused<CachedJournalState> scanCachedJournalState(std::string_view active) {
  std::string dir = dirOf(active);
  auto index = KEL_TRY(loadSegmentIndex(joinPath(dir, kSegmentIndex)));
  CachedJournalState st;
  auto ledger = KEL_TRY(scanFile(joinPath(dir, kLedger), &st.death_payloads));
  st.last_cursor = ledger.last_cursor;
  st.mirror_high_water = ledger.mirror_high_water;
  st.last_mirror_journal_cursor = ledger.last_mirror_journal_cursor;
  for (const auto& seg : index) {
    std::string path = joinPath(dir, seg.file_name);
    auto scan = KEL_TRY(scanFile(path, &st.death_payloads));
    // Both ends must match the index, which also catches a listed segment whose file is gone,
    // since its scan yields no cursors to compare.
    if (scan.first_cursor != seg.start_cursor || scan.last_cursor != seg.end_cursor) {
      return fail(corruptJournalSegment(path, "cursor range disagrees with the segment index"));
    }
    if (st.last_cursor != 0 && seg.start_cursor <= st.last_cursor) {
      return fail(corruptJournalSegment(path, "segment cursors overlap the previous segment"));
    }
    // The mark and its journal cursor move together, so that the cursor keeps naming the record
    // that set the mark.
    if (scan.mirror_high_water > st.mirror_high_water) {
      st.mirror_high_water = scan.mirror_high_water;
      st.last_mirror_journal_cursor = scan.last_mirror_journal_cursor;
    }
    st.last_cursor = seg.end_cursor;
  }
  auto a = KEL_TRY(scanFile(active, &st.death_payloads));
  if (a.first_cursor != 0 && st.last_cursor != 0 && a.first_cursor <= st.last_cursor) {
    return fail(corruptJournal(active, "the active journal overlaps a compacted segment"));
  }
  if (a.mirror_high_water > st.mirror_high_water) {
    st.mirror_high_water = a.mirror_high_water;
    st.last_mirror_journal_cursor = a.last_mirror_journal_cursor;
  }
  std::uint64_t high = std::max(a.last_cursor, st.last_cursor);
  std::string cursor_path = joinPath(dir, "events.cursor");
  auto ceiling = readCursor(cursor_path);
  if (ceiling) {
    // The persisted cursor may lag the records, as happens when a crash falls between the append
    // and the cursor write; the scanned value then stands. Only a cursor ahead of the records
    // needs an explanation.
    if (*ceiling > high) {
      auto start = readCursor(joinPath(dir, "events.start.cursor"));
      if (!start) {
        if (start.error() == Error::InvalidJournalCursor) return fail(Error::CorruptJournalStartCursor);
        if (start.error() != Error::FileNotFound) return fail(start.error());
      }
      // A cursor ahead of the records is accepted only if the start cursor directly follows it.
      // With records up to 40, events.cursor at 57 and events.start.cursor at 58, numbering
      // continues from 57; with a start of 50 the load fails. The UINT64_MAX test keeps the
      // addition from wrapping to zero.
      if (start && *ceiling < UINT64_MAX && *start == *ceiling + 1) {
        high = *ceiling;
      } else {
        return fail(corruptJournal(cursor_path, "persisted cursor is ahead of the journal"));
      }
    }
  } else if (ceiling.error() != Error::FileNotFound && ceiling.error() != Error::InvalidJournalCursor) {
    return fail(ceiling.error());
  }
  // The mirror position may trail the mirrored records, because it is written after them, but it
  // may not lead them. A missing or unreadable number is tolerated, since the mark comes from the
  // records themselves.
  auto mirrored = readCursor(joinPath(dir, "events.deaths.cursor"));
  if (mirrored) {
    if (*mirrored > st.mirror_high_water) return fail(Error::DeathMirrorHighWaterAhead);
  } else if (mirrored.error() != Error::FileNotFound && mirrored.error() != Error::InvalidJournalCursor) {
    return fail(mirrored.error());
  }
  st.last_cursor = high;
  return st;
}

// The scan reads several files without a common snapshot, so identities are taken before and after
// it. If either the active file or the index changed meanwhile, the result may mix two states and
// is thrown away; after four such attempts the load gives up.
name_refusal::Refused<CachedJournalState> loadCachedJournalState(std::string_view active) {
  std::string dir = dirOf(active);
  if (dir.empty()) return fail(Error::InvalidJournalPath);
  std::string index = joinPath(dir, kSegmentIndex);
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto a0 = KEL_TRY(fileIdentity(active));
    auto i0 = KEL_TRY(fileIdentity(index));
    auto st = KEL_TRY(scanCachedJournalState(active));
    auto a1 = KEL_TRY(fileIdentity(active));
    auto i1 = KEL_TRY(fileIdentity(index));
    if (a0 == a1 && i0 == i1) {
      st.active = a1;
      st.index = i1;
      return st;
    }
  }
  return fail(Error::LifecycleJournalChangedDuringLoad);
}

// Requires now.size to be larger than the cached size, or the unsigned subtraction would wrap.
// With 100 bytes cached and 160 present, it reads 60 bytes from offset 100. The cached state is
// changed only after the last check has passed, so a failure leaves it as it was.
Result<void> rescanSuffix(std::string_view active, CachedJournalState& st, const FileIdentity& now) {
  std::uint64_t from = st.active.size;
  std::string bytes(now.size - from, '\0');
  int fd = KEL_TRY_DROP_PATH(owned_files::openRead(std::string(active)));
  // Reading inside a lambda brings its failures and its success to the single close below.
  auto read_range = [&]() -> Result<void> {
    std::size_t got = 0;
    while (got < bytes.size()) {
      std::size_t n = KEL_TRY(posix_compat::pread(fd, std::span<char>(bytes.data() + got, bytes.size() - got),
                                                  static_cast<std::int64_t>(from + got)));
      if (n == 0) return fail(Error::PartialLifecycleJournalAppend);
      got += n;
    }
    // A suffix that does not end in a newline is an append still in progress or cut short, so it
    // is refused instead of being parsed as a record.
    if (bytes.empty() || bytes.back() != '\n') return fail(Error::PartialLifecycleJournalAppend);
    return {};
  };
  auto r = read_range();
  posix_compat::close(fd);
  KEL_TRY_VOID(r);
  // Payloads go to a separate map first, so a suffix that fails halfway leaves no deaths behind in
  // the cached entry.
  std::map<std::uint64_t, std::string> payloads;
  auto scan = KEL_TRY_DROP_PATH(scanBytes(active, bytes, st.last_cursor, &payloads,
                                "a record does not parse in the appended suffix",
                                "cursors are not strictly increasing in the appended suffix"));
  if (scan.last_cursor == 0) return fail(Error::PartialLifecycleJournalAppend);
  for (auto& [k, v] : payloads) st.death_payloads.emplace(k, std::move(v));
  st.last_cursor = scan.last_cursor;
  if (scan.mirror_high_water > st.mirror_high_water) {
    st.mirror_high_water = scan.mirror_high_water;
    st.last_mirror_journal_cursor = scan.last_mirror_journal_cursor;
  }
  st.active = now;
  return {};
}

// The returned pointer refers to a map node: adding other entries leaves it valid, erasing this
// one does not. Use it only while the mutex is held.
name_refusal::Refused<CachedJournalState*> cachedJournalStateLocked(std::string_view active) {
  ensureJournalCacheProcessLocked();
  KEL_TRY_VOID(knownCorruptReplayStore(active));
  auto& entries = *g_cache.entries;
  auto it = entries.find(active);
  if (it == entries.end()) {
    auto st = KEL_TRY(loadCachedJournalState(active));
    it = entries.emplace(std::string(active), std::move(st)).first;
    return &it->second;
  }
  std::string dir = dirOf(active);
  if (dir.empty()) return fail(Error::InvalidJournalPath);
  auto a = KEL_TRY(fileIdentity(active));
  auto i = KEL_TRY(fileIdentity(joinPath(dir, kSegmentIndex)));
  CachedJournalState& st = it->second;
  if (a == st.active && i == st.index) return &st;
  // The index is compared before the active file because compaction changes both. A new inode or
  // smaller size is then expected, and only a full load can tell where the records now live.
  if (!(i == st.index)) {
    auto fresh = KEL_TRY(loadCachedJournalState(active));
    st = std::move(fresh);
    return &st;
  }
  // An inode of zero in the cache means the journal did not exist when scanned. Its later creation
  // is therefore treated as growth from offset zero and not as a replacement.
  if (a.inode != st.active.inode && st.active.inode != 0) return fail(Error::LifecycleJournalChangedUnexpectedly);
  if (a.size > st.active.size) {
    KEL_TRY_VOID(rescanSuffix(active, st, a));
    return &st;
  }
  // The file shrank, or was touched at the same size, with the index unchanged. The bytes behind
  // the cached cursors may have been rewritten, so the cached values are not served.
  return fail(Error::LifecycleJournalChangedUnexpectedly);
}

void invalidateJournalCacheLocked(std::string_view active) {
  ensureJournalCacheProcessLocked();
  auto it = g_cache.entries->find(active);
  if (it != g_cache.entries->end()) g_cache.entries->erase(it);
}

// Returns no value for kinds that do not come from the deaths journal. A death must carry its
// source cursor, whereas a creation may lack one.
Result<std::optional<std::uint64_t>> journalEventSourceCursor(std::string_view event_json) {
  watch::Json doc = KEL_TRY(watch::parseJson(event_json));
  if (!doc.isObject()) return fail(Error::InvalidJournalEvent);
  const watch::Json* t = doc.find("t");
  if (!t) return fail(Error::MissingKind);
  if (t->kind != watch::Json::Kind::String) return fail(Error::InvalidKind);
  if (t->text != "shell_died" && t->text != "shell_created") return std::optional<std::uint64_t>{};
  const watch::Json* s = doc.find("source_cursor");
  if (!s) {
    if (t->text == "shell_died") return fail(Error::MissingSourceCursor);
    return std::optional<std::uint64_t>{};
  }
  if (s->kind != watch::Json::Kind::Integer || s->integer < 0) return fail(Error::InvalidSourceCursor);
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(s->integer));
}

// Call this after the records are on disk. Without a cached entry it loads from the files, which
// already include them, so they must not be applied a second time. A failure midway leaves the
// entry partly advanced, and the caller has to drop it.
Result<void> noteJournalAppendsLocked(std::string_view journal, std::span<const PendingJournalRecord> records) {
  ensureJournalCacheProcessLocked();
  auto it = g_cache.entries->find(journal);
  if (it == g_cache.entries->end()) {
    auto st = KEL_TRY_DROP_PATH(loadCachedJournalState(journal));
    g_cache.entries->emplace(std::string(journal), std::move(st));
    return {};
  }
  CachedJournalState& st = it->second;
  for (const auto& rec : records) {
    if (rec.cursor <= st.last_cursor) return fail(Error::NonMonotonicJournalCursor);
    auto source = KEL_TRY(journalEventSourceCursor(rec.event_json));
    st.last_cursor = rec.cursor;
    if (source) {
      // Source cursors must strictly rise: with a mark of 12, source 13 is taken and 12 is
      // refused, which stops the same event from being mirrored twice.
      if (*source <= st.mirror_high_water) return fail(Error::NonMonotonicDeathMirrorCursor);
      st.mirror_high_water = *source;
      st.last_mirror_journal_cursor = rec.cursor;
    }
    std::string line = journalLine(rec.cursor, rec.event_json);
    // The line parser is given records without their newline, the same form scanBytes passes.
    line.pop_back();
    auto entry = KEL_TRY(parseJournalLine(line));
    indexDeath(st.death_payloads, entry);
  }
  // Adopting the new identity makes the next lookup see the file as unchanged. Otherwise it would
  // rescan these bytes against the advanced last_cursor and reject them as out of order.
  st.active = KEL_TRY(fileIdentity(journal));
  return {};
}

}  // namespace

// A missing file yields a default identity instead of an error, so absence can be compared like
// any other state and a later creation shows up as a change.
Result<FileIdentity> fileIdentity(std::string_view path) {
  auto meta = fs_compat::Dir::cwd().statFile(path);
  if (!meta) {
    if (meta.error() == Error::FileNotFound) return FileIdentity{};
    return fail(meta.error());
  }
  return FileIdentity{meta->mtime, meta->size, meta->inode};
}

Result<JournalFileScan> scanJournalFile(std::string_view path) {
  return name_refusal::dropPath(scanFile(path, nullptr));
}

// Copies the counters out while the mutex is held, so callers hold no pointer into the map.
name_refusal::Refused<CachedJournalMetadata> cachedJournalState(std::string_view active) {
  std::lock_guard guard(g_cache_mutex);
  auto* st = KEL_TRY(cachedJournalStateLocked(active));
  return CachedJournalMetadata{st->last_cursor, st->mirror_high_water, st->last_mirror_journal_cursor};
}

void invalidateJournalCache(std::string_view active) {
  std::lock_guard guard(g_cache_mutex);
  invalidateJournalCacheLocked(active);
}

// Refreshes only the identities of an existing entry and keeps its cursors and payloads. It
// therefore suits a caller that has moved records between files without adding or losing any.
Result<void> noteJournalRotation(std::string_view active) {
  std::lock_guard guard(g_cache_mutex);
  ensureJournalCacheProcessLocked();
  std::string dir = dirOf(active);
  if (dir.empty()) return fail(Error::InvalidJournalPath);
  auto it = g_cache.entries->find(active);
  if (it != g_cache.entries->end()) {
    it->second.active = KEL_TRY(fileIdentity(active));
    it->second.index = KEL_TRY(fileIdentity(joinPath(dir, kSegmentIndex)));
    return {};
  }
  auto st = KEL_TRY_DROP_PATH(loadCachedJournalState(active));
  g_cache.entries->emplace(std::string(active), std::move(st));
  return {};
}

// Has three outcomes for a source cursor: the payload if that death is indexed, an empty value if
// the cursor is at or below the mirror mark but no death is held for it, and an error if the
// mirror has not reached it.
Result<std::optional<std::string>> cachedDeathPayloadDup(std::string_view active, std::uint64_t k) {
  std::lock_guard guard(g_cache_mutex);
  auto* st = KEL_TRY_DROP_PATH(cachedJournalStateLocked(active));
  auto it = st->death_payloads.find(k);
  if (it != st->death_payloads.end()) return std::optional<std::string>(it->second);
  if (k <= st->mirror_high_water) return std::optional<std::string>{};
  return fail(Error::MirroredDeathNotFound);
}

// Covers the ledger and the segments but not the active journal, and reads them directly without
// the cache. An empty store gives zero, which the overlap check treats as no earlier cursor.
name_refusal::Refused<std::uint64_t> retainedJournalHighWater(std::string_view dir) {
  auto ledger = KEL_TRY(scanFile(joinPath(dir, kLedger), nullptr));
  std::uint64_t high = ledger.last_cursor;
  auto index = KEL_TRY(loadSegmentIndex(joinPath(dir, kSegmentIndex)));
  for (const auto& seg : index) {
    std::string path = joinPath(dir, seg.file_name);
    auto scan = KEL_TRY(scanFile(path, nullptr));
    if (scan.first_cursor != seg.start_cursor || scan.last_cursor != seg.end_cursor) {
      return fail(corruptJournalSegment(path, "cursor range disagrees with the segment index"));
    }
    if (high != 0 && seg.start_cursor <= high) {
      return fail(corruptJournalSegment(path, "segment cursors overlap retained journal authority"));
    }
    high = seg.end_cursor;
  }
  return high;
}

Result<std::uint64_t> journalHighWater(std::string_view home) {
  auto st = cachedJournalState(joinPath(watchDirPath(home), kActiveJournal));
  if (st) return st->last_cursor;
  // The two corruption errors fall back to the journal bounds, so a damaged record need not hide
  // the high water mark. Other failures are returned unchanged.
  if (st.error() != Error::CorruptLifecycleJournal && st.error() != Error::CorruptLifecycleJournalSegment)
    return fail(name_refusal::dropPath(st.error()));
  auto bounds = KEL_TRY_DROP_PATH(readJournalBounds(home));
  return bounds.high_water;
}

name_refusal::Refused<void> checkJournalReadable(std::string_view home) {
  // Loads from disk without consulting or filling the cache, so damage to already scanned bytes is
  // found even when a cached entry exists.
  KEL_TRY(loadCachedJournalState(joinPath(watchDirPath(home), kActiveJournal)));
  return {};
}

// ---- append ------------------------------------------------------------------------

name_refusal::Refused<void> appendJournalRecordsLocked(std::string_view journal, std::string_view cursor_path,
                                                       std::span<const PendingJournalRecord> records) {
  std::string text;
  // All sizes are checked before the file is opened, so one oversized record rejects the whole
  // batch with nothing written.
  for (const auto& r : records) {
    if (r.event_json.size() > kMaxEventObjectBytes) return fail(Error::JournalRecordTooLarge);
  }
  for (const auto& r : records) text += journalLine(r.cursor, r.event_json);
  int fd = KEL_TRY(owned_files::openOrCreate(std::string(journal)));
  auto written = [&]() -> name_refusal::Refused<void> {
    struct stat st = KEL_TRY(posix_compat::fstat(fd));
    if (st.st_size != 0) {
      char last = '\n';
      auto n = posix_compat::pread(fd, std::span<char>(&last, 1), st.st_size - 1);
      // Records never merge with a torn line a crash left behind.
      if (n && *n == 1 && last != '\n') text.insert(text.begin(), '\n');
    }
    if (::lseek(fd, 0, SEEK_END) < 0) return fail(Error::Unseekable);
    std::string_view rest = text;
    // A write may accept only part of the text, so the loop drops what was taken and goes on. A
    // zero count is an error, as repeating it might not end.
    while (!rest.empty()) {
      std::size_t n = KEL_TRY(posix_compat::write(fd, rest));
      if (n == 0) return fail(Error::WriteFailed);
      rest.remove_prefix(n);
    }
    // The order matters: records first, then the directory entry, then the cursor. If the cursor
    // came first, a crash could leave it ahead of the journal, which the next load would refuse as
    // corruption.
    KEL_TRY_VOID(RealDurability::syncFile(fd));
    KEL_TRY_VOID(RealDurability::syncParent(journal));
    return writeCursorAtomic(cursor_path, records.back().cursor);
  }();
  if (!written) {
    posix_compat::close(fd);
    return written;
  }
  {
    std::lock_guard guard(g_cache_mutex);
    auto noted = noteJournalAppendsLocked(journal, records);
    if (!noted) {
      // The records are on disk but the entry may be only partly advanced, so it is dropped and
      // the next lookup rebuilds it from the files.
      invalidateJournalCacheLocked(journal);
      posix_compat::close(fd);
      return noted;
    }
  }
  posix_compat::close(fd);
  std::string dir = dirOf(journal);
  if (dir.empty()) return fail(Error::InvalidJournalPath);
  // Compaction comes last, once the cursor is persisted and the cached entry describes the
  // appended records.
  return compactJournalLocked(journal, joinPath(dir, "events.start.cursor"));
}

#if defined(KEL_TEST_SEAMS)
void setMirrorFlushObserver(void (*observer)(std::uint64_t, std::size_t)) { g_flush_observer = observer; }
#endif

namespace {

name_refusal::Refused<void> flushMirrorBatch(std::string_view journal, std::string_view cursor_path,
                                             std::string_view source_path, std::vector<PendingJournalRecord>& batch,
                                             std::uint64_t mirrored_high) {
  KEL_TRY_VOID(appendJournalRecordsLocked(journal, cursor_path, batch));
  std::size_t count = batch.size();
  batch.clear();
  // The source position follows the records it covers. A crash between the two leaves it behind,
  // which loading accepts; the reverse order could claim events that were not mirrored.
  KEL_TRY_VOID(writeCursorAtomic(source_path, mirrored_high));
  {
    std::lock_guard guard(g_cache_mutex);
    ensureJournalCacheProcessLocked();
    auto it = g_cache.entries->find(journal);
    // The append has just loaded or updated this entry, so its absence is reported instead of
    // being repaired here.
    if (it == g_cache.entries->end()) return fail(Error::JournalCacheMissing);
    if (mirrored_high < it->second.mirror_high_water) return fail(Error::NonMonotonicDeathMirrorCursor);
    it->second.mirror_high_water = mirrored_high;
    it->second.last_mirror_journal_cursor = it->second.last_cursor;
  }
#if defined(KEL_TEST_SEAMS)
  if (g_flush_observer) g_flush_observer(mirrored_high, count);
#else
  (void)count;
#endif
  return {};
}

}  // namespace

name_refusal::Refused<void> mirrorPendingLifecycle(std::string_view home) {
  std::string dir = KEL_TRY(ensureWatchDir(home));
  // The journal lock is held from here to the end, covering recovery, the choice of cursors and
  // the flushes. Another holder cannot append between picking a cursor and writing it.
  auto lock = KEL_TRY(JournalLock::take(dir, true));
  std::string journal = joinPath(dir, kActiveJournal);
  KEL_TRY_VOID(recoverCompactionLocked(dir, journal));
  std::string cursor_path = joinPath(dir, "events.cursor");
  std::string source_path = joinPath(dir, "events.deaths.cursor");
  auto meta = KEL_TRY(cachedJournalState(journal));
  // The resume point comes from the mirrored records themselves, not from events.deaths.cursor, so
  // a crash before that file was updated does not mirror events again.
  std::uint64_t position = meta.mirror_high_water;
  std::string socket_dir = home_dirs::kDod.at(home);
  auto entries = lifecycle_journal::readSince(socket_dir, position);
  if (!entries) {
    if (entries.error() == Error::JournalCursorExpired) {
      // The deaths journal dropped records the mirror had not reached:
      // resume from what it still holds and say what was lost.
      log.warn("lifecycle journal at {}/watch/deaths.jsonl dropped records after source cursor={}; mirroring "
               "from the first retained one",
               text_sanitize::escapeControlsForLog(socket_dir), position);
      entries = lifecycle_journal::readSince(socket_dir, std::nullopt);
      if (!entries) return fail(entries.error());
    } else if (entries.error() == Error::JournalCursorAhead) {
      // A journal rebuilt empty after its damage holds nothing yet, and its
      // numbering goes on above every cursor it ever wrote: nothing is
      // pending, and what it records next lands above the position.
      auto held = lifecycle_journal::readSince(socket_dir, std::nullopt);
      auto floor = watch::deathJournalCursorFloor(socket_dir);
      if (held && held->empty() && floor && *floor >= position) return {};
      return fail(corruptJournal(watch::getDeathJournalPath(socket_dir),
                                 "the requested source cursor is ahead of the remaining records",
                                 Error::JournalCursorAhead));
    } else {
      return fail(entries.error());
    }
  }
  // Source order is required because the cache refuses a source cursor that does not exceed the
  // previous one.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.cursor < b.cursor; });
  std::vector<PendingJournalRecord> batch;
  batch.reserve(kMirrorBatch);
  for (const auto& e : *entries) {
    // Reading without a start cursor can return events that were already mirrored; this skips
    // them, along with any duplicates.
    if (e.cursor <= position) continue;
    std::uint64_t cursor;
    // The first record of a batch continues from the journal and the rest continue from the batch,
    // whose records are not yet in the cache. With the journal at 200, a batch gets 201, 202 and
    // so on, and the next batch looks up the new end after the flush.
    if (batch.empty()) {
      auto m = KEL_TRY(cachedJournalState(journal));
      if (m.last_cursor == UINT64_MAX) return fail(Error::JournalCursorExhausted);
      cursor = m.last_cursor + 1;
    } else {
      if (batch.back().cursor == UINT64_MAX) return fail(Error::JournalCursorExhausted);
      cursor = batch.back().cursor + 1;
    }
    std::string object;
    if (const auto* c = std::get_if<watch::ShellCreated>(&e.event)) {
      object = KEL_TRY(encodeMirroredShellCreated(*c, e.cursor));
    } else {
      const auto& d = std::get<watch::ShellDied>(e.event);
      // A death journaled without a time takes the mirror's own.
      object = encodeMirroredDeath(d, d.ts ? *d.ts : io_ctx::systemClock().wallMs(), e.cursor);
    }
    batch.push_back(PendingJournalRecord{cursor, std::move(object)});
    position = e.cursor;
    // Position is the source cursor of the newest record in the batch, so each flush persists
    // exactly what it covers. If a later batch fails, those already flushed stay, and the next run
    // resumes after them.
    if (batch.size() == kMirrorBatch) KEL_TRY_VOID(flushMirrorBatch(journal, cursor_path, source_path, batch, position));
  }
  // Flushes the remainder when the event count is not a multiple of the batch size. The empty
  // check matters because the append needs at least one record.
  if (!batch.empty()) KEL_TRY_VOID(flushMirrorBatch(journal, cursor_path, source_path, batch, position));
  return {};
}

}  // namespace kel::epoch
