// How every `ssh` child gets its environment: the caller's changes
// (KEL_SSH_CONFIG set or removed, PATH replaced), turned into what the
// process spawner applies.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io_ctx.h"
#include "session_host/process_compat.h"

namespace kel::ssh_command {

// What the child's SSH_AUTH_SOCK must be.
struct AgentEnv {
  enum class Kind : std::uint8_t { inherit = 0, set = 1, remove = 2 };
  Kind kind = Kind::inherit;
  std::string path;  // for `set`
  static AgentEnv inherited() { return {}; }
  static AgentEnv setTo(std::string p) { return {Kind::set, std::move(p)}; }
  static AgentEnv removed() { return {Kind::remove, {}}; }
  bool operator==(const AgentEnv&) const = default;
};

// What the child's KEL_SSH_CONFIG must be (the order differs from AgentEnv).
struct EnvOverride {
  enum class Kind : std::uint8_t { inherit = 0, remove = 1, set = 2 };
  Kind kind = Kind::inherit;
  std::string value;  // for `set`
};

struct CallerEnv {
  EnvOverride ssh_config_env;
  std::optional<std::string> path;

  bool isInherited() const { return ssh_config_env.kind == EnvOverride::Kind::inherit && !path; }
  // `set` to the configuration path when one is given, else `remove`.
  static CallerEnv forClient(std::optional<std::string_view> config_path,
                             std::optional<std::string_view> path_value);

  // The changes for one child; must outlive its spawn.
  struct ChildEnv {
    std::optional<io_ctx::EnvMap> map;
    std::vector<std::string> remove;
    void apply(process_compat::Child& child) const;
  };
  ChildEnv prepareChild() const;
};


}  // namespace kel::ssh_command
