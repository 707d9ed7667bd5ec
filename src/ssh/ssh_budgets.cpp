#include "ssh/ssh_budgets.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <type_traits>

#include "base/decimal.h"
#include "base/test_seams.h"

namespace kel::ssh_budgets {
namespace {

struct Override {
  env_vars::Var var;
  std::uint32_t SshBudgets::*field;
  std::uint32_t min;
  std::uint32_t max;
};

constexpr Override kOverrides[] = {
    {env_vars::Var::KEL_CHANNEL_LOCK_MS, &SshBudgets::channel_lock_ms, 100, 300000},
    {env_vars::Var::KEL_DEPLOY_WAIT_MS, &SshBudgets::deploy_wait_ms, 1000, 600000},
    {env_vars::Var::KEL_AGENT_WARM_MS, &SshBudgets::agent_warm_ms, 1000, 600000},
    {env_vars::Var::KEL_AUTH_BACKSTOP_MS, &SshBudgets::auth_backstop_ms, 5000, 600000},
    {env_vars::Var::KEL_SHELL_RPC_MS, &SshBudgets::shell_rpc_ms, 5000, 600000},
    {env_vars::Var::KEL_TUNNEL_PROBE_MS, &SshBudgets::tunnel_probe_ms, 1, 60000},
    {env_vars::Var::KEL_WATCH_IDLE_MS, &SshBudgets::watch_idle_ms, 1, 0xFFFFFFFFu},
    {env_vars::Var::KEL_RPC_PIPELINE_WAIT_MS, &SshBudgets::pipeline_wait_ms, 10, 60000},
};

void applyOverride(SshBudgets& b, const Override& o) {
  auto raw = env_vars::get(o.var);
  if (!raw) return;
  auto v = parseOverride(*raw);
  if (v && *v >= o.min && *v <= o.max) b.*o.field = *v;
}

// A test build may shorten the cold establishment budget, which a verb
// that meets a silent owner waits out whole.
void applyTestSeams([[maybe_unused]] SshBudgets& b) {
#if defined(KEL_TEST_SEAMS)
  if (auto v = env_vars::getTestSeamNumber(env_vars::TestSeam::ssh_establish_cold_ms, 100,
                                           std::int64_t{b.master_establish_cold_ms} - 1))
    b.master_establish_cold_ms = static_cast<std::uint32_t>(*v);
#endif
}

}  // namespace

std::optional<std::uint32_t> parseOverride(std::string_view text) {
  // The standard reading, without its "-0".
  if (text.starts_with('-')) return std::nullopt;
  auto value = decimal::readUnsigned(text, 32);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

SshBudgets loadFromEnv() {
  SshBudgets b;
  for (const auto& o : kOverrides) applyOverride(b, o);
  applyTestSeams(b);
  return b;
}

SshBudgets loadFromEnv(std::span<const env_vars::Var> only) {
  SshBudgets b;
  for (const auto& o : kOverrides) {
    if (std::ranges::find(only, o.var) != only.end()) applyOverride(b, o);
  }
  return b;
}

std::string toJson(const SshBudgets& budgets) {
  std::string out = "{";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        ((fmt::format_to(std::back_inserter(out), "{}\"{}\":{}", first ? "" : ",", f.name,
                         static_cast<std::uint64_t>(budgets.*(std::remove_cvref_t<decltype(f)>::kPtr))),
          first = false),
         ...);
      },
      SshBudgets::jsonFields());
  out += '}';
  return out;
}

Result<SshBudgets> fromJson(std::string_view text) {
  return strict_json::parse<SshBudgets>(text, strict_json::Options{.depth_max = 1});
}

}  // namespace kel::ssh_budgets
