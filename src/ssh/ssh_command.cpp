#include "ssh/ssh_command.h"

#include "base/assert.h"
#include "base/env_vars.h"
#include "rpc/shell_escape.h"

namespace kel::ssh_command {

CallerEnv CallerEnv::forClient(std::optional<std::string_view> config_path,
                               std::optional<std::string_view> path_value) {
  CallerEnv e;
  if (config_path) {
    e.ssh_config_env = {EnvOverride::Kind::set, std::string(*config_path)};
  } else {
    e.ssh_config_env = {EnvOverride::Kind::remove, {}};
  }
  if (path_value) e.path = std::string(*path_value);
  return e;
}

CallerEnv::ChildEnv CallerEnv::prepareChild() const {
  ChildEnv c;
  switch (ssh_config_env.kind) {
    case EnvOverride::Kind::inherit: break;
    case EnvOverride::Kind::remove: c.remove.emplace_back(env_vars::name(env_vars::Var::KEL_SSH_CONFIG)); break;
    case EnvOverride::Kind::set: c.map = io_ctx::EnvMap{{std::string(env_vars::name(env_vars::Var::KEL_SSH_CONFIG)), ssh_config_env.value}}; break;
  }
  if (path) {
    if (!c.map) c.map.emplace();
    (*c.map)[std::string(env_vars::name(env_vars::Var::PATH))] = *path;
  }
  return c;
}

void CallerEnv::ChildEnv::apply(process_compat::Child& child) const {
  if (!map && remove.empty()) return;
  KEL_ASSERT(child.env_remove.empty());
  if (map) child.env_map = &*map;
  child.env_remove = remove;
}

std::optional<Role> parseRideWord(std::string_view word) {
  if (word == "session") return Role::session;
  if (word == "mux-only") return Role::mux_only;
  return std::nullopt;
}

std::optional<std::string> sshWordsFor(std::optional<std::string_view> ssh_config, std::string_view destination) {
  auto printable = [](std::string_view w) {
    for (char ch : w) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    return true;
  };
  auto word = [](std::string_view w) -> std::optional<std::string> {
    std::string buffer(w.size() * 5 + 2, '\0');
    auto quoted = shell_escape::shellWord(w, buffer);
    if (!quoted) return std::nullopt;
    return std::string(*quoted);
  };
  const auto dest = printable(destination) ? word(destination) : std::nullopt;
  if (!dest) return std::nullopt;
  std::string command = "ssh ";
  if (ssh_config) {
    const auto config = printable(*ssh_config) ? word(*ssh_config) : std::nullopt;
    if (!config) return std::nullopt;
    command += "-F " + *config + " ";
  }
  return command + *dest;
}

std::string tryCommandText(std::optional<std::string_view> ssh_config, std::string_view destination) {
  const auto plain = sshWordsFor(std::nullopt, destination);
  if (!plain) return "'ssh <host> true'";
  const auto words = sshWordsFor(ssh_config, destination);
  if (!words) {
    return "'ssh -F <file> " + plain->substr(4) + " true', <file> being the one " +
           std::string(env_vars::name(env_vars::Var::KEL_SSH_CONFIG)) + " names";
  }
  const std::string command = *words + " true";
  return command.find('\'') == std::string::npos ? "'" + command + "'" : "`" + command + "`";
}

}  // namespace kel::ssh_command
