#include "push/push_config.h"

#include "base/env_vars.h"

namespace kel::push_config {

std::string_view sourceName(Source source) {
  switch (source) {
    case Source::env: return "env";
    case Source::home: return "home";
    case Source::unset: return "unset";
  }
  return "unset";
}

Result<std::string> parseUrlHost(std::string_view url) {
  if (url.size() > kUrlMax) return fail(Error::PushGatewayUrlTooLong);
  std::string_view rest;
  bool https = url.starts_with("https://");
  if (https) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail(Error::UnsupportedScheme);
  }
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return fail(Error::MalformedUrl);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return fail(Error::MalformedUrl);
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return fail(Error::MalformedUrl);
  if (!https && host != "localhost" && host != "127.0.0.1" && host != "[::1]") return fail(Error::UnsupportedScheme);
  return std::string(host);
}

Result<Config> load(std::string_view) {
  auto v = env_vars::get(env_vars::Var::KEL_PUSH_GATEWAY);
  if (!v || v->empty()) return Config{};
  if (*v == "off") return Config{Source::env, std::nullopt, true};
  KEL_TRY(parseUrlHost(*v));
  return Config{Source::env, std::string(*v)};
}

TerminalNotifications terminalNotifications(std::string_view) { return TerminalNotifications::on; }

Result<std::string> normalizeRegisteredOrigin(std::string_view text) {
  if (text.size() > 256) return fail(Error::OriginTooLong);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  constexpr std::string_view kScheme = "https://";
  if (!std::string_view(lower).starts_with(kScheme)) return fail(Error::OriginNotHttps);
  std::string_view rest = std::string_view(lower).substr(kScheme.size());
  if (rest.find_first_of("/?#") != std::string_view::npos) return fail(Error::OriginHasPath);
  if (rest.find('@') != std::string_view::npos) return fail(Error::OriginHasUserinfo);
  if (rest.find_first_of("[]") != std::string_view::npos) return fail(Error::OriginIpLiteral);
  std::string_view host = rest, port;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return fail(Error::OriginMalformed);
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail(Error::OriginMalformed);
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return fail(Error::OriginMalformed);
  }
  if (host.empty()) return fail(Error::OriginMalformed);
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return fail(Error::OriginMalformed);
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return fail(Error::OriginMalformed);
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return fail(Error::OriginIpLiteral);
  return lower;
}

}  // namespace kel::push_config
