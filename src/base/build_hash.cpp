#include "base/build_hash.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/assert.h"
#include "base/build_order.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "base/thread_start.h"
#include "base/wyhash.h"

namespace kel::build_hash {

namespace {

constexpr std::uint64_t kMaxExecutable = 1ull << 32;
// The image can be hundreds of megabytes: large reads keep the syscalls and
// deadline checks few.
constexpr std::size_t kChunk = 1 << 18;
// Comparing reads two files a chunk at a time and compares the chunks while
// they are still in the processor's cache: chunks of 64 KiB compared 15 MB a
// quarter faster than kChunk did.
constexpr std::size_t kCompareChunk = 1 << 16;

Result<std::size_t> readChunk(int fd, std::span<char> chunk, std::uint64_t offset) {
  auto n = posix_compat::pread(fd, chunk, static_cast<std::int64_t>(offset));
  if (!n) {
    log::default_log.warn("executable digest read failed err={}", errorName(n.error()));
    return fail(Error::ReadFailed);
  }
  return *n;
}

bool regularWithin(int fd, std::uint64_t limit, std::uint64_t& size) {
  auto st = posix_compat::fstat(fd);
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > limit) return false;
  size = static_cast<std::uint64_t>(st->st_size);
  return true;
}

Result<build_order_marker::Build> markedBuild(int fd, std::optional<std::int64_t> deadline_ms) {
  auto inspection = KEL_TRY(build_order::inspectOpenFileUntil(fd, deadline_ms.value_or(INT64_MAX)));
  const auto* build = std::get_if<build_order_marker::Build>(&inspection);
  if (!build) return fail(Error::DaemonBuildOrderUnreadable);
  return *build;
}

// ---- the digest cache

constexpr std::string_view kCacheName = "executable-digests";
constexpr std::uint64_t kCheckSeed = 0x6b656c2d64696773;  // "kel-digs"
constexpr std::size_t kLineMax = 5 * 20 + 64 + 16 + 8;

// File systems known to keep a file's times to the nanosecond on this
// machine's clock (not a server's): ext4, XFS, Btrfs and tmpfs.
bool localFineTimes(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// How far a file's times may lag the wall clock: they come from the coarse
// clock, one tick behind at most. Twice that and a millisecond more.
std::int64_t timeLagNs() { return 2 * io_ctx::wallCoarseTickNs() + 1'000'000; }

std::string keyText(const FileStamp& s) {
  return std::to_string(s.identity.device) + ' ' + std::to_string(s.identity.inode) + ' ' + std::to_string(s.size) +
         ' ' + std::to_string(s.modified_ns) + ' ' + std::to_string(s.changed_ns) + ' ';
}

std::string checkText(std::string_view body) {
  const std::uint64_t h = wyhash::hash(kCheckSeed, body.data(), body.size());
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
  std::string out;
  hex::appendLower(out, be, sizeof be);
  return out;
}

std::string entryLine(const FileStamp& s, const Digest& d) {
  std::string body = keyText(s) + std::string(text(d)) + ' ';
  return body + checkText(body) + '\n';
}

// The key text and digest of one checked line, or nothing.
std::optional<std::pair<std::string_view, Digest>> parseLine(std::string_view line) {
  if (line.size() < 64 + 16 + 2 || line.size() > kLineMax) return std::nullopt;
  std::string_view check = line.substr(line.size() - 16);
  std::string_view body = line.substr(0, line.size() - 16);
  if (checkText(body) != check || body[body.size() - 1] != ' ' || body[body.size() - 66] != ' ') return std::nullopt;
  std::string_view key = body.substr(0, body.size() - 65);
  std::string_view digest = body.substr(body.size() - 65, 64);
  Digest d{};
  for (std::size_t i = 0; i < 64; ++i) {
    if (!hex::isLowerDigit(digest[i])) return std::nullopt;
    d[i] = digest[i];
  }
  return std::pair{key, d};
}

std::vector<std::string_view> cacheLines(std::string_view all) {
  std::vector<std::string_view> lines;
  while (!all.empty() && lines.size() < DigestCache::kEntries) {
    const auto nl = all.find('\n');
    if (nl == std::string_view::npos) break;
    lines.push_back(all.substr(0, nl));
    all.remove_prefix(nl + 1);
  }
  return lines;
}

std::string readCache(const std::string& home) {
  auto dir = fs_compat::openDirAbsolute(home);
  if (!dir) return {};
  auto read = private_file::readOwnedAt(dir->fd(), std::string(kCacheName).c_str(),
                                        DigestCache::kEntries * (kLineMax + 1));
  if (!read || !*read) return {};
  return std::move(**read);
}

}  // namespace

DigestCache::DigestCache(std::string_view home)
    : home_(home), path_(std::string(home) + "/" + std::string(kCacheName)) {}

std::optional<Digest> DigestCache::find(const FileStamp& stamp) const {
  if (!stamp.complete) return std::nullopt;
  const std::string all = readCache(home_);
  const std::string key = keyText(stamp);
  for (std::string_view line : cacheLines(all)) {
    auto entry = parseLine(line);
    if (entry && entry->first == key) return entry->second;
  }
  return std::nullopt;
}

void DigestCache::record(int fd, const FileStamp& before, std::int64_t began_ns, const Digest& digest) const {
  if (!before.complete || before.changed_ns % 1'000'000'000 == 0) return;
  if (before.changed_ns >= began_ns - timeLagNs() || !localFineTimes(fd)) return;
  auto after = fileStamp(fd);
  if (!after || !(*after == before)) return;
  const std::string all = readCache(home_);
  std::string next = entryLine(before, digest);
  std::size_t kept = 1;
  for (std::string_view line : cacheLines(all)) {
    auto entry = parseLine(line);
    if (!entry || kept >= kEntries) continue;
    // One entry per file: an older stamp of the same file can never match.
    if (entry->first.starts_with(std::to_string(before.identity.device) + ' ' +
                                 std::to_string(before.identity.inode) + ' ')) {
      continue;
    }
    next.append(line).push_back('\n');
    ++kept;
  }
  (void)private_file::writeOwnedAt(AT_FDCWD, path_.c_str(), next);
}

Result<FileIdentity> fileIdentity(int fd) { return KEL_TRY(fileStamp(fd)).identity; }

Result<FileStamp> fileStamp(int fd) {
  struct statx stx{};
  constexpr unsigned kMask = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  if (::statx(fd, "", AT_EMPTY_PATH, kMask, &stx) != 0) {
    const char* name = ::strerrorname_np(errno);
    std::string_view symbol = name ? name : "UNKNOWN";
    if (symbol.starts_with('E')) symbol.remove_prefix(1);
    log::default_log.warn("main image statx failed errno={}", symbol);
    return fail(Error::ImageMetadataUnavailable);
  }
  if (!S_ISREG(stx.stx_mode)) return fail(Error::InvalidExecutable);
  auto ns = [](const statx_timestamp& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{{std::uint64_t(stx.stx_dev_major) << 32 | stx.stx_dev_minor, stx.stx_ino}, stx.stx_size,
                   ns(stx.stx_mtime), ns(stx.stx_ctime), (stx.stx_mask & kMask) == kMask};
}

Result<Digest> hashRetained(int fd, std::uint64_t expected_size, std::optional<std::int64_t> deadline_ms) {
  sha256::Hasher hasher;
  std::vector<char> chunk(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (deadline_ms && io_ctx::systemClock().wallMs() >= *deadline_ms) return fail(Error::DaemonReadyTimeout);
    auto n = KEL_TRY(readChunk(fd, chunk, total));
    if (n == 0) break;
    total += n;
    if (total > expected_size) return fail(Error::ExecutableChanged);
    hasher.update(chunk.data(), n);
  }
  if (total != expected_size) return fail(Error::ExecutableChanged);
  return sha256::hex(hasher.finish());
}

Result<fs_compat::File> openExecutable(std::string_view path) {
  KEL_ASSERT(!path.empty() && path.front() == '/');
  fs_compat::File file(
      KEL_TRY(posix_compat::openat(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0)));
  struct stat st = KEL_TRY(posix_compat::fstat(file.handle()));
  if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
  if (!S_ISREG(st.st_mode)) return fail(Error::PrivateFileNotRegular);
  // Back to blocking: the readers of the descriptor expect it.
  const int status = ::fcntl(file.handle(), F_GETFL);
  if (status < 0 || ::fcntl(file.handle(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  return file;
}

namespace {
// openExecutable for the readers whose callers know a file that is not an
// executable as InvalidExecutable.
Result<fs_compat::File> openAsExecutable(std::string_view path) {
  auto file = openExecutable(path);
  if (!file && (file.error() == Error::PrivateFileNotRegular || file.error() == Error::IsDir)) {
    return fail(Error::InvalidExecutable);
  }
  return file;
}
}  // namespace

Result<Digest> hashFile(std::string_view absolute_path) {
  KEL_ASSERT(!absolute_path.empty() && absolute_path.front() == '/');
  fs_compat::File file = KEL_TRY(openAsExecutable(absolute_path));
  std::uint64_t size = 0;
  if (!regularWithin(file.handle(), kMaxExecutable, size)) return fail(Error::InvalidExecutable);
  return hashRetained(file.handle(), size, std::nullopt);
}

Result<CurrentImage> CurrentImage::acquire(std::optional<std::int64_t> deadline_ms, const Executable* witness,
                                           const DigestCache* cache) {
  int raw = KEL_TRY(posix_compat::open("/proc/self/exe", O_RDONLY | O_CLOEXEC, 0));
  // The image must never occupy a standard stream.
  int fd = KEL_TRY(posix_compat::normalizeOwnedFd(raw));
  CurrentImage image;
  image.file_ = fs_compat::File(fd);
  image.stamp_ = KEL_TRY(fileStamp(fd));
  image.identity_ = image.stamp_.identity;
  build_order_marker::Build build = KEL_TRY(markedBuild(fd, deadline_ms));
  if (!(build == build_order_marker::ownBuild())) return fail(Error::DaemonBuildOrderUnreadable);
  std::uint64_t size = 0;
  if (!regularWithin(fd, kMaxExecutable, size)) return fail(Error::InvalidExecutable);
  // An installed executable runs again and again unchanged: its digest,
  // once found, is read back by the stamp taken before any reading, so a
  // file replaced or written since shows as another stamp and is hashed.
  const bool stamped = cache != nullptr && image.stamp_.size == size;
  if (stamped) {
    if (auto known = cache->find(image.stamp_)) {
      image.digest_ = *known;
      return image;
    }
  }
  // A session start runs its ensure child from a copy made a moment ago, too
  // new for its stamp to be trusted; the run target it was copied from is
  // known, and comparing with it reads the bytes once where hashing them
  // costs several times as much.
  if (witness != nullptr && witness->build() == build && witness->size() == size) {
    auto compared = sameBytesAsHashed(fd, *witness, deadline_ms);
    if (compared && *compared == Comparison::same) {
      image.digest_ = witness->digest();
      return image;
    }
  }
  const std::int64_t began = io_ctx::systemClock().wallNs();
  image.digest_ = KEL_TRY(hashRetained(fd, size, deadline_ms));
  if (stamped) cache->record(fd, image.stamp_, began, image.digest_);
  return image;
}

Result<Executable> Executable::fromOwnedFile(fs_compat::File file, std::uint64_t size_limit,
                                             std::optional<std::int64_t> deadline_ms, const DigestCache* cache) {
  Executable exe;
  exe.file_ = std::move(file);
  int fd = exe.file_.handle();
  auto st = KEL_TRY(posix_compat::fstat(fd));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > size_limit) {
    return fail(Error::InvalidExecutable);
  }
  exe.size_ = static_cast<std::uint64_t>(st.st_size);
  exe.build_ = KEL_TRY(markedBuild(fd, deadline_ms));
  // The stamp is taken before the hashing, so a write during it shows as
  // another stamp afterwards.
  auto stamp = fileStamp(fd);
  const bool stamped = stamp && stamp->size == exe.size_;
  if (stamped) exe.stamp_ = *stamp;
  if (cache != nullptr && stamped) {
    if (auto known = cache->find(exe.stamp_)) {
      exe.digest_ = *known;
      return exe;
    }
  }
  const std::int64_t began = io_ctx::systemClock().wallNs();
  exe.digest_ = KEL_TRY(hashRetained(fd, exe.size_, deadline_ms));
  if (cache != nullptr && stamped) cache->record(fd, exe.stamp_, began, exe.digest_);
  return exe;
}

std::optional<Executable> Executable::fromCache(fs_compat::File file, std::uint64_t size_limit,
                                               std::optional<std::int64_t> deadline_ms, const DigestCache& cache) {
  Executable exe;
  exe.file_ = std::move(file);
  int fd = exe.file_.handle();
  auto st = posix_compat::fstat(fd);
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > size_limit) return std::nullopt;
  exe.size_ = static_cast<std::uint64_t>(st->st_size);
  auto build = markedBuild(fd, deadline_ms);
  if (!build) return std::nullopt;
  exe.build_ = *build;
  auto stamp = fileStamp(fd);
  if (!stamp || stamp->size != exe.size_) return std::nullopt;
  exe.stamp_ = *stamp;
  auto known = cache.find(exe.stamp_);
  if (!known) return std::nullopt;
  exe.digest_ = *known;
  return exe;
}

namespace {

// One stretch of a comparison, [begin, end) of both files: whether it holds
// the same bytes in both, read in order so its own first difference or error
// is the one it reports.
Result<bool> compareStretch(int ours_fd, int theirs_fd, std::uint64_t begin, std::uint64_t end,
                            std::optional<std::int64_t> deadline_ms) {
  std::vector<char> ours(kCompareChunk), theirs(kCompareChunk);
  for (std::uint64_t offset = begin; offset < end;) {
    if (deadline_ms && io_ctx::systemClock().wallMs() >= *deadline_ms) return fail(Error::DaemonReadyTimeout);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kCompareChunk, end - offset));
    auto a = KEL_TRY(readChunk(ours_fd, {ours.data(), want}, offset));
    auto b = KEL_TRY(readChunk(theirs_fd, {theirs.data(), want}, offset));
    if (a != b || std::memcmp(ours.data(), theirs.data(), a) != 0) return false;
    if (a == 0) return false;  // the files end before the size they had
    offset += a;
  }
  return true;
}

// Whether the open file holds exactly the executable's bytes, `size` long.
// A large file is compared in four stretches at once (the reads from the
// page cache are most of the time, and they run side by side); the answer is
// that of reading from the start, because the stretches are judged in order
// and the first that is not the same decides, as its first difference or
// error would have in one pass. Past the size, neither file may go on.
Result<bool> compareBytes(int fd, std::uint64_t size, const Executable& executable,
                          std::optional<std::int64_t> deadline_ms = std::nullopt) {
  const int theirs = executable.file().handle();
  constexpr std::size_t kParts = 4;
  const std::size_t parts = size >= (std::uint64_t{8} << 20) ? kParts : 1;
  std::uint64_t bounds[kParts + 1] = {};
  for (std::size_t i = 0; i <= parts; ++i) {
    bounds[i] = i == parts ? size : size / parts * i / kCompareChunk * kCompareChunk;
  }
  std::array<Result<bool>, kParts> results;
  {
    std::array<thread_start::Thread, kParts> helpers;
    for (std::size_t i = 1; i < parts; ++i) {
      auto run = [&, i] { results[i] = compareStretch(fd, theirs, bounds[i], bounds[i + 1], deadline_ms); };
      auto started = thread_start::Thread::start(run, 1 << 18);
      if (started) helpers[i] = std::move(*started);
      else run();
    }
    results[0] = compareStretch(fd, theirs, bounds[0], bounds[1], deadline_ms);
  }
  for (std::size_t i = 0; i < parts; ++i) {
    if (!results[i] || !*results[i]) return results[i];
  }
  std::vector<char> ours(kCompareChunk), theirs_chunk(kCompareChunk);
  for (std::uint64_t offset = size;;) {
    auto a = KEL_TRY(readChunk(fd, ours, offset));
    auto b = KEL_TRY(readChunk(theirs, theirs_chunk, offset));
    if (a != b || std::memcmp(ours.data(), theirs_chunk.data(), a) != 0) return false;
    if (a == 0) return offset == size;
    offset += a;
  }
}

}  // namespace

Result<Comparison> sameBytesAsHashed(int fd, const Executable& executable, std::optional<std::int64_t> deadline_ms) {
  const FileStamp& hashed = executable.stamp();
  auto unchanged = [&]() {
    auto now = fileStamp(executable.file().handle());
    return hashed.complete && now && *now == hashed;
  };
  if (!unchanged()) return Comparison::unproven;
  std::uint64_t size = 0;
  if (!regularWithin(fd, kMaxExecutable, size)) return fail(Error::InvalidExecutable);
  if (size != executable.size()) return Comparison::different;
  const bool same = KEL_TRY(compareBytes(fd, size, executable, deadline_ms));
  if (!unchanged()) return Comparison::unproven;
  return same ? Comparison::same : Comparison::different;
}

name_refusal::Refused<bool> sameBytes(std::string_view absolute_path, const Executable& executable,
                                      const DigestCache* cache) {
  KEL_ASSERT(!absolute_path.empty() && absolute_path.front() == '/');
  auto opened = openExecutable(absolute_path);
  auto refused = [&](Error cause) {
    return name_refusal::Refusal(Error::InvalidExecutable, std::string(absolute_path), cause);
  };
  if (!opened) {
    const Error e = opened.error();
    if (e == Error::PrivateFileNotRegular || e == Error::IsDir) return fail(refused(e));
    // Closed to this account: another account's file is told as one.
    struct stat seen{};
    if (e == Error::AccessDenied && ::stat(std::string(absolute_path).c_str(), &seen) == 0 &&
        seen.st_uid != ::geteuid()) {
      return fail(refused(Error::PrivateFileNotPrivate));
    }
    return fail(e);
  }
  fs_compat::File file = std::move(*opened);
  const struct stat owned = KEL_TRY(posix_compat::fstat(file.handle()));
  if (owned.st_uid != ::geteuid()) return fail(refused(Error::PrivateFileNotPrivate));
  std::uint64_t size = 0;
  if (!regularWithin(file.handle(), kMaxExecutable, size)) return fail(Error::InvalidExecutable);
  if (size != executable.size()) return false;
  if (cache == nullptr) return KEL_TRY(compareBytes(file.handle(), size, executable));
  auto stamp = fileStamp(file.handle());
  if (stamp && stamp->size == size) {
    if (auto known = cache->find(*stamp)) return *known == executable.digest();
  }
  const std::int64_t began = io_ctx::systemClock().wallNs();
  const bool same = KEL_TRY(compareBytes(file.handle(), size, executable));
  // Equal bytes have the executable's digest; the stamp, taken before the
  // comparison, must still stand after it (record checks that).
  // The executable's own file must still be as it was hashed, or its bytes
  // would not be its digest's.
  auto source = fileStamp(executable.file().handle());
  if (same && stamp && stamp->size == size && source && executable.stamp().complete && *source == executable.stamp()) {
    cache->record(file.handle(), *stamp, began, executable.digest());
  }
  return same;
}

}  // namespace kel::build_hash
