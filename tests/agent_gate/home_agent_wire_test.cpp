// The home agent's stream frames: limits, the refusals of the one decoder
// (both from bytes and from the encoder's own check), and the continuity
// digest a hello signs.
#include "agent_gate/home_agent_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::home_agent_wire {
namespace home_agent_wire_test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, highest byte first: be(16401, 4) gives 0, 0, 64, 17. Bits above the n bytes are
// dropped by the cast.
Bytes be(std::uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
// Taking Bytes elements lets a case mix braced bytes such as {1, 6} with built fields.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The two-byte prefix is the true length, so the "backing 129" case is refused for its size and
// not for a prefix that disagrees with the bytes.
Bytes text(std::string_view t) { return cat({be(t.size(), 2), Bytes(t.begin(), t.end())}); }

Result<Message> decodeBytes(const Bytes& body) { return decode(std::span<const std::uint8_t>(body)); }

// Valid as it stands. broker_epoch 9 has to equal the epoch of the challenge in the digest test,
// and home can be swapped to spoil one field.
Hello sampleHello(std::string_view home = "/home/u") {
  Hello h;
  h.purpose = Purpose::data;
  h.source.fill(0xab);
  h.target = TargetView{TargetKind::ssh, "u", home};
  h.enrollment_revision = 1;
  h.source_epoch = 2;
  h.master_generation = 3;
  h.broker_epoch = 9;
  return h;
}

TEST(HomeAgentWire, LengthFieldLimits) {
  // The field counts the body alone while frameSize adds its own four bytes, hence 16400 gives
  // 16404. A body needs a version and a tag, so 0 and 1 are too short.
  auto size = [](std::uint32_t l) {
    auto b = be(l, 4);
    return frameSize(std::span<const std::uint8_t, 4>(b.data(), 4));
  };
  EXPECT_EQ(size(0).error(), Error::InvalidMessage);
  EXPECT_EQ(size(1).error(), Error::InvalidMessage);
  EXPECT_EQ(*size(16400), 16404u);
  EXPECT_EQ(size(16401).error(), Error::FrameTooLarge);
}

TEST(HomeAgentWire, DecoderRefusals) {
  struct Case {
    const char* what;
    Bytes body;
    Error error;
  };
  // The two numbers that follow the backing in tag 6. They are valid, which leaves the backing as
  // the only fault in those rows.
  const Bytes open_tail = cat({be(1, 8), be(1, 8)});
  // "data 16385" makes a body of 2 + 8 + 16385 = 16395 bytes, under the frame limit of 16400, so
  // it is the data limit that refuses it. The last row expects FrameTooLarge, so size is judged
  // before content.
  const Case cases[] = {
      {"empty", {}, Error::InvalidMessage},
      {"version only", {1}, Error::InvalidMessage},
      {"version 2", cat({{2, 4}, be(1, 8), {1}}), Error::UnsupportedVersion},
      {"tag 0", {1, 0}, Error::InvalidMessage},
      {"tag 12", {1, 12}, Error::InvalidMessage},
      {"needed 2", cat({{1, 4}, be(1, 8), {2}}), Error::InvalidMessage},
      {"zero revision", cat({{1, 5}, be(0, 8)}), Error::InvalidMessage},
      {"challenge zero epoch", cat({{1, 1}, Bytes(32, 7), be(0, 8)}), Error::InvalidMessage},
      {"credit 0", cat({{1, 9}, be(1, 8), be(0, 4)}), Error::InvalidMessage},
      {"credit 65537", cat({{1, 9}, be(1, 8), be(65537, 4)}), Error::InvalidMessage},
      {"empty data", cat({{1, 8}, be(1, 8)}), Error::InvalidMessage},
      {"data 16385", cat({{1, 8}, be(1, 8), Bytes(16385, 'x')}), Error::InvalidMessage},
      {"backing with slash", cat({{1, 6}, be(1, 8), text("s1/g2"), open_tail}), Error::InvalidMessage},
      {"backing with backslash", cat({{1, 6}, be(1, 8), text("s1\\g2"), open_tail}), Error::InvalidMessage},
      {"empty backing", cat({{1, 6}, be(1, 8), text(""), open_tail}), Error::InvalidMessage},
      {"backing 129", cat({{1, 6}, be(1, 8), text(std::string(129, 'a')), open_tail}), Error::InvalidMessage},
      {"result outcome 6", cat({{1, 7}, be(1, 8), {6}}), Error::InvalidMessage},
      {"close reason 8", cat({{1, 10}, be(1, 8), {8}}), Error::InvalidMessage},
      {"over 16400", Bytes(16401, 1), Error::FrameTooLarge},
  };
  for (const auto& c : cases) {
    auto m = decodeBytes(c.body);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), c.error) << c.what;
  }
  // The accepted neighbours of refused rows: a dot in place of the slash, and 65536 as the largest
  // credit.
  EXPECT_TRUE(decodeBytes(cat({{1, 6}, be(1, 8), text("s1.g2"), open_tail})));
  EXPECT_TRUE(decodeBytes(cat({{1, 9}, be(1, 8), be(65536, 4)})));
}

TEST(HomeAgentWire, EveryMessageRoundTripsAndRefusesATrailingByte) {
  // Data carries no length of its own, so an extra byte is refused only because the data is
  // already at its maximum of 16384. A shorter string would decode as longer data and fail the
  // trailing byte check.
  std::string data(16384, 'd');
  const Message messages[] = {
      Challenge{{}, 5}, sampleHello(), Ready{4}, Demand{3, true}, Ack{3},
      Open{7, "s1.g2", 2, 1}, ResultMsg{7, ResultOutcome::capacity}, Data{7, data}, Credit{7, 65536},
      Close{7, Reason::revoked}, Revoke{2},
  };
  for (const auto& m : messages) {
    std::array<std::uint8_t, kFrameMax> buf;
    auto f = encode(buf, m);
    ASSERT_TRUE(f) << "tag " << static_cast<int>(tagOf(m));
    // encode returns the whole frame, but decode takes the body, so the four length bytes are
    // skipped.
    Bytes body(f->begin() + 4, f->end());
    auto back = decodeBytes(body);
    ASSERT_TRUE(back);
    // This compares the message type alone, not the field values.
    EXPECT_EQ(back->index(), m.index());
    body.push_back(0);
    EXPECT_EQ(decodeBytes(body).error(), Error::InvalidMessage) << "tag " << static_cast<int>(tagOf(m));
  }
  std::array<std::uint8_t, kFrameMax> buf;
  // 4 length bytes, version, tag, 8 bytes of id and 16384 of data make 16398.
  EXPECT_EQ(encode(buf, Data{7, data})->size(), 16398u);
  std::string over(16385, 'd');
  EXPECT_FALSE(encode(buf, Data{7, over}));
}

TEST(HomeAgentWire, EncoderRefusesWhatTheDecoderWouldAndWritesNoLength) {
  std::array<std::uint8_t, kFrameMax> buf;
  // The fill makes the zero below meaningful: it must have been written by encode.
  buf.fill(0xee);
  EXPECT_EQ(encode(buf, Close{0, Reason::revoked}).error(), Error::InvalidMessage);
  EXPECT_EQ(buf[0], 0);  // the reserved length stays zero
  EXPECT_EQ(encode(buf, sampleHello("relative")).error(), Error::InvalidMessage);
}

TEST(HomeAgentWire, TargetValidation) {
  struct Case {
    std::string account, home;
    bool ok;
  };
  const Case cases[] = {
      {"u", "/", true},          {"u", "/home/u", true},   {"u", "/home/u/", false}, {"u", "home/u", false},
      {"u", "/a//b", false},     {"u", "/a/./b", false},   {"u", "/a/../b", false},  {std::string(256, 'a'), "/h", true},
      {std::string(257, 'a'), "/h", false},                {"a\tb", "/h", false},    {"", "/h", false},
  };
  for (const auto& c : cases) {
    // The kind is a raw byte here, which is what lets the last check pass 3, a value the validator
    // refuses.
    Target t{c.account, c.home, static_cast<std::uint8_t>(TargetKind::local)};
    EXPECT_EQ(Target::validate(t).has_value(), c.ok) << c.account.size() << " " << c.home;
  }
  EXPECT_FALSE(Target::validate(Target{"u", "/h", 3}));
}

TEST(HomeAgentWire, ContinuityDigestBindsChallengeAndEveryField) {
  Challenge a{{}, 9};
  a.nonce.fill(1);
  Challenge b = a;
  b.nonce[0] = 2;
  const Hello h = sampleHello();
  const auto base = continuityDigest(h, a);
  ASSERT_TRUE(base);
  EXPECT_NE(*continuityDigest(h, b), *base);
  Hello with_proof = h;
  with_proof.proof.fill(5);
  // The proof stays outside the digest, so filling it in afterwards does not change what was
  // signed.
  EXPECT_EQ(*continuityDigest(with_proof, a), *base);
  Hello other = h;
  other.master_generation = 4;
  EXPECT_NE(*continuityDigest(other, a), *base);
  other = h;
  other.purpose = Purpose::wake;
  EXPECT_NE(*continuityDigest(other, a), *base);
  other = h;
  other.broker_epoch = 10;
  // A hello whose broker epoch differs from the challenge's, 10 against 9, gets an error and not
  // merely another digest.
  EXPECT_EQ(continuityDigest(other, a).error(), Error::InvalidMessage);
}

TEST(HomeAgentWire, ByteFieldsAreStringsOnlyWhenValidUtf8) {
  std::string out;
  const std::array<std::uint8_t, 3> ascii{'a', 'b', '"'};
  appendJsonBytes(out, ascii);
  EXPECT_EQ(out, R"("ab\"")");
  out.clear();
  // One byte that is not UTF-8 turns the whole field into an array of numbers, including the 0x00
  // that would be valid by itself.
  const std::array<std::uint8_t, 2> raw{0xff, 0x00};
  appendJsonBytes(out, raw);
  EXPECT_EQ(out, "[255,0]");
}

}  // namespace
}  // namespace kel::home_agent_wire
