#include "base/build_hash.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

Result<FileIdentity> fileIdentity(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &stx) != 0) {
    const char* name = ::strerrorname_np(errno);
    std::string_view symbol = name ? name : "UNKNOWN";
    if (symbol.starts_with('E')) symbol.remove_prefix(1);
    log::default_log.warn("main image statx failed errno={}", symbol);
    return fail(Error::ImageMetadataUnavailable);
  }
  if (!S_ISREG(stx.stx_mode)) return fail(Error::InvalidExecutable);
  return FileIdentity{std::uint64_t(stx.stx_dev_major) << 32 | stx.stx_dev_minor, stx.stx_ino};
}

Result<Digest> hashRetained(int fd, std::uint64_t expected_size, std::optional<std::int64_t> deadline_ms) {
  sha256::Hasher hasher;
  // The image can be hundreds of megabytes: large reads keep the syscalls
  // and deadline checks few.
  std::vector<char> chunk(1 << 18);
  std::uint64_t total = 0;
  for (;;) {
    if (deadline_ms && io_ctx::milliTimestamp() >= *deadline_ms) return fail(Error::DaemonReadyTimeout);
    auto n = posix_compat::pread(fd, chunk, static_cast<std::int64_t>(total));
    if (!n) {
      log::default_log.warn("executable digest read failed err={}", errorName(n.error()));
      return fail(Error::ReadFailed);
    }
    if (*n == 0) break;
    total += *n;
    if (total > expected_size) return fail(Error::ExecutableChanged);
    hasher.update(chunk.data(), *n);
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
  image.identity_ = KEL_TRY(fileIdentity(fd));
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

}  // namespace kel::build_hash
