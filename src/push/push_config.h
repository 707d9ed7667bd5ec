// Where the daemon's push gateway setting comes from, read once when the RPC
// server is built and again by push_status to see whether a restart is due.
//
// Not built yet: the home's own gateway setting file and the terminal
// notification switch come with the push client; until then the setting is
// KEL_PUSH_GATEWAY or unset, and terminal notifications read "on".
// Pure reads of the environment; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::push_config {

enum class Source { env, home, unset };
std::string_view sourceName(Source source);

struct Config {
  Source source = Source::unset;
  std::optional<std::string> url;  // the gateway URL
  bool off = false;                // "off": wakes disabled
  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t kUrlMax = 2048;

// "off", a gateway URL, or neither (each device's own gateway).
// UnsupportedScheme (not https, nor http to a loopback host), MalformedUrl
// (no host), PushGatewayUrlTooLong.
Result<Config> load(std::string_view home);

// The host of a gateway URL.
Result<std::string> parseUrlHost(std::string_view url);

// "https://" (any case) and a DNS host with an optional ":port", lower-cased,
// at most 256 bytes: OriginTooLong, OriginNotHttps, OriginHasPath,
// OriginHasUserinfo, OriginIpLiteral, OriginMalformed.
Result<std::string> normalizeRegisteredOrigin(std::string_view text);

enum class TerminalNotifications { on, off, invalid };
TerminalNotifications terminalNotifications(std::string_view home);

}  // namespace kel::push_config
