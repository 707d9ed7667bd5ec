// A kel home beside an account of its own, for tests that drive the real
// binary. exportHome points the test's environment at both (exportAccount
// at the account alone). AccountHomeTest
// is a fixture whose HOME is the account, whose shell is /bin/sh and whose
// birth ledger is kept in the account; every verb runs in the home under a
// deadline (a stalled one ends as 137), and the test's end kills the home's
// shells and stops its daemon, however the test went.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::test {

// Makes `account` the HOME of the test's processes and /bin/sh their shell,
// and clears the session, agent and resume words the developer's own shell
// may carry.
inline void exportAccount(EnvGuard& env, const TempDir& account) {
  env.set("HOME", account.path());
  env.set("SHELL", "/bin/sh");
  for (const char* v : {"DOD_SESSION", "DOD_SESSION_PREFIX", "KEL_AGENT", "ENV", "KEL_PROGRAM_RESUME"}) env.unset(v);
}

// exportAccount, and `home` the home of the test's processes (KEL_HOME).
inline void exportHome(EnvGuard& env, const TempDir& account, const TempHome& home) {
  exportAccount(env, account);
  env.set("KEL_HOME", home.path());
}

class AccountHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", account_.path());
    env_.set("SHELL", "/bin/sh");
    env_.set("KEL_TEST_BIRTH_LEDGER_HOME", account_.path());
  }
  void TearDown() override {
    (void)within({"kill", "--all", "localhost", "--yes"});
    (void)within({"daemon", "--stop"});
  }
  // `kel args…` in the home, killed after 30 seconds; pinned to `cpu` when
  // one is given.
  RunResult within(std::vector<std::string> args, int cpu = -1) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "30", KEL_BINARY});
    if (cpu >= 0) args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
    return run(args, {"KEL_HOME=" + home_.path()});
  }

  TempDir account_;
  EnvGuard env_;
  TempHome home_;
};

}  // namespace kel::test
