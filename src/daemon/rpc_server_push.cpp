// The push registry methods: push_register, push_unregister, push_status.
#include <string>
#include <variant>

#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "daemon/rpc_server.h"

namespace kel::rpc_server {

namespace {

using Kind = strict_json::Value::Kind;

std::string fixed(std::string_view text) { return jsonError(text); }

void appendNullable(std::string& out, const std::optional<std::string_view>& text) {
  if (text) {
    appendJsonStringValue(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

Error mapPushConfigError(Error e) {
  switch (e) {
    case Error::UnsupportedScheme:
    case Error::MalformedUrl:
    case Error::PushGatewayConfigNotRegular: return e;
    case Error::PushGatewayUrlTooLong:
    case Error::StreamTooLong: return Error::PushGatewayUrlTooLong;
    default: return Error::PushGatewayConfigUnreadable;
  }
}

Result<std::string> RpcServer::registerPushCredential(std::string_view device_id, push_devices::Platform platform,
                                                      push_devices::Credential credential) {
  const std::int64_t now_ms = io_ctx::systemClock().wallMs();
  if (auto ok = push_devices::validateDeviceId(device_id); !ok) return fixed(push_devices::refusalText(ok.error()));
  if (auto ok = push_devices::validateCredential(credential); !ok)
    return fixed(push_devices::refusalText(ok.error()));
  auto outcome = KEL_TRY(push_store_->registerDevice(device_id, std::move(credential), platform, now_ms));
  return std::string("{\"ok\":true,\"outcome\":\"") + std::string(push_devices::outcomeName(outcome)) +
         "\",\"wake\":\"capability-v1\"}";
}

std::variant<PushRegisterRequest, std::string_view> decodePushRegister(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return std::string_view("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return std::string_view("payload must be an object");
  const auto* device = root.find("device_id");
  if (!device || device->kind != Kind::String) return std::string_view("'device_id' must be a string");
  const auto* platform_v = root.find("platform");
  if (!platform_v || platform_v->kind != Kind::String) return std::string_view("'platform' must be a string");
  auto platform = push_devices::parsePlatform(platform_v->text);
  if (!platform) return std::string_view("'platform' must be one of: apns, fcm");
  PushRegisterRequest out{std::string(device->text), *platform, push_devices::Token{}};
  const auto* cap = root.find("capability");
  if (!cap) {
    const auto* token = root.find("push_token");
    if (!token || token->kind != Kind::String) return std::string_view("'push_token' must be a string");
    out.credential = push_devices::Token{std::string(token->text)};
    return out;
  }
  if (cap->kind != Kind::String) return std::string_view("'capability' must be a string");
  const auto* gateway = root.find("gateway");
  if (!gateway || gateway->kind != Kind::String) return std::string_view("'gateway' must be a string");
  const auto* expires = root.find("capability_expires_at_ms");
  std::int64_t expires_ms = 0;
  if (!expires || expires->kind != Kind::Number) return std::string_view("'capability_expires_at_ms' must be an integer");
  if (!strict_json::detail::integerFrom(expires->text, expires_ms)) {
    // An integer beyond 64 bits is still an integer, only out of range: it
    // is refused by the registration rules, after the device id and the
    // capability, like any other expiry out of range.
    if (expires->text.find_first_of(".eE") != std::string_view::npos)
      return std::string_view("'capability_expires_at_ms' must be an integer");
    expires_ms = -1;
  }
  out.credential = push_devices::Registration{std::string(cap->text), std::string(gateway->text), expires_ms};
  return out;
}

Result<std::string> RpcServer::pushRegisterReply(std::string_view payload) {
  auto read = decodePushRegister(payload);
  if (const auto* refusal = std::get_if<std::string_view>(&read)) return fixed(*refusal);
  auto& request = std::get<PushRegisterRequest>(read);
  return registerPushCredential(request.device_id, request.platform, std::move(request.credential));
}

std::string RpcServer::pushUnregisterReply(std::string_view payload) {
  auto tree = strict_json::parseTree(payload);
  if (!tree) return fixed("invalid JSON payload");
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fixed("payload must be an object");
  const auto* device = root.find("device_id");
  if (!device || device->kind != Kind::String) return fixed("'device_id' must be a string");
  if (device->text.empty()) return fixed("'device_id' must not be empty");
  bool removed = push_store_->unregister(device->text);
  return std::string("{\"ok\":true,\"removed\":") + (removed ? "true" : "false") + "}";
}

Result<std::string> RpcServer::pushStatusReply() const {
  auto counts = push_store_->counts();
  std::optional<std::string> host;
  if (push_running_.url) host = KEL_TRY(push_config::parseUrlHost(*push_running_.url));

  std::optional<bool> token_present;
  std::optional<std::string_view> token_error;
  auto token = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY_TOKEN);
  if (!token || token->empty()) {
    token_present = false;
  } else {
    bool bad = token->size() > 4096;
    for (char c : *token) {
      auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F) bad = true;
    }
    if (bad) {
      token_error = errorName(Error::PushKeychainTokenInvalid);
    } else {
      token_present = true;
    }
  }

  bool restart_required = false;
  std::optional<std::string_view> pending;
  auto reloaded = push_config::load(kel_home_);
  if (reloaded) {
    restart_required = push_config_error_.has_value() || *reloaded != push_running_;
  } else {
    if (reloaded.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    Error mapped = mapPushConfigError(reloaded.error());
    if (push_config_error_ != mapped) {
      restart_required = true;
      pending = errorName(mapped);
    }
  }
  std::string_view notifications = "on";
  switch (push_config::terminalNotifications(kel_home_)) {
    case push_config::TerminalNotifications::on: notifications = "on"; break;
    case push_config::TerminalNotifications::off: notifications = "off"; break;
    case push_config::TerminalNotifications::invalid: notifications = "invalid"; break;
  }

  std::string out = "{\"source\":";
  appendJsonStringValue(out, push_config::sourceName(push_running_.source));
  out += ",\"host\":";
  appendNullable(out, host ? std::optional<std::string_view>(*host) : std::nullopt);
  out += ",\"token_present\":";
  out += token_present ? (*token_present ? "true" : "false") : "null";
  out += ",\"token_error\":";
  appendNullable(out, token_error);
  out += ",\"config_error\":";
  appendNullable(out, push_config_error_ ? std::optional<std::string_view>(errorName(*push_config_error_))
                                         : std::nullopt);
  out += ",\"restart_required\":";
  out += restart_required ? "true" : "false";
  out += ",\"pending_config_error\":";
  appendNullable(out, pending);
  out += ",\"terminal_notifications\":";
  appendJsonStringValue(out, notifications);
  out += ",\"wake\":\"capability-v1\",\"devices\":{\"capability\":" + std::to_string(counts.capability) +
         ",\"token_only\":" + std::to_string(counts.token_only) +
         ",\"needs_app_update\":" + std::to_string(counts.needs_app_update) +
         ",\"address_forbidden\":" + std::to_string(counts.address_forbidden) + "}}";
  return out;
}

}  // namespace kel::rpc_server
