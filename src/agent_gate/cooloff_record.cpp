/*
 * Reads a failure count and its time from a small record file, turns them into a remaining wait,
 * and opens such a file under an exclusive lock for a writer. remainingMs goes through read, which
 * opens the path and hands the descriptor to readFromFile; the resulting state goes to
 * remainingForState, where delayMs gives the length of the wait. A recent record that cannot be
 * understood yields a high count rather than an error, so damage lengthens the wait instead of
 * ending it. lockForUpdate only opens and locks; writing the record is left to its caller.
 */
#include "agent_gate/cooloff_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>

#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/private_file.h"

namespace kel::cooloff_record {

namespace {

std::int64_t statMs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole file from its start, up to `max` bytes; none for a failed read
// or a longer file.
std::optional<std::string> readBounded(int fd, std::size_t max) {
  // The one spare byte tells a file of exactly `max` bytes from a longer one: 32 bytes read is
  // accepted, 33 is refused.
  std::string buf(max + 1, '\0');
  std::size_t n = 0;
  while (n < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + n, buf.size() - n, static_cast<off_t>(n));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  if (n > max) return std::nullopt;
  buf.resize(n);
  return buf;
}

}  // namespace

std::int64_t delayMs(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 6) return 60'000;
  // The shift is at most 4 here, as 0 and 6 upwards have returned: 3 failures give 2000 << 2 =
  // 8,000 ms.
  return 2000LL << (failures - 1);
}

std::int64_t remainingForState(const State& state, std::int64_t now_ms) {
  // With a failure at 10,000, a count of 2 and now at 12,500 this is 10,000 + 4,000 - 12,500 =
  // 1,500 ms.
  const std::int64_t left = state.mtime_ms + delayMs(state.fail_count) - now_ms;
  return left > 0 ? left : 0;
}

std::int64_t remainingMs(std::string_view path, std::int64_t now_ms) {
  auto s = read(path, now_ms);
  return s ? remainingForState(*s, now_ms) : 0;
}

std::optional<State> readFromFile(int fd, std::int64_t now) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return State{now, kConservativeCount};
  // Without the clamp a modification time in the future would stretch the wait beyond the delay
  // itself.
  const std::int64_t m = std::min(statMs(st), now);
  if (now - m > kStaleAfterMs) return std::nullopt;
  auto bytes = readBounded(fd, kCountMax);
  if (!bytes) return State{m, kConservativeCount};
  std::string_view s = *bytes;
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must use up the whole trimmed text: "3x" parses as 3 but leaves p before the end,
  // so it counts as damaged.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n == 0) return State{m, kConservativeCount};
  return State{m, n};
}

std::optional<State> read(std::string_view path_view, std::int64_t now) {
  const std::string path(path_view);
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  const int fd = opened ? *opened : -1;
  if (fd < 0) {
    if (opened.error() == Error::FileNotFound) return std::nullopt;
    // An existing file that cannot be opened may still be examined by path, so that its age can
    // expire it like a readable record.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return State{now, kConservativeCount};
    const std::int64_t m = std::min(statMs(st), now);
    if (now - m > kStaleAfterMs) return std::nullopt;
    return State{m, kConservativeCount};
  }
  auto s = readFromFile(fd, now);
  ::close(fd);
  return s;
}

Result<OpenedFile> lockForUpdate(std::string_view path_view, UpdateLockMode mode) {
  const std::string path(path_view);
  const auto deadline = io_ctx::MonotonicMs::now().plus(kLockBudgetMs);
  auto expired = [&] {
    return mode == UpdateLockMode::bounded && io_ctx::MonotonicMs::now().reached(deadline);
  };
  for (;;) {
    bool created = false;
    auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDWR);
    if (!opened && opened.error() == Error::FileNotFound) {
      // O_EXCL lets one of two racing creators win; the loser goes round and opens the winner's
      // file, so `created` is true for the winner alone.
      opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL);
      if (!opened && opened.error() == Error::PathAlreadyExists) continue;
      created = opened.has_value();
    }
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    if (mode == UpdateLockMode::bounded) {
      auto r = posix_compat::flock(fd, posix_compat::LOCK::EX | posix_compat::LOCK::NB);
      if (!r) {
        ::close(fd);
        if (r.error() != Error::WouldBlock) return fail(r.error());
        if (expired()) return fail(Error::StampLockTimeout);
        io_ctx::sleepMs(kLockPauseMs);
        continue;
      }
    } else {
      for (;;) {
        auto r = posix_compat::flock(fd, posix_compat::LOCK::EX);
        if (r) break;
        if (r.error() == Error::Interrupted) continue;
        ::close(fd);
        return fail(r.error());
      }
    }
    // The lock belongs to the inode, not to the name. If the path was replaced during the wait,
    // this lock would guard a file that later openers no longer reach, so inode and device are
    // compared.
    struct stat open_st {}, path_st {};
    const bool same = ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &path_st) == 0 &&
                      open_st.st_ino == path_st.st_ino && open_st.st_dev == path_st.st_dev;
    if (same) return OpenedFile{fd, created};
    const int stat_errno = errno;
    (void)posix_compat::flock(fd, posix_compat::LOCK::UN);
    ::close(fd);
    if (stat_errno != ENOENT && stat_errno != 0) return fail(Error::Unexpected);
    if (expired()) return fail(Error::StampLockTimeout);
  }
}

}  // namespace kel::cooloff_record
