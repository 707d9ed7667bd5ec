#include "base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/assert.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"

namespace kel::private_file {

namespace {

constexpr auto kLog = log::scoped("private_file");

void noteLeftBehind(std::string_view temporary, Error e) {
  kLog.warn("write temporary retained path={} err={}", text_sanitize::escapeControlsForLog(temporary), errorName(e));
}

}  // namespace

void Replacement::removeTemporary(int dir, const std::string& name, LeftBehind left) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  const Error e = errno_error::fromErrno(errno_error::Family::open, errno);
  // Named in full, so that whoever reads the line can find it: a name
  // relative to a directory's descriptor is joined to that directory's path.
  std::string full = name;
  if (!name.starts_with('/') && dir != AT_FDCWD) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    if (auto at = fs_compat::readLinkAbsolute(link)) full = *at + "/" + name;
  }
  if (left != nullptr) {
    left(full, e);
  } else {
    noteLeftBehind(full, e);
  }
}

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
    const int open_errno = errno;
    // What another account left at the name is refused by its open before
    // it can be looked at, unless this process may open anything (root):
    // it is the same foreign entry either way, and is named as one.
    struct stat st{};
    if ((open_errno == EACCES || open_errno == EPERM) && ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) return fail(Error::PrivateFileNotRegular);
      if (st.st_uid != ::geteuid()) return fail(Error::PrivateFileNotPrivate);
    }
    // A program some process runs refuses a writer; at a name of kel's with
    // a second name it is another file of the account, named as such.
    if (open_errno == ETXTBSY && ::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink > 1) {
      return fail(Error::PrivateFileHardLinked);
    }
    return fail(errno_error::fromErrno(errno_error::Family::open, open_errno));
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

Result<void> writeOwnedAt(int dir, const char* path, std::string_view bytes, mode_t mode, bool sync,
                          LeftBehind left) {
  Replacement replacement = KEL_TRY(Replacement::begin(dir, path, mode, left));
  KEL_TRY_VOID(replacement.writeAll(bytes));
  return replacement.commit(sync);
}

Result<void> Replacement::writeAll(std::string_view bytes) {
  KEL_ASSERT(fd_ >= 0);
  fs_compat::File file(fd_);
  auto written = file.writeAll(bytes);
  (void)file.release();
  return written;
}

Result<Replacement> Replacement::begin(int dir, std::string_view path, mode_t mode, LeftBehind left) {
  Replacement r;
  r.dir_ = dir;
  r.left_ = left;
  r.path_ = std::string(path);
  KEL_TRY_VOID(replaceable(dir, r.path_.c_str()));
  r.temporary_ = KEL_TRY(freshName(r.path_, [&](const char* temporary) -> Result<void> {
    r.fd_ = KEL_TRY(openOwnedAt(dir, temporary, O_RDWR | O_CREAT | O_EXCL, mode));
    return {};
  }));
  return r;
}

template <class Make>
Result<std::string> Replacement::freshName(const std::string& path, Make make) {
  // A fresh name each time: whatever another process left at one name (a
  // directory, a pipe, a file of a crash) costs one more draw, never the write.
  constexpr int kDraws = 8;
  for (int draw = 0; draw < kDraws; ++draw) {
    char name[32];
    std::snprintf(name, sizeof name, "%.*s%016llx", static_cast<int>(kTemporaryPrefix.size()), kTemporaryPrefix.data(),
                  static_cast<unsigned long long>(io_ctx::randomInt<std::uint64_t>()));
    std::string temporary = path.substr(0, path.rfind('/') + 1) + name;
    if (temporary.size() >= 4096) return fail(Error::NameTooLong);
    auto made = make(temporary.c_str());
    if (made) return temporary;
    if (made.error() != Error::PathAlreadyExists) return fail(made.error());
  }
  return fail(Error::PathAlreadyExists);
}

Result<void> Replacement::linkOver(std::string_view other) {
  KEL_ASSERT(fd_ >= 0 && !temporary_.empty());
  const std::string target(other);
  KEL_TRY_VOID(replaceable(dir_, target.c_str()));
  const std::string second = KEL_TRY(freshName(target, [&](const char* name) -> Result<void> {
    if (::linkat(dir_, temporary_.c_str(), dir_, name, 0) == 0) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }));
  if (::renameat(dir_, second.c_str(), dir_, target.c_str()) == 0) return {};
  const Error e = errno_error::fromErrno(errno_error::Family::open, errno);
  removeTemporary(dir_, second, left_);
  return fail(e);
}

Result<void> Replacement::replaceLink(int dir, std::string_view path, std::string_view target, LeftBehind left) {
  const std::string name(path);
  const std::string held(target);
  // A link of this account is what a launcher is; anything else that is not
  // a regular file of this account stays, refused.
  auto takes = [&]() -> Result<void> {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    }
    if (S_ISDIR(st.st_mode)) return fail(Error::IsDir);
    if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return fail(Error::PrivateFileNotRegular);
    if (st.st_uid != ::geteuid()) return fail(Error::PrivateFileNotPrivate);
    return {};
  };
  KEL_TRY_VOID(takes());
  const std::string temporary = KEL_TRY(freshName(name, [&](const char* fresh) -> Result<void> {
    if (::symlinkat(held.c_str(), dir, fresh) == 0) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }));
  Result<void> done = takes();
  if (done && ::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    done = fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  if (!done) removeTemporary(dir, temporary, left);
  return done;
}

Replacement::Replacement(Replacement&& o) noexcept
    : dir_(o.dir_), left_(o.left_), fd_(o.fd_), path_(std::move(o.path_)), temporary_(std::move(o.temporary_)) {
  o.fd_ = -1;
  o.temporary_.clear();
}

Replacement& Replacement::operator=(Replacement&& o) noexcept {
  if (this != &o) {
    abandon();
    dir_ = o.dir_;
    left_ = o.left_;
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    temporary_ = std::move(o.temporary_);
    o.fd_ = -1;
    o.temporary_.clear();
  }
  return *this;
}

Replacement::~Replacement() { abandon(); }

void Replacement::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) removeTemporary(dir_, temporary_, left_);
  temporary_.clear();
}

Result<void> Replacement::commit(bool sync) { return rename(sync, false, 0); }

Result<int> Replacement::commitOpen(bool sync) {
  KEL_TRY_VOID(rename(sync, true, 0));
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> Replacement::commitNew(bool sync) { return rename(sync, false, RENAME_NOREPLACE); }

Result<void> Replacement::exchange(bool sync) { return rename(sync, false, RENAME_EXCHANGE); }

Result<void> Replacement::rename(bool sync, bool keep_open, unsigned flags) {
  KEL_ASSERT(fd_ >= 0 && !temporary_.empty());
  Result<void> done = [&]() -> Result<void> {
    if (sync) KEL_TRY_VOID(posix_compat::fsync(fd_));
    if (!keep_open) {
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0 && errno != EINTR) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    }
    KEL_TRY_VOID(replaceable(dir_, path_.c_str()));
    if (::renameat2(dir_, temporary_.c_str(), dir_, path_.c_str(), flags) != 0)
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    // After an exchange the temporary name holds the old file.
    if (flags & RENAME_EXCHANGE) removeTemporary(dir_, temporary_, left_);
    temporary_.clear();
    return {};
  }();
  if (!done) abandon();
  return done;
}

bool isTemporaryName(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || name.size() != kTemporaryPrefix.size() + 16) return false;
  return hex::isLowerHex(name.substr(kTemporaryPrefix.size()));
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
