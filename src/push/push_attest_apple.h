// App Attest on the gateway: the key certificates ("klk1." texts) that bind
// an attested key to the gateway's App Attest application id for 180 days,
// so later mints present an assertion instead of a fresh attestation.
//
// Certificate bytes (big-endian), encoded as "klk1." + issuing key name +
// "." + base64url without padding:
//   0        1   version 1
//   1       32   key id
//   33      65   public key
//   98       1   application id length A (1..64), then A bytes
//   99+A     8   iat_s, signed
//   107+A    8   exp_s = iat_s + 15,552,000
//   115+A   32   HMAC-SHA256 under the issuing key over kKeyCertLabel,
//                the key name and the bytes before the MAC
//
// Not built yet: the App Attest attestation and assertion verifier.
// Pure functions over the read-only certificate ring; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "push/push_attest.h"
#include "push/push_capability.h"

namespace kel::push_attest_apple {

inline constexpr std::string_view kKeyCertLabel = "kel/push/v1/key-cert";
inline constexpr std::int64_t kKeyCertLifetimeS = 15'552'000;
inline constexpr std::int64_t kKeyCertRenewS = 7'776'000;

struct KeyCerts {
  std::vector<push_capability::Key> retiring;
  std::string app_id;
  push_capability::Key active;
  const push_capability::Key* find(std::string_view name) const;
};

struct KeyCert {
  std::int64_t iat_s = 0;
  std::int64_t exp_s = 0;
  push_capability::KeyName kcid;
  push_attest::AttestedKey key;
  push_attest::CertifiedKey certified() const { return {kcid, key}; }
};

push_capability::Bytes32 keyCertMac(const push_capability::Key& key, std::string_view bytes);
std::string issueKeyCert(const KeyCerts& certs, const push_attest::AttestedKey& key, std::int64_t iat_s);
// KeyCertMalformed, KcidRevoked, UnknownKcid, KeyCertForged, AppIdMismatch,
// KeyCertExpired; in that order of checks.
Result<KeyCert> openKeyCert(const KeyCerts& certs, std::span<const push_capability::KeyName> revoked,
                            std::string_view text, std::int64_t now_s);
bool renewalDue(const KeyCerts& certs, const KeyCert& cert, std::int64_t now_s);

}  // namespace kel::push_attest_apple
