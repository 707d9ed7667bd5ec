/*
 * Checks Play Integrity verdicts at three levels. The first feeds JSON built from Parts straight
 * to checkVerdict and expects an exact error; the second puts GoogleVerifier in front of a
 * scripted fetch function and looks at how errors become refusals or unavailability; the third
 * sends a real decode request over TLS to a local fake server. The default Parts form an accepted
 * verdict, so each case changes just what it is about. The clock is fixed at kNowS, in seconds,
 * while verdict timestamps are in milliseconds.
 */
#include "push/push_attest_google.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_provider.h"
#include "push/push_transport.h"
#include "simd/base64.h"

namespace kel::push_attest_google {
namespace push_attest_google_test {

constexpr std::int64_t kNowS = 1'700'000'000;

// Counts up from start and wraps past 255, so fill(0xf8) runs f8 to ff and then 00 to 17. Its
// first six bits are 62, written - in the url alphabet and + in the standard one, which is what
// lets the alphabet case below tell them apart.
std::array<std::uint8_t, 32> fill(std::uint8_t start) {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(start + i);
  return a;
}

Config config() { return {"io.vorlit.kel.android", fill(0xf8)}; }
const auto kHash = fill(1);

std::string url(const std::array<std::uint8_t, 32>& b, bool pad = false) {
  return simd::base64::encode(b, simd::base64::Alphabet::url, pad);
}

// The fields hold raw JSON, quotes included, so a case can put in a value of the wrong type. An
// empty hash, app or device leaves that member out altogether.
struct Parts {
  std::string package = "\"io.vorlit.kel.android\"";
  std::string hash = "\"" + url(kHash) + "\"";
  std::string stamp = std::to_string(kNowS * 1000);
  // The matching digest comes second, after an entry that is no digest, so the check has to search
  // the list and pass over the first.
  std::string app = "{\"appRecognitionVerdict\":\"PLAY_RECOGNIZED\",\"certificateSha256Digest\":[\"x\",\"" +
                    url(fill(0xf8)) + "\"]}";
  std::string device = "{\"deviceRecognitionVerdict\":[\"MEETS_DEVICE_INTEGRITY\",\"MEETS_STRONG_INTEGRITY\"]}";
  std::string extra;
};

// extra goes inside the payload after the last member and must therefore start with its own comma.
std::string verdict(const Parts& p) {
  std::string details = "{\"requestPackageName\":" + p.package;
  if (!p.hash.empty()) details += ",\"requestHash\":" + p.hash;
  details += ",\"timestampMillis\":" + p.stamp + ",\"nonce\":\"n\"}";
  std::string payload = "{\"requestDetails\":" + details;
  if (!p.app.empty()) payload += ",\"appIntegrity\":" + p.app;
  if (!p.device.empty()) payload += ",\"deviceIntegrity\":" + p.device;
  payload += ",\"accountDetails\":{\"appLicensingVerdict\":\"LICENSED\"}" + p.extra + "}";
  return "{\"tokenPayloadExternal\":" + payload + "}";
}

Result<void> check(const Parts& p) { return checkVerdict(config(), kHash, kNowS * 1000, verdict(p)); }

TEST(PushPlayIntegrity, VerdictChecks) {
  EXPECT_TRUE(check({}));
  // Applies one change to a default Parts, so an error can be traced to that change.
  auto with = [](auto f) {
    Parts p;
    f(p);
    return p;
  };
  const std::string now = std::to_string(kNowS * 1000);
  struct Case {
    const char* what;
    Parts parts;
    std::optional<Error> error;
  };
  // The extreme stamps guard the arithmetic: subtracting -9223372036854775807 from the present
  // would overflow 64 bits, yet the answer must be stale, and 9223372036854775808 is one past the
  // largest signed value. Underscores and a plus sign are accepted in a string but not in a JSON
  // number. Padding is refused in the request hash, which must match as text, but accepted in a
  // certificate digest.
  const Case cases[] = {
      {"timestamp as a string", with([&](Parts& p) { p.stamp = "\"" + now + "\""; }), std::nullopt},
      {"timestamp string with underscores", with([&](Parts& p) { p.stamp = "\"+" + now.substr(0, 4) + "_" + now.substr(4) + "\""; }), std::nullopt},
      {"four minutes ahead", with([](Parts& p) { p.stamp = std::to_string(kNowS * 1000 + 240'000); }), std::nullopt},
      {"301 s old", with([](Parts& p) { p.stamp = std::to_string(kNowS * 1000 - 301'000); }), Error::TimestampStale},
      {"far past", with([](Parts& p) { p.stamp = "-9223372036854775807"; }), Error::TimestampStale},
      {"a float", with([&](Parts& p) { p.stamp = now + ".0"; }), Error::VerdictMalformed},
      {"a boolean", with([](Parts& p) { p.stamp = "true"; }), Error::VerdictMalformed},
      {"beyond 64 bits", with([](Parts& p) { p.stamp = "\"9223372036854775808\""; }), Error::VerdictMalformed},
      {"underscore last", with([&](Parts& p) { p.stamp = "\"" + now + "_\""; }), Error::VerdictMalformed},
      {"underscores in a JSON number", with([&](Parts& p) { p.stamp = now.substr(0, 3) + "_1"; }), Error::VerdictMalformed},
      {"other package", with([](Parts& p) { p.package = "\"io.other\""; }), Error::PackageMismatch},
      {"no request hash", with([](Parts& p) { p.hash = ""; }), Error::RequestHashMismatch},
      {"padded request hash", with([](Parts& p) { p.hash = "\"" + url(kHash, true) + "\""; }), Error::RequestHashMismatch},
      {"no appIntegrity", with([](Parts& p) { p.app = ""; }), Error::AppUnrecognized},
      {"unrecognised app", with([](Parts& p) { p.app = "{\"appRecognitionVerdict\":\"UNRECOGNIZED_VERSION\"}"; }), Error::AppUnrecognized},
      {"padded digest matches", with([](Parts& p) {
         p.app = "{\"appRecognitionVerdict\":\"PLAY_RECOGNIZED\",\"certificateSha256Digest\":[\"" + url(fill(0xf8), true) + "\"]}";
       }), std::nullopt},
      {"standard-alphabet digest does not", with([](Parts& p) {
         p.app = "{\"appRecognitionVerdict\":\"PLAY_RECOGNIZED\",\"certificateSha256Digest\":[\"" +
                 simd::base64::encode(fill(0xf8), simd::base64::Alphabet::standard, false) + "\"]}";
       }), Error::CertificateMismatch},
      {"no deviceIntegrity", with([](Parts& p) { p.device = ""; }), Error::IntegrityInsufficient},
      {"weaker labels only", with([](Parts& p) { p.device = "{\"deviceRecognitionVerdict\":[\"MEETS_BASIC_INTEGRITY\"]}"; }), Error::IntegrityInsufficient},
      {"repeated member", with([](Parts& p) { p.extra = ",\"accountDetails\":{}"; }), Error::VerdictMalformed},
      {"labels not strings", with([](Parts& p) { p.device = "{\"deviceRecognitionVerdict\":[1]}"; }), Error::VerdictMalformed},
  };
  for (const auto& c : cases) {
    auto r = check(c.parts);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << errorName(r.error());
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what << ": " << errorName(r.error());
    }
  }
  std::string big = verdict({});
  // Spaces before the closing brace keep the JSON valid, so only the length, one byte over
  // kVerdictMax, can cause the refusal.
  big.insert(big.size() - 1, std::string(kVerdictMax + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kVerdictMax + 1);
  EXPECT_EQ(checkVerdict(config(), kHash, kNowS * 1000, big).error(), Error::VerdictMalformed);
  EXPECT_EQ(checkVerdict(config(), kHash, kNowS * 1000, "[]").error(), Error::VerdictMalformed);
}

TEST(PushPlayIntegrity, VerifierVerdicts) {
  push_attest::Input input;
  input.now_s = kNowS;
  input.request_hash = kHash;
  // The fetch function captures next by reference, so assigning to it sets the reply for the
  // following call.
  Result<Reply> next = Reply{verdict({}), 200};
  int calls = 0;
  GoogleVerifier v(config(), [&](std::string_view token) -> Result<Reply> {
    ++calls;
    EXPECT_EQ(token, "tok.en");
    return next;
  });
  EXPECT_TRUE(std::holds_alternative<push_attest::Accepted>(v.playIntegrity(input, "tok.en")));
  Parts no_device;
  no_device.device = "";
  next = Reply{verdict(no_device), 200};
  EXPECT_EQ(std::get<push_attest::Refusal>(v.playIntegrity(input, "tok.en")), push_attest::Refusal::integrity_insufficient);
  Parts other;
  // A recognised app with no certificate list is still refused as app_unrecognized.
  other.app = "{\"appRecognitionVerdict\":\"PLAY_RECOGNIZED\"}";
  next = Reply{verdict(other), 200};
  EXPECT_EQ(std::get<push_attest::Refusal>(v.playIntegrity(input, "tok.en")), push_attest::Refusal::app_unrecognized);
  // A status of 500 or a failed fetch says nothing about the device, so the result is Unavailable
  // and not a refusal.
  next = Reply{"{}", 500};
  EXPECT_TRUE(std::holds_alternative<push_attest::Unavailable>(v.playIntegrity(input, "tok.en")));
  next = fail(Error::ProviderUnreachable);
  EXPECT_TRUE(std::holds_alternative<push_attest::Unavailable>(v.playIntegrity(input, "tok.en")));
  // This many seconds no longer fit in 64 bits once multiplied by 1000. The answer must be a
  // refusal, and the token is still fetched, which makes it the sixth call.
  input.now_s = std::numeric_limits<std::int64_t>::max() / 10;
  next = Reply{verdict({}), 200};
  EXPECT_EQ(std::get<push_attest::Refusal>(v.playIntegrity(input, "tok.en")), push_attest::Refusal::proof_invalid);
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(std::get<push_attest::Refusal>(v.appAttest(input, "k", "oA==")), push_attest::Refusal::proof_invalid);
  EXPECT_EQ(calls, 6);  // no request for an App Attest proof
}

TEST(PushPlayIntegrity, DecodeRequestOverPinnedTls) {
  test::FakePki pki;
  ASSERT_TRUE(pki.ok());
  test::FakeProvider play(pki, test::FakeProvider::Kind::http1, [](const test::FakeRequest&) {
    return test::FakeAnswer{200, "{\"tokenPayloadExternal\":{}}"};
  });
  push_transport::TlsDial dialer(pki.anchors(), 10'000, 10'000);
  std::string bearer = "Bearer ya29.play";
  // The callback returns a view into bearer, so that string has to outlive the client.
  push_transport::PlayIntegrity client(dialer.dial(), {"localhost", play.port()}, "io.vorlit.kel.android",
                                       [&]() -> Result<std::string_view> { return std::string_view(bearer); });
  auto r = client.decode("abc.DEF-_9");
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"tokenPayloadExternal\":{}}");
  ASSERT_EQ(play.requests().size(), 1u);
  auto req = play.requests()[0];
  // Compares the whole head, so header order and case count as well. The length of 31 is 19 bytes
  // up to the token, 10 for the token and 2 to close.
  EXPECT_EQ(req.head,
            "POST /v1/io.vorlit.kel.android:decodeIntegrityToken HTTP/1.1\r\nhost: localhost\r\n"
            "authorization: Bearer ya29.play\r\ncontent-type: application/json\r\ncontent-length: 31\r\n"
            "connection: close\r\n\r\n");
  EXPECT_EQ(req.body, "{\"integrityToken\":\"abc.DEF-_9\"}");
  // Dots are fine within a token, but dots alone are not. These are turned away before any
  // connection, so the server still counts one request.
  for (std::string bad : {std::string(""), std::string("..."), std::string("a b"), std::string(8'193, 'a')}) {
    EXPECT_EQ(client.decode(bad).error(), Error::TokenInvalid) << bad.size();
  }
  EXPECT_EQ(play.requests().size(), 1u);
  // No link may stay open once the decode calls have returned.
  EXPECT_EQ(dialer.liveLinks(), 0u);
}

}  // namespace
}  // namespace kel::push_attest_google
