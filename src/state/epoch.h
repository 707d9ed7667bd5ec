// The home epoch and the daemon's events journal.
//
// Epoch stamp, <home>/dod/epoch: "<boot part>~<home instance>\n". The boot
// part is the kernel's boot id (older homes: a boot time "digits.digits");
// the instance is 32 lowercase hex digits minted once per home and kept
// across reboots. Two stamps with the same boot part belong to one boot.
// Written only by the daemon's start (reconcileStampForBootId), which
// journals an epoch_changed record before it replaces the stamp of another
// boot. A failed write of events.epoch.cursor after that record returns the
// error with the old stamp still in place, so the next start journals the
// same change a second time; readers must tolerate two records for one
// change.
//
// Events journal, all in <home>/dod/watch, guarded across processes by a
// flock on "events.lock" (exclusive for writers, shared for readers):
//   events.jsonl                 active journal, one record per line:
//                                {"cursor":<n>,"event":<object>}LF, no
//                                whitespace, cursors strictly increasing
//   events.<s>-<e>.jsonl         sealed segment (mode 0400): a byte copy of a
//                                run of whole lines holding cursors s..e
//   events.segments.index        "<start> <file name>\n" per unfolded segment
//   events.ledger.jsonl          the oldest records still kept (cursors may gap)
//   events.compaction.intent     "phase publishing|fold_committed", then
//                                "plan <s> <e> <name>" and "index <s> <e>
//                                <name>" lines; exists only while a
//                                compaction is unfinished
//   events.cursor                last cursor made durable ("<n>\n")
//   events.start.cursor          first cursor the journal answers for
//   events.deaths.cursor         last deaths-journal cursor mirrored
//   events.epoch.cursor          cursor of the current epoch's epoch_changed
//   events.cleanup.cursor        cursor through which the slot side applied
//                                journaled deaths
//   acked/<sha256 hex>.cursor    acknowledged cursor of a watch subscriber
//   ack.degraded                 recording an acknowledgement failed lately
// Files are never edited in place: each is replaced whole by the durable
// atomic write (a fresh temporary sibling, sync, rename,
// sync of the directory); a change spanning files is made crash-safe by the
// compaction intent. Damage is never skipped: readers stop at the damaged
// line and name it; the daemon start quarantines a malformed active file.
//
// Process-wide caches (journal state, replay indexes) forget their content
// in a forked child. Any thread; the writers expect the caller to hold the
// exclusive journal lock where their name ends in "Locked".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "state/watch.h"

namespace kel::epoch {

inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
inline constexpr std::size_t kBootIdMaxBytes = 256;

// The machine's boot id, trimmed; BootIdUnavailable when the file cannot be
// read, holds more than 256 bytes or is blank. No format check.
Result<std::string> readBootId();
// Same, from another file (tests).
Result<std::string> readBootIdFrom(std::string_view path);

// 36 bytes, "-" at 8, 13, 18 and 23, hex digits of either case elsewhere.
bool isBootSessionUuid(std::string_view text);

// Digits, one ".", digits (the boot-time stamps older homes carry).
bool isLegacyBootTimeStamp(std::string_view text);

// The bytes before the first "~", or the whole stamp.
std::string_view bootPart(std::string_view stamp);
// The bytes after the first "~"; empty when there is none or nothing follows.
std::string_view homeInstancePart(std::string_view stamp);

// Boot parts equal byte for byte.
bool sameEpoch(std::string_view a, std::string_view b);

// ---- the epoch stamp ---------------------------------------------------------

std::string mintHomeInstance();
std::string composeStamp(std::string_view boot_part, std::string_view instance);
name_refusal::Refused<void> writeStampAtomic(std::string_view stamp_path, std::string_view stamp);
// The trimmed stamp; FileNotFound when absent, InvalidEpochStamp when blank.
name_refusal::Refused<std::string> readStamp(std::string_view home);
std::string stampPath(std::string_view home);

struct ReconcileResult {
  std::optional<std::string> previous_epoch;
  std::optional<std::uint64_t> journal_cursor;
};
name_refusal::Refused<ReconcileResult> reconcileStampForBootId(std::string_view home, std::string_view boot_id,
                                                               std::int64_t timestamp_ms);

// ---- records and lines -------------------------------------------------------

inline constexpr std::size_t kMaxEventObjectBytes = 65495;

struct ShellCreated {
  std::string name;
  std::int64_t created_at = 0;
  std::string start_dir;
  std::string cmd;
  std::int64_t ts = 0;
  std::optional<std::uint64_t> source_cursor;
  std::int32_t pid = 0;
  std::uint32_t clients = 0;
  bool operator==(const ShellCreated&) const = default;
};
struct ShellDied {
  std::string name;
  std::int64_t ts = 0;
  std::uint64_t source_cursor = 0;
  std::optional<watch::ExitCode> exit_code;
  bool operator==(const ShellDied&) const = default;
};
struct EpochChanged {
  std::string epoch;
  std::string prev_epoch;
  std::int64_t ts = 0;
  bool operator==(const EpochChanged&) const = default;
};
using JournalEvent = std::variant<ShellCreated, ShellDied, EpochChanged>;

struct JournalEntry {
  std::uint64_t cursor = 0;
  JournalEvent event;
  bool operator==(const JournalEntry&) const = default;
};

Result<JournalEntry> parseJournalLine(std::string_view line);
// The flat replay form sent to subscribers: the record's cursor inside.
std::string encodeJournalEvent(const JournalEntry& entry);
// The stored objects (no line around them).
Result<std::string> encodeShellCreatedEvent(const watch::ShellMeta& meta, std::int64_t ts,
                                            std::optional<std::uint64_t> source_cursor);
Result<std::string> encodeMirroredShellCreated(const watch::ShellCreated& created, std::uint64_t source_cursor);
std::string encodeMirroredDeath(const watch::ShellDied& died, std::int64_t ts, std::uint64_t source_cursor);
std::string encodeEpochChangedEvent(std::string_view epoch, std::string_view prev_epoch, std::int64_t ts);
// One journal line for a stored event object, line feed included.
std::string journalLine(std::uint64_t cursor, std::string_view event_json);
// Logs the newer-schema refusal for a file.
void futureJournal(std::string_view path);

struct JournalLine {
  std::string_view bytes;
  std::uint64_t offset = 0;
  std::size_t number = 0;
  bool terminated = true;
};

// Lines of a file by positioned reads (the descriptor's position is unused).
class JournalLineReader {
 public:
  JournalLineReader(int fd, std::uint64_t offset = 0, std::size_t line_number = 0)
      : fd_(fd), buffer_offset_(offset), line_number_(line_number) {}
  // The next line (a view valid until the next call) or nothing at the end.
  Result<std::optional<JournalLine>> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t searched_ = 0;
  std::uint64_t buffer_offset_;
  std::size_t line_number_;
  bool end_of_file_ = false;
};

// ---- files, segments, index, cursors ----------------------------------------

inline constexpr std::string_view kActiveJournal = "events.jsonl";
inline constexpr std::string_view kLedger = "events.ledger.jsonl";
inline constexpr std::string_view kSegmentIndex = "events.segments.index";
inline constexpr std::string_view kCompactionIntent = "events.compaction.intent";

std::string watchDirPath(std::string_view home);
std::string joinPath(std::string_view dir, std::string_view name);
// Unsigned decimal; a leading "+" and underscores between digits tolerated.
std::optional<std::uint64_t> parseJournalInteger(std::string_view text);

struct Segment {
  std::uint64_t start_cursor = 0;
  std::uint64_t end_cursor = 0;
  std::string file_name;
  bool operator==(const Segment&) const = default;
};
std::string segmentFileName(std::uint64_t start, std::uint64_t end);

Result<std::uint64_t> segmentEndCursor(std::string_view file_name, std::uint64_t expected_start);
Result<std::vector<Segment>> loadSegmentIndex(std::string_view index_path);
Result<void> appendSegmentIndex(std::string_view index_path, std::uint64_t start, std::string_view file_name);
Result<void> appendSegmentIndexIfMissing(std::string_view index_path, const Segment& wanted);
Result<void> writeSegmentIndexAtomic(std::string_view index_path, std::span<const Segment> segments);
Result<void> deleteUnindexedJournalSegments(std::string_view watch_dir, std::string_view index_path);
name_refusal::Refused<std::uint64_t> readCursor(std::string_view path);
name_refusal::Refused<void> writeCursorAtomic(std::string_view path, std::uint64_t cursor);
// The slot side's cleanup cursor; creates <home>/dod/watch (0700) first.
name_refusal::Refused<void> writeCleanupCursor(std::string_view home, std::uint64_t cursor);
// `target` replaced whole by `bytes` (owned_files' one write by rename),
// the file synced and then its directory; the new file's mode is `mode`.
name_refusal::Refused<void> writeFileAtomicWithDurability(std::string_view target, std::string_view bytes,
                                                          mode_t mode = 0600);

struct RealDurability {
  static Result<void> syncFile(int fd);
  static Result<void> syncParent(std::string_view path);
};

// Logs that the journal (segment) at `path` is unreadable for `reason`, and
// returns the refusal `e` whose detail names the file and the reason, as
// "(lifecycle journal <path>: <reason>)", for the start's FATAL line.
name_refusal::Refusal corruptJournalSegment(std::string_view path, std::string_view reason,
                                            Error e = Error::CorruptLifecycleJournalSegment);
name_refusal::Refusal corruptJournal(std::string_view path, std::string_view reason,
                                     Error e = Error::CorruptLifecycleJournal);

// The journal lock "events.lock" in a watch directory, released on
// destruction. Blocking.
class JournalLock {
 public:
  static name_refusal::Refused<JournalLock> take(std::string_view watch_dir, bool exclusive);
  JournalLock(JournalLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  JournalLock& operator=(JournalLock&&) = delete;
  ~JournalLock();

 private:
  explicit JournalLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
// Makes <home>/dod/watch (0700) exist. NotDir when a link or anything but a
// directory lies at "dod": the watch directory and its journals are made and
// opened by path, and a link another process put there would take them
// wherever it points.
Result<std::string> ensureWatchDir(std::string_view home);

// ---- cached journal state ---------------------------------------------------

struct FileIdentity {
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// A missing file is all zeros.
Result<FileIdentity> fileIdentity(std::string_view path);

// Fails with CorruptLifecycleJournal, reading nothing, when a replay of this
// file already found it corrupt and the file has not changed since; a
// repeated look at a known-bad journal then costs one stat.
Result<void> knownCorruptReplayStore(std::string_view path);

struct JournalFileScan {
  std::uint64_t first_cursor = 0;
  std::uint64_t last_cursor = 0;
  std::uint64_t mirror_high_water = 0;
  std::uint64_t last_mirror_journal_cursor = 0;
};
Result<JournalFileScan> scanJournalFile(std::string_view path);

struct CachedJournalState;
struct CachedJournalMetadata {
  std::uint64_t last_cursor = 0;
  std::uint64_t mirror_high_water = 0;
  std::uint64_t last_mirror_journal_cursor = 0;
};
name_refusal::Refused<CachedJournalMetadata> cachedJournalState(std::string_view active_path);
void invalidateJournalCache(std::string_view active_path);
Result<void> noteJournalRotation(std::string_view active_path);
Result<std::optional<std::string>> cachedDeathPayloadDup(std::string_view active_path, std::uint64_t source_cursor);
name_refusal::Refused<std::uint64_t> retainedJournalHighWater(std::string_view watch_dir);
Result<std::uint64_t> journalHighWater(std::string_view home);
name_refusal::Refused<void> checkJournalReadable(std::string_view home);

// ---- append and mirror -------------------------------------------------------

inline constexpr std::size_t kMirrorBatch = 256;

struct PendingJournalRecord {
  std::uint64_t cursor = 0;
  std::string event_json;
};
name_refusal::Refused<void> appendJournalRecordsLocked(std::string_view journal_path, std::string_view cursor_path,
                                                       std::span<const PendingJournalRecord> records);
name_refusal::Refused<void> mirrorPendingLifecycle(std::string_view home);
// Called after each flushed batch with the mirrored deaths-journal cursor;
// defined in test builds only, where tests observe the batches.
void setMirrorFlushObserver(void (*observer)(std::uint64_t mirrored_high, std::size_t records));

// ---- reads and replay --------------------------------------------------------

struct JournalBounds {
  std::uint64_t high_water = 0;
  std::uint64_t start_cursor = 0;
  bool prefix_only = false;
  bool operator==(const JournalBounds&) const = default;
};
struct DeathProof {
  std::uint64_t cursor = 0;
  std::optional<watch::ExitCode> exit_code;
};
struct DeathTarget {
  std::string backing_id;
  std::optional<DeathProof> exit;
};
struct ReplayStore {
  std::string path;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> segment_range;
};

class JournalRead {
 public:
  static Result<JournalRead> open(std::string_view home);
  JournalRead(JournalRead&& o) noexcept;
  JournalRead& operator=(JournalRead&&) = delete;
  ~JournalRead();
  Result<JournalBounds> bounds(std::span<DeathTarget> targets = {});
  std::uint64_t startCursor() const { return start_cursor_; }
  const std::vector<ReplayStore>& stores() const { return stores_; }

 private:
  JournalRead() = default;
  std::string cursor_path_;
  std::uint64_t start_cursor_ = 0;
  std::vector<ReplayStore> stores_;
  int lock_fd_ = -1;
};
name_refusal::Refused<JournalBounds> readJournalBounds(std::string_view home);

struct ReplayFrom {
  enum class Kind : std::uint8_t { resume_after = 0, continue_after = 1 };
  Kind kind = Kind::resume_after;
  std::uint64_t cursor = 0;
};
struct JournalCorruption {
  std::size_t line = 0;
  Error cause = Error::Unexpected;
};
struct JournalReplay {
  std::vector<JournalEntry> entries;
  std::uint64_t after = 0;
  std::uint64_t journal_start_cursor = 0;
  std::optional<JournalCorruption> corruption;
  bool snapshot_required = false;
  bool complete = true;
};
Result<JournalReplay> loadJournalReplaySinceLimit(std::string_view home, ReplayFrom from,
                                                  std::optional<std::size_t> max_entries,
                                                  std::optional<std::uint64_t> high_water);
Result<std::vector<JournalEntry>> loadJournalEventsSince(std::string_view home, std::uint64_t cursor);
Result<JournalReplay> loadJournalReplayFromPath(std::string_view path);
name_refusal::Refused<std::optional<std::uint64_t>> readCleanupCursor(std::string_view home);
void writeAckDegradedSentinel(std::string_view watch_dir);

// ---- compaction, fold, quarantine -------------------------------------------

inline constexpr std::uint64_t kCompactionThreshold = 8u << 20;
inline constexpr std::uint64_t kSegmentLimit = 8u << 20;
inline constexpr std::uint64_t kWindowMaxBytes = 64u << 20;
inline constexpr std::uint64_t kWindowTargetBytes = 32u << 20;

enum class CompactionIntentPhase : std::uint8_t { publishing = 0, fold_committed = 1 };
struct CompactionIntent {
  std::vector<Segment> planned;
  std::vector<Segment> pre_fold_segments;
  CompactionIntentPhase phase = CompactionIntentPhase::publishing;
  bool has_pre_fold_snapshot = false;
};
Result<void> writeCompactionIntent(std::string_view path, CompactionIntentPhase phase,
                                   std::span<const Segment> planned, std::span<const Segment> pre_fold);
Result<void> appendCompactionIntentSegment(std::vector<Segment>& list, std::string_view item);
Result<CompactionIntent> parseCompactionIntent(std::string_view text);
name_refusal::Refused<void> compactJournalLocked(std::string_view journal_path, std::string_view start_cursor_path);
name_refusal::Refused<void> recoverCompactionLocked(std::string_view watch_dir, std::string_view journal_path);
// Called after each numbered step of a compaction (1 = intent written ...);
// defined in test builds only, where tests end the process there to prove
// recovery.
void setCompactionStepHook(void (*hook)(int step));

// The acknowledgement state the fold reads (records written by the watch
// stream's acknowledgement path).
std::atomic<std::int64_t>& ackRegistryDegraded();
std::int64_t ackStalenessMs();
// "<64 hex>.cursor" for an ack client and subscriber.
std::string ackRecordName(std::string_view ack_client, std::string_view subscriber);

name_refusal::Refused<bool> foldIntoLedgerLocked(std::string_view watch_dir, std::span<const Segment> segments,
                                                 std::size_t fold_count);
Result<void> foldSealedSegmentsIntoLedgerLocked(std::string_view watch_dir, std::string_view index_path);

struct MalformedActiveJournal {
  std::size_t valid_prefix_len = 0;
  std::uint64_t first_valid_cursor = 0;
  std::uint64_t last_valid_cursor = 0;
  std::size_t line = 0;
};
Result<std::optional<MalformedActiveJournal>> findMalformedActiveJournal(std::string_view content);
name_refusal::Refused<void> quarantineMalformedJournalAtDaemonStart(std::string_view home);

}  // namespace kel::epoch
