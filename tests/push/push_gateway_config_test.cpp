#include "push/push_gateway_config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "push/push_config.h"
#include "simd/base64.h"
#include "support/temp_home.h"

namespace kel::push_gateway_config {
namespace push_gateway_config_test {

std::string key(std::uint8_t fill, std::size_t n = 32) {
  std::vector<std::uint8_t> b(n, fill);
  return simd::base64::encode(b, simd::base64::Alphabet::standard, true);
}

std::string ringJson(std::string capability_keys, std::string extra_top = {}, std::string version = "1",
                     std::string revoked = "[]", std::string id = key(9)) {
  return "{\"version\":" + version + ",\"capability\":{\"active\":\"a1\",\"keys\":" + capability_keys +
         "},\"key_cert\":{\"active\":\"k1\",\"keys\":[{\"name\":\"k1\",\"key\":\"" + key(8) +
         "\"}],\"revoked\":" + revoked + "},\"id_key\":\"" + id + "\"" + extra_top + "}";
}

std::string keys(std::initializer_list<std::pair<const char*, std::string>> list) {
  std::string out = "[";
  for (auto& [n, k] : list) {
    if (out.size() > 1) out += ',';
    out += std::string("{\"name\":\"") + n + "\",\"key\":\"" + k + "\"}";
  }
  return out + "]";
}

TEST(PushGatewayConfig, KeyRingRefusals) {
  struct Case {
    std::string text;
    Error error;
  };
  const Case cases[] = {
      {"", Error::CapabilityKeysEmpty},
      {"{", Error::CapabilityKeysMalformed},
      {ringJson(keys({{"B1", key(1)}, {"B2", key(2)}, {"B3", key(3)}, {"B4", key(4)}, {"B5", key(5)}})),
       Error::CapabilityKeysTooManyKeys},
      {ringJson(keys({{"b1", key(1)}, {"b2", key(2)}, {"b3", key(3)}, {"b4", key(4)}})), Error::CapabilityKeysActiveMissing},
      {ringJson(keys({{"a1", key(1, 31)}})), Error::CapabilityKeysKeyLength},
      {ringJson(keys({{"a1", "AAA"}})), Error::CapabilityKeysKeyEncoding},
      {ringJson(keys({{"A1", key(1)}})), Error::CapabilityKeysNameInvalid},
      {ringJson(keys({{"a1", key(1)}, {"a1", key(2)}})), Error::CapabilityKeysDuplicateName},
      {ringJson(keys({{"a1", key(9)}})), Error::CapabilityKeysKeyReused},
      {ringJson(keys({{"a1", key(1)}}), ",\"x\":1"), Error::CapabilityKeysUnknownField},
      {ringJson(keys({{"a1", key(1)}}), "", "2"), Error::CapabilityKeysVersionUnsupported},
      {ringJson(keys({{"a1", key(1)}}), "", "1", "[\"k1\"]"), Error::KeyCertKeyRevoked},
      {"{\"version\":1}", Error::CapabilityKeysMissingField},
      {ringJson(keys({{"a1", key(1)}}), "", "\"1\""), Error::CapabilityKeysMalformed},
  };
  for (const auto& c : cases) {
    auto r = parseKeyRing(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << errorName(r.error()) << " for " << c.text;
  }
  const std::string text = ringJson(keys({{"a0", key(2)}, {"a1", key(1)}}), "", "1", "[\"old\"]");
  const std::string before = text;
  auto ok = parseKeyRing(text);
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(ok->capability_active.name.view(), "a1");
  // The secrets are wiped from the reader's own copy, never from the text.
  EXPECT_EQ(text, before);
  ASSERT_EQ(ok->capability_retiring.size(), 1u);
  EXPECT_EQ(ok->capability_retiring[0].name.view(), "a0");
  EXPECT_EQ(ok->revoked.size(), 1u);
}

TEST(PushGatewayConfig, KeyRingFile) {
  test::TempDir dir;
  std::string path = dir.file("ring.json");
  test::writeFile(path, ringJson(keys({{"a1", key(1)}})));
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(loadKeyRing(path).error(), Error::CapabilityKeysNotPrivate);
  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(loadKeyRing(path));
  EXPECT_EQ(loadKeyRing("ring.json").error(), Error::CapabilityKeysPathNotAbsolute);
  EXPECT_EQ(loadKeyRing(dir.file("none")).error(), Error::CapabilityKeysMissing);
  test::writeFile(path, std::string(16'385, ' '));
  EXPECT_EQ(loadKeyRing(path).error(), Error::CapabilityKeysTooLarge);
}

TEST(PushGatewayConfig, ApnsKeyFiles) {
  test::TempDir dir;
  auto make = [&](const std::string& name, const std::string& cmd) {
    auto r = test::run({"/bin/sh", "-c", "cd " + dir.path() + " && " + cmd + " > " + name + " 2>/dev/null && chmod 600 " + name});
    EXPECT_EQ(r.status, 0) << cmd;
    return dir.file(name);
  };
  std::string p256 = make("p256.pem", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  std::string p384 = make("p384.pem", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  std::string ed = make("ed.pem", "openssl genpkey -algorithm ed25519");
  std::string rsa = make("rsa.pem", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  auto good = loadApnsKey(p256, "KEYID", "TEAM");
  ASSERT_TRUE(good) << errorName(good.error());
  EXPECT_NE(good->secret, (std::array<std::uint8_t, 32>{}));
  EXPECT_EQ(loadApnsKey(p384, "K", "T").error(), Error::NotP256);
  EXPECT_EQ(loadApnsKey(ed, "K", "T").error(), Error::NotPkcs8);
  EXPECT_EQ(loadApnsKey(rsa, "K", "T").error(), Error::MalformedDer);
  EXPECT_EQ(loadApnsKey(p256, std::string(65, 'k'), "T").error(), Error::KeyIdTooLong);
  EXPECT_EQ(loadApnsKey(p256, "K", "").error(), Error::TeamIdTooLong);
  ::chmod(p256.c_str(), 0640);
  EXPECT_EQ(loadApnsKey(p256, "K", "T").error(), Error::PrivateFileNotPrivate);
  EXPECT_EQ(parseApnsKey("no pem here").error(), Error::NotPem);
  EXPECT_EQ(parseApnsKey("-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----\n").error(), Error::NotPem);
  EXPECT_EQ(parseApnsKey("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n").error(), Error::MalformedDer);
  std::string text = test::readFile(p384);
  for (std::size_t n = 0; n < text.size(); n += 13) EXPECT_FALSE(parseApnsKey(text.substr(0, n))) << n;
}

TEST(PushGatewayConfig, Origins) {
  struct Case {
    std::string text;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"HTTPS://Push.Example.Test", std::nullopt},
      {"https://push.example.test:8443", std::nullopt},
      {"http://push.example.test", Error::OriginNotHttps},
      {"https://push.example.test/", Error::OriginHasPath},
      {"https://u@push.example.test", Error::OriginHasUserinfo},
      {"https://[::1]", Error::OriginIpLiteral},
      {"https://10.0.0.1", Error::OriginIpLiteral},
      {"https://-a.test", Error::OriginMalformed},
      {"https://a..test", Error::OriginMalformed},
      {"https://a.test:0", Error::OriginMalformed},
      {"https://" + std::string(250, 'a'), Error::OriginTooLong},
  };
  for (const auto& c : cases) {
    auto r = push_config::normalizeRegisteredOrigin(c.text);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
    }
  }
  EXPECT_EQ(*push_config::normalizeRegisteredOrigin("HTTPS://Push.Example.Test"), "https://push.example.test");
}

TEST(PushGatewayConfig, CapabilitySettings) {
  auto keys_ok = *parseKeyRing(ringJson(keys({{"a1", key(1)}})));
  Environment env;
  env.apns_key_file = "/k";
  env.apns_key_id = "K";
  env.apns_team_id = "ABCDEFGHIJ";
  env.fcm_service_account = "/a";
  env.play_cert_sha256 = std::string(64, 'a');
  env.capability_origin = "https://push.example.test";
  auto s = capabilitySettings(env, 1, keys_ok);
  ASSERT_TRUE(s) << errorName(s.error());
  EXPECT_EQ(s->app_id, "ABCDEFGHIJ.io.vorlit.kel.ios");
  EXPECT_EQ(s->served.fcm_package, "io.vorlit.kel.android");
  struct Case {
    void (*edit)(Environment&);
    std::optional<std::uint32_t> replicas;
    Error error;
  };
  const Case cases[] = {
      {[](Environment& e) { e.apns_team_id = "ABCDEFGHIj"; }, 1, Error::ApnsTeamIdInvalid},
      {[](Environment& e) { e.apns_environment = "Production"; }, 1, Error::ApnsEnvironmentInvalid},
      {[](Environment& e) { e.apns_topic = std::string(53, 'a'); }, 1, Error::ApnsTopicTooLong},
      {[](Environment& e) { e.apns_topic = "a..b"; }, 1, Error::ApnsTopicInvalid},
      {[](Environment& e) { e.play_cert_sha256 = "ab"; }, 1, Error::PlayCertSha256Invalid},
      {[](Environment& e) { e.android_package = "single"; }, 1, Error::AndroidPackageInvalid},
      {[](Environment& e) { e.android_package = "a.1b"; }, 1, Error::AndroidPackageInvalid},
      {[](Environment& e) { e.capability_origin = "http://x.test"; }, 1, Error::CapabilityOriginInvalid},
      {[](Environment&) {}, std::nullopt, Error::ReplicasRequired},
      {[](Environment&) {}, 101, Error::DecodeBurstBelowOnePerPool},
      {[](Environment&) {}, 4001, Error::DecodeRateBelowOnePerPool},
  };
  for (const auto& c : cases) {
    Environment e = env;
    c.edit(e);
    auto r = capabilitySettings(e, c.replicas, keys_ok);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << errorName(r.error());
  }
  Environment colons = env;
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += (i ? ":" : "") + std::string("AB");
  colons.play_cert_sha256 = pairs;
  EXPECT_TRUE(capabilitySettings(colons, 100, keys_ok));
}

TEST(PushGatewayConfig, ModeSelection) {
  Environment none;
  EXPECT_EQ(*selectMode(none, {}), Mode::recording);
  Environment fcm;
  fcm.fcm_service_account = "/a";
  EXPECT_EQ(*selectMode(fcm, {}), Mode::credentialed);
  EXPECT_EQ(selectMode(fcm, {.replicas = true}).error(), Error::CapabilityInputWithoutKeys);
  Environment play;
  play.play_cert_sha256 = "ab";
  EXPECT_EQ(selectMode(play, {}).error(), Error::CapabilityInputWithoutProviders);
  play.play_cert_sha256 = "";
  EXPECT_EQ(selectMode(play, {}).error(), Error::CapabilityInputEmpty);
  play.capability_keys_file = "";
  EXPECT_EQ(selectMode(play, {}).error(), Error::CapabilityKeysPathEmpty);
  EXPECT_EQ(selectMode(play, {.attestation_off = true}).error(), Error::AttestationOffRefusesCapabilityKeys);
  Environment full = fcm;
  full.capability_keys_file = "/r";
  EXPECT_EQ(*selectMode(full, {}), Mode::capabilities);
}

}  // namespace
}  // namespace kel::push_gateway_config
