// The push config verb: writes the home's two push setting files when asked
// to, then prints the effective push state (gateway, devices, registered
// gateways, terminal notifications). The bearer token is only checked,
// never stored.
#include <unistd.h>

#include <algorithm>

#include "cli/push_verb.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "base/name_refusal.h"
#include "push/push_config.h"
#include "push/push_devices.h"
#include "push/push_client.h"

namespace kel::push_verb {

void runPushConfig(std::string_view home, const command::PushConfigArgs& a) {
  auto refuse = [](std::string_view what, Error e) {
    command::fatalWithError("push config: " + std::string(what), e);
  };
  // What lies at a setting's name is told naming it, with what to do.
  // A write's AccessDenied is the home refusing the rename that replaces
  // the file; a read's names only what lies at the name.
  enum class Use : bool { read, write };
  auto refuseAt = [&](std::string_view what, std::string_view name, Error e, Use use) {
    const Error seen = e == Error::PushGatewayConfigNotRegular ? Error::PrivateFileNotRegular : e;
    const std::string path = std::string(home) + "/" + std::string(name);
    const std::string told =
        use == Use::write ? name_refusal::replacing(path, seen).sentence() : name_refusal::sentence(path, seen);
    if (!told.empty()) command::fatal("push config: " + std::string(what) + ": " + told);
    refuse(what, e);
  };
  if (a.gateway) {
    std::string_view v = *a.gateway;
    if (v.empty() || v.size() > push_config::kUrlMax || v.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
      refuse("gateway refused", Error::InvalidPushGatewayUrl);
    if (auto saved = push_config::save(home, v); !saved)
      refuseAt("gateway refused", push_config::kGatewayFile, saved.error(), Use::write);
  }
  if (a.terminal_notifications) {
    if (auto saved = push_config::saveTerminalNotifications(home, *a.terminal_notifications); !saved)
      refuseAt("terminal-notification switch refused", push_config::kNotificationsFile, saved.error(), Use::write);
  }
  auto setting = push_config::load(home);
  if (!setting) refuseAt("gateway read refused", push_config::kGatewayFile, setting.error(), Use::read);
  std::string endpoint_url;
  if (setting->url) {
    endpoint_url = *setting->url;
  } else {
    endpoint_url = push_client::kDefaultGatewayOrigin;
    endpoint_url += "/v1/intent";
  }
  if (auto endpoint = push_config::credentialEndpoint(endpoint_url); !endpoint)
    refuse("gateway endpoint refused", endpoint.error());
  if (a.token_stdin) command::fatal("push config: --token-stdin requires the macOS Keychain; Linux uses the environment");
  bool token = push_config::tokenPresent();
  if (token) {
    auto t = push_config::token();
    if (!t) refuse("token check failed", Error::PushKeychainTokenInvalid);
  }
  std::string out;
  std::string_view source = push_config::sourceName(setting->source);
  std::string_view present = token ? "present" : "absent";
  if (setting->off) {
    out += "push: off (" + std::string(source) + ")\n";
  } else if (setting->url) {
    auto host = push_config::parseUrlHost(*setting->url);
    out += "push: override; gateway: " + (host ? *host : std::string()) + " (" + std::string(source) +
           "); token: " + std::string(present) + "\n";
  } else {
    out += "push: per-device gateways; token: " + std::string(present) + "\n";
  }
  push_devices::Store store{std::string(home)};
  store.load();
  auto counts = store.counts();
  out += "devices: " + std::to_string(counts.capability) + " capability, " + std::to_string(counts.token_only) +
         " token-only\n";
  out += "registered gateways:";
  std::vector<std::string> gateways;
  for (const auto& d : store.snapshot()) {
    const auto* r = std::get_if<push_devices::Registration>(&d.credential);
    if (r && std::find(gateways.begin(), gateways.end(), r->gateway) == gateways.end()) gateways.push_back(r->gateway);
  }
  for (const auto& g : gateways) out += " " + g;
  out += gateways.empty() ? " none\n" : "\n";
  auto notifications = push_config::readTerminalNotifications(home);
  if (!notifications)
    refuseAt("terminal-notification switch read refused", push_config::kNotificationsFile, notifications.error(),
             Use::read);
  out += "terminal-notifications: " + std::string(push_config::terminalNotificationsName(*notifications)) + "\n";
  io_bridge::writeAll(STDOUT_FILENO, out);
}

}  // namespace kel::push_verb
