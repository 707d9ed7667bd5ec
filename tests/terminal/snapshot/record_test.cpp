#include "terminal/snapshot/record.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>

#include "datastruct/allocator.h"
#include "datastruct/limited_allocator.h"
#include "terminal/snapshot/checkpoint.h"
#include "terminal/snapshot/envelope.h"

namespace kel::terminal::snapshot {
namespace record_test {

using Bytes = std::vector<std::uint8_t>;

struct Rec {
  std::uint16_t tag;
  Bytes payload;
  bool operator==(const Rec&) const = default;
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes encodeStream(const std::vector<Rec>& recs, bool with_envelope = true) {
  Bytes out;
  io::VectorWriter dest(out);
  if (with_envelope) {
    EXPECT_TRUE(envelope::encode(dest));
  }
  record::Writer w(dest);
  for (const auto& r : recs) {
    w.beginRaw(r.tag);
    EXPECT_TRUE(w.writer().write(r.payload));
    EXPECT_TRUE(w.finish());
  }
  return out;
}

// Reads the envelope and every known record to the end of the input. The
// input must not end with an unknown record: the framing cannot tell a
// skipped record cut short from a clean end, which is why every stream ends
// with a checkpoint that its decoder requires.
Result<std::vector<Rec>> readAll(io::Source& src, const std::function<bool()>& at_end) {
  KEL_TRY_VOID(envelope::decode(src));
  std::vector<Rec> out;
  for (;;) {
    if (at_end()) return out;
    auto h = record::nextHeader(src);
    if (!h) return fail(h.error());
    auto r = record::Reader::initHeader(src, *h);
    // Grow with the bytes actually read: a damaged length must not size an allocation.
    Bytes payload;
    std::uint8_t chunk[512];
    for (;;) {
      const std::size_t n = KEL_TRY(r.payloadReader().read(chunk));
      if (n == 0) break;
      payload.insert(payload.end(), chunk, chunk + n);
    }
    KEL_TRY_VOID(r.finish());
    out.push_back({h->tag, std::move(payload)});
  }
}

Result<std::vector<Rec>> readAllMemory(std::span<const std::uint8_t> bytes) {
  io::MemorySource src(bytes);
  return readAll(src, [&] { return src.atEnd(); });
}

// A source that holds at most `capacity` bytes and is fed `piece` bytes per pull,
// so payloads are read both in place and through the hashing buffer.
struct Pulled {
  Pulled(std::span<const std::uint8_t> bytes, std::size_t capacity, std::size_t piece)
      : data(bytes),
        src(
            [this, piece](std::span<std::uint8_t> out) -> Result<std::size_t> {
              std::size_t n = std::min({out.size(), piece, data.size() - pos});
              std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
              pos += n;
              return n;
            },
            capacity) {}
  bool atEnd() const { return pos == data.size() && src.buffered().empty(); }
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  io::PullSource src;
};

const std::vector<Rec> kSample = {
    {1, bytesOf("terminal payload")},
    {5, {}},
    {3, randomBytes(1000, 1)},
    {4, bytesOf("\x00\x00\x02\x00\x00\x00")},
    {9, randomBytes(5000, 2)},
    {6, {}},
};

TEST(SnapshotRecord, GoldenBytes) {
  const Bytes got = encodeStream({{5, {}}, {3, bytesOf("hi")}});
  const Bytes want = {
      'D', 'I', 'D', 'I', 'R', 'O', 'D', 'U', 0x01, 0x00,           // envelope
      0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE4, 0x20, 0xEF, 0x0A,  // ready, empty
      0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x30, 0x3B, 0x1C, 0x88, 'h', 'i'};
  EXPECT_EQ(got, want);
  Bytes prefix = {0x05, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(crc32c::compute(prefix), 0x0AEF20E4u);
}

TEST(SnapshotRecord, RoundTripThroughEverySourceShape) {
  const Bytes stream = encodeStream(kSample);
  EXPECT_EQ(readAllMemory(stream), kSample);
  const std::pair<std::size_t, std::size_t> shapes[] = {
      {1, 1}, {7, 3}, {64, 64}, {300, 17}, {4096, 4096}, {1 << 16, 1 << 16}};
  for (auto [capacity, piece] : shapes) {
    Pulled p(stream, capacity, piece);
    EXPECT_EQ(readAll(p.src, [&] { return p.atEnd(); }), kSample)
        << "capacity=" << capacity << " piece=" << piece;
  }
}

TEST(SnapshotRecord, EndOfInputAtRecordBoundaryIsEndOfStream) {
  const Bytes stream = encodeStream({{5, {}}}, false);
  io::MemorySource src(stream);
  auto h = record::nextHeader(src);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->payload_len, 0u);
  auto r = record::Reader::initHeader(src, *h);
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(record::nextHeader(src).error(), Error::EndOfStream);
}

TEST(SnapshotRecord, EveryFlippedBitIsRefused) {
  for (const Rec& rec : std::vector<Rec>{{3, randomBytes(40, 3)}, {5, {}}}) {
    const Bytes stream = encodeStream({rec}, false);
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
      Bytes bad = stream;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      for (bool pulled : {false, true}) {
        Pulled p(bad, pulled ? 8 : bad.size(), pulled ? 8 : bad.size());
        auto got = [&]() -> Result<void> {
          auto r = KEL_TRY(record::Reader::init(p.src));
          KEL_TRY_VOID(r.discard());
          return r.finish();
        }();
        ASSERT_FALSE(got) << "bit=" << bit;
        const bool length_bit = bit / 8 >= 2 && bit / 8 < 6;
        // A longer length runs off the end of the input; everything else fails the CRC.
        if (length_bit && got.error() == Error::EndOfStream) continue;
        EXPECT_EQ(got.error(), Error::InvalidChecksum) << "bit=" << bit;
      }
    }
  }
}

TEST(SnapshotRecord, UnderReadIsPayloadNotExhausted) {
  const Bytes stream = encodeStream({{2, randomBytes(600, 4)}}, false);
  for (std::size_t capacity : {stream.size(), std::size_t{32}}) {
    Pulled p(stream, capacity, capacity);
    auto r = record::Reader::init(p.src);
    ASSERT_TRUE(r);
    Bytes part(599);
    ASSERT_TRUE(io::readExact(r->payloadReader(), part));
    EXPECT_EQ(r->finish().error(), Error::PayloadNotExhausted) << capacity;
  }
  // Reading past the payload is EndOfStream, not bytes of the next record.
  const Bytes two = encodeStream({{2, bytesOf("ab")}, {3, bytesOf("cd")}}, false);
  io::MemorySource src(two);
  auto r = record::Reader::init(src);
  std::uint8_t three[3];
  EXPECT_EQ(io::readExact(r->payloadReader(), three).error(), Error::EndOfStream);
}

TEST(SnapshotRecord, SourceFailureIsReadFailed) {
  const Bytes stream = encodeStream({{3, randomBytes(100, 8)}}, false);
  // The source fails after handing out `good` bytes: inside the header, then inside the payload.
  for (std::size_t good : {std::size_t{4}, std::size_t{40}}) {
    std::size_t pos = 0;
    io::PullSource src(
        [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
          if (pos >= good) return fail(Error::ConnectionResetByPeer);
          const std::size_t n = std::min(out.size(), good - pos);
          std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
          pos += n;
          return n;
        },
        16);
    auto got = [&]() -> Result<void> {
      auto r = KEL_TRY(record::Reader::init(src));
      KEL_TRY_VOID(r.discard());
      return r.finish();
    }();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error::ReadFailed) << good;
  }
}

TEST(SnapshotRecord, UnknownTagsAreSkippedOnlyWhenIntact) {
  const Bytes stream = encodeStream({{0, bytesOf("zero")},
                                     {1, bytesOf("known")},
                                     {11, randomBytes(700, 5)},
                                     {0xFFFF, {}},
                                     {6, {}}});
  EXPECT_EQ(readAllMemory(stream), (std::vector<Rec>{{1, bytesOf("known")}, {6, {}}}));
  Pulled p(stream, 16, 16);
  EXPECT_EQ(readAll(p.src, [&] { return p.atEnd(); }),
            (std::vector<Rec>{{1, bytesOf("known")}, {6, {}}}));

  // A damaged unknown record fails the read even though nobody wants its payload.
  Bytes bad = encodeStream({{11, bytesOf("later")}, {6, {}}}, false);
  bad[record::kHeaderLen + 1] ^= 0x20;
  io::MemorySource src(bad);
  EXPECT_EQ(record::nextHeader(src).error(), Error::InvalidChecksum);
}

TEST(SnapshotEnvelope, Refusals) {
  const Bytes good = encodeStream({});
  {
    io::MemorySource src(good);
    EXPECT_TRUE(envelope::decode(src));
  }
  for (std::size_t i = 0; i < 8; ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    io::MemorySource src(bad);
    EXPECT_EQ(envelope::decode(src).error(), Error::InvalidMagic) << i;
  }
  for (std::uint16_t version : {0, 2, 256}) {
    Bytes bad = good;
    io::putInt(bad.data() + 8, version);
    io::MemorySource src(bad);
    EXPECT_EQ(envelope::decode(src).error(), Error::UnsupportedVersion) << version;
  }
  for (std::size_t len = 0; len < envelope::kLen; ++len) {
    io::MemorySource src{std::span(good).first(len)};
    EXPECT_EQ(envelope::decode(src).error(), Error::EndOfStream) << len;
  }
}

TEST(SnapshotCheckpoint, KindAndEmptiness) {
  Bytes out;
  io::VectorWriter dest(out);
  record::Writer w(dest);
  ASSERT_TRUE(checkpoint::encode(w, checkpoint::Kind::ready));
  ASSERT_TRUE(checkpoint::encode(w, checkpoint::Kind::finish));
  w.begin(record::Tag::finish);
  ASSERT_TRUE(w.writer().write(bytesOf("x")));
  ASSERT_TRUE(w.finish());

  io::MemorySource src(out);
  auto h = record::nextHeader(src);
  EXPECT_TRUE(checkpoint::decode(src, *h, checkpoint::Kind::ready));
  h = record::nextHeader(src);
  EXPECT_EQ(checkpoint::decode(src, *h, checkpoint::Kind::ready).error(),
            Error::UnexpectedRecordTag);
  EXPECT_TRUE(checkpoint::decode(src, *h, checkpoint::Kind::finish));
  h = record::nextHeader(src);
  EXPECT_EQ(checkpoint::decode(src, *h, checkpoint::Kind::finish).error(),
            Error::PayloadNotExhausted);
}

TEST(SnapshotRecordWriter, CancelAndLimitWriteNothing) {
  Bytes out;
  io::VectorWriter dest(out);
  record::Writer w(dest, 16);
  w.begin(record::Tag::page);
  ASSERT_TRUE(w.writer().write(bytesOf("abc")));
  w.cancel();
  EXPECT_TRUE(out.empty());

  w.begin(record::Tag::page);
  ASSERT_TRUE(w.writer().write(randomBytes(16, 6)));
  EXPECT_EQ(w.writer().write(bytesOf("!")).error(), Error::OutOfMemory);
  w.cancel();
  EXPECT_TRUE(out.empty());

  // A failing destination leaves the Writer ready for the next record.
  struct Refusing final : io::ByteWriter {
    Result<void> write(std::span<const std::uint8_t>) override { return fail(Error::BrokenPipe); }
  } refusing;
  record::Writer w2(refusing);
  w2.begin(record::Tag::ready);
  EXPECT_EQ(w2.finish().error(), Error::BrokenPipe);
  EXPECT_FALSE(w2.open());
  w2.begin(record::Tag::finish);
  w2.cancel();
}

// A scratch that grows through a limiting allocator takes a payload of
// exactly the limit, however it arrives, without a refusal; one byte more
// is refused by the allocator, which records it, and nothing is written.
TEST(SnapshotRecordWriter, ALimitingAllocatorRefusesOnlyAPayloadPastItsLimit) {
  constexpr std::size_t kLimit = 1000;
  const struct {
    const char* name;
    std::size_t chunk;
  } arrivals[] = {{"whole", kLimit}, {"byte by byte", 1}, {"in sevens", 7}, {"in 300s", 300}};
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.name);
    Bytes out;
    io::VectorWriter dest(out);
    datastruct::limited_allocator::LimitedAllocator scratch(datastruct::heapAllocator(), kLimit);
    record::Writer w(dest, scratch);
    const Bytes payload = randomBytes(kLimit, 9);
    w.begin(record::Tag::page);
    for (std::size_t at = 0; at < payload.size(); at += a.chunk) {
      const std::size_t n = std::min(a.chunk, payload.size() - at);
      ASSERT_TRUE(w.writer().write(std::span<const std::uint8_t>(payload).subspan(at, n)));
    }
    ASSERT_TRUE(w.finish());
    EXPECT_FALSE(scratch.limitExceeded());
    EXPECT_EQ(out.size(), record::kHeaderLen + kLimit);

    out.clear();
    w.begin(record::Tag::page);
    for (std::size_t at = 0; at < payload.size(); at += a.chunk) {
      const std::size_t n = std::min(a.chunk, payload.size() - at);
      ASSERT_TRUE(w.writer().write(std::span<const std::uint8_t>(payload).subspan(at, n)));
    }
    EXPECT_EQ(w.writer().write(bytesOf("!")).error(), Error::OutOfMemory);
    EXPECT_TRUE(scratch.limitExceeded());
    EXPECT_TRUE(w.limitExceeded());
    w.cancel();
    EXPECT_TRUE(out.empty());
  }
}

// Cut a valid stream at every length and flip every bit: the reader returns
// the records or a named error, and never accepts damaged bytes.
TEST(SnapshotRecord, TruncationAndBitFlipSweep) {
  const std::vector<Rec> recs = {{1, bytesOf("terminal")}, {11, bytesOf("skip me")},
                                 {5, {}},                  {3, randomBytes(300, 7)},
                                 {7, {}},                  {6, {}}};
  const Bytes stream = encodeStream(recs);
  const std::vector<Rec> known = {recs[0], recs[2], recs[3], recs[4], recs[5]};
  ASSERT_EQ(readAllMemory(stream), known);

  for (std::size_t len = 0; len < stream.size(); ++len) {
    auto got = readAllMemory(std::span(stream).first(len));
    if (got) {
      // A cut that lands on a record boundary reads a prefix of the records.
      ASSERT_LE(got->size(), known.size());
      EXPECT_TRUE(std::equal(got->begin(), got->end(), known.begin())) << len;
    } else {
      EXPECT_EQ(got.error(), Error::EndOfStream) << len;
    }
  }
  for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
    Bytes bad = stream;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto got = readAllMemory(bad);
    ASSERT_FALSE(got) << "bit=" << bit;
    const Error e = got.error();
    EXPECT_TRUE(e == Error::InvalidChecksum || e == Error::EndOfStream ||
                e == Error::InvalidMagic || e == Error::UnsupportedVersion)
        << "bit=" << bit << " " << errorName(e);
  }
}


// A payload length read from the input is only a claim: readDeclared grows its
// buffer with the bytes that arrive, so a streaming record whose header and
// field both claim gigabytes fails at the input's end instead of allocating
// the claim first.
TEST(SnapshotRecord, DeclaredLengthsCostWhatTheInputDelivers) {
  struct Case {
    std::uint32_t declared;   // the field's length
    std::size_t delivered;    // payload bytes present after the header
    bool ok;
  };
  const Case cases[] = {
      {0xFFFFFF00u, 100, false},
      {200000, 200000, true},
      {200000, 199999, false},
      {0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    const Bytes payload = randomBytes(c.delivered, 7);
    const record::Header h{1, std::max<std::uint32_t>(c.declared, 1), 0};
    Bytes stream;
    const auto hb = h.encode();
    stream.insert(stream.end(), hb.begin(), hb.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
    std::size_t pos = 0;
    io::PullSource src(
        [&](std::span<std::uint8_t> out) -> Result<std::size_t> {
          const std::size_t n = std::min(out.size(), stream.size() - pos);
          std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
          pos += n;
          return n;
        },
        64);
    auto r = record::Reader::init(src);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->borrowed());
    std::string got;
    const auto res = io::readDeclared(*r, c.declared, got);
    if (c.ok) {
      ASSERT_TRUE(res);
      EXPECT_EQ(Bytes(got.begin(), got.end()), payload);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), Error::EndOfStream);
      EXPECT_LT(got.capacity(), std::size_t{1} << 24);
    }
  }
}

}  // namespace
}  // namespace kel::terminal::snapshot
