/*
 * Keeps one small failure record per target in a locked file and decides from it whether a
 * connection attempt may start. Both Stamp operations go through underLock, which opens and locks
 * the file, reads the record as of the caller's evidence time, runs the decision and then unlocks.
 * An attempt is counted as a failure when it is allowed to fire, and clearIfAt resets the count
 * afterwards. Doubtful content reads as several failures, so damage delays attempts instead of
 * releasing them.
 */
#include "ssh/target_cooloff.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/sha256.h"

namespace kel::target_cooloff {

namespace {

constexpr TargetRecord conservative(std::int64_t m) { return {m, 0, kConservativeCount}; }


bool addOverflows(std::int64_t a, std::int64_t b, std::int64_t& out) { return __builtin_add_overflow(a, b, &out); }

std::optional<std::int64_t> mtimeMs(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return ms;
}

// The whole file up to `max` bytes; none for a failed read or a longer file.
std::optional<std::string> readBounded(int fd, std::size_t max) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  // The extra byte reveals an oversized file: a count of max + 1 means there is more than allowed.
  std::string buf(max + 1, '\0');
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  if (got.error != 0 || got.count > max) return std::nullopt;
  buf.resize(got.count);
  return buf;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first foreign byte, so "12x" would pass as 12 without the end check.
  // "-5" fails for the unsigned count but parses as a time; readTargetRecord refuses it there.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || s.front() == '+') return std::nullopt;
  return v;
}

Result<void> writeRecord(int fd, const TargetRecord& r) {
  // If the process dies between this and the write, the empty file reads as the conservative
  // record, not as zero failures.
  if (::ftruncate(fd, 0) != 0) return fail(Error::InputOutput);
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(Error::Unseekable);
  std::string text = std::to_string(r.failure_count) + " " + std::to_string(r.armed_at_ms) + " " +
                     std::to_string(r.cleared_at_ms) + "\n";
  fs_compat::File f(fd);
  auto w = f.writeAll(text);
  auto s = w ? f.sync() : Result<void>{};
  // The descriptor belongs to underLock, which still has to unlock and close it, so it is released
  // before either result can return.
  f.release();
  KEL_TRY_VOID(w);
  return s;
}

// Lock, read the record as of `evidence`, hand it to `step`, unlock.
template <class Step>
auto underLock(const std::string& path, std::int64_t evidence, Step step) -> decltype(step(0, TargetRecord{})) {
  auto opened = KEL_TRY(lockForUpdate(path, UpdateLockMode::bounded));
  TargetRecord record{};
  bool empty_new = false;
  if (opened.created) {
    struct stat st {};
    // Another process may have filled the file between its creation and the lock, so created alone
    // does not prove it is empty.
    empty_new = ::fstat(opened.fd, &st) == 0 && st.st_size == 0;
  }
  if (!empty_new) record = readTargetRecord(opened.fd, evidence);
  // The inner lambda contains the early return of a failed write, so the unlock and close below
  // still run.
  auto result = [&]() -> decltype(step(0, TargetRecord{})) {
    // A new file gets its zero record before step runs. If step then declines without writing, the
    // file would otherwise stay empty and read as six failures next time.
    if (opened.created) KEL_TRY_VOID(writeRecord(opened.fd, record));
    return step(opened.fd, record);
  }();
  (void)posix_compat::flock(opened.fd, posix_compat::LOCK::UN);
  ::close(opened.fd);
  return result;
}

}  // namespace

Result<Stamp> Stamp::init(std::string_view home, std::string_view target) {
  std::string dir = std::string(home) + "/target-cooloff";
  KEL_TRY(fs_compat::privateDirAbsolute(dir));
  auto hex = sha256::hex(sha256::digest(target));
  Stamp s;
  s.path_ = dir + "/" + std::string(hex.data(), 32) + ".cooloff";
  return s;
}

TargetRecord readTargetRecord(int fd, std::int64_t now) {
  auto mtime = mtimeMs(fd);
  if (!mtime) return conservative(now);
  // A modification time in the future is cut to now, so a conservative record is not armed ahead
  // of the clock.
  const std::int64_t m = std::min(*mtime, now);
  if (now - m > kForgetMs) return {};
  auto bytes = readBounded(fd, kStampMax);
  if (!bytes) return conservative(m);
  auto t = tokens(*bytes);
  if (t.size() != 3) return conservative(m);
  auto count = number<std::uint32_t>(t[0]);
  auto armed = number<std::int64_t>(t[1]);
  auto cleared = number<std::int64_t>(t[2]);
  if (!count || !armed || !cleared) return conservative(m);
  TargetRecord r{*armed, *cleared, *count};
  if (r.armed_at_ms < 0 || r.cleared_at_ms < 0) return conservative(m);
  std::int64_t horizon = 0;
  // Other processes' clocks may run ahead a little: with now at 1,000,000, times up to 1,060,000
  // are accepted.
  if (!addOverflows(now, kSkewMs, horizon) && (r.armed_at_ms > horizon || r.cleared_at_ms > horizon)) {
    return conservative(m);
  }
  // Arming raises the count and clearing zeroes it, so a latest event that disagrees with the
  // count marks a damaged record.
  if (r.armed_at_ms != 0 && r.armed_at_ms >= r.cleared_at_ms && r.failure_count == 0) return conservative(m);
  if (r.failure_count != 0 && r.armed_at_ms < r.cleared_at_ms) return conservative(m);
  std::int64_t sum = 0;
  if (r.failure_count != 0 && addOverflows(r.armed_at_ms, delayMs(r.failure_count), sum)) return conservative(m);
  std::int64_t later = std::max(r.armed_at_ms, r.cleared_at_ms);
  if (later != 0 && now - later > kForgetMs) return {};
  return r;
}

Result<std::optional<Decision>> Stamp::armOrDeferAtIf(std::int64_t evidence, const Decide& decide) const {
  return underLock(path_, evidence, [&](int fd, const TargetRecord& r) -> Result<std::optional<Decision>> {
    if (!decide(r)) return std::optional<Decision>{};
    // A success newer than this evidence makes the failure stale, so nothing is counted.
    if (r.cleared_at_ms > evidence) return std::optional<Decision>{};
    std::int64_t until_armed = 0;
    bool overflow = r.failure_count > 0 && addOverflows(r.armed_at_ms, delayMs(r.failure_count), until_armed);
    bool cooling = r.failure_count > 0 && (overflow || until_armed > evidence);
    // With 3 failures armed at 10,000 and evidence at 12,000, the delay of 8,000 runs to 18,000,
    // so the target is cooling. The armed time moves to 12,000 and the reported end becomes
    // 20,000.
    TargetRecord next{std::max(r.armed_at_ms, evidence), r.cleared_at_ms, r.failure_count};
    if (cooling) {
      KEL_TRY_VOID(writeRecord(fd, next));
      std::int64_t end = 0;
      std::int64_t wait = 60'000;
      if (!addOverflows(next.armed_at_ms, delayMs(next.failure_count), end)) {
        wait = std::min<std::int64_t>(std::max<std::int64_t>(0, end - evidence), 60'000);
      }
      return std::optional<Decision>{Decision{Decision::Kind::cooling, evidence + wait}};
    }
    // Stops at the maximum; wrapping to zero would make an armed record that readTargetRecord
    // takes for damaged.
    if (next.failure_count != std::numeric_limits<std::uint32_t>::max()) ++next.failure_count;
    KEL_TRY_VOID(writeRecord(fd, next));
    return std::optional<Decision>{Decision{Decision::Kind::fire, 0}};
  });
}

Result<bool> Stamp::clearIfAt(std::int64_t evidence, const Decide& decide) const {
  return underLock(path_, evidence, [&](int fd, const TargetRecord& r) -> Result<bool> {
    if (!decide(r)) return false;
    // Equality counts as too old as well: clearing at the armed time would leave armed equal to
    // cleared with a zero count, which reads back as damaged.
    if (r.armed_at_ms >= evidence) return false;
    KEL_TRY_VOID(writeRecord(fd, {r.armed_at_ms, std::max(r.cleared_at_ms, evidence), 0}));
    return true;
  });
}

}  // namespace kel::target_cooloff
