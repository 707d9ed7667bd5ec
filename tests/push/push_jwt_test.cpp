/*
 * Checks the bearer tokens made for APNs and for Google, using the openssl command line as an
 * independent verifier. Each signing test creates a key in a temporary directory, mints a token,
 * splits it at its dots and verifies the signature over the first two parts. Time is passed in as
 * plain seconds, so reuse and renewal are tested without waiting. The Google token exchange is a
 * lambda returning a prepared answer, and the last test covers service account files that must not
 * load.
 */
#include "push/push_jwt.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "push/push_gateway_config.h"
#include "simd/base64.h"
#include "support/temp_home.h"

namespace kel::push_jwt {
namespace push_jwt_test {

// Encodes an unsigned big-endian number as a DER INTEGER, which must be as short as possible yet
// not look negative. 00 00 7F becomes 7F, while 00 00 80 keeps one zero and becomes 00 80.
std::string derInteger(std::string_view be) {
  std::size_t i = 0;
  while (i + 1 < be.size() && be[i] == 0 && !(static_cast<unsigned char>(be[i + 1]) & 0x80)) ++i;
  std::string v(be.substr(i));
  // A set top bit would read as a minus sign, so a zero byte goes in front. A 32-byte half can
  // therefore grow to 33 bytes.
  if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
  return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
}

std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(PushJwt, Es256TokensVerifyWithOpenssl) {
  test::TempDir dir;
  auto sh = [&](const std::string& cmd) {
    return test::run({"/bin/sh", "-c", "cd " + dir.path() + " && " + cmd});
  };
  ASSERT_EQ(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 > key.pem 2>/dev/null && "
               "openssl pkey -in key.pem -pubout > pub.pem 2>/dev/null").status, 0);
  Key key;
  key.id = "KEY123";
  key.team_id = "TEAM456789";
  key.secret = *push_gateway_config::parseApnsKey(test::readFile(dir.file("key.pem")));
  ApnsMinter minter(key);
  // Copied into a string so that it can still be compared after later calls to the minter.
  std::string first(*minter.authorization(1'700'000'000));
  ASSERT_TRUE(first.starts_with("bearer "));
  std::string token = first.substr(7);
  // A JWT is header, payload and signature joined by dots. Base64url text contains no dot, so the
  // first and last ones mark the borders.
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  EXPECT_EQ(text(*simd::base64::decodeUrlStrict(token.substr(0, dot1))), R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_EQ(text(*simd::base64::decodeUrlStrict(token.substr(dot1 + 1, dot2 - dot1 - 1))),
            R"({"iss":"TEAM456789","iat":1700000000})");
  auto sig = *simd::base64::decodeUrlStrict(token.substr(dot2 + 1));
  ASSERT_EQ(sig.size(), 64u);
  // ES256 signatures in a JWT are the two 32-byte numbers r and s side by side, but openssl
  // expects a DER sequence of two integers.
  std::string rs = text(sig);
  std::string body = derInteger(rs.substr(0, 32)) + derInteger(rs.substr(32));
  // One length byte is enough: the body is at most 2 * (2 + 33) = 70 bytes, below the 128 where
  // DER needs the long form.
  std::string der = std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  test::writeFile(dir.file("sig.der"), der);
  test::writeFile(dir.file("input"), token.substr(0, dot2));
  EXPECT_EQ(sh("openssl dgst -sha256 -verify pub.pem -signature sig.der input >/dev/null 2>&1").status, 0);

  // Reused for 2,399 seconds, new at 2,400 and when the clock goes back.
  EXPECT_EQ(std::string(*minter.authorization(1'700'000'000 + 2399)), first);
  std::string renewed(*minter.authorization(1'700'000'000 + 2400));
  EXPECT_NE(renewed, first);
  // The cached token was issued at 2,400, so a request for 2,399 lies before it and mints another,
  // with a different iat.
  EXPECT_NE(std::string(*minter.authorization(1'700'000'000 + 2399)), renewed);

  Key long_id = key;
  long_id.id = std::string(300, 'k');
  // An oversized key id is reported as an error and not cut short.
  EXPECT_EQ(apnsToken(long_id, 1).error(), Error::NoSpaceLeft);
}

TEST(PushJwt, GoogleBearersThroughAFakeTokenEndpoint) {
  test::TempDir dir;
  auto sh = [&](const std::string& cmd) { return test::run({"/bin/sh", "-c", "cd " + dir.path() + " && " + cmd}); };
  ASSERT_EQ(sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 > rsa.pem 2>/dev/null && "
               "openssl pkey -in rsa.pem -pubout > pub.pem 2>/dev/null").status, 0);
  std::string pem = test::readFile(dir.file("rsa.pem")), escaped;
  // A JSON string may not contain raw line breaks, so each one in the PEM text becomes a backslash
  // and an n.
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::string path = dir.file("account.json");
  test::writeFile(path, R"({"type":"service_account","project_id":"p-1","private_key":")" + escaped +
                            R"(","client_email":"a@b.test","token_uri":"https://oauth2.googleapis.com/token","extra":1})");
  ::chmod(path.c_str(), 0600);
  // The file mode has to be narrowed before this call, because a file with mode 0644 is refused.
  auto account = FcmServiceAccount::loadFile(path);
  ASSERT_TRUE(account) << errorName(account.error());
  EXPECT_EQ((*account)->projectId(), "p-1");

  int exchanges = 0;
  std::string last_body;
  // Both exchange lambdas capture this by reference, so assigning to it later changes what the
  // next exchange returns.
  OAuthResponse answer{200, R"({"access_token":"ya29","expires_in":7200,"token_type":"Bearer"})"};
  FcmMinter minter(std::move(*account), [&](std::string_view body) -> Result<OAuthResponse> {
    ++exchanges;
    last_body = std::string(body);
    return answer;
  }, std::string(kFirebaseScope));
  EXPECT_EQ(std::string(*minter.authorization(1000)), "Bearer ya29");
  constexpr std::string_view kPrefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_TRUE(last_body.starts_with(kPrefix));
  // The rest of the form body is the JWT as it stands; its characters need no percent-encoding.
  std::string jwt = last_body.substr(kPrefix.size());
  auto dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  EXPECT_EQ(text(*simd::base64::decodeUrlStrict(jwt.substr(0, dot1))), R"({"alg":"RS256","typ":"JWT"})");
  // The assertion is valid for one hour: iat 1000 plus 3,600 gives exp 4600.
  EXPECT_EQ(text(*simd::base64::decodeUrlStrict(jwt.substr(dot1 + 1, dot2 - dot1 - 1))),
            R"({"iss":"a@b.test","scope":"https://www.googleapis.com/auth/firebase.messaging","aud":"https://oauth2.googleapis.com/token","iat":1000,"exp":4600})");
  // An RS256 signature goes to openssl unchanged, without the DER step that ES256 needs.
  test::writeFile(dir.file("sig"), text(*simd::base64::decodeUrlStrict(jwt.substr(dot2 + 1))));
  test::writeFile(dir.file("input"), jwt.substr(0, dot2));
  EXPECT_EQ(sh("openssl dgst -sha256 -verify pub.pem -signature sig input >/dev/null 2>&1").status, 0);

  // expires_in 7,200 is held for at most 3,300 seconds.
  EXPECT_TRUE(minter.authorization(1000 + 3299));
  EXPECT_EQ(exchanges, 1);
  EXPECT_TRUE(minter.authorization(1000 + 3300));
  EXPECT_EQ(exchanges, 2);

  // The first account was moved into the other minter, so the file is loaded again. This minter
  // starts with no token, and as each exchange below fails, every call has to ask again.
  FcmMinter refusing(std::move(*FcmServiceAccount::loadFile(path)), [&](std::string_view) -> Result<OAuthResponse> {
    return answer;
  }, "s");
  // The token type is compared with its case: "bearer" is refused where "Bearer" passed above.
  answer.body = R"({"access_token":"ya29","expires_in":3600,"token_type":"bearer"})";
  EXPECT_EQ(refusing.authorization(1).error(), Error::UnsupportedTokenType);
  answer.body = R"({"access_token":"","expires_in":3600,"token_type":"Bearer"})";
  EXPECT_EQ(refusing.authorization(1).error(), Error::AccessTokenTooLong);
  answer.body = R"({"access_token":"t","expires_in":0,"token_type":"Bearer"})";
  EXPECT_EQ(refusing.authorization(1).error(), Error::InvalidExpiry);
  answer.body = R"({"access_token":"t","access_token":"u","expires_in":1,"token_type":"Bearer"})";
  EXPECT_EQ(refusing.authorization(1).error(), Error::InvalidResponse);
  // The body alone would be acceptable; the status 500 is what causes the refusal.
  answer = {500, R"({"access_token":"t","expires_in":1,"token_type":"Bearer"})"};
  EXPECT_EQ(refusing.authorization(1).error(), Error::InvalidResponse);
}

TEST(PushJwt, ServiceAccountRefusals) {
  test::TempDir dir;
  // Sets mode 0600 so that loading gets past the permission check and fails on the contents.
  auto write = [&](const std::string& name, const std::string& body) {
    test::writeFile(dir.file(name), body);
    ::chmod(dir.file(name).c_str(), 0600);
    return dir.file(name);
  };
  const std::string uri = R"("token_uri":"https://oauth2.googleapis.com/token")";
  struct Case {
    std::string body;
    Error error;
  };
  // The rows with the key "k" expect other errors, which shows that the type, token URI, project
  // id and repeated members are checked before the key is parsed.
  const Case cases[] = {
      {"[]", Error::InvalidServiceAccount},
      {R"({"type":"user","project_id":"p","private_key":"k","client_email":"e",)" + uri + "}", Error::UnsupportedServiceAccount},
      {R"({"type":"service_account","project_id":"p","private_key":"k","client_email":"e","token_uri":"https://x.test/token"})", Error::UnexpectedTokenUri},
      {R"({"type":"service_account","project_id":"p.q","private_key":"k","client_email":"e",)" + uri + "}", Error::InvalidProjectId},
      {R"({"type":"service_account","project_id":"p","private_key":"k","private_key":"k","client_email":"e",)" + uri + "}", Error::InvalidServiceAccount},
      {R"({"type":"service_account","project_id":"p","private_key":"not a key","client_email":"e",)" + uri + "}", Error::InvalidPrivateKey},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = FcmServiceAccount::loadFile(write("a" + std::to_string(n++), c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << errorName(r.error());
  }
  // An empty object is not a valid account either, so the error shows that the mode is checked
  // before the contents.
  std::string loose = write("loose", "{}");
  ::chmod(loose.c_str(), 0644);
  EXPECT_EQ(FcmServiceAccount::loadFile(loose).error(), Error::PrivateFileNotPrivate);
}

}  // namespace
}  // namespace kel::push_jwt
