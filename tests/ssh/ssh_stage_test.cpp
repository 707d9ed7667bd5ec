/*
 * Plays the staging child of a release transfer with shell scripts and checks what the parent
 * accepts, what it logs on refusal and where the token can be seen. Each test goes through
 * stage(), which acquires an authority, captures stderr at warning level and reduces the result to
 * a reference or an error. The scripts drain stdin because the token arrives there, and print a
 * reference on stdout. The StageRefusalSource argument decides where the reason for a refusal is
 * taken from.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "support/ssh_process_support.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::ssh {
namespace ssh_stage_test {

namespace fs = std::filesystem;

constexpr std::string_view kRef = "0123456789abcdef0123456789abcdef";

// Holds the acquired authority for one stage call. acquire() yields a raw pointer, so the
// destructor gives it back through drop() on every way out of the scope.
struct Authority {
  release_authority::ReleaseAuthority* a = *release_authority::ReleaseAuthority::acquire("secret-token-xyz");
  ~Authority() { a->drop(); }
};

Result<release_authority::Reference> stage(const std::string& script, StageRefusalSource source,
                                           std::string* log_text = nullptr) {
  Authority auth;
  kel::test::LogLevelGuard level(log_sink::Level::warn);
  kel::test::FdCapture capture(2);
  auto r = runReleaseTransferStage(std::vector<std::string>{"/bin/sh", "-c", script}, *auth.a, 20000, "box:main",
                                   source, nullptr, ssh_command::CallerEnv{});
  // The capture ends before the result is returned, so later messages from the test itself reach
  // the real stderr.
  auto text = capture.finish();
  if (log_text) *log_text = text;
  return name_refusal::dropPath(std::move(r));
}

TEST(ReleaseTransferStage, TakesExactlyOneReference) {
  auto ok = stage("cat >/dev/null; echo " + std::string(kRef), StageRefusalSource::caller);
  ASSERT_TRUE(ok) << errorName(ok.error());
  EXPECT_EQ(std::string_view(ok->print().data(), 32), kRef);
  // Three near misses of a reference: a leading space, upper-case digits, and 31 digits instead of
  // 32. The newline that echo adds is accepted, as the first run shows.
  for (const std::string& out : std::vector<std::string>{" " + std::string(kRef), "0123456789ABCDEF0123456789ABCDEF",
                                                        std::string(kRef.substr(1))}) {
    auto r = stage("cat >/dev/null; echo '" + out + "'", StageRefusalSource::caller);
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error(), Error::ReleaseTransferStageRefused);
  }
  auto big = stage("head -c 4097 /dev/zero", StageRefusalSource::caller);
  // Output past the limit is reported as an overflow and not as a malformed reference.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), Error::StdoutStreamTooLong);
}

TEST(ReleaseTransferStage, RefusalsNameTheirReason) {
  std::string text;
  // The staging children read their stdin first, as the riding verb does
  // before it decides; one that exits at once could refuse the token write.
  auto r = stage("cat >/dev/null; printf 'no master sock=/x' >&\"$KEL_RIDE_REFUSAL_FD\"; echo " + std::string(kRef),
                 StageRefusalSource::ride_verb, &text);
  // The child printed a valid reference and ended normally, yet the text on the refusal descriptor
  // outweighs both.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::ReleaseTransferStageRefused);
  EXPECT_NE(text.find("release transfer staging refused subject=box:main detail=no master sock=/x\n"),
            std::string::npos)
      << text;

  auto exit2 = stage("cat >/dev/null; exit 2", StageRefusalSource::ride_verb, &text);
  ASSERT_FALSE(exit2);
  EXPECT_EQ(exit2.error(), Error::ReleaseTransferStageRefused);
  // The riding child wrote no reason, so the detail stays empty, but its exit status alone is
  // enough for a refusal.
  EXPECT_NE(text.find("release transfer staging refused subject=box:main detail=\n"), std::string::npos) << text;

  // For this source the detail comes from the child's stderr. The leading space and the final
  // newline are trimmed, and the escape byte is written as \x1b, so it cannot act on a terminal.
  auto noisy = stage("cat >/dev/null; printf ' oops\\033[2J\\n' >&2; exit 1", StageRefusalSource::caller, &text);
  ASSERT_FALSE(noisy);
  EXPECT_NE(text.find("detail=oops\\x1b[2J\n"), std::string::npos) << text;
}

TEST(ReleaseTransferStage, TheTokenReachesStdinOnly) {
  auto dir = test::tempDir();
  // ls lists its own descriptors: the three streams, its directory handle
  // and whatever the child inherited.
  const std::string script = "ls /proc/self/fd > '" + dir + "/fds'; cat > '" + dir + "/stdin'; printf '%s ' \"$0\" \"$@\" > '" +
                             dir + "/argv'; env > '" + dir + "/env'; echo \"${KEL_RIDE_REFUSAL_FD-unset}\" > '" + dir +
                             "/refusal'; echo " + std::string(kRef);
  auto r = stage(script, StageRefusalSource::caller);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(kel::test::readFile(dir + "/stdin"), "secret-token-xyz");
  EXPECT_EQ(kel::test::readFile(dir + "/argv").find("secret-token-xyz"), std::string::npos);
  EXPECT_EQ(kel::test::readFile(dir + "/env").find("secret-token-xyz"), std::string::npos);
  EXPECT_EQ(kel::test::readFile(dir + "/refusal"), "unset\n");
  // Serves as the baseline: the descriptors a staging child has when no refusal pipe is passed.
  const std::string caller_fds = kel::test::readFile(dir + "/fds");

  auto with = stage("ls /proc/self/fd > '" + dir + "/fds'; cat >/dev/null; echo \"$KEL_RIDE_REFUSAL_FD\" > '" + dir +
                        "/refusal'; echo " + std::string(kRef),
                    StageRefusalSource::ride_verb);
  ASSERT_TRUE(with) << errorName(with.error());
  auto fd = kel::test::readFile(dir + "/refusal");
  ASSERT_FALSE(fd.empty());
  // Removes the newline that echo wrote, leaving the bare number.
  fd.pop_back();
  // The refusal pipe is the one descriptor the riding child gets on top of
  // what any child of this test process inherits.
  EXPECT_EQ(caller_fds.find("\n" + fd + "\n"), std::string::npos) << caller_fds;
  // Compares the listings as sets of lines, so their order does not matter. For example, a
  // baseline of 0, 1, 2, 3 and a refusal descriptor 5 must give exactly 0, 1, 2, 3, 5.
  auto lines = [](const std::string& t) {
    std::set<std::string> out;
    std::stringstream in(t);
    for (std::string l; std::getline(in, l);) out.insert(l);
    return out;
  };
  auto expected = lines(caller_fds);
  expected.insert(fd);
  EXPECT_EQ(lines(kel::test::readFile(dir + "/fds")), expected);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kel::ssh
