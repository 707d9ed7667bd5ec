#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  } else {
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
    refused = errno_error::fromErrno(errno_error::Family::open, errno);
  }
  ::close(fd);
  return fail(refused);
}

bool refusedAsForeign(Error e) {
  return e == Error::SymLinkLoop || e == Error::PrivateFileNotRegular || e == Error::PrivateFileNotPrivate;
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
