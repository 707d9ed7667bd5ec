/*
 * Keeps a home's two build records, daemon-build-order and daemon-legacy-yield, and the "kel" link
 * in its CLI directory. Starts consult the build-order record in two steps: checkVacancyOrder
 * refuses a target older than the recorded build, and reserveBuildOrder, which takes the Lock,
 * raises the record to the target. Readers tell an absent record from an unreadable one, and
 * callers decide what each means. Both records are written whole through writeAtomic, so a reader
 * should find the old text or the new one, and a failed write becomes a refusal naming the path
 * and the remedy.
 */
#include "daemon/daemon_build_order.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/keld_launcher.h"
#include "base/private_file.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"
#include "state/epoch.h"
#include "state/owned_files.h"

namespace kel::daemon_build_order {
namespace {


Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Empties `dir_fd` (visiting at most `remaining` entries in the whole tree);
// with `preserve_cli` an entry "kel" that is not a directory stays. `removed`
// is set when any entry went.
Result<void> clean(int dir_fd, bool preserve_cli, std::size_t& remaining, bool& removed) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and the caller's `dir_fd` stays open. The duplicate shares its read position with the
  // original, hence the rewind below.
  int dup = ::dup(dir_fd);
  if (dup < 0) return fail(openError(errno));
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return fail(openError(errno));
  }
  ::rewinddir(dir);
  Result<void> out{};
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The budget is shared by reference across the recursion and tested before it is spent: with
    // 4096, a tree of exactly 4096 entries passes and one more fails. The kept "kel" entry counts
    // too. What was removed before the failure stays removed.
    if (remaining == 0) {
      out = fail(Error::LauncherDirectoryTooLarge);
      break;
    }
    --remaining;
    // Whatever lies at the launcher's name is the link's to replace or
    // refuse, never emptied here: a directory there is someone's.
    if (preserve_cli && name == "kel") continue;
    std::string n(name);
    // Opening as a directory doubles as the type test. O_NOFOLLOW makes a symbolic link fail here,
    // so the link itself is unlinked below and the directory it points at is not entered.
    int sub = ::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      // The exception for "kel" holds at the top level alone; an entry of that name deeper down
      // goes with the rest.
      auto r = clean(sub, false, remaining, removed);
      ::close(sub);
      if (!r) {
        out = r;
        break;
      }
      if (::unlinkat(dir_fd, n.c_str(), AT_REMOVEDIR) != 0) {
        out = fail(openError(errno));
        break;
      }
      removed = true;
      continue;
    }
    if (errno != ENOTDIR && errno != ELOOP) {
      out = fail(openError(errno));
      break;
    }
    // ENOENT means the entry vanished after readdir returned it, which is the result wanted, so
    // the sweep goes on.
    if (::unlinkat(dir_fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      out = fail(openError(errno));
      break;
    }
    removed = true;
  }
  ::closedir(dir);
  return out;
}

// Replaces the file, then syncs `dir`, which must be the directory holding `path`: without that
// sync the new name could be lost in a crash even though the file's bytes were written. An error
// from the sync comes after the replacement, so the new file may already be in place.
Result<void> writeAtomic(const std::string& path, std::string_view bytes, const std::string& dir) {
  KEL_TRY_VOID_DROP_PATH(owned_files::writeReplacing(path, bytes, /*durable=*/true));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(openError(errno));
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return fail(Error::InputOutput);
  return {};
}

}  // namespace

Result<void> writeMarker(const std::string& path, std::string_view bytes, const std::string& dir) {
  return writeAtomic(path, bytes, dir);
}

// Polls without blocking so that the deadline can be kept. The clock is read after a failed try,
// so a deadline already past still gets one attempt. `deadline_ms` is wall-clock time, not a
// duration. On success the returned Lock takes the descriptor; every failure after the open closes
// it.
name_refusal::Refused<Lock> Lock::acquire(std::string_view home, std::int64_t deadline_ms) {
  std::string path = std::string(home) + "/daemon-build-order.lock";
  // The extra one is the terminating NUL, so a path may have at most 4095 bytes.
  if (path.size() + 1 > 4096) return fail(Error::NoSpaceLeft);
  int fd = KEL_TRY(owned_files::openOrCreate(path, O_WRONLY));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock(std::string(home), fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      Error e = openError(errno);
      ::close(fd);
      return fail(e);
    }
    if (io_ctx::systemClock().wallMs() >= deadline_ms) {
      ::close(fd);
      return fail(Error::BuildOrderLockBusy);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Closing the descriptor drops the flock. Setting it to -1 makes a second release do nothing,
// rather than close a number that may since belong to another file.
void Lock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Leaves the CLI directory holding nothing but the "kel" link to keld_launcher::kFromSibling. The
// sweep runs first and spares that name unless it is reached inside a subdirectory; the link is
// then compared and replaced if it differs.
name_refusal::Refused<void> Lock::repairCliLink() const {
  std::string dir = home_dirs::kCli.at(home_);
  if (dir.size() + 1 > 4096) return fail(Error::NoSpaceLeft);
  // Emptied below, so it is opened without following a link: a link at the
  // name would have this sweep empty the directory it points at.
  int dfd = KEL_TRY(fs_compat::privateDir(dir)).release();
  std::size_t remaining = 4096;
  bool changed = false;
  if (auto r = clean(dfd, true, remaining, changed); !r) {
    ::close(dfd);
    return r;
  }
  char target[4096];
  ssize_t n = ::readlinkat(dfd, "kel", target, sizeof target);
  // ENOENT means nothing lies at the name and EINVAL that it is not a link. Both go on to the
  // replacement below, which decides whether that entry may be replaced.
  if (n < 0 && errno != ENOENT && errno != EINVAL) {
    Error e = openError(errno);
    ::close(dfd);
    return fail(e);
  }
  // The test for a negative `n` must come first: converted to a size it would be a huge length for
  // the view.
  if (n < 0 || std::string_view(target, static_cast<std::size_t>(n)) != keld_launcher::kFromSibling) {
    // The home's one road for a link: made at a fresh name and renamed over
    // "kel"; a pipe, a directory or another account's file there is
    // refused, named, and left as it was.
    if (auto put = private_file::Replacement::replaceLink(dfd, "kel", keld_launcher::kFromSibling); !put) {
      ::close(dfd);
      return fail(name_refusal::at(dir + "/kel", put.error()));
    }
    changed = true;
  }
  // A directory this call left as it found it has nothing of ours to make
  // durable (whoever changed it synced it), and syncing it anyway waits for
  // the file system's journal on every warm ensure.
  if (!changed) {
    ::close(dfd);
    return {};
  }
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return fail(Error::InputOutput);
  return {};
}

// Absent is reported for a missing file alone. Any other failure to open, read or parse is
// unreadable, which reserveBuildOrder overwrites with a warning.
Read read(std::string_view home) {
  std::string path = std::string(home) + "/daemon-build-order";
  if (path.size() + 1 > 4096) return {Read::Kind::unreadable, {}};
  auto opened = owned_files::openRead(path);
  if (!opened) return {opened.error() == Error::FileNotFound ? Read::Kind::absent : Read::Kind::unreadable, {}};
  const int fd = *opened;
  char buf[135];
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  ::close(fd);
  if (got.error != 0) return {Read::Kind::unreadable, {}};
  auto parsed = build_order_marker::parse(std::string_view(buf, got.count));
  if (!parsed) return {Read::Kind::unreadable, {}};
  return {Read::Kind::marked, *parsed};
}

}  // namespace kel::daemon_build_order

namespace kel::daemon {
namespace {
constexpr auto log = log::scoped("daemon");

// "BuildOrderWriteFailed (<cause>)", the refusal's code when a marker could
// not be written.
std::string writeFailedCode(Error cause) {
  std::string code(errorName(Error::BuildOrderWriteFailed));
  code += " (";
  code += errorName(cause);
  code += ')';
  return code;
}

// What to do about a marker kel could not write: write access, unless
// something other than a file of this account lies at its name, which is
// named to be moved aside (a new marker is written at the next start).
std::string writeFailedRemedy(const std::string& path, Error cause) {
  if (std::string named = owned_files::foreignNote(path, cause); !named.empty()) {
    return "Nothing was signalled. " + named + ".";
  }
  return "Nothing was signalled. Restore write access to this file and its directory, then reconnect.";
}
}  // namespace

// Refuses only a target strictly older than the mark; the same build passes. An absent or
// unreadable mark gives nothing to compare with and passes as well. This check reads without
// taking the Lock and writes nothing.
Result<void> checkVacancyOrder(const build_order::Build& target, std::string_view home,
                               build_order::Refusal* refusal) {
  auto mark = daemon_build_order::read(home);
  if (mark.kind != daemon_build_order::Read::Kind::marked) return {};
  if (build_order::Build::order(target, mark.build) != std::strong_ordering::less) return {};
  build_order::Refusal local;
  // `refusal` may be null; the local one then carries the labels, so the warning is still logged.
  build_order::Refusal& r = refusal ? *refusal : local;
  r.setLabels(errorName(Error::DeployDowngradeRefused), target, mark.build, {"local", home}, kDowngradeRemedy);
  log.warn("{}", r.message());
  return fail(Error::DeployDowngradeRefused);
}

// The record moves only forward: a mark equal to or newer than `target` is left as it is and
// counts as success. Success therefore does not mean that the record names `target`. Taking the
// Lock by reference ties the read, comparison and write to one holder, and the home comes from it.
Result<void> reserveBuildOrder(const daemon_build_order::Lock& lock, const build_order::Build& target,
                               build_order::Refusal* refusal) {
  const std::string& home = lock.home();
  auto mark = daemon_build_order::read(home);
  if (mark.kind == daemon_build_order::Read::Kind::marked &&
      build_order::Build::order(mark.build, target) != std::strong_ordering::less) {
    return {};
  }
  if (mark.kind == daemon_build_order::Read::Kind::unreadable) {
    constexpr auto bo_log = log::scoped("daemon_build_order");
    bo_log.warn("overwriting unreadable {}/daemon-build-order", text_sanitize::escapeControlsForLog(home));
  }
  std::array<char, build_order_marker::kMarkerMax> buf{};
  std::string path = home + "/daemon-build-order";
  auto written = daemon_build_order::writeMarker(path, target.marker(buf), home);
  if (written) return {};
  build_order::Refusal local;
  build_order::Refusal& r = refusal ? *refusal : local;
  std::string code = writeFailedCode(written.error());
  r.setLabels(code, target, build_order::UnknownBuild{}, {"local", path}, writeFailedRemedy(path, written.error()));
  log.warn("{}", r.message());
  return fail(Error::BuildOrderWriteFailed);
}

}  // namespace kel::daemon

namespace kel::daemon_legacy_yield {
namespace {

// The format's first line, written by render and required by parse; changing it makes existing
// records unreadable.
constexpr std::string_view kHeader = "kel-legacy-yield 1\n";

// The length must match exactly, and capitals pass only with `any_case`.
bool isHexN(std::string_view s, std::size_t n, bool any_case) {
  if (s.size() != n) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (any_case && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Accepts the 8-4-4-4-12 form of a UUID, which puts the dashes at offsets 8, 13, 18 and 23.
bool isBootId(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHexN(s.substr(i, 1), 1, true)) return false;
  }
  return true;
}

// Digits only, no sign or space; leading zeros are accepted. The largest 64-bit value has 20
// digits, so longer text is turned away first.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t next = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Catches wrap-around: for 18446744073709551616 the last step wraps to 0, and 0 / 10 is not
    // the 1844674407370955161 held in `v`.
    if (next / 10 != v) return std::nullopt;
    v = next;
  }
  return v;
}

}  // namespace

// All or nothing: one bad line makes the whole record unreadable, with no entries. A header with
// no lines after it is a loaded, empty record.
Read parse(std::string_view text) {
  Read bad{Read::Kind::unreadable, {}};
  if (!text.starts_with(kHeader)) return bad;
  std::string_view rest = text.substr(kHeader.size());
  // With the last byte known to be a newline, the find in the loop succeeds each time and `nl + 1`
  // stays within `rest`.
  if (!rest.empty() && rest.back() != '\n') return bad;
  Read out{Read::Kind::loaded, {}};
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.empty() || out.entries.size() == kMaxEntries) return bad;
    std::vector<std::string_view> f;
    std::size_t pos = 0;
    while (true) {
      auto sp = line.find(' ', pos);
      // Each single space separates, so a doubled or trailing space yields an empty field and the
      // line fails the count of six.
      f.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    if (f.size() != 6 || !isHexN(f[0], 64, false) || !isBootId(f[1])) return bad;
    auto pid = decimal(f[2]);
    auto start = decimal(f[3]);
    // The upper bound is the largest int32, which keeps the narrowing cast below exact.
    if (!pid || *pid < 1 || *pid > 0x7fffffff || !start) return bad;
    if (f[5] != "unknown" && !isHexN(f[5], 7, false)) return bad;
    auto legacy = build_order::LegacyBuild::init(f[4], f[5]);
    if (!legacy || !build_order_marker::isSemver(f[4]) || f[4].size() > 32) return bad;
    // A hash may appear once, so a lookup by hash has one answer.
    for (const auto& e : out.entries) {
      if (e.hash == f[0]) return bad;
    }
    out.entries.push_back(Entry{{*start, static_cast<std::int32_t>(*pid), std::string(f[1])}, std::string(f[0]), *legacy});
  }
  return out;
}

Read read(std::string_view home) {
  std::string path = std::string(home) + "/daemon-legacy-yield";
  auto opened = owned_files::openRead(path);
  if (!opened) return {opened.error() == Error::FileNotFound ? Read::Kind::absent : Read::Kind::unreadable, {}};
  const int fd = *opened;
  std::string text;
  // 5619 is the 19-byte header plus 32 lines of 175 bytes, the longest render can write from
  // parsed fields: 64 + 36 + 10 + 20 + 32 + 7, five spaces and a newline.
  const posix_compat::Filled got = posix_compat::readToEnd(fd, text, 5619);
  ::close(fd);
  if (got.error != 0 || text.size() >= 5620) return {Read::Kind::unreadable, {}};
  return parse(text);
}

// Field order and spacing must match parse. The sha is cut to the seven characters parse demands;
// "unknown", which it also accepts, has seven letters and survives the cut.
std::string render(const std::vector<Entry>& entries) {
  std::string out(kHeader);
  for (const auto& e : entries) {
    out += e.hash + " " + e.instance.boot_id + " " + std::to_string(e.instance.pid) + " " +
           std::to_string(e.instance.start) + " " + std::string(e.build.versionText()) + " " +
           std::string(e.build.shaText().substr(0, 7)) + "\n";
  }
  return out;
}

}  // namespace kel::daemon_legacy_yield

namespace kel::daemon {

// Joins the record with this machine's current boot id. If that id cannot be read or lacks the
// UUID form, `boot_id` keeps its default and the record is still returned.
YieldState YieldState::read(std::string_view home) {
  YieldState y;
  y.record = daemon_legacy_yield::read(home);
  if (auto boot = epoch::readBootId(); boot && boot->size() == 36) {
    bool ok = true;
    for (std::size_t i = 0; i < 36 && ok; ++i) {
      char c = (*boot)[i];
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      ok = dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (ok) y.boot_id = *boot;
  }
  return y;
}

// Rewrites the whole file from the caller's `reading` plus `entry`, so whatever was recorded after
// that reading is lost; callers need to keep other writers out between the two. The entry's hash
// must not be in the reading already, since parse rejects duplicates. `reading` itself is not
// updated.
Result<void> recordLegacyYield(std::string_view home, const daemon_legacy_yield::Read& reading,
                               const build_order::Build& target, const daemon_legacy_yield::Entry& entry,
                               build_order::Refusal* refusal) {
  std::vector<daemon_legacy_yield::Entry> entries = reading.entries;
  entries.push_back(entry);
  std::string path = std::string(home) + "/daemon-legacy-yield";
  auto written = daemon_build_order::writeMarker(path, daemon_legacy_yield::render(entries), std::string(home));
  if (!written) {
    build_order::Refusal local;
    build_order::Refusal& r = refusal ? *refusal : local;
    std::string code = writeFailedCode(written.error());
    r.setLabels(code, target, entry.build, {"local", path}, writeFailedRemedy(path, written.error()));
    log.warn("{}", r.message());
    return fail(Error::BuildOrderWriteFailed);
  }
  log.info("legacy yield recorded pid={} start={} version={}", entry.instance.pid, entry.instance.start,
           entry.build.versionText());
  return {};
}

}  // namespace kel::daemon
