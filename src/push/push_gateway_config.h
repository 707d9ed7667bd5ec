// The push gateway's start-up configuration: the KEL_PUSH_* environment as
// read, the choice of mode (recording, credentialed, capabilities), the
// APNs key file, the capability key-ring file and the capability settings.
//
// Key-ring file (0600, at most 16,384 bytes, every member required, unknown
// members refused):
//   {"version":1,
//    "capability":{"active":"<name>","keys":[{"name":..,"key":..}]},
//    "key_cert":{"active":..,"keys":[..],"revoked":["<name>",..]},
//    "id_key":"<standard base64 of 32 bytes>"}
// Names are 1 to 8 of a-z 0-9; each ring holds 1 to 4 keys of 32 bytes in
// standard base64 with padding; no two keys of the file are equal.
//
// APNs key file (0600, at most 16,384 bytes): an unencrypted PKCS#8 PEM
// ("PRIVATE KEY") of a P-256 key.
//
// Pure functions of their inputs; the gateway command's thread, at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "push/push_admission.h"
#include "push/push_capability.h"
#include "push/push_jwt.h"

namespace kel::push_gateway_config {

enum class Mode : std::uint8_t { recording = 0, credentialed = 1, capabilities = 2 };

// Each variable as read: unset is none; set but empty is an empty value.
struct Environment {
  std::optional<std::string> apns_key_file;
  std::optional<std::string> apns_key_id;
  std::optional<std::string> apns_team_id;
  std::optional<std::string> apns_environment;
  std::optional<std::string> fcm_service_account;
  std::optional<std::string> capability_keys_file;
  std::optional<std::string> play_cert_sha256;
  std::optional<std::string> android_package;
  std::optional<std::string> capability_origin;
  std::optional<std::string> apns_topic;
  static Environment read();
};

struct ModeInputs {
  bool attestation_off = false;
  bool trusted_proxies = false;
  bool replicas = false;
};

// AttestationOffRefusesCapabilityKeys, CapabilityKeysPathEmpty,
// CapabilityInputEmpty, CapabilityInputWithoutProviders,
// CapabilityInputWithoutKeys; the first rule that matches.
Result<Mode> selectMode(const Environment& env, const ModeInputs& inputs);

inline constexpr std::string_view kDefaultApnsTopic = "io.vorlit.kel.ios";
inline constexpr std::string_view kDefaultAndroidPackage = "io.vorlit.kel.android";
inline constexpr std::string_view kDefaultCapabilityOrigin = "https://push.kel.invalid";

struct LoadedKeys {
  push_capability::Key capability_active;
  std::vector<push_capability::Key> capability_retiring;
  push_capability::Key key_cert_active;
  std::vector<push_capability::Key> key_cert_retiring;
  std::vector<push_capability::KeyName> revoked;
  push_capability::Bytes32 id_key{};
  ~LoadedKeys();
};

struct RingKeyText {
  std::string name;
  std::string key;
};
// CapabilityKeysTooManyKeys, CapabilityKeysNameInvalid,
// CapabilityKeysActiveMissing, CapabilityKeysDuplicateName,
// CapabilityKeysKeyEncoding, CapabilityKeysKeyLength.
Result<void> parseRing(std::string_view active, const std::vector<RingKeyText>& keys, push_capability::Key& out_active,
                       std::vector<push_capability::Key>& out_retiring);

// The CapabilityKeys* error of the file, KeyCertKeyRevoked or
// CapabilityKeysKeyReused.
Result<LoadedKeys> loadKeyRing(std::string_view path);
// The same checks over the file's text.
Result<LoadedKeys> parseKeyRing(std::string_view text);

// The private file's error, KeyIdTooLong, TeamIdTooLong, NotPem,
// MalformedDer, NotPkcs8, NotP256.
Result<push_jwt::Key> loadApnsKey(std::string_view path, std::string_view key_id, std::string_view team_id);
Result<std::array<std::uint8_t, 32>> parseApnsKey(std::string_view file_text);

struct Settings {
  push_capability::Served served;
  std::string play_package;
  std::array<std::uint8_t, 32> play_certificate_sha256{};
  std::uint32_t replicas = 1;
  std::string app_id;
  std::string origin;
};
// The capability settings, first failing rule wins: ApnsKeyMissing,
// ApnsKeyIdMissing, ApnsTeamIdMissing, ApnsTeamIdInvalid,
// ApnsEnvironmentInvalid, ApnsTopicTooLong, ApnsTopicInvalid,
// FcmServiceAccountMissing, PlayCertSha256Missing, PlayCertSha256Invalid,
// AndroidPackageTooLong, AndroidPackageInvalid, CapabilityOriginInvalid,
// ReplicasRequired, DecodeRateBelowOnePerPool, DecodeBurstBelowOnePerPool,
// KeyCertKeyRevoked.
Result<Settings> capabilitySettings(const Environment& env, std::optional<std::uint32_t> replicas,
                                    const LoadedKeys& keys);

}  // namespace kel::push_gateway_config
