/*
 * Checks the packet codec from both sides: payloads laid out by hand are decoded and compared with
 * an expected error or success, and structured packets are encoded, decoded and encoded again.
 * Decoding takes two steps, first the record header together with the sending direction, then the
 * payload, with an operations array supplied by the caller. The byte helpers let a table row start
 * from a valid payload and spoil one field. Later tests feed the streaming decoder in pieces,
 * follow it into its closed state, and check the negotiation rules in front of IPC records.
 */
#include "app/native_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/native_channel.h"

namespace kel {
namespace native_protocol_test {

using native_channel::Direction;
using native_channel::Kind;
namespace np = native_protocol;

using Buf = std::vector<std::uint8_t>;

// Stores the low byte first: 0x0102 at offset 4 gives b[4] = 0x02 and b[5] = 0x01. Both bytes must
// already exist, because operator[] neither grows the vector nor checks the index.
void put16(Buf& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Buf& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Buf& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Encodes into a buffer of the largest packet size, then trims it to the length the encoder
// reports. A refusal is recorded as a test failure and gives an empty buffer, so a caller can tell
// it from a packet.
Buf encode(const np::Packet& p) {
  Buf out(native_channel::kPacketMax);
  auto r = np::encodePacket(out, p);
  // The streamed text is evaluated when the expectation fails and not otherwise, so error() is not
  // asked of a successful result.
  EXPECT_TRUE(r.has_value()) << errorName(r.error());
  if (!r) return {};
  out.resize(r->size());
  return out;
}

// Runs both decoding steps. A header error is returned as it is and the payload is then not looked
// at. The storage for operations belongs to the caller, so it outlives this call.
Result<np::Packet> decode(const Buf& whole, Direction from, std::array<np::Operation, np::kMaxOperations>& ops) {
  auto rec = native_channel::decodeRecord(whole, from);
  if (!rec) return fail(rec.error());
  return np::decodePayload(*rec, ops);
}

// A raw packet of the kind with the payload given.
Buf raw(Kind kind, const Buf& payload) {
  Buf b(8 + payload.size());
  // The size in the header counts the header itself: a 56-byte payload is declared as 64.
  auto h = native_channel::encodeHeader(static_cast<std::uint32_t>(b.size()), kind);
  std::memcpy(b.data(), h.data(), 8);
  // An empty vector may have a null data(), which memcpy must not be given even for a length of
  // zero.
  if (!payload.empty()) std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// The same numbers that descriptorPayload writes at offsets 0, 8 and 16 by default, 120 being the
// end of the span.
np::Key key() { return {7, 9, 120}; }
np::Selection sel() { return {3, 1, 1}; }

// A valid palette query descriptor payload with `count` operations.
Buf descriptorPayload(std::size_t count, std::uint64_t start = 100, std::uint64_t end = 120) {
  // 68 fixed bytes are followed by 8 per operation, so two operations take 84. Inside an operation
  // come kind, target, a 16-bit index and a 32-bit rgb, which puts the first operation's rgb at
  // offset 72.
  Buf p(68 + 8 * count, 0);
  put64(p, 0, 7);
  put64(p, 8, 9);
  put64(p, 16, end);
  put64(p, 24, start);
  put64(p, 32, 5);
  put64(p, 40, 3);
  put64(p, 48, 1);
  put64(p, 56, 1);
  p[64] = 1;  // palette
  p[65] = 2;  // st
  // The count is stored apart from the payload length, so a case can make the two disagree.
  put16(p, 66, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    p[68 + 8 * i] = 0;      // query
    p[68 + 8 * i + 1] = 0;  // palette
    // The remainder keeps the palette index within 0 to 255. With 1024 operations the indexes
    // repeat, operation 256 using index 0 again, and that descriptor is still expected to be
    // accepted.
    put16(p, 68 + 8 * i + 2, static_cast<std::uint16_t>(i % 256));
  }
  return p;
}

// Decodes headers alone, so a row can declare a size without supplying the payload. Sizes are
// tried on both sides of the two limits: 7 and 65537 are refused, 8 (a bare header) and 65536 are
// accepted.
TEST(NativeChannel, HeaderTable) {
  struct Case {
    const char* name;
    std::uint32_t size;
    std::uint16_t version;
    std::uint16_t kind;
    Direction from;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"size 7", 7, 1, 2, Direction::to_client, Error::InvalidLength},
      {"size 65537", 65537, 1, 2, Direction::to_client, Error::InvalidLength},
      {"version 2", 64, 2, 1, Direction::to_client, Error::UnsupportedVersion},
      {"version 0", 64, 0, 1, Direction::to_client, Error::UnsupportedVersion},
      {"kind 17", 64, 1, 17, Direction::to_client, Error::UnknownKind},
      {"kind 0", 64, 1, 0, Direction::to_client, Error::UnknownKind},
      {"kind 26", 64, 1, 26, Direction::to_host, Error::UnknownKind},
      {"ready from the app", 64, 1, 1, Direction::to_host, Error::WrongDirection},
      {"user_input from the host", 64, 1, 9, Direction::to_client, Error::WrongDirection},
      {"ready", 64, 1, 1, Direction::to_client, std::nullopt},
      {"size 8", 8, 1, 24, Direction::to_client, std::nullopt},
      {"size 65536", 65536, 1, 2, Direction::to_client, std::nullopt},
  };
  for (const Case& c : cases) {
    Buf h(8, 0);
    // The header is the size in bytes 0 to 3, the version in 4 and 5, and the kind in 6 and 7.
    put32(h, 0, c.size);
    put16(h, 4, c.version);
    put16(h, 6, c.kind);
    auto r = native_channel::decodeHeader(std::span<const std::uint8_t, 8>(h.data(), 8), c.from);
    if (c.want) {
      // ASSERT leaves the test here, because the next line reads an error that a successful result
      // does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << errorName(r.error());
    } else {
      EXPECT_TRUE(r) << c.name << ": " << errorName(r.error());
    }
  }
}

// The declared size, 64, is compared with the bytes present: 63 are Truncated, 65 are
// InvalidLength, and 5 are too few even for a header. The payload is not decoded in this test, so
// its zero fields do not matter.
TEST(NativeChannel, RecordMustBeWhole) {
  Buf ready = raw(Kind::ready, Buf(56, 0));
  Buf shorter(ready.begin(), ready.end() - 1);
  auto r = native_channel::decodeRecord(shorter, Direction::to_client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Truncated);
  Buf longer = ready;
  longer.push_back(0);
  r = native_channel::decodeRecord(longer, Direction::to_client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidLength);
  r = native_channel::decodeRecord(Buf(5, 0), Direction::to_client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Truncated);
}

TEST(NativeProtocol, PayloadTable) {
  struct Case {
    std::string name;
    Kind kind;
    Buf payload;
    std::optional<Error> want;
  };
  std::vector<Case> cases;
  // The payload is taken by value, so a block can go on changing its buffer and add it again
  // without altering the earlier row.
  auto add = [&](std::string name, Kind kind, Buf payload, std::optional<Error> want) {
    cases.push_back({std::move(name), kind, std::move(payload), want});
  };

  // capture descriptors
  add("descriptor 1 op", Kind::capture_color, descriptorPayload(1), std::nullopt);
  add("descriptor 1024 ops", Kind::capture_color, descriptorPayload(1024), std::nullopt);
  {
    Buf p = descriptorPayload(1);
    put16(p, 66, 0);
    // The length is cut to 68 so that it agrees with a count of 0; the count itself is what gets
    // refused.
    p.resize(68);
    add("descriptor 0 ops", Kind::capture_color, p, Error::InvalidLength);
  }
  {
    Buf p = descriptorPayload(1024);
    // The payload is grown to fit 1025 operations, so the length is consistent and the refusal
    // comes from the count being one past the limit.
    p.resize(68 + 8 * 1025, 0);
    put16(p, 66, 1025);
    add("descriptor 1025 ops", Kind::capture_color, p, Error::InvalidLength);
  }
  {
    Buf p = descriptorPayload(2);
    // The count still says 2, which needs 84 bytes, but 76 are left.
    p.resize(p.size() - 8);
    add("descriptor length not 68+8n", Kind::capture_color, p, Error::InvalidLength);
  }
  // The span is end minus start: 2164 - 100 = 2064 is the largest accepted, and 2165 makes it one
  // too long. An empty span, with start equal to end, is refused as well.
  add("descriptor span 2064", Kind::capture_color, descriptorPayload(1, 100, 2164), std::nullopt);
  add("descriptor span 2065", Kind::capture_color, descriptorPayload(1, 100, 2165), Error::InvalidOffset);
  add("descriptor start at end", Kind::capture_color, descriptorPayload(1, 120, 120), Error::InvalidOffset);
  {
    Buf p = descriptorPayload(1);
    p[68] = 1;  // set
    put32(p, 72, 0x1000000);
    add("set rgb 0x1000000", Kind::capture_color, p, Error::InvalidOperation);
    // This colour fits in 24 bits, so the second refusal has another cause: the descriptor holds
    // no query. The round trip test shows a set operation accepted beside a query.
    put32(p, 72, 0xFFFFFF);
    add("only set operations", Kind::capture_color, p, Error::InvalidOperation);
  }
  {
    Buf p = descriptorPayload(1);
    // A query carries no colour, so its rgb field has to be zero.
    put32(p, 72, 1);
    add("query with rgb", Kind::capture_color, p, Error::ReservedField);
  }
  {
    Buf p = descriptorPayload(1);
    p[64] = 2;  // dynamic
    // The operation's target has to follow the family changed above, so that the index is the one
    // thing in question. Of the indexes tried, 19 passes while 9 and 20 do not.
    p[69] = 2;
    put16(p, 70, 9);
    add("dynamic 9", Kind::capture_color, p, Error::InvalidOperation);
    put16(p, 70, 20);
    add("dynamic 20", Kind::capture_color, p, Error::InvalidOperation);
    put16(p, 70, 19);
    add("dynamic 19", Kind::capture_color, p, std::nullopt);
  }
  {
    Buf p = descriptorPayload(2);
    p[64] = 4;  // scheme
    p[65] = 3;  // csi
    p[69] = 4;
    put16(p, 70, 0);
    // The second operation starts at 76, so its target is at 77 and its index at 78. Both
    // operations are made to match the scheme family, leaving their number as the cause of the
    // refusal.
    p[77] = 4;
    put16(p, 78, 0);
    add("scheme with two operations", Kind::capture_color, p, Error::InvalidOperation);
  }
  {
    Buf p = descriptorPayload(1);
    p[65] = 3;  // csi for a palette command
    add("csi terminator for palette", Kind::capture_color, p, Error::InvalidOperation);
  }
  {
    Buf p = descriptorPayload(1);
    put64(p, 32, 0);
    add("descriptor membership 0", Kind::capture_color, p, Error::InvalidIdentity);
  }

  // generated_color
  auto scheme = [](std::size_t report) {
    Buf p(42 + report, 0);
    p[0] = 1;
    put64(p, 1, 4);
    put64(p, 9, 3);
    put64(p, 17, 1);
    put64(p, 25, 1);
    p[41] = 1;
    return p;
  };
  add("scheme report 0 bytes (42)", Kind::generated_color, scheme(0), std::nullopt);
  add("scheme report 9 bytes (51)", Kind::generated_color, scheme(9), std::nullopt);
  add("scheme report 10 bytes (52)", Kind::generated_color, scheme(10), Error::InvalidLength);
  add("generated_color empty", Kind::generated_color, Buf{}, Error::InvalidLength);
  // One byte is far too short for a scheme report, yet InvalidOperation is wanted: the variant
  // number is judged before the length.
  add("generated_color variant 3", Kind::generated_color, Buf{3}, Error::InvalidOperation);
  {
    Buf p = scheme(0);
    p[41] = 3;
    add("scheme 3", Kind::generated_color, p, Error::InvalidOperation);
  }

  // fragments
  auto fragment = [](std::size_t n, std::uint64_t offset, std::uint64_t total) {
    Buf p(24 + n, 'x');
    put64(p, 0, 1);
    put64(p, 8, offset);
    put64(p, 16, total);
    return p;
  };
  add("fragment", Kind::user_input, fragment(5, 0, 5), std::nullopt);
  // Offset plus length may not exceed the total: 1 + 5 is past 5, while 0 + 5 in the row above
  // just fits.
  add("fragment past total", Kind::user_input, fragment(5, 1, 5), Error::InvalidOffset);
  // Here the offset alone is past the total. In unsigned arithmetic 5 - 6 wraps to a huge number,
  // so a check that only compared the length with total minus offset would let this through.
  add("fragment offset past total", Kind::user_input, fragment(1, 6, 5), Error::InvalidOffset);
  // One byte is also past a total of 0, but InvalidLength is wanted, so the zero total has to be
  // noticed before the offset rule.
  add("fragment total 0", Kind::user_input, fragment(1, 0, 0), Error::InvalidLength);
  add("fragment empty", Kind::generated_other, fragment(0, 0, 1), Error::InvalidLength);
  {
    Buf p = fragment(5, 0, 5);
    put64(p, 0, 0);
    add("fragment id 0", Kind::user_input, p, Error::InvalidIdentity);
  }

  // ready
  auto ready = [](std::uint32_t flags, std::uint64_t epoch) {
    Buf p(56, 0);
    put64(p, 0, 1);
    put64(p, 8, 1);
    put64(p, 16, epoch);
    put32(p, 32, 65536);
    put32(p, 36, 64);
    put32(p, 40, 16384);
    put32(p, 44, 10000);
    put32(p, 48, flags);
    return p;
  };
  add("ready legacy", Kind::ready, ready(0, 0), std::nullopt);
  add("ready native with epoch", Kind::ready, ready(3, 4), std::nullopt);
  // The epoch bit needs the native bit, and it needs an epoch other than 0, as the next row shows.
  add("ready epoch without native", Kind::ready, ready(2, 4), Error::InvalidIdentity);
  add("ready flags 3 epoch 0", Kind::ready, ready(3, 0), Error::InvalidIdentity);
  add("ready flags 4", Kind::ready, ready(4, 0), Error::ReservedField);
  for (std::size_t word = 0; word < 4; ++word) {
    Buf p = ready(1, 0);
    // Flips the lowest bit of one limit, for example 65536 to 65537. A difference of one is enough
    // for a refusal, so the limits must match exactly.
    p[32 + 4 * word] ^= 1;
    add("ready limit word " + std::to_string(word), Kind::ready, p, Error::InvalidLength);
  }
  add("ready 55 bytes", Kind::ready, Buf(55, 0), Error::InvalidLength);

  // appearance status
  auto status = [](std::uint16_t count, std::uint64_t first, std::uint64_t last) {
    Buf p(64, 0);
    put64(p, 0, 1);
    put64(p, 16, first);
    put64(p, 24, last);
    put16(p, 32, count);
    p[34] = 1;
    put32(p, 48, 10000);
    put32(p, 52, 64);
    put32(p, 56, 16384);
    put32(p, 60, 1048576);
    return p;
  };
  add("status 3 of 5..6", Kind::appearance_status, status(3, 5, 6), Error::InvalidIdentity);
  // 1 to 0 gives a count of 0 by that arithmetic, but it is refused all the same.
  add("status 0 from 1", Kind::appearance_status, status(0, 1, 0), Error::InvalidIdentity);
  add("status 2 of 5..6", Kind::appearance_status, status(2, 5, 6), std::nullopt);
  // The range 1..100 does not match a count of 65 either. InvalidLength rather than
  // InvalidIdentity shows that the limit on the count comes first.
  add("status count 65", Kind::appearance_status, status(65, 1, 100), Error::InvalidLength);

  // the rest
  {
    Buf p(20, 0);
    put64(p, 0, 1);
    p[16] = 3;
    p[17] = 2;
    add("client_state", Kind::client_state, p, std::nullopt);
    // The flags byte held 3 above and was accepted; a bit beyond those two is reserved.
    p[16] = 4;
    add("client_state flags 4", Kind::client_state, p, Error::ReservedField);
  }
  {
    Buf p(8, 0);
    p[0] = 2;
    add("unsupported", Kind::unsupported, p, std::nullopt);
    p[5] = 1;
    add("unsupported reserved", Kind::unsupported, p, Error::ReservedField);
  }
  {
    Buf p(24, 0);
    put32(p, 0, 5);
    add("output scope 5", Kind::output, p, Error::InvalidOperation);
    put32(p, 0, 1);
    // The scope is valid again, and the offset is the largest 64-bit value. With the one data byte
    // added below, offset plus length would wrap to 0.
    put64(p, 16, ~std::uint64_t{0});
    p.push_back('a');
    add("output offset overflow", Kind::output, p, Error::InvalidOffset);
  }
  {
    Buf p(8, 0);
    put16(p, 0, 24);
    add("resize cols 0", Kind::resize, p, Error::InvalidOperation);
  }

  for (const Case& c : cases) {
    std::array<np::Operation, np::kMaxOperations> ops;
    // The direction is taken from the kind, so the header step does not fail with WrongDirection
    // and hide the payload error under test.
    const Direction from = native_channel::direction(c.kind);
    auto r = decode(raw(c.kind, c.payload), from, ops);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name << ": " << errorName(r.error());
    } else {
      EXPECT_TRUE(r) << c.name << ": " << errorName(r.error());
    }
  }
}

TEST(NativeProtocol, FragmentPayloadOf65529IsRefusedBeforeTheFrame) {
  // A fragment payload of 65,529 bytes does not fit a packet at all; the
  // encoder refuses such a fragment by its length.
  Buf bytes(65505, 'x');
  np::Packet p{Kind::user_input, np::Fragment{1, 0, bytes.size(), bytes}};
  // The output has room to spare, so the refusal cannot be BufferTooSmall.
  Buf out(native_channel::kPacketMax + 16);
  auto r = np::encodePacket(out, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidLength);
}

// Compares bytes rather than packets: what the first encoding wrote must come out again after
// decoding and a second encoding.
TEST(NativeProtocol, EncodeThenDecodeGivesThePacketBack) {
  std::array<np::Operation, 2> ops{np::Operation{np::OperationKind::query, {np::TargetKind::palette, 4}, 0},
                                   np::Operation{np::OperationKind::set, {np::TargetKind::palette, 5}, 0xABCDEF}};
  const Buf bytes{'h', 'i'};
  // generated_color appears three times, once with each of the bodies Capture, SchemeReport and
  // Select.
  std::vector<np::Packet> packets{
      {Kind::ready, np::Ready{1, 1, 40, np::Ready::Daemon::native, 9}},
      {Kind::output, np::Output{np::Scope::replay, 0, 0, bytes}},
      {Kind::init_applied_fence, np::Fence{1, 2, 3, 4}},
      {Kind::capture_color, np::Descriptor{key(), 100, 5, sel(), ops, np::Family::palette, np::Terminator::bel}},
      {Kind::select_capture, np::Select{key(), sel()}},
      {Kind::release_color, np::Release{key()}},
      {Kind::appearance_status, np::Status{4, 10, 9, 9, 1, np::Failure::owner_reply_timeout, 3}},
      {Kind::refresh_scheme, np::Refresh{4, sel(), 2, 1}},
      {Kind::user_input, np::Fragment{1, 0, 2, bytes}},
      {Kind::generated_color, np::GeneratedColor{np::Capture{key(), sel(), 2, bytes}}},
      {Kind::generated_color, np::GeneratedColor{np::SchemeReport{4, sel(), 2, np::Scheme::light, bytes}}},
      {Kind::generated_color, np::GeneratedColor{np::Select{key(), sel()}}},
      {Kind::client_state, np::ClientState{1, 2, true, false, np::Scheme::dark}},
      {Kind::applied, np::Applied{1, 1, 0, 0}},
      {Kind::epoch_fence, np::EpochFence{4, 10, 2}},
      {Kind::unsupported, np::Unsupported{np::UnsupportedReason::inactive_only}},
      {Kind::resize, np::Resize{24, 80, 0, 0}},
  };
  for (const np::Packet& p : packets) {
    Buf whole = encode(p);
    ASSERT_FALSE(whole.empty()) << static_cast<int>(p.kind);
    std::array<np::Operation, np::kMaxOperations> buf;
    auto back = decode(whole, native_channel::direction(p.kind), buf);
    ASSERT_TRUE(back) << static_cast<int>(p.kind) << " " << errorName(back.error());
    // Encoding the decoded packet gives the same bytes.
    EXPECT_EQ(encode(*back), whole) << static_cast<int>(p.kind);
  }
}

// The first two packets break rules that PayloadTable checks on the decoding side: a report of
// more than 9 bytes, and an epoch without a native daemon.
TEST(NativeProtocol, EncoderRefusesWhatTheDecoderWould) {
  Buf out(native_channel::kPacketMax);
  const Buf ten(10, 'x');
  auto r = np::encodePayload(
      out, {Kind::generated_color, np::GeneratedColor{np::SchemeReport{4, sel(), 2, np::Scheme::light, ten}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidLength);
  r = np::encodePayload(out, {Kind::ready, np::Ready{1, 1, 0, np::Ready::Daemon::legacy, 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidIdentity);
  // The packet is one the round trip test accepts, so ten bytes of room are the cause of this
  // error.
  Buf small(10);
  r = np::encodePayload(small, {Kind::select_capture, np::Select{key(), sel()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::BufferTooSmall);
}

// Three packets of 35, 16 and 8 bytes make a stream of 59. It is handed over in two parts at every
// position from 0 to 59, which covers cuts inside a header, inside a payload and on a packet
// boundary. The result must not depend on the cut.
TEST(NativeChannel, DecoderSplitsAStreamAtEveryCut) {
  Buf stream;
  const Buf a = encode({Kind::user_input, np::Fragment{1, 0, 3, Buf{'a', 'b', 'c'}}});
  const Buf b = encode({Kind::resize, np::Resize{30, 100, 0, 0}});
  // A packet without payload is complete as soon as its header is, so the decoder must report it
  // without waiting for more bytes.
  const Buf c = raw(Kind::program_probe, {});
  for (const Buf* p : {&a, &b, &c}) stream.insert(stream.end(), p->begin(), p->end());
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    native_channel::Decoder d(Direction::to_host);
    std::vector<Kind> kinds;
    std::vector<std::size_t> sizes;
    for (auto part : {std::span<const std::uint8_t>(stream).first(cut), std::span<const std::uint8_t>(stream).subspan(cut)}) {
      // A call to next() may stop after one record, so the rest of the part is offered again until
      // nothing is left.
      while (!part.empty()) {
        auto step = d.next(part);
        ASSERT_TRUE(step) << cut;
        part = part.subspan(step->consumed);
        if (step->record) {
          kinds.push_back(step->record->kind);
          sizes.push_back(step->record->payload.size());
        } else {
          // Without a record the decoder must have taken all the input. This check also ends the
          // test if it makes no progress, where the loop would otherwise run forever.
          ASSERT_TRUE(part.empty());
        }
      }
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::user_input, Kind::resize, Kind::program_probe})) << cut;
    // 24 fixed bytes and 3 of data make 27.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{27, 8, 0})) << cut;
    EXPECT_TRUE(d.finish());
  }
}

TEST(NativeChannel, DecoderEndsTruncatedInsideAPacketAndClosesOnBadHeader) {
  native_channel::Decoder d(Direction::to_host);
  const Buf a = encode({Kind::user_input, np::Fragment{1, 0, 3, Buf{'a', 'b', 'c'}}});
  // Ten of the 35 bytes: the whole header and two bytes of payload. That is no error yet, just no
  // record.
  auto step = d.next(std::span<const std::uint8_t>(a).first(10));
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->record);
  auto end = d.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), Error::Truncated);
  // finish() closed the decoder, so even a complete packet is now refused.
  auto after = d.next(a);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::Closed);

  native_channel::Decoder e(Direction::to_host);
  const Buf ready = raw(Kind::ready, Buf(56, 0));
  // ready travels from host to client. The wrong direction closes this decoder at once, without a
  // call to finish().
  auto bad = e.next(ready);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), Error::WrongDirection);
  EXPECT_EQ(e.state(), native_channel::Decoder::State::closed);
}

// Walks through the conditions one at a time: a fresh Negotiation is refused, an accepted one must
// have the lifetime passed in, and then the kind must be one that IPC records carry.
TEST(NativeProtocol, IpcRecordNeedsAcceptedNegotiationAndNoResize) {
  std::array<np::Operation, np::kMaxOperations> ops;
  const Buf input = encode({Kind::user_input, np::Fragment{1, 0, 1, Buf{'a'}}});
  np::Negotiation n;
  auto r = np::decodeIpcRecord(n, 5, input, Direction::to_host, ops);
  EXPECT_EQ(r.error(), Error::Unnegotiated);
  n.state = np::Negotiation::State::accepted;
  n.lifetime = 5;
  r = np::decodeIpcRecord(n, 6, input, Direction::to_host, ops);
  EXPECT_EQ(r.error(), Error::WrongConnection);
  EXPECT_TRUE(np::decodeIpcRecord(n, 5, input, Direction::to_host, ops));
  // The same kind is accepted in the app's packet stream; here it counts as unknown.
  r = np::decodeIpcRecord(n, 5, encode({Kind::resize, np::Resize{1, 1, 0, 0}}), Direction::to_host, ops);
  EXPECT_EQ(r.error(), Error::UnknownKind);
}

}  // namespace
}  // namespace kel
