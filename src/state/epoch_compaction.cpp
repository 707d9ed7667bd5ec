// Compaction of the active journal under its intent file, recovery of an
// interrupted compaction, the ledger fold and the start-time quarantine.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "state/epoch.h"
#include "state/owned_files.h"

namespace kel::epoch {

namespace {

constexpr auto log = kel::log::scoped("epoch");
#if defined(KEL_TEST_SEAMS)
// In compactJournalLocked the hook receives 1 to 8 in order, and 2 repeats once per planned
// segment, so a test can stop the compaction between two durable writes.
void (*g_step_hook)(int) = nullptr;
#endif

void step([[maybe_unused]] int n) {
#if defined(KEL_TEST_SEAMS)
  if (g_step_hook) g_step_hook(n);
#endif
}

// The result is empty both for a path without a slash and for one whose only slash is the first
// character; compactJournalLocked refuses an empty directory.
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(path.substr(0, slash));
}


// The callback gets the line without its newline, its start offset and the offset just past its
// newline, and stops the walk by returning false. For "ab\ncd" the calls carry 0 and 3, then 0
// moved on to 3 and 5: an unterminated last line is still delivered, while a trailing newline adds
// no empty line.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (!f(text.substr(pos, end - pos), pos, nl == std::string_view::npos ? text.size() : nl + 1)) return;
    pos = end + 1;
  }
}

std::string segmentLines(std::string_view prefix, std::span<const Segment> list) {
  std::string out;
  for (const auto& s : list)
    out += std::string(prefix) + std::to_string(s.start_cursor) + " " + std::to_string(s.end_cursor) + " " +
           s.file_name + "\n";
  return out;
}

// A missing file counts as success, so a recovery that is itself interrupted can repeat its
// deletions.
Result<void> deleteIfPresent(std::string_view path) {
  auto r = posix_compat::unlink(path);
  if (!r && r.error() != Error::FileNotFound) return fail(r.error());
  return {};
}

// Syncing the directory is what makes created, replaced and removed names durable. The descriptor
// is closed before the result is returned, so a failed sync does not leak it.
Result<void> syncDir(std::string_view dir) {
  int fd = KEL_TRY(posix_compat::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  auto r = posix_compat::fsync(fd);
  posix_compat::close(fd);
  return r;
}

}  // namespace

#if defined(KEL_TEST_SEAMS)
void setCompactionStepHook(void (*hook)(int)) { g_step_hook = hook; }
#endif

// Both phases rewrite the whole file with the same two lists. The pre-fold index is stored beside
// the plan because the fold shortens the index, and recovery has to put the longer list back
// before it folds again.
Result<void> writeCompactionIntent(std::string_view path, CompactionIntentPhase phase,
                                   std::span<const Segment> planned, std::span<const Segment> pre_fold) {
  std::string text = phase == CompactionIntentPhase::publishing ? "phase publishing\n" : "phase fold_committed\n";
  text += segmentLines("plan ", planned);
  text += segmentLines("index ", pre_fold);
  return name_refusal::dropPath(writeFileAtomicWithDurability(path, text));
}

// Accepts exactly three space-separated fields: start, end, file name. The name may hold no slash,
// so it stays inside the journal directory, and the end cursor derived from it must equal the
// written one. Ranges must ascend without overlap: after a segment ending at 40, a start of 40 is
// refused and 41 is accepted.
Result<void> appendCompactionIntentSegment(std::vector<Segment>& list, std::string_view item) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < item.size()) {
    while (pos < item.size() && item[pos] == ' ') ++pos;
    std::size_t end = item.find(' ', pos);
    if (end == std::string_view::npos) end = item.size();
    if (end > pos) fields.push_back(item.substr(pos, end - pos));
    pos = end;
  }
  if (fields.size() != 3) return fail(Error::CorruptJournalCompactionIntent);
  auto start = parseJournalInteger(fields[0]);
  auto end = parseJournalInteger(fields[1]);
  if (!start || !end) return fail(Error::CorruptJournalCompactionIntent);
  std::string_view name = fields[2];
  if (name.find('/') != std::string_view::npos || *end < *start) return fail(Error::CorruptJournalCompactionIntent);
  std::uint64_t named_end = KEL_TRY(segmentEndCursor(name, *start));
  if (named_end != *end) return fail(Error::CorruptJournalCompactionIntent);
  if (!list.empty() && *start <= list.back().end_cursor) return fail(Error::CorruptJournalCompactionIntent);
  list.push_back(Segment{*start, *end, std::string(name)});
  return {};
}

// Reads two forms. One opens with a phase line followed by "plan" and "index" lines; the other is
// bare segment lines with no phase. Mixing them, or repeating the phase line, is corruption,
// because recovery follows a different path for each form.
Result<CompactionIntent> parseCompactionIntent(std::string_view text) {
  CompactionIntent intent;
  bool header = false, older = false;
  Result<void> status;
  forEachLine(text, [&](std::string_view line, std::size_t, std::size_t) {
    if (line.empty()) return true;
    if (line == "phase publishing" || line == "phase fold_committed") {
      if (header || older) {
        status = fail(Error::CorruptJournalCompactionIntent);
        return false;
      }
      intent.phase = line == "phase publishing" ? CompactionIntentPhase::publishing
                                                : CompactionIntentPhase::fold_committed;
      // Set by the phase line and not by the index lines, so an index that was empty before the
      // fold is still told apart from the form that carries no snapshot.
      intent.has_pre_fold_snapshot = true;
      header = true;
    } else if (line.starts_with("plan ") || line.starts_with("index ")) {
      if (!header) {
        status = fail(Error::CorruptJournalCompactionIntent);
        return false;
      }
      bool plan = line.starts_with("plan ");
      status = appendCompactionIntentSegment(plan ? intent.planned : intent.pre_fold_segments,
                                             line.substr(plan ? 5 : 6));
      if (!status) return false;
    } else {
      if (header) {
        status = fail(Error::CorruptJournalCompactionIntent);
        return false;
      }
      older = true;
      status = appendCompactionIntentSegment(intent.planned, line);
      if (!status) return false;
    }
    return true;
  });
  KEL_TRY_VOID(status);
  // recoverCompactionLocked takes the last planned segment without a further check, so an empty
  // plan has to be refused here.
  if (intent.planned.empty()) return fail(Error::CorruptJournalCompactionIntent);
  return intent;
}

// Moves the records of an oversized journal into sealed segments. The order is intent, segments,
// emptied journal, index, fold, second intent phase, deletions, intent removed. Records stay in
// the journal until their segments are durable, and recoverCompactionLocked relies on this order
// to tell how far a run got. A journal that is missing or no larger than the threshold is left
// alone.
name_refusal::Refused<void> compactJournalLocked(std::string_view journal, std::string_view start_cursor_path) {
  auto meta = fs_compat::Dir::cwd().statFile(journal);
  if (!meta) {
    if (meta.error() == Error::FileNotFound) return {};
    return fail(meta.error());
  }
  if (meta->size <= kCompactionThreshold) return {};
  std::string content = KEL_TRY(owned_files::readAlloc(journal, meta->size + 1));
  // Validate and plan in one walk: records are parsed once here.
  struct Rec {
    std::uint64_t cursor;
    std::size_t offset;
    std::size_t end;
  };
  std::vector<Rec> recs;
  name_refusal::Refused<void> bad;
  forEachLine(content, [&](std::string_view line, std::size_t off, std::size_t end) {
    if (line.empty()) return true;
    auto e = parseJournalLine(line);
    if (!e) {
      bad = fail(corruptJournal(journal, "a record does not parse"));
      return false;
    }
    // Strict increase matters because segments are named and compared by their first and last
    // cursor; a duplicate would make those ranges overlap. Zero is not accepted as a record's
    // cursor.
    if (e->cursor == 0 || (!recs.empty() && e->cursor <= recs.back().cursor)) {
      bad = fail(corruptJournal(journal, "cursors are not strictly increasing"));
      return false;
    }
    recs.push_back(Rec{e->cursor, off, end});
    return true;
  });
  KEL_TRY_VOID(bad);
  if (recs.empty()) {
    return fail(corruptJournal(journal, "no record carries a cursor"));
  }
  auto start = readCursor(start_cursor_path);
  if (!start) {
    if (start.error() == Error::FileNotFound) {
      // The start cursor is set to the first record before anything moves. A value that already
      // exists is kept.
      KEL_TRY_VOID(writeCursorAtomic(start_cursor_path, recs.front().cursor));
    } else if (start.error() == Error::InvalidJournalCursor) {
      return fail(Error::CorruptJournalStartCursor);
    } else {
      return fail(start.error());
    }
  }
  std::string dir = dirOf(journal);
  if (dir.empty()) return fail(Error::InvalidJournalPath);
  std::string index_path = joinPath(dir, kSegmentIndex);
  std::string intent_path = joinPath(dir, kCompactionIntent);
  struct Planned {
    Segment segment;
    std::size_t start_offset;
    std::size_t end_offset;
  };
  std::vector<Planned> plan;
  std::size_t seg_start = 0;
  std::uint64_t seg_first = recs.front().cursor, prev_cursor = recs.front().cursor;
  // A segment closes before the record that would push it past the limit. With a limit of 100 and
  // records ending at 60, 90 and 130, the third record closes the segment at 90 and begins the
  // next. Records are not split, so one larger than the limit gets an oversized segment of its
  // own.
  for (std::size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].end - seg_start > kSegmentLimit) {
      plan.push_back(Planned{Segment{seg_first, prev_cursor, segmentFileName(seg_first, prev_cursor)}, seg_start,
                             recs[i].offset});
      seg_start = recs[i].offset;
      seg_first = recs[i].cursor;
    }
    prev_cursor = recs[i].cursor;
  }
  // The last slice runs to the end of the content and each earlier one ends where the next begins,
  // so the slices joined together give back the journal byte for byte, blank lines included.
  plan.push_back(
      Planned{Segment{seg_first, prev_cursor, segmentFileName(seg_first, prev_cursor)}, seg_start, content.size()});
  std::vector<Segment> planned;
  for (const auto& p : plan) planned.push_back(p.segment);
  // The index has to be read before the intent is written, and the intent has to be durable before
  // the first segment appears; otherwise leftover segments would have no plan to explain them.
  auto pre_fold = KEL_TRY(loadSegmentIndex(index_path));
  KEL_TRY_VOID(writeCompactionIntent(intent_path, CompactionIntentPhase::publishing, planned, pre_fold));
  step(1);
  for (const auto& p : plan) {
    std::string path = joinPath(dir, p.segment.file_name);
    std::string_view slice = std::string_view(content).substr(p.start_offset, p.end_offset - p.start_offset);
    // A segment that already carries the name is accepted only if its bytes match the slice.
    // Differing content stops the compaction while the journal still holds all the records.
    auto existing = fs_compat::Dir::cwd().statFile(path);
    if (existing) {
      auto bytes = KEL_TRY(owned_files::readAlloc(path, slice.size() + 1));
      if (bytes != slice) return fail(Error::LifecycleJournalSegmentExists);
    } else if (existing.error() == Error::FileNotFound) {
      // Sealed: read-only from the moment it has its name.
      KEL_TRY_VOID(writeFileAtomicWithDurability(path, slice, 0400));
    } else {
      return fail(existing.error());
    }
    step(2);
  }
  // From here the segments hold the moved records in place of the journal, so this must follow the
  // last segment write.
  KEL_TRY_VOID(writeFileAtomicWithDurability(journal, ""));
  step(3);
  // After a stop before this point the segments are named only in the intent, and recovery lists
  // them from there. Appending only what is missing lets the step be repeated.
  for (const auto& s : planned) KEL_TRY_VOID(appendSegmentIndexIfMissing(index_path, s));
  step(4);
  KEL_TRY_VOID(foldSealedSegmentsIntoLedgerLocked(dir, index_path));
  step(5);
  // This must be durable before segment files are deleted. If five segments were planned and the
  // first three were folded and removed under the publishing phase, recovery would take the gap
  // for an unfinished publish and delete the other two as well.
  KEL_TRY_VOID(writeCompactionIntent(intent_path, CompactionIntentPhase::fold_committed, planned, pre_fold));
  step(6);
  KEL_TRY_VOID(deleteUnindexedJournalSegments(dir, index_path));
  step(7);
  // The intent goes last, since while it exists an interrupted clean-up is picked up again by
  // recoverCompactionLocked.
  KEL_TRY_VOID(deleteIfPresent(intent_path));
  KEL_TRY_VOID(syncDir(dir));
  step(8);
  return noteJournalRotation(journal);
}

// Finishes or undoes a compaction according to its intent file; without one there is nothing to
// do. A committed fold needs just the deletions, a publishing phase is rolled back or replayed,
// and an intent without a phase is judged from the journal, index and ledger. On failure the
// intent stays in place for the next attempt.
name_refusal::Refused<void> recoverCompactionLocked(std::string_view dir, std::string_view journal) {
  std::string intent_path = joinPath(dir, kCompactionIntent);
  auto text = KEL_TRY(owned_files::readWholeIfPresent(intent_path));
  if (!text) return {};
  auto intent = KEL_TRY(parseCompactionIntent(*text));
  std::string index_path = joinPath(dir, kSegmentIndex);
  auto finish = [&]() -> Result<void> {
    KEL_TRY_VOID(deleteIfPresent(intent_path));
    KEL_TRY_VOID(syncDir(dir));
    return noteJournalRotation(journal);
  };
  std::uint64_t last_planned = intent.planned.back().end_cursor;
  if (intent.has_pre_fold_snapshot && intent.phase == CompactionIntentPhase::fold_committed) {
    KEL_TRY_VOID(deleteUnindexedJournalSegments(dir, index_path));
    return finish();
  }
  if (intent.has_pre_fold_snapshot) {
    // A missing planned file means publishing did not finish. The loop still goes on to the
    // remaining files, so a segment with the wrong cursor range is reported as corruption before
    // anything is deleted.
    bool all = true;
    for (const auto& s : intent.planned) {
      std::string path = joinPath(dir, s.file_name);
      auto present = fs_compat::Dir::cwd().statFile(path);
      if (!present) {
        if (present.error() != Error::FileNotFound) return fail(present.error());
        all = false;
        continue;
      }
      auto scan = KEL_TRY(scanJournalFile(path));
      if (scan.first_cursor != s.start_cursor || scan.last_cursor != s.end_cursor) {
        return fail(corruptJournalSegment(path, "cursor range disagrees with the segment index"));
      }
    }
    // The journal is emptied only after the last segment is published, so with one missing it
    // still holds all the planned records. The published copies can be dropped and a later
    // compaction starts afresh.
    if (!all) {
      for (const auto& s : intent.planned) KEL_TRY_VOID(deleteIfPresent(joinPath(dir, s.file_name)));
      KEL_TRY_VOID(deleteIfPresent(intent_path));
      return syncDir(dir);
    }
    // The interrupted fold may already have cut the index, so it is set back to the list from
    // before the fold and the planned segments are added again. Records that did reach the ledger
    // are skipped as duplicates when foldIntoLedgerLocked runs a second time.
    KEL_TRY_VOID(writeSegmentIndexAtomic(index_path, intent.pre_fold_segments));
    for (const auto& s : intent.planned) KEL_TRY_VOID(appendSegmentIndexIfMissing(index_path, s));
    auto active = KEL_TRY(owned_files::readWholeIfPresent(journal));
    if (active) {
      std::string kept;
      name_refusal::Refused<void> bad;
      forEachLine(*active, [&](std::string_view line, std::size_t, std::size_t) {
        if (line.empty()) return true;
        auto e = parseJournalLine(line);
        if (!e) {
          bad = fail(corruptJournal(journal, "a record does not parse while recovering a compaction"));
          return false;
        }
        // Cursors up to the last planned one are held by the segments. With a last planned cursor
        // of 50 and a journal holding 48 to 52, only 51 and 52 stay; a journal that was already
        // emptied passes through unchanged.
        if (e->cursor > last_planned) {
          kept += line;
          kept += '\n';
        }
        return true;
      });
      KEL_TRY_VOID(bad);
      KEL_TRY_VOID(writeFileAtomicWithDurability(journal, kept));
    }
    KEL_TRY_VOID(foldSealedSegmentsIntoLedgerLocked(dir, index_path));
    KEL_TRY_VOID(writeCompactionIntent(intent_path, CompactionIntentPhase::fold_committed, intent.planned,
                                       intent.pre_fold_segments));
    KEL_TRY_VOID(deleteUnindexedJournalSegments(dir, index_path));
    return finish();
  }
  // The older form: decide from the active journal alone.
  auto active = KEL_TRY(owned_files::readWholeIfPresent(journal));
  // One journal record at or below the last planned cursor shows that the journal was not emptied,
  // so the planned files are copies of what it still holds.
  bool still_full = false;
  if (active) {
    name_refusal::Refused<void> bad;
    forEachLine(*active, [&](std::string_view line, std::size_t, std::size_t) {
      if (line.empty()) return true;
      auto e = parseJournalLine(line);
      if (!e) {
        bad = fail(corruptJournal(journal, "a record does not parse"));
        return false;
      }
      if (e->cursor <= last_planned) still_full = true;
      return true;
    });
    KEL_TRY_VOID(bad);
  }
  auto index = KEL_TRY(loadSegmentIndex(index_path));
  if (still_full) {
    for (const auto& s : intent.planned) {
      // A planned file that the index lists is kept, because deleting it would leave the index
      // pointing at nothing.
      bool listed = std::any_of(index.begin(), index.end(), [&](const Segment& x) { return x.file_name == s.file_name; });
      if (!listed) KEL_TRY_VOID(deleteIfPresent(joinPath(dir, s.file_name)));
    }
    return finish();
  }
  for (const auto& s : intent.planned) {
    std::string path = joinPath(dir, s.file_name);
    auto present = fs_compat::Dir::cwd().statFile(path);
    if (!present) {
      if (present.error() == Error::FileNotFound) continue;
      return fail(present.error());
    }
    auto scan = KEL_TRY(scanJournalFile(path));
    if (scan.first_cursor != s.start_cursor || scan.last_cursor != s.end_cursor) {
      return fail(corruptJournalSegment(path, "cursor range disagrees with the segment index"));
    }
    // A segment with the same start must match in end and name too. The same start with a
    // different range means that the index and the plan contradict each other.
    auto same = std::find_if(index.begin(), index.end(), [&](const Segment& x) { return x.start_cursor == s.start_cursor; });
    if (same != index.end()) {
      if (same->end_cursor == s.end_cursor && same->file_name == s.file_name) continue;
      return fail(Error::CorruptJournalSegmentIndex);
    }
    std::string ledger_path = joinPath(dir, kLedger);
    auto ledger = KEL_TRY(loadJournalReplayFromPath(ledger_path));
    if (ledger.corruption || !ledger.complete) {
      return fail(corruptJournal(ledger_path, "the ledger is truncated or unparseable"));
    }
    // A segment absent from the index was either folded already or not yet listed. The ledger
    // decides: if it holds every cursor of the segment, the segment needs no listing.
    std::set<std::uint64_t> in_ledger;
    for (const auto& e : ledger.entries) in_ledger.insert(e.cursor);
    auto seg = KEL_TRY(loadJournalReplayFromPath(path));
    if (seg.corruption || !seg.complete) {
      return fail(corruptJournalSegment(path, "the segment is truncated or unparseable"));
    }
    bool folded = std::all_of(seg.entries.begin(), seg.entries.end(),
                              [&](const JournalEntry& e) { return in_ledger.contains(e.cursor); });
    if (folded) continue;
    if (!index.empty() && s.start_cursor <= index.back().end_cursor)
      return fail(Error::UnrecoverableLegacyCompactionIntent);
    KEL_TRY_VOID(appendSegmentIndex(index_path, s.start_cursor, s.file_name));
    // Keeps the local list in step with the file, so the next planned segment is compared against
    // this one's end cursor.
    index.push_back(s);
  }
  return finish();
}

// ---- acknowledgements and the fold ------------------------------------------

std::atomic<std::int64_t>& ackRegistryDegraded() {
  // Wall-clock time in milliseconds, with zero meaning unset. ackFleet reports a degraded registry
  // until the mark is older than the staleness window.
  static std::atomic<std::int64_t> mark{0};
  return mark;
}

// Falls back to one day when the variable is unset, malformed or outside the range of one minute
// to 30 days. Values are not clamped: 30000 gives 86400000, not 60000.
std::int64_t ackStalenessMs() {
  auto v = env_vars::get(env_vars::Var::KEL_JOURNAL_ACK_STALENESS_MS);
  if (!v) return 86400000;
  // strchr also matches the terminating NUL, so the trimming tests the character itself as well; a
  // NUL inside the value then makes the number invalid instead of passing for a blank.
  std::string_view t = *v;
  while (!t.empty() && std::strchr(" \t\r\n", t.front()) && t.front()) t.remove_prefix(1);
  while (!t.empty() && std::strchr(" \t\r\n", t.back()) && t.back()) t.remove_suffix(1);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || n < 60000 || n > 2592000000LL)
    return 86400000;
  return n;
}

// Each part is preceded by its length as eight little-endian bytes, so the pairs "ab", "c" and
// "a", "bc" hash differently. The hex digest keeps slashes and other odd characters in the names
// out of the file name, and ackFleet looks for the ".cursor" ending.
std::string ackRecordName(std::string_view ack_client, std::string_view subscriber) {
  std::string material;
  auto put_len = [&](std::uint64_t n) {
    for (int i = 0; i < 8; ++i) material += static_cast<char>((n >> (8 * i)) & 0xFF);
  };
  put_len(ack_client.size());
  material += ack_client;
  put_len(subscriber.size());
  material += subscriber;
  auto hex = sha256::hex(sha256::digest(material));
  std::string out(hex.data(), hex.size());
  return out + ".cursor";
}

namespace {

// Degraded means the acknowledgements cannot be relied on and the acknowledgement rule is off.
// Empty means that no current record sets a limit. The cursor below counts only for min_acked.
struct AckFleet {
  enum class Kind : std::uint8_t { degraded, empty, min_acked } kind = Kind::empty;
  std::uint64_t min_acked = 0;
};

// Looks at the in-memory mark, the sentinel file, the record files and the snapshot lock, in that
// order. An error other than a missing file gives degraded, which holds records back instead of
// trimming on partial knowledge.
AckFleet ackFleet(std::string_view dir) {
  const std::int64_t now = io_ctx::systemClock().wallMs();
  const std::int64_t s = ackStalenessMs();
  std::int64_t mark = ackRegistryDegraded().load();
  if (mark != 0 && now - mark <= s) return {AckFleet::Kind::degraded};
  auto degraded = [](Error e) {
    log.warn("ack registry unavailable; retaining journal fold err={}", errorName(e));
    return AckFleet{AckFleet::Kind::degraded};
  };
  // Rounds down for negative times too: -1 ns becomes -1 ms, where plain division would give 0.
  auto floorMs = [](std::int64_t ns) { return ns >= 0 ? ns / 1000000 : -((-ns + 999999) / 1000000); };
  std::string sentinel = joinPath(dir, "ack.degraded");
  auto st = fs_compat::Dir::cwd().statFile(sentinel);
  if (st) {
    // The sentinel has the same lifetime as the in-memory mark but outlasts the process. Once it
    // is too old it is removed and the records are consulted again.
    if (now - floorMs(st->mtime) <= s) return {AckFleet::Kind::degraded};
    auto r = posix_compat::unlink(sentinel);
    if (!r && r.error() != Error::FileNotFound) return degraded(r.error());
  } else if (st.error() != Error::FileNotFound) {
    return degraded(st.error());
  }
  std::optional<std::uint64_t> lowest;
  std::string acked = joinPath(dir, "acked");
  auto ad = fs_compat::openDirAbsolute(acked, {.iterate = true});
  if (ad) {
    auto it = ad->iterate();
    for (;;) {
      auto entry = it.next();
      if (!entry) return degraded(entry.error());
      if (!*entry) break;
      if ((*entry)->kind != fs_compat::Kind::file || !(*entry)->name.ends_with(".cursor")) continue;
      std::string path = joinPath(acked, (*entry)->name);
      auto m = fs_compat::Dir::cwd().statFile(path);
      if (!m) {
        if (m.error() == Error::FileNotFound) continue;
        return degraded(m.error());
      }
      // The modification time serves as the age of the acknowledgement. Expired records are
      // deleted, so a subscriber that went away does not hold the journal back for good.
      if (now - floorMs(m->mtime) > s) {
        auto r = posix_compat::unlink(path);
        if (!r && r.error() != Error::FileNotFound) return degraded(r.error());
        continue;
      }
      // An unreadable record cannot be skipped, since its cursor might be the lowest. A file that
      // vanished after the listing is simply gone.
      auto v = readCursor(path);
      if (!v) {
        if (v.error() == Error::FileNotFound) continue;
        return degraded(v.error().error);
      }
      lowest = lowest ? std::min(*lowest, *v) : *v;
    }
  } else if (ad.error() != Error::FileNotFound) {
    return degraded(ad.error());
  }
  // A non-blocking attempt shows whether someone holds the snapshot lock; closing the descriptor
  // releases it again if the attempt succeeded. While it is held the minimum is 0, so the
  // acknowledgement rule trims nothing.
  auto lock = private_file::openOwnedAt(AT_FDCWD, std::string(joinPath(dir, "events.snapshot.lock")).c_str(), O_RDWR);
  if (lock) {
    auto probe = posix_compat::flock(*lock, LOCK_EX | LOCK_NB);
    posix_compat::close(*lock);
    if (!probe) {
      if (probe.error() == Error::WouldBlock) return {AckFleet::Kind::min_acked, 0};
      return degraded(probe.error());
    }
  } else if (lock.error() != Error::FileNotFound) {
    return degraded(lock.error());
  }
  if (lowest) return {AckFleet::Kind::min_acked, *lowest};
  return {AckFleet::Kind::empty};
}

// Walks every record of the fold's inputs in order with the per-input checks.
template <class F>
name_refusal::Refused<void> walkInputs(std::span<const std::string> inputs, F&& f) {
  for (const auto& path : inputs) {
    auto opened = owned_files::openRead(std::string(path));
    if (!opened) {
      if (opened.error() == Error::FileNotFound) continue;
      return fail(opened.error());
    }
    int fd = *opened;
    fs_compat::File owner(fd);  // closes it on every return
    JournalLineReader reader(fd);
    // Reset for each input, so order is enforced within a file but not between files. Overlap
    // between the ledger and a segment is expected after an interrupted fold and is handled by the
    // caller.
    std::optional<std::uint64_t> prev;
    for (;;) {
      auto next = KEL_TRY(reader.next());
      if (!next) break;
      if (next->bytes.empty()) continue;
      auto e = parseJournalLine(next->bytes);
      if (!e) {
        // Lack of memory and a newer record schema are passed on as themselves, because neither
        // means that the file is damaged.
        if (e.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
        if (e.error() == Error::FutureLifecycleJournalSchema) {
          futureJournal(path);
          return fail(Error::FutureLifecycleJournalSchema);
        }
        return fail(corruptJournal(path, "the ledger inputs are truncated or unparseable"));
      }
      if (prev && e->cursor <= *prev) {
        return fail(corruptJournal(path, "cursors are not strictly increasing"));
      }
      prev = e->cursor;
      KEL_TRY_VOID(f(*e, next->bytes));
    }
  }
  return {};
}

}  // namespace

// Rewrites the ledger from itself and the first k segments, in two passes. The first finds which
// records must survive and where a size cap would cut, the second writes the survivors. False
// means that there was nothing to do. The segment files and the index are left for the caller to
// tidy.
name_refusal::Refused<bool> foldIntoLedgerLocked(std::string_view dir, std::span<const Segment> segments,
                                                 std::size_t k) {
  // Adds up the ledger, the active journal and all the segments, including those not folded this
  // time, as the cap applies to the whole retained history.
  std::uint64_t window = 0;
  auto add = [&](std::string_view path) -> Result<void> {
    auto id = KEL_TRY(fileIdentity(path));
    window += id.size;
    return {};
  };
  std::string ledger = joinPath(dir, kLedger);
  KEL_TRY_VOID(add(ledger));
  KEL_TRY_VOID(add(joinPath(dir, kActiveJournal)));
  for (const auto& s : segments) KEL_TRY_VOID(add(joinPath(dir, s.file_name)));
  bool over = window > kWindowMaxBytes;
  // With no segment to fold, an oversized window still makes the ledger worth rewriting.
  if (k == 0 && !over) return false;
  std::vector<std::string> inputs{ledger};
  for (std::size_t i = 0; i < k && i < segments.size(); ++i) inputs.push_back(joinPath(dir, segments[i].file_name));
  std::map<std::string, std::uint64_t, std::less<>> latest_deaths;
  std::uint64_t latest_epoch = 0, source_high_cursor = 0, source_high = 0, counted = 0;
  std::optional<std::uint64_t> cap_cursor;
  KEL_TRY_VOID(walkInputs(inputs, [&](const JournalEntry& e, std::string_view line) -> Result<void> {
    // Moves the cap forward until enough bytes are covered. With a window of 120, a target of 80
    // and lines of 15 bytes including the newline, the count goes 15, 30, 45, so the third
    // record's cursor becomes the cap.
    if (over && counted < window - kWindowTargetBytes) {
      counted += line.size() + 1;
      cap_cursor = e.cursor;
    }
    std::optional<std::uint64_t> source;
    if (const auto* c = std::get_if<ShellCreated>(&e.event)) source = c->source_cursor;
    if (const auto* d = std::get_if<ShellDied>(&e.event)) {
      source = d->source_cursor;
      auto& v = latest_deaths[d->name];
      v = std::max(v, e.cursor);
    }
    // Only a strictly higher source cursor replaces the holder, so among equals the earliest
    // record is the one protected from trimming.
    if (source && *source > source_high) {
      source_high = *source;
      source_high_cursor = e.cursor;
    }
    if (std::holds_alternative<EpochChanged>(e.event)) latest_epoch = std::max(latest_epoch, e.cursor);
    return {};
  }));
  AckFleet fleet = ackFleet(dir);
  std::optional<std::uint64_t> epoch_cursor, cleanup;
  auto e = readCursor(joinPath(dir, "events.epoch.cursor"));
  if (e) {
    epoch_cursor = *e;
  } else if (e.error() == Error::InvalidJournalCursor) {
    return fail(Error::CorruptJournalEpochCursor);
  } else if (e.error() != Error::FileNotFound) {
    return fail(e.error());
  }
  auto kc = readCursor(joinPath(dir, "events.cleanup.cursor"));
  // An unreadable cleanup cursor only logs a warning: without it neither the acknowledgement rule
  // nor the cap applies, so the boundary stays at 0 and nothing is trimmed by age.
  if (kc) {
    cleanup = *kc;
  } else if (kc.error() != Error::FileNotFound) {
    log.warn("cleanup cursor unreadable; retaining journal fold err={}", errorName(kc.error()));
  }
  std::uint64_t base = 0, boundary = 0;
  bool ack_rule = epoch_cursor && cleanup && fleet.kind != AckFleet::Kind::degraded;
  if (ack_rule) {
    // Takes the most cautious limit: just before the epoch, the cleanup cursor and the lowest
    // acknowledgement. An epoch at 100, cleanup at 80 and an acknowledgement at 60 give 60. The
    // zero case keeps the subtraction from wrapping.
    base = std::min(*epoch_cursor == 0 ? 0 : *epoch_cursor - 1, *cleanup);
    if (fleet.kind == AckFleet::Kind::min_acked) base = std::min(base, fleet.min_acked);
  }
  // The cap may pass slow subscribers but not the cleanup cursor. With a base of 60, a cap of 90
  // and cleanup at 80, the boundary becomes 80 and the warning reports that cleanup pins it.
  bool cap_applied = cleanup && cap_cursor;
  if (cap_applied) {
    std::uint64_t trim = std::min(*cap_cursor, *cleanup);
    boundary = std::max(base, trim);
    if (*cap_cursor > *cleanup) {
      log.warn("journal retention pinned by cleanup cursor={} window={} wanted={}", *cleanup, window, *cap_cursor);
    } else if (trim > base) {
      log.info("journal window over cap trimmed through cursor={} window={}", boundary, window);
    }
  } else {
    boundary = base;
  }
  // The start cursor moves before the ledger is replaced and never backwards. After a stop in
  // between, the ledger holds records below the start, instead of the start promising records that
  // are gone. With a boundary of 0 the acknowledgement rule still raises a missing or zero start
  // to 1.
  if (boundary > 0 || (ack_rule && !cap_applied)) {
    std::string start_path = joinPath(dir, "events.start.cursor");
    auto start = readCursor(start_path);
    std::uint64_t current = 0;
    if (start) {
      current = *start;
    } else if (start.error() == Error::InvalidJournalCursor) {
      return fail(Error::CorruptJournalStartCursor);
    } else if (start.error() != Error::FileNotFound) {
      return fail(start.error());
    }
    if (current < boundary + 1) KEL_TRY_VOID(writeCursorAtomic(start_path, boundary + 1));
  }
  auto replacement = KEL_TRY(owned_files::beginReplacing(ledger));
  const int fd = replacement.fd();
  auto written = [&]() -> Result<void> {
    std::string out;
    // processed_high changes only after a whole input, so records are compared with earlier inputs
    // and not with their own. If the ledger ends at 40 and a segment covers 31 to 50, then 31 to
    // 40 are dropped and 41 to 50 are considered.
    std::optional<std::uint64_t> processed_high, input_high;
    // Records of a later input at or below what earlier inputs held reached
    // the ledger in a fold that was interrupted before the index was cut.
    for (const auto& path : inputs) {
      std::span<const std::string> one(&path, 1);
      KEL_TRY_VOID_DROP_PATH(walkInputs(one, [&](const JournalEntry& rec, std::string_view line) -> Result<void> {
        if (processed_high && rec.cursor <= *processed_high) return {};
        input_high = input_high ? std::max(*input_high, rec.cursor) : rec.cursor;
        // The latest epoch change and the holder of the highest source cursor survive even below
        // the boundary, so that trimming does not lose those two high marks.
        bool keep = rec.cursor == latest_epoch || rec.cursor == source_high_cursor;
        // Above the boundary only superseded deaths are dropped. With a boundary of 60 and deaths
        // of one name at 70 and 90, just the one at 90 is written.
        if (!keep && rec.cursor > boundary) {
          const auto* d = std::get_if<ShellDied>(&rec.event);
          keep = !d || latest_deaths[d->name] == rec.cursor;
        }
        if (keep) {
          out += line;
          out += '\n';
          // Writing out in chunks keeps memory bounded however large the ledger gets.
          if (out.size() > 65535) {
            std::string_view rest = out;
            while (!rest.empty()) {
              std::size_t n = KEL_TRY(posix_compat::write(fd, rest));
              // A write may take only part of the data, hence the loop. Zero bytes counts as a
              // failure, as it would otherwise repeat without end.
              if (n == 0) return fail(Error::WriteFailed);
              rest.remove_prefix(n);
            }
            out.clear();
          }
        }
        return {};
      }));
      if (input_high) processed_high = processed_high ? std::max(*processed_high, *input_high) : *input_high;
    }
    std::string_view rest = out;
    while (!rest.empty()) {
      std::size_t n = KEL_TRY(posix_compat::write(fd, rest));
      if (n == 0) return fail(Error::WriteFailed);
      rest.remove_prefix(n);
    }
    // Mode and data are settled and synced before the commit below, so a failure up to here leaves
    // the current ledger in place.
    KEL_TRY_VOID(posix_compat::fchmod(fd, 0600));
    return RealDurability::syncFile(fd);
  }();
  if (written) written = name_refusal::dropPath(owned_files::commitReplacing(ledger, replacement));
  if (!written) return fail(written.error());
  KEL_TRY_VOID(syncDir(dir));
  return true;
}

// Keeps the newest two segments out of the ledger: with five listed, the first three are folded
// and the last two stay. With two or fewer, the call can still trim an oversized ledger.
Result<void> foldSealedSegmentsIntoLedgerLocked(std::string_view dir, std::string_view index_path) {
  auto list = KEL_TRY(loadSegmentIndex(index_path));
  std::size_t n = list.size();
  KEL_TRY_DROP_PATH(foldIntoLedgerLocked(dir, list, n > 2 ? n - 2 : 0));
  // The index is cut only after the new ledger is durable. A stop in between leaves the folded
  // segments listed, and the next fold skips their records as duplicates.
  if (n > 2) KEL_TRY_VOID(writeSegmentIndexAtomic(index_path, std::span<const Segment>(list).subspan(n - 2)));
  return {};
}

// ---- quarantine ----------------------------------------------------------------

Result<std::optional<MalformedActiveJournal>> findMalformedActiveJournal(std::string_view content) {
  // An empty result means that no malformed record was reached. Otherwise it describes the first
  // one, with the cursors of the valid records before it, both zero if there were none.
  std::optional<MalformedActiveJournal> found;
  std::uint64_t first = 0, last = 0;
  bool any = false;
  std::size_t number = 0;
  Result<void> err;
  forEachLine(content, [&](std::string_view line, std::size_t off, std::size_t) {
    ++number;
    if (line.empty()) return true;
    auto e = parseJournalLine(line);
    if (!e) {
      if (e.error() == Error::OutOfMemory || e.error() == Error::FutureLifecycleJournalSchema) {
        err = fail(e.error());
        return false;
      }
      // The line's offset is also the length of the intact prefix: after two good lines of two
      // bytes each, the prefix is 4 and the line number 3. Blank lines are included in the number.
      found = MalformedActiveJournal{off, first, last, number};
      return false;
    }
    // A cursor out of order ends the search without a finding: the record parses, so this is not
    // the damage that quarantine repairs. compactJournalLocked reports such a journal as corrupt.
    if (any && e->cursor <= last) return false;
    if (!any) first = e->cursor;
    any = true;
    last = e->cursor;
    return true;
  });
  KEL_TRY_VOID(err);
  return found;
}

// Cuts the active journal back to its intact prefix after saving a full copy. All the refusals
// come before the first of those writes, so a refused recovery leaves the journal and its cursors
// as they were.
name_refusal::Refused<void> quarantineMalformedJournalAtDaemonStart(std::string_view home) {
  std::string dir = KEL_TRY(ensureWatchDir(home));
  auto lock = KEL_TRY(JournalLock::take(dir, true));
  std::string journal = joinPath(dir, kActiveJournal);
  auto meta = fs_compat::Dir::cwd().statFile(journal);
  if (!meta) {
    if (meta.error() == Error::FileNotFound) return {};
    return fail(meta.error());
  }
  std::string content = KEL_TRY(owned_files::readAlloc(journal, meta->size + 1));
  auto found = findMalformedActiveJournal(content);
  if (!found) {
    if (found.error() == Error::FutureLifecycleJournalSchema) futureJournal(journal);
    return fail(found.error());
  }
  if (!*found) return {};
  const MalformedActiveJournal& m = **found;
  std::string intent = joinPath(dir, kCompactionIntent);
  auto pending = fs_compat::Dir::cwd().statFile(intent);
  // Resolving a compaction reads the active journal and may rewrite it, so the journal must not be
  // cut while an intent is pending.
  if (pending) {
    return fail(corruptJournal(intent, "a pending compaction must be resolved before malformed-record recovery"));
  }
  if (pending.error() != Error::FileNotFound) return fail(pending.error());
  std::uint64_t retained = KEL_TRY(retainedJournalHighWater(dir));
  // Records that start inside the retained range would give two sources for the same cursors. Zero
  // on either side means there is nothing to compare.
  if (retained != 0 && m.first_valid_cursor != 0 && m.first_valid_cursor <= retained) {
    return fail(corruptJournal(journal, "the valid prefix overlaps retained journal authority"));
  }
  // Gathers the highest cursor that may have been used, so that none is handed out twice. With 40
  // retained, 55 issued, 52 last valid and a start of 41, the result is 55 and the new start is
  // 56.
  std::uint64_t high = retained;
  std::string cursor_path = joinPath(dir, "events.cursor");
  auto issued = readCursor(cursor_path);
  if (issued) {
    high = std::max(high, *issued);
  } else if (issued.error() == Error::InvalidJournalCursor) {
    return fail(corruptJournal(cursor_path,
                               "the issued-cursor ceiling is unreadable; automatic recovery would risk cursor reuse"));
  } else if (issued.error() != Error::FileNotFound) {
    return fail(issued.error());
  }
  std::string start_path = joinPath(dir, "events.start.cursor");
  auto start = readCursor(start_path);
  if (!start) {
    if (start.error() == Error::InvalidJournalCursor) return fail(Error::CorruptJournalStartCursor);
    if (start.error() != Error::FileNotFound) return fail(start.error());
  }
  high = std::max(high, m.last_valid_cursor);
  if (start && *start >= 1) high = std::max(high, *start - 1);
  // The new start is one past this value and would wrap to 0 at the maximum.
  if (high == UINT64_MAX) return fail(Error::JournalCursorExhausted);
  log_sink::TimestampBuffer buf;
  std::string stamp(log_sink::formatUtcTimestamp(io_ctx::systemClock().wallMs(), buf));
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::string copy = journal + ".corrupt-" + stamp + "-pid" + std::to_string(::getpid());
  // The copy comes first, then the cursors, and the journal is cut last. A stop in between leaves
  // the malformed line in place, so the next start repeats the recovery; the cursors written here
  // give the same high value again.
  KEL_TRY_VOID(writeFileAtomicWithDurability(copy, content));
  KEL_TRY_VOID(writeCursorAtomic(cursor_path, high));
  KEL_TRY_VOID(writeCursorAtomic(start_path, high + 1));
  KEL_TRY_VOID(deleteIfPresent(joinPath(dir, "events.deaths.cursor")));
  KEL_TRY_VOID(syncDir(dir));
  // Everything from the malformed line onward remains only in the copy, even later lines that
  // would parse. The prefix kept here also lies below the new start cursor.
  KEL_TRY_VOID(writeFileAtomicWithDurability(journal, std::string_view(content).substr(0, m.valid_prefix_len)));
  log.warn("lifecycle journal at {} has a malformed record at line {}; corrupt bytes moved to {}; rebuilding from "
           "the intact roster and lifecycle source",
           journal, m.line, copy);
  invalidateJournalCache(journal);
  return {};
}

}  // namespace kel::epoch
