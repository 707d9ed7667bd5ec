// The workspace writer guard on disk: the claim file's bytes and modes, the
// hand-over between sessions claiming in turn, claim texts that read back or
// are refused, and a lock another process holds past the wait.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/posix_compat.h"
#include "manager/arrangement_store.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace arrangement_store_test {

using arrangement_store::Token;

// One session's claim protocol, each step under its own guard as the
// session manager takes it.
struct Session {
  std::string home;
  Token token = arrangement_store::drawToken();
  // Stays empty when no claim existed before. tearDown hands this value back, so it must survive
  // until then.
  std::optional<Token> displaced;
  // Returns void because the fatal ASSERT macros need a void function. mayWrite returns a bool and
  // so uses EXPECT.
  void claim() {
    auto guard = arrangement_store::acquireWriterGuard(home, "w-1");
    ASSERT_TRUE(guard);
    auto previous = guard->claim(token);
    ASSERT_TRUE(previous);
    // The one dereference strips the error layer. What remains is an optional that is empty for
    // the first claimant.
    displaced = *previous;
  }
  bool mayWrite() {
    auto guard = arrangement_store::acquireWriterGuard(home, "w-1");
    EXPECT_TRUE(guard);
    auto owns = guard->ownsClaim(token);
    // A claim that cannot be read counts as not owned.
    return owns && *owns;
  }
  void tearDown() {
    auto guard = arrangement_store::acquireWriterGuard(home, "w-1");
    ASSERT_TRUE(guard);
    // Succeeds even when a later session's token is in the file. In that case nothing is restored,
    // which the three-session sequence below relies on.
    ASSERT_TRUE(guard->restoreIfCurrent(token, displaced));
  }
};

TEST(WriterGuard, SessionsClaimInTurnAndHandTheClaimBack) {
  TempDir dir;
  const std::string claim = dir.path() + "/workspace-writers/w-1.writer";
  Session a{dir.path(), arrangement_store::drawToken(), std::nullopt}, b{dir.path(), arrangement_store::drawToken(), std::nullopt},
      c{dir.path(), arrangement_store::drawToken(), std::nullopt};
  a.claim();
  EXPECT_FALSE(a.displaced);
  EXPECT_EQ(kel::test::readFile(claim), arrangement_store::tokenText(a.token) + "\n");
  // 32 hex digits plus the newline.
  EXPECT_EQ(kel::test::readFile(claim).size(), 33u);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/workspace-writers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(claim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((claim + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  b.claim();
  EXPECT_EQ(b.displaced, a.token);
  EXPECT_FALSE(a.mayWrite());
  EXPECT_TRUE(b.mayWrite());
  b.tearDown();
  EXPECT_TRUE(a.mayWrite());

  // A third claim in between is left in place by the second's tear-down.
  b.claim();
  // Here c displaces b, while b still remembers a from its own second claim. That chain lets the
  // later tear-downs walk back from c to b to a.
  c.claim();
  b.tearDown();
  EXPECT_TRUE(c.mayWrite());
  // The third hands back to the writer it displaced, who hands back to the first.
  c.tearDown();
  EXPECT_TRUE(b.mayWrite());
  b.tearDown();
  EXPECT_TRUE(a.mayWrite());
  // The first session displaced nobody, so restoring its empty value removes the file.
  a.tearDown();
  EXPECT_FALSE(std::filesystem::exists(claim));
}

TEST(WriterGuard, ClaimTexts) {
  TempDir dir;
  // Taking the guard also creates the workspace-writers directory, which the plain file writes
  // below depend on.
  auto guard = arrangement_store::acquireWriterGuard(dir.path(), "w-1");
  ASSERT_TRUE(guard);
  // A missing file is a successful read with no claim, unlike the empty file in the table, which
  // is an error.
  EXPECT_EQ(*guard->readClaim(), std::nullopt);
  const std::string claim_path = dir.path() + "/workspace-writers/w-1.writer";
  const std::string digits = "00000000000000000000000000abcdef";
  // An empty token marks a text that must be refused: 31 digits, 33 digits, a non-hex character or
  // no bytes at all.
  struct Case {
    std::string text;
    std::optional<Token> token;
  } cases[] = {
      {digits + "\n", Token{0xabcdef}},
      {"  " + digits + "\t\r\n", Token{0xabcdef}},
      {digits + "\r\n", Token{0xabcdef}},
      {digits.substr(1) + "\n", std::nullopt},
      {digits + "0\n", std::nullopt},
      {"zz" + digits.substr(2) + "\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // readClaim opens the file.
    std::ofstream(claim_path, std::ios::binary) << c.text;
    auto read = guard->readClaim();
    if (c.token) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(*read, c.token) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), Error::InvalidWorkspaceWriterClaim) << c.text;
    }
  }
  auto empty = arrangement_store::openWriterGuard(dir.path(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::EmptyWorkspaceSlug);
}

TEST(WriterGuard, LockHeldElsewhereTimesOutAfterFiveSeconds) {
  TempDir dir;
  // The child reports on ready once it has tried for the lock, then blocks on done until the
  // parent lets it go.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Taken after the fork, so the lock belongs to the child. Leaving through _exit runs no
    // destructors, and the lock ends with the process.
    auto guard = arrangement_store::acquireWriterGuard(dir.path(), "w-1");
    char byte = guard ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has answered. Without this wait the parent could win the lock itself.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // Dereferencing the result shows that a busy lock is a success holding no guard, not an error.
  EXPECT_FALSE(*arrangement_store::tryAcquireWriterGuard(dir.path(), "w-1"));
  FdCapture err(2);
  const auto started = std::chrono::steady_clock::now();
  auto guard = arrangement_store::acquireWriterGuard(dir.path(), "w-1");
  const auto waited = std::chrono::steady_clock::now() - started;
  const std::string text = err.finish();
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), Error::WorkspaceWriterLockTimeout);
  // Set 100 ms under the five seconds to leave room for timer slack. There is no upper bound, as a
  // loaded machine may take longer.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_NE(text.find("workspace writer lock timeout slug=w-1"), std::string::npos) << text;
  (void)!::write(done[1], "x", 1);
  int status = 0;
  // Reaping the child first guarantees its lock is gone before the last attempt, which does not
  // wait.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(*arrangement_store::tryAcquireWriterGuard(dir.path(), "w-1"));
}

}  // namespace
}  // namespace kel::test
