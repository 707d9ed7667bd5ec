#include "program/program_resume_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "base/errno_error.h"
#include "base/posix_compat.h"
#include "state/process_birth.h"

namespace kel::program_resume_owner {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error goneOr(int e) { return errno_error::fromErrno(e, {{ENOENT, Error::OwnerGone}, {ESRCH, Error::OwnerGone}}, Error::OwnerUnknown); }

Result<int> openProcDir(std::int32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(goneOr(errno));
  return fd;
}

// The "stat" text of an open process directory (or, with AT_FDCWD, the
// file at `path`), in `buf`.
Result<std::string_view> readProcEntry(int dir, const std::string& path, std::span<char, 1024> buf) {
  const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(goneOr(errno));
  Fd guard(fd);
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  if (got.error != 0) {
    return fail(errno_error::fromErrno(got.error, {{ESRCH, Error::OwnerGone}}, Error::OwnerUnknown));
  }
  if (got.count >= buf.size()) return fail(Error::OwnerUnknown);
  return std::string_view(buf.data(), got.count);
}

// The ancestry walk reads each parent's "stat" through one open of its
// path, not a directory open and then the file: it runs for every report.
std::optional<std::int32_t> parentOf(std::int32_t pid) {
  std::array<char, 1024> buf;
  auto text = readProcEntry(AT_FDCWD, "/proc/" + std::to_string(pid) + "/stat", buf);
  if (!text) return std::nullopt;
  auto st = parseProcStat(*text);
  if (!st) return std::nullopt;
  return st->ppid;
}

// `parent` is the owner's own parent, from the status line the inspection
// has just read: reading it a second time would only cost another open for
// every report.
void collectAncestry(std::int32_t pid, std::int32_t parent, program_resume::OwnerFacts& facts) {
  facts.ancestry_len = 0;
  facts.ancestry[facts.ancestry_len++] = pid;
  std::optional<std::int32_t> next = parent;
  while (facts.ancestry_len < program_resume::kMaxAncestry) {
    if (!next || *next < 1) return;
    const std::int32_t cur = *next;
    facts.ancestry[facts.ancestry_len++] = cur;
    next = parentOf(cur);
  }
}

// The boot id, read once: it cannot change while this process lives, and
// every report's inspection needs it. None while it cannot be read.
const std::array<char, process_birth::kBootIdBytes>* bootId() {
  static std::mutex mu;
  static std::optional<std::array<char, process_birth::kBootIdBytes>> known;
  std::lock_guard hold(mu);
  if (!known) {
    if (auto id = process_birth::currentBootId()) known = *id;
  }
  return known ? &*known : nullptr;
}

template <class T>
bool parseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  std::string_view fields[5];
  std::size_t n = 0;
  std::size_t at = 0;
  while (n < 5) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    if (at >= rest.size()) return std::nullopt;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    fields[n++] = rest.substr(at, end - at);
    at = end;
  }
  ProcStat st;
  if (fields[0].size() != 1) return std::nullopt;
  st.state = fields[0][0];
  if (!parseDecimal(fields[1], st.ppid)) return std::nullopt;
  if (!parseDecimal(fields[4], st.tty_nr)) return std::nullopt;
  return st;
}

Result<program_resume::OwnerFacts> inspect(std::int32_t pid, std::uint64_t pty_device, std::uint32_t uid,
                                           std::span<char, 4096> cwd_buf) {
#ifndef __linux__
  (void)pid, (void)pty_device, (void)uid, (void)cwd_buf;
  return fail(Error::OwnerCheckUnsupported);
#else
  if (pid < 1) return fail(Error::OwnerGone);
  const int dir = KEL_TRY(openProcDir(pid));
  Fd guard(dir);
  struct statx sx {};
  if (::statx(dir, "", AT_EMPTY_PATH, STATX_UID, &sx) != 0 || !(sx.stx_mask & STATX_UID)) {
    return fail(Error::OwnerUnknown);
  }
  if (sx.stx_uid != uid) return fail(Error::OwnerWrongUser);
  std::array<char, 1024> buf;
  const std::string_view text = KEL_TRY(readProcEntry(dir, "stat", buf));
  const auto st = parseProcStat(text);
  if (!st) return fail(Error::OwnerUnknown);
  if (st->state == 'Z' || st->state == 'X') return fail(Error::OwnerZombie);
  if (st->tty_nr < 1) return fail(Error::OwnerWrongTerminal);
  const std::uint64_t tty = static_cast<std::uint64_t>(st->tty_nr);
  const std::uint64_t major = (tty >> 8) & 0xfff;
  const std::uint64_t minor = (tty & 0xff) | (((tty >> 20) & 0xfff) << 8);
  if ((major << 32 | minor) != pty_device) return fail(Error::OwnerWrongTerminal);
  program_resume::OwnerFacts facts;
  const auto* boot = bootId();
  if (!boot) return fail(Error::OwnerUnknown);
  std::memcpy(facts.birth.boot.data(), boot->data(), boot->size());
  const auto start = posix_compat::procStartTime(text);
  if (!start) return fail(Error::OwnerUnknown);
  facts.birth.start = *start;
  facts.birth.micros = 0;
  const ssize_t n = ::readlinkat(dir, "cwd", cwd_buf.data(), cwd_buf.size());
  // A link of the whole buffer may have been cut.
  if (n >= 1 && static_cast<std::size_t>(n) < cwd_buf.size()) facts.cwd = std::string_view(cwd_buf.data(), static_cast<std::size_t>(n));
  collectAncestry(pid, st->ppid, facts);
  return facts;
#endif
}

}  // namespace kel::program_resume_owner
