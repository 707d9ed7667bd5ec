/*
 * Gives a caller the steps for keeping one file: make its directory, take its lock, read it whole,
 * replace it whole. The lock is a separate object, and neither read nor publish checks that it is
 * held, so the caller must take it first and keep it across both.
 */
#include "agent/home_agent_document.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_compat.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/posix_compat.h"
#include "base/private_file.h"

namespace kel::home_agent_document {

namespace {

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "doc.json" gives ".", "/doc.json" gives "/" and "/a/local/doc.json" gives "/a/local".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(openError(errno));
  const int r = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return fail(errno_error::fromErrno(errno_error::Family::write, e));
  return {};
}

}  // namespace

Result<std::string> localDirectory(std::string_view home) {
  std::string dir = home_dirs::kLocal.at(home);
  KEL_TRY(fs_compat::privateDir(dir, {.not_dir = Error::InsecureDirectory, .foreign = Error::InsecureDirectory}));
  return dir;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    // The old descriptor would leak otherwise, and its flock would stay held with it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Lock> acquireLock(const std::string& path, Error busy) {
  const std::string lock_path = path + ".lock";
  // Another program of the account may have put a pipe or a link at the
  // name: the owned open refuses it at once instead of waiting on it.
  const int fd = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, lock_path.c_str(), O_WRONLY | O_CREAT));
  // Lock owns the descriptor before flock is tried, so both failure returns below close it.
  Lock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(busy);
    return fail(openError(errno));
  }
  return lock;
}

Result<std::optional<std::string>> read(const std::string& path, std::size_t max, Error not_regular,
                                        Error too_large) {
  auto got = private_file::readOwnedAt(AT_FDCWD, path.c_str(), max);
  if (!got) {
    if (got.error() == Error::PrivateFileNotRegular) return fail(not_regular);
    if (got.error() == Error::StreamTooLong) return fail(too_large);
    return fail(got.error());
  }
  return got;
}

Result<void> publish(const std::string& path, std::string_view text, Mode mode, const AfterPublish& after) {
  private_file::Replacement file = KEL_TRY(private_file::Replacement::begin(AT_FDCWD, path));
  KEL_TRY_VOID(file.writeAll(text));
  KEL_TRY_VOID(mode == Mode::replace ? file.commit(true) : file.commitNew(true));
  // The document already has its name here: an error from this hook or from the directory sync
  // reports failure although the new text may be what the next read finds.
  if (after) KEL_TRY_VOID(after());
  return syncDirectory(parentOf(path));
}

}  // namespace kel::home_agent_document
