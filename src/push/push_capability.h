// Wake capabilities: the sealed "klc1." texts that let a home daemon wake
// one phone without learning its push token, the key ring that seals and
// opens them, the target id (a keyed pseudonym of a push target) and the
// fingerprint by which logs name a capability.
//
// Capability text: "klc1." + key name + "." + base64url (no padding) of
//   nonce (24) | ciphertext (= record length, at most 700) | tag (16),
// XChaCha20-Poly1305 under the named key with associated data
// kCapabilityLabel + key name. At most 1,024 characters accepted.
//
// Sealed record, big-endian, nothing after the last field:
//   0      1   version 1
//   1      1   platform: 1 APNs, 2 FCM
//   2      1   APNs environment: 0 none, 1 production, 2 sandbox
//   3      2   token length N (1..1,024), then N bytes of 0x21..0x7E
//   5+N    1   topic length T (1..255), then T bytes of 0x21..0x7E
//   6+N+T  1   label length L (1..96), then L bytes of sanitised UTF-8
//   ...   16   ref
//   ...    1   via: 1 attest, 2 assert (then 1 byte K and K bytes of key
//              name), 3 pi
//   ...    8   iat_s, signed;  then 8 exp_s, signed
//
// Pure functions over a read-only ring (the nonce comes from the caller);
// any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "push/push_devices.h"

namespace kel::push_capability {

// The fixed labels of the gateway's MACs and AEAD: every gateway sharing a
// key ring must use the same ones.
inline constexpr std::string_view kCapabilityLabel = "kel/push/v1/capability";
inline constexpr std::string_view kTargetIdLabel = "kel/push/v1/target-id";

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;

// HMAC-SHA256 over the concatenation of the parts.
Bytes32 hmacSha256(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> parts);
inline std::string_view bytesView(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// Equality over the whole length without stopping early.
bool constantTimeEqual(std::string_view a, std::string_view b);

struct KeyName {
  std::array<char, 8> bytes{};
  std::uint8_t len = 0;
  std::string_view view() const { return {bytes.data(), len}; }
  bool operator==(const KeyName& o) const { return view() == o.view(); }
  // 1 to 8 of a-z and 0-9.
  static std::optional<KeyName> parse(std::string_view text);
};
bool validKeyName(std::string_view text);

struct Key {
  KeyName name;
  Bytes32 bytes{};
};

// The active key if its name matches, else the first retiring key of that name.
const Key* findKey(const Key& active, std::span<const Key> retiring, std::string_view name);

struct KeyRing {
  std::vector<Key> retiring;
  std::vector<KeyName> kc_revoked;
  Key active;
  Bytes32 id_key{};
};

enum class ApnsEnv : std::uint8_t { none = 0, production = 1, sandbox = 2 };
std::string_view apnsEnvName(ApnsEnv env);  // "", "production", "sandbox"

struct Served {
  std::string apns_topic;
  std::string fcm_package;
  ApnsEnv apns_env = ApnsEnv::sandbox;
};

struct Target {
  std::string token;
  std::string topic;
  push_devices::Platform platform = push_devices::Platform::apns;
  ApnsEnv apns_env = ApnsEnv::none;
};

struct Via {
  enum class Kind : std::uint8_t { attest = 0, assert_ = 1, pi = 2 };
  Kind kind = Kind::attest;
  KeyName kcid;  // assert only
};

struct Record {
  std::string token;
  std::string topic;
  std::string label;
  Bytes16 ref{};
  std::int64_t iat_s = 0;
  std::int64_t exp_s = 0;
  push_devices::Platform platform = push_devices::Platform::apns;
  ApnsEnv apns_env = ApnsEnv::none;
  Via via;
};

// The opaque capability text a gateway mints.
struct Capability {
  std::string text;
  // "cap:" and the first 16 lowercase hex digits of SHA-256 over the text.
  std::string format() const;
  // The same 16 digits without the prefix.
  std::string fingerprint() const;
};

enum class Refusal : std::uint8_t { capability_invalid = 0, capability_expired = 1 };
Refusal refusalOf(Error open_error);

inline constexpr std::size_t kRecordMax = 700;
inline constexpr std::size_t kTextMax = 1024;

bool labelSanitized(std::string_view label);
bool revoked(const KeyRing& ring, const Via& via);
Bytes16 targetIdOf(const Bytes32& id_key, const Target& target);

// TokenInvalid, TopicInvalid, ApnsEnvInvalid, LabelTooLong, LabelInvalid,
// TimeInvalid, RecordTooLong.
Result<std::string> encodeRecord(const Record& record);
// RecordMalformed, UnknownPlatform.
Result<Record> decodeRecord(std::string_view plaintext);

// The capability text under the ring's active key with the given nonce.
Result<std::string> seal(const KeyRing& ring, const Record& record, const std::array<std::uint8_t, 24>& nonce);
// CapabilityTooLong, CapabilityMalformed, UnknownKid, CapabilityInvalid,
// UnknownPlatform, RecordMalformed, TopicNotServed, ApnsEnvMismatch,
// ViaRevoked, CapabilityExpired; in that order of checks.
Result<Record> open(const KeyRing& ring, const Served& served, std::int64_t now_s, std::string_view text);

}  // namespace kel::push_capability
