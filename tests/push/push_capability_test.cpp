/*
 * Seals device records into capability texts, opens them again, and checks the record codec and
 * the derived ids. ring(), served() and record() return values that fit together, so an unedited
 * record survives seal followed by open; a test then alters one of them, or the text between the
 * two calls, and expects one particular error. Nonce and time are arguments, which keeps the
 * results repeatable.
 */
#include "push/push_capability.h"

#include <gtest/gtest.h>

#include "simd/base64.h"

namespace kel::push_capability {
namespace push_capability_test {

Key key(std::string_view name, std::uint8_t fill) {
  Key k;
  k.name = *KeyName::parse(name);
  k.bytes.fill(fill);
  return k;
}

KeyRing ring() {
  KeyRing r;
  r.active = key("a1", 1);
  r.retiring.push_back(key("old", 2));
  r.id_key.fill(9);
  return r;
}

// The first topic and the sandbox environment match record(); the second topic is the one an fcm
// record needs.
Served served() { return {"io.vorlit.kel.ios", "io.vorlit.kel.android", ApnsEnv::sandbox}; }

// Valid from 1000 to 2000, which is why most tests open at 1500.
Record record() {
  Record r;
  r.token = "tok";
  r.topic = "io.vorlit.kel.ios";
  r.label = "My Phone";
  r.ref.fill(5);
  r.iat_s = 1000;
  r.exp_s = 2000;
  r.platform = push_devices::Platform::apns;
  r.apns_env = ApnsEnv::sandbox;
  return r;
}

std::array<std::uint8_t, 24> nonce(std::uint8_t v = 3) {
  std::array<std::uint8_t, 24> n;
  n.fill(v);
  return n;
}

TEST(PushCapability, SealThenOpen) {
  auto text = seal(ring(), record(), nonce());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("klc1.a1."));
  // The end second still counts as valid here: 2000 opens and 2001 is expired, unlike a key
  // certificate, which is refused at its exp_s.
  auto r = open(ring(), served(), 2000, *text);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->token, "tok");
  EXPECT_EQ(r->label, "My Phone");
  EXPECT_EQ(r->ref, record().ref);
  EXPECT_EQ(open(ring(), served(), 2001, *text).error(), Error::CapabilityExpired);
  EXPECT_EQ(refusalOf(Error::CapabilityExpired), Refusal::capability_expired);
  // Expiry has a refusal of its own, while an unknown key is reported as a plain invalid
  // capability.
  EXPECT_EQ(refusalOf(Error::UnknownKid), Refusal::capability_invalid);

  // A key that has become retiring still opens; a removed one is unknown.
  KeyRing rotated = ring();
  // The old active key must be copied into retiring before active is overwritten, or a1 would be
  // lost and the text could not be opened.
  rotated.retiring = {rotated.active};
  rotated.active = key("a2", 7);
  EXPECT_TRUE(open(rotated, served(), 1500, *text));
  KeyRing gone = ring();
  gone.active = key("a3", 8);
  EXPECT_EQ(open(gone, served(), 1500, *text).error(), Error::UnknownKid);
}

TEST(PushCapability, EveryBitFlipAndKeySwapIsInvalid) {
  std::string text = *seal(ring(), record(), nonce());
  // The prefix "klc1.a1." is eight characters long, so the rest is the base64url body.
  std::string body = text.substr(8);
  auto bytes = *simd::base64::decodeUrlStrict(body);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto flipped = bytes;
      flipped[i] ^= static_cast<std::uint8_t>(1 << bit);
      // Encoding the altered bytes again keeps the text canonical, so the error comes from opening
      // the body and not from parsing it.
      std::string t = "klc1.a1." + simd::base64::encode(flipped, simd::base64::Alphabet::url, false);
      ASSERT_EQ(open(ring(), served(), 1500, t).error(), Error::CapabilityInvalid) << i << " " << bit;
    }
  }
  // The ring does hold "old", so the lookup succeeds and the wrong key is what makes opening fail;
  // a name missing from the ring would give UnknownKid.
  EXPECT_EQ(open(ring(), served(), 1500, "klc1.old." + body).error(), Error::CapabilityInvalid);
}

TEST(PushCapability, MalformedTexts) {
  std::string forty = simd::base64::encode(std::vector<std::uint8_t>(40, 1), simd::base64::Alphabet::url, false);
  std::string b39 = simd::base64::encode(std::vector<std::uint8_t>(39, 1), simd::base64::Alphabet::url, false);
  // 741 bytes encode to 988 characters, 996 with the prefix. That stays below the 1025 refused as
  // too long, so this row tests the body limit and not the text limit.
  std::string b741 = simd::base64::encode(std::vector<std::uint8_t>(741, 1), simd::base64::Alphabet::url, false);
  struct Case {
    std::string text;
    Error error;
  };
  // The last two rows share the 40-byte body: it passes the shape checks and gets as far as the
  // key lookup, then as far as opening. One byte less is malformed. Five characters, as in AAAAA,
  // cannot be a base64 length, since one would be left over after a group of four.
  const Case cases[] = {
      {std::string(1025, 'k'), Error::CapabilityTooLong},
      {"klc1.", Error::CapabilityMalformed},
      {"klc2.a1." + forty, Error::CapabilityMalformed},
      {"klc1.abcdefghi." + forty, Error::CapabilityMalformed},
      {"klc1.A1." + forty, Error::CapabilityMalformed},
      {"klc1.a1", Error::CapabilityMalformed},
      {"klc1.a1." + b39, Error::CapabilityMalformed},
      {"klc1.a1." + b741, Error::CapabilityMalformed},
      {"klc1.a1.AAAAA", Error::CapabilityMalformed},
      {"klc1.zz." + forty, Error::UnknownKid},
      {"klc1.a1." + forty, Error::CapabilityInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(open(ring(), served(), 0, c.text).error(), c.error) << c.text;
}

TEST(PushCapability, ServedTargetAndRevocation) {
  Record prod = record();
  prod.apns_env = ApnsEnv::production;
  // Sealing succeeds for a target this server does not serve; the comparison with served() happens
  // in open.
  EXPECT_EQ(open(ring(), served(), 1500, *seal(ring(), prod, nonce())).error(), Error::ApnsEnvMismatch);
  Record other = record();
  other.topic = "com.example.other";
  EXPECT_EQ(open(ring(), served(), 1500, *seal(ring(), other, nonce())).error(), Error::TopicNotServed);
  Record fcm = record();
  fcm.platform = push_devices::Platform::fcm;
  // An fcm record carries no APNs environment, and the sandbox setting in served() does not stop
  // it from opening.
  fcm.apns_env = ApnsEnv::none;
  fcm.topic = "io.vorlit.kel.android";
  EXPECT_TRUE(open(ring(), served(), 1500, *seal(ring(), fcm, nonce())));

  Record asserted = record();
  asserted.via = {Via::Kind::assert_, *KeyName::parse("k1")};
  std::string text = *seal(ring(), asserted, nonce());
  KeyRing r = ring();
  // kc_revoked is matched against the key named in via, not against the sealing key a1. The plain
  // record below still opens with the same ring.
  r.kc_revoked.push_back(*KeyName::parse("k1"));
  EXPECT_EQ(open(r, served(), 1500, text).error(), Error::ViaRevoked);
  EXPECT_TRUE(open(r, served(), 1500, *seal(ring(), record(), nonce())));
}

TEST(PushCapability, SealRefusals) {
  struct Case {
    void (*edit)(Record&);
    Error error;
  };
  // Each edit starts from a valid record, so the edited field alone causes the error. For the time
  // row, 3000 lies after the end at 2000.
  const Case cases[] = {
      {[](Record& r) { r.token = ""; }, Error::TokenInvalid},
      {[](Record& r) { r.token = "a b"; }, Error::TokenInvalid},
      {[](Record& r) { r.topic = std::string(256, 't'); }, Error::TopicInvalid},
      {[](Record& r) { r.apns_env = ApnsEnv::none; }, Error::ApnsEnvInvalid},
      {[](Record& r) { r.label = std::string(97, 'l'); }, Error::LabelTooLong},
      {[](Record& r) { r.label = " lead"; }, Error::LabelInvalid},
      {[](Record& r) { r.label = "two  spaces"; }, Error::LabelInvalid},
      {[](Record& r) { r.label = "tab\there"; }, Error::LabelInvalid},
      {[](Record& r) { r.label = ""; }, Error::LabelInvalid},
      {[](Record& r) { r.iat_s = 3000; }, Error::TimeInvalid},
      {[](Record& r) {
         // Neither length draws TokenInvalid or TopicInvalid; 1024 and 255 bytes together are what
         // exceeds the record limit.
         r.token = std::string(1024, 't');
         r.topic = std::string(255, 'p');
       },
       Error::RecordTooLong},
  };
  for (const auto& c : cases) {
    Record r = record();
    c.edit(r);
    auto s = seal(ring(), r, nonce());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error) << errorName(s.error());
  }
}

TEST(PushCapability, RecordCutsAreMalformed) {
  std::string plain = *encodeRecord(record());
  EXPECT_TRUE(decodeRecord(plain));
  // Cuts at every length from 0 to size() - 1, so a shortage must be noticed in whichever field it
  // falls.
  for (std::size_t n = 0; n < plain.size(); ++n) {
    auto r = decodeRecord(plain.substr(0, n));
    EXPECT_FALSE(r) << n;
  }
  EXPECT_EQ(decodeRecord(plain + "x").error(), Error::RecordMalformed);
  std::string bad_platform = plain;
  // Byte 1 of the encoded record holds the platform, and 3 is not a known one.
  bad_platform[1] = 3;
  EXPECT_EQ(decodeRecord(bad_platform).error(), Error::UnknownPlatform);
}

TEST(PushCapability, TargetIdAndFingerprint) {
  Bytes32 id_key;
  id_key.fill(1);
  Target a{"tok", "io.vorlit.kel.ios", push_devices::Platform::apns, ApnsEnv::sandbox};
  Target b = a;
  b.apns_env = ApnsEnv::production;
  EXPECT_EQ(targetIdOf(id_key, a), targetIdOf(id_key, a));
  // The same token under sandbox and production counts as two targets.
  EXPECT_NE(targetIdOf(id_key, a), targetIdOf(id_key, b));
  // One record sealed with two nonces gives two texts. The short form follows the text, so equal
  // texts share it and these two differ.
  std::string one = *seal(ring(), record(), nonce(1));
  std::string two = *seal(ring(), record(), nonce(2));
  Capability c1{one}, c2{two};
  EXPECT_EQ(c1.format().size(), 20u);
  EXPECT_TRUE(c1.format().starts_with("cap:"));
  EXPECT_EQ(c1.format(), Capability{one}.format());
  EXPECT_NE(c1.format(), c2.format());
}

}  // namespace
}  // namespace kel::push_capability
