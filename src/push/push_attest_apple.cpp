/*
 * Makes, opens and ages the text certificates that vouch for an attested key. Issuing lays out a
 * binary record, appends a MAC made with the active key and wraps both in base64url. Opening
 * reverses that and checks the MAC before it reads a field, then the length, the application id
 * and the expiry. Both directions share keyCertMac, so they agree on the MAC input. The caller
 * supplies the keys, the revoked names and the clock; nothing is kept between calls.
 */
#include "push/push_attest_apple.h"

#include <cstring>

#include "simd/base64.h"

namespace kel::push_attest_apple {
namespace {

void putBe64(std::string& out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(u >> (8 * i)));
}

// Needs at least 8 bytes. The unsigned char cast keeps a byte of 0x80 or more from sign-extending
// over the bits gathered so far.
std::int64_t getBe64(std::string_view b) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<std::int64_t>(u);
}

}  // namespace

const push_capability::Key* KeyCerts::find(std::string_view name) const {
  return push_capability::findKey(active, retiring, name);
}

push_capability::Bytes32 keyCertMac(const push_capability::Key& key, std::string_view bytes) {
  return push_capability::hmacSha256(key.bytes, {kKeyCertLabel, key.name.view(), bytes});
}

std::string issueKeyCert(const KeyCerts& certs, const push_attest::AttestedKey& key, std::int64_t iat_s) {
  std::string b;
  b.push_back(1);
  b += push_capability::bytesView(key.key_id);
  b += push_capability::bytesView(key.public_key);
  b.push_back(static_cast<char>(certs.app_id.size()));
  b += certs.app_id;
  putBe64(b, iat_s);
  putBe64(b, iat_s + kKeyCertLifetimeS);
  auto mac = keyCertMac(certs.active, b);
  b += push_capability::bytesView(mac);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  return "klk1." + std::string(certs.active.name.view()) + "." +
         simd::base64::encode(bytes, simd::base64::Alphabet::url, false);
}

Result<KeyCert> openKeyCert(const KeyCerts& certs, std::span<const push_capability::KeyName> revoked,
                            std::string_view text, std::int64_t now_s) {
  // The longest record, 147 + 64 = 211 bytes, takes 282 characters; with the prefix and the dot,
  // 296 leaves 8 for the key name.
  if (text.size() < 5 || text.size() > 296 || !text.starts_with("klk1.")) return fail(Error::KeyCertMalformed);
  std::string_view rest = text.substr(5);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || !push_capability::validKeyName(rest.substr(0, dot))) {
    return fail(Error::KeyCertMalformed);
  }
  std::string_view name = rest.substr(0, dot);
  std::string_view body = rest.substr(dot + 1);
  auto decoded = simd::base64::decodeUrlStrict(body);
  // decodeUrlStrict refuses spare bits, so only canonical texts decode.
  if (!decoded || decoded->size() < 33 || decoded->size() > 211) return fail(Error::KeyCertMalformed);
  // Revocation comes before the lookup, so a revoked name gives KcidRevoked even while its key is
  // still configured.
  for (const auto& r : revoked) {
    if (r.view() == name) return fail(Error::KcidRevoked);
  }
  const push_capability::Key* key = certs.find(name);
  if (!key) return fail(Error::UnknownKcid);
  std::string_view b(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // The 33-byte minimum above keeps this subtraction from wrapping.
  std::string_view signed_part = b.substr(0, b.size() - 32);
  auto mac = keyCertMac(*key, signed_part);
  if (!push_capability::constantTimeEqual(push_capability::bytesView(mac), b.substr(b.size() - 32))) {
    return fail(Error::KeyCertForged);
  }
  if (signed_part.size() < 115 || b[0] != 1) return fail(Error::KeyCertMalformed);
  std::size_t a = static_cast<unsigned char>(b[98]);
  // An exact total leaves no room for extra bytes: a 20-byte id needs 167.
  if (b.size() != 147 + a) return fail(Error::KeyCertMalformed);
  if (b.substr(99, a) != certs.app_id) return fail(Error::AppIdMismatch);
  KeyCert c;
  c.iat_s = getBe64(b.substr(99 + a, 8));
  c.exp_s = getBe64(b.substr(107 + a, 8));
  if (now_s >= c.exp_s) return fail(Error::KeyCertExpired);
  c.kcid = *push_capability::KeyName::parse(name);
  std::memcpy(c.key.key_id.data(), b.data() + 1, 32);
  std::memcpy(c.key.public_key.data(), b.data() + 33, 65);
  return c;
}

// Due in the second half of the lifetime, for certificates under the active key; others give false
// at any age.
bool renewalDue(const KeyCerts& certs, const KeyCert& cert, std::int64_t now_s) {
  return cert.kcid == certs.active.name && cert.exp_s - now_s < kKeyCertRenewS;
}

}  // namespace kel::push_attest_apple
