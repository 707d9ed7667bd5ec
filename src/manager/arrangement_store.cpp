/*
 * Decides which session may write a workspace by means of two files with different lifetimes. The
 * lock is held through a guard's descriptor and goes when the guard does, while the claim is a
 * token in a file that outlasts the guard. A caller takes the lock first and then reads, replaces
 * or hands back the claim through the same guard. The claim methods don't check that the lock is
 * held, so a guard straight from openWriterGuard gives them no protection against a concurrent
 * change.
 */
#include "manager/arrangement_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"

namespace kel::arrangement_store {
namespace {

constexpr auto kLog = log::scoped("arrangement_store");
constexpr std::size_t kPathMax = 4096;
constexpr std::uint64_t kLockWaitNs = 5'000'000'000;
constexpr std::uint64_t kLockPollNs = 20'000'000;
// The written form takes 33 bytes, which leaves 31 for surrounding blanks.
constexpr std::size_t kClaimReadMax = 64;

Result<void> makeDir(const std::string& path) {
  if (auto made = fs_compat::makeDirAbsolute(path, 0700); !made && made.error() != Error::PathAlreadyExists) {
    return fail(made.error());
  }
  return {};
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The sum is made in 128 bits, so even the largest 64-bit wait can't overflow it.
Deadline Deadline::after(std::uint64_t ns) { return Deadline{io_ctx::systemClock().monotonicNs() + static_cast<__int128>(ns)}; }

std::uint64_t Deadline::remainingNs() const {
  const __int128 left = awake_ns - io_ctx::systemClock().monotonicNs();
  // A deadline in the past gives 0; without the test, a difference of -30 would turn into a huge
  // unsigned wait.
  return left <= 0 ? 0 : static_cast<std::uint64_t>(left);
}

std::string tokenText(Token token) {
  std::array<std::uint8_t, 16> bytes{};
  // Filled from the last byte backwards, so the most significant digits come first, the order
  // readClaim expects. Token 0x1f gives thirty zeros and then "1f".
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(token & 0xff);
    token >>= 8;
  }
  return hex::lower(bytes.data(), bytes.size());
}

Token drawToken() {
  std::array<std::uint8_t, 16> bytes{};
  io_ctx::randomBytes(bytes.data(), bytes.size());
  Token token = 0;
  for (std::uint8_t b : bytes) token = (token << 8) | b;
  // 0 is the value a session manager's token field starts with, so a draw of 0 is turned into 1 to
  // keep a real token distinct from it.
  return token == 0 ? 1 : token;
}

WriterGuard::WriterGuard(WriterGuard&& other) noexcept
    : claim_path_(std::move(other.claim_path_)), slug_(std::move(other.slug_)), fd_(other.fd_) {
  // Without this both guards would close the same descriptor, and the second close could hit an
  // unrelated file that had since been given the number.
  other.fd_ = -1;
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    // The lock this guard held is released before it takes over the other's. The self-assignment
    // test above keeps a guard from closing its own descriptor here.
    deinit();
    claim_path_ = std::move(other.claim_path_);
    slug_ = std::move(other.slug_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void WriterGuard::deinit() {
  // -1 marks a guard that holds nothing: default built, moved from or already released. That makes
  // repeated calls harmless.
  if (fd_ == -1) return;
  // Unlocking explicitly matters because a flock belongs to the open file description: a copy of
  // the descriptor inherited by a forked child would otherwise keep the lock after this close.
  if (auto unlocked = posix_compat::flock(fd_, posix_compat::LOCK::UN); !unlocked) {
    kLog.warn("workspace writer unlock failed fd={} err={}", fd_, errorName(unlocked.error()));
  }
  ::close(fd_);
  fd_ = -1;
}

Result<WriterGuard> openWriterGuard(std::string_view home, std::string_view slug) {
  if (slug.empty()) return fail(Error::EmptyWorkspaceSlug);
  const std::string dir = std::string(home) + "/workspace-writers";
  std::string claim = dir + "/" + std::string(slug) + ".writer";
  // The 5 is the length of ".lock", the suffix of the longer of the two paths. A claim path of
  // 4091 bytes passes and one of 4092 is refused.
  if (claim.size() + 5 > kPathMax) return fail(Error::NoSpaceLeft);
  KEL_TRY_VOID(makeDir(std::string(home)));
  KEL_TRY_VOID(makeDir(dir));
  const std::string lock_path = claim + ".lock";
  // The lock has a file of its own because the claim is replaced by rename: a lock on the claim
  // would stay with the old file, and the next process would lock the new one unhindered.
  const int lock = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT));
  WriterGuard guard;
  guard.claim_path_ = std::move(claim);
  guard.slug_ = std::string(slug);
  guard.fd_ = lock;
  return guard;
}

// A lock held elsewhere is a success without a guard, so a caller has to check the result and then
// the optional. Since each guard opens the lock file itself, a second guard in the same process is
// shut out as well.
Result<std::optional<WriterGuard>> tryAcquireWriterGuard(std::string_view home, std::string_view slug) {
  auto guard = KEL_TRY(openWriterGuard(home, slug));
  for (;;) {
    auto locked = posix_compat::flock(guard.fd(), posix_compat::LOCK::EX | posix_compat::LOCK::NB);
    if (locked) return std::optional<WriterGuard>(std::move(guard));
    if (locked.error() == Error::Interrupted) continue;
    if (locked.error() == Error::WouldBlock) return std::optional<WriterGuard>();
    return fail(locked.error());
  }
}

Result<WriterGuard> acquireWriterGuard(std::string_view home, std::string_view slug) {
  // The wait is counted from before the directories and the lock file are opened, so slow opening
  // shortens the polling.
  const Deadline deadline = Deadline::after(kLockWaitNs);
  auto guard = KEL_TRY(openWriterGuard(home, slug));
  for (;;) {
    auto locked = posix_compat::flock(guard.fd(), posix_compat::LOCK::EX | posix_compat::LOCK::NB);
    if (locked) return guard;
    if (locked.error() == Error::Interrupted) continue;
    if (locked.error() != Error::WouldBlock) return fail(locked.error());
    // Looked at only after a failed attempt, so the lock is tried at least once even if the time
    // is already up.
    const std::uint64_t left = deadline.remainingNs();
    if (left == 0) {
      kLog.warn("workspace writer lock timeout slug={}", text_sanitize::escapeControlsForLog(slug));
      return fail(Error::WorkspaceWriterLockTimeout);
    }
    // Sleeps for the poll interval or what is left, in whole milliseconds: 7,500,000 ns left gives
    // 7 ms. 400,000 ns would round down to 0, and the minimum of 1 keeps the loop from spinning.
    io_ctx::sleepMs(std::max<std::uint64_t>(1, std::min(left, kLockPollNs) / 1'000'000));
  }
}

Result<std::optional<Token>> WriterGuard::readClaim() const {
  auto opened = private_file::openOwnedAt(AT_FDCWD, claim_path_.c_str(), O_RDONLY);
  if (!opened) {
    if (opened.error() == Error::FileNotFound) return std::optional<Token>();
    return fail(opened.error());
  }
  auto file = std::optional<fs_compat::File>(std::in_place, *opened);
  std::array<char, kClaimReadMax> buf{};
  const std::size_t got = KEL_TRY(file->readAll(buf));
  std::string_view text(buf.data(), got);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // An empty or blank claim file is an error, unlike a missing one, which reads as nobody holding
  // the claim.
  if (text.size() != 32) return fail(Error::InvalidWorkspaceWriterClaim);
  Token token = 0;
  for (char c : text) {
    const int v = hex::digitValue(c);
    if (v < 0) return fail(Error::InvalidWorkspaceWriterClaim);
    // Each digit adds four bits, so the 32 digits fill the 128 bits exactly and none is shifted
    // out at the top.
    token = (token << 4) | static_cast<unsigned>(v);
  }
  return std::optional<Token>(token);
}

Result<void> WriterGuard::writeClaim(Token token) const {
  const std::string body = tokenText(token) + "\n";
  KEL_TRY_VOID(private_file::writeOwnedAt(AT_FDCWD, claim_path_.c_str(), body));
  return {};
}

Result<bool> WriterGuard::ownsClaim(Token token) const {
  auto current = KEL_TRY(readClaim());
  // A missing claim counts as not owned, while one that can't be read or parsed is returned as an
  // error and not as false.
  return current && *current == token;
}

Result<std::optional<Token>> WriterGuard::claim(Token token) const {
  // Read before writing, so a malformed claim stops the takeover and stays on disk. The lock must
  // be held across both steps, or a claim written in between would be replaced without being
  // returned. Claiming twice with one token returns that token as the previous one.
  auto previous = KEL_TRY(readClaim());
  KEL_TRY_VOID(writeClaim(token));
  return previous;
}

Result<void> WriterGuard::revoke() const {
  if (auto removed = fs_compat::deleteFileAbsolute(claim_path_); !removed && removed.error() != Error::FileNotFound) {
    return fail(removed.error());
  }
  return {};
}

Result<void> WriterGuard::restoreIfCurrent(Token token, std::optional<Token> previous) const {
  auto current = KEL_TRY(readClaim());
  // If 9 displaced 7 and 12 has since displaced 9, the session with 9 changes nothing here and
  // still succeeds. Had 9 still been current, 7 would be written back.
  if (!current || *current != token) return {};
  if (previous) return writeClaim(*previous);
  return revoke();
}

}  // namespace kel::arrangement_store
