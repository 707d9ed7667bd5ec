#include "ssh/ssh_budgets.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"

namespace kel::ssh_budgets {
namespace ssh_budgets_test {

struct Case {
  const char* var;
  const char* value;
  std::uint32_t SshBudgets::*field;
  std::uint32_t want;
};

TEST(SshBudgets, OverridesTakeOnlyValuesInsideTheirRange) {
  const Case cases[] = {
      {"KEL_SHELL_RPC_MS", "4999", &SshBudgets::shell_rpc_ms, 60000},
      {"KEL_SHELL_RPC_MS", "600001", &SshBudgets::shell_rpc_ms, 60000},
      {"KEL_SHELL_RPC_MS", "5000", &SshBudgets::shell_rpc_ms, 5000},
      {"KEL_SHELL_RPC_MS", "600000", &SshBudgets::shell_rpc_ms, 600000},
      {"KEL_WATCH_IDLE_MS", "0", &SshBudgets::watch_idle_ms, 120000},
      {"KEL_WATCH_IDLE_MS", "4294967295", &SshBudgets::watch_idle_ms, 4294967295u},
      {"KEL_TUNNEL_PROBE_MS", "1", &SshBudgets::tunnel_probe_ms, 1},
      {"KEL_TUNNEL_PROBE_MS", "0", &SshBudgets::tunnel_probe_ms, 2000},
      {"KEL_CHANNEL_LOCK_MS", "99", &SshBudgets::channel_lock_ms, 30000},
      {"KEL_CHANNEL_LOCK_MS", "100", &SshBudgets::channel_lock_ms, 100},
      {"KEL_RPC_PIPELINE_WAIT_MS", "9", &SshBudgets::pipeline_wait_ms, 5000},
      {"KEL_RPC_PIPELINE_WAIT_MS", "10", &SshBudgets::pipeline_wait_ms, 10},
      {"KEL_DEPLOY_WAIT_MS", " 1000", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "1000ms", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "-5", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "4294967296", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "_1000", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "1000_", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "", &SshBudgets::deploy_wait_ms, 120000},
      {"KEL_DEPLOY_WAIT_MS", "+1_000", &SshBudgets::deploy_wait_ms, 1000},
      {"KEL_AGENT_WARM_MS", "999", &SshBudgets::agent_warm_ms, 60000},
      {"KEL_AUTH_BACKSTOP_MS", "5000", &SshBudgets::auth_backstop_ms, 5000},
  };
  for (const auto& c : cases) {
    test::EnvGuard env;
    env.set(c.var, c.value);
    SshBudgets b = loadFromEnv();
    EXPECT_EQ(b.*c.field, c.want) << c.var << "=\"" << c.value << "\"";
    // Nothing else moved.
    SshBudgets expected;
    expected.*c.field = c.want;
    EXPECT_EQ(b, expected) << c.var;
  }
}

TEST(SshBudgets, FixedFieldsIgnoreLookalikeVariables) {
  test::EnvGuard env;
  env.set("KEL_MASTER_PROBE_MS", "1");
  env.set("KEL_EXEC_DEFAULT_MS", "1");
  EXPECT_EQ(loadFromEnv(), SshBudgets{});
}

TEST(SshBudgets, JsonListsEveryMemberInOrderAndReadsDefaultsBack) {
  const std::string json = toJson(SshBudgets{});
  EXPECT_TRUE(json.starts_with("{\"channel_lock_ms\":30000,\"deploy_wait_ms\":120000,")) << json;
  EXPECT_TRUE(json.ends_with(",\"watch_snapshot_apply_ms\":120000,\"pipeline_wait_ms\":5000}")) << json;
  EXPECT_NE(json.find("\"master_establish_attempts\":2,"), std::string::npos);
  std::size_t members = 0;
  for (char c : json) members += c == ':';
  EXPECT_EQ(members, 25u);

  SshBudgets custom;
  custom.shell_rpc_ms = 7000;
  custom.master_establish_attempts = 5;
  auto back = fromJson(toJson(custom));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, custom);

  auto partial = fromJson("{\"shell_rpc_ms\":9000}");
  ASSERT_TRUE(partial);
  SshBudgets want;
  want.shell_rpc_ms = 9000;
  EXPECT_EQ(*partial, want);
  EXPECT_EQ(fromJson("{\"shell_rpc_ms\":-1}").error(), Error::InvalidDocument);
  EXPECT_EQ(fromJson("{\"master_establish_attempts\":256}").error(), Error::InvalidDocument);
}

}  // namespace
}  // namespace kel::ssh_budgets
