#include "agent/home_agent_document.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs_compat.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"

namespace kel::home_agent_document {

namespace {

constexpr auto log = log::scoped("home_agent");

Error openError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

std::string tempName(const std::string& path) {
  const auto v = io_ctx::randomInt<std::uint64_t>();
  std::string digits;
  std::uint64_t x = v;
  do {
    digits.insert(digits.begin(), hex::kLowerDigits[x & 0xF]);
    x >>= 4;
  } while (x != 0);
  return path + "." + digits + ".tmp";
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(openError(errno));
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return fail(errno_error::fromErrno(errno_error::Family::write, e));
  return {};
}

}  // namespace

Result<std::string> localDirectory(std::string_view home) {
  std::string h(home);
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  std::string dir = (h == "/" ? std::string() : h) + "/local";
  KEL_TRY(fs_compat::privateDir(dir, {.not_dir = Error::InsecureDirectory, .foreign = Error::InsecureDirectory}));
  return dir;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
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

Result<void> publish(const std::string& path, std::string_view text, Mode mode, std::string_view what,
                     const AfterPublish& after) {
  const std::string tmp = tempName(path);
  auto body = [&]() -> Result<void> {
    const int fd = KEL_TRY(private_file::openOwnedAt(AT_FDCWD, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error::fromErrno(errno_error::Family::write, errno));
      }
      if (n == 0) return fail(Error::WriteFailed);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    if (mode == Mode::replace) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(openError(errno));
    } else if (::link(tmp.c_str(), path.c_str()) != 0) {
      return fail(openError(errno));
    }
    if (after) KEL_TRY_VOID(after());
    return syncDirectory(parentOf(path));
  };
  auto result = body();
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    log.warn("{} temporary cleanup failed err={}", what, errorName(openError(errno)));
  }
  return result;
}

}  // namespace kel::home_agent_document
