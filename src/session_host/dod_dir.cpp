
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/private_file.h"
#include "session_host/cfg.h"
#include "session_host/dod_dir.h"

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
  path += '/';
  path += home_dirs::kState.leaf();
  path += '/';
  path += session;
  return path;
}

Result<std::string> shellStateDirPath(std::string_view home, std::string_view backing) {
  return shellStateDirUnderSocketDir(home_dirs::kDod.at(home), backing);
}

Result<void> refuseReplacedDir(std::string_view dir) {
  struct stat st{};
  if (::lstat(std::string(dir).c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Error::NotDir);
  return {};
}

Result<void> refuseReplacedParents(std::string_view state_dir) {
  std::string_view at = state_dir;
  for (int up = 0; up < 2; ++up) {
    const auto slash = at.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    at = at.substr(0, slash);
    KEL_TRY_VOID(refuseReplacedDir(at));
  }
  return {};
}

Result<void> deleteStateDir(std::string_view path) {
  KEL_TRY_VOID(refuseReplacedParents(path));
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::string(path)), ec);
  if (ec && ec.value() != ENOENT) return fail(errno_error::fromErrno(errno_error::Family::open, ec.value()));
  return {};
}

Result<void> ensureStateDir(std::string_view path) {
  KEL_TRY_VOID(refuseReplacedParents(path));
  return cfg::mkdirAll(path, home_dirs::kState.mode);
}

Result<bool> hasResurrectMarker(std::string_view state_dir) {
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) {
    if (dir.error() == Error::FileNotFound) return false;
    return fail(dir.error());
  }
  auto a = dir->access(kResurrectMarker);
  if (a) return true;
  if (a.error() == Error::FileNotFound) return false;
  return fail(a.error());
}

namespace {

// Deletes every parked labels file but `keep`.
void discardParkedExcept(const fs_compat::Dir& dir, std::string_view keep) {
  auto listing = dir.openDir(".", fs_compat::OpenDirOptions{.access_sub_paths = true, .iterate = true});
  if (!listing) return;
  std::vector<std::string> doomed;
  auto it = listing->iterate();
  for (;;) {
    auto e = it.next();
    if (!e || !*e) break;
    const std::string& name = (*e)->name;
    if (name.starts_with(kParkedLabelsPrefix) && name != keep) doomed.push_back(name);
  }
  for (const auto& name : doomed) [[maybe_unused]] auto r = dir.deleteFile(name);
}

}  // namespace

void clearResurrectMarker(std::string_view state_dir) {
  if (!refuseReplacedParents(state_dir)) return;
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) return;
  [[maybe_unused]] auto r = dir->deleteFile(kResurrectMarker);
  discardParkedExcept(*dir, "");
}

namespace {

Result<void> writeWhole(std::string_view state_dir, std::string_view name, std::string_view data) {
  return writeStateFile(state_dir, name, data);
}

}  // namespace

Result<void> writeStateFile(std::string_view state_dir, std::string_view name, std::string_view data) {
  KEL_TRY_VOID(ensureStateDir(state_dir));
  auto dir = KEL_TRY(fs_compat::openDirAbsolute(state_dir));
  const std::string target(name);
  return private_file::writeOwnedAt(dir.fd(), target.c_str(), data, 0600);
}

Result<std::string> readStateFile(const fs_compat::Dir& dir, std::string_view name, std::size_t max_bytes) {
  const std::string file_name(name);
  fs_compat::File file(KEL_TRY(private_file::openOwnedAt(dir.fd(), file_name.c_str(), O_RDONLY)));
  return file.readToEndAlloc(max_bytes);
}

Result<void> writeResurrectMarker(std::string_view state_dir) { return writeWhole(state_dir, kResurrectMarker, ""); }

std::string_view fileName(ObservedSidecar which) {
  switch (which) {
    case ObservedSidecar::title: return "kel-title";
    case ObservedSidecar::cwd: return "kel-cwd";
    case ObservedSidecar::restored_title: return "kel-title-restored";
    case ObservedSidecar::foreground: return "kel-fg";
  }
  return "kel-cwd";
}

Result<void> writeObservedSidecar(std::string_view state_dir, ObservedSidecar which, std::string_view data) {
  return writeWhole(state_dir, fileName(which), data);
}

Result<void> clearObservedSidecar(std::string_view state_dir, ObservedSidecar which) {
  KEL_TRY_VOID(refuseReplacedParents(state_dir));
  auto dir = fs_compat::openDirAbsolute(state_dir);
  if (!dir) return dir.error() == Error::FileNotFound ? Result<void>{} : fail(dir.error());
  auto r = dir->deleteFile(fileName(which));
  if (!r && r.error() != Error::FileNotFound) return r;
  return {};
}

Result<void> quarantineCorruptStateDir(std::string_view state_dir) {
  KEL_TRY_VOID(refuseReplacedParents(state_dir));
  const std::string aside = std::string(state_dir) + ".corrupt";
  [[maybe_unused]] auto gone = deleteStateDir(aside);
  if (::rename(std::string(state_dir).c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  return {};
}

Result<void> revertResurrectSnapshot(std::string_view home, std::string_view predecessor,
                                     std::string_view successor) {
  const std::string succ = KEL_TRY(shellStateDirPath(home, successor));
  const std::string pred = KEL_TRY(shellStateDirPath(home, predecessor));
  KEL_TRY_VOID(refuseReplacedParents(succ));
  if (auto a = fs_compat::accessAbsolute(succ); !a) {
    if (a.error() == Error::FileNotFound) return {};
    return fail(a.error());
  }
  if (auto p = fs_compat::openDirAbsolute(pred, fs_compat::OpenDirOptions{.iterate = true})) {
    auto it = p->iterate();
    auto first = KEL_TRY(it.next());
    if (first) return fail(Error::ResurrectRevertDestinationOccupied);
    p->close();
    if (::rmdir(pred.c_str()) != 0 && errno != ENOENT) {
      return fail(errno_error::fromErrno(errno_error::Family::open, errno));
    }
  } else if (p.error() != Error::FileNotFound) {
    return fail(p.error());
  }
  std::string parked = std::string(kParkedLabelsPrefix) + std::string(predecessor);
  if (parked.size() > 274) return fail(Error::NoSpaceLeft);
  {
    auto dir = KEL_TRY(fs_compat::openDirAbsolute(succ));
    if (auto r = dir.rename(parked, kLabelsFile); !r && r.error() != Error::FileNotFound) return r;
    discardParkedExcept(dir, parked);
  }
  if (::rename(succ.c_str(), pred.c_str()) != 0) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  clearResurrectMarker(pred);
  return {};
}

}  // namespace kel::dod_dir
