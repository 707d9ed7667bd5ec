#include "base/build_hash.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <span>
#include <vector>

#include "base/assert.h"
#include "base/build_order.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/sha256.h"

namespace kel::build_hash {

namespace {

constexpr std::uint64_t kMaxExecutable = 1ull << 32;
// The image can be hundreds of megabytes: large reads keep the syscalls and
// deadline checks few.
constexpr std::size_t kChunk = 1 << 18;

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

}  // namespace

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
    if (deadline_ms && io_ctx::milliTimestamp() >= *deadline_ms) return fail(Error::DaemonReadyTimeout);
    auto n = KEL_TRY(readChunk(fd, chunk, total));
    if (n == 0) break;
    total += n;
    if (total > expected_size) return fail(Error::ExecutableChanged);
    hasher.update(chunk.data(), n);
  }
  if (total != expected_size) return fail(Error::ExecutableChanged);
  return sha256::hex(hasher.finish());
}

Result<Digest> hashFile(std::string_view absolute_path) {
  KEL_ASSERT(!absolute_path.empty() && absolute_path.front() == '/');
  fs_compat::File file = KEL_TRY(fs_compat::openFileAbsolute(absolute_path));
  std::uint64_t size = 0;
  if (!regularWithin(file.handle(), kMaxExecutable, size)) return fail(Error::InvalidExecutable);
  return hashRetained(file.handle(), size, std::nullopt);
}

Result<CurrentImage> CurrentImage::acquire(std::optional<std::int64_t> deadline_ms) {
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
  image.digest_ = KEL_TRY(hashRetained(fd, size, deadline_ms));
  return image;
}

Result<Executable> Executable::fromOwnedFile(fs_compat::File file, std::uint64_t size_limit,
                                             std::optional<std::int64_t> deadline_ms) {
  Executable exe;
  exe.file_ = std::move(file);
  int fd = exe.file_.handle();
  auto st = KEL_TRY(posix_compat::fstat(fd));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > size_limit) {
    return fail(Error::InvalidExecutable);
  }
  exe.size_ = static_cast<std::uint64_t>(st.st_size);
  exe.build_ = KEL_TRY(markedBuild(fd, deadline_ms));
  exe.digest_ = KEL_TRY(hashRetained(fd, exe.size_, deadline_ms));
  return exe;
}

Result<bool> sameBytes(std::string_view absolute_path, const Executable& executable) {
  KEL_ASSERT(!absolute_path.empty() && absolute_path.front() == '/');
  fs_compat::File file = KEL_TRY(fs_compat::openFileAbsolute(absolute_path));
  std::uint64_t size = 0;
  if (!regularWithin(file.handle(), kMaxExecutable, size)) return fail(Error::InvalidExecutable);
  if (size != executable.size()) return false;
  std::vector<char> ours(kChunk), theirs(kChunk);
  for (std::uint64_t offset = 0;;) {
    auto a = KEL_TRY(readChunk(file.handle(), ours, offset));
    auto b = KEL_TRY(readChunk(executable.file().handle(), theirs, offset));
    if (a != b || std::memcmp(ours.data(), theirs.data(), a) != 0) return false;
    if (a == 0) return offset == size;
    offset += a;
  }
}

}  // namespace kel::build_hash
