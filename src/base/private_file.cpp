#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/posix_compat.h"

namespace kel::private_file {

Result<fs_compat::File> open(std::string_view path) {
  if (path.empty() || path[0] != '/') return fail(Error::PrivateFilePathNotAbsolute);
  // O_NONBLOCK so a named pipe planted at the path cannot stall the open;
  // it is refused as not regular below, and cleared for a regular file.
  int fd = KEL_TRY(posix_compat::open(
      path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0));
  fs_compat::File file(fd);
  struct stat st = KEL_TRY(posix_compat::fstat(fd));
  if (!S_ISREG(st.st_mode)) return fail(Error::PrivateFileNotRegular);
  if (st.st_uid != posix_compat::geteuid()) return fail(Error::PrivateFileNotPrivate);
  if ((st.st_mode & 07777) != 0600) return fail(Error::PrivateFileNotPrivate);
  int flags = KEL_TRY(posix_compat::getStatusFlags(fd));
  KEL_TRY_VOID(posix_compat::setStatusFlags(fd, flags & ~O_NONBLOCK));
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
