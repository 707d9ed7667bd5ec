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

}  // namespace kel::push_config
