/*
 * Checks the shape rules for attestation proofs, the replay memory of AcceptingVerifier, and the
 * life of a key certificate. In the second namespace key() feeds certs(), and that value goes to
 * both issueKeyCert and openKeyCert, so an unedited pair agrees. The tests then change one thing,
 * such as a key, the app id, the time or the text, and expect the error that belongs to it. Time
 * is passed in as a number, so nothing here waits on a real clock.
 */
#include "push/push_attest.h"

#include <gtest/gtest.h>

#include "push/push_attest_apple.h"
#include "simd/base64.h"

namespace kel::push_attest {
namespace push_attest_test {

std::string b64(std::vector<std::uint8_t> bytes) {
  return simd::base64::encode(bytes, simd::base64::Alphabet::standard, true);
}

TEST(PushAttest, CborShapes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // Each 0x81 opens an array of one item and the final 0x00 is the innermost integer, so these
  // nest 16 and 17 arrays. The pair pins the depth limit at 16.
  std::vector<std::uint8_t> deep16(16, 0x81), deep17(17, 0x81);
  deep16.push_back(0x00);
  deep17.push_back(0x00);
  // Two rows promise more than they hold: 0x43 announces three bytes and two follow, and 0x9B with
  // eight 0xFF announces 2^64-1 array items in a nine-byte input. The second must be refused from
  // the bytes present, not by allocating for the announced count.
  const Case cases[] = {
      {{0xA0}, true},                   // empty map
      {{0xA0, 0x00}, false},            // one more byte
      {{0x5F, 0xFF}, false},            // indefinite byte string
      {{0x1C}, false},                  // reserved additional information
      {{0xF8, 0x1F}, false},            // one-byte simple value below 32
      {{0xF9, 0x3C, 0x00}, true},       // half float
      {{0x01}, true},                   // an integer
      {{0x43, 0x01, 0x02}, false},      // byte string cut short
      {{0xC6, 0x01}, true},             // a tag
      {deep16, true},
      {deep17, false},
      {{0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(checkCborBase64(b64(c.bytes)), c.ok) << b64(c.bytes);
  // Both texts carry the single byte 0xA0, an empty map that the table accepts; the first lacks
  // one padding character, so the refusal is about padding alone.
  EXPECT_FALSE(checkCborBase64("oA="));
  EXPECT_TRUE(checkCborBase64("oA=="));
}

TEST(PushAttest, ProofShapes) {
  EXPECT_TRUE(checkShape(AttestProof{"k", "oA=="}));
  EXPECT_FALSE(checkShape(AttestProof{"", "oA=="}));
  EXPECT_FALSE(checkShape(AttestProof{std::string(65, 'k'), "oA=="}));
  EXPECT_TRUE(checkShape(AssertProof{"klk1.k1.abc-_", "oA=="}));
  // In order: a nine-letter key name, an upper-case name, an empty body, the capability prefix,
  // and a '+' that the url alphabet does not have.
  for (std::string bad : {"klk1.abcdefghi.x", "klk1.K1.x", "klk1.k1.", "klc1.k1.x", "klk1.k1.a+b"}) {
    EXPECT_FALSE(checkShape(AssertProof{bad, "oA=="})) << bad;
  }
  EXPECT_FALSE(checkShape(PiProof{"..."}));
  EXPECT_TRUE(checkShape(PiProof{std::string(8192, 'a')}));
  EXPECT_FALSE(checkShape(PiProof{std::string(8193, 'a')}));
  // Two dots make three segments. The length of 5 counts the dots, yet they do not spoil the
  // base64url flag.
  auto facts = ShapeFacts::of(PiProof{"a.b.c"});
  EXPECT_EQ(facts.len, 5u);
  EXPECT_EQ(facts.segments, 3u);
  EXPECT_TRUE(facts.base64url);
}

TEST(PushAttest, AcceptingVerifierReplay) {
  AcceptingVerifier replay(true);
  Input in;
  EXPECT_TRUE(std::holds_alternative<Accepted>(replay.verify(in, PiProof{"t0"}, nullptr)));
  EXPECT_EQ(std::get<Refusal>(replay.verify(in, PiProof{"t0"}, nullptr)), Refusal::app_unrecognized);
  // The replay memory is bounded: 4096 other proofs push t0 out, so it is accepted again below.
  // Counting from 1 keeps t0 itself out of the loop.
  for (int i = 1; i <= 4096; ++i) replay.verify(in, PiProof{"t" + std::to_string(i)}, nullptr);
  EXPECT_TRUE(std::holds_alternative<Accepted>(replay.verify(in, PiProof{"t0"}, nullptr)));
  AcceptingVerifier open(false);
  EXPECT_TRUE(std::holds_alternative<Accepted>(open.verify(in, PiProof{"x"}, nullptr)));
  EXPECT_TRUE(std::holds_alternative<Accepted>(open.verify(in, PiProof{"x"}, nullptr)));
  auto attest = std::get<Accepted>(open.verify(in, AttestProof{"k", "AQ=="}, nullptr));
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(attest.attested);
  EXPECT_EQ(attest.attested->public_key[0], 0x04);
}

}  // namespace
}  // namespace kel::push_attest

namespace kel::push_attest_apple {
namespace push_attest_test {

// The parse result is dereferenced unchecked, so pass a valid key name.
push_capability::Key key(std::string_view name, std::uint8_t fill) {
  push_capability::Key k;
  k.name = *push_capability::KeyName::parse(name);
  k.bytes.fill(fill);
  return k;
}

KeyCerts certs() {
  KeyCerts c;
  c.active = key("k1", 1);
  c.retiring.push_back(key("k0", 2));
  c.app_id = "ABCDEFGHIJ.io.vorlit.kel.ios";
  return c;
}

TEST(PushKeyCert, IssueOpenAndRefusals) {
  push_attest::AttestedKey k;
  k.key_id.fill(3);
  k.public_key.fill(4);
  std::string text = issueKeyCert(certs(), k, 1000);
  auto opened = openKeyCert(certs(), {}, text, 1000);
  ASSERT_TRUE(opened) << errorName(opened.error());
  EXPECT_EQ(opened->exp_s, 1000 + kKeyCertLifetimeS);
  EXPECT_EQ(opened->key.public_key, k.public_key);
  // The end second is already expired: issued at 1000, the certificate opens at 999 + lifetime and
  // is refused at 1000 + lifetime.
  EXPECT_EQ(openKeyCert(certs(), {}, text, 1000 + kKeyCertLifetimeS).error(), Error::KeyCertExpired);
  EXPECT_TRUE(openKeyCert(certs(), {}, text, 999 + kKeyCertLifetimeS));

  EXPECT_EQ(openKeyCert(certs(), {}, std::string(297, 'k'), 0).error(), Error::KeyCertMalformed);
  EXPECT_EQ(openKeyCert(certs(), {}, "klc1." + text.substr(5), 0).error(), Error::KeyCertMalformed);
  // A non-canonical last character (spare bits set) is malformed before any lookup.
  std::string spare = text;
  char& last = spare.back();
  // A and Q differ from B and R in the lowest bit, which in a final partial group is a spare bit.
  // With another ending the text stays as it was and the check below is skipped.
  last = last == 'A' ? 'B' : (last == 'Q' ? 'R' : last);
  if (spare != text) {
    EXPECT_EQ(openKeyCert(certs(), {}, spare, 0).error(), Error::KeyCertMalformed);
  }
  push_capability::KeyName k1 = *push_capability::KeyName::parse("k1");
  // certs() still holds k1, so revocation wins over a key that is present.
  EXPECT_EQ(openKeyCert(certs(), std::span(&k1, 1), text, 0).error(), Error::KcidRevoked);
  KeyCerts other = certs();
  other.active = key("k9", 9);
  EXPECT_EQ(openKeyCert(other, {}, text, 0).error(), Error::UnknownKcid);
  KeyCerts app = certs();
  app.app_id = "OTHER.app";
  EXPECT_EQ(openKeyCert(app, {}, text, 0).error(), Error::AppIdMismatch);
  // A flipped byte anywhere before the MAC is a forgery.
  std::string prefix = text.substr(0, 8);
  auto bytes = *simd::base64::decodeUrlStrict(text.substr(8));
  // The last 32 bytes are the MAC and stay untouched; a 40-byte body would flip indexes 0 to 7.
  // Adding to i instead of subtracting from size() avoids unsigned wrap on a short body.
  for (std::size_t i = 0; i + 32 < bytes.size(); ++i) {
    auto flipped = bytes;
    flipped[i] ^= 1;
    auto t = prefix + simd::base64::encode(flipped, simd::base64::Alphabet::url, false);
    ASSERT_EQ(openKeyCert(certs(), {}, t, 0).error(), Error::KeyCertForged) << i;
  }
}

TEST(PushKeyCert, Renewal) {
  push_attest::AttestedKey k;
  auto c = *openKeyCert(certs(), {}, issueKeyCert(certs(), k, 0), 0);
  // Renewal falls due when strictly less than kKeyCertRenewS remains, so the exact boundary is
  // still too early.
  EXPECT_FALSE(renewalDue(certs(), c, c.exp_s - kKeyCertRenewS - 1));
  EXPECT_FALSE(renewalDue(certs(), c, c.exp_s - kKeyCertRenewS));
  EXPECT_TRUE(renewalDue(certs(), c, c.exp_s - kKeyCertRenewS + 1));
  KeyCerts rotated = certs();
  rotated.retiring = {rotated.active};
  rotated.active = key("k2", 5);
  // Ten seconds before its end this certificate is still not renewed, because k1 has moved from
  // active to retiring.
  EXPECT_FALSE(renewalDue(rotated, c, c.exp_s - 10));
}

}  // namespace
}  // namespace kel::push_attest_apple
