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
// The App Attest verifier: an attestation ("apple-appattest" CBOR with the
// leaf and intermediate certificates, the nonce extension and the
// authenticator data) is checked against the embedded Apple root and the
// gateway's App ID and yields the attested P-256 key; an assertion is an
// ECDSA signature by a certified key over SHA-256(authenticatorData ||
// request hash). CBOR and DER are read by strict readers of our own before
// any signature is checked; X.509 parsing and signatures use mbedtls.
//
// Pure functions and a stateless verifier; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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

// ---- App Attest ----

// Apple's App Attestation Root CA (DER), compiled in.
std::span<const std::uint8_t> appleRootDer();
// "appattest" and seven zero bytes: keys of Apple's production environment.
inline constexpr std::array<std::uint8_t, 16> kProductionAaguid = {'a', 'p', 'p', 'a', 't', 't', 'e', 's',
                                                                   't', 0,   0,   0,   0,   0,   0,   0};

using Bytes = std::span<const std::uint8_t>;

// DER: one TLV (identifier byte, content) at `pos`, which advances.
struct Tlv {
  Bytes body;
  std::uint8_t tag = 0;
};
std::optional<Tlv> derNext(Bytes bytes, std::size_t& pos);
std::optional<Tlv> derOnly(Bytes bytes);
std::optional<std::vector<Tlv>> derSequence(const Tlv& tlv, std::size_t max);
bool derWellFormed(Bytes bytes, int depth);
// The certificate's strict shape; the content of its Extensions SEQUENCE
// (empty without extensions) when it passes.
std::optional<Bytes> certificateShaped(Bytes der);

struct BasicConstraints {
  std::optional<std::uint64_t> path_len;
  bool ca = false;
};
struct KeyUsage {
  static constexpr std::uint8_t digital_signature = 128;
  static constexpr std::uint8_t key_cert_sign = 4;
  std::uint8_t bits = 0;
};
struct Constraints {
  std::optional<BasicConstraints> basic_constraints;
  std::optional<KeyUsage> key_usage;
};
std::optional<Constraints> constraints(Bytes der);
bool chainConstrained(Bytes root, Bytes intermediate, Bytes leaf);
// The 32-byte nonce of the App Attest extension (1.2.840.113635.100.8.2).
std::optional<std::array<std::uint8_t, 32>> appAttestNonce(Bytes der);

// CBOR (definite lengths, nesting at most 16).
struct CborItem {
  std::uint64_t argument = 0;
  Bytes body;  // string content, encoded children, or the tagged item
  std::uint8_t major = 0;
};
std::optional<CborItem> cborNext(Bytes bytes, std::size_t& pos, int depth = 0);
struct CborField {
  std::string_view key;
  CborItem value;
};
// A map of at most 8 text-keyed pairs, no key twice.
std::optional<std::vector<CborField>> cborMap(const CborItem& item);
const CborItem* cborFind(const std::vector<CborField>& fields, std::string_view key);
// An array of exactly two byte strings.
std::optional<std::array<Bytes, 2>> cborByteStrings(const CborItem& item);

// A certificate parsed by the X.509 library (an EC subject key, ECDSA with
// SHA-256 or SHA-384), after certificateShaped.
class Certificate {
 public:
  static std::unique_ptr<Certificate> parse(Bytes der);
  ~Certificate();
  // The uncompressed P-256 point, when the key is one.
  std::optional<std::array<std::uint8_t, 65>> p256Key() const;
  struct State;
  const State& state() const { return *s_; }

 private:
  explicit Certificate(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};
// The subject's validity covers [unexpired_at_s, valid_by_s], its issuer
// name is the issuer's subject, and the issuer's key verifies its
// signature: ChainInvalid otherwise.
Result<void> signedBy(const Certificate& subject, const Certificate& issuer, std::int64_t unexpired_at_s,
                      std::int64_t valid_by_s);

std::array<std::uint8_t, 32> rpIdHash(std::string_view app_id);
// Only the 44-character padded standard base64 of `expected` matches.
bool keyIdMatches(std::string_view key_id, const std::array<std::uint8_t, 32>& expected);

struct Config {
  std::string app_id;  // team id "." topic, at most 64 bytes
  std::vector<std::uint8_t> root_der;
};

// The credentialed gateway's verifier table: App Attest here, Play
// Integrity handed to `android` (which must outlive it).
class AppleVerifier final : public push_attest::Verifier {
 public:
  AppleVerifier(Config cfg, push_attest::Verifier* android) : cfg_(std::move(cfg)), android_(android) {}
  push_attest::Verdict appAttest(const push_attest::Input& input, std::string_view key_id,
                                 std::string_view attestation) override;
  push_attest::Verdict appAssert(const push_attest::Input& input, const push_attest::CertifiedKey& certified,
                                 std::string_view assertion) override;
  push_attest::Verdict playIntegrity(const push_attest::Input& input, std::string_view token) override;
  // The checks behind appAttest, naming the first that failed.
  Result<push_attest::AttestedKey> attest(const push_attest::Input& input, std::string_view key_id,
                                          std::string_view attestation) const;
  Result<void> assertion(const push_attest::Input& input, const push_attest::CertifiedKey& certified,
                         std::string_view assertion) const;

 private:
  Config cfg_;
  push_attest::Verifier* android_;
};

}  // namespace kel::push_attest_apple
