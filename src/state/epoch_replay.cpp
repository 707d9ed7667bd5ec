// Reading the events journal as one: bounds, replay in chunks, the per-file
// replay indexes, the cleanup cursor and the acknowledgement sentinel.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "state/epoch.h"
#include "state/owned_files.h"

namespace kel::epoch {

namespace {

// Reads the ledger, the indexed segments and the active journal as one stream of rising cursors.
// JournalRead holds a shared lock on the directory and lists the files in reading order; bounds
// and loadJournalReplaySinceLimit walk that list. Both consult a per-file index, cached under
// g_replay_mutex, which reads on from where it stopped when a file grows and whose marks let a
// replay start near the wanted cursor. The directory lock is taken before the mutex; keep that
// order, or a thread waiting for the file lock would block the others.
constexpr auto log = kel::log::scoped("epoch");
constexpr std::size_t kReplayIndexMax = 64;
// Marks land on records 0, 256, 512 and so on, so a replay that starts from a mark passes over at
// most 256 records before the first wanted one.
constexpr std::size_t kMarkEvery = 256;

struct ReplayMark {
  std::uint64_t cursor = 0;
  std::uint64_t offset = 0;
  std::size_t line = 0;
};

// indexed_end and lines cover only complete lines that were accepted, blank ones included, so
// extend can resume there and lines + 1 is the number of the line where indexing stopped.
// future_schema is set only together with corrupt.
struct ReplayStoreIndex {
  FileIdentity identity;
  std::vector<ReplayMark> marks;
  std::map<std::string, DeathProof, std::less<>> deaths;
  std::uint64_t first_cursor = 0;
  std::uint64_t last_cursor = 0;
  std::size_t records = 0;
  std::size_t lines = 0;
  std::uint64_t indexed_end = 0;
  bool has_tail = false;
  bool corrupt = false;
  bool future_schema = false;

  void reset() { *this = ReplayStoreIndex{}; }

  // Adds to what is already known, so a replaced or shortened file needs a reset first, which
  // replayStoreIndexLocked does. Damaged content is recorded in corrupt and still returns success;
  // failures to read or allocate return an error.
  Result<void> extend(std::string_view path, const FileIdentity& now) {
    identity = now;
    has_tail = false;
    if (now.inode == 0) return {};
    auto opened = owned_files::openRead(std::string(path));
    if (!opened) {
      if (opened.error() == Error::FileNotFound) return {};
      return fail(name_refusal::dropPath(opened.error()));
    }
    int fd = *opened;
    fs_compat::File owner(fd);  // closes it on every return
    JournalLineReader reader(fd, indexed_end, lines);
    for (;;) {
      auto next = KEL_TRY(reader.next());
      if (!next) break;
      const JournalLine& line = *next;
      // An unfinished line is not counted in indexed_end, so the next extend reads it again from
      // its start.
      if (!line.terminated) {
        has_tail = true;
        break;
      }
      if (line.bytes.empty()) {
        lines = line.number;
        indexed_end = line.offset + 1;
        continue;
      }
      auto e = parseJournalLine(line.bytes);
      if (!e) {
        if (e.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
        corrupt = true;
        future_schema = e.error() == Error::FutureLifecycleJournalSchema;
        break;
      }
      if (records > 0 && e->cursor <= last_cursor) {
        corrupt = true;
        break;
      }
      if (const auto* d = std::get_if<ShellDied>(&e->event)) deaths[d->name] = DeathProof{e->cursor, d->exit_code};
      if (records % kMarkEvery == 0) marks.push_back(ReplayMark{e->cursor, line.offset, line.number - 1});
      if (records == 0) first_cursor = e->cursor;
      ++records;
      last_cursor = e->cursor;
      lines = line.number;
      indexed_end = line.offset + line.bytes.size() + 1;
    }
    return {};
  }
};

io_ctx::Mutex g_replay_mutex;
pid_t g_replay_pid = 0;
std::map<std::string, ReplayStoreIndex, std::less<>>* g_indexes = nullptr;

// After a fork the pid differs, so the child begins with an empty map instead of the entries
// copied from its parent. Call this with g_replay_mutex held, before using g_indexes.
void ensureReplayProcessLocked() {
  pid_t pid = ::getpid();
  if (g_replay_pid == pid && g_indexes) return;
  g_replay_pid = pid;
  g_indexes = new std::map<std::string, ReplayStoreIndex, std::less<>>();
}

// Needs g_replay_mutex. The pointer is good only until the next call, which may clear the map to
// make room.
Result<ReplayStoreIndex*> replayStoreIndexLocked(std::string_view path) {
  auto now = KEL_TRY(fileIdentity(path));
  auto it = g_indexes->find(path);
  if (it != g_indexes->end()) {
    ReplayStoreIndex& idx = it->second;
    if (idx.identity == now) return &idx;
    // Extending is valid only if the same file has grown past the indexed part. With indexed_end
    // at 4096, a size of 5000 reads on from there, while 4000 starts over. A corrupt index also
    // starts over, as the bad line may have changed.
    if (now.inode != idx.identity.inode || now.size <= idx.indexed_end || idx.identity == FileIdentity{} ||
        idx.corrupt)
      idx.reset();
    auto r = idx.extend(path, now);
    if (!r) {
      idx.reset();
      return fail(r.error());
    }
    return &idx;
  }
  if (g_indexes->size() >= kReplayIndexMax) g_indexes->clear();
  ReplayStoreIndex idx;
  KEL_TRY_VOID(idx.extend(path, now));
  return &g_indexes->emplace(std::string(path), std::move(idx)).first->second;
}

// Damage comes back as corruption inside a successful result, with the entries before it kept; a
// newer schema is an error. Records up to since are still parsed and checked for order, then
// skipped.
Result<JournalReplay> readJournalStoreSince(std::string_view path, std::uint64_t offset, std::size_t line_number,
                                            std::uint64_t since, std::optional<std::size_t> max_entries,
                                            std::optional<std::uint64_t> high_water) {
  JournalReplay out;
  out.after = since;
  auto opened = owned_files::openRead(std::string(path));
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return out;
    return fail(name_refusal::dropPath(opened.error()));
  }
  int fd = *opened;
  fs_compat::File owner(fd);  // closes it on every return
  JournalLineReader reader(fd, offset, line_number);
  std::uint64_t prev = 0;
  for (;;) {
    auto next = KEL_TRY(reader.next());
    if (!next) break;
    if (next->bytes.empty()) continue;
    auto e = parseJournalLine(next->bytes);
    if (!e) {
      if (e.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
      if (e.error() == Error::FutureLifecycleJournalSchema) {
        futureJournal(path);
        return fail(Error::FutureLifecycleJournalSchema);
      }
      out.corruption = JournalCorruption{next->number, e.error()};
      return out;
    }
    if (e->cursor == 0 || e->cursor <= prev) {
      out.corruption = JournalCorruption{next->number, Error::NonMonotonicJournalCursor};
      return out;
    }
    prev = e->cursor;
    if (e->cursor <= since) continue;
    if (high_water && e->cursor > *high_water) return out;
    // Incomplete means that another wanted record exists. With a limit of 2, records 5 and 6 alone
    // are complete, and a record 7 makes them incomplete. The high-water test comes first, so
    // records beyond it do not count.
    if (max_entries && out.entries.size() >= *max_entries) {
      out.complete = false;
      return out;
    }
    out.entries.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

Result<JournalRead> JournalRead::open(std::string_view home) {
  std::string dir = KEL_TRY(ensureWatchDir(home));
  int fd = KEL_TRY_DROP_PATH(owned_files::openOrCreate(std::string(joinPath(dir, "events.lock"))));
  JournalRead read;
  // Stored before locking so that the destructor closes the descriptor on every later failure.
  read.lock_fd_ = fd;
  for (;;) {
    auto r = posix_compat::flock(fd, LOCK_SH);
    if (r) break;
    if (r.error() != Error::Interrupted) return fail(r.error());
  }
  auto start = readCursor(joinPath(dir, "events.start.cursor"));
  if (start) {
    read.start_cursor_ = *start;
  } else if (start.error() == Error::InvalidJournalCursor) {
    return fail(Error::CorruptJournalStartCursor);
  } else if (start.error() != Error::FileNotFound) {
    return fail(name_refusal::dropPath(start.error()));
  }
  read.cursor_path_ = joinPath(dir, "events.cursor");
  auto index = KEL_TRY(loadSegmentIndex(joinPath(dir, kSegmentIndex)));
  // The files go in cursor order: bounds reports damage if one starts at or below the highest
  // cursor before it.
  read.stores_.push_back(ReplayStore{joinPath(dir, kLedger), std::nullopt});
  for (const auto& s : index)
    read.stores_.push_back(ReplayStore{joinPath(dir, s.file_name), std::make_pair(s.start_cursor, s.end_cursor)});
  read.stores_.push_back(ReplayStore{joinPath(dir, kActiveJournal), std::nullopt});
  return read;
}

JournalRead::JournalRead(JournalRead&& o) noexcept
    : cursor_path_(std::move(o.cursor_path_)),
      start_cursor_(o.start_cursor_),
      stores_(std::move(o.stores_)),
      lock_fd_(o.lock_fd_) {
  o.lock_fd_ = -1;
}

JournalRead::~JournalRead() {
  if (lock_fd_ >= 0) posix_compat::close(lock_fd_);
}

// Fills in the exits of targets while walking the files, a later death replacing an earlier one.
// Damage is reported through the third member of the result, not as an error.
Result<JournalBounds> JournalRead::bounds(std::span<DeathTarget> targets) {
  std::lock_guard guard(g_replay_mutex);
  ensureReplayProcessLocked();
  std::uint64_t high = 0;
  for (const auto& store : stores_) {
    auto* idx = KEL_TRY(replayStoreIndexLocked(store.path));
    if (idx->future_schema) {
      futureJournal(store.path);
      return fail(Error::FutureLifecycleJournalSchema);
    }
    if (store.segment_range &&
        (store.segment_range->first != idx->first_cursor || store.segment_range->second < idx->last_cursor))
      return JournalBounds{high, start_cursor_, true};
    std::uint64_t first = store.segment_range ? store.segment_range->first : idx->first_cursor;
    if (first != 0 && first <= high) return JournalBounds{high, start_cursor_, true};
    high = std::max(high, idx->last_cursor);
    for (auto& t : targets) {
      auto d = idx->deaths.find(t.backing_id);
      if (d != idx->deaths.end()) t.exit = d->second;
    }
    // Checked after high and the deaths are updated, so the good records of a damaged file still
    // count. A segment named 41-90 that ends at 80 gives high 80 and is reported as damaged.
    if (idx->corrupt || idx->has_tail || (store.segment_range && store.segment_range->second != idx->last_cursor))
      return JournalBounds{high, start_cursor_, true};
  }
  auto issued = readCursor(cursor_path_);
  if (!issued) {
    if (issued.error() == Error::FileNotFound || issued.error() == Error::InvalidJournalCursor)
      return JournalBounds{high, start_cursor_, false};
    return fail(name_refusal::dropPath(issued.error()));
  }
  if (*issued > high) {
    // The files may hold no records while the issued cursor sits just before the start: start 101
    // with issued 100 is consistent. Any other issued cursor above high has no record to match it.
    if (start_cursor_ != 0 && *issued == start_cursor_ - 1) return JournalBounds{*issued, start_cursor_, false};
    return JournalBounds{high, start_cursor_, true};
  }
  return JournalBounds{high, start_cursor_, false};
}

name_refusal::Refused<JournalBounds> readJournalBounds(std::string_view home) {
  auto read = KEL_TRY(JournalRead::open(home));
  return read.bounds();
}

Result<JournalReplay> loadJournalReplaySinceLimit(std::string_view home, ReplayFrom from,
                                                  std::optional<std::size_t> max_entries,
                                                  std::optional<std::uint64_t> high_water) {
  auto read = KEL_TRY(JournalRead::open(home));
  JournalReplay out;
  std::uint64_t since = from.cursor;
  std::uint64_t start = read.startCursor();
  // With a start of 101, resuming after 100 misses nothing, but resuming after 99 would miss
  // record 100. Such a caller is told to take a snapshot and gets the entries from the beginning.
  if (from.kind == ReplayFrom::Kind::resume_after && since != 0 && start != 0 && since < start - 1) {
    out.snapshot_required = true;
    since = 0;
  }
  out.after = since;
  out.journal_start_cursor = start;
  std::lock_guard guard(g_replay_mutex);
  ensureReplayProcessLocked();
  std::uint64_t cur = since;
  for (const auto& store : read.stores()) {
    if (store.segment_range && store.segment_range->second <= cur) continue;
    auto* idx = KEL_TRY(replayStoreIndexLocked(store.path));
    if (store.segment_range &&
        (store.segment_range->first != idx->first_cursor || store.segment_range->second < idx->last_cursor)) {
      out.corruption = JournalCorruption{1, Error::CorruptLifecycleJournal};
      return out;
    }
    // A damaged file is read even if its good records all lie at or below cur, so that the damage
    // is reported with its line.
    if (idx->has_tail || idx->corrupt || idx->last_cursor > cur) {
      // Finds the last mark at or below cur: with marks at 1, 257 and 513 and cur 300, upper_bound
      // gives 513 and one step back gives 257. Without such a mark, reading starts at the top of
      // the file.
      auto mark = std::upper_bound(idx->marks.begin(), idx->marks.end(), cur,
                                   [](std::uint64_t c, const ReplayMark& m) { return c < m.cursor; });
      std::uint64_t offset = 0;
      std::size_t line = 0;
      if (mark != idx->marks.begin()) {
        --mark;
        offset = mark->offset;
        line = mark->line;
      }
      std::optional<std::size_t> room;
      // The limit spans all files. Once it is used up, room is 0 and the next file is still read,
      // so that a further record turns complete to false.
      if (max_entries) room = *max_entries - std::min(*max_entries, out.entries.size());
      auto part = KEL_TRY(readJournalStoreSince(store.path, offset, line, cur, room, high_water));
      for (auto& e : part.entries) out.entries.push_back(std::move(e));
      if (!out.entries.empty()) cur = std::max(cur, out.entries.back().cursor);
      if (!part.complete) {
        out.complete = false;
        return out;
      }
      if (part.corruption) {
        out.corruption = part.corruption;
        return out;
      }
      if (store.segment_range && store.segment_range->second != idx->last_cursor) {
        out.corruption = JournalCorruption{idx->lines + 1, Error::CorruptLifecycleJournal};
        return out;
      }
    } else if (store.segment_range && store.segment_range->second != idx->last_cursor) {
      out.corruption = JournalCorruption{idx->lines + 1, Error::CorruptLifecycleJournal};
      return out;
    }
    if (high_water && cur >= *high_water) break;
  }
  return out;
}

Result<std::vector<JournalEntry>> loadJournalEventsSince(std::string_view home, std::uint64_t cursor) {
  auto replay = KEL_TRY(loadJournalReplaySinceLimit(home, {ReplayFrom::Kind::resume_after, cursor}, std::nullopt,
                                                    std::nullopt));
  if (replay.corruption) {
    log.err("lifecycle journal replay under {} stopped on corruption", text_sanitize::escapeControlsForLog(home));
    return fail(Error::CorruptLifecycleJournal);
  }
  return std::move(replay.entries);
}

Result<JournalReplay> loadJournalReplayFromPath(std::string_view path) {
  std::lock_guard guard(g_replay_mutex);
  return readJournalStoreSince(path, 0, 0, 0, std::nullopt, std::nullopt);
}

name_refusal::Refused<std::optional<std::uint64_t>> readCleanupCursor(std::string_view home) {
  auto v = readCursor(joinPath(watchDirPath(home), "events.cleanup.cursor"));
  if (!v) {
    if (v.error() == Error::FileNotFound) return std::optional<std::uint64_t>{};
    return fail(std::move(v.error()));
  }
  return std::optional<std::uint64_t>(*v);
}

// Best effort: the file is created but nothing is written to it, and a failure is dropped without
// a report.
void writeAckDegradedSentinel(std::string_view watch_dir) {
  // The watch directory and its files are private to the user.
  auto fd = owned_files::openOrCreate(joinPath(watch_dir, "ack.degraded"), O_WRONLY);
  if (!fd) return;
  (void)posix_compat::fsync(*fd);
  posix_compat::close(*fd);
}

// Answers from the cached index without parsing the file, so success means only that no damage is
// known. A verdict counts only while the file's identity is unchanged.
Result<void> knownCorruptReplayStore(std::string_view path) {
  std::lock_guard guard(g_replay_mutex);
  ensureReplayProcessLocked();
  auto it = g_indexes->find(path);
  if (it == g_indexes->end() || !it->second.corrupt || it->second.future_schema) return {};
  auto now = KEL_TRY(fileIdentity(path));
  if (now == it->second.identity) return fail(Error::CorruptLifecycleJournal);
  return {};
}

}  // namespace kel::epoch
