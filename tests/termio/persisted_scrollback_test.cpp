/*
 * Checks the byte format and the refusal rules of the store that keeps scrollback on disk: a
 * fixed-size manifest, two alternating slots per data file, temporary file names, and the record
 * streams inside the data files. The manifest tests start from one sample value, encode it, damage
 * the bytes and compare the decoded result or error. The stream tests assemble input through a
 * small builder that also produces ill-formed sequences, then pass the bytes to the classifying
 * functions. Expected bytes and record tags are written as literals, so a change of format fails
 * here even if encoder and decoder still agree with each other.
 */
#include "termio/persisted_scrollback.h"

#include <gtest/gtest.h>

#include <vector>

#include "terminal/snapshot/checkpoint.h"
#include "terminal/snapshot/envelope.h"
#include "terminal/snapshot/record.h"

namespace kel::termio::persisted_scrollback {
namespace persisted_scrollback_test {

namespace io = terminal::snapshot::io;
namespace record = terminal::snapshot::record;
using Bytes = std::vector<std::uint8_t>;

// Field values are chosen so that mix-ups show: the bytes of generation all differ, ready_size
// needs more than 32 bits, the timestamp is negative, and the two slots are unequal. One digest
// counts up from 0 and the other down from 0xFF, so swapping them changes the encoding.
Manifest sample() {
  Manifest m;
  m.generation = 0x0102030405060708ull;
  m.timestamp = -2;
  m.ready_size = 0x1122334455ull;
  m.history_size = 77;
  m.history_pages_primary = 0xA0B0C0D0u;
  m.cols = 200;
  m.rows = 50;
  m.ready_slot = Slot::one;
  m.history_slot = Slot::zero;
  for (std::size_t i = 0; i < 32; ++i) {
    m.ready_digest[i] = static_cast<std::uint8_t>(i);
    m.history_digest[i] = static_cast<std::uint8_t>(0xFF - i);
  }
  return m;
}

TEST(Manifest, LayoutAndRoundTrip) {
  const auto b = sample().encode();
  ASSERT_EQ(b.size(), 112u);
  const Bytes head(b.begin(), b.begin() + 40);
  const Bytes want = {'R',  'A',  'V',  'A',  0x01, 0x00,                          // magic, version
                      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,              // generation
                      0x01, 0x00,                                                  // slots
                      200,  0x00, 50,   0x00,                                      // cols, rows
                      0xD0, 0xC0, 0xB0, 0xA0,                                      // history pages
                      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,              // timestamp -2
                      0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00};             // ready_size
  EXPECT_EQ(head, want);
  // The rest of the layout is probed at its edges: ready_digest fills bytes 40 to 71, history_size
  // 72 to 79, and history_digest 80 to 111, which gives 40 + 32 + 8 + 32 = 112.
  EXPECT_EQ(b[40], 0x00);
  EXPECT_EQ(b[71], 31);
  EXPECT_EQ(b[72], 77);
  EXPECT_EQ(b[80], 0xFF);
  EXPECT_EQ(b[111], 0xFF - 31);
  EXPECT_EQ(Manifest::decode(b), sample());

  // The overload that takes a writer must emit the same bytes as the one that returns them.
  Bytes out;
  io::VectorWriter w(out);
  ASSERT_TRUE(sample().encode(w));
  EXPECT_EQ(out, Bytes(b.begin(), b.end()));
}

TEST(Manifest, ShortOrLongOrForeignIsRefused) {
  const auto good = sample().encode();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    Error want;
  };
  // The last two rows damage two fields at once to fix the order of checks: magic first, then
  // version, then slots. A manifest with a newer version is therefore reported as unsupported even
  // when its slot bytes would be invalid.
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, Error::InvalidManifest},
      {"111 bytes", [](Bytes& b) { b.pop_back(); }, Error::InvalidManifest},
      {"113 bytes", [](Bytes& b) { b.push_back(0); }, Error::InvalidManifest},
      {"224 bytes", [](Bytes& b) { b.insert(b.end(), b.begin(), b.end()); }, Error::InvalidManifest},
      {"version 2", [](Bytes& b) { b[4] = 2; }, Error::UnsupportedStoreVersion},
      {"version 0x0101", [](Bytes& b) { b[5] = 1; }, Error::UnsupportedStoreVersion},
      {"ready slot 2", [](Bytes& b) { b[14] = 2; }, Error::InvalidManifest},
      {"history slot 255", [](Bytes& b) { b[15] = 255; }, Error::InvalidManifest},
      {"version before slot", [](Bytes& b) { b[4] = 2, b[14] = 2; }, Error::UnsupportedStoreVersion},
      {"magic before version", [](Bytes& b) { b[0] = 'r', b[4] = 2; }, Error::InvalidManifest},
  };
  for (const auto& c : cases) {
    Bytes b(good.begin(), good.end());
    c.damage(b);
    auto got = Manifest::decode(b);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes b(good.begin(), good.end());
    b[i] ^= 0x40;
    EXPECT_EQ(Manifest::decode(b).error(), Error::InvalidManifest) << i;
  }
}

// Cut at every length and flip every bit: a value or a named error.
TEST(Manifest, TruncationAndBitFlipSweep) {
  const auto good = sample().encode();
  for (std::size_t len = 0; len < good.size(); ++len) {
    EXPECT_EQ(Manifest::decode(std::span(good).first(len)).error(), Error::InvalidManifest) << len;
  }
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes b(good.begin(), good.end());
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::size_t at = bit / 8;
    auto got = Manifest::decode(b);
    // In the slot bytes only bit 0 may flip without an error, because it turns slot 1 into 0 or 0
    // into 1. Flipping bit 1 of byte 14 gives 3, which names no slot.
    if (at < 4 || (at >= 14 && at < 16 && bit % 8 != 0)) {
      EXPECT_EQ(got.error(), Error::InvalidManifest) << bit;
    } else if (at < 6) {
      EXPECT_EQ(got.error(), Error::UnsupportedStoreVersion) << bit;
    } else {
      // Every other field is taken as it is; the data files' checks catch damage.
      ASSERT_TRUE(got) << bit;
      // The flip must be visible in the decoded value and survive encoding again, so decode
      // neither drops nor normalises a bit.
      EXPECT_NE(*got, sample()) << bit;
      const auto again = got->encode();
      EXPECT_EQ(Bytes(again.begin(), again.end()), b) << bit;
    }
  }
}

TEST(PersistedScrollbackNames, SlotsAndTemporaries) {
  EXPECT_EQ(other(Slot::zero), Slot::one);
  EXPECT_EQ(other(Slot::one), Slot::zero);
  EXPECT_EQ(readyFile(Slot::zero), "ready.0.gsnp");
  EXPECT_EQ(readyFile(Slot::one), "ready.1.gsnp");
  EXPECT_EQ(historyFile(Slot::zero), "history.0");
  EXPECT_EQ(historyFile(Slot::one), "history.1");

  // The bytes 0x01 and 0x00 show that leading zeros are kept: 8 bytes always give 16 lower-case
  // hex digits.
  const std::uint8_t random[8] = {0x01, 0xAB, 0x00, 0xFF, 0x7C, 0x10, 0x9E, 0x5D};
  const auto name = TempFileName::init(random);
  EXPECT_EQ(name.view(), ".rava-tmp-01ab00ff7c109e5d");
  EXPECT_TRUE(TempFileName::matches(name.view()));
  struct Case {
    std::string_view name;
    bool matches;
  };
  // Matching is exact in prefix, length and case: 15 or 17 digits, upper-case hex, or a single
  // wrong prefix letter is enough to refuse a name.
  const Case cases[] = {
      {".rava-tmp-0123456789abcdef", true},  {".rava-tmp-0123456789ABCDEF", false},
      {".rava-tmp-0123456789abcde", false},  {".rava-tmp-0123456789abcdef0", false},
      {".rava-tmp-0123456789abcdeg", false}, {".rava-tmq-0123456789abcdef", false},
      {"manifest", false},                   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TempFileName::matches(c.name), c.matches) << c.name;

  EXPECT_EQ(blake3::toHex(digestBytes({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(emptyFingerprint(), (FileFingerprint{0, digestBytes({})}));
}

// Builds streams record by record.
struct Stream {
  // The order of these members matters: each one is initialised from the one before it, and
  // members are initialised in declaration order.
  Bytes bytes;
  io::VectorWriter dest{bytes};
  record::Writer w{dest};

  Stream& envelope() {
    EXPECT_TRUE(terminal::snapshot::envelope::encode(dest));
    return *this;
  }
  // Takes the tag as a plain number and does not check the sequence, so tests can write records in
  // an order a reader must refuse.
  Stream& rec(std::uint16_t tag, const Bytes& payload = {}) {
    w.beginRaw(tag);
    EXPECT_TRUE(w.writer().write(payload));
    EXPECT_TRUE(w.finish());
    return *this;
  }
  // Writes a tag 4 header holding a 2-byte key and a 4-byte page count, then that many tag 3
  // pages. With write_pages false the header promises pages that do not follow.
  Stream& history(std::uint16_t key, std::uint32_t pages, bool write_pages = true) {
    Bytes p(6);
    io::putInt(p.data(), key);
    io::putInt(p.data() + 2, pages);
    rec(4, p);
    // Page payloads grow by one byte each, so three pages hold 20, 21 and 22 bytes and a reader
    // cannot rely on a constant size.
    for (std::uint32_t i = 0; write_pages && i < pages; ++i) rec(3, Bytes(20 + i, 0x5A));
    return *this;
  }
};

TEST(PersistedScrollbackClassify, SnapshotStreams) {
  {
    Stream s;
    s.envelope().rec(1, Bytes(30, 1)).rec(5).history(0, 2).rec(12, {9}).history(1, 1).rec(6);
    EXPECT_EQ(snapshotLastRecordTag(s.bytes), 6);
    EXPECT_TRUE(readySlotIsFinishSnapshot(s.bytes));
    // The count is 2 + 1 from the two history headers; the other records between them add nothing.
    EXPECT_EQ(snapshotHistoryPageCount(s.bytes), 3u);
  }
  {
    Stream s;
    s.envelope().rec(1).rec(7).rec(5);
    EXPECT_EQ(snapshotLastRecordTag(s.bytes), 5);
    EXPECT_FALSE(readySlotIsFinishSnapshot(s.bytes));
    EXPECT_EQ(snapshotHistoryPageCount(s.bytes), 0u);
  }
  {
    Stream s;
    s.envelope();
    EXPECT_EQ(snapshotLastRecordTag(s.bytes).error(), Error::EmptySnapshot);
    EXPECT_FALSE(readySlotIsFinishSnapshot(s.bytes));
  }
  {
    Stream s;
    // Keys 0 and 1 are accepted elsewhere in this test; key 2 is refused even though it announces
    // no pages.
    s.envelope().history(2, 0).rec(6);
    EXPECT_EQ(snapshotHistoryPageCount(s.bytes).error(), Error::InvalidKey);
  }
  {
    Stream s;
    // Two counts of 0x80000000 add up to 2^32, one more than 32 bits can hold. No page is written,
    // so the total comes from the headers alone.
    s.envelope().history(0, 0x80000000u, false).history(1, 0x80000000u, false).rec(6);
    EXPECT_EQ(snapshotHistoryPageCount(s.bytes).error(), Error::HistoryPageCountOverflow);
  }
  {
    Stream s;
    s.envelope().rec(6);
    s.bytes.back() ^= 1;  // the CRC's last byte
    EXPECT_EQ(snapshotLastRecordTag(s.bytes).error(), Error::InvalidChecksum);
    EXPECT_FALSE(readySlotIsFinishSnapshot(s.bytes));
    // The bad checksum is still present, so this also shows that the envelope is checked before
    // the records.
    s.bytes[0] = 'X';
    EXPECT_EQ(snapshotLastRecordTag(s.bytes).error(), Error::InvalidMagic);
  }
}

TEST(PersistedScrollbackClassify, HistoryFiles) {
  EXPECT_EQ(countHistoryPageRecords({}), 0u);
  Stream two;
  // A repeated key is allowed, and its sequences are added: 3 + 4 = 7.
  two.history(0, 3).history(0, 4);
  EXPECT_EQ(countHistoryPageRecords(two.bytes), 7u);

  Stream not_page;
  // Here the pages themselves must follow their header: two are promised, and a tag 1 record
  // stands where the second belongs.
  not_page.history(0, 2, false).rec(3).rec(1);
  EXPECT_EQ(countHistoryPageRecords(not_page.bytes).error(), Error::UnexpectedRecordTag);
  Stream not_history;
  not_history.rec(3);
  EXPECT_EQ(countHistoryPageRecords(not_history.bytes).error(), Error::UnexpectedRecordTag);
  Stream bad_key;
  bad_key.history(7, 0);
  EXPECT_EQ(countHistoryPageRecords(bad_key.bytes).error(), Error::InvalidKey);
  Stream long_header;
  // The header takes 6 bytes, so a 7-byte payload leaves one unread, which is an error.
  long_header.rec(4, Bytes(7, 0));
  EXPECT_EQ(countHistoryPageRecords(long_header.bytes).error(), Error::PayloadNotExhausted);

  // Every cut is a count of the whole sequences before it or a named error;
  // every flipped bit is refused.
  const std::size_t first_len = [] {
    Stream s;
    s.history(0, 3);
    return s.bytes.size();
  }();
  for (std::size_t len = 0; len < two.bytes.size(); ++len) {
    auto got = countHistoryPageRecords(std::span(two.bytes).first(len));
    // Only a cut between whole sequences passes. A cut that falls between two pages still fails,
    // since the header promised more of them.
    if (len == 0 || len == first_len) {
      EXPECT_EQ(got, len == 0 ? 0u : 3u) << len;
    } else {
      EXPECT_EQ(got.error(), Error::EndOfStream) << len;
    }
  }
  for (std::size_t bit = 0; bit < two.bytes.size() * 8; ++bit) {
    Bytes b = two.bytes;
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    // Unlike the manifest, which accepts changes in most fields, a history file refuses every
    // single-bit change. Only the refusal is checked, not which error is given.
    EXPECT_FALSE(countHistoryPageRecords(b)) << bit;
  }
}

}  // namespace
}  // namespace kel::termio::persisted_scrollback
