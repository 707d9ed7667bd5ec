// Persisted scrollback: a shell's screen and scrollback kept on disk in its
// state directory so that a later session host for the same shell can show
// them again after the host, the daemon or the machine went away.
//
// This header owns the store's byte formats and every step of a
// generation's life: the loop thread freezes the terminal into pieces
// (persisted_scrollback_freeze.cpp), the persist worker encodes, verifies
// and publishes them (..._freeze.cpp, ..._publish.cpp), and a new session
// host's loop thread loads and restores the committed one at start-up
// (..._restore.cpp), before its other threads exist.
//
// The state directory holds at most one committed generation: a ready
// snapshot and a history file, each in one of two slots, and the manifest
// naming the slots with the exact size and BLAKE3 digest of each file's
// committed bytes. The manifest is replaced last and atomically, so a crash
// leaves the old or the new generation committed, never a mixture.
//
//   "manifest"                       the manifest below, exactly 112 bytes
//   "ready.0.gsnp", "ready.1.gsnp"   ready snapshot stream of slot 0 / 1
//   "history.0", "history.1"         history sequences of slot 0 / 1, no envelope;
//                                    only the first history_size bytes count
//   ".rava-tmp-" + 16 hex digits     temporary of an atomic replace
//
// Manifest, little-endian, no padding:
//
//   offset  width     field
//   0       4 bytes   magic "RAVA"
//   4       u16       version, 1
//   6       u64       generation
//   14      u8        ready_slot (0 or 1)
//   15      u8        history_slot (0 or 1)
//   16      u16       cols at capture
//   18      u16       rows at capture
//   20      u32       history_pages_primary: page records in the committed history
//   24      i64       timestamp, seconds since the Unix epoch
//   32      u64       ready_size
//   40      32 bytes  ready_digest, BLAKE3 of the ready file
//   72      u64       history_size
//   80      32 bytes  history_digest, BLAKE3 of the first history_size bytes
//
// Decoding refuses any length but 112, another magic and a slot byte above 1
// (InvalidManifest) and another version (UnsupportedStoreVersion); sizes and
// digests are checked against the data files when a generation is loaded.
//
// On disk: the directory is kept at 0700 and every recognised file at 0600.
// Files are replaced through a temporary created exclusively with 0600,
// written, synced, closed and renamed over the target; whoever orders a
// replace against other files syncs the directory around it. A crash leaves
// temporaries behind, which the next load sweeps. The store takes no locks:
// one session host owns a state directory, loading on its loop thread before
// the persist worker starts, publishing on that worker one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fs_compat.h"
#include "simd/blake3.h"
#include "terminal/snapshot/continuation.h"
#include "terminal/snapshot/io.h"
#include "terminal/model/terminal.h"

namespace kel::termio::persisted_scrollback {

enum class Slot : std::uint8_t { zero = 0, one = 1 };

constexpr Slot other(Slot s) { return s == Slot::zero ? Slot::one : Slot::zero; }
constexpr std::string_view readyFile(Slot s) {
  return s == Slot::zero ? "ready.0.gsnp" : "ready.1.gsnp";
}
constexpr std::string_view historyFile(Slot s) {
  return s == Slot::zero ? "history.0" : "history.1";
}

inline constexpr std::string_view kManifestFile = "manifest";
inline constexpr std::string_view kManifestMagic = "RAVA";
inline constexpr std::uint16_t kStoreVersion = 1;
inline constexpr std::size_t kManifestLen = 112;
// Largest ready file read, and largest committed history accepted.
inline constexpr std::uint64_t kDataCap = 67'108'864;

using Digest = blake3::Digest;

struct Manifest {
  std::uint64_t generation = 0;
  std::int64_t timestamp = 0;
  std::uint64_t ready_size = 0;
  std::uint64_t history_size = 0;
  std::uint32_t history_pages_primary = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Slot ready_slot = Slot::zero;
  Slot history_slot = Slot::zero;
  Digest ready_digest{};
  Digest history_digest{};

  std::array<std::uint8_t, kManifestLen> encode() const;
  Result<void> encode(terminal::snapshot::io::ByteWriter& out) const;
  static Result<Manifest> decode(std::span<const std::uint8_t> bytes);

  bool operator==(const Manifest&) const = default;
};

// BLAKE3, unkeyed, 32-byte output, over exactly `bytes`.
inline Digest digestBytes(std::span<const std::uint8_t> bytes) { return blake3::hash(bytes); }

struct FileFingerprint {
  std::uint64_t size = 0;
  Digest digest{};
  bool operator==(const FileFingerprint&) const = default;
};
FileFingerprint emptyFingerprint();

// ".rava-tmp-" and 16 lowercase hexadecimal digits: the temporaries of
// older kels, which the sweep still removes.
class TempFileName {
 public:
  static constexpr std::string_view kPrefix = ".rava-tmp-";
  static constexpr std::size_t kLen = 26;

  // Byte 0 first, high nibble before low nibble.
  static TempFileName init(std::span<const std::uint8_t, 8> random);
  static bool matches(std::string_view name);
  std::string_view view() const { return std::string_view(name_.data(), name_.size()); }

 private:
  std::array<char, kLen> name_{};
};

// Classification of data files: records are walked and checksummed, payloads
// are discarded undecoded.

// Tag of the last record of a snapshot stream; EmptySnapshot when only the envelope is there.
Result<std::uint16_t> snapshotLastRecordTag(std::span<const std::uint8_t> bytes);
// The stream ends with the finish checkpoint (any error counts as no).
bool readySlotIsFinishSnapshot(std::span<const std::uint8_t> bytes);
// Sum of the page counts of the history records inside a snapshot stream.
Result<std::uint32_t> snapshotHistoryPageCount(std::span<const std::uint8_t> bytes);
// Consumes one history sequence: a history record and its page records.
Result<std::uint32_t> discardHistorySequence(terminal::snapshot::io::Source& source);
// Total page count of a history file's content (0 for no bytes).
Result<std::uint32_t> countHistoryPageRecords(std::span<const std::uint8_t> bytes);

// ---- files of the state directory ----------------------------------------

using Bytes = std::vector<std::uint8_t>;

// The whole file; FileTooLarge when it is longer than cap, EndOfStream when
// it shrank while being read; the open error (FileNotFound) as it is.
Result<Bytes> readFileCapped(const fs_compat::Dir& dir, std::string_view name, std::uint64_t cap);
// The first len bytes; EndOfStream when the file is shorter. The tail of a
// longer file is not read.
Result<Bytes> readFilePrefix(const fs_compat::Dir& dir, std::string_view name, std::uint64_t len);
// "manifest" read with a cap of 112 bytes and decoded.
Result<Manifest> readManifest(const fs_compat::Dir& dir);
// The committed ready bytes of `committed` (EndOfStream for a committed size
// of 0); failures are logged.
Result<Bytes> readCommittedReady(const fs_compat::Dir& dir, const Manifest& committed);

// Replaces `name` inside dir with `bytes` (temporary, write, fsync, close,
// rename). On failure the temporary is deleted and the target is untouched.
// The directory itself is not synced. Returns the bytes written.
Result<std::size_t> writeFileAtomic(const fs_compat::Dir& dir, std::string_view name,
                                    std::span<const std::uint8_t> bytes);
// fsync of the directory handle.
Result<void> syncDirectory(const fs_compat::Dir& dir);
// Deletes a file no generation names any more: a missing file is success,
// any other failure is logged and swallowed.
void deleteSupersededFile(const fs_compat::Dir& dir, std::string_view name);

// Opens the state directory (relative paths from the working directory).
Result<fs_compat::Dir> openSessionDir(std::string_view path);
// Creates the directory path with 0700, then brings it to exactly 0700.
Result<void> ensureSessionDir(std::string_view path);
// Permission bits to exactly 0700 / 0600.
Result<void> secureDirectory(const fs_compat::Dir& dir);
Result<void> secureFile(const fs_compat::Dir& dir, std::string_view name);
// The modes applied to the directory, the manifest, every slot file present
// and, required, the files `manifest` commits.
Result<void> secureRecognizedLayout(const fs_compat::Dir& dir, const Manifest& manifest);
// Deletes abandoned temporaries, at most 256 entries looked at per call;
// never fails (problems are logged).
void removeAbandonedTempFiles(const fs_compat::Dir& dir);
inline constexpr std::size_t kTempSweepBound = 256;

// ---- freezing and encoding a generation -------------------------------
// Freezing runs on the loop thread, the terminal's only owner: the small
// records of the ready stream are encoded at once and the pages the stream
// and the new history need are copied, so the terminal can move on. The
// persist worker encodes the frozen pieces later and proves that the bytes
// decode before they are published.

using Terminal = terminal::Terminal;
using Screen = terminal::Screen;
using PageNode = terminal::PageList::Node;

// Largest ready file, and largest single record while freezing.
inline constexpr std::size_t kReadyLimit = 67'108'864;
// Continuation bytes the encoder's own check accepts.
inline constexpr std::size_t kVerifyContinuationLimit = 1'048'576;

class FrozenPagePool;

// A page whose memory block (4,096-byte aligned) the frozen capture owns.
// A block taken from a pool goes back to it when the page is released.
class FrozenPage {
 public:
  FrozenPage() = default;
  FrozenPage(FrozenPage&& o) noexcept : page_(o.page_), pool_(std::move(o.pool_)) { o.page_.memory = nullptr; }
  FrozenPage& operator=(FrozenPage&& o) noexcept;
  FrozenPage(const FrozenPage&) = delete;
  FrozenPage& operator=(const FrozenPage&) = delete;
  ~FrozenPage() { deinit(); }

  // A copy of the node's page (decompressed first when the node is
  // compressed), in a block of `pool` when it has one to spare.
  static Result<FrozenPage> copy(const PageNode& node, const std::shared_ptr<FrozenPagePool>& pool = nullptr);
  const terminal::page::Page& page() const { return page_; }
  std::size_t memoryBytes() const { return page_.memory_len; }
  void deinit();

 private:
  terminal::page::Page page_;
  std::shared_ptr<FrozenPagePool> pool_;
};

// Page blocks of released frozen pages, kept for the next freeze: a block
// that was written once is copied into without the page faults of fresh
// memory. The persist worker gives blocks back as it finishes with a
// capture, the loop takes them while freezing; both under the pool's mutex.
// Holds at most kMaxBytes; clear() hands everything back to the allocator.
class FrozenPagePool {
 public:
  static constexpr std::size_t kMaxBytes = 64u << 20;
  FrozenPagePool() = default;
  FrozenPagePool(const FrozenPagePool&) = delete;
  FrozenPagePool& operator=(const FrozenPagePool&) = delete;
  ~FrozenPagePool() { clear(); }
  // A block of exactly `len` bytes (a multiple of 4,096), or null.
  std::uint8_t* take(std::size_t len);
  // Keeps the block, or frees it when the pool is full.
  void give(std::uint8_t* block, std::size_t len);
  void clear();
  std::size_t bytes() const;

 private:
  struct Block {
    std::uint8_t* memory;
    std::size_t len;
  };
  mutable std::mutex mutex_;
  std::vector<Block> blocks_;
  std::size_t bytes_ = 0;
};

struct FrozenReady {
  // Encoded stream bytes, or a page whose record is written at encoding time.
  using Piece = std::variant<Bytes, FrozenPage>;
  std::vector<Piece> pieces;
  // Memory of the frozen pages (byte pieces are not counted).
  std::size_t pageBytes() const;
};
std::size_t frozenPageBytes(std::span<const FrozenPage> pages);

struct HistoryPageInspection {
  std::size_t pending_pages = 0;
  std::size_t inspected_pages = 0;
  std::optional<std::uint64_t> oldest_serial;
  std::optional<std::uint64_t> newest_serial;
  bool previous_found = false;
};

struct EncodedHistory {
  Bytes bytes;  // one history sequence, or nothing
  std::size_t pages = 0;
};

// Why the encoder rejected its own output.
struct VerifyFailure {
  enum class Stage : std::uint8_t { ready = 0, history = 1 };
  Error cause = Error::Unexpected;
  Stage stage = Stage::ready;
  // Logs the failure as a warning.
  void warn() const;
};

struct Limits {
  std::size_t history = 0;
  std::size_t ready = kReadyLimit;
};

// Envelope, terminal record and screen records (key 0, plus key 1 when the
// alternate screen is active), the active pages of each, an empty
// continuation and the ready checkpoint. ReadyTooLarge when one record
// would exceed `limit` (kReadyLimit, the reader's own); the encoders' refusals.
Result<FrozenReady> freezeReadyWithLimit(const Terminal& t, std::size_t limit,
                                         const std::shared_ptr<FrozenPagePool>& pool = nullptr);

// Pages wholly before the active area.
std::size_t countHistoryPages(const Screen& s);
// The history pages newer than the page with serial `previous`.
HistoryPageInspection inspectHistoryPagesSince(const Screen& s, std::optional<std::uint64_t> previous);
// The newest history node of the screen (the one before the active area's top), or null.
const PageNode* newestHistoryPage(const Screen& s);
// `count` pages from `newest` towards older ones, newest first.
Result<std::vector<FrozenPage>> freezeNewestHistoryPages(const PageNode* newest, std::size_t count);

// The ready bytes, checked by decoding them: UnrestorableSnapshot (failure
// filled in) when they do not decode, ReadyTooLarge above the limit.
Result<Bytes> encodeFrozenReady(const FrozenReady& frozen, VerifyFailure* failure);
Result<Bytes> encodeFrozenReadyWithLimits(const FrozenReady& frozen, const Limits& limits,
                                          VerifyFailure* failure);
// One history sequence (key 0) of the newest pages whose records fit in
// `limit` bytes. Output that does not read back is an empty result with the
// failure filled in; an encoding error of a page is an error.
Result<EncodedHistory> encodeFrozenHistoryUpToLimit(std::span<const FrozenPage> pages,
                                                    std::size_t limit, VerifyFailure* failure);

// ---- publishing a generation ------------------------------------------

struct HistoryWrite {
  enum class Kind : std::uint8_t { none = 0, append = 1, replace = 2 };
  Kind kind = Kind::none;
  Bytes bytes;
};

struct Capture {
  // Of the manifest only generation, timestamp, cols, rows and
  // history_pages_primary are used; the publish computes the rest.
  Manifest manifest;
  std::optional<Bytes> ready;
  HistoryWrite history_primary;
  // For an append: size and digest of the whole history after it.
  std::optional<FileFingerprint> history_fingerprint;
  bool requires_committed_manifest = false;
};

struct PublishProgress {
  std::uint64_t history_primary_size_after = 0;
  bool manifest_committed = false;
  bool ready_written = false;
  bool history_primary_written = false;
};

// Makes the capture the committed generation of the state directory:
// data into the free slots (or appended after the committed history end),
// directory sync, manifest replaced, directory sync, superseded files
// deleted. A crash leaves the previous or the new generation committed.
Result<void> publishImpl(std::string_view path, const Capture& capture, PublishProgress& progress);
Result<void> publishGeneration(const fs_compat::Dir& dir, const Capture& capture,
                               const std::optional<Manifest>& committed, PublishProgress& progress);
// Cuts the file back to committed_size (or creates it when that is 0 and it
// is missing), appends bytes and syncs. CommittedHistoryTruncated when the
// file is shorter than committed_size.
Result<void> appendFileCommitted(const fs_compat::Dir& dir, std::string_view name,
                                 std::uint64_t committed_size, std::span<const std::uint8_t> bytes);

// ---- restoring a generation -------------------------------------------

struct Loaded {
  Manifest manifest;
  Bytes ready_bytes;
  Bytes history_primary;
  // The history file's bytes do not match the manifest: restore keeps the
  // pages whose own records still verify (each record carries its CRC-32C).
  // A page record that fails its check is dropped, and one row reading
  // kLostPageLine stands in its place (one for a run of them); where the
  // records' framing itself is lost, everything from there on is dropped.
  bool history_damaged = false;
};

// The row a restored scrollback holds where a damaged page was dropped.
inline constexpr std::string_view kLostPageLine = "[A saved history page was damaged and is lost here]";

struct Restored {
  std::unique_ptr<Terminal> terminal;
  terminal::snapshot::continuation::Value continuation;
  std::array<std::optional<std::uint64_t>, 2> history_rows;
  std::int64_t timestamp = 0;
  // The newest scrollback page of the restored primary screen before the
  // alternate screen was folded in: where the next capture looks for new pages.
  std::optional<std::uint64_t> persisted_newest_history_page_serial;

  std::unique_ptr<Terminal> toOwnedTerminal();
};

// The committed generation, every byte proved against the manifest.
// FileNotFound when the directory, the manifest or a committed file is
// missing (no persisted state); ReadyManifestMismatch, FileTooLarge and the
// manifest's refusals otherwise. A history file whose committed bytes do not
// match their digest loads with `history_damaged` set: its records are
// checked one by one at restore.
Result<Loaded> load(std::string_view path);
// A terminal for a shell that starts afresh: the screens and scrollback of
// the generation, the alternate screen's last content folded below the
// primary one, every program-set input mode dropped. From a damaged history
// it keeps the pages newer than the first record that fails its check, and
// logs one warning naming what was dropped.
Result<Restored> restore(const Loaded& loaded);
// The history of a generation whose ready snapshot failed its check: the
// manifest and the committed history, as `load` reads them, with no ready
// bytes (`history_damaged` set when the history fails its digest too).
Result<Loaded> loadHistoryOnly(std::string_view path);
// Places the pages of that history that verify above the scrollback of the
// terminal's primary screen, newest first, as `restore` does; the terminal
// should have the manifest's columns. Returns how many pages it restored.
Result<std::size_t> restoreHistoryOnto(const Loaded& loaded, Terminal& t);

}  // namespace kel::termio::persisted_scrollback
