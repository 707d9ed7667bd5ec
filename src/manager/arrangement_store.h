// The workspace writer guard: which of the session managers working on one
// workspace (one home, one workspace slug) may write its arrangement and
// roster. The session manager claims the workspace at construction, checks
// its claim before each write and hands it back at tear-down; the client
// process, any thread, one guard per call.
//
// Files under <home>/workspace-writers/ (created 0700):
//   <slug>.writer        the claim: the writer's 128-bit token as exactly 32
//                        lower-case hexadecimal digits, zero-padded, then one
//                        line feed (33 bytes); absent when nobody holds it.
//                        Replaced only by rename, so a reader never sees a
//                        partial claim.
//   <slug>.writer.lock   empty, 0600, kept; its exclusive flock serialises
//                        every read-modify-write of the claim.
//   .kel-tmp-<16 hex>    one claim write in progress (0600).
// A token is never 0. A claim with surrounding blanks or CRLF reads back;
// anything else is InvalidWorkspaceWriterClaim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::arrangement_store {

using Token = unsigned __int128;

// A point on the monotonic clock in nanoseconds.
struct Deadline {
  __int128 awake_ns = 0;
  static Deadline after(std::uint64_t ns);
  std::uint64_t remainingNs() const;
};

class WriterGuard {
 public:
  WriterGuard() = default;
  ~WriterGuard() { deinit(); }
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

  // The claim; none when the claim file does not exist.
  Result<std::optional<Token>> readClaim() const;
  // Replaces the claim atomically; the old claim stays on any failure.
  Result<void> writeClaim(Token token) const;
  Result<bool> ownsClaim(Token token) const;
  // Writes `token` and returns the claim it replaced.
  Result<std::optional<Token>> claim(Token token) const;
  // At tear-down: while the claim is still `token`, hands it back to
  // `previous` (or removes it when nobody was displaced); another session's
  // claim is left alone.
  Result<void> restoreIfCurrent(Token token, std::optional<Token> previous) const;
  // Removes the claim; an already missing claim counts as removed.
  Result<void> revoke() const;
  // Unlocks and closes the lock descriptor; never fails.
  void deinit();

  int fd() const { return fd_; }

 private:
  friend Result<WriterGuard> openWriterGuard(std::string_view home, std::string_view slug);
  std::string claim_path_;
  std::string slug_;
  int fd_ = -1;
};

// Creates the directories, opens (creating) the lock file; takes no lock.
// EmptyWorkspaceSlug, NoSpaceLeft for a path beyond 4096 bytes, directory
// and open errors.
Result<WriterGuard> openWriterGuard(std::string_view home, std::string_view slug);
// Takes the lock, polling every 20 ms for at most 5 s: the warning
// "workspace writer lock timeout slug=…" and WorkspaceWriterLockTimeout.
Result<WriterGuard> acquireWriterGuard(std::string_view home, std::string_view slug);
// One attempt without waiting: none while another process holds the lock.
Result<std::optional<WriterGuard>> tryAcquireWriterGuard(std::string_view home, std::string_view slug);

// 32 lower-case hexadecimal digits.
std::string tokenText(Token token);
// A fresh random token (never 0).
Token drawToken();

}  // namespace kel::arrangement_store
