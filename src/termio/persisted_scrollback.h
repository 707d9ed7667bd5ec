// Persisted scrollback: a shell's screen and scrollback kept on disk in its
// state directory so that a later session host for the same shell can show
// them again after the host, the daemon or the machine went away.
//
// This header owns the store's byte formats and the pure functions over
// them; the session host's loop thread loads, its persist worker publishes.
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
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "simd/blake3.h"
#include "terminal/snapshot/io.h"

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

// ".rava-tmp-" and 16 lowercase hexadecimal digits.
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

}  // namespace kel::termio::persisted_scrollback
