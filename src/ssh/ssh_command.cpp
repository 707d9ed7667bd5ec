#include "ssh/ssh_command.h"

#include "base/assert.h"
#include "base/env_vars.h"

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

}  // namespace kel::ssh_command
