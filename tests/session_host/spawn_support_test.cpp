/*
 * Checks three things around starting a session: when a refused spawn is tried again after a
 * natural exit, which exit code a start error maps to, and how a spawn grant gives up its token
 * reference. The retry test drives one Retry object with made-up millisecond times, so a step
 * depends on what the step before left in `pending`. The code test walks the whole error table, so
 * a row without an entry in `cases` has to map to 1.
 */
#include <gtest/gtest.h>

#include "session_host/natural_exit_retry.h"
#include "session_host/session_start_error.h"

namespace kel::natural_exit_retry {
namespace spawn_support_test {

TEST(NaturalExitRetry, DelaysAndWindow) {
  Retry r;
  Origin natural{false, Cause::leader_exit};
  Attempt refused{Attempt::Kind::refused, Error::OutOfMemory};
  const std::int64_t times[] = {0, 250, 750, 1750, 3750, 7750, 12750};
  // The waits double from 250 to 4000 ms and then stay at 5000: 1750 + 2000 = 3750, 3750 + 4000 =
  // 7750, 7750 + 5000 = 12750.
  const std::int64_t next[] = {250, 750, 1750, 3750, 7750, 12750, 17750};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    r.afterAttempt(natural, refused, times[i]);
    ASSERT_TRUE(r.pending);
    EXPECT_EQ(r.pending->next_ms, next[i]) << i;
  }
  // A full wait would end at 64990, but the window opened by the refusal at 0 closes at 60000.
  r.afterAttempt(natural, refused, 59990);
  EXPECT_EQ(r.pending->next_ms, 60000);  // never past the window
  r.afterAttempt(natural, refused, 60000);
  EXPECT_FALSE(r.pending);

  r.afterAttempt(natural, refused, 0);
  // The cause and error are those that armed the retry; the true first field alone makes this
  // attempt clear it.
  r.afterAttempt(Origin{true, Cause::leader_exit}, refused, 10);
  EXPECT_FALSE(r.pending);
  r.afterAttempt(natural, Attempt{Attempt::Kind::refused, Error::AccessDenied}, 0);
  EXPECT_FALSE(r.pending);
  r.afterAttempt(natural, refused, 0);
  r.afterAttempt(natural, Attempt{Attempt::Kind::completed, Error::Unexpected}, 5);
  EXPECT_FALSE(r.pending);

  // A refusal of the other natural cause while a retry is pending keeps its
  // window and its cause.
  r.afterAttempt(natural, Attempt{Attempt::Kind::refused, Error::ShellSeparateCustodyRoot}, 0);
  // This is the second refusal, so the wait is 500 ms and 250 becomes 750; a restarted window
  // would expire at 60250.
  r.afterAttempt(Origin{false, Cause::pty_eof}, Attempt{Attempt::Kind::refused, Error::ShellSeparateCustodyRoot}, 250);
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->expires_ms, 60000);
  EXPECT_EQ(r.pending->cause, Cause::leader_exit);
  EXPECT_EQ(r.pending->next_ms, 750);
}

TEST(SessionStartError, Codes) {
  // Every error with a code of its own, with the exit status users see.
  const std::pair<Error, int> cases[] = {
      {Error::ArchDetectionFailed, 10},        {Error::NoBinaryForArch, 11},
      {Error::RemoteDeployNoSpace, 12},        {Error::RemoteDeployPermissionDenied, 13},
      {Error::RemoteDeployFailed, 14},         {Error::DeployTimeout, 15},
      {Error::LocalBinaryMissing, 16},         {Error::RemoteHashCheckFailed, 17},
      {Error::SshConnectFailed, 20},           {Error::SshMasterUnhealthy, 20},
      {Error::SshExecutableNotFound, 20},      {Error::SshExecutableUnavailable, 20},
      {Error::SshExecutableChanged, 20},       {Error::OwnerUnsupported, 20},
      {Error::RpcMasterLost, 20},              {Error::RpcTunnelFailed, 21},
      {Error::RpcDaemonUnreachable, 22},       {Error::DaemonEnsureTimeout, 22},
      {Error::DaemonVersionMismatch, 25},      {Error::RemoteHomeUnreadable, 26},
      {Error::DaemonStartupFailed, 27},        {Error::DaemonEnsureFailedOnDeploy, 27},
      {Error::AppBackendRefused, 28},          {Error::RpcRouteLost, 29},
  };
  std::size_t coded = 0;
  for (const auto& row : kErrorTable) {
    int code = static_cast<int>(session_start_error::codeFromError(row.error));
    int want = 1;
    for (const auto& [e, c] : cases) {
      if (e == row.error) want = c;
    }
    EXPECT_EQ(code, want) << row.name;
    if (code != 1) ++coded;
  }
  // Catches a listed error that has no row in the table, which the loop above cannot notice.
  EXPECT_EQ(coded, std::size(cases));
}

}  // namespace
}  // namespace kel::natural_exit_retry

#include "session_host/spawn_authority.h"

namespace kel::spawn_authority {
namespace spawn_support_test {

TEST(SpawnGrant, DeinitDropsOneTokenReference) {
  auto* token = *release_authority::ReleaseAuthority::create("secret");
  token->retain();  // the grant's reference beside ours
  auto* payload = new Payload;
  payload->session_name = "s";
  payload->release_token = token;
  Grant g{payload};
  g.deinit();
  // Had deinit dropped both references, this would read freed memory.
  EXPECT_EQ(token->token(), "secret");  // ours is still held
  token->release();                    // the last one wipes and frees (ASan checks the free)
  Grant refused{Refusal{Refusal::Kind::daemon_busy, ""}};
  // A refusal carries no payload, and deinit must accept that too.
  refused.deinit();
  EXPECT_EQ(release_authority::ReleaseAuthority::create(std::string(513, 'x')).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace kel::spawn_authority
