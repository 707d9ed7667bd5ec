// The push gateway's start-up configuration: the KEL_PUSH_* environment as
// read, the choice of mode (recording, credentialed, capabilities) and the
// checks of that choice.
//
// Pure functions of their inputs; the gateway command's thread, at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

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

}  // namespace kel::push_gateway_config
