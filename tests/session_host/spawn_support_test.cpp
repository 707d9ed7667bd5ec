#include <gtest/gtest.h>

#include "session_host/natural_exit_retry.h"
#include "session_host/session_start_error.h"

namespace kel::natural_exit_retry {
namespace {

TEST(NaturalExitRetry, DelaysAndWindow) {
  Retry r;
  Origin natural{false, Cause::leader_exit};
  Attempt refused{Attempt::Kind::refused, Error::OutOfMemory};
  const std::int64_t times[] = {0, 250, 750, 1750, 3750, 7750, 12750};
  const std::int64_t next[] = {250, 750, 1750, 3750, 7750, 12750, 17750};
  for (std::size_t i = 0; i < std::size(times); ++i) {
    r.afterAttempt(natural, refused, times[i]);
    ASSERT_TRUE(r.pending);
    EXPECT_EQ(r.pending->next_ms, next[i]) << i;
  }
  r.afterAttempt(natural, refused, 59990);
  EXPECT_EQ(r.pending->next_ms, 60000);  // never past the window
  r.afterAttempt(natural, refused, 60000);
  EXPECT_FALSE(r.pending);

  r.afterAttempt(natural, refused, 0);
  r.afterAttempt(Origin{true, Cause::leader_exit}, refused, 10);
  EXPECT_FALSE(r.pending);
  r.afterAttempt(natural, Attempt{Attempt::Kind::refused, Error::AccessDenied}, 0);
  EXPECT_FALSE(r.pending);
  r.afterAttempt(natural, refused, 0);
  r.afterAttempt(natural, Attempt{Attempt::Kind::completed, Error::Unexpected}, 5);
  EXPECT_FALSE(r.pending);
}

TEST(SessionStartError, Codes) {
  EXPECT_EQ(session_start_error::codeFromError(Error::OutOfMemory), session_start_error::Code::generic);
  EXPECT_EQ(static_cast<int>(session_start_error::codeFromError(Error::Timeout)), 1);
}

}  // namespace
}  // namespace kel::natural_exit_retry

#include "session_host/spawn_authority.h"

namespace kel::spawn_authority {
namespace {

TEST(SpawnGrant, DeinitDropsOneTokenReference) {
  auto* token = *release_authority::ReleaseAuthority::create("secret");
  token->retain();  // the grant's reference beside ours
  auto* payload = new Payload;
  payload->session_name = "s";
  payload->release_token = token;
  Grant g{payload};
  g.deinit();
  EXPECT_EQ(token->token(), "secret");  // ours is still held
  token->release();                    // the last one wipes and frees (ASan checks the free)
  Grant refused{Refusal{Refusal::Kind::daemon_busy, ""}};
  refused.deinit();
  EXPECT_EQ(release_authority::ReleaseAuthority::create(std::string(513, 'x')).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace kel::spawn_authority
