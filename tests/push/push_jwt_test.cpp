#include "push/push_jwt.h"

#include <gtest/gtest.h>

#include "push/push_gateway_config.h"
#include "simd/base64.h"
#include "support/temp_home.h"

namespace kel::push_jwt {
namespace {

std::string derInteger(std::string_view be) {
  std::size_t i = 0;
  while (i + 1 < be.size() && be[i] == 0 && !(static_cast<unsigned char>(be[i + 1]) & 0x80)) ++i;
  std::string v(be.substr(i));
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
  std::string first(*minter.authorization(1'700'000'000));
  ASSERT_TRUE(first.starts_with("bearer "));
  std::string token = first.substr(7);
  auto dot1 = token.find('.'), dot2 = token.rfind('.');
  EXPECT_EQ(text(*simd::base64::decodeUrlStrict(token.substr(0, dot1))), R"({"alg":"ES256","kid":"KEY123","typ":"JWT"})");
  EXPECT_EQ(text(*simd::base64::decodeUrlStrict(token.substr(dot1 + 1, dot2 - dot1 - 1))),
            R"({"iss":"TEAM456789","iat":1700000000})");
  auto sig = *simd::base64::decodeUrlStrict(token.substr(dot2 + 1));
  ASSERT_EQ(sig.size(), 64u);
  std::string rs = text(sig);
  std::string body = derInteger(rs.substr(0, 32)) + derInteger(rs.substr(32));
  std::string der = std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  test::writeFile(dir.file("sig.der"), der);
  test::writeFile(dir.file("input"), token.substr(0, dot2));
  EXPECT_EQ(sh("openssl dgst -sha256 -verify pub.pem -signature sig.der input >/dev/null 2>&1").status, 0);

  // Reused for 2,399 seconds, new at 2,400 and when the clock goes back.
  EXPECT_EQ(std::string(*minter.authorization(1'700'000'000 + 2399)), first);
  std::string renewed(*minter.authorization(1'700'000'000 + 2400));
  EXPECT_NE(renewed, first);
  EXPECT_NE(std::string(*minter.authorization(1'700'000'000 + 2399)), renewed);

  Key long_id = key;
  long_id.id = std::string(300, 'k');
  EXPECT_EQ(apnsToken(long_id, 1).error(), Error::NoSpaceLeft);
}

}  // namespace
}  // namespace kel::push_jwt
