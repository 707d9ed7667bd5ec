#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "base/errno_error.h"
#include "base/posix_compat.h"

namespace kel::private_file {

Result<int> openOwnedAt(int dir, const char* path, int flags, mode_t mode) {
  // O_NONBLOCK so that a named pipe at the name cannot stall the open (one
  // opened for writing with no reader fails at once with ENXIO); it is
  // refused as not regular below, and the flag is cleared for a file.
  int fd;
  do {
    fd = ::openat(dir, path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENXIO) return fail(Error::PrivateFileNotRegular);
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  struct stat st{};
  Error refused = Error::Unexpected;
  if (::fstat(fd, &st) != 0) {
    refused = errno_error::fromErrno(errno_error::Family::open, errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = Error::PrivateFileNotRegular;
  } else if (st.st_uid != ::geteuid()) {
    refused = Error::PrivateFileNotPrivate;
  } else if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1) {
    // Another name of this file may be any file of the account; writing
    // would land kel's bytes there.
    refused = Error::PrivateFileHardLinked;
  } else {
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
    refused = errno_error::fromErrno(errno_error::Family::open, errno);
  }
  ::close(fd);
  return fail(refused);
}

namespace {

Result<std::string> readWhole(int fd, std::size_t max_bytes) {
  fs_compat::File file(fd);
  return file.readToEndAlloc(max_bytes);
}

// What lies at the name a rename is about to replace: nothing, or a regular
// file of this account (with any number of names).
Result<void> replaceable(int dir, const char* path) {
  struct stat st{};
  if (::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  if (S_ISLNK(st.st_mode)) return fail(Error::SymLinkLoop);
  if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
  if (!S_ISREG(st.st_mode)) return fail(Error::PrivateFileNotRegular);
  if (st.st_uid != ::geteuid()) return fail(Error::PrivateFileNotPrivate);
  return {};
}

std::atomic<unsigned> g_temporary_serial{0};

}  // namespace

Result<std::optional<std::string>> readOwnedAt(int dir, const char* path, std::size_t max_bytes) {
  auto fd = openOwnedAt(dir, path, O_RDONLY);
  if (!fd) {
    if (fd.error() == Error::FileNotFound) return std::optional<std::string>{};
    return fail(fd.error());
  }
  return std::optional<std::string>(KEL_TRY(readWhole(*fd, max_bytes)));
}

Result<int> appendOwnedAt(int dir, const char* path, mode_t mode) {
  return openOwnedAt(dir, path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

Result<void> writeOwnedAt(int dir, const char* path, std::string_view bytes, mode_t mode, bool sync) {
  KEL_TRY_VOID(replaceable(dir, path));
  char temporary[4096];
  const int n = std::snprintf(temporary, sizeof temporary, "%s.tmp.%ld.%u", path, static_cast<long>(::getpid()),
                              g_temporary_serial.fetch_add(1, std::memory_order_relaxed));
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof temporary) return fail(Error::NameTooLong);
  const int fd = KEL_TRY(openOwnedAt(dir, temporary, O_WRONLY | O_CREAT | O_EXCL, mode));
  Result<void> written = [&]() -> Result<void> {
    fs_compat::File file(fd);
    KEL_TRY_VOID(file.writeAll(bytes));
    if (sync) KEL_TRY_VOID(file.sync());
    return {};
  }();
  if (written && ::renameat(dir, temporary, dir, path) == 0) return {};
  const Error e = written ? errno_error::fromErrno(errno_error::Family::open, errno) : written.error();
  ::unlinkat(dir, temporary, 0);
  return fail(e);
}

bool refusedAsForeign(Error e) {
  return e == Error::SymLinkLoop || e == Error::PrivateFileNotRegular || e == Error::PrivateFileNotPrivate ||
         e == Error::PrivateFileHardLinked || e == Error::IsDir;
}

Result<fs_compat::File> open(std::string_view path) {
  if (path.empty() || path[0] != '/') return fail(Error::PrivateFilePathNotAbsolute);
  const std::string named(path);
  fs_compat::File file(KEL_TRY(openOwnedAt(AT_FDCWD, named.c_str(), O_RDONLY)));
  struct stat st = KEL_TRY(posix_compat::fstat(file.handle()));
  if ((st.st_mode & 07777) != 0600) return fail(Error::PrivateFileNotPrivate);
  return file;
}

Result<std::string> readAlloc(std::string_view path, std::size_t max_bytes) {
  fs_compat::File file = KEL_TRY(open(path));
  return file.readToEndAlloc(max_bytes);
}

Result<std::size_t> read(std::string_view path, std::span<char> buffer) {
  fs_compat::File file = KEL_TRY(open(path));
  return fs_compat::readAllFd(file.handle(), buffer);
}

}  // namespace kel::private_file
