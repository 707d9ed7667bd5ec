// App Attest verification against chains made with openssl: a test root, an
// intermediate and a leaf carrying the nonce extension, handed to the
// verifier through Config.root_der.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "push/push_attest_apple.h"
#include "simd/base64.h"
#include "support/temp_home.h"

namespace kel::push_attest_apple {
namespace push_attest_apple_verify_test {

using Buf = std::vector<std::uint8_t>;

Buf bytesOf(std::string_view s) { return Buf(s.begin(), s.end()); }
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The digest takes a string_view, so the bytes are viewed as characters without changing them.
Buf sha(const Buf& b) {
  auto d = sha256::digest(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return Buf(d.begin(), d.end());
}
// Two upper-case digits per byte, the form that openssl's DER: extension syntax reads; the third
// char of h holds the terminating zero.
std::string hexOf(const Buf& b) {
  std::string s;
  for (auto x : b) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", x);
    s += h;
  }
  return s;
}

// A tiny CBOR writer for the fixtures.
Buf head(int major, std::uint64_t n) {
  // The major type fills the top three bits and the low five hold n itself, or 24 or 25 when one
  // or two big-endian length bytes follow. A 32-byte string gets 0x58 0x20, and a 700-byte one
  // 0x59 0x02 0xbc. There is no wider form, so n must stay below 65536.
  Buf b;
  auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) return {static_cast<std::uint8_t>(m | n)};
  if (n < 256) return {static_cast<std::uint8_t>(m | 24), static_cast<std::uint8_t>(n)};
  return {static_cast<std::uint8_t>(m | 25), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
Buf bstr(const Buf& b) { return cat({head(2, b.size()), b}); }
Buf tstr(std::string_view s) { return cat({head(3, s.size()), bytesOf(s)}); }
// Writes the pairs in the order given and keeps repeated keys, which the reader test relies on to
// build a map with the same key twice.
Buf map(const std::vector<std::pair<std::string, Buf>>& kv) {
  Buf out = head(5, kv.size());
  for (const auto& [k, v] : kv) out = cat({out, tstr(k), v});
  return out;
}
Buf array(const std::vector<Buf>& items) {
  Buf out = head(4, items.size());
  for (const auto& i : items) out = cat({out, i});
  return out;
}
// Padding goes with the alphabet: standard text is padded, url text is not.
std::string b64(const Buf& b, bool url = false) {
  return simd::base64::encode(b, url ? simd::base64::Alphabet::url : simd::base64::Alphabet::standard, !url);
}

constexpr std::string_view kAppId = "ABCDEFGHIJ.io.vorlit.kel.ios";
// The length is given because the literal holds zero bytes: nine letters and seven zeros make the
// 16-byte AAGUID, while a view built from the bare literal would stop after the letters.
constexpr std::string_view kProd("appattest\0\0\0\0\0\0\0", 16);

// Gives each test its own directory with a root, two intermediates and one leaf key. A test builds
// authenticator data, has leaf() certify it, wraps both with attestation() and hands the result to
// verifier(). The same authenticator data must go into leaf() and attestation(), since the leaf
// carries a nonce computed from it.
class AppAttestChain : public ::testing::Test {
 protected:
  void SetUp() override {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem -days 60 "
       "-subj /CN=attest-root");
    // Same subject name as the first root but another key, so a chain checked against it fails on
    // the key and not on a name.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem -days 60 "
       "-subj /CN=attest-root");
    intermediate("inter", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // Still marked as a CA; only keyCertSign is absent, so that one bit decides the case that uses
    // it.
    intermediate("inter_nosign", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n");
    // The DER public key ends with the uncompressed P-256 point, one format byte and two 32-byte
    // coordinates, which is why the last 65 bytes are kept.
    sh("openssl ecparam -name prime256v1 -genkey -noout -out leafraw.key && openssl pkcs8 -topk8 -nocrypt "
       "-in leafraw.key -out leaf.key && openssl ec -in leaf.key -pubout -outform DER 2>/dev/null | tail -c 65 > leaf.pub");
    pub_ = file("leaf.pub");
    ASSERT_EQ(pub_.size(), 65u);
    // The key ID is the SHA-256 of that point; authData() embeds it and keyId() sends it as
    // base64.
    key_hash_ = sha(pub_);
    root_der_ = der("root.pem");
    hash_.assign(32, 7);
  }

  // ASSERT_EQ returns only from this helper, so a caller goes on after a failed command. When the
  // caller is SetUp, gtest then skips the test body.
  void sh(const std::string& cmd) {
    auto r = test::run({"/bin/sh", "-c", "cd " + dir_.path() + " && " + cmd + " 2>/dev/null"});
    ASSERT_EQ(r.status, 0) << cmd << r.err;
  }
  Buf file(const std::string& name) {
    std::string s = test::readFile(dir_.path() + "/" + name);
    return bytesOf(s);
  }
  Buf der(const std::string& pem) {
    sh("openssl x509 -in " + pem + " -outform DER -out " + pem + ".der");
    return file(pem + ".der");
  }
  // Signs with root.key, so the root must exist first. The 30-day life outlasts the leaf's single
  // day, which lets the expiry cases move the clock three days and expire the leaf alone.
  void intermediate(const std::string& name, const std::string& ext) {
    test::writeFile(dir_.path() + "/" + name + ".ext", ext);
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " + name +
       ".csr -subj /CN=attest-ca && openssl x509 -req -in " + name + ".csr -CA root.pem -CAkey root.key "
       "-CAcreateserial -days 30 -extfile " + name + ".ext -out " + name + ".pem");
  }

  // Lays out the 32-byte app hash, the flags byte 0x40, a four-byte big-endian counter, the
  // AAGUID, the key ID length as 0 and 32, then the key ID. The last three bytes only begin a CBOR
  // map of five pairs; the good attestation passes with this stub, so the verifier does not need
  // the whole key there.
  Buf authData(std::string_view aaguid = kProd, std::uint8_t counter = 0,
               std::string_view app = kAppId) {
    Buf rp = sha(bytesOf(app));
    Buf out = cat({rp, Buf{0x40, 0, 0, 0, counter}, Buf(aaguid.begin(), aaguid.end()), Buf{0, 32}, key_hash_,
                   Buf{0xa5, 0x01, 0x02}});
    return out;
  }
  // A leaf for `auth` signed by the named intermediate, as DER.
  Buf leaf(const Buf& auth, const std::string& inter = "inter", int days = 1) {
    // The nonce ties the certificate to both the authenticator data and the request: SHA-256 over
    // the two joined, in this order.
    Buf nonce = sha(cat({auth, hash_}));
    // The hex prefix is nested DER: a sequence of 0x24 (36) bytes, a context tag [1] of 0x22 (34),
    // and an octet string of 0x20 (32) that holds the nonce. The lengths are fixed, so the nonce
    // must be 32 bytes.
    std::string ext = "keyUsage=critical,digitalSignature\n1.2.840.113635.100.8.2=DER:3024A1220420" + hexOf(nonce) + "\n";
    // Static, so that leaves made in one test do not overwrite each other's files.
    static int n = 0;
    std::string name = "leaf" + std::to_string(n++);
    test::writeFile(dir_.path() + "/" + name + ".ext", ext);
    sh("openssl req -new -key leaf.key -out " + name + ".csr -subj /CN=leaf && openssl x509 -req -in " + name +
       ".csr -CA " + inter + ".pem -CAkey " + inter + ".key -CAcreateserial -days " + std::to_string(days) +
       " -extfile " + name + ".ext -out " + name + ".pem");
    return der(name + ".pem");
  }
  // The x5c list keeps the caller's order, leaf first and then the intermediate. The fmt argument
  // lets a case change the format name and nothing else.
  std::string attestation(const Buf& auth, const std::vector<Buf>& x5c, std::string_view fmt = "apple-appattest") {
    return b64(map({{"fmt", tstr(fmt)},
                    {"attStmt", map({{"x5c", array([&] {
                                        std::vector<Buf> v;
                                        for (const auto& c : x5c) v.push_back(bstr(c));
                                        return v;
                                      }())},
                                     {"receipt", bstr(Buf{1, 2, 3})}})},
                    {"authData", bstr(auth)}}));
  }
  push_attest::Input input() const {
    push_attest::Input in;
    // Uses the real clock because openssl dates the certificates from now; a fixed time would fall
    // outside their validity.
    in.now_s = ::time(nullptr);
    in.challenge_t_s = in.now_s - 10;
    std::memcpy(in.request_hash.data(), hash_.data(), 32);
    return in;
  }
  // An empty root selects the fixture's own; pass another one to check a chain against a root that
  // did not sign it.
  AppleVerifier verifier(Buf root = {}) {
    return AppleVerifier({std::string(kAppId), root.empty() ? root_der_ : root}, nullptr);
  }
  std::string keyId() const { return b64(key_hash_); }

  test::TempDir dir_;
  Buf pub_, key_hash_, root_der_, hash_;
};

TEST_F(AppAttestChain, AttestationSteps) {
  Buf auth = authData();
  Buf good_leaf = leaf(auth);
  Buf inter = der("inter.pem");
  auto v = verifier();
  auto ok = v.attest(input(), keyId(), attestation(auth, {good_leaf, inter}));
  // gtest builds the streamed message only on failure, so error() is not read from a successful
  // result.
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(Buf(ok->public_key.begin(), ok->public_key.end()), pub_);
  EXPECT_EQ(Buf(ok->key_id.begin(), ok->key_id.end()), key_hash_);
  EXPECT_TRUE(std::holds_alternative<push_attest::Accepted>(v.appAttest(input(), keyId(), attestation(auth, {good_leaf, inter}))));

  // Exactly 16 letters with no zeros. The development and counter cases get fresh leaves over
  // their changed data, so the nonce still matches and the intended check is the one that fails.
  Buf dev = authData(std::string_view("appattestdevelop", 16));
  Buf counted = authData(kProd, 1);
  auto other_hash = input();
  // One flipped bit changes the nonce the verifier computes, while the leaf still carries the old
  // one.
  other_hash.request_hash[0] ^= 1;
  // The leaf lives one day. Here the challenge itself falls three days on, after expiry, and is
  // refused; in expired_after only the present moves and the proof passes. Expiry is therefore
  // measured at the challenge time.
  auto expired_before = input();
  expired_before.challenge_t_s = expired_before.now_s + 3 * 86'400;
  expired_before.now_s = expired_before.challenge_t_s + 10;
  auto expired_after = input();
  expired_after.now_s += 3 * 86'400;
  // An empty want means the case must succeed.
  struct Case {
    const char* what;
    Result<push_attest::AttestedKey> got;
    std::optional<Error> want;
  };
  const std::string good = attestation(auth, {good_leaf, inter});
  // Each verifier call runs while this array is built, before the loop looks at a result. The
  // base64url key ID is sure to differ from the expected text, if only by its padding: 43
  // characters against 44.
  Case cases[] = {
      {"development AAGUID", v.attest(input(), keyId(), attestation(dev, {leaf(dev), inter})), Error::AaguidMismatch},
      {"counter not zero", v.attest(input(), keyId(), attestation(counted, {leaf(counted), inter})), Error::CounterNonZero},
      {"base64url key id", v.attest(input(), b64(key_hash_, true), good), Error::KeyIdMismatch},
      {"three certificates", v.attest(input(), keyId(), attestation(auth, {good_leaf, inter, root_der_})),
       Error::AttestationMalformed},
      {"intermediate missing", v.attest(input(), keyId(), attestation(auth, {good_leaf})), Error::AttestationMalformed},
      {"other format", v.attest(input(), keyId(), attestation(auth, {good_leaf, inter}, "packed")), Error::FormatUnsupported},
      {"another request", v.attest(other_hash, keyId(), good), Error::NonceMismatch},
      {"another app", AppleVerifier({"ABCDEFGHIJ.other", root_der_}, nullptr).attest(input(), keyId(), good),
       Error::RpIdMismatch},
      {"leaf expired before the challenge", v.attest(expired_before, keyId(), good), Error::ChainInvalid},
      {"leaf expired after the challenge", v.attest(expired_after, keyId(), good), std::nullopt},
      {"intermediate without keyCertSign",
       v.attest(input(), keyId(), attestation(auth, {leaf(auth, "inter_nosign"), der("inter_nosign.pem")})),
       Error::ChainInvalid},
      {"a root outside the configuration", verifier(der("other.pem")).attest(input(), keyId(), good), Error::ChainInvalid},
      {"not base64", v.attest(input(), keyId(), "@@@@"), Error::AttestationMalformed},
  };
  for (auto& c : cases) {
    if (!c.want) {
      EXPECT_TRUE(c.got) << c.what << ": " << errorName(c.got.error());
    } else {
      ASSERT_FALSE(c.got) << c.what;
      EXPECT_EQ(c.got.error(), *c.want) << c.what << ": " << errorName(c.got.error());
    }
  }
  // "fmt" as a byte string, and a map of nine entries.
  std::string fmt_bytes = b64(map({{"fmt", bstr(bytesOf("apple-appattest"))}, {"authData", bstr(auth)}}));
  EXPECT_EQ(v.attest(input(), keyId(), fmt_bytes).error(), Error::AttestationMalformed);
  std::vector<std::pair<std::string, Buf>> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"k" + std::to_string(i), tstr("v")});
  EXPECT_EQ(v.attest(input(), keyId(), b64(map(nine))).error(), Error::AttestationMalformed);
}

TEST_F(AppAttestChain, Assertions) {
  // Stores SHA-256 of the data and request hash as the nonce, and openssl hashes that file again
  // before signing, so the signature covers a double hash. sig.der is overwritten by each call and
  // must be read at once.
  auto sign = [&](const Buf& auth, const Buf& request_hash) {
    test::writeFile(dir_.path() + "/nonce.bin", std::string(reinterpret_cast<const char*>(sha(cat({auth, request_hash})).data()), 32));
    sh("openssl dgst -sha256 -sign leaf.key -out sig.der nonce.bin");
    return b64(map({{"signature", bstr(file("sig.der"))}, {"authenticatorData", bstr(auth)}}));
  };
  push_attest::CertifiedKey certified;
  std::memcpy(certified.key.public_key.data(), pub_.data(), 65);
  Buf full = authData();
  // An assertion carries only the first 37 bytes: 32 of app hash, one of flags and four of
  // counter.
  Buf auth(full.begin(), full.begin() + 37);
  auto v = verifier();
  std::string good = sign(auth, hash_);
  EXPECT_TRUE(v.assertion(input(), certified, good)) << errorName(v.assertion(input(), certified, good).error());
  EXPECT_TRUE(std::holds_alternative<push_attest::Accepted>(v.appAssert(input(), certified, good)));
  Buf other_request(32, 8);
  // The signature is genuine but made for another request, so it must not pass for this one.
  EXPECT_EQ(v.assertion(input(), certified, sign(auth, other_request)).error(), Error::SignatureMismatch);
  // One byte short, yet correctly signed, so the length alone is at fault. The other-app data
  // below is likewise signed as it stands.
  Buf short_auth(auth.begin(), auth.begin() + 36);
  EXPECT_EQ(v.assertion(input(), certified, sign(short_auth, hash_)).error(), Error::AssertionMalformed);
  Buf other_app = authData(kProd, 0, "ABCDEFGHIJ.other");
  other_app.resize(37);
  EXPECT_EQ(v.assertion(input(), certified, sign(other_app, hash_)).error(), Error::RpIdMismatch);
  auto not_point = certified;
  // Changing the low bit of Y moves the point off the curve. The verifier reports a signature
  // mismatch for such a key, whereas a signature that is not DER counts as malformed.
  not_point.key.public_key[64] ^= 1;
  EXPECT_EQ(v.assertion(input(), certified, b64(map({{"signature", bstr(Buf{1})}, {"authenticatorData", bstr(auth)}}))).error(),
            Error::AssertionMalformed);
  EXPECT_EQ(v.assertion(input(), not_point, good).error(), Error::SignatureMismatch);
  EXPECT_TRUE(std::holds_alternative<push_attest::Refusal>(v.appAssert(input(), not_point, good)));
}

TEST(AppAttestRoot, IsApplesPublishedRoot) {
  auto der = appleRootDer();
  ASSERT_EQ(der.size(), 549u);
  // The digest pins the embedded root byte for byte, so any edit to it fails here.
  auto d = sha256::hex(sha256::digest(std::string_view(reinterpret_cast<const char*>(der.data()), der.size())));
  EXPECT_EQ(std::string(d.data(), 64), "1cb9823ba28ba6ad2d33a006941de2ae4f513ef1d4e831b9f7e0fa7b6242c932");
  auto root = Certificate::parse(der);
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->p256Key());  // a P-384 key
  auto c = constraints(der);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->basic_constraints);
  EXPECT_TRUE(c->basic_constraints->ca);
  // Self-signed, valid from 2020-03-18 to 2045-03-15.
  EXPECT_TRUE(signedBy(*root, *root, 1'900'000'000, 1'900'000'000));
  // Passing the same moment for both times tests one end of the validity period at a time.
  EXPECT_EQ(signedBy(*root, *root, 1'584'403'200, 1'584'403'200).error(), Error::ChainInvalid);  // 2020-03-17
  EXPECT_EQ(signedBy(*root, *root, 2'373'235'200, 2'373'235'200).error(), Error::ChainInvalid);  // 2045-03-16
}

TEST(AppAttestReaders, DerAndCbor) {
  // Appends n filler bytes, so the content is as long as the header claims and only the form of
  // the length is tested.
  auto padded = [](Buf head, std::size_t n) {
    head.resize(head.size() + n, 0xaa);
    return head;
  };
  EXPECT_TRUE(derOnly(Buf{0x30, 0x00}));
  EXPECT_TRUE(derOnly(padded({0x04, 0x81, 0x80}, 0x80)));   // 128 bytes need the long form
  EXPECT_FALSE(derOnly(padded({0x04, 0x81, 0x05}, 5)));     // a short length in the long form
  EXPECT_FALSE(derOnly(padded({0x04, 0x82, 0x00, 0x80}, 0x80)));  // a leading zero length byte
  EXPECT_FALSE(derOnly(Buf{0x1f, 0x00}));                   // a high tag number
  EXPECT_FALSE(derOnly(Buf{0x04, 0x80}));                   // indefinite length
  EXPECT_FALSE(derOnly(Buf{0x04, 0x05, 0x00}));             // content past the end
  EXPECT_FALSE(derOnly(Buf{0x05, 0x00, 0x05, 0x00}));       // two TLVs
  Buf deep;
  // Wraps the value in one more sequence each round, from 30 00 up to 16 levels in 32 bytes. The
  // inner size never exceeds 30, so a single length byte is enough.
  for (int i = 0; i < 16; ++i) deep = cat({Buf{0x30, static_cast<std::uint8_t>(deep.size())}, deep});
  EXPECT_FALSE(derWellFormed(deep, 0));
  // Dropping the outer two-byte header leaves 15 levels, the deepest nesting shown to pass.
  deep = Buf(deep.begin() + 2, deep.end());
  EXPECT_TRUE(derWellFormed(deep, 0));

  Buf m = map({{"a", tstr("x")}, {"b", bstr({1, 2})}});
  std::size_t pos = 0;
  auto item = cborNext(m, pos);
  ASSERT_TRUE(item);
  auto fields = cborMap(*item);
  ASSERT_TRUE(fields);
  ASSERT_NE(cborFind(*fields, "b"), nullptr);
  EXPECT_EQ(cborFind(*fields, "b")->body.size(), 2u);
  Buf twice = map({{"a", tstr("x")}, {"a", tstr("y")}});
  pos = 0;
  // cborNext accepts the item and cborMap refuses it: a repeated key is an error, not a case of
  // first or last wins.
  EXPECT_FALSE(cborMap(*cborNext(twice, pos)));
  // 0xbf opens a map of indefinite length and 0xff closes it; the reader takes definite lengths
  // only.
  Buf indefinite = {0xbf, 0xff};
  pos = 0;
  EXPECT_FALSE(cborNext(indefinite, pos));
  pos = 0;
  // One text item makes the whole list fail; it is not skipped.
  EXPECT_FALSE(cborByteStrings(*cborNext(array({bstr({1}), tstr("x")}), pos)));
}

}  // namespace
}  // namespace kel::push_attest_apple
