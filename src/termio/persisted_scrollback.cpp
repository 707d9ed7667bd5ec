/*
 * Turns manifests into their fixed 112-byte form and back, builds and recognises temporary file
 * names, and walks record streams to classify or count them. The walkers share one pattern: read a
 * header, consume that record's payload, finish it, and only then read the next header, since the
 * source moves forward only as records are consumed. Snapshot streams begin with an envelope that
 * must be decoded first, while history files start directly with a history record. The first error
 * ends a walk and no partial total is returned.
 */
#include "termio/persisted_scrollback.h"

#include <algorithm>

#include "base/hex.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/record.h"

namespace kel::termio::persisted_scrollback {
namespace io = terminal::snapshot::io;
namespace record = terminal::snapshot::record;

namespace {

constexpr std::uint16_t tagValue(record::Tag t) { return static_cast<std::uint16_t>(t); }

struct HistoryHeader {
  std::uint16_t key;
  std::uint32_t page_count;
};

// The 6-byte history record payload (key, page_count) of the record whose
// header was just read.
Result<HistoryHeader> readHistoryRecord(io::Source& source, const record::Header& h) {
  // The key is judged only after finish(), so a record that fails there reports that error and not
  // InvalidKey.
  auto r = record::Reader::initHeader(source, h);
  const auto key = KEL_TRY(io::readInt<std::uint16_t>(r.payloadReader()));
  const auto count = KEL_TRY(io::readInt<std::uint32_t>(r.payloadReader()));
  KEL_TRY_VOID(r.finish());
  if (key > 1) return fail(Error::InvalidKey);
  return HistoryHeader{key, count};
}

// Leaves the source at the next record's header; the tag is not looked at, so unknown record types
// can be skipped too.
Result<void> discardRecord(io::Source& source, const record::Header& h) {
  auto r = record::Reader::initHeader(source, h);
  KEL_TRY_VOID(r.discard());
  return r.finish();
}

// Compares against the room left, because total + n would wrap before it could be tested: with
// total 4,294,967,290 the room is 5, so n = 5 fits and n = 6 fails.
Result<std::uint32_t> addCount(std::uint32_t total, std::uint32_t n) {
  if (n > UINT32_MAX - total) return fail(Error::HistoryPageCountOverflow);
  return total + n;
}

}  // namespace

// Writes each field at its own offset, since the struct's member order differs from the file's.
// The fields leave no gap: the last digest starts at 80 and ends at 112.
std::array<std::uint8_t, kManifestLen> Manifest::encode() const {
  std::array<std::uint8_t, kManifestLen> b{};
  std::copy(kManifestMagic.begin(), kManifestMagic.end(), b.begin());
  io::putInt(b.data() + 4, kStoreVersion);
  io::putInt(b.data() + 6, generation);
  b[14] = static_cast<std::uint8_t>(ready_slot);
  b[15] = static_cast<std::uint8_t>(history_slot);
  io::putInt(b.data() + 16, cols);
  io::putInt(b.data() + 18, rows);
  io::putInt(b.data() + 20, history_pages_primary);
  io::putInt(b.data() + 24, static_cast<std::uint64_t>(timestamp));
  io::putInt(b.data() + 32, ready_size);
  std::copy(ready_digest.begin(), ready_digest.end(), b.begin() + 40);
  io::putInt(b.data() + 72, history_size);
  std::copy(history_digest.begin(), history_digest.end(), b.begin() + 80);
  return b;
}

Result<void> Manifest::encode(io::ByteWriter& out) const { return out.write(encode()); }

Result<Manifest> Manifest::decode(std::span<const std::uint8_t> b) {
  // Must come first: every fixed offset read below relies on the 112 bytes being there.
  if (b.size() != kManifestLen) return fail(Error::InvalidManifest);
  if (!std::equal(kManifestMagic.begin(), kManifestMagic.end(), b.begin())) {
    return fail(Error::InvalidManifest);
  }
  if (io::getInt<std::uint16_t>(b.data() + 4) != kStoreVersion) {
    return fail(Error::UnsupportedStoreVersion);
  }
  // Checked before the casts, because Slot names only 0 and 1 and readyFile() and historyFile()
  // would take any other value for slot one.
  if (b[14] > 1 || b[15] > 1) return fail(Error::InvalidManifest);
  Manifest m;
  m.generation = io::getInt<std::uint64_t>(b.data() + 6);
  m.ready_slot = static_cast<Slot>(b[14]);
  m.history_slot = static_cast<Slot>(b[15]);
  m.cols = io::getInt<std::uint16_t>(b.data() + 16);
  m.rows = io::getInt<std::uint16_t>(b.data() + 18);
  m.history_pages_primary = io::getInt<std::uint32_t>(b.data() + 20);
  m.timestamp = static_cast<std::int64_t>(io::getInt<std::uint64_t>(b.data() + 24));
  m.ready_size = io::getInt<std::uint64_t>(b.data() + 32);
  std::copy_n(b.begin() + 40, 32, m.ready_digest.begin());
  m.history_size = io::getInt<std::uint64_t>(b.data() + 72);
  std::copy_n(b.begin() + 80, 32, m.history_digest.begin());
  return m;
}

// Hashes an empty span instead of leaving the digest defaulted, so the result equals a fingerprint
// computed over a file with no bytes.
FileFingerprint emptyFingerprint() { return FileFingerprint{0, digestBytes({})}; }

TempFileName TempFileName::init(std::span<const std::uint8_t, 8> random) {
  TempFileName t;
  std::copy(kPrefix.begin(), kPrefix.end(), t.name_.begin());
  // Two digits per byte after the 10-character prefix: byte 0 fills positions 10 and 11, byte 7
  // fills 24 and 25, the end of the name.
  for (std::size_t i = 0; i < 8; ++i) hex::writeByte(random[i], &t.name_[kPrefix.size() + 2 * i]);
  return t;
}

bool TempFileName::matches(std::string_view name) {
  return name.size() == kLen && name.starts_with(kPrefix) && hex::isLowerHex(name.substr(kPrefix.size()));
}

Result<std::uint16_t> snapshotLastRecordTag(std::span<const std::uint8_t> bytes) {
  io::MemorySource src(bytes);
  KEL_TRY_VOID(terminal::snapshot::envelope::decode(src));
  // Without this check a stream of only an envelope would return the initial 0 as if it were a
  // tag.
  if (src.atEnd()) return fail(Error::EmptySnapshot);
  std::uint16_t last = 0;
  while (!src.atEnd()) {
    const auto h = KEL_TRY(record::nextHeader(src));
    KEL_TRY_VOID(discardRecord(src, h));
    last = h.tag;
  }
  return last;
}

bool readySlotIsFinishSnapshot(std::span<const std::uint8_t> bytes) {
  auto tag = snapshotLastRecordTag(bytes);
  return tag && *tag == tagValue(record::Tag::finish);
}

// Adds up the counts the history records declare; page records take the discard branch and are not
// compared with them.
Result<std::uint32_t> snapshotHistoryPageCount(std::span<const std::uint8_t> bytes) {
  io::MemorySource src(bytes);
  KEL_TRY_VOID(terminal::snapshot::envelope::decode(src));
  std::uint32_t total = 0;
  while (!src.atEnd()) {
    const auto h = KEL_TRY(record::nextHeader(src));
    if (h.tag == tagValue(record::Tag::history)) {
      auto r = record::Reader::initHeader(src, h);
      const auto key = KEL_TRY(io::readInt<std::uint16_t>(r.payloadReader()));
      if (key > 1) return fail(Error::InvalidKey);
      const auto count = KEL_TRY(io::readInt<std::uint32_t>(r.payloadReader()));
      // Drops whatever payload follows the two fields, so the record is consumed to its end before
      // finish().
      KEL_TRY_VOID(r.discard());
      KEL_TRY_VOID(r.finish());
      total = KEL_TRY(addCount(total, count));
    } else {
      KEL_TRY_VOID(discardRecord(src, h));
    }
  }
  return total;
}

Result<std::uint32_t> discardHistorySequence(io::Source& source) {
  const auto h = KEL_TRY(record::nextHeader(source));
  if (h.tag != tagValue(record::Tag::history)) return fail(Error::UnexpectedRecordTag);
  const auto seq = KEL_TRY(readHistoryRecord(source, h));
  // The declared count drives the loop: 0 consumes just the history record, and a count larger
  // than the pages present fails at the next header or on its tag.
  for (std::uint32_t i = 0; i < seq.page_count; ++i) {
    const auto page = KEL_TRY(record::nextHeader(source));
    if (page.tag != tagValue(record::Tag::page)) return fail(Error::UnexpectedRecordTag);
    KEL_TRY_VOID(discardRecord(source, page));
  }
  return seq.page_count;
}

// Sequences of 3 and 2 pages give 5. Trailing bytes that do not form a whole sequence fail the
// entire count.
Result<std::uint32_t> countHistoryPageRecords(std::span<const std::uint8_t> bytes) {
  io::MemorySource src(bytes);
  std::uint32_t total = 0;
  while (!src.atEnd()) {
    const auto n = KEL_TRY(discardHistorySequence(src));
    total = KEL_TRY(addCount(total, n));
  }
  return total;
}

}  // namespace kel::termio::persisted_scrollback
