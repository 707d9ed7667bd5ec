#include "push/push_gateway_config.h"

#include "base/env_vars.h"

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
