// The pairing payload: encode/decode round trips, the grammar's edges
// through the C interface the phone apps call, base32's one text per value,
// and the fingerprint and armour helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "push/pair.h"
#include "push/pair_identity.h"
#include "support/temp_home.h"
#include "push/pair_payload.h"

namespace kel::test {
namespace pair_test {

// A throwaway ecdsa-sha2-nistp256 key; its fingerprint as ssh-keygen -lf
// prints it.
constexpr std::string_view kKey =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBFA2jIzcOtfwMahG5Fmrvt3QcB2USynEopJ2ua3X"
    "quFgvXUpgR5AexD7fQsJeIBeHK9Ks0BNrpy2DV+NCqod2qs= comment";
constexpr std::string_view kFingerprint = "SHA256:Ah/7u4ARZWPWI67s0n0WdzyKxAnlFI7au5riN8MbT28";
const std::string kToken(64, 'a');

std::string encode(std::string_view name = "box", std::string_view host = "127.0.0.1", std::string_view user = "me",
                   std::string_view home = "/h/.kel", std::int64_t exp_ms = 1'700'000'000'999) {
  pair::Identity id{name, host, user, home, 47001, 2222};
  auto r = pair::encodePayload(kKey, kToken, exp_ms, id);
  EXPECT_TRUE(r) << errorName(r.error());
  return r ? *r : std::string();
}

int parseCode(const std::string& text) {
  kel_pair_payload* h = nullptr;
  int r = kel_pair_payload_parse(text.c_str(), &h);
  kel_pair_payload_free(h);
  return r;
}

TEST(PairPayload, RoundTripThroughTheCInterface) {
  std::string text = encode();
  EXPECT_TRUE(text.starts_with("KEL3:")) << text;
  EXPECT_TRUE(text.ends_with(":1700000000:47001:2222:3.9.2.7:box127.0.0.1me/h/.kel")) << text;
  kel_pair_payload* h = nullptr;
  ASSERT_EQ(kel_pair_payload_parse(text.c_str(), &h), KEL_PAIR_OK);
  char buf[100];
  ASSERT_EQ(kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_HOST, buf, sizeof buf), KEL_PAIR_OK);
  EXPECT_STREQ(buf, "127.0.0.1");
  ASSERT_EQ(kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_KEL_HOME, buf, sizeof buf), KEL_PAIR_OK);
  EXPECT_STREQ(buf, "/h/.kel");
  ASSERT_EQ(kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_TOKEN, buf, 65), KEL_PAIR_OK);
  EXPECT_EQ(std::string(buf), kToken);
  EXPECT_EQ(kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_TOKEN, buf, 64), KEL_PAIR_BUFFER_TOO_SMALL);
  EXPECT_EQ(kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_NAME, buf, 0), KEL_PAIR_BUFFER_TOO_SMALL);
  EXPECT_EQ(kel_pair_payload_copy_field(h, KEL_PAIR_FIELD_NAME, nullptr, 10), KEL_PAIR_INVALID_ARGUMENT);
  EXPECT_EQ(kel_pair_payload_copy_field(h, 4, buf, sizeof buf), KEL_PAIR_INVALID_ARGUMENT);
  EXPECT_EQ(kel_pair_payload_copy_field(nullptr, 0, buf, sizeof buf), KEL_PAIR_INVALID_ARGUMENT);
  ASSERT_EQ(kel_pair_payload_fingerprint(h, buf, 51), KEL_PAIR_OK);
  EXPECT_EQ(std::string(buf), kFingerprint);
  EXPECT_EQ(kel_pair_payload_exp(h), 1'700'000'000'000);
  EXPECT_EQ(kel_pair_payload_listen(h), 47001);
  EXPECT_EQ(kel_pair_payload_port(h), 2222);
  kel_pair_payload_free(h);
  kel_pair_payload* kept = reinterpret_cast<kel_pair_payload*>(0x1);
  EXPECT_EQ(kel_pair_payload_parse(nullptr, &kept), KEL_PAIR_INVALID_ARGUMENT);
  EXPECT_EQ(kel_pair_payload_parse("KEL3", nullptr), KEL_PAIR_INVALID_ARGUMENT);
  EXPECT_EQ(kel_pair_payload_parse("", &kept), KEL_PAIR_MALFORMED);
  EXPECT_EQ(kept, reinterpret_cast<kel_pair_payload*>(0x1));
  // A negative expiry floors to whole seconds.
  auto neg = pair::parsePayload(encode("n", "h", "u", "", -1500));
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->exp, -2000);
  EXPECT_TRUE(neg->kel_home.empty());
}

TEST(PairPayload, GrammarEdges) {
  std::string good = encode();
  auto fields = [&](int n) {  // the text up to and including the n-th ':'
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = good.find(':', at) + 1;
    return at;
  };
  std::string fp = good.substr(5, 52);
  auto replaceField = [&](int index, const std::string& value) {
    std::size_t start = fields(index), end = good.find(':', start);
    return good.substr(0, start) + value + good.substr(end);
  };
  std::string head_to_tail = good.substr(0, fields(6));
  struct Case {
    std::string text;
    int want;
  } cases[] = {
      {" \t\r\n" + good + " \r\n", KEL_PAIR_OK},
      {good + "x", KEL_PAIR_MALFORMED},
      {"KEL4:whatever", KEL_PAIR_UNSUPPORTED_VERSION},
      {"{\"v\":4}", KEL_PAIR_UNSUPPORTED_VERSION},
      {"{\"w\":1}", KEL_PAIR_UNSUPPORTED_VERSION},
      {"KEL03" + good.substr(4), KEL_PAIR_MALFORMED},
      {"{\"v\":3}", KEL_PAIR_MALFORMED},
      {"{\"v\":3} x", KEL_PAIR_MALFORMED},
      {"KEL", KEL_PAIR_MALFORMED},
      {"nope", KEL_PAIR_MALFORMED},
      {replaceField(1, std::string(52, 'a')), KEL_PAIR_MALFORMED},
      {replaceField(1, fp.substr(0, 51)), KEL_PAIR_MALFORMED},
      {replaceField(1, fp + "A"), KEL_PAIR_MALFORMED},
      {replaceField(1, fp.substr(0, 51) + "B"), fp.back() == 'B' ? KEL_PAIR_OK : KEL_PAIR_MALFORMED},
      {replaceField(4, "0"), KEL_PAIR_OK},
      {replaceField(5, "0"), KEL_PAIR_MALFORMED},
      {replaceField(5, "65536"), KEL_PAIR_MALFORMED},
      {replaceField(5, "+2_222"), KEL_PAIR_OK},
      {replaceField(5, "_2222"), KEL_PAIR_MALFORMED},
      {replaceField(4, "-0"), KEL_PAIR_OK},
      {replaceField(4, "-1"), KEL_PAIR_MALFORMED},
      {replaceField(3, "9223372036854776"), KEL_PAIR_MALFORMED},
      {head_to_tail + "3.4.5.0:box127.0.0.1me", KEL_PAIR_MALFORMED},
      {head_to_tail + "3.4.2.0:boxhostme", KEL_PAIR_OK},
      {head_to_tail + "3.4.2.0.0:boxhostme", KEL_PAIR_MALFORMED},
      {head_to_tail + "3.4.2:boxhostme", KEL_PAIR_MALFORMED},
      {head_to_tail + "0.4.2.0:hostme", KEL_PAIR_MALFORMED},
      {head_to_tail + "3.4.2.9:boxhostme", KEL_PAIR_MALFORMED},
      {head_to_tail + "3.4.2.18446744073709551615:boxhostme", KEL_PAIR_MALFORMED},
      {head_to_tail + "3.4.2.0:boxhostme BEGIN PRIVATE KEY", KEL_PAIR_PRIVATE_KEY},
      {"xx-----BEGIN OPENSSH PRIVATE KEY-----", KEL_PAIR_PRIVATE_KEY},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCode(c.text), c.want) << c.text;
  // 8,192 bytes parse; 8,193 do not; the encoder refuses a longer payload.
  // The home's length adds its digits to the length field too.
  std::string home(8192 - encode("box", "127.0.0.1", "me", "").size() - 3, 'h');
  std::string full = encode("box", "127.0.0.1", "me", home);
  ASSERT_EQ(full.size(), 8192u);
  EXPECT_EQ(parseCode(full), KEL_PAIR_OK);
  EXPECT_EQ(parseCode(full + " "), KEL_PAIR_MALFORMED);
  std::string longer = home + "h";
  pair::Identity id{"box", "127.0.0.1", "me", longer, 47001, 2222};
  EXPECT_EQ(pair::encodePayload(kKey, kToken, 1'700'000'000'999, id).error(), Error::PayloadTooLarge);
  pair::Identity armoured{"BEGIN RSA PRIVATE KEY", "h", "u", "", 1, 2};
  EXPECT_EQ(pair::encodePayload(kKey, kToken, 0, armoured).error(), Error::PrivateKeyInPayload);
  EXPECT_EQ(pair::encodePayload("ssh-ed25519", kToken, 0, id).error(), Error::MalformedPayload);
}

TEST(PairPayload, Base32HasOneTextPerValue) {
  pair::Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 37 + 1);
  std::string text = pair::base32Encode(d);
  ASSERT_EQ(text.size(), 52u);
  EXPECT_EQ(*pair::base32Decode(text), d);
  pair::Digest zero{};
  EXPECT_EQ(pair::base32Encode(zero), std::string(52, 'A'));
  EXPECT_FALSE(pair::base32Decode(std::string(51, 'A') + "B"));  // a pad bit set
  EXPECT_EQ((*pair::base32Decode(std::string(51, 'A') + "Q"))[31], 1);
  EXPECT_TRUE(pair::base32Decode(std::string(51, 'A') + "A"));
  EXPECT_FALSE(pair::base32Decode(std::string(52, '1')));
}

TEST(PairIdentity, CanonicalFingerprintsAndTrustedFiles) {
  // SHA-256 of the empty string, as OpenSSH prints it.
  EXPECT_TRUE(pair_identity::canonicalFingerprint("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
  // Same text with non-zero unused bits in the last character.
  EXPECT_FALSE(pair_identity::canonicalFingerprint("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFV"));
  EXPECT_FALSE(pair_identity::canonicalFingerprint("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="));
  EXPECT_FALSE(pair_identity::canonicalFingerprint("sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
  EXPECT_TRUE(pair_identity::canonicalFingerprint(kFingerprint));

  TempDir dir;
  std::string pub = dir.file("host.pub");
  writeFile(pub, std::string(kKey) + "\n");
  ::chmod(dir.path().c_str(), 0700);
  // An operator's file is taken as given, wherever it lives.
  pair_identity::Discovery d(pair_identity::Environment{});
  pair_identity::Invocation inv;
  inv.host_key_pub = pub;
  ASSERT_TRUE(d.collect(inv));
  ASSERT_EQ(d.keys.size(), 1u);
  EXPECT_EQ(d.keys[0].fingerprint, kFingerprint);
  EXPECT_EQ(d.keys[0].algorithm, pair_identity::Algorithm::ecdsa_p256);
  EXPECT_EQ(d.sources.at(0).path, pub);
  EXPECT_EQ(d.sources.at(0).kind, pair_identity::SourceKind::operator_);
  // Under a directory others may write (/tmp), a file is not trusted.
  EXPECT_FALSE(pair_identity::trustedPath(pub));
  EXPECT_FALSE(pair_identity::trustedPath("/nonexistent/key.pub"));
  struct stat st {};
  if (::stat("/etc/ssh/ssh_host_ecdsa_key.pub", &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0) {
    EXPECT_TRUE(pair_identity::trustedPath("/etc/ssh/ssh_host_ecdsa_key.pub"));
  }
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
}  // namespace kel::test
