/*
 * Builds the command line that makes the ssh client print its effective settings for a
 * destination, and reads such output back into typed values. Nothing here runs the command: the
 * caller does that between the two steps and passes the text in. Both parsers walk the text
 * through one line splitter, whose callback can stop the walk early. One collects the connection
 * settings and fails when a required one is absent; the other looks for the connect timeout alone.
 */
#include "ssh/ssh_target.h"

#include <charconv>

#include "ssh/transport_config.h"

namespace kel::ssh_target {
namespace {

std::string_view trim(std::string_view s, std::string_view set) {
  auto b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

// Calls f(key, value) for every line with a space after its key.
template <class F>
bool eachSetting(std::string_view text, F&& f) {
  // Lines without a space are skipped. "port 2222" reaches `f` as key "port" and value "2222"; a
  // false result means that `f` stopped the walk.
  std::size_t i = 0;
  for (;;) {
    auto j = text.find('\n', i);
    auto line = trim(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i), " \t\r");
    if (!line.empty()) {
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        if (!f(line.substr(0, sp), trim(line.substr(sp + 1), " \t"))) return false;
      }
    }
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

template <class T>
std::optional<T> parseDecimal(std::string_view v) {
  T out{};
  if (v.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text has to be a number in range: as 16 bits, "22x" and "70000" both give none.
  if (ec != std::errc{} || p != v.data() + v.size()) return std::nullopt;
  return out;
}

}  // namespace

Result<Command> resolveCommandAlloc(const ConfigQuery& q) {
  if (transport_config::destinationFault(q.alias)) return fail(Error::UnusableDestination);
  Command c;
  KEL_TRY(ssh_command::appendSshExecutable(c.argv, q.agent_env, q.agent_posture, q.executable));
  if (q.verbose) c.argv.emplace_back("-vvv");
  c.argv.emplace_back("-G");
  if (q.config_path) {
    c.argv.emplace_back("-F");
    c.argv.push_back(*q.config_path);
  }
  // Ends option parsing, so the alias cannot be taken for an option.
  c.argv.emplace_back("--");
  c.argv.push_back(q.alias);
  c.caller_env = q.caller_env;
  return c;
}

Result<ResolvedTarget> parseSshG(std::string_view output) {
  ResolvedTarget t;
  // Views into `output`, copied once the required settings are known to be present. A repeated key
  // overwrites the earlier value, while identityfile entries add up.
  std::optional<std::string_view> hostname, user;
  bool have_port = false, bad_port = false;
  eachSetting(output, [&](std::string_view key, std::string_view value) {
    if (value.empty()) return true;
    if (key == "hostname") {
      hostname = value;
    } else if (key == "user") {
      user = value;
    } else if (key == "identityagent") {
      t.identity_agent = std::string(value);
    } else if (key == "proxyjump") {
      t.proxy_jump = std::string(value);
    } else if (key == "proxycommand") {
      t.proxy_command = std::string(value);
    } else if (key == "port") {
      // Decimal digits only: from_chars would also take a leading "-".
      auto p = value.front() == '-' ? std::nullopt : parseDecimal<std::uint16_t>(value);
      if (!p) {
        bad_port = true;
        return false;
      }
      t.port = *p;
      have_port = true;
    } else if (key == "identitiesonly") {
      t.identities_only = value == "yes";
    } else if (key == "identityfile") {
      t.identity_files.emplace_back(value);
    }
    return true;
  });
  if (bad_port) return fail(Error::InvalidPort);
  if (!hostname) return fail(Error::MissingHostname);
  if (!user) return fail(Error::MissingUser);
  if (!have_port) return fail(Error::MissingPort);
  t.hostname = std::string(*hostname);
  t.user = std::string(*user);
  return t;
}

std::optional<std::uint32_t> parseConnectTimeoutSec(std::string_view output) {
  std::optional<std::uint32_t> out;
  eachSetting(output, [&](std::string_view key, std::string_view value) {
    if (key != "connecttimeout") return true;
    auto v = (value.empty() || value.front() == '-') ? std::nullopt : parseDecimal<std::uint32_t>(value);
    if (v && *v != 0) out = v;
    // The first connecttimeout line decides, even when it is "none" or 0, both of which give no
    // value.
    return false;
  });
  return out;
}

}  // namespace kel::ssh_target
