#include "relay/operator_beacon.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/errno_error.h"
#include "base/log.h"
#include "base/posix_compat.h"

namespace kel::operator_beacon {

namespace {
constexpr auto log = log::scoped("operator_beacon");
}

Result<bool> isOwnedHomeEntry(std::string_view path) {
  auto entry = KEL_TRY(posix_compat::lstatEntry(path));
  bool kind_ok =
      entry.kind == posix_compat::EntryKind::regular || entry.kind == posix_compat::EntryKind::directory;
  return kind_ok && entry.uid == posix_compat::geteuid();
}

Result<void> missingOrDangling(std::string_view path) {
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::open, errno);
    if (e == Error::FileNotFound) return {};
    return fail(e);
  }
  if (S_ISLNK(st.st_mode)) {
    log.warn("operator source-uuid is a dangling symlink path={}; not minting a source identity", path);
    return fail(Error::DanglingSourceUuid);
  }
  return {};
}

}  // namespace kel::operator_beacon
