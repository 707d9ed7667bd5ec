/*
 * Loads and saves the push gateway setting and the terminal notification switch, and holds the
 * address grammars behind them. An override URL passes parseUrl on its way in through save and
 * again on its way out through load, so a file edited by hand is held to the same grammar. Origins
 * registered by devices go through normalizeRegisteredOrigin instead, which refuses paths and IP
 * literals and returns one canonical spelling. Both settings are read as open, fstat, capped read,
 * and written through writeAtomic.
 */
#include "push/push_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "base/ascii.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"

namespace kel::push_config {

namespace {

std::string joinHome(std::string_view home, std::string_view name) {
  std::string out(home);
  out += '/';
  out += name;
  return out;
}

// Opens through the owned open: never waiting on a pipe, never following a
// final symbolic link (SymLinkLoop); what is no regular file is
// PushGatewayConfigNotRegular, as the readers below name it.
Result<int> openNoFollow(const std::string& path) {
  // Just the not-regular refusal is renamed. FileNotFound has to pass through unchanged, because
  // load takes it to mean that no setting exists.
  auto fd = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!fd && fd.error() == Error::PrivateFileNotRegular) return fail(Error::PushGatewayConfigNotRegular);
  return fd;
}

// Closes the descriptor on every return path, so the readers can leave early once the file is
// open.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) posix_compat::close(fd);
  }
};

// The whole file, at most `max` bytes; StreamTooLong beyond.
Result<std::string> readCapped(int fd, std::size_t max) {
  // The spare byte makes an oversized file show itself. With max 4, a 5-byte file fills the
  // buffer, got becomes 5 and the result is StreamTooLong; without it the file would be cut to 4
  // bytes and could pass as a valid value.
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = posix_compat::read(fd, std::span<char>(out.data() + got, out.size() - got));
    if (!n) return fail(n.error());
    // A read may return fewer bytes than asked, so the loop runs until a read returns zero (end of
    // file) or the buffer is full.
    if (*n == 0) break;
    got += *n;
  }
  if (got > max) return fail(Error::StreamTooLong);
  out.resize(got);
  return out;
}

Result<void> writeAtomic(std::string_view home, std::string_view name, std::string_view value) {
  io_ctx::ensureInit();
  // A home that already exists counts as success; any other error returns before the setting is
  // touched.
  if (auto made = fs_compat::makeDirAbsolute(home); !made && made.error() != Error::PathAlreadyExists)
    return fail(made.error());
  std::string target = joinHome(home, name);
  // A fresh file at a fresh name, synced and renamed over the setting.
  KEL_TRY_VOID(private_file::writeOwnedAt(AT_FDCWD, target.c_str(), value, 0600, /*sync=*/true));
  return {};
}

}  // namespace

std::string_view sourceName(Source source) {
  switch (source) {
    case Source::env: return "env";
    case Source::home: return "home";
    case Source::unset: return "unset";
  }
  return "unset";
}

std::string_view terminalNotificationsName(TerminalNotifications value) {
  switch (value) {
    case TerminalNotifications::on: return "on";
    case TerminalNotifications::off: return "off";
    case TerminalNotifications::invalid: return "invalid";
  }
  return "invalid";
}

Result<Setting> load(std::string_view home) {
  auto v = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY);
  // An empty variable falls through to the file, but a malformed one is an error and does not. An
  // empty file is an error too: parseUrl finds no scheme in it.
  if (v && !v->empty()) {
    if (*v == "off") return Setting{Source::env, std::nullopt, true};
    if (v->size() > kUrlMax) return fail(Error::PushGatewayUrlTooLong);
    // The parsed Url is discarded; this is a check only, and the setting keeps the text as
    // configured.
    KEL_TRY(push_gateway::parseUrl(*v));
    return Setting{Source::env, std::string(*v), false};
  }
  std::string path = joinHome(home, kGatewayFile);
  auto opened = openNoFollow(path);
  if (!opened) {
    // Only a missing file means "unset". Other open errors are returned, so an unreadable setting
    // is not mistaken for each device's own gateway.
    if (opened.error() == Error::FileNotFound) return Setting{};
    return fail(opened.error());
  }
  Fd fd{*opened};
  auto st = KEL_TRY(posix_compat::fstat(fd.fd));
  if (!S_ISREG(st.st_mode)) return fail(Error::PushGatewayConfigNotRegular);
  std::string text = KEL_TRY(readCapped(fd.fd, kUrlMax));
  // No newline is stripped here, unlike in the notifications file: "off" plus a newline fails this
  // comparison, and parseUrl then refuses the control byte as MalformedUrl.
  if (text == "off") return Setting{Source::home, std::nullopt, true};
  KEL_TRY(push_gateway::parseUrl(text));
  return Setting{Source::home, std::move(text), false};
}

Result<TerminalNotifications> readTerminalNotifications(std::string_view home) {
  std::string path = joinHome(home, kNotificationsFile);
  if (path.size() >= 4096) return TerminalNotifications::invalid;
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return TerminalNotifications::on;
    if (private_file::refusedAsForeign(opened.error())) return fail(opened.error());
    return TerminalNotifications::invalid;
  }
  Fd fd{*opened};
  auto st = posix_compat::fstat(fd.fd);
  if (!st || !S_ISREG(st->st_mode)) return TerminalNotifications::invalid;
  // Four bytes hold the longest accepted content, "off" and a newline. A fifth byte makes
  // readCapped fail, which reads as invalid.
  auto text = readCapped(fd.fd, 4);
  if (!text) return TerminalNotifications::invalid;
  std::string_view t = *text;
  // One newline goes and no more: "on" with two newlines keeps one and reads invalid.
  if (t.ends_with('\n')) t.remove_suffix(1);
  if (t == "on") return TerminalNotifications::on;
  if (t == "off") return TerminalNotifications::off;
  return TerminalNotifications::invalid;
}

TerminalNotifications terminalNotifications(std::string_view home) {
  return readTerminalNotifications(home).value_or(TerminalNotifications::invalid);
}

Result<void> save(std::string_view home, std::string_view value) {
  // Checked before the write, so a refused value leaves the old file alone. "off" needs the
  // exemption because parseUrl would reject it for having no scheme.
  if (value != "off") KEL_TRY(push_gateway::parseUrl(value));
  return writeAtomic(home, kGatewayFile, value);
}

Result<void> saveTerminalNotifications(std::string_view home, bool on) {
  return writeAtomic(home, kNotificationsFile, on ? "on" : "off");
}

Result<std::string> parseUrlHost(std::string_view url) {
  auto parsed = KEL_TRY(push_gateway::parseUrl(url));
  return std::string(parsed.host);
}

bool isNumericLabel(std::string_view label) {
  // Needed because allOf is true for an empty string. The same property makes a bare "0x" count as
  // numeric further down.
  if (label.empty()) return false;
  auto allOf = [](std::string_view s, auto pred) {
    for (char c : s) {
      if (!pred(c)) return false;
    }
    return true;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (allOf(label, digit)) return true;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return allOf(label.substr(2), [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  }
  return false;
}

// For example, "Push.Example:0443" after the scheme splits into host "Push.Example" and port 443,
// and comes out as the lower-case scheme and "push.example". Feeding a result back in returns it
// unchanged, so origins can be normalised again on each load.
Result<std::string> normalizeRegisteredOrigin(std::string_view text) {
  if (text.size() > 256) return fail(Error::OriginTooLong);
  constexpr std::string_view kScheme = "https://";
  if (!ascii::startsWithIgnoringCase(text, kScheme)) return fail(Error::OriginNotHttps);
  std::string_view rest = text.substr(kScheme.size());
  if (rest.find_first_of("/?#") != std::string_view::npos) return fail(Error::OriginHasPath);
  if (rest.find('@') != std::string_view::npos) return fail(Error::OriginHasUserinfo);
  if (rest.find_first_of("[]") != std::string_view::npos) return fail(Error::OriginIpLiteral);
  std::string_view host = rest;
  std::uint16_t port = 443;
  // Splitting at the last colon leaves any earlier one in the host: "a:1:2" gives port 2 and host
  // "a:1", whose colon then fails the label check.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto p = push_gateway::parsePort(rest.substr(colon + 1));
    if (!p) return fail(Error::OriginMalformed);
    port = *p;
    host = rest.substr(0, colon);
  }
  if (host.empty()) return fail(Error::OriginMalformed);
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty-label test covers a leading, doubled or trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return fail(Error::OriginMalformed);
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return fail(Error::OriginMalformed);
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (isNumericLabel(last)) return fail(Error::OriginIpLiteral);
  std::string out(kScheme);
  for (char c : host) out += ascii::lower(c);
  if (port != 443) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

// The path takes no part, so URLs that differ only in path share an endpoint. Host case is kept,
// so two spellings of one host give two endpoints.
Result<std::string> credentialEndpoint(std::string_view url) {
  auto parsed = KEL_TRY(push_gateway::parseUrl(url));
  return std::string(parsed.host) + ":" + std::to_string(parsed.port);
}

void wipe(std::string& bytes) {
  // Plain stores to a buffer about to be freed could be optimised away; volatile stores may not
  // be.
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

Token::~Token() { wipe(bytes_); }

Result<void> validateToken(std::string_view bytes) {
  if (bytes.size() > 4096) return fail(Error::PushKeychainTokenInvalid);
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail(Error::PushKeychainTokenInvalid);
  }
  return {};
}

// Says only that a value is set. token() may still refuse it through validateToken.
bool tokenPresent() {
  auto v = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY_TOKEN);
  return v && !v->empty();
}

Result<Token> token() {
  auto v = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY_TOKEN);
  if (!v || v->empty()) return fail(Error::PushGatewayTokenMissing);
  KEL_TRY_VOID(validateToken(*v));
  return Token(std::string(*v));
}

}  // namespace kel::push_config

namespace kel::push_gateway {

bool isIpv4Loopback(std::string_view host) {
  int fields = 0;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    std::string_view f = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (f.empty() || f.size() > 3) return false;
    unsigned v = 0;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return false;
    if (fields == 0 && v != 127) return false;
    ++fields;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return fields == 4;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop keeps v at 65535 or less before the next multiplication, so a long
    // digit string cannot overflow 32 bits.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

Result<Url> parseUrl(std::string_view text) {
  // Control bytes first: a stored "off" with a newline is a malformed value,
  // not a scheme of its own.
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20 without
    // this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return fail(Error::MalformedUrl);
  }
  Url url;
  std::string_view rest;
  std::uint16_t default_port = 0;
  if (text.size() >= 8 && text.starts_with("https://")) {
    url.scheme = Scheme::https;
    default_port = 443;
    rest = text.substr(8);
  } else if (text.size() >= 7 && text.starts_with("http://")) {
    url.scheme = Scheme::loopback_http;
    default_port = 80;
    rest = text.substr(7);
  } else {
    return fail(Error::UnsupportedScheme);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // Without a slash the whole rest is the authority and the default path applies; a lone trailing
  // "/" is kept as the path "/".
  url.path = slash == std::string_view::npos ? std::string_view("/v1/intent") : rest.substr(slash);
  if (authority.empty()) return fail(Error::MalformedUrl);
  url.host = authority;
  url.port = default_port;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    url.host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (url.host.empty() || port.empty()) return fail(Error::MalformedUrl);
    std::uint32_t v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail(Error::MalformedUrl);
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return fail(Error::MalformedUrl);
    }
    if (v == 0) return fail(Error::MalformedUrl);
    url.port = static_cast<std::uint16_t>(v);
  }
  // Catches what the port split leaves behind: a second colon, userinfo, brackets, or a "?" or "#"
  // directly after the host. After the first slash these characters belong to the path and are not
  // checked.
  if (url.host.size() > 253 || url.host.find_first_of("#:?@[]") != std::string_view::npos)
    return fail(Error::MalformedUrl);
  // Has to wait until the port is cut off, since isIpv4Loopback accepts nothing but the bare
  // address.
  if (url.scheme == Scheme::loopback_http && !isIpv4Loopback(url.host)) return fail(Error::UnsupportedScheme);
  return url;
}

}  // namespace kel::push_gateway
