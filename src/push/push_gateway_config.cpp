#include "push/push_gateway_config.h"

#include <sodium.h>

#include "base/env_vars.h"
#include "base/hex.h"
#include "base/private_file.h"
#include "base/strict_json.h"
#include "push/push_config.h"
#include "simd/base64.h"

namespace kel::push_gateway_config {
namespace {

std::optional<std::string> read(env_vars::Var v) {
  auto value = env_vars::get(v);
  if (!value) return std::nullopt;
  return std::string(*value);
}

bool setEmpty(const std::optional<std::string>& v) { return v && v->empty(); }

}  // namespace

Environment Environment::read() {
  using V = env_vars::Var;
  Environment e;
  e.apns_key_file = push_gateway_config::read(V::KEL_PUSH_APNS_KEY_FILE);
  e.apns_key_id = push_gateway_config::read(V::KEL_PUSH_APNS_KEY_ID);
  e.apns_team_id = push_gateway_config::read(V::KEL_PUSH_APNS_TEAM_ID);
  e.apns_environment = push_gateway_config::read(V::KEL_PUSH_APNS_ENVIRONMENT);
  e.fcm_service_account = push_gateway_config::read(V::KEL_PUSH_FCM_SERVICE_ACCOUNT);
  e.capability_keys_file = push_gateway_config::read(V::KEL_PUSH_CAPABILITY_KEYS_FILE);
  e.play_cert_sha256 = push_gateway_config::read(V::KEL_PUSH_PLAY_CERT_SHA256);
  e.android_package = push_gateway_config::read(V::KEL_PUSH_ANDROID_PACKAGE);
  e.capability_origin = push_gateway_config::read(V::KEL_PUSH_CAPABILITY_ORIGIN);
  e.apns_topic = push_gateway_config::read(V::KEL_PUSH_APNS_TOPIC);
  return e;
}

Result<Mode> selectMode(const Environment& env, const ModeInputs& in) {
  bool provider = env.apns_key_file || env.apns_key_id || env.apns_team_id || env.apns_environment ||
                  env.fcm_service_account;
  bool capability = env.capability_keys_file || env.play_cert_sha256 || env.android_package ||
                    env.capability_origin;
  if (capability) {
    if (in.attestation_off) return fail(Error::AttestationOffRefusesCapabilityKeys);
    if (setEmpty(env.capability_keys_file)) return fail(Error::CapabilityKeysPathEmpty);
    if (setEmpty(env.play_cert_sha256) || setEmpty(env.android_package) || setEmpty(env.capability_origin)) {
      return fail(Error::CapabilityInputEmpty);
    }
    if (!provider) return fail(Error::CapabilityInputWithoutProviders);
    if (!env.capability_keys_file) return fail(Error::CapabilityInputWithoutKeys);
    return Mode::capabilities;
  }
  if (!provider) return Mode::recording;
  if (in.trusted_proxies || in.replicas) return fail(Error::CapabilityInputWithoutKeys);
  return Mode::credentialed;
}

}  // namespace kel::push_gateway_config

// ---- key ring, APNs key and capability settings ----


namespace kel::push_gateway_config {
namespace {

using strict_json::Value;
using VK = Value::Kind;

struct WipeString {
  std::string& s;
  ~WipeString() {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
  }
};

// The parse tree's unescaped copy of a secret, overwritten once copied.
void scrub(std::string_view text) {
  if (!text.empty()) sodium_memzero(const_cast<char*>(text.data()), text.size());
}

// A 32-byte key in standard base64 with padding.
Result<push_capability::Bytes32> decodeKey(std::string_view text) {
  if (text.size() % 4 != 0) return fail(Error::CapabilityKeysKeyEncoding);
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  if (text.empty() || text.size() / 4 * 3 - pad != 32) return fail(Error::CapabilityKeysKeyLength);
  std::array<std::uint8_t, 33> out;
  auto decoded = simd::base64::decodeStrict(text, out, simd::base64::Padding::required);
  if (!decoded || decoded->size() != 32) return fail(Error::CapabilityKeysKeyEncoding);
  push_capability::Bytes32 k;
  std::copy_n(decoded->begin(), 32, k.begin());
  sodium_memzero(out.data(), out.size());
  return k;
}

// Shape checks of one object: unknown members first, then missing ones.
Result<void> members(const Value& obj, std::initializer_list<std::string_view> names) {
  if (obj.kind != VK::Object) return fail(Error::CapabilityKeysMalformed);
  for (std::size_t i = 0; i < obj.count; ++i) {
    bool known = false;
    for (auto n : names) known |= obj.members[i].name == n;
    if (!known) return fail(Error::CapabilityKeysUnknownField);
  }
  for (auto n : names) {
    if (!obj.find(n)) return fail(Error::CapabilityKeysMissingField);
  }
  return {};
}

Result<std::string_view> text(const Value& obj, std::string_view name) {
  const Value* v = obj.find(name);
  if (v->kind != VK::String) return fail(Error::CapabilityKeysMalformed);
  return v->text;
}

Result<std::vector<RingKeyText>> ringKeys(const Value& ring) {
  const Value* keys = ring.find("keys");
  if (keys->kind != VK::Array) return fail(Error::CapabilityKeysMalformed);
  std::vector<RingKeyText> out;
  for (std::size_t i = 0; i < keys->count; ++i) {
    KEL_TRY_VOID(members(keys->items[i], {"name", "key"}));
    out.push_back({std::string(KEL_TRY(text(keys->items[i], "name"))), std::string(KEL_TRY(text(keys->items[i], "key")))});
    scrub(keys->items[i].find("key")->text);
  }
  return out;
}

void wipeKeys(std::vector<RingKeyText>& keys) {
  for (auto& k : keys) {
    if (!k.key.empty()) sodium_memzero(k.key.data(), k.key.size());
  }
}

bool upperOrDigit(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool letterDigitDash(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// ---- DER ----

struct Der {
  std::uint8_t tag = 0;
  std::string_view content;
  std::string_view rest;
};
Result<Der> derNext(std::string_view in) {
  if (in.size() < 2) return fail(Error::MalformedDer);
  Der d;
  d.tag = static_cast<std::uint8_t>(in[0]);
  std::size_t at = 2, len = static_cast<unsigned char>(in[1]);
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    if (n < 1 || n > 4 || in.size() < 2 + n) return fail(Error::MalformedDer);
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    at = 2 + n;
  }
  if (in.size() - at < len) return fail(Error::MalformedDer);
  d.content = in.substr(at, len);
  d.rest = in.substr(at + len);
  return d;
}

}  // namespace

LoadedKeys::~LoadedKeys() {
  sodium_memzero(capability_active.bytes.data(), 32);
  sodium_memzero(key_cert_active.bytes.data(), 32);
  for (auto& k : capability_retiring) sodium_memzero(k.bytes.data(), 32);
  for (auto& k : key_cert_retiring) sodium_memzero(k.bytes.data(), 32);
  sodium_memzero(id_key.data(), 32);
}

Result<void> parseRing(std::string_view active, const std::vector<RingKeyText>& keys, push_capability::Key& out_active,
                       std::vector<push_capability::Key>& out_retiring) {
  if (keys.size() > 4) return fail(Error::CapabilityKeysTooManyKeys);
  if (!push_capability::validKeyName(active)) return fail(Error::CapabilityKeysNameInvalid);
  if (keys.empty()) return fail(Error::CapabilityKeysActiveMissing);
  bool found = false;
  std::vector<std::string_view> seen;
  out_retiring.clear();
  for (const auto& k : keys) {
    auto name = push_capability::KeyName::parse(k.name);
    if (!name) return fail(Error::CapabilityKeysNameInvalid);
    for (auto s : seen) {
      if (s == k.name) return fail(Error::CapabilityKeysDuplicateName);
    }
    seen.push_back(k.name);
    push_capability::Key key;
    key.name = *name;
    key.bytes = KEL_TRY(decodeKey(k.key));
    if (k.name == active) {
      out_active = key;
      found = true;
    } else {
      out_retiring.push_back(key);
    }
  }
  if (!found) return fail(Error::CapabilityKeysActiveMissing);
  return {};
}

Result<LoadedKeys> parseKeyRing(std::string_view given) {
  // Strings without escapes point into the text the tree was read from, and
  // each secret is overwritten once copied: that text is this copy, wiped
  // too, so the caller's bytes (perhaps read-only) are never written.
  std::string file(given);
  WipeString wipe{file};
  if (file.empty()) return fail(Error::CapabilityKeysEmpty);
  if (!strict_json::bounded(file, 16) || !strict_json::validUtf8(file)) return fail(Error::CapabilityKeysMalformed);
  auto tree = strict_json::parseTree(file);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::CapabilityKeysTooLarge : Error::CapabilityKeysMalformed);
  const Value& root = tree->root();
  KEL_TRY_VOID(members(root, {"version", "capability", "key_cert", "id_key"}));
  const Value* capability = root.find("capability");
  const Value* key_cert = root.find("key_cert");
  KEL_TRY_VOID(members(*capability, {"active", "keys"}));
  KEL_TRY_VOID(members(*key_cert, {"active", "keys", "revoked"}));
  std::uint32_t version = 0;
  const Value* v = root.find("version");
  if (v->kind != VK::Number || !strict_json::detail::integerFrom(v->text, version)) {
    return fail(Error::CapabilityKeysMalformed);
  }
  auto cap_keys = KEL_TRY(ringKeys(*capability));
  auto kc_keys = KEL_TRY(ringKeys(*key_cert));
  struct WipeKeys {
    std::vector<RingKeyText>& a;
    std::vector<RingKeyText>& b;
    ~WipeKeys() {
      wipeKeys(a);
      wipeKeys(b);
    }
  } wipe_keys{cap_keys, kc_keys};
  auto cap_active = KEL_TRY(text(*capability, "active"));
  auto kc_active = KEL_TRY(text(*key_cert, "active"));
  const Value* revoked = key_cert->find("revoked");
  if (revoked->kind != VK::Array) return fail(Error::CapabilityKeysMalformed);
  for (std::size_t i = 0; i < revoked->count; ++i) {
    if (revoked->items[i].kind != VK::String) return fail(Error::CapabilityKeysMalformed);
  }
  auto id_text = KEL_TRY(text(root, "id_key"));
  if (version != 1) return fail(Error::CapabilityKeysVersionUnsupported);

  LoadedKeys out;
  KEL_TRY_VOID(parseRing(cap_active, cap_keys, out.capability_active, out.capability_retiring));
  KEL_TRY_VOID(parseRing(kc_active, kc_keys, out.key_cert_active, out.key_cert_retiring));
  if (revoked->count > 16) return fail(Error::CapabilityKeysTooManyRevoked);
  for (std::size_t i = 0; i < revoked->count; ++i) {
    auto name = push_capability::KeyName::parse(revoked->items[i].text);
    if (!name) return fail(Error::CapabilityKeysNameInvalid);
    for (const auto& r : out.revoked) {
      if (r == *name) return fail(Error::CapabilityKeysDuplicateName);
    }
    out.revoked.push_back(*name);
  }
  auto id_key = decodeKey(id_text);
  scrub(id_text);
  out.id_key = KEL_TRY(std::move(id_key));
  for (const auto& r : out.revoked) {
    if (push_capability::findKey(out.key_cert_active, out.key_cert_retiring, r.view())) {
      return fail(Error::KeyCertKeyRevoked);
    }
  }
  std::vector<const push_capability::Bytes32*> all = {&out.capability_active.bytes, &out.key_cert_active.bytes,
                                                       &out.id_key};
  for (const auto& k : out.capability_retiring) all.push_back(&k.bytes);
  for (const auto& k : out.key_cert_retiring) all.push_back(&k.bytes);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (*all[i] == *all[j]) return fail(Error::CapabilityKeysKeyReused);
    }
  }
  return out;
}

Result<LoadedKeys> loadKeyRing(std::string_view path) {
  auto bytes = private_file::readAlloc(path, 16'384);
  if (!bytes) {
    switch (bytes.error()) {
      case Error::PrivateFilePathNotAbsolute: return fail(Error::CapabilityKeysPathNotAbsolute);
      case Error::FileNotFound: return fail(Error::CapabilityKeysMissing);
      case Error::SymLinkLoop: return fail(Error::CapabilityKeysSymlink);
      case Error::IsDir:
      case Error::PrivateFileNotRegular: return fail(Error::CapabilityKeysNotRegular);
      case Error::PrivateFileNotPrivate: return fail(Error::CapabilityKeysNotPrivate);
      case Error::StreamTooLong: return fail(Error::CapabilityKeysTooLarge);
      default: return fail(Error::CapabilityKeysUnreadable);
    }
  }
  WipeString wipe{*bytes};
  return parseKeyRing(*bytes);
}

Result<std::array<std::uint8_t, 32>> parseApnsKey(std::string_view file) {
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----", kEnd = "-----END PRIVATE KEY-----";
  auto b = file.find(kBegin);
  if (b == std::string_view::npos) return fail(Error::NotPem);
  auto e = file.find(kEnd, b + kBegin.size());
  if (e == std::string_view::npos) return fail(Error::NotPem);
  std::string kept;
  for (char c : file.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') kept.push_back(c);
  }
  WipeString wipe_kept{kept};
  if (kept.size() > 2048) return fail(Error::MalformedDer);
  if (kept.size() % 4 != 0) return fail(Error::NotPem);
  std::vector<std::uint8_t> der(kept.size() / 4 * 3 + 1);
  auto decoded = simd::base64::decodeStrict(kept, der, simd::base64::Padding::required);
  struct WipeDer {
    std::vector<std::uint8_t>& d;
    ~WipeDer() {
      if (!d.empty()) sodium_memzero(d.data(), d.size());
    }
  } wipe_der{der};
  if (!decoded) return fail(Error::NotPem);
  if (decoded->size() > 1024) return fail(Error::MalformedDer);
  std::string_view in(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto outer = KEL_TRY(derNext(in));
  if (outer.tag != 0x30) return fail(Error::MalformedDer);
  auto version = KEL_TRY(derNext(outer.content));
  if (version.tag != 0x02) return fail(Error::MalformedDer);
  auto algorithm = KEL_TRY(derNext(version.rest));
  if (algorithm.tag != 0x30) return fail(Error::MalformedDer);
  auto octets = KEL_TRY(derNext(algorithm.rest));
  if (octets.tag != 0x04) return fail(Error::MalformedDer);
  constexpr std::string_view kEcPublicKey("\x06\x07\x2a\x86\x48\xce\x3d\x02\x01", 9);
  constexpr std::string_view kPrime256v1("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
  if (!algorithm.content.starts_with(kEcPublicKey)) return fail(Error::NotPkcs8);
  if (algorithm.content.substr(9) != kPrime256v1) return fail(Error::NotP256);
  auto ec = KEL_TRY(derNext(octets.content));
  if (ec.tag != 0x30) return fail(Error::MalformedDer);
  auto ec_version = KEL_TRY(derNext(ec.content));
  if (ec_version.tag != 0x02) return fail(Error::MalformedDer);
  auto scalar = KEL_TRY(derNext(ec_version.rest));
  if (scalar.tag != 0x04) return fail(Error::MalformedDer);
  if (scalar.content.size() != 32) return fail(Error::NotP256);
  std::array<std::uint8_t, 32> out;
  std::copy_n(scalar.content.begin(), 32, out.begin());
  return out;
}

Result<push_jwt::Key> loadApnsKey(std::string_view path, std::string_view key_id, std::string_view team_id) {
  std::string bytes = KEL_TRY(private_file::readAlloc(path, 16'384));
  WipeString wipe{bytes};
  if (key_id.empty() || key_id.size() > 64) return fail(Error::KeyIdTooLong);
  if (team_id.empty() || team_id.size() > 64) return fail(Error::TeamIdTooLong);
  push_jwt::Key key;
  key.secret = KEL_TRY(parseApnsKey(bytes));
  key.id = std::string(key_id);
  key.team_id = std::string(team_id);
  return key;
}

Result<Settings> capabilitySettings(const Environment& env, std::optional<std::uint32_t> replicas,
                                    const LoadedKeys& keys) {
  if (!env.apns_key_file) return fail(Error::ApnsKeyMissing);
  if (!env.apns_key_id) return fail(Error::ApnsKeyIdMissing);
  if (!env.apns_team_id) return fail(Error::ApnsTeamIdMissing);
  if (env.apns_team_id->size() != 10 || !upperOrDigit(*env.apns_team_id)) return fail(Error::ApnsTeamIdInvalid);
  Settings s;
  std::string apns_env = env.apns_environment.value_or("sandbox");
  if (apns_env == "production") {
    s.served.apns_env = push_capability::ApnsEnv::production;
  } else if (apns_env == "sandbox") {
    s.served.apns_env = push_capability::ApnsEnv::sandbox;
  } else {
    return fail(Error::ApnsEnvironmentInvalid);
  }
  std::string topic = env.apns_topic.value_or(std::string(kDefaultApnsTopic));
  if (topic.size() > 52) return fail(Error::ApnsTopicTooLong);
  {
    std::size_t start = 0;
    if (topic.empty()) return fail(Error::ApnsTopicInvalid);
    while (true) {
      auto dot = topic.find('.', start);
      std::string_view label = std::string_view(topic).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.empty()) return fail(Error::ApnsTopicInvalid);
      for (char c : label) {
        if (!letterDigitDash(c)) return fail(Error::ApnsTopicInvalid);
      }
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  if (!env.fcm_service_account) return fail(Error::FcmServiceAccountMissing);
  if (!env.play_cert_sha256) return fail(Error::PlayCertSha256Missing);
  {
    const std::string& c = *env.play_cert_sha256;
    std::string digits;
    if (c.size() == 64) {
      digits = c;
    } else if (c.size() == 95) {
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (i % 3 == 2) {
          if (c[i] != ':') return fail(Error::PlayCertSha256Invalid);
        } else {
          digits.push_back(c[i]);
        }
      }
    } else {
      return fail(Error::PlayCertSha256Invalid);
    }
    for (std::size_t i = 0; i < 32; ++i) {
      int hi = hex::digitValue(digits[2 * i]), lo = hex::digitValue(digits[2 * i + 1]);
      if (hi < 0 || lo < 0) return fail(Error::PlayCertSha256Invalid);
      s.play_certificate_sha256[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
  }
  std::string package = env.android_package.value_or(std::string(kDefaultAndroidPackage));
  if (package.size() > 52) return fail(Error::AndroidPackageTooLong);
  {
    int labels = 0;
    std::size_t start = 0;
    while (true) {
      auto dot = package.find('.', start);
      std::string_view label = std::string_view(package).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (label.empty() || !((label[0] >= 'a' && label[0] <= 'z') || (label[0] >= 'A' && label[0] <= 'Z'))) {
        return fail(Error::AndroidPackageInvalid);
      }
      for (char c : label) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
          return fail(Error::AndroidPackageInvalid);
        }
      }
      ++labels;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (labels < 2) return fail(Error::AndroidPackageInvalid);
  }
  s.app_id = *env.apns_team_id + "." + topic;
  auto origin = push_config::normalizeRegisteredOrigin(env.capability_origin.value_or(std::string(kDefaultCapabilityOrigin)));
  if (!origin) return fail(Error::CapabilityOriginInvalid);
  s.origin = *origin;
  if (!replicas) return fail(Error::ReplicasRequired);
  auto rule = push_admission::decodeRule({8000, 200, *replicas});
  if (!rule.ok) return fail(rule.rate_below_one ? Error::DecodeRateBelowOnePerPool : Error::DecodeBurstBelowOnePerPool);
  for (const auto& r : keys.revoked) {
    if (push_capability::findKey(keys.key_cert_active, keys.key_cert_retiring, r.view())) {
      return fail(Error::KeyCertKeyRevoked);
    }
  }
  s.served.apns_topic = topic;
  s.served.fcm_package = package;
  s.play_package = package;
  s.replicas = *replicas;
  return s;
}

}  // namespace kel::push_gateway_config
