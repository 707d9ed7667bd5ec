// The daemon's push settings and the grammars that guard every gateway
// address the push client handles.
//
// Owns two home files, each one value with no newline, mode 0600, replaced
// through a fresh temporary beside it (exclusive, fsynced, renamed):
//   push-gateway-url             "off" or a gateway URL (parseUrl), <= 2048 bytes
//   push-terminal-notifications  "on" or "off" (one trailing newline is read)
// and reads KEL_PUSH_GATEWAY (which wins over the file; empty = unset) and
// the bearer KEL_PUSH_GATEWAY_TOKEN (1..4096 bytes of 0x20..0x7E), which is
// copied only for one request and wiped before it is freed.
//
// Callers: the daemon's RPC server (once at start, and for push_status), the
// `push config` verb, the sender and the exchange. Nothing is cached; every
// call reads afresh. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::push_config {

enum class Source : std::uint8_t { env = 0, home = 1, unset = 2 };
std::string_view sourceName(Source source);

// The gateway setting: an override URL, "off", or neither (each device's
// own gateway).
struct Setting {
  Source source = Source::unset;
  std::optional<std::string> url;  // byte for byte as configured
  bool off = false;
  bool operator==(const Setting&) const = default;
};
using Config = Setting;

inline constexpr std::size_t kUrlMax = 2048;
inline constexpr std::string_view kGatewayFile = "push-gateway-url";
inline constexpr std::string_view kNotificationsFile = "push-terminal-notifications";

// KEL_PUSH_GATEWAY before <home>/push-gateway-url. PushGatewayUrlTooLong,
// PushGatewayConfigNotRegular, StreamTooLong, the URL's errors, and open
// failures other than a missing file (a symbolic link among them).
Result<Setting> load(std::string_view home);

enum class TerminalNotifications : std::uint8_t { on = 0, off = 1, invalid = 2 };
std::string_view terminalNotificationsName(TerminalNotifications value);
// A missing file reads on; anything unreadable or unexpected reads invalid.
TerminalNotifications terminalNotifications(std::string_view home);
// The same, but what lies at the name when it is no regular file of this
// account that kel may use is the owned open's refusal, for a verb to name.
Result<TerminalNotifications> readTerminalNotifications(std::string_view home);

// "off" or a URL parseUrl accepts; the home directory is created when
// missing. A failed save leaves the previous file in place.
Result<void> save(std::string_view home, std::string_view value);
Result<void> saveTerminalNotifications(std::string_view home, bool on);

// The host of a gateway URL (parseUrl's errors).
Result<std::string> parseUrlHost(std::string_view url);

// "https://" (any case) and a DNS host with an optional ":port"; the result
// is the lower-case origin, ":port" only when not 443. OriginTooLong,
// OriginNotHttps, OriginHasPath, OriginHasUserinfo, OriginIpLiteral,
// OriginMalformed.
Result<std::string> normalizeRegisteredOrigin(std::string_view text);
// All decimal digits, or "0x"/"0X" and hex digits (possibly none).
bool isNumericLabel(std::string_view label);

// "<host as written>:<port>" (the scheme's default when none is written).
Result<std::string> credentialEndpoint(std::string_view url);

// The bearer token. The holder overwrites it before it is freed.
class Token {
 public:
  explicit Token(std::string bytes) : bytes_(std::move(bytes)) {}
  ~Token();
  Token(Token&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Token& operator=(Token&&) = delete;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};
// PushGatewayTokenMissing (unset or empty), PushKeychainTokenInvalid.
Result<Token> token();
bool tokenPresent();
Result<void> validateToken(std::string_view bytes);

// Overwrites the bytes in place; the compiler may not drop it.
void wipe(std::string& bytes);

}  // namespace kel::push_config

namespace kel::push_gateway {

enum class Scheme : std::uint8_t { loopback_http = 0, https = 1 };

// A parsed gateway URL; borrows from the parsed text.
struct Url {
  std::string_view host;
  std::string_view path;
  std::uint16_t port = 0;
  Scheme scheme = Scheme::https;
};

// https anywhere; http only to a dotted IPv4 loopback host. No path gives
// "/v1/intent". UnsupportedScheme, MalformedUrl.
Result<Url> parseUrl(std::string_view text);
bool isIpv4Loopback(std::string_view host);
std::optional<std::uint16_t> parsePort(std::string_view text);

}  // namespace kel::push_gateway
