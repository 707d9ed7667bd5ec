// The millisecond budgets of every bounded step of the SSH layer and of the
// code that rides on it (master establishment, probing and retirement,
// remote execs, daemon verification, tunnel probes, the watch stream, deploy
// waits, agent warm-up). Each owner of SSH work loads one record when it is
// built and keeps its own copy; a caller may narrow a field for one call but
// never writes the environment.
//
// Eight fields may be overridden from the environment, each within an
// inclusive accepted range; a value outside it, or one that is not an
// unsigned 32-bit decimal ("+" allowed first, "_" between digits), leaves the
// default. The record travels to the SSH owner service as the JSON object
// "budgets", one member per field in declaration order; its reader takes a
// member's default when the member is missing.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/env_vars.h"
#include "base/error.h"
#include "base/strict_json.h"

namespace kel::ssh_budgets {

struct SshBudgets {
  std::uint32_t channel_lock_ms = 30000;
  std::uint32_t deploy_wait_ms = 120000;
  std::uint32_t agent_warm_ms = 60000;
  std::uint32_t auth_backstop_ms = 120000;
  std::uint32_t master_establish_ms = 15000;
  std::uint32_t master_establish_cold_ms = 45000;
  std::uint8_t master_establish_attempts = 2;
  std::uint32_t master_kill_ms = 2000;
  std::uint32_t master_exit_ms = 5000;
  std::uint32_t master_probe_ms = 3000;
  std::uint32_t tunnel_verify_ms = 2000;
  std::uint32_t daemon_verify_ms = 5000;
  std::uint32_t daemon_verify_attempt_ms = 1000;
  std::uint32_t daemon_hash_query_ms = 3000;
  std::uint32_t shell_rpc_ms = 60000;
  std::uint32_t exec_default_ms = 60000;
  std::uint32_t tunnel_probe_ms = 2000;
  std::uint32_t exec_daemon_ensure_ms = 15000;
  std::uint32_t watch_idle_ms = 120000;
  std::uint32_t watch_idle_write_ms = 5000;
  std::uint32_t watch_liveness_probe_ms = 30000;
  std::uint32_t watch_liveness_ack_ms = 30000;
  std::uint32_t watch_liveness_read_slack_ms = 5000;
  std::uint32_t watch_snapshot_apply_ms = 120000;
  std::uint32_t pipeline_wait_ms = 5000;

  bool operator==(const SshBudgets&) const = default;

  static constexpr auto jsonFields() {
    using strict_json::field;
    using strict_json::kHasDefault;
    return std::tuple{
        field<&SshBudgets::channel_lock_ms>("channel_lock_ms", kHasDefault),
        field<&SshBudgets::deploy_wait_ms>("deploy_wait_ms", kHasDefault),
        field<&SshBudgets::agent_warm_ms>("agent_warm_ms", kHasDefault),
        field<&SshBudgets::auth_backstop_ms>("auth_backstop_ms", kHasDefault),
        field<&SshBudgets::master_establish_ms>("master_establish_ms", kHasDefault),
        field<&SshBudgets::master_establish_cold_ms>("master_establish_cold_ms", kHasDefault),
        field<&SshBudgets::master_establish_attempts>("master_establish_attempts", kHasDefault),
        field<&SshBudgets::master_kill_ms>("master_kill_ms", kHasDefault),
        field<&SshBudgets::master_exit_ms>("master_exit_ms", kHasDefault),
        field<&SshBudgets::master_probe_ms>("master_probe_ms", kHasDefault),
        field<&SshBudgets::tunnel_verify_ms>("tunnel_verify_ms", kHasDefault),
        field<&SshBudgets::daemon_verify_ms>("daemon_verify_ms", kHasDefault),
        field<&SshBudgets::daemon_verify_attempt_ms>("daemon_verify_attempt_ms", kHasDefault),
        field<&SshBudgets::daemon_hash_query_ms>("daemon_hash_query_ms", kHasDefault),
        field<&SshBudgets::shell_rpc_ms>("shell_rpc_ms", kHasDefault),
        field<&SshBudgets::exec_default_ms>("exec_default_ms", kHasDefault),
        field<&SshBudgets::tunnel_probe_ms>("tunnel_probe_ms", kHasDefault),
        field<&SshBudgets::exec_daemon_ensure_ms>("exec_daemon_ensure_ms", kHasDefault),
        field<&SshBudgets::watch_idle_ms>("watch_idle_ms", kHasDefault),
        field<&SshBudgets::watch_idle_write_ms>("watch_idle_write_ms", kHasDefault),
        field<&SshBudgets::watch_liveness_probe_ms>("watch_liveness_probe_ms", kHasDefault),
        field<&SshBudgets::watch_liveness_ack_ms>("watch_liveness_ack_ms", kHasDefault),
        field<&SshBudgets::watch_liveness_read_slack_ms>("watch_liveness_read_slack_ms", kHasDefault),
        field<&SshBudgets::watch_snapshot_apply_ms>("watch_snapshot_apply_ms", kHasDefault),
        field<&SshBudgets::pipeline_wait_ms>("pipeline_wait_ms", kHasDefault),
    };
  }
};

// The defaults with the eight environment overrides applied. Reads the
// environment on every call; never fails, logs nothing.
SshBudgets loadFromEnv();
// The defaults with only the named overrides applied, each with its own
// accepted range; a name that overrides no field is ignored.
SshBudgets loadFromEnv(std::span<const env_vars::Var> only);

// An override's value: an unsigned 32-bit decimal with an optional leading
// "+" and "_" between digits; none for anything else.
std::optional<std::uint32_t> parseOverride(std::string_view text);

// A user's ConnectTimeout wins when it is shorter than ours.
constexpr std::uint32_t honorUserConnectTimeout(std::uint32_t kel_s, std::optional<std::uint32_t> user_s) {
  return user_s && *user_s < kel_s ? *user_s : kel_s;
}

// The "budgets" object: every field, in declaration order, no spaces.
std::string toJson(const SshBudgets& budgets);
// The object back; a missing member keeps its default. InvalidDocument for
// any other deviation.
Result<SshBudgets> fromJson(std::string_view text);

}  // namespace kel::ssh_budgets
