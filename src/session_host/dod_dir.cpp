#include "session_host/dod_dir.h"

#include <cerrno>
#include <filesystem>

#include "base/errno_error.h"

namespace kel::dod_dir {

Result<void> checkSessionName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fail(Error::InvalidSessionName);
  }
  return {};
}

Result<std::string> shellStateDirUnderSocketDir(std::string_view socket_dir, std::string_view session) {
  KEL_TRY_VOID(checkSessionName(session));
  if (socket_dir.empty() || socket_dir[0] != '/') return fail(Error::BadPathName);
  std::string path(socket_dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  path += "/state/";
  path += session;
  return path;
}

Result<void> deleteStateDir(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec && ec.value() != ENOENT) return fail(errno_error::fromErrno(errno_error::Family::open, ec.value()));
  return {};
}

Result<void> revertResurrectSnapshot(std::string_view, std::string_view, std::string_view) { return {}; }

}  // namespace kel::dod_dir
